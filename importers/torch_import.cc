// Loading a TorchScript file, walking its frozen, inlined graph with the
// values known at import folded to constants, and writing the ONNX model;
// also libtorch's own forward for the reference check.
#include "importers/torch_import.h"

#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>

#include <ATen/ATen.h>
#include <torch/csrc/jit/api/module.h>
#include <torch/csrc/jit/passes/dead_code_elimination.h>
#include <torch/csrc/jit/passes/inliner.h>
#include <torch/csrc/jit/serialization/import.h>

#include "common/error.h"
#include "common/paths.h"
#include "importers/torch_convert.h"

namespace zorv::importers {

namespace torch_internal {

namespace {

using torch::jit::Node;
using torch::jit::Value;

onnx::TensorProto_DataType onnx_type(at::ScalarType type) {
  switch (type) {
    case at::kFloat: return onnx::TensorProto::FLOAT;
    case at::kDouble: return onnx::TensorProto::DOUBLE;
    case at::kLong: return onnx::TensorProto::INT64;
    case at::kInt: return onnx::TensorProto::INT32;
    case at::kBool: return onnx::TensorProto::BOOL;
    case at::kByte: return onnx::TensorProto::UINT8;
    case at::kChar: return onnx::TensorProto::INT8;
    default: return onnx::TensorProto::UNDEFINED;
  }
}

// Stores the value together with its type tag, which tells an ONNX reader which field to look at.
// The last branch takes whatever is left, so a new alternative in AttrValue needs a branch before
// it.
void set_attr(onnx::NodeProto* node, const Attr& attr) {
  onnx::AttributeProto* a = node->add_attribute();
  a->set_name(attr.name);
  if (const auto* i = std::get_if<int64_t>(&attr.value)) {
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(*i);
  } else if (const auto* f = std::get_if<float>(&attr.value)) {
    a->set_type(onnx::AttributeProto::FLOAT);
    a->set_f(*f);
  } else if (const auto* s = std::get_if<std::string>(&attr.value)) {
    a->set_type(onnx::AttributeProto::STRING);
    a->set_s(*s);
  } else if (const auto* is = std::get_if<std::vector<int64_t>>(&attr.value)) {
    a->set_type(onnx::AttributeProto::INTS);
    for (int64_t v : *is) a->add_ints(v);
  } else {
    a->set_type(onnx::AttributeProto::FLOATS);
    for (float v : std::get<std::vector<float>>(attr.value)) a->add_floats(v);
  }
}

// A name usable in ONNX from a TorchScript debug name ("input.5" stays).
std::string clean_name(const std::string& hint) {
  std::string name;
  for (char ch : hint) {
    name += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' ||
             ch == '_' || ch == '/')
                ? ch
                : '_';
  }
  return name.empty() ? "t" : name;
}

// Describes a graph input or output with fixed dimensions. mutable_shape() is called even for an
// empty `shape`: a present shape without dimensions means a scalar, an absent one an unknown rank.
void set_type(onnx::ValueInfoProto* info, const std::string& name,
              at::ScalarType dtype, const std::vector<int64_t>& shape) {
  info->set_name(name);
  auto* type = info->mutable_type()->mutable_tensor_type();
  type->set_elem_type(onnx_type(dtype));
  auto* dims = type->mutable_shape();
  for (int64_t d : shape) dims->add_dim()->set_dim_value(d);
}

}  // namespace

// used_ maps a name to the next suffix to try, so asking for "x" three times gives "x", "x_1" and
// "x_2". Where "x_1" was already taken as a name of its own, the loop moves on to "x_2". Suffixed
// names are entered too, so that a later hint "x_1" becomes "x_1_1".
std::string OnnxWriter::fresh(const std::string& hint) {
  const std::string base = clean_name(hint);
  int& count = used_[base];
  std::string name = count == 0 ? base : base + "_" + std::to_string(count);
  ++count;
  while (used_.count(name) != 0 && name != base) {
    name = base + "_" + std::to_string(count++);
  }
  if (name != base) used_[name] = 1;
  return name;
}

std::string OnnxWriter::initializer(const at::Tensor& tensor,
                                    const std::string& hint) {
  // Makes the elements one unbroken run in row order, since serialise() copies nbytes() from
  // data_ptr(). A tensor already laid out so shares its storage instead of being copied.
  const at::Tensor t = tensor.contiguous();
  onnx::TensorProto* proto = &weights_.emplace_back(Weight{{}, t}).proto;
  proto->set_name(fresh(hint));
  const onnx::TensorProto_DataType type = onnx_type(t.scalar_type());
  if (type == onnx::TensorProto::UNDEFINED) {
    throw Refusal{"a constant of element type " +
                  std::string(c10::toString(t.scalar_type()))};
  }
  proto->set_data_type(type);
  for (int64_t d : t.sizes()) proto->add_dims(d);
  return proto->name();
}

namespace {

// Protobuf's variable-length integer: seven bits a byte, lowest first, the top bit set on all but
// the last. 300 becomes AC 02.
void append_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The number of bytes append_varint writes for `v`: 1 up to 127, 2 up to 16383. The two must
// agree, or the lengths in serialise() would be wrong.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The key of a length-delimited protobuf field.
char field_key(int field) { return static_cast<char>(field << 3 | 2); }

}  // namespace

std::string OnnxWriter::serialise(const onnx::ModelProto& model) const {
  // Each initializer goes after the model as a graph of its own: protobuf
  // merges a repeated message field by appending, so the reader sees one
  // graph holding them all, while every weight's bytes are copied once,
  // straight from its tensor.
  constexpr int kModelGraph = 7, kGraphInitializer = 5, kTensorRawData = 9;
  // 32 bytes a weight cover the framing: three one-byte keys and three lengths of up to nine bytes
  // come to 30. Reserving it all up front keeps the string from being regrown and copied as
  // weights are added.
  size_t total = model.ByteSizeLong();
  for (const Weight& w : weights_) total += w.proto.ByteSizeLong() + w.data.nbytes() + 32;
  std::string out;
  out.reserve(total);
  model.AppendToString(&out);
  for (const Weight& w : weights_) {
    // A length stands before its content, so sizes are worked out from the inside out. With 20
    // bytes of description and 400 of data, the tensor takes 20 + 1 + 2 + 400 = 423 bytes and the
    // graph around it 1 + 2 + 423 = 426.
    const size_t raw = w.data.nbytes();
    const size_t tensor =
        w.proto.ByteSizeLong() + 1 + varint_size(raw) + raw;
    const size_t graph = 1 + varint_size(tensor) + tensor;
    out.push_back(field_key(kModelGraph));
    append_varint(out, graph);
    out.push_back(field_key(kGraphInitializer));
    append_varint(out, tensor);
    w.proto.AppendToString(&out);
    out.push_back(field_key(kTensorRawData));
    append_varint(out, raw);
    out.append(static_cast<const char*>(w.data.data_ptr()), raw);
  }
  return out;
}

// The graph owns the node, which is named after its first output, so `outputs` must be at least 1.
// ONNX wants producers before consumers and nodes stay in the order written, so a mapping has to
// emit a node's inputs first.
onnx::NodeProto* OnnxWriter::node(const std::string& op,
                                  const std::vector<std::string>& inputs,
                                  const std::string& hint, size_t outputs) {
  onnx::NodeProto* node = graph_->add_node();
  node->set_op_type(op);
  for (const std::string& input : inputs) node->add_input(input);
  for (size_t k = 0; k < outputs; ++k) node->add_output(fresh(hint));
  node->set_name(node->output(0));
  return node;
}

bool NodeContext::is_tensor(size_t k) const {
  return in(k).kind == Val::Kind::kTensor;
}

bool NodeContext::is_none(size_t k) const {
  return in(k).kind == Val::Kind::kConstant && in(k).constant.isNone();
}

// The typed readers below go through here, so a computed argument is refused in one place and a
// wrong type in the reader. Messages count arguments from 1.
const c10::IValue& NodeContext::constant(size_t k) const {
  if (in(k).kind != Val::Kind::kConstant) {
    refuse("argument " + std::to_string(k + 1) + " (" +
           node_->input(k)->debugName() +
           ") is computed from the model's input, not fixed");
  }
  return in(k).constant;
}

int64_t NodeContext::int_arg(size_t k) const {
  const c10::IValue& v = constant(k);
  if (!v.isInt()) refuse("argument " + std::to_string(k + 1) + " is not an int");
  return v.toInt();
}

// The widest of the readers: it takes a double, an int, a bool as 1 or 0, or a tensor of one
// element whatever its rank.
double NodeContext::number(size_t k) const {
  const c10::IValue& v = constant(k);
  if (v.isDouble()) return v.toDouble();
  if (v.isInt()) return static_cast<double>(v.toInt());
  if (v.isBool()) return v.toBool() ? 1.0 : 0.0;
  if (v.isTensor() && v.toTensor().numel() == 1) {
    return v.toTensor().item<double>();
  }
  refuse("argument " + std::to_string(k + 1) + " is not a number");
}

bool NodeContext::flag(size_t k) const {
  const c10::IValue& v = constant(k);
  if (!v.isBool()) refuse("argument " + std::to_string(k + 1) + " is not a bool");
  return v.toBool();
}

// None gives {-1}, just as an explicit -1 does; a mapping that must tell the two apart has to ask
// is_none() first.
std::vector<int64_t> NodeContext::ints(size_t k) const {
  const c10::IValue& v = constant(k);
  if (v.isInt()) return {v.toInt()};
  if (v.isIntList()) return v.toIntVector();
  if (v.isNone()) return {-1};
  refuse("argument " + std::to_string(k + 1) + " is not a list of ints");
}

std::string NodeContext::text(size_t k) const {
  const c10::IValue& v = constant(k);
  if (!v.isString()) refuse("argument " + std::to_string(k + 1) + " is not text");
  return v.toStringRef();
}

std::vector<int64_t> NodeContext::shape(size_t k) const {
  if (is_tensor(k)) return in(k).shape;
  const c10::IValue& v = constant(k);
  if (v.isTensor()) return v.toTensor().sizes().vec();
  if (v.isInt() || v.isDouble() || v.isBool()) return {};
  refuse("argument " + std::to_string(k + 1) + " is not a tensor");
}

// A computed tensor already has a name and is returned as it is, with `dtype` ignored. A constant
// is written as a new initializer on each call, so a mapping that needs it twice should keep the
// name.
std::string NodeContext::tensor(size_t k,
                                 std::optional<at::ScalarType> dtype) {
  if (is_tensor(k)) return in(k).name;
  const c10::IValue& v = constant(k);
  const std::string hint = node_->input(k)->debugName();
  if (v.isTensor()) {
    at::Tensor t = v.toTensor();
    if (dtype) t = t.to(*dtype);
    return writer_->initializer(t, hint);
  }
  if (v.isInt() || v.isDouble() || v.isBool()) {
    return writer_->initializer(
        at::scalar_tensor(number(k), at::TensorOptions(dtype.value_or(at::kFloat))),
        hint);
  }
  refuse("argument " + std::to_string(k + 1) + " is not a tensor");
}

std::string NodeContext::ints_tensor(const std::vector<int64_t>& values) {
  return writer_->initializer(
      at::tensor(values, at::TensorOptions(at::kLong)),
      node_->output(0)->debugName() + "_ints");
}

std::string NodeContext::int_scalar(int64_t value) {
  return writer_->initializer(
      at::scalar_tensor(value, at::TensorOptions(at::kLong)),
      node_->output(0)->debugName() + "_index");
}

std::string NodeContext::float_scalar(double value) {
  return writer_->initializer(
      at::scalar_tensor(value, at::TensorOptions(at::kFloat)),
      node_->output(0)->debugName() + "_const");
}

std::string NodeContext::float_tensor(const at::Tensor& tensor) {
  return writer_->initializer(tensor.to(at::kFloat),
                              node_->output(0)->debugName() + "_const");
}

std::string NodeContext::emit(const std::string& op,
                              const std::vector<std::string>& inputs,
                              const std::vector<Attr>& attrs) {
  return emit_n(op, inputs, attrs, 1).front();
}

// Writes the ONNX node but leaves the TorchScript node's results alone: the mapping still has to
// call set() or set_tensor(), as a result left unset stays refused. Further nodes written for the
// same TorchScript node get suffixed names, such as "5" and then "5_1".
std::vector<std::string> NodeContext::emit_n(
    const std::string& op, const std::vector<std::string>& inputs,
    const std::vector<Attr>& attrs, size_t count) {
  onnx::NodeProto* node =
      writer_->node(op, inputs, node_->output(0)->debugName(), count);
  for (const Attr& attr : attrs) set_attr(node, attr);
  return {node->output().begin(), node->output().end()};
}

namespace {

// Where PyTorch says the node came from: the Python line a traced or
// scripted module was written at, "file:line".
std::string source_line(const Node* node) {
  torch::jit::SourceRange range = node->sourceRange();
  // A loaded module's ranges point into the code stored in its archive; this follows them back to
  // the Python source when that was saved along.
  if (auto original = range.findSourceRangeThatGenerated()) range = *original;
  if (auto place = range.file_line_col()) {
    return std::get<0>(*place) + ":" + std::to_string(std::get<1>(*place));
  }
  return "";
}

// Walks a graph in order, folding what is known and mapping the rest.
class Walker {
 public:
  explicit Walker(onnx::GraphProto* graph) : writer_(graph) {}

