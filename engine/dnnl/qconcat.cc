// com.microsoft QLinearConcat of 8-bit operands that share the output's
// layout, plain or channel-last, with constant scales and zero points:
// each operand requantised to the output's scale and zero point through a
// table of its 256 values made when the kernel is, or copied when they
// already match.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/dnnl/context.h"
#include "engine/dnnl/factories.h"
#include "engine/dnnl/qparams.h"

namespace zorv::engine::dnnl {

namespace {

// One concatenated input and how to bring it to the output's quantisation. The table is left at
// zeros when copy is set, and run does not read it then.
struct Operand {
  size_t input;
  Shape shape;
  int64_t row;  // elements per outer index: its extent along the axis · inner
  bool copy;
  std::array<uint8_t, 256> table;  // the requantised bits of each value
};

// Works on raw bytes for both element types, as the signedness is already built into the tables.
class QConcatKernel : public FastKernel, public CopiesConstants {
 public:
  QConcatKernel(std::vector<Operand> operands, Shape out, DType dtype,
                int64_t outer)
      : operands_(std::move(operands)),
        out_(std::move(out)),
        dtype_(dtype),
        outer_(outer) {}

  void run(KernelContext& ctx) const override {
    std::vector<const uint8_t*> from;
    int64_t out_row = 0;
    for (const Operand& op : operands_) {
      from.push_back(static_cast<const uint8_t*>(
          prepared_input(ctx, op.input, op.shape).data));
      out_row += op.row;
    }
    uint8_t* to = static_cast<uint8_t*>(ctx.output(0, dtype_, out_).data);
    // Each outer index writes one row from every operand, side by side. Joining {2, 3, 4} and {2,
    // 5, 4} along axis 1 gives rows of 12 and 20 bytes and an output row of 32, so the second
    // operand's second row starts at 32 + 12 = 44.
    for (int64_t o = 0; o < outer_; ++o) {
      uint8_t* dst = to + o * out_row;
      for (size_t k = 0; k < operands_.size(); ++k) {
        const Operand& op = operands_[k];
        const uint8_t* src = from[k] + o * op.row;
        if (op.copy) {
          std::copy(src, src + op.row, dst);
        } else {
          for (int64_t i = 0; i < op.row; ++i) dst[i] = op.table[src[i]];
        }
        dst += op.row;
      }
    }
  }

  // Data operands sit at inputs 2, 5, 8 and so on, each followed by its scale and zero point. The
  // test for the first two inputs must come first: for input 1 the unsigned subtraction wraps to a
  // multiple of 3, and it would pass for data.
  bool copied(size_t input) const override {
    return input < 2 || (input - 2) % 3 != 0;
  }

 private:
  std::vector<Operand> operands_;
  Shape out_;
  DType dtype_;
  int64_t outer_;
};

// The requantised value of `v` as the reference kernel computes it.
template <typename Q>
uint8_t requantised(int v, float x_scale, int32_t x_zero, float y_scale,
                    int32_t y_zero) {
  // The table index is a bit pattern, so for int8 index 200 stands for -56.
  const int32_t x = static_cast<Q>(v);
  float r = std::nearbyint(static_cast<float>(x - x_zero) * x_scale / y_scale);
  // 0 / 0 is one way to get here, and the result is then the output's zero point.
  if (std::isnan(r)) r = 0;
  r += static_cast<float>(y_zero);
  // The clamp also takes care of infinities, which could not be converted to an integer.
  r = std::max(r, static_cast<float>(std::numeric_limits<Q>::min()));
  r = std::min(r, static_cast<float>(std::numeric_limits<Q>::max()));
  return static_cast<uint8_t>(static_cast<Q>(r));
}

}  // namespace

std::unique_ptr<FastKernel> make_qlinear_concat(const PrepareContext& p) {
  const Node& node = p.node;
  const size_t inputs = node.inputs.size();
  // Two inputs for the output's scale and zero point, then at least one group of three.
  if (node.outputs.size() != 1 || inputs < 5 || (inputs - 2) % 3 != 0) {
    return nullptr;
  }
  const std::optional<Q8Tensor> y = q8_tensor(p.graph, node.outputs[0]);
  if (!y) return nullptr;
  const auto ys = constant_scale(p, 0);
  const auto yz = constant_zero(p, 1, y->dtype);
  const Layout layout = layout_of(p.graph, node.outputs[0]);
  const int64_t rank = static_cast<int64_t>(y->shape.size());
  int64_t axis = node.i("axis", 0);
  if (!ys || !yz || axis < -rank || axis >= rank ||
      (layout != Layout::kPlain && layout != Layout::kChannelLast)) {
    return nullptr;
  }
  if (axis < 0) axis += rank;
  // The axis and shapes as stored.
  const bool last = layout == Layout::kChannelLast;
  if (last && rank < 3) return nullptr;
  // Moves the channels to the end for channel-last data: {1, 8, 5, 6} becomes {1, 5, 6, 8}.
  const auto stored = [&](const Shape& s) {
    if (!last) return s;
    Shape t = {s[0]};
    t.insert(t.end(), s.begin() + 2, s.end());
    t.push_back(s[1]);
    return t;
  };
  // Follows the same move: in rank 4, axis 1 becomes 3, while 2 and 3 become 1 and 2.
  const int64_t stored_axis = !last || axis == 0 ? axis
                              : axis == 1        ? rank - 1
                                                 : axis - 1;
  const Shape out = stored(y->shape);
  int64_t outer = 1, inner = 1;
  for (int64_t a = 0; a < stored_axis; ++a) outer *= out[a];
  for (int64_t a = stored_axis + 1; a < rank; ++a) inner *= out[a];
  std::vector<Operand> operands;
  int64_t extent = 0;
  for (size_t k = 2; k < inputs; k += 3) {
    const std::optional<Q8Tensor> x =
        node.has_input(k) ? q8_tensor(p.graph, node.inputs[k]) : std::nullopt;
    if (!x || x->dtype != y->dtype ||
        layout_of(p.graph, node.inputs[k]) != layout ||
        static_cast<int64_t>(x->shape.size()) != rank) {
      return nullptr;
    }
    const auto xs = constant_scale(p, k + 1);
    const auto xz = constant_zero(p, k + 2, y->dtype);
    if (!xs || !xz) return nullptr;
    const Shape s = stored(x->shape);
    // Outside the axis the extents must equal the output's, as outer and inner are taken from the
    // output and used for every operand.
    for (int64_t a = 0; a < rank; ++a) {
      if (a != stored_axis && s[a] != out[a]) return nullptr;
    }
    Operand op{
        k, x->shape, s[stored_axis] * inner, *xs == *ys && *xz == *yz, {}};
    // Filled once here, so that a run costs one lookup per element instead of the float
    // arithmetic.
    for (int v = 0; v < 256 && !op.copy; ++v) {
      op.table[v] = y->dtype == DType::kUInt8
                        ? requantised<uint8_t>(v, *xs, *xz, *ys, *yz)
                        : requantised<int8_t>(v, *xs, *xz, *ys, *yz);
    }
    extent += s[stored_axis];
    operands.push_back(std::move(op));
  }
  // The operands' rows must fill the output's row exactly, since run steps through the output by
  // their sum.
  if (extent != out[stored_axis]) return nullptr;
  // The shapes passed on are in the graph's order; the stored order lives on only in the row
  // lengths and the outer count.
  return std::make_unique<QConcatKernel>(std::move(operands), y->shape,
                                         y->dtype, outer);
}

}  // namespace zorv::engine::dnnl
