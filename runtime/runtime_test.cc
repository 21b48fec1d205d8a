/*
 * Builds small models in memory, stores them as model files in a temporary folder, and compares
 * what the runtime returns or throws with values worked out in the test. The usual path is a
 * builder that returns serialised bytes, bias_header for the matching header, the fixture's write
 * to store both and reopen the file, then open_runtime or load_runtime and a run. The fixture uses
 * a single file name, so the order of writes and opens matters wherever a test writes more than
 * once.
 */
#include "runtime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "common/error.h"
#include "common/scoped_temp_dir.h"
#include "runtime/runtime_loader.h"

namespace zorv::runtime {
namespace {

namespace fs = std::filesystem;
using model_file::Header;
using model_file::SectionSource;
using ::testing::HasSubstr;

// Declares a float tensor with fixed dimensions. conv_model later turns the batch into a symbolic
// one: a dimension's value and its parameter name share a protobuf oneof, so setting the name
// drops the number.
void add_value(onnx::ValueInfoProto* v, const std::string& name,
               const std::vector<int64_t>& dims) {
  v->set_name(name);
  auto* t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
}

// y = relu(x + bias) with x of shape [1, 3, 2, 2] and a per-channel bias
// [1, 3, 1, 1]; the bias lies in an external file "w.bin" at byte 4 when
// `external`. The intermediate tensor is called "sum".
std::string bias_model(bool external) {
  onnx::ModelProto m;
  m.set_ir_version(8);
  // The domain stays unset, which ONNX takes as its default operator set; the opset 99 case below
  // expects that set to be reported as 'ai.onnx'.
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("g");
  add_value(g->add_input(), "x", {1, 3, 2, 2});
  add_value(g->add_output(), "y", {1, 3, 2, 2});
  auto* bias = g->add_initializer();
  bias->set_name("bias");
  bias->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : {1, 3, 1, 1}) bias->add_dims(d);
  if (external) {
    bias->set_data_location(onnx::TensorProto::EXTERNAL);
    // The location is the name after "external/" in the model file's section, so the two must
    // agree. Offset 4 skips the padding of external_bias_file, and length 12 is three float32
    // values.
    for (auto [k, v] : {std::pair{"location", "w.bin"}, {"offset", "4"},
                        {"length", "12"}}) {
      auto* e = bias->add_external_data();
      e->set_key(k);
      e->set_value(v);
    }
  } else {
    // The inline form uses float_data, not raw_data; bias_with below has to clear this field
    // before it puts raw bytes in.
    for (float v : {100.f, 200.f, 300.f}) bias->add_float_data(v);
  }
  auto* add = g->add_node();
  add->set_op_type("Add");
  add->add_input("x");
  add->add_input("bias");
  add->add_output("sum");
  auto* relu = g->add_node();
  relu->set_op_type("Relu");
  relu->add_input("sum");
  relu->add_output("y");
  return m.SerializeAsString();
}

// Twenty bytes: 4 of padding, the bias as 12 bytes, then 4 more. A read from offset 0 would give
// wrong numbers instead of passing by luck, and the truncation messages below depend on the bias
// ending at byte 16 and the file at byte 20.
std::string external_bias_file() {
  std::string bytes(4, 'p');
  for (float v : {100.f, 200.f, 300.f}) {
    bytes.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return bytes + "tail";
}

// Matches bias_model; other tests start from it and replace the shapes, framework or outputs. With
// the default preprocessing the values reach the model unchanged, as the plain x + bias sums of
// the first test show.
Header bias_header(model_file::Preprocess pre = {}) {
  Header h;
  h.framework = "onnx";
  h.preprocess = {std::move(pre)};
  h.inputs = {{.name = "x", .shape = {1, 3, 2, 2}, .layout = "NCHW"}};
  h.outputs = {{.name = "y", .shape = {1, 3, 2, 2}, .layout = "NCHW"}};
  return h;
}

class RuntimeTest : public ::testing::Test {
 protected:
  // Each call writes the same m.zorv, so a later write replaces the file under that name. Tests
  // that damage the file rely on this fixed name to find it, and must open it again afterwards.
  std::unique_ptr<model_file::ModelFile> write(
      Header header, std::vector<SectionSource> sections) {
    const fs::path path = dir_.path() / "m.zorv";
    model_file::write_model_file(path, std::move(header), sections);
    return model_file::ModelFile::open(path);
  }

  // GoogleTest makes a new fixture object for each test, so tests do not share this folder or the
  // m.zorv in it.
  ScopedTempDir dir_;
};

// Binary mode keeps the bytes exactly as stored: the callers flip one byte and write the rest
// back, so no other change may creep in.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flattens in element order. For a channel-first output this lists all of channel 0, then channel
// 1 and so on, which is how the expected vectors below are laid out.
std::vector<float> floats(const NdArray& a) {
  std::vector<float> out;
  for (size_t k = 0; k < a.size(); ++k) out.push_back(a.at<float>(k));
  return out;
}

TEST_F(RuntimeTest, ChannelLastInputsRunAndExternalDataIsMerged) {
  const fs::path data = dir_.write("w.bin", external_bias_file());
  // The graph holds only a reference to w.bin; the section named "external/w.bin" supplies its
  // bytes.
  auto file = write(bias_header(), {{.name = "model", .bytes = bias_model(true)},
                                    {.name = "external/w.bin", .file = data}});
  auto runtime = load_runtime(*file);  // through the library opened on demand
  EXPECT_FALSE(runtime->quantized());
  // N,H,W,C: pixel (h, w) holds channels c = 0..2 as 10*h + w + c/10.
  std::vector<float> nhwc;
  // Every element is distinct, so a wrong transpose shows. Pixel (1, 0) holds 10, 10.1, 10.2; its
  // middle channel gets bias 200 and must come out as 210.1, third of the four values of output
  // channel 1.
  for (int h = 0; h < 2; ++h)
    for (int w = 0; w < 2; ++w)
      for (int c = 0; c < 3; ++c) nhwc.push_back(10.f * h + w + c / 10.f);
  const NdArray in = NdArray::from<float>({1, 2, 2, 3}, nhwc);
  const std::vector<NdArray> out = runtime->run({&in, 1});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{1, 3, 2, 2}));
  EXPECT_THAT(floats(out[0]),
              ::testing::Pointwise(::testing::FloatEq(),
                                   std::vector<float>{100, 101, 110, 111,  //
                                                      200.1f, 201.1f, 210.1f, 211.1f,
                                                      300.2f, 301.2f, 310.2f, 311.2f}));