  void bind(const Value* value, Val val) { env_[value] = std::move(val); }
  const Val& val(const Value* value) const { return env_.at(value); }
  OnnxWriter& writer() { return writer_; }
  const std::vector<std::string>& refusals() const { return refusals_; }

  // Visits nodes in graph order, where a value is defined before its use, so val() finds the
  // inputs bound. A taken branch comes back here through visit_if and shares env_, so it sees the
  // values around it.
  void walk(const torch::jit::Block* block) {
    for (const Node* node : block->nodes()) {
      std::vector<const Val*> inputs;
      bool refused_input = false;
      for (const Value* input : node->inputs()) {
        const Val& v = val(input);
        refused_input = refused_input || v.kind == Val::Kind::kRefused;
        // Pointers into env_ stay good while a nested walk adds entries, because unordered_map
        // does not move its elements.
        inputs.push_back(&v);
      }
      // A default Val is a refused one. A node with a refused input is therefore skipped with
      // refused results and, control flow aside, no message of its own: one unsupported operator
      // gives one line, not a line for whatever depends on it.
      std::vector<Val> outputs(node->outputs().size());
      if (refused_input && (node->kind() == c10::prim::If ||
                            node->kind() == c10::prim::Loop)) {
        refuse(node, "control flow on a value computed from the model's "
                     "input");
      } else if (!refused_input) {
        try {
          visit(node, inputs, &outputs);
        } catch (const Refusal& r) {
          refuse(node, r.reason);
          // The mapping may have set some results before it threw; they go back to refused.
          outputs.assign(node->outputs().size(), Val());
        } catch (const c10::Error& e) {
          refuse(node, e.what_without_backtrace());
          outputs.assign(node->outputs().size(), Val());
        }
      }
      for (size_t k = 0; k < outputs.size(); ++k) {
        bind(node->output(k), std::move(outputs[k]));
      }
    }
  }

