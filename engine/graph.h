// The engine's graph IR: named tensors, the nodes that compute them, and
// constants. A Graph is built by an importer (onnx_import.h), rewritten by
// the preparation passes (passes/) and then planned and run (session.h).
// Nodes follow the ONNX operator sets: inputs and outputs by position, an
// empty input name for an optional input left out.
#ifndef ZORV_ENGINE_GRAPH_H_
#define ZORV_ENGINE_GRAPH_H_

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/nd_array.h"
#include "engine/tensor.h"

namespace zorv::engine {

// A constant's data: a view and the storage that keeps it alive (an
// NdArray, or the bytes of the model it was read from).
struct Constant {
  Tensor view;
  std::shared_ptr<const void> storage;

  // A constant owning `array`.
  static std::shared_ptr<const Constant> of(NdArray array);
  // A constant of `shape` owning a copy of `values`.
  template <typename T>
  static std::shared_ptr<const Constant> of(const Shape& shape,
                                            const std::vector<T>& values) {
    return of(NdArray::from<T>(shape, values));
  }

  // A constant of zeros of `shape`, read from pages mapped but never
  // written, so that it costs no memory.
  static std::shared_ptr<const Constant> zeros(DType dtype, const Shape& shape);

  // The elements as int64_t, whatever the integer type; for shape inputs.
  std::vector<int64_t> ints() const;
  // The elements as double; for bounds and scalars.
  std::vector<double> reals() const;
};

// How a tensor's data is laid out in memory: plain (row-major), channel-last
// (N, spatial axes, C), or blocked (N, C/8, spatial axes, 8 channels; only
// for C a multiple of 8, so that it takes as many bytes as plain). Only the
// engine's fast kernels use the last two; every tensor a reference kernel
// sees is plain.
enum class Layout { kPlain, kChannelLast, kBlocked8 };

struct TensorInfo {
  std::string name;
  std::optional<DType> dtype;   // unknown until inferred
  std::optional<Shape> shape;   // unknown rank; a dimension of -1 is unknown
  Layout layout = Layout::kPlain;
  std::shared_ptr<const Constant> constant;  // initialisers, folded values

  bool has_static_shape() const;
};

// A subgraph-valued attribute (If, Loop, Scan): recorded so that the
// operator check can name it; the engine runs no subgraphs.
struct SubgraphAttr {};

using AttrValue =
    std::variant<int64_t, float, std::string, std::vector<int64_t>,
                 std::vector<float>, std::vector<std::string>,
                 std::shared_ptr<const Constant>, SubgraphAttr>;

// An operation fused into the node that computes output 0, applied after
// it in order: an activation (kSwish is x * sigmoid(x)), or the sum with
// another tensor of the same shape (a residual). Reference kernels compute the node alone; the engine
// applies the post-ops after them. Fast kernels fuse them.
struct PostOp {
  enum class Kind { kRelu, kClip, kLeakyRelu, kSigmoid, kTanh, kHardSigmoid,
                    kHardSwish, kSwish, kSum };
  Kind kind;
  float alpha = 0;  // Clip: min; LeakyRelu, HardSigmoid: alpha
  float beta = 0;   // Clip: max; HardSigmoid: beta
  std::string operand;  // kSum: the tensor added
};

struct Node {
  std::string name;    // may be empty
  std::string domain;  // "" for the default ONNX domain
  std::string op;
  int opset = 0;       // the model's opset version of `domain`
  std::map<std::string, AttrValue> attrs;
  std::vector<std::string> inputs;   // "" for an optional input left out
  std::vector<std::string> outputs;
  std::vector<PostOp> post_ops;

  // The name, or the first output when unnamed; what messages call it.
  const std::string& label() const;

  bool has(const std::string& attr) const { return attrs.count(attr) > 0; }
  // Attribute values, or `fallback` when absent. Throw Error naming the
  // node and the attribute when it holds another kind of value.
  int64_t i(const std::string& attr, int64_t fallback) const;
  float f(const std::string& attr, float fallback) const;
  std::string s(const std::string& attr, const std::string& fallback) const;
  std::vector<int64_t> ints(const std::string& attr,
                            std::vector<int64_t> fallback = {}) const;
  std::vector<float> floats(const std::string& attr,
                            std::vector<float> fallback = {}) const;
  // The tensor-valued attribute, or null.
  std::shared_ptr<const Constant> tensor(const std::string& attr) const;

  // True when input `k` is given (present and named).
  bool has_input(size_t k) const {
    return k < inputs.size() && !inputs[k].empty();
  }
};

struct Graph {
  std::map<std::string, int> opsets;  // domain ("" default) -> version
  std::vector<std::string> inputs;    // fed by the caller, in order
  std::vector<std::string> outputs;   // returned to the caller, in order
  std::vector<Node> nodes;
  std::unordered_map<std::string, TensorInfo> tensors;

  // The tensor named `name`, created (with nothing known) when absent.
  TensorInfo& tensor(const std::string& name);
  const TensorInfo* find(const std::string& name) const;
  // The constant value of `name`, or null when it is computed or unknown.
  const Constant* constant(const std::string& name) const;
  // Removes the nodes whose index `drop` marks, keeping the others in
  // order, in place (a graph of many nodes is not held twice).
  void erase_nodes(const std::vector<bool>& drop);
};

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_GRAPH_H_