  const std::vector<NamedArray> all = runtime->run_all({&in, 1});
  std::vector<std::string> names;
  for (const auto& [name, array] : all) names.push_back(name);
  // Only tensors that nodes compute are listed, so the initialiser "bias" is absent, while "sum"
  // must be reported even though a Relu directly consumes it.
  EXPECT_EQ(names, (std::vector<std::string>{"sum", "y"}));
  // Compared exactly, without a tolerance: asking for the intermediate tensors must not change the
  // output.
  EXPECT_EQ(all[1].second, out[0]);
}

TEST_F(RuntimeTest, ImagesArePreprocessed) {
  // Mean and std are indexed by the channel order after the reversal, so the first pair (1, 2)
  // belongs to blue, not red.
  auto file = write(bias_header({.mean = {1, 2, 3}, .std = {2, 4, 8},
                                 .reverse_channel = true}),
                    {{.name = "model", .bytes = bias_model(false)}});
  auto runtime = open_runtime(*file);
  // A 2 x 2 RGB image whose pixels are all (R, G, B) = (10, 20, 30); after
  // RGB->BGR the channels hold 30, 20, 10.
  std::vector<uint8_t> pixels;
  for (int k = 0; k < 4; ++k) {
    // One value at a time: GCC 12 at -O3 warns falsely on inserting a list.
    for (uint8_t v : {10, 20, 30}) pixels.push_back(v);
  }
  // Three dimensions of 8-bit values make this an image; the runtime has to add the batch axis and
  // convert to float32 itself.
  const NdArray image = NdArray::from<uint8_t>({2, 2, 3}, pixels);
  const std::vector<float> got = floats(runtime->run({&image, 1})[0]);
  // These come to 114.5, 204.5 and 300.875. Normalising before the reversal would instead give (30
  // - 3) / 8 + 100 = 103.375 in channel 0, so the test fixes the order of the two steps.
  const float c0 = (30 - 1) / 2.f + 100, c1 = (20 - 2) / 4.f + 200,
              c2 = (10 - 3) / 8.f + 300;
  EXPECT_THAT(got, ::testing::Pointwise(::testing::FloatEq(),
                                        std::vector<float>{c0, c0, c0, c0, c1, c1, c1, c1,
                                                           c2, c2, c2, c2}));
}

