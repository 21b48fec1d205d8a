/*
 * Writes and reads model files: a fixed prefix, a JSON header, then the sections' bytes, whose
 * places, sizes and CRC-32s the header records. Writing measures the sources first, settles the
 * header's length from their sizes, and only then copies the bytes. Opening checks the prefix, the
 * header's checksum, its fields and the bounds of the sections, but reads no section. A section's
 * own checksum is compared when it is read, either whole or piece by piece through a reader that
 * shares the model file's descriptor. The JSON writer and parser here must agree on field names
 * and kinds.
 */
#include "runtime/model_file.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <functional>
#include <set>

#include "common/errno_error.h"
#include "common/error.h"
#include "common/frameworks.h"
#include "common/paths.h"
#include "common/read_at.h"
#include "common/replacement_file.h"
#include "common/scoped_fd.h"

namespace zorv::model_file {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Magic (8 bytes), version (4), header length (8) and header CRC-32 (4), 24 bytes in all.
// ModelFile::open reads them at offsets 0, 8, 12 and 20, and write_model_file appends them in that
// order, so a change here must be made in both.
constexpr size_t kFixedSize = 8 + 4 + 8 + 4;
// The types dtype_from_name can recognise. A type missing from this list could still be written by
// tensors_to_json, but the file would then be refused on opening.
constexpr DType kAllDTypes[] = {
    DType::kBool,    DType::kInt8,    DType::kInt16,     DType::kInt32,
    DType::kInt64,   DType::kUInt8,   DType::kUInt16,    DType::kUInt32,
    DType::kUInt64,  DType::kFloat16, DType::kFloat32,   DType::kFloat64,
    DType::kComplex64, DType::kComplex128};

// Starts from 0, as the piecewise checksums in this file do, so a checksum built up over pieces
// equals this one over the same bytes held whole.
uint32_t crc_of(std::string_view bytes) {
  return libdeflate_crc32(0, bytes.data(), bytes.size());
}

// Least significant byte first whatever the host's own order: 300 in 4 bytes becomes 2c 01 00 00.
void put_le(std::string* out, uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) {
    out->push_back(static_cast<char>((value >> (8 * k)) & 0xff));
  }
}

// The inverse of put_le. The caller must make sure that `at + bytes` lies within `in`, as nothing
// is checked here.
uint64_t get_le(std::string_view in, size_t at, int bytes) {
  uint64_t value = 0;
  for (int k = 0; k < bytes; ++k) {
    // The cast to unsigned char keeps a byte of 0x80 or above from being sign-extended into the
    // higher bytes of the value.
    value |= uint64_t{static_cast<unsigned char>(in[at + k])} << (8 * k);
  }
  return value;
}

// The JSON value at `key` of `object`, which must exist and be of the kind
// `check` accepts; `kind` names that kind in the error.
const json& field(const json& object, const std::string& where,
                  const char* key, bool (json::*check)() const noexcept,
                  const char* kind) {
  // `where` is the path of the enclosing object, so key "dtype" in "inputs[0]" is reported as
  // "inputs[0].dtype"; at the top level it is empty and the key stands alone.
  const std::string name = where.empty() ? key : where + "." + key;
  if (!object.is_object() || !object.contains(key)) {
    throw FormatError("header field '" + name + "' is missing");
  }
  const json& value = object.at(key);
  if (!(value.*check)()) {
    throw FormatError("header field '" + name + "' is not " + kind +
                      " (found " + value.type_name() + ")");
  }
  // The reference points into `object`, which must outlive it.
  return value;
}

std::string text_field(const json& o, const std::string& where, const char* k) {
  return field(o, where, k, &json::is_string, "text").get<std::string>();
}

const json& list_field(const json& o, const std::string& where, const char* k) {
  return field(o, where, k, &json::is_array, "a list");
}

// The JSON parser stores an integer without a minus sign as unsigned, so -1 and 2.0 are both
// refused here and the conversion to uint64_t loses nothing.
uint64_t count_field(const json& o, const std::string& where, const char* k) {
  return field(o, where, k, &json::is_number_unsigned, "a whole number")
      .get<uint64_t>();
}

