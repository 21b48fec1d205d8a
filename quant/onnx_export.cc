/*
 * Turns a stored model into the bytes of an ONNX file: either the float model with its external
 * data pulled in, or its int8 graph, with the activations moved to the requested 8-bit type and,
 * on request, rewritten in QDQ form. The type change comes first, then QdqWriter walks the nodes
 * once in graph order. Each operator it converts records its output's scale and zero point by
 * tensor name, and later readers look them up there, so a tensor's writer must come before its
 * readers. Operators outside the default domain that it cannot convert end in an Error.
 */
#include "quant/onnx_export.h"

#include <map>
#include <set>

#include "common/error.h"
#include "quant/onnx_attributes.h"
#include "quant/onnx_tensors.h"
#include "runtime/onnx_external_data.h"

namespace zorv::quant {

namespace {

constexpr const char* kMsDomain = "com.microsoft";

// An unnamed node is known by its first output, so it must have one.
std::string describe(const onnx::NodeProto& node) {
  return node.op_type() + " '" +
         (node.name().empty() ? node.output(0) : node.name()) + "'";
}

// Float scales and int32 biases fall outside, so a change of activation type leaves them alone.
bool is_8bit(const onnx::TensorProto& t) {
  return t.data_type() == onnx::TensorProto::INT8 ||
         t.data_type() == onnx::TensorProto::UINT8;
}

// The weight inputs (values and zero point) of the operators that have one.
bool is_weight_slot(const onnx::NodeProto& node, int input) {
  // Both operators hold the weight at 3 and its zero point at 5; input 4 between them is the float
  // scale, which is never retyped.
  return (node.op_type() == "QLinearConv" || node.op_type() == "QLinearMatMul") &&
         (input == 3 || input == 5);
}

// `t` with its 8-bit values shifted into `type`.
void retype(onnx::TensorProto& t, ActivationType type) {
  const auto want = type == ActivationType::kUInt8 ? onnx::TensorProto::UINT8
                                                   : onnx::TensorProto::INT8;
  if (t.data_type() == want) return;
  const std::vector<double> values = tensor_values(t);
  const std::vector<int64_t> dims(t.dims().begin(), t.dims().end());
  if (want == onnx::TensorProto::UINT8) {
    std::vector<uint8_t> v(values.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // Values and zero points move by the same 128, so the real value (q - zero_point) * scale
      // stays put: at scale 0.5, q 10 with zero point -3 gives 6.5, and so does 138 with 125. The
      // range -128..127 lands exactly on 0..255.
      v[i] = static_cast<uint8_t>(static_cast<int>(values[i]) + 128);
    }
    t = make_uint8_tensor(t.name(), dims, v);
  } else {
    std::vector<int8_t> v(values.size());
    for (size_t i = 0; i < v.size(); ++i) {
      // The inverse shift: 0 becomes -128 and 255 becomes 127.
      v[i] = static_cast<int8_t>(static_cast<int>(values[i]) - 128);
    }
    t = make_int8_tensor(t.name(), dims, v);
  }
}

// The default domain may be written empty or as "ai.onnx". A model that imports neither gives 0,
// which fails the opset check in run().
int64_t default_opset(const onnx::ModelProto& model) {
  for (const auto& o : model.opset_import()) {
    if (o.domain().empty() || o.domain() == "ai.onnx") return o.version();
  }
  return 0;
}

// Good for one run(): it fills the name tables and sets out_, which the other methods need. It
// holds references to the input graph, which must outlive it.
class QdqWriter {
 public:
  explicit QdqWriter(const onnx::ModelProto& graph)
      : in_(graph), graph_(graph.graph()) {}

  onnx::ModelProto run();

 private:
  // A quantised tensor's scale and zero point, by name.
  struct Params {
    std::string scale;
    std::string zero_point;
  };

  std::string unique(const std::string& name);
  const onnx::TensorProto& init(const onnx::NodeProto& node,
                                const std::string& name) const;
  onnx::NodeProto* add(const std::string& op, std::vector<std::string> inputs,
                       const std::string& output);
  // The float value of 8-bit activation `q`: a DequantizeLinear of its own
  // for each reader, so that each pattern of DequantizeLinear, operator and
  // QuantizeLinear reads its inputs alone, as runtimes that fuse the
  // pattern into an integer operator need.
  std::string dequantized(const std::string& q);
  // DequantizeLinear of a constant weight, per channel along `axis` when its
  // scale has more than one value.
  std::string dequantized_weight(const onnx::NodeProto& node, int input,
                                 int64_t axis);
  std::string dequantized_bias(const onnx::NodeProto& node);
  // The float operator `op` on `inputs`, quantised to `node`'s output with
  // the scale and zero point `out`.
  onnx::NodeProto* float_op(const onnx::NodeProto& node, const std::string& op,
                            std::vector<std::string> inputs, Params out);
  void convert(const onnx::NodeProto& node);

