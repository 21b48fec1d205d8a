// The exact int16 convolution of channel-last 8-bit data by int8 weights
// of any range, for processors whose oneDNN int8 products could saturate
// (qparams.h). The input is widened once per run into int16 values less
// their zero point, with the padding written as zeros around it, so that
// every tap of every output pixel is a plain offset (no im2col). Weights
// are packed once into blocks of 16 output channels, pairs of input
// channels interleaved, so that vpmaddwd multiplies a broadcast pair of
// inputs by 8 output channels' pairs of weights and adds each pair in
// int32: 255 · 127 · 2 fits, so every sum is the reference kernel's
// (sums wrap modulo 2^32 alike). Six output pixels by 16 channels stay in
// registers over all taps and channels; the requantisation is the
// reference kernel's, eight channels at a time.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "engine/dnnl/context.h"
#include "engine/dnnl/qparams.h"
#include "engine/dnnl/requantise_avx2.h"

namespace zorv::engine::dnnl {

namespace {

constexpr int64_t kBlock = 16;  // output channels per packed block
constexpr int kPixels = 6;      // output pixels per register block

class ExactConvKernel : public FastKernel, public CopiesConstants {
 public:
  explicit ExactConvKernel(ExactConv c) : c_(std::move(c)) {
    const int64_t m = c_.out[1], group = c_.group;
    mg_ = m / group;
    cg_ = c_.in[1] / group;
    cg2_ = (cg_ + 1) / 2 * 2;
    blocks_ = (mg_ + kBlock - 1) / kBlock;
    taps_ = c_.window.kernel[0] * c_.window.kernel[1];
    // Packed [group][block][tap][cg2 / 2][16][2], zeros past mg and cg.
    const int64_t block_size = taps_ * cg2_ * kBlock;
    weights_.assign(static_cast<size_t>(group * blocks_ * block_size), 0);
    for (int64_t g = 0; g < group; ++g) {
      for (int64_t o = 0; o < mg_; ++o) {
        const int64_t b = o / kBlock, j = o % kBlock;
        for (int64_t ch = 0; ch < cg_; ++ch) {
          for (int64_t t = 0; t < taps_; ++t) {
            const int8_t v = c_.weights[((g * mg_ + o) * cg_ + ch) * taps_ + t];
            weights_[(g * blocks_ + b) * block_size +
                     ((t * (cg2_ / 2) + ch / 2) * kBlock + j) * 2 + ch % 2] = v;
          }
        }
      }
    }
    c_.weights.clear();
    const ops::Window& w = c_.window;
    for (int k = 0; k < 2; ++k) {
      padded_[k] = std::max(c_.in[2 + k] + w.pad_begin[k],
                            (c_.out[2 + k] - 1) * w.strides[k] +
                                (w.kernel[k] - 1) * w.dilations[k] + 1);
    }
    for (int64_t t = 0; t < taps_; ++t) {
      const int64_t r = t / w.kernel[1], col = t % w.kernel[1];
      taps_at_.push_back(
          (r * w.dilations[0] * padded_[1] + col * w.dilations[1]) * group *
          cg2_);
    }
    scales_.assign(static_cast<size_t>(group * blocks_ * kBlock), 0.0f);
    bias_.assign(scales_.size(), 0);
    for (int64_t g = 0; g < group; ++g) {
      for (int64_t o = 0; o < mg_; ++o) {
        const int64_t from = g * mg_ + o, to = g * blocks_ * kBlock + o;
        scales_[to] = c_.scales[c_.scales.size() == 1 ? 0 : from];
        if (!c_.bias.empty()) bias_[to] = c_.bias[from];
      }
    }
    if (c_.out_type == DType::kInt8) {
      lo_ = -128;
      hi_ = 127;
    }
  }

  void run(KernelContext& ctx) const override {
    const Tensor& x = prepared_input(ctx, 0, c_.in);
    Tensor& y = ctx.output(0, c_.out_type, c_.out);
    const std::vector<int16_t> wide = widened(x);
    const int64_t n = c_.out[0], plane = c_.out[2] * c_.out[3];
    const int64_t steps = (plane + kPixels - 1) / kPixels;
    uint8_t* out = static_cast<uint8_t*>(y.data);
    const int threads = ctx.threads();
#pragma omp parallel for collapse(2) num_threads(threads) \
    schedule(static) if (threads > 1)
    for (int64_t b = 0; b < n; ++b) {
      for (int64_t s = 0; s < steps; ++s) {
        const int64_t p0 = s * kPixels;
        const int count =
            static_cast<int>(std::min<int64_t>(kPixels, plane - p0));
        pixels(wide.data(), b, p0, count, out);
      }
    }
  }

  bool copied(size_t input) const override { return input != 0; }

 private:
  // x less its zero point, [N][padded H][padded W][group][cg2], zeros in
  // the padding and the channel added to make cg even.
  std::vector<int16_t> widened(const Tensor& x) const {
    const int64_t n = c_.in[0], h = c_.in[2], w = c_.in[3];
    const int64_t cs = c_.group * cg2_;
    std::vector<int16_t> out(
        static_cast<size_t>(n * padded_[0] * padded_[1] * cs), 0);
    const bool u8 = c_.in_type == DType::kUInt8;
    const uint8_t* xu = static_cast<const uint8_t*>(x.data);
    const int8_t* xs = static_cast<const int8_t*>(x.data);
    for (int64_t b = 0; b < n; ++b) {
      for (int64_t r = 0; r < h; ++r) {
        for (int64_t col = 0; col < w; ++col) {
          const int64_t from = ((b * h + r) * w + col) * c_.in[1];
          int16_t* to =
              out.data() +
              ((b * padded_[0] + r + c_.window.pad_begin[0]) * padded_[1] +
               col + c_.window.pad_begin[1]) *
                  cs;
          for (int64_t g = 0; g < c_.group; ++g) {
            for (int64_t ch = 0; ch < cg_; ++ch) {
              const int64_t i = from + g * cg_ + ch;
              const int32_t v = u8 ? int32_t{xu[i]} : int32_t{xs[i]};
              to[g * cg2_ + ch] = static_cast<int16_t>(v - c_.x_zero);
            }
          }
        }
      }
    }
    return out;
  }

