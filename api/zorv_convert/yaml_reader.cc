#include "api/zorv_convert/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/zorv_convert/yaml_scalar.h"
#include "common/error.h"
#include "common/utf8.h"

namespace zorv::api::zorv_convert {
namespace {

// ---------------------------------------------------------------------------
// Positions and the libyaml event stream.

struct Mark {
  size_t line = 0;    // 0-based
  size_t column = 0;  // 0-based, in characters
};

Mark mark_of(const yaml_mark_t& m) { return {m.line, m.column}; }

std::string where(std::string_view file_name, Mark mark) {
  return std::string(file_name) + ":" + std::to_string(mark.line + 1) + ":" +
         std::to_string(mark.column + 1) + ": ";
}

// Position of byte `offset` of `text`: lines end at LF, CR or CR LF, and
// columns count characters, as libyaml's marks do.
Mark mark_at(std::string_view text, size_t offset) {
  Mark mark;
  size_t i = 0;
  while (i < offset && i < text.size()) {
    const int32_t c = next_code_point(text, &i);
    if (c == '\r' && i < text.size() && text[i] == '\n') continue;
    if (c == '\n' || c == '\r') {
      ++mark.line;
      mark.column = 0;
    } else {
      ++mark.column;
    }
  }
  return mark;
}

// Owns a libyaml parser over `text`; next() hands out one event at a time
// and turns a parse failure into a FormatError naming the position.
class EventStream {
 public:
  EventStream(std::string_view text, std::string_view file_name)
      : text_(text), file_name_(file_name) {
    if (!yaml_parser_initialize(&parser_)) throw std::bad_alloc();
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_,
                                 reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
  }
  ~EventStream() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event; the one handed out before it is no longer valid.
  const yaml_event_t& next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    if (!has_event_) fail_parse();
    return event_;
  }
  const yaml_event_t& current() const { return event_; }

 private:
  [[noreturn]] void fail_parse() const {
    if (parser_.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string problem = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.error == YAML_READER_ERROR)
      throw FormatError(where(file_name_, mark_at(text_, parser_.problem_offset)) + problem);
    if (parser_.context) {
      Mark context = mark_of(parser_.context_mark);
      problem += " (" + std::string(parser_.context) + " at " +
                 std::to_string(context.line + 1) + ":" +
                 std::to_string(context.column + 1) + ")";
    }
    throw FormatError(where(file_name_, mark_of(parser_.problem_mark)) + problem);
  }

  std::string_view text_;
  std::string_view file_name_;
  yaml_parser_t parser_;
  yaml_event_t event_;
  bool has_event_ = false;
};

// ---------------------------------------------------------------------------
// Construction: the events of one document become plain values in one
// pass, without an intermediate tree. Every value carries what it expands
// to (values, bytes of scalar text, nesting levels), so an alias is checked
// against the document's bounds before its anchored value is copied.

// One finished value and the node it came from.
struct Built {
  Value value;
  Mark mark;
  size_t values = 1;
  size_t bytes = 0;
  int height = 1;
  bool merge_key = false;  // a plain, untagged "<<"
};

// What an alias stands for: a copy of its anchored value, once complete.
struct Anchor {
  Built built;
  bool complete = false;
};

// A sequence or mapping whose end has not been reached yet.
struct Frame {
  bool mapping = false;
  Mark mark;
  Anchor* anchor = nullptr;   // the anchor it defines, if any
  size_t values_before = 0;   // document totals at its start
  size_t bytes_before = 0;
  int height = 0;             // of its tallest child
  List items;                 // a sequence's items
  bool merge_items = false;   // a sequence merged into a mapping: items must be mappings
  std::vector<ConfigMap::Entry> own;  // a mapping's written pairs
  std::vector<ConfigMap> merged;      // mappings merged in, in the order their pairs are taken
  std::optional<std::string> key;     // a key waiting for its value
  bool key_merges = false;
};

std::string kind_word(const Value& v) {
  return v.is_list() ? "sequence" : v.is_map() ? "mapping" : "scalar";
}

class Builder {
 public:
  Builder(EventStream& events, std::string_view file_name)
      : events_(events), file_name_(file_name) {}