 private:
  void refuse(const Node* node, const std::string& reason) {
    std::string text = "node '%" +
                       (node->outputs().empty()
                            ? std::string("?")
                            : node->output(0)->debugName()) +
                       "' (" + node->kind().toQualString() + ")";
    const std::string where = source_line(node);
    if (!where.empty()) text += " at " + where;
    refusals_.push_back(text + ": " + reason);
  }

  static bool all_constant(const std::vector<const Val*>& inputs) {
    for (const Val* v : inputs) {
      if (v->kind != Val::Kind::kConstant) return false;
    }
    return true;
  }

  // Order matters here. Constants, control flow and the building and unpacking of lists are
  // handled by kind; what remains is run by libtorch when its inputs are known, and looked up in
  // the operator table otherwise. walk() records a Refusal thrown from here.
  void visit(const Node* node, const std::vector<const Val*>& inputs,
             std::vector<Val>* outputs) {
    const torch::jit::NodeKind kind = node->kind();
    if (kind == c10::prim::Constant) {
      outputs->at(0) = Val::of_constant(*torch::jit::toIValue(node->output()));
      return;
    }
    if (kind == c10::prim::If) return visit_if(node, inputs, outputs);
    if (kind == c10::prim::Loop) {
      throw Refusal{"a loop; only graphs without loops are imported "
                    "(trace the module instead of scripting it)"};
    }
    if (kind == c10::prim::ListConstruct || kind == c10::prim::TupleConstruct) {
      // One computed item makes the whole list a kList. A list of constants goes on to the
      // branches below and stays a constant, so that ints() can read it.
      if (!all_constant(inputs)) {
        Val list;
        list.kind = Val::Kind::kList;
        for (const Val* v : inputs) list.items.push_back(*v);
        outputs->at(0) = std::move(list);
        return;
      }
    }
    if (kind == c10::prim::DictConstruct) {
      // A result dictionary: its values, in order.
      Val list;
      list.kind = Val::Kind::kList;
      // Inputs alternate key and value, so {"a": x, "b": y} arrives as a, x, b, y and gives the
      // items x, y. The keys are dropped.
      for (size_t k = 1; k < inputs.size(); k += 2) {
        list.items.push_back(*inputs[k]);
      }
      outputs->at(0) = std::move(list);
      return;
    }
    if (kind == c10::prim::ListConstruct) {
      // The element type comes from the graph, even for an empty list: a list of ints must answer
      // isIntList() for ints() to accept it.
      c10::impl::GenericList list(
          node->output()->type()->expectRef<c10::ListType>().getElementType());
      for (const Val* v : inputs) list.push_back(v->constant);
      outputs->at(0) = Val::of_constant(c10::IValue(std::move(list)));
      return;
    }
    if (kind == c10::prim::TupleConstruct) {
      std::vector<c10::IValue> items;
      for (const Val* v : inputs) items.push_back(v->constant);
      outputs->at(0) =
          Val::of_constant(c10::ivalue::Tuple::create(std::move(items)));
      return;
    }
    if ((kind == c10::prim::ListUnpack || kind == c10::prim::TupleUnpack) &&
        inputs[0]->kind == Val::Kind::kConstant) {
      const c10::IValue& packed = inputs[0]->constant;
      std::vector<c10::IValue> items =
          packed.isTuple() ? packed.toTupleRef().elements().vec()
                           : packed.toListRef().vec();
      if (items.size() != outputs->size()) {
        throw Refusal{"unpacks " + std::to_string(outputs->size()) +
                      " values from a list of " +
                      std::to_string(items.size())};
      }
      for (size_t k = 0; k < items.size(); ++k) {
        outputs->at(k) = Val::of_constant(std::move(items[k]));
      }
      return;
    }
    if ((kind == c10::prim::ListUnpack || kind == c10::prim::TupleUnpack) &&
        inputs[0]->kind == Val::Kind::kList) {
      if (inputs[0]->items.size() != outputs->size()) {
        throw Refusal{"unpacks " + std::to_string(outputs->size()) +
                      " values from a list of " +
                      std::to_string(inputs[0]->items.size())};
      }
      *outputs = inputs[0]->items;
      return;
    }
    // Operators on weights and other known values are computed now and write no ONNX node. A node
    // without results is left to the table, since folding it would give nothing to bind.
    if (all_constant(inputs) && !node->outputs().empty()) {
      return fold(node, inputs, outputs);
    }
    std::string name = kind.toQualString();
    // "aten::relu_" becomes "aten::relu", while a name ending in two underscores, such as
    // "aten::__and__", is kept: there the last one does not mean in place.
    if (name.size() > 1 && name.back() == '_' && name[name.size() - 2] != '_') {
      name.pop_back();  // in place: the value is replaced below
    }
    const auto& table = op_mappers();
    const auto it = table.find(name);
    if (it == table.end()) {
      throw Refusal{"no ONNX mapping for this operator on values computed "
                    "from the model's input"};
    }
    NodeContext context(node, inputs, outputs, &writer_);
    it->second(context);
    if (name != kind.toQualString() && !node->inputs().empty()) {
      // The in-place operator changed its first argument too.
      bind(node->input(0), outputs->at(0));
    }
  }

