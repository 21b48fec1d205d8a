/*
 * Checks the int8 graph writer by behaviour: each accuracy test gathers ranges from float runs of
 * a model, hands them to write_int8_graph as a lookup by tensor name, then runs the float and the
 * int8 model on the same inputs and compares. The tiny classifier and a generated ResNet-like
 * model run through ReferenceNet and are judged by cosine, while small graphs built in memory run
 * on the engine and are judged by largest absolute error. Operator lists are compared as well,
 * since a node wrongly left in float would still give close numbers. Ranges have to come from the
 * same float model the writer receives, because the names are the only link between the two.
 */
#include "quant/int8_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "engine/onnx_import.h"
#include "engine/session.h"
#include "quant/calibration.h"
#include "quant/onnx_tensors.h"
#include "quant/opencv_reference.h"

namespace zorv::quant {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReferenceNet;

// Binary mode keeps the serialised model byte for byte. A file that cannot be opened yields an
// empty string, not an exception, so the failure surfaces in the caller.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// EXPECT is used because ASSERT needs a function returning void; after a parse failure the test is
// marked failed but goes on with whatever was read.
onnx::ModelProto parse(const std::string& bytes) {
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromString(bytes));
  return model;
}

// Sample i is drawn with seed * 1000 + i, so sets with different seeds share no sample seed while
// count stays at or below 1000: seed 1 with 8 samples uses 1000 to 1007, seed 2 with 20 uses 2000
// to 2019. The tests rely on this to calibrate on one set and compare on another.
std::vector<NdArray> random_inputs(size_t count,
                                   const std::vector<int64_t>& shape,
                                   unsigned seed) {
  std::vector<NdArray> inputs;
  for (size_t i = 0; i < count; ++i) {
    inputs.push_back(testing::random_array(shape, seed * 1000 + i));
  }
  return inputs;
}

// Calibrates with OpenCV's float forward over `inputs` and returns the
// lookup the writer takes.
RangeLookup calibrate(const std::string& bytes,
                      const std::vector<NdArray>& inputs,
                      Algorithm algorithm = Algorithm::kNormal) {
  // The table is held by shared_ptr because the returned lookup outlives this call and
  // std::function copies its callable; all copies then read the same statistics. Histograms are
  // gathered only for algorithms that need them.
  ReferenceNet net(bytes);
  auto table = std::make_shared<CalibrationTable>(needs_histogram(algorithm));
  for (const NdArray& input : inputs) {
    // The model input needs a range too, for the QuantizeLinear that follows it, so the sample
    // itself is recorded under the input's graph name.
    table->add("input", input);
    for (const auto& [name, array] : net.run_all(input)) {
      table->add(name, array);
    }
  }
  // The range is worked out at each lookup from the finished statistics. A name never seen in
  // calibration gives nullopt, which the writer turns into an error if it must quantise that
  // tensor.
  return [table, algorithm](const std::string& name) -> std::optional<Range> {
    const TensorStats* stats = table->find(name);
    if (stats == nullptr) return std::nullopt;
    return choose_range(*stats, algorithm);
  };
}

// Returns a reference into `run`, so when a caller passes a temporary it must copy the array or
// finish using it within the same expression, as lowest_cosine does. The first entry of that name
// wins.
const NdArray& tensor(const std::vector<runtime::NamedArray>& run,
                      const std::string& name) {
  for (const auto& [n, a] : run) {
    if (n == name) return a;
  }
  throw Error("no tensor " + name);
}

// The lowest cosine between the float and the int8 model's tensor `name`
// (float in both), over a plain run and a run of every layer.
double lowest_cosine(const std::string& float_bytes, const Int8Graph& int8,
                     const std::vector<NdArray>& inputs,
                     const std::string& name) {
  ReferenceNet f(float_bytes);
  ReferenceNet q(int8.model.SerializeAsString());
  // Starts at 1, the highest value a cosine can take, so any sample can only lower it; an empty
  // `inputs` would return 1.
  double lowest = 1;
  for (const NdArray& input : inputs) {
    const NdArray expected = tensor(f.run_all(input), name);
    lowest = std::min(lowest, testing::cosine(
                                  expected, tensor(q.run_all(input), name)));
    // A plain run gives the graph's outputs only, so its first result can be compared just when
    // `name` is the first output; for an inner tensor the run of every layer is the sole check.
    if (int8.model.graph().output(0).name() == name) {
      lowest = std::min(lowest, testing::cosine(expected, q.run(input)[0]));
    }
  }
  return lowest;
}

