// The unfolding of convolution windows into columns (im2col) and its
// reverse (col2im), over any number of spatial axes. Column row
// (channel, kernel position) holds, for each output position, the input
// element that kernel tap reads there, or 0 where it reads padding;
// convolve() runs a whole convolution on them. gather() lays the same
// values out channels last, one row per output position.
#ifndef ZORV_ENGINE_OPS_CONV_UNFOLD_H_
#define ZORV_ENGINE_OPS_CONV_UNFOLD_H_

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/ops/conv_shapes.h"
#include "engine/ops/gemm_loop.h"
#include "engine/ops/window.h"
#include "engine/tensor.h"

namespace zorv::engine::ops {

class Unfold {
 public:
  // The taps of `window` (its kernel, strides, dilations, pads and output
  // sizes) over spatial input sizes `in`.
  Unfold(const Shape& in, const Window& window)
      : in_size_(element_count(in)),
        out_size_(element_count(window.out)),
        k_size_(element_count(window.kernel)),
        taps_(static_cast<size_t>(k_size_ * out_size_)) {
    const size_t n = in.size();
    identity_ = true;
    for (size_t a = 0; a < n; ++a) {
      identity_ = identity_ && window.kernel[a] == 1 &&
                  window.strides[a] == 1 && window.pad_begin[a] == 0 &&
                  window.out[a] == in[a];
    }
    std::vector<int64_t> k(n, 0);
    for (int64_t kp = 0; kp < k_size_; ++kp) {
      std::vector<int64_t> o(n, 0);
      for (int64_t op = 0; op < out_size_; ++op) {
        int64_t offset = 0;
        for (size_t a = 0; a < n && offset >= 0; ++a) {
          const int64_t i = o[a] * window.strides[a] - window.pad_begin[a] +
                            k[a] * window.dilations[a];
          offset = i < 0 || i >= in[a] ? -1 : offset * in[a] + i;
        }
        taps_[static_cast<size_t>(kp * out_size_ + op)] = offset;
        next(o, window.out);
      }
      next(k, window.kernel);
    }
  }

  // True when every column is the input itself (a 1×…×1 kernel, stride 1,
  // no padding): callers may skip im2col.
  bool identity() const { return identity_; }

  // Fills `columns` ([channels · taps, outputs]) from `image`
  // ([channels, inputs]).
  template <typename T>
  void im2col(const T* image, int64_t channels, T* columns) const {
    for (int64_t c = 0; c < channels; ++c) {
      const T* plane = image + c * in_size_;
      for (int64_t kp = 0; kp < k_size_; ++kp) {
        const int64_t* tap = taps_.data() + kp * out_size_;
        T* row = columns + (c * k_size_ + kp) * out_size_;
        for (int64_t op = 0; op < out_size_; ++op) {
          row[op] = tap[op] < 0 ? T{0} : plane[tap[op]];
        }
      }
    }
  }

  // Fills `rows` ([outputs, taps · channels]) from `pixels` ([inputs,
  // channels], channels last): row o holds, tap by tap, the channels that
  // tap reads for output o, or zeros where it reads padding.
  template <typename T>
  void gather(const T* pixels, int64_t channels, T* rows, int threads) const {
#pragma omp parallel for num_threads(threads) schedule(static) if (threads > 1)
    for (int64_t op = 0; op < out_size_; ++op) {
      T* row = rows + op * k_size_ * channels;
      for (int64_t kp = 0; kp < k_size_; ++kp) {
        const int64_t tap = taps_[static_cast<size_t>(kp * out_size_ + op)];
        T* dst = row + kp * channels;
        if (tap < 0) {
          std::fill(dst, dst + channels, T{0});
        } else {
          std::copy(pixels + tap * channels, pixels + (tap + 1) * channels,
                    dst);
        }
      }
    }
  }

  // Adds every column value of `columns` ([channels · taps, outputs]) into
  // the input element it was read from in `image` ([channels, inputs]).
  template <typename T>
  void col2im(const T* columns, int64_t channels, T* image) const {
    for (int64_t c = 0; c < channels; ++c) {
      T* plane = image + c * in_size_;
      for (int64_t kp = 0; kp < k_size_; ++kp) {
        const int64_t* tap = taps_.data() + kp * out_size_;
        const T* row = columns + (c * k_size_ + kp) * out_size_;
        for (int64_t op = 0; op < out_size_; ++op) {
          if (tap[op] >= 0) plane[tap[op]] += row[op];
        }
      }
    }
  }

 private:
  // Steps the row-major multi-index `index` within `sizes`.
  static void next(std::vector<int64_t>& index, const Shape& sizes) {
    for (size_t a = index.size(); a > 0; --a) {
      if (++index[a - 1] < sizes[a - 1]) return;
      index[a - 1] = 0;
    }
  }

  int64_t in_size_, out_size_, k_size_;
  bool identity_;
  std::vector<int64_t> taps_;  // input offset of (tap, output), -1: padding
};

// y = the convolution of x with w, without bias, for the sizes `s` and
// window `win`: x is [batch, in_channels, in...], w [out_channels,
// in_channels / group, kernel...], y [batch, out_channels, win.out...].
template <typename T>
void convolve(const ConvShapes& s, const Window& win, const T* x, const T* w,
              T* y, int threads) {
  const int64_t cg = s.in_channels / s.group;
  const int64_t mg = s.out_channels / s.group;
  const int64_t in_size = element_count(s.in);
  const int64_t out_size = element_count(win.out);
  const int64_t k_size = element_count(s.kernel);
  const Unfold unfold(s.in, win);
  std::vector<T> columns(unfold.identity() ? 0 : cg * k_size * out_size);
  for (int64_t n = 0; n < s.batch; ++n) {
    for (int64_t g = 0; g < s.group; ++g) {
      const T* image = x + (n * s.in_channels + g * cg) * in_size;
      const T* cols = image;
      if (!unfold.identity()) {
        unfold.im2col(image, cg, columns.data());
        cols = columns.data();
      }
      gemm<T>(mg, out_size, cg * k_size, w + g * mg * cg * k_size,
              cg * k_size, cols, out_size,
              y + (n * s.out_channels + g * mg) * out_size, out_size,
              threads);
    }
  }
}

}  // namespace zorv::engine::ops

#endif  // ZORV_ENGINE_OPS_CONV_UNFOLD_H_
