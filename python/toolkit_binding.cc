// zorv.ZORV and zorv.ZORVBase: the workstation toolkit's objects, with the
// names and arguments of the C++ interfaces (toolkit/zorv.h,
// toolkit/zorv_base.h).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "common/error.h"
#include "python/arrays.h"
#include "python/bindings.h"
#include "python/calibration_spool.h"
#include "python/core_objects.h"
#include "python/values.h"
#include "toolkit/sim/sim_zorv.h"
#include "toolkit/sim/sim_zorv_base.h"
#include "toolkit/zorv.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace zorv::python {

namespace {

// Refuses keyword arguments outside `known`, as Python does for a
// function's own parameters.
void check_keywords(const py::kwargs& kwargs, const char* function,
                    const std::set<std::string>& known) {
  // A misspelt name, as in load_onnx(m, input=x), raises a Python TypeError here instead of being
  // dropped. The check stops at the first unknown name it meets.
  for (const auto& [key, value] : kwargs) {
    const std::string name = key.cast<std::string>();
    if (!known.contains(name)) {
      throw py::type_error(std::string(function) +
                           "() got an unexpected keyword argument '" + name +
                           "'");
    }
  }
}

// A keyword argument as a Value, or std::nullopt when it was not passed.
std::optional<Value> passed(const py::kwargs& kwargs, const char* name) {
  // Keeps "omitted" apart from "None": load_onnx(m) gives std::nullopt for inputs, while
  // load_onnx(m, inputs=None) gives a null Value.
  if (!kwargs.contains(name)) return std::nullopt;
  return to_value(kwargs[name], name);
}

// The toolkit object of one conversion. Calls run without the GIL, one at
// a time.
class PyZorv {
 public:
  explicit PyZorv(bool verbose) : zorv_(sim::make_sim_zorv(verbose)) {}

  // Collects the keywords twice: first all of them into `configs`, then the known ones into fields
  // of their own. There is no check_keywords here, so an unknown name does not raise but goes on
  // to the toolkit. A new setting needs its own line below to reach a field.
  int config(const py::kwargs& kwargs) {
    api::ConfigArgs args;
    for (const auto& [key, value] : kwargs) {
      const std::string name = key.cast<std::string>();
      args.configs.set(name, to_value(value, name));
    }
    // Each setting by its name; the rest stay in `configs`, which the
    // toolkit names as read by nothing.
    const ConfigMap& c = args.configs;
    args.mean_values = c.get("mean_values");
    args.std_values = c.get("std_values");
    args.quant_img_RGB2BGR = c.get("quant_img_RGB2BGR");
    args.quantized_dtype = c.get("quantized_dtype");
    args.quantized_algorithm = c.get("quantized_algorithm");
    // A target_platform that is missing or None leaves the field at its default. The null test has
    // to come before as_text, which is asked only for a value that is there.
    if (const Value* target = c.find("target_platform");
        target != nullptr && !target->is_null()) {
      args.target_platform = target->as_text("target_platform");
    }
    args.quantized_method = c.get("quantized_method");
    args.optimization_level = c.get("optimization_level");
    args.model_pruning = c.get("model_pruning");
    args.quantize_weight = c.get("quantize_weight");
    args.single_core_mode = c.get("single_core_mode");
    // The lambda holds `args` by reference, which works because call() runs it before returning.
    // The other methods here rely on the same thing.
    return call([&] { return zorv_->config(args); });
  }

  int load_onnx(const py::handle& model, const py::kwargs& kwargs) {
    // The names are checked before anything is converted, so an unknown keyword is reported ahead
    // of a bad value. The model is positional and is not in the list.
    check_keywords(kwargs, "load_onnx",
                   {"inputs", "outputs", "input_size_list"});
    const api::LoadOnnxArgs args{
        .model = path_text(model, "model"),
        .inputs = passed(kwargs, "inputs"),
        .outputs = passed(kwargs, "outputs"),
        .input_size_list = passed(kwargs, "input_size_list")};
    return call([&] { return zorv_->load_onnx(args); });
  }

  int load_pytorch(const py::handle& model, const py::handle& input_size_list) {
    // Unlike load_onnx, the argument is an ordinary parameter that defaults to None, so leaving it
    // out and passing None both arrive as a null Value.
    const api::LoadPytorchArgs args{
        .model = path_text(model, "model"),
        .input_size_list = to_value(input_size_list, "input_size_list")};
    return call([&] { return zorv_->load_pytorch(args); });
  }

