// Reading the networks of a model's sections.
#include <algorithm>
#include <exception>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "common/error.h"
#include "runtime/internal.h"
#include "runtime/onnx_external_data.h"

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

std::unique_ptr<onnx::ModelProto> read_onnx_model(
    const model_file::ModelSource& source, bool quantized,
    const std::string& what) {
  constexpr int kPiece = 256 << 10;
  const bool int8 = quantized && source.has_section("quantized_model");
  auto proto = std::make_unique<onnx::ModelProto>();
  const std::unique_ptr<model_file::SectionReader> reader =
      source.open_section(int8 ? "quantized_model" : "model");
  SectionStream stream(*reader);
  bool parsed;
  {
    google::protobuf::io::CopyingInputStreamAdaptor input(&stream, kPiece);
    parsed = proto->ParseFromZeroCopyStream(&input);
  }
  if (stream.failure()) std::rethrow_exception(stream.failure());
  // The section's checksum is checked at its end, which the parser reads
  // up to when it succeeds; a damaged section is named as such, not as a
  // model that cannot be parsed.
  if (!stream.ended()) {
    std::vector<char> rest(kPiece);
    while (reader->read(rest.data(), rest.size()) != 0) {
    }
  }
  if (!parsed) throw Error(what + ": the ONNX model cannot be parsed");
  if (int8 && !is_int8_graph(proto->graph())) {
    throw Error(what + ": section 'quantized_model' holds no quantised "
                "operator: it is not an int8 graph");
  }
  if (!int8) inline_external_data(*proto, source, what);
  return proto;
}

cv::dnn::Net read_net(const model_file::ModelSource& source,
                      const std::string& what) {
  const model_file::Header& header = source.header();
  try {
    const std::string& framework = header.framework;
    if (framework == "caffe") {
      const std::string proto = source.section("model");
      const std::string blobs =
          source.has_section("blobs") ? source.section("blobs") : "";
      return cv::dnn::readNetFromCaffe(proto.data(), proto.size(),
                                       blobs.empty() ? nullptr : blobs.data(),
                                       blobs.size());
    }
    if (framework == "darknet") {
      const std::string cfg = source.section("model");
      const std::string weights =
          source.has_section("weight") ? source.section("weight") : "";
      return cv::dnn::readNetFromDarknet(
          cfg.data(), cfg.size(), weights.empty() ? nullptr : weights.data(),
          weights.size());
    }
    if (framework == "tensorflow") {
      const std::string pb = source.section("model");
      return cv::dnn::readNetFromTensorflow(pb.data(), pb.size());
    }
  } catch (const cv::Exception& e) {
    throw Error(what + " cannot be loaded: " + e.what());
  }
  throw Error(what + ": the runtime cannot run framework '" +
              header.framework + "'");
}

}  // namespace zorv::runtime::internal
