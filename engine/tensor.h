// Tensors as kernels see them: an element type, a shape and a pointer to
// contiguous row-major data that the view does not own. The engine hands
// kernels views of its own buffers and of the model's constants; a view
// stays valid for the length of one kernel call.
#ifndef ZORV_ENGINE_TENSOR_H_
#define ZORV_ENGINE_TENSOR_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/nd_array.h"

namespace zorv::engine {

using Shape = std::vector<int64_t>;

// The number of elements of `shape`: 1 for rank 0, 0 when a dimension is 0.
// Throws Error for a negative dimension or a count that does not fit in
// int64_t.
int64_t element_count(const Shape& shape);

// Row-major strides, in elements, of `shape`.
std::vector<int64_t> strides_of(const Shape& shape);

struct Tensor {
  DType dtype = DType::kFloat32;
  Shape shape;
  void* data = nullptr;

  int64_t size() const { return element_count(shape); }
  size_t rank() const { return shape.size(); }
  size_t byte_count() const {
    return static_cast<size_t>(size()) * dtype_size(dtype);
  }

  // The data as elements of T. Throws Error when T does not store the
  // tensor's element type (bool is stored as one byte: use bool or uint8_t).
  template <typename T>
  T* as() const {
    if (dtype_of<T>() != dtype &&
        !(dtype == DType::kBool && sizeof(T) == 1 && !std::is_signed_v<T>)) {
      throw Error(std::string("tensor of ") + std::string(dtype_name(dtype)) +
                  " read as " + std::string(dtype_name(dtype_of<T>())));
    }
    return static_cast<T*>(data);
  }
};

// A view of `array`'s data; valid while `array` lives and is not resized.
Tensor view_of(NdArray& array);
Tensor view_of(const NdArray& array);

// A copy of `tensor` as an array of its own.
NdArray to_array(const Tensor& tensor);

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_TENSOR_H_
