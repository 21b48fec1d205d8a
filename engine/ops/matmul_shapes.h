// The sizes of a matrix product by numpy's matmul rules (MatMul and its
// integer forms), checked with errors that name the node.
#ifndef ZORV_ENGINE_OPS_MATMUL_SHAPES_H_
#define ZORV_ENGINE_OPS_MATMUL_SHAPES_H_

#include "engine/graph.h"
#include "engine/ops/broadcast.h"
#include "engine/ops/node_args.h"
#include "engine/tensor.h"

namespace zorv::engine::ops {

struct MatMulShapes {
  int64_t m = 0, k = 0, n = 0;
  Shape a_batch, b_batch;  // the batch axes of each operand
  Shape batch;             // the two broadcast together
  Shape out;               // the product's shape
};

// The sizes of A × B. A vector operand is a matrix of one row (A) or one
// column (B) whose axis the result then drops. Fails on a scalar operand,
// inner sizes that differ, or batch axes that do not broadcast.
inline MatMulShapes matmul_shapes(const Node& node, const Tensor& a,
                                  const Tensor& b) {
  if (a.rank() == 0 || b.rank() == 0) {
    throw node_error(node, "operands " + shape_text(a.shape) + " and " +
                               shape_text(b.shape) + " must not be scalars");
  }
  Shape as = a.shape, bs = b.shape;
  if (as.size() == 1) as.insert(as.begin(), 1);
  if (bs.size() == 1) bs.push_back(1);
  MatMulShapes s;
  s.m = as[as.size() - 2];
  s.k = as.back();
  s.n = bs.back();
  if (bs[bs.size() - 2] != s.k) {
    throw node_error(node, "shapes " + shape_text(a.shape) + " and " +
                               shape_text(b.shape) +
                               " do not multiply: inner sizes differ");
  }
  s.a_batch.assign(as.begin(), as.end() - 2);
  s.b_batch.assign(bs.begin(), bs.end() - 2);
  try {
    s.batch = broadcast_shapes({s.a_batch, s.b_batch});
  } catch (const Error& e) {
    throw node_error(node, e.what());
  }
  s.out = s.batch;
  if (a.rank() > 1) s.out.push_back(s.m);
  if (b.rank() > 1) s.out.push_back(s.n);
  return s;
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_MATMUL_SHAPES_H_
