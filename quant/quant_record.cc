/*
 * Converts the quantisation record to JSON and back, with the two functions mirroring each other
 * key by key. Inside the program zero points are kept in int8 form; the JSON holds them in the
 * form named by its activations key, so writing adds an offset and reading takes it away. Reading
 * checks the weight range, the activation type, and each scale and zero point, and reports a bad
 * or absent value as a FormatError that names the field.
 */
#include "quant/quant_record.h"

#include <cmath>

#include "common/error.h"

namespace zorv::quant {

namespace {

using nlohmann::json;

// JSON has no infinity: an unbounded side is null.
json bound(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
// Undoes bound: null becomes the infinity the caller passes, since only the caller knows which
// side it is reading.
double bound_from(const json& v, double unbounded) {
  return v.is_null() ? unbounded : v.get<double>();
}

}  // namespace

json record_to_json(const QuantRecord& r) {
  // Shifts int8 zero points into uint8 terms: -128 is written as 0, 0 as 128 and 127 as 255. The
  // scale is the same in both forms.
  const int offset = r.activations == ActivationType::kUInt8 ? 128 : 0;
  json tensors = json::array();
  for (const QuantizedTensor& t : r.tensors) {
    json e = {{"name", t.name},
              {"lo", t.range.lo},
              {"hi", t.range.hi},
              {"scale", t.params.scale},
              {"zero_point", t.params.zero_point + offset}};
    // The key is left out when the tensor has no fused activation, and record_from_json tests for
    // its presence.
    if (t.activation) {
      e["activation"] = {{"op_type", t.activation->op_type},
                         {"output", t.activation->output},
                         {"lo", bound(t.activation->lo)},
                         {"hi", bound(t.activation->hi)}};
    }
    tensors.push_back(std::move(e));
  }
  json calibration = json::array();
  for (const TensorStatsRecord& s : r.calibration) {
    calibration.push_back(
        {{"name", s.name}, {"min", s.min}, {"max", s.max}, {"count", s.count}});
  }
  return {{"dtype", r.dtype},
          {"algorithm", r.algorithm},
          {"method", r.method},
          {"weight_range", r.weight_range},
          {"activations",
           r.activations == ActivationType::kUInt8 ? "uint8" : "int8"},
          {"samples", r.samples},
          {"int8_nodes", r.int8_nodes},
          {"float_ops", r.float_ops},
          {"float_nodes", r.float_nodes},
          {"tensors", std::move(tensors)},
          {"calibration", std::move(calibration)},
          {"versions", r.versions}};
}

QuantRecord record_from_json(const json& j) {
  // Names the field being read, so the handler at the end can tell which one failed. It has to be
  // set before each read, or an error would be blamed on the field before.
  const char* field = "quantization";
  try {
    QuantRecord r;
    field = "quantization.dtype";
    r.dtype = j.at("dtype").get<std::string>();
    field = "quantization.algorithm";
    r.algorithm = j.at("algorithm").get<std::string>();
    field = "quantization.method";
    r.method = j.at("method").get<std::string>();
    field = "quantization.weight_range";
    // A file without this key reads as 127; a value that is there but of the wrong type still
    // throws.
    r.weight_range = j.value("weight_range", 127);
    if (r.weight_range < 1 || r.weight_range > 127) {
      throw FormatError("the model file's quantization.weight_range is " +
                        std::to_string(r.weight_range) +
                        ", not within [1, 127]");
    }
    field = "quantization.samples";
    r.samples = j.at("samples").get<uint64_t>();
    field = "quantization.int8_nodes";
    r.int8_nodes = j.at("int8_nodes").get<uint64_t>();
    field = "quantization.float_ops";
    r.float_ops = j.at("float_ops").get<std::vector<std::string>>();
    field = "quantization.float_nodes";
    r.float_nodes = j.value("float_nodes", std::vector<std::string>{});
    field = "quantization.activations";
    const std::string activations = j.value("activations", "int8");
    if (activations != "int8" && activations != "uint8") {
      throw FormatError("the model file's quantization.activations is '" +
                        activations + "', not uint8 or int8");
    }
    if (activations == "uint8") r.activations = ActivationType::kUInt8;
    // Must be known before the tensors are read, as their zero points are shifted back by it.
    const int offset = activations == "uint8" ? 128 : 0;
    field = "quantization.tensors";
    for (const json& e : j.at("tensors")) {
      QuantizedTensor t;
      t.name = e.at("name").get<std::string>();
      t.range = {e.at("lo").get<double>(), e.at("hi").get<double>()};
      t.params.scale = e.at("scale").get<float>();
      // Kept as an int until the range check is done, because narrowing first would wrap a bad
      // value into range. With uint8 activations 0 to 255 is accepted, becoming -128 to 127; 256
      // becomes 128 and is refused.
      const int zp = e.at("zero_point").get<int>() - offset;
      // The negated comparison also refuses a NaN scale, which a test for scale <= 0 would let
      // through.
      if (zp < -128 || zp > 127 || !(t.params.scale > 0)) {
        throw FormatError("the model file's " + std::string(field) +
                          " holds an invalid scale or zero point for '" +
                          t.name + "'");
      }
      t.params.zero_point = static_cast<int8_t>(zp);
      if (e.contains("activation")) {
        const json& a = e.at("activation");
        FusedActivation f;
        f.op_type = a.at("op_type").get<std::string>();
        f.output = a.at("output").get<std::string>();
        f.lo = bound_from(a.at("lo"), -INFINITY);
        f.hi = bound_from(a.at("hi"), INFINITY);
        t.activation = f;
      }
      r.tensors.push_back(std::move(t));
    }
    field = "quantization.calibration";
    for (const json& e : j.at("calibration")) {
      r.calibration.push_back({e.at("name").get<std::string>(),
                               e.at("min").get<double>(),
                               e.at("max").get<double>(),
                               e.at("count").get<uint64_t>()});
    }
    field = "quantization.versions";
    // Kept as plain JSON, so no particular library has to be listed; only the key itself is
    // required.
    r.versions = j.at("versions");
    return r;
  } catch (const json::exception& e) {
    // Missing keys and wrong types both arrive here as json exceptions.
    throw FormatError("the model file's " + std::string(field) +
                      " is missing or malformed: " + e.what());
  }
}

}  // namespace zorv::quant
