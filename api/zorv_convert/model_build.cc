// Loading, build and export: turns the model entry into the toolkit calls
// that load the source model, builds it and writes the model file.
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "api/zorv_convert/internal.h"
#include "api/zorv_convert/name_checks.h"
#include "api/zorv_convert/number_text.h"
#include "common/error.h"
#include "common/frameworks.h"
#include "common/paths.h"
#include "common/split.h"

namespace zorv::api::zorv_convert {
namespace {

// What the configuration says of the model's tensors. All three stay null when the model entry has
// no "subgraphs".
struct InputInfo {
  Value input_size_list;  // list of lists of integers, or null
  Value inputs;
  Value outputs;
};

// "1,3,224,224" -> [1, 3, 224, 224]; a second-generation target gets a
// leading 1 in front of three dimensions.
Value dimensions(const std::string& text, int zorv_version) {
  List dims;
  for (std::string_view piece : split_at(text, ',')) {
    // The full text goes into the error label, so a bad piece is reported along with the size it
    // came from.
    dims.push_back(parse_int(piece, "input size '" + text + "'"));
  }
  // For version 2, "3,224,224" becomes [1, 3, 224, 224], while "1,3,224,224" already has four
  // dimensions and stays as it is.
  if (zorv_version == 2 && dims.size() == 3) dims.insert(dims.begin(), 1);
  return dims;
}

// Sizes given as a conversion argument take precedence over those in the configuration, but they
// are looked at just when "subgraphs" is present.
InputInfo input_info(const ConversionState& c) {
  InputInfo info;
  const Value* subgraphs_value = c.model.find("subgraphs");
  if (subgraphs_value == nullptr) return info;
  const ConfigMap& subgraphs = subgraphs_value->as_map("subgraphs");
  Value sizes = c.args.set_input_size_list_str;
  if (sizes.is_null()) {
    // Both spellings of the key are accepted. If the hyphenated one is present, the other is not
    // consulted.
    sizes = subgraphs.contains("input-size-list")
                ? subgraphs.get("input-size-list")
                : subgraphs.get("input_size_list");
  }
  // An empty list is treated like null, so the toolkit gets a null size list and not an empty one.
  if (!sizes.is_null() && !(sizes.is_list() && sizes.as_list().empty())) {
    List list;
    for (const Value& text : sizes.as_list("input-size-list")) {
      list.push_back(dimensions(text.as_text("input-size-list"), c.zorv_version));
    }
    info.input_size_list = list;
  }
  info.inputs = subgraphs.get("inputs");
  info.outputs = subgraphs.get("outputs");
  return info;
}

// Paths in the model entry are taken relative to the configuration's directory, not the working
// directory, and their text is checked before joining.
std::string file_in_config_dir(const ConversionState& c, std::string_view key) {
  const std::string& path = c.model.at(key, "models").as_text(key);
  check_path_text(path, key);
  return join_path(c.config_dir, path);
}

// "pt_file_path" is tried first and wins when both keys are present. With neither, the result is
// empty, which suits Caffe and Darknet because they read two file keys of their own.
std::string model_file_path(const ConversionState& c) {
  for (std::string_view key : {"pt_file_path", "model_file_path"}) {
    if (c.model.contains(key)) return file_in_config_dir(c, key);
  }
  return "";
}

// The load call of each framework, given the conversion, what the
// configuration says of the model's tensors and the model file's path.
using LoadCall = void (*)(ConversionState& c, const InputInfo& info,
                          const std::string& model);

void load_tensorflow(ConversionState& c, const InputInfo& info,
                     const std::string& model) {
  // Read through `at` here, not from `info`, where an absent key would have passed silently as
  // null.
  const ConfigMap& subgraphs =
      c.model.at("subgraphs", "models").as_map("subgraphs");
  c.zorv->load_tensorflow({.tf_pb = model,
                           .inputs = subgraphs.at("inputs", "subgraphs"),
                           .outputs = subgraphs.at("outputs", "subgraphs"),
                           .input_size_list = info.input_size_list});
}

void load_tflite(ConversionState& c, const InputInfo&,
                 const std::string& model) {
  c.zorv->load_tflite({.model = model});
}

void load_caffe(ConversionState& c, const InputInfo&, const std::string&) {
  std::string prototxt = file_in_config_dir(c, "prototxt_file_path");
  std::string caffemodel = file_in_config_dir(c, "caffemodel_file_path");
  c.zorv->load_caffe({.model = prototxt, .blobs = caffemodel});
}

void load_darknet(ConversionState& c, const InputInfo&, const std::string&) {
  std::string cfg = file_in_config_dir(c, "darknet_cfg_path");
  std::string weights = file_in_config_dir(c, "darknet_weights_path");
  c.zorv->load_darknet({.model = cfg, .weight = weights});
}

void load_onnx(ConversionState& c, const InputInfo& info,
               const std::string& model) {
  // Tensor names and sizes are handed over for version 2 alone; for other versions the toolkit
  // gets just the model path.
  if (c.zorv_version == 2) {
    c.zorv->load_onnx({.model = model,
                       .inputs = info.inputs,
                       .outputs = info.outputs,
                       .input_size_list = info.input_size_list});
  } else {
    c.zorv->load_onnx({.model = model});
  }
}

void load_pytorch(ConversionState& c, const InputInfo& info,
                  const std::string& model) {
  c.zorv->load_pytorch(
      {.model = model, .input_size_list = info.input_size_list});
}

// Supporting another framework takes a load function and a row here. The platform text must equal
// the row's name exactly.
constexpr std::pair<std::string_view, LoadCall> kLoadCalls[] = {
    {kTensorflow, load_tensorflow}, {kTflite, load_tflite},
    {kCaffe, load_caffe},           {kDarknet, load_darknet},
    {kOnnx, load_onnx},             {kPytorch, load_pytorch},
};

void load(ConversionState& c, const InputInfo& info) {
  const Value& platform = c.model.at("platform", "models");
  const std::string model = model_file_path(c);
  for (const auto& [framework, call] : kLoadCalls) {
    if (platform == Value(std::string(framework))) return call(c, info, model);
  }
  say(c, "platform " + text_form(platform) + " not support!");
}

}  // namespace

// Loading comes before the build, and the build before the export. A nonzero code from either of
// the last two gives -1, which ends the conversion before the evaluation phase.
std::optional<int> load_build_export(ConversionState& c) {
  InputInfo info = input_info(c);
  load(c, info);
  // A dataset key left empty means no dataset, as an absent one does.
  const Value dataset = c.model.get("dataset");
  // Kept on the conversion state because the accuracy analysis later needs it as well as the build
  // below.
  if (!dataset.is_null()) c.dataset_path = file_in_config_dir(c, "dataset");

  std::error_code ec;
  // With an error code, exists does not throw but returns false on failure. create_directories is
  // then tried, and it throws if the directory really cannot be made.
  if (!std::filesystem::exists(c.out_path(), ec)) {
    std::filesystem::create_directories(c.out_path());
  }
  std::string name = c.model_name;
  // Drops an extension that is already there so it is not doubled: "net.zorv" has 8 characters, is
  // cut to "net", and gets ".zorv" back in the next line.
  if (name.size() >= 5 && name.ends_with(".zorv")) name.resize(name.size() - 5);
  c.export_zorv_model_path = join_path(c.out_path(), name) + ".zorv";

  int ret = c.zorv->build({.do_quantization = c.model.at("quantize", "models"),
                           .dataset = c.dataset_path});
  if (ret != 0) {
    say(c, "zorv build fail " + std::to_string(ret));
    return -1;
  }
  ret = c.zorv->export_zorv({.export_path = c.export_zorv_model_path});
  if (ret != 0) {
    say(c, "zorv build fail " + std::to_string(ret));
    return -1;
  }
  say(c, "output zorv path: " + c.export_zorv_model_path);
  return std::nullopt;
}

}  // namespace zorv::api::zorv_convert
