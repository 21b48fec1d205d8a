// The mapping of each TorchScript operator onto ONNX operators (opset 17),
// with the output shapes it gives for the static input sizes.
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <optional>

#include <ATen/ATen.h>

#include "common/nd_array.h"
#include "importers/torch_convert.h"

namespace zorv::importers::torch_internal {

namespace {

// An empty shape counts 1, which is right for a scalar. The int64_t{1} start keeps the product in
// 64 bits, since accumulate works in the type of its initial value.
int64_t element_count(const std::vector<int64_t>& shape) {
  return std::accumulate(shape.begin(), shape.end(), int64_t{1},
                         std::multiplies<>());
}

// The shapes of two operands broadcast together, as PyTorch and ONNX do.
std::vector<int64_t> broadcast(const NodeContext& c, std::vector<int64_t> a,
                               std::vector<int64_t> b) {
  // Shapes line up at their last axes, so the shorter one is moved to b and the extra leading axes
  // of a pass through as they are. [8,1,6] with [7,1] has shift 1 and gives [8,7,6].
  if (a.size() < b.size()) std::swap(a, b);
  const size_t shift = a.size() - b.size();
  for (size_t i = 0; i < b.size(); ++i) {
    int64_t& d = a[shift + i];
    if (d == b[i] || b[i] == 1) continue;
    if (d == 1) {
      d = b[i];
      continue;
    }
    // Reached when the sizes differ and neither is 1, such as 3 against 4.
    c.refuse("shapes " + shape_text(a) + " and " + shape_text(b) +
             " do not broadcast");
  }
  return a;
}

// `value` repeated to `n` entries when one is given (PyTorch's int[2]
// arguments take one number for all).
std::vector<int64_t> spread(const NodeContext& c, std::vector<int64_t> value,
                            size_t n, const char* what) {
  // Only a single entry is repeated: [2] for n = 2 becomes [2,2], while [1,2] for n = 3 is
  // refused. An empty list is refused too, so callers whose argument may be empty fill in a
  // default first.
  if (value.size() == 1 && n > 1) value.assign(n, value[0]);
  if (value.size() != n) {
    c.refuse(std::string(what) + " " + shape_text(value) + " for " +
             std::to_string(n) + " spatial dimensions");
  }
  return value;
}

// ONNX pads (begins then ends) from PyTorch's symmetric padding.
std::vector<int64_t> both_sides(const std::vector<int64_t>& pad) {
  // Padding [1,2] becomes [1,2,1,2]: the begins of all axes come first, then the ends, not one
  // pair per axis.
  std::vector<int64_t> pads = pad;
  pads.insert(pads.end(), pad.begin(), pad.end());
  return pads;
}

// --- element-wise -----------------------------------------------------

// An operator of one input and the same shape out.
template <const char* kOp>
void unary(NodeContext& c) {
  c.set_tensor(0, c.emit(kOp, {c.tensor(0)}), c.shape(0));
}

// These names are arrays because a string literal cannot be a template argument. A constexpr array
// with static storage can, which lets the operator table hold unary<kRelu> and the like as plain
// functions.
constexpr char kRelu[] = "Relu";
constexpr char kSigmoid[] = "Sigmoid";
constexpr char kTanh[] = "Tanh";
constexpr char kHardSwish[] = "HardSwish";
constexpr char kExp[] = "Exp";
constexpr char kSqrt[] = "Sqrt";
constexpr char kNeg[] = "Neg";
constexpr char kAbs[] = "Abs";
constexpr char kErf[] = "Erf";

// Adds no node: output 0 takes the Val of input 0, whatever its kind, so later uses refer straight
// to the input.
void identity(NodeContext& c) { c.set(0, c.in(0)); }

// PyTorch's hardsigmoid is x/6 + 1/2 clamped to 0..1. Alpha has to be spelled out because ONNX
// defaults it to 0.2, not 1/6. At x = 1.5 the node gives 0.25 + 0.5 = 0.75.
void hardsigmoid(NodeContext& c) {
  c.set_tensor(0,
               c.emit("HardSigmoid", {c.tensor(0)},
                      {{"alpha", 1.0f / 6}, {"beta", 0.5f}}),
               c.shape(0));
}

void clip(NodeContext& c, std::optional<double> low,
          std::optional<double> high) {
  std::vector<std::string> inputs = {c.tensor(0)};
  // Clip reads its bounds by position, min second and max third. A missing low bound therefore
  // still takes up its slot, while a missing high bound, being last, can be left off.
  inputs.push_back(low ? c.float_scalar(*low) : "");
  if (high) inputs.push_back(c.float_scalar(*high));
  c.set_tensor(0, c.emit("Clip", inputs), c.shape(0));
}

void hardtanh(NodeContext& c) { clip(c, c.number(1), c.number(2)); }
void relu6(NodeContext& c) { clip(c, 0.0, 6.0); }
void clamp(NodeContext& c) {
  // Each bound is tested for None before it is read as a number, since clamp may be given just one
  // of the two.
  clip(c, c.is_none(1) ? std::nullopt : std::optional(c.number(1)),
       c.is_none(2) ? std::nullopt : std::optional(c.number(2)));
}

void leaky_relu(NodeContext& c) {
  c.set_tensor(0,
               c.emit("LeakyRelu", {c.tensor(0)},
                      {{"alpha", static_cast<float>(c.number(1))}}),
               c.shape(0));
}

void silu(NodeContext& c) {
  // x * sigmoid(x), built from two nodes that share one input name, since opset 17 has no operator
  // for it.
  const std::string x = c.tensor(0);
  c.set_tensor(0, c.emit("Mul", {x, c.emit("Sigmoid", {x})}), c.shape(0));
}

void gelu(NodeContext& c) {
  // A call with the input alone means the exact erf form. Opset 17 has no Gelu operator, so both
  // forms are built from basic nodes: inner holds the erf or tanh part, and the common tail
  // computes x/2 * (1 + inner). For x = 1 the erf form gives 0.5 * (1 + 0.6827) = 0.8413 and the
  // tanh form 0.5 * (1 + 0.6824) = 0.8412.
  const std::string approximate = c.inputs() > 1 ? c.text(1) : "none";
  const std::string x = c.tensor(0);
  std::string inner;
  if (approximate == "none") {
    // x/2 * (1 + erf(x / sqrt(2)))
    inner = c.emit("Erf", {c.emit("Mul", {x, c.float_scalar(1 / std::numbers::sqrt2)})});
  } else if (approximate == "tanh") {
    // x/2 * (1 + tanh(sqrt(2/pi) * (x + 0.044715 x^3)))
    const std::string cube =
        c.emit("Mul", {c.emit("Mul", {x, x}), x});
    const std::string sum =
        c.emit("Add", {x, c.emit("Mul", {cube, c.float_scalar(0.044715)})});
    inner = c.emit("Tanh", {c.emit(
        "Mul", {sum, c.float_scalar(std::sqrt(2 / std::numbers::pi))})});
  } else {
    c.refuse("approximate '" + approximate + "' is not a GELU form");
  }
  const std::string half = c.emit("Mul", {x, c.float_scalar(0.5)});
  const std::string one_plus = c.emit("Add", {inner, c.float_scalar(1.0)});
  c.set_tensor(0, c.emit("Mul", {half, one_plus}), c.shape(0));
}

// The element type two operands compute in: the tensor's, or float when
// a float number meets an integer tensor.
at::ScalarType operand_type(const NodeContext& c, size_t a, size_t b) {
  for (size_t k : {a, b}) {
    if (c.is_tensor(k)) return c.in(k).dtype;
  }
  return at::kFloat;
}

// a <op> b with broadcasting; `alpha` scales b when given (add, sub).
void binary(NodeContext& c, const char* op, size_t a, size_t b,
            bool has_alpha) {
  const at::ScalarType type = operand_type(c, a, b);
  // Both operands are asked for in one element type because ONNX's Add, Sub, Mul and Div do not
  // accept mixed types.
  const std::string lhs = c.tensor(a, type);
  std::string rhs = c.tensor(b, type);
  // Alpha is input 2 whichever way round the operands are, and it scales whatever was passed as b.
  // The common alpha of 1 adds no node.
  if (has_alpha && c.inputs() > 2 && !c.is_none(2) && c.number(2) != 1.0) {
    rhs = c.emit("Mul", {rhs, c.float_scalar(c.number(2))});
  }
  c.set(0, Val::of_tensor(c.emit(op, {lhs, rhs}),
                          broadcast(c, c.shape(a), c.shape(b)),
                          type));
}

void add(NodeContext& c) { binary(c, "Add", 0, 1, true); }
void sub(NodeContext& c) { binary(c, "Sub", 0, 1, true); }
// rsub is other - alpha * input. Swapping the indexes puts input 1 on the left and leaves alpha
// scaling input 0: with input 3, other 10 and alpha 2 the result is 10 - 6 = 4.
void rsub(NodeContext& c) { binary(c, "Sub", 1, 0, true); }
void mul(NodeContext& c) { binary(c, "Mul", 0, 1, false); }
void div(NodeContext& c) {
  // Input 2, when present and not None, asks for the quotient to be rounded, which a Div node on
  // floats does not do.
  if (c.inputs() > 2 && !c.is_none(2)) {
    c.refuse("division with rounding mode '" + c.text(2) + "'");
  }
  binary(c, "Div", 0, 1, false);
}
void pow(NodeContext& c) { binary(c, "Pow", 0, 1, false); }

// --- convolution and linear -------------------------------------------

struct ConvArgs {
  // Each list holds one entry per spatial axis, or a single entry for all of them, until
  // convolution spreads it. padding is not read when padding_mode is set, and output_padding
  // counts only for transposed convolutions, where an empty list means zero.
  std::vector<int64_t> stride, padding, dilation, output_padding;
  bool transposed = false;
  int64_t groups = 1;
  std::optional<std::string> padding_mode;  // "same" or "valid"
};

void convolution(NodeContext& c, const ConvArgs& a) {
  const std::vector<int64_t> x = c.shape(0);
  const std::vector<int64_t> w = c.shape(1);
  // Needs batch and channel axes, at least one spatial axis, and a weight of the same rank. An
  // unbatched input has one axis less than its weight and is refused here.
  if (x.size() < 3 || w.size() != x.size()) {
    c.refuse("input of shape " + shape_text(x) + " and weight of shape " +
             shape_text(w));
  }
  const size_t n = x.size() - 2;
  const std::vector<int64_t> kernel(w.begin() + 2, w.end());
  const std::vector<int64_t> stride = spread(c, a.stride, n, "stride");
  const std::vector<int64_t> dilation = spread(c, a.dilation, n, "dilation");
  std::vector<int64_t> pads;
  if (a.padding_mode == "valid") {
    pads.assign(2 * n, 0);
  } else if (a.padding_mode == "same") {
    pads.assign(2 * n, 0);
    for (size_t i = 0; i < n; ++i) {
      // This is the padding that keeps the size at stride 1, with the extra element of an odd
      // total at the end. Kernel 4 with dilation 1 gives a total of 3, so 1 before and 2 after.
      const int64_t total = dilation[i] * (kernel[i] - 1);
      pads[i] = total / 2;
      pads[n + i] = total - total / 2;
    }
  } else {
    pads = both_sides(spread(c, a.padding, n, "padding"));
  }
  // A plain weight is laid out [out, in/groups, ...] and a transposed one [in, out/groups, ...],
  // so the latter's output channels are w[1] times the groups.
  std::vector<int64_t> out = {x[0], a.transposed ? w[1] * a.groups : w[0]};
  std::vector<int64_t> output_padding;
  if (a.transposed) {
    output_padding = spread(c, a.output_padding.empty()
                                   ? std::vector<int64_t>{0}
                                   : a.output_padding,
                            n, "output_padding");
  }
  for (size_t i = 0; i < n; ++i) {
    // span is the reach of the dilated kernel: 3 taps at dilation 2 cover 5. With size 32, kernel
    // 3, stride 2 and padding 1, a plain convolution gives (32 + 2 - 3) / 2 + 1 = 16. The
    // transposed one leads back from 16 with output_padding 1: 15 * 2 - 2 + 3 + 1 = 32.
    const int64_t span = dilation[i] * (kernel[i] - 1) + 1;
    out.push_back(a.transposed
                      ? (x[2 + i] - 1) * stride[i] - pads[i] - pads[n + i] +
                            span + output_padding[i]
                      : (x[2 + i] + pads[i] + pads[n + i] - span) / stride[i] +
                            1);
  }
  std::vector<std::string> inputs = {c.tensor(0), c.tensor(1)};
  // Bias is the optional last input of both operators, so None just shortens the list.
  if (!c.is_none(2)) inputs.push_back(c.tensor(2));
  std::vector<Attr> attrs = {{"kernel_shape", kernel},
                             {"strides", stride},
                             {"pads", pads},
                             {"dilations", dilation},
                             {"group", a.groups}};
  // Conv has no such attribute; only ConvTranspose accepts it.
  if (a.transposed) attrs.push_back({"output_padding", output_padding});
  c.set_tensor(0, c.emit(a.transposed ? "ConvTranspose" : "Conv", inputs,
                         attrs),
               out);
}

// Padding given as "same" or "valid" (the conv overloads that take text),
// or as numbers.
ConvArgs conv_common(NodeContext& c, size_t stride, size_t padding,
                     size_t dilation) {
  ConvArgs a{.stride = c.ints(stride), .dilation = c.ints(dilation)};
  // The argument's own type tells the overloads apart, so one reader serves both. The text form
  // leaves padding empty, and convolution then works the pads out from padding_mode.
  if (c.constant(padding).isString()) {
    a.padding_mode = c.text(padding);
  } else {
    a.padding = c.ints(padding);
  }
  return a;
}

// _convolution(input, weight, bias, stride, padding, dilation, transposed,
//              output_padding, groups, ...)
void underscore_convolution(NodeContext& c) {
  // In this form the transposed flag is itself an argument. output_padding is read either way, but
  // convolution ignores it when the flag is false.
  ConvArgs a = conv_common(c, 3, 4, 5);
  a.transposed = c.flag(6);
  a.output_padding = c.ints(7);
  a.groups = c.int_arg(8);
  convolution(c, a);
}

// conv<n>d(input, weight, bias, stride, padding, dilation, groups)
void conv_nd(NodeContext& c) {
  ConvArgs a = conv_common(c, 3, 4, 5);
  a.groups = c.int_arg(6);
  convolution(c, a);
}

// conv_transpose<n>d(input, weight, bias, stride, padding, output_padding,
//                    groups, dilation)
void conv_transpose_nd(NodeContext& c) {
  // groups at 6 comes before dilation at 7 here, the reverse of the plain convolutions, so the
  // indexes of conv_nd do not carry over.
  ConvArgs a{.stride = c.ints(3), .padding = c.ints(4), .dilation = c.ints(7),
             .output_padding = c.ints(5), .transposed = true,
             .groups = c.int_arg(6)};
  convolution(c, a);
}

// The shape of a @ b (numpy's matmul rules, batch dimensions broadcast).
std::vector<int64_t> matmul_shape(const NodeContext& c,
                                  std::vector<int64_t> a,
                                  std::vector<int64_t> b) {
  if (a.empty() || b.empty()) c.refuse("matmul of a zero-dimensional tensor");
  // A vector is given a helper axis of 1, in front on the left side and behind on the right, so
  // that one rule fits all ranks; the flags keep that axis out of the result. [5,2,3] @ [3,4]
  // broadcasts the batch parts [5] and [] and gives [5,2,4], while [3] @ [3] gives [].
  const bool a_vec = a.size() == 1, b_vec = b.size() == 1;
  if (a_vec) a.insert(a.begin(), 1);
  if (b_vec) b.push_back(1);
  if (a.back() != b[b.size() - 2]) {
    c.refuse("matmul of shapes " + shape_text(a) + " and " + shape_text(b));
  }
  std::vector<int64_t> out =
      broadcast(c, std::vector<int64_t>(a.begin(), a.end() - 2),
                std::vector<int64_t>(b.begin(), b.end() - 2));
  if (!a_vec) out.push_back(a[a.size() - 2]);
  if (!b_vec) out.push_back(b.back());
  return out;
}

void matmul(NodeContext& c) {
  c.set_tensor(0, c.emit("MatMul", {c.tensor(0), c.tensor(1)}),
               matmul_shape(c, c.shape(0), c.shape(1)));
}

// linear(input, weight, bias): input @ weight^T + bias.
void linear(NodeContext& c) {
  const std::vector<int64_t> w = c.shape(1);
  if (w.size() != 2) c.refuse("linear weight of shape " + shape_text(w));
  std::string weight_t;
  // A computed weight needs a Transpose node in the graph, while a constant one is turned once,
  // here, and stored that way. t() only returns a view with swapped strides, so contiguous() is
  // needed to lay the data out in the new order.
  if (c.is_tensor(1)) {
    weight_t = c.emit("Transpose", {c.tensor(1)},
                      {{"perm", std::vector<int64_t>{1, 0}}});
  } else {
    weight_t = c.float_tensor(c.constant(1).toTensor().t().contiguous());
  }
  // A weight of [10,512] is passed as [512,10], so an input of [8,512] gives [8,10].
  const std::vector<int64_t> out =
      matmul_shape(c, c.shape(0), {w[1], w[0]});
  std::vector<std::string> inputs = {c.tensor(0), weight_t};
  // Gemm takes only two-dimensional matrices, so it is used for a rank 2 input whose bias is
  // absent or a vector. Anything else, such as an input of [8,16,512], goes through MatMul and a
  // separate Add that broadcasts the bias.
  if (c.shape(0).size() == 2 && (c.is_none(2) || c.shape(2).size() == 1)) {
    if (!c.is_none(2)) inputs.push_back(c.tensor(2));
    c.set_tensor(0, c.emit("Gemm", inputs), out);
    return;
  }
  std::string y = c.emit("MatMul", inputs);
  if (!c.is_none(2)) y = c.emit("Add", {y, c.tensor(2)});
  c.set_tensor(0, y, out);
}

// addmm(bias, a, b, beta, alpha): beta * bias + alpha * a @ b.
void addmm(NodeContext& c) {
  const std::vector<int64_t> out = matmul_shape(c, c.shape(1), c.shape(2));
  // Gemm computes alpha * A * B + beta * C, so the bias, which comes first in addmm, goes last
  // here.
  c.set_tensor(0,
               c.emit("Gemm", {c.tensor(1), c.tensor(2), c.tensor(0)},
                      {{"beta", static_cast<float>(c.number(3))},
                       {"alpha", static_cast<float>(c.number(4))}}),
               out);
}

// --- normalisation ----------------------------------------------------

// batch_norm(input, weight, bias, running_mean, running_var, training,
//            momentum, eps, cudnn_enabled)
void batch_norm(NodeContext& c) {
  // Training mode would normalise by the batch's own statistics, while the node emitted here uses
  // the stored ones. Momentum is not read, since it only matters when those statistics are
  // updated.
  if (c.flag(5)) c.refuse("batch normalisation in training mode");
  const std::vector<int64_t> x = c.shape(0);
  if (x.size() < 2) c.refuse("batch normalisation of shape " + shape_text(x));
  const int64_t channels = x[1];
  // BatchNormalization requires both scale and bias, so a missing one is supplied as ones or
  // zeros, one entry per channel, which changes nothing in the result.
  const std::string scale =
      c.is_none(1) ? c.float_tensor(at::ones({channels})) : c.tensor(1);
  const std::string bias =
      c.is_none(2) ? c.float_tensor(at::zeros({channels})) : c.tensor(2);
  if (c.is_none(3) || c.is_none(4)) {
    c.refuse("batch normalisation without running statistics");
  }
  c.set_tensor(0,
               c.emit("BatchNormalization",
                      {c.tensor(0), scale, bias, c.tensor(3), c.tensor(4)},
                      {{"epsilon", static_cast<float>(c.number(7))}}),
               x);
}

// layer_norm(input, normalized_shape, weight, bias, eps, cudnn_enable)
void layer_norm(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  const std::vector<int64_t> normalized = c.ints(1);
  // The size test must come first: std::equal walks x backwards for as many entries as normalized
  // has, and would run past its start otherwise. [16,768] matches the end of [2,16,768].
  if (normalized.size() > x.size() ||
      !std::equal(normalized.rbegin(), normalized.rend(), x.rbegin())) {
    c.refuse("normalized shape " + shape_text(normalized) +
             " is not the end of the input's " + shape_text(x));
  }
  const at::Tensor ones = at::ones(normalized);
  // LayerNormalization requires a scale, so ones are supplied when the weight is None. The bias is
  // optional and is simply left off.
  std::vector<std::string> inputs = {
      c.tensor(0), c.is_none(2) ? c.float_tensor(ones) : c.tensor(2)};
  if (!c.is_none(3)) inputs.push_back(c.tensor(3));
  // A negative axis counts from the end: a normalized shape with two entries gives -2, and the
  // axes from there on are normalised together.
  c.set_tensor(0,
               c.emit("LayerNormalization", inputs,
                      {{"axis", -static_cast<int64_t>(normalized.size())},
                       {"epsilon", static_cast<float>(c.number(4))}}),
               x);
}

void dropout(NodeContext& c) {
  // Input 2 is the training flag. Outside training, dropout passes its input through unchanged, so
  // no node is needed.
  if (c.flag(2)) c.refuse("dropout in training mode");
  identity(c);
}

// --- pooling ----------------------------------------------------------

// The output size of a pooling window along one axis, as PyTorch counts
// it (in ceil mode, a last window that starts in the right padding is
// dropped).
int64_t pooled(int64_t in, int64_t k, int64_t s, int64_t p, int64_t d,
               bool ceil) {
  const int64_t span = d * (k - 1) + 1;
  // room is how far the window can move. Size 5, kernel 2 and stride 2 without padding leave room
  // 3, which makes 2 windows rounded down and 3 rounded up.
  const int64_t room = in + 2 * p - span;
  int64_t out = (ceil ? (room + s - 1) / s : room / s) + 1;
  // Size 3, kernel 2, stride 2 and padding 1 first give 3 windows in ceil mode. The third would
  // start at 4 on the padded axis, which equals in + p and so lies past the last real element; it
  // is dropped and 2 remain.
  if (ceil && (out - 1) * s >= in + p) --out;
  return out;
}

// The pooling node for kernel, stride, padding, dilation and ceil mode.
void pool(NodeContext& c, const char* op, std::vector<int64_t> kernel,
          std::vector<int64_t> stride, std::vector<int64_t> padding,
          std::vector<int64_t> dilation, bool ceil_mode,
          std::vector<Attr> attrs) {
  const std::vector<int64_t> x = c.shape(0);
  if (x.size() < 3) c.refuse("pooling of shape " + shape_text(x));
  const size_t n = x.size() - 2;
  kernel = spread(c, kernel, n, "kernel_size");
  // An empty stride means the kernel's own size, which is PyTorch's default. The kernel has to be
  // spread to n entries before it is taken over here.
  stride = stride.empty() ? kernel : spread(c, stride, n, "stride");
  padding = spread(c, padding, n, "padding");
  dilation = spread(c, dilation, n, "dilation");
  std::vector<int64_t> out = {x[0], x[1]};
  std::vector<int64_t> pads = both_sides(padding);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(pooled(x[2 + i], kernel[i], stride[i], padding[i],
                         dilation[i], ceil_mode));
    // Spell out the end padding that ceil mode uses, so that no reader's
    // rounding matters.
    const int64_t span = dilation[i] * (kernel[i] - 1) + 1;
    // Chosen so that the plain round-down formula applied to these pads gives the same output
    // size. Size 5, kernel 2 and stride 2 in ceil mode without padding have 3 windows, so the end
    // pad is 2 * 2 + 2 - 5 = 1, and (5 + 1 - 2) / 2 + 1 is 3 again. The result never falls below
    // the padding asked for.
    pads[n + i] = std::max<int64_t>(
        padding[i], (out.back() - 1) * stride[i] + span - x[2 + i] -
                        padding[i]);
  }
  attrs.insert(attrs.end(), {{"kernel_shape", kernel},
                             {"strides", stride},
                             {"pads", pads}});
  c.set_tensor(0, c.emit(op, {c.tensor(0)}, attrs), out);
}

// max_pool<n>d(input, kernel, stride, padding, dilation, ceil_mode)
void max_pool(NodeContext& c) {
  // The dilations go in twice: pool needs them for the output size, but adds only the attributes
  // that MaxPool shares with AveragePool, which has no dilations in opset 17.
  pool(c, "MaxPool", c.ints(1), c.ints(2), c.ints(3), c.ints(4), c.flag(5),
       {{"dilations", spread(c, c.ints(4), c.shape(0).size() - 2,
                             "dilation")}});
}

// avg_pool<n>d(input, kernel, stride, padding, ceil_mode,
//              count_include_pad, divisor_override)
void avg_pool(NodeContext& c) {
  // The one-dimensional form has no divisor argument, hence the test of the input count.
  if (c.inputs() > 6 && !c.is_none(6)) {
    c.refuse("average pooling with a divisor override");
  }
  const std::vector<int64_t> padding = c.ints(3);
  const bool ceil_mode = c.flag(4);
  const bool count_pad = c.flag(5);
  const bool any_pad =
      std::any_of(padding.begin(), padding.end(), [](int64_t p) { return p; });
  if (ceil_mode && count_pad && any_pad) {
    // PyTorch divides a window that runs past the padding by its part
    // inside the padded input, which no ONNX attribute says.
    c.refuse("average pooling in ceil mode counting padding");
  }
  // Without padding the flag matters only for windows past the end in
  // ceil mode, which PyTorch does not count.
  pool(c, "AveragePool", c.ints(1), c.ints(2), padding, {1}, ceil_mode,
       {{"count_include_pad", int64_t{count_pad && any_pad}}});
}

// adaptive_avg_pool<n>d(input, output_size): global pooling, or plain
// pooling when each size divides the input's.
void adaptive_avg_pool(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  if (x.size() < 3) c.refuse("pooling of shape " + shape_text(x));
  const size_t n = x.size() - 2;
  std::vector<int64_t> size = spread(c, c.ints(1), n, "output_size");
  std::vector<int64_t> kernel;
  // Stays true only while each output size is 1; a single window then covers the whole of every
  // spatial axis.
  bool global = true;
  for (size_t i = 0; i < n; ++i) {
    if (size[i] == -1) size[i] = x[2 + i];  // None keeps the size
    // When the sizes do not divide, PyTorch's windows vary in width along the axis, which one
    // fixed kernel cannot express.
    if (size[i] <= 0 || x[2 + i] % size[i] != 0) {
      c.refuse("adaptive pooling from " + shape_text(x) + " to " +
               shape_text(size) + ": sizes that do not divide");
    }
    global = global && size[i] == 1;
    // The kernel doubles as the stride below, so the windows tile the axis without gap or overlap:
    // going from 14 to 7 gives kernel 2 and stride 2.
    kernel.push_back(x[2 + i] / size[i]);
  }
  std::vector<int64_t> out = {x[0], x[1]};
  out.insert(out.end(), size.begin(), size.end());
  if (global) {
    c.set_tensor(0, c.emit("GlobalAveragePool", {c.tensor(0)}), out);
    return;
  }
  c.set_tensor(0,
               c.emit("AveragePool", {c.tensor(0)},
                      {{"kernel_shape", kernel}, {"strides", kernel}}),
               out);
}

// --- shapes -----------------------------------------------------------

// size(input) or size(input, dim): fixed by the static input sizes.
void size(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  if (c.inputs() == 1) {
    // The result is a constant and not a Shape node, which ties the converted graph to these input
    // sizes.
    c.set(0, Val::of_constant(c10::IValue(x)));
    return;
  }
  c.set(0, Val::of_constant(x[normal_axis(c, c.int_arg(1), x.size())]));
}

void dim(NodeContext& c) {
  c.set(0, Val::of_constant(static_cast<int64_t>(c.shape(0).size())));
}

void numel(NodeContext& c) {
  c.set(0, Val::of_constant(element_count(c.shape(0))));
}

void reshape_to(NodeContext& c, std::vector<int64_t> shape) {
  const std::vector<int64_t> x = c.shape(0);
  int64_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // The first -1 is marked to be inferred; a second one, or any other negative entry, is
    // refused.
    if (shape[i] == -1 && infer < 0) {
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      c.refuse("shape " + shape_text(shape));
    } else {
      known *= shape[i];
    }
  }
  const int64_t count = element_count(x);
  // For [2,3,4] and the shape [2,-1], known is 2 and count is 24, so the entry becomes 12. The
  // test of known comes first to avoid dividing by zero. If count is not a multiple of known, the
  // -1 stays and the comparison of counts below refuses the shape.
  if (infer >= 0 && known > 0 && count % known == 0) {
    shape[infer] = count / known;
  }
  if (element_count(shape) != count) {
    c.refuse("shape " + shape_text(shape) + " for a tensor of shape " +
             shape_text(x));
  }
  // A reshape to the same shape adds no node. This also covers a squeeze that names an axis whose
  // size is not 1.
  if (shape == x) {
    identity(c);
    return;
  }
  c.set_tensor(0, c.emit("Reshape", {c.tensor(0), c.ints_tensor(shape)}),
               shape);
}

