// Signal operators: the Hann, Hamming and Blackman windows, DFT, STFT and
// MelWeightMatrix.
//
// Complex values travel as a trailing axis of 2 (real, imaginary); a real
// signal has a trailing axis of 1. Transforms are computed in double
// precision from a table of twiddle factors, so results agree with a
// double-precision FFT to rounding. A onesided transform keeps bins
// 0 .. n/2 of the full one. The inverse transform divides by its length.
//
// MelWeightMatrix spaces num_mel_bins + 2 edges over the mel range in
// steps of (high - low) / (num_mel_bins + 2) and maps each edge to
// spectrogram bin floor((dft_length + 1) · hertz / sample_rate); each
// triangle rises from its left edge to 1 at its centre and falls to its
// right edge. Rows past the onesided spectrum are left out.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/onnx_import.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

// Calls f(T{}) for the element type `dtype` of a generated output.
template <typename F>
void on_output_type(const Node& node, DType dtype, F&& f) {
  // The argument passed to `f` matters only for its type, which the callback recovers with
  // decltype. A type without a case here ends in the error below.
  switch (dtype) {
    case DType::kFloat32: return f(float{});
    case DType::kFloat64: return f(double{});
    case DType::kInt8: return f(int8_t{});
    case DType::kInt16: return f(int16_t{});
    case DType::kInt32: return f(int32_t{});
    case DType::kInt64: return f(int64_t{});
    case DType::kUInt8: return f(uint8_t{});
    case DType::kUInt16: return f(uint16_t{});
    case DType::kUInt32: return f(uint32_t{});
    case DType::kUInt64: return f(uint64_t{});
    default:
      fail(node, "output element type " + std::string(dtype_name(dtype)) +
                     " is not supported");
  }
}

// The element type output_datatype names, or nothing.
std::optional<DType> output_datatype(const Node& node) {
  // A node without the attribute gets type number 1, float32.
  const std::optional<DType> d = dtype_of_onnx(
      static_cast<int>(node.i("output_datatype", 1)));
  // Unknown type numbers and bool both come back as nothing, so callers have one condition to
  // test.
  if (!d || *d == DType::kBool) return std::nullopt;
  return d;
}

// Used as the registry check of the window and MelWeightMatrix entries: returns the reason for
// refusing the node, or an empty text when the output type can be resolved.
std::string check_output_datatype(const Node& node, const Graph&) {
  if (!output_datatype(node)) {
    return "output_datatype " + std::to_string(node.i("output_datatype", 1)) +
           " is not supported";
  }
  return "";
}

// Writes `values` to output 0 as output_datatype, truncating toward zero
// for the integer types (every value lies in [-1, 1], so each fits).
void write_generated(KernelContext& ctx, const std::vector<double>& values,
                     const Shape& shape) {
  const Node& node = ctx.node();
  // Resolved again at run time, so the dereference below does not depend on the check having run
  // first.
  const std::optional<DType> dtype = output_datatype(node);
  if (!dtype) {
    fail(node, "output_datatype " +
                   std::to_string(node.i("output_datatype", 1)) +
                   " is not supported");
  }
  Tensor& y = ctx.output(0, *dtype, shape);
  on_output_type(node, *dtype, [&](auto zero) {
    using T = decltype(zero);
    T* p = y.as<T>();
    // `values` must hold one entry per element of `shape`, in row-major order. The cast drops the
    // fraction, so a rounding residue around zero, as 0.42 - 0.5 + 0.08 may leave, becomes 0 for
    // unsigned types as well.
    for (size_t k = 0; k < values.size(); ++k) p[k] = static_cast<T>(values[k]);
  });
}

// ---- Windows ----

// A generalised cosine window a0 - a1 cos(2πn/N) + a2 cos(4πn/N), with
// N = size (periodic) or size - 1 (symmetric).
template <int kA0Num, int kA0Den, int kA1Num, int kA1Den, int kA2Num,
          int kA2Den>
