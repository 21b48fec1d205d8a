// Reading and making the constant tensors (initialisers) of an ONNX graph.
#ifndef ZORV_QUANT_ONNX_TENSORS_H_
#define ZORV_QUANT_ONNX_TENSORS_H_

#include <cstdint>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace zorv::quant {

// The values of a FLOAT, DOUBLE, INT8, UINT8, INT32 or INT64 tensor as doubles, stored
// either as raw little-endian bytes or in the typed fields. Throws
// zorv::Error naming the tensor when it is external, of another type, or
// holds data other than its dims need (engine::check_onnx_data).
std::vector<double> tensor_values(const onnx::TensorProto& tensor);

onnx::TensorProto make_float_tensor(const std::string& name,
                                    const std::vector<int64_t>& dims,
                                    const std::vector<float>& values);
onnx::TensorProto make_int8_tensor(const std::string& name,
                                   const std::vector<int64_t>& dims,
                                   const std::vector<int8_t>& values);
onnx::TensorProto make_uint8_tensor(const std::string& name,
                                    const std::vector<int64_t>& dims,
                                    const std::vector<uint8_t>& values);
onnx::TensorProto make_int32_tensor(const std::string& name,
                                    const std::vector<int64_t>& dims,
                                    const std::vector<int32_t>& values);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_ONNX_TENSORS_H_
