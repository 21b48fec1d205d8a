/*
 * Sizes shapes and converts between owning arrays and non-owning tensors; the checked element
 * count also decides how many bytes to_array copies.
 */
#include "engine/tensor.h"

#include <cstring>
#include <limits>

namespace zorv::engine {

int64_t element_count(const Shape& shape) {
  int64_t count = 1;
  // Noted rather than returned at once, so {0, -1} still throws.
  bool zero = false;
  for (int64_t d : shape) {
    if (d < 0) throw Error("negative dimension in " + shape_text(shape));
    if (d == 0) zero = true;
    else if (count > std::numeric_limits<int64_t>::max() / d) {
      throw Error("shape " + shape_text(shape) + " holds too many elements");
    } else {
      count *= d;
    }
  }
  return zero ? 0 : count;
}

std::vector<int64_t> strides_of(const Shape& shape) {
  std::vector<int64_t> strides(shape.size(), 1);
  // {2, 3, 4} gives {12, 4, 1}; stopping at k = 1 keeps k - 2 from wrapping.
  for (size_t k = shape.size(); k > 1; --k) {
    strides[k - 2] = strides[k - 1] * shape[k - 1];
  }
  return strides;
}

Tensor view_of(NdArray& array) {
  return {array.dtype(), array.shape(), array.bytes().data()};
}

Tensor view_of(const NdArray& array) {
  // Tensor's pointer is mutable, so constness ends here: callers must not write through this view.
  return {array.dtype(), array.shape(),
          const_cast<std::byte*>(array.bytes().data())};
}

NdArray to_array(const Tensor& tensor) {
  NdArray out = NdArray::for_overwrite(tensor.dtype, tensor.shape);
  // An empty tensor may hold null data, which memcpy must not receive.
  if (tensor.byte_count() > 0) {
    std::memcpy(out.bytes().data(), tensor.data, tensor.byte_count());
  }
  return out;
}

}  // namespace zorv::engine
