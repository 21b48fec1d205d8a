// Arrays between numpy and NdArray. An NdArray handed to Python becomes a
// numpy array over the NdArray's own buffer, without a copy; the array
// keeps the buffer alive. A numpy array handed to C++ is copied once into
// an NdArray, which owns its elements; any strides and a non-native byte
// order are resolved in that copy.
#ifndef ZORV_PYTHON_ARRAYS_H_
#define ZORV_PYTHON_ARRAYS_H_

#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/nd_array.h"

namespace zorv::python {

// The NdArray holding `object` (a numpy array, or anything numpy.asarray
// takes). Throws zorv::TypeError naming `what` and the numpy type for an
// element type NdArray does not hold (object, text, datetime).
NdArray to_nd_array(const pybind11::handle& object, const std::string& what);

// One NdArray per element of the sequence `objects`, each named
// "<what>[i]" in errors.
std::vector<NdArray> to_nd_arrays(const pybind11::handle& objects,
                                  const std::string& what);

// A numpy array over `array`'s buffer; `array` is moved into its owner.
pybind11::array to_numpy(NdArray array);

pybind11::list to_numpy_list(std::vector<NdArray> arrays);

// numpy's dtype of `dtype`.
pybind11::dtype numpy_dtype(DType dtype);

}  // namespace zorv::python

#endif  // ZORV_PYTHON_ARRAYS_H_