// An absent key and an explicit null read the same. The null is static because the function
// returns a reference, which must stay valid after the call.
const json& optional_json(const json& o, const char* k) {
  static const json kNull;
  return o.contains(k) ? o.at(k) : kNull;
}

DType dtype_from_name(const std::string& name, const std::string& where) {
  for (DType d : kAllDTypes) {
    if (dtype_name(d) == name) return d;
  }
  throw FormatError("header field '" + where + "' holds unknown type '" +
                    name + "'");
}

json tensors_to_json(const std::vector<TensorDesc>& tensors) {
  json out = json::array();
  for (const TensorDesc& t : tensors) {
    out.push_back({{"name", t.name},
                   {"dtype", std::string(dtype_name(t.dtype))},
                   {"shape", t.shape},
                   {"layout", t.layout}});
  }
  return out;
}

// The shape in `list`: each dimension positive or -1 (open), the fixed
// ones multiplying to at most kMaxTensorElements.
std::vector<int64_t> shape_from_json(const json& list, const std::string& at) {
  std::vector<int64_t> shape;
  int64_t elements = 1;
  for (const json& d : list) {
    if (!d.is_number_integer()) {
      throw FormatError("header field '" + at + "' holds " + d.dump() +
                        ", not a whole number");
    }
    // A number above INT64_MAX would turn negative when read as int64_t, and one below -1 has no
    // meaning, so both are caught before the conversion.
    const bool fits = d.is_number_unsigned()
                          ? d.get<uint64_t>() <= uint64_t{INT64_MAX}
                          : d.get<int64_t>() >= -1;
    // Zero doubles as the mark of a value that does not fit, so a literal 0 and an unfit number
    // such as -2 end in the same error.
    const int64_t dim = fits ? d.get<int64_t>() : 0;
    if (dim == 0) {
      throw FormatError("header field '" + at + "' holds " + d.dump() +
                        ", not a dimension (positive, or -1 when open)");
    }
    shape.push_back(dim);
    // An open dimension has no size yet, so it is kept in the shape but left out of the element
    // count.
    if (dim < 0) continue;
    // Dividing the limit avoids the overflow that multiplying first could cause. With 2^20
    // elements so far and a limit of 2^28, the quotient is 256, so a dimension of 256 passes and
    // 257 is refused. `elements` starts at 1 and is multiplied only by positive numbers, so it is
    // never zero here.
    if (dim > kMaxTensorElements / elements) {
      throw FormatError("header field '" + at + "' holds " + list.dump() +
                        ", more than 2^28 elements");
    }
    elements *= dim;
  }
  return shape;
}

std::vector<TensorDesc> tensors_from_json(const json& list,
                                          const std::string& where) {
  std::vector<TensorDesc> out;
  for (size_t k = 0; k < list.size(); ++k) {
    const std::string at = where + "[" + std::to_string(k) + "]";
    TensorDesc t;
    t.name = text_field(list[k], at, "name");
    t.dtype = dtype_from_name(text_field(list[k], at, "dtype"), at + ".dtype");
    t.shape = shape_from_json(list_field(list[k], at, "shape"), at + ".shape");
    t.layout = text_field(list[k], at, "layout");
    out.push_back(std::move(t));
  }
  return out;
}

// The numbers in `list`, each non-zero when `divisor` (JSON holds no
// infinity or NaN).
std::vector<double> numbers_from_json(const json& list,
                                      const std::string& where, bool divisor) {
  std::vector<double> out;
  for (const json& v : list) {
    if (!v.is_number()) {
      throw FormatError("header field '" + where + "' holds " + v.dump() +
                        ", not a number");
    }
    if (divisor && v.get<double>() == 0) {
      throw FormatError("header field '" + where + "' holds " + v.dump() +
                        ", not a non-zero number");
    }
    out.push_back(v.get<double>());
  }
  return out;
}

// `text` parsed as JSON, refusing lists and objects nested deeper than
// kMaxHeaderDepth as soon as the parser opens one.
json parse_header(const std::string& text) {
  // The callback sees the outermost value at depth 0, so kMaxHeaderDepth levels may be open and
  // the next one throws. The exception leaves json::parse at once, before the deeper value is
  // built. Returning true keeps the value just parsed.
  return json::parse(text, [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= kMaxHeaderDepth) {
      throw FormatError("header nests lists and objects more than " +
                        std::to_string(kMaxHeaderDepth) + " deep");
    }
    return true;
  });
}

