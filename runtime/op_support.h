// The build's operator check: which nodes of an ONNX model the engine
// cannot run, as its operator registry tells it. Needs no OpenCV.
#ifndef ZORV_RUNTIME_OP_SUPPORT_H_
#define ZORV_RUNTIME_OP_SUPPORT_H_

#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace zorv::runtime {

// One node the engine cannot run; a fault of the graph itself (a cycle, a
// tensor nothing provides, a weight it cannot read) has no node or
// operator, and its reason names what is at fault.
struct OpFinding {
  std::string node;     // the node's name, or its first output when unnamed
  std::string op_type;  // with its domain when not the default ("dom:Op")
  std::string reason;   // why ("no kernel for this operator")
};

// Every node of `model`'s main graph that the engine cannot run, in graph
// order, after the graph is sorted and its constants folded; empty when
// the whole graph runs. The types and shapes are those `model` records
// (declared, and inferred by whoever loaded it): no shape inference runs
// here. The engine's graph is made as `model` is used up
// (engine::import_onnx_taking_weights), so that a graph of many nodes is
// held about once: a caller done with the model moves it in.
std::vector<OpFinding> unsupported_operators(onnx::ModelProto model);

}  // namespace zorv::runtime

#endif  // ZORV_RUNTIME_OP_SUPPORT_H_
