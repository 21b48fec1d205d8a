#include "toolkit/sim/config_checks.h"

#include <optional>
#include <string_view>

#include "quant/implemented_settings.h"
#include "runtime/op_support.h"
#include "toolkit/sim/onnx_tensors.h"

namespace zorv::sim {
namespace {

// The quantisation settings checked, each with the values implemented.
struct CheckedSetting {
  Value api::ConfigArgs::*field;
  const quant::ImplementedSetting& implemented;
};

const CheckedSetting kChecked[] = {
    {&api::ConfigArgs::quantized_dtype, quant::kQuantizedDtype},
    {&api::ConfigArgs::quantized_algorithm, quant::kQuantizedAlgorithm},
    {&api::ConfigArgs::quantized_method, quant::kQuantizedMethod},
};

// "1 input", "2 inputs".
std::string count_text(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string names_text(const std::vector<std::string>& names) {
  List list(names.begin(), names.end());
  return text_form(Value(list));
}

// A name as messages show it: quoted text, other values in text form.
std::string value_text(const Value& v) {
  return v.is_text() ? quoted_text(v.as_text()) : text_form(v);
}

class Checker {
 public:
  Checker(const onnx::ModelProto& model, const TensorSelection& selection,
          const api::ConfigArgs* config)
      : graph_(model.graph()),
        model_(model),
        selection_(selection),
        config_(config),
        inputs_(selected_inputs(model, selection)) {}

  std::vector<std::string> run() {
    names("inputs", selection_.inputs, graph_inputs(graph_));
    names("outputs", selection_.outputs, graph_outputs(graph_));
    if (findings_.empty()) sizes();
    if (config_ != nullptr) {
      if (findings_.empty()) {
        channels("mean_values", config_->mean_values);
        channels("std_values", config_->std_values);
      }
      for (auto& f : check_quantization_settings(*config_)) {
        findings_.push_back(std::move(f));
      }
    }
    for (const auto& op : runtime::unsupported_operators(model_)) {
      findings_.push_back(op.node.empty() && op.op_type.empty()
                              ? op.reason
                              : "node '" + op.node + "' (" + op.op_type +
                                    "): " + op.reason);
    }
    return std::move(findings_);
  }

 private:
  void names(const char* key, const Value& configured,
             const std::vector<std::string>& model_names) {
    if (configured.is_null()) return;
    if (!configured.is_list()) {
      findings_.push_back(std::string(key) + ": configured " +
                          value_text(configured) +
                          ", which is not a list of tensor names; the "
                          "model's are " + names_text(model_names));
      return;
    }
    for (const Value& name : configured.as_list()) {
      if (name.is_text() && is_graph_tensor(graph_, name.as_text())) continue;
      findings_.push_back(std::string(key) + ": configured " +
                          value_text(name) +
                          ", which is not a tensor of the model; the model's " +
                          key + " are " + names_text(model_names));
    }
  }

  void sizes() {
    const Value& sizes = selection_.input_size_list;
    if (!sizes.is_list()) return;
    const List& list = sizes.as_list();
    if (list.size() != inputs_.size()) {
      findings_.push_back("input-size-list: configured " + text_form(sizes) +
                          " (" + count_text(list.size(), "size") +
                          "), the model has " +
                          count_text(inputs_.size(), "input") + " " +
                          names_text(inputs_));
      return;
    }
    for (size_t k = 0; k < list.size(); ++k) {
      const auto desc = describe_tensor(graph_, inputs_[k]);
      if (!desc || !list[k].is_list()) continue;
      const List& dims = list[k].as_list();
      bool agree = dims.size() == desc->shape.size();
      for (size_t d = 0; agree && d < dims.size(); ++d) {
        agree = !dims[d].is_int() || desc->shape[d] < 0 ||
                dims[d].as_int() == desc->shape[d];
      }
      if (agree) continue;
      findings_.push_back("input-size-list of input '" + inputs_[k] +
                          "': configured " + text_form(list[k]) + " (rank " +
                          std::to_string(dims.size()) +
                          "), the model's shape is " +
                          shape_text(desc->shape) + " (rank " +
                          std::to_string(desc->shape.size()) + ")");
    }
  }

  void channels(const char* key, const Value& configured) {
    const std::vector<Value> lists = per_input(configured);
    if (lists.size() > inputs_.size()) {
      findings_.push_back(std::string(key) + ": configured " +
                          text_form(configured) + " (" +
                          count_text(lists.size(), "input") +
                          "), the model has " +
                          count_text(inputs_.size(), "input") + " " +
                          names_text(inputs_));
      return;
    }
    for (size_t k = 0; k < lists.size(); ++k) {
      const auto desc = describe_tensor(graph_, inputs_[k]);
      if (!desc || desc->shape.size() < 2 || desc->shape[1] < 0) continue;
      const size_t count = lists[k].as_list().size();
      if (count == static_cast<size_t>(desc->shape[1])) continue;
      findings_.push_back(std::string(key) + " of input '" + inputs_[k] +
                          "': configured " + text_form(lists[k]) + " (" +
                          count_text(count, "value") +
                          "), the model's input has " +
                          std::to_string(desc->shape[1]) +
                          " channels (shape " + shape_text(desc->shape) + ")");
    }
  }

  const onnx::GraphProto& graph_;
  const onnx::ModelProto& model_;
  const TensorSelection& selection_;
  const api::ConfigArgs* config_;
  std::vector<std::string> inputs_;
  std::vector<std::string> findings_;
};

}  // namespace

std::vector<std::string> tensor_names(const Value& configured,
                                      std::vector<std::string> fallback) {
  if (!configured.is_list()) return fallback;
  std::vector<std::string> names;
  for (const Value& item : configured.as_list()) {
    names.push_back(item.is_text() ? item.as_text() : text_form(item));
  }
  return names;
}

std::vector<Value> per_input(const Value& setting) {
  if (!setting.is_list() || setting.as_list().empty()) return {};
  for (const Value& item : setting.as_list()) {
    if (!item.is_list()) return {setting};
  }
  return setting.as_list();
}

std::vector<std::string> selected_inputs(const onnx::ModelProto& model,
                                         const TensorSelection& selection) {
  return tensor_names(selection.inputs, graph_inputs(model.graph()));
}

std::vector<std::string> selected_outputs(const onnx::ModelProto& model,
                                          const TensorSelection& selection) {
  return tensor_names(selection.outputs, graph_outputs(model.graph()));
}

std::vector<std::string> check_quantization_settings(
    const api::ConfigArgs& config) {
  std::vector<std::string> findings;
  for (const CheckedSetting& s : kChecked) {
    const Value& v = config.*s.field;
    if (v.is_null()) continue;
    std::vector<std::string> values;
    bool known = false;
    for (std::string_view name : s.implemented.values) {
      values.emplace_back(name);
      known = known || v == Value(values.back());
    }
    if (known) continue;
    findings.push_back(std::string(s.implemented.key) + ": configured " +
                       value_text(v) + ", the toolkit implements " +
                       names_text(values));
  }
  return findings;
}

std::vector<std::string> check_config_against_model(
    const onnx::ModelProto& model, const TensorSelection& selection,
    const api::ConfigArgs* config) {
  return Checker(model, selection, config).run();
}

}  // namespace zorv::sim
