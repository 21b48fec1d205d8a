#include "toolkit/sim/sim_zorv.h"

#include <malloc.h>
#include <onnx/common/version.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/dataset_list.h"
#include "common/error.h"
#include "common/frameworks.h"
#include "common/input_layout.h"
#include "common/value.h"
#include "importers/reference_check.h"
#include "quant/progress.h"
#include "quant/quant_record.h"
#include "quant/toolkit_steps.h"
#include "runtime/model_file.h"
#include "runtime/runtime_loader.h"
#include "toolkit/sim/config_checks.h"
#include "toolkit/sim/conversion_summary.h"
#include "toolkit/sim/framework_sniff.h"
#include "toolkit/sim/model_export.h"
#include "toolkit/sim/onnx_model.h"
#include "toolkit/sim/onnx_tensors.h"
#include "toolkit/sim/run_check.h"
#include "toolkit/sim/settings.h"
#include "toolkit/sim/source_checks.h"
#include "toolkit/sim/stderr_log.h"
#include "toolkit/sim/torch_model.h"

namespace zorv::sim {
namespace {

namespace fs = std::filesystem;
using api::zorv_log::ZORVLog;

constexpr char kNoDevice[] = "no device can be reached from this machine";

// The model of the last load operation.
struct LoadedModel {
  const Framework* framework = nullptr;
  std::vector<SourceFile> files;  // "model" first
  TensorSelection selection;
  // ONNX models only: loaded at load, and each build checks against it and
  // copies its external data files. It holds no large weights
  // (onnx_model.h), but a graph of many nodes takes many times its file:
  // build drops it when done, and the next build loads it again.
  std::optional<OnnxModel> onnx;
  bool onnx_graph = false;  // the model is an ONNX graph (`files` "model")
  // PyTorch models only: the TorchScript file; `files` and `onnx` are then
  // the ONNX model imported from it.
  std::optional<fs::path> torchscript;
  std::string fault;  // why the model cannot be used; empty when it can
  double seconds = 0;  // the load's
};

// What build made of the model: the model file's header and sections.
struct BuiltModel {
  model_file::Header header;
  std::vector<SourceFile> files;  // sections copied from source files
  // Sections build made in memory (the quantised graph), written after
  // the files' sections.
  std::vector<model_file::SectionSource> made;
  ConversionFacts facts;  // all but the model file's
};

// Names the device a runtime or an analysis was asked for.
std::string device_text(const std::string& target,
                        const std::optional<std::string>& device_id) {
  std::string text = "target '" + target + "'";
  if (device_id) text += ", device '" + *device_id + "'";
  return text;
}

// Tensor descriptions from the configuration alone (frameworks whose graph
// the toolkit does not read): names, with the configured sizes when given,
// 4-D ones channel-last when `channel_last`.
std::vector<model_file::TensorDesc> configured_tensors(const Value& names,
                                                       const Value& sizes,
                                                       bool channel_last) {
  std::vector<model_file::TensorDesc> descs;
  const std::vector<std::string> list = tensor_names(names, {});
  for (size_t k = 0; k < list.size(); ++k) {
    model_file::TensorDesc desc{.name = list[k]};
    if (sizes.is_list() && k < sizes.as_list().size() &&
        sizes.as_list()[k].is_list()) {
      for (const Value& d : sizes.as_list()[k].as_list()) {
        desc.shape.push_back(d.is_int() ? d.as_int() : -1);
      }
    }
    desc.layout = layout_of_rank(desc.shape.size(), channel_last);
    descs.push_back(std::move(desc));
  }
  return descs;
}

class SimZORV : public api::ZORV {
 public:
  SimZORV(std::unique_ptr<ZORVLog> owned, ZORVLog* log, SimOptions options)
      : owned_log_(std::move(owned)), log_(log), options_(std::move(options)) {
    if (!options_.now) options_.now = quant::steady_seconds;
  }
  ~SimZORV() override {
    if (!scratch_.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch_, ignored);
    }
  }

  int config(const api::ConfigArgs& args) override {
    settings_ = parse_settings(args);
    for (const std::string& warning : settings_->warnings) log_->w(warning);
    log_->i("config: settings kept for target '" + args.target_platform + "'");
    return 0;
  }

