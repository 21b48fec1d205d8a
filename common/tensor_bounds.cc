/*
 * Computes how many bytes a tensor's shape needs and refuses stored data that does not match.
 * tensor_bytes does the counting, and check_tensor_data compares its result with a size the caller
 * already knows. For data in a separate file, locate_external_data takes the needed count from its
 * caller, resolves the path, then hands the file's size to check_external_range. Refusals are
 * thrown as Error, and no tensor data is read here.
 */
#include "common/tensor_bounds.h"

#include <cstdint>
#include <limits>
#include <system_error>

#include "common/error.h"
#include "common/nd_array.h"
#include "common/paths.h"

namespace zorv {
namespace fs = std::filesystem;

namespace {

// True when the resolved path `path` is `folder` or lies beneath it.
bool is_within(const fs::path& path, const fs::path& folder) {
  // Compares whole components, not characters, so "/m/ab" is not within "/m/a".
  auto p = path.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) continue;  // the trailing "" of "a/b/"
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

uint64_t tensor_bytes(const std::string& what, std::span<const int64_t> dims,
                      uint64_t element_size) {
  constexpr uint64_t kLimit = std::numeric_limits<int64_t>::max();
  // Starts at one element, so empty dims (a scalar) need element_size bytes.
  uint64_t bytes = element_size;
  bool empty = false;
  for (const int64_t d : dims) {
    if (d < 0) {
      throw Error(what + " has a negative dimension in its shape " +
                  shape_text(dims));
    }
    const auto u = static_cast<uint64_t>(d);
    // A zero dimension is noted, not multiplied in: later ones are still checked, so [0, -1]
    // throws, and the division below never sees zero.
    if (u == 0) {
      empty = true;
    } else if (bytes > kLimit / u) {
      throw Error(what + " has shape " + shape_text(dims) +
                  ", which needs more than 2^63 bytes");
    } else {
      bytes *= u;
    }
  }
  return empty ? 0 : bytes;
}

void check_tensor_data(const std::string& what, std::span<const int64_t> dims,
                       uint64_t element_size, uint64_t held) {
  const uint64_t needed = tensor_bytes(what, dims, element_size);
  if (held != needed) {
    throw Error(what + " holds " + std::to_string(held) +
                " bytes of data, its shape needs " + std::to_string(needed));
  }
}

uint64_t check_external_range(const std::string& what, const std::string& data,
                              uint64_t size, const ExternalRef& ref,
                              uint64_t needed) {
  if (ref.length && *ref.length != needed) {
    throw Error(what + " gives external data length " +
                std::to_string(*ref.length) + ", its shape needs " +
                std::to_string(needed) + " bytes");
  }
  const uint64_t offset = ref.offset.value_or(0);
  // The order matters: size - offset cannot wrap once offset <= size, whereas offset + needed
  // could. With size 100 and needed 64, offset 36 passes (64 left) and 37 fails (63 left).
  if (offset > size || needed > size - offset) {
    const std::string end = offset <= UINT64_MAX - needed
                                ? std::to_string(offset + needed)
                                : "past 2^64";
    throw Error(data + " is truncated: " + what + " needs bytes " +
                std::to_string(offset) + " to " + end + ", the file holds " +
                std::to_string(size));
  }
  return offset;
}

ExternalSpan locate_external_data(const std::string& what,
                                  const fs::path& folder,
                                  const ExternalRef& ref, uint64_t needed) {
  const fs::path location = ref.location;
  const std::string outside = what + " names external data " +
                              quoted(location) + " outside the model's folder";
  if (location.empty() || location.is_absolute()) throw Error(outside);
  // Must come before lexically_normal, which can fold ".." away; "a/../w.bin" is therefore refused
  // although it stays inside.
  for (const fs::path& part : location) {
    if (part == "..") throw Error(outside);
  }
  const fs::path file = (folder / location).lexically_normal();
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(folder, ec);
  // weakly_canonical accepts a path whose tail does not exist, so a missing file gets its own
  // message below. Skipping this call after a failure keeps the first error in ec.
  const fs::path real = ec ? fs::path() : fs::weakly_canonical(file, ec);
  if (ec) {
    throw Error("external data file " + quoted(file) + " of " + what +
                " cannot be resolved: " + ec.message());
  }
  if (!is_within(real, real_folder)) {
    throw Error(what + " names external data " + quoted(location) +
                ", which leads to " + quoted(real) +
                " outside the model's folder");
  }
  const fs::file_status st = fs::status(real, ec);
  // Tested ahead of ec, which can also be set for a missing file.
  if (st.type() == fs::file_type::not_found) {
    throw Error("external data file " + quoted(file) + " of " + what +
                " does not exist");
  }
  if (ec || st.type() != fs::file_type::regular) {
    throw Error("external data file " + quoted(file) + " of " + what +
                " is not a readable regular file");
  }
  const uint64_t file_size = fs::file_size(real, ec);
  if (ec) {
    throw Error("external data file " + quoted(file) +
                " cannot be read: " + ec.message());
  }
  const uint64_t offset =
      check_external_range(what, "external data file " + quoted(file),
                           file_size, ref, needed);
  return {.file = real, .offset = offset, .length = needed};
}

}  // namespace zorv
