/*
 * Rewrites a float ONNX graph node by node into one that computes on 8-bit tensors, with scales
 * taken from calibration ranges. It first gathers constants, readers and shapes, then plans which
 * batch norms and activations fold into the node before them, and last writes the remaining nodes
 * in graph order. A tensor X can exist as float X, as X_quantized, or as both; a conversion node
 * is added when a reader needs the form that is not there yet. The nodes must be in topological
 * order, because inputs are converted from what earlier nodes wrote.
 */
#include "quant/int8_graph.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <map>
#include <set>

#include "common/error.h"
#include "quant/onnx_attributes.h"
#include "quant/onnx_tensors.h"
#include "runtime/onnx_shapes.h"

namespace zorv::quant {

namespace {

// The domain of ONNX Runtime's own operators, such as QLinearAdd and QLinearConcat; QLinearConv,
// QLinearMatMul, QuantizeLinear and DequantizeLinear are standard ones and are written without a
// domain.
constexpr const char* kMsDomain = "com.microsoft";

std::string quantized_name(const std::string& x) { return x + "_quantized"; }
std::string scale_name(const std::string& x) { return x + "_scale"; }
std::string zero_point_name(const std::string& x) { return x + "_zero_point"; }

std::string describe(const onnx::NodeProto& node) {
  return node.op_type() + " '" +
         (node.name().empty() ? node.output(0) : node.name()) + "'";
}

// Symmetric int8 weights with one scale per slice of `slices` values, or
// one scale for all when `slices` is 1.
struct QuantizedWeights {
  std::vector<int8_t> values;
  std::vector<float> scales;
};

// `values` laid out so that element i belongs to channel channel_of(i),
// over [-limit, limit].
template <typename ChannelOf>
QuantizedWeights quantize_weights(const std::vector<double>& values,
                                  size_t channels, int limit,
                                  ChannelOf channel_of) {
  QuantizedWeights q;
  std::vector<double> peak(channels, 0.0);
  for (size_t i = 0; i < values.size(); ++i) {
    double& p = peak[channel_of(i)];
    p = std::max(p, std::fabs(values[i]));
  }
  for (const double p : peak) {
    const float s = static_cast<float>(p / limit);
    // A channel of zeros would give scale 0 and a division by zero below, so it gets scale 1.
    // Otherwise the peak lands on the limit: a peak of 2.54 with limit 127 gives scale 0.02, and a
    // value of 1.0 becomes 50.
    q.scales.push_back(s > 0 ? s : 1.0f);
  }
  q.values.resize(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = std::nearbyint(values[i] / q.scales[channel_of(i)]);
    q.values[i] = static_cast<int8_t>(
        std::clamp(v, -static_cast<double>(limit), static_cast<double>(limit)));
  }
  return q;
}

// Holds references to the model, the range lookup and the options, and pointers into the model's
// tensors, so these must outlive it. One Writer serves one run, which moves the result out and
// leaves the name tables filled.
class Writer {
 public:
  Writer(const onnx::ModelProto& model, const RangeLookup& ranges,
         const Int8GraphOptions& options)
      : model_(model), graph_(model.graph()), ranges_(ranges),
        options_(options) {}

  Int8Graph run();

 private:
  // The int8 operator family a node is written as; kFloat is the fallback when a family's
  // conditions are not met. kPassThrough is provisional: such a node becomes int8 only if its
  // input already is.
  enum class Form { kFloat, kConv, kMatMul, kAdd, kMul, kConcat,
                    kAveragePool, kGlobalAveragePool, kPassThrough };

  void index();
  void infer_shapes();
  void plan_fusions();
  Form form_of(const onnx::NodeProto& node) const;
  bool is_const(const std::string& name) const { return inits_.count(name); }
  const std::vector<int64_t>* shape_of(const std::string& name) const;
  std::vector<double> const_values(const std::string& name) const;
  std::vector<int64_t> const_dims(const std::string& name) const;
  std::string input(const onnx::NodeProto& node, int i) const;
  std::optional<FusedActivation> activation_after(const std::string& tensor,
                                                  size_t* node_index) const;

  std::string new_name(const std::string& name);
  void add_init(onnx::TensorProto tensor);
  // A uint8 activation constant from its int8 form.
  onnx::TensorProto activation_tensor(const std::string& name,
                                      const std::vector<int64_t>& dims,
                                      const std::vector<int8_t>& values) const;
  void add_params(const std::string& tensor, QuantParams p);
  onnx::NodeProto* add_node(const std::string& op, const std::string& name,
                            std::vector<std::string> inputs,
                            const std::string& output);
  Range range_of(const std::string& tensor) const;
  // Gives `q` (name and range set) its parameters, their initialisers and
  // its place among the int8 tensors; returns the parameters.
  QuantParams record_int8(QuantizedTensor q);
  QuantParams quantize_output(const std::string& tensor, size_t node_index);
  QuantParams ensure_int8(const std::string& tensor);
  void ensure_float(const std::string& tensor);

