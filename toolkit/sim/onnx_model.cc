#include "toolkit/sim/onnx_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

#include "common/error.h"
#include "common/paths.h"
#include "common/tensor_bounds.h"
#include "engine/onnx_import.h"
#include "runtime/onnx_skim.h"
#include "toolkit/sim/onnx_tensors.h"

namespace zorv::sim {
namespace fs = std::filesystem;

namespace {

// Checks the external data of tensors and collects their files and the
// tensors that keep data in them.
class ExternalData {
 public:
  explicit ExternalData(const fs::path& model) : model_(model) {
    folder_ = model.parent_path();
  }

  void graph(onnx::GraphProto& g) {
    for (auto& t : *g.mutable_initializer()) tensor(t);
    for (auto& node : *g.mutable_node()) {
      for (auto& attr : *node.mutable_attribute()) {
        if (attr.has_t()) tensor(*attr.mutable_t());
        for (auto& t : *attr.mutable_tensors()) tensor(t);
        if (attr.has_g()) graph(*attr.mutable_g());
        for (auto& sub : *attr.mutable_graphs()) graph(sub);
      }
    }
  }

  std::vector<ExternalFile> files() && { return std::move(files_); }
  const std::vector<onnx::TensorProto*>& tensors() const { return tensors_; }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw Error("ONNX model " + quoted(model_) + ": " + what);
  }

  void tensor(onnx::TensorProto& t) {
    if (t.data_location() != onnx::TensorProto::EXTERNAL) return;
    tensors_.push_back(&t);
    try {
      const ExternalRef ref = engine::onnx_external_ref(t);
      const std::string what = "tensor '" + t.name() + "'";
      const ExternalSpan span = locate_external_data(
          what, folder_, ref, engine::onnx_data_bytes(t, what));
      auto [file, added] = seen_.emplace(ref.location, files_.size());
      if (added) files_.push_back({ref.location, span.file, {}});
      files_[file->second].used.push_back({span.offset, span.length});
    } catch (const Error& e) {
      fail(e.what());
    }
  }

  fs::path model_;
  fs::path folder_;
  std::map<std::string, size_t> seen_;  // location -> index in files_
  std::vector<ExternalFile> files_;
  std::vector<onnx::TensorProto*> tensors_;
};

// Parses `path` into `model`: the proto as parse_onnx_skimming_weights
// leaves it (skipped weights seeked past, never read), and the
// sizes of the raw data it skipped, by tensor name.
void parse(const fs::path& path, OnnxModel* model) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Error("ONNX model " + quoted(path) +
                " cannot be read: " + std::strerror(errno));
  }
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  std::map<const onnx::TensorProto*, uint64_t> skipped;
  bool ok = false;
  if (!ec) {
    google::protobuf::io::FileInputStream stream(fd);
    ok = runtime::parse_onnx_skimming_weights(stream, size, &model->proto,
                                              &skipped) &&
         stream.GetErrno() == 0;
  }
  ::close(fd);
  if (!ok) {
    throw Error("ONNX model " + quoted(path) +
                " cannot be parsed: it is not a valid ONNX protobuf");
  }
  for (const auto& [tensor, bytes] : skipped) {
    model->skipped_raw_data[tensor->name()] = bytes;
  }
}

// Runs the ONNX checker on `model` through its public entry, which knows no
// model folder and would look for external data files from the working
// directory. Those files were checked already, more strictly (inside the
// model's folder): while the checker runs, each tensor of `external` shows
// it the stand-in of a skipped weight instead, and is put back after.
void check_with_stand_ins(onnx::ModelProto& model,
                          const std::vector<onnx::TensorProto*>& external) {
  struct PutBack {
    std::vector<std::pair<onnx::TensorProto*, std::optional<std::string>>>
        raw_data;
    ~PutBack() {
      for (auto& [t, bytes] : raw_data) {
        if (bytes) {
          t->set_raw_data(std::move(*bytes));
        } else {
          t->clear_raw_data();
        }
        t->set_data_location(onnx::TensorProto::EXTERNAL);
      }
    }
  } put_back;
  for (onnx::TensorProto* t : external) {
    put_back.raw_data.emplace_back(
        t, t->has_raw_data() ? std::optional(std::move(*t->mutable_raw_data()))
                             : std::nullopt);
    t->set_data_location(onnx::TensorProto::DEFAULT);
    t->set_raw_data(runtime::kSkippedData);
  }
  onnx::checker::check_model(model);
}

// Checks that every inline initializer holds the data its shape needs
// (those whose bytes were left in the file by the count of those bytes),
// and that no declared dimension is negative.
void check_tensors(const fs::path& path, const OnnxModel& model) {
  try {
    for (const auto& t : model.proto.graph().initializer()) {
      if (t.data_location() == onnx::TensorProto::EXTERNAL) continue;
      const std::string what = "tensor '" + t.name() + "'";
      const auto skipped = model.skipped_raw_data.find(t.name());
      if (skipped == model.skipped_raw_data.end()) {
        engine::check_onnx_data(t, what);
      } else {
        check_tensor_data(what, engine::onnx_dims(t),
                          engine::onnx_element_size(t.data_type()),
                          skipped->second);
      }
    }
    check_declared_shapes(model.proto.graph());
  } catch (const Error& e) {
    throw Error("ONNX model " + quoted(path) + ": " + e.what());
  }
}

}  // namespace

OnnxModel load_onnx_model(const fs::path& path) {
  OnnxModel model;
  parse(path, &model);
  ExternalData external(path);
  external.graph(*model.proto.mutable_graph());
  check_tensors(path, model);
  try {
    check_with_stand_ins(model.proto, external.tensors());
  } catch (const std::exception& e) {
    throw Error("ONNX model " + quoted(path) +
                " fails the ONNX checker: " + e.what());
  }
  model.external = std::move(external).files();
  try {
    onnx::ShapeInferenceOptions options{/*check_type=*/true,
                                        /*error_mode=*/1,
                                        /*enable_data_propagation=*/false};
    onnx::shape_inference::InferShapes(
        model.proto, onnx::OpSchemaRegistry::Instance(), options);
  } catch (const std::exception& e) {
    throw Error("ONNX model " + quoted(path) +
                " fails ONNX shape inference: " + e.what());
  }
  for (auto& t : *model.proto.mutable_graph()->mutable_initializer()) {
    if (model.skipped_raw_data.count(t.name())) t.clear_raw_data();
  }
  return model;
}

}  // namespace zorv::sim