// y = x + bias over the last axis, with x of shape [1, 2, 2, 3]
// channel-last and bias (100, 200, 300).
std::string channel_last_bias_model() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("g");
  add_value(g->add_input(), "x", {1, 2, 2, 3});
  add_value(g->add_output(), "y", {1, 2, 2, 3});
  auto* bias = g->add_initializer();
  bias->set_name("bias");
  bias->set_data_type(onnx::TensorProto::FLOAT);
  // A one-dimensional bias broadcasts along the last axis, which holds the channels here; the
  // channel-first model needs [1, 3, 1, 1] for the same effect.
  bias->add_dims(3);
  for (float v : {100.f, 200.f, 300.f}) bias->add_float_data(v);
  auto* add = g->add_node();
  add->set_op_type("Add");
  add->add_input("x");
  add->add_input("bias");
  add->add_output("y");
  return m.SerializeAsString();
}

TEST_F(RuntimeTest, ChannelLastModelsTakeArraysAndImagesAsTheyAre) {
  // No channel reversal is set, so channel c keeps its place and meets mean c + 1 and std 2 << c.
  Header h = bias_header({.mean = {1, 2, 3}, .std = {2, 4, 8}});
  h.inputs = {{.name = "x", .shape = {1, 2, 2, 3}, .layout = "NHWC"}};
  h.outputs = {{.name = "y", .shape = {1, 2, 2, 3}, .layout = "NHWC"}};
  auto file = write(h, {{.name = "model", .bytes = channel_last_bias_model()}});
  // Pixel p holds channels c = 0..2 as 10 * p + c; the mean and std apply
  // to the last axis.
  std::vector<float> pixels, normalised, raw;
  for (int p = 0; p < 4; ++p) {
    for (int c = 0; c < 3; ++c) {
      const float v = 10.f * p + c;
      pixels.push_back(v);
      // Here c + 1 is the mean, 2 << c the std (2, 4, 8) and 100 * (c + 1) the bias. For p = 1 and
      // c = 2, v is 12 and the result is (12 - 3) / 8 + 300 = 301.125; the raw run skips the first
      // step and gives 312.
      normalised.push_back((v - (c + 1)) / (2 << c) + 100 * (c + 1));
      raw.push_back(v + 100 * (c + 1));
    }
  }
  const NdArray array = NdArray::from<float>({1, 2, 2, 3}, pixels);
  EXPECT_THAT(floats(open_runtime(*file)->run({&array, 1})[0]),
              ::testing::Pointwise(::testing::FloatEq(), normalised));
  // The values are whole numbers from 0 to 32, so the conversion to 8 bits loses nothing and the
  // image must give the same result as the float array.
  std::vector<uint8_t> bytes(pixels.begin(), pixels.end());
  const NdArray image = NdArray::from<uint8_t>({2, 2, 3}, bytes);
  EXPECT_THAT(floats(open_runtime(*file)->run({&image, 1})[0]),
              ::testing::Pointwise(::testing::FloatEq(), normalised));
  EXPECT_THAT(floats(open_runtime(*file, {.raw = true})->run({&array, 1})[0]),
              ::testing::Pointwise(::testing::FloatEq(), raw));
  // A channel-first array is refused with a hint.
  const NdArray nchw(DType::kFloat32, {1, 3, 2, 2});
  // The model is channel-last itself, so the exception for arrays in a channel-first model's own
  // shape does not apply. The suggested axes turn [1, 3, 2, 2] into [1, 2, 2, 3], the shape
  // expected.
  EXPECT_THAT(
      [&] { open_runtime(*file)->run({&nchw, 1}); },
      ::testing::ThrowsMessage<Error>(HasSubstr(
          "input 'x': shape [1, 3, 2, 2] does not fit [1, 2, 2, 3] (NHWC), the "
          "model's input in the runtime's convention, where 4-D arrays and "
          "images are channel-last; it looks channel-first (NCHW): transpose "
          "it with axes (0, 2, 3, 1)")));
}