constexpr const char kCannotRead[] = "cannot read model file";

// A file opened for reading whose errors name it. It is opened without
// blocking, so that a FIFO is refused rather than waited on.
class Reader {
 public:
  // Opens `path`; errors name `shown`.
  Reader(const fs::path& path, const fs::path& shown)
      : path_(shown),
        fd_(std::make_shared<ScopedFd>(
            ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK))) {
    if (fd_->get() < 0) fail();
  }

  // The file's size; nothing when it is not a regular file.
  std::optional<uint64_t> size() {
    // The size is taken from the open descriptor, not from the path, so it belongs to the same
    // file that is read afterwards.
    struct stat st;
    if (::fstat(fd_->get(), &st) != 0) fail();
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
  }

  // Exactly `count` bytes at `offset`, or nullopt when the file ends first.
  std::optional<std::string> read(uint64_t offset, uint64_t count) {
    // The whole buffer is allocated before anything is read, so callers must bound `count` first;
    // ModelFile::open does so by comparing it with the file's size.
    std::string bytes(count, '\0');
    if (read_at(fd_->get(), bytes.data(), count, offset, kCannotRead, path_) <
        count) {
      return std::nullopt;
    }
    return bytes;
  }

  // Shared, so that a ModelFile and its section readers can keep the descriptor open after this
  // reader is gone.
  const std::shared_ptr<const ScopedFd>& fd() const { return fd_; }

 private:
  [[noreturn]] void fail() { throw_errno(kCannotRead, path_); }

  // A reference, so the path given as `shown` must outlive the reader.
  const fs::path& path_;
  std::shared_ptr<const ScopedFd> fd_;
};

// A section of an open model file, read in order with its checksum
// computed on the way.
class FileSectionReader : public SectionReader {
 public:
  // Takes a share of the descriptor and a copy of the section's record, so it can go on reading
  // after the ModelFile that made it is destroyed. `at` is the start of its error messages.
  FileSectionReader(std::shared_ptr<const ScopedFd> fd, fs::path path,
                    const Section& section, std::string at)
      : fd_(std::move(fd)), path_(std::move(path)), section_(section),
        at_(std::move(at)) {}

  // Returns up to `size` bytes, and 0 at the end of the section. The checksum is compared only in
  // the call that finds nothing left, so a caller must read on until it gets 0 before relying on
  // the bytes it was given. `size` must not be 0 while bytes remain, since a read of nothing
  // counts as truncation.
  size_t read(void* out, size_t size) override {
    const uint64_t left = section_.size - done_;
    if (left == 0) {
      if (crc_ != section_.crc32) {
        throw FormatError(at_ + " is corrupt (checksum mismatch)");
      }
      return 0;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size, left));
    const size_t got = read_at(fd_->get(), out, want, section_.offset + done_,
                               kCannotRead, path_);
    // The section lay within the file when it was opened, so reading nothing here means that the
    // file has become shorter since.
    if (got == 0) throw FormatError(at_ + " is truncated");
    crc_ = libdeflate_crc32(crc_, out, got);
    done_ += got;
    return got;
  }

 private:
  std::shared_ptr<const ScopedFd> fd_;
  fs::path path_;
  Section section_;
  std::string at_;
  uint64_t done_ = 0;
  uint32_t crc_ = 0;
};

// CRC-32 and size of a file, read through a small buffer.
std::pair<uint32_t, uint64_t> file_crc(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Error("model source " + quoted(path) + " cannot be read: " +
                std::system_category().message(errno));
  }
  std::vector<char> buffer(size_t{1} << 20);
  uint32_t crc = 0;
  uint64_t size = 0;
  // The last read usually comes up short and sets the stream's end state, yet its bytes must still
  // be counted, so gcount() is used before the loop tests the stream again. An empty file gives
  // size 0 and CRC 0.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    crc = libdeflate_crc32(crc, buffer.data(), got);
    size += got;
  }
  if (in.bad()) throw Error("model source " + quoted(path) + " cannot be read");
  return {crc, size};
}