// Types come in node order with repeats kept, so comparing whole lists also pins where the
// QuantizeLinear and DequantizeLinear nodes stand.
std::vector<std::string> op_types(const onnx::ModelProto& model) {
  std::vector<std::string> ops;
  for (const auto& node : model.graph().node()) ops.push_back(node.op_type());
  return ops;
}

const std::vector<int64_t> kTinyShape{1, 3, 8, 8};

// The path starts from the source directory given at build time, so the test does not depend on
// the directory it is run from.
std::string tiny_bytes() {
  return read_file(std::filesystem::path(ZORV_SOURCE_DIR) /
                   "examples/tiny_classifier/tiny_classifier.onnx");
}

TEST(Int8GraphTest, TinyClassifierRunsInInt8AndMatchesFloat) {
  const std::string bytes = tiny_bytes();
  // Calibrated on seed 1 and compared below on seed 2, so the int8 model is judged on samples its
  // ranges were not taken from.
  const RangeLookup ranges = calibrate(bytes, random_inputs(8, kTinyShape, 1));
  for (const bool per_channel : {true, false}) {
    SCOPED_TRACE(per_channel ? "channel" : "layer");
    const Int8Graph g = write_int8_graph(parse(bytes), ranges,
                                         {.per_channel = per_channel});
    EXPECT_GE(lowest_cosine(bytes, g, random_inputs(20, kTinyShape, 2), "logits"),
              0.999);
    EXPECT_EQ(op_types(g.model),
              (std::vector<std::string>{
                  "QuantizeLinear", "QLinearConv", "QLinearGlobalAveragePool",
                  "DequantizeLinear", "Flatten", "QuantizeLinear",
                  "QLinearMatMul", "QLinearAdd", "DequantizeLinear",
                  "Softmax"}));
    // Source nodes are counted, not written ones: QLinearMatMul and the QLinearAdd holding its
    // bias stem from one node, so the four QLinear nodes above count as three. The fused Relu is
    // neither in this count nor in float_ops.
    EXPECT_EQ(g.int8_nodes, 3u);
    EXPECT_EQ(g.float_ops, (std::vector<std::string>{"Flatten", "Softmax"}));
    // Inputs and outputs keep their names and float type.
    ASSERT_EQ(g.model.graph().input_size(), 1);
    EXPECT_EQ(g.model.graph().input(0).name(), "input");
    ASSERT_EQ(g.model.graph().output_size(), 1);
    EXPECT_EQ(g.model.graph().output(0).name(), "output");
  }
}

// The largest weight magnitude of the QLinearConv and QLinearMatMul nodes.
double largest_weight(const onnx::ModelProto& model) {
  std::set<std::string> weights;
  for (const auto& node : model.graph().node()) {
    if (node.op_type() == "QLinearConv" || node.op_type() == "QLinearMatMul") {
      // Input 3 is the weight tensor of both operators; inputs 0 to 2 are the activation with its
      // scale and zero point.
      weights.insert(node.input(3));
    }
  }
  double largest = 0;
  for (const auto& t : model.graph().initializer()) {
    if (!weights.count(t.name())) continue;
    for (const double v : tensor_values(t)) {
      largest = std::max(largest, std::fabs(v));
    }
  }
  return largest;
}

