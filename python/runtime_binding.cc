// zorv.Runtime: a model file opened for running.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "python/arrays.h"
#include "python/bindings.h"
#include "python/values.h"
#include "runtime/model_file.h"
#include "runtime/runtime_loader.h"

namespace py = pybind11;

namespace zorv::python {

namespace {

// The runtime of one model file. The runtime runs one call at a time;
// calls from other threads wait, without the GIL.
class PyRuntime {
 public:
  PyRuntime(const std::filesystem::path& path, int threads, bool quantized)
      : path_(path.string()) {
    // The path is already a C++ object, so opening and loading touch no Python state and other
    // Python threads can go on meanwhile. The guard takes the GIL back on every way out, so an
    // exception is translated with the GIL held.
    const py::gil_scoped_release release;
    const std::unique_ptr<model_file::ModelFile> source =
        model_file::ModelFile::open(path);
    // `source` lives only until the constructor returns, so what load_runtime gives back must not
    // refer to it afterwards.
    runtime_ = runtime::load_runtime(
        *source, {.quantized = quantized, .threads = threads});
  }

  py::list run(const py::handle& inputs) {
    // The inputs are Python objects, so they are converted before the GIL is released.
    const std::vector<NdArray> arrays = to_nd_arrays(inputs, "inputs");
    std::vector<NdArray> outputs;
    {
      // The order of these two guards matters. They are undone in reverse, so the mutex is
      // unlocked before the GIL is taken back. Swapped, a finishing call would wait for the GIL
      // while holding the mutex, and a second thread holding the GIL would wait for that mutex: a
      // deadlock.
      const py::gil_scoped_release release;
      const std::lock_guard lock(mutex_);
      outputs = runtime_->run(arrays);
    }
    // Building numpy arrays needs the GIL, which the end of the block above has taken back.
    return to_numpy_list(std::move(outputs));
  }

  py::list inputs() const { return tensors(runtime_->header().inputs); }
  py::list outputs() const { return tensors(runtime_->header().outputs); }
  bool quantized() const { return runtime_->quantized(); }
  py::object header() const {
    return json_to_python(model_file::header_to_json(runtime_->header()));
  }
  const std::string& path() const { return path_; }

 private:
  // Shared by inputs() and outputs(), so both properties describe a tensor with the same four
  // keys. A new list is built at each access, so a caller that changes it does not change the
  // runtime's header.
  static py::list tensors(const std::vector<model_file::TensorDesc>& descs) {
    py::list list;
    for (const model_file::TensorDesc& d : descs) {
      py::dict entry;
      entry["name"] = d.name;
      entry["dtype"] = numpy_dtype(d.dtype);
      entry["shape"] = py::tuple(py::cast(d.shape));
      entry["layout"] = d.layout;
      list.append(std::move(entry));
    }
    return list;
  }

  std::string path_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::mutex mutex_;
};

}  // namespace

void bind_runtime(py::module_& m) {
  py::class_<PyRuntime>(m, "Runtime",
                        R"(A model file opened for running on the CPU.

Runtime(model, threads=0, quantized=True) opens the model file; threads=0
takes the runtime's default, quantized=False runs the float graph of a
quantised model. Raises zorv.Error naming the file or node at fault.)")
      .def(py::init<const std::filesystem::path&, int, bool>(),
           py::arg("model"),
           py::arg("threads") = 0, py::arg("quantized") = true)
      .def("run", &PyRuntime::run, py::arg("inputs"),
           R"(Runs one input per model input, in input order, and returns the
outputs as numpy arrays in model order. 4-D inputs come channel-last
(N,H,W,C) and images as H x W x 3 uint8 RGB; the model's preprocessing is
applied. Calls from several threads run one at a time, without the GIL.)")
      .def_property_readonly("inputs", &PyRuntime::inputs,
                             "Each input: name, dtype, shape (the model's, -1 "
                             "for an open dimension) and layout.")
      .def_property_readonly("outputs", &PyRuntime::outputs,
                             "Each output, as inputs describes them.")
      .def_property_readonly("quantized", &PyRuntime::quantized,
                             "True when the int8 graph is what runs.")
      .def_property_readonly("header", &PyRuntime::header,
                             "The model file's header as a dict.")
      .def("__repr__", [](const PyRuntime& r) {
        return "<zorv.Runtime '" + r.path() + "'>";
      });
}

}  // namespace zorv::python