  // An If whose condition is known takes its branch; one that depends on
  // the input is refused.
  void visit_if(const Node* node, const std::vector<const Val*>& inputs,
                std::vector<Val>* outputs) {
    if (inputs[0]->kind != Val::Kind::kConstant) {
      throw Refusal{"control flow on a value computed from the model's "
                    "input; only fixed branches are imported"};
    }
    // Block 0 is the then branch and block 1 the else branch. The one not taken is not walked, so
    // unsupported operators in it cause no refusal.
    const torch::jit::Block* branch =
        node->blocks()[inputs[0]->constant.toBool() ? 0 : 1];
    // walk() records refusals instead of throwing them, so a longer list is the sign that the
    // branch failed. The If then gets a line of its own and its results are refused.
    const size_t before = refusals_.size();
    walk(branch);
    if (refusals_.size() != before) throw Refusal{"in its taken branch"};
    for (size_t k = 0; k < outputs->size(); ++k) {
      outputs->at(k) = val(branch->outputs()[k]);
    }
  }

  // Runs a node whose arguments are all known, as libtorch would.
  void fold(const Node* node, const std::vector<const Val*>& inputs,
            std::vector<Val>* outputs) {
    const torch::jit::Operator* op = node->maybeOperator();
    // Hands over the attribute itself: self.conv.weight is two of these nodes, the first giving
    // the submodule and the second its tensor, whose storage stays shared with the module.
    if (node->kind() == c10::prim::GetAttr) {
      const c10::IValue& object = inputs[0]->constant;
      outputs->at(0) = Val::of_constant(
          object.toObjectRef().getAttr(node->s(c10::attr::name)));
      return;
    }
    // A libtorch operator takes its arguments from the stack, pushed in order, and leaves its
    // results in their place.
    torch::jit::Stack stack;
    for (const Val* v : inputs) stack.push_back(v->constant);
    if (op != nullptr) {
      op->getOperation(node)(stack);
    } else {
      torch::jit::Operation operation = node->getOperation();
      operation(stack);
    }
    if (stack.size() != outputs->size()) {
      throw Refusal{"folding it gave " + std::to_string(stack.size()) +
                    " values for " + std::to_string(outputs->size()) +
                    " results"};
    }
    for (size_t k = 0; k < outputs->size(); ++k) {
      outputs->at(k) = Val::of_constant(std::move(stack[k]));
    }
  }

