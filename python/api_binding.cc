// The three API modules: convert_model, gen_cpp and the probe_passes
// table, in submodules that zorv.api's Python modules present.
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "api/demo_forge/demo_forge.h"
#include "api/probe_passes/probe_passes.h"
#include "api/zorv_convert/convert_model.h"
#include "common/error.h"
#include "python/bindings.h"
#include "python/core_objects.h"
#include "python/errors.h"
#include "python/python_stream.h"
#include "python/values.h"

namespace py = pybind11;

namespace zorv::python {

namespace {

// None becomes an empty optional, so the converter can tell an absent setting from an empty text.
// Anything else goes through path_text along with the argument's name.
std::optional<std::string> optional_text(const py::handle& object,
                                         const char* name) {
  if (object.is_none()) return std::nullopt;
  return path_text(object, name);
}

// Works in three stages: turn every Python argument into a C++ value, wire the report and exit
// hooks, then convert without the GIL. The order matters, because the handles may only be touched
// while the GIL is held.
std::optional<int> convert_model(
    const py::handle& config_path, const py::handle& target_platform,
    const py::handle& out_path, const py::handle& model_name,
    const py::handle& eval_perf_memory, const py::handle& accuracy_analysis,
    const py::handle& verbose, const py::handle& set_input_size_list_str,
    const py::handle& set_configs, const py::handle& device_id) {
  using api::zorv_convert::ConvertModelArgs;
  const ConvertModelArgs args{
      .config_path = optional_text(config_path, "config_path"),
      .target_platform = optional_text(target_platform, "target_platform"),
      .out_path = optional_text(out_path, "out_path"),
      .model_name = optional_text(model_name, "model_name"),
      .eval_perf_memory = to_value(eval_perf_memory, "eval_perf_memory"),
      .accuracy_analysis = to_value(accuracy_analysis, "accuracy_analysis"),
      .verbose = to_value(verbose, "verbose"),
      .set_input_size_list_str =
          to_value(set_input_size_list_str, "set_input_size_list_str"),
      .set_configs = to_value(set_configs, "set_configs"),
      .device_id = to_value(device_id, "device_id")};
  // Declared before ctx and the GIL release because both hooks in ctx refer to it, so it has to
  // outlive the conversion.
  PythonStream out("stdout");
  api::zorv_convert::Context ctx;
  ctx.out = &out.stream();
  // Where the program would end, Python raises SystemExit.
  ctx.exit = [&out](int status) {
    // The flush comes first so that the report printed so far is out before the exception unwinds.
    // ProcessExit then leaves convert_model, and the translator in errors.cc turns it into
    // SystemExit with this status.
    out.stream().flush();
    throw ProcessExit{status};
  };
  // Last local, hence first destroyed: the GIL is held again before the stream goes away and
  // before pybind11 builds the return value or translates an exception.
  const py::gil_scoped_release release;
  return api::zorv_convert::convert_model(args, ctx);
}

// Takes the base by reference, so pybind11 refuses None before this body runs.
int gen_cpp(const py::handle& demo_forge_cfg, PyZorvBase& base) {
  const Value cfg = to_value(demo_forge_cfg, "demo_forge_cfg");
  // The GIL is given up before the mutex is awaited. A thread waiting for the mutex with the GIL
  // in hand would stall all Python threads, and would deadlock if the mutex's holder needed the
  // GIL. On return the mutex is freed first, then the GIL is taken back.
  const py::gil_scoped_release release;
  const std::lock_guard lock(base.mutex);
  return api::demo_forge::gen_cpp(cfg, *base.base);
}

}  // namespace

void bind_api(py::module_& m) {
  py::module_ convert = m.def_submodule("api_zorv_convert");
  // The first three arguments have no default and must be passed, but each may be None, which
  // optional_text turns into an empty optional.
  convert.def("convert_model", &convert_model, py::arg("config_path"),
              py::arg("target_platform"), py::arg("out_path"),
              py::arg("model_name") = py::none(),
              py::arg("eval_perf_memory") = false,
              py::arg("accuracy_analysis") = false,
              py::arg("verbose") = false,
              py::arg("set_input_size_list_str") = py::none(),
              py::arg("set_configs") = py::none(),
              py::arg("device_id") = py::none(),
              R"(Converts the model a YAML model configuration describes into a
.zorv model file, printing the converter's report on sys.stdout. Returns None
after a complete conversion and -1 after a failure it reports. Errors in the
configuration raise zorv.Error (or its kinds); a failed device step raises
SystemExit with the toolkit's code.)");

  py::module_ demo = m.def_submodule("api_demo_forge");
  demo.def("gen_cpp", &gen_cpp, py::arg("demo_forge_cfg"), py::arg("zorv_base"),
           R"(Writes the C++ deployment demo of the model zorv_base holds into
<path>/zorv_deploy_demo, following demo_forge_cfg ({"path": ...,
"prepare_data": ..., "zorv_name": ...}). Reports through the toolkit's log
on standard error and returns 0; raises on a failed step.)");

  py::module_ probe = m.def_submodule("api_probe_passes");
  // Converted once, when the module is initialised, rather than at each access.
  probe.attr("probe_passes") =
      to_python(Value(api::probe_passes::probe_passes));
}

}  // namespace zorv::python
