// The ONNX exports of a quantised model: each passes onnx's checker and,
// loaded as a plain ONNX model by the runtime, gives the model file's int8
// outputs.
#include "quant/onnx_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <onnx/checker.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "quant/accuracy_analysis.h"
#include "quant/onnx_tensors.h"
#include "quant/opencv_reference.h"
#include "quant/quantize_model.h"
#include "quant/test_env.h"
#include "quant/toolkit_steps.h"
#include "runtime/runtime_loader.h"

namespace zorv::quant {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The example case quantised once for all tests: every 8-bit operator of
// the int8 graph, PyTorch-style node names.
class OnnxExportTest : public ::testing::Test {
 protected:
  // Builds the shared state in dependency order: the Python script writes the model, dataset and
  // samples, then quantisation reads them. If the script fails, ASSERT returns at once and the
  // remaining pointers stay null, which the deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                                "/quant/testdata/export_case.py " +
                                dir_->path().string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    source_ = new testing::MemorySource(testing::onnx_source(
        dir_->path() / "model.onnx", {1, 3, 8, 8}, "logits"));
    source_->header_.outputs[0].shape = {1, 4};
    source_->header_.outputs[0].layout = "NC";
    const QuantizedModel q = quantize_model(
        *source_, dir_->path() / "dataset.txt", {},
        {runtime::load_runtime, demo_inputs_loader(), nullptr});
    // The int8 graph goes in beside the float "model" section, so one source can be opened either
    // way through the `quantized` option.
    source_->sections_["quantized_model"] = q.int8_model;
    source_->header_.do_quantization = true;
    source_->header_.quantization = record_to_json(q.record);
    record_ = new QuantRecord(q.record);
  }
  static void TearDownTestSuite() {
    delete record_;
    delete source_;
    delete dir_;
  }

  // The k-th sample as the model's inputs, read by the same loader that calibration used. The
  // tests pass k from 0 to 5.
  static std::vector<NdArray> sample(int k) {
    return demo_inputs_loader()(
        {(dir_->path() / ("sample_" + std::to_string(k) + ".npy")).string()},
        source_->header_.inputs);
  }

  // `bytes` run by the runtime as a float model of the same inputs.
  static std::unique_ptr<runtime::Runtime> open_plain(const std::string& bytes) {
    // Works on a copy, because source_ is shared by all tests. The exported bytes take the place
    // of the float model and the quantised section goes, so the runtime has to load the export as
    // an ordinary ONNX graph.
    testing::MemorySource plain = *source_;
    plain.sections_.erase("quantized_model");
    plain.sections_["model"] = bytes;
    plain.header_.do_quantization = false;
    return runtime::load_runtime(plain, {.quantized = false});
  }

  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function returning
  // void. After a failure the test carries on with whatever was parsed.
  static onnx::ModelProto parse(const std::string& bytes) {
    onnx::ModelProto m;
    EXPECT_TRUE(m.ParseFromString(bytes));
    return m;
  }

  // Created once in SetUpTestSuite and freed in TearDownTestSuite. Tests that need a changed
  // source copy *source_ first; writing through the pointer would leak into later tests.
  static ScopedTempDir* dir_;
  static testing::MemorySource* source_;
  static QuantRecord* record_;
};

ScopedTempDir* OnnxExportTest::dir_ = nullptr;
testing::MemorySource* OnnxExportTest::source_ = nullptr;
QuantRecord* OnnxExportTest::record_ = nullptr;

