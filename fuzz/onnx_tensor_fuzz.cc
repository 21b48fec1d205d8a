// Fuzzes the check of a tensor's data against its type and dims: any bytes
// parsed as an ONNX TensorProto are either refused by check_onnx_data with
// zorv::Error, or read whole by the engine's import and the int8 graph
// writer's tensor_values, which then hold exactly the elements the dims
// give (or refuse the element type).
#include <cstdlib>

#include <onnx/onnx_pb.h>

#include "common/error.h"
#include "common/tensor_bounds.h"
#include "engine/onnx_import.h"
#include "fuzz/fuzz_target.h"
#include "quant/onnx_tensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  onnx::TensorProto t;
  if (!t.ParseFromArray(data, static_cast<int>(size))) return 0;
  try {
    zorv::engine::check_onnx_data(t, "tensor");
  } catch (const zorv::Error&) {
    return 0;
  }
  const uint64_t elements =
      zorv::tensor_bytes("tensor", zorv::engine::onnx_dims(t), 1);
  try {
    if (zorv::engine::array_of_onnx(t, "tensor").size() != elements) {
      std::abort();
    }
  } catch (const zorv::Error&) {
    // An element type the engine does not hold.
  }
  try {
    if (zorv::quant::tensor_values(t).size() != elements) std::abort();
  } catch (const zorv::Error&) {
    // An element type the int8 graph writer does not read.
  }
  return 0;
}
