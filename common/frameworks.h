// The model frameworks the converter knows, one row each, with the facts
// that every part of the system keys its own behaviour by: the name that
// the configuration's `platform` and the model file's header use, how
// messages name a model of it, the sections its source files become, and
// what its graph becomes. A new framework is a row here (and a name
// below), plus the reading of its model where that is new: the runtime's
// importer table, or the toolkit's import into ONNX.
#ifndef ZORV_COMMON_FRAMEWORKS_H_
#define ZORV_COMMON_FRAMEWORKS_H_

#include <span>
#include <string_view>

namespace zorv {

inline constexpr std::string_view kOnnx = "onnx";
inline constexpr std::string_view kPytorch = "pytorch";
inline constexpr std::string_view kCaffe = "caffe";
inline constexpr std::string_view kDarknet = "darknet";
inline constexpr std::string_view kTensorflow = "tensorflow";
inline constexpr std::string_view kTflite = "tflite";

// What the toolkit makes of a framework's model.
enum class GraphForm {
  kOnnx,         // an ONNX graph: the engine runs it, the quantiser
                 // quantises it
  kTorchScript,  // imported into ONNX at load, then as kOnnx
  kImporter,     // read by the runtime's importers: runs as float only
  kUnread,       // nothing on the workstation reads it: its load is refused
};

struct Framework {
  std::string_view name;
  std::string_view kind;  // a model of it in messages: "an ONNX"
  // The section of the file loaded beside the model file (Caffe's blobs,
  // Darknet's weights); empty when the model is one file. The model file
  // itself becomes the section "model".
  std::string_view second_section;
  GraphForm form;
  bool channel_last;  // its graphs take 4-D tensors channel-last
};

// Every framework, in the order the configuration documents them.
std::span<const Framework> frameworks();

// The framework named `name`, or null when there is none.
const Framework* find_framework(std::string_view name);

// Whether the "model" section of a model of `framework` holds an ONNX
// graph, which the engine runs and the quantiser quantises; false for a
// name that is no framework.
bool holds_onnx_graph(std::string_view framework);

}  // namespace zorv

#endif  // ZORV_COMMON_FRAMEWORKS_H_