TEST_F(RuntimeTest, WrongInputsAreNamedWithBothShapes) {
  auto file = write(bias_header(), {{.name = "model", .bytes = bias_model(false)}});
  // One runtime serves all the cases, so a refused call must leave it able to check the next one.
  auto runtime = open_runtime(*file);
  struct Case {
    const char* what;
    std::vector<NdArray> inputs;
    std::string message;
  };
  // Each message is a part that must appear in the error. The image case shows that a 4 x 4 image
  // is refused, not resized to the model's 2 x 2. The rank case has the model's channel-first
  // shape without its batch, which is not accepted either. The complex64 case has the right shape,
  // so that its element type alone is at fault.
  const Case cases[] = {
      {"no input", {}, "0 inputs given, the model takes 1"},
      {"two inputs", {NdArray(DType::kFloat32, {1, 2, 2, 3}), NdArray(DType::kFloat32, {1, 2, 2, 3})},
       "2 inputs given"},
      {"channels", {NdArray(DType::kFloat32, {1, 2, 2, 4})},
       "input 'x': shape [1, 2, 2, 4] does not fit [1, 2, 2, 3] (NHWC), the "
       "model's input in the runtime's convention, where 4-D arrays and "
       "images are channel-last"},

      {"image size", {NdArray(DType::kUInt8, {4, 4, 3})},
       "input 'x': shape [4, 4, 3] does not fit [1, 2, 2, 3] (NHWC)"},
      {"rank", {NdArray(DType::kFloat32, {3, 2, 2})},
       "input 'x': shape [3, 2, 2] does not fit [1, 2, 2, 3] (NHWC)"},
      {"type", {NdArray(DType::kComplex64, {1, 2, 2, 3})},
       "input 'x': element type complex64 of shape [1, 2, 2, 3] cannot be converted "
       "to the model's float32 of shape [1, 2, 2, 3] (NHWC)"},
  };
  for (const Case& c : cases) {
    try {
      runtime->run(c.inputs);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
}

// y = relu(conv(x, w)) with a 1x1 weight w [2, 3, 1, 1] stored raw and a
// batch the model leaves open: x [N, 3, 2, 2], y [N, 2, 2, 2].
constexpr float kConvWeight[2][3] = {{1, -2, 0.5f}, {-1, 3, 0.25f}};

std::string conv_model() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  add_value(g->add_input(), "x", {1, 3, 2, 2});
  add_value(g->add_output(), "y", {1, 2, 2, 2});
  // Both ends get the same name "N", which ties the output's batch to the input's and replaces the
  // 1 set above.
  for (auto* v : {g->mutable_input(0), g->mutable_output(0)}) {
    v->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)
        ->set_dim_param("N");
  }
  auto* w = g->add_initializer();
  w->set_name("w");
  w->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : {2, 3, 1, 1}) w->add_dims(d);
  // Copies 24 bytes in row order. A weight is laid out [output, input, height, width], so row o of
  // kConvWeight holds the three factors of output channel o.
  w->set_raw_data(kConvWeight, sizeof kConvWeight);
  auto* conv = g->add_node();
  conv->set_op_type("Conv");
  conv->add_input("x");
  conv->add_input("w");
  conv->add_output("c");
  auto* relu = g->add_node();
  relu->set_op_type("Relu");
  relu->add_input("c");
  relu->add_output("y");
  return m.SerializeAsString();
}

// Runs one runtime at several batch sizes after its file's path has been overwritten. If the
// weights were fetched again by path, the results would come from the wrong file or fail.
TEST_F(RuntimeTest, PreparingAgainForOtherShapesReadsTheWeightsFromTheOpenedFile) {
  Header header = bias_header();
  // The header marks the open batch with -1; with the 1 of bias_header left in place, it would
  // describe a fixed batch that the runs with 2 and 3 images do not fit.
  header.inputs[0].shape[0] = -1;
  header.outputs[0].shape = {-1, 2, 2, 2};
  auto file = write(header, {{.name = "model", .bytes = conv_model()}});
  auto runtime = open_runtime(*file);
  // The file's path is given to another model: the runtime reads the file
  // it opened.
  write(bias_header(), {{.name = "model", .bytes = bias_model(false)}});
  // Channel-last inputs of `batch` images, pixel values n + p / 10 + c.
  const auto input = [](int batch) {
    std::vector<float> v;
    for (int n = 0; n < batch; ++n)
      for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 3; ++c) v.push_back(n + p / 10.f + c);
    return NdArray::from<float>({batch, 2, 2, 3}, v);
  };
  // The convolution and relu by hand, in the model's channel-first order: image, output channel,
  // pixel. For n = 0 and p = 0 the input is (0, 1, 2), so output 0 is -2 + 1 = -1, cut to 0, and
  // output 1 is 3 + 0.5 = 3.5.
  const auto expected = [](int batch) {
    std::vector<float> v;
    for (int n = 0; n < batch; ++n)
      for (int o = 0; o < 2; ++o)
        for (int p = 0; p < 4; ++p) {
          float sum = 0;
          for (int c = 0; c < 3; ++c) sum += kConvWeight[o][c] * (n + p / 10.f + c);
          v.push_back(std::max(sum, 0.f));
        }
    return v;
  };
  // Each batch size is a preparation of its own, after the previous one
  // dropped its weights.
  for (int batch : {1, 3, 1, 2}) {
    SCOPED_TRACE(batch);
    const NdArray x = input(batch);
    // A small tolerance, because the engine may add the three products in another order or fuse
    // steps, which rounds differently.
    EXPECT_THAT(floats(runtime->run({&x, 1})[0]),
                ::testing::Pointwise(::testing::FloatNear(1e-5), expected(batch)));
  }
  const NdArray x = input(2);
  const std::vector<NamedArray> all = runtime->run_all({&x, 1});
  // Stops the test here on a wrong count, since indexing all[1] below would otherwise read past
  // the end. The two tensors are "c" and, after the relu, "y".
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(floats(all[1].second),
              ::testing::Pointwise(::testing::FloatNear(1e-5), expected(2)));
}

