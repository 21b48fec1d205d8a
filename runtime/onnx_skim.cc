#include "runtime/onnx_skim.h"

#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

namespace zorv::runtime {

namespace {

namespace pbio = google::protobuf::io;
using google::protobuf::internal::WireFormatLite;

// Parses one message from `in` up to its limit (or the end of the input):
// fields that `special` reads itself go to it, every other field is
// gathered and merged into `msg`, as a parse of the whole message would.
template <typename Message, typename Special>
bool parse_fields(pbio::CodedInputStream& in, Message* msg, Special special) {
  std::string others;
  {
    pbio::StringOutputStream sink(&others);
    pbio::CodedOutputStream out(&sink);
    while (uint32_t tag = in.ReadTag()) {
      const bool length_delimited =
          WireFormatLite::GetTagWireType(tag) ==
          WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
      const int field = WireFormatLite::GetTagFieldNumber(tag);
      if (length_delimited && special(field, in)) continue;
      if (!WireFormatLite::SkipField(&in, tag, &out)) return false;
    }
  }
  return (in.ConsumedEntireMessage() || in.BytesUntilLimit() == 0) &&
         msg->MergeFromString(others);
}

// Reads the length of a nested message and parses it with `parse`.
template <typename Parse>
bool nested(pbio::CodedInputStream& in, Parse parse) {
  uint32_t size = 0;
  if (!in.ReadVarint32(&size)) return false;
  const auto limit = in.PushLimit(static_cast<int>(size));
  const bool ok = parse() && in.BytesUntilLimit() == 0;
  in.PopLimit(limit);
  return ok;
}

}  // namespace

bool parse_onnx_skimming_weights(
    pbio::ZeroCopyInputStream& input, uint64_t size, onnx::ModelProto* model,
    std::map<const onnx::TensorProto*, uint64_t>* skipped) {
  pbio::CodedInputStream in(&input);
  bool failed = false;
  auto tensor_fields = [&](int field, pbio::CodedInputStream& in,
                           onnx::TensorProto* tensor) {
    if (field != onnx::TensorProto::kRawDataFieldNumber) return false;
    uint32_t bytes = 0;
    if (!in.ReadVarint32(&bytes) || bytes > size) {
      failed = true;
      return true;
    }
    if (bytes > kKeptRawData) {
      failed = failed || !in.Skip(static_cast<int>(bytes));
      (*skipped)[tensor] = bytes;
      tensor->set_raw_data(kSkippedData);
      return true;
    }
    skipped->erase(tensor);  // a later raw_data field replaces an earlier one
    failed = failed || !in.ReadString(tensor->mutable_raw_data(),
                                      static_cast<int>(bytes));
    return true;
  };
  auto graph_fields = [&](int field, pbio::CodedInputStream& in,
                          onnx::GraphProto* graph) {
    if (field != onnx::GraphProto::kInitializerFieldNumber) return false;
    onnx::TensorProto* tensor = graph->add_initializer();
    failed = failed || !nested(in, [&] {
      return parse_fields(in, tensor, [&](int f, pbio::CodedInputStream& i) {
        return tensor_fields(f, i, tensor);
      });
    });
    return true;
  };
  auto model_fields = [&](int field, pbio::CodedInputStream& in) {
    if (field != onnx::ModelProto::kGraphFieldNumber) return false;
    onnx::GraphProto* graph = model->mutable_graph();
    failed = failed || !nested(in, [&] {
      return parse_fields(in, graph, [&](int f, pbio::CodedInputStream& i) {
        return graph_fields(f, i, graph);
      });
    });
    return true;
  };
  return parse_fields(in, model, model_fields) && !failed;
}

}  // namespace zorv::runtime
