// The pieces the TorchScript importer's two halves share: what a graph
// value became (a folded constant, an ONNX tensor or a list of either),
// the view of one node that an operator's mapping works with, and the
// table of mappings (torch_ops.cc). Only the importer's own files include
// this header: it pulls in libtorch's.
#ifndef ZORV_IMPORTERS_TORCH_CONVERT_H_
#define ZORV_IMPORTERS_TORCH_CONVERT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <onnx/onnx_pb.h>
#include <torch/csrc/jit/ir/ir.h>

namespace zorv::importers::torch_internal {

// What one TorchScript value became.
struct Val {
  enum class Kind {
    kConstant,  // known at import: weights, numbers, sizes, lists of them
    kTensor,    // computed from the inputs: an ONNX tensor
    kList,      // a list or tuple holding at least one kTensor
    kRefused,   // made by a node that was refused
  };
  Kind kind = Kind::kRefused;
  c10::IValue constant;            // kConstant
  std::string name;                // kTensor: the ONNX tensor
  std::vector<int64_t> shape;      // kTensor
  at::ScalarType dtype = at::kFloat;  // kTensor
  std::vector<Val> items;          // kList

  static Val of_constant(c10::IValue v) {
    Val val;
    val.kind = Kind::kConstant;
    val.constant = std::move(v);
    return val;
  }
  static Val of_tensor(std::string name, std::vector<int64_t> shape,
                       at::ScalarType dtype = at::kFloat) {
    Val val;
    val.kind = Kind::kTensor;
    val.name = std::move(name);
    val.shape = std::move(shape);
    val.dtype = dtype;
    return val;
  }
};

// Why a node cannot be mapped; the walker adds the node, its kind and its
// source line.
struct Refusal {
  std::string reason;
};

// The ONNX graph being written, with fresh names and initializers.
class OnnxWriter {
 public:
  explicit OnnxWriter(onnx::GraphProto* graph) : graph_(graph) {}

  // A name not used before, made from `hint`.
  std::string fresh(const std::string& hint);
  // Adds `tensor` as an initializer named after `hint`; returns its name.
  // Its bytes stay in the tensor until serialise copies them once.
  std::string initializer(const at::Tensor& tensor, const std::string& hint);
  // Adds a node of `op` with one output named after `hint`.
  onnx::NodeProto* node(const std::string& op,
                        const std::vector<std::string>& inputs,
                        const std::string& hint, size_t outputs = 1);

  onnx::GraphProto* graph() { return graph_; }

  // `model` (whose graph this writer wrote) serialised with the
  // initializers added.
  std::string serialise(const onnx::ModelProto& model) const;

 private:
  // An initializer: its description (no data) and the tensor holding it.
  struct Weight {
    onnx::TensorProto proto;
    at::Tensor data;
  };

  onnx::GraphProto* graph_;
  std::vector<Weight> weights_;
  std::unordered_map<std::string, int> used_;
};

// An ONNX attribute value.
using AttrValue = std::variant<int64_t, float, std::string,
                               std::vector<int64_t>, std::vector<float>>;
struct Attr {
  std::string name;
  AttrValue value;
};

// One node as its mapping sees it: the arguments (folded constants or
// tensors), and the means to write ONNX nodes and set the node's results.
class NodeContext {
 public:
  NodeContext(const torch::jit::Node* node, std::vector<const Val*> inputs,
              std::vector<Val>* outputs, OnnxWriter* writer)
      : node_(node), inputs_(std::move(inputs)), outputs_(outputs),
        writer_(writer) {}

  const torch::jit::Node* node() const { return node_; }
  size_t inputs() const { return inputs_.size(); }
  const Val& in(size_t k) const { return *inputs_.at(k); }
  bool is_tensor(size_t k) const;  // computed from the inputs
  bool is_none(size_t k) const;

  // Argument `k` as a folded constant; refused when it is computed from
  // the model's inputs or of another kind.
  const c10::IValue& constant(size_t k) const;
  int64_t int_arg(size_t k) const;
  double number(size_t k) const;
  bool flag(size_t k) const;
  std::vector<int64_t> ints(size_t k) const;  // a list, or one int
  std::string text(size_t k) const;

  // The shape of tensor argument `k` (computed or constant); a number's is
  // empty.
  std::vector<int64_t> shape(size_t k) const;
  // The ONNX name of tensor argument `k`: a constant tensor or number
  // becomes an initializer of element type `dtype` (a number always; a
  // tensor when `dtype` is given).
  std::string tensor(size_t k,
                     std::optional<at::ScalarType> dtype = std::nullopt);
  // An int64 initializer holding `values` (1-D).
  std::string ints_tensor(const std::vector<int64_t>& values);
  // A zero-dimensional int64 initializer.
  std::string int_scalar(int64_t value);
  // A float initializer holding one number.
  std::string float_scalar(double value);
  std::string float_tensor(const at::Tensor& tensor);

  // Writes a node with one output, of `shape`, and returns the output's
  // name, named after the node's first result.
  std::string emit(const std::string& op,
                   const std::vector<std::string>& inputs,
                   const std::vector<Attr>& attrs = {});
  // As emit, with `count` outputs.
  std::vector<std::string> emit_n(const std::string& op,
                                  const std::vector<std::string>& inputs,
                                  const std::vector<Attr>& attrs,
                                  size_t count);

  // Sets result `k` of the node.
  void set(size_t k, Val val) { outputs_->at(k) = std::move(val); }
  void set_tensor(size_t k, std::string name, std::vector<int64_t> shape) {
    set(k, Val::of_tensor(std::move(name), std::move(shape)));
  }

  [[noreturn]] void refuse(const std::string& reason) const {
    throw Refusal{reason};
  }

 private:
  const torch::jit::Node* node_;
  std::vector<const Val*> inputs_;
  std::vector<Val>* outputs_;
  OnnxWriter* writer_;
};

using OpMapper = void (*)(NodeContext&);

// The mapping of each operator kind ("aten::relu"); in-place forms
// ("aten::relu_") map through their plain kind.
const std::unordered_map<std::string, OpMapper>& op_mappers();

// The axis `axis` of a rank-`rank` tensor, negative counted from the end;
// refused when out of range.
int64_t normal_axis(const NodeContext& c, int64_t axis, size_t rank);

}  // namespace zorv::importers::torch_internal

#endif  // ZORV_IMPORTERS_TORCH_CONVERT_H_