// Weights span [-127, 127], or [-64, 64] for processors without VNNI, per
// channel or per tensor, and either range keeps the outputs close.
TEST(Int8GraphTest, WeightsSpanTheChosenRange) {
  const std::string bytes = tiny_bytes();
  const RangeLookup ranges = calibrate(bytes, random_inputs(8, kTinyShape, 4));
  for (const int weight_max : {127, 64}) {
    for (const bool per_channel : {true, false}) {
      SCOPED_TRACE(std::to_string(weight_max) +
                   (per_channel ? " channel" : " layer"));
      const Int8Graph g =
          write_int8_graph(parse(bytes), ranges,
                           {.per_channel = per_channel,
                            .weight_max = weight_max});
      // Tests equality, not a bound, so it fails both when a weight exceeds the range and when the
      // scale leaves part of the range unused.
      EXPECT_EQ(largest_weight(g.model), weight_max);
      EXPECT_GE(lowest_cosine(bytes, g, random_inputs(8, kTinyShape, 5),
                              "logits"),
                0.999);
    }
  }
}

// The Relu after the convolution is fused: the int8 tensor keeps the
// convolution's name, takes the Relu's range (zero point -128) and says so.
TEST(Int8GraphTest, ReluIsFusedIntoTheConvolution) {
  const std::string bytes = tiny_bytes();
  const Int8Graph g = write_int8_graph(
      parse(bytes), calibrate(bytes, random_inputs(4, kTinyShape, 3)));
  std::vector<std::string> names;
  for (const QuantizedTensor& t : g.tensors) names.push_back(t.name);
  // The Relu's own output "relu" is absent because fusion leaves one tensor for both nodes, under
  // the convolution's name. "flat" is listed although Flatten runs in float, since its output is
  // quantised again for the classifier.
  EXPECT_EQ(names, (std::vector<std::string>{"input", "conv", "pool", "flat",
                                             "logits"}));
  const QuantizedTensor& conv = g.tensors[1];
  ASSERT_TRUE(conv.activation.has_value());
  EXPECT_EQ(conv.activation->op_type, "Relu");
  EXPECT_EQ(conv.activation->output, "relu");
  EXPECT_EQ(conv.activation->lo, 0.0);
  EXPECT_EQ(conv.range.lo, 0.0);
  // A range starting at 0 puts real zero on the lowest code: 0 in uint8, and 0 - 128 = -128 in the
  // int8 form that params use. Saturation at that code is what cuts off negative values in place
  // of the Relu.
  EXPECT_EQ(conv.params.zero_point, -128);
  EXPECT_THAT(op_types(g.model), Not(Contains("Relu")));
  // The naming the runtime's importer needs.
  ReferenceNet q(g.model.SerializeAsString());
  // Layer types show what the importer built from the nodes: it must have made int8 layers under
  // the X_quantized names, which correct output values alone would not prove.
  const auto types = q.layer_types();
  EXPECT_THAT(types, Contains(std::pair<std::string, std::string>(
                         "conv_quantized", "ConvolutionInt8")));
  EXPECT_THAT(types, Contains(std::pair<std::string, std::string>(
                         "pool_quantized", "PoolingInt8")));
}

TEST(Int8GraphTest, ResNetLikeModelMeetsTheCosineTarget) {
  ScopedTempDir tmp;
  const std::filesystem::path model = tmp.path() / "resnet_like.onnx";
  // Adjacent string literals join with the macro into one command, and the script writes the model
  // to the path given as its argument. Python must therefore be installed at this exact path.
  const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                              "/bench/make_resnet_like.py " + model.string();
  // ASSERT stops the test here if the script fails, as there would be no model to read.
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string bytes = read_file(model);
  const std::vector<int64_t> shape{1, 3, 224, 224};
  for (const Algorithm algorithm : {Algorithm::kNormal, Algorithm::kMmse}) {
    SCOPED_TRACE(algorithm_name(algorithm));
    const Int8Graph g = write_int8_graph(
        parse(bytes), calibrate(bytes, random_inputs(4, shape, 4), algorithm));
    EXPECT_GE(lowest_cosine(bytes, g, random_inputs(3, shape, 5), "logits"),
              0.999);
    // Convolutions (batch norm folded), residual additions, pooling and the
    // classifier all run in int8; only Flatten is left float.
    EXPECT_EQ(g.float_ops, std::vector<std::string>{"Flatten"});
    const auto ops = op_types(g.model);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "QLinearConv"), 20);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "QLinearAdd"), 9);
    EXPECT_THAT(ops, Not(Contains("BatchNormalization")));
    // MaxPool keeps its operator name on 8-bit data, so this only shows that the node is there;
    // that it runs in int8 follows from float_ops holding nothing but Flatten.
    EXPECT_THAT(ops, Contains("MaxPool"));
  }
}

