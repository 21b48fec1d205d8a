// The extension module behind the package `zorv`.
#include <pybind11/pybind11.h>

#include "python/bindings.h"

// The name _zorv must match the file name of the built library, because Python looks for
// PyInit__zorv when importing it.
PYBIND11_MODULE(_zorv, m) {
  m.doc() = "zorv's C++ library, as the package zorv presents it";
  m.attr("__version__") = ZORV_VERSION;
  zorv::python::bind_errors(m);
  zorv::python::bind_runtime(m);
  zorv::python::bind_api(m);
  zorv::python::bind_toolkit(m);
  zorv::python::bind_tools(m);
}
