// RecordingZORV: a ZORV double for tests. Every call is kept, in order, in a
// ZorvRecord that the test owns and that outlives the object (the converter
// drops its toolkit object when it ends). Codes come from scripted fields.
#ifndef ZORV_TOOLKIT_ZORV_RECORDING_H_
#define ZORV_TOOLKIT_ZORV_RECORDING_H_

#include <memory>
#include <string>
#include <vector>

#include "toolkit/zorv.h"

namespace zorv::api {

struct ZorvRecord {
  // Names of the operations called, in order ("ZORV" for a creation).
  std::vector<std::string> calls;
  std::vector<bool> created_verbose;
  std::vector<ConfigArgs> config;
  std::vector<LoadTensorflowArgs> load_tensorflow;
  std::vector<LoadTfliteArgs> load_tflite;
  std::vector<LoadCaffeArgs> load_caffe;
  std::vector<LoadDarknetArgs> load_darknet;
  std::vector<LoadOnnxArgs> load_onnx;
  std::vector<LoadPytorchArgs> load_pytorch;
  std::vector<BuildArgs> build;
  std::vector<ExportZorvArgs> export_zorv;
  std::vector<InitRuntimeArgs> init_runtime;
  std::vector<AccuracyAnalysisArgs> accuracy_analysis;

  // Scripted codes. init_runtime returns init_runtime_codes[k] for its
  // k-th call, 0 past the end of the list.
  int build_code = 0;
  int export_code = 0;
  std::vector<int> init_runtime_codes;
  int accuracy_analysis_code = 0;
};

class RecordingZORV : public ZORV {
 public:
  // `record` must outlive this object.
  explicit RecordingZORV(ZorvRecord* record) : r_(record) {}

  int config(const ConfigArgs& a) override { return keep("config", r_->config, a); }
  int load_tensorflow(const LoadTensorflowArgs& a) override {
    return keep("load_tensorflow", r_->load_tensorflow, a);
  }
  int load_tflite(const LoadTfliteArgs& a) override {
    return keep("load_tflite", r_->load_tflite, a);
  }
  int load_caffe(const LoadCaffeArgs& a) override {
    return keep("load_caffe", r_->load_caffe, a);
  }
  int load_darknet(const LoadDarknetArgs& a) override {
    return keep("load_darknet", r_->load_darknet, a);
  }
  int load_onnx(const LoadOnnxArgs& a) override {
    return keep("load_onnx", r_->load_onnx, a);
  }
  int load_pytorch(const LoadPytorchArgs& a) override {
    return keep("load_pytorch", r_->load_pytorch, a);
  }
  int build(const BuildArgs& a) override {
    keep("build", r_->build, a);
    return r_->build_code;
  }
  int export_zorv(const ExportZorvArgs& a) override {
    keep("export_zorv", r_->export_zorv, a);
    return r_->export_code;
  }
  int init_runtime(const InitRuntimeArgs& a) override {
    keep("init_runtime", r_->init_runtime, a);
    size_t k = r_->init_runtime.size() - 1;
    return k < r_->init_runtime_codes.size() ? r_->init_runtime_codes[k] : 0;
  }
  int eval_perf() override {
    r_->calls.push_back("eval_perf");
    return 0;
  }
  int eval_memory() override {
    r_->calls.push_back("eval_memory");
    return 0;
  }
  int accuracy_analysis(const AccuracyAnalysisArgs& a) override {
    keep("accuracy_analysis", r_->accuracy_analysis, a);
    return r_->accuracy_analysis_code;
  }

 private:
  template <typename Args>
  int keep(const char* name, std::vector<Args>& list, const Args& a) {
    r_->calls.push_back(name);
    list.push_back(a);
    return 0;
  }

  ZorvRecord* r_;
};

// A factory whose objects record into `record`, which must outlive them.
inline ZorvFactory recording_factory(ZorvRecord* record) {
  return [record](bool verbose) {
    record->calls.push_back("ZORV");
    record->created_verbose.push_back(verbose);
    return std::make_unique<RecordingZORV>(record);
  };
}

}  // namespace zorv::api

#endif  // ZORV_TOOLKIT_ZORV_RECORDING_H_