// Builds the smallest graph the writer can be given: one node without attributes between a float
// input and a float output, both of shape [1, 4].
onnx::ModelProto single_node_model(const std::string& op) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(13);
  onnx::GraphProto* g = m.mutable_graph();
  onnx::NodeProto* n = g->add_node();
  n->set_op_type(op);
  n->add_input("x");
  n->add_output("y");
  for (const char* name : {"x", "y"}) {
    onnx::ValueInfoProto* v = name[0] == 'x' ? g->add_input() : g->add_output();
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    t->mutable_shape()->add_dim()->set_dim_value(1);
    t->mutable_shape()->add_dim()->set_dim_value(4);
  }
  return m;
}

TEST(Int8GraphTest, RefusesAGraphWithNoInt8Operator) {
  // Every tensor gets a range, so a missing range cannot be what makes the writer throw.
  const RangeLookup any = [](const std::string&) {
    return std::optional<Range>(Range{-1, 1});
  };
  try {
    write_int8_graph(single_node_model("Softmax"), any);
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("no operator of the model has an int8 "
                                    "form (operators: Softmax)"));
  }
}

TEST(Int8GraphTest, RefusesATensorWithoutRangeAndATakenName) {
  const std::string bytes = tiny_bytes();
  const RangeLookup ranges = calibrate(bytes, random_inputs(2, kTinyShape, 6));
  const RangeLookup no_pool = [&](const std::string& name) {
    return name == "pool" ? std::nullopt : ranges(name);
  };
  // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check the
  // type; a call that does not throw fails the outer check.
  EXPECT_THROW(
      {
        try {
          write_int8_graph(parse(bytes), no_pool);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "no calibration range for tensor 'pool'");
          throw;
        }
      },
      Error);
  onnx::ModelProto taken = parse(bytes);
  // The output of node 3 and the input of node 4 that reads it are renamed together, which keeps
  // the graph connected. The new name is the one the writer needs for the scale of "pool", so the
  // two collide.
  taken.mutable_graph()->mutable_node(3)->set_output(0, "pool_scale");
  taken.mutable_graph()->mutable_node(4)->set_input(0, "pool_scale");
  EXPECT_THROW(
      {
        try {
          write_int8_graph(taken, ranges);
        } catch (const Error& e) {
          EXPECT_THAT(e.what(), HasSubstr("'pool_scale'"));
          throw;
        }
      },
      Error);
}

// ---------------------------------------- small graphs, run on the engine

// A float model over one input "x": `constants` as initialisers, `nodes`
// in order, and `outputs` as the graph's outputs (float, shapes left to
// inference).
struct SmallGraph {
  // Its length also sets how many entries the per-axis attributes get in node(), so it must be set
  // before such a node is added.
  std::vector<int64_t> x_dims = {1, 4};
  std::vector<onnx::TensorProto> constants;
  std::vector<onnx::NodeProto> nodes;
  std::vector<std::string> outputs = {"out"};

