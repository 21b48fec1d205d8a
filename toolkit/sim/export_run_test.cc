// Export runs the model file it wrote: what runs is exported, what does not
// is removed and named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.h"
#include "runtime/model_file.h"
#include "runtime/runtime_loader.h"
#include "toolkit/sim/run_check.h"
#include "toolkit/sim/sim_test_util.h"
#include "toolkit/sim/sim_zorv.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;
using api::zorv_log::RecordingLogger;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The shape is created only when a dimension is added, so empty `dims` would leave the rank
// unknown rather than declare a scalar.
void add_float_info(onnx::ValueInfoProto* info, const std::string& name,
                    std::initializer_list<int64_t> dims) {
  info->set_name(name);
  auto* t = info->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
}

// Empty `dims` make a scalar, which still needs one value. In general the number of values must
// equal the product of the dimensions, and nothing here checks it.
void add_float_weight(onnx::GraphProto* g, const std::string& name,
                      std::initializer_list<int64_t> dims,
                      std::initializer_list<float> values) {
  onnx::TensorProto* w = g->add_initializer();
  w->set_name(name);
  w->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) w->add_dims(d);
  for (float v : values) w->add_float_data(v);
}

// The node's name comes from its operator, for example "Reshape_node", which a test below looks
// for in an error. Two nodes of one operator in a graph would share a name.
void add_node(onnx::GraphProto* g, const std::string& op,
              std::initializer_list<std::string> inputs,
              const std::string& output) {
  onnx::NodeProto* node = g->add_node();
  node->set_op_type(op);
  node->set_name(op + "_node");
  for (const std::string& in : inputs) node->add_input(in);
  node->add_output(output);
}

// A model with input x [1, 3] and output y [1, 3], opset 13, whose nodes
// the caller adds.
onnx::ModelProto one_input_model() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  // Clip takes its bounds as inputs from opset 11 on, so the clip model below depends on this
  // version.
  m.add_opset_import()->set_version(13);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("g");
  add_float_info(g->add_input(), "x", {1, 3});
  add_float_info(g->add_output(), "y", {1, 3});
  return m;
}

// The array must hold float32: the vector gets one float per element, while the copy takes the
// array's full byte count.
std::vector<float> floats(const NdArray& a) {
  std::vector<float> v(a.size());
  std::memcpy(v.data(), a.bytes().data(), a.bytes().size());
  return v;
}

// Shares a temporary folder, a log and one output path between the two steps of a test: convert
// writes the file, then run_exported opens it. GoogleTest builds a new fixture for each test, so
// files and reports do not leak between tests.
class ExportRunTest : public ::testing::Test {
 protected:
  // Converts `model` without quantisation; returns export's code.
  int convert(const onnx::ModelProto& model, RuntimeOpener open) {
    // `open` replaces the way export opens a runtime for its check, so a test can pass the real
    // loader or a failing one.
    auto zorv =
        make_sim_zorv_with_log(&log_, {.open_runtime = std::move(open)});
    const std::string path = write_model(dir_, "net.onnx", model).string();
    // These are EXPECT and not ASSERT because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(zorv->load_onnx({.model = path}), 0);
    EXPECT_EQ(zorv->build({.do_quantization = false}), 0);
    return zorv->export_zorv({.export_path = out_.string()});
  }

  // Runs the exported file on x = [-1, 2, 7].
  std::vector<float> run_exported() {
    auto file = model_file::ModelFile::open(out_);
    NdArray x(DType::kFloat32, {1, 3});
    const float values[] = {-1, 2, 7};
    std::memcpy(x.bytes().data(), values, sizeof values);
    // The span views `x` without copying it, so `x` has to live until run returns.
    return floats(runtime::load_runtime(*file)->run({&x, 1}).at(0));
  }

  ScopedTempDir dir_;
  RecordingLogger log_;
  // Members are initialised in order of declaration, so this must stay below dir_, whose path it
  // uses.
  fs::path out_ = dir_.path() / "net.zorv";
};

// Two shapes a stock framework export has: an Identity over a weight, and
// a Clip whose bounds are inputs.
TEST_F(ExportRunTest, ExportedModelsRunAndMatch) {
  // Here k equals c, so y = x + c: [-1 + 10, 2 + 20, 7 + 30] = [9, 22, 37].
  onnx::ModelProto identity = one_input_model();
  add_float_weight(identity.mutable_graph(), "c", {1, 3}, {10, 20, 30});
  add_node(identity.mutable_graph(), "Identity", {"c"}, "k");
  add_node(identity.mutable_graph(), "Add", {"x", "k"}, "y");

  onnx::ModelProto clip = one_input_model();
  // The bounds are scalar weights, so x = [-1, 2, 7] is limited to 0..6 and gives [0, 2, 6].
  add_float_weight(clip.mutable_graph(), "lo", {}, {0});
  add_float_weight(clip.mutable_graph(), "hi", {}, {6});
  add_node(clip.mutable_graph(), "Clip", {"x", "lo", "hi"}, "y");

  struct Case {
    const char* name;
    const onnx::ModelProto& model;
    std::vector<float> y;
  } cases[] = {{"identity on a weight", identity, {9, 22, 37}},
               {"three-input clip", clip, {0, 2, 6}}};
  for (const Case& c : cases) {
    // Both cases write to the same path. Stopping at a failed conversion keeps run_exported from
    // reading the file of the case before.
    ASSERT_EQ(convert(c.model, runtime::load_runtime), 0) << c.name;
    EXPECT_EQ(run_exported(), c.y) << c.name;
  }
}