void view(NodeContext& c) { reshape_to(c, c.ints(1)); }

// flatten(input, start_dim, end_dim)
void flatten(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  // A scalar is treated as rank 1 so that axis 0 is valid for it; nothing is merged then, and the
  // result is [1].
  const size_t rank = std::max<size_t>(x.size(), 1);
  const int64_t start = normal_axis(c, c.int_arg(1), rank);
  const int64_t end = normal_axis(c, c.int_arg(2), rank);
  std::vector<int64_t> shape(x.begin(), x.begin() + std::min<int64_t>(start, x.size()));
  // The axes from start to end, both included, collapse into one: [2,3,4,5] from 1 to 2 gives
  // [2,12,5].
  int64_t merged = 1;
  for (int64_t i = start; i <= end && i < static_cast<int64_t>(x.size()); ++i) {
    merged *= x[i];
  }
  shape.push_back(merged);
  if (end + 1 < static_cast<int64_t>(x.size())) {
    shape.insert(shape.end(), x.begin() + end + 1, x.end());
  }
  reshape_to(c, shape);
}

void transpose_by(NodeContext& c, const std::vector<int64_t>& perm) {
  const std::vector<int64_t> x = c.shape(0);
  std::vector<int64_t> out;
  // perm[i] names the input axis that lands at place i, so its entries must already be
  // non-negative. [2,3,4] by [0,2,1] gives [2,4,3].
  for (int64_t axis : perm) out.push_back(x[axis]);
  c.set_tensor(0, c.emit("Transpose", {c.tensor(0)}, {{"perm", perm}}), out);
}

