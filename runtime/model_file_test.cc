/*
 * Exercises writing, opening and reading model files on real files in a temporary directory. Most
 * tests write a small sample through write_model_file, reopen it with ModelFile::open and compare
 * what comes back. Damage is made in two ways: by cutting or altering bytes of a good file, or by
 * building the fixed part by hand with a correct checksum, so that a bad header gets past the
 * checksum to the check under test. The rest cover sections built from file ranges, streamed
 * reading, and what becomes of the target path when it is replaced or a write fails.
 */
#include "runtime/model_file.h"

#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/scoped_temp_dir.h"

namespace zorv::model_file {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using nlohmann::json;

// Binary mode keeps the bytes exactly as stored, which the size arithmetic and byte edits in the
// tests rely on.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lowest byte first, so le(2, 4) gives 02 00 00 00. `bytes` may be at most 8, since a shift by 64
// or more is undefined.
std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(value >> (8 * k)));
  return out;
}

// A file with the fixed part written by hand around `header_text`.
std::string hand_made(uint32_t version, const std::string& header_text,
                      const std::string& tail = "") {
  // The checksum is computed over whatever text is given, valid JSON or not, so open() gets past
  // the checksum and fails on the header's content instead.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(header_text.data()),
                         static_cast<uInt>(header_text.size()));
  return std::string(kModelFileMagic) + le(version, 4) +
         le(header_text.size(), 8) + le(crc, 4) + header_text + tail;
}

// One input and one output, with one preprocess entry to match the single input. `sections` stays
// empty because the writer fills it in. The input's first dimension is open (-1), so the round
// trip covers that too.
Header sample_header() {
  Header h;
  h.framework = "onnx";
  h.target = nullptr;
  h.settings = {{"quantized_dtype", "asymmetric_quantized-8"}};
  h.dataset = "dataset.txt";
  h.preprocess = {{.mean = {0.5, 1, 2}, .std = {3, 4, 5}, .reverse_channel = true}};
  h.inputs = {{.name = "images", .dtype = DType::kFloat32,
               .shape = {-1, 3, 224, 224}, .layout = "NCHW"}};
  h.outputs = {{.name = "logits", .dtype = DType::kInt64, .shape = {1, 10},
                .layout = "NC"}};
  h.versions = {{"onnx", "1.12"}};
  return h;
}

// Each test runs on its own fixture object and so has its own directory; files named "model.zorv"
// in different tests never meet.
class ModelFileTest : public ::testing::Test {
 protected:
  // The 100000 bytes of weights come last in the file, so tests can cut or alter bytes counted
  // from the end and know which section they hit.
  fs::path write_sample() {
    const fs::path data = dir_.write("weights.data", std::string(100000, 'w'));
    const fs::path path = dir_.path() / "model.zorv";
    write_model_file(path, sample_header(),
                     {{.name = "model", .bytes = "graph bytes"},
                      {.name = "external/weights.data", .file = data}});
    return path;
  }

  ScopedTempDir dir_;
};

TEST_F(ModelFileTest, RoundTripsHeaderAndSections) {
  const auto file = ModelFile::open(write_sample());
  const Header& h = file->header();
  // Preprocess has no equality operator, so the two are compared in their JSON form.
  EXPECT_EQ(header_to_json(h)["preprocess"], header_to_json(sample_header())["preprocess"]);
  EXPECT_EQ(h.framework, "onnx");
  EXPECT_EQ(h.dataset, "dataset.txt");
  EXPECT_EQ(h.settings, sample_header().settings);
  EXPECT_EQ(h.inputs[0].shape, (std::vector<int64_t>{-1, 3, 224, 224}));
  EXPECT_EQ(h.outputs[0].dtype, DType::kInt64);
  EXPECT_EQ(h.outputs[0].layout, "NC");
  // The sample header listed no sections; these two entries were added by the writer.
  ASSERT_EQ(h.sections.size(), 2u);
  EXPECT_TRUE(file->has_section("model"));
  EXPECT_FALSE(file->has_section("quantized_model"));
  EXPECT_EQ(file->section("model"), "graph bytes");
  EXPECT_EQ(file->section("external/weights.data"), std::string(100000, 'w'));
  EXPECT_THAT([&] { file->section("quantized_model"); },
              ::testing::ThrowsMessage<FormatError>(HasSubstr("'quantized_model' is absent")));
}

