/*
 * Builds small ONNX models in memory, imports them and checks the engine's graph that results, or
 * the error thrown instead. Apart from the external data test, which reads entries straight from a
 * TensorProto, the tests start from small_model(), add what they need and only then import, since
 * a change has to be in the protobuf before import_onnx reads it. Static input shapes go by
 * position, one for each input the caller feeds. Refusals are matched against the error text, so
 * the wording of the messages is part of what is tested.
 */
#include "engine/onnx_import.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/check.h"

namespace zorv::engine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using onnx::TensorProto;

void add_opset(onnx::ModelProto& m, const std::string& domain, int version) {
  auto* o = m.add_opset_import();
  o->set_domain(domain);
  o->set_version(version);
}

// A graph input or output of `elem_type`; a dimension of -1 is named "N".
void declare(onnx::ValueInfoProto* v, const std::string& name, int elem_type,
             const std::vector<int64_t>& dims) {
  v->set_name(name);
  auto* tt = v->mutable_type()->mutable_tensor_type();
  tt->set_elem_type(elem_type);
  auto* shape = tt->mutable_shape();
  for (int64_t d : dims) {
    // Negative dimensions all get the same name, so two of them, in one value or in several, state
    // that the sizes are equal: x and r of small_model() share their batch size this way.
    if (d < 0) shape->add_dim()->set_dim_param("N");
    else shape->add_dim()->set_dim_value(d);
  }
}

onnx::NodeProto* add_node(onnx::GraphProto* g, const std::string& op,
                          std::vector<std::string> in,
                          std::vector<std::string> out,
                          const std::string& domain = "") {
  onnx::NodeProto* n = g->add_node();
  n->set_op_type(op);
  // The name comes from the first output, so `out` must not be empty. The refusal test looks nodes
  // up by these names, such as "n_r" for the Relu that writes "r".
  n->set_name("n_" + out[0]);
  n->set_domain(domain);
  for (const std::string& s : in) n->add_input(s);
  for (const std::string& s : out) n->add_output(s);
  return n;
}

// Does not compare `bytes` with `dims`, which lets the tests of mismatched data build tensors that
// are too short or too long.
TensorProto raw_tensor(const std::string& name, int type,
                       const std::vector<int64_t>& dims,
                       const std::string& bytes) {
  TensorProto t;
  t.set_name(name);
  t.set_data_type(type);
  for (int64_t d : dims) t.add_dims(d);
  t.set_raw_data(bytes);
  return t;
}

// Copies the values in host byte order. ONNX defines raw_data as little-endian, so the tests
// presume a little-endian host.
template <typename T>
std::string bytes_of(const std::vector<T>& v) {
  std::string s(v.size() * sizeof(T), '\0');
  // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!v.empty()) std::memcpy(s.data(), v.data(), s.size());
  return s;
}

// x [N, 3] -> Relu -> "r"; Shape(x) -> ConstantOfShape -> "z"; an If with
// subgraphs; a node of a second domain. Opset 13 of the default domain,
// written "ai.onnx", and 2 of "com.example".
std::shared_ptr<onnx::ModelProto> small_model() {
  auto m = std::make_shared<onnx::ModelProto>();
  m->set_ir_version(8);
  add_opset(*m, "ai.onnx", 13);
  add_opset(*m, "com.example", 2);
  onnx::GraphProto* g = m->mutable_graph();
  declare(g->add_input(), "x", TensorProto::FLOAT, {-1, 3});
  // An empty list still creates the shape message, so this declares a scalar and not a value of
  // unknown rank.
  declare(g->add_input(), "cond", TensorProto::BOOL, {});
  add_node(g, "Relu", {"x"}, {"r"});
  add_node(g, "Shape", {"x"}, {"s"});
  add_node(g, "ConstantOfShape", {"s"}, {"z"});
  onnx::NodeProto* branch = add_node(g, "If", {"cond"}, {"chosen"});
  // An If takes both branches as graph attributes. The graphs hold nothing but a name, which is
  // enough for tests that only look at the kind of attribute.
  for (const char* name : {"then_branch", "else_branch"}) {
    auto* a = branch->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::GRAPH);
    a->mutable_g()->set_name(name);
  }
  add_node(g, "Custom", {"r"}, {"q"}, "com.example");
  declare(g->add_output(), "r", TensorProto::FLOAT, {-1, 3});
  declare(g->add_output(), "z", TensorProto::FLOAT, {});
  // declare() has just given z a shape without dimensions, which would mean a scalar. Clearing it
  // leaves the rank unknown, so the shape of z can come only from inference.
  g->mutable_output(1)->mutable_type()->mutable_tensor_type()->clear_shape();
  return m;
}

