/*
 * Packs source model files into one container: a little-endian prefix, a JSON header, then the
 * size and bytes of each file. write_model_container measures the sources first, because the
 * header quotes their sizes, and copy_source later holds each file to that measurement. json_text
 * and json_string render the header, recursing through lists and maps. The output goes through a
 * ReplacementFile that is committed only after the last source has been copied.
 */
#include "toolkit/sim/model_container.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "common/replacement_file.h"

namespace zorv::sim {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::pair<char, const char*> kNamed[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
      {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"}};
  std::string out = "\"";
  for (char c : text) {
    // Compared as unsigned so that bytes from 0x80 up, as in UTF-8 sequences, do not count as
    // negative where char is signed and get escaped below. They pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    const auto* named =
        std::find_if(std::begin(kNamed), std::end(kNamed),
                     [c](const auto& n) { return n.first == c; });
    if (named != std::end(kNamed)) {
      out += named->second;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Shifting makes the result independent of the host's byte order: 258 in 4 bytes becomes 02 01 00
// 00. Bits above the requested width are dropped.
void put_le(std::string* out, uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) {
    out->push_back(static_cast<char>((value >> (8 * k)) & 0xff));
  }
}

// sizes[k] must belong to desc.sources[k]; write_model_container fills the list in that order.
std::string header_json(const ModelDescription& desc,
                        const std::vector<uint64_t>& sizes) {
  std::string sources = "[";
  for (size_t k = 0; k < desc.sources.size(); ++k) {
    if (k > 0) sources += ", ";
    sources +=
        "{\"role\": " + json_string(desc.sources[k].role) +
        ", \"name\": " + json_string(desc.sources[k].path.filename().string()) +
        ", \"size\": " + std::to_string(sizes[k]) + "}";
  }
  sources += "]";
  return "{\"target\": " + json_text(desc.target) +
         ", \"framework\": " + json_string(desc.framework) +
         ", \"do_quantization\": " + json_text(desc.do_quantization) +
         ", \"settings\": " + json_text(desc.settings) +
         ", \"input_size_list\": " + json_text(desc.input_size_list) +
         ", \"inputs\": " + json_text(desc.inputs) +
         ", \"outputs\": " + json_text(desc.outputs) +
         ", \"sources\": " + sources + "}";
}

// Appends exactly `size` bytes of `source` to `out`. False, with the reason
// in *err, when the source cannot be read whole; a failed write throws.
bool copy_source(ReplacementFile& out, const fs::path& source, uint64_t size,
                 std::string* err) {
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    *err =
        "source " + quoted(source) + " cannot be read: " + std::strerror(errno);
    return false;
  }
  std::vector<char> chunk(1 << 16);
  uint64_t copied = 0;
  // The last read comes up short and ends the loop, but gcount still counts its bytes, so they are
  // written first. A file of 70000 bytes gives 65536 and then 4464.
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    out.write({chunk.data(), got});
    copied += got;
  }
  // Reaching the end of the file sets the fail bit too, so only bad() can tell a real read error.
  // The count catches a file that grew or shrank after it was measured, whose bytes would no
  // longer match the size already written before them.
  if (in.bad() || copied != size) {
    *err = "source " + quoted(source) + " changed while it was copied";
    return false;
  }
  return true;
}

}  // namespace

std::string json_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return value.as_bool() ? "true" : "false";
    case Value::Kind::kInt:
      return std::to_string(value.as_int());
    case Value::Kind::kDouble:
      return std::isfinite(value.as_double())
                 ? double_text(value.as_double())
                 : json_string(double_text(value.as_double()));
    case Value::Kind::kText:
      return json_string(value.as_text());
    case Value::Kind::kList: {
      std::string out = "[";
      for (const Value& item : value.as_list()) {
        // The string starts as the one-character bracket and each item adds at least one more, so
        // a greater length means a separator is due.
        if (out.size() > 1) out += ", ";
        out += json_text(item);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      for (const auto& [key, item] : value.as_map()) {
        if (out.size() > 1) out += ", ";
        out += json_string(key) + ": " + json_text(item);
      }
      return out + "}";
    }
  }
  return "null";
}

bool write_model_container(const fs::path& path, const ModelDescription& desc,
                           std::string* err) {
  std::vector<uint64_t> sizes;
  for (const SourceFile& source : desc.sources) {
    std::error_code ec;
    // On failure the value pushed here is meaningless, but the function returns before it is used.
    sizes.push_back(fs::file_size(source.path, ec));
    if (ec) {
      *err =
          "source " + quoted(source.path) + " cannot be read: " + ec.message();
      return false;
    }
  }
  const std::string header = header_json(desc, sizes);
  // The string_view carries its own length, so the zero byte that ends the magic is copied too.
  std::string head(kContainerMagic);
  put_le(&head, kContainerVersion, 4);
  put_le(&head, header.size(), 8);
  head += header;
  put_le(&head, desc.sources.size(), 4);

  // A failure to write arrives as a filesystem_error and is turned into the false and the message
  // that callers expect. A failing source comes back from copy_source as false instead, and
  // returning then skips commit().
  try {
    ReplacementFile out(path, "model file");
    out.write(head);
    for (size_t k = 0; k < desc.sources.size(); ++k) {
      std::string size;
      put_le(&size, sizes[k], 8);
      out.write(size);
      if (!copy_source(out, desc.sources[k].path, sizes[k], err)) {
        *err = "cannot write " + quoted(path) + ": " + *err;
        return false;
      }
    }
    out.commit();
  } catch (const fs::filesystem_error& e) {
    *err = "cannot write " + quoted(path) + ": " + e.code().message();
    return false;
  }
  return true;
}

}  // namespace zorv::sim
