/*
 * Runs load_onnx_model on files written to scratch folders, mostly from a small model built in
 * memory and altered to suit the case. The loading tests look at the resulting proto, in part
 * against what the protobuf parser gives for the same bytes. The refusal tests compare the whole
 * error message, which load_error returns, so they also fix which of the loader's stages refuses a
 * model.
 */
#include "toolkit/sim/onnx_model.h"

#include <onnx/checker.h>

#include <gtest/gtest.h>

#include "common/error.h"
#include "toolkit/sim/sim_test_util.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;

// Loads `path`; the error message, or "" when it loads.
std::string load_error(const fs::path& path) {
  // Only zorv::Error is caught. A library exception that left the loader unconverted would pass
  // through here and fail the test instead of being taken for a message.
  try {
    load_onnx_model(path);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(OnnxModelTest, LoadsAndInfersShapes) {
  OnnxModel model = load_onnx_model(example_model());
  EXPECT_TRUE(model.external.empty());
  // Shape inference fills in the intermediate tensors.
  bool relu_described = false;
  for (const auto& info : model.proto.graph().value_info()) {
    relu_described = relu_described || info.name() == "relu";
  }
  EXPECT_TRUE(relu_described);
}

TEST(OnnxModelTest, ReadsWhatTheProtobufParserReads) {
  onnx::ModelProto reference;
  ASSERT_TRUE(reference.ParseFromString(file_bytes(example_model())));
  const OnnxModel model = load_onnx_model(example_model());
  // An assertion rather than an expectation, because the loop below indexes both lists by the
  // reference's size.
  ASSERT_EQ(model.proto.graph().initializer_size(),
            reference.graph().initializer_size());
  // Comparing serialized bytes covers name, type, dims and data at once. It works only while the
  // initializers of example_model are small enough to be kept; one above 4 KiB would come back
  // without its raw_data.
  for (int k = 0; k < reference.graph().initializer_size(); ++k) {
    EXPECT_EQ(model.proto.graph().initializer(k).SerializeAsString(),
              reference.graph().initializer(k).SerializeAsString());
  }
  EXPECT_EQ(model.proto.graph().node_size(), reference.graph().node_size());
  EXPECT_EQ(model.proto.opset_import(0).version(), 13);
  EXPECT_EQ(model.proto.producer_name(), reference.producer_name());
}

TEST(OnnxModelTest, LargeInlineWeightsAreLeftInTheFile) {
  ScopedTempDir dir;
  onnx::ModelProto model = matmul_model();
  onnx::TensorProto* big = model.mutable_graph()->add_initializer();
  big->set_name("big");
  big->set_data_type(onnx::TensorProto::FLOAT);
  big->add_dims(2000);
  // 2000 floats of 4 bytes make exactly 8000, so the size check passes, and the data is well above
  // the 4 KiB limit for being held in memory.
  big->set_raw_data(std::string(8000, '\x7f'));
  const OnnxModel loaded = load_onnx_model(write_model(dir, "m.onnx", model));
  EXPECT_EQ(loaded.skipped_raw_data,
            (std::map<std::string, uint64_t>{{"big", 8000}}));
  const auto& initializers = loaded.proto.graph().initializer();
  // Index 0 is the small weight of matmul_model, which is kept. Index 1 is the one added above,
  // whose raw_data the loader clears as its last step.
  EXPECT_EQ(initializers[0].raw_data(),
            model.graph().initializer(0).raw_data());
  EXPECT_EQ(initializers[1].raw_data(), "");
}

TEST(OnnxModelTest, TruncatedModelsAreRefused) {
  ScopedTempDir dir;
  const std::string bytes = file_bytes(example_model());
  // One byte missing, half missing, and only three bytes left: all must stop at parsing, before
  // the tensor checks or the ONNX checker see a partial model.
  for (size_t size : {bytes.size() - 1, bytes.size() / 2, size_t{3}}) {
    const fs::path cut = dir.write("cut.onnx", bytes.substr(0, size));
    EXPECT_EQ(load_error(cut), "ONNX model '" + cut.string() +
                                   "' cannot be parsed: it is not a valid "
                                   "ONNX protobuf")
        << size;
  }
}

TEST(OnnxModelTest, ExternalDataIsFoundInTheModelsFolder) {
  ScopedTempDir dir;
  const fs::path model =
      write_model(dir, "m/net.onnx", with_external_w(matmul_model(), "w/w.bin", "8"));
  // The offset of 8 plus the 64 bytes that w needs gives 72, so the tensor ends exactly at the end
  // of the file, the tightest fit that is accepted.
  dir.write("m/w/w.bin", std::string(72, 'x'));
  OnnxModel loaded = load_onnx_model(model);
  ASSERT_EQ(loaded.external.size(), 1u);
  EXPECT_EQ(loaded.external[0].location, "w/w.bin");
  EXPECT_EQ(loaded.external[0].path, dir.path() / "m/w/w.bin");
  // The tensor comes back as it was read, its data still outside.
  EXPECT_EQ(loaded.proto.graph().initializer(0).SerializeAsString(),
            with_external_w(matmul_model(), "w/w.bin", "8")
                .graph()
                .initializer(0)
                .SerializeAsString());
}

TEST(OnnxModelTest, BadExternalDataIsRefusedNamingTheFile) {
  ScopedTempDir dir;
  const std::string d = dir.path().string();
  // One byte less than the 64 that w needs. The other two files have the full size, so a refusal
  // of outside.bin can only be due to where it lies, and ok.bin fits at offset 0 but at no other.
  dir.write("short.bin", std::string(63, 'x'));
  dir.write("outside.bin", std::string(64, 'x'));
  dir.write("m/ok.bin", std::string(64, 'x'));
  // Links made here, leading out of the model's folder: to a file, and
  // through a folder.
  fs::create_symlink(dir.path() / "outside.bin", dir.path() / "m/link.bin");
  fs::create_directory_symlink(dir.path(), dir.path() / "m/lnk");
  // Messages about a followed link show the resolved target. The temporary folder may itself lie
  // behind a symlink, so the expected text needs the canonical path, not d.
  const std::string real = fs::canonical(dir.path()).string();
  struct Case {
    onnx::ModelProto model;
    std::string err;
  };
  // ok.bin does hold enough bytes; the conflict is between the length entry of 32 added here and
  // the 64 bytes the shape asks for.
  onnx::ModelProto wrong_length = with_external_w(matmul_model(), "ok.bin");
  auto* length = wrong_length.mutable_graph()
                     ->mutable_initializer(0)
                     ->add_external_data();
  length->set_key("length");
  length->set_value("32");
  // Renaming the key takes the location away while the tensor stays marked as external.
  onnx::ModelProto no_location = with_external_w(matmul_model(), "ok.bin");
  no_location.mutable_graph()->mutable_initializer(0)->mutable_external_data(0)
      ->set_key("place");
  // A Constant node's value kept outside, beside a w held inline.
  onnx::ModelProto constant = matmul_model();
  onnx::NodeProto* node = constant.mutable_graph()->add_node();
  node->set_op_type("Constant");
  node->add_output("c");
  onnx::AttributeProto* value = node->add_attribute();
  value->set_name("value");
  value->set_type(onnx::AttributeProto::TENSOR);
  *value->mutable_t() = with_external_w(matmul_model(), "../short.bin")
                            .graph()
                            .initializer(0);
  // Named differently from w, so the expected message can only come from the tensor in the node
  // attribute, which the loader reaches by walking the nodes after the initializers.
  value->mutable_t()->set_name("c");
  // Offset 1 fails by a single byte, since 1 + 64 is 65 and the file holds 64. Offsets must be
  // digits alone: strtoull would accept both "-1" and " 1". The two link cases give a location
  // that looks as if it were inside the folder and are refused for where it leads.
  const Case cases[] = {
      {no_location, "tensor 'w' has external data without a location"},
      {constant,
       "tensor 'c' names external data '../short.bin' outside the model's "
       "folder"},
      {with_external_w(matmul_model(), "."),
       "external data file '" + d + "/m/' of tensor 'w' is not a readable "
       "regular file"},
      {with_external_w(matmul_model(), "gone.bin"),
       "external data file '" + d + "/m/gone.bin' of tensor 'w' does not exist"},
      {with_external_w(matmul_model(), "../short.bin"),
       "tensor 'w' names external data '../short.bin' outside the model's "
       "folder"},
      {with_external_w(matmul_model(), d + "/outside.bin"),
       "tensor 'w' names external data '" + d +
           "/outside.bin' outside the model's folder"},
      {with_external_w(matmul_model(), "ok.bin", "1"),
       "external data file '" + d +
           "/m/ok.bin' is truncated: tensor 'w' needs bytes 1 to 65, the "
           "file holds 64"},
      {with_external_w(matmul_model(), "ok.bin", "x1"),
       "tensor 'w' gives the external data offset 'x1', which is not a byte "
       "count"},
      {with_external_w(matmul_model(), "ok.bin", "-1"),
       "tensor 'w' gives the external data offset '-1', which is not a byte "
       "count"},
      {with_external_w(matmul_model(), "ok.bin", " 1"),
       "tensor 'w' gives the external data offset ' 1', which is not a byte "
       "count"},
      {wrong_length,
       "tensor 'w' gives external data length 32, its shape needs 64 bytes"},
      {with_external_w(matmul_model(), "link.bin"),
       "tensor 'w' names external data 'link.bin', which leads to '" + real +
           "/outside.bin' outside the model's folder"},
      {with_external_w(matmul_model(), "lnk/outside.bin"),
       "tensor 'w' names external data 'lnk/outside.bin', which leads to '" +
           real + "/outside.bin' outside the model's folder"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same model file, so relative locations keep pointing at the data
    // files prepared in m.
    const fs::path model = write_model(dir, "m/net.onnx", c.model);
    EXPECT_EQ(load_error(model), "ONNX model '" + model.string() + "': " + c.err);
  }
  // With a copy of the short file inside the folder, the location is accepted and the size
  // decides: bytes 0 to 64 are needed and 63 are there.
  dir.write("m/short.bin", std::string(63, 'x'));
  const fs::path model =
      write_model(dir, "m/net.onnx", with_external_w(matmul_model(), "short.bin"));
  EXPECT_EQ(load_error(model),
            "ONNX model '" + model.string() + "': external data file '" + d +
                "/m/short.bin' is truncated: tensor 'w' needs bytes 0 to 64, "
                "the file holds 63");
}

// What the ONNX library's own checker says of `model`.
std::string checker_message(const onnx::ModelProto& model) {
  try {
    onnx::checker::check_model(model);
  } catch (const std::exception& e) {
    return e.what();
  }
  // Should the checker accept a model, this sentence becomes part of the expected message, which
  // the loader never produces, so the case fails visibly.
  return "the checker accepted the model";
}

TEST(OnnxModelTest, MalformedModelsAreRefusedWithTheLibrarysMessage) {
  ScopedTempDir dir;
  // This change and the next leave a protobuf that parses and weights of the right size, so the
  // refusal has to come from the checker.
  onnx::ModelProto unknown_op = matmul_model();
  unknown_op.mutable_graph()->mutable_node(0)->set_op_type("NoSuchOp");
  onnx::ModelProto undefined_input = matmul_model();
  undefined_input.mutable_graph()->mutable_node(0)->set_input(0, "nowhere");
  // The model is well formed and passes the checker. Only inference notices that the declared 5
  // disagrees with the 4 it derives from the MatMul inputs.
  onnx::ModelProto bad_shape = matmul_model();
  bad_shape.mutable_graph()->mutable_output(0)->mutable_type()
      ->mutable_tensor_type()->mutable_shape()->mutable_dim(1)->set_dim_value(5);
  onnx::ModelProto short_weights = matmul_model();
  onnx::TensorProto* big = short_weights.mutable_graph()->add_initializer();
  big->set_name("big");
  big->set_data_type(onnx::TensorProto::FLOAT);
  big->add_dims(2000);
  // One float short of 8000 bytes. As the data is above 4 KiB the loader does not read it, and has
  // to judge by the byte count noted while skipping it.
  big->set_raw_data(std::string(7996, '\0'));
  // Weights whose dims ask for more than their data holds, small and
  // large, and dims whose byte count wraps in 64 bits.
  auto with_w = [](std::vector<int64_t> dims, size_t bytes) {
    // Sets dims and data independently so that they can disagree. An element of w takes 4 bytes,
    // so dims of 4 by 4 ask for 64.
    onnx::ModelProto m = matmul_model();
    onnx::TensorProto* w = m.mutable_graph()->mutable_initializer(0);
    w->clear_dims();
    for (int64_t d : dims) w->add_dims(d);
    w->set_raw_data(std::string(bytes, '\0'));
    return m.SerializeAsString();
  };
  // The cast turns UINT64_MAX into -1, the value the message shows. The weights are left sound, so
  // the declared shape of y is the only thing to refuse.
  onnx::ModelProto dim_2_64 = matmul_model();
  dim_2_64.mutable_graph()->mutable_output(0)->mutable_type()
      ->mutable_tensor_type()->mutable_shape()->mutable_dim(0)
      ->set_dim_value(static_cast<int64_t>(UINT64_MAX));
  // The loader parses, checks tensor sizes and declared dimensions, runs the checker and then
  // infers shapes. The cases follow from that order: wrong sizes are reported by tensor name
  // before the library sees the model.
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;
  };
  // In "wrapping w" the dims give 2^64 + 4 elements, or 2^66 + 16 bytes, which is 16 in 64-bit
  // arithmetic. That is exactly the data given, so a plain product would find nothing wrong; the
  // size has to be refused for its overflow.
  const Case cases[] = {
      {"short weights", short_weights.SerializeAsString(),
       ": tensor 'big' holds 7996 bytes of data, its shape needs 8000"},
      {"short w", with_w({4, 4}, 4),
       ": tensor 'w' holds 4 bytes of data, its shape needs 64"},
      {"huge w", with_w({4, 4000000}, 4),
       ": tensor 'w' holds 4 bytes of data, its shape needs 64000000"},
      {"wrapping w", with_w({4, (int64_t{1} << 62) + 1}, 16),
       ": tensor 'w' has shape [4, 4611686018427387905], which needs more "
       "than 2^63 bytes"},
      {"dimension 2^64-1", dim_2_64.SerializeAsString(),
       ": tensor 'y' declares dimension -1, not a size (an open dimension "
       "has no value)"},
      {"text", "not a model", "cannot be parsed: it is not a valid ONNX protobuf"},
      {"unknown op", unknown_op.SerializeAsString(),
       "fails the ONNX checker: " + checker_message(unknown_op)},
      {"undefined input", undefined_input.SerializeAsString(),
       "fails the ONNX checker: Nodes in a graph must be topologically sorted, "
       "however input 'nowhere' of node: \nname: mm OpType: MatMul\n is not "
       "output of any previous nodes."},
      {"bad shape", bad_shape.SerializeAsString(),
       "fails ONNX shape inference: [ShapeInferenceError] (op_type:MatMul, "
       "node name: mm): [ShapeInferenceError] Inferred shape and existing "
       "shape differ in dimension 1: (4) vs (5)"},
  };
  for (const Case& c : cases) {
    const fs::path model = dir.write(c.name + ".onnx", c.bytes);
    // Texts that start with a colon follow the quoted path directly, as in 'x.onnx': tensor; the
    // others need a space, as in 'x.onnx' fails.
    const std::string gap = c.err[0] == ':' ? "" : " ";
    EXPECT_EQ(load_error(model), "ONNX model '" + model.string() + "'" + gap + c.err)
        << c.name;
  }
}

}  // namespace
}  // namespace zorv::sim
