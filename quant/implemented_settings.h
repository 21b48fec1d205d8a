// The values the quantiser implements for each of its settings, by the
// configuration's key. The toolkit's configuration checks and the
// quantiser's own errors both list them from here.
#ifndef ZORV_QUANT_IMPLEMENTED_SETTINGS_H_
#define ZORV_QUANT_IMPLEMENTED_SETTINGS_H_

#include <span>
#include <string_view>

namespace zorv::quant {

struct ImplementedSetting {
  std::string_view key;
  std::span<const std::string_view> values;
};

inline constexpr std::string_view kDtypeValues[] = {"asymmetric_quantized-8"};
inline constexpr std::string_view kAlgorithmValues[] = {"normal", "mmse",
                                                        "kl_divergence"};
inline constexpr std::string_view kMethodValues[] = {"channel", "layer"};

inline constexpr ImplementedSetting kQuantizedDtype{"quantized_dtype",
                                                    kDtypeValues};
inline constexpr ImplementedSetting kQuantizedAlgorithm{"quantized_algorithm",
                                                        kAlgorithmValues};
inline constexpr ImplementedSetting kQuantizedMethod{"quantized_method",
                                                     kMethodValues};

// Throws zorv::Error "<key> '<value>' is not implemented; use one of: a, b"
// unless `value` is one of the setting's values.
void check_implemented(const ImplementedSetting& setting,
                       std::string_view value);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_IMPLEMENTED_SETTINGS_H_
