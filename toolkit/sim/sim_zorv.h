// The workstation toolkit's ZORV: lets the converter run on a workstation
// without a device. It checks model files, the settings and the dataset
// list, quantises, and runs models on the CPU through the runtime: the
// model file it writes is run before export succeeds, init_runtime
// prepares the simulator runtime, and the accuracy analysis runs the float
// and the int8 graph. It fails, with a non-zero code and a logged reason,
// only what needs a device (a target or device id, and the performance and
// memory figures). Its log goes to standard error; it never writes to
// standard output.
#ifndef ZORV_TOOLKIT_SIM_SIM_ZORV_H_
#define ZORV_TOOLKIT_SIM_SIM_ZORV_H_

#include <functional>
#include <memory>
#include <ostream>

#include "runtime/runtime_loader.h"
#include "toolkit/zorv.h"
#include "toolkit/zorv_log.h"

namespace zorv::sim {

// The code every failing operation returns.
inline constexpr int kSimFailed = 1;

// Opens a model for running; runtime::load_runtime in the toolkit.
using RuntimeOpener = std::function<std::unique_ptr<runtime::Runtime>(
    const model_file::ModelSource&, const runtime::OpenOptions&)>;

// What the toolkit object reaches besides its log.
struct SimOptions {
  RuntimeOpener open_runtime = runtime::load_runtime;
  // Where calibration and the accuracy analysis show their progress (none
  // when null; it must outlive the object): a bar redrawn in place when
  // `progress_bar`, otherwise a line each time a tenth is done.
  std::ostream* progress = nullptr;
  bool progress_bar = false;
  // The clock timing each step, in seconds; empty: a monotonic clock.
  std::function<double()> now;
};

// A new stand-in toolkit object logging to standard error; `verbose`
// enables its information lines. Progress goes to standard error, as a
// bar when that is a terminal.
std::unique_ptr<api::ZORV> make_sim_zorv(bool verbose);

// A new stand-in toolkit object reporting to `log`, which must outlive it.
//
// What each operation does:
// - config parses the settings once for the later steps (settings.h), logs
//   a warning for each of config_warnings (config_checks.h) and returns 0.
// - A load records the model files and returns 0 when each is a readable,
//   non-empty regular file (an ONNX file must also hold sound protobuf
//   framing with a graph; a PyTorch file must import, for the sizes of
//   its input_size_list, into the ONNX model that then stands for it:
//   torch_model.h); otherwise it logs why and returns kSimFailed, and the
//   model is kept as unusable.
// - build returns kSimFailed, logging why, when no usable model was loaded,
//   when do_quantization is not a boolean, when a setting is refused
//   (check_settings, and for ONNX models check_config_against_model), or
//   when do_quantization is true and the dataset list is null, cannot
//   be read, names no sample or names a file of its first sample that does
//   not exist, or, for a PyTorch model with a dataset list, when the
//   engine's outputs on its first sample differ from libtorch's own beyond
//   1e-4 relative (the figure is logged either way); otherwise 0. With
//   do_quantization it calibrates over every
//   sample and keeps the int8 graph (quant/toolkit_steps.h); a failure
//   there fails build with the reason.
// - export_zorv needs a successful build; it writes the model file
//   (runtime/model_file.h), opens it with the runtime and runs every graph
//   it holds once on zero inputs (run_check.h), logs the conversion's
//   summary (conversion_summary.h) as summary lines and returns 0.
//   Otherwise it logs why (naming the node the runtime could not run) and
//   returns kSimFailed, leaving no file behind.
// - init_runtime fails for a device (a target platform or a device_id
//   given): none can be reached from these machines. With neither it
//   prepares the simulator runtime, which needs a successful build.
// - eval_perf and eval_memory always fail: they measure on a device only.
// - accuracy_analysis fails on a device, since none can be reached. On the
//   simulator it compares the float and the int8 graph of the model file
//   written last, writes the tables beside it, logs its summary (each
//   output's figures, the tensors of lowest SQNR, the likely culprit as a
//   warning) and returns 0; it fails, logging why, when no model file was
//   written or the analysis cannot run.
std::unique_ptr<api::ZORV> make_sim_zorv_with_log(api::zorv_log::ZORVLog* log,
                                                  SimOptions options = {});

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_SIM_ZORV_H_