  int load_tensorflow(const api::LoadTensorflowArgs& a) override {
    return load(kTensorflow, {a.tf_pb},
                {a.inputs, a.outputs, a.input_size_list});
  }
  int load_tflite(const api::LoadTfliteArgs& a) override {
    return load(kTflite, {a.model}, {});
  }
  int load_caffe(const api::LoadCaffeArgs& a) override {
    return load(kCaffe, {a.model, a.blobs}, {});
  }
  int load_darknet(const api::LoadDarknetArgs& a) override {
    return load(kDarknet, {a.model, a.weight}, {});
  }
  int load_onnx(const api::LoadOnnxArgs& a) override {
    return load(kOnnx, {a.model},
                {a.inputs.value_or(Value{}), a.outputs.value_or(Value{}),
                 a.input_size_list.value_or(Value{})});
  }
  int load_pytorch(const api::LoadPytorchArgs& a) override {
    return load(kPytorch, {a.model}, {{}, {}, a.input_size_list});
  }

  // Checks the model against the configuration and quantises it when
  // asked (build_model); the loaded ONNX graph is then dropped, so that
  // export's trial run has the memory.
  int build(const api::BuildArgs& args) override {
    const int status = build_model(args);
    if (model_) model_->onnx.reset();
    // The dropped graph's memory goes back to the system before export's
    // trial run, rather than staying in the allocator's lists in blocks
    // of the wrong sizes.
    ::malloc_trim(0);
    return status;
  }

  int export_zorv(const api::ExportZorvArgs& args) override {
    const double start = options_.now();
    if (!built_) {
      return fail("export_zorv: no built model (build did not succeed)");
    }
    if (args.export_path.empty()) return fail("export_zorv: no export path");
    // The file is run once before it takes its name, while it is flushed
    // to disk. A file that cannot run never replaces the target, and the
    // target goes, as it would had the file been written and then removed.
    std::optional<std::string> cannot_run;
    try {
      std::vector<model_file::SectionSource> sections =
          section_sources(built_->files);
      sections.insert(sections.end(), built_->made.begin(), built_->made.end());
      model_file::write_model_file(
          args.export_path, built_->header, sections,
          [&](const model_file::ModelFile& file) {
            try {
              run_model_file_once(file, options_.open_runtime);
            } catch (const std::exception& e) {
              cannot_run = e.what();
              throw;
            }
          });
    } catch (const std::exception& e) {
      if (!cannot_run) return fail("export_zorv: " + std::string(e.what()));
      std::error_code ignored;
      fs::remove(args.export_path, ignored);
      return fail("export_zorv: '" + args.export_path +
                  "' removed, the runtime cannot run it: " + *cannot_run);
    }
    exported_ = args.export_path;
    log_->i("export_zorv: wrote '" + args.export_path + "'");
    ConversionFacts facts = built_->facts;
    facts.export_seconds = options_.now() - start;
    facts.path = args.export_path;
    try {
      facts.file_size = fs::file_size(args.export_path);
      facts.sections =
          model_file::ModelFile::open(args.export_path)->header().sections;
    } catch (const std::exception& e) {
      // The file was written and run; only its summary is lost.
      log_->w("export_zorv: no summary: " + std::string(e.what()));
      return 0;
    }
    for (const std::string& line : summary_lines(facts)) log_->s(line);
    return 0;
  }

  int init_runtime(const api::InitRuntimeArgs& args) override {
    runtime_.reset();
    if (!args.target.empty() || args.device_id) {
      return fail("init_runtime: " + std::string(kNoDevice) + " (" +
                  device_text(args.target, args.device_id) + ")");
    }
    if (!built_) return fail("init_runtime: no built model to run");
    try {
      runtime_ = options_.open_runtime(
          FileModelSource(built_->header, built_->files), {});
    } catch (const std::exception& e) {
      return fail("init_runtime: " + std::string(e.what()));
    }
    log_->i("init_runtime: simulator runtime ready");
    return 0;
  }

  int eval_perf() override { return eval("eval_perf", "performance"); }
  int eval_memory() override { return eval("eval_memory", "memory use"); }

