#include "runtime/op_support.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "runtime/onnx_shapes.h"

namespace zorv::runtime {

namespace {

// Operator types of the default domain that the backend loads and computes
// correctly in the reference models of libonnx-testdata (some only with
// the attributes checked below). Others are refused.
constexpr std::string_view kVerified[] = {
    "Abs", "Acos", "Acosh", "Add", "ArgMax", "ArgMin", "Asin", "Asinh",
    "Atan", "Atanh", "AveragePool", "BatchNormalization", "Cast", "Ceil",
    "Celu", "Clip", "Concat", "Constant", "Conv", "ConvTranspose", "Cos",
    "Cosh", "CumSum", "DepthToSpace", "Div", "Dropout", "Elu", "Equal", "Erf",
    "Exp", "Flatten", "Floor", "Gemm", "GlobalAveragePool", "GlobalMaxPool",
    "Greater", "HardSigmoid", "HardSwish", "Identity",
    "InstanceNormalization", "LRN", "LeakyRelu", "Less", "Log", "LogSoftmax",
    "MatMul", "Max", "MaxPool", "Min", "Mul", "Neg", "Not", "PRelu", "Pad",
    "Pow", "Reciprocal", "ReduceL1", "ReduceL2", "ReduceLogSum",
    "ReduceLogSumExp", "ReduceMax", "ReduceMean", "ReduceMin", "ReduceProd",
    "ReduceSum", "ReduceSumSquare", "Relu", "Reshape", "Round", "Selu",
    "Shrink", "Sigmoid", "Sign", "Sin", "Sinh", "Slice", "Softmax",
    "Softplus", "Softsign", "SpaceToDepth", "Split", "Sqrt", "Squeeze", "Sub",
    "Sum", "Tan", "Tanh", "ThresholdedRelu", "Transpose", "Unsqueeze"};

// Element-wise operators that take two tensors computed by the graph.
constexpr std::string_view kElementwise[] = {
    "Add", "Sub", "Mul", "Div", "Pow", "Max", "Min", "Sum",
    "Equal", "Greater", "Less"};

template <size_t N>
bool among(const std::string& op, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), op) != std::end(list);
}

std::string node_name(const onnx::NodeProto& node) {
  if (!node.name().empty()) return node.name();
  return node.output_size() > 0 ? node.output(0) : node.op_type();
}

const onnx::AttributeProto* attribute(const onnx::NodeProto& node,
                                      std::string_view name) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

int64_t int_attribute(const onnx::NodeProto& node, std::string_view name,
                      int64_t fallback) {
  const auto* a = attribute(node, name);
  return a ? a->i() : fallback;
}

bool has_output(const onnx::NodeProto& node, int k) {
  return node.output_size() > k && !node.output(k).empty();
}

bool has_input(const onnx::NodeProto& node, int k) {
  return node.input_size() > k && !node.input(k).empty();
}

// What shape inference and the graph tell about each tensor.
class Tensors {
 public:
  explicit Tensors(const onnx::ModelProto& model) {
    // What inference could not find stays unknown.
    onnx::ModelProto copy;
    infer_shapes_on_copy(model, &copy);
    const auto& g = copy.graph();
    for (const auto& t : g.initializer()) constants_.insert(t.name());
    for (const auto* list : {&g.input(), &g.output(), &g.value_info()}) {
      for (const auto& v : *list) {
        if (v.type().has_tensor_type()) types_[v.name()] = v.type().tensor_type();
      }
    }
    for (const auto& t : g.initializer()) {
      auto& type = types_[t.name()];
      type.set_elem_type(t.data_type());
      for (int64_t d : t.dims()) type.mutable_shape()->add_dim()->set_dim_value(d);
    }
    for (const auto& node : g.node()) {
      if (node.op_type() == "Constant") constants_.insert(node.output(0));
    }
  }

  bool constant(const std::string& name) const { return constants_.count(name) > 0; }

  int elem_type(const std::string& name) const {
    const auto it = types_.find(name);
    return it == types_.end() ? 0 : it->second.elem_type();
  }

  // The rank, or -1 when unknown.
  int rank(const std::string& name) const {
    const auto it = types_.find(name);
    if (it == types_.end() || !it->second.has_shape()) return -1;
    return it->second.shape().dim_size();
  }

  // The dimensions when all are known.
  std::optional<std::vector<int64_t>> dims(const std::string& name) const {
    const auto it = types_.find(name);
    if (it == types_.end() || !it->second.has_shape()) return std::nullopt;
    std::vector<int64_t> out;
    for (const auto& d : it->second.shape().dim()) {
      if (!d.has_dim_value()) return std::nullopt;
      out.push_back(d.dim_value());
    }
    return out;
  }

 private:
  std::set<std::string> constants_;
  std::map<std::string, onnx::TypeProto_Tensor> types_;
};

bool is_integer(int elem_type) {
  switch (elem_type) {
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::INT16:
    case onnx::TensorProto::INT32:
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::UINT16:
    case onnx::TensorProto::UINT32:
    case onnx::TensorProto::UINT64:
      return true;
    default:
      return false;
  }
}

