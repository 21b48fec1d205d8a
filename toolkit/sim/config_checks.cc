/*
 * Checks conversion settings, alone or against an ONNX model, and returns what it finds as
 * messages instead of stopping at the first problem. config_warnings reports settings that are
 * ignored or may surprise, while check_settings reports values of a wrong form or without an
 * implementation; neither needs a model. check_config_against_model hands a model to a Checker,
 * which goes from tensor names to input sizes to channel counts, each step relying on the ones
 * before, and ends with the operator check that uses the model up. tensor_names and per_input turn
 * the loose forms a setting may take into plain lists, which the checks then match to model inputs
 * by index.
 */
#include "toolkit/sim/config_checks.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/input_layout.h"
#include "common/nd_array.h"
#include "quant/implemented_settings.h"
#include "runtime/op_support.h"
#include "toolkit/sim/model_export.h"
#include "toolkit/sim/onnx_tensors.h"

namespace zorv::sim {
namespace {

// Integers and floating-point values both count, so 0 and 0.0 are equally good channel values.
bool is_number(const Value& v) { return v.is_int() || v.is_double(); }

// Null, one number, a list of numbers, or a list of lists of numbers.
bool channel_setting_shape_ok(const Value& v) {
  if (v.is_null() || is_number(v)) return true;
  if (!v.is_list()) return false;
  const List& items = v.as_list();
  const auto numbers = [](const List& l) {
    return std::all_of(l.begin(), l.end(), is_number);
  };
  // An empty list passes, since all_of holds for no items. A mix such as [1, [2]] fails both this
  // test and the next.
  if (numbers(items)) return true;
  return std::all_of(items.begin(), items.end(), [&](const Value& item) {
    return item.is_list() && numbers(item.as_list());
  });
}

// Edits turning `a` into `b` (insert, delete, substitute a character).
size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: after step i, row[j] is the distance from the first i
  // characters of `a` to the first j of `b`. The start row is j insertions from an empty text.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which is overwritten before position j needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The cheapest of a deletion, an insertion, and a match or substitution. For "ab" to "b" the
      // row goes from 0 1 to 1 1 to 2 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1,
                         diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key closest to `key`, the first of the closest in table order.
const std::string& closest_key(std::string_view key) {
  // The table is a static that is not empty, so min_element has a result to dereference and the
  // returned reference stays valid. Some key is returned however far off it is.
  const std::vector<std::string>& known = known_config_keys();
  return *std::min_element(
      known.begin(), known.end(), [&](const auto& a, const auto& b) {
        return edit_distance(key, a) < edit_distance(key, b);
      });
}

// "1 input", "2 inputs".
std::string count_text(size_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Goes through a Value list so that names print in the same form as configured lists.
std::string names_text(const std::vector<std::string>& names) {
  List list(names.begin(), names.end());
  return text_form(Value(list));
}

// A name as messages show it: quoted text, other values in text form.
std::string value_text(const Value& v) {
  return v.is_text() ? quoted_text(v.as_text()) : text_form(v);
}

// Serves one run: run() moves the model and the findings out. It keeps references to the caller's
// model and selection, which must outlive it, and graph_ points into that model.
class Checker {
 public:
  Checker(onnx::ModelProto& model, const TensorSelection& selection,
          const Settings* settings)
      : graph_(model.graph()),
        model_(model),
        selection_(selection),
        settings_(settings),
        inputs_(selected_inputs(model, selection)) {}

  std::vector<std::string> run() {
    names("inputs", selection_.inputs, graph_inputs(graph_));
    names("outputs", selection_.outputs, graph_outputs(graph_));
    // Sizes are looked up by input name, so they are checked only once the names are known to be
    // good.
    if (findings_.empty()) sizes();
    if (settings_ != nullptr) {
      // A size finding also holds back the channel checks, while the refusals below are added in
      // any case.
      if (findings_.empty()) {
        channels("mean_values", settings_->given.mean_values);
        channels("std_values", settings_->given.std_values);
      }
      findings_.insert(findings_.end(), settings_->refusals.begin(),
                       settings_->refusals.end());
    }
    // The model is moved away here, so nothing after this line may read graph_ or model_.
    for (const auto& op : runtime::unsupported_operators(std::move(model_))) {
      // A finding with neither node name nor operator type has no place to point to, so its reason
      // stands alone.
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
    // Null means the setting was not given, and the model's own names are used.
    if (configured.is_null()) return;
    if (!configured.is_list()) {
      findings_.push_back(std::string(key) + ": configured " +
                          value_text(configured) +
                          ", which is not a list of tensor names; the "
                          "model's are " + names_text(model_names));
      return;
    }
    for (const Value& name : configured.as_list()) {
      // The test is for a tensor of the graph, not for membership of model_names, which serves the
      // messages. A name can therefore pick an inner tensor.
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
    // Sizes and inputs are paired by index, so a different count ends the check before a size is
    // matched to the wrong input.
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
      // An input that cannot be described gives nothing to compare with, and an entry that is not
      // a list is passed over.
      if (!desc || !list[k].is_list()) continue;
      const List& dims = list[k].as_list();
      // The rank is compared first; a mismatch keeps the loop from running, so shape[d] stays in
      // range.
      bool agree = dims.size() == desc->shape.size();
      for (size_t d = 0; agree && d < dims.size(); ++d) {
        // A negative model dimension is open and accepts any size, and a configured entry that is
        // not an integer is not compared. [1, 3, 224, 224] agrees with a model shape of [-1, 3,
        // 224, 224] but not with [-1, 3, 256, 256].
        agree = !dims[d].is_int() || desc->shape[d] < 0 ||
                dims[d].as_int() == desc->shape[d];
      }
      if (agree) continue;
      findings_.push_back("input-size-list of input '" + inputs_[k] +
                          "': configured " + text_form(list[k]) + " (rank " +
                          std::to_string(dims.size()) +
                          "), the model's shape is " +
                          shape_text(desc->shape, ShapeForm::kOpenList) +
                          " (rank " + std::to_string(desc->shape.size()) + ")");
    }
  }

  void channels(const char* key, const Value& configured) {
    if (!channel_setting_shape_ok(configured)) return;  // check_settings's
    // Null, a single number and an empty list give no lists here, so they raise no finding.
    const std::vector<Value> lists = per_input(configured);
    // Fewer lists than inputs are accepted, and the inputs without one go unchecked; a list too
    // many has no input to belong to.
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
      const auto desc = describe_input(graph_, inputs_[k]);
      if (!desc) continue;
      const size_t axis = channel_axis(desc->layout);
      // There is no count to compare with when the shape has no channel axis or leaves it open.
      if (axis >= desc->shape.size() || desc->shape[axis] < 0) continue;
      const size_t count = lists[k].as_list().size();
      // The counts must be equal: [[5]] for an input of 3 channels is a finding, as one value in a
      // list is not spread over the channels.
      if (count == static_cast<size_t>(desc->shape[axis])) continue;
      findings_.push_back(
          std::string(key) + " of input '" + inputs_[k] + "': configured " +
          text_form(lists[k]) + " (" + count_text(count, "value") +
          "), the model's input has " + std::to_string(desc->shape[axis]) +
          " channels (shape " + shape_text(desc->shape, ShapeForm::kOpenList) +
          ", " + desc->layout + ")");
    }
  }

  const onnx::GraphProto& graph_;
  onnx::ModelProto& model_;  // used up by the operator check, last
  const TensorSelection& selection_;
  const Settings* settings_;
  std::vector<std::string> inputs_;
  std::vector<std::string> findings_;
};

}  // namespace

// The fallback applies when the setting is not a list; an empty list gives no names. Items that
// are not text are kept in text form, so positions still match the configured list.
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
    // One item that is not a list makes the whole setting the values of a single input: [0, 0, 0]
    // becomes [[0, 0, 0]], while [[0, 0, 0], [1]] stays as two lists.
    if (!item.is_list()) return {setting};
  }
  return setting.as_list();
}