  OnnxWriter writer_;
  // Keyed by the graph's own Value pointers, so the graph must live as long as the walker.
  std::unordered_map<const Value*, Val> env_;
  std::vector<std::string> refusals_;
};

// Every tensor of a result, in order (tuples, lists and dictionaries
// flattened).
void flatten_result(const Val& val, std::vector<const Val*>* out) {
  // Depth first: (a, (b, c), d) gives a, b, c, d. A constant tuple is not opened and counts as one
  // item, which the caller refuses. The pointers lead into `val`, which must stay in place while
  // they are used.
  if (val.kind == Val::Kind::kList) {
    for (const Val& item : val.items) flatten_result(item, out);
  } else {
    out->push_back(&val);
  }
}

// The module of `path`, in inference mode. Throws zorv::Error naming the
// file.
torch::jit::Module load_module(const std::filesystem::path& path) {
  try {
    torch::jit::Module module = torch::jit::load(path.string());
    // Sets `training` to false in the module and its submodules. The walker reads that attribute
    // like a weight, so a branch on it folds to its inference side.
    module.eval();
    return module;
  } catch (const c10::Error& e) {
    std::string reason = e.what_without_backtrace();
    if (const size_t cut = reason.find('\n'); cut != std::string::npos) {
      reason.resize(cut);
    }
    throw Error(quoted(path) + " cannot be read as TorchScript: " + reason);
  }
}

}  // namespace

}  // namespace torch_internal