TEST_F(RuntimeTest, ModelErrorsNameTheModel) {
  // The graph refers to w.bin but the file is written without that section, so the error has to
  // name the section.
  auto missing = write(bias_header(), {{.name = "model", .bytes = bias_model(true)}});
  EXPECT_THAT([&] { open_runtime(*missing); },
              ::testing::ThrowsMessage<Error>(::testing::AllOf(
                  HasSubstr("m.zorv"), HasSubstr("'external/w.bin' is absent"))));
  // A damaged section is named as such, although its bytes may not even
  // parse.
  write(bias_header(), {{.name = "model", .bytes = bias_model(false)}});
  std::string bytes = read_file(dir_.path() / "m.zorv");
  // XOR with a nonzero value is certain to change the byte. The file has one section, and the
  // message expected below requires the byte to lie within it.
  bytes[bytes.size() - 3] ^= 0x55;
  dir_.write("m.zorv", bytes);
  // Opening the file and making the runtime are both inside the lambda, so the test accepts the
  // error from either step.
  EXPECT_THAT([&] { open_runtime(*model_file::ModelFile::open(dir_.path() / "m.zorv")); },
              ::testing::ThrowsMessage<Error>(::testing::AllOf(
                  HasSubstr("m.zorv"), HasSubstr("section 'model' is corrupt"))));
  auto garbage = write(bias_header(), {{.name = "model", .bytes = "not onnx"}});
  // Goes through load_runtime, so it also checks that an error raised inside the library crosses
  // the C entry point as text and is thrown again as an Error.
  EXPECT_THAT([&] { load_runtime(*garbage); },
              ::testing::ThrowsMessage<Error>(
                  HasSubstr("m.zorv': the ONNX model cannot be parsed")));
  Header tflite = bias_header();
  tflite.framework = "tflite";
  // The single byte is no usable model, yet the error must be about the framework, so the contents
  // must not be what gets reported.
  auto other = write(tflite, {{.name = "model", .bytes = "x"}});
  EXPECT_THAT([&] { open_runtime(*other); },
              ::testing::ThrowsMessage<Error>(
                  HasSubstr("cannot run framework 'tflite'")));
}

