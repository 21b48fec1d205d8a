#include "api/zorv_convert/yaml_reader.h"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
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
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      ++mark.line;
      mark.column = 0;
    } else if ((c & 0xC0) != 0x80) {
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
// Composition: the events of one document become a graph of nodes in which
// an alias points at its anchored node. Each node records how many values
// it expands to and how deep it nests once aliases are followed, so both
// bounds are checked here, before anything is copied.

struct Node {
  enum class Kind { kScalar, kSequence, kMapping, kAlias };
  Kind kind = Kind::kScalar;
  Mark mark;
  YamlTag tag = YamlTag::kNone;
  bool plain = false;
  std::string text;
  std::vector<size_t> items;  // sequence items, or mapping keys and values in turn
  size_t target = 0;          // for an alias: the anchored node
  size_t expanded = 1;        // values, aliases followed; final once complete
  int height = 1;             // nesting levels, aliases followed; final once complete
  bool complete = false;
};

std::string kind_word(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kSequence: return "sequence";
    case Node::Kind::kMapping: return "mapping";
    default: return "scalar";
  }
}

class Composer {
 public:
  Composer(EventStream& events, std::string_view file_name)
      : events_(events), file_name_(file_name) {}

  // Composes the node that the current event starts, at nesting `depth`
  // (the top level is 1), and returns its index.
  size_t compose(int depth) {
    const yaml_event_t& e = events_.current();
    switch (e.type) {
      case YAML_ALIAS_EVENT: return compose_alias(e, depth);
      case YAML_SCALAR_EVENT: return compose_scalar(e, depth);
      case YAML_SEQUENCE_START_EVENT:
        return compose_collection(Node::Kind::kSequence, e.data.sequence_start.tag,
                                  e.data.sequence_start.anchor, depth);
      default:
        return compose_collection(Node::Kind::kMapping, e.data.mapping_start.tag,
                                  e.data.mapping_start.anchor, depth);
    }
  }

  const std::vector<Node>& nodes() const { return nodes_; }

  [[noreturn]] void fail(Mark mark, const std::string& problem) const {
    throw FormatError(where(file_name_, mark) + problem);
  }

 private:
  size_t compose_alias(const yaml_event_t& e, int depth) {
    Mark mark = mark_of(e.start_mark);
    std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) fail(mark, "unknown anchor " + quoted_text(name));
    const Node& target = nodes_[it->second];
    if (!target.complete)
      fail(mark, "alias " + quoted_text("*" + name) + " refers to a node that contains it");
    Node alias{.kind = Node::Kind::kAlias, .mark = mark, .target = it->second,
               .expanded = target.expanded, .height = target.height, .complete = true};
    check_depth(depth + alias.height - 1, mark);
    count(alias.expanded, mark);
    nodes_.push_back(std::move(alias));
    return nodes_.size() - 1;
  }

  size_t compose_scalar(const yaml_event_t& e, int depth) {
    Mark mark = mark_of(e.start_mark);
    const auto& s = e.data.scalar;
    Node node{.kind = Node::Kind::kScalar, .mark = mark,
              .tag = tag_of(s.tag, Node::Kind::kScalar, mark),
              .plain = s.style == YAML_PLAIN_SCALAR_STYLE,
              .text = std::string(reinterpret_cast<const char*>(s.value), s.length),
              .complete = true};
    check_depth(depth, mark);
    count(1, mark);
    return add(std::move(node), s.anchor);
  }

  size_t compose_collection(Node::Kind kind, const yaml_char_t* tag,
                            const yaml_char_t* anchor, int depth) {
    Mark mark = mark_of(events_.current().start_mark);
    size_t before = total_;
    check_depth(depth, mark);
    count(1, mark);
    size_t index = add(Node{.kind = kind, .mark = mark, .tag = tag_of(tag, kind, mark)}, anchor);
    yaml_event_type_t end =
        kind == Node::Kind::kSequence ? YAML_SEQUENCE_END_EVENT : YAML_MAPPING_END_EVENT;
    int height = 0;
    while (events_.next().type != end) {
      size_t child = compose(depth + 1);
      height = std::max(height, nodes_[child].height);
      nodes_[index].items.push_back(child);
    }
    Node& node = nodes_[index];
    node.height = height + 1;
    node.expanded = total_ - before;
    node.complete = true;
    return index;
  }

  // Appends `node` and, when it carries an anchor, makes later aliases of
  // that name point at it. An anchor name may be given only once.
  size_t add(Node node, const yaml_char_t* anchor) {
    nodes_.push_back(std::move(node));
    size_t index = nodes_.size() - 1;
    if (!anchor) return index;
    auto [it, added] = anchors_.emplace(reinterpret_cast<const char*>(anchor), index);
    if (!added) {
      Mark first = nodes_[it->second].mark;
      fail(nodes_[index].mark, "duplicate anchor " + quoted_text(it->first) +
                                   " (first at " + std::to_string(first.line + 1) + ":" +
                                   std::to_string(first.column + 1) + ")");
    }
    return index;
  }

  // The standard tag named by libyaml's resolved `raw` tag (null when the
  // node has none); any other tag, or one that does not fit `kind`, fails.
  YamlTag tag_of(const yaml_char_t* raw, Node::Kind kind, Mark mark) const {
    if (!raw) return YamlTag::kNone;
    std::string tag = reinterpret_cast<const char*>(raw);
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    if (tag.starts_with(kPrefix)) tag = "!!" + tag.substr(kPrefix.size());
    YamlTag found = standard_tag(tag);
    if (found == YamlTag::kNone) fail(mark, "unknown tag " + quoted_text(tag));
    Node::Kind fits = found == YamlTag::kSeq   ? Node::Kind::kSequence
                      : found == YamlTag::kMap ? Node::Kind::kMapping
                                           : Node::Kind::kScalar;
    if (fits != kind)
      fail(mark, "tag " + quoted_text(tag) + " does not apply to a " + kind_word(kind));
    return found;
  }

  void check_depth(int depth, Mark mark) const {
    if (depth > kMaxYamlDepth)
      fail(mark, "nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels");
  }

  // Adds `n` values to the running total of the document, in document order.
  void count(size_t n, Mark mark) {
    total_ += n;
    if (total_ > kMaxYamlValues)
      fail(mark, "document expands to more than " + std::to_string(kMaxYamlValues) +
                     " values");
  }

  EventStream& events_;
  std::string_view file_name_;
  std::vector<Node> nodes_;
  std::unordered_map<std::string, size_t> anchors_;
  size_t total_ = 0;
};

