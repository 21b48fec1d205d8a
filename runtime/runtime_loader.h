// Opens the runtime library (libzorv_runtime.so, which links OpenCV dnn) on
// first use, so that a program links no OpenCV until it runs a model. The
// library is looked up beside the library that holds this loader.
#ifndef ZORV_RUNTIME_RUNTIME_LOADER_H_
#define ZORV_RUNTIME_RUNTIME_LOADER_H_

#include <memory>

#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace zorv::runtime {

// As open_runtime, through the library opened on demand
// (common/shared_library.h). Throws zorv::Error naming the library file
// when it cannot be opened, and the model's errors as open_runtime does.
std::unique_ptr<Runtime> load_runtime(const model_file::ModelSource& source,
                                      const OpenOptions& options = {});

}  // namespace zorv::runtime

#endif  // ZORV_RUNTIME_RUNTIME_LOADER_H_