// Model files whose header and checksums are right but whose model is
// hostile: each is refused when its runtime is made or first run, naming
// the fault, before a buffer is sized from what the model declares.
TEST_F(RuntimeTest, HostileModelsAreRefusedNamingTheFault) {
  // bias_model with the bias given other dims and `bytes` zero bytes of raw data, so that the
  // declared shape and the stored size can disagree. The float values are cleared first, as a
  // tensor keeps its data in one field only.
  const auto bias_with = [](std::vector<int64_t> dims, size_t bytes) {
    onnx::ModelProto m;
    m.ParseFromString(bias_model(false));
    onnx::TensorProto* bias = m.mutable_graph()->mutable_initializer(0);
    bias->clear_float_data();
    bias->clear_dims();
    for (int64_t d : dims) bias->add_dims(d);
    bias->set_raw_data(std::string(bytes, '\0'));
    return m.SerializeAsString();
  };
  onnx::ModelProto opset_99;
  opset_99.ParseFromString(bias_model(false));
  opset_99.mutable_opset_import(0)->set_version(99);
  // The bias kept in w.bin with its external data entries replaced.
  const auto external_with =
      [](std::vector<std::pair<std::string, std::string>> entries) {
        onnx::ModelProto m;
        m.ParseFromString(bias_model(true));
        onnx::TensorProto* bias = m.mutable_graph()->mutable_initializer(0);
        bias->clear_external_data();
        for (const auto& [key, value] : entries) {
          auto* e = bias->add_external_data();
          e->set_key(key);
          e->set_value(value);
        }
        return m.SerializeAsString();
      };
  // Ten bytes hold the start of the bias at 4 but not its end at 16, so the section exists and yet
  // is too short.
  const fs::path short_data = dir_.write("short.bin", std::string(10, 'x'));
  const fs::path data = dir_.write("w.bin", external_bias_file());
  struct Case {
    std::string name;
    std::vector<SectionSource> sections;
    std::string err;
    // The defaults let a case give only its name, sections and message; the damaged case must
    // spell out the header because `damaged` comes after it.
    Header header = bias_header();
    bool damaged = false;  // a byte in the middle of the file flipped
  };
  Header no_outputs = bias_header();
  no_outputs.outputs.clear();
  const std::string quantized_float =
      "section 'quantized_model' holds no quantised operator: it is not an "
      "int8 graph";
  // Sizes are elements times 4 bytes: [1, 3, 1, 1] needs 12 and [4, 4000000] needs 64000000. For
  // [4, 2^62 + 1] the count is 2^64 + 4, which wraps to 4 in 64 bits and so to exactly the 16
  // bytes supplied; only an overflow check can refuse it. Offset 16 without a length needs 16 + 12
  // = 28 of the file's 20 bytes. The damaged weight also has the wrong length, so its message
  // shows that corruption is reported first.
  const Case cases[] = {
      {"weight shorter than its dims",
       {{.name = "model", .bytes = bias_with({1, 3, 1, 1}, 4)}},
       "initialiser 'bias' holds 4 bytes of data, its shape needs 12"},
      // Over 4 KiB: a trial run reads past these bytes.
      {"weight longer than its dims",
       {{.name = "model", .bytes = bias_with({1, 3, 1, 1}, 8192)}},
       "initialiser 'bias' holds 8192 bytes of data, its shape needs 12"},
      {"weight bytes damaged",
       {{.name = "model", .bytes = bias_with({1, 3, 1, 1}, 8192)}},
       "section 'model' is corrupt (checksum mismatch)",
       bias_header(),
       true},
      {"weight far shorter than its dims",
       {{.name = "model", .bytes = bias_with({4, 4000000}, 4)}},
       "initialiser 'bias' holds 4 bytes of data, its shape needs 64000000"},
      {"dims whose size wraps",
       {{.name = "model", .bytes = bias_with({4, (int64_t{1} << 62) + 1}, 16)}},
       "initialiser 'bias' has shape [4, 4611686018427387905], which needs "
       "more than 2^63 bytes"},
      {"external data the file lacks",
       {{.name = "model", .bytes = bias_model(true)}},
       "section 'external/w.bin' is absent"},
      {"external section shorter than its tensor",
       {{.name = "model", .bytes = bias_model(true)},
        {.name = "external/w.bin", .file = short_data}},
       "m.zorv': external data file 'w.bin' is truncated: tensor 'bias' needs "
       "bytes 4 to 16, the file holds 10"},
      {"external data naming no file",
       {{.name = "model", .bytes = external_with({{"offset", "4"}})},
        {.name = "external/w.bin", .file = data}},
       "tensor 'bias' has external data without a location"},
      {"external offset past the end",
       {{.name = "model",
         .bytes = external_with({{"location", "w.bin"}, {"offset", "16"}})},
        {.name = "external/w.bin", .file = data}},
       "external data file 'w.bin' is truncated: tensor 'bias' needs bytes "
       "16 to 28, the file holds 20"},
      {"external length other than the shape needs",
       {{.name = "model",
         .bytes = external_with({{"location", "w.bin"}, {"length", "8"}})},
        {.name = "external/w.bin", .file = data}},
       "tensor 'bias' gives external data length 8, its shape needs 12 bytes"},
      {"external offset negative",
       {{.name = "model",
         .bytes = external_with({{"location", "w.bin"}, {"offset", "-4"}})},
        {.name = "external/w.bin", .file = data}},
       "tensor 'bias' gives the external data offset '-4', which is "
       "not a byte count"},
      {"external offset after a space",
       {{.name = "model",
         .bytes = external_with({{"location", "w.bin"}, {"offset", " -4"}})},
        {.name = "external/w.bin", .file = data}},
       "tensor 'bias' gives the external data offset ' -4', which is "
       "not a byte count"},
      {"external offset with a sign",
       {{.name = "model",
         .bytes = external_with({{"location", "w.bin"}, {"offset", "+4"}})},
        {.name = "external/w.bin", .file = data}},
       "tensor 'bias' gives the external data offset '+4', which is "
       "not a byte count"},
      {"external length not a number",
       {{.name = "model",
         .bytes = external_with({{"location", "w.bin"}, {"length", "12x"}})},
        {.name = "external/w.bin", .file = data}},
       "tensor 'bias' gives the external data length '12x', which is "
       "not a byte count"},
      {"opset 99",
       {{.name = "model", .bytes = opset_99.SerializeAsString()}},
       "the model imports opset 99 of 'ai.onnx', which the engine does not "
       "know"},
      {"quantized_model holding a float graph",
       {{.name = "model", .bytes = bias_model(true)},
        {.name = "external/w.bin", .file = data},
        {.name = "quantized_model", .bytes = bias_model(false)}},
       quantized_float},
      {"no outputs",
       {{.name = "model", .bytes = bias_model(false)}},
       "m.zorv': the model describes no output, so a run would give nothing",
       no_outputs},
  };
  for (const Case& c : cases) {
    Header header = c.header;
    // Only the quantized_model case has three sections, so the count serves as its flag. A new
    // case with three sections would be marked as quantised too.
    header.do_quantization = c.sections.size() == 3;
    auto file = write(header, c.sections);
    if (c.damaged) {
      std::string bytes = read_file(dir_.path() / "m.zorv");
      // The flipped byte has to fall in the model section, whose 8192 weight bytes take up far
      // more room than the small graph around them.
      bytes[bytes.size() / 2] ^= 0x55;
      dir_.write("m.zorv", bytes);
      // The file was opened before the byte changed, so it is opened again to read the damaged
      // contents.
      file = model_file::ModelFile::open(dir_.path() / "m.zorv");
    }
    const NdArray x(DType::kFloat32, {1, 2, 2, 3});
    // A trial run, which holds no weights, fails as a run does.
    std::string errors[2];
    for (bool trial : {false, true}) {
      try {
        // Opening and running share one try block because a fault may surface at either step. The
        // normal run goes first and the flag indexes the array, so errors[0] is the normal run's
        // message and errors[1] the trial's.
        open_runtime(*file, {.trial = trial})->run({&x, 1});
        ADD_FAILURE() << c.name << " ran" << (trial ? " as a trial" : "");
      } catch (const Error& e) {
        errors[trial] = e.what();
      }
    }
    EXPECT_THAT(errors[0], ::testing::AllOf(HasSubstr("m.zorv"),
                                            HasSubstr(c.err)))
        << c.name;
    // The whole text must match, not just a part: a trial that skips a check, or meets the faults
    // in another order, fails here.
    EXPECT_EQ(errors[1], errors[0]) << c.name;
  }
}

