#include "toolkit/sim/sim_zorv.h"

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/sim/model_container.h"
#include "toolkit/sim/source_checks.h"
#include "toolkit/sim/stderr_log.h"

namespace zorv::sim {
namespace {

using api::zorv_log::ZORVLog;

constexpr char kNoDevice[] = "no device can be reached from this machine";

// The model of the last load operation.
struct LoadedModel {
  std::string framework;
  std::vector<SourceFile> sources;
  Value inputs;
  Value outputs;
  Value input_size_list;
  std::string fault;  // why the model cannot be used; empty when it can
};

ConfigMap settings_map(const api::ConfigArgs& a) {
  return {{"mean_values", a.mean_values},
          {"std_values", a.std_values},
          {"quant_img_RGB2BGR", a.quant_img_RGB2BGR},
          {"quantized_dtype", a.quantized_dtype},
          {"quantized_algorithm", a.quantized_algorithm},
          {"target_platform", a.target_platform},
          {"quantized_method", a.quantized_method},
          {"optimization_level", a.optimization_level},
          {"model_pruning", a.model_pruning},
          {"quantize_weight", a.quantize_weight},
          {"single_core_mode", a.single_core_mode}};
}

// Names the device a runtime or an analysis was asked for.
std::string device_text(const std::string& target,
                        const std::optional<std::string>& device_id) {
  std::string text = "target '" + target + "'";
  if (device_id) text += ", device '" + *device_id + "'";
  return text;
}

class SimZORV : public api::ZORV {
 public:
  SimZORV(std::unique_ptr<ZORVLog> owned, ZORVLog* log)
      : owned_log_(std::move(owned)), log_(log) {}

  int config(const api::ConfigArgs& args) override {
    config_ = args;
    log_->i("config: settings kept for target '" + args.target_platform + "'");
    return 0;
  }

  int load_tensorflow(const api::LoadTensorflowArgs& a) override {
    return load("tensorflow", {{"model", a.tf_pb}}, a.inputs, a.outputs,
                a.input_size_list);
  }
  int load_tflite(const api::LoadTfliteArgs& a) override {
    return load("tflite", {{"model", a.model}}, {}, {}, {});
  }
  int load_caffe(const api::LoadCaffeArgs& a) override {
    return load("caffe", {{"model", a.model}, {"blobs", a.blobs}}, {}, {}, {});
  }
  int load_darknet(const api::LoadDarknetArgs& a) override {
    return load("darknet", {{"model", a.model}, {"weight", a.weight}}, {}, {},
                {});
  }
  int load_onnx(const api::LoadOnnxArgs& a) override {
    return load("onnx", {{"model", a.model}}, a.inputs.value_or(Value{}),
                a.outputs.value_or(Value{}),
                a.input_size_list.value_or(Value{}));
  }
  int load_pytorch(const api::LoadPytorchArgs& a) override {
    return load("pytorch", {{"model", a.model}}, {}, {}, a.input_size_list);
  }

  int build(const api::BuildArgs& args) override {
    built_ = false;
    runtime_ready_ = false;
    if (!model_) return fail("build: no model was loaded");
    if (!model_->fault.empty()) {
      return fail("build: no usable model was loaded: " + model_->fault);
    }
    do_quantization_ = args.do_quantization.truthy();
    if (do_quantization_) {
      if (!args.dataset) {
        return fail("build: quantization needs a dataset list, none given");
      }
      std::string err;
      if (!check_dataset_list(*args.dataset, &err)) {
        return fail("build: quantization needs a readable dataset list: " +
                    err);
      }
    }
    built_ = true;
    log_->i("build: " + model_->framework +
            " model checked; the model file will carry it unchanged");
    return 0;
  }

