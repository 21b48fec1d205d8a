/*
 * Checks the answers of sniff_framework and framework_mismatch as exact text, on small byte
 * strings written to a scratch folder. The first test covers detection alone; the second covers
 * the message built on it and two cases where none is due.
 */
#include "toolkit/sim/framework_sniff.h"

#include <gtest/gtest.h>

#include "toolkit/sim/sim_test_util.h"

namespace zorv::sim {
namespace {

using namespace std::string_literals;

TEST(FrameworkSniffTest, TellsModelKindsApart) {
  ScopedTempDir dir;
  struct Case {
    std::string bytes;
    std::string held;
  };
  // The s suffix keeps zero bytes inside a literal. Without it the string would end at its first
  // \x00, and the TFL3 case would shrink to the single byte \x1c.
  const Case cases[] = {
      {file_bytes(example_model()), "onnx"},
      {"\x1c\x00\x00\x00TFL3\x00\x00"s, "tflite"},
      {"PK\x03\x04rest of a zip"s, "pytorch"},
      {"\x80\x02}q\x00."s, "pytorch"},
      {"name: \"net\"\nlayer {}\n", ""},      // Caffe prototxt
      {"\x0a\x03net\xa2\x06\x00"s, ""},       // Caffe weights
      {"\x00\x00\x00\x00\x02\x00\x00\x00"s, ""},  // Darknet weights
      {"\x08\x07 broken"s, ""},               // not sound ONNX framing
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniff_framework(dir.write("model", c.bytes)), c.held) << c.bytes;
  }
  EXPECT_EQ(sniff_framework(dir.path() / "missing"), "");
}

TEST(FrameworkSniffTest, MismatchNamesTheDeclaredAndTheHeldFramework) {
  ScopedTempDir dir;
  // Each file carries the other framework's extension, so only its bytes can lead to the expected
  // answer.
  const auto onnx = dir.write("net.tflite", file_bytes(example_model()));
  const auto tflite = dir.write("net.onnx", "\x1c\x00\x00\x00TFL3\x00\x00"s);
  EXPECT_EQ(framework_mismatch(onnx, "tflite"),
            "'" + onnx.string() + "' is declared as tflite but holds an ONNX model");
  EXPECT_EQ(framework_mismatch(tflite, "onnx"),
            "'" + tflite.string() + "' is declared as onnx but holds a TFLite model");
  EXPECT_EQ(framework_mismatch(onnx, "onnx"), "");
  EXPECT_EQ(framework_mismatch(dir.write("net.cfg", "[net]\n"), "darknet"), "");
}

}  // namespace
}  // namespace zorv::sim
