/*
 * Checks that the weight range and the list of float nodes survive a round trip through JSON, and
 * that a record without either key reads back with its default. Both tests start from one small
 * record and edit its JSON to make the older or broken form.
 */
#include "quant/quant_record.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace zorv::quant {
namespace {

QuantRecord small_record() {
  QuantRecord r;
  r.dtype = "asymmetric_quantized-8";
  r.algorithm = "normal";
  r.method = "channel";
  r.activations = ActivationType::kUInt8;
  r.weight_range = 64;
  r.versions = nlohmann::json::object();
  return r;
}

TEST(QuantRecordTest, WeightRangeRoundTripsAndDefaultsTo127) {
  const nlohmann::json j = record_to_json(small_record());
  EXPECT_EQ(j.at("weight_range"), 64);
  EXPECT_EQ(record_from_json(j).weight_range, 64);
  // Files written before the setting existed hold full-range weights.
  nlohmann::json old = j;
  // Erasing the key, rather than setting it to null, is what selects the default.
  old.erase("weight_range");
  EXPECT_EQ(record_from_json(old).weight_range, 127);
  // The nearest values outside the accepted range of 1 to 127, one on each side.
  for (const int bad : {0, 128}) {
    nlohmann::json broken = j;
    broken["weight_range"] = bad;
    try {
      record_from_json(broken);
      // Reached only if the bad value was accepted; the loop then goes on to the next.
      ADD_FAILURE() << bad;
    } catch (const FormatError& e) {
      EXPECT_EQ(e.what(), "the model file's quantization.weight_range is " +
                              std::to_string(bad) + ", not within [1, 127]");
    }
  }
}

TEST(QuantRecordTest, FloatNodesRoundTripAndDefaultToNone) {
  QuantRecord r = small_record();
  r.float_nodes = {"score_head", "/layer4/Conv"};
  const nlohmann::json j = record_to_json(r);
  EXPECT_EQ(record_from_json(j).float_nodes, r.float_nodes);
  nlohmann::json old = j;
  old.erase("float_nodes");
  EXPECT_TRUE(record_from_json(old).float_nodes.empty());
}

}  // namespace
}  // namespace zorv::quant
