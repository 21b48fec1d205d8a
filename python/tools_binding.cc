// zorv.eval, zorv.quantize and zorv.export_onnx: the sub-commands of the
// `zorv` program with its options as keyword arguments, their reports on
// sys.stdout and their figures returned as dicts.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "python/bindings.h"
#include "python/python_stream.h"
#include "python/values.h"
#include "tools/zorv/commands.h"
#include "tools/zorv/default_env.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace zorv::python {

namespace {

// Runs `command` on the program's real effects, its report going to
// sys.stdout and its warnings to sys.stderr, without the GIL.
template <typename Command>
int run_command(const Command& command) {
  // Locals are destroyed in reverse order, and this function depends on it. `release` is made
  // last, so it goes first and takes the GIL back; only then are the two streams destroyed, whose
  // final flush calls into Python. Declaring a stream after `release` would break that, also when
  // the command throws.
  PythonStream out("stdout");
  PythonStream err("stderr");
  tools::Env env = tools::default_env();
  // `env` borrows the streams by pointer, so it must not be kept by a command beyond this call.
  env.out = &out.stream();
  env.err = &err.stream();
  const py::gil_scoped_release release;
  return command(env);
}

py::dict eval(const fs::path& model, const fs::path& dataset,
              const std::optional<fs::path>& reference,
              const std::optional<fs::path>& json,
              const std::optional<double>& min_cosine, int threads) {
  // threads and the optional gate are passed on as given. An absent reference, json or min_cosine
  // stays std::nullopt, so the command can tell it from a real value.
  const tools::EvalOptions options{.model = model,
                                   .dataset = dataset,
                                   .reference_dir = reference,
                                   .json_file = json,
                                   .min_cosine = min_cosine,
                                   .threads = threads};
  // Filled by the command through a pointer while the GIL is released, which works because it is a
  // plain C++ object. It becomes a Python dict only after run_command has returned and the GIL is
  // held again.
  nlohmann::ordered_json report;
  const int status = run_command(
      [&](tools::Env& env) { return tools::eval(options, env, &report); });
  // Without a gate the report holds no verdict; with one, it says it.
  report["passed"] = status == 0;
  return json_to_python(report);
}

py::dict quantize(const fs::path& model, const fs::path& dataset,
                  const fs::path& output, const std::optional<fs::path>& eval,
                  double min_cosine, const std::vector<std::string>& keep_float,
                  const std::string& algorithm, const std::string& method,
                  int threads, bool progress) {
  // Inside this function `eval` is the optional path parameter and hides the function of that name
  // above.
  const tools::QuantizeOptions options{.model = model,
                                       .dataset = dataset,
                                       .eval = eval,
                                       .out = output,
                                       .min_cosine = min_cosine,
                                       .keep_float = keep_float,
                                       .algorithm = algorithm,
                                       .method = method,
                                       .threads = threads,
                                       .progress = progress};
  // An ordered_json, so the dict returned to Python has its keys in the order the command wrote
  // them.
  nlohmann::ordered_json figures;
  run_command([&](tools::Env& env) {
    return tools::quantize(options, env, &figures);
  });
  return json_to_python(figures);
}

// There are no figures to hand back, so Python gets None; the result is the file written to
// `output`.
void export_onnx(const fs::path& model, const fs::path& output,
                 const std::string& format, const std::string& activations) {
  const tools::ExportOnnxOptions options{.model = model,
                                         .out = output,
                                         .format = format,
                                         .activations = activations};
  run_command(
      [&](tools::Env& env) { return tools::export_onnx(options, env); });
}

}  // namespace

void bind_tools(py::module_& m) {
  // The conversions of pybind11/stl.h turn None into std::nullopt, so leaving out reference, json
  // or min_cosine is the same as passing None.
  m.def("eval", &eval, py::arg("model"), py::arg("dataset"),
        py::arg("reference") = py::none(), py::arg("json") = py::none(),
        py::arg("min_cosine") = py::none(), py::arg("threads") = 0,
        R"(Runs every sample of the dataset list through the model and compares
each output with the float graph's (or with reference/<sample>/<output>.npy),
as `zorv eval` does: prints the table and returns its figures as a dict
("outputs": per output mean and lowest cosine, SQNR, largest absolute error,
top-1/top-5 agreement; "passed": False when min_cosine is given and some
output's mean cosine is below it).)");
  // The defaults of algorithm and method are the first entries of the lists in `quant`, so
  // reordering those lists changes what Python callers get. Default arguments are converted once,
  // when the module is imported. min_cosine is a plain double here, unlike in eval, so None is not
  // accepted for it.
  m.def("quantize", &quantize, py::arg("model"), py::arg("dataset"),
        py::arg("output"), py::arg("eval") = py::none(),
        py::arg("min_cosine") = 0.99,
        py::arg("keep_float") = std::vector<std::string>(),
        py::arg("algorithm") = std::string(quant::kAlgorithmValues[0]),
        py::arg("method") = std::string(quant::kMethodValues[0]),
        py::arg("threads") = 0, py::arg("progress") = false,
        R"(Quantises the float graph of model over the dataset list with mixed
precision and writes the model file output, as `zorv quantize` does: keeps
float the fewest layers that bring every output's mean cosine to min_cosine.
Prints the report and returns its figures as a dict.)");
  m.def("export_onnx", &export_onnx, py::arg("model"), py::arg("output"),
        py::arg("format") = "qdq", py::arg("activations") = "u8",
        R"(Writes the model's graph to output as a standard ONNX model, as
`zorv export-onnx` does: the int8 graph of a quantised model in QDQ ("qdq")
or QLinear ("qoperator") form with "u8" or "s8" activations, the float graph
of a float model.)");
}

}  // namespace zorv::python