void permute(NodeContext& c) {
  const size_t rank = c.shape(0).size();
  std::vector<int64_t> perm = c.ints(1);
  if (perm.size() != rank) c.refuse("permutation " + shape_text(perm));
  for (int64_t& axis : perm) axis = normal_axis(c, axis, rank);
  transpose_by(c, perm);
}

void transpose(NodeContext& c) {
  const size_t rank = c.shape(0).size();
  std::vector<int64_t> perm(rank);
  std::iota(perm.begin(), perm.end(), 0);
  // Starts from the identity order and swaps two entries: axes 1 and -1 of a rank 3 tensor give
  // [0,2,1].
  std::swap(perm[normal_axis(c, c.int_arg(1), rank)],
            perm[normal_axis(c, c.int_arg(2), rank)]);
  transpose_by(c, perm);
}

void t(NodeContext& c) {
  // PyTorch's t returns tensors of rank 0 and 1 as they are.
  if (c.shape(0).size() < 2) {
    identity(c);
    return;
  }
  transpose_by(c, {1, 0});
}

void squeeze(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  std::vector<int64_t> shape;
  const std::optional<int64_t> only =
      c.inputs() > 1 ? std::optional(normal_axis(c, c.int_arg(1), x.size()))
                     : std::nullopt;
  for (size_t i = 0; i < x.size(); ++i) {
    // [1,3,1] becomes [3] when no dim is given and [3,1] with dim 0. With dim 1 nothing is
    // dropped, because that size is 3.
    if (x[i] == 1 && (!only || *only == static_cast<int64_t>(i))) continue;
    shape.push_back(x[i]);
  }
  reshape_to(c, shape);
}

