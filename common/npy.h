// The .npy array file format: reading versions 1.0, 2.0 and 3.0 of every
// numeric type and boolean in either byte order (and fortran_order arrays,
// loaded as the same logical array), and writing arrays that numpy reads.
#ifndef ZORV_COMMON_NPY_H_
#define ZORV_COMMON_NPY_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "common/nd_array.h"

namespace zorv {

// Reads the array stored in `file`. Throws FormatError naming the file for
// anything that is not a well-formed .npy file of a supported type (object
// arrays, truncated data, a forged header or size); filesystem_error when
// the file cannot be opened.
NdArray load_npy(const std::filesystem::path& file);

// Parses .npy bytes; `name` names the source in error messages.
NdArray parse_npy(std::string_view bytes, std::string_view name);

// Writes `array` to `file` in the .npy format (replacing an existing file).
// Throws filesystem_error when the file cannot be written.
void save_npy(const std::filesystem::path& file, const NdArray& array);

// The .npy bytes of `array`.
std::string npy_bytes(const NdArray& array);

}  // namespace zorv

#endif  // ZORV_COMMON_NPY_H_