  void write_conv(const onnx::NodeProto& node, size_t index);
  void write_matmul(const onnx::NodeProto& node, size_t index);
  void write_binary(const onnx::NodeProto& node, size_t index);
  void write_concat(const onnx::NodeProto& node, size_t index);
  void write_pool(const onnx::NodeProto& node, size_t index);
  void write_pass_through(const onnx::NodeProto& node);
  void write_float(const onnx::NodeProto& node);

  const onnx::ModelProto& model_;
  const onnx::GraphProto& graph_;
  const RangeLookup& ranges_;
  const Int8GraphOptions& options_;

  std::map<std::string, const onnx::TensorProto*> inits_;
  std::map<std::string, const onnx::TensorProto*> constant_nodes_;
  // Holds a node's index once for each input that reads the tensor, so Add(x, x) counts as two
  // readers of x and blocks a fusion into x's producer.
  std::map<std::string, std::vector<size_t>> consumers_;
  std::set<std::string> graph_outputs_;
  std::set<std::string> taken_;  // names of the source graph and new ones
  std::map<std::string, std::vector<int64_t>> shapes_;

  std::vector<bool> removed_;                     // folded into another node
  std::map<size_t, size_t> folded_bn_;            // conv -> batch norm
  std::map<size_t, FusedActivation> activation_;  // producer -> activation
  std::map<std::string, std::string> rename_;     // activation out -> producer out