  int accuracy_analysis(const api::AccuracyAnalysisArgs& args) override {
    if (args.target || args.device_id) {
      const std::optional<std::string> serial =
          args.device_id ? *args.device_id : std::nullopt;
      return fail("accuracy_analysis: " + std::string(kNoDevice) + " (" +
                  device_text(args.target.value_or(""), serial) + ")");
    }
    if (!built_) return fail("accuracy_analysis: no built model to run");
    if (!exported_) {
      return fail("accuracy_analysis: no model file was written; the tables "
                  "go beside it");
    }
    std::string inputs;
    for (const std::string& text : args.inputs) {
      inputs += (inputs.empty() ? "" : " ") + text;
    }
    try {
      const std::unique_ptr<quant::ProgressSink> progress =
          progress_display("accuracy analysis", "model runs");
      quant::analyse_model_file(*exported_, inputs, options_.open_runtime,
                                *log_, progress.get());
    } catch (const std::exception& e) {
      return fail("accuracy_analysis: " + std::string(e.what()));
    }
    return 0;
  }

 private:
  // The work of build; the ONNX graph is loaded again when an earlier
  // build dropped it.
  int build_model(const api::BuildArgs& args) {
    const double start = options_.now();
    built_.reset();
    exported_.reset();
    runtime_.reset();
    if (!model_) return fail("build: no model was loaded");
    if (!model_->fault.empty()) {
      return fail("build: no usable model was loaded: " + model_->fault);
    }
    if (model_->onnx_graph && !model_->onnx) {
      try {
        model_->onnx = load_onnx_model(model_->files.front().path);
      } catch (const std::exception& e) {
        return fail("build: " + std::string(e.what()));
      }
    }
    if (std::string why = check_do_quantization(args.do_quantization);
        !why.empty()) {
      return fail("build: " + why);
    }
    const bool do_quantization = args.do_quantization.as_bool();
    // The dataset list is read once, here, for every later use.
    std::vector<NumberedSample> samples;
    if (do_quantization) {
      if (!args.dataset) {
        return fail("build: quantization needs a dataset list, none given");
      }
      std::string err;
      if (!read_dataset(*args.dataset, &samples, &err)) {
        return fail("build: quantization needs a readable dataset list: " +
                    err);
      }
    }
    const Settings* settings = settings_ ? &*settings_ : nullptr;
    // What the model file needs of the loaded graph is taken first: the
    // checks then use the graph up (build drops it anyway). The header is
    // made once the settings are known to be usable.
    auto described = described_tensors();
    BuiltModel built{.files = model_->files};
    if (model_->onnx) {
      for (const ExternalFile& f : model_->onnx->external) {
        built.files.push_back(
            {model_file::external_section(f.location), f.path, f.used});
      }
      built.facts.float_operators.emplace();
      for (const auto& node : model_->onnx->proto.graph().node()) {
        built.facts.float_operators->push_back(node.op_type());
      }
    }
    std::vector<std::string> findings =
        model_->onnx
            ? check_config_against_model(std::move(model_->onnx->proto),
                                         model_->selection, settings)
        : settings ? settings->refusals
                   : std::vector<std::string>{};
    model_->onnx.reset();
    for (const std::string& finding : findings) log_->e("build: " + finding);
    if (!findings.empty()) return kSimFailed;
    built.header = header(args.dataset, std::move(described));

    if (model_->torchscript &&
        !check_torch_import(built, args.dataset, samples)) {
      return kSimFailed;
    }
    built.facts.load_seconds = model_->seconds;
    if (do_quantization) {
      const double quantisation_start = options_.now();
      try {
        const std::unique_ptr<quant::ProgressSink> progress =
            progress_display("calibration", "samples");
        quant::BuildQuantization q = quant::quantize_for_build(
            FileModelSource(built.header, built.files), *args.dataset,
            samples, settings ? settings->quantize : quant::QuantizeSettings{},
            settings && settings->single_core, progress.get(),
            options_.open_runtime, *log_);
        const quant::QuantRecord record =
            quant::record_from_json(q.quantization);
        built.facts.quantized = true;
        built.facts.int8_operators = record.int8_nodes;
        built.facts.float_operators = record.float_ops;
        built.facts.samples = record.samples;
        built.made.push_back({model_file::kQuantizedModelSection, std::nullopt,
                              std::move(q.quantized_model)});
        built.header.quantization = std::move(q.quantization);
        built.header.do_quantization = true;
      } catch (const std::exception& e) {
        return fail("build: quantization failed: " + std::string(e.what()));
      }
      built.facts.quantisation_seconds = options_.now() - quantisation_start;
    }
    built.facts.build_seconds = options_.now() - start;
    built_ = std::move(built);
    log_->i("build: " + std::string(model_->framework->name) +
            " model checked against the configuration");
    return 0;
  }

