// One demo generation with data preparation, as a whole process, for
// bench/data_path.py: `gen_cpp_run <out folder> <dataset list> <N> <C>
// <H> <W>` generates the demo of a model with one float32 input of shape
// (N, C, H, W) and one output. The model's runtime is an identity whose
// output is a fresh array of the input's size, so that the figures are the
// generator's own: reading, transposing and writing arrays, copying files.
// `gen_cpp_run --startup` returns at once, for the start-up baseline.
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "api/demo_forge/demo_forge.h"
#include "common/value.h"

namespace {

using zorv::ConfigMap;
using zorv::List;
using zorv::NdArray;

class QuietLog : public zorv::api::zorv_log::ZORVLog {
 public:
  void e(const std::string& message) override { std::cerr << message << "\n"; }
  void w(const std::string&) override {}
  void i(const std::string&) override {}
};

class IdentityBase : public zorv::api::ZORVBase {
 public:
  IdentityBase(std::string dataset, List shape)
      : dataset_(std::move(dataset)), shape_(std::move(shape)) {}

  ConfigMap inputs_meta() const override {
    return ConfigMap{
        {"dataset", dataset_},
        {"attrs",
         ConfigMap{{"x", ConfigMap{{"is_output", false}, {"idx", 0},
                                   {"shape", shape_}}},
                   {"y", ConfigMap{{"is_output", true}, {"idx", 0}}}}}};
  }
  bool zorv_runtime() const override { return ready_; }
  int init_runtime(const zorv::api::BaseInitRuntimeArgs&) override {
    ready_ = true;
    return 0;
  }
  std::vector<NdArray> inference(
      const std::optional<std::vector<NdArray>>& inputs,
      const zorv::api::InferenceArgs&) override {
    const NdArray& in = inputs->front();
    NdArray out = NdArray::for_overwrite(in.dtype(), in.shape());
    std::memcpy(out.bytes().data(), in.bytes().data(), in.bytes().size());
    std::vector<NdArray> outputs;
    outputs.push_back(std::move(out));
    return outputs;
  }

 private:
  std::string dataset_;
  List shape_;
  bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--startup") == 0) return 0;
  if (argc != 7) {
    std::cerr << "usage: gen_cpp_run <out folder> <dataset list> N C H W\n";
    return 2;
  }
  List shape;
  for (int i = 3; i < 7; ++i) shape.push_back(static_cast<int64_t>(std::atoll(argv[i])));
  IdentityBase base(argv[2], shape);
  QuietLog log;
  const ConfigMap cfg{{"path", argv[1]},
                      {"prepare_data", true},
                      {"zorv_name", "model.zorv"}};
  return zorv::api::demo_forge::gen_cpp(cfg, base, {.zorvLog = &log});
}