void cosine_window(KernelContext& ctx) {
  // Each window is one instantiation of this template. Coefficients come as integer numerators and
  // denominators and are divided in double, so 25/46 is as close as a double can get.
  const Node& node = ctx.node();
  const int64_t size = int_scalar(node, *ctx.input(0), "size");
  if (size < 0) fail(node, "size " + std::to_string(size) + " is negative");
  const bool periodic = node.i("periodic", 1) != 0;
  const double a0 = double{kA0Num} / kA0Den, a1 = double{kA1Num} / kA1Den;
  const double a2 = double{kA2Num} / kA2Den;
  // For size 10 this is 10 when periodic and 9 when symmetric. Only the symmetric form brings the
  // last element back to the value of the first.
  const double period = static_cast<double>(periodic ? size : size - 1);
  std::vector<double> w(static_cast<size_t>(size));
  for (int64_t n = 0; n < size; ++n) {
    // A symmetric window of one element is the window's peak.
    const double phase =
        period > 0 ? 2 * std::numbers::pi * static_cast<double>(n) / period
                   : std::numbers::pi;
    // At phase π the two cosines are -1 and 1, so the sum is a0 + a1 + a2, which is 1 for the
    // three registered windows. With size 0 the loop does not run and the output is empty.
    w[n] = a0 - a1 * std::cos(phase) + a2 * std::cos(2 * phase);
  }
  write_generated(ctx, w, {size});
}

// ---- DFT ----

// Transforms of one length: the twiddle factors e^(∓2πik/n).
class Transform {
 public:
  // Needs n > 0, which both callers check before construction. One full turn of n entries is
  // enough, because the factor for j·k depends only on j·k modulo n.
  Transform(int64_t n, bool inverse) : n_(n), inverse_(inverse) {
    cos_.resize(static_cast<size_t>(n));
    sin_.resize(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) {
      const double a = 2 * std::numbers::pi * static_cast<double>(k) /
                       static_cast<double>(n);
      cos_[k] = std::cos(a);
      // The direction lives in the sign of the sine alone, so run uses the same products for
      // forward and inverse transforms.
      sin_[k] = inverse ? std::sin(a) : -std::sin(a);
    }
  }

  // Bins 0 .. bins - 1 of the transform of (re, im) (im null for a real
  // signal) into out_re and out_im.
  void run(const double* re, const double* im, int64_t bins, double* out_re,
           double* out_im) const {
    // Sums each bin directly, at a cost of bins · n steps, so any length works and not just powers
    // of two. `re` and `im` must hold n values and the outputs `bins` values, with bins at most n.
    // Nothing in the object changes, so one Transform serves many runs.
    for (int64_t k = 0; k < bins; ++k) {
      double sr = 0, si = 0;
      int64_t t = 0;  // j·k modulo n
      for (int64_t j = 0; j < n_; ++j) {
        const double c = cos_[t], s = sin_[t];
        // A real signal has no imaginary products to add, which halves the multiplications.
        if (im == nullptr) {
          sr += re[j] * c;
          si += re[j] * s;
        } else {
          sr += re[j] * c - im[j] * s;
          si += re[j] * s + im[j] * c;
        }
        t += k;
        // Stepping by k replaces multiplying j by k, and the wrap keeps t a valid table index. For
        // n = 8 and k = 3 it runs 0, 3, 6, 1, 4, 7, 2, 5.
        if (t >= n_) t %= n_;
      }
      // Only the inverse is scaled, so a forward transform followed by an inverse one gives back
      // the signal up to rounding.
      if (inverse_) {
        sr /= static_cast<double>(n_);
        si /= static_cast<double>(n_);
      }
      out_re[k] = sr;
      out_im[k] = si;
    }
  }

 private:
  int64_t n_;
  bool inverse_;
  std::vector<double> cos_, sin_;
};

const Tensor& signal_input(const Node& node, const Tensor& x,
                           size_t min_rank) {
  // The rank is tested first so that back() is not called on an empty shape; this relies on
  // min_rank being at least 1. The tensor itself is returned, which lets callers wrap the check
  // around the input.
  if (x.rank() < min_rank || (x.shape.back() != 1 && x.shape.back() != 2)) {
    fail(node, "input of shape " + shape_text(x.shape) +
                   " does not end in an axis of 1 (real) or 2 (complex)");
  }
  return x;
}