  const onnx::ModelProto& in_;
  const onnx::GraphProto& graph_;
  // Points into the input graph, not the output, so initialisers added for bias scales cannot
  // disturb it.
  std::map<std::string, const onnx::TensorProto*> inits_;
  // Every tensor name in use, from the input graph or made here; unique() adds to it.
  std::set<std::string> taken_;
  std::map<std::string, Params> params_;  // 8-bit activations
  // Points into the model that run() builds on its stack, so it is of use only during run().
  onnx::GraphProto* out_ = nullptr;
  bool needs_opset_13_ = false;
};

std::string QdqWriter::unique(const std::string& name) {
  std::string n = name;
  // The insert both tests a name and reserves it. With "x" and "x_1" taken, "x" gives "x_2".
  for (int k = 1; !taken_.insert(n).second; ++k) {
    n = name + "_" + std::to_string(k);
  }
  return n;
}

const onnx::TensorProto& QdqWriter::init(const onnx::NodeProto& node,
                                         const std::string& name) const {
  auto it = inits_.find(name);
  if (it == inits_.end()) {
    throw Error(describe(node) + ": '" + name +
                "' is not a constant of the graph; its QDQ form needs one");
  }
  return *it->second;
}

onnx::NodeProto* QdqWriter::add(const std::string& op,
                                 std::vector<std::string> inputs,
                                 const std::string& output) {
  onnx::NodeProto* n = out_->add_node();
  n->set_op_type(op);
  for (const std::string& i : inputs) n->add_input(i);
  n->add_output(output);
  return n;
}

std::string QdqWriter::dequantized(const std::string& q) {
  auto it = params_.find(q);
  // params_ fills up as nodes are converted, so this also fires when a reader comes before its
  // writer.
  if (it == params_.end()) {
    throw Error("'" + q + "' is read as an 8-bit activation, but no "
                "QuantizeLinear or quantised operator writes it");
  }
  const std::string f = unique(q + "_dequantized");
  add("DequantizeLinear", {q, it->second.scale, it->second.zero_point}, f);
  return f;
}

std::string QdqWriter::dequantized_weight(const onnx::NodeProto& node,
                                          int input, int64_t axis) {
  const std::string& w = node.input(input);
  // The scale must be a constant, since its number of values decides between per-tensor and
  // per-channel form. The zero point follows it, at input + 2.
  const onnx::TensorProto& scale = init(node, node.input(input + 1));
  const std::string f = unique(w + "_dequantized");
  onnx::NodeProto* dq =
      add("DequantizeLinear", {w, node.input(input + 1), node.input(input + 2)}, f);
  if (tensor_values(scale).size() > 1) {
    // DequantizeLinear has an axis only from opset 13; run() checks the opset once all nodes are
    // converted.
    set_int_attr(dq, "axis", axis);
    needs_opset_13_ = true;
  }
  return f;
}

std::string QdqWriter::dequantized_bias(const onnx::NodeProto& node) {
  const std::string& b = node.input(8);
  // An integer convolution adds its int32 bias to sums of x * w products, so the bias has scale
  // x_scale * w_scale and zero point 0. QLinearConv does not store that scale, so it is worked out
  // here.
  const std::vector<double> xs = tensor_values(init(node, node.input(1)));
  const std::vector<double> ws = tensor_values(init(node, node.input(4)));
  if (xs.size() != 1) {
    throw Error(describe(node) + ": x_scale holds " +
                std::to_string(xs.size()) + " values, not one");
  }
  std::vector<float> scales;
  for (const double w : ws) {
    // One scale per weight scale: x_scale 0.5 with weight scales 0.25 and 0.5 gives 0.125 and
    // 0.25.
    scales.push_back(static_cast<float>(xs[0]) * static_cast<float>(w));
  }
  // A single scale is written as a scalar with no dimensions, the per-tensor form; several make a
  // vector, one per output channel.
  const std::vector<int64_t> dims =
      scales.size() > 1 ? std::vector<int64_t>{static_cast<int64_t>(scales.size())}
                        : std::vector<int64_t>{};
  const std::string scale = unique(b + "_scale");
  const std::string zero = unique(b + "_zero_point");
  *out_->add_initializer() = make_float_tensor(scale, dims, scales);
  *out_->add_initializer() =
      make_int32_tensor(zero, dims, std::vector<int32_t>(scales.size(), 0));
  const std::string f = unique(b + "_dequantized");
  onnx::NodeProto* dq = add("DequantizeLinear", {b, scale, zero}, f);
  if (scales.size() > 1) {
    set_int_attr(dq, "axis", 0);
    needs_opset_13_ = true;
  }
  return f;
}

onnx::NodeProto* QdqWriter::float_op(const onnx::NodeProto& node,
                                     const std::string& op,
                                     std::vector<std::string> inputs,
                                     Params out) {
  const std::string& y = node.output(0);
  std::string f = y;
  // 10 is the length of "_quantized": "r1_quantized" gives the float tensor "r1", or "r1_1" when
  // "r1" is taken. Without the suffix, "_float" is added, because y itself still names the 8-bit
  // tensor.
  if (f.ends_with("_quantized")) f.resize(f.size() - 10);
  f = unique(f == y ? y + "_float" : f);
  onnx::NodeProto* n = add(op, std::move(inputs), f);
  if (!node.name().empty()) n->set_name(node.name());
  // The 8-bit result keeps the name y, so its readers and the graph's outputs need no renaming.
  add("QuantizeLinear", {f, out.scale, out.zero_point}, y);
  params_[y] = std::move(out);
  // Returns the operator, not the QuantizeLinear after it, so that the caller can put the
  // attributes on it. Protobuf keeps the pointer good while further nodes are added.
  return n;
}

void QdqWriter::convert(const onnx::NodeProto& node) {
  const std::string& op = node.op_type();
  const bool ms = node.domain() == kMsDomain;
  const bool onnx_domain = node.domain().empty() || node.domain() == "ai.onnx";
  // An empty `skip` copies every attribute, as none has an empty name.
  auto attrs_except = [&](onnx::NodeProto* to, std::string_view skip) {
    for (const auto& a : node.attribute()) {
      if (a.name() != skip) *to->add_attribute() = a;
    }
  };
  if (onnx_domain && op == "QuantizeLinear") {
    *out_->add_node() = node;
    // The node stays as it is; only its scale and zero point are noted for the readers. Input 2
    // must be there.
    params_[node.output(0)] = {node.input(1), node.input(2)};
  } else if (onnx_domain && op == "QLinearConv") {
    // QLinearConv's inputs are x, w and y, the first two each with scale and zero point, y as
    // scale and zero point only (6 and 7), then the optional bias at 8. Weight axis 0 is the
    // output channel.
    std::vector<std::string> in = {dequantized(node.input(0)),
                                   dequantized_weight(node, 3, 0)};
    if (node.input_size() > 8 && !node.input(8).empty()) {
      in.push_back(dequantized_bias(node));
    }
    attrs_except(float_op(node, "Conv", in, {node.input(6), node.input(7)}),
                 "");
  } else if (onnx_domain && op == "QLinearMatMul") {
    // Axis 1 is the column of a two-dimensional weight, so each output column may have its own
    // scale.
    float_op(node, "MatMul",
             {dequantized(node.input(0)), dequantized_weight(node, 3, 1)},
             {node.input(6), node.input(7)});
  } else if (ms && (op == "QLinearAdd" || op == "QLinearMul")) {
    // The second operand may be an 8-bit constant (a matrix product's bias).
    const std::string& b = node.input(3);
    // No node writes a constant, so its parameters are recorded here, or dequantized() would
    // refuse it. An operand that is not constant already has its entry from its writer.
    if (inits_.count(b)) params_[b] = {node.input(4), node.input(5)};
    float_op(node, op == "QLinearAdd" ? "Add" : "Mul",
             {dequantized(node.input(0)), dequantized(b)},
             {node.input(6), node.input(7)});
  } else if (ms && (op == "QLinearGlobalAveragePool" ||
                    op == "QLinearAveragePool")) {
    // The standard pooling operators take channels-first data only, so the flag is refused when
    // set and dropped when 0.
    if (const onnx::AttributeProto* a = find_attr(node, "channels_last");
        a != nullptr && a->i() != 0) {
      throw Error(describe(node) + ": channels_last 1 has no QDQ form here");
    }
    // Cutting the 7 letters of "QLinear" leaves the standard operator's name, AveragePool or
    // GlobalAveragePool.
    attrs_except(float_op(node, op.substr(7), {dequantized(node.input(0))},
                          {node.input(3), node.input(4)}),
                 "channels_last");
  } else if (ms && op == "QLinearConcat") {
    std::vector<std::string> in;
    // Inputs 0 and 1 are the output's scale and zero point; from 2 on come triples of tensor,
    // scale and zero point. With 8 inputs, i takes 2 and 5: two operands. Recording each triple
    // lets constant operands through too.
    for (int i = 2; i + 2 < node.input_size(); i += 3) {
      params_[node.input(i)] = {node.input(i + 1), node.input(i + 2)};
      in.push_back(dequantized(node.input(i)));
    }
    attrs_except(
        float_op(node, "Concat", in, {node.input(0), node.input(1)}), "");
  } else if (onnx_domain && op == "MaxPool" && params_.count(node.input(0))) {
    // Runs on the integers: the output keeps the input's parameters.
    onnx::NodeProto* n = float_op(node, "MaxPool", {dequantized(node.input(0))},
                                  params_.at(node.input(0)));
    attrs_except(n, "");
  } else if (ms || !onnx_domain) {
    throw Error(describe(node) + " (domain " + node.domain() +
                ") has no QDQ form here");
  } else {
    *out_->add_node() = node;
  }
}

onnx::ModelProto QdqWriter::run() {
  // All names must be in taken_ before the first node is converted, or a new tensor could take the
  // name of one that appears later in the graph.
  for (const auto& t : graph_.initializer()) {
    inits_[t.name()] = &t;
    taken_.insert(t.name());
  }
  for (const auto& v : graph_.input()) taken_.insert(v.name());
  for (const auto& n : graph_.node()) {
    for (const auto& o : n.output()) taken_.insert(o);
  }
  onnx::ModelProto model;
  model.set_ir_version(in_.ir_version());
  model.set_producer_name("zorv");
  model.set_model_version(in_.model_version());
  for (const auto& o : in_.opset_import()) {
    // No com.microsoft operator survives the conversion, so its import is dropped.
    if (o.domain() != kMsDomain) *model.add_opset_import() = o;
  }
  out_ = model.mutable_graph();
  out_->set_name(graph_.name());
  *out_->mutable_input() = graph_.input();
  *out_->mutable_output() = graph_.output();
  *out_->mutable_initializer() = graph_.initializer();
  for (const auto& node : graph_.node()) convert(node);
  // Checked after the nodes, because only converting them shows whether a per-channel scale
  // occurs.
  if (needs_opset_13_ && default_opset(model) < 13) {
    throw Error("per-channel weight scales need opset 13 in QDQ form; this "
                "model is opset " + std::to_string(default_opset(model)) +
                " (quantise per tensor, or export the QOperator form)");
  }
  return model;
}

}  // namespace

onnx::ModelProto with_activation_type(onnx::ModelProto graph,
                                      ActivationType type) {
  // Weights keep their type. The other 8-bit initialisers, such as activation zero points and
  // constant operands, move together, which keeps every operator's inputs consistent.
  std::set<std::string> weights;
  for (const auto& node : graph.graph().node()) {
    for (int i = 0; i < node.input_size(); ++i) {
      if (is_weight_slot(node, i)) weights.insert(node.input(i));
    }
  }
  for (auto& t : *graph.mutable_graph()->mutable_initializer()) {
    if (is_8bit(t) && !weights.count(t.name())) retype(t, type);
  }
  return graph;
}

onnx::ModelProto qdq_from_int8_graph(const onnx::ModelProto& graph) {
  return QdqWriter(graph).run();
}

std::string export_onnx(const model_file::ModelSource& model,
                        const ExportOptions& options) {
  const model_file::Header& header = model.header();
  if (!model_file::holds_onnx(header)) {
    throw Error("only ONNX models export to ONNX; this one is " +
                header.framework);
  }
  // Both are needed: the header's flag and the int8 section itself. Otherwise the float model is
  // exported.
  const bool quantised = header.do_quantization &&
                         model.has_section(model_file::kQuantizedModelSection);
  onnx::ModelProto graph;
  if (!graph.ParseFromString(
          model.section(quantised ? model_file::kQuantizedModelSection
                                  : model_file::kModelSection))) {
    throw Error(std::string("the model's ") +
                (quantised ? "int8 graph" : "ONNX bytes") +
                " cannot be parsed");
  }
  if (!quantised) {
    // The result must stand alone as one file, so tensors kept outside the ONNX bytes are brought
    // in. The export options play no part for a float model.
    runtime::inline_external_data(graph, model, "the float model");
    return graph.SerializeAsString();
  }
  // Must come before the QDQ rewrite: weights are recognised by their slot in QLinearConv and
  // QLinearMatMul, which that rewrite replaces, and afterwards they would be shifted as well.
  graph = with_activation_type(std::move(graph), options.activations);
  if (options.format == ExportFormat::kQdq) graph = qdq_from_int8_graph(graph);
  return graph.SerializeAsString();
}

}  // namespace zorv::quant
