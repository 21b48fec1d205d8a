/*
 * Carries tensors between files and a model run. Loading pairs file i with input i and picks a
 * path by the file name's ending: arrays go to the .npy reader with the input's shape and layout,
 * the rest go to the caller's image loader with the extent taken from that shape. Writing checks
 * the counts and every name before it touches the disk. The functions share no state; failures
 * they detect themselves are thrown as Error, while the normalisation check only returns text.
 */
#include "tools/zorv/tensor_files.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "common/error.h"
#include "common/input_layout.h"
#include "common/npy.h"
#include "common/split.h"
#include "tools/zorv/compare.h"

namespace zorv::check {

namespace {

bool is_array_file(const std::string& path) {
  // Just the last three characters count, so "y_npy" is an array and "x.NPY" an image. The length
  // test keeps size() - 3 from wrapping around on shorter paths.
  return path.size() >= 3 && path.compare(path.size() - 3, 3, "npy") == 0;
}

std::string names_of(std::span<const model_file::TensorDesc> tensors) {
  std::string text;
  for (const model_file::TensorDesc& tensor : tensors) {
    if (!text.empty()) text += ", ";
    text += tensor.name;
  }
  return text;
}

void check_output_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos) {
    throw Error("output name '" + name +
                "' does not name a file; its array is not written");
  }
}

}  // namespace

std::vector<std::string> split_input_list(const std::string& list) {
  const std::vector<std::string_view> pieces = split_at(list, '#');
  // The pieces are views into `list`; copying them into strings lets the result outlive it.
  return {pieces.begin(), pieces.end()};
}

std::vector<std::string> output_names(const model_file::Header& header) {
  std::vector<std::string> names;
  for (const model_file::TensorDesc& tensor : header.outputs) {
    names.push_back(tensor.name);
  }
  return names;
}

std::vector<NdArray> load_input_files(
    const std::vector<std::string>& files,
    std::span<const model_file::TensorDesc> inputs,
    const ImageLoader& load_image) {
  if (files.size() != inputs.size()) {
    throw Error(std::to_string(files.size()) + " input file(s) given, the model has " +
                std::to_string(inputs.size()) + " input(s): " + names_of(inputs));
  }
  std::vector<NdArray> arrays;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    if (is_array_file(path)) {
      arrays.push_back(load_npy_input(path, inputs[i].name, inputs[i].shape,
                                      inputs[i].layout));
      continue;
    }
    const std::optional<ImageExtent> extent =
        image_extent(inputs[i].shape, inputs[i].layout);
    if (!extent) {
      throw Error(path + ": input '" + inputs[i].name + "' of shape " +
                  shape_text(inputs[i].shape) +
                  " has no fixed height and width for an image");
    }
    // With the error code, a failed lookup yields false instead of a filesystem_error, so a
    // missing file also ends in the Error below.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw Error(path + ": no such image file");
    }
    arrays.push_back(load_image(path, extent->height, extent->width));
  }
  return arrays;
}

std::string normalised_warning(const NdArray& input,
                               const model_file::TensorDesc& desc,
                               const model_file::Preprocess& pre) {
  if (pre.std.empty() || input.size() == 0 ||
      (input.dtype() != DType::kFloat32 && input.dtype() != DType::kFloat64)) {
    return "";
  }
  const double std = *std::max_element(pre.std.begin(), pre.std.end());
  // The largest std decides: {1, 58} goes on with 58. Written as a negation, the test also returns
  // when std is NaN.
  if (!(std >= 10)) return "";
  for (size_t k = 0; k < input.size(); ++k) {
    // One value outside the range settles it: 5 and -5 still count as inside, 5.1 does not, and a
    // NaN fails the comparison and so gives no warning.
    if (!(std::fabs(input.real_at(k)) <= kNormalisedRange)) return "";
  }
  std::ostringstream text;
  text << "input '" << desc.name << "': every value lies within "
       << kNormalisedRange << " of 0 while the model divides by std " << std
       << ": it looks normalised already and would be normalised again";
  return text.str();
}

std::vector<std::filesystem::path> write_output_files(
    const std::filesystem::path& dir, const std::vector<std::string>& names,
    const std::vector<NdArray>& outputs) {
  if (names.size() != outputs.size()) {
    throw Error("the model gave " + std::to_string(outputs.size()) +
                " output(s) for " + std::to_string(names.size()) + " name(s)");
  }
  // All names are checked before the directory is made, so a bad second name leaves neither the
  // directory nor the first file behind.
  for (const std::string& name : names) check_output_name(name);
  std::filesystem::create_directories(dir);
  std::vector<std::filesystem::path> files;
  for (size_t i = 0; i < names.size(); ++i) {
    // The suffix is appended, not swapped for an existing one: "a.b" becomes "a.b.npy".
    files.push_back(dir / (names[i] + ".npy"));
    save_npy(files.back(), outputs[i], {.sync = false});
  }
  return files;
}

}  // namespace zorv::check
