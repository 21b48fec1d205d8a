#include "quant/int8_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "quant/opencv_reference.h"
#include "quant/tensor_stats.h"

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

std::vector<std::vector<float>> random_inputs(size_t count, size_t size,
                                              unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0, 1);
  std::vector<std::vector<float>> inputs(count, std::vector<float>(size));
  for (auto& input : inputs) {
    for (float& v : input) v = d(rng);
  }
  return inputs;
}

// Calibrates with OpenCV's float forward over `inputs` and returns the
// lookup the writer takes.
RangeLookup calibrate(const std::string& bytes,
                      const std::vector<int64_t>& shape,
                      const std::vector<std::vector<float>>& inputs,
                      Algorithm algorithm = Algorithm::kNormal) {
  ReferenceNet net(bytes);
  auto stats = std::make_shared<std::map<std::string, TensorStats>>();
  for (const auto& input : inputs) {
    stats->emplace("input", TensorStats(needs_histogram(algorithm)))
        .first->second.add(input);
    for (const testing::Tensor& t : net.run_all(shape, input)) {
      stats->emplace(t.name, TensorStats(needs_histogram(algorithm)))
          .first->second.add(t.values);
    }
  }
  return [stats, algorithm](const std::string& name) -> std::optional<Range> {
    auto it = stats->find(name);
    if (it == stats->end()) return std::nullopt;
    return choose_range(it->second, algorithm);
  };
}

// The lowest cosine between the float and the int8 model's outputs.
double lowest_cosine(const std::string& float_bytes, const Int8Graph& int8,
                     const std::vector<int64_t>& shape,
                     const std::vector<std::vector<float>>& inputs) {
  ReferenceNet f(float_bytes);
  ReferenceNet q(int8.model.SerializeAsString());
  double lowest = 1;
  for (const auto& input : inputs) {
    lowest = std::min(lowest, testing::cosine(f.run(shape, input),
                                              q.run(shape, input)));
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
  const RangeLookup ranges = calibrate(bytes, kTinyShape,
                                       random_inputs(8, 192, 1));
  for (const bool per_channel : {true, false}) {
    SCOPED_TRACE(per_channel ? "channel" : "layer");
    const Int8Graph g = write_int8_graph(parse(bytes), ranges,
                                         {.per_channel = per_channel});
    EXPECT_GE(lowest_cosine(bytes, g, kTinyShape, random_inputs(20, 192, 2)),
              0.999);
    EXPECT_EQ(op_types(g.model),
              (std::vector<std::string>{
                  "QuantizeLinear", "QLinearConv", "QLinearGlobalAveragePool",
                  "Flatten", "QLinearMatMul", "QLinearAdd", "DequantizeLinear",
                  "Softmax"}));
    EXPECT_EQ(g.int8_nodes, 4u);
    EXPECT_EQ(g.float_ops, std::vector<std::string>{"Softmax"});
    // Inputs and outputs keep their names and float type.
    ASSERT_EQ(g.model.graph().input_size(), 1);
    EXPECT_EQ(g.model.graph().input(0).name(), "input");
    ASSERT_EQ(g.model.graph().output_size(), 1);
    EXPECT_EQ(g.model.graph().output(0).name(), "output");
  }
}

// The Relu after the convolution is fused: the int8 tensor keeps the
// convolution's name, takes the Relu's range (zero point -128) and says so.
TEST(Int8GraphTest, ReluIsFusedIntoTheConvolution) {
  const std::string bytes = tiny_bytes();
  const Int8Graph g = write_int8_graph(
      parse(bytes), calibrate(bytes, kTinyShape, random_inputs(4, 192, 3)));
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
  const size_t size = 3 * 224 * 224;
  for (const Algorithm algorithm : {Algorithm::kNormal, Algorithm::kMmse}) {
    SCOPED_TRACE(algorithm_name(algorithm));
    const Int8Graph g = write_int8_graph(
        parse(bytes), calibrate(bytes, shape, random_inputs(4, size, 4),
                                algorithm));
    EXPECT_GE(lowest_cosine(bytes, g, shape, random_inputs(3, size, 5)),
              0.999);
    // Convolutions (batch norm folded), residual additions, pooling and the
    // classifier all run in int8; nothing is left float.
    EXPECT_TRUE(g.float_ops.empty()) << g.float_ops.front();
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
  const RangeLookup ranges = calibrate(bytes, kTinyShape,
                                       random_inputs(2, 192, 6));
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
