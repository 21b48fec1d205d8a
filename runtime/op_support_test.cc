/*
 * Builds tiny ONNX models in memory and checks what unsupported_operators reports for them. A
 * table of one-node models covers accepted and refused operators. Two further tests alter such a
 * model by hand: one makes a node read a tensor that nothing provides, the other chains two nodes
 * to show that a recorded element type changes the outcome.
 */
#include "runtime/op_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorv::runtime {
namespace {

struct Input {
  std::string name;
  std::vector<int64_t> dims;
};

struct NodeCase {
  const char* what;
  int opset;
  std::string op;
  std::vector<Input> inputs;
  std::vector<std::string> outputs;
  std::vector<std::pair<std::string, std::vector<int64_t>>> int_attributes;
  std::string reason;  // empty: accepted
  std::string domain = "";
};

// Turns a case into a model whose graph inputs are all float and whose outputs carry a name but no
// type. The node gets no name, so findings must identify it by its first output.
onnx::ModelProto one_node(const NodeCase& c) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(c.opset);
  auto* g = m.mutable_graph();
  auto* node = g->add_node();
  node->set_op_type(c.op);
  node->set_domain(c.domain);
  for (const Input& in : c.inputs) {
    node->add_input(in.name);
    auto* v = g->add_input();
    v->set_name(in.name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    // With empty `dims` the loop body never runs and the shape field stays unset, which ONNX tells
    // apart from a scalar's shape of zero dimensions.
    for (int64_t d : in.dims) t->mutable_shape()->add_dim()->set_dim_value(d);
  }
  for (const std::string& out : c.outputs) {
    node->add_output(out);
    g->add_output()->set_name(out);
  }
  for (const auto& [name, values] : c.int_attributes) {
    auto* a = node->add_attribute();
    a->set_name(name);
    // An ONNX attribute states its own kind, and these two hold a single integer. A new case with
    // another single-integer attribute must add its name here, or it is written as a list.
    if (name == "axis" || name == "count_include_pad") {
      a->set_type(onnx::AttributeProto::INT);
      a->set_i(values[0]);
    } else {
      a->set_type(onnx::AttributeProto::INTS);
      for (int64_t v : values) a->add_ints(v);
    }
  }
  return m;
}

TEST(OpSupportTest, NamesEveryNodeTheEngineCannotRun) {
  const std::vector<int64_t> image{1, 1, 6, 6};
  const NodeCase cases[] = {
      {"dilated max pool with indices", 13, "MaxPool", {{"x", image}}, {"y", "i"},
       {{"kernel_shape", {2, 2}}, {"dilations", {2, 2}}}, ""},
      {"padded average counting pads", 13, "AveragePool", {{"x", image}}, {"y"},
       {{"kernel_shape", {3, 3}}, {"pads", {1, 1, 1, 1}}, {"count_include_pad", {1}}},
       ""},
      {"softmax default axis, rank 3", 13, "Softmax", {{"x", {2, 3, 4}}}, {"y"}, {}, ""},
      {"3-input clip", 13, "Clip", {{"x", image}, {"lo", {}}, {"hi", {}}}, {"y"}, {}, ""},
      {"identity", 13, "Identity", {{"x", image}}, {"y"}, {}, ""},
      {"broadcast add", 13, "Add", {{"a", {3, 4}}, {"b", {4}}}, {"y"}, {}, ""},
      {"unknown operator", 13, "Frobnicate", {{"x", {4}}}, {"y"}, {},
       "no kernel for this operator"},
      {"other domain", 13, "Foo", {{"x", {4}}}, {"y"}, {},
       "no kernel for this operator of domain 'example.com'", "example.com"},
  };
  for (const NodeCase& c : cases) {
    const std::vector<OpFinding> findings = unsupported_operators(one_node(c));
    if (c.reason.empty()) {
      // The message is evaluated only when the expectation fails, that is when there is a finding,
      // so `findings[0]` never indexes an empty vector.
      EXPECT_TRUE(findings.empty()) << c.what << ": " << findings[0].reason;
      continue;
    }
    // A fatal check, because the lines below index the first finding; a failure here also ends the
    // remaining cases.
    ASSERT_EQ(findings.size(), 1u) << c.what;
    EXPECT_EQ(findings[0].node, c.outputs[0]) << c.what;  // unnamed: first output
    EXPECT_EQ(findings[0].op_type,
              c.domain.empty() ? c.op : c.domain + ":" + c.op) << c.what;
    EXPECT_THAT(findings[0].reason, ::testing::HasSubstr(c.reason)) << c.what;
  }
}

TEST(OpSupportTest, AGraphThatCannotBeOrderedIsOneFinding) {
  NodeCase c{"reads nothing", 13, "Relu", {}, {"y"}, {}, ""};
  onnx::ModelProto m = one_node(c);
  // Added to the node directly: a name listed in the case's inputs would also become a graph
  // input, and then something would provide it.
  m.mutable_graph()->mutable_node(0)->add_input("ghost");
  const std::vector<OpFinding> findings = unsupported_operators(m);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].node, "");
  EXPECT_THAT(findings[0].reason,
              ::testing::HasSubstr("reads 'ghost', which no node, input or "
                                   "initialiser provides"));
}

// The op check runs no shape inference of its own: the element type of a
// tensor that only the model's recorded value infos give (here the output
// of an operator of another domain) decides Mod's check.
TEST(OpSupportTest, TakesTheTypesTheModelRecords) {
  NodeCase c{"foreign", 13, "Foo", {{"x", {4}}}, {"t"}, {}, "", "example.com"};
  onnx::ModelProto m = one_node(c);
  m.add_opset_import()->set_domain("example.com");
  // one_node made "t" a graph output. Clearing that leaves it a plain intermediate between Foo and
  // Mod, whose type can then come only from a value info.
  m.mutable_graph()->mutable_output()->Clear();
  auto* mod = m.mutable_graph()->add_node();
  mod->set_op_type("Mod");
  mod->add_input("t");
  mod->add_input("x");
  mod->add_output("y");
  m.mutable_graph()->add_output()->set_name("y");
  // Takes the model by const reference, so unsupported_operators uses up a copy and `m` can be
  // extended and checked again.
  const auto reasons = [](const onnx::ModelProto& model) {
    std::vector<std::string> found;
    for (const OpFinding& f : unsupported_operators(model)) {
      found.push_back(f.node + ": " + f.reason);
    }
    return found;
  };
  // While the type of "t" is unrecorded, only Foo is reported and Mod passes.
  EXPECT_THAT(reasons(m), ::testing::ElementsAre(::testing::StartsWith("t: ")));
  auto* t = m.mutable_graph()->add_value_info();
  t->set_name("t");
  t->mutable_type()->mutable_tensor_type()->set_elem_type(
      onnx::TensorProto::FLOAT);
  // Mod sets no fmod attribute, whose ONNX default is 0, so the float type now recorded for "t"
  // adds a second finding. ElementsAre also fixes the order: Foo before Mod.
  EXPECT_THAT(reasons(m),
              ::testing::ElementsAre(
                  ::testing::StartsWith("t: "),
                  "y: fmod=0 on float32 input; a floating-point Mod needs "
                  "fmod=1"));
}

}  // namespace
}  // namespace zorv::runtime