void unsqueeze(NodeContext& c) {
  std::vector<int64_t> shape = c.shape(0);
  // The rank is counted one higher because the new axis may also go after the last one: for [2,3],
  // axis -1 maps to 2 and gives [2,3,1].
  const int64_t axis = normal_axis(c, c.int_arg(1), shape.size() + 1);
  shape.insert(shape.begin() + axis, 1);
  reshape_to(c, shape);
}

// cat(tensors, dim)
void cat(NodeContext& c) {
  const Val& list = c.in(0);
  std::vector<const Val*> items;
  for (const Val& item : list.items) items.push_back(&item);
  if (items.empty()) c.refuse("concatenation of no tensors");
  std::vector<std::string> names;
  std::vector<int64_t> out;
  int64_t axis = 0;
  for (const Val* item : items) {
    std::vector<int64_t> shape;
    std::string name;
    // A list may mix tensors computed in the graph with constants; a constant has to be written
    // into the graph before Concat can name it.
    if (item->kind == Val::Kind::kTensor) {
      shape = item->shape;
      name = item->name;
    } else {
      const at::Tensor tensor = item->constant.toTensor();
      shape = tensor.sizes().vec();
      name = c.float_tensor(tensor);
    }
    // An empty out marks the first item, which sets the rank and the axis. It cannot stay empty
    // after that, since normal_axis refuses every axis of a rank 0 tensor. Later items add their
    // size along the axis: [2,3] and [2,5] on axis 1 give [2,8].
    if (out.empty()) {
      out = shape;
      axis = normal_axis(c, c.int_arg(1), shape.size());
    } else {
      if (shape.size() != out.size()) c.refuse("tensors of different ranks");
      out[axis] += shape[axis];
    }
    names.push_back(name);
  }
  c.set_tensor(0, c.emit("Concat", names, {{"axis", axis}}), out);
}