  std::map<std::string, QuantParams> int8_;  // available as X_quantized
  // The range behind each entry of int8_, kept so that a pass-through node can report its input's
  // range as its own.
  std::map<std::string, Range> int8_range_;
  std::set<std::string> float_;              // available as float
  onnx::GraphProto* out_ = nullptr;
  Int8Graph result_;
};

void Writer::index() {
  // Initialisers go first because older models also list them among the graph inputs; the next
  // loop must already know them to keep them out of float_.
  for (const auto& t : graph_.initializer()) {
    inits_[t.name()] = &t;
    taken_.insert(t.name());
  }
  for (const auto& v : graph_.input()) {
    taken_.insert(v.name());
    if (!is_const(v.name())) float_.insert(v.name());
  }
  for (const auto& v : graph_.output()) {
    taken_.insert(v.name());
    graph_outputs_.insert(v.name());
  }
  removed_.assign(graph_.node_size(), false);
  for (int i = 0; i < graph_.node_size(); ++i) {
    const onnx::NodeProto& node = graph_.node(i);
    for (const auto& in : node.input()) {
      if (!in.empty()) consumers_[in].push_back(static_cast<size_t>(i));
    }
    for (const auto& out : node.output()) taken_.insert(out);
    // A Constant node's tensor is a constant like an initialiser (PyTorch
    // gives Clip its bounds so); it is written as one if still read.
    if (node.op_type() == "Constant" && node.domain().empty() &&
        node.output_size() == 1 && node.attribute_size() == 1 &&
        node.attribute(0).name() == "value" && node.attribute(0).has_t() &&
        !inits_.count(node.output(0)) && !graph_outputs_.count(node.output(0))) {
      inits_[node.output(0)] = &node.attribute(0).t();
      constant_nodes_[node.output(0)] = &node.attribute(0).t();
      removed_[static_cast<size_t>(i)] = true;
    }
  }
}

void Writer::infer_shapes() {
  onnx::ModelProto copy;
  if (!runtime::infer_shapes_on_copy(model_, &copy)) {
    return;  // without shapes, operators that need them stay float
  }
  auto take = [this](const onnx::ValueInfoProto& v) {
    if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) {
      return;
    }
    std::vector<int64_t> dims;
    for (const auto& d : v.type().tensor_type().shape().dim()) {
      dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
    }
    shapes_[v.name()] = dims;
  };
  for (const auto& v : copy.graph().input()) take(v);
  for (const auto& v : copy.graph().value_info()) take(v);
  for (const auto& v : copy.graph().output()) take(v);
}

const std::vector<int64_t>* Writer::shape_of(const std::string& name) const {
  auto it = shapes_.find(name);
  return it == shapes_.end() ? nullptr : &it->second;
}

std::vector<double> Writer::const_values(const std::string& name) const {
  return tensor_values(*inits_.at(name));
}

std::vector<int64_t> Writer::const_dims(const std::string& name) const {
  const auto& dims = inits_.at(name)->dims();
  return std::vector<int64_t>(dims.begin(), dims.end());
}

// Names the tensor to read after fusion: if a Conv writes c and a fused Relu turned c into r, a
// reader of r gets c, because r is no longer written. An input past the end gives an empty name,
// like an omitted one.
std::string Writer::input(const onnx::NodeProto& node, int i) const {
  if (i >= node.input_size()) return "";
  auto it = rename_.find(node.input(i));
  return it == rename_.end() ? node.input(i) : it->second;
}

// Decides from the source node, constants, shapes and options, none of which change once planning
// starts. plan_fusions and run both call it and must get the same answer: an activation is removed
// on the promise that its producer is written as int8.
Writer::Form Writer::form_of(const onnx::NodeProto& node) const {
  if (!node.domain().empty() && node.domain() != "ai.onnx") return Form::kFloat;
  const std::string& op = node.op_type();
  const int n = node.input_size();
  auto float_const = [&](int i, size_t rank) {
    if (i >= n || !is_const(node.input(i))) return false;
    const onnx::TensorProto& t = *inits_.at(node.input(i));
    return t.data_type() == onnx::TensorProto::FLOAT &&
           static_cast<size_t>(t.dims_size()) == rank;
  };
  // The int8 writers treat input 0 as an activation and write output 0 alone, so a constant there,
  // or a second output such as MaxPool's indices, keeps the node float.
  if (n == 0 || is_const(node.input(0)) || node.output_size() != 1) {
    return Form::kFloat;
  }
  if (options_.float_nodes.count(node.output(0))) return Form::kFloat;
  if (op == "Conv") {
    if (!float_const(1, 4)) return Form::kFloat;
    if (n > 2 && !node.input(2).empty() && !float_const(2, 1)) {
      return Form::kFloat;
    }
    return Form::kConv;
  }
  if (op == "Gemm" || op == "MatMul") {
    if (!float_const(1, 2)) return Form::kFloat;
    if (op == "Gemm") {
      if (float_attr(node, "alpha", 1) != 1 || int_attr(node, "transA", 0)) {
        return Form::kFloat;
      }
      if (n > 2 && !node.input(2).empty()) {
        if (!is_const(node.input(2)) || float_attr(node, "beta", 1) != 1 ||
            inits_.at(node.input(2))->data_type() != onnx::TensorProto::FLOAT) {
          return Form::kFloat;
        }
        // The number of output columns comes from B: dims 3 x 4 give 4, or 3 with transB. The dims
        // of C must multiply to that number, so a scalar C, whose product is 1, keeps a Gemm with
        // several columns float.
        const auto b_dims = const_dims(node.input(1));
        const int64_t columns = int_attr(node, "transB", 0) ? b_dims[0] : b_dims[1];
        int64_t c_count = 1;
        for (const int64_t d : const_dims(node.input(2))) c_count *= d;
        if (c_count != columns) return Form::kFloat;
      }
    }
    const std::vector<int64_t>* a = shape_of(node.input(0));
    // MatMul can broadcast over batch dimensions, so the rank must be known to be 2; Gemm's inputs
    // are matrices by definition.
    if (op == "MatMul" && (a == nullptr || a->size() != 2)) return Form::kFloat;
    return Form::kMatMul;
  }
  if (op == "Add" || op == "Mul") {
    if (n != 2 || is_const(node.input(1))) return Form::kFloat;
    const std::vector<int64_t>* a = shape_of(node.input(0));
    const std::vector<int64_t>* b = shape_of(node.input(1));
    // Two unknown dimensions are both -1 and would compare equal although they may differ at run
    // time and broadcast, so a shape with a -1 is refused even when the two match.
    if (a == nullptr || b == nullptr || *a != *b ||
        std::count(a->begin(), a->end(), -1) > 0) {
      return Form::kFloat;
    }
    return op == "Add" ? Form::kAdd : Form::kMul;
  }
  if (op == "Concat") {
    for (const auto& in : node.input()) {
      if (in.empty() || is_const(in)) return Form::kFloat;
    }
    return Form::kConcat;
  }
  if (op == "AveragePool") {
    const std::vector<int64_t>* a = shape_of(node.input(0));
    return a != nullptr && a->size() == 4 && !find_attr(node, "dilations")
               ? Form::kAveragePool
               : Form::kFloat;
  }
  if (op == "GlobalAveragePool") {
    const std::vector<int64_t>* a = shape_of(node.input(0));
    return a != nullptr && a->size() == 4 ? Form::kGlobalAveragePool
                                          : Form::kFloat;
  }
  if (op == "MaxPool") {
    if (const onnx::AttributeProto* d = find_attr(node, "dilations")) {
      for (const int64_t v : d->ints()) {
        if (v != 1) return Form::kFloat;
      }
    }
    return Form::kPassThrough;
  }
  return Form::kFloat;
}

// Finds a Relu or Clip to fold into the node that writes the tensor. It must be the tensor's one
// reader, and neither the tensor nor the activation's output may be a graph output: after fusion
// the unclipped values no longer exist, and the activation's own output name is not written.
std::optional<FusedActivation> Writer::activation_after(
    const std::string& tensor, size_t* node_index) const {
  if (graph_outputs_.count(tensor)) return std::nullopt;
  auto it = consumers_.find(tensor);
  if (it == consumers_.end() || it->second.size() != 1) return std::nullopt;
  const size_t k = it->second[0];
  const onnx::NodeProto& act = graph_.node(static_cast<int>(k));
  if (!act.domain().empty() || act.output_size() != 1) return std::nullopt;
  FusedActivation f;
  f.op_type = act.op_type();
  f.output = act.output(0);
  if (graph_outputs_.count(f.output)) return std::nullopt;
  if (act.op_type() == "Relu") {
    f.lo = 0;
  } else if (act.op_type() == "Clip") {
    // Without a min a Clip has no lower bound. The bounds are attributes before opset 11 and
    // inputs 1 and 2 from then on, so both places are read.
    f.lo = -std::numeric_limits<double>::infinity();
    if (find_attr(act, "min")) f.lo = float_attr(act, "min", 0);
    if (find_attr(act, "max")) f.hi = float_attr(act, "max", 0);
    for (int i = 1; i < act.input_size() && i < 3; ++i) {
      if (act.input(i).empty()) continue;
      if (!is_const(act.input(i))) return std::nullopt;
      const std::vector<double> v = const_values(act.input(i));
      if (v.size() != 1) return std::nullopt;
      (i == 1 ? f.lo : f.hi) = v[0];
    }
    // Bounds such as 1 to 6 leave out zero, and the Clip then stays a float node. Written as a
    // negation, the test also refuses a NaN bound.
    if (!(f.lo <= 0 && f.hi >= 0)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  *node_index = k;
  return f;
}

// Settles the fusions before a node is written, because writing a producer already needs the range
// of its activation's output. A chain of Conv, batch norm and Relu is taken whole: out moves from
// the convolution's output to the norm's, and the activation is looked for behind that.
void Writer::plan_fusions() {
  for (int i = 0; i < graph_.node_size(); ++i) {
    const size_t index = static_cast<size_t>(i);
    if (removed_[index]) continue;
    const onnx::NodeProto& node = graph_.node(i);
    const Form form = form_of(node);
    if (form != Form::kConv && form != Form::kMatMul && form != Form::kAdd &&
        form != Form::kMul) {
      continue;
    }
    std::string out = node.output(0);
    if (form == Form::kConv && !graph_outputs_.count(out)) {
      auto it = consumers_.find(out);
      // The norm must be the convolution's sole reader, since another one would see normalised
      // values in place of the raw ones. Its scale, bias, mean and variance must be constants to
      // be merged into the weights.
      if (it != consumers_.end() && it->second.size() == 1) {
        const size_t k = it->second[0];
        const onnx::NodeProto& bn = graph_.node(static_cast<int>(k));
        bool foldable = bn.op_type() == "BatchNormalization" &&
                        bn.domain().empty() && bn.output_size() == 1 &&
                        bn.input_size() == 5 && bn.input(0) == out;
        for (int j = 1; foldable && j < 5; ++j) {
          foldable = is_const(bn.input(j));
        }
        if (foldable) {
          folded_bn_[index] = k;
          removed_[k] = true;
          out = bn.output(0);
        }
      }
    }
    size_t act_index = 0;
    if (auto act = activation_after(out, &act_index)) {
      removed_[act_index] = true;
      rename_[act->output] = out;
      activation_[index] = *act;
    }
  }
}

std::string Writer::new_name(const std::string& name) {
  // taken_ holds the source names and those made so far, so a model that has its own tensor
  // x_scale beside a quantised x ends in an error instead of a graph with two tensors of one name.
  if (!taken_.insert(name).second) {
    throw Error("the int8 graph needs the name '" + name +
                "', which the model already uses");
  }
  return name;
}

void Writer::add_init(onnx::TensorProto tensor) {
  new_name(tensor.name());
  *out_->add_initializer() = std::move(tensor);
}

onnx::TensorProto Writer::activation_tensor(
    const std::string& name, const std::vector<int64_t>& dims,
    const std::vector<int8_t>& values) const {
  std::vector<uint8_t> shifted(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    // Values and zero point both move up by 128, so the scale and the real values stay the same:
    // -128 becomes 0, 0 becomes 128 and 127 becomes 255.
    shifted[i] = static_cast<uint8_t>(values[i] + 128);
  }
  return make_uint8_tensor(name, dims, shifted);
}

void Writer::add_params(const std::string& tensor, QuantParams p) {
  add_init(make_float_tensor(scale_name(tensor), {}, {p.scale}));
  add_init(activation_tensor(zero_point_name(tensor), {}, {p.zero_point}));
}

onnx::NodeProto* Writer::add_node(const std::string& op,
                                  const std::string& name,
                                  std::vector<std::string> inputs,
                                  const std::string& output) {
  onnx::NodeProto* node = out_->add_node();
  node->set_op_type(op);
  if (!name.empty()) node->set_name(name);
  for (const std::string& in : inputs) node->add_input(in);
  node->add_output(output);
  return node;
}

Range Writer::range_of(const std::string& tensor) const {
  const std::optional<Range> r = ranges_(tensor);
  if (!r) {
    throw Error("no calibration range for tensor '" + tensor + "'");
  }
  return *r;
}

// Marks the tensor as available in int8 from here on. The caller reserves the name X_quantized and
// adds the node that writes it; this adds the scale and zero point.
QuantParams Writer::record_int8(QuantizedTensor q) {
  q.params = asymmetric_params(q.range);
  add_params(q.name, q.params);
  int8_[q.name] = q.params;
  int8_range_[q.name] = q.range;
  result_.tensors.push_back(q);
  return q.params;
}

QuantParams Writer::quantize_output(const std::string& tensor,
                                    size_t node_index) {
  QuantizedTensor q;
  q.name = tensor;
  auto act = activation_.find(node_index);
  if (act != activation_.end()) q.activation = act->second;
  // With a fused activation the tensor keeps the producer's name but takes the range found after
  // the activation. Results outside it saturate in the int8 operator, which does the clipping of
  // the removed node: with a range of 0 to 6, a result of -2 ends at the low end, 0.
  q.range = range_of(q.activation ? q.activation->output : tensor);
  new_name(quantized_name(tensor));
  return record_int8(std::move(q));
}

QuantParams Writer::ensure_int8(const std::string& tensor) {
  auto it = int8_.find(tensor);
  // A tensor gets at most one QuantizeLinear, however many int8 nodes read it. One not yet in
  // int8_ must already exist as float, from a graph input or an earlier float node, and needs a
  // calibration range, or range_of throws.
  if (it != int8_.end()) return it->second;
  const QuantParams params =
      record_int8({.name = tensor, .range = range_of(tensor)});
  add_node("QuantizeLinear", "",
           {tensor, scale_name(tensor), zero_point_name(tensor)},
           new_name(quantized_name(tensor)));
  return params;
}

void Writer::ensure_float(const std::string& tensor) {
  if (float_.count(tensor) || is_const(tensor)) return;
  // The output takes the tensor's source name, so float readers and graph outputs find it
  // unchanged. That name is already in taken_, which is why new_name, which would throw, is not
  // called for it.
  add_node("DequantizeLinear", "",
           {quantized_name(tensor), scale_name(tensor),
            zero_point_name(tensor)},
           tensor);
  float_.insert(tensor);
}

void Writer::write_conv(const onnx::NodeProto& node, size_t index) {
  const std::string x = input(node, 0);
  const QuantParams px = ensure_int8(x);
  std::vector<double> w = const_values(node.input(1));
  const std::vector<int64_t> w_dims = const_dims(node.input(1));
  const size_t channels = static_cast<size_t>(w_dims[0]);
  // Weights are row-major with the output channel outermost, so a channel is one contiguous run:
  // in 8 x 3 x 3 x 3 it has 27 values, and element 30 belongs to channel 1. Zero channels give 0
  // instead of a division by zero.
  const size_t per_channel = channels ? w.size() / channels : 0;
  std::vector<double> b(channels, 0.0);
  if (node.input_size() > 2 && !node.input(2).empty()) {
    b = const_values(node.input(2));
    if (b.size() != channels) {
      throw Error(describe(node) + ": bias has " + std::to_string(b.size()) +
                  " values for " + std::to_string(channels) + " channels");
    }
  }
  std::string y = node.output(0);
  auto bn = folded_bn_.find(index);
  if (bn != folded_bn_.end()) {
    const onnx::NodeProto& norm = graph_.node(static_cast<int>(bn->second));
    const double eps = float_attr(norm, "epsilon", 1e-5);
    const std::vector<double> gamma = const_values(norm.input(1));
    const std::vector<double> beta = const_values(norm.input(2));
    const std::vector<double> mean = const_values(norm.input(3));
    const std::vector<double> var = const_values(norm.input(4));
    if (gamma.size() != channels || beta.size() != channels ||
        mean.size() != channels || var.size() != channels) {
      throw Error(describe(norm) + " does not match the " +
                  std::to_string(channels) + " channels of " + describe(node));
    }
    for (size_t c = 0; c < channels; ++c) {
      // The norm computes (v - mean) * f + beta, so on w * x + b it scales the weights by f and
      // turns the bias into (b - mean) * f + beta. With f = 1.5, b = 1, mean = 0.5 and beta = 0.25
      // the new bias is 1.0. Folding comes before quantising, so that the weight scales fit the
      // folded values.
      const double f = gamma[c] / std::sqrt(var[c] + eps);
      for (size_t k = 0; k < per_channel; ++k) w[c * per_channel + k] *= f;
      b[c] = (b[c] - mean[c]) * f + beta[c];
    }
    y = norm.output(0);
  }
  quantize_output(y, index);
  const QuantizedWeights qw =
      options_.per_channel
          ? quantize_weights(w, channels, options_.weight_max,
                             [&](size_t i) { return i / per_channel; })
          : quantize_weights(w, 1, options_.weight_max,
                             [](size_t) { return size_t{0}; });
  const std::vector<int64_t> s_dims =
      options_.per_channel ? std::vector<int64_t>{w_dims[0]}
                           : std::vector<int64_t>{};
  // Named after the output y and not after the source weight, because two nodes may share one
  // weight tensor; each then gets its own copy without a name clash.
  const std::string wn = y + "_weight";
  add_init(make_int8_tensor(quantized_name(wn), w_dims, qw.values));
  add_init(make_float_tensor(scale_name(wn), s_dims, qw.scales));
  add_init(make_int8_tensor(zero_point_name(wn), s_dims,
                            std::vector<int8_t>(qw.scales.size(), 0)));
  std::vector<int32_t> qb(channels);
  for (size_t c = 0; c < channels; ++c) {
    // QLinearConv takes the int32 bias without a scale of its own: it is fixed to input scale
    // times weight scale, with zero point 0. Scales 0.05 and 0.02 give 0.001, and a bias of 0.3
    // becomes 300. The clamp below must precede the cast, as casting a double outside int32 is
    // undefined.
    const double s = static_cast<double>(px.scale) *
                     qw.scales[options_.per_channel ? c : 0];
    qb[c] = static_cast<int32_t>(
        std::clamp(std::nearbyint(b[c] / s), double{INT32_MIN}, double{INT32_MAX}));
  }
  const std::string bias = quantized_name(y + "_bias");
  add_init(make_int32_tensor(bias, {w_dims[0]}, qb));
  onnx::NodeProto* q = add_node(
      "QLinearConv", node.name(),
      {quantized_name(x), scale_name(x), zero_point_name(x), quantized_name(wn),
       scale_name(wn), zero_point_name(wn), scale_name(y), zero_point_name(y),
       bias},
      quantized_name(y));
  for (const auto& a : node.attribute()) *q->add_attribute() = a;
}

void Writer::write_matmul(const onnx::NodeProto& node, size_t index) {
  const std::string a = input(node, 0);
  ensure_int8(a);
  const std::vector<double> w = const_values(node.input(1));
  const std::vector<int64_t> w_dims = const_dims(node.input(1));
  const bool trans_b = node.op_type() == "Gemm" && int_attr(node, "transB", 0);
  const size_t rows = static_cast<size_t>(trans_b ? w_dims[1] : w_dims[0]);
  const size_t columns = static_cast<size_t>(trans_b ? w_dims[0] : w_dims[1]);
  // QLinearMatMul takes B as K x N with scales per column N.
  std::vector<double> kn(rows * columns);
  for (size_t k = 0; k < rows; ++k) {
    for (size_t n = 0; n < columns; ++n) {
      // With transB the source is N x K, so element (k, n) sits at n * rows + k: for K = 3 and N =
      // 2, w[4] moves to kn[3], where k = 1 and n = 1. The column of kn[i] is then i % columns,
      // which picks the scale below.
      kn[k * columns + n] = trans_b ? w[n * rows + k] : w[k * columns + n];
    }
  }
  const QuantizedWeights qw =
      options_.per_channel
          ? quantize_weights(kn, columns, options_.weight_max,
                             [&](size_t i) { return i % columns; })
          : quantize_weights(kn, 1, options_.weight_max,
                             [](size_t) { return size_t{0}; });
  std::vector<double> c;
  if (node.op_type() == "Gemm" && node.input_size() > 2 &&
      !node.input(2).empty()) {
    c = const_values(node.input(2));
  }
  // A bias of zeros counts as none, which spares the extra QLinearAdd and its second rounding.
  const bool has_bias =
      std::any_of(c.begin(), c.end(), [](double v) { return v != 0; });
  Range c_range;  // the bias' lowest and highest value
  if (has_bias) {
    const auto [lo, hi] = std::ranges::minmax(c);
    c_range = {lo, hi};
  }
  const std::string y = node.output(0);
  auto act = activation_.find(index);
  const Range y_range =
      range_of(act != activation_.end() ? act->second.output : y);
  // Without a bias the product is the output; with one, the product's
  // range is the output's shifted by the bias' extremes.
  std::string product = y;
  if (has_bias) {
    product = y + "_matmul";
    // Output 0 to 6 with biases from -1 to 2 gives a product range of -2 to 7, wide enough for
    // each column. A product cut off at -2 still gives at most 0 after the largest bias, 2, so it
    // ends at the output's low end just as the uncut one would.
    const Range r{y_range.lo - c_range.hi, y_range.hi - c_range.lo};
    const QuantParams p = asymmetric_params(r);
    // The product gets a name and parameters but no entry in int8_ or in the result's tensors,
    // because the QLinearAdd below is its one reader.
    new_name(quantized_name(product));
    add_params(product, p);
  } else {
    quantize_output(y, index);
  }
  const std::vector<int64_t> s_dims =
      options_.per_channel ? std::vector<int64_t>{static_cast<int64_t>(columns)}
                           : std::vector<int64_t>{};
  const std::string wn = y + "_weight";
  add_init(make_int8_tensor(quantized_name(wn),
                            {static_cast<int64_t>(rows),
                             static_cast<int64_t>(columns)},
                            qw.values));
  add_init(make_float_tensor(scale_name(wn), s_dims, qw.scales));
  add_init(make_int8_tensor(zero_point_name(wn), s_dims,
                            std::vector<int8_t>(qw.scales.size(), 0)));
  add_node("QLinearMatMul", node.name(),
           {quantized_name(a), scale_name(a), zero_point_name(a),
            quantized_name(wn), scale_name(wn), zero_point_name(wn),
            scale_name(product), zero_point_name(product)},
           quantized_name(product));
  if (!has_bias) return;
  quantize_output(y, index);
  const std::string bn = y + "_bias";
  // The bias is stored like an activation, as uint8 with its own scale and zero point, because
  // QLinearAdd takes two tensors of one type. Its values, one per column, broadcast over the
  // product's rows.
  const QuantParams pc = asymmetric_params(c_range);
  std::vector<int8_t> qc(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    qc[i] = static_cast<int8_t>(std::clamp(
        std::nearbyint(c[i] / pc.scale) + pc.zero_point, -128.0, 127.0));
  }
  add_init(activation_tensor(quantized_name(bn),
                             {static_cast<int64_t>(c.size())}, qc));
  add_params(bn, pc);
  add_node("QLinearAdd", "",
           {quantized_name(product), scale_name(product),
            zero_point_name(product), quantized_name(bn), scale_name(bn),
            zero_point_name(bn), scale_name(y), zero_point_name(y)},
           quantized_name(y))
      ->set_domain(kMsDomain);
}

void Writer::write_binary(const onnx::NodeProto& node, size_t index) {
  const std::string a = input(node, 0);
  const std::string b = input(node, 1);
  ensure_int8(a);
  ensure_int8(b);
  const std::string y = node.output(0);
  quantize_output(y, index);
  add_node("QLinear" + node.op_type(), node.name(),
           {quantized_name(a), scale_name(a), zero_point_name(a),
            quantized_name(b), scale_name(b), zero_point_name(b),
            scale_name(y), zero_point_name(y)},
           quantized_name(y))
      ->set_domain(kMsDomain);
}

// Each input is requantised to the output's scale and zero point.
void Writer::write_concat(const onnx::NodeProto& node, size_t index) {
  std::vector<std::string> inputs;
  for (int i = 0; i < node.input_size(); ++i) inputs.push_back(input(node, i));
  for (const std::string& x : inputs) ensure_int8(x);
  const std::string y = node.output(0);
  quantize_output(y, index);
  // QLinearConcat wants the output's scale and zero point first, then tensor, scale and zero point
  // for each input in order.
  std::vector<std::string> q_inputs = {scale_name(y), zero_point_name(y)};
  for (const std::string& x : inputs) {
    q_inputs.insert(q_inputs.end(),
                    {quantized_name(x), scale_name(x), zero_point_name(x)});
  }
  onnx::NodeProto* q =
      add_node("QLinearConcat", node.name(), q_inputs, quantized_name(y));
  q->set_domain(kMsDomain);
  for (const auto& a : node.attribute()) *q->add_attribute() = a;
}

// AveragePool and GlobalAveragePool: the int32 sum of each window,
// requantised to the output.
void Writer::write_pool(const onnx::NodeProto& node, size_t index) {
  const std::string x = input(node, 0);
  ensure_int8(x);
  const std::string y = node.output(0);
  quantize_output(y, index);
  onnx::NodeProto* q = add_node(
      "QLinear" + node.op_type(), node.name(),
      {quantized_name(x), scale_name(x), zero_point_name(x), scale_name(y),
       zero_point_name(y)},
      quantized_name(y));
  q->set_domain(kMsDomain);
  for (const auto& a : node.attribute()) *q->add_attribute() = a;
  set_int_attr(q, "channels_last", 0);
}

// The output shares the input's scale and zero point: the operator moves
// or picks int8 values without rescaling them.
void Writer::write_pass_through(const onnx::NodeProto& node) {
  const std::string x = input(node, 0);
  const std::string y = node.output(0);
  const QuantParams p = int8_.at(x);
  new_name(quantized_name(y));
  // The shared scale and zero point are written again under y's names, since readers of y build
  // those names from y alone.
  add_params(y, p);
  onnx::NodeProto* q = out_->add_node();
  *q = node;
  q->set_input(0, quantized_name(x));
  q->set_output(0, quantized_name(y));
  int8_[y] = p;
  int8_range_[y] = int8_range_.at(x);
  result_.tensors.push_back({y, int8_range_.at(x), p, std::nullopt});
}

void Writer::write_float(const onnx::NodeProto& node) {
  onnx::NodeProto copy = node;
  for (int i = 0; i < copy.input_size(); ++i) {
    if (copy.input(i).empty()) continue;
    // Renaming comes before ensure_float: after a fusion the producer's tensor is the one with an
    // int8 form, and under the activation's old name there would be nothing to dequantise.
    copy.set_input(i, input(node, i));
    ensure_float(copy.input(i));
  }
  for (const auto& out : copy.output()) float_.insert(out);
  *out_->add_node() = std::move(copy);
  result_.float_ops.push_back(node.op_type());
}

Int8Graph Writer::run() {
  // The order matters: plan_fusions calls form_of, which needs the constants from index and the
  // shapes from infer_shapes.
  index();
  infer_shapes();
  plan_fusions();
  result_.model.set_ir_version(model_.ir_version());
  result_.model.set_producer_name("zorv");
  result_.model.set_model_version(model_.model_version());
  bool has_ms = false;
  for (const auto& o : model_.opset_import()) {
    *result_.model.add_opset_import() = o;
    has_ms = has_ms || o.domain() == kMsDomain;
  }
  if (!has_ms) {
    onnx::OperatorSetIdProto* ms = result_.model.add_opset_import();
    ms->set_domain(kMsDomain);
    ms->set_version(1);
  }
  out_ = result_.model.mutable_graph();
  out_->set_name(graph_.name());

  for (int i = 0; i < graph_.node_size(); ++i) {
    const size_t index = static_cast<size_t>(i);
    if (removed_[index]) continue;
    const onnx::NodeProto& node = graph_.node(i);
    const Form form = form_of(node);
    switch (form) {
      case Form::kConv: write_conv(node, index); break;
      case Form::kMatMul: write_matmul(node, index); break;
      case Form::kAdd:
      case Form::kMul: write_binary(node, index); break;
      case Form::kConcat: write_concat(node, index); break;
      case Form::kAveragePool:
      case Form::kGlobalAveragePool: write_pool(node, index); break;
      case Form::kPassThrough:
        // A MaxPool on a float tensor stays float, so no QuantizeLinear is added just for it. The
        // break leads to the int8 count after the switch, which the continue below skips.
        if (int8_.count(input(node, 0))) {
          write_pass_through(node);
          break;
        }
        write_float(node);
        continue;
      case Form::kFloat:
        write_float(node);
        continue;
    }
    ++result_.int8_nodes;
  }
  if (result_.int8_nodes == 0) {
    std::string ops;
    std::set<std::string> seen;
    for (const std::string& op : result_.float_ops) {
      if (seen.insert(op).second) ops += (ops.empty() ? " " : ", ") + op;
    }
    throw Error("no operator of the model has an int8 form (operators:" +
                ops + ")");
  }
  // A graph output held only in int8 gets its DequantizeLinear here, under its own name, to match
  // the output declarations copied from the source below.
  for (const auto& v : graph_.output()) ensure_float(v.name());

  // Keep the source's constants that float nodes still read.
  std::set<std::string> used;
  // Read from the finished nodes, so source weights that were replaced by int8 copies and have no
  // float reader drop out.
  for (const auto& node : out_->node()) {
    for (const auto& in : node.input()) used.insert(in);
  }
  for (const auto& t : graph_.initializer()) {
    if (used.count(t.name())) *out_->add_initializer() = t;
  }
  for (const auto& [name, t] : constant_nodes_) {
    if (!used.count(name)) continue;
    onnx::TensorProto* init = out_->add_initializer();
    *init = *t;
    // The tensor inside a Constant node may be unnamed or named differently; readers know it by
    // the node's output name.
    init->set_name(name);
  }
  for (const auto& v : graph_.input()) {
    // An initialiser that is also listed as an input goes from both lists when unread; left here
    // alone, it would become an input the caller has to supply.
    if (!is_const(v.name()) || used.count(v.name())) *out_->add_input() = v;
  }
  for (const auto& v : graph_.output()) *out_->add_output() = v;
  return std::move(result_);
}

}  // namespace

Int8Graph write_int8_graph(const onnx::ModelProto& model,
                           const RangeLookup& ranges,
                           const Int8GraphOptions& options) {
  return Writer(model, ranges, options).run();
}

}  // namespace zorv::quant