  // Loads the model of `name` from `paths`: the model file, then the file
  // of its second section when it has one.
  int load(std::string_view name, const std::vector<std::string>& paths,
           TensorSelection selection) {
    const double start = options_.now();
    built_.reset();
    exported_.reset();
    runtime_.reset();
    const Framework& framework = *find_framework(name);
    std::vector<SourceFile> files = {
        {model_file::kModelSection, paths.front()}};
    if (paths.size() > 1) {
      files.push_back({std::string(framework.second_section), paths[1]});
    }
    model_ = LoadedModel{.framework = &framework,
                         .files = std::move(files),
                         .selection = std::move(selection)};
    const std::string op = "load_" + std::string(name);
    for (const SourceFile& source : model_->files) {
      if (!check_model_file(source.path, &model_->fault)) {
        return fail(op + ": " + model_->fault);
      }
      model_->fault = framework_mismatch(source.path, std::string(name));
      if (!model_->fault.empty()) return fail(op + ": " + model_->fault);
    }
    const fs::path path = model_->files.front().path;
    try {
      read_model(framework.form, path);
    } catch (const std::exception& e) {
      model_->fault = e.what();
      return fail(op + ": " + model_->fault);
    }
    model_->seconds = options_.now() - start;
    log_->i(op + ": '" + path.string() + "' loaded");
    return 0;
  }

  // Reads the loaded model, whose model file is `path`, as its graph
  // `form` is read. Throws the reason it cannot be used.
  void read_model(GraphForm form, const fs::path& path) {
    switch (form) {
      case GraphForm::kOnnx:
        model_->onnx = load_onnx_model(path);
        model_->onnx_graph = true;
        return;
      case GraphForm::kTorchScript:
        load_torchscript(path);
        return;
      case GraphForm::kImporter:
        try {
          options_.open_runtime(FileModelSource(header({}), model_->files), {});
        } catch (const std::exception& e) {
          throw Error("'" + path.string() + "': " + e.what());
        }
        return;
      case GraphForm::kUnread:
        break;
    }
    throw Error("the simulator toolkit cannot load " +
                std::string(model_->framework->name) + " models ('" +
                path.string() + "')");
  }

  // Imports the TorchScript file `path` into an ONNX model in the scratch
  // folder, which then stands for the model.
  void load_torchscript(const fs::path& path) {
    const std::vector<std::vector<int64_t>> sizes =
        torch_input_sizes(path, model_->selection.input_size_list);
    const fs::path onnx_path = scratch() / "imported.onnx";
    import_torch_model(path, sizes, onnx_path);
    model_->torchscript = path;
    model_->files = {{model_file::kModelSection, onnx_path}};
    model_->onnx = load_onnx_model(onnx_path);
    model_->onnx_graph = true;
    log_->i("load_pytorch: '" + path.string() + "' imported");
  }

  // Compares the imported model with libtorch's own forward on the first
  // sample of `dataset`, whose samples are `read` when build has read them
  // (empty otherwise); returns false, logged, when they differ beyond the
  // tolerance or cannot be compared.
  bool check_torch_import(const BuiltModel& built,
                          const std::optional<std::string>& dataset,
                          const std::vector<NumberedSample>& read) {
    if (!dataset) {
      log_->i("build: no dataset list, so the imported model is not "
              "compared with PyTorch's own forward");
      return true;
    }
    try {
      std::vector<NumberedSample> own;
      if (read.empty()) own = read_dataset_samples(*dataset);
      const std::vector<NumberedSample>& samples = read.empty() ? own : read;
      if (samples.empty()) {
        throw Error("the dataset list '" + *dataset + "' names no sample");
      }
      const std::vector<NdArray> inputs = quant::demo_inputs_loader()(
          samples.front().files, built.header.inputs);
      const TorchCheck check = check_against_torch(
          *model_->torchscript, FileModelSource(built.header, built.files),
          inputs, options_.open_runtime);
      const std::string figure =
          "largest relative difference " + text_form(Value(check.difference)) +
          " (output '" + check.output + "') on the first dataset sample";
      if (!check.passed) {
        log_->e("build: the imported model differs from PyTorch's own "
                "forward beyond " +
                text_form(Value(importers::kImportTolerance)) + ": " + figure);
        return false;
      }
      log_->i("build: the imported model matches PyTorch's own forward: " +
              figure);
      return true;
    } catch (const std::exception& e) {
      log_->e("build: the imported model cannot be compared with PyTorch's "
              "own forward: " + std::string(e.what()));
      return false;
    }
  }