  // Adds a float constant of `dims` with values drawn from [-1, 1).
  SmallGraph& constant(const std::string& name, std::vector<int64_t> dims) {
    // The seed grows with the number of constants already held, so two constants of one shape
    // differ, and a constant's values depend on its place in the order of calls.
    NdArray a = testing::random_array(
        dims, static_cast<unsigned>(7 + constants.size()));
    std::vector<float> v;
    // Maps [0, 1) onto [-1, 1), for example 0.25 to -0.5, so that weights take both signs.
    for (size_t k = 0; k < a.size(); ++k) v.push_back(2 * a.at<float>(k) - 1);
    constants.push_back(make_float_tensor(name, dims, v));
    return *this;
  }
  SmallGraph& constant(const std::string& name, std::vector<int64_t> dims,
                       std::vector<float> values) {
    constants.push_back(make_float_tensor(name, dims, values));
    return *this;
  }
  SmallGraph& node(const std::string& op, std::vector<std::string> inputs,
                   const std::string& output,
                   std::vector<std::pair<std::string, float>> floats = {},
                   std::vector<std::pair<std::string, int64_t>> ints = {}) {
    onnx::NodeProto& n = nodes.emplace_back();
    n.set_op_type(op);
    for (const std::string& in : inputs) n.add_input(in);
    n.add_output(output);
    for (const auto& [name, value] : floats) {
      onnx::AttributeProto* a = n.add_attribute();
      a->set_name(name);
      a->set_type(onnx::AttributeProto::FLOAT);
      a->set_f(value);
    }
    for (const auto& [name, value] : ints) {
      onnx::AttributeProto* a = n.add_attribute();
      a->set_name(name);
      // ONNX defines these attributes as lists with one entry per spatial axis, so the single
      // value is repeated for each dimension after batch and channels: 2 with x_dims {1, 2, 6, 6}
      // becomes [2, 2].
      if (name == "kernel_shape" || name == "dilations" || name == "strides") {
        a->set_type(onnx::AttributeProto::INTS);
        for (size_t k = 2; k < x_dims.size(); ++k) a->add_ints(value);
      } else {
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(value);
      }
    }
    return *this;
  }

  // Adds a node before every other.
  SmallGraph& first(const std::string& op, std::vector<std::string> inputs,
                    const std::string& output) {
    node(op, std::move(inputs), output);
    // Moves the node just appended to the front and keeps the order of the rest: [a, b, n] becomes
    // [n, a, b]. ONNX wants a node before its readers, and here the readers were added earlier in
    // the call chain.
    std::rotate(nodes.begin(), nodes.end() - 1, nodes.end());
    return *this;
  }

  onnx::ModelProto model() const {
    onnx::ModelProto m;
    m.set_ir_version(8);
    // From opset 11 on Clip takes its bounds as inputs, not attributes, which is why the Clip
    // cases below name constants or a computed tensor as bounds.
    m.add_opset_import()->set_version(13);
    onnx::GraphProto* g = m.mutable_graph();
    onnx::ValueInfoProto* x = g->add_input();
    x->set_name("x");
    auto* t = x->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (int64_t d : x_dims) t->mutable_shape()->add_dim()->set_dim_value(d);
    for (const auto& c : constants) *g->add_initializer() = c;
    for (const auto& n : nodes) *g->add_node() = n;
    for (const std::string& name : outputs) {
      onnx::ValueInfoProto* v = g->add_output();
      v->set_name(name);
      v->mutable_type()->mutable_tensor_type()->set_elem_type(
          onnx::TensorProto::FLOAT);
    }
    return m;
  }
};

// Every tensor of `model` for input `x`, on the engine's reference kernels.
std::vector<std::pair<std::string, NdArray>> run_engine(
    const onnx::ModelProto& model, const NdArray& x) {
  // keep_all makes the inner tensors available as well as the outputs; calibration needs them,
  // since a tensor such as "h" must have a range of its own.
  engine::Session session(
      engine::import_onnx(std::make_shared<const onnx::ModelProto>(model)),
      {.fast_kernels = false, .keep_all = true});
  const engine::Tensor view = engine::view_of(x);
  std::vector<std::pair<std::string, NdArray>> all =
      session.run_all({&view, 1});
  // The input is added under its own name so that engine_ranges also gathers a range for "x",
  // which the writer has to quantise.
  all.emplace_back("x", x);
  return all;
}