// `ranges` sorted and merged; empty when they cover the whole of a file of
// `size` bytes.
std::vector<ByteRange> merged(std::vector<ByteRange> ranges, uint64_t size) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) {
              return a.offset < b.offset;
            });
  std::vector<ByteRange> out;
  for (const ByteRange& r : ranges) {
    // Joins ranges that overlap or just touch. Given as offset and length, {0,10}, {10,5} and
    // {12,20} first become {0,15} and then {0,32}. The max keeps a range that lies wholly inside
    // the previous one from shortening it.
    if (!out.empty() && r.offset <= out.back().offset + out.back().length) {
      out.back().length = std::max(out.back().length,
                                   r.offset + r.length - out.back().offset);
    } else {
      out.push_back(r);
    }
  }
  // An empty result sends the caller down the path that checksums and copies the whole file, which
  // needs no ranges.
  if (out.size() == 1 && out[0].offset == 0 && out[0].length == size) return {};
  return out;
}

// Hands `emit` the bytes of a section made of `ranges` of `file`, in order
// and a piece at a time: zeros before and between the ranges, the file's
// bytes within them. Throws zorv::Error naming the file when it ends
// before a range does.
void for_each_piece(const fs::path& file, const std::vector<ByteRange>& ranges,
                    const std::function<void(std::string_view)>& emit) {
  const ScopedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("cannot read", file);
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  const std::string zeros(kPiece, '\0');
  std::string buffer(kPiece, '\0');
  // `at` is the position both in the file and in the section, because kept bytes stay at their
  // original offsets. A single range of 3 bytes at offset 4 yields four zeros and then bytes 4 to
  // 6, and the section ends there, at 7 bytes. The ranges must be sorted: one that ends before
  // `at` would yield nothing.
  uint64_t at = 0;
  for (const ByteRange& r : ranges) {
    for (; at < r.offset; at += std::min(kPiece, r.offset - at)) {
      emit(std::string_view(zeros).substr(0, std::min(kPiece, r.offset - at)));
    }
    for (const uint64_t end = r.offset + r.length; at < end;) {
      const size_t want = static_cast<size_t>(std::min(kPiece, end - at));
      if (read_at(fd.get(), buffer.data(), want, at, "cannot read", file) <
          want) {
        throw Error("model source " + quoted(file) + " ends before byte " +
                    std::to_string(end));
      }
      emit(std::string_view(buffer).substr(0, want));
      at += want;
    }
  }
}

}  // namespace

json header_to_json(const Header& header) {
  // Made an array from the start, so that an empty list is written as [] and not as null, which
  // list_field would refuse on reading. The same holds for the sections below.
  json preprocess = json::array();
  for (const Preprocess& p : header.preprocess) {
    preprocess.push_back({{"mean", p.mean},
                          {"std", p.std},
                          {"reverse_channel", p.reverse_channel}});
  }
  json sections = json::array();
  for (const Section& s : header.sections) {
    sections.push_back({{"name", s.name},
                        {"offset", s.offset},
                        {"size", s.size},
                        {"crc32", s.crc32}});
  }
  json j = {{"framework", header.framework},
            {"target", header.target},
            {"do_quantization", header.do_quantization},
            {"settings", header.settings},
            {"dataset", header.dataset},
            {"preprocess", preprocess},
            {"inputs", tensors_to_json(header.inputs)},
            {"outputs", tensors_to_json(header.outputs)},
            {"sections", sections},
            {"quantization", header.quantization},
            {"versions", header.versions}};
  // Only lean files carry the record, so others read as they always did.
  if (!header.stripped.empty()) j["stripped"] = header.stripped;
  return j;
}

bool holds_onnx(const Header& header) {
  return holds_onnx_graph(header.framework);
}

