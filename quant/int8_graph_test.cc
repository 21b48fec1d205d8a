#include "quant/int8_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "quant/calibration.h"
#include "quant/onnx_tensors.h"
#include "quant/opencv_reference.h"

namespace zorv::quant {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ReferenceNet;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

onnx::ModelProto parse(const std::string& bytes) {
  onnx::ModelProto model;
  EXPECT_TRUE(model.ParseFromString(bytes));
  return model;
}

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
  ReferenceNet net(bytes);
  auto table = std::make_shared<CalibrationTable>(needs_histogram(algorithm));
  for (const NdArray& input : inputs) {
    table->add("input", input);
    for (const auto& [name, array] : net.run_all(input)) {
      table->add(name, array);
    }
  }
  return [table, algorithm](const std::string& name) -> std::optional<Range> {
    const TensorStats* stats = table->find(name);
    if (stats == nullptr) return std::nullopt;
    return choose_range(*stats, algorithm);
  };
}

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
  double lowest = 1;
  for (const NdArray& input : inputs) {
    const NdArray expected = tensor(f.run_all(input), name);
    lowest = std::min(lowest, testing::cosine(
                                  expected, tensor(q.run_all(input), name)));
    if (int8.model.graph().output(0).name() == name) {
      lowest = std::min(lowest, testing::cosine(expected, q.run(input)[0]));
    }
  }
  return lowest;
}

std::vector<std::string> op_types(const onnx::ModelProto& model) {
  std::vector<std::string> ops;
  for (const auto& node : model.graph().node()) ops.push_back(node.op_type());
  return ops;
}

const std::vector<int64_t> kTinyShape{1, 3, 8, 8};

std::string tiny_bytes() {
  return read_file(std::filesystem::path(ZORV_SOURCE_DIR) /
                   "examples/tiny_classifier/tiny_classifier.onnx");
}

TEST(Int8GraphTest, TinyClassifierRunsInInt8AndMatchesFloat) {
  const std::string bytes = tiny_bytes();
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
  EXPECT_EQ(names, (std::vector<std::string>{"input", "conv", "pool", "flat",
                                             "logits"}));
  const QuantizedTensor& conv = g.tensors[1];
  ASSERT_TRUE(conv.activation.has_value());
  EXPECT_EQ(conv.activation->op_type, "Relu");
  EXPECT_EQ(conv.activation->output, "relu");
  EXPECT_EQ(conv.activation->lo, 0.0);
  EXPECT_EQ(conv.range.lo, 0.0);
  EXPECT_EQ(conv.params.zero_point, -128);
  EXPECT_THAT(op_types(g.model), Not(Contains("Relu")));
  // The naming the runtime's importer needs.
  ReferenceNet q(g.model.SerializeAsString());
  const auto types = q.layer_types();
  EXPECT_THAT(types, Contains(std::pair<std::string, std::string>(
                         "conv_quantized", "ConvolutionInt8")));
  EXPECT_THAT(types, Contains(std::pair<std::string, std::string>(
                         "pool_quantized", "PoolingInt8")));
}

TEST(Int8GraphTest, ResNetLikeModelMeetsTheCosineTarget) {
  ScopedTempDir tmp;
  const std::filesystem::path model = tmp.path() / "resnet_like.onnx";
  const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                              "/bench/make_resnet_like.py " + model.string();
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
    EXPECT_THAT(ops, Contains("MaxPool"));
  }
}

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

}  // namespace
}  // namespace zorv::quant