TEST_F(ModelFileTest, HeaderJsonRoundTrips) {
  const json j = header_to_json(sample_header());
  EXPECT_EQ(header_to_json(header_from_json(j)), j);
}

TEST_F(ModelFileTest, RefusesDamagedFilesNamingThem) {
  const std::string good = slurp(write_sample());
  // What remains after the fixed part (8 + 4 + 8 + 4 = 24 bytes), "graph bytes" (11) and the
  // weights (100000). It is used below to cut the file halfway through the header.
  const size_t header_size = good.size() - 24 - 11 - 100000;
  std::string flipped_header = good;
  // The header starts at byte 24, so byte 30 lies inside it. The stored checksum is left alone and
  // no longer matches.
  flipped_header[30] ^= 0x20;
  std::string bad_json_tail = hand_made(2, "{\"framework\": \"onnx\"}");
  // A well-formed header with `field` set to the JSON text `value`.
  const auto header_with = [](const std::string& field, const std::string& value) {
    json j = header_to_json(sample_header());
    // A placeholder is dumped and then replaced in the text, because a value may be something a
    // json object cannot hold, such as unclosed brackets. "@" must not occur as a value elsewhere
    // in the sample header.
    j[field] = "@";
    std::string text = j.dump();
    text.replace(text.find("\"@\""), 3, value);
    return hand_made(2, text);
  };
  // Shapes are passed as text so that numbers beyond int64 reach the parser. Two cases guard
  // against wrapping: 4611686018427387904 is 2^62, and times 4 it is 2^64, which wraps to 0 in 64
  // bits; 18446744073709551615 turns into -1, an open dimension, if converted to int64.
  const auto output_shape = [&](const std::string& shape) {
    return header_with("outputs", R"([{"name": "y", "dtype": "float32", "shape": )" +
                                      shape + R"(, "layout": "NC"}])");
  };
  // Far deeper than kMaxHeaderDepth. The unclosed case expects the depth message rather than a
  // syntax error, which shows that nesting is refused during parsing, before the end of the text
  // is reached.
  const std::string deep(100000, '[');
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Roughly in the order the file is laid out: magic, version, truncation, checksum, JSON, then
  // single fields. The cut at 14 bytes leaves the magic, the version and 2 of the 8 header size
  // bytes.
  const Case cases[] = {
      {"empty", "", "is not a model file"},
      {"foreign", "\x08\x07\x12\x07pytorch graph bytes", "is not a model file"},
      {"version 1", hand_made(1, "{}"), "earlier version that did not convert the model; convert it again"},
      {"later version", hand_made(3, "{}"), "has version 3"},
      {"cut in the fixed part", good.substr(0, 14), "is truncated"},
      {"cut in the header", good.substr(0, 24 + header_size / 2), "is truncated"},
      {"cut in a section", good.substr(0, good.size() - 10), "section 'external/weights.data' runs past the end"},
      {"header bit flipped", flipped_header, "header checksum mismatch"},
      {"header not JSON", hand_made(2, "{\"framework\": "), "is corrupt (header:"},
      {"header field missing", bad_json_tail, "header field 'do_quantization' is missing"},
      {"header field of wrong kind",
       hand_made(2, R"({"framework": 1})"), "header field 'framework' is not text"},
      {"deeply nested settings", header_with("settings", deep + std::string(deep.size(), ']')),
       "header nests lists and objects more than 64 deep"},
      {"deeply nested, unclosed", header_with("versions", deep),
       "header nests lists and objects more than 64 deep"},
      {"output of 2^64 elements", output_shape("[4611686018427387904, 4]"),
       "header field 'outputs[0].shape' holds [4611686018427387904,4], more "
       "than 2^28 elements"},
      {"input of 2.7e9 elements",
       header_with("inputs", R"([{"name": "x", "dtype": "float32", "shape": )"
                             R"([1, 3, 30000, 30000], "layout": "NCHW"}])"),
       "header field 'inputs[0].shape' holds [1,3,30000,30000], more than "
       "2^28 elements"},
      {"dimension 2^64-1", output_shape("[18446744073709551615, 4]"),
       "header field 'outputs[0].shape' holds 18446744073709551615, not a "
       "dimension (positive, or -1 when open)"},
      {"dimension 0", output_shape("[0, 4]"),
       "header field 'outputs[0].shape' holds 0, not a dimension"},
      {"std 0",
       header_with("preprocess", R"([{"mean": [0], "std": [1, 0], "reverse_channel": false}])"),
       "header field 'preprocess[0].std' holds 0, not a non-zero number"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_.write(std::string("case.zorv"), c.bytes);
    try {
      ModelFile::open(path);
      // Reached only when open() did not throw. An exception other than FormatError is not caught
      // here and fails the test as well.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const FormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr("'" + path.string() + "'")) << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
  // Not regular files: refused at once, a FIFO without waiting for a
  // writer.
  const fs::path fifo = dir_.path() / "fifo.zorv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block a plain open for reading, so a regression here shows up as a
  // hanging test. The directory stands for the other kinds of non-regular file. The message is
  // matched whole, not as a substring.
  for (const fs::path& path : {fifo, dir_.path()}) {
    EXPECT_THAT([&] { ModelFile::open(path); },
                ::testing::ThrowsMessage<FormatError>(
                    "model file '" + path.string() + "' is not a regular file"));
  }
}

TEST_F(ModelFileTest, RangesOfAFileCarryOnlyTheirBytes) {
  const fs::path data = dir_.write("w.bin", "0123456789abcdefghij");
  const fs::path path = dir_.path() / "model.zorv";
  write_model_file(
      path, sample_header(),
      {{.name = "some", .file = data, .ranges = {{10, 5}, {2, 3}, {12, 6}}},
       {.name = "all", .file = data, .ranges = {{0, 20}, {4, 2}}}});
  const auto file = ModelFile::open(path);
  // The ranges are out of order and two overlap: 2-4 gives "234", and 10-14 with 12-17 gives
  // "abcdefgh". Bytes 0-1 and 5-9 become zeros, and the section ends at 18, so the final "ij" is
  // dropped.
  EXPECT_EQ(file->section("some"), std::string(2, '\0') + "234" +
                                       std::string(5, '\0') + "abcdefgh");
  EXPECT_EQ(file->section("all"), "0123456789abcdefghij");
}

TEST_F(ModelFileTest, SectionChecksumIsCheckedOnRead) {
  const fs::path path = write_sample();
  std::string bytes = slurp(path);
  // Changes one 'w' of the weights and keeps the file size, so the header and the section bounds
  // still hold and only that section's checksum fails.
  bytes[bytes.size() - 5] = 'x';
  dir_.write("model.zorv", bytes);
  const auto file = ModelFile::open(path);  // open reads the header only
  EXPECT_EQ(file->section("model"), "graph bytes");
  EXPECT_THAT([&] { file->section("external/weights.data"); },
              ::testing::ThrowsMessage<FormatError>(::testing::AllOf(
                  HasSubstr(path.string()),
                  HasSubstr("section 'external/weights.data' is corrupt"))));
}

// All of a section read through open_section in pieces of `piece` bytes.
std::string streamed(const ModelSource& source, std::string_view name,
                     size_t piece) {
  const std::unique_ptr<SectionReader> reader = source.open_section(name);
  std::string out, buffer(piece, '\0');
  // Reads on until 0 is returned, because the checksum is only checked at the end of the section.
  // Only `n` bytes are appended, as the last piece may be shorter than the buffer.
  while (size_t n = reader->read(buffer.data(), buffer.size())) {
    out.append(buffer, 0, n);
  }
  return out;
}

TEST_F(ModelFileTest, SectionsStreamInPiecesWithTheirChecksumCheckedAtTheEnd) {
  const fs::path path = write_sample();
  const auto file = ModelFile::open(path);
  // One byte at a time, a size that does not divide 100000, and a buffer larger than the whole
  // section.
  for (size_t piece : {1, 4096, 1 << 20}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(streamed(*file, "external/weights.data", piece),
              std::string(100000, 'w'));
  }
  EXPECT_EQ(streamed(*file, "model", 3), "graph bytes");
  // An absent section is reported on opening, before any read.
  EXPECT_THAT([&] { file->open_section("quantized_model"); },
              ::testing::ThrowsMessage<FormatError>(
                  HasSubstr("section 'quantized_model' is absent")));

  std::string bytes = slurp(path);
  bytes[bytes.size() - 5] = 'x';
  dir_.write("model.zorv", bytes);
  const auto damaged = ModelFile::open(path);
  const auto reader = damaged->open_section("external/weights.data");
  // Sized to stop just before the damaged byte, which is at 99995 in the section. The first read
  // returns intact bytes, the second returns the last 5 with the damaged one among them and no
  // error, and the third, at the end, throws.
  std::string buffer(99995, '\0');
  EXPECT_EQ(reader->read(buffer.data(), buffer.size()), buffer.size());
  EXPECT_EQ(reader->read(buffer.data(), buffer.size()), 5u);
  EXPECT_THAT([&] { reader->read(buffer.data(), buffer.size()); },
              ::testing::ThrowsMessage<FormatError>(::testing::AllOf(
                  HasSubstr(path.string()),
                  HasSubstr("section 'external/weights.data' is corrupt"))));
}

TEST_F(ModelFileTest, SectionsComeFromTheFileOpenedAfterItsPathIsReused) {
  const fs::path path = write_sample();
  const auto file = ModelFile::open(path);
  // The copy shares the open file with the original, so both must keep reading the old content.
  const ModelFile copy = *file;
  write_model_file(path, sample_header(),
                   {{.name = "model", .bytes = "other graph"}});
  EXPECT_EQ(ModelFile::open(path)->section("model"), "other graph");
  EXPECT_EQ(file->section("model"), "graph bytes");
  EXPECT_EQ(streamed(copy, "external/weights.data", 4096),
            std::string(100000, 'w'));
  // With its name gone, the old file is reachable only through the descriptor that `file` and
  // `copy` hold.
  fs::remove(path);
  EXPECT_EQ(copy.section("model"), "graph bytes");
}

TEST_F(ModelFileTest, FailedWriteLeavesTheOldFile) {
  const fs::path path = dir_.write("model.zorv", "old");
  const fs::path missing = dir_.path() / "absent.data";
  EXPECT_THROW(write_model_file(path, sample_header(),
                                {{.name = "model", .file = missing}}),
               Error);
  // Both sections are empty and need no source file, so the repeated name is the only thing to
  // refuse.
  EXPECT_THAT([&] {
    write_model_file(path, sample_header(),
                     {{.name = "model"}, {.name = "model"}});
  }, ::testing::ThrowsMessage<Error>(HasSubstr("'model' is given twice")));
  EXPECT_EQ(slurp(path), "old");
}

// The check reads the complete file, named as its target, while the
// target is still the old file; a check that throws leaves the old file.
TEST_F(ModelFileTest, CheckSeesTheNewFileBeforeItReplacesTheTarget) {
  const fs::path path = dir_.write("model.zorv", "old");
  // The check expects the target to still hold "old", so the refused write has to come before the
  // one that succeeds.
  const auto write_checked = [&](const std::string& model, bool refuse) {
    write_model_file(path, sample_header(), {{.name = "model", .bytes = model}},
                     [&](const ModelFile& file) {
                       // The bytes come from the replacement file, yet path() must give the
                       // target, since errors name it.
                       EXPECT_EQ(file.path(), path);
                       EXPECT_EQ(file.section("model"), model);
                       EXPECT_EQ(slurp(path), "old");
                       if (refuse) throw Error("refused");
                     });
  };
  EXPECT_THAT([&] { write_checked("bad graph", true); },
              ::testing::ThrowsMessage<Error>(HasSubstr("refused")));
  EXPECT_EQ(slurp(path), "old");
  // Only "model.zorv" is left in the directory: the refused write also removed its replacement
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), {}), 1);
  write_checked("good graph", false);
  EXPECT_EQ(ModelFile::open(path)->section("model"), "good graph");
}

}  // namespace
}  // namespace zorv::model_file