  // A private folder for files made from the model (the imported ONNX
  // model), removed with this object.
  const fs::path& scratch() {
    if (scratch_.empty()) {
      std::string pattern =
          (fs::temp_directory_path() / "zorv_sim_XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw Error("cannot make a scratch folder in '" +
                    fs::temp_directory_path().string() + "'");
      }
      scratch_ = pattern;
    }
    return scratch_;
  }

  // The model file's header for the loaded model, before sections.
  model_file::Header header(const std::optional<std::string>& dataset) const {
    return header(dataset, described_tensors());
  }

  // The loaded model's inputs and outputs as the model file describes
  // them: in an ONNX model's graph, or else as configured.
  std::pair<std::vector<model_file::TensorDesc>,
            std::vector<model_file::TensorDesc>>
  described_tensors() const {
    std::vector<model_file::TensorDesc> inputs, outputs;
    const TensorSelection& sel = model_->selection;
    if (model_->onnx) {
      const auto& proto = model_->onnx->proto;
      for (const auto& name : selected_inputs(proto, sel)) {
        inputs.push_back(describe_input(proto.graph(), name)
                             .value_or(model_file::TensorDesc{.name = name}));
      }
      for (const auto& name : selected_outputs(proto, sel)) {
        outputs.push_back(describe_tensor(proto.graph(), name)
                              .value_or(model_file::TensorDesc{.name = name}));
      }
    } else {
      const bool channel_last = model_->framework->channel_last;
      inputs = configured_tensors(sel.inputs, sel.input_size_list,
                                  channel_last);
      outputs = configured_tensors(sel.outputs, Value(), channel_last);
    }
    return {std::move(inputs), std::move(outputs)};
  }

  // The header with the inputs and outputs `tensors`.
  model_file::Header header(
      const std::optional<std::string>& dataset,
      std::pair<std::vector<model_file::TensorDesc>,
                std::vector<model_file::TensorDesc>> tensors) const {
    model_file::Header h;
    h.framework = model_->framework->name;
    h.target = settings_ ? nlohmann::json(settings_->given.target_platform)
                         : nullptr;
    h.do_quantization = false;
    h.settings = settings_ ? settings_->record : nlohmann::json(nullptr);
    h.dataset = dataset ? nlohmann::json(fs::absolute(*dataset).string())
                        : nlohmann::json(nullptr);
    h.inputs = std::move(tensors.first);
    h.outputs = std::move(tensors.second);
    h.preprocess =
        preprocess_of(settings_ ? &*settings_ : nullptr, h.inputs.size());
    h.quantization = nullptr;
    h.versions = {{"zorv", kToolkitVersion},
                  {"onnx", onnx::LAST_RELEASE_VERSION}};
    return h;
  }

  int eval(const std::string& op, const std::string& what) {
    if (!runtime_) return fail(op + ": no runtime was initialised");
    return fail(op + ": " + what + " can only be measured on a device, and " +
                kNoDevice);
  }

  // The display of a long step's progress, or null when none is shown.
  std::unique_ptr<quant::ProgressSink> progress_display(
      const std::string& step, const std::string& unit) const {
    if (options_.progress == nullptr) return nullptr;
    return std::make_unique<quant::ProgressDisplay>(
        *options_.progress, step, unit, options_.progress_bar);
  }

  int fail(const std::string& reason) {
    log_->e(reason);
    return kSimFailed;
  }

  std::unique_ptr<ZORVLog> owned_log_;
  ZORVLog* log_;
  SimOptions options_;
  std::optional<Settings> settings_;  // parsed at config
  std::optional<LoadedModel> model_;
  std::optional<BuiltModel> built_;
  std::optional<std::string> exported_;  // the model file written last
  std::unique_ptr<runtime::Runtime> runtime_;
  fs::path scratch_;  // made on first use
};

}  // namespace

std::unique_ptr<api::ZORV> make_sim_zorv(bool verbose) {
  auto log = std::make_unique<StderrLog>(verbose);
  ZORVLog* raw = log.get();
  return std::make_unique<SimZORV>(
      std::move(log), raw,
      SimOptions{.progress = &std::cerr,
                 .progress_bar = ::isatty(STDERR_FILENO) != 0});
}

std::unique_ptr<api::ZORV> make_sim_zorv_with_log(ZORVLog* log,
                                                  SimOptions options) {
  return std::make_unique<SimZORV>(nullptr, log, std::move(options));
}

}  // namespace zorv::sim