TEST(OnnxImportTest, NodesKeepTheirDomainsOpsetsAndAttributes) {
  const Graph g = import_onnx(small_model());
  // The model writes the default domain as "ai.onnx"; the imported graph keys it by the empty
  // name, and its nodes carry that name too.
  EXPECT_EQ(g.opsets.at(""), 13);
  EXPECT_EQ(g.opsets.at("com.example"), 2);
  EXPECT_THAT(g.inputs, ElementsAre("x", "cond"));
  EXPECT_THAT(g.outputs, ElementsAre("r", "z"));
  ASSERT_EQ(g.nodes.size(), 5u);
  EXPECT_EQ(g.nodes[0].opset, 13);
  EXPECT_EQ(g.nodes[0].domain, "");
  // Custom was added fifth, so it sits at index 4. Its opset is the 2 of its own domain, not the
  // 13 of the default one.
  EXPECT_EQ(g.nodes[4].domain, "com.example");
  EXPECT_EQ(g.nodes[4].opset, 2);
  EXPECT_TRUE(std::holds_alternative<SubgraphAttr>(
      g.nodes[3].attrs.at("then_branch")));
  // Without static shapes the declared ones stand.
  EXPECT_EQ(g.find("x")->shape, (Shape{-1, 3}));
  EXPECT_EQ(g.find("x")->dtype, DType::kFloat32);
}

TEST(OnnxImportTest, TheCheckRefusesSubgraphsAndUnknownOperators) {
  auto m = small_model();
  // A subgraph on an operator the engine runs is refused all the same.
  auto* a = m->mutable_graph()->mutable_node(0)->add_attribute();
  a->set_name("body");
  a->set_type(onnx::AttributeProto::GRAPH);
  const std::vector<Refusal> refused = refusals(import_onnx(m));
  // The refusals come in node order: Relu for the attribute added above, then If, then Custom.
  // Shape and ConstantOfShape pass and leave no entry.
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].node, "n_r");
  EXPECT_EQ(refused[0].op, "Relu");
  EXPECT_THAT(refused[0].reason, HasSubstr("attribute 'body' holds a subgraph"));
  EXPECT_EQ(refused[1].node, "n_chosen");
  EXPECT_EQ(refused[1].op, "If");
  EXPECT_EQ(refused[2].node, "n_q");
  // An operator outside the default domain is reported with its domain in front, while Relu and If
  // appear bare.
  EXPECT_EQ(refused[2].op, "com.example:Custom");
}

TEST(OnnxImportTest, StaticInputShapesFixTheInferredShapes) {
  // The shapes follow the order of the graph's inputs: {2, 3} for x and {}, a scalar, for cond.
  const Graph g = import_onnx(small_model(), {{2, 3}, {}});
  EXPECT_EQ(g.find("x")->shape, (Shape{2, 3}));
  EXPECT_EQ(g.find("r")->shape, (Shape{2, 3}));
  // Shape gives one element per dimension, so x of rank 2 makes s a vector of length 2, whatever
  // the sizes in x are.
  EXPECT_EQ(g.find("s")->shape, (Shape{2}));
  // Needs the value of Shape(x), not only its shape.
  EXPECT_EQ(g.find("z")->shape, (Shape{2, 3}));
  // The node has no "value" attribute, for which ONNX defines a fill of float32 zero.
  EXPECT_EQ(g.find("z")->dtype, DType::kFloat32);

  try {
    // One shape for the two inputs x and cond. A scalar input still needs its empty entry in the
    // list.
    import_onnx(small_model(), {{2, 3}});
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("1 input shapes given for 2 inputs"));
  }
}

