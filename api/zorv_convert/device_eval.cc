// Evaluation and accuracy analysis: the optional last steps of a
// conversion, on a device or on the simulator. A failed step ends the
// process with the toolkit's code.
#include "api/zorv_convert/internal.h"
#include "common/error.h"

namespace zorv::api::zorv_convert {
namespace {

// The device value as the next step sees it.
const Value& device_value(const ConversionState& c) {
  return c.device_id ? *c.device_id : c.args.device_id;
}

// The device for a step: a serial, or null for none. True (the only
// connected device) is turned into null, and the change stays for the
// steps that follow. A value of another kind is an error of the step that
// reads it, so a conversion without device steps never meets it.
std::optional<std::string> device_for_step(ConversionState& c) {
  const Value& device = device_value(c);
  if (device == Value(true)) {
    c.device_id = Value();
    return std::nullopt;
  }
  if (device.is_null()) return std::nullopt;
  if (!device.is_text()) {
    throw TypeError("'device_id': expected a serial, true or null, found " +
                    std::string(kind_name(device.kind())) + " " +
                    text_form(device));
  }
  return device.as_text();
}

// Ends the process with `ret`. The system keeps its low eight bits, so a
// code whose low bits are all zero (256) ends with 1, never with success.
[[noreturn]] void fail(const ConversionState& c, const char* message, int ret) {
  say(c, message);
  const int status = ret & 0xff;
  end_process(c.ctx, status != 0 ? status : 1);
}

void measure(ConversionState& c) {
  std::optional<std::string> device = device_for_step(c);
  for (bool eval_mem : {false, true}) {
    int ret = c.zorv->init_runtime({.target = c.target_platform(),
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

void analyse(ConversionState& c, const std::string& inputs) {
  if (!c.dataset_path) {
    say(c,
        "error: If accuracy_analysis is turned on, the dataset parameters and "
        "content in the yml file must be filled in, otherwise "
        "accuracy_analysis will not take effect.");
    return;
  }
  AccuracyAnalysisArgs a{.inputs = {inputs}};
  if (!device_value(c).is_null()) {
    a.target = c.target_platform();
    a.device_id = device_for_step(c);
  }
  int ret = c.zorv->accuracy_analysis(a);
  if (ret != 0) fail(c, "accuracy_analysis failed.", ret);
}

}  // namespace

void evaluate(ConversionState& c) {
  const ConvertModelArgs& args = c.args;
  if (flag(args.eval_perf_memory, "eval_perf_memory")) measure(c);
  const Value& inputs = args.accuracy_analysis;
  if (!inputs.is_null() && inputs != Value(false)) {
    analyse(c, inputs.as_text("accuracy_analysis"));
  }
}

}  // namespace zorv::api::zorv_convert