template <typename T>
void dft_typed(KernelContext& ctx) {
  // Visits each line of the input along `axis`, gathers it into double buffers, transforms it and
  // scatters the bins to the output. T is the element type of both tensors and matters only when
  // reading and writing them.
  const Node& node = ctx.node();
  const Tensor& x = signal_input(node, *ctx.input(0), 3);
  const int64_t rank = static_cast<int64_t>(x.rank());
  // Axes count over the whole input, but the last one holds the
  // components and cannot be transformed.
  const int64_t axis = normalize_axis(node, node.i("axis", 1), rank);
  if (axis == rank - 1) {
    fail(node, "axis " + std::to_string(node.i("axis", 1)) +
                   " names the real/imaginary axis of input of shape " +
                   shape_text(x.shape));
  }
  const int64_t given = x.shape[axis];
  // The length defaults to the axis itself; a dft_length input overrides it and so pads or cuts
  // the signal.
  int64_t n = given;
  if (const Tensor* t = ctx.input(1)) n = int_scalar(node, *t, "dft_length");
  // Also catches an axis of length 0 when no dft_length is given.
  if (n <= 0) {
    fail(node, "transform length " + std::to_string(n) + " is not positive");
  }
  const bool inverse = node.i("inverse", 0) != 0;
  const bool onesided = node.i("onesided", 0) != 0;
  // The middle bin of an even length is kept: n = 8 gives 5 bins, and so does n = 9.
  const int64_t bins = onesided ? n / 2 + 1 : n;
  const bool complex = x.shape.back() == 2;
  Shape out_shape = x.shape;
  out_shape[axis] = bins;
  out_shape.back() = 2;
  Tensor& y = ctx.output(0, x.dtype, out_shape);
  const T* px = x.as<T>();
  T* py = y.as<T>();

  // `outer` counts the positions before the axis and `inner` those between it and the component
  // axis. Input [2, 6, 5, 2] with axis 1 has outer 2 and inner 5, so neighbours along the axis lie
  // 5 · 2 = 10 values apart.
  int64_t outer = 1, inner = 1;
  for (int64_t a = 0; a < axis; ++a) outer *= x.shape[a];
  for (int64_t a = axis + 1; a < rank - 1; ++a) inner *= x.shape[a];
  const int64_t parts = x.shape.back();
  const Transform transform(n, inverse);
  std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
  std::vector<double> out_re(static_cast<size_t>(bins)),
      out_im(static_cast<size_t>(bins));
  // A longer transform sees zeros after the signal and a shorter one ignores its tail: on an axis
  // of 5, length 8 reads 5 values and leaves 3 zeros, length 3 reads only 3.
  const int64_t used = std::min(n, given);
  for (int64_t o = 0; o < outer; ++o) {
    for (int64_t i = 0; i < inner; ++i) {
      std::fill(re.begin(), re.end(), 0.0);
      std::fill(im.begin(), im.end(), 0.0);
      for (int64_t j = 0; j < used; ++j) {
        const T* v = px + ((o * given + j) * inner + i) * parts;
        re[j] = static_cast<double>(v[0]);
        if (complex) im[j] = static_cast<double>(v[1]);
      }
      transform.run(re.data(), complex ? im.data() : nullptr, bins,
                    out_re.data(), out_im.data());
      for (int64_t k = 0; k < bins; ++k) {
        // Same layout as the input, with `bins` in place of `given` and always two components,
        // even for a real signal.
        T* v = py + ((o * bins + k) * inner + i) * 2;
        v[0] = static_cast<T>(out_re[k]);
        v[1] = static_cast<T>(out_im[k]);
      }
    }
  }
}

// The element type of input 0 picks the instantiation; anything but float64 is read and written as
// float.
void dft(KernelContext& ctx) {
  if (ctx.input(0)->dtype == DType::kFloat64) return dft_typed<double>(ctx);
  dft_typed<float>(ctx);
}

