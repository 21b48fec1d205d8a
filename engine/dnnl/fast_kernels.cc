#include "engine/dnnl/fast_kernels.h"

#include <algorithm>

#include "engine/dnnl/factories.h"
#include "engine/dnnl/layout.h"

namespace zorv::engine::dnnl {

void attach_fast_kernels(Registry& r) {
  register_layout_ops(r);
  const std::pair<const char*, FastFactory> kernels[] = {
      {"Conv", make_conv},
      {"ConvTranspose", make_conv_transpose},
      {"MatMul", make_matmul},
      {"Gemm", make_gemm},
      {"MaxPool", make_pool},
      {"AveragePool", make_pool},
      {"GlobalAveragePool", make_pool},
      {"GlobalMaxPool", make_pool},
  };
  for (const auto& [op, factory] : kernels) {
    const bool registered =
        std::any_of(r.entries().begin(), r.entries().end(),
                    [&](const OpEntry& e) { return e.domain.empty() && e.op == op; });
    if (registered) r.attach_fast("", op, factory);
  }
}

}  // namespace zorv::engine::dnnl