// split into pieces of `sizes` along `dim`; the result is a list.
void split_sizes(NodeContext& c, const std::vector<int64_t>& sizes,
                 int64_t dim) {
  const std::vector<int64_t> x = c.shape(0);
  // One Split node has an output for each piece, and names[i] belongs to sizes[i]. dim must
  // already be non-negative, since it indexes the shape below.
  const std::vector<std::string> names =
      c.emit_n("Split", {c.tensor(0), c.ints_tensor(sizes)}, {{"axis", dim}},
               sizes.size());
  Val list;
  list.kind = Val::Kind::kList;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<int64_t> shape = x;
    shape[dim] = sizes[i];
    list.items.push_back(Val::of_tensor(names[i], shape));
  }
  c.set(0, std::move(list));
}

// chunk(input, chunks, dim)
void chunk(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  const int64_t dim = normal_axis(c, c.int_arg(2), x.size());
  const int64_t chunks = c.int_arg(1);
  if (chunks <= 0) c.refuse("chunk count " + std::to_string(chunks));
  // The piece size is rounded up, as in PyTorch, so there may be fewer pieces than asked for: 7 in
  // 3 chunks gives 3, 3 and 1, while 5 in 4 chunks gives only 2, 2 and 1.
  const int64_t piece = (x[dim] + chunks - 1) / chunks;
  std::vector<int64_t> sizes;
  for (int64_t left = x[dim]; left > 0; left -= piece) {
    sizes.push_back(std::min(piece, left));
  }
  split_sizes(c, sizes, dim);
}