// In dft_typed, onesided merely shortens the output. No step there rebuilds the omitted half of a
// spectrum, which an inverse from a onesided input would need, so the combination is refused up
// front.
std::string check_dft(const Node& node, const Graph&) {
  if (node.i("inverse", 0) != 0 && node.i("onesided", 0) != 0) {
    return "an inverse onesided transform is not supported";
  }
  return "";
}

// ---- STFT ----

template <typename T>
void stft_typed(KernelContext& ctx) {
  // Cuts each signal of the batch into frames `step` samples apart, multiplies each by the window
  // and transforms it. Input [batch, samples, 1 or 2] becomes output [batch, frames, bins, 2].
  const Node& node = ctx.node();
  const Tensor& x = signal_input(node, *ctx.input(0), 3);
  // signal_input only sets a lower bound on the rank, so higher ranks are refused here.
  if (x.rank() != 3) {
    fail(node, "signal of shape " + shape_text(x.shape) + " is not 3-D");
  }
  const int64_t step = int_scalar(node, *ctx.input(1), "frame_step");
  if (step <= 0) {
    fail(node, "frame_step " + std::to_string(step) + " is not positive");
  }
  const Tensor* window = ctx.input(2);
  // The window is read through a pointer to T below, so its element type must equal the signal's.
  if (window != nullptr &&
      (window->rank() != 1 || window->dtype != x.dtype)) {
    fail(node, "window of shape " + shape_text(window->shape) + " and " +
                   std::string(dtype_name(window->dtype)) +
                   " is not a 1-D " + std::string(dtype_name(x.dtype)) +
                   " tensor");
  }
  // The frame length comes from the window or from frame_length. When both are given they must
  // agree, because the window is indexed up to n.
  int64_t n = window != nullptr ? window->shape[0] : 0;
  if (const Tensor* t = ctx.input(3)) {
    n = int_scalar(node, *t, "frame_length");
    if (window != nullptr && n != window->shape[0]) {
      fail(node, "frame_length " + std::to_string(n) +
                     " differs from the window's length " +
                     std::to_string(window->shape[0]));
    }
  } else if (window == nullptr) {
    fail(node, "neither a window nor frame_length is given");
  }
  const int64_t length = x.shape[1];
  // Frames are never padded. A length that fits also keeps the subtraction below from going
  // negative, so there is at least one frame.
  if (n <= 0 || n > length) {
    fail(node, "frame length " + std::to_string(n) +
                   " does not fit a signal of " + std::to_string(length));
  }
  // Samples that do not fill a last frame are left unused: 23 samples with length 6 and step 7
  // give 17 / 7 + 1 = 3 frames, starting at 0, 7 and 14, and the last three samples are not read.
  const int64_t frames = (length - n) / step + 1;
  // The default is 1 here but 0 for DFT. It applies to complex signals too, whose upper bins are
  // then cut although they are not mirror images of the lower ones.
  const bool onesided = node.i("onesided", 1) != 0;
  const int64_t bins = onesided ? n / 2 + 1 : n;
  const bool complex = x.shape[2] == 2;
  const int64_t batches = x.shape[0], parts = x.shape[2];
  Tensor& y = ctx.output(0, x.dtype, {batches, frames, bins, 2});
  const T* px = x.as<T>();
  const T* pw = window != nullptr ? window->as<T>() : nullptr;
  T* py = y.as<T>();
  // Built once, since all frames of all batches share one length.
  const Transform transform(n, false);
  std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
  std::vector<double> out_re(static_cast<size_t>(bins)),
      out_im(static_cast<size_t>(bins));
  for (int64_t b = 0; b < batches; ++b) {
    for (int64_t f = 0; f < frames; ++f) {
      const T* frame = px + (b * length + f * step) * parts;
      for (int64_t j = 0; j < n; ++j) {
        const double w = pw != nullptr ? static_cast<double>(pw[j]) : 1.0;
        re[j] = static_cast<double>(frame[j * parts]) * w;
        // The window is real, so it scales both components alike.
        im[j] = complex ? static_cast<double>(frame[j * parts + 1]) * w : 0;
      }
      transform.run(re.data(), complex ? im.data() : nullptr, bins,
                    out_re.data(), out_im.data());
      T* out = py + ((b * frames + f) * bins) * 2;
      for (int64_t k = 0; k < bins; ++k) {
        out[2 * k] = static_cast<T>(out_re[k]);
        out[2 * k + 1] = static_cast<T>(out_im[k]);
      }
    }
  }
}