  int load_tensorflow(const py::handle& tf_pb, const py::handle& inputs,
                      const py::handle& outputs,
                      const py::handle& input_size_list) {
    const api::LoadTensorflowArgs args{
        .tf_pb = path_text(tf_pb, "tf_pb"),
        .inputs = to_value(inputs, "inputs"),
        .outputs = to_value(outputs, "outputs"),
        .input_size_list = to_value(input_size_list, "input_size_list")};
    return call([&] { return zorv_->load_tensorflow(args); });
  }

  int load_tflite(const py::handle& model) {
    const api::LoadTfliteArgs args{.model = path_text(model, "model")};
    return call([&] { return zorv_->load_tflite(args); });
  }

  int load_caffe(const py::handle& model, const py::handle& blobs) {
    const api::LoadCaffeArgs args{.model = path_text(model, "model"),
                                  .blobs = path_text(blobs, "blobs")};
    return call([&] { return zorv_->load_caffe(args); });
  }

  int load_darknet(const py::handle& model, const py::handle& weight) {
    const api::LoadDarknetArgs args{.model = path_text(model, "model"),
                                    .weight = path_text(weight, "weight")};
    return call([&] { return zorv_->load_darknet(args); });
  }

  // `dataset`: None, a dataset list file, or an iterable of samples spooled
  // to a list (calibration_spool.h) kept until the next build or the
  // object's end.
  int build(const py::handle& do_quantization, const py::handle& dataset) {
    // The dataset takes one of three forms: None leaves args.dataset at its default, a path is
    // passed on as text, and anything else is treated as an iterable and spooled. The text test
    // must come before the iterable one because a str is iterable too: "list.txt" would otherwise
    // be taken as eight one-letter samples.
    api::BuildArgs args{.do_quantization =
                            to_value(do_quantization, "do_quantization")};
    std::unique_ptr<CalibrationSpool> spool;
    if (dataset.is_none()) {
    } else if (py::isinstance<py::str>(dataset) ||
               py::hasattr(dataset, "__fspath__")) {
      args.dataset = path_text(dataset, "dataset");
    } else {
      // The samples are Python objects, so the spool is made here, while the GIL is held, and not
      // inside call().
      spool = std::make_unique<CalibrationSpool>(dataset);
      args.dataset = spool->list().string();
    }
    const int code = call([&] { return zorv_->build(args); });
    // The new spool stays in a local until the build has returned, so its list exists for as long
    // as the build may read it. The move then replaces the previous spool whatever the code was,
    // and with a path or None it leaves spool_ null. If the build throws, this step is skipped:
    // the new spool goes and the earlier one stays.
    spool_ = std::move(spool);
    return code;
  }

  int export_zorv(const py::handle& export_path) {
    const api::ExportZorvArgs args{.export_path =
                                       path_text(export_path, "export_path")};
    return call([&] {
      // base_ was opened over the file of an earlier export. It is dropped before the toolkit
      // writes, so that the next inference opens the new file even when the path is the same. This
      // happens inside call() because inference reads the same fields under the mutex.
      base_.reset();
      const int code = zorv_->export_zorv(args);
      // A nonzero code clears the path, so a later inference reports that no model file was
      // written rather than running the file of an earlier export.
      exported_ = code == 0 ? std::optional<fs::path>(args.export_path)
                            : std::nullopt;
      return code;
    });
  }

  int init_runtime(const py::handle& target, bool perf_debug, bool eval_mem,
                   const py::handle& device_id) {
    // None is mapped to what the C++ interface uses for "not given": an empty string for target
    // and std::nullopt for device_id.
    const api::InitRuntimeArgs args{
        .target = target.is_none() ? "" : path_text(target, "target"),
        .perf_debug = perf_debug,
        .eval_mem = eval_mem,
        .device_id = device_id.is_none()
                         ? std::nullopt
                         : std::optional(path_text(device_id, "device_id"))};
    return call([&] {
      // Dropping base_ makes the next inference open the model file afresh. runtime_ready_ follows
      // the latest call, so a failed init_runtime after a successful one makes inference refuse
      // again.
      base_.reset();
      const int code = zorv_->init_runtime(args);
      runtime_ready_ = code == 0;
      return code;
    });
  }

  int eval_perf() {
    return call([&] { return zorv_->eval_perf(); });
  }
  int eval_memory() {
    return call([&] { return zorv_->eval_memory(); });
  }

