// MatMul (numpy's matmul: 1-D operands, broadcast batch axes) and Gemm
// (transA, transB, alpha, beta, C broadcast to the product; before opset
// 7, C broadcasts only with broadcast=1), for float32, float64 and 32- and
// 64-bit integers, whose sums wrap around.
#include <cmath>
#include <string>
#include <vector>

#include "engine/ops/broadcast.h"
#include "engine/ops/families.h"
#include "engine/ops/gemm_loop.h"
#include "engine/ops/matmul_shapes.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

// The switches in run_matmul and run_gemm have one case for each of these six types. A type added
// here without a case there would pass registration and then throw in the default branch.
const std::vector<DType> kMatMulTypes = {DType::kFloat32, DType::kFloat64,
                                         DType::kInt32,   DType::kInt64,
                                         DType::kUInt32,  DType::kUInt64};

// Both operands are read as T, so the caller must have matched their types first. matmul_shapes
// throws on shapes that do not multiply before the output is created.
template <typename T>
void matmul(KernelContext& ctx, const Tensor& a, const Tensor& b) {
  const Node& node = ctx.node();
  const MatMulShapes s = matmul_shapes(node, a, b);
  const int64_t m = s.m, k = s.k, n = s.n;
  Tensor& y = ctx.output(0, a.dtype, s.out);
  const T* ap = a.as<T>();
  const T* bp = b.as<T>();
  T* yp = y.as<T>();
  // Runs once per matrix of the result. The offsets count whole matrices, hence the factors m * k
  // and k * n. With A [2, 1, 3, 4] and B [5, 4, 2] the batch is [2, 5]; at i = 7, batch position
  // (1, 2), the offsets are 1 and 2, so the product reads A from element 12 and B from element 16
  // and writes y from element 42.
  for_each_broadcast<2>(
      s.batch, {s.a_batch, s.b_batch},
      [&](int64_t i, const std::array<int64_t, 2>& offsets) {
        // Rows lie packed, so the distance between rows equals the row length: k for A, n for B
        // and y. A vector operand needs no branch, since its m or n is 1.
        gemm<T>(m, n, k, ap + offsets[0] * m * k, k, bp + offsets[1] * k * n,
                n, yp + i * m * n, n, ctx.threads());
      });
}

void run_matmul(KernelContext& ctx) {
  const Tensor* a = ctx.input(0);
  const Tensor* b = ctx.input(1);
  if (a == nullptr || b == nullptr) {
    throw node_error(ctx.node(), "needs inputs A and B");
  }
  // The switch below picks T from A alone, so a B of another type would be read through the wrong
  // element type.
  if (a->dtype != b->dtype) {
    throw node_error(ctx.node(), "operands of types " +
                                     std::string(dtype_name(a->dtype)) +
                                     " and " +
                                     std::string(dtype_name(b->dtype)));
  }
  switch (a->dtype) {
    case DType::kFloat32: return matmul<float>(ctx, *a, *b);
    case DType::kFloat64: return matmul<double>(ctx, *a, *b);
    case DType::kInt32: return matmul<int32_t>(ctx, *a, *b);
    case DType::kInt64: return matmul<int64_t>(ctx, *a, *b);
    case DType::kUInt32: return matmul<uint32_t>(ctx, *a, *b);
    case DType::kUInt64: return matmul<uint64_t>(ctx, *a, *b);
    default:
      throw node_error(ctx.node(), "element type " +
                                       std::string(dtype_name(a->dtype)) +
                                       " is not supported");
  }
}

// A copy of the matrix `rows` x `cols` at `p`, transposed.
template <typename T>
std::vector<T> transposed(const T* p, int64_t rows, int64_t cols) {
  // Element (r, c) moves to row c, column r, and a row of the result has `rows` elements. In a 2 x
  // 3 matrix, p[1] at (0, 1) goes to t[1 * 2 + 0] = t[2].
  std::vector<T> t(static_cast<size_t>(rows * cols));
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t c = 0; c < cols; ++c) t[c * rows + r] = p[r * cols + c];
  }
  return t;
}

// Integer Gemm scales by alpha and beta in integers: they must be whole.
bool whole(float v) { return std::nearbyint(v) == v && std::fabs(v) <= 2e9f; }