void stft(KernelContext& ctx) {
  if (ctx.input(0)->dtype == DType::kFloat64) return stft_typed<double>(ctx);
  stft_typed<float>(ctx);
}

// ---- MelWeightMatrix ----

// Python's a // b for doubles.
double floor_divide(double a, double b) {
  // fmod's remainder has the sign of a, so the quotient built from it is truncated toward zero and
  // has to go down by one when the signs differ: for -7 and 2 the remainder is -1, the quotient -3
  // and the result -4.
  const double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0 && (b < 0) != (mod < 0)) div -= 1;
  double whole = std::floor(div);
  // The quotient should be whole, but rounding can leave it just under an integer, where floor
  // alone would come out one too low.
  if (div - whole > 0.5) whole += 1;
  return whole;
}

// Hertz to mel, 2595 · log10(1 + hertz / 700), evaluated in F and only then widened, so a float
// edge carries float rounding. 700 Hz gives 2595 · log10(2), about 781.2.
template <typename F>
double edge_mel(F hertz) {
  return static_cast<double>(F(2595) * std::log10(F(1) + hertz / F(700)));
}

// Works in a fixed order: edge frequencies to mel, evenly spaced mel edges back to hertz and on to
// bins, then one triangle per column from three neighbouring bins.
void mel_weight_matrix(KernelContext& ctx) {
  const Node& node = ctx.node();
  const int64_t mels = int_scalar(node, *ctx.input(0), "num_mel_bins");
  const int64_t dft_length = int_scalar(node, *ctx.input(1), "dft_length");
  const int64_t rate = int_scalar(node, *ctx.input(2), "sample_rate");
  if (mels <= 0 || dft_length <= 0 || rate <= 0) {
    fail(node, "num_mel_bins " + std::to_string(mels) + ", dft_length " +
                   std::to_string(dft_length) + " and sample_rate " +
                   std::to_string(rate) + " must be positive");
  }
  const Tensor& lower = *ctx.input(3);
  const Tensor& upper = *ctx.input(4);
  double low_mel = 0, high_mel = 0, step = 0;
  const double edges = static_cast<double>(mels + 2);
  // The edges' mel values are computed in the inputs' precision.
  for (const Tensor* t : {&lower, &upper}) {
    // Tests the element count and not the rank, so a tensor of shape [1] passes as well as a true
    // scalar.
    if (t->size() != 1 ||
        (t->dtype != DType::kFloat32 && t->dtype != DType::kFloat64)) {
      fail(node, std::string(t == &lower ? "lower" : "upper") +
                     "_edge_hertz of shape " + shape_text(t->shape) + " and " +
                     std::string(dtype_name(t->dtype)) +
                     " is not a float32 or float64 scalar");
    }
  }
  // The type of the lower edge decides the precision of the step. With a float32 lower edge a
  // float64 upper edge is converted in double and then narrowed; with a float64 lower edge a
  // float32 upper one is widened after conversion.
  if (lower.dtype == DType::kFloat32) {
    const float lo = edge_mel(*lower.as<float>());
    const float hi = upper.dtype == DType::kFloat32
                         ? static_cast<float>(edge_mel(*upper.as<float>()))
                         : static_cast<float>(edge_mel(*upper.as<double>()));
    low_mel = lo;
    high_mel = hi;
    // Dividing by the number of edges, not of gaps, leaves the last edge one step short of
    // high_mel: with 8 mel bins there are 10 edges, and the last lies at 9/10 of the range.
    step = static_cast<double>((hi - lo) / static_cast<float>(edges));
  } else {
    low_mel = edge_mel(*lower.as<double>());
    high_mel = upper.dtype == DType::kFloat64
                   ? edge_mel(*upper.as<double>())
                   : static_cast<double>(edge_mel(*upper.as<float>()));
    step = (high_mel - low_mel) / edges;
  }
  const int64_t rows = dft_length / 2 + 1;
  std::vector<int64_t> bin(static_cast<size_t>(mels + 2));
  for (int64_t e = 0; e < mels + 2; ++e) {
    const double mel = static_cast<double>(e) * step + low_mel;
    // The inverse of edge_mel.
    const double hertz = 700 * (std::pow(10.0, mel / 2595) - 1);
    const double b = floor_divide(static_cast<double>(dft_length + 1) * hertz,
                                  static_cast<double>(rate));
    // Written as a negated comparison so that NaN fails too, as an edge at or below -700 Hz can
    // produce. The bound also keeps the cast to int64_t defined.
    if (!(std::fabs(b) < 1e15)) {
      fail(node, "mel edge " + std::to_string(e) + " at " +
                     std::to_string(hertz) + " Hz falls outside any spectrum");
    }
    bin[e] = static_cast<int64_t>(b);
  }
  std::vector<double> w(static_cast<size_t>(rows * mels), 0.0);
  // Dropping rows outside the spectrum here lets the loops below run over whole triangles without
  // clipping, including bins below 0.
  const auto set = [&](int64_t row, int64_t m, double v) {
    if (row >= 0 && row < rows) w[row * mels + m] = v;
  };
  for (int64_t m = 0; m < mels; ++m) {
    const int64_t left = bin[m], centre = bin[m + 1], right = bin[m + 2];
    // When two edges fall into the same bin there is no rising side, and dividing by its width
    // would be a division by zero; the centre just gets its peak of 1.
    if (centre == left) {
      set(centre, m, 1);
    } else {
      for (int64_t j = left; j <= centre; ++j) {
        set(j, m, static_cast<double>(j - left) /
                      static_cast<double>(centre - left));
      }
    }
    // Starts at the centre again and writes the same 1 there. Bins 2, 4 and 7 give 0, 1/2, 1 on
    // the way up and 1, 2/3, 1/3 on the way down, with row 7 left at 0. If right equals centre the
    // loop does not run, so that width is not divided by either.
    for (int64_t j = centre; j < right; ++j) {
      set(j, m, static_cast<double>(right - j) /
                    static_cast<double>(right - centre));
    }
  }
  write_generated(ctx, w, {rows, mels});
}

}  // namespace

