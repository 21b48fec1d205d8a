/*
 * Looks attributes up by a linear search over the node's list, on which the typed readers build,
 * and appends new ones.
 */
#include "quant/onnx_attributes.h"

namespace zorv::quant {

const onnx::AttributeProto* find_attr(const onnx::NodeProto& node,
                                      std::string_view name) {
  for (const auto& a : node.attribute()) {
    if (a.name() == name) return &a;
  }
  return nullptr;
}

int64_t int_attr(const onnx::NodeProto& node, std::string_view name,
                 int64_t otherwise) {
  const onnx::AttributeProto* a = find_attr(node, name);
  return a ? a->i() : otherwise;
}

double float_attr(const onnx::NodeProto& node, std::string_view name,
                  double otherwise) {
  const onnx::AttributeProto* a = find_attr(node, name);
  return a ? a->f() : otherwise;
}

void set_int_attr(onnx::NodeProto* node, const std::string& name,
                  int64_t value) {
  // Appends without searching first, so it suits a node that lacks `name`: find_attr would keep
  // returning an earlier entry.
  onnx::AttributeProto* a = node->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INT);
  a->set_i(value);
}

}  // namespace zorv::quant
