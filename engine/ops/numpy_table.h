// A table of operator cases checked against numpy, for the operator
// family tests: each case is a node, its inputs and the numpy code that
// computes its outputs from the inputs given (x0, x1, ... in order, inputs
// left out skipped). Results must match exactly: the kernels under test
// move or generate data and compute nothing that rounds.
#ifndef ZORV_ENGINE_OPS_NUMPY_TABLE_H_
#define ZORV_ENGINE_OPS_NUMPY_TABLE_H_

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"

namespace zorv::engine::testing {

struct OpCase {
  Node node;
  std::vector<std::optional<NdArray>> inputs;
  std::string numpy;
};

inline void expect_numpy(const std::vector<OpCase>& cases, double tol = 0) {
  // numpy_eval's files turn a 0-d result into shape [1]; each case also
  // returns its results' shapes, which restore them.
  const std::string with_shapes =
      "\nys = list(y) if isinstance(y, (tuple, list)) else [y]\n"
      "ys = [np.asarray(v) for v in ys]\n"
      "y = ys + [np.array(v.shape, np.int64).reshape(-1) for v in ys]";
  std::vector<NumpyCase> table;
  for (const OpCase& c : cases) {
    NumpyCase n{{}, c.numpy + with_shapes};
    for (const auto& in : c.inputs) {
      if (in) n.inputs.push_back(*in);
    }
    table.push_back(std::move(n));
  }
  std::vector<std::vector<NdArray>> want = numpy_eval(table);
  ASSERT_EQ(want.size(), cases.size());
  for (std::vector<NdArray>& results : want) {
    const size_t n = results.size() / 2;
    for (size_t k = 0; k < n; ++k) {
      const NdArray& dims = results[n + k];
      Shape shape(dims.size());
      for (size_t d = 0; d < shape.size(); ++d) shape[d] = dims.at<int64_t>(d);
      NdArray fixed = NdArray::for_overwrite(results[k].dtype(), shape);
      std::copy(results[k].bytes().begin(), results[k].bytes().end(),
                fixed.bytes().begin());
      results[k] = std::move(fixed);
    }
    results.resize(n);
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + " (" + cases[i].node.op +
                 " at opset " + std::to_string(cases[i].node.opset) + "): " +
                 cases[i].numpy);
    std::vector<NdArray> got;
    try {
      got = evaluate_node(cases[i].node, cases[i].inputs);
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

}  // namespace zorv::engine::testing

#endif  // ZORV_ENGINE_OPS_NUMPY_TABLE_H_
