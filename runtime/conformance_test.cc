// Runs every reference model of libonnx-testdata's node, pytorch-converted,
// pytorch-operator and simple sets through the engine and compares each
// output with the reference: integer and boolean outputs exactly, float
// outputs within 1e-4 x max |reference|. Models whose inputs or outputs are
// float16, text, complex or sequences are not usable here.
//
// ZORV_CONFORMANCE_VERBOSE=1 prints each model's outcome.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "common/whole_file.h"
#include "engine/check.h"
#include "engine/onnx_import.h"
#include "engine/session.h"

namespace zorv::runtime {
namespace {

namespace fs = std::filesystem;

const fs::path kData = "/usr/share/libonnx-testdata/data";

// Rejects sequences, maps and other non-tensor types first, then tensors whose element type the
// engine has no DType for.
bool usable_type(const onnx::TypeProto& type) {
  return type.has_tensor_type() &&
         engine::dtype_of_onnx(type.tensor_type().elem_type()).has_value();
}

bool is_float(DType d) { return d == DType::kFloat32 || d == DType::kFloat64; }

// Verbose output prints these as numbers, 0 for kUnusable to 3 for kMismatch, so reordering them
// changes what that output means.
enum class Outcome { kUnusable, kRefused, kMatch, kMismatch };

struct Result {
  Outcome outcome;
  std::string detail;
};

constexpr size_t kMaxBytes = size_t{1} << 30;

std::string slurp(const fs::path& file) {
  return read_whole_file(file.string(), file.string(), kMaxBytes);
}

NdArray read_tensor(const fs::path& file) {
  onnx::TensorProto t;
  if (!t.ParseFromString(slurp(file))) {
    throw Error("cannot parse " + file.string());
  }
  return engine::array_of_onnx(t, file.string());
}

// Why `got` differs from `want`, or "" when it matches.
std::string difference(const NdArray& got, const NdArray& want) {
  std::ostringstream out;
  // Must come first: the loop below indexes both arrays by got.size(), which holds for `want` only
  // when the shapes agree.
  if (got.shape() != want.shape()) {
    out << "shape " << shape_text(got.shape()) << ", reference "
        << shape_text(want.shape());
    return out.str();
  }
  // Only float against non-float counts as a type difference. Two float widths, or two integer
  // widths, go on to be compared by value.
  if (is_float(want.dtype()) != is_float(got.dtype())) {
    out << "element type " << dtype_name(got.dtype()) << ", reference "
        << dtype_name(want.dtype());
    return out.str();
  }
  double max_ref = 0, max_err = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double e = want.real_at(i), g = got.real_at(i);
    if (std::isnan(e) || std::isnan(g)) {
      // A NaN matches only a NaN. Infinity as the error exceeds any finite tolerance and survives
      // the later std::max calls, so one such element settles the result.
      if (std::isnan(e) != std::isnan(g)) max_err = INFINITY;
      continue;
    }
    // Infinities must be equal, sign included. They skip max_ref, since an infinite reference
    // would make the tolerance infinite and let every other element pass.
    if (std::isinf(e) || std::isinf(g)) {
      if (e != g) max_err = INFINITY;
      continue;
    }
    max_ref = std::max(max_ref, std::abs(e));
    max_err = std::max(max_err, std::abs(e - g));
  }
  // The tolerance scales with the largest finite reference of the whole output, not with each
  // element: a largest value of 50 allows an error of 0.005 everywhere. An all-zero reference
  // allows none, and an empty output matches.
  const double allowed = is_float(want.dtype()) ? 1e-4 * max_ref : 0;
  if (max_err <= allowed) return "";
  out << "max abs error " << max_err << ", max |reference| " << max_ref;
  return out.str();
}

// Takes one model through all its data sets and stops at the first that does not match. The stage
// at which something fails decides the outcome: unreadable inputs make the model unusable, a
// failed import or session setup is a refusal, and a failure while running is a mismatch. The
// engine may thus decline a model, but once it has accepted one it must run it correctly.
Result check_model(const fs::path& dir) {
  auto model = std::make_shared<onnx::ModelProto>();
  if (!model->ParseFromString(slurp(dir / "model.onnx"))) {
    return {Outcome::kUnusable, "unparsable"};
  }
  // A graph may list its initialisers among its inputs as well. Those need no value from the
  // caller, so their types do not rule the model out.
  std::set<std::string> initialisers;
  for (const auto& t : model->graph().initializer()) initialisers.insert(t.name());
  for (const auto& v : model->graph().input()) {
    if (!initialisers.count(v.name()) && !usable_type(v.type())) {
      return {Outcome::kUnusable, "input type"};
    }
  }
  for (const auto& v : model->graph().output()) {
    if (!usable_type(v.type())) return {Outcome::kUnusable, "output type"};
  }
  std::vector<fs::path> sets;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("test_data_set_")) {
      sets.push_back(entry.path());
    }
  }
  // Directory order is unspecified; sorting makes the same set fail first on each run.
  std::sort(sets.begin(), sets.end());
  for (const fs::path& set : sets) {
    std::vector<NdArray> inputs;
    std::vector<engine::Shape> shapes;
    try {
      // Input files are numbered from 0 without gaps, so the first missing number ends the list.
      for (size_t k = 0;; ++k) {
        const fs::path file = set / ("input_" + std::to_string(k) + ".pb");
        if (!fs::exists(file)) break;
        inputs.push_back(read_tensor(file));
        shapes.push_back(inputs.back().shape());
      }
    } catch (const std::exception& e) {
      return {Outcome::kUnusable, e.what()};
    }
    std::unique_ptr<engine::Session> session;
    try {
      // The import is given the shapes of this set's inputs, so graph and session are built anew
      // for each set.
      engine::Graph graph = engine::import_onnx(model, shapes);
      // Files are matched to graph inputs by position alone. If the counts differ, there is no
      // telling which input each file belongs to, so the model is set aside rather than counted as
      // refused.
      if (graph.inputs.size() != inputs.size()) {
        return {Outcome::kUnusable, "inputs given by name subsets"};
      }
      session = std::make_unique<engine::Session>(std::move(graph),
                                                  engine::SessionOptions{});
    } catch (const std::exception& e) {
      return {Outcome::kRefused, e.what()};
    }
    std::vector<engine::Tensor> views;
    for (const NdArray& a : inputs) views.push_back(engine::view_of(a));
    std::vector<NdArray> outs;
    try {
      outs = session->run(views);
    } catch (const std::exception& e) {
      return {Outcome::kMismatch, std::string("run: ") + e.what()};
    }
    // This loop lies outside the try blocks: a reference output that cannot be read throws out of
    // check_model and is not turned into an outcome.
    for (size_t k = 0; k < outs.size(); ++k) {
      const NdArray want =
          read_tensor(set / ("output_" + std::to_string(k) + ".pb"));
      const std::string diff = difference(outs[k], want);
      if (!diff.empty()) {
        return {Outcome::kMismatch, "output " + std::to_string(k) + ": " + diff};
      }
    }
  }
  return {Outcome::kMatch, ""};
}

