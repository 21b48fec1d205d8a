// Arrays in and out of OpenCV blobs, and the input convention.
#include <algorithm>
#include <cmath>

#include "common/error.h"
#include "common/input_layout.h"
#include "runtime/internal.h"

namespace zorv::runtime::internal {

namespace {

// Reads the bytes as consecutive elements of T, so `in` must hold `count` of them. The cast rounds
// values a float cannot hold: an int32 of 16777217 becomes 16777216.
template <typename T>
void widen(const std::byte* in, size_t count, float* out) {
  const T* values = reinterpret_cast<const T*>(in);
  for (size_t k = 0; k < count; ++k) out[k] = static_cast<float>(values[k]);
}

// The elements of `array` as float, into `out` (array.size() floats).
void to_floats(const NdArray& array, float* out) {
  const std::byte* in = array.bytes().data();
  const size_t n = array.size();
  switch (array.dtype()) {
    // A bool is read as one byte, so true stored as 1 gives 1.0.
    case DType::kBool:
    case DType::kUInt8: return widen<uint8_t>(in, n, out);
    case DType::kInt8: return widen<int8_t>(in, n, out);
    case DType::kInt16: return widen<int16_t>(in, n, out);
    case DType::kInt32: return widen<int32_t>(in, n, out);
    case DType::kInt64: return widen<int64_t>(in, n, out);
    case DType::kUInt16: return widen<uint16_t>(in, n, out);
    case DType::kUInt32: return widen<uint32_t>(in, n, out);
    case DType::kUInt64: return widen<uint64_t>(in, n, out);
    case DType::kFloat32: return widen<float>(in, n, out);
    case DType::kFloat64: return widen<double>(in, n, out);
    // The other cases return from the switch; these three types leave it and reach the throw
    // below.
    case DType::kFloat16:
    case DType::kComplex64:
    case DType::kComplex128: break;
  }
  throw Error(std::string("element type ") +
              std::string(dtype_name(array.dtype())) + " cannot be converted");
}

bool is_float(DType d) {
  return d == DType::kFloat16 || d == DType::kFloat32 || d == DType::kFloat64;
}

bool is_complex(DType d) {
  return d == DType::kComplex64 || d == DType::kComplex128;
}

// Allocates a float blob without filling it; the caller must write its elements. A newly allocated
// Mat is continuous, which lets to_blob fill it through one pointer.
cv::Mat make_blob(const std::vector<int64_t>& shape) {
  std::vector<int> sizes(shape.begin(), shape.end());
  // A scalar has an empty shape but still one element, so it gets one dimension of size 1.
  if (sizes.empty()) sizes.push_back(1);
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F);
}

// Where each element of an input goes: `outer` x `channels` x `inner`
// elements in the model's layout, read channel-last when `channel_last`.
struct Layout {
  // Products of the dimensions before, at and after the channel axis: {2, 3, 4, 5} with channels
  // at axis 1 gives 2, 3 and 20.
  int64_t outer, channels, inner;
  bool channel_last;
  // source[c] is the input channel that feeds output channel c.
  std::vector<int64_t> source;
  // Indexed by output channel; each element becomes value * scale + offset.
  std::vector<float> scale, offset;
};

// The output is written channel by channel in both cases; `channel_last` changes just where the
// elements are read. `out` must hold outer * channels * inner floats and must not overlap the
// input.
template <typename T>
void arrange(const std::byte* bytes, const Layout& l, float* out) {
  const T* in = reinterpret_cast<const T*>(bytes);
  for (int64_t o = 0; o < l.outer; ++o) {
    // A block holds channels * inner elements in either layout, so its start is the same for both.
    const T* block = in + o * l.channels * l.inner;
    for (int64_t c = 0; c < l.channels; ++c) {
      const float s = l.scale[c], b = l.offset[c];
      float* dst = out + (o * l.channels + c) * l.inner;
      if (l.channel_last) {
        // Channels are interleaved here: with 3 channels and source 2, the elements read are 2, 5,
        // 8 and so on.
        const T* src = block + l.source[c];
        for (int64_t i = 0; i < l.inner; ++i) {
          dst[i] = static_cast<float>(src[i * l.channels]) * s + b;
        }
      } else {
        // Here a channel is one contiguous run of `inner` elements.
        const T* src = block + l.source[c] * l.inner;
        for (int64_t i = 0; i < l.inner; ++i) {
          dst[i] = static_cast<float>(src[i]) * s + b;
        }
      }
    }
  }
}

}  // namespace

