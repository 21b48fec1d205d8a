// PyTorch models: a TorchScript file (torch.jit.trace or torch.jit.script
// output, saved with torch.jit.save) read with libtorch and turned into an
// ONNX model that the engine, the quantiser and the runtime take like any
// other. These functions live in libzorv_torch.so, which links libtorch;
// programs reach them through torch_loader.h, which opens the library on
// first use.
#ifndef ZORV_IMPORTERS_TORCH_IMPORT_H_
#define ZORV_IMPORTERS_TORCH_IMPORT_H_

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/nd_array.h"

namespace zorv::importers {

// The ONNX opset the imported models use.
inline constexpr int64_t kTorchImportOpset = 17;

// Reads the TorchScript file `path`, inlines its forward method (the
// module's attributes, weights and flags, read as constants: the module
// frozen as it is walked) and maps the graph, node by node, onto ONNX
// operators for float32
// inputs of `input_shapes` (one per tensor argument of forward, which a
// TorchScript file does not record). Shape arithmetic (size(), list
// construction, integer maths on sizes) is folded to constants for those
// sizes; weights become initializers. Inputs are named after forward's
// arguments, outputs "output" or "output<k>" for several (a tuple, list or
// dictionary result, flattened in order). Returns the serialised
// onnx::ModelProto.
//
// Throws zorv::Error naming the file when it cannot be read or is not
// TorchScript (a truncated archive included), when the number of shapes is
// not the number of tensor arguments, and, listing every one, for nodes
// that do not map: each named by its output, kind and the source line
// PyTorch recorded (data-dependent control flow, training-mode operators,
// operators with no ONNX form here).
std::string import_torchscript(const std::filesystem::path& path,
                               const std::vector<std::vector<int64_t>>& input_shapes);

// Runs forward of the TorchScript file `path` with libtorch on `inputs`
// (float32 arrays in the model's own layout) and returns its outputs,
// flattened as import_torchscript names them, as float32 arrays. Throws
// zorv::Error naming the file when it cannot be loaded or forward fails.
std::vector<NdArray> run_torchscript(const std::filesystem::path& path,
                                     std::span<const NdArray> inputs);

}  // namespace zorv::importers

// The entries torch_loader.h looks up after opening the library: each
// returns false with the reason in *error.
extern "C" bool zorv_torch_import(
    const std::filesystem::path* path,
    const std::vector<std::vector<int64_t>>* input_shapes, std::string* onnx,
    std::string* error);
extern "C" bool zorv_torch_run(const std::filesystem::path* path,
                               const std::vector<zorv::NdArray>* inputs,
                               std::vector<zorv::NdArray>* outputs,
                               std::string* error);

#endif  // ZORV_IMPORTERS_TORCH_IMPORT_H_
