/*
 * Converts ONNX constant tensors to and from plain vectors. Reading checks the tensor first, then
 * widens its elements to double from whichever storage it uses, so callers handle one type
 * whatever the tensor holds. Writing goes through one template that stores the values as raw
 * bytes, and the public makers only fix the element type. A tensor made here therefore reads back
 * through the raw path.
 */
#include "quant/onnx_tensors.h"

#include <cstring>

#include "common/error.h"
#include "common/tensor_bounds.h"
#include "engine/onnx_import.h"

namespace zorv::quant {

namespace {

// The values of `raw`, which check_onnx_data has found to hold `count`
// elements of T.
template <typename T>
std::vector<double> from_raw(const std::string& raw, size_t count) {
  // memcpy is used because a string's bytes need not be aligned for T. The bytes are taken in host
  // order, which matches ONNX's little-endian layout on little-endian machines. An int64 beyond
  // 2^53 in magnitude may be rounded when it becomes a double.
  std::vector<double> out(count);
  for (size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, raw.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(v);
  }
  return out;
}

template <typename Field>
std::vector<double> from_field(const Field& field) {
  return std::vector<double>(field.begin(), field.end());
}

// `type` must be the ONNX code for T, and `values` must hold as many elements as the dims multiply
// to, because neither is compared here. Empty dims make a scalar, which needs one value.
template <typename T>
onnx::TensorProto make_tensor(const std::string& name,
                              const std::vector<int64_t>& dims,
                              const std::vector<T>& values, int type) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(type);
  for (const int64_t d : dims) t.add_dims(d);
  t.set_raw_data(std::string(reinterpret_cast<const char*>(values.data()),
                             values.size() * sizeof(T)));
  return t;
}

}  // namespace

std::vector<double> tensor_values(const onnx::TensorProto& t) {
  // Has to come first: from_raw copies `count` elements without looking at the size of the raw
  // data.
  engine::check_onnx_data(t, "tensor '" + t.name() + "'");
  // With an element size of 1 the byte count equals the element count, so dims {2, 3} give 6.
  const size_t count = static_cast<size_t>(
      tensor_bytes("tensor '" + t.name() + "'", engine::onnx_dims(t), 1));
  const bool raw = t.has_raw_data();
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      return raw ? from_raw<float>(t.raw_data(), count)
                 : from_field(t.float_data());
    case onnx::TensorProto::DOUBLE:
      return raw ? from_raw<double>(t.raw_data(), count)
                 : from_field(t.double_data());
    // ONNX has no typed field for 8-bit integers; without raw data they sit one per entry in
    // int32_data, as do uint8 and int32 values.
    case onnx::TensorProto::INT8:
      return raw ? from_raw<int8_t>(t.raw_data(), count)
                 : from_field(t.int32_data());
    case onnx::TensorProto::UINT8:
      return raw ? from_raw<uint8_t>(t.raw_data(), count)
                 : from_field(t.int32_data());
    case onnx::TensorProto::INT32:
      return raw ? from_raw<int32_t>(t.raw_data(), count)
                 : from_field(t.int32_data());
    case onnx::TensorProto::INT64:
      return raw ? from_raw<int64_t>(t.raw_data(), count)
                 : from_field(t.int64_data());
    default:
      throw Error("tensor '" + t.name() + "' has element type " +
                  std::to_string(t.data_type()) +
                  ", not float, double, int8, uint8, int32 or int64");
  }
}

onnx::TensorProto make_float_tensor(const std::string& name,
                                    const std::vector<int64_t>& dims,
                                    const std::vector<float>& values) {
  return make_tensor(name, dims, values, onnx::TensorProto::FLOAT);
}

onnx::TensorProto make_int8_tensor(const std::string& name,
                                   const std::vector<int64_t>& dims,
                                   const std::vector<int8_t>& values) {
  return make_tensor(name, dims, values, onnx::TensorProto::INT8);
}

onnx::TensorProto make_uint8_tensor(const std::string& name,
                                    const std::vector<int64_t>& dims,
                                    const std::vector<uint8_t>& values) {
  return make_tensor(name, dims, values, onnx::TensorProto::UINT8);
}

onnx::TensorProto make_int32_tensor(const std::string& name,
                                    const std::vector<int64_t>& dims,
                                    const std::vector<int32_t>& values) {
  return make_tensor(name, dims, values, onnx::TensorProto::INT32);
}

}  // namespace zorv::quant
