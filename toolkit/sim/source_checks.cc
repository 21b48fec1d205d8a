/*
 * Looks over source files before a conversion relies on them and puts the reason for a refusal
 * into err. Model files and dataset lists share one readability check. The ONNX check walks the
 * top-level protobuf fields and seeks over their contents, so a large model is never held in
 * memory. The dataset check reads the whole list but looks for the files of the first sample only.
 */
#include "toolkit/sim/source_checks.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/paths.h"

namespace zorv::sim {
namespace fs = std::filesystem;

namespace {

// Checks that `path` is a regular file that opens for reading; `what` names
// the file's role in the message.
bool check_readable(const fs::path& path, std::string_view what,
                    std::string* err) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  // Tested ahead of ec, because a missing file can set ec as well and would then get the vaguer
  // message.
  if (st.type() == fs::file_type::not_found) {
    *err = std::string(what) + " " + quoted(path) + " does not exist";
    return false;
  }
  if (ec) {
    *err = std::string(what) + " " + quoted(path) +
           " cannot be read: " + ec.message();
    return false;
  }
  // fs::status follows symbolic links, so a link to a regular file passes, while a directory does
  // not.
  if (st.type() != fs::file_type::regular) {
    *err = std::string(what) + " " + quoted(path) + " is not a regular file";
    return false;
  }
  // The status says nothing about permission to read; opening the file does.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = std::string(what) + " " + quoted(path) +
           " cannot be read: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Reads one base-128 varint; false when the data ends inside it or it runs
// past ten bytes.
bool read_varint(std::istream& in, uint64_t* value) {
  *value = 0;
  // Each byte adds seven bits, lowest first, and a clear top bit ends the number: 0xAC 0x02 gives
  // 44 + (2 << 7) = 300.
  for (int shift = 0; shift < 70; shift += 7) {
    int c = in.get();
    if (c == std::char_traits<char>::eof()) return false;
    *value |= uint64_t{static_cast<uint8_t>(c) & 0x7fu} << shift;
    if ((c & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

bool check_model_file(const fs::path& path, std::string* err) {
  if (path.empty()) {
    *err = "no model file was given";
    return false;
  }
  if (!check_readable(path, "model file", err)) return false;
  std::error_code ec;
  if (fs::file_size(path, ec) == 0 && !ec) {
    *err = "model file " + quoted(path) + " is empty";
    return false;
  }
  return true;
}

bool check_onnx_framing(std::istream& in, std::string* err) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(0);
  if (end < 0 || !in) {
    *err = "the data cannot be read";
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(end);
  bool has_graph = false;
  uint64_t at = 0;
  while (at < size) {
    uint64_t key = 0;
    if (!read_varint(in, &key)) {
      *err = "broken field key at byte " + std::to_string(at);
      return false;
    }
    // The key holds the field number above a three-bit wire type: 0x3A is 58, so field 7 with wire
    // type 2.
    const uint64_t field = key >> 3;
    const uint64_t wire = key & 7;
    uint64_t skip = 0;
    if (field == 0) {
      *err = "field number 0 at byte " + std::to_string(at);
      return false;
    } else if (wire == 0) {
      // The value is consumed by reading it, so skip stays 0.
      uint64_t ignored = 0;
      if (!read_varint(in, &ignored)) {
        *err = "broken varint at byte " + std::to_string(at);
        return false;
      }
    } else if (wire == 1 || wire == 5) {
      skip = wire == 1 ? 8 : 4;
    } else if (wire == 2) {
      if (!read_varint(in, &skip)) {
        *err = "broken length at byte " + std::to_string(at);
        return false;
      }
      // Field 7 of an ONNX ModelProto is the graph. It counts only in its length-delimited form.
      if (field == 7) has_graph = true;
    } else {
      *err = "unknown wire type " + std::to_string(wire) + " at byte " +
             std::to_string(at);
      return false;
    }
    const uint64_t here = static_cast<uint64_t>(in.tellg());
    // Compared with the bytes that remain, because here + skip could wrap around for a huge length
    // and pass.
    if (skip > size - here) {
      *err = "field at byte " + std::to_string(at) + " runs past the end";
      return false;
    }
    in.seekg(static_cast<std::streamoff>(here + skip));
    at = here + skip;
  }
  if (!has_graph) {
    *err = "no graph";
    return false;
  }
  return true;
}

bool read_dataset(const fs::path& list, std::vector<NumberedSample>* samples,
                  std::string* err) {
  if (!check_readable(list, "dataset list", err)) return false;
  try {
    *samples = read_dataset_samples(list.string());
  } catch (const std::exception& e) {
    *err = "dataset list " + quoted(list) + " cannot be read: " + e.what();
    return false;
  }
  // Also guards front() below, which needs at least one sample.
  if (samples->empty()) {
    *err = "dataset list " + quoted(list) + " names no sample";
    return false;
  }
  for (const std::string& name : samples->front().files) {
    const fs::path file(name);
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      *err = "dataset list " + quoted(list) + " names " + quoted(file) +
             (ec ? ", which cannot be reached: " + ec.message()
                 : ", which does not exist");
      return false;
    }
  }
  return true;
}

}  // namespace zorv::sim