// Converts the element type and keeps the element order: no channel turn, mean or std is applied.
// Half and complex arrays throw.
cv::Mat to_blob(const NdArray& array) {
  cv::Mat blob = make_blob(array.shape());
  to_floats(array, blob.ptr<float>());
  return blob;
}

NdArray from_blob(const cv::Mat& blob) {
  std::vector<int64_t> shape(blob.size.p, blob.size.p + blob.dims);
  // The memcpy below needs gapless data. A continuous blob is shared without a copy; one with gaps
  // between rows is cloned into dense memory first.
  const cv::Mat dense = blob.isContinuous() ? blob : blob.clone();
  DType dtype;
  switch (blob.depth()) {
    case CV_8U: dtype = DType::kUInt8; break;
    case CV_8S: dtype = DType::kInt8; break;
    case CV_16U: dtype = DType::kUInt16; break;
    case CV_16S: dtype = DType::kInt16; break;
    case CV_32S: dtype = DType::kInt32; break;
    case CV_32F: dtype = DType::kFloat32; break;
    case CV_64F: dtype = DType::kFloat64; break;
    // Depths without a case above, such as CV_16F, are refused instead of being copied under a
    // wrong type.
    default:
      throw Error("the runtime returned a tensor of OpenCV depth " +
                  std::to_string(blob.depth()));
  }
  NdArray out = NdArray::for_overwrite(dtype, std::move(shape));
  std::memcpy(out.bytes().data(), dense.data, out.bytes().size());
  return out;
}

