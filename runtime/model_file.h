// The model file: a versioned, checksummed container holding everything
// needed to run a converted model without its source files. Reading and
// writing it needs no OpenCV, so programs that only look at a model file
// start fast.
//
// Layout, integers little-endian:
//   magic        8 bytes   kModelFileMagic
//   version      4 bytes   kModelFileVersion
//   header size  8 bytes
//   header crc   4 bytes   CRC-32 (as zlib's crc32) of the header bytes
//   header       a UTF-8 JSON object, the Header below
//   sections     each section's bytes, at the offset the header gives,
//                each with its own CRC-32 in the header
//
// Section names: "model" (the primary model bytes: ONNX, prototxt, cfg or
// frozen .pb), "blobs" (caffemodel), "weight" (darknet weights),
// "external/<location>" (an ONNX external data file, <location> as the
// model names it) and "quantized_model" (the int8 ONNX graph, when built).
#ifndef ZORV_RUNTIME_MODEL_FILE_H_
#define ZORV_RUNTIME_MODEL_FILE_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/nd_array.h"

namespace zorv {
class ScopedFd;
}  // namespace zorv

namespace zorv::model_file {

inline constexpr std::string_view kModelFileMagic{"ZORVSIM\0", 8};
inline constexpr uint32_t kModelFileVersion = 2;

// Section names, as the layout above gives them.
inline constexpr char kModelSection[] = "model";
inline constexpr char kBlobsSection[] = "blobs";
inline constexpr char kWeightSection[] = "weight";
inline constexpr char kQuantizedModelSection[] = "quantized_model";
inline constexpr std::string_view kExternalSectionPrefix = "external/";

// The section holding the external data file `location`, as the model
// names it: "external/<location>".
inline std::string external_section(std::string_view location) {
  return std::string(kExternalSectionPrefix) + std::string(location);
}

// Whether section `name` holds an external data file.
inline bool is_external_section(std::string_view name) {
  return name.starts_with(kExternalSectionPrefix);
}

// The most elements a fixed input or output shape may have: 2^28, 1 GiB
// of float32. Open dimensions count as 1. A header declaring more is
// refused, so that no buffer sized from a header alone grows past it.
inline constexpr int64_t kMaxTensorElements = int64_t{1} << 28;

// The deepest nesting of lists and objects a header may hold; deeper JSON
// is refused while it is parsed.
inline constexpr int kMaxHeaderDepth = 64;

// One model input or output. `shape` is the model's own shape (a dimension
// the model leaves open is -1); `layout` names its axes in the model's
// order: "NCHW" or, for a channel-last input, "NHWC" for 4-D tensors,
// otherwise one letter per axis ("NC", "NCD", ...; common/input_layout.h).
struct TensorDesc {
  std::string name;
  DType dtype = DType::kFloat32;
  std::vector<int64_t> shape;
  std::string layout;
};

// What the runtime does to each input before the model sees it: per
// channel (x - mean) / std, after swapping RGB to BGR when
// `reverse_channel`. Empty `mean`/`std` mean 0 and 1. One entry per input,
// in input order.
struct Preprocess {
  std::vector<double> mean;
  std::vector<double> std;
  bool reverse_channel = false;
};

struct Section {
  std::string name;
  uint64_t offset = 0;  // from the start of the file
  uint64_t size = 0;
  uint32_t crc32 = 0;
};

struct Header {
  // A framework's name (common/frameworks.h)
  std::string framework;
  nlohmann::json target;           // text, or null
  bool do_quantization = false;    // true only when "quantized_model" exists
  nlohmann::json settings;         // the configured settings by name
  nlohmann::json dataset;          // dataset list path, or null
  std::vector<Preprocess> preprocess;  // one per input
  std::vector<TensorDesc> inputs;
  std::vector<TensorDesc> outputs;
  std::vector<Section> sections;   // filled in by the writer
  nlohmann::json quantization;     // scales, zero points, calibration; or null
  nlohmann::json versions;         // library versions that built the file
  // Sections left out of a lean deployment file (model_strip.h); empty
  // for a file as the toolkit wrote it.
  std::vector<std::string> stripped;
};

// The JSON form of a header, and back. from_json throws FormatError naming
// the field at fault, and refuses: a dimension that is neither
// positive nor -1 (open); a fixed shape of more than kMaxTensorElements
// elements; a preprocessing std of zero.
nlohmann::json header_to_json(const Header& header);

// Whether the "model" section holds an ONNX model: ONNX models, and
// PyTorch models, which the toolkit imports into ONNX.
bool holds_onnx(const Header& header);
Header header_from_json(const nlohmann::json& json);

// Bytes `offset` to `offset + length` of a file.
struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Where a section's bytes come from when a model file is written: a whole
// file, the used ranges of a file, or bytes in memory.
struct SectionSource {
  std::string name;
  std::optional<std::filesystem::path> file;  // copied in the kernel
  std::string bytes;                          // used when `file` is empty
  // When not empty, the section holds the file's bytes up to the end of the
  // last range, with every byte outside the ranges zero, so that offsets
  // into the file still hold while nothing else of it is carried. Ranges
  // covering the whole file copy it whole, in the kernel.
  std::vector<ByteRange> ranges = {};
};

class ModelFile;

// Writes a model file holding `header` and `sections`, in that order,
// through a replacement file: `path` is either left as it was or holds the
// complete new file. Throws zorv::Error naming a source that cannot be
// read, changes size while copied or ends before one of its ranges, and
// filesystem_error naming the target when it cannot be written.
//
// When `check` is given, it is handed the complete file, opened as `path`
// (errors name `path`), while the file is flushed to disk and before it
// replaces `path`; what it throws is thrown on, `path` left as it was.
void write_model_file(
    const std::filesystem::path& path, Header header,
    const std::vector<SectionSource>& sections,
    const std::function<void(const ModelFile&)>& check = {});

// A section's bytes in order, a piece at a time, so that a caller parsing
// them need not hold them whole.
class SectionReader {
 public:
  virtual ~SectionReader() = default;
  // Reads the next bytes of the section, at most `size`, into `out` and
  // returns how many; 0 at its end, once its checksum has been checked
  // (bytes handed out before then are not yet known to be intact). Throws
  // zorv::Error naming the file and the section when it is truncated or
  // fails its checksum.
  virtual size_t read(void* out, size_t size) = 0;
};

// A section held in memory, handed out in order. Defined here, as is all of
// ModelSource, so that programs offering a model of their own need not
// link the model file's library.
class MemorySectionReader : public SectionReader {
 public:
  explicit MemorySectionReader(std::string bytes) : bytes_(std::move(bytes)) {}

