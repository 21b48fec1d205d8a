// Opens the PyTorch importer (libzorv_torch.so, which links libtorch) on
// first use, so that a program that never meets a PyTorch model never
// loads libtorch. The library is looked up beside the library that holds
// this loader.
#ifndef ZORV_IMPORTERS_TORCH_LOADER_H_
#define ZORV_IMPORTERS_TORCH_LOADER_H_

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/nd_array.h"

namespace zorv::importers {

// As import_torchscript (torch_import.h), through the library opened on
// demand. Throws zorv::Error naming the library file when it cannot be
// opened, and the importer's errors.
std::string load_and_import_torchscript(
    const std::filesystem::path& path,
    const std::vector<std::vector<int64_t>>& input_shapes);

// As run_torchscript (torch_import.h), through the library opened on
// demand.
std::vector<NdArray> load_and_run_torchscript(const std::filesystem::path& path,
                                              std::span<const NdArray> inputs);

}  // namespace zorv::importers

#endif  // ZORV_IMPORTERS_TORCH_LOADER_H_