TEST(OnnxImportTest, HalfPrecisionInitialisersAreWidened) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // 1, -2.5, the largest half, the smallest subnormal, -0, infinity.
  const std::vector<uint16_t> half = {0x3c00, 0xc100, 0x7bff,
                                      0x0001, 0x8000, 0x7c00};
  // Worked from the bits: 0xc100 has the sign set, exponent 16 - 15 = 1 and fraction 256/1024, so
  // it is -1.25 * 2 = -2.5. 0x7bff is (1 + 1023/1024) * 2^15 = 65504, and 0x0001 is 2^-10 * 2^-14
  // = 2^-24.
  const std::vector<float> want = {1, -2.5f, 65504, std::ldexp(1.0f, -24),
                                   -0.0f, kInf};
  auto m = small_model();
  onnx::GraphProto* g = m->mutable_graph();
  *g->add_initializer() = raw_tensor("h_raw", TensorProto::FLOAT16, {2, 3},
                                     bytes_of(half));
  TensorProto* typed = g->add_initializer();
  typed->set_name("h_int32");
  typed->set_data_type(TensorProto::FLOAT16);
  typed->add_dims(6);
  // ONNX's typed form of FLOAT16 stores the bit pattern, not the value, in int32_data. The
  // uint16_t widens without sign extension, so 0xc100 is stored as 49408.
  for (uint16_t h : half) typed->add_int32_data(h);
  // 1.5 and -3 in bfloat16.
  *g->add_initializer() = raw_tensor("bf", TensorProto::BFLOAT16, {2},
                                     bytes_of(std::vector<uint16_t>{
                                         0x3fc0, 0xc040}));
  // An initialiser also listed as an input is a default value, not an
  // input the caller feeds.
  declare(g->add_input(), "h_raw", TensorProto::FLOAT16, {2, 3});

  // Two shapes are enough although the model now lists three inputs, because h_raw has an
  // initialiser and does not count as one to feed.
  const Graph graph = import_onnx(m, {{2, 3}, {}});
  EXPECT_THAT(graph.inputs, ElementsAre("x", "cond"));
  for (const char* name : {"h_raw", "h_int32"}) {
    SCOPED_TRACE(name);
    const TensorInfo* t = graph.find(name);
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->constant, nullptr);
    EXPECT_EQ(t->dtype, DType::kFloat32);
    EXPECT_EQ(t->constant->view.dtype, DType::kFloat32);
    const std::vector<double> got = t->constant->reals();
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k], want[k]) << k;
      // -0.0 == 0.0 holds, so the comparison above cannot tell whether the sign of 0x8000
      // survived.
      EXPECT_EQ(std::signbit(got[k]), std::signbit(want[k])) << k;
    }
  }
  EXPECT_EQ(graph.find("h_raw")->shape, (Shape{2, 3}));
  // A bfloat16 is the upper half of a float32, so 0x3fc0 stands for 0x3fc00000, which is 1.5, and
  // 0xc040 for 0xc0400000, which is -3.
  EXPECT_THAT(graph.constant("bf")->reals(), ElementsAre(1.5, -3));
}

