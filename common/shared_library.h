// Opening this tree's own shared libraries on demand, so that a program
// loads a library with heavy dependencies (OpenCV, libtorch, ONNX) only when
// it first needs it. Every loader follows one policy: a library once opened
// stays loaded for the rest of the process; a failure is an Error naming the
// library and the dynamic loader's reason, and is not remembered, so the
// next call tries again.
#ifndef ZORV_COMMON_SHARED_LIBRARY_H_
#define ZORV_COMMON_SHARED_LIBRARY_H_

#include <filesystem>

namespace zorv {

// The folder of the shared library or program that holds `code`, the
// address of one of its functions. Throws Error when the dynamic loader
// knows no object at that address.
std::filesystem::path folder_of(const void* code);

// The address of `symbol` in the shared library `file`, which is opened
// (all symbols bound at once, none made global) unless it already is.
// Throws Error "cannot load library '<file>': <reason>" when it cannot be
// opened (missing, not a library, a dependency missing), and "library
// '<file>' has no symbol '<symbol>': <reason>" when it lacks `symbol`.
void* library_symbol(const std::filesystem::path& file, const char* symbol);

}  // namespace zorv

#endif  // ZORV_COMMON_SHARED_LIBRARY_H_
