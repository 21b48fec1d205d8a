// Runs every reference model of libonnx-testdata that the operator check
// accepts and that the backend loads, and compares each output with the
// reference: max abs error <= 1e-4 x max |reference|. Models whose
// reference data is float16, text or a sequence are left out.
//
// ZORV_CONFORMANCE_VERBOSE=1 prints each model's outcome.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "runtime/internal.h"
#include "runtime/op_support.h"

namespace zorv::runtime {
namespace {

namespace fs = std::filesystem;

const fs::path kData = "/usr/share/libonnx-testdata/data";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool usable_type(const onnx::TypeProto& type) {
  if (!type.has_tensor_type()) return false;
  switch (type.tensor_type().elem_type()) {
    case onnx::TensorProto::FLOAT16:
    case onnx::TensorProto::BFLOAT16:
    case onnx::TensorProto::STRING:
    case onnx::TensorProto::COMPLEX64:
    case onnx::TensorProto::COMPLEX128:
      return false;
    default:
      return true;
  }
}

template <typename T>
std::vector<double> raw_values(const std::string& raw) {
  std::vector<double> out(raw.size() / sizeof(T));
  for (size_t k = 0; k < out.size(); ++k) {
    T v;
    std::memcpy(&v, raw.data() + k * sizeof(T), sizeof(T));
    out[k] = static_cast<double>(v);
  }
  return out;
}

// The values of a reference tensor, as doubles.
std::vector<double> values_of(const onnx::TensorProto& t) {
  const std::string& raw = t.raw_data();
  const bool has_raw = t.has_raw_data();
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      return has_raw ? raw_values<float>(raw)
                     : std::vector<double>(t.float_data().begin(), t.float_data().end());
    case onnx::TensorProto::DOUBLE:
      return has_raw ? raw_values<double>(raw)
                     : std::vector<double>(t.double_data().begin(), t.double_data().end());
    case onnx::TensorProto::INT64:
      return has_raw ? raw_values<int64_t>(raw)
                     : std::vector<double>(t.int64_data().begin(), t.int64_data().end());
    case onnx::TensorProto::UINT64:
      return has_raw ? raw_values<uint64_t>(raw)
                     : std::vector<double>(t.uint64_data().begin(), t.uint64_data().end());
    case onnx::TensorProto::UINT32:
      return has_raw ? raw_values<uint32_t>(raw)
                     : std::vector<double>(t.uint64_data().begin(), t.uint64_data().end());
    case onnx::TensorProto::INT32:
      if (has_raw) return raw_values<int32_t>(raw);
      break;
    case onnx::TensorProto::INT16:
      if (has_raw) return raw_values<int16_t>(raw);
      break;
    case onnx::TensorProto::UINT16:
      if (has_raw) return raw_values<uint16_t>(raw);
      break;
    case onnx::TensorProto::INT8:
      if (has_raw) return raw_values<int8_t>(raw);
      break;
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::BOOL:
      if (has_raw) return raw_values<uint8_t>(raw);
      break;
    default:
      return {};
  }
  return std::vector<double>(t.int32_data().begin(), t.int32_data().end());
}

NdArray array_of(const onnx::TensorProto& t) {
  std::vector<double> values = values_of(t);
  std::vector<int64_t> dims(t.dims().begin(), t.dims().end());
  return NdArray::from(dims, values);
}

std::vector<int64_t> squeezed(std::vector<int64_t> shape) {
  std::erase(shape, 1);
  return shape;
}

enum class Outcome { kUnusable, kRefused, kNotLoaded, kMatch, kMismatch };

struct Result {
  Outcome outcome;
  std::string detail;
};

Result check_model(const fs::path& dir) {
  onnx::ModelProto model;
  const std::string bytes = slurp(dir / "model.onnx");
  if (!model.ParseFromString(bytes)) return {Outcome::kUnusable, "unparsable"};
  std::set<std::string> initialisers;
  for (const auto& t : model.graph().initializer()) initialisers.insert(t.name());
  std::vector<std::string> input_names, output_layers;
  for (const auto& v : model.graph().input()) {
    if (initialisers.count(v.name())) continue;
    if (!usable_type(v.type())) return {Outcome::kUnusable, "input type"};
    input_names.push_back(v.name());
  }
  for (const auto& v : model.graph().output()) {
    if (!usable_type(v.type())) return {Outcome::kUnusable, "output type"};
  }
  const std::vector<OpFinding> findings = unsupported_operators(model);
  if (!findings.empty()) {
    return {Outcome::kRefused, findings[0].op_type + ": " + findings[0].reason};
  }
  cv::dnn::Net net;
  try {
    net = internal::read_onnx(bytes);
    for (const auto& v : model.graph().output()) {
      std::optional<std::string> layer =
          internal::output_layer(net, v.name(), /*quantized=*/false);
      if (!layer) {
        return {Outcome::kNotLoaded, "no layer for output " + v.name()};
      }
      output_layers.push_back(std::move(*layer));
    }
  } catch (const cv::Exception& e) {
    return {Outcome::kNotLoaded, e.what()};
  }
  std::vector<fs::path> sets;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("test_data_set_")) {
      sets.push_back(entry.path());
    }
  }
  std::sort(sets.begin(), sets.end());
  for (const fs::path& set : sets) {
    std::vector<cv::Mat> inputs;
    for (size_t k = 0; k < input_names.size(); ++k) {
      onnx::TensorProto t;
      t.ParseFromString(slurp(set / ("input_" + std::to_string(k) + ".pb")));
      inputs.push_back(internal::to_blob(array_of(t)));
    }
    std::vector<cv::Mat> outs;
    try {
      outs = internal::forward(net, input_names, inputs, output_layers);
    } catch (const cv::Exception& e) {
      return {Outcome::kMismatch, std::string("forward: ") + e.what()};
    }
    for (size_t k = 0; k < outs.size(); ++k) {
      onnx::TensorProto t;
      t.ParseFromString(slurp(set / ("output_" + std::to_string(k) + ".pb")));
      const NdArray expected = array_of(t);
      const NdArray got = internal::from_blob(outs[k]);
      if (got.size() != expected.size() ||
          squeezed(got.shape()) != squeezed(expected.shape())) {
        std::ostringstream out;
        out << "output " << k << " has " << got.size() << " elements, reference "
            << expected.size();
        return {Outcome::kMismatch, out.str()};
      }
      double max_ref = 0, max_err = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        const double e = expected.real_at(i), g = got.real_at(i);
        max_ref = std::max(max_ref, std::abs(e));
        max_err = std::max(max_err, std::isnan(e) && std::isnan(g)
                                        ? 0.0
                                        : std::abs(e - g));
        if (std::isnan(e) != std::isnan(g)) max_err = INFINITY;
      }
      if (!(max_err <= 1e-4 * max_ref)) {
        std::ostringstream out;
        out << "output " << k << ": max abs error " << max_err
            << ", max |reference| " << max_ref;
        return {Outcome::kMismatch, out.str()};
      }
    }
  }
  return {Outcome::kMatch, ""};
}

