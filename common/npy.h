// The .npy array file format: reading versions 1.0, 2.0 and 3.0 of every
// numeric type and boolean in either byte order (and fortran_order arrays,
// loaded as the same logical array), and writing arrays that numpy reads.
#ifndef ZORV_COMMON_NPY_H_
#define ZORV_COMMON_NPY_H_

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/nd_array.h"

namespace zorv {

// Reads the array stored in `file`. Throws FormatError, whose message
// starts with the file's name, for anything that is not a well-formed .npy
// file of a supported type (object arrays, truncated data, a forged header
// or size); filesystem_error when the file cannot be opened or read.
NdArray load_npy(const std::filesystem::path& file);

// Chooses, from an array's number of dimensions, the permutation of its
// axes wanted on loading: axis k of the result is axis `axes[k]` of the
// stored array. An empty list keeps the axes.
using NpyAxes = std::function<std::vector<size_t>(size_t ndim)>;

// As load_npy, with the array's axes permuted as `axes_for` chooses (no
// function keeps them): the data moves from the file to its final place in
// one pass. Throws FormatError naming the file when the permutation does
// not fit the array.
NdArray load_npy(const std::filesystem::path& file, const NpyAxes& axes_for);

// Told the stored array's element type and shape once the header is read
// and checked against the file's size, before any data is read from a
// regular file: throws to refuse the file, and its error reaches the caller.
using NpyHeaderCheck =
    std::function<void(DType dtype, const std::vector<int64_t>& shape)>;

// As load_npy with `axes_for`, calling `check` (when given) first.
NdArray load_npy(const std::filesystem::path& file, const NpyAxes& axes_for,
                 const NpyHeaderCheck& check);

// Parses .npy bytes into an array in the machine's byte order and row-major
// layout. Throws FormatError as load_npy does, with `name` in place of the
// file's name. Sizes are checked against `bytes` before anything is
// allocated.
NdArray parse_npy(std::string_view bytes, std::string_view name);

// Writes `array` to `file` in the .npy format. The bytes go to a temporary
// file in the same folder, which is then renamed over `file`: `file` is
// either left as it was or replaced whole. Throws filesystem_error when the
// file cannot be written; no temporary file is left behind.
void save_npy(const std::filesystem::path& file, const NdArray& array);

// How save_npy's file reaches the disk.
struct SaveNpyOptions {
  // Waits for the bytes to reach the disk before the file replaces the old
  // one. Off, the file still appears whole, but a system crash may leave it
  // empty: for a file that is one of many written without syncing.
  bool sync = true;
};

// As save_npy, with `options`.
void save_npy(const std::filesystem::path& file, const NdArray& array,
              const SaveNpyOptions& options);

// The .npy bytes of `array`: version 1.0 (2.0 when the header does not fit
// in 65535 bytes), a little-endian type string, row-major data starting at
// a multiple of 64 bytes.
std::string npy_bytes(const NdArray& array);

}  // namespace zorv

#endif  // ZORV_COMMON_NPY_H_