std::string pool_problem(const onnx::NodeProto& node) {
  const auto* auto_pad = attribute(node, "auto_pad");
  if (auto_pad && auto_pad->s() == "SAME_LOWER") {
    return "auto_pad SAME_LOWER is not supported";
  }
  if (node.op_type() == "MaxPool") {
    if (const auto* d = attribute(node, "dilations")) {
      for (int64_t v : d->ints()) {
        if (v != 1) return "dilations are not supported";
      }
    }
    if (has_output(node, 1)) return "the Indices output is not supported";
  }
  if (node.op_type() == "AveragePool" &&
      int_attribute(node, "count_include_pad", 0) != 0) {
    const auto* pads = attribute(node, "pads");
    const bool padded =
        (pads && std::any_of(pads->ints().begin(), pads->ints().end(),
                             [](int64_t p) { return p != 0; })) ||
        (auto_pad && auto_pad->s().starts_with("SAME"));
    if (padded) return "count_include_pad with padding is not supported";
  }
  return "";
}

// The reason `node` cannot run correctly, or empty.
std::string problem(const onnx::NodeProto& node, const Tensors& tensors,
                    int64_t opset) {
  const std::string& op = node.op_type();
  if (!node.domain().empty() && node.domain() != "ai.onnx") {
    return "operators of domain '" + node.domain() + "' are not supported";
  }
  if (!among(op, kVerified)) return "the operator is not supported";
  for (const auto* names : {&node.input(), &node.output()}) {
    for (const std::string& name : *names) {
      if (!name.empty() && tensors.elem_type(name) == onnx::TensorProto::DOUBLE) {
        return "float64 tensor '" + name + "' would be computed in float32";
      }
    }
  }
  if (op == "MaxPool" || op == "AveragePool") return pool_problem(node);
  if (op == "Dropout") {
    if (has_output(node, 1)) return "the mask output is not supported";
    if (has_input(node, 2)) return "training mode is not supported";
  }
  if (op == "Softmax" || op == "LogSoftmax") {
    const int rank = node.input_size() > 0 ? tensors.rank(node.input(0)) : -1;
    const auto* axis_attr = attribute(node, "axis");
    if (opset >= 13 && axis_attr == nullptr && rank != 2 && rank != 1) {
      return "the default axis is computed as axis 1";
    }
    if (opset < 13 && axis_attr != nullptr) {
      const int64_t axis = axis_attr->i() < 0 ? axis_attr->i() + rank : axis_attr->i();
      if (rank < 0 || axis != rank - 1) {
        return "an axis other than the last is computed over that axis alone";
      }
    }
  }
  if (op == "CumSum" && tensors.rank(node.input(0)) != 1) {
    return "only 1-D inputs are computed correctly";
  }
  if (op == "Concat") {
    for (const std::string& name : node.input()) {
      if (tensors.rank(name) == 1) return "1-D inputs are not supported";
    }
  }
  if (op == "Div" && is_integer(tensors.elem_type(node.input(0)))) {
    return "integer division is computed in floating point";
  }
  if (among(op, kElementwise)) {
    std::optional<std::vector<int64_t>> shape;
    std::set<int> ranks;
    for (const std::string& name : node.input()) {
      if (tensors.constant(name)) {
        const auto dims = tensors.dims(name);
        if (dims && dims->size() >= 2 && dims->front() > 1) {
          return "a constant operand spanning the batch axis is not supported";
        }
        continue;
      }
      if (is_integer(tensors.elem_type(name)) &&
          tensors.elem_type(name) != onnx::TensorProto::UINT8) {
        return "arithmetic on " +
               onnx::TensorProto::DataType_Name(
                   static_cast<onnx::TensorProto::DataType>(
                       tensors.elem_type(name))) +
               " tensors is not supported";
      }
      // Dimensions that inference leaves open are taken to agree.
      const auto dims = tensors.dims(name);
      const int rank = tensors.rank(name);
      if ((rank >= 0 && ranks.size() > 0 && *ranks.begin() != rank) ||
          (dims && shape && *shape != *dims)) {
        return "broadcasting two computed inputs is not supported";
      }
      if (rank >= 0) ranks.insert(rank);
      if (dims) shape = dims;
    }
  }
  return "";
}

int64_t default_opset(const onnx::ModelProto& model) {
  for (const auto& o : model.opset_import()) {
    if (o.domain().empty() || o.domain() == "ai.onnx") return o.version();
  }
  return 1;
}

}  // namespace

std::vector<OpFinding> unsupported_operators(const onnx::ModelProto& model) {
  const Tensors tensors(model);
  const int64_t opset = default_opset(model);
  std::vector<OpFinding> findings;
  for (const onnx::NodeProto& node : model.graph().node()) {
    std::string reason = problem(node, tensors, opset);
    if (!reason.empty()) {
      findings.push_back({node_name(node), node.op_type(), std::move(reason)});
    }
  }
  return findings;
}

}  // namespace zorv::runtime