// ---------------------------------------------------------------------------
// Construction: the node graph becomes plain values. Composition has already
// bounded the size and depth of the result.

class Constructor {
 public:
  explicit Constructor(const Composer& composer) : composer_(composer), nodes_(composer.nodes()) {}

  Value construct(size_t index) const {
    const Node& node = resolved(index);
    if (node.kind == Node::Kind::kScalar) return scalar(node);
    if (node.kind == Node::Kind::kMapping) return mapping(node);
    List list;
    list.reserve(node.items.size());
    for (size_t item : node.items) list.push_back(construct(item));
    return list;
  }

 private:
  using Pairs = std::vector<std::pair<size_t, size_t>>;

  const Node& resolved(size_t index) const {
    const Node& node = nodes_[index];
    return node.kind == Node::Kind::kAlias ? nodes_[node.target] : node;
  }

  Value scalar(const Node& node) const {
    try {
      if (node.tag != YamlTag::kNone) return tagged_scalar(node.tag, node.text);
      return node.plain ? plain_scalar(node.text) : Value(node.text);
    } catch (const FormatError& e) {
      composer_.fail(node.mark, e.what());
    }
  }

  ConfigMap mapping(const Node& node) const {
    std::vector<ConfigMap::Entry> entries;
    for (const auto& [key, value] : flatten(node)) entries.emplace_back(key_text(key), construct(value));
    return ConfigMap::from_entries(std::move(entries));
  }

  std::string key_text(size_t index) const {
    const Node& key = resolved(index);
    if (key.kind != Node::Kind::kScalar)
      composer_.fail(nodes_[index].mark,
                     "a mapping key must be a scalar, found a " + kind_word(key.kind));
    return text_form(scalar(key));
  }

  bool is_merge_key(size_t index) const {
    const Node& key = resolved(index);
    return key.kind == Node::Kind::kScalar && key.plain && key.tag == YamlTag::kNone &&
           key.text == "<<";
  }

  // The key/value pairs of a mapping with its merge keys resolved, in the
  // order the Python loader assigns them: first the pairs brought in by
  // every `<<` in turn (of a list of mappings, the last mapping's pairs
  // first, so that earlier mappings win), then the pairs written in the
  // mapping itself. Taken in that order by ConfigMap::from_entries, a key keeps
  // its first position and takes its last value, so written keys win over
  // merged ones and merged keys come first.
  Pairs flatten(const Node& node) const {
    Pairs merged;
    Pairs own;
    for (size_t i = 0; i + 1 < node.items.size(); i += 2) {
      size_t key = node.items[i];
      size_t value = node.items[i + 1];
      if (!is_merge_key(key)) {
        own.emplace_back(key, value);
        continue;
      }
      const Node& source = resolved(value);
      if (source.kind == Node::Kind::kMapping) {
        append(merged, flatten(source));
      } else if (source.kind == Node::Kind::kSequence) {
        std::vector<Pairs> parts;
        for (size_t item : source.items) {
          const Node& part = resolved(item);
          if (part.kind != Node::Kind::kMapping)
            composer_.fail(nodes_[item].mark,
                           "expected a mapping for merging, found a " + kind_word(part.kind));
          parts.push_back(flatten(part));
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) append(merged, *it);
      } else {
        composer_.fail(nodes_[value].mark,
                       "expected a mapping or list of mappings for merging, found a scalar");
      }
    }
    append(merged, own);
    return merged;
  }

  static void append(Pairs& to, const Pairs& from) { to.insert(to.end(), from.begin(), from.end()); }

  const Composer& composer_;
  const std::vector<Node>& nodes_;
};

}  // namespace

Value parse_yaml(std::string_view text, std::string_view file_name) {
  size_t bad = utf8_error_offset(text);
  if (bad < text.size()) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[bad]));
    throw FormatError(where(file_name, mark_at(text, bad)) + "invalid UTF-8 byte " + byte);
  }
  EventStream events(text, file_name);
  Composer composer(events, file_name);
  events.next();  // the stream start
  if (events.next().type == YAML_STREAM_END_EVENT) return Value();
  events.next();  // the document's top node, after its start
  size_t root = composer.compose(1);
  events.next();  // the document end
  const yaml_event_t& after = events.next();
  if (after.type != YAML_STREAM_END_EVENT)
    composer.fail(mark_of(after.start_mark),
                  "expected a single document, found another document");
  return Constructor(composer).construct(root);
}

}  // namespace zorv::api::zorv_convert
