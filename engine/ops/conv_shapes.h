// The sizes of a convolution's operands (Conv, ConvTranspose and their
// integer forms), checked against each other with errors that name the
// node.
#ifndef ZORV_ENGINE_OPS_CONV_SHAPES_H_
#define ZORV_ENGINE_OPS_CONV_SHAPES_H_

#include <string>

#include "common/error.h"
#include "engine/graph.h"
#include "engine/ops/node_args.h"
#include "engine/tensor.h"

namespace zorv::engine::ops {

// The sizes of a convolution.
struct ConvShapes {
  int64_t batch, in_channels, out_channels, group;
  Shape in;      // spatial sizes of X
  Shape kernel;  // spatial sizes of W
};

// The sizes of the input X, the weights W and the optional bias B of a
// convolution (`transpose`: of ConvTranspose, whose W is [C, M / group,
// kernel...]), checked against each other and the node's group and
// kernel_shape. Element types are the caller's to check.
inline ConvShapes conv_shapes(const Node& node, const Tensor& x, const Tensor& w,
                       const Tensor* b, bool transpose) {
  if (x.rank() < 3 || w.rank() != x.rank()) {
    throw node_error(node, "input " + shape_text(x.shape) + " and weight " +
                               shape_text(w.shape) +
                               " must have the same rank, at least 3");
  }
  ConvShapes s;
  s.batch = x.shape[0];
  s.in_channels = x.shape[1];
  s.group = node.i("group", 1);
  if (s.group <= 0 || s.in_channels % s.group != 0) {
    throw node_error(
        node, "group " + std::to_string(s.group) + " does not divide the " +
                  std::to_string(s.in_channels) + " input channels");
  }
  s.in.assign(x.shape.begin() + 2, x.shape.end());
  s.kernel.assign(w.shape.begin() + 2, w.shape.end());
  if (transpose) {
    if (w.shape[0] != s.in_channels) {
      throw node_error(node, "weight " + shape_text(w.shape) + " is not for " +
                                 std::to_string(s.in_channels) +
                                 " input channels");
    }
    s.out_channels = w.shape[1] * s.group;
  } else {
    s.out_channels = w.shape[0];
    if (w.shape[1] * s.group != s.in_channels ||
        s.out_channels % s.group != 0) {
      throw node_error(node, "weight " + shape_text(w.shape) + " with group " +
                                 std::to_string(s.group) + " does not fit " +
                                 std::to_string(s.in_channels) +
                                 " input channels");
    }
  }
  if (node.has("kernel_shape") && node.ints("kernel_shape") != s.kernel) {
    throw node_error(node,
                     "kernel_shape " + shape_text(node.ints("kernel_shape")) +
                         " differs from the weight " + shape_text(w.shape));
  }
  if (b != nullptr && (b->rank() != 1 || b->shape[0] != s.out_channels)) {
    throw node_error(node, "bias " + shape_text(b->shape) +
                               " is not one value for each of " +
                               std::to_string(s.out_channels) +
                               " output channels");
  }
  return s;
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_CONV_SHAPES_H_