  // Builds the document whose top node starts at the current event.
  Value build() {
    while (true) {
      const yaml_event_t& e = events_.current();
      std::optional<Built> done;
      switch (e.type) {
        case YAML_SCALAR_EVENT: done = scalar(e); break;
        case YAML_ALIAS_EVENT: done = alias(e); break;
        case YAML_SEQUENCE_START_EVENT:
          open(false, e.data.sequence_start.tag, e.data.sequence_start.anchor);
          break;
        case YAML_MAPPING_START_EVENT:
          open(true, e.data.mapping_start.tag, e.data.mapping_start.anchor);
          break;
        default: done = close(); break;  // a sequence or mapping end
      }
      if (done) {
        if (frames_.empty()) return std::move(done->value);
        add(std::move(*done));
      }
      events_.next();
    }
  }

  [[noreturn]] void fail(Mark mark, const std::string& problem) const {
    throw FormatError(where(file_name_, mark) + problem);
  }

 private:
  int depth() const { return static_cast<int>(frames_.size()) + 1; }

  Built scalar(const yaml_event_t& e) {
    Mark mark = mark_of(e.start_mark);
    const auto& s = e.data.scalar;
    YamlTag tag = tag_of(s.tag, false, false, mark);
    std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
    bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
    check_depth(depth(), mark);
    count(1, text.size(), mark);
    Built built{.mark = mark, .bytes = text.size(),
                .merge_key = plain && tag == YamlTag::kNone && text == "<<"};
    try {
      if (tag != YamlTag::kNone) {
        built.value = tagged_scalar(tag, text);
      } else {
        built.value = plain ? plain_scalar(text) : Value(text);
      }
    } catch (const FormatError& error) {
      fail(mark, error.what());
    }
    if (s.anchor) {
      Anchor* anchor = define(s.anchor, mark);
      anchor->built = built;
      anchor->complete = true;
    }
    return built;
  }

  Built alias(const yaml_event_t& e) {
    Mark mark = mark_of(e.start_mark);
    std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) fail(mark, "unknown anchor " + quoted_text(name));
    const Anchor& anchor = *it->second;
    if (!anchor.complete)
      fail(mark, "alias " + quoted_text("*" + name) + " refers to a node that contains it");
    check_depth(depth() + anchor.built.height - 1, mark);
    count(anchor.built.values, anchor.built.bytes, mark);
    Built copy = anchor.built;
    copy.mark = mark;
    return copy;
  }

  void open(bool mapping, const yaml_char_t* tag, const yaml_char_t* anchor) {
    Mark mark = mark_of(events_.current().start_mark);
    tag_of(tag, true, mapping, mark);
    check_depth(depth(), mark);
    bool merge_items = !mapping && !frames_.empty() && frames_.back().mapping &&
                       frames_.back().key && frames_.back().key_merges;
    count(1, 0, mark);
    Frame frame{.mapping = mapping, .mark = mark, .values_before = values_ - 1,
                .bytes_before = bytes_, .merge_items = merge_items};
    if (anchor) frame.anchor = define(anchor, mark);
    frames_.push_back(std::move(frame));
  }

  Built close() {
    Frame& frame = frames_.back();
    Built built{.mark = frame.mark, .values = values_ - frame.values_before,
                .bytes = bytes_ - frame.bytes_before, .height = frame.height + 1};
    if (!frame.mapping) {
      built.value = std::move(frame.items);
    } else if (frame.merged.empty()) {
      built.value = ConfigMap::from_entries(std::move(frame.own));
    } else {
      std::vector<ConfigMap::Entry> entries;
      for (ConfigMap& part : frame.merged) {
        for (auto& entry : part) entries.push_back(std::move(entry));
      }
      for (auto& entry : frame.own) entries.push_back(std::move(entry));
      built.value = ConfigMap::from_entries(std::move(entries));
    }
    if (frame.anchor) {
      frame.anchor->built = built;
      frame.anchor->complete = true;
    }
    frames_.pop_back();
    return built;
  }

