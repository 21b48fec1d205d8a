// The toolkit objects as Python holds them: each with a lock, so that
// calls from several Python threads, made without the GIL, reach the
// object one at a time.
#ifndef ZORV_PYTHON_CORE_OBJECTS_H_
#define ZORV_PYTHON_CORE_OBJECTS_H_

#include <filesystem>
#include <memory>
#include <mutex>

#include "toolkit/zorv_base.h"

namespace zorv::python {

// zorv.ZORVBase: the core object over one model file.
struct PyZorvBase {
  explicit PyZorvBase(const std::filesystem::path& model);

  std::unique_ptr<api::ZORVBase> base;
  std::mutex mutex;
};

}  // namespace zorv::python

#endif  // ZORV_PYTHON_CORE_OBJECTS_H_