  // Output pixels p0 .. p0 + count - 1 of image b, every channel, as bytes
  // (an int8 output's bytes are its values' two's complement).
  void pixels(const int16_t* wide, int64_t b, int64_t p0, int count,
              uint8_t* y) const {
    const ops::Window& w = c_.window;
    const int64_t ow = c_.out[3], m = c_.out[1];
    const int64_t cs = c_.group * cg2_;
    // Where each pixel's window starts; the last pixel stands in for those
    // past the end.
    const int16_t* at[kPixels];
    for (int p = 0; p < kPixels; ++p) {
      const int64_t q = p0 + std::min(p, count - 1);
      at[p] = wide + ((b * padded_[0] + q / ow * w.strides[0]) * padded_[1] +
                      q % ow * w.strides[1]) *
                         cs;
    }
    uint8_t* out = y + (b * c_.out[2] * ow + p0) * m;
    for (int64_t g = 0; g < c_.group; ++g) {
      for (int64_t blk = 0; blk < blocks_; ++blk) {
        const int64_t first = g * blocks_ + blk;
        block(at, g * cg2_, first, count, std::min(kBlock, mg_ - blk * kBlock),
              out + g * mg_ + blk * kBlock);
      }
    }
  }

  // Packed block `first` of 16 output channels for kPixels pixels (windows
  // at at[p] + offset), requantised, `channels` of them written for the
  // first `count` pixels from `out`, pixels m bytes apart.
  __attribute__((target("avx2"))) void block(const int16_t* const* at,
                                             int64_t offset, int64_t first,
                                             int count, int64_t channels,
                                             uint8_t* out) const {
    __m256i acc[kPixels][2];
    for (int p = 0; p < kPixels; ++p) {
      acc[p][0] = _mm256_setzero_si256();
      acc[p][1] = _mm256_setzero_si256();
    }
    const int64_t pairs = cg2_ / 2;
    const int16_t* wb = weights_.data() + first * taps_ * cg2_ * kBlock;
    for (int64_t t = 0; t < taps_; ++t) {
      const int16_t* src[kPixels];
      for (int p = 0; p < kPixels; ++p) src[p] = at[p] + offset + taps_at_[t];
      for (int64_t c = 0; c < pairs; ++c) {
        const __m256i w0 = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(wb + c * 2 * kBlock));
        const __m256i w1 = _mm256_loadu_si256(
            reinterpret_cast<const __m256i*>(wb + c * 2 * kBlock + 16));
        for (int p = 0; p < kPixels; ++p) {
          int32_t pair;
          std::memcpy(&pair, src[p] + 2 * c, sizeof pair);
          const __m256i v = _mm256_set1_epi32(pair);
          acc[p][0] = _mm256_add_epi32(acc[p][0], _mm256_madd_epi16(v, w0));
          acc[p][1] = _mm256_add_epi32(acc[p][1], _mm256_madd_epi16(v, w1));
        }
      }
      wb += pairs * 2 * kBlock;
    }
    // The reference requantisation, the bias added with wrap-around.
    const int64_t at_channel = first * kBlock;
    const __m256 zero = _mm256_set1_ps(static_cast<float>(c_.y_zero));
    const __m256 lo = _mm256_set1_ps(lo_), hi = _mm256_set1_ps(hi_);
    alignas(32) int32_t values[kBlock];
    for (int p = 0; p < count; ++p) {
      for (int h = 0; h < 2; ++h) {
        const __m256i bias =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                bias_.data() + at_channel + 8 * h));
        const __m256 scale =
            _mm256_loadu_ps(scales_.data() + at_channel + 8 * h);
        _mm256_store_si256(
            reinterpret_cast<__m256i*>(values + 8 * h),
            requantise8(_mm256_add_epi32(acc[p][h], bias), scale, zero, lo,
                        hi));
      }
      uint8_t* o = out + p * c_.out[1];
      for (int64_t j = 0; j < channels; ++j) {
        o[j] = static_cast<uint8_t>(values[j]);
      }
    }
  }

  ExactConv c_;
  int64_t mg_ = 0, cg_ = 0, cg2_ = 0, blocks_ = 0, taps_ = 0;
  int64_t padded_[2] = {0, 0};
  std::vector<int16_t> weights_;
  // Each tap's offset from its window's start in the widened input.
  std::vector<int64_t> taps_at_;
  // Scale and bias of each packed output channel, 0 past the last.
  std::vector<float> scales_;
  std::vector<int32_t> bias_;
  float lo_ = 0, hi_ = 255;  // the output type's range
};

}  // namespace

std::unique_ptr<FastKernel> exact_conv_kernel(ExactConv conv) {
  if (!__builtin_cpu_supports("avx2") || conv.in.size() != 4 ||
      conv.window.kernel.size() != 2) {
    return nullptr;
  }
  return std::make_unique<ExactConvKernel>(std::move(conv));
}

}  // namespace zorv::engine::dnnl