// Gives the reason to refuse a node from the graph alone, or "" to accept it. When the type of A
// is not known there, the node is accepted and gemm_node repeats the test on the real tensor.
std::string check_gemm(const Node& node, const Graph& graph) {
  const TensorInfo* a = node.has_input(0) ? graph.find(node.inputs[0])
                                          : nullptr;
  const bool integer = a != nullptr && a->dtype &&
                       *a->dtype != DType::kFloat32 &&
                       *a->dtype != DType::kFloat64;
  if (integer && (!whole(node.f("alpha", 1)) || !whole(node.f("beta", 1)))) {
    return "alpha and beta must be whole numbers for integer operands";
  }
  return "";
}

// Works in place on the output in a fixed order: the product, then the factor alpha, then beta
// times C. Adding C before the scaling would multiply it by alpha as well.
template <typename T>
void gemm_node(KernelContext& ctx, const Tensor& a, const Tensor& b,
               const Tensor* c) {
  const Node& node = ctx.node();
  if (a.rank() != 2 || b.rank() != 2) {
    throw node_error(node, "A " + shape_text(a.shape) + " and B " +
                               shape_text(b.shape) + " must be matrices");
  }
  const bool ta = node.i("transA", 0) != 0;
  const bool tb = node.i("transB", 0) != 0;
  // The sizes after transposing: A stored as [4, 3] with transA gives m = 3 and k = 4.
  const int64_t m = a.shape[ta ? 1 : 0], k = a.shape[ta ? 0 : 1];
  const int64_t n = b.shape[tb ? 0 : 1];
  if (b.shape[tb ? 1 : 0] != k) {
    throw node_error(node, "A " + shape_text(a.shape) + " and B " +
                               shape_text(b.shape) +
                               " do not multiply with transA " +
                               std::to_string(ta) + ", transB " +
                               std::to_string(tb));
  }
  const Shape out = {m, n};
  // Lines the axes of `s` up with the right end of the product's shape. For [3, 5], a C of [5],
  // [3, 1] or [] fits, but [3] fails because its one axis meets the 5. C never enlarges the
  // product.
  const auto broadcasts = [&](const Shape& s) {
    if (s.size() > 2) return false;
    for (size_t d = 0; d < s.size(); ++d) {
      const int64_t want = out[2 - s.size() + d];
      if (s[d] != want && s[d] != 1) return false;
    }
    return true;
  };
  if (c != nullptr && (c->dtype != a.dtype || !broadcasts(c->shape))) {
    throw node_error(node, "C " + shape_text(c->shape) + " of " +
                               std::string(dtype_name(c->dtype)) +
                               " does not broadcast to " + shape_text(out));
  }
  const float alpha_f = node.f("alpha", 1);
  const float beta_f = node.f("beta", 1);
  // A fraction would be cut off by the integer cast further down. whole() also turns away NaN,
  // which equals nothing, and magnitudes above 2e9, infinity included.
  if constexpr (std::is_integral_v<T>) {
    if (!whole(alpha_f) || !whole(beta_f)) {
      throw node_error(node, "alpha and beta must be whole numbers for "
                             "integer operands");
    }
  }
  Tensor& y = ctx.output(0, a.dtype, out);
  // These own the transposed copies that ap and bp may point into, so they are declared outside
  // the branches to live through the gemm call.
  std::vector<T> at, bt;
  const T* ap = a.as<T>();
  const T* bp = b.as<T>();
  if (ta) {
    // With transA the stored matrix is k x m, so those are the sizes to pass; the copy is m x k,
    // as gemm expects.
    at = transposed(ap, k, m);
    ap = at.data();
  }
  if (tb) {
    bt = transposed(bp, n, k);
    bp = bt.data();
  }
  T* yp = y.as<T>();
  gemm<T>(m, n, k, ap, k, bp, n, yp, n, ctx.threads());

  // y = alpha · AB + beta · C, in wrapping arithmetic for integers.
  using W = Wrapping<T>;
  // Casting a negative float straight to an unsigned type is undefined, so integers pass through
  // int64_t first; whole() has already kept the value in range.
  const auto scalar = [](float v) {
    if constexpr (std::is_integral_v<T>) {
      return static_cast<W>(static_cast<int64_t>(v));
    } else {
      return static_cast<W>(v);
    }
  };
  const W alpha = scalar(alpha_f), beta = scalar(beta_f);
  W* yw = reinterpret_cast<W*>(yp);
  // An alpha of 1 saves a pass over the output. An alpha of 0 still multiplies, so for floats a
  // NaN or infinity in the product ends as NaN, not 0.
  if (alpha != W{1}) {
    for (int64_t i = 0; i < m * n; ++i) yw[i] *= alpha;
  }
  if (c == nullptr) return;
  // An axis along which C is repeated gets stride 0. Against [3, 5], a C of [3, 1] has strides {1,
  // 0} and a C of [5] has {0, 1}, so one loop serves each permitted shape.
  const std::vector<int64_t> cs = broadcast_strides(c->shape, out);
  const W* cw = reinterpret_cast<const W*>(c->as<T>());
  for (int64_t i = 0; i < m; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      yw[i * n + j] += beta * cw[i * cs[0] + j * cs[1]];
    }
  }
}