// split(input, split_size or sizes, dim)
void split(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  const int64_t dim = normal_axis(c, c.int_arg(2), x.size());
  // Both split and split_with_sizes map here, so the argument's type decides: a list holds the
  // piece sizes themselves, a number is the size of every piece but perhaps the last.
  if (c.constant(1).isIntList()) {
    split_sizes(c, c.ints(1), dim);
    return;
  }
  const int64_t piece = c.int_arg(1);
  if (piece <= 0) c.refuse("split size " + std::to_string(piece));
  std::vector<int64_t> sizes;
  // Size 10 split by 4 gives 4, 4 and 2; the last piece takes what is left.
  for (int64_t left = x[dim]; left > 0; left -= piece) {
    sizes.push_back(std::min(piece, left));
  }
  split_sizes(c, sizes, dim);
}

// slice(input, dim, start, end, step) on a tensor.
void slice(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  const int64_t dim = normal_axis(c, c.int_arg(1), x.size());
  const int64_t size = x[dim];
  // Follows Python's slicing: a negative index counts from the end, and the result is then clamped
  // to 0..size. For size 10, -3 becomes 7, -20 becomes 0 and a very large end becomes 10. None
  // takes the fallback.
  auto clamp_index = [&](std::optional<int64_t> v, int64_t fallback) {
    if (!v) return fallback;
    int64_t i = *v < 0 ? *v + size : *v;
    return std::clamp<int64_t>(i, 0, size);
  };
  const int64_t start =
      clamp_index(c.is_none(2) ? std::nullopt : std::optional(c.int_arg(2)), 0);
  const int64_t end = clamp_index(
      c.is_none(3) ? std::nullopt : std::optional(c.int_arg(3)), size);
  const int64_t step = c.int_arg(4);
  if (step <= 0) c.refuse("slice step " + std::to_string(step));
  std::vector<int64_t> out = x;
  // Rounds up because a partial last step still yields a position: 1 to 8 by 3 takes 1, 4 and 7,
  // and (7 + 2) / 3 is 3. An end at or before the start gives an empty axis instead of a negative
  // size.
  out[dim] = end > start ? (end - start + step - 1) / step : 0;
  c.set_tensor(0,
               c.emit("Slice", {c.tensor(0), c.ints_tensor({start}),
                                c.ints_tensor({end}), c.ints_tensor({dim}),
                                c.ints_tensor({step})}),
               out);
}

