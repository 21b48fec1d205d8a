// Fuzzes the model-file reader: any bytes, as a model file, either fail to
// open with zorv::Error, or open with a header whose every section reads
// whole or is refused with zorv::Error. The header's checksum is set right
// before the file is written, so that the fuzzer reaches the header's
// parsing rather than stopping at its checksum.
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/error.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch_file.h"
#include "runtime/model_file.h"

namespace {

// Layout of the fixed part: magic (8), version (4), header size (8),
// header CRC-32 (4), then the header.
constexpr size_t kHeaderSizeAt = 12;
constexpr size_t kHeaderCrcAt = 20;
constexpr size_t kHeaderAt = 24;

void set_header_crc(std::string& bytes) {
  if (bytes.size() < kHeaderAt) return;
  uint64_t header_size = 0;
  for (int k = 7; k >= 0; --k) {
    header_size = header_size << 8 | static_cast<unsigned char>(bytes[kHeaderSizeAt + k]);
  }
  if (header_size > bytes.size() - kHeaderAt) return;
  uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data() + kHeaderAt),
            static_cast<uInt>(header_size)));
  for (int k = 0; k < 4; ++k) bytes[kHeaderCrcAt + k] = static_cast<char>(crc >> (8 * k));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zorv::model_file::ModelFile;
  static zorv::fuzz::ScratchFile file("model.zorv");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  set_header_crc(bytes);
  const std::string& path =
      file.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  std::unique_ptr<ModelFile> model;
  try {
    model = ModelFile::open(path);
  } catch (const zorv::Error&) {
    return 0;
  }
  for (const auto& section : model->header().sections) {
    if (!model->has_section(section.name)) std::abort();
    try {
      if (model->section(section.name).size() != section.size) std::abort();
    } catch (const zorv::Error&) {
    }
  }
  return 0;
}