// C is optional and goes on as a null pointer when absent; its type and shape are checked in
// gemm_node.
void run_gemm(KernelContext& ctx) {
  const Tensor* a = ctx.input(0);
  const Tensor* b = ctx.input(1);
  const Tensor* c = ctx.input(2);
  if (a == nullptr || b == nullptr) {
    throw node_error(ctx.node(), "needs inputs A and B");
  }
  if (a->dtype != b->dtype) {
    throw node_error(ctx.node(), "A of " + std::string(dtype_name(a->dtype)) +
                                     " and B of " +
                                     std::string(dtype_name(b->dtype)));
  }
  switch (a->dtype) {
    case DType::kFloat32: return gemm_node<float>(ctx, *a, *b, c);
    case DType::kFloat64: return gemm_node<double>(ctx, *a, *b, c);
    case DType::kInt32: return gemm_node<int32_t>(ctx, *a, *b, c);
    case DType::kInt64: return gemm_node<int64_t>(ctx, *a, *b, c);
    case DType::kUInt32: return gemm_node<uint32_t>(ctx, *a, *b, c);
    case DType::kUInt64: return gemm_node<uint64_t>(ctx, *a, *b, c);
    default:
      throw node_error(ctx.node(), "element type " +
                                       std::string(dtype_name(a->dtype)) +
                                       " is not supported");
  }
}

// Gemm before opset 7: with broadcast=0, C has the product's shape.
void run_legacy_gemm(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor* a = ctx.input(0);
  const Tensor* b = ctx.input(1);
  const Tensor* c = ctx.input(2);
  // Tests only what the comparison needs: both ranks must be 2 before the shapes are indexed.
  // Missing inputs and other ranks fall through to run_gemm, which reports them, and broadcast=1
  // leaves C to its broadcasting rules.
  if (node.i("broadcast", 0) == 0 && a != nullptr && b != nullptr &&
      c != nullptr && a->rank() == 2 && b->rank() == 2) {
    const Shape out = {a->shape[node.i("transA", 0) != 0 ? 1 : 0],
                       b->shape[node.i("transB", 0) != 0 ? 0 : 1]};
    if (c->shape != out) {
      throw node_error(node, "C " + shape_text(c->shape) +
                                 " is not of the product's shape " +
                                 shape_text(out) + " and broadcast is 0");
    }
  }
  run_gemm(ctx);
}

}  // namespace

// The two Gemm entries meet between opsets 6 and 7 without overlap. Only the later one lists the
// integer types of kMatMulTypes, and it carries the check on alpha and beta.
void register_matmul(Registry& r) {
  r.add({.domain = "", .op = "MatMul", .since = 1, .until = kLatestOpset,
         .types = kMatMulTypes, .reference = run_matmul});
  r.add({.domain = "", .op = "Gemm", .since = 1, .until = 6,
         .types = kFloatTypes, .reference = run_legacy_gemm});
  r.add({.domain = "", .op = "Gemm", .since = 7, .until = kLatestOpset,
         .types = kMatMulTypes, .check = check_gemm,
         .reference = run_gemm});
}

}  // namespace zorv::engine::ops