TEST_F(ExportRunTest, AModelThatFailsToRunIsRemovedAndNamed) {
  // The shape of the Reshape comes from a second input: nothing before the
  // run can tell that 3 elements do not fit it.
  onnx::ModelProto m = one_input_model();
  onnx::ValueInfoProto* s = m.mutable_graph()->add_input();
  s->set_name("s");
  auto* t = s->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::INT64);
  // Three entries in `s` ask for a result of rank 3. As `s` is a graph input and not a weight, its
  // values are known only once the model runs.
  t->mutable_shape()->add_dim()->set_dim_value(3);
  add_node(m.mutable_graph(), "Reshape", {"x", "s"}, "y");
  EXPECT_EQ(convert(m, runtime::load_runtime), kSimFailed);
  EXPECT_FALSE(fs::exists(out_));
  ASSERT_FALSE(log_.reports.empty());
  EXPECT_EQ(log_.reports.back().level, 'e');
  // Only the start of the message and the node's name are compared, which leaves the runtime free
  // to word the reason itself.
  EXPECT_THAT(log_.reports.back().text,
              StartsWith("export_zorv: '" + out_.string() +
                         "' removed, the runtime cannot run it: the float "
                         "graph does not run on zero inputs: "));
  EXPECT_THAT(log_.reports.back().text, HasSubstr("Reshape_node"));
}

// A runtime that opens every model and fails to run it, and records what
// it was given.
struct FailingRuntime : runtime::Runtime {
  const model_file::Header& header() const override { return header_; }
  bool quantized() const override { return false; }
  std::vector<NdArray> run(std::span<const NdArray> inputs) override {
    // The shapes are recorded before the throw, so the test can still see what the failed run was
    // given.
    for (const NdArray& a : inputs) shapes->push_back(a.shape());
    throw Error("node 'n' (Op): cannot run");
  }
  std::vector<runtime::NamedArray> run_all(std::span<const NdArray>) override {
    return {};
  }
  // Never filled in, so the input shape the test expects cannot come from the runtime's own
  // header.
  model_file::Header header_;
  // Points to a vector owned by the test and must be set before run is called. The results have to
  // sit outside the runtime, since the test never holds the runtime itself.
  std::vector<std::vector<int64_t>>* shapes;
};

TEST_F(ExportRunTest, ExportFailsWhenTheRuntimeCannotRunTheFile) {
  std::vector<std::vector<int64_t>> shapes;
  std::vector<bool> quantized;
  std::vector<bool> trial;
  // The lambda captures the three vectors by reference, so they must outlive the conversion that
  // calls it.
  RuntimeOpener failing = [&](const model_file::ModelSource&,
                              const runtime::OpenOptions& options) {
    quantized.push_back(options.quantized);
    trial.push_back(options.trial);
    auto r = std::make_unique<FailingRuntime>();
    r->shapes = &shapes;
    return std::unique_ptr<runtime::Runtime>(std::move(r));
  };
  onnx::ModelProto m = one_input_model();
  add_node(m.mutable_graph(), "Relu", {"x"}, "y");
  EXPECT_EQ(convert(m, failing), kSimFailed);
  EXPECT_FALSE(fs::exists(out_));
  // The whole report is compared, level and text, so the runtime's own error must appear unchanged
  // after the fixed part.
  EXPECT_EQ(log_.reports.back(),
            (RecordingLogger::Report{
                'e', "export_zorv: '" + out_.string() +
                         "' removed, the runtime cannot run it: the float "
                         "graph does not run on zero inputs: node 'n' (Op): "
                         "cannot run"}));
  // One entry in each list means the file was opened once, as a float graph and as a trial, and
  // run once with a single input of the model's shape.
  EXPECT_EQ(quantized, std::vector<bool>{false});
  EXPECT_EQ(trial, std::vector<bool>{true});
  EXPECT_EQ(shapes, (std::vector<std::vector<int64_t>>{{1, 3}}));
}

TEST(ZeroInputsTest, OpenDimensionsAreOneAndHalfFloatsComeAsFloats) {
  model_file::Header h;
  // A dimension of -1 is open and becomes 1. For "a", NCHW [-1, 3, 4, 5] turns into [1, 3, 4, 5]
  // and then channel-last [1, 4, 5, 3]; "d" is already NHWC and keeps its shape.
  h.inputs = {{.name = "a", .dtype = DType::kFloat16, .shape = {-1, 3, 4, 5},
               .layout = "NCHW"},
              {.name = "b", .dtype = DType::kInt64, .shape = {}},
              {.name = "c", .dtype = DType::kUInt8, .shape = {2, -1}},
              {.name = "d", .shape = {1, 4, 5, 3}, .layout = "NHWC"}};
  const std::vector<NdArray> inputs = zero_inputs(h);
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_EQ(inputs[0].dtype(), DType::kFloat32);
  // 4-D inputs come channel-last, whatever the model's layout.
  EXPECT_EQ(inputs[0].shape(), (std::vector<int64_t>{1, 4, 5, 3}));
  EXPECT_EQ(inputs[3].shape(), (std::vector<int64_t>{1, 4, 5, 3}));
  EXPECT_EQ(inputs[1].dtype(), DType::kInt64);
  // An empty shape stays empty: a scalar gets no added dimension.
  EXPECT_EQ(inputs[1].shape(), std::vector<int64_t>{});
  // Only the open dimension changes; the fixed 2 is kept, and a 2-D input is not reordered.
  EXPECT_EQ(inputs[2].shape(), (std::vector<int64_t>{2, 1}));
  for (const NdArray& a : inputs) {
    // Comparing bytes works for every dtype here, since zero is all zero bits in both the integer
    // and the float types.
    for (std::byte b : a.bytes()) EXPECT_EQ(b, std::byte{0});
  }
}

}  // namespace
}  // namespace zorv::sim
