// Tells which kind of model a file holds from its first bytes, so that a
// file declared as one framework but holding another is refused by name
// instead of failing somewhere deep in an importer.
#ifndef ZORV_TOOLKIT_SIM_FRAMEWORK_SNIFF_H_
#define ZORV_TOOLKIT_SIM_FRAMEWORK_SNIFF_H_

#include <filesystem>
#include <string>

namespace zorv::sim {

// What the model file `path` holds, as the framework name the
// configuration's `platform` uses: "onnx" (protobuf framing of an ONNX
// model: an ir_version first and a graph), "tflite" (the flatbuffer
// identifier "TFL3" at byte 4), "pytorch" (a zip archive or a pickle), or
// "" when the bytes match none of these (text formats, frozen TensorFlow
// graphs, Caffe weights and Darknet weights are not told apart). A file
// that cannot be read yields "".
std::string sniff_framework(const std::filesystem::path& path);

// Checks the file `path` declared as `platform` against what it holds.
// Returns "" when they agree or the content is not recognised; otherwise
// the message "'<path>' is declared as <platform> but holds a <kind> model".
std::string framework_mismatch(const std::filesystem::path& path,
                               const std::string& platform);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_FRAMEWORK_SNIFF_H_