  // Runs the model file written last, on the runtime init_runtime readied.
  py::list inference(const py::handle& inputs, const py::handle& data_format) {
    // Inputs and data_format are converted first, with the GIL held; from the release to the end
    // of the block no Python object may be touched. call() is not used because it returns an int,
    // so the same two guards are written out here in the same order.
    const std::vector<NdArray> arrays = to_nd_arrays(inputs, "inputs");
    const api::InferenceArgs args{.data_format =
                                      to_value(data_format, "data_format")};
    std::vector<NdArray> outputs;
    {
      const py::gil_scoped_release release;
      const std::lock_guard lock(mutex_);
      // Both conditions are read under the mutex, since export_zorv and init_runtime change them
      // on other threads. The runtime is checked first: an object on which neither has succeeded
      // reports the missing runtime, not the missing file.
      if (!runtime_ready_) {
        throw Error("inference: no runtime: init_runtime has not succeeded");
      }
      if (!exported_) {
        throw Error("inference: no model file was written: call export_zorv "
                    "first");
      }
      // The run goes through a core object opened over the exported file, not through zorv_. It is
      // opened at the first inference and kept, so later calls skip the opening until export_zorv
      // or init_runtime drops it. Its init_runtime gets default arguments; the target and device
      // given to the outer init_runtime are not passed on.
      if (!base_) {
        base_ = sim::open_zorv_base(*exported_);
        base_->init_runtime({});
      }
      outputs = base_->inference(arrays, args);
    }
    return to_numpy_list(std::move(outputs));
  }

  int accuracy_analysis(const py::handle& inputs, const py::kwargs& kwargs) {
    check_keywords(kwargs, "accuracy_analysis", {"target", "device_id"});
    api::AccuracyAnalysisArgs args;
    // A single path becomes a list of one. The str test must come first, since a str would
    // otherwise be walked letter by letter; any other object must be iterable, and each of its
    // items must be a str or path.
    if (py::isinstance<py::str>(inputs) || py::hasattr(inputs, "__fspath__")) {
      args.inputs.push_back(path_text(inputs, "inputs"));
    } else {
      for (const py::handle& item : inputs) {
        args.inputs.push_back(path_text(item, "inputs"));
      }
    }
    // Passing target=None is the same as leaving it out: the field keeps its default.
    if (kwargs.contains("target") && !kwargs["target"].is_none()) {
      args.target = path_text(kwargs["target"], "target");
    }
    if (kwargs.contains("device_id")) {
      const py::handle id = kwargs["device_id"];
      args.device_id = id.is_none() ? std::optional<std::string>()
                                    : std::optional(path_text(id, "device_id"));
    }
    return call([&] { return zorv_->accuracy_analysis(args); });
  }

 private:
  // Releases the GIL before waiting for the mutex, so a thread queued behind a long build does not
  // stop the rest of Python. The guards are undone in reverse: unlock first, then take the GIL
  // back, so no thread waits for the GIL while holding the mutex. `f` must not touch Python
  // objects, which is why the callers convert their arguments beforehand.
  template <typename F>
  int call(const F& f) {
    const py::gil_scoped_release release;
    const std::lock_guard lock(mutex_);
    return f();
  }

  std::unique_ptr<api::ZORV> zorv_;
  // Guards the toolkit object as well as exported_, runtime_ready_ and base_, which are read and
  // written only with it held.
  std::mutex mutex_;
  std::unique_ptr<CalibrationSpool> spool_;
  // Set when the latest export_zorv to return gave code 0, and empty before the first export or
  // after a nonzero code.
  std::optional<fs::path> exported_;
  bool runtime_ready_ = false;
  std::unique_ptr<api::ZORVBase> base_;  // over exported_, for inference
};

}  // namespace

PyZorvBase::PyZorvBase(const fs::path& model)
    : base(sim::open_zorv_base(model)) {}

