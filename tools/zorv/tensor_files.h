// Input and output files of one run of a model, handled the way the demo
// generator handles them when it computes the golden outputs: a file whose
// name ends in "npy" holds the input in the model's own layout and is
// turned into the runtime's convention (a channel-first 4-D array turned
// channel-last); any other file is an image, decoded to RGB and resized to
// the input's height and width, wherever its layout puts them
// (common/input_layout.h). Outputs are written as <output name>.npy.
// Shared by the companion program and the deployment demo.
#ifndef ZORV_TOOLS_ZORV_TENSOR_FILES_H_
#define ZORV_TOOLS_ZORV_TENSOR_FILES_H_

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/nd_array.h"
#include "runtime/model_file.h"

namespace zorv::check {

// Decodes the image file `path` into an H x W x 3 uint8 RGB array of the
// given height and width (bilinear resizing when its size differs). Throws
// zorv::Error naming the file when it cannot be decoded.
using ImageLoader = std::function<NdArray(const std::filesystem::path& path,
                                          int height, int width)>;

// The entries of a '#'-separated input list, in order ("a#b" gives a, b).
std::vector<std::string> split_input_list(const std::string& list);

// The names of the model's outputs, in order.
std::vector<std::string> output_names(const model_file::Header& header);

// Loads one array per file, file i for model input i. Throws zorv::Error
// when the number of files is not the number of inputs (naming both and the
// inputs), when an image is given for an input without a fixed height and
// width or is not a file, when an array's stored shape does not fit the
// input (quoting both and a hint when they differ only by layout), and the
// loader's and the .npy reader's errors, which name the file.
std::vector<NdArray> load_input_files(
    const std::vector<std::string>& files,
    std::span<const model_file::TensorDesc> inputs,
    const ImageLoader& load_image);

// Why `input`, given for `desc`, looks normalised already although the
// model normalises it (`pre`): a float array whose every value lies within
// kNormalisedRange of 0 while the model divides by a std of 10 or more.
// "" when it does not.
inline constexpr double kNormalisedRange = 5;
std::string normalised_warning(const NdArray& input,
                               const model_file::TensorDesc& desc,
                               const model_file::Preprocess& pre);

// Writes output i to <dir>/<names[i]>.npy, creating `dir` when missing, and
// returns the files written. Each file replaces the old one whole; none is
// synced to disk on its own, as results that a run can write again. Throws zorv::Error when the counts differ or a
// name would not name a file inside `dir` (empty, "." or "..", or holding
// '/'); filesystem_error when a file cannot be written.
std::vector<std::filesystem::path> write_output_files(
    const std::filesystem::path& dir, const std::vector<std::string>& names,
    const std::vector<NdArray>& outputs);

}  // namespace zorv::check

#endif  // ZORV_TOOLS_ZORV_TENSOR_FILES_H_
