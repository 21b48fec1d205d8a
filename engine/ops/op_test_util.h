// Helpers for the operator-family tests: a node to run, numpy's answer for
// a table of cases (one Python start for the whole table), and a
// comparison that prints where two arrays differ.
#ifndef ZORV_ENGINE_OPS_OP_TEST_UTIL_H_
#define ZORV_ENGINE_OPS_OP_TEST_UTIL_H_

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/npy.h"
#include "common/python_test_util.h"
#include "common/scoped_temp_dir.h"
#include "engine/graph.h"
#include "engine/node_eval.h"

namespace zorv::engine::testing {

// A node of `op` at `opset` reading "x0".."x<inputs-1>" and writing
// "y0".."y<outputs-1>".
inline Node test_node(const std::string& op, size_t inputs, size_t outputs,
                      int opset, std::map<std::string, AttrValue> attrs = {},
                      const std::string& domain = "") {
  Node n;
  n.name = op;
  n.op = op;
  n.domain = domain;
  n.opset = opset;
  n.attrs = std::move(attrs);
  for (size_t k = 0; k < inputs; ++k) n.inputs.push_back("x" + std::to_string(k));
  for (size_t k = 0; k < outputs; ++k) n.outputs.push_back("y" + std::to_string(k));
  return n;
}

// One case for numpy: `code` reads the inputs as numpy arrays x0, x1, ...
// (and `np`), and sets `y` to an array or a tuple/list of arrays.
struct NumpyCase {
  std::vector<NdArray> inputs;
  std::string code;
};

// numpy's outputs for every case, in order. Fails the test (and returns
// what it has) when Python fails; its message shows the script's output.
inline std::vector<std::vector<NdArray>> numpy_eval(
    const std::vector<NumpyCase>& cases) {
  ScopedTempDir dir;
  std::string script =
      "import sys, numpy as np\n"
      "d = sys.argv[1]\n"
      "cases = []\n";
  for (size_t c = 0; c < cases.size(); ++c) {
    for (size_t k = 0; k < cases[c].inputs.size(); ++k) {
      save_npy(dir.path() / ("c" + std::to_string(c) + "_x" +
                             std::to_string(k) + ".npy"),
               cases[c].inputs[k]);
    }
    std::string code = cases[c].code;
    std::string indented;
    std::istringstream lines(code);
    for (std::string line; std::getline(lines, line);) {
      indented += "    " + line + "\n";
    }
    script += "def case" + std::to_string(c) + "(" ;
    for (size_t k = 0; k < cases[c].inputs.size(); ++k) {
      script += (k ? ", x" : "x") + std::to_string(k);
    }
    script += "):\n" + indented + "    return y\n";
    script += "cases.append((case" + std::to_string(c) + ", " +
              std::to_string(cases[c].inputs.size()) + "))\n";
  }
  script +=
      "for c, (f, n) in enumerate(cases):\n"
      "    xs = [np.load(f'{d}/c{c}_x{k}.npy') for k in range(n)]\n"
      "    y = f(*xs)\n"
      "    ys = list(y) if isinstance(y, (tuple, list)) else [y]\n"
      "    for k, v in enumerate(ys):\n"
      "        np.save(f'{d}/c{c}_y{k}.npy', np.array(v, order='C'))\n";
  const std::string out = run_python(dir.path(), script);
  EXPECT_EQ(out, "") << "numpy failed";
  std::vector<std::vector<NdArray>> results(cases.size());
  for (size_t c = 0; c < cases.size(); ++c) {
    for (size_t k = 0;; ++k) {
      const auto file =
          dir.path() / ("c" + std::to_string(c) + "_y" + std::to_string(k) + ".npy");
      if (!std::filesystem::exists(file)) break;
      results[c].push_back(load_npy(file));
    }
  }
  return results;
}

// Whether `got` has `want`'s element type and shape and every value within
// `tol` × max(1, |want|) of it (NaN matches NaN).
inline ::testing::AssertionResult arrays_near(const NdArray& got,
                                              const NdArray& want,
                                              double tol = 1e-5) {
  if (got.dtype() != want.dtype()) {
    return ::testing::AssertionFailure()
           << "element type " << dtype_name(got.dtype()) << ", want "
           << dtype_name(want.dtype());
  }
  if (got.shape() != want.shape()) {
    return ::testing::AssertionFailure() << "shape " << shape_text(got.shape())
                                         << ", want " << shape_text(want.shape());
  }
  for (size_t i = 0; i < got.size(); ++i) {
    const double g = got.real_at(i), w = want.real_at(i);
    if (std::isnan(g) && std::isnan(w)) continue;
    if (g == w) continue;
    if (!(std::abs(g - w) <= tol * std::max(1.0, std::abs(w)))) {
      return ::testing::AssertionFailure()
             << "element " << i << " is " << g << ", want " << w;
    }
  }
  return ::testing::AssertionSuccess();
}

// A float32 array of `shape` with values spread over [lo, hi), the same for
// the same seed.
inline NdArray random_floats(const Shape& shape, unsigned seed,
                             float lo = -1, float hi = 1) {
  NdArray a(DType::kFloat32, shape);
  float* p = reinterpret_cast<float*>(a.bytes().data());
  uint32_t s = seed * 2654435761u + 12345;
  for (size_t k = 0; k < a.size(); ++k) {
    s = s * 1664525u + 1013904223u;
    p[k] = lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
  }
  return a;
}

}  // namespace zorv::engine::testing

#endif  // ZORV_ENGINE_OPS_OP_TEST_UTIL_H_
