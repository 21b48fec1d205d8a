// Sizes of files as people read them.
#ifndef ZORV_COMMON_BYTE_SIZE_H_
#define ZORV_COMMON_BYTE_SIZE_H_

#include <cstdint>
#include <string>

namespace zorv {

// "812 bytes" below a thousand, then one decimal in powers of a thousand:
// "1.0 kB", "17.7 MB", "2.1 GB", "3.0 TB" (rounded to nearest).
std::string byte_size_text(uint64_t bytes);

}  // namespace zorv

#endif  // ZORV_COMMON_BYTE_SIZE_H_
