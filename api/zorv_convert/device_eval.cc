// Evaluation and accuracy analysis: the optional last steps of a
// conversion, on a device or on the simulator. A failed step ends the
// process with the toolkit's code.
#include "api/zorv_convert/internal.h"
#include "common/error.h"

namespace zorv::api::zorv_convert {
namespace {

// The device for a step: true (the only connected device) is turned into
// null, and the change stays for the steps that follow.
std::optional<std::string> device_for_step(Conversion& c) {
  if (c.device_id == Value(true)) c.device_id = Value();
  if (c.device_id.is_null()) return std::nullopt;
  return c.device_id.as_text("device_id");
}

// Ends the process with `ret`. The system keeps its low eight bits, so a
// code whose low bits are all zero (256) ends with 1, never with success.
[[noreturn]] void fail(const Conversion& c, const char* message, int ret) {
  say(c, message);
  const int status = ret & 0xff;
  end_process(c.ctx, status != 0 ? status : 1);
}

void measure(Conversion& c) {
  std::optional<std::string> device = device_for_step(c);
  for (bool eval_mem : {false, true}) {
    int ret = c.zorv->init_runtime({.target = c.target_platform,
                                    .perf_debug = false,
                                    .eval_mem = eval_mem,
                                    .device_id = device});
    if (ret != 0) fail(c, "Init runtime failed.", ret);
    if (eval_mem) {
      c.zorv->eval_memory();
    } else {
      c.zorv->eval_perf();
    }
  }
}

void analyse(Conversion& c, const std::string& inputs) {
  if (!c.dataset_path) {
    say(c,
        "error: If accuracy_analysis is turned on, the dataset parameters and "
        "content in the yml file must be filled in, otherwise "
        "accuracy_analysis will not take effect.");
    return;
  }
  AccuracyAnalysisArgs a{.inputs = {inputs}};
  if (!c.device_id.is_null()) {
    a.target = c.target_platform;
    a.device_id = device_for_step(c);
  }
  int ret = c.zorv->accuracy_analysis(a);
  if (ret != 0) fail(c, "accuracy_analysis failed.", ret);
}

}  // namespace

void evaluate(Conversion& c) {
  const ConvertModelArgs& args = c.args;
  c.device_id = args.device_id;
  if (!c.device_id.is_null() && !c.device_id.is_text() &&
      c.device_id != Value(true)) {
    throw TypeError("'device_id': expected a serial, true or null, found " +
                    std::string(kind_name(c.device_id.kind())) + " " +
                    text_form(c.device_id));
  }
  if (flag(args.eval_perf_memory, "eval_perf_memory")) measure(c);
  const Value& inputs = args.accuracy_analysis;
  if (!inputs.is_null() && inputs != Value(false)) {
    analyse(c, inputs.as_text("accuracy_analysis"));
  }
}

}  // namespace zorv::api::zorv_convert
