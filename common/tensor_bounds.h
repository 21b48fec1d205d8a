// The one check of a tensor's stored data against its declared element
// type and dims, shared by every reader of model weights (the ONNX loader,
// the runtime opening a model file, the engine's import, the int8 graph
// writer). It works on sizes alone, so a reader that streams weight bytes
// past without holding them checks them as well as one that holds them.
// A tensor that fails is refused before any buffer is sized from its dims.
#ifndef ZORV_COMMON_TENSOR_BOUNDS_H_
#define ZORV_COMMON_TENSOR_BOUNDS_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace zorv {

// The bytes that a tensor of `dims`, with elements of `element_size`
// bytes, needs. Throws Error starting with `what` ("tensor 'w'") for a
// negative dimension, or when the byte count does not fit in 63 bits
// (checked multiplication: [4, 2^62+1] of float is refused, not wrapped).
uint64_t tensor_bytes(const std::string& what, std::span<const int64_t> dims,
                      uint64_t element_size);

// Checks that a tensor holding `held` bytes holds exactly what its dims
// need, as tensor_bytes counts them. Throws Error "<what> holds <held>
// bytes of data, its shape needs <needed>" when it does not.
void check_tensor_data(const std::string& what, std::span<const int64_t> dims,
                       uint64_t element_size, uint64_t held);

// What a tensor says of its external data: the location as the model names
// it, and the offset and length when given.
struct ExternalRef {
  std::string location;
  std::optional<uint64_t> offset;
  std::optional<uint64_t> length;
};

// Where a tensor's external data really is: the file (symlinks resolved)
// and the bytes of it the tensor uses.
struct ExternalSpan {
  std::filesystem::path file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Checks that the external data file `data` ("external data file 'w.bin'"),
// which holds `size` bytes, holds the `needed` bytes of tensor `what` at
// the offset `ref` gives (0 when none), and that its length, when given, is
// `needed`; returns the offset. Throws Error naming the tensor, `data` and
// the sizes.
uint64_t check_external_range(const std::string& what, const std::string& data,
                              uint64_t size, const ExternalRef& ref,
                              uint64_t needed);

// Finds the external data of tensor `what`, which needs `needed` bytes, in
// the model folder `folder`. The location must be relative, without "..",
// and lead, once every symlink on the way is resolved, to a regular file
// inside the folder (itself resolved) that holds bytes offset..offset +
// needed; a length, when given, must be `needed`. Throws Error naming the
// tensor, the location and the file: for a location outside the folder
// (naming where it really leads), a missing or irregular file, a wrong
// length, or a file too short.
ExternalSpan locate_external_data(const std::string& what,
                                  const std::filesystem::path& folder,
                                  const ExternalRef& ref, uint64_t needed);

}  // namespace zorv

#endif  // ZORV_COMMON_TENSOR_BOUNDS_H_