using torch_internal::Val;

// Loads the module, inlines its graph, binds the arguments, walks the nodes, then names the
// results and serialises. `input_shapes` holds one shape for each tensor argument, in order.
// Refusals are gathered and thrown as one Error that lists them, so no partial model is returned.
std::string import_torchscript(
    const std::filesystem::path& path,
    const std::vector<std::vector<int64_t>>& input_shapes) {
  torch::jit::Module module = torch_internal::load_module(path);
  std::shared_ptr<torch::jit::Graph> graph;
  try {
    // The module's attributes are read as the graph is walked (GetAttr
    // on the module folds to the weight), which freezes it without
    // copying every weight first as freeze_module does.
    graph = module.get_method("forward").graph()->copy();
    // Puts the bodies of called methods in place of the calls, leaving operators for the walker.
    // Dead code goes afterwards, once the inlined bodies show what is unused, so that a pure
    // operator whose result is not read cannot cause a refusal.
    torch::jit::Inline(*graph);
    torch::jit::EliminateDeadCode(graph);
  } catch (const c10::Error& e) {
    throw Error(quoted(path) + ": its forward method cannot be frozen: " +
                e.what_without_backtrace());
  }

  onnx::ModelProto model;
  model.set_ir_version(8);
  model.set_producer_name("zorv");
  auto* opset = model.add_opset_import();
  opset->set_domain("");
  opset->set_version(kTorchImportOpset);
  onnx::GraphProto* g = model.mutable_graph();
  g->set_name(path.stem().string());

  torch_internal::Walker walker(g);
  size_t tensors = 0;
  for (const torch::jit::Value* input : graph->inputs()) {
    // The module itself is bound as a constant object, from which its attributes then fold like
    // other known values.
    if (input->type()->cast<c10::ClassType>()) {
      walker.bind(input, Val::of_constant(module._ivalue()));
      continue;
    }
    if (!input->type()->isSubtypeOf(*c10::TensorType::get())) {
      throw Error(quoted(path) + ": forward's argument '" +
                  input->debugNameBase() + "' is a " +
                  input->type()->repr_str() + "; only tensors are taken");
    }
    ++tensors;
    if (tensors > input_shapes.size()) continue;
    const std::vector<int64_t>& shape = input_shapes[tensors - 1];
    const std::string name = walker.writer().fresh(input->debugNameBase());
    torch_internal::set_type(g->add_input(), name, at::kFloat, shape);
    walker.bind(input, Val::of_tensor(name, shape));
  }
  // Must come before the walk: an argument left without a shape is unbound, and looking it up
  // would throw.
  if (tensors != input_shapes.size()) {
    throw Error(quoted(path) + ": forward takes " + std::to_string(tensors) +
                " tensor(s) but " + std::to_string(input_shapes.size()) +
                " input size(s) were given");
  }
  walker.walk(graph->block());

  std::vector<std::string> refusals = walker.refusals();
  std::vector<const Val*> results;
  for (const torch::jit::Value* output : graph->outputs()) {
    torch_internal::flatten_result(walker.val(output), &results);
  }
  // Checked only without refusals, since a refused result is not a tensor either and would be
  // reported as fixed.
  if (refusals.empty()) {
    for (const Val* result : results) {
      if (result->kind != Val::Kind::kTensor) {
        refusals.push_back("the result is fixed, not computed from the input");
        break;
      }
    }
  }
  if (!refusals.empty()) {
    std::string text = quoted(path) + ": " + std::to_string(refusals.size()) +
                       " node(s) cannot be imported:";
    for (const std::string& r : refusals) text += "\n  " + r;
    throw Error(text);
  }
  // The results take their final names; a tensor that is an input or
  // already a result is passed through Identity.
  std::unordered_map<std::string, std::string> renamed;
  // Inputs need the detour because the renaming below changes the names on nodes, not those the
  // graph declares for its inputs.
  std::unordered_map<std::string, bool> is_input;
  for (const auto& input : g->input()) is_input[input.name()] = true;
  for (size_t k = 0; k < results.size(); ++k) {
    const std::string name =
        results.size() == 1 ? "output" : "output" + std::to_string(k);
    const std::string& from = results[k]->name;
    if (is_input.count(from) != 0 || renamed.count(from) != 0 ||
        name == from) {
      onnx::NodeProto* id = g->add_node();
      id->set_op_type("Identity");
      id->add_input(renamed.count(from) ? renamed[from] : from);
      id->add_output(name);
      id->set_name(name);
    } else {
      renamed[from] = name;
    }
    torch_internal::set_type(g->add_output(), name, results[k]->dtype,
                             results[k]->shape);
  }
  // Renames producers and consumers in the same pass, so that a result which other nodes read as
  // well stays connected.
  for (onnx::NodeProto& node : *g->mutable_node()) {
    for (std::string& name : *node.mutable_output()) {
      if (auto it = renamed.find(name); it != renamed.end()) name = it->second;
    }
    for (std::string& name : *node.mutable_input()) {
      if (auto it = renamed.find(name); it != renamed.end()) name = it->second;
    }
  }
  return walker.writer().serialise(model);
}

