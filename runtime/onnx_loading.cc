// Reading the networks of a model's sections.
#include <algorithm>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "common/error.h"
#include "common/frameworks.h"
#include "runtime/internal.h"
#include "runtime/onnx_external_data.h"
#include "runtime/onnx_skim.h"

namespace zorv::runtime::internal {

namespace {

// A section as protobuf's input: a failure of the reader (a read error,
// truncation, a checksum mismatch) ends the stream and is kept for the
// caller to throw once the parser has returned.
class SectionStream : public google::protobuf::io::CopyingInputStream {
 public:
  explicit SectionStream(model_file::SectionReader& reader) : reader_(reader) {}

  int Read(void* buffer, int size) override {
    try {
      const size_t n = reader_.read(buffer, static_cast<size_t>(size));
      ended_ = n == 0;
      return static_cast<int>(n);
    } catch (...) {
      failure_ = std::current_exception();
      return -1;
    }
  }

  bool ended() const { return ended_; }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  model_file::SectionReader& reader_;
  bool ended_ = false;
  std::exception_ptr failure_;
};

// True when `graph` quantises: the int8 graph writer's graphs hold
// QuantizeLinear and QLinear* nodes.
bool is_int8_graph(const onnx::GraphProto& graph) {
  return std::any_of(graph.node().begin(), graph.node().end(),
                     [](const onnx::NodeProto& n) {
                       return n.op_type() == "QuantizeLinear" ||
                              n.op_type().starts_with("QLinear");
                     });
}

}  // namespace

namespace {

// Parses section `name` of `source` with `parse`, which takes the section
// as a zero-copy input stream and returns false when the bytes are not a
// model. The section is read to its end, so that a damaged section is
// named as such (its checksum is checked at its end), not as a model that
// cannot be parsed.
template <typename Parse>
void parse_section(const model_file::ModelSource& source,
                   const std::string& name, const std::string& what,
                   Parse parse) {
  constexpr int kPiece = 256 << 10;
  const std::unique_ptr<model_file::SectionReader> reader =
      source.open_section(name);
  SectionStream stream(*reader);
  bool parsed;
  {
    google::protobuf::io::CopyingInputStreamAdaptor input(&stream, kPiece);
    parsed = parse(input);
  }
  if (stream.failure()) std::rethrow_exception(stream.failure());
  if (!stream.ended()) {
    std::vector<char> rest(kPiece);
    while (reader->read(rest.data(), rest.size()) != 0) {
    }
  }
  if (!parsed) throw Error(what + ": the ONNX model cannot be parsed");
}

}  // namespace

std::unique_ptr<onnx::ModelProto> read_onnx_model(
    const model_file::ModelSource& source, bool quantized,
    const std::string& what) {
  const bool int8 =
      quantized && source.has_section(model_file::kQuantizedModelSection);
  auto proto = std::make_unique<onnx::ModelProto>();
  parse_section(source,
                int8 ? model_file::kQuantizedModelSection
                     : model_file::kModelSection,
                what, [&](google::protobuf::io::ZeroCopyInputStream& input) {
                  return proto->ParseFromZeroCopyStream(&input);
                });
  if (int8 && !is_int8_graph(proto->graph())) {
    throw Error(what + ": section 'quantized_model' holds no quantised "
                "operator: it is not an int8 graph");
  }
  if (!int8) inline_external_data(*proto, source, what);
  return proto;
}

std::unique_ptr<onnx::ModelProto> read_onnx_model_skimmed(
    const model_file::ModelSource& source, const std::string& what,
    std::map<std::string, uint64_t>* skipped) {
  auto proto = std::make_unique<onnx::ModelProto>();
  std::map<const onnx::TensorProto*, uint64_t> sizes;
  parse_section(source, model_file::kModelSection, what,
                [&](google::protobuf::io::ZeroCopyInputStream& input) {
                  // The section's reader ends it: no bound of its own.
                  return parse_onnx_skimming_weights(
                      input, std::numeric_limits<uint64_t>::max(),
                      proto.get(), &sizes);
                });
  for (onnx::TensorProto& t : *proto->mutable_graph()->mutable_initializer()) {
    const auto size = sizes.find(&t);
    if (size == sizes.end()) continue;
    (*skipped)[t.name()] = size->second;
    t.clear_raw_data();
  }
  check_external_data(*proto, source, what);
  return proto;
}

namespace {

// The runtime's importers, each reading a model's bytes and, for the
// frameworks that keep them apart, its weights (null when the model file
// holds none).
struct Importer {
  std::string_view framework;
  cv::dnn::Net (*read)(const std::string& model, const std::string* weights);
};

cv::dnn::Net read_caffe(const std::string& proto, const std::string* blobs) {
  return cv::dnn::readNetFromCaffe(proto.data(), proto.size(),
                                   blobs ? blobs->data() : nullptr,
                                   blobs ? blobs->size() : 0);
}

cv::dnn::Net read_darknet(const std::string& cfg, const std::string* weights) {
  return cv::dnn::readNetFromDarknet(cfg.data(), cfg.size(),
                                     weights ? weights->data() : nullptr,
                                     weights ? weights->size() : 0);
}

cv::dnn::Net read_tensorflow(const std::string& pb, const std::string*) {
  return cv::dnn::readNetFromTensorflow(pb.data(), pb.size());
}

constexpr Importer kImporters[] = {
    {kCaffe, read_caffe},
    {kDarknet, read_darknet},
    {kTensorflow, read_tensorflow},
};

}  // namespace

cv::dnn::Net read_net(const model_file::ModelSource& source,
                      const std::string& what) {
  const model_file::Header& header = source.header();
  const Framework* framework = find_framework(header.framework);
  for (const Importer& importer : kImporters) {
    if (framework == nullptr || importer.framework != framework->name) {
      continue;
    }
    try {
      const std::string model = source.section(model_file::kModelSection);
      std::string weights;
      const std::string_view second = framework->second_section;
      if (!second.empty() && source.has_section(second)) {
        weights = source.section(second);
      }
      return importer.read(model, weights.empty() ? nullptr : &weights);
    } catch (const cv::Exception& e) {
      throw Error(what + " cannot be loaded: " + e.what());
    }
  }
  throw Error(what + ": the runtime cannot run framework '" +
              header.framework + "'");
}

}  // namespace zorv::runtime::internal