// Node names like PyTorch's ("/conv1/Conv") do not matter: calibration,
// the int8 graph and the analysis go by tensor names.
TEST_F(OnnxExportTest, Int8GraphRunsEveryOperatorIn8BitsByTensorName) {
  const onnx::ModelProto int8 = parse(source_->sections_.at("quantized_model"));
  std::vector<std::string> ops;
  for (const auto& n : int8.graph().node()) ops.push_back(n.op_type());
  // MaxPool keeps its plain name because it runs on 8-bit values directly. Flatten is the one
  // float operator, hence the DequantizeLinear and QuantizeLinear around it. The final Gemm shows
  // as QLinearMatMul followed by QLinearAdd for its bias.
  EXPECT_EQ(ops, (std::vector<std::string>{
                     "QuantizeLinear", "QLinearConv", "MaxPool", "QLinearConv",
                     "QLinearAdd", "QLinearMul", "QLinearConcat",
                     "QLinearAveragePool", "QLinearGlobalAveragePool",
                     "DequantizeLinear", "Flatten", "QuantizeLinear",
                     "QLinearMatMul", "QLinearAdd", "DequantizeLinear"}));
  EXPECT_EQ(record_->activations, ActivationType::kUInt8);
  std::vector<std::string> names;
  for (const QuantizedTensor& t : record_->tensors) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"input", "conv1", "a", "conv2", "sum",
                                             "m", "c", "p", "g", "flat",
                                             "logits"}));
  const AnalysisResult r = run_accuracy_analysis(
      *source_, (dir_->path() / "sample_0.npy").string(),
      dir_->path() / "case", {runtime::load_runtime, demo_inputs_loader()});
  std::vector<std::string> rows;
  for (const LayerRow& row : r.rows) {
    rows.push_back(row.name);
    EXPECT_GE(row.cosine, 0.99) << row.name;
  }
  // These rows differ from the record's names: "input" is absent, while "relu1" and "b" are
  // compared although the record holds no entry for them.
  EXPECT_EQ(rows, (std::vector<std::string>{"conv1", "relu1", "a", "conv2",
                                            "sum", "b", "m", "c", "p", "g",
                                            "flat", "logits"}));
}

// Model files written before uint8 activations hold int8 ones and record
// no activation type: they run and are analysed as before.
TEST_F(OnnxExportTest, OlderInt8ModelFilesRunAndAnalyseAlike) {
  // Rebuilds an older file from the current one: the graph's activations become int8, the
  // "activations" key is dropped, and each recorded zero point moves down by 128 to match, so that
  // 128 becomes 0.
  testing::MemorySource old = *source_;
  old.sections_["quantized_model"] =
      with_activation_type(parse(source_->sections_.at("quantized_model")),
                           ActivationType::kInt8)
          .SerializeAsString();
  nlohmann::json& q = old.header_.quantization;
  q.erase("activations");
  for (nlohmann::json& t : q["tensors"]) {
    t["zero_point"] = t["zero_point"].get<int>() - 128;
  }
  // With no activation type recorded, reading must bring the zero point back to its uint8 value:
  // 128 was stored as 0 and has to return as 128.
  EXPECT_EQ(record_from_json(q).tensors.at(1).params.zero_point,
            record_->tensors.at(1).params.zero_point);
  const auto now = runtime::load_runtime(*source_, {.quantized = true});
  const auto before = runtime::load_runtime(old, {.quantized = true});
  for (int k = 0; k < 3; ++k) {
    // Exact equality is right here: both graphs hold the same integers up to the shift of 128,
    // which cancels against the shifted zero points.
    EXPECT_TRUE(now->run(sample(k))[0] == before->run(sample(k))[0]);
  }
  const std::string input = (dir_->path() / "sample_0.npy").string();
  const AnalysisEnv env{runtime::load_runtime, demo_inputs_loader()};
  // Each analysis gets a directory of its own, so the second run cannot overwrite or pick up what
  // the first one wrote.
  const AnalysisResult a =
      run_accuracy_analysis(*source_, input, dir_->path() / "now", env);
  const AnalysisResult b =
      run_accuracy_analysis(old, input, dir_->path() / "before", env);
  EXPECT_EQ(rows_csv(a.rows), rows_csv(b.rows));
}