// Used for a warning here, so a target outside this list is still accepted.
const std::vector<std::string>& known_targets() {
  static const std::vector<std::string> targets = {"qx7100", "qx7110",
                                                   "qx7120", "qx7200"};
  return targets;
}

// A key missing from this table is reported as ignored, so it must list each key that is read from
// `configs`. Its order settles ties in closest_key.
const std::vector<std::string>& known_config_keys() {
  static const std::vector<std::string> keys = {
      "mean_values",         "std_values",      "channel_mean_value",
      "quant_img_RGB2BGR",   "quantized_dtype", "quantized_algorithm",
      "quantized_method",    "optimization_level", "model_pruning",
      "quantize_weight",     "single_core_mode", "quantized_weight_range"};
  return keys;
}

std::vector<std::string> config_warnings(const api::ConfigArgs& config) {
  std::vector<std::string> warnings;
  const std::vector<std::string>& known = known_config_keys();
  for (const auto& [key, value] : config.configs) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    warnings.push_back("config: configs key " + quoted_text(key) +
                       " is not read by anything and is ignored; did you "
                       "mean " + quoted_text(closest_key(key)) + "?");
  }
  // The pairs hold pointers, so the settings are not copied into the list being looped over.
  for (const auto& [key, value] :
       {std::pair{"mean_values", &config.mean_values},
        std::pair{"std_values", &config.std_values}}) {
    if (!is_number(*value)) continue;
    warnings.push_back("config: " + std::string(key) + " " +
                       text_form(*value) +
                       " is one number: it applies to every channel of "
                       "every input");
  }
  // Presence of the key decides here, whatever its value.
  const bool mean = config.configs.contains("mean_values");
  const bool std = config.configs.contains("std_values");
  // channel_mean_value loses to a complete pair but wins over half of one: with mean_values alone,
  // it is mean_values that is ignored.
  if (config.configs.contains("channel_mean_value") && (mean || std)) {
    if (mean && std) {
      warnings.push_back(
          "config: channel_mean_value is ignored: mean_values and "
          "std_values are given");
    } else {
      const std::string given = mean ? "mean_values" : "std_values";
      const std::string missing = mean ? "std_values" : "mean_values";
      warnings.push_back("config: " + given + " is ignored without " +
                         missing +
                         "; channel_mean_value gives both means and scales");
    }
  }
  const std::vector<std::string>& targets = known_targets();
  const std::string& target = config.target_platform;
  // An empty target means none was named and gives no warning.
  if (!target.empty() &&
      std::find(targets.begin(), targets.end(), target) == targets.end()) {
    warnings.push_back("config: target platform " + quoted_text(target) +
                       " is not one the toolkit knows " + names_text(targets) +
                       "; it is kept as given");
  }
  return warnings;
}

