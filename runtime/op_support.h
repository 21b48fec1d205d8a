// Which ONNX operators and attributes the CPU runtime computes correctly.
// The runtime's backend loads some graphs that it then computes wrongly
// without saying so; the checks here find them before a model is built, so
// that they are refused by name rather than run silently. Needs no OpenCV.
#ifndef ZORV_RUNTIME_OP_SUPPORT_H_
#define ZORV_RUNTIME_OP_SUPPORT_H_

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace zorv::runtime {

// One node the runtime cannot run correctly.
struct OpFinding {
  std::string node;     // the node's name, or its first output when unnamed
  std::string op_type;
  std::string reason;   // what about it fails ("dilations are not supported")
};

// Every node of `model`'s main graph that the runtime cannot run correctly,
// in graph order; empty when the whole graph is supported.
std::vector<OpFinding> unsupported_operators(const onnx::ModelProto& model);

}  // namespace zorv::runtime

#endif  // ZORV_RUNTIME_OP_SUPPORT_H_
