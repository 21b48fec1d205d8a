// Helpers for the operator-family tests: a node to run, numpy's answer for
// a table of cases (one Python start for the whole table), a comparison
// that prints where two arrays differ, tables of nodes checked against
// numpy or expected to fail, and small arrays to feed them.
#ifndef ZORV_ENGINE_OPS_OP_TEST_UTIL_H_
#define ZORV_ENGINE_OPS_OP_TEST_UTIL_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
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

// Output 0 of `node` run on `inputs`, every one given.
inline NdArray run(const Node& node, const std::vector<NdArray>& inputs) {
  const std::vector<std::optional<NdArray>> given(inputs.begin(), inputs.end());
  return evaluate_node(node, given).at(0);
}

// A node run against numpy: `numpy` computes the outputs from the inputs
// given, as x0, x1, ... in order (inputs left out are skipped).
struct OpCase {
  Node node;
  std::vector<std::optional<NdArray>> inputs;
  std::string numpy;
};

// Runs every case and compares each of its outputs with numpy's, within
// `tol` as arrays_near measures it. An input left out is also left out of
// the node (its name blank), as in a model.
inline void expect_numpy(const std::vector<OpCase>& cases, double tol = 0) {
  std::vector<NumpyCase> table;
  for (const OpCase& c : cases) {
    NumpyCase n{{}, c.numpy};
    for (const auto& in : c.inputs) {
      if (in) n.inputs.push_back(*in);
    }
    table.push_back(std::move(n));
  }
  const std::vector<std::vector<NdArray>> want = numpy_eval(table);
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    Node node = cases[i].node;
    std::string given;
    for (size_t k = 0; k < cases[i].inputs.size(); ++k) {
      const auto& in = cases[i].inputs[k];
      if (!in && k < node.inputs.size()) node.inputs[k] = "";
      given += in ? shape_text(in->shape()) + " " +
                        std::string(dtype_name(in->dtype())) + "; "
                  : "none; ";
    }
    SCOPED_TRACE("case " + std::to_string(i) + " (" + node.op + " at opset " +
                 std::to_string(node.opset) + " on " + given + "): " +
                 cases[i].numpy);
    std::vector<NdArray> got;
    try {
      got = evaluate_node(node, cases[i].inputs);
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    ASSERT_EQ(got.size(), want[i].size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_TRUE(arrays_near(got[k], want[i][k], tol)) << "output " << k;
    }
  }
}

// A node that must fail: the error names the node and holds `message`.
struct ErrorCase {
  Node node;
  std::vector<std::optional<NdArray>> inputs;
  std::string message;
};

inline void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.node.op + " at opset " + std::to_string(c.node.opset) +
                 ", expecting \"" + c.message + "\"");
    try {
      evaluate_node(c.node, c.inputs);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("'" + c.node.label() + "' (" + c.node.op + ")"),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
    }
  }
}

inline NdArray ints(const Shape& shape, const std::vector<int64_t>& values) {
  return NdArray::from<int64_t>(shape, values);
}
inline NdArray ints(const std::vector<int64_t>& values) {
  return ints({static_cast<int64_t>(values.size())}, values);
}

inline NdArray floats(const Shape& shape, const std::vector<float>& values) {
  return NdArray::from<float>(shape, values);
}

// An array of `shape` and `dtype` holding 0, 1, 2, ... (modulo 100 for
// the small types; bool alternates).
inline NdArray iota(const Shape& shape, DType dtype = DType::kFloat32) {
  NdArray a(dtype, shape);
  std::byte* p = a.bytes().data();
  for (size_t k = 0; k < a.size(); ++k) {
    const int64_t v = static_cast<int64_t>(k);
    auto put = [&](auto x) { std::memcpy(p + k * sizeof x, &x, sizeof x); };
    switch (dtype) {
      case DType::kBool: put(static_cast<uint8_t>(v % 2)); break;
      case DType::kInt8: put(static_cast<int8_t>(v % 100)); break;
      case DType::kUInt8: put(static_cast<uint8_t>(v % 100)); break;
      case DType::kInt16: put(static_cast<int16_t>(v % 100)); break;
      case DType::kInt32: put(static_cast<int32_t>(v)); break;
      case DType::kInt64: put(v); break;
      case DType::kFloat64: put(static_cast<double>(v)); break;
      case DType::kFloat32: put(static_cast<float>(v)); break;
      default: throw Error("iota of " + std::string(dtype_name(dtype)));
    }
  }
  return a;
}

// `a`'s values times `scale` as `dtype`. The integer types take the value
// truncated toward zero (the unsigned ones its magnitude), bool whether it
// is nonzero; the values must fit.
inline NdArray convert(const NdArray& a, DType dtype, double scale = 1) {
  NdArray out(dtype, a.shape());
  for (size_t i = 0; i < a.size(); ++i) {
    const double v = a.real_at(i) * scale;
    std::byte* p = out.bytes().data() + i * dtype_size(dtype);
    const auto put = [&](auto x) { std::memcpy(p, &x, sizeof x); };
    switch (dtype) {
      case DType::kBool: put(static_cast<uint8_t>(v != 0)); break;
      case DType::kInt8: put(static_cast<int8_t>(v)); break;
      case DType::kUInt8: put(static_cast<uint8_t>(std::fabs(v))); break;
      case DType::kInt32: put(static_cast<int32_t>(v)); break;
      case DType::kUInt32: put(static_cast<uint32_t>(std::fabs(v))); break;
      case DType::kInt64: put(static_cast<int64_t>(v)); break;
      case DType::kFloat32: put(static_cast<float>(v)); break;
      case DType::kFloat64: put(v); break;
      default: throw Error("convert to " + std::string(dtype_name(dtype)));
    }
  }
  return out;
}

// `a`'s values times `scale`, truncated toward zero: whole numbers of a's
// element type, which float32 or float64 must be.
inline NdArray truncated(const NdArray& a, double scale = 1) {
  NdArray out(a.dtype(), a.shape());
  for (size_t i = 0; i < a.size(); ++i) {
    const double v = std::trunc(a.real_at(i) * scale);
    std::byte* p = out.bytes().data() + i * dtype_size(a.dtype());
    if (a.dtype() == DType::kFloat64) {
      std::memcpy(p, &v, sizeof v);
    } else {
      const float f = static_cast<float>(v);
      std::memcpy(p, &f, sizeof f);
    }
  }
  return out;
}

// `v` as a Python list literal: "[1, 2, 3]".
inline std::string py_list(const std::vector<int64_t>& v) {
  std::string s = "[";
  for (size_t k = 0; k < v.size(); ++k) {
    s += (k ? ", " : "") + std::to_string(v[k]);
  }
  return s + "]";
}

}  // namespace zorv::engine::testing

#endif  // ZORV_ENGINE_OPS_OP_TEST_UTIL_H_
