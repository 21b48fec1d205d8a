// The values the quantiser implements for each of its settings, by the
// configuration's key. The toolkit's configuration checks and the
// quantiser's own errors both list them from here.
#ifndef ZORV_QUANT_IMPLEMENTED_SETTINGS_H_
#define ZORV_QUANT_IMPLEMENTED_SETTINGS_H_

#include <optional>
#include <span>
#include <string_view>

#include "common/value.h"

namespace zorv::quant {

struct ImplementedSetting {
  std::string_view key;
  std::span<const std::string_view> values;
};

inline constexpr std::string_view kDtypeValues[] = {"asymmetric_quantized-8"};
inline constexpr std::string_view kAlgorithmValues[] = {"normal", "mmse",
                                                        "kl_divergence"};
inline constexpr std::string_view kMethodValues[] = {"channel", "layer"};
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
    "quantized_weight_range", kWeightRangeValues};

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