TEST(ConformanceTest, EveryAcceptedReferenceModelMatches) {
  const bool verbose = std::getenv("ZORV_CONFORMANCE_VERBOSE") != nullptr;
  std::vector<fs::path> dirs;
  for (const char* set :
       {"node", "pytorch-converted", "pytorch-operator", "simple"}) {
    for (const auto& entry : fs::directory_iterator(kData / set)) {
      if (fs::exists(entry.path() / "model.onnx")) dirs.push_back(entry.path());
    }
  }
  // Guards against a partial installation, where the loop below would pass with little or nothing
  // compared.
  ASSERT_GT(dirs.size(), 1000u) << "libonnx-testdata is not installed";
  std::sort(dirs.begin(), dirs.end());
  std::map<Outcome, int> counts;
  for (const fs::path& dir : dirs) {
    const Result r = check_model(dir);
    ++counts[r.outcome];
    if (verbose) {
      std::cout << static_cast<int>(r.outcome) << " "
                << dir.parent_path().filename().string() << "/"
                << dir.filename().string() << " " << r.detail << "\n";
    }
    // EXPECT rather than ASSERT, so one run reports every mismatching model. Refused and unusable
    // models do not fail the test; they show only in the counts.
    EXPECT_NE(r.outcome, Outcome::kMismatch)
        << dir << " is accepted but does not match: " << r.detail;
  }
  // Indexing the map creates a zero for an outcome that never occurred, so no lookup needs a
  // check. Accepted models are the matching and mismatching ones together; with 3 refused, 10
  // matching and 1 mismatching, 14 are usable and 11 accepted.
  const int usable = counts[Outcome::kRefused] + counts[Outcome::kMatch] +
                     counts[Outcome::kMismatch];
  std::cout << "usable " << usable << ", accepted "
            << counts[Outcome::kMatch] + counts[Outcome::kMismatch]
            << ", matching " << counts[Outcome::kMatch] << ", refused "
            << counts[Outcome::kRefused] << "\n";
}

}  // namespace
}  // namespace zorv::runtime
