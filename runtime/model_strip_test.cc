/*
 * Writes small model files to a temporary directory, strips them, and reopens the results to
 * compare sections, header fields and error text with what is expected. The cases of the first
 * test share that directory and run in order, because the last one strips a file that the first
 * one wrote. The second test takes the `stripped` record through JSON alone, with no file
 * involved.
 */
#include "runtime/model_strip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv::model_file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> names(const std::vector<Section>& sections) {
  std::vector<std::string> out;
  for (const Section& s : sections) out.push_back(s.name);
  return out;
}

// A quantised model keeps its int8 graph alone; a float one keeps all it
// has; a lean file stripped again stays as it is.
TEST(ModelStripTest, AQuantisedModelKeepsItsInt8GraphAlone) {
  ScopedTempDir dir;
  Header header;
  header.framework = "onnx";
  header.preprocess = {{.mean = {1}, .std = {2}}};
  header.inputs = {{.name = "x", .shape = {1, 4}, .layout = "NC"}};
  header.quantization = {{"samples", 2}};
  const fs::path quantised = dir.path() / "q.zorv";
  header.do_quantization = true;
  // The two float sections hold 5700 bytes against 10 for the int8 graph, which leaves the size
  // comparison at the end ample room for the names added to the lean header.
  write_model_file(quantised, header,
                   {{.name = "model", .bytes = std::string(5000, 'f')},
                    {.name = "external/w.bin", .bytes = std::string(700, 'w')},
                    {.name = "quantized_model", .bytes = "int8 graph"}});
  const fs::path float_only = dir.path() / "f.zorv";
  header.do_quantization = false;
  write_model_file(float_only, header,
                   {{.name = "model", .bytes = "graph"},
                    {.name = "external/w.bin", .bytes = "weights"}});

  const struct {
    fs::path from;
    // What the call returns, in the order of the source's sections.
    std::vector<std::string> dropped;
    std::vector<std::string> kept;
    // The whole record in the new header, including names carried over from the source, so it can
    // be longer than `dropped`.
    std::vector<std::string> stripped;
  } cases[] = {
      {quantised,
       {"model", "external/w.bin"},
       {"quantized_model"},
       {"model", "external/w.bin"}},
      {float_only, {}, {"model", "external/w.bin"}, {}},
      {dir.path() / "lean_0.zorv",
       {},
       {"quantized_model"},
       {"model", "external/w.bin"}},
  };
  // Numbers the output files by case: the quantised source becomes lean_0.zorv, which the third
  // case opens and strips into lean_2.zorv. Moving the quantised case from first place breaks that
  // link.
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.filename().string());
    const auto source = ModelFile::open(c.from);
    const fs::path lean =
        dir.path() / ("lean_" + std::to_string(k++) + ".zorv");
    EXPECT_EQ(names(write_stripped_model_file(*source, lean)), c.dropped);
    const auto file = ModelFile::open(lean);
    EXPECT_EQ(names(file->header().sections), c.kept);
    EXPECT_EQ(file->header().stripped, c.stripped);
    EXPECT_EQ(header_to_json(file->header())["preprocess"],
              header_to_json(source->header())["preprocess"]);
    EXPECT_EQ(file->header().quantization, source->header().quantization);
    for (const std::string& name : c.kept) {
      EXPECT_EQ(file->section(name), source->section(name));
    }
    // For the twice-stripped file nothing was dropped this time, yet both names must still give
    // this error.
    for (const std::string& name : c.stripped) {
      EXPECT_THAT([&] { file->section(name); },
                  ::testing::ThrowsMessage<FormatError>(HasSubstr(
                      "section '" + name +
                      "' was left out of this lean file "
                      "by zorv strip; the model file it was made from holds "
                      "it")));
    }
  }
  EXPECT_LT(fs::file_size(dir.path() / "lean_0.zorv"),
            fs::file_size(quantised));
}

TEST(ModelStripTest, TheRecordIsReadBackAndChecked) {
  nlohmann::json j = header_to_json(Header{.framework = "onnx"});
  // An empty record is not written to the JSON at all.
  EXPECT_FALSE(j.contains("stripped"));
  j["stripped"] = {"model"};
  EXPECT_EQ(header_from_json(j).stripped, std::vector<std::string>{"model"});
  // Element 0 is valid, so the error has to point at index 1.
  j["stripped"] = {"model", 3};
  EXPECT_THAT([&] { header_from_json(j); },
              ::testing::ThrowsMessage<FormatError>(
                  "header field 'stripped[1]' is not text (found number)"));
}

}  // namespace
}  // namespace zorv::model_file
