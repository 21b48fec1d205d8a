// The values the quantiser implements for each of its settings, by the
// configuration's key. The toolkit's configuration checks and the
// quantiser's own errors both list them from here.
#ifndef ZORV_QUANT_IMPLEMENTED_SETTINGS_H_
#define ZORV_QUANT_IMPLEMENTED_SETTINGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/value.h"

namespace zorv::quant {

struct ImplementedSetting {
  std::string_view key;
  // The values implemented; the first is the default.
  std::span<const std::string_view> values;
  // The values are integers, configured as numbers rather than text.
  bool integer = false;
};

inline constexpr std::string_view kDtypeValues[] = {"asymmetric_quantized-8"};
// In the order of quant::Algorithm (range_choice.h).
inline constexpr std::string_view kAlgorithmValues[] = {"normal", "mmse",
                                                        "kl_divergence"};
// Weight scales per output channel, or one per weight tensor.
inline constexpr std::string_view kPerChannel = "channel";
inline constexpr std::string_view kMethodValues[] = {kPerChannel, "layer"};
// The largest weight magnitude: 127 uses all of int8; 64 (7 bits) keeps
// every pair of products within int16, which processors without VNNI need
// for their fast int8 kernels to be exact.
inline constexpr std::string_view kWeightRangeValues[] = {"127", "64"};

inline constexpr ImplementedSetting kQuantizedDtype{"quantized_dtype",
                                                    kDtypeValues};
inline constexpr ImplementedSetting kQuantizedAlgorithm{"quantized_algorithm",
                                                        kAlgorithmValues};
inline constexpr ImplementedSetting kQuantizedMethod{"quantized_method",
                                                     kMethodValues};
inline constexpr ImplementedSetting kQuantizedWeightRange{
    "quantized_weight_range", kWeightRangeValues, true};

// Every quantisation setting, in the order checks report them.
inline constexpr const ImplementedSetting* kImplementedSettings[] = {
    &kQuantizedDtype, &kQuantizedAlgorithm, &kQuantizedMethod,
    &kQuantizedWeightRange};

// The setting's values as help and messages list them: "a", "a or b",
// "a, b or c".
inline std::string implemented_text(const ImplementedSetting& setting) {
  std::string text;
  for (size_t k = 0; k < setting.values.size(); ++k) {
    if (k > 0) text += k + 1 == setting.values.size() ? " or " : ", ";
    text += setting.values[k];
  }
  return text;
}

// Whether the configured `value` is one of the setting's values: text
// equal to one, or for an integer setting an integer whose decimal form
// is one.
bool is_implemented(const ImplementedSetting& setting, const Value& value);

// Throws zorv::Error "<key> '<value>' is not implemented; use one of: a, b"
// unless `value` is one of the setting's values.
void check_implemented(const ImplementedSetting& setting,
                       std::string_view value);

// The quantized_weight_range of a model configuration's `configs`, which
// the toolkit reads beside its named settings: 127 when absent or null,
// the value when it is one of kWeightRangeValues, nullopt otherwise.
std::optional<int> weight_range_setting(const ConfigMap& configs);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_IMPLEMENTED_SETTINGS_H_
