/*
 * Sizes, allocates, converts and permutes array data whose element type is known only at run time.
 * Both public ways to build an array of a given shape end in one private constructor, which
 * refuses bad shapes before any data is allocated. The shape and the byte buffer must agree from
 * then on, because size() is derived from the buffer's length and the bounds checks rely on it.
 * less_than reads its single element through real_at, which turns non-complex types into double.
 */
#include "common/nd_array.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <limits>

#include "common/transpose.h"

namespace zorv {

size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::kBool:
    case DType::kInt8:
    case DType::kUInt8: return 1;
    case DType::kInt16:
    case DType::kUInt16:
    case DType::kFloat16: return 2;
    case DType::kInt32:
    case DType::kUInt32:
    case DType::kFloat32: return 4;
    case DType::kInt64:
    case DType::kUInt64:
    case DType::kFloat64:
    case DType::kComplex64: return 8;
    case DType::kComplex128: return 16;
  }
  // Reached only by a value outside the enumerators; a result of 0 would make size() divide by
  // zero.
  return 1;
}

std::string_view dtype_name(DType dtype) {
  switch (dtype) {
    case DType::kBool: return "bool";
    case DType::kInt8: return "int8";
    case DType::kInt16: return "int16";
    case DType::kInt32: return "int32";
    case DType::kInt64: return "int64";
    case DType::kUInt8: return "uint8";
    case DType::kUInt16: return "uint16";
    case DType::kUInt32: return "uint32";
    case DType::kUInt64: return "uint64";
    case DType::kFloat16: return "float16";
    case DType::kFloat32: return "float32";
    case DType::kFloat64: return "float64";
    case DType::kComplex64: return "complex64";
    case DType::kComplex128: return "complex128";
  }
  return "unknown";
}

// Divides the limit before multiplying, so the product cannot wrap: float64 with {2^40, 2^40}
// reaches 2^43 bytes, more than limit / 2^40, and is refused. Zeros are only noted, so float32
// with {0, 2^60} still checks 2^62 bytes and then returns 0.
std::optional<size_t> byte_size(DType dtype,
                                const std::vector<int64_t>& shape) {
  const size_t limit = std::numeric_limits<size_t>::max() / 2;
  size_t bytes = dtype_size(dtype);
  bool empty = false;
  for (int64_t dim : shape) {
    const size_t d = static_cast<size_t>(dim);
    if (d == 0) {
      empty = true;
    } else if (bytes > limit / d) {
      return std::nullopt;
    } else {
      bytes *= d;
    }
  }
  return empty ? 0 : bytes;
}

std::string shape_text(std::span<const int64_t> shape, ShapeForm form) {
  const bool cross = form == ShapeForm::kCross;
  const bool tuple = form == ShapeForm::kTuple;
  std::string text = cross ? "" : tuple ? "(" : "[";
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k > 0) text += cross ? "x" : ", ";
    text += form == ShapeForm::kOpenList && shape[k] < 0
                ? "?"
                : std::to_string(shape[k]);
  }
  if (tuple && shape.size() == 1) text += ",";
  return text + (cross ? "" : tuple ? ")" : "]");
}