// Checks the presence, kind and range of each field it needs and ignores keys it does not know. It
// knows nothing of the file, so whether the sections fit in it is left to ModelFile::open. Errors
// name only the field; open adds the file.
Header header_from_json(const json& j) {
  if (!j.is_object()) throw FormatError("header is not a JSON object");
  Header h;
  h.framework = text_field(j, "", "framework");
  h.target = optional_json(j, "target");
  h.do_quantization =
      field(j, "", "do_quantization", &json::is_boolean, "true or false")
          .get<bool>();
  h.settings = optional_json(j, "settings");
  h.dataset = optional_json(j, "dataset");
  const json& preprocess = list_field(j, "", "preprocess");
  for (size_t k = 0; k < preprocess.size(); ++k) {
    const std::string at = "preprocess[" + std::to_string(k) + "]";
    Preprocess p;
    p.mean = numbers_from_json(list_field(preprocess[k], at, "mean"),
                               at + ".mean", false);
    // Zero is refused here because these numbers serve as divisors, whereas a mean of 0 is
    // accepted.
    p.std = numbers_from_json(list_field(preprocess[k], at, "std"),
                              at + ".std", true);
    p.reverse_channel = field(preprocess[k], at, "reverse_channel",
                              &json::is_boolean, "true or false")
                            .get<bool>();
    h.preprocess.push_back(std::move(p));
  }
  h.inputs = tensors_from_json(list_field(j, "", "inputs"), "inputs");
  h.outputs = tensors_from_json(list_field(j, "", "outputs"), "outputs");
  const json& sections = list_field(j, "", "sections");
  for (size_t k = 0; k < sections.size(); ++k) {
    const std::string at = "sections[" + std::to_string(k) + "]";
    Section s;
    s.name = text_field(sections[k], at, "name");
    s.offset = count_field(sections[k], at, "offset");
    s.size = count_field(sections[k], at, "size");
    const uint64_t crc = count_field(sections[k], at, "crc32");
    // Tested before the cast, which would otherwise silently turn 2^32 + 5 into 5.
    if (crc > UINT32_MAX) {
      throw FormatError("header field '" + at + ".crc32' is out of range");
    }
    s.crc32 = static_cast<uint32_t>(crc);
    h.sections.push_back(std::move(s));
  }
  h.quantization = optional_json(j, "quantization");
  h.versions = optional_json(j, "versions");
  // The key is written only when the list is not empty, so its absence means that nothing was
  // stripped.
  if (j.contains("stripped")) {
    const json& stripped = list_field(j, "", "stripped");
    for (size_t k = 0; k < stripped.size(); ++k) {
      if (!stripped[k].is_string()) {
        throw FormatError("header field 'stripped[" + std::to_string(k) +
                          "]' is not text (found " + stripped[k].type_name() +
                          ")");
      }
      h.stripped.push_back(stripped[k].get<std::string>());
    }
  }
  return h;
}

