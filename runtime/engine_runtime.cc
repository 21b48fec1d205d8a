// The runtime of ONNX models and int8 graphs, on the engine. The session
// for run() is prepared once per set of input shapes (at open when the
// model fixes them); run_all() has a session of its own that keeps every
// tensor and fuses nothing, made on first use. visit_all() has one session
// that fuses nothing but shares buffers, prepared for one thread: calls
// from several threads run it at once, each in buffers of its own, sharing
// its kernels and their weights.
//
// A model opened from a model file is parsed at open and given whole to
// the first preparation, whose constants take its weights; the sessions
// drop each weight once their fast kernels hold a copy, so the weights are
// held about once. Each later preparation reads the model file again. A
// model from memory is kept, and its weights are viewed in place. A trial
// run reads the model without its weights, in the same way.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "api/probe_passes/fuse_relu_into_clip.h"
#include "common/error.h"
#include "common/tensor_bounds.h"
#include "engine/onnx_import.h"
#include "engine/session.h"
#include "runtime/internal.h"

namespace zorv::runtime::internal {

namespace {

std::vector<engine::Shape> static_shapes(const model_file::Header& header) {
  std::vector<engine::Shape> shapes;
  for (const model_file::TensorDesc& in : header.inputs) {
    if (std::any_of(in.shape.begin(), in.shape.end(),
                    [](int64_t d) { return d < 0; })) {
      return {};
    }
    shapes.push_back(in.shape);
  }
  return shapes;
}

// The rule of the quantiser's debug passes, on the engine's graph.
std::vector<api::GraphNode*> clip_relu_rule(
    api::GraphIR& ir, const std::vector<api::GraphNode*>& nodes) {
  return api::probe_passes::_p_debug_fuse_relu_into_clip(ir, nodes).first;
}

class EngineRuntime : public Runtime {
 public:
  EngineRuntime(const model_file::ModelSource& source,
                const OpenOptions& options, const std::string& what)
      : header_(source.header()),
        what_(what),
        quantized_(options.quantized &&
                   source.has_section(model_file::kQuantizedModelSection)),
        trial_(options.trial),
        preprocess_(!options.raw),
        threads_(options.threads > 0
                     ? options.threads
                     : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))) {
    const auto* file = dynamic_cast<const model_file::ModelFile*>(&source);
    if (file) file_ = std::make_unique<model_file::ModelFile>(*file);
    if (trial_ && !quantized_) {
      unprepared_ = read_onnx_model_skimmed(source, what, &skipped_);
      if (!file_) kept_ = std::move(unprepared_);
    } else if (file_) {
      unprepared_ = read_onnx_model(source, quantized_, what);
    } else {
      kept_ = read_onnx_model(source, quantized_, what);
    }
    const std::vector<engine::Shape> shapes = static_shapes(header_);
    if (!shapes.empty()) session(shapes, false);
  }

  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return quantized_; }

  std::vector<NdArray> run(std::span<const NdArray> inputs) override {
    const std::vector<NdArray> arrays = convert_inputs(
        inputs, header_, what_, preprocess_);
    std::vector<engine::Tensor> views = typed(arrays, casts_);
    std::vector<NdArray> outs = session(shapes_of(views), false).run(views);
    std::vector<NdArray> result;
    for (size_t k = 0; k < outs.size(); ++k) {
      result.push_back(as_described(std::move(outs[k]), header_.outputs[k]));
    }
    return result;
  }

  std::vector<NamedArray> run_all(std::span<const NdArray> inputs) override {
    const std::vector<NdArray> arrays = convert_inputs(
        inputs, header_, what_, preprocess_);
    std::vector<engine::Tensor> views = typed(arrays, casts_);
    return session(shapes_of(views), true).run_all(views);
  }

  // Each call runs on the calling thread, in buffers no other call is
  // using: one thread, nothing fused, buffers shared.
  void visit_all(std::span<const NdArray> inputs,
                 const TensorVisitor& visit) override {
    const std::vector<NdArray> arrays = convert_inputs(
        inputs, header_, what_, preprocess_);
    std::vector<NdArray> casts;
    const std::vector<engine::Tensor> views = typed(arrays, casts);
    std::shared_ptr<const engine::Session> session;
    std::unique_ptr<engine::RunBuffers> buffers;
    {
      const std::lock_guard lock(visiting_mutex_);  // one preparation at a time
      prepared(visiting_, shapes_of(views), {.threads = 1, .fuse = false});
      // A call for other shapes may replace the session while this one
      // runs: this one keeps its own alive.
      session = visiting_.session;
      if (idle_buffers_.empty()) {
        buffers = std::make_unique<engine::RunBuffers>();
      } else {
        buffers = std::move(idle_buffers_.back());
        idle_buffers_.pop_back();
      }
    }
    const auto give_back = [&] {
      const std::lock_guard lock(visiting_mutex_);
      idle_buffers_.push_back(std::move(buffers));
    };
    try {
      session->visit(
          views,
          [&visit](const std::string& name, const engine::Tensor& t) {
            visit(name, t.dtype,
                  {static_cast<const std::byte*>(t.data), t.byte_count()});
          },
          *buffers);
    } catch (...) {
      give_back();
      throw;
    }
    give_back();
  }

  int visit_concurrency() const override { return threads_; }

 private:
  struct Prepared;

  static std::vector<engine::Shape> shapes_of(
      const std::vector<engine::Tensor>& views) {
    std::vector<engine::Shape> shapes;
    for (const engine::Tensor& t : views) shapes.push_back(t.shape);
    return shapes;
  }

  // Views of the converted float32 inputs, cast to the model's element
  // types where those differ.
  std::vector<engine::Tensor> typed(const std::vector<NdArray>& arrays,
                                    std::vector<NdArray>& casts) {
    casts.clear();
    casts.reserve(arrays.size());
    std::vector<engine::Tensor> views;
    for (size_t k = 0; k < arrays.size(); ++k) {
      const DType want = header_.inputs[k].dtype;
      if (want == DType::kFloat32 || arrays[k].dtype() == want) {
        views.push_back(engine::view_of(arrays[k]));
        continue;
      }
      NdArray cast(want, arrays[k].shape());
      for (size_t i = 0; i < cast.size(); ++i) {
        const double v = arrays[k].real_at(i);
        std::byte* at = cast.bytes().data() + i * dtype_size(want);
        switch (want) {
          case DType::kFloat64: std::memcpy(at, &v, 8); break;
          case DType::kInt64: {
            const int64_t x = static_cast<int64_t>(std::llround(v));
            std::memcpy(at, &x, 8);
            break;
          }
          case DType::kInt32: {
            const int32_t x = static_cast<int32_t>(std::lround(v));
            std::memcpy(at, &x, 4);
            break;
          }
          default:
            throw Error(what_ + ": input '" + header_.inputs[k].name +
                        "' of element type " + std::string(dtype_name(want)) +
                        " cannot be fed from float data");
        }
      }
      casts.push_back(std::move(cast));
      views.push_back(engine::view_of(casts.back()));
    }
    return views;
  }

  // The session for `shapes`, prepared when first asked for.
  engine::Session& session(const std::vector<engine::Shape>& shapes,
                           bool keep_all) {
    return prepared(keep_all ? all_ : fused_, shapes,
                    {.threads = threads_,
                     .keep_all = keep_all,
                     .weights_in_place = trial_,
                     .clip_relu_rule = clip_relu_rule});
  }

  // `p`'s session, prepared with `options` unless it was for `shapes`.
  engine::Session& prepared(Prepared& p,
                            const std::vector<engine::Shape>& shapes,
                            engine::SessionOptions options) {
    if (p.session && p.shapes == shapes) return *p.session;
    p.session.reset();
    try {
      engine::Graph graph = import(shapes);
      graph.outputs.clear();
      for (const model_file::TensorDesc& out : header_.outputs) {
        graph.outputs.push_back(out.name);
      }
      p.session = std::make_shared<engine::Session>(std::move(graph),
                                                    std::move(options));
    } catch (const std::exception& e) {
      throw Error(what_ + " cannot be prepared: " + e.what());
    }
    p.shapes = shapes;
    return *p.session;
  }

  // The graph of the model for `shapes`; see the top of this file.
  engine::Graph import(const std::vector<engine::Shape>& shapes) {
    if (trial_ && !quantized_) {
      if (kept_) return import_skimmed(kept_, shapes);
      if (!unprepared_) {
        skipped_.clear();
        unprepared_ = read_onnx_model_skimmed(*file_, what_, &skipped_);
      }
      return import_skimmed(std::move(unprepared_), shapes);
    }
    if (!file_) return engine::import_onnx(kept_, shapes);
    const std::unique_ptr<onnx::ModelProto> model =
        unprepared_ ? std::move(unprepared_)
                    : read_onnx_model(*file_, quantized_, what_);
    return engine::import_onnx_taking_weights(*model, shapes);
  }

  // The graph of the model read without its weights, which stand in as
  // zeros, once every initialiser has been checked as the import checks
  // it, a skipped one by the size it holds in the file.
  engine::Graph import_skimmed(std::shared_ptr<const onnx::ModelProto> model,
                               const std::vector<engine::Shape>& shapes) {
    for (const onnx::TensorProto& t : model->graph().initializer()) {
      if (t.data_location() == onnx::TensorProto::EXTERNAL) continue;
      const std::string name = "initialiser '" + t.name() + "'";
      const auto skipped = skipped_.find(t.name());
      if (skipped == skipped_.end()) {
        engine::check_onnx_data(t, name);
      } else {
        check_tensor_data(name, engine::onnx_dims(t),
                          engine::onnx_element_size(t.data_type()),
                          skipped->second);
      }
    }
    return engine::import_onnx(std::move(model), shapes,
                               /*absent_weights_as_zeros=*/true);
  }

  struct Prepared {
    std::vector<engine::Shape> shapes;
    std::shared_ptr<engine::Session> session;
  };

  const model_file::Header header_;
  const std::string what_;
  const bool quantized_;
  const bool trial_;
  const bool preprocess_;  // false: inputs come preprocessed (raw)
  const int threads_;
  std::unique_ptr<model_file::ModelFile> file_;   // when opened from one
  std::unique_ptr<onnx::ModelProto> unprepared_;  // parsed, not yet imported
  std::shared_ptr<const onnx::ModelProto> kept_;  // a model from memory
  std::map<std::string, uint64_t> skipped_;  // trial: raw data bytes by name
  Prepared fused_, all_;
  std::vector<NdArray> casts_;
  std::mutex visiting_mutex_;
  Prepared visiting_;  // of visit_all
  std::vector<std::unique_ptr<engine::RunBuffers>> idle_buffers_;
};

}  // namespace

std::unique_ptr<Runtime> open_engine_runtime(
    const model_file::ModelSource& source, const OpenOptions& options,
    const std::string& what) {
  return std::make_unique<EngineRuntime>(source, options, what);
}

}  // namespace zorv::runtime::internal
