/*
 * Keeps the framework table and answers lookups from it by a linear scan that matches names
 * exactly, case included.
 */
#include "common/frameworks.h"

namespace zorv {
namespace {

// Static storage keeps the span and the row pointers handed out below valid for the whole run.
constexpr Framework kFrameworks[] = {
    {kTensorflow, "a TensorFlow", "", GraphForm::kImporter, true},
    {kTflite, "a TFLite", "", GraphForm::kUnread, true},
    {kCaffe, "a Caffe", "blobs", GraphForm::kImporter, false},
    {kDarknet, "a Darknet", "weight", GraphForm::kImporter, false},
    {kOnnx, "an ONNX", "", GraphForm::kOnnx, false},
    {kPytorch, "a PyTorch", "", GraphForm::kTorchScript, false},
};

}  // namespace

std::span<const Framework> frameworks() { return kFrameworks; }

const Framework* find_framework(std::string_view name) {
  for (const Framework& f : kFrameworks) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool holds_onnx_graph(std::string_view framework) {
  const Framework* f = find_framework(framework);
  // TorchScript counts as well, since it is imported into ONNX at load.
  return f != nullptr &&
         (f->form == GraphForm::kOnnx || f->form == GraphForm::kTorchScript);
}

}  // namespace zorv