  int export_zorv(const api::ExportZorvArgs& args) override {
    if (!built_) {
      return fail("export_zorv: no built model (build did not succeed)");
    }
    if (args.export_path.empty()) return fail("export_zorv: no export path");
    ModelDescription desc{
        .target = config_ ? Value(config_->target_platform) : Value(),
        .framework = model_->framework,
        .do_quantization = do_quantization_,
        .settings = config_ ? Value(settings_map(*config_)) : Value(),
        .input_size_list = model_->input_size_list,
        .inputs = model_->inputs,
        .outputs = model_->outputs,
        .sources = model_->sources,
    };
    std::string err;
    if (!write_model_container(args.export_path, desc, &err)) {
      return fail("export_zorv: " + err);
    }
    log_->i("export_zorv: wrote '" + args.export_path + "'");
    return 0;
  }

  int init_runtime(const api::InitRuntimeArgs& args) override {
    runtime_ready_ = false;
    if (!args.target.empty() || args.device_id) {
      return fail("init_runtime: " + std::string(kNoDevice) + " (" +
                  device_text(args.target, args.device_id) + ")");
    }
    if (!built_) return fail("init_runtime: no built model to run");
    runtime_ready_ = true;
    log_->i("init_runtime: simulator runtime ready");
    return 0;
  }

  int eval_perf() override { return eval("eval_perf", "performance"); }
  int eval_memory() override { return eval("eval_memory", "memory use"); }

  int accuracy_analysis(const api::AccuracyAnalysisArgs& args) override {
    if (args.target || args.device_id) {
      const std::optional<std::string> serial =
          args.device_id ? *args.device_id : std::nullopt;
      return fail("accuracy_analysis: " + std::string(kNoDevice) + " (" +
                  device_text(args.target.value_or(""), serial) + ")");
    }
    if (!built_) return fail("accuracy_analysis: no built model to run");
    return fail(
        "accuracy_analysis: the stand-in toolkit cannot run the "
        "model on the simulator, so no accuracy can be measured");
  }

 private:
  int load(std::string framework, std::vector<SourceFile> sources, Value inputs,
           Value outputs, Value input_size_list) {
    built_ = false;
    runtime_ready_ = false;
    model_ = LoadedModel{std::move(framework),       std::move(sources),
                         std::move(inputs),          std::move(outputs),
                         std::move(input_size_list), {}};
    const std::string op = "load_" + model_->framework;
    for (const SourceFile& source : model_->sources) {
      if (!check_model_file(source.path, &model_->fault)) {
        return fail(op + ": " + model_->fault);
      }
    }
    if (model_->framework == "onnx") {
      const auto& path = model_->sources.front().path;
      std::ifstream in(path, std::ios::binary);
      std::string err;
      if (!check_onnx_framing(in, &err)) {
        model_->fault = "'" + path.string() + "' is not an ONNX model: " + err;
        return fail(op + ": " + model_->fault);
      }
    }
    log_->i(op + ": '" + model_->sources.front().path.string() + "' loaded");
    return 0;
  }

  int eval(const std::string& op, const std::string& what) {
    if (!runtime_ready_) return fail(op + ": no runtime was initialised");
    return fail(op + ": " + what + " can only be measured on a device, and " +
                kNoDevice);
  }

  int fail(const std::string& reason) {
    log_->e(reason);
    return kSimFailed;
  }

  std::unique_ptr<ZORVLog> owned_log_;
  ZORVLog* log_;
  std::optional<api::ConfigArgs> config_;
  std::optional<LoadedModel> model_;
  bool do_quantization_ = false;
  bool built_ = false;
  bool runtime_ready_ = false;
};

}  // namespace

std::unique_ptr<api::ZORV> make_sim_zorv(bool verbose) {
  auto log = std::make_unique<StderrLog>(verbose);
  ZORVLog* raw = log.get();
  return std::make_unique<SimZORV>(std::move(log), raw);
}

std::unique_ptr<api::ZORV> make_sim_zorv_with_log(ZORVLog* log) {
  return std::make_unique<SimZORV>(nullptr, log);
}

}  // namespace zorv::sim
