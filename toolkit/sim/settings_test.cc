/*
 * Exercises parse_settings and preprocess_of on configurations built in memory, without a model or
 * a conversion. One test follows mean and std values into the preprocessing entries of two inputs;
 * the other compares the quantiser fields and flags of an empty configuration with those of a
 * filled one.
 */
#include "toolkit/sim/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::sim {
namespace {

using Lists = std::vector<std::vector<double>>;

// The preprocessing of two inputs that each configuration gives.
TEST(SettingsTest, MeanAndStdApplyPerInputOrToEveryChannel) {
  // An empty inner list means that the input gets no values.
  const struct {
    std::string name;
    api::ConfigArgs config;
    Lists means;  // of input 0 and input 1
    Lists stds;
  } cases[] = {
      {"nothing configured", {}, {{}, {}}, {{}, {}}},
      {"one number each",
       {.mean_values = 127.5, .std_values = int64_t{255}},
       {{127.5}, {127.5}},
       {{255}, {255}}},
      {"flat list: the first input's",
       {.mean_values = List{1, 2.5, 3}},
       {{1, 2.5, 3}, {}},
       {{}, {}}},
      {"one list per input",
       {.mean_values = List{List{1}, List{2, 3}}, .std_values = List{List{4}}},
       {{1}, {2, 3}},
       {{4}, {}}},
      // Refused at build (check_settings); nothing is applied.
      {"text", {.mean_values = "0 0 0"}, {{}, {}}, {{}, {}}},
      {"a list holding text", {.std_values = List{List{1, "2"}}}, {{}, {}},
       {{}, {}}},
  };
  for (const auto& c : cases) {
    const Settings s = parse_settings(c.config);
    // Two inputs, even where the setting covers one, show what the uncovered input gets: the flat
    // list {1, 2.5, 3} goes to input 0 and leaves input 1 empty.
    const std::vector<model_file::Preprocess> p = preprocess_of(&s, 2);
    ASSERT_EQ(p.size(), 2u) << c.name;
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(p[k].mean, c.means[k]) << c.name << " input " << k;
      EXPECT_EQ(p[k].std, c.stds[k]) << c.name << " input " << k;
    }
  }
  // The text that gave empty lists above is also reported, as exactly one refusal.
  EXPECT_EQ(parse_settings({.mean_values = "0 0 0"}).refusals.size(), 1u);
}

TEST(SettingsTest, QuantiserSettingsTakeTheConfiguredValuesOrTheDefaults) {
  const Settings defaults = parse_settings({});
  EXPECT_EQ(defaults.quantize.dtype, "asymmetric_quantized-8");
  EXPECT_EQ(defaults.quantize.algorithm, "normal");
  EXPECT_EQ(defaults.quantize.method, "channel");
  EXPECT_EQ(defaults.quantize.weight_range, 127);
  EXPECT_FALSE(defaults.single_core);
  EXPECT_FALSE(defaults.reverse_channel);
  EXPECT_TRUE(defaults.refusals.empty());

  // The weight range is passed through the `configs` map, not a field of its own, and
  // single_core_mode as an integer, to cover both paths.
  const Settings s = parse_settings(
      {.quant_img_RGB2BGR = true,
       .quantized_algorithm = "kl_divergence",
       .quantized_method = "layer",
       .single_core_mode = int64_t{1},
       .configs = {{"quantized_weight_range", int64_t{64}}}});
  EXPECT_EQ(s.quantize.algorithm, "kl_divergence");
  EXPECT_EQ(s.quantize.method, "layer");
  EXPECT_EQ(s.quantize.weight_range, 64);
  EXPECT_TRUE(s.single_core);
  EXPECT_TRUE(s.reverse_channel);
  // The record holds the same key at its top level; at() throws if it is absent.
  EXPECT_EQ(s.record.at("quantized_weight_range"), 64);
}

}  // namespace
}  // namespace zorv::sim
