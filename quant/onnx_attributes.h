// Reading and adding the attributes of ONNX nodes, as the int8 graph writer
// and the ONNX export take them.
#ifndef ZORV_QUANT_ONNX_ATTRIBUTES_H_
#define ZORV_QUANT_ONNX_ATTRIBUTES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <onnx/onnx_pb.h>

namespace zorv::quant {

// The first attribute of `node` called `name`, or null when it has none.
// The pointer lives as long as the node is not changed.
const onnx::AttributeProto* find_attr(const onnx::NodeProto& node,
                                      std::string_view name);

// The integer (or float) value of attribute `name` of `node`, or
// `otherwise` when the node has no such attribute.
int64_t int_attr(const onnx::NodeProto& node, std::string_view name,
                 int64_t otherwise);
double float_attr(const onnx::NodeProto& node, std::string_view name,
                  double otherwise);

// Adds the integer attribute `name` = `value` to `node`.
void set_int_attr(onnx::NodeProto* node, const std::string& name,
                  int64_t value);

}  // namespace zorv::quant

#endif  // ZORV_QUANT_ONNX_ATTRIBUTES_H_
