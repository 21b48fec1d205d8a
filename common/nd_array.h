// NdArray: an n-dimensional array with a shape, an element type and
// contiguous row-major data in the machine's byte order. A zero-dimensional
// array (empty shape) holds exactly one element. This is what runtimes take
// and return, what .npy files hold and what graph constants are made of.
#ifndef ZORV_COMMON_ND_ARRAY_H_
#define ZORV_COMMON_ND_ARRAY_H_

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"

namespace zorv {

enum class DType {
  kBool,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kFloat16,
  kFloat32,
  kFloat64,
  kComplex64,
  kComplex128,
};

// Bytes of one element of `dtype`.
size_t dtype_size(DType dtype);

// numpy's name of the type: "bool", "int8", ..., "float32", "complex128".
std::string_view dtype_name(DType dtype);

// Bytes of data that an array of `shape` with elements of `dtype` takes, or
// nothing when that exceeds half the address range. Dimensions of zero are
// left out of the check wherever they stand, as numpy does: (0, n) and
// (n, 0) are both accepted exactly when n elements would fit.
// Negative dimensions are the caller's to refuse.
std::optional<size_t> byte_size(DType dtype, const std::vector<int64_t>& shape);

// How shape_text writes a shape.
enum class ShapeForm {
  kList,      // a bracketed list: "[]", "[3]", "[1, 3, 224, 224]"
  kOpenList,  // as kList, with "?" for a dimension left open (negative)
  kTuple,     // numpy's tuple literal: "()", "(3,)", "(1, 3, 224, 224)"
  kCross,     // dimensions joined by "x": "1x3x224x224", "" for a scalar
};

// The text form of `shape` in `form`.
std::string shape_text(std::span<const int64_t> shape,
                       ShapeForm form = ShapeForm::kList);

// The DType that stores elements of C++ type T.
template <typename T>
constexpr DType dtype_of();
template <> constexpr DType dtype_of<bool>() { return DType::kBool; }
template <> constexpr DType dtype_of<int8_t>() { return DType::kInt8; }
template <> constexpr DType dtype_of<int16_t>() { return DType::kInt16; }
template <> constexpr DType dtype_of<int32_t>() { return DType::kInt32; }
template <> constexpr DType dtype_of<int64_t>() { return DType::kInt64; }
template <> constexpr DType dtype_of<uint8_t>() { return DType::kUInt8; }
template <> constexpr DType dtype_of<uint16_t>() { return DType::kUInt16; }
template <> constexpr DType dtype_of<uint32_t>() { return DType::kUInt32; }
template <> constexpr DType dtype_of<uint64_t>() { return DType::kUInt64; }
template <> constexpr DType dtype_of<float>() { return DType::kFloat32; }
template <> constexpr DType dtype_of<double>() { return DType::kFloat64; }
template <> constexpr DType dtype_of<std::complex<float>>() {
  return DType::kComplex64;
}
template <> constexpr DType dtype_of<std::complex<double>>() {
  return DType::kComplex128;
}

class NdArray {
 public:
  // A zero-dimensional float64 array holding 0.0.
  NdArray() : NdArray(DType::kFloat64, {}) {}

  // A zero-filled array. Throws Error for a negative dimension or an
  // element count whose byte size does not fit in memory's address range
  // (see byte_size).
  NdArray(DType dtype, std::vector<int64_t> shape);

  // As the constructor, but the data is left uninitialised, for a caller
  // that overwrites every byte before reading any.
  static NdArray for_overwrite(DType dtype, std::vector<int64_t> shape);

  // An array of `shape` holding `values` in row-major order. Throws Error
  // when the number of values is not the shape's element count.
  template <typename T>
  static NdArray from(std::vector<int64_t> shape, const std::vector<T>& values);

  // A zero-dimensional array holding `value`.
  template <typename T>
  static NdArray scalar(T value) {
    return from<T>({}, std::vector<T>{value});
  }

  DType dtype() const { return dtype_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  size_t ndim() const { return shape_.size(); }
  // Number of elements: the product of the shape, 1 for zero dimensions.
  size_t size() const { return data_.size() / dtype_size(dtype_); }

  std::span<const std::byte> bytes() const { return data_; }
  std::span<std::byte> bytes() { return data_; }

  // Element `i` (row-major index) as type T. Throws Error when T is not the
  // array's element type or `i` is out of range.
  template <typename T>
  T at(size_t i) const;

  // Element `i` converted to double; complex elements are refused with a
  // TypeError, since they have no order.
  double real_at(size_t i) const;

  // The array with its axes permuted: axis k of the result is axis
  // `axes[k]` of this one. Throws Error when `axes` is not a permutation.
  NdArray transposed(const std::vector<size_t>& axes) const;

  friend bool operator==(const NdArray& a, const NdArray& b) {
    return a.dtype_ == b.dtype_ && a.shape_ == b.shape_ && a.data_ == b.data_;
  }

 private:
  // Allocates without constructing: a resize leaves the bytes as they are.
  // Large buffers are asked for in huge pages, which cost a page fault per
  // 2 MiB instead of per 4 KiB when they are first written.
  template <typename T>
  struct ForOverwrite {
    using value_type = T;
    ForOverwrite() = default;
    template <typename U>
    ForOverwrite(const ForOverwrite<U>&) {}
    T* allocate(size_t n) {
      return static_cast<T*>(allocate_bytes(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) { free_bytes(p, n * sizeof(T)); }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
      if constexpr (sizeof...(Args) == 0) {
        ::new (static_cast<void*>(p)) U;
      } else {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
      }
    }
    friend bool operator==(const ForOverwrite&, const ForOverwrite&) {
      return true;
    }
  };
  static void* allocate_bytes(size_t size);
  static void free_bytes(void* p, size_t size);

  struct Uninitialised {};
  NdArray(DType dtype, std::vector<int64_t> shape, Uninitialised);

  void check_element(DType wanted, size_t i) const;

  DType dtype_;
  std::vector<int64_t> shape_;
  std::vector<std::byte, ForOverwrite<std::byte>> data_;
};

// True when the single element of `array` is strictly less than `number`
// (NaN is never less). Throws TypeError when the array does not hold
// exactly one element (an array of any other size has no single truth
// value) or holds complex data, which has no order.
bool less_than(const NdArray& array, double number);

template <typename T>
NdArray NdArray::from(std::vector<int64_t> shape, const std::vector<T>& values) {
  NdArray a(dtype_of<T>(), std::move(shape));
  if (a.size() != values.size()) {
    throw Error("array of " + std::to_string(a.size()) + " elements given " +
                std::to_string(values.size()) + " values");
  }
  if constexpr (std::is_same_v<T, bool>) {
    for (size_t i = 0; i < values.size(); ++i) {
      a.data_[i] = std::byte{values[i] ? uint8_t{1} : uint8_t{0}};
    }
  } else if (!values.empty()) {
    std::memcpy(a.data_.data(), values.data(), values.size() * sizeof(T));
  }
  return a;
}

template <typename T>
T NdArray::at(size_t i) const {
  check_element(dtype_of<T>(), i);
  if constexpr (std::is_same_v<T, bool>) {
    return data_[i] != std::byte{0};
  } else {
    T v;
    std::memcpy(&v, data_.data() + i * sizeof(T), sizeof(T));
    return v;
  }
}

}  // namespace zorv

#endif  // ZORV_COMMON_ND_ARRAY_H_