// Needs no model, so it judges the form of the channel settings and leaves their counts to
// Checker. The quantisation findings follow in the same list.
std::vector<std::string> check_settings(const api::ConfigArgs& config) {
  std::vector<std::string> findings;
  for (const auto& [key, value] :
       {std::pair{"mean_values", &config.mean_values},
        std::pair{"std_values", &config.std_values}}) {
    if (channel_setting_shape_ok(*value)) continue;
    findings.push_back(std::string(key) + ": configured " + value_text(*value) +
                       ", which is not one list of channel values per input "
                       "(such as [[0, 0, 0]] for one input of 3 channels) "
                       "nor one number for every channel");
  }
  for (auto& f : check_quantization_settings(config)) {
    findings.push_back(std::move(f));
  }
  return findings;
}

// The empty string means there is no finding, so callers test the result for emptiness.
std::string check_do_quantization(const Value& do_quantization) {
  if (do_quantization.is_bool()) return "";
  return "do_quantization: configured " + value_text(do_quantization) +
         ", which is not a boolean (true or false)";
}

// The order of this list matters: size and channel settings are matched to it by index.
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
  // The named settings as the model file keeps them, with the ones read
  // from `configs`.
  const ConfigMap given = settings_map(config);
  std::vector<std::string> findings;
  for (const quant::ImplementedSetting* s : quant::kImplementedSettings) {
    const Value v = given.get(s->key);
    // An unset setting is not a finding; a value that is given must be among the implemented ones.
    if (v.is_null() || quant::is_implemented(*s, v)) continue;
    // Numbers as a phrase ("127 or 64"), text as a list of names.
    const std::string implemented =
        s->integer ? quant::implemented_text(*s)
                   : names_text({s->values.begin(), s->values.end()});
    findings.push_back(std::string(s->key) + ": configured " + value_text(v) +
                       ", the toolkit implements " + implemented);
  }
  return findings;
}

// Takes the model by value because the operator check consumes it; a caller that is done with its
// model can move it in. With null `settings` the channel checks and the refusals are skipped,
// while names, sizes and operators are still checked.
std::vector<std::string> check_config_against_model(
    onnx::ModelProto model, const TensorSelection& selection,
    const Settings* settings) {
  return Checker(model, selection, settings).run();
}

}  // namespace zorv::sim