// The min/max ranges of every tensor over `inputs`, as the writer takes
// them.
RangeLookup engine_ranges(const onnx::ModelProto& model,
                          const std::vector<NdArray>& inputs) {
  // No histograms are gathered, as the lookup below uses only kNormal.
  auto table = std::make_shared<CalibrationTable>(false);
  for (const NdArray& x : inputs) {
    for (const auto& [name, array] : run_engine(model, x))
      table->add(name, array);
  }
  return [table](const std::string& name) -> std::optional<Range> {
    const TensorStats* stats = table->find(name);
    if (stats == nullptr) return std::nullopt;
    return choose_range(*stats, Algorithm::kNormal);
  };
}

// Which operators run in int8 and which activations are fused, and that the
// int8 graph still computes what the float graph does: Gemm in the forms
// QLinearMatMul takes and the others left float, a Relu or a Clip whose
// bounds hold 0 fused into its producer, MaxPool on 8-bit data unless
// dilated, and Add in int8 for operands of one shape only.
TEST(Int8GraphTest, OperatorsTakeTheirInt8FormOnlyWhereItComputesTheSame) {
  // The start shared by most cases: "x" is quantised and the first MatMul makes "h" in int8. Cases
  // with a leading Neg spell out the full list because that node comes before this start.
  const std::vector<std::string> kQ = {"QuantizeLinear", "QLinearMatMul"};
  auto ops = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = kQ;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // x -> MatMul -> "h" -> `op` -> "out".
  auto after_matmul = [](const std::string& op, std::vector<std::string> in,
                         std::vector<std::pair<std::string, float>> f = {},
                         std::vector<std::pair<std::string, int64_t>> i = {}) {
    SmallGraph g;
    g.constant("w0", {4, 4}).node("MatMul", {"x", "w0"}, "h");
    return g.node(op, std::move(in), "out", std::move(f), std::move(i));
  };
  // x -> MatMul -> "h" -> activation -> "a" -> MatMul -> "out".
  auto activation = [](SmallGraph g) {
    return g.constant("w1", {4, 3}).node("MatMul", {"a", "w1"}, "out");
  };
  auto relu_or_clip = [&](const std::string& op, std::vector<std::string> in) {
    // All bounds are added whichever the case uses; unused initialisers add no node, so the
    // operator lists stay the same.
    SmallGraph g;
    g.constant("w0", {4, 4}).node("MatMul", {"x", "w0"}, "h");
    g.constant("zero", {}, {0}).constant("six", {}, {6});
    g.constant("one", {}, {1}).constant("minus_one", {}, {-1});
    g.constant("minus_six", {}, {-6});
    return activation(g.node(op, std::move(in), "a"));
  };
  struct Case {
    std::string name;
    SmallGraph graph;
    std::vector<std::string> ops;
    std::optional<FusedActivation> fused = std::nullopt;  // into "h"
  };
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A Gemm left in float reads "h" through a DequantizeLinear and produces "out" as float already,
  // so no node follows it.
  const std::vector<std::string> float_gemm = {"DequantizeLinear", "Gemm"};
  // Most float cases differ from an int8 one in a single point. The computed Clip bound is Neg(1)
  // = -1, and [-1, 6] holds 0, so only its not being constant prevents fusion. Bounds [1, 6]
  // spread over codes 0 to 255 would put zero at -51, outside uint8. With two Relu nodes reading
  // "h", fusing one would clip the values the other reads, so both stay float and share one
  // DequantizeLinear.
  std::vector<Case> cases = {
      {"Gemm with a bias",
       after_matmul("Gemm", {"h", "b", "c"})
           .constant("b", {4, 3})
           .constant("c", {3}),
       ops({"QLinearMatMul", "QLinearAdd", "DequantizeLinear"})},
      {"Gemm with B transposed and a bias of [1, 3]",
       after_matmul("Gemm", {"h", "b", "c"}, {}, {{"transB", 1}})
           .constant("b", {3, 4})
           .constant("c", {1, 3}),
       ops({"QLinearMatMul", "QLinearAdd", "DequantizeLinear"})},
      {"Gemm without a bias",
       after_matmul("Gemm", {"h", "b"}).constant("b", {4, 3}),
       ops({"QLinearMatMul", "DequantizeLinear"})},
      {"Gemm with a bias of zeros",
       after_matmul("Gemm", {"h", "b", "c"})
           .constant("b", {4, 3})
           .constant("c", {3}, {0, 0, 0}),
       ops({"QLinearMatMul", "DequantizeLinear"})},
      {"Gemm with alpha 0.5",
       after_matmul("Gemm", {"h", "b", "c"}, {{"alpha", 0.5f}})
           .constant("b", {4, 3})
           .constant("c", {3}),
       ops(float_gemm)},
      {"Gemm with beta 0.5",
       after_matmul("Gemm", {"h", "b", "c"}, {{"beta", 0.5f}})
           .constant("b", {4, 3})
           .constant("c", {3}),
       ops(float_gemm)},
      {"Gemm with A transposed",
       after_matmul("Gemm", {"h", "b"}, {}, {{"transA", 1}})
           .constant("b", {1, 3}),
       ops(float_gemm)},
      {"Gemm with a bias broadcast from one value",
       after_matmul("Gemm", {"h", "b", "c"})
           .constant("b", {4, 3})
           .constant("c", {1}),
       ops(float_gemm)},
      {"Gemm with a computed bias",
       after_matmul("Gemm", {"h", "b", "c"})
           .constant("b", {4, 3})
           .constant("c0", {3})
           .first("Neg", {"c0"}, "c"),
       {"Neg", "QuantizeLinear", "QLinearMatMul", "DequantizeLinear", "Gemm"}},
      {"Relu", relu_or_clip("Relu", {"h"}),
       ops({"QLinearMatMul", "DequantizeLinear"}),
       FusedActivation{"Relu", "a", 0, kInf}},
      {"Clip from 0 to 6", relu_or_clip("Clip", {"h", "zero", "six"}),
       ops({"QLinearMatMul", "DequantizeLinear"}),
       FusedActivation{"Clip", "a", 0, 6}},
      {"Clip from -1 to 1", relu_or_clip("Clip", {"h", "minus_one", "one"}),
       ops({"QLinearMatMul", "DequantizeLinear"}),
       FusedActivation{"Clip", "a", -1, 1}},
      {"Clip with an upper bound only", relu_or_clip("Clip", {"h", "", "six"}),
       ops({"QLinearMatMul", "DequantizeLinear"}),
       FusedActivation{"Clip", "a", -kInf, 6}},
      {"Clip from 1 to 6", relu_or_clip("Clip", {"h", "one", "six"}),
       ops({"DequantizeLinear", "Clip", "QuantizeLinear", "QLinearMatMul",
            "DequantizeLinear"})},
      {"Clip from -6 to -1",
       relu_or_clip("Clip", {"h", "minus_six", "minus_one"}),
       ops({"DequantizeLinear", "Clip", "QuantizeLinear", "QLinearMatMul",
            "DequantizeLinear"})},
      {"Clip with a computed bound",
       relu_or_clip("Clip", {"h", "computed", "six"})
           .first("Neg", {"one"}, "computed"),
       {"Neg", "QuantizeLinear", "QLinearMatMul", "DequantizeLinear", "Clip",
        "QuantizeLinear", "QLinearMatMul", "DequantizeLinear"}},
      {"Relu beside a second reader",
       relu_or_clip("Relu", {"h"}).node("Relu", {"h"}, "a2"),
       ops({"DequantizeLinear", "Relu", "QuantizeLinear", "QLinearMatMul",
            "Relu", "DequantizeLinear"})},
  };

  // x [1, 2, 6, 6] -> Conv (1x1) -> "h" -> ...
  auto conv = [] {
    // A 1x1 convolution keeps the 6x6 size and two channels, so "h" has the shape of "x" and the
    // cases below can pool it or add to it directly.
    SmallGraph g;
    g.x_dims = {1, 2, 6, 6};
    g.constant("w", {2, 2, 1, 1}).node("Conv", {"x", "w"}, "h");
    return g;
  };
  cases.push_back(
      {"MaxPool",
       conv().node("MaxPool", {"h"}, "out", {}, {{"kernel_shape", 2}}),
       {"QuantizeLinear", "QLinearConv", "MaxPool", "DequantizeLinear"}});
  cases.push_back(
      {"MaxPool with dilations 1",
       conv().node("MaxPool", {"h"}, "out", {},
                   {{"kernel_shape", 2}, {"dilations", 1}}),
       {"QuantizeLinear", "QLinearConv", "MaxPool", "DequantizeLinear"}});
  cases.push_back(
      {"MaxPool with dilations 2",
       conv().node("MaxPool", {"h"}, "out", {},
                   {{"kernel_shape", 2}, {"dilations", 2}}),
       {"QuantizeLinear", "QLinearConv", "DequantizeLinear", "MaxPool"}});
  // Both convolutions read "x", yet a single QuantizeLinear is expected: the 8-bit form of a
  // tensor is made once and shared.
  cases.push_back({"Add of one shape",
                   conv()
                       .constant("w2", {2, 2, 1, 1})
                       .node("Conv", {"x", "w2"}, "h2")
                       .node("Add", {"h", "h2"}, "out"),
                   {"QuantizeLinear", "QLinearConv", "QLinearConv",
                    "QLinearAdd", "DequantizeLinear"}});
  // "h" is [1, 2, 6, 6] and "m" is [1, 2, 1, 1], so the Add broadcasts and stays float. Each
  // operand then needs its own DequantizeLinear, which accounts for the two in a row.
  cases.push_back({"Add broadcasting a per-channel mean",
                   conv()
                       .node("GlobalAveragePool", {"h"}, "m")
                       .node("Add", {"h", "m"}, "out"),
                   {"QuantizeLinear", "QLinearConv", "QLinearGlobalAveragePool",
                    "DequantizeLinear", "DequantizeLinear", "Add"}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const onnx::ModelProto model = c.graph.model();
    // Compared on the calibration samples themselves: nothing saturates.
    const std::vector<NdArray> inputs = random_inputs(8, c.graph.x_dims, 11);
    const Int8Graph g = write_int8_graph(model, engine_ranges(model, inputs));
    EXPECT_EQ(op_types(g.model), c.ops);
    const auto h =
        std::find_if(g.tensors.begin(), g.tensors.end(),
                     [](const QuantizedTensor& t) { return t.name == "h"; });
    // "h" is made by an int8 operator in every case, so it has to be listed; ASSERT guards the
    // dereference that follows.
    ASSERT_NE(h, g.tensors.end());
    EXPECT_EQ(h->activation.has_value(), c.fused.has_value());
    // The check above does not stop the test on a mismatch, so both sides are tested again before
    // either is read.
    if (c.fused && h->activation) {
      EXPECT_EQ(h->activation->op_type, c.fused->op_type);
      EXPECT_EQ(h->activation->output, c.fused->output);
      EXPECT_EQ(h->activation->lo, c.fused->lo);
      EXPECT_EQ(h->activation->hi, c.fused->hi);
    }
    // Close to the float graph: within 4% of its largest output, a handful
    // of 8-bit steps over the quantised stages.
    double error = 0, peak = 0;
    for (const NdArray& x : inputs) {
      const NdArray want = tensor(run_engine(model, x), "out");
      const NdArray got = tensor(run_engine(g.model, x), "out");
      // Shapes must agree before one index can walk both arrays.
      ASSERT_EQ(got.shape(), want.shape());
      for (size_t k = 0; k < want.size(); ++k) {
        const double w = want.at<float>(k);
        error = std::max(error, std::fabs(got.at<float>(k) - w));
        peak = std::max(peak, std::fabs(w));
      }
    }
    // Error and peak are each the largest over all samples and elements, so the limit is absolute
    // for the whole case: a peak of 2 allows 0.08 on any element, however small that element is.
    EXPECT_LE(error, 0.04 * peak);
  }
}

}  // namespace
}  // namespace zorv::quant