void bind_toolkit(py::module_& m) {
  py::class_<PyZorv>(m, "ZORV", R"(The toolkit object that converts one model.

Call config, one load_* method, build, export_zorv, then init_runtime,
inference and accuracy_analysis. Each returns the toolkit's code (0 for
success) and logs why it failed on standard error; verbose=True adds the
toolkit's information lines.)")
      .def(py::init<bool>(), py::arg("verbose") = false)
      .def("config", &PyZorv::config,
           "Keeps the settings for build, by name (mean_values, std_values, "
           "quant_img_RGB2BGR, quantized_dtype, quantized_algorithm, "
           "quantized_method, ...); a name nothing reads is warned about.")
      .def("load_onnx", &PyZorv::load_onnx, py::arg("model"),
           "load_onnx(model, *, inputs, outputs, input_size_list): the three "
           "keywords are optional, and one not passed differs from None.")
      .def("load_pytorch", &PyZorv::load_pytorch, py::arg("model"),
           py::arg("input_size_list") = py::none())
      .def("load_tensorflow", &PyZorv::load_tensorflow, py::arg("tf_pb"),
           py::arg("inputs") = py::none(), py::arg("outputs") = py::none(),
           py::arg("input_size_list") = py::none())
      .def("load_tflite", &PyZorv::load_tflite, py::arg("model"))
      .def("load_caffe", &PyZorv::load_caffe, py::arg("model"),
           py::arg("blobs"))
      .def("load_darknet", &PyZorv::load_darknet, py::arg("model"),
           py::arg("weight"))
      .def("build", &PyZorv::build, py::arg("do_quantization") = false,
           py::arg("dataset") = py::none(),
           R"(Builds the loaded model; with do_quantization, calibrates on
dataset: a dataset list file, or any iterable of samples, each a list of
numpy arrays (one per input, in the model's own layout, as .npy files hold
them). The iterable's samples are spooled to a temporary folder kept until
the next build or the object's end.)")
      .def("export_zorv", &PyZorv::export_zorv, py::arg("export_path"))
      .def("init_runtime", &PyZorv::init_runtime,
           py::arg("target") = py::none(),
           py::arg("perf_debug") = false, py::arg("eval_mem") = false,
           py::arg("device_id") = py::none())
      .def("eval_perf", &PyZorv::eval_perf)
      .def("eval_memory", &PyZorv::eval_memory)
      .def("inference", &PyZorv::inference, py::arg("inputs"),
           py::arg("data_format") = py::none(),
           R"(Runs the model file written last on the runtime init_runtime
readied: one array per input (4-D channel-last, images H x W x 3 uint8 RGB);
returns the outputs as numpy arrays.)")
      .def("accuracy_analysis", &PyZorv::accuracy_analysis, py::arg("inputs"),
           "accuracy_analysis(inputs, *, target, device_id): compares the "
           "float and int8 graphs of the model file written last on the "
           "input files and writes the tables beside it.");

  py::class_<PyZorvBase>(m, "ZORVBase",
                         "The toolkit's core object over one model file.")
      .def(py::init<const fs::path&>(), py::arg("model"))
      .def("inputs_meta",
           [](PyZorvBase& self) {
             // Taken with the GIL still held, because the result is turned into Python objects
             // under the same lock. init_runtime and inference unlock this mutex before they take
             // the GIL back, so a caller waiting here is let through when they finish.
             const std::lock_guard lock(self.mutex);
             return to_python(Value(self.base->inputs_meta()));
           })
      .def_property_readonly("zorv_runtime",
                             [](PyZorvBase& self) {
                               const std::lock_guard lock(self.mutex);
                               return self.base->zorv_runtime();
                             })
      .def(
          "init_runtime",
          [](PyZorvBase& self, const py::kwargs& kwargs) {
            check_keywords(kwargs, "init_runtime",
                           {"target", "target_sub_class", "device_id",
                            "perf_debug", "eval_mem", "async_mode", "core_mask",
                            "fallback_prior_device"});
            api::BaseInitRuntimeArgs args;
            // Overwrites a field only when its keyword was passed. An omitted one keeps the
            // default of BaseInitRuntimeArgs, while an explicit None replaces it with a null
            // Value.
            const auto set = [&kwargs](const char* name, Value& field) {
              if (kwargs.contains(name)) field = to_value(kwargs[name], name);
            };
            set("target", args.target);
            set("target_sub_class", args.target_sub_class);
            set("device_id", args.device_id);
            set("perf_debug", args.perf_debug);
            set("eval_mem", args.eval_mem);
            set("async_mode", args.async_mode);
            set("core_mask", args.core_mask);
            set("fallback_prior_device", args.fallback_prior_device);
            const py::gil_scoped_release release;
            const std::lock_guard lock(self.mutex);
            return self.base->init_runtime(args);
          })
      .def(
          "inference",
          [](PyZorvBase& self, const py::handle& inputs,
             const py::handle& data_format) {
            // None is handed to the core object as std::nullopt, which stays distinct from an
            // empty list of arrays; how to answer it is left to the core object.
            std::optional<std::vector<NdArray>> arrays;
            if (!inputs.is_none()) arrays = to_nd_arrays(inputs, "inputs");
            const api::InferenceArgs args{
                .data_format = to_value(data_format, "data_format")};
            std::vector<NdArray> outputs;
            {
              const py::gil_scoped_release release;
              const std::lock_guard lock(self.mutex);
              outputs = self.base->inference(arrays, args);
            }
            return to_numpy_list(std::move(outputs));
          },
          py::arg("inputs"), py::arg("data_format") = py::none());
}

}  // namespace zorv::python
