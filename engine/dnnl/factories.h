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
// the layout conversions of float32 tensors (layout.h).
std::unique_ptr<FastKernel> make_unary(const PrepareContext& p);
std::unique_ptr<FastKernel> make_binary(const PrepareContext& p);
std::unique_ptr<FastKernel> make_conversion(const PrepareContext& p);

// norm.cc: Softmax and LogSoftmax of every opset whose rows are the
// input's innermost elements (before opset 13 always); LayerNormalization
// whose Scale and B hold the normalised axes' full size, without the
// statistics outputs; BatchNormalization in its inference form (spatial)
// of rank 2 to 5, plain or channel-last; InstanceNormalization with
// constant scale and bias. All of float32 tensors.
std::unique_ptr<FastKernel> make_softmax(const PrepareContext& p);
std::unique_ptr<FastKernel> make_layer_norm(const PrepareContext& p);
std::unique_ptr<FastKernel> make_batch_norm(const PrepareContext& p);
std::unique_ptr<FastKernel> make_instance_norm(const PrepareContext& p);

// The 8-bit kernels, for activations plain or channel-last with constant
// scales and zero points. qconv.cc: QLinearConv with int8 weights of zero
// point 0. qmatmul.cc: QLinearMatMul of a plain A by a constant 2-D int8 B
// of zero point 0. qbinary.cc: com.microsoft QLinearAdd and QLinearMul of
// operands of the output's shape. qpool.cc: MaxPool (8-bit, else the
// float kernel of pool.cc), com.microsoft QLinearAveragePool and
// QLinearGlobalAveragePool. qconcat.cc: com.microsoft QLinearConcat.
std::unique_ptr<FastKernel> make_qlinear_conv(const PrepareContext& p);
std::unique_ptr<FastKernel> make_qlinear_matmul(const PrepareContext& p);
std::unique_ptr<FastKernel> make_qlinear_binary(const PrepareContext& p);
std::unique_ptr<FastKernel> make_max_pool(const PrepareContext& p);
std::unique_ptr<FastKernel> make_qlinear_average_pool(const PrepareContext& p);
std::unique_ptr<FastKernel> make_qlinear_concat(const PrepareContext& p);
// qquantize.cc: QuantizeLinear of float32 with one scale and zero point,
// its output plain or channel-last.
std::unique_ptr<FastKernel> make_quantize_linear(const PrepareContext& p);

}  // namespace zorv::engine::dnnl

#endif  // ZORV_ENGINE_DNNL_FACTORIES_H_