// A trial run reads no weight kept in an external section: zeros stand in.
TEST_F(RuntimeTest, TrialRunsStandZerosInForExternalWeights) {
  const fs::path data = dir_.write("w.bin", external_bias_file());
  auto file = write(bias_header(), {{.name = "model", .bytes = bias_model(true)},
                                    {.name = "external/w.bin", .file = data}});
  std::vector<float> nhwc(12);
  // Odd positions hold their own index and even ones -1, so each output value shows which input
  // element it came from, or 0 where the relu cut it.
  for (size_t k = 0; k < nhwc.size(); ++k) nhwc[k] = k % 2 ? 1.f * k : -1.f;
  const NdArray in = NdArray::from<float>({1, 2, 2, 3}, nhwc);
  // `raw` keeps preprocessing out of the sums. Channel 0 takes elements 0, 3, 6 and 9, which are
  // -1, 3, -1, 9, and gives 0, 3, 0, 9; had the real bias been read, the 3 would come out as 103.
  const std::vector<NdArray> out =
      open_runtime(*file, {.raw = true, .trial = true})->run({&in, 1});
  ASSERT_EQ(out.size(), 1u);
  // relu(x + 0), channel-first.
  EXPECT_EQ(floats(out[0]), (std::vector<float>{0, 3, 0, 9,  //
                                                1, 0, 7, 0,  //
                                                0, 5, 0, 11}));
}

// What PyTorch writes for a 1x1 convolution followed by ReLU6 and a ReLU at
// opset 13: the weight reaches the Conv through an Identity, and the Clip
// takes its bounds as inputs. y = relu(clip(conv(x, w), -1, 6)) with x of
// shape [1, 2, 2, 2] and w = [[1, -1], [0.5, 2]].
std::string identity_clip_model() {
  onnx::ModelProto m;
  m.set_ir_version(8);
  m.add_opset_import()->set_version(13);
  auto* g = m.mutable_graph();
  g->set_name("g");
  add_value(g->add_input(), "x", {1, 2, 2, 2});
  add_value(g->add_output(), "y", {1, 2, 2, 2});
  // Empty dims make a scalar, the form Clip needs for its bounds; such a tensor still holds one
  // value.
  const auto constant = [&](const char* name, std::vector<int64_t> dims,
                            std::vector<float> values) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (int64_t d : dims) t->add_dims(d);
    for (float v : values) t->add_float_data(v);
  };
  constant("w", {2, 2, 1, 1}, {1, -1, 0.5f, 2});
  constant("lo", {}, {-1});
  constant("hi", {}, {6});
  const auto node = [&](const char* op, std::vector<std::string> in,
                        const char* out) {
    auto* n = g->add_node();
    n->set_name(std::string("/") + op);
    n->set_op_type(op);
    for (const std::string& i : in) n->add_input(i);
    n->add_output(out);
  };
  // ONNX wants nodes in topological order, so each one is added after those whose outputs it
  // reads.
  node("Identity", {"w"}, "w_id");
  node("Conv", {"x", "w_id"}, "c");
  node("Clip", {"c", "lo", "hi"}, "clipped");
  node("Relu", {"clipped"}, "y");
  return m.SerializeAsString();
}

