// The model's tensor description and the loading of one sample's files.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/demo_forge/internal.h"
#include "common/error.h"
#include "common/input_layout.h"
#include "common/npy.h"
#include "imaging/image_decoder.h"

namespace zorv::api::demo_forge {

namespace {

using ByPosition = std::map<int64_t, std::string>;

// The name at each position 0, 1, ... of `tensors`; a gap is an error.
std::vector<std::string> in_position_order(const ByPosition& tensors,
                                           std::string_view kind) {
  std::vector<std::string> names;
  for (size_t p = 0; p < tensors.size(); ++p) {
    auto it = tensors.find(static_cast<int64_t>(p));
    if (it == tensors.end()) {
      throw MissingKeyError("no " + std::string(kind) + " at position " +
                            std::to_string(p) + " in 'attrs'");
    }
    names.push_back(it->second);
  }
  return names;
}

bool is_array_file(const std::string& path) {
  return path.size() >= 3 && path.compare(path.size() - 3, 3, "npy") == 0;
}

// The dimensions of `shape`, -1 for an element that is not an integer.
std::vector<int64_t> dims_of(const List& shape) {
  std::vector<int64_t> dims;
  for (const Value& d : shape) dims.push_back(d.is_int() ? d.as_int() : -1);
  return dims;
}

// The layout of an input of `shape`, decided from the shape alone as the
// toolkit decides it for an ONNX model's input; "" for no list.
std::string layout_of(const Value& shape) {
  if (!shape.is_list()) return "";
  const std::vector<int64_t> dims = dims_of(shape.as_list());
  return layout_of_rank(dims.size(), looks_channel_last(dims));
}

// Height and width of the input at `index`, where its layout puts them:
// elements 2 and 3 of its shape, or 1 and 2 when it is channel-last.
imaging::ImageSize wanted_size(const List& shape_wanted, size_t index,
                     const std::string& path) {
  const std::string what = "input shape " + std::to_string(index);
  if (index >= shape_wanted.size()) {
    throw IndexError("no input shape at index " + std::to_string(index) +
                     " for image '" + path + "'");
  }
  const List& shape = shape_wanted[index].as_list(what);
  if (shape.size() < 4) {
    throw IndexError(what + " " + text_form(shape_wanted[index]) +
                     " has no height and width for image '" + path + "'");
  }
  const std::string layout = layout_of(shape_wanted[index]);
  const size_t height_axis = layout == kChannelLast ? 1 : 2;
  shape[height_axis].as_int(what);  // throws naming a non-integer
  shape[height_axis + 1].as_int(what);
  const std::optional<ImageExtent> extent =
      image_extent(dims_of(shape), layout);
  if (!extent) {
    throw Error(what + " " + text_form(shape_wanted[index]) +
                " has no usable height and width for image '" + path + "'");
  }
  return {extent->height, extent->width};
}

}  // namespace

MetaInfo _get_meta_info(const ZORVBase& base) {
  const ConfigMap meta = base.inputs_meta();
  const ConfigMap& attrs = meta.at("attrs", "inputs_meta").as_map("attrs");
  ByPosition inputs;
  ByPosition outputs;
  for (const auto& [name, value] : attrs) {
    const ConfigMap& attr = value.as_map(name);
    const Value& is_output = attr.at("is_output", name);
    if (!is_output.is_bool()) continue;
    const int64_t idx = attr.at("idx", name).as_int(name + ".idx");
    (is_output.as_bool() ? outputs : inputs)[idx] = name;
  }
  MetaInfo info;
  for (const std::string& name : in_position_order(inputs, "input")) {
    info.inputs_shape.push_back(attrs.at(name).as_map().at("shape", name));
  }
  info.outputs_name = in_position_order(outputs, "output");
  return info;
}

std::optional<std::vector<NdArray>> _load_input_as_array(
    const std::vector<std::string>& input_files, const List& shape_wanted,
    zorv_log::ZORVLog& zorvLog) {
  std::vector<NdArray> arrays;
  for (size_t i = 0; i < input_files.size(); ++i) {
    const std::string& path = input_files[i];
    if (is_array_file(path)) {
      // Four-dimensional arrays turn from (N, C, H, W) to (N, H, W, C) as
      // they are read, unless the input is channel-last already.
      arrays.push_back(load_npy(
          path, npy_input_axes(i < shape_wanted.size()
                                   ? layout_of(shape_wanted[i])
                                   : std::string())));
      continue;
    }
    // The image is decoded first: one that cannot be decoded is reported
    // even when its input has no usable shape.
    std::optional<imaging::ImageSize> size;
    std::exception_ptr bad_shape;
    try {
      size = wanted_size(shape_wanted, i, path);
    } catch (const Error&) {
      bad_shape = std::current_exception();
    }
    imaging::DecodedImage image = imaging::decode_image(path, size);
    if (!image.array) {
      zorvLog.e("load input file " + path + " failed");
      return std::nullopt;
    }
    if (bad_shape) std::rethrow_exception(bad_shape);
    arrays.push_back(std::move(*image.array));
  }
  return arrays;
}

}  // namespace zorv::api::demo_forge
