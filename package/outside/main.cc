// An outside program built against the installed developer package: it
// builds a ConfigMap, and converts a model with its own toolkit object.
// Usage: outside <scratch folder>. Prints "ok" and ends with 0 when all is
// as expected.
#include <zorv/api/demo_forge/demo_forge.h>
#include <zorv/api/probe_passes/probe_passes.h>
#include <zorv/api/zorv_convert/convert_model.h>
#include <zorv/common/value.h>
#include <zorv/runtime/model_file.h>
#include <zorv/toolkit/zorv.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace api = zorv::api;

// A toolkit that does nothing and remembers where the model file went.
class OutsideToolkit : public api::ZORV {
 public:
  // Keeps a borrowed pointer: the string must outlive the toolkit, which never frees it.
  explicit OutsideToolkit(std::string* exported) : exported_(exported) {}
  int config(const api::ConfigArgs&) override { return 0; }
  int load_tensorflow(const api::LoadTensorflowArgs&) override { return 0; }
  int load_tflite(const api::LoadTfliteArgs&) override { return 0; }
  int load_caffe(const api::LoadCaffeArgs&) override { return 0; }
  int load_darknet(const api::LoadDarknetArgs&) override { return 0; }
  int load_onnx(const api::LoadOnnxArgs&) override { return 0; }
  int load_pytorch(const api::LoadPytorchArgs&) override { return 0; }
  int build(const api::BuildArgs&) override { return 0; }
  // The only step with an effect. It writes no model file, just records the path it was given, and
  // 0 tells the caller that the step succeeded.
  int export_zorv(const api::ExportZorvArgs& args) override {
    *exported_ = args.export_path;
    return 0;
  }
  int init_runtime(const api::InitRuntimeArgs&) override { return 0; }
  int eval_perf() override { return 0; }
  int eval_memory() override { return 0; }
  int accuracy_analysis(const api::AccuracyAnalysisArgs&) override { return 0; }

 private:
  std::string* exported_;
};

int main(int argc, char** argv) {
  // A wrong argument count ends with 2, a failed check with 1.
  if (argc != 2) return 2;
  const std::string folder = argv[1];

  zorv::ConfigMap cfg;
  cfg.set("path", folder);
  cfg.set("prepare_data", false);
  cfg["zorv_name"] = "net.zorv";
  // The text form follows Python's dict notation. For folder /tmp/x it is {'path': '/tmp/x',
  // 'prepare_data': False, 'zorv_name': 'net.zorv'}, with single quotes and a capital False.
  if (zorv::text_form(cfg) !=
      "{'path': '" + folder + "', 'prepare_data': False, 'zorv_name': 'net.zorv'}") {
    std::cerr << "unexpected text form " << zorv::text_form(cfg) << '\n';
    return 1;
  }

  // The temporary stream is destroyed at the end of this statement, which flushes and closes m.yml
  // before convert_model reads it.
  std::ofstream(folder + "/m.yml")
      << "models:\n  name: net\n  platform: onnx\n  quantize: false\n"
         "  configs:\n    channel_mean_value: 0 0 0 255\n";
  std::string exported;
  std::ostringstream report;
  const std::optional<int> result = api::zorv_convert::convert_model(
      {.config_path = folder + "/m.yml",
       .target_platform = "qx7200",
       .out_path = folder + "/out"},
      {.out = &report, .make_zorv = [&exported](bool) {
         // The caller owns each toolkit made here, while all of them write to the one string in
         // main, so the path can still be read after the toolkit is gone.
         return std::make_unique<OutsideToolkit>(&exported);
       }});
  // An empty result means a complete conversion, so any number counts as failure, even 0. The
  // expected file name joins out_path with the name in m.yml: net gives out/net.zorv.
  if (result || exported != folder + "/out/net.zorv") {
    std::cerr << "conversion did not go as expected:\n" << report.str();
    return 1;
  }
  // The other libraries link too.
  zorv::model_file::Header header;
  // Sets one field and reads it back through the JSON form, which calls into the model file code
  // without needing a file.
  header.framework = "onnx";
  if (zorv::model_file::header_to_json(header)["framework"] != "onnx") return 1;
  if (!api::probe_passes::probe_passes.empty()) return 1;
  const api::demo_forge::Bindings bindings;
  if (bindings.template_tree == nullptr) return 1;
  std::cout << "ok\n";
  return 0;
}