// select(input, dim, index): one position, its axis dropped.
void select(NodeContext& c) {
  std::vector<int64_t> x = c.shape(0);
  const int64_t dim = normal_axis(c, c.int_arg(1), x.size());
  int64_t index = c.int_arg(2);
  // The size is known here, so an index out of range can be refused during conversion. Negative
  // indexes down to -size are valid and are shifted afterwards.
  if (index < -x[dim] || index >= x[dim]) {
    c.refuse("index " + std::to_string(index) + " of an axis of size " +
             std::to_string(x[dim]));
  }
  if (index < 0) index += x[dim];
  // Has to follow the uses of x[dim] above. Gather drops the axis when its index is a scalar, and
  // the recorded shape must match: [4,5,6] at dim 1 gives [4,6].
  x.erase(x.begin() + dim);
  c.set_tensor(0,
               c.emit("Gather", {c.tensor(0), c.int_scalar(index)},
                      {{"axis", dim}}),
               x);
}

// --- reductions and softmax -------------------------------------------

// mean(input, dims, keepdim, dtype)
void mean(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  std::vector<int64_t> axes;
  // With two inputs the call is mean(input, dtype), where input 1 is not a list of axes, so the
  // count is tested before it is read as one.
  if (c.inputs() < 3 || c.is_none(1)) {
    axes.resize(x.size());
    std::iota(axes.begin(), axes.end(), 0);
  } else {
    for (int64_t axis : c.ints(1)) axes.push_back(normal_axis(c, axis, x.size()));
  }
  const bool keep = c.inputs() >= 3 && c.flag(2);
  std::vector<int64_t> out;
  for (size_t i = 0; i < x.size(); ++i) {
    const bool reduced =
        std::find(axes.begin(), axes.end(), static_cast<int64_t>(i)) !=
        axes.end();
    // A reduced axis stays as 1 with keepdim and vanishes otherwise: [2,3,4] over axes 1 and 2
    // gives [2,1,1] or [2].
    if (!reduced) {
      out.push_back(x[i]);
    } else if (keep) {
      out.push_back(1);
    }
  }
  // In opset 17 ReduceMean takes its axes as an attribute, not as an input.
  c.set_tensor(0,
               c.emit("ReduceMean", {c.tensor(0)},
                      {{"axes", axes}, {"keepdims", int64_t{keep}}}),
               out);
}

template <const char* kOp>
void softmax(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  c.set_tensor(0,
               c.emit(kOp, {c.tensor(0)},
                      {{"axis", normal_axis(c, c.int_arg(1), x.size())}}),
               x);
}
constexpr char kSoftmax[] = "Softmax";
constexpr char kLogSoftmax[] = "LogSoftmax";

// --- resizing ---------------------------------------------------------

// upsample_<mode>(input, output_size, [align_corners,] scales...): the
// sizes are worked out here, from the output size or the scale factors.
void upsample(NodeContext& c, const std::string& mode, bool has_align) {
  const std::vector<int64_t> x = c.shape(0);
  if (x.size() < 3) c.refuse("resizing of shape " + shape_text(x));
  const size_t n = x.size() - 2;
  // Input 2 is align_corners only in the linear forms. In the nearest forms the scales sit there,
  // so has_align must be tested before the flag is read; for the same reason the scales are looked
  // up one place later when it is set.
  const bool align = has_align && c.flag(2);
  std::vector<int64_t> size;
  if (!c.is_none(1)) {
    size = spread(c, c.ints(1), n, "output_size");
  } else {
    const size_t k = has_align ? 3 : 2;
    if (c.inputs() <= k || c.is_none(k)) c.refuse("no output size or scale");
    const c10::IValue& scales = c.constant(k);
    std::vector<double> factors;
    if (scales.isDoubleList()) {
      factors = scales.toDoubleVector();
    } else {
      c.refuse("scale factors of type " + scales.tagKind());
    }
    if (factors.size() == 1) factors.assign(n, factors[0]);
    if (factors.size() != n) c.refuse("scale factors for another rank");
    for (size_t i = 0; i < n; ++i) {
      size.push_back(static_cast<int64_t>(
          std::floor(static_cast<double>(x[2 + i]) * factors[i])));
      // Size 8 by 1.5 gives 12 and passes; size 7 by 1.5 gives 10.5, is floored to 10 and is
      // refused.
      if (static_cast<double>(size[i]) !=
          static_cast<double>(x[2 + i]) * factors[i]) {
        // PyTorch then maps positions by the factor, not by the sizes.
        c.refuse("a scale factor that does not give a whole size");
      }
    }
  }
  std::vector<int64_t> out = {x[0], x[1]};
  out.insert(out.end(), size.begin(), size.end());
  std::vector<Attr> attrs = {{"mode", mode}};
  // Asymmetric with floor reads source element floor(i * in / out), which is PyTorch's nearest
  // rule: going from 4 to 8, output 5 maps to 2.5 and takes element 2.
  if (mode == "nearest") {
    attrs.push_back({"coordinate_transformation_mode", std::string("asymmetric")});
    attrs.push_back({"nearest_mode", std::string("floor")});
  } else {
    // PyTorch's linear forms sample at pixel centres unless align_corners pins the end points of
    // both grids together; each case has its own ONNX mode.
    attrs.push_back({"coordinate_transformation_mode",
                     std::string(align ? "align_corners" : "half_pixel")});
  }
  // The sizes are Resize's fourth input and cover all axes, so the unchanged batch and channel
  // sizes are passed along too.
  c.set_tensor(0,
               c.emit("Resize", {c.tensor(0), "", "", c.ints_tensor(out)},
                      attrs),
               out);
}

