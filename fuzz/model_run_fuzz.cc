// Fuzzes everything that reads a model file past its checksums. The input
// is a header and sections in text form:
//
//   <header JSON>
//   --section model
//   <bytes of section "model">
//   --section external/w.bin
//   <bytes>
//
// and becomes a model file whose "sections" list (appended to the header
// object), offsets and checksums are right, so that every input reaches the
// header's fields and the sections' contents. The file is then inspected,
// run and benched in-process, as `zorv` does it; each must end with an exit
// status, never a crash. Runs and benches are tried only for models whose
// inputs are small (a tiny model), so that each input stays fast.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "fuzz/fuzz_target.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"
#include "tools/zorv/cli.h"

namespace {

namespace fs = std::filesystem;
using zorv::model_file::ModelFile;

constexpr std::string_view kSectionMark = "\n--section ";
constexpr int64_t kMaxInputElements = 4096;

std::string le(uint64_t value, int bytes) {
  std::string out;
  for (int k = 0; k < bytes; ++k) {
    out.push_back(static_cast<char>(value >> (8 * k)));
  }
  return out;
}

uint32_t crc_of(std::string_view bytes) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()),
            static_cast<uInt>(bytes.size())));
}

// The model file of `input`: its header text with a "sections" list put
// before the closing brace, the sections after it.
std::string model_file_of(std::string_view input) {
  size_t end = input.find(kSectionMark);
  std::string header(input.substr(0, end));
  std::vector<std::pair<std::string, std::string>> sections;
  while (end != std::string_view::npos) {
    const size_t start = end + kSectionMark.size();
    end = input.find(kSectionMark, start);
    const std::string_view part = input.substr(start, end - start);
    const size_t line = std::min(part.find('\n'), part.size());
    sections.emplace_back(part.substr(0, line),
                          part.substr(std::min(line + 1, part.size())));
  }
  const size_t brace = header.rfind('}');
  if (brace != std::string::npos) header.erase(brace);
  // Offsets depend on the header's length and it on theirs: grow the
  // assumed length until the header fits, then pad it with spaces.
  std::string text;
  for (size_t assumed = 0;;) {
    nlohmann::json list = nlohmann::json::array();
    uint64_t offset = 24 + assumed;
    for (const auto& [name, bytes] : sections) {
      list.push_back({{"name", name}, {"offset", offset},
                      {"size", bytes.size()}, {"crc32", crc_of(bytes)}});
      offset += bytes.size();
    }
    text = header +
           (brace == std::string::npos
                ? ""
                : ",\"sections\":" +
                      list.dump(-1, ' ', false,
                                nlohmann::json::error_handler_t::replace) +
                      "}");
    if (text.size() <= assumed) {
      text.resize(assumed, ' ');
      break;
    }
    assumed = text.size();
  }
  std::string file = std::string(zorv::model_file::kModelFileMagic) +
                     le(zorv::model_file::kModelFileVersion, 4) +
                     le(text.size(), 8) + le(crc_of(text), 4) + text;
  for (const auto& section : sections) file += section.second;
  return file;
}

int zorv_main(std::vector<std::string> args) {
  std::ostringstream out, err;
  zorv::tools::Env env;
  env.out = &out;
  env.err = &err;
  env.open_model = [](const fs::path& model)
      -> std::unique_ptr<zorv::model_file::ModelSource> {
    return ModelFile::open(model);
  };
  env.open_runtime = zorv::runtime::open_runtime;
  env.load_image = [](const fs::path& path, int, int) -> zorv::NdArray {
    throw zorv::Error(path.string() + ": no images here");
  };
  double clock = 0;
  env.now = [&clock] { return clock += 0.001; };
  args.insert(args.begin(), "zorv");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return zorv::tools::zorv_main(static_cast<int>(argv.size()), argv.data(),
                                env);
}

// Zero inputs for the header's inputs (an open dimension taken as 1), as
// .npy files in `dir`; nothing when their elements exceed
// kMaxInputElements.
std::vector<std::string> small_inputs(const zorv::model_file::Header& header,
                                      const fs::path& dir) {
  std::vector<std::string> files;
  int64_t elements = 0;
  for (size_t k = 0; k < header.inputs.size(); ++k) {
    std::vector<int64_t> shape = header.inputs[k].shape;
    int64_t count = 1;
    for (int64_t& d : shape) {
      if (d < 1) d = 1;
      if (d > kMaxInputElements || count * d > kMaxInputElements) return {};
      count *= d;
    }
    elements += count;
    if (elements > kMaxInputElements) return {};
    const fs::path file = dir / ("in" + std::to_string(k) + ".npy");
    zorv::save_npy(file, zorv::NdArray(header.inputs[k].dtype, shape),
                   {.sync = false});
    files.push_back(file.string());
  }
  return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zorv::ScopedTempDir dir;
  const fs::path path = dir.path() / "model.zorv";
  const std::string file = model_file_of(
      std::string_view(reinterpret_cast<const char*>(data), size));
  dir.write("model.zorv", file);
  for (int status : {zorv_main({"inspect", path.string()}),
                     zorv_main({"inspect", "--json", path.string()})}) {
    if (status != 0 && status != 1) std::abort();
  }
  std::unique_ptr<ModelFile> model;
  try {
    model = ModelFile::open(path);
  } catch (const zorv::Error&) {
    return 0;
  }
  std::vector<std::string> inputs;
  try {
    inputs = small_inputs(model->header(), dir.path());
  } catch (const zorv::Error&) {
    return 0;  // a type .npy cannot hold
  }
  if (inputs.empty()) return 0;
  std::vector<std::string> run = {"run", path.string()};
  run.insert(run.end(), inputs.begin(), inputs.end());
  run.insert(run.end(),
             {"-o", (dir.path() / "out").string(), "--threads", "1"});
  for (int status :
       {zorv_main(run), zorv_main({"bench", path.string(), "--warmup", "0",
                                   "--iterations", "1", "--threads", "1"})}) {
    if (status != 0 && status != 1) std::abort();
  }
  return 0;
}