// The windows differ only in their template arguments; Hann and Hamming pass 0/1 as the last pair,
// which removes the second cosine. A new cosine window needs an entry here and no new kernel.
void register_signal(Registry& r) {
  const std::vector<DType> kSizeTypes = {DType::kInt32, DType::kInt64};
  r.add({.domain = "", .op = "HannWindow", .since = 17, .until = kLatestOpset,
         .types = kSizeTypes, .check = check_output_datatype,
         .reference = cosine_window<1, 2, 1, 2, 0, 1>});
  r.add({.domain = "", .op = "HammingWindow", .since = 17,
         .until = kLatestOpset, .types = kSizeTypes,
         .check = check_output_datatype,
         .reference = cosine_window<25, 46, 21, 46, 0, 1>});
  r.add({.domain = "", .op = "BlackmanWindow", .since = 17,
         .until = kLatestOpset, .types = kSizeTypes,
         .check = check_output_datatype,
         .reference = cosine_window<42, 100, 1, 2, 8, 100>});
  // Ends at 19 because from opset 20 on DFT takes its axis as an input, while dft_typed reads the
  // attribute.
  r.add({.domain = "", .op = "DFT", .since = 17, .until = 19,
         .types = kFloatTypes, .check = check_dft, .reference = dft});
  r.add({.domain = "", .op = "STFT", .since = 17, .until = kLatestOpset,
         .types = kFloatTypes, .reference = stft});
  r.add({.domain = "", .op = "MelWeightMatrix", .since = 17,
         .until = kLatestOpset, .types = kSizeTypes,
         .check = check_output_datatype, .reference = mel_weight_matrix});
}

}  // namespace zorv::engine::ops
