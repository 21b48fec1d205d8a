// Parsing an ONNX model as it streams in, without holding its weights:
// the model's graph, attributes and small constants are parsed as protobuf
// would parse them, while the raw data of large initialisers is read past
// and only its size kept. The converter's load and the runtime's trial run
// read models this way, since neither needs weight values.
#ifndef ZORV_RUNTIME_ONNX_SKIM_H_
#define ZORV_RUNTIME_ONNX_SKIM_H_

#include <cstdint>
#include <map>

#include <google/protobuf/io/zero_copy_stream.h>
#include <onnx/onnx_pb.h>

namespace zorv::runtime {

// Initialiser raw data of more bytes than this is skipped; smaller data
// (shapes, scalars and the like, which may decide shapes) is kept.
inline constexpr uint32_t kKeptRawData = 4096;

// What a skipped initialiser holds as raw data in its place: the ONNX
// checker wants a value field with something in it and never looks at its
// size.
inline constexpr char kSkippedData[] = "-";

// Parses the ONNX model that `input` holds (all of it, at most `size`
// bytes) into `model`, as protobuf would, except that the raw data of an
// initialiser of the main graph over kKeptRawData bytes is skipped:
// kSkippedData stands in its place and `skipped` records its size, by
// tensor (a later raw_data field replaces an earlier one, as in protobuf).
// Returns false when the bytes are not a valid model or the input fails.
bool parse_onnx_skimming_weights(
    google::protobuf::io::ZeroCopyInputStream& input, uint64_t size,
    onnx::ModelProto* model,
    std::map<const onnx::TensorProto*, uint64_t>* skipped);

}  // namespace zorv::runtime

#endif  // ZORV_RUNTIME_ONNX_SKIM_H_