TEST(ConformanceTest, EveryAcceptedReferenceModelMatches) {
  const bool verbose = std::getenv("ZORV_CONFORMANCE_VERBOSE") != nullptr;
  std::vector<fs::path> dirs;
  for (const char* set : {"node", "pytorch-converted", "pytorch-operator"}) {
    for (const auto& entry : fs::directory_iterator(kData / set)) {
      if (fs::exists(entry.path() / "model.onnx")) dirs.push_back(entry.path());
    }
  }
  ASSERT_GT(dirs.size(), 1000u) << "libonnx-testdata is not installed";
  std::sort(dirs.begin(), dirs.end());
  std::map<Outcome, int> counts;
  for (size_t k = 0; k < dirs.size(); ++k) {
    const Result r = check_model(dirs[k]);
    ++counts[r.outcome];
    if (verbose) {
      std::cout << static_cast<int>(r.outcome) << " "
                << dirs[k].parent_path().filename().string() << "/"
                << dirs[k].filename().string() << " " << r.detail << "\n";
    }
    EXPECT_NE(r.outcome, Outcome::kMismatch)
        << dirs[k] << " is accepted but does not match: " << r.detail;
  }
  const int usable = counts[Outcome::kRefused] + counts[Outcome::kNotLoaded] +
                     counts[Outcome::kMatch] + counts[Outcome::kMismatch];
  std::cout << "usable " << usable << ", refused by the operator check "
            << counts[Outcome::kRefused] << ", not loaded "
            << counts[Outcome::kNotLoaded] << ", run "
            << counts[Outcome::kMatch] + counts[Outcome::kMismatch]
            << ", matching " << counts[Outcome::kMatch] << "\n";
}

}  // namespace
}  // namespace zorv::runtime