  size_t read(void* out, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - done_);
    if (n > 0) std::memcpy(out, bytes_.data() + done_, n);
    done_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t done_ = 0;
};

// Bytes of a model: its header and its sections. The model file and the
// toolkit's model under construction both offer it, so the runtime can run
// either.
class ModelSource {
 public:
  virtual ~ModelSource() = default;
  virtual const Header& header() const = 0;
  // The bytes of section `name`. Throws zorv::Error naming the file and the
  // section when it is absent (saying so when it was stripped), truncated
  // or fails its checksum.
  virtual std::string section(std::string_view name) const = 0;
  virtual bool has_section(std::string_view name) const = 0;
  // The bytes of section `name`, to be read in order. Throws as section()
  // does when it is absent; the default reads section() whole at once.
  virtual std::unique_ptr<SectionReader> open_section(
      std::string_view name) const {
    return std::make_unique<MemorySectionReader>(section(name));
  }
};

// A model held in memory: a header and its sections by name.
class MemorySource : public ModelSource {
 public:
  MemorySource() = default;
  MemorySource(Header header,
               std::map<std::string, std::string, std::less<>> sections)
      : header_(std::move(header)), sections_(std::move(sections)) {}
  const Header& header() const override { return header_; }
  std::string section(std::string_view name) const override;
  bool has_section(std::string_view name) const override {
    return sections_.find(name) != sections_.end();
  }

  Header header_;
  std::map<std::string, std::string, std::less<>> sections_;
};

// A model file opened for reading. open() reads and checks the fixed part
// and the header only (magic, version, header checksum, JSON nested at
// most kMaxHeaderDepth deep, the header's fields, section bounds within
// the file); section bytes are read and checked on demand. Throws
// FormatError naming the file when it is not a regular file (a FIFO or a
// device is refused without waiting on it), truncated, corrupt, not a
// model file, or a version-1 file (which held no converted model).
//
// The file stays open while a ModelFile or a copy of it exists, so
// sections read later come from the file that was opened even when its
// path has since been given to another file or removed. open_section()
// reads through a small buffer, checking the checksum as it goes.
class ModelFile : public ModelSource {
 public:
  static std::unique_ptr<ModelFile> open(const std::filesystem::path& path);
  // Opens the file at `path` as open() does, but names it `shown` in
  // errors and path(): for a file read before it takes its name.
  static std::unique_ptr<ModelFile> open(const std::filesystem::path& path,
                                         const std::filesystem::path& shown);

  const Header& header() const override { return header_; }
  std::string section(std::string_view name) const override;
  bool has_section(std::string_view name) const override;
  std::unique_ptr<SectionReader> open_section(
      std::string_view name) const override;
  const std::filesystem::path& path() const { return path_; }

 private:
  ModelFile(std::filesystem::path path, Header header,
            std::shared_ptr<const ScopedFd> fd)
      : path_(std::move(path)), header_(std::move(header)), fd_(std::move(fd)) {}

  // The entry of section `name`; throws FormatError `at` when absent.
  const Section& find(std::string_view name, const std::string& at) const;

  std::filesystem::path path_;
  Header header_;
  std::shared_ptr<const ScopedFd> fd_;
};

}  // namespace zorv::model_file

#endif  // ZORV_RUNTIME_MODEL_FILE_H_
