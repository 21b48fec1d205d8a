/*
 * Opens a model with the runtime that suits it and holds the array conversions around a run.
 * open_runtime checks the header, then picks the engine or OpenCV; zorv_runtime_open wraps it for
 * callers that cannot take exceptions. convert_inputs prepares a caller's arrays before a run, and
 * as_described brings a result to the element type and shape the header gives.
 */
#include "runtime/runtime.h"

#include <cmath>

#include "common/error.h"
#include "runtime/internal.h"

namespace zorv::runtime {

namespace internal {

namespace {

// `T` must have the width of `out`'s elements, and `out` must hold as many elements as `in`.
// Halves round away from zero (2.5 gives 3, -2.5 gives -3), and a value outside the range of `T`
// wraps: 300 becomes 44 as uint8_t.
template <typename T>
void narrow(const NdArray& in, NdArray& out) {
  T* dst = reinterpret_cast<T*>(out.bytes().data());
  for (size_t k = 0; k < in.size(); ++k) {
    dst[k] = static_cast<T>(std::llround(in.real_at(k)));
  }
}

}  // namespace

std::string describe(const model_file::ModelSource& source) {
  if (const auto* file = dynamic_cast<const model_file::ModelFile*>(&source)) {
    return "model file '" + file->path().string() + "'";
  }
  return "the " + source.header().framework + " model";
}

std::vector<NdArray> convert_inputs(std::span<const NdArray> inputs,
                                    const model_file::Header& header,
                                    const std::string& what,
                                    bool preprocess) {
  if (header.outputs.empty()) {
    throw Error(what + ": the model describes no output, so a run would "
                "give nothing");
  }
  // The loop below indexes the header's inputs by the same `k`, so the counts must agree first.
  // Its index into `preprocess` relies on open_runtime having refused a list that is neither empty
  // nor one entry per input.
  if (inputs.size() != header.inputs.size()) {
    throw Error(what + ": " + std::to_string(inputs.size()) +
                " inputs given, the model takes " +
                std::to_string(header.inputs.size()));
  }
  static const model_file::Preprocess kNone;
  std::vector<NdArray> out;
  for (size_t k = 0; k < inputs.size(); ++k) {
    out.push_back(convert_input(
        inputs[k], header.inputs[k],
        !preprocess || header.preprocess.empty() ? kNone
                                                 : header.preprocess[k]));
  }
  return out;
}

// The described shape is taken only when its dimensions are all known and its element count
// matches: {10, 1} described as {1, 10} becomes {1, 10}, while {-1, 10} leaves the array's own
// shape.
NdArray as_described(NdArray array, const model_file::TensorDesc& desc) {
  std::vector<int64_t> shape = array.shape();
  int64_t count = 1;
  bool fixed = true;
  for (int64_t d : desc.shape) {
    // Testing for 0 first avoids dividing by it, and the division shows that the product fits
    // before it is computed. Once false, `fixed` stays false and `count` is no longer used.
    fixed = fixed && d >= 0 && (d == 0 || count <= INT64_MAX / d);
    if (fixed) count *= d;
  }
  if (fixed && static_cast<size_t>(count) == array.size()) shape = desc.shape;
  if (desc.dtype == array.dtype() && shape == array.shape()) return array;
  NdArray out(desc.dtype, shape);
  switch (desc.dtype) {
    case DType::kInt8: narrow<int8_t>(array, out); break;
    case DType::kInt16: narrow<int16_t>(array, out); break;
    case DType::kInt32: narrow<int32_t>(array, out); break;
    case DType::kInt64: narrow<int64_t>(array, out); break;
    case DType::kUInt8: narrow<uint8_t>(array, out); break;
    case DType::kUInt16: narrow<uint16_t>(array, out); break;
    case DType::kUInt32: narrow<uint32_t>(array, out); break;
    case DType::kUInt64: narrow<uint64_t>(array, out); break;
    case DType::kBool: narrow<uint8_t>(array, out); break;
    case DType::kFloat32: {
      float* dst = reinterpret_cast<float*>(out.bytes().data());
      for (size_t k = 0; k < array.size(); ++k) {
        dst[k] = static_cast<float>(array.real_at(k));
      }
      break;
    }
    case DType::kFloat64: {
      double* dst = reinterpret_cast<double*>(out.bytes().data());
      for (size_t k = 0; k < array.size(); ++k) dst[k] = array.real_at(k);
      break;
    }
    default:
      throw Error("output '" + desc.name + "' has element type " +
                  std::string(dtype_name(desc.dtype)) +
                  ", which the runtime cannot produce");
  }
  return out;
}

}  // namespace internal

std::unique_ptr<Runtime> open_runtime(const model_file::ModelSource& source,
                                      const OpenOptions& options) {
  const model_file::Header& header = source.header();
  const std::string what = internal::describe(source);
  // An empty list means no preprocessing for any input; otherwise entries pair with inputs by
  // position.
  if (header.preprocess.size() != header.inputs.size() &&
      !header.preprocess.empty()) {
    throw Error(what + ": " + std::to_string(header.preprocess.size()) +
                " preprocessing entries for " +
                std::to_string(header.inputs.size()) + " inputs");
  }
  // A model of another framework also goes to the engine when the caller asks for the quantised
  // form and the source has that section, since the OpenCV runtime is float only.
  if (model_file::holds_onnx(header) ||
      (options.quantized &&
       source.has_section(model_file::kQuantizedModelSection))) {
    return internal::open_engine_runtime(source, options, what);
  }
  return internal::open_opencv_runtime(source, options, what);
}

}  // namespace zorv::runtime

// The caller owns the returned runtime and must delete it. On failure the result is null and
// `*error` holds the message; on success `*error` is left untouched.
extern "C" zorv::runtime::Runtime* zorv_runtime_open(
    const zorv::model_file::ModelSource* source,
    const zorv::runtime::OpenOptions* options, std::string* error) {
  try {
    return zorv::runtime::open_runtime(*source, *options).release();
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
