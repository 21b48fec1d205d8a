// The parts of the extension module _zorv, each adding its classes and
// functions to the module (or a submodule) it is given. module.cc calls
// them in order; errors.h comes first, so that the others' exceptions
// translate.
#ifndef ZORV_PYTHON_BINDINGS_H_
#define ZORV_PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

namespace zorv::python {

// zorv.Error and its kinds, and the translation of C++ exceptions.
void bind_errors(pybind11::module_& m);
// zorv.Runtime.
void bind_runtime(pybind11::module_& m);
// convert_model, gen_cpp and the probe_passes table, in the submodules
// api_zorv_convert, api_demo_forge and api_probe_passes.
void bind_api(pybind11::module_& m);
// zorv.ZORV and zorv.ZORVBase.
void bind_toolkit(pybind11::module_& m);
// zorv.eval, zorv.quantize and zorv.export_onnx.
void bind_tools(pybind11::module_& m);

}  // namespace zorv::python

#endif  // ZORV_PYTHON_BINDINGS_H_
