// Data preparation: the first dataset sample and its golden outputs.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "api/demo_forge/internal.h"
#include "common/error.h"
#include "common/npy.h"

namespace zorv::api::demo_forge {

namespace fs = std::filesystem;

namespace {

void create_if_missing(const fs::path& folder) {
  if (!fs::exists(fs::symlink_status(folder))) fs::create_directories(folder);
}

// A golden file must lie inside the golden folder: its output name must be
// one plain file name.
void check_output_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    throw Error("output name '" + name +
                "' does not name a file inside the golden folder");
  }
}

// Copies `sample` into `input_folder`; returns the copies' names and paths.
std::vector<std::string> copy_sample(const std::vector<std::string>& sample,
                                     const fs::path& input_folder,
                                     std::vector<std::string>& destinations) {
  std::vector<std::string> names;
  for (const std::string& source : sample) {
    const std::string name = fs::path(source).filename().string();
    const fs::path destination = input_folder / name;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing);
    fs::permissions(destination, fs::status(source).permissions());
    names.push_back(name);
    destinations.push_back(destination.string());
  }
  return names;
}

// The first sample must give one file per model input, and its file names
// must not hold the "#" that separates the demo's inputs in run.sh. Checked
// before anything is copied.
void check_sample(const std::vector<std::string>& sample, size_t inputs,
                  const std::string& dataset) {
  if (sample.size() != inputs) {
    throw ValueError("dataset " + dataset + ": sample 1 (first file '" +
                     (sample.empty() ? std::string() : sample.front()) +
                     "') lists " + std::to_string(sample.size()) +
                     " files; the model has " + std::to_string(inputs) +
                     " inputs");
  }
  for (const std::string& file : sample) {
    if (fs::path(file).filename().string().find('#') != std::string::npos) {
      throw ValueError("input file '" + file +
                       "' has '#' in its name, which separates the demo's "
                       "inputs in run.sh; rename the file");
    }
  }
}

void write_golden(const fs::path& golden_folder,
                  const std::vector<std::string>& outputs_name,
                  const std::vector<NdArray>& outputs) {
  for (const std::string& name : outputs_name) check_output_name(name);
  create_if_missing(golden_folder);
  for (size_t i = 0; i < outputs_name.size(); ++i) {
    if (i >= outputs.size()) {
      throw IndexError("inference gave " + std::to_string(outputs.size()) +
                       " outputs; none for output '" + outputs_name[i] + "'");
    }
    // The demo folder is a copy written without syncing; syncing its
    // golden files alone would make none of it durable.
    save_npy(golden_folder / (outputs_name[i] + ".npy"), outputs[i],
             {.sync = false});
  }
}

}  // namespace

std::optional<std::vector<std::string>> _prepare_data_and_gen_result(
    const fs::path& demo_folder, ZORVBase& base, const Bindings& bindings) {
  zorv_log::ZORVLog& log = *bindings.zorvLog;
  if (base.inputs_meta().get("dataset").is_null()) {
    log.w("dataset not exist, ignore prepare data for deploy demo");
    return std::nullopt;
  }
  if (!base.zorv_runtime()) {
    base.init_runtime({.target = nullptr,
                       .target_sub_class = nullptr,
                       .device_id = nullptr,
                       .perf_debug = nullptr,
                       .eval_mem = nullptr,
                       .async_mode = nullptr,
                       .core_mask = 0,
                       .fallback_prior_device = "cpu"});
  }
  const std::string dataset =
      base.inputs_meta().at("dataset", "inputs_meta").as_text("dataset");
  const zorv_utils::InputPaths samples = bindings.get_input_paths(dataset);
  if (samples.empty()) {
    log.w("dataset.txt is empty, ignore prepare data for deploy demo");
    return std::nullopt;
  }

  const MetaInfo meta = _get_meta_info(base);
  check_sample(samples.front(), meta.inputs_shape.size(), dataset);

  const fs::path input_folder = demo_folder / "data" / "inputs";
  create_if_missing(input_folder);
  std::vector<std::string> destinations;
  const std::vector<std::string> names =
      copy_sample(samples.front(), input_folder, destinations);

  const std::optional<std::vector<NdArray>> inputs =
      _load_input_as_array(destinations, meta.inputs_shape, log);
  const std::vector<NdArray> outputs =
      base.inference(inputs, {.data_format = nullptr});

  write_golden(demo_folder / "data" / "outputs" / "golden", meta.outputs_name,
               outputs);
  return names;
}

}  // namespace zorv::api::demo_forge
