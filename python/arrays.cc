/*
 * Moves arrays across the language border in both directions. On the way in, numpy first brings
 * the object into a contiguous, native-order array, and its bytes are then copied into a new
 * NdArray. On the way out, the NdArray is moved to the heap and a capsule ties its lifetime to the
 * numpy array that views it. The list forms apply the single-array functions to one element after
 * another. All of it works on Python objects, so callers must hold the GIL.
 */
#include "python/arrays.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/error.h"

namespace py = pybind11;

namespace zorv::python {

namespace {

// The element types by numpy kind and item size.
struct TypeEntry {
  char kind;
  size_t itemsize;
  DType dtype;
};
// Both fields are needed for a match: kind 'f' alone covers three sizes, and ('f', 4) picks
// kFloat32. A pair not listed, such as a 16-byte 'f', is refused by to_nd_array.
constexpr TypeEntry kTypes[] = {
    {'b', 1, DType::kBool},      {'i', 1, DType::kInt8},
    {'i', 2, DType::kInt16},     {'i', 4, DType::kInt32},
    {'i', 8, DType::kInt64},     {'u', 1, DType::kUInt8},
    {'u', 2, DType::kUInt16},    {'u', 4, DType::kUInt32},
    {'u', 8, DType::kUInt64},    {'f', 2, DType::kFloat16},
    {'f', 4, DType::kFloat32},   {'f', 8, DType::kFloat64},
    {'c', 8, DType::kComplex64}, {'c', 16, DType::kComplex128},
};

}  // namespace

py::dtype numpy_dtype(DType dtype) {
  return py::dtype(std::string(dtype_name(dtype)));
}

NdArray to_nd_array(const py::handle& object, const std::string& what) {
  const py::module_ numpy = py::module_::import("numpy");
  // C order makes the elements contiguous, row by row, which the single memcpy below relies on.
  py::array array = numpy.attr("asarray")(object, py::arg("order") = "C");
  const py::dtype type = array.dtype();
  const DType* dtype = nullptr;
  for (const TypeEntry& entry : kTypes) {
    if (entry.kind == type.kind() &&
        entry.itemsize == static_cast<size_t>(type.itemsize())) {
      dtype = &entry.dtype;
    }
  }
  if (dtype == nullptr) {
    throw TypeError(what + ": numpy type '" +
                    type.attr("str").cast<std::string>() +
                    "' is not a numeric type zorv takes");
  }
  // Native order: '=' or, for single bytes, '|'.
  const char order = type.attr("byteorder").cast<std::string>()[0];
  // Kind and size say nothing about byte order, so a big-endian float32 has matched kFloat32 by
  // now. On a little-endian machine its bytes would be misread without this conversion.
  if (order != '=' && order != '|') {
    array = array.attr("astype")(type.attr("newbyteorder")("="));
  }
  std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
  NdArray result = NdArray::for_overwrite(*dtype, std::move(shape));
  // An array with a zero in its shape has no bytes, and memcpy must not be given a null pointer
  // even for size 0.
  if (!result.bytes().empty()) {
    std::memcpy(result.bytes().data(), array.data(), result.bytes().size());
  }
  return result;
}

std::vector<NdArray> to_nd_arrays(const py::handle& objects,
                                  const std::string& what) {
  // Arrays and strings need their own test because they pass as sequences too: a 2x3 array would
  // otherwise be split into two arrays of length 3.
  if (py::isinstance<py::array>(objects) || py::isinstance<py::str>(objects) ||
      !py::isinstance<py::sequence>(objects)) {
    throw TypeError(what + ": expected a list of arrays, got " +
                    py::str(py::type::of(objects).attr("__name__"))
                        .cast<std::string>());
  }
  std::vector<NdArray> arrays;
  size_t i = 0;
  for (const py::handle& item : objects) {
    arrays.push_back(to_nd_array(item, what + "[" + std::to_string(i) + "]"));
    ++i;
  }
  return arrays;
}

py::array to_numpy(NdArray array) {
  // The heap object keeps its address after this function returns, so the numpy array can point
  // into its buffer. Passing the capsule as base is what makes pybind11 skip its own copy.
  auto owner = std::make_unique<NdArray>(std::move(array));
  NdArray* held = owner.get();
  py::capsule base(owner.release(), [](void* p) {
    delete static_cast<NdArray*>(p);
  });
  std::vector<py::ssize_t> shape(held->shape().begin(), held->shape().end());
  return py::array(numpy_dtype(held->dtype()), std::move(shape),
                   held->bytes().data(), base);
}

py::list to_numpy_list(std::vector<NdArray> arrays) {
  py::list list;
  for (NdArray& array : arrays) list.append(to_numpy(std::move(array)));
  return list;
}

}  // namespace zorv::python