// Runs the module itself on `inputs`, in the order forward takes them, and returns its tensors
// flattened in the order of import_torchscript's outputs, so that the two can be compared one by
// one.
std::vector<NdArray> run_torchscript(const std::filesystem::path& path,
                                     std::span<const NdArray> inputs) {
  torch::jit::Module module = torch_internal::load_module(path);
  std::vector<c10::IValue> arguments;
  for (const NdArray& input : inputs) {
    if (input.dtype() != DType::kFloat32) {
      throw Error(quoted(path) + ": inputs must be float32, one is " +
                  std::string(dtype_name(input.dtype())));
    }
    // The tensor owns a copy, so a forward that writes to its argument leaves the caller's array
    // unchanged.
    at::Tensor t = at::empty(input.shape(), at::TensorOptions(at::kFloat));
    std::memcpy(t.data_ptr(), input.bytes().data(), input.bytes().size());
    arguments.emplace_back(std::move(t));
  }
  c10::IValue result;
  try {
    c10::InferenceMode guard;
    result = module.forward(arguments);
  } catch (const c10::Error& e) {
    throw Error(quoted(path) +
                ": forward failed: " + e.what_without_backtrace());
  }
  std::vector<NdArray> outputs;
  // Work is taken from the front, and what a container holds is put back at the front, so (a, (b,
  // c), d) comes out as a, b, c, d, the order flatten_result gives.
  std::vector<c10::IValue> pending = {result};
  while (!pending.empty()) {
    c10::IValue v = std::move(pending.front());
    pending.erase(pending.begin());
    std::vector<c10::IValue> inner;
    if (v.isTuple()) {
      inner = v.toTupleRef().elements().vec();
    } else if (v.isList()) {
      inner = v.toListRef().vec();
    } else if (v.isGenericDict()) {
      // Values in insertion order, without the keys, matching what visit() does with
      // DictConstruct.
      for (const auto& entry : v.toGenericDict()) inner.push_back(entry.value());
    } else if (v.isTensor()) {
      // Other element types are converted to float32 as well, and the elements are made contiguous
      // for the memcpy.
      const at::Tensor t = v.toTensor().to(at::kFloat).contiguous();
      NdArray array = NdArray::for_overwrite(DType::kFloat32, t.sizes().vec());
      std::memcpy(array.bytes().data(), t.data_ptr(), array.bytes().size());
      outputs.push_back(std::move(array));
      continue;
    } else {
      throw Error(quoted(path) + ": forward returned a " + v.tagKind() +
                  ", not tensors");
    }
    pending.insert(pending.begin(), inner.begin(), inner.end());
  }
  return outputs;
}

}  // namespace zorv::importers

// Reports failure through its result: an exception derived from std::exception becomes false with
// its message in `*error`, and `*onnx` is assigned only on success. The name is unmangled but the
// parameters are C++ types, so caller and callee must agree on the C++ library's ABI.
extern "C" bool zorv_torch_import(
    const std::filesystem::path* path,
    const std::vector<std::vector<int64_t>>* input_shapes, std::string* onnx,
    std::string* error) {
  try {
    *onnx = zorv::importers::import_torchscript(*path, *input_shapes);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

// Follows zorv_torch_import's contract: true with `*outputs` set, or false with `*error` set and
// `*outputs` untouched.
extern "C" bool zorv_torch_run(const std::filesystem::path* path,
                               const std::vector<zorv::NdArray>* inputs,
                               std::vector<zorv::NdArray>* outputs,
                               std::string* error) {
  try {
    *outputs = zorv::importers::run_torchscript(*path, *inputs);
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}