// Every 8-bit tensor of each export holds the model file's integers (less
// 128 in int8 form) when every node runs alone, as run_all runs them. The
// QOperator form is the model file's graph. The QDQ form computes its
// operators in float between DequantizeLinear and QuantizeLinear where the
// engine does not fuse the pattern into an integer operator: rounding a
// float result that lies within float error of a half step can give the
// neighbouring integer, so a few values may differ by one step.
TEST_F(OnnxExportTest, EveryFormCheckedAndHoldsTheModelFilesIntegers) {
  // The reference is the model file's own int8 graph, run once per sample before the loop over
  // forms: run_all gives the integers of every tensor, run the final float output.
  const auto int8 = runtime::load_runtime(*source_, {.quantized = true});
  std::vector<std::vector<runtime::NamedArray>> expected;
  std::vector<NdArray> outputs;
  for (int k = 0; k < 6; ++k) {
    expected.push_back(int8->run_all(sample(k)));
    outputs.push_back(int8->run(sample(k))[0]);
  }
  // One integer step of "logits" expressed in output units, used below as the tolerance on the QDQ
  // form's float output.
  float logits_step = 0;
  for (const QuantizedTensor& t : record_->tensors) {
    if (t.name == "logits") logits_step = t.params.scale;
  }
  struct Case {
    ExportFormat format;
    ActivationType activations;
    const char* name;
  };
  for (const Case& c :
       {Case{ExportFormat::kQdq, ActivationType::kUInt8, "qdq u8"},
        Case{ExportFormat::kQdq, ActivationType::kInt8, "qdq s8"},
        Case{ExportFormat::kQOperator, ActivationType::kUInt8, "qoperator u8"},
        Case{ExportFormat::kQOperator, ActivationType::kInt8, "qoperator s8"}}) {
    SCOPED_TRACE(c.name);
    const bool qdq = c.format == ExportFormat::kQdq;
    const std::string bytes = export_onnx(*source_, {c.format, c.activations});
    const onnx::ModelProto model = parse(bytes);
    EXPECT_NO_THROW(onnx::checker::check_model(model));
    // Only the QDQ form promises default-domain float operators; the QOperator form keeps its
    // QLinear nodes, so this check would fail there.
    if (qdq) {
      for (const auto& node : model.graph().node()) {
        EXPECT_EQ(node.domain(), "") << node.op_type();
        EXPECT_THAT(node.op_type(), Not(StartsWith("QLinear")));
      }
    }
    const auto exported = open_plain(bytes);
    // Adding 128 puts int8 values back on the uint8 scale of the reference: an exported -28 is
    // compared as 100.
    const double shift = c.activations == ActivationType::kInt8 ? 128 : 0;
    for (int k = 0; k < 6; ++k) {
      std::map<std::string, const NdArray*> want;
      // The map points into `expected`, which is complete by now and must not change while the map
      // is in use.
      for (const auto& [name, a] : expected[k]) want[name] = &a;
      size_t compared = 0;
      for (const auto& [name, got] : exported->run_all(sample(k))) {
        // Skips float tensors, such as the operator results between DequantizeLinear and
        // QuantizeLinear in the QDQ form, and names the reference lacks. The count after the loop
        // makes sure that this filter does not hide a missing tensor.
        if (!want.count(name) || got.dtype() == DType::kFloat32) continue;
        SCOPED_TRACE(name);
        const NdArray& w = *want.at(name);
        EXPECT_EQ(got.dtype(), c.activations == ActivationType::kUInt8
                                   ? DType::kUInt8
                                   : DType::kInt8);
        ASSERT_EQ(got.size(), w.size());
        size_t differ = 0;
        for (size_t i = 0; i < got.size(); ++i) {
          const double d = std::fabs(got.real_at(i) + shift - w.real_at(i));
          EXPECT_LE(d, qdq ? 1 : 0) << "sample " << k << " value " << i;
          differ += d > 0;
        }
        // At most 2% of a tensor may be off by one step, and one value is tolerated however small
        // the tensor is: 4 values allow 1, 512 allow 10. The QOperator form allows none.
        EXPECT_LE(differ, qdq ? std::max<size_t>(1, got.size() / 50) : 0)
            << "sample " << k;
        ++compared;
      }
      // The int8 graph has 15 nodes, three of which give float outputs (two DequantizeLinear and
      // Flatten), which leaves 12 tensors in 8 bits.
      EXPECT_EQ(compared, 12u);
      // run_all looked at nodes run alone; this runs the whole graph as a user would, where the
      // engine may fuse the QDQ pattern into integer operators.
      const NdArray y = exported->run(sample(k))[0];
      ASSERT_EQ(y.size(), outputs[k].size());
      for (size_t i = 0; i < y.size(); ++i) {
        // The factor 1.0001 leaves room for float rounding when two outputs lie exactly one step
        // apart.
        EXPECT_LE(std::fabs(y.real_at(i) - outputs[k].real_at(i)),
                  qdq ? logits_step * 1.0001 : 0)
            << "sample " << k << " output " << i;
      }
    }
  }
}

