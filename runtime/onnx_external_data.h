// Filling in the weights an ONNX model keeps in external data files, from
// the "external/<location>" sections of a model. Needs no OpenCV.
#ifndef ZORV_RUNTIME_ONNX_EXTERNAL_DATA_H_
#define ZORV_RUNTIME_ONNX_EXTERNAL_DATA_H_

#include <string>

#include <onnx/onnx_pb.h>

#include "runtime/model_file.h"

namespace zorv::runtime {

// Gives each initialiser of `model` that keeps its data in an external
// file the bytes it names of section "external/<location>" of `source`
// inline; each section is read once. Throws zorv::Error starting with
// `what` when a tensor names no file or gives an offset or length that is
// not a byte count (engine::onnx_external_ref), a length other than its
// shape needs, or lies beyond the end of its data (check_external_range),
// and the source's error when a section is absent.
void inline_external_data(onnx::ModelProto& model,
                          const model_file::ModelSource& source,
                          const std::string& what);

// Checks `model`'s external data as inline_external_data does, with the
// same errors, but leaves it outside the model: each section is read
// through once, its checksum checked, and none of it kept.
void check_external_data(const onnx::ModelProto& model,
                         const model_file::ModelSource& source,
                         const std::string& what);

}  // namespace zorv::runtime

#endif  // ZORV_RUNTIME_ONNX_EXTERNAL_DATA_H_
