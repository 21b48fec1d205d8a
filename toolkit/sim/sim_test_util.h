// Test helpers of the stand-in toolkit. Its tests touch the real disk, each
// inside its own ScopedTempDir.
#ifndef ZORV_TOOLKIT_SIM_SIM_TEST_UTIL_H_
#define ZORV_TOOLKIT_SIM_SIM_TEST_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/scoped_temp_dir.h"

namespace zorv::sim {

// The smallest bytes that pass the ONNX framing check: an ir_version field
// and an empty graph.
inline const std::string kTinyOnnx{"\x08\x07\x3a\x00", 4};

// Names of the entries in `folder`, sorted.
inline std::vector<std::string> entry_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string file_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A model container read back: the framing of model_container.h.
struct Container {
  std::string magic;
  uint32_t version = 0;
  std::string header;
  std::vector<std::string> payloads;
};

// Reads the container in `bytes`; nullopt when the framing is broken or
// bytes are left over.
inline std::optional<Container> read_container(std::string_view bytes) {
  auto take = [&bytes](size_t n) -> std::optional<std::string_view> {
    if (bytes.size() < n) return std::nullopt;
    std::string_view part = bytes.substr(0, n);
    bytes.remove_prefix(n);
    return part;
  };
  auto number = [&take](size_t n) -> std::optional<uint64_t> {
    auto part = take(n);
    if (!part) return std::nullopt;
    uint64_t value = 0;
    for (size_t k = 0; k < n; ++k) {
      value |= uint64_t{static_cast<uint8_t>((*part)[k])} << (8 * k);
    }
    return value;
  };
  Container c;
  auto magic = take(8);
  auto version = number(4);
  auto header_size = number(8);
  if (!magic || !version || !header_size) return std::nullopt;
  auto header = take(*header_size);
  auto count = number(4);
  if (!header || !count) return std::nullopt;
  c.magic = *magic;
  c.version = static_cast<uint32_t>(*version);
  c.header = *header;
  for (uint64_t k = 0; k < *count; ++k) {
    auto size = number(8);
    auto payload = size ? take(*size) : std::nullopt;
    if (!payload) return std::nullopt;
    c.payloads.emplace_back(*payload);
  }
  if (!bytes.empty()) return std::nullopt;
  return c;
}

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_SIM_TEST_UTIL_H_
