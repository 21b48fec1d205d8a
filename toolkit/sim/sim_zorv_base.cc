/*
 * Presents one opened model file as an api::ZORVBase. Metadata is read straight from the file's
 * header and needs no runtime, while inference is handed to the CPU runtime that init_runtime
 * loads from the same file. The runtime pointer is the one member that changes after construction,
 * and zorv_runtime and inference both go by it.
 */
#include "toolkit/sim/sim_zorv_base.h"

#include <string>
#include <utility>

#include "common/error.h"
#include "runtime/model_file.h"
#include "runtime/runtime_loader.h"

namespace zorv::sim {
namespace {

using model_file::TensorDesc;

Value shape_value(const std::vector<int64_t>& shape) {
  List dims;
  for (int64_t d : shape) dims.emplace_back(d);
  return dims;
}

class SimZORVBase : public api::ZORVBase {
 public:
  explicit SimZORVBase(std::unique_ptr<model_file::ModelFile> file)
      : file_(std::move(file)) {}

  ConfigMap inputs_meta() const override {
    const model_file::Header& h = file_->header();
    ConfigMap attrs;
    auto describe = [&attrs](const std::vector<TensorDesc>& tensors,
                             bool is_output) {
      // The position restarts at 0 for each list, so the first input and the first output both get
      // idx 0 and differ in is_output.
      for (size_t k = 0; k < tensors.size(); ++k) {
        attrs.set(tensors[k].name,
                  ConfigMap{{"is_output", is_output},
                            {"idx", static_cast<int64_t>(k)},
                            {"shape", shape_value(tensors[k].shape)}});
      }
    };
    describe(h.inputs, false);
    describe(h.outputs, true);
    Value dataset;
    // A header value that is not a string leaves the dataset as a default Value.
    if (h.dataset.is_string()) dataset = h.dataset.get<std::string>();
    return ConfigMap{{"dataset", dataset}, {"attrs", attrs}};
  }

  bool zorv_runtime() const override { return runtime_ != nullptr; }

  int init_runtime(const api::BaseInitRuntimeArgs& args) override {
    // The old runtime goes first, so a call that throws leaves zorv_runtime false even after an
    // earlier success.
    runtime_.reset();
    if (!args.target.is_null() || !args.device_id.is_null()) {
      throw Error("init_runtime: no device can be reached from this machine "
                  "(target " + text_form(args.target) + ", device " +
                  text_form(args.device_id) + ")");
    }
    runtime_ = runtime::load_runtime(*file_);
    return 0;
  }

  std::vector<NdArray> inference(
      const std::optional<std::vector<NdArray>>& inputs,
      const api::InferenceArgs&) override {
    if (!runtime_) throw Error("inference: no runtime was initialised");
    if (!inputs) throw Error("inference: no inputs were given");
    return runtime_->run(*inputs);
  }

 private:
  // Declared before runtime_, and so destroyed after the runtime that was loaded from it.
  std::unique_ptr<model_file::ModelFile> file_;
  std::unique_ptr<runtime::Runtime> runtime_;
};

}  // namespace

std::unique_ptr<api::ZORVBase> open_zorv_base(const std::filesystem::path& path) {
  return std::make_unique<SimZORVBase>(model_file::ModelFile::open(path));
}

}  // namespace zorv::sim
