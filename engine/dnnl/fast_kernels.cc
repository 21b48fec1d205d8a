/*
 * Connects operator names to the factories that build their oneDNN kernels. A factory attached
 * here is only an offer: it is called later for a particular node and may return null, which
 * leaves that node to its reference kernel. The layout conversions are registered with their own
 * factory already in place, so they are absent from the tables.
 */
#include "engine/dnnl/fast_kernels.h"

#include <algorithm>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/layout.h"

namespace zorv::engine::dnnl {

void attach_fast_kernels(Registry& r) {
  register_layout_ops(r);
  // Operators sharing a factory are told apart inside it by node.op, so a new row also needs a
  // branch there: make_unary returns null for a name it does not know.
  const std::pair<const char*, FastFactory> kernels[] = {
      {"Conv", make_conv},
      {"ConvTranspose", make_conv_transpose},
      {"MatMul", make_matmul},
      {"Gemm", make_gemm},
      {"MaxPool", make_max_pool},
      {"AveragePool", make_pool},
      {"GlobalAveragePool", make_pool},
      {"GlobalMaxPool", make_pool},
      {"Relu", make_unary},
      {"LeakyRelu", make_unary},
      {"Sigmoid", make_unary},
      {"Tanh", make_unary},
      {"HardSwish", make_unary},
      {"Clip", make_unary},
      {"Add", make_binary},
      {"Sub", make_binary},
      {"Mul", make_binary},
      {"Div", make_binary},
      {"QLinearConv", make_qlinear_conv},
      {"QLinearMatMul", make_qlinear_matmul},
      {"QuantizeLinear", make_quantize_linear},
      {"Softmax", make_softmax},
      {"LogSoftmax", make_softmax},
      {"LayerNormalization", make_layer_norm},
      {"BatchNormalization", make_batch_norm},
      {"InstanceNormalization", make_instance_norm},
  };
  // An operator must be in `r` under the default domain before this call, or its row is skipped.
  for (const auto& kernel : kernels) {
    const std::string op = kernel.first;
    const bool registered =
        std::any_of(r.entries().begin(), r.entries().end(),
                    [&](const OpEntry& e) { return e.domain.empty() && e.op == op; });
    if (registered) r.attach_fast("", op, kernel.second);
  }
  const std::pair<const char*, FastFactory> microsoft[] = {
      {"QLinearAdd", make_qlinear_binary},
      {"QLinearMul", make_qlinear_binary},
      {"QLinearAveragePool", make_qlinear_average_pool},
      {"QLinearGlobalAveragePool", make_qlinear_average_pool},
      {"QLinearConcat", make_qlinear_concat},
  };
  // These rows are attached without looking for an entry first.
  for (const auto& kernel : microsoft) {
    r.attach_fast("com.microsoft", kernel.first, kernel.second);
  }
}

// A kernel that does not implement CopiesConstants, such as ElementKernel, yields false: it reads
// its inputs at every run, so their constants must stay.
bool copied_input(const FastKernel& kernel, size_t k) {
  const auto* copies = dynamic_cast<const CopiesConstants*>(&kernel);
  return copies != nullptr && copies->copied(k);
}

}  // namespace zorv::engine::dnnl
