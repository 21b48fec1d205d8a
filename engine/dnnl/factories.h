// The fast-kernel factories of each operator, for fast_kernels.cc and the
// layout pass. Each declines (returns null) what it does not cover.
#ifndef ZORV_ENGINE_DNNL_FACTORIES_H_
#define ZORV_ENGINE_DNNL_FACTORIES_H_

#include <memory>

#include "engine/kernel.h"

namespace zorv::engine::dnnl {

// conv.cc: Conv over 1 to 3 spatial axes with constant weights and bias;
// ConvTranspose with explicit pads (no output_shape, no auto_pad).
std::unique_ptr<FastKernel> make_conv(const PrepareContext& p);
std::unique_ptr<FastKernel> make_conv_transpose(const PrepareContext& p);

// matmul.cc: MatMul of rank 1 or more; Gemm.
std::unique_ptr<FastKernel> make_matmul(const PrepareContext& p);
std::unique_ptr<FastKernel> make_gemm(const PrepareContext& p);

// pool.cc: MaxPool (without indices), AveragePool, GlobalAveragePool,
// GlobalMaxPool; oneDNN 2.6 has no fast dilated pooling, so those decline.
std::unique_ptr<FastKernel> make_pool(const PrepareContext& p);

// eltwise.cc: Relu, LeakyRelu, Sigmoid, Tanh, HardSwish and Clip with
// constant bounds; Add, Sub, Mul and Div from opset 7 where the second
// operand (either one for Add and Mul) broadcasts to the output's shape;
// ToChannelLast and ToPlain of float32 tensors.
std::unique_ptr<FastKernel> make_unary(const PrepareContext& p);
std::unique_ptr<FastKernel> make_binary(const PrepareContext& p);
std::unique_ptr<FastKernel> make_conversion(const PrepareContext& p);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_FACTORIES_H_