// Works in two passes, since the header comes before the data yet holds the sizes and checksums of
// it. The first pass reads the sources to measure them, and the second copies them in the same
// order. Whatever sections `header` arrives with are discarded and rebuilt from `sources`.
void write_model_file(const fs::path& path, Header header,
                      const std::vector<SectionSource>& sources,
                      const std::function<void(const ModelFile&)>& check) {
  std::set<std::string> names;
  header.sections.clear();
  std::vector<std::vector<ByteRange>> ranges;
  for (const SectionSource& source : sources) {
    // Sections are looked up by name, and ModelFile::open refuses a file that has a name twice.
    if (!names.insert(source.name).second) {
      throw Error("model file " + quoted(path) + ": section '" + source.name +
                  "' is given twice");
    }
    Section s{.name = source.name};
    std::error_code ec;
    // One entry is added for each source, so that ranges[k], sources[k] and header.sections[k]
    // belong together in the copy below. An empty entry means the whole file, or bytes held in
    // memory.
    ranges.push_back(
        source.file && !source.ranges.empty()
            ? merged(source.ranges, fs::file_size(*source.file, ec))
            : std::vector<ByteRange>{});
    if (!ranges.back().empty()) {
      for_each_piece(*source.file, ranges.back(), [&](std::string_view piece) {
        s.crc32 = libdeflate_crc32(s.crc32, piece.data(), piece.size());
        s.size += piece.size();
      });
    } else if (source.file) {
      std::tie(s.crc32, s.size) = file_crc(*source.file);
    } else {
      s.crc32 = crc_of(source.bytes);
      s.size = source.bytes.size();
    }
    header.sections.push_back(std::move(s));
  }
  // Section offsets depend on the header's length, which depends on the
  // offsets' digits; grow the assumed length until it holds the header,
  // then pad the text with spaces to exactly that length.
  std::string text;
  // For example, with one section: assuming 0 gives offset 24 and, say, 990 characters. Assuming
  // 990 gives offset 1014, whose two extra digits make 992. Assuming 992 gives offset 1016 and
  // again 992 characters, which fits. The assumed length grows each round and the digits of an
  // offset are limited, so the loop ends.
  for (uint64_t assumed = 0;;) {
    uint64_t offset = kFixedSize + assumed;
    for (Section& s : header.sections) {
      s.offset = offset;
      offset += s.size;
    }
    text = header_to_json(header).dump();
    if (text.size() <= assumed) {
      text.resize(assumed, ' ');
      break;
    }
    assumed = text.size();
  }
  std::string head(kModelFileMagic);
  put_le(&head, kModelFileVersion, 4);
  put_le(&head, text.size(), 8);
  // Taken after the text has its final length, because the reader computes it over exactly the
  // number of bytes recorded just before it.
  put_le(&head, crc_of(text), 4);
  head += text;

  // Created only after the sources have been measured, so one that cannot be read throws before
  // any output is begun.
  ReplacementFile out(path, "model file");
  out.write(head);
  for (size_t k = 0; k < sources.size(); ++k) {
    if (!sources[k].file) {
      out.write(sources[k].bytes);
      continue;
    }
    if (!ranges[k].empty()) {
      for_each_piece(*sources[k].file, ranges[k],
                     [&](std::string_view piece) { out.write(piece); });
      continue;
    }
    // The header, already written, fixes where each section starts, so a file that has grown or
    // shrunk since it was measured would put the sections after it at the wrong offsets.
    if (out.append_file(*sources[k].file) != header.sections[k].size) {
      throw Error("model source " + quoted(*sources[k].file) +
                  " changed while it was copied");
    }
  }
  std::function<void(const fs::path&)> read_back;
  if (check) {
    // Opens the new file where it was written but names its final path in errors. The ModelFile
    // lives only for this call, so `check` must not keep a reference to it.
    read_back = [&](const fs::path& written) {
      check(*ModelFile::open(written, path));
    };
  }
  out.commit(ReplacementFile::Sync::kYes, read_back);
}

std::unique_ptr<ModelFile> ModelFile::open(const fs::path& path) {
  return open(path, path);
}