// Per-channel weights carry their axis, and a convolution's bias stays
// int32 at scale x_scale * w_scale with zero point 0.
TEST_F(OnnxExportTest, QdqWeightsAndBiasKeepTheirIntegers) {
  // Default options mean QDQ with uint8 activations, so an INT8 constant found below can only be a
  // weight.
  const onnx::ModelProto model = parse(export_onnx(*source_, {}));
  std::map<std::string, const onnx::TensorProto*> inits;
  for (const auto& t : model.graph().initializer()) inits[t.name()] = &t;
  int weights = 0, biases = 0;
  for (const auto& node : model.graph().node()) {
    // A DequantizeLinear whose first input is an initialiser unpacks a constant; the others unpack
    // activations and are passed over.
    if (node.op_type() != "DequantizeLinear" || !inits.count(node.input(0))) {
      continue;
    }
    const onnx::TensorProto& q = *inits.at(node.input(0));
    if (q.data_type() == onnx::TensorProto::INT8) {
      ++weights;
      ASSERT_EQ(node.attribute_size(), 1) << node.input(0);
      EXPECT_EQ(node.attribute(0).name(), "axis");
      // A 4-D convolution weight has its output channels on axis 0. The Gemm's 2-D matrix has its
      // outputs in the columns, so its scales run along axis 1.
      EXPECT_EQ(node.attribute(0).i(), q.dims_size() == 4 ? 0 : 1);
    } else if (q.data_type() == onnx::TensorProto::INT32) {
      ++biases;
      // The lookup throws when the zero point is not an initialiser, so the bias must carry an
      // explicit one, of the same int32 type as the bias itself.
      EXPECT_EQ(inits.at(node.input(2))->data_type(), onnx::TensorProto::INT32);
      for (const double z : tensor_values(*inits.at(node.input(2)))) {
        EXPECT_EQ(z, 0);
      }
    }
  }
  EXPECT_EQ(weights, 3);  // two convolutions and the Gemm's matrix
  // Just the convolutions have an int32 bias; the Gemm's bias is added by a separate QLinearAdd in
  // the int8 graph.
  EXPECT_EQ(biases, 2);
}

// Going to int8 and back must give the same bytes, so the conversion may neither reorder nor drop
// anything. The loop relies on that too, pairing initialisers by index.
TEST_F(OnnxExportTest, ActivationTypeRoundTripsAndLeavesWeights) {
  const onnx::ModelProto u8 = parse(source_->sections_.at("quantized_model"));
  const onnx::ModelProto s8 = with_activation_type(u8, ActivationType::kInt8);
  const onnx::ModelProto back = with_activation_type(s8, ActivationType::kUInt8);
  EXPECT_EQ(back.SerializeAsString(), u8.SerializeAsString());
  for (int i = 0; i < u8.graph().initializer_size(); ++i) {
    const onnx::TensorProto& a = u8.graph().initializer(i);
    const onnx::TensorProto& b = s8.graph().initializer(i);
    if (a.data_type() == onnx::TensorProto::UINT8) {
      EXPECT_EQ(b.data_type(), onnx::TensorProto::INT8);
      const std::vector<double> va = tensor_values(a), vb = tensor_values(b);
      // The whole range moves without clipping: 0 becomes -128 and 255 becomes 127.
      for (size_t k = 0; k < va.size(); ++k) EXPECT_EQ(va[k] - 128, vb[k]);
    } else {
      // Everything that was not uint8, such as int8 weights, float scales and int32 biases, must
      // come through byte for byte.
      EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString()) << a.name();
    }
  }
}

TEST_F(OnnxExportTest, PerChannelQdqNeedsOpset13) {
  onnx::ModelProto old = parse(source_->sections_.at("quantized_model"));
  for (auto& o : *old.mutable_opset_import()) {
    // An empty domain is ONNX's default one, the one whose version decides whether
    // DequantizeLinear may take an axis. The other domains keep their versions.
    if (o.domain().empty()) o.set_version(11);
  }
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked: it has to name
  // the opset that was found. FAIL is reached only when nothing is thrown.
  try {
    qdq_from_int8_graph(old);
    FAIL() << "exported";
  } catch (const Error& e) {
    EXPECT_THAT(e.what(), HasSubstr("opset 11"));
  }
}

TEST_F(OnnxExportTest, FloatModelExportsItsFloatGraph) {
  testing::MemorySource f = *source_;
  f.header_.do_quantization = false;
  f.sections_.erase("quantized_model");
  // Both sides are parsed and serialised again, so the comparison is of the graphs' content and
  // not of how the stored bytes happened to be laid out.
  EXPECT_EQ(parse(export_onnx(f, {})).SerializeAsString(),
            parse(f.sections_.at("model")).SerializeAsString());
  // The section still holds a valid ONNX graph, so the framework named in the header alone must
  // cause the refusal.
  f.header_.framework = "caffe";
  EXPECT_THROW(export_onnx(f, {}), Error);
}

}  // namespace
}  // namespace zorv::quant
