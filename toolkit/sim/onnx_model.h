// Loads an ONNX model file with the ONNX library: parses it, checks its
// external data files, runs the ONNX checker and shape inference. Needs no
// OpenCV.
#ifndef ZORV_TOOLKIT_SIM_ONNX_MODEL_H_
#define ZORV_TOOLKIT_SIM_ONNX_MODEL_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "runtime/model_file.h"

namespace zorv::sim {

// An external data file of a model: `location` as the model names it,
// `path` where it really is (symlinks resolved, inside the model's folder).
struct ExternalFile {
  std::string location;
  std::filesystem::path path;
  std::vector<model_file::ByteRange> used;  // the bytes the tensors use
};

struct OnnxModel {
  // Shapes inferred. Weights are not held: external data is not read in,
  // and an initializer with more than 4 KiB of data inline is never read
  // from the file and has an empty raw_data (the model file copies the
  // bytes from the source files).
  onnx::ModelProto proto;
  // Those initializers by name, with the bytes of raw data each holds in
  // the file.
  std::map<std::string, uint64_t> skipped_raw_data;
  std::vector<ExternalFile> external;  // each file once, in first-use order
};

// Loads the ONNX model in `path`. Every tensor whose data lies in an
// external file must name a location inside the model's folder (not
// absolute, no ".." part, not leading out through a symlink) of a regular
// file that holds the tensor's bytes at the offset and length the tensor
// gives (locate_external_data); inline data must be the size the tensor's
// shape needs (check_tensor_data), and no declared dimension may be
// negative. Throws zorv::Error naming the model file: when it cannot be
// read or parsed, when inline data has the wrong size or a dimension is
// negative, when an external data file is refused, missing or truncated
// (naming that file and the tensor), with
// the checker's message when the checker refuses it, and with the shape
// inference's message when shapes do not agree.
OnnxModel load_onnx_model(const std::filesystem::path& path);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_ONNX_MODEL_H_