TEST_F(RuntimeTest, IdentityOnAWeightAndAClipWithBoundInputsRun) {
  Header h = bias_header();
  h.inputs = {{.name = "x", .shape = {1, 2, 2, 2}, .layout = "NCHW"}};
  h.outputs = {{.name = "y", .shape = {1, 2, 2, 2}, .layout = "NCHW"}};
  auto file = write(h, {{.name = "model", .bytes = identity_clip_model()}});
  auto runtime = load_runtime(*file);
  // Channel-last input: pixel p holds (x0, x1) = (p, 2 - p).
  const NdArray in =
      NdArray::from<float>({1, 2, 2, 2}, {0, 2, 1, 1, 2, 0, 3, -1});
  std::vector<float> want(8);
  for (int p = 0; p < 4; ++p) {
    const float x0 = static_cast<float>(p), x1 = 2.f - p;
    // Clipping to [-1, 6] and then applying relu equals one clamp to [0, 6]. Pixel 3 is (3, -1):
    // output 0 is 3 + 1 = 4, while output 1 is 1.5 - 2 = -0.5, which passes the Clip and is cut to
    // 0 by the Relu.
    want[p] = std::clamp(x0 - x1, 0.f, 6.f);
    want[4 + p] = std::clamp(0.5f * x0 + 2 * x1, 0.f, 6.f);
  }
  EXPECT_THAT(floats(runtime->run({&in, 1})[0]),
              ::testing::Pointwise(::testing::FloatEq(), want));
  // The analysis still sees every tensor the model names.
  std::vector<std::string> names;
  for (const auto& [name, array] : runtime->run_all({&in, 1})) {
    names.push_back(name);
  }
  // "w_id" is not listed: it depends on no input, only on a weight. "c" and "clipped" must be,
  // even if the engine would rather join the three steps into one.
  EXPECT_EQ(names, (std::vector<std::string>{"c", "clipped", "y"}));
}

// OpenCV keeps one thread count for the whole process: a runtime of a model
// its importers read sets its own count for its runs only.
TEST_F(RuntimeTest, AnOpenCvModelsThreadCountHoldsForItsRunsOnly) {
  // A single ReLU layer has no weights, so the network text alone makes a complete model.
  const std::string prototxt =
      "input: \"x\"\n"
      "input_shape { dim: 1 dim: 3 dim: 2 dim: 2 }\n"
      "layer { name: \"y\" type: \"ReLU\" bottom: \"x\" top: \"y\" }\n";
  Header h = bias_header();
  h.framework = "caffe";
  auto file = write(h, {{.name = "model", .bytes = prototxt}});
  const int before = cv::getNumThreads();
  // Must differ from the current count, or a runtime that failed to restore it would go unnoticed.
  const int own = before == 2 ? 3 : 2;
  auto runtime = open_runtime(*file, {.threads = own});
  // Opening alone must leave the process's count as it was.
  EXPECT_EQ(cv::getNumThreads(), before);
  std::vector<float> nhwc(12);
  for (size_t k = 0; k < nhwc.size(); ++k) nhwc[k] = k % 2 ? -1.f * k : 1.f * k;
  const NdArray in = NdArray::from<float>({1, 2, 2, 3}, nhwc);
  // Channel c of pixel p is nhwc[3p + c].
  std::vector<float> want;
  // Channel-first order: channel 1 takes elements 1, 4, 7 and 10, which are -1, 4, -7, 10, and
  // gives 0, 4, 0, 10.
  for (size_t c = 0; c < 3; ++c) {
    for (size_t p = 0; p < 4; ++p)
      want.push_back(std::max(nhwc[3 * p + c], 0.f));
  }
  EXPECT_THAT(floats(runtime->run({&in, 1})[0]),
              ::testing::Pointwise(::testing::FloatEq(), want));
  EXPECT_EQ(cv::getNumThreads(), before);
  // The tensors are ignored; the call is made because run_all must restore the count as well.
  runtime->run_all({&in, 1});
  EXPECT_EQ(cv::getNumThreads(), before);
}

}  // namespace
}  // namespace zorv::runtime