// Checks the element type and shape first, then the mean/std and channel settings, and then
// converts in a single pass. The result is float32 in the model's own axis order, even when
// desc.dtype is an integer type.
NdArray convert_input(const NdArray& array, const model_file::TensorDesc& desc,
                      const model_file::Preprocess& pre) {
  const std::string at = "input '" + desc.name + "'";
  const std::vector<int64_t>& model = desc.shape;
  // Floats are refused for an integer model input, while integers are accepted for a float one.
  if (is_complex(array.dtype()) || array.dtype() == DType::kFloat16 ||
      (is_float(array.dtype()) && !is_float(desc.dtype))) {
    throw Error(at + ": element type " + std::string(dtype_name(array.dtype())) +
                " of shape " + shape_text(array.shape()) +
                " cannot be converted to the model's " +
                std::string(dtype_name(desc.dtype)) + " of shape " +
                shape_text(runtime_shape(model, desc.layout)) +
                (model.size() == 4 ? " (NHWC)" : ""));
  }
  // 4-D arrays come channel-last and an H x W x 3 8-bit image stands for
  // one of them; a channel-first model's input is turned to NCHW. An array
  // that fits such a model's own shape and not the channel-last one is
  // taken as it is.
  const bool image = model.size() == 4 && array.ndim() == 3 &&
                     array.shape()[2] == 3 && array.dtype() == DType::kUInt8;
  // An image gains a batch dimension of 1: {480, 640, 3} is treated as {1, 480, 640, 3}. The data
  // itself does not move.
  const std::vector<int64_t> given =
      image ? std::vector<int64_t>{1, array.shape()[0], array.shape()[1], 3}
            : array.shape();
  const std::vector<int64_t> expected = runtime_shape(model, desc.layout);
  // Channel-last wins when both shapes fit, so an ambiguous array such as {1, 3, 3, 3} is not
  // taken as the model's own layout.
  const bool as_model = !image && expected != model &&
                        !shape_fits(given, expected) &&
                        shape_fits(given, model);
  if (!as_model && !shape_fits(given, expected)) {
    // Reports the caller's shape, without the batch dimension added for an image.
    throw Error(at + ": " +
                shape_mismatch(array.shape(), expected,
                               model.size() == 4 ? kChannelLast : "",
                               "the model's input in the runtime's "
                               "convention, where 4-D arrays and images are "
                               "channel-last"));
  }
  const bool turn =
      model.size() == 4 && desc.layout != kChannelLast && !as_model;
  // {1, 480, 640, 3} becomes {1, 3, 480, 640}. Indexing `given` up to 3 relies on the shape check
  // above.
  const std::vector<int64_t> shape =
      turn ? std::vector<int64_t>{given[0], given[3], given[1], given[2]}
           : given;
  // The axis is clamped to the rank. At the rank itself there is no channel axis: channels is 1,
  // `outer` takes in all dimensions and `inner` stays 1.
  const size_t channel_axis_at =
      turn ? 1 : std::min(channel_axis(desc.layout), shape.size());
  const int64_t channels =
      channel_axis_at < shape.size() ? shape[channel_axis_at] : 1;
  // An empty list leaves the default in force and a single value serves all channels; a longer
  // list needs one value per channel.
  for (const auto* values : {&pre.mean, &pre.std}) {
    if (values->size() > 1 && static_cast<int64_t>(values->size()) != channels) {
      throw Error(at + ": " + std::to_string(values->size()) +
                  " mean/std values for " + std::to_string(channels) +
                  " channels of shape " + shape_text(shape));
    }
  }
  if (pre.reverse_channel && channels != 3) {
    throw Error(at + ": RGB to BGR needs 3 channels, shape " +
                shape_text(shape) + " has " + std::to_string(channels));
  }

  // Per channel: the source channel (after RGB->BGR), scale and offset.
  Layout layout{.channels = channels, .channel_last = turn};
  layout.source.resize(channels);
  layout.scale.resize(channels);
  layout.offset.resize(channels);
  for (int64_t c = 0; c < channels; ++c) {
    // Reversal maps output channels 0, 1, 2 to source channels 2, 1, 0.
    layout.source[c] = pre.reverse_channel ? channels - 1 - c : c;
    // Indexed by output channel, so with reversal mean[0] applies to source channel 2. The same
    // holds for std.
    const double mean =
        pre.mean.empty() ? 0 : pre.mean[pre.mean.size() == 1 ? 0 : c];
    const double std =
        pre.std.empty() ? 1 : pre.std[pre.std.size() == 1 ? 0 : c];
    // (x - mean) / std is split into a factor and an offset. With mean and std both 127.5 the
    // offset is -1, so 0 maps to -1 and 255 to about 1. The divisions are done in double before
    // narrowing.
    layout.scale[c] = static_cast<float>(1 / std);
    layout.offset[c] = static_cast<float>(-mean / std);
  }
  layout.outer = layout.inner = 1;
  for (size_t k = 0; k < channel_axis_at && k < shape.size(); ++k) {
    layout.outer *= shape[k];
  }
  for (size_t k = channel_axis_at + 1; k < shape.size(); ++k) {
    layout.inner *= shape[k];
  }
  // The memory starts unfilled; arrange covers it because outer * channels * inner equals the
  // element count of `shape`.
  NdArray blob = NdArray::for_overwrite(DType::kFloat32, shape);
  const std::byte* in = array.bytes().data();
  float* out = reinterpret_cast<float*>(blob.bytes().data());
  switch (array.dtype()) {
    case DType::kBool:
    case DType::kUInt8: arrange<uint8_t>(in, layout, out); break;
    case DType::kInt8: arrange<int8_t>(in, layout, out); break;
    case DType::kInt16: arrange<int16_t>(in, layout, out); break;
    case DType::kInt32: arrange<int32_t>(in, layout, out); break;
    case DType::kInt64: arrange<int64_t>(in, layout, out); break;
    case DType::kUInt16: arrange<uint16_t>(in, layout, out); break;
    case DType::kUInt32: arrange<uint32_t>(in, layout, out); break;
    case DType::kUInt64: arrange<uint64_t>(in, layout, out); break;
    case DType::kFloat32: arrange<float>(in, layout, out); break;
    case DType::kFloat64: arrange<double>(in, layout, out); break;
    default: break;  // refused above
  }
  return blob;
}

}  // namespace zorv::runtime::internal