void upsample_nearest(NodeContext& c) { upsample(c, "nearest", false); }
// ONNX's linear mode works over however many axes are resized, so it also serves the bilinear and
// trilinear forms.
void upsample_linear(NodeContext& c) { upsample(c, "linear", true); }

// --- padding ----------------------------------------------------------

// constant_pad_nd(input, pad, value): pad lists (begin, end) pairs from
// the last axis backwards.
void constant_pad(NodeContext& c) {
  const std::vector<int64_t> x = c.shape(0);
  const std::vector<int64_t> pad = c.ints(1);
  // The entries must form whole pairs, and no more pairs than there are axes; otherwise the
  // unsigned axis computed below would wrap around.
  if (pad.size() % 2 != 0 || pad.size() / 2 > x.size()) {
    c.refuse("padding " + shape_text(pad) + " for shape " + shape_text(x));
  }
  std::vector<int64_t> pads(2 * x.size(), 0);
  std::vector<int64_t> out = x;
  for (size_t i = 0; i < pad.size() / 2; ++i) {
    const size_t axis = x.size() - 1 - i;
    // For shape [1,3,8,8] and pad [1,2,3,4], the last axis gets 1 before and 2 after, and the one
    // ahead of it 3 and 4. That makes pads [0,0,3,1,0,0,4,2] and out [1,3,15,11].
    pads[axis] = pad[2 * i];
    pads[x.size() + axis] = pad[2 * i + 1];
    out[axis] += pad[2 * i] + pad[2 * i + 1];
  }
  const double value = c.inputs() > 2 && !c.is_none(2) ? c.number(2) : 0.0;
  c.set_tensor(0,
               c.emit("Pad", {c.tensor(0), c.ints_tensor(pads),
                              c.float_scalar(value)}),
               out);
}

}  // namespace

// Maps an axis in -rank..rank-1 to 0..rank-1, as PyTorch counts: -1 of rank 4 is 3. For rank 0
// every axis is refused. Callers index shapes with the result directly, so this check is what
// keeps them within bounds, and it relies on refuse not returning.
int64_t normal_axis(const NodeContext& c, int64_t axis, size_t rank) {
  const int64_t r = static_cast<int64_t>(rank);
  if (axis < -r || axis >= r) {
    c.refuse("axis " + std::to_string(axis) + " of a tensor of rank " +
             std::to_string(rank));
  }
  return axis < 0 ? axis + r : axis;
}

// The keys carry no overload name, so overloads of an operator share one mapper, which tells them
// apart by the number or type of the inputs, as mean and split do. The table is built on the first
// call and never freed, so it stays usable while other statics are destroyed at exit.
const std::unordered_map<std::string, OpMapper>& op_mappers() {
  static const auto* const table = new std::unordered_map<std::string, OpMapper>{
      {"aten::_convolution", underscore_convolution},
      {"aten::_convolution_mode", conv_nd},
      {"aten::conv1d", conv_nd},
      {"aten::conv2d", conv_nd},
      {"aten::conv3d", conv_nd},
      {"aten::conv_transpose1d", conv_transpose_nd},
      {"aten::conv_transpose2d", conv_transpose_nd},
      {"aten::conv_transpose3d", conv_transpose_nd},
      {"aten::linear", linear},
      {"aten::addmm", addmm},
      {"aten::matmul", matmul},
      {"aten::mm", matmul},
      {"aten::bmm", matmul},
      {"aten::batch_norm", batch_norm},
      {"aten::layer_norm", layer_norm},
      {"aten::max_pool1d", max_pool},
      {"aten::max_pool2d", max_pool},
      {"aten::max_pool3d", max_pool},
      {"aten::avg_pool1d", avg_pool},
      {"aten::avg_pool2d", avg_pool},
      {"aten::avg_pool3d", avg_pool},
      {"aten::adaptive_avg_pool1d", adaptive_avg_pool},
      {"aten::adaptive_avg_pool2d", adaptive_avg_pool},
      {"aten::adaptive_avg_pool3d", adaptive_avg_pool},
      {"aten::relu", unary<kRelu>},
      {"aten::relu6", relu6},
      {"aten::hardtanh", hardtanh},
      {"aten::clamp", clamp},
      {"aten::sigmoid", unary<kSigmoid>},
      {"aten::hardsigmoid", hardsigmoid},
      {"aten::hardswish", unary<kHardSwish>},
      {"aten::silu", silu},
      {"aten::gelu", gelu},
      {"aten::tanh", unary<kTanh>},
      {"aten::leaky_relu", leaky_relu},
      {"aten::exp", unary<kExp>},
      {"aten::sqrt", unary<kSqrt>},
      {"aten::neg", unary<kNeg>},
      {"aten::abs", unary<kAbs>},
      {"aten::erf", unary<kErf>},
      {"aten::add", add},
      {"aten::sub", sub},
      {"aten::rsub", rsub},
      {"aten::mul", mul},
      {"aten::div", div},
      {"aten::pow", pow},
      {"aten::cat", cat},
      {"aten::concat", cat},
      {"aten::chunk", chunk},
      {"aten::split", split},
      {"aten::split_with_sizes", split},
      {"aten::slice", slice},
      {"aten::select", select},
      {"aten::size", size},
      {"aten::dim", dim},
      {"aten::numel", numel},
      {"aten::flatten", flatten},
      {"aten::view", view},
      {"aten::reshape", view},
      {"aten::permute", permute},
      {"aten::transpose", transpose},
      {"aten::t", t},
      {"aten::squeeze", squeeze},
      {"aten::unsqueeze", unsqueeze},
      {"aten::contiguous", identity},
      {"aten::detach", identity},
      {"aten::clone", identity},
      {"aten::dropout", dropout},
      {"aten::feature_dropout", dropout},
      {"aten::alpha_dropout", dropout},
      {"aten::mean", mean},
      {"aten::softmax", softmax<kSoftmax>},
      {"aten::log_softmax", softmax<kLogSoftmax>},
      {"aten::upsample_nearest1d", upsample_nearest},
      {"aten::upsample_nearest2d", upsample_nearest},
      {"aten::upsample_nearest3d", upsample_nearest},
      {"aten::upsample_linear1d", upsample_linear},
      {"aten::upsample_bilinear2d", upsample_linear},
      {"aten::upsample_trilinear3d", upsample_linear},
      {"aten::constant_pad_nd", constant_pad},
  };
  return *table;
}

}  // namespace zorv::importers::torch_internal