TEST(OnnxImportTest, TakingWeightsMovesThemIntoConstantsOfTheirOwn) {
  // A 16 KiB weight, a shape Reshape needs for inference, and a Constant
  // node's tensor, all raw.
  std::vector<float> weight(4096);
  // Neighbouring weights differ, so a copy that is shifted or cut short does not compare equal.
  for (size_t k = 0; k < weight.size(); ++k) weight[k] = 0.5f * k;
  auto m = small_model();
  onnx::GraphProto* g = m->mutable_graph();
  *g->add_initializer() = raw_tensor("w", TensorProto::FLOAT, {64, 64},
                                     bytes_of(weight));
  *g->add_initializer() = raw_tensor("to", TensorProto::INT64, {2},
                                     bytes_of(std::vector<int64_t>{3, 2}));
  // The output shape is the value of "to", so inference has to read that initialiser as well as
  // keep it as a constant.
  add_node(g, "Reshape", {"x", "to"}, {"reshaped"});
  auto* value = add_node(g, "Constant", {}, {"k"})->add_attribute();
  value->set_name("value");
  value->set_type(onnx::AttributeProto::TENSOR);
  *value->mutable_t() = raw_tensor("", TensorProto::INT32, {3},
                                   bytes_of(std::vector<int32_t>{7, -8, 9}));
  // The reference result. `m` stays alive and unchanged to the end of the test, so this graph's
  // constants remain readable even where they refer to the model's bytes.
  const Graph viewed = import_onnx(m, {{2, 3}, {}});

  // Taking the weights empties the model it is given, so it works on a copy and leaves `m` to the
  // graph imported above.
  auto taken_model = std::make_unique<onnx::ModelProto>(*m);
  const Graph taken = import_onnx_taking_weights(*taken_model, {{2, 3}, {}});
  for (const TensorProto& t : taken_model->graph().initializer()) {
    EXPECT_TRUE(t.raw_data().empty()) << t.name();
  }
  taken_model.reset();  // the constants hold what they need
  EXPECT_EQ(taken.find("reshaped")->shape, (Shape{3, 2}));
  for (const char* name : {"w", "to"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(to_array(taken.constant(name)->view),
              to_array(viewed.constant(name)->view));
  }
  // The Constant node was added last, so it is the back of the node list. Its tensor is an
  // attribute and not an initialiser, and its data must outlive the model just the same.
  EXPECT_THAT(taken.nodes.back().tensor("value")->ints(),
              ElementsAre(7, -8, 9));
}

TEST(OnnxImportTest, InitialisersWhoseDataDoesNotMatchTheirDimsAreRefused) {
  struct Case {
    std::string what;
    TensorProto tensor;
  };
  // In bytes: {2, 3} of float32 needs 24 and gets 20, {4} of float16 needs 8 and gets 6, and {1}
  // of int64 needs 8 and gets 16. Too much data is refused like too little.
  std::vector<Case> cases = {
      {"raw float32 short",
       raw_tensor("bad", TensorProto::FLOAT, {2, 3},
                  bytes_of(std::vector<float>{1, 2, 3, 4, 5}))},
      {"raw float16 short",
       raw_tensor("bad", TensorProto::FLOAT16, {4},
                  bytes_of(std::vector<uint16_t>{1, 2, 3}))},
      {"raw int64 long",
       raw_tensor("bad", TensorProto::INT64, {1},
                  bytes_of(std::vector<int64_t>{1, 2}))},
  };
  TensorProto typed;
  typed.set_name("bad");
  typed.set_data_type(TensorProto::INT32);
  typed.add_dims(3);
  // One value for three elements, this time in the typed field, where entries are counted and not
  // bytes.
  typed.add_int32_data(1);
  cases.push_back({"int32_data short", typed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new model for each case, so it holds one bad initialiser. No node reads "bad"; it is
    // refused all the same.
    auto m = small_model();
    *m->mutable_graph()->add_initializer() = c.tensor;
    try {
      import_onnx(m);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("initialiser 'bad'"));
    }
  }
}

// The entries of a tensor's external data, as every reader of them takes
// them: byte counts in decimal digits alone, up to 2^64 - 1.
TEST(OnnxImportTest, ExternalDataEntriesAreReadStrictly) {
  // The second case repeats "location", and the last entry wins: "w.bin", not "a". Its length is
  // 2^64 - 1, the largest count that fits; the last case is one higher and is refused.
  const struct {
    std::vector<std::pair<std::string, std::string>> entries;
    std::optional<ExternalRef> ref;  // nothing: refused with `err`
    std::string err;
  } cases[] = {
      {{{"location", "w.bin"}}, ExternalRef{.location = "w.bin"}, ""},
      {{{"location", "a"}, {"offset", "0"}, {"length", "18446744073709551615"},
        {"location", "w.bin"}},
       ExternalRef{.location = "w.bin", .offset = 0,
                   .length = uint64_t{18446744073709551615u}},
       ""},
      {{{"offset", "4"}}, std::nullopt,
       "tensor 'w' has external data without a location"},
      {{{"location", "w.bin"}, {"offset", "-1"}}, std::nullopt,
       "tensor 'w' gives the external data offset '-1', which is not a byte "
       "count"},
      {{{"location", "w.bin"}, {"length", "18446744073709551616"}},
       std::nullopt,
       "tensor 'w' gives the external data length '18446744073709551616', "
       "which is not a byte count"},
  };
  for (const auto& c : cases) {
    TensorProto t;
    t.set_name("w");
    t.set_data_location(TensorProto::EXTERNAL);
    for (const auto& [key, value] : c.entries) {
      auto* e = t.add_external_data();
      e->set_key(key);
      e->set_value(value);
    }
    try {
      const ExternalRef ref = onnx_external_ref(t);
      // Reaching this line means nothing was thrown, so a case that expects an error stops here,
      // before c.ref is dereferenced below.
      ASSERT_TRUE(c.ref) << "no error for " << t.ShortDebugString();
      EXPECT_EQ(ref.location, c.ref->location);
      EXPECT_EQ(ref.offset, c.ref->offset);
      EXPECT_EQ(ref.length, c.ref->length);
    } catch (const Error& e) {
      // Compares the whole message and not a part of it. A case that expects a result has no
      // message, so an unexpected error fails here too.
      EXPECT_EQ(e.what(), c.err);
    }
  }
  // Text that a looser reading would take as a number.
  for (const char* text : {"", " 5", "+5", "5 ", "0x10", "1e3", "5.0"}) {
    TensorProto t;
    t.set_name("w");
    auto* location = t.add_external_data();
    location->set_key("location");
    location->set_value("w.bin");
    // The location above is valid, which leaves the offset as the reason for the error.
    auto* offset = t.add_external_data();
    offset->set_key("offset");
    offset->set_value(text);
    // strtoull, for one, would read 5 from " 5", "+5" and "5.0", and 1 from "1e3", so the reader
    // has to check every character itself.
    EXPECT_THROW(onnx_external_ref(t), Error) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace zorv::engine