  // Puts a finished child into the innermost sequence or mapping.
  void add(Built child) {
    Frame& frame = frames_.back();
    frame.height = std::max(frame.height, child.height);
    if (!frame.mapping) {
      if (frame.merge_items && !child.value.is_map())
        fail(child.mark, "expected a mapping for merging, found a " + kind_word(child.value));
      frame.items.push_back(std::move(child.value));
      return;
    }
    if (!frame.key) {
      if (child.value.is_list() || child.value.is_map())
        fail(child.mark, "a mapping key must be a scalar, found a " + kind_word(child.value));
      frame.key = text_form(child.value);
      frame.key_merges = child.merge_key;
      return;
    }
    if (!frame.key_merges) {
      frame.own.emplace_back(std::move(*frame.key), std::move(child.value));
    } else if (child.value.is_map()) {
      frame.merged.push_back(std::move(child.value.as_map()));
    } else if (child.value.is_list()) {
      // Of a list, the last mapping's pairs come first, so that earlier
      // mappings win.
      List& parts = child.value.as_list();
      for (const Value& part : parts) {
        if (!part.is_map())
          fail(child.mark, "expected a mapping for merging, found a " + kind_word(part));
      }
      for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        frame.merged.push_back(std::move(it->as_map()));
    } else {
      fail(child.mark, "expected a mapping or list of mappings for merging, found a scalar");
    }
    frame.key.reset();
  }

  // Makes later aliases of `name` refer to the node at `mark`. An anchor
  // name may be given only once.
  Anchor* define(const yaml_char_t* raw, Mark mark) {
    std::string name = reinterpret_cast<const char*>(raw);
    auto [it, added] = anchors_.try_emplace(name, nullptr);
    if (!added) {
      Mark first = it->second->built.mark;
      fail(mark, "duplicate anchor " + quoted_text(name) + " (first at " +
                     std::to_string(first.line + 1) + ":" + std::to_string(first.column + 1) +
                     ")");
    }
    it->second = std::make_unique<Anchor>();
    it->second->built.mark = mark;
    return it->second.get();
  }

  // The standard tag named by libyaml's resolved `raw` tag (kNone when the
  // node has none); any other tag, or one that does not fit the node,
  // fails.
  YamlTag tag_of(const yaml_char_t* raw, bool collection, bool mapping, Mark mark) const {
    if (!raw) return YamlTag::kNone;
    std::string tag = reinterpret_cast<const char*>(raw);
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    if (tag.starts_with(kPrefix)) tag = "!!" + tag.substr(kPrefix.size());
    YamlTag found = standard_tag(tag);
    if (found == YamlTag::kNone) fail(mark, "unknown tag " + quoted_text(tag));
    bool fits = collection ? found == (mapping ? YamlTag::kMap : YamlTag::kSeq)
                           : found != YamlTag::kMap && found != YamlTag::kSeq;
    if (!fits) {
      const char* kind = collection ? (mapping ? "mapping" : "sequence") : "scalar";
      fail(mark, "tag " + quoted_text(tag) + " does not apply to a " + kind);
    }
    return found;
  }

  void check_depth(int depth, Mark mark) const {
    if (depth > kMaxYamlDepth)
      fail(mark, "nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels");
  }

  // Adds `values` values and `bytes` bytes of scalar text to the running
  // totals of the document, in document order.
  void count(size_t values, size_t bytes, Mark mark) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > kMaxYamlValues)
      fail(mark, "document expands to more than " + std::to_string(kMaxYamlValues) +
                     " values");
    if (bytes_ > kMaxYamlTextBytes)
      fail(mark, "document expands to more than " +
                     std::to_string(kMaxYamlTextBytes >> 20) + " MiB of text");
  }

  EventStream& events_;
  std::string_view file_name_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, std::unique_ptr<Anchor>> anchors_;
  size_t values_ = 0;
  size_t bytes_ = 0;
};

}  // namespace

Value parse_yaml(std::string_view text, std::string_view file_name, std::ostream* echo) {
  size_t bad = utf8_error_offset(text);
  if (bad < text.size()) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw FormatError(where(file_name, mark_at(text, bad)) + "invalid UTF-8 byte " + byte);
  }
  if (echo) *echo << text << '\n';
  EventStream events(text, file_name);
  Builder builder(events, file_name);
  events.next();  // the stream start
  if (events.next().type == YAML_STREAM_END_EVENT) return Value();
  events.next();  // the document's top node, after its start
  Value document = builder.build();
  events.next();  // the document end
  const yaml_event_t& after = events.next();
  if (after.type != YAML_STREAM_END_EVENT)
    builder.fail(mark_of(after.start_mark),
                 "expected a single document, found another document");
  return document;
}

}  // namespace zorv::api::zorv_convert