// Reads from `path` while errors name `shown`; the two differ when a file is checked before it has
// its final name. The checks run from the outside in, each making the next one possible: file
// kind, magic, version, header bounds, header checksum, fields, section bounds.
std::unique_ptr<ModelFile> ModelFile::open(const fs::path& path,
                                           const fs::path& shown) {
  const std::string at = "model file " + quoted(shown);
  Reader reader(path, shown);
  const std::optional<uint64_t> regular_size = reader.size();
  if (!regular_size) throw FormatError(at + " is not a regular file");
  const uint64_t file_size = *regular_size;
  // The file may be cut short by another process after its size was taken.
  const auto read_whole = [&](uint64_t offset, uint64_t count) {
    std::optional<std::string> bytes = reader.read(offset, count);
    if (!bytes) throw FormatError(at + " is truncated");
    return std::move(*bytes);
  };
  // Reads less than the full prefix from a shorter file, so the magic can still be judged: a file
  // of 5 bytes is not a model file, while one of 10 bytes with the right magic is truncated.
  const std::string fixed =
      read_whole(0, std::min<uint64_t>(kFixedSize, file_size));
  if (file_size < 8 || fixed.substr(0, 8) != kModelFileMagic) {
    throw FormatError(at + " is not a model file");
  }
  if (file_size < kFixedSize) throw FormatError(at + " is truncated");
  const uint64_t version = get_le(fixed, 8, 4);
  if (version == 1) {
    throw FormatError(at +
                      " was written by an earlier version that did not "
                      "convert the model; convert it again");
  }
  if (version != kModelFileVersion) {
    throw FormatError(at + " has version " + std::to_string(version) +
                      ", which this version cannot read (it reads version " +
                      std::to_string(kModelFileVersion) + ")");
  }
  const uint64_t header_size = get_le(fixed, 12, 8);
  const auto header_crc = static_cast<uint32_t>(get_le(fixed, 20, 4));
  // The subtraction cannot wrap, as the file is known to hold the fixed part, whereas adding to a
  // huge header_size could. The test also bounds the buffer that read_whole allocates next.
  if (header_size > file_size - kFixedSize) {
    throw FormatError(at + " is truncated (its header runs past the end)");
  }
  const std::string text = read_whole(kFixedSize, header_size);
  if (crc_of(text) != header_crc) {
    throw FormatError(at + " is corrupt (header checksum mismatch)");
  }
  Header header;
  try {
    header = header_from_json(parse_header(text));
  } catch (const json::exception& e) {
    throw FormatError(at + " is corrupt (header: " + e.what() + ")");
  } catch (const FormatError& e) {
    throw FormatError(at + " is corrupt (" + e.what() + ")");
  }
  const uint64_t data_start = kFixedSize + header_size;
  std::set<std::string> names;
  for (const Section& s : header.sections) {
    if (!names.insert(s.name).second) {
      throw FormatError(at + " is corrupt (section '" + s.name +
                        "' appears twice)");
    }
    // The offset is compared with the file's size first, so that the subtraction after it cannot
    // wrap. In a file of 1000 bytes, a section of 200 at offset 900 is refused because only 100
    // bytes remain.
    if (s.offset < data_start || s.offset > file_size ||
        s.size > file_size - s.offset) {
      throw FormatError(at + " is truncated (section '" + s.name +
                        "' runs past the end)");
    }
  }
  // The descriptor goes with the model file, so later section reads come from the file checked
  // here even if the path has since been given to another.
  return std::unique_ptr<ModelFile>(
      new ModelFile(shown, std::move(header), reader.fd()));
}

bool ModelFile::has_section(std::string_view name) const {
  return std::any_of(header_.sections.begin(), header_.sections.end(),
                     [&](const Section& s) { return s.name == name; });
}

const Section& ModelFile::find(std::string_view name,
                               const std::string& at) const {
  const auto it =
      std::find_if(header_.sections.begin(), header_.sections.end(),
                   [&](const Section& s) { return s.name == name; });
  if (it != header_.sections.end()) return *it;
  // Consulted only when the section is not found, to tell one removed on purpose from one that was
  // never there.
  if (std::find(header_.stripped.begin(), header_.stripped.end(), name) !=
      header_.stripped.end()) {
    throw FormatError(at + " was left out of this lean file by zorv strip; "
                      "the model file it was made from holds it");
  }
  throw FormatError(at + " is absent");
}

// Returns the section whole, and only after its checksum has matched, unlike a section reader,
// which hands out bytes before it can know. The buffer's size was bounded by the file's size at
// opening.
std::string ModelFile::section(std::string_view name) const {
  const std::string at = "model file " + quoted(path_) + ": section '" +
                         std::string(name) + "'";
  const Section& s = find(name, at);
  std::string bytes(s.size, '\0');
  if (read_at(fd_->get(), bytes.data(), s.size, s.offset, kCannotRead, path_) <
      s.size) {
    throw FormatError(at + " is truncated");
  }
  if (crc_of(bytes) != s.crc32) {
    throw FormatError(at + " is corrupt (checksum mismatch)");
  }
  return bytes;
}

// An absent section throws here, but a corrupt or shortened one is noticed only while the returned
// reader is being read.
std::unique_ptr<SectionReader> ModelFile::open_section(
    std::string_view name) const {
  const std::string at = "model file " + quoted(path_) + ": section '" +
                         std::string(name) + "'";
  return std::make_unique<FileSectionReader>(fd_, path_, find(name, at), at);
}

std::string MemorySource::section(std::string_view name) const {
  auto it = sections_.find(name);
  if (it == sections_.end()) {
    throw Error("no section '" + std::string(name) + "'");
  }
  // Returned by value, so the caller's bytes do not depend on the source staying alive. No
  // checksum is involved for sections held in memory.
  return it->second;
}

}  // namespace zorv::model_file