namespace {

// Buffers from this size on are aligned to, and advised as, huge pages.
constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

// aligned_alloc is given a multiple of the alignment, so 3 MiB becomes 4 MiB. The madvise result
// is ignored because the call is only a hint; the buffer is usable without huge pages.
void* NdArray::allocate_bytes(size_t size) {
  if (size < kHugePage) return ::operator new(size);
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (p == nullptr) throw std::bad_alloc();
  ::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

// `size` must be the size asked of allocate_bytes, not the rounded one: the same threshold decides
// which allocator the pointer goes back to.
void NdArray::free_bytes(void* p, size_t size) {
  if (size < kHugePage) {
    ::operator delete(p);
  } else {
    std::free(p);
  }
}

NdArray::NdArray(DType dtype, std::vector<int64_t> shape, Uninitialised)
    : dtype_(dtype), shape_(std::move(shape)) {
  for (int64_t dim : shape_) {
    // Must come before byte_size, which casts dimensions to unsigned.
    if (dim < 0) throw Error("negative dimension " + std::to_string(dim));
  }
  const std::optional<size_t> bytes = byte_size(dtype_, shape_);
  if (!bytes) throw Error("array too large");
  // ForOverwrite default-initialises the new bytes, so this resize writes nothing to them.
  data_.resize(*bytes);
}

NdArray::NdArray(DType dtype, std::vector<int64_t> shape)
    : NdArray(dtype, std::move(shape), Uninitialised{}) {
  std::fill(data_.begin(), data_.end(), std::byte{0});
}

NdArray NdArray::for_overwrite(DType dtype, std::vector<int64_t> shape) {
  return NdArray(dtype, std::move(shape), Uninitialised{});
}

// The type is compared first, so a wrong type gives a TypeError even when the index is also out of
// range.
void NdArray::check_element(DType wanted, size_t i) const {
  if (wanted != dtype_) {
    throw TypeError("array holds " + std::string(dtype_name(dtype_)) +
                    ", not " + std::string(dtype_name(wanted)));
  }
  if (i >= size()) {
    throw IndexError("element " + std::to_string(i) + " of an array of " +
                     std::to_string(size()));
  }
}

namespace {

// Widens an IEEE half exactly. Normal values get the implicit leading bit (1024) and a shift of
// 25, the bias 15 plus 10 fraction bits: 0xbe00 has exponent 15 and fraction 512, so 1536 * 2^-10
// = 1.5, negated to -1.5. Exponent 0 covers zero and subnormals, which have no implicit bit.
double half_to_double(uint16_t h) {
  int sign = (h >> 15) & 1;
  int exp = (h >> 10) & 0x1f;
  int frac = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(frac, -24);
  } else if (exp == 31) {
    v = frac ? std::numeric_limits<double>::quiet_NaN()
             : std::numeric_limits<double>::infinity();
  } else {
    v = std::ldexp(frac + 1024, exp - 25);
  }
  return sign ? -v : v;
}

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
// trouble. 64-bit integers beyond 2^53 may be rounded.
template <typename T>
double load(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return static_cast<double>(v);
}

}  // namespace

double NdArray::real_at(size_t i) const {
  if (i >= size()) {
    throw IndexError("element " + std::to_string(i) + " of an array of " +
                     std::to_string(size()));
  }
  const std::byte* p = data_.data() + i * dtype_size(dtype_);
  switch (dtype_) {
    case DType::kBool: return *p != std::byte{0} ? 1.0 : 0.0;
    case DType::kInt8: return load<int8_t>(p);
    case DType::kInt16: return load<int16_t>(p);
    case DType::kInt32: return load<int32_t>(p);
    case DType::kInt64: return load<int64_t>(p);
    case DType::kUInt8: return load<uint8_t>(p);
    case DType::kUInt16: return load<uint16_t>(p);
    case DType::kUInt32: return load<uint32_t>(p);
    case DType::kUInt64: return load<uint64_t>(p);
    case DType::kFloat16: {
      uint16_t h;
      std::memcpy(&h, p, sizeof h);
      return half_to_double(h);
    }
    case DType::kFloat32: return load<float>(p);
    case DType::kFloat64: return load<double>(p);
    case DType::kComplex64:
    case DType::kComplex128: break;
  }
  throw TypeError("a " + std::string(dtype_name(dtype_)) +
                  " element has no order and cannot be compared");
}

NdArray NdArray::transposed(const std::vector<size_t>& axes) const {
  const size_t n = ndim();
  std::vector<bool> seen(n, false);
  if (axes.size() != n) throw Error("axes do not match the array's dimensions");
  for (size_t a : axes) {
    // With the length already checked, n distinct entries below n must be a permutation.
    if (a >= n || seen[a]) throw Error("axes are not a permutation");
    seen[a] = true;
  }
  std::vector<int64_t> out_shape(n);
  for (size_t k = 0; k < n; ++k) out_shape[k] = shape_[axes[k]];
  NdArray out = for_overwrite(dtype_, std::move(out_shape));
  transpose_bytes(data_.data(), shape_, dtype_size(dtype_), axes,
                  out.data_.data());
  return out;
}

bool less_than(const NdArray& array, double number) {
  if (array.size() != 1) {
    throw TypeError("an array of " + std::to_string(array.size()) +
                    " elements cannot be compared with a number; only a "
                    "one-element array can");
  }
  return array.real_at(0) < number;
}

}  // namespace zorv
