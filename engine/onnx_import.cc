#include "engine/onnx_import.h"

#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "common/tensor_bounds.h"

namespace zorv::engine {

namespace {

using onnx::TensorProto;

float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      exp = 127 - 15 + 1;
      while ((mant & 0x400) == 0) {
        mant <<= 1;
        --exp;
      }
      bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7f800000 | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

float bfloat_to_float(uint16_t b) {
  const uint32_t bits = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

Shape dims_of(const TensorProto& t, const std::string& what) {
  Shape shape(t.dims().begin(), t.dims().end());
  tensor_bytes(what, shape,
               std::max<uint64_t>(onnx_element_size(t.data_type()), 1));
  return shape;
}

// The number of values `t` holds in the typed field its element type uses,
// and how many of them make one element.
std::pair<uint64_t, uint64_t> typed_values(const TensorProto& t) {
  auto n = [](int size) { return static_cast<uint64_t>(size); };
  switch (t.data_type()) {
    case TensorProto::FLOAT: return {n(t.float_data_size()), 1};
    case TensorProto::COMPLEX64: return {n(t.float_data_size()), 2};
    case TensorProto::DOUBLE: return {n(t.double_data_size()), 1};
    case TensorProto::COMPLEX128: return {n(t.double_data_size()), 2};
    case TensorProto::INT64: return {n(t.int64_data_size()), 1};
    case TensorProto::UINT32:
    case TensorProto::UINT64: return {n(t.uint64_data_size()), 1};
    default: return {n(t.int32_data_size()), 1};
  }
}

// Copies the typed repeated field `values` into `out` as T.
template <typename T, typename Field>
void fill(NdArray& out, const Field& values) {
  T* p = reinterpret_cast<T*>(out.bytes().data());
  for (int k = 0; k < values.size(); ++k) p[k] = static_cast<T>(values[k]);
}

}  // namespace

uint64_t onnx_element_size(int elem_type) {
  switch (elem_type) {
    case TensorProto::BOOL: case TensorProto::INT8: case TensorProto::UINT8:
      return 1;
    case TensorProto::INT16: case TensorProto::UINT16:
    case TensorProto::FLOAT16: case TensorProto::BFLOAT16:
      return 2;
    case TensorProto::INT32: case TensorProto::UINT32: case TensorProto::FLOAT:
      return 4;
    case TensorProto::INT64: case TensorProto::UINT64: case TensorProto::DOUBLE:
    case TensorProto::COMPLEX64:
      return 8;
    case TensorProto::COMPLEX128:
      return 16;
    default:
      return 0;
  }
}

ExternalRef onnx_external_ref(const TensorProto& t) {
  std::map<std::string, std::string> entries;
  for (const auto& e : t.external_data()) entries[e.key()] = e.value();
  const std::string name = "tensor '" + t.name() + "'";
  const auto location = entries.find("location");
  if (location == entries.end()) {
    throw Error(name + " has external data without a location");
  }
  auto number = [&](const std::string& key) -> std::optional<uint64_t> {
    const auto it = entries.find(key);
    if (it == entries.end()) return std::nullopt;
    const std::string& text = it->second;
    uint64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
      throw Error(name + " gives the external data " + key + " '" + text +
                  "', which is not a byte count");
    }
    return value;
  };
  return {.location = location->second,
          .offset = number("offset"),
          .length = number("length")};
}

uint64_t onnx_data_bytes(const TensorProto& t, const std::string& what) {
  return tensor_bytes(what, onnx_dims(t),
                      std::max<uint64_t>(onnx_element_size(t.data_type()), 1));
}

void check_onnx_data(const TensorProto& t, const std::string& what) {
  if (t.data_location() == TensorProto::EXTERNAL) {
    throw Error(what + " keeps its data in an external file");
  }
  const uint64_t element = onnx_element_size(t.data_type());
  if (element == 0) {
    // Text and unknown types: no reader takes their data, but their dims
    // must still count.
    tensor_bytes(what, onnx_dims(t), 1);
    return;
  }
  if (t.has_raw_data()) {
    check_tensor_data(what, onnx_dims(t), element, t.raw_data().size());
    return;
  }
  // Each typed value counts as the bytes it stands for.
  const auto [values, per_element] = typed_values(t);
  check_tensor_data(what, onnx_dims(t), element,
                    values * (element / per_element));
}

std::optional<DType> dtype_of_onnx(int elem_type) {
  switch (elem_type) {
    case TensorProto::FLOAT: return DType::kFloat32;
    case TensorProto::DOUBLE: return DType::kFloat64;
    case TensorProto::INT8: return DType::kInt8;
    case TensorProto::INT16: return DType::kInt16;
    case TensorProto::INT32: return DType::kInt32;
    case TensorProto::INT64: return DType::kInt64;
    case TensorProto::UINT8: return DType::kUInt8;
    case TensorProto::UINT16: return DType::kUInt16;
    case TensorProto::UINT32: return DType::kUInt32;
    case TensorProto::UINT64: return DType::kUInt64;
    case TensorProto::BOOL: return DType::kBool;
    default: return std::nullopt;
  }
}

namespace {

// The element type the engine holds ONNX type `type` in: float16 and
// bfloat16 widened to float32.
std::optional<DType> widened_dtype(int type) {
  if (type == TensorProto::FLOAT16 || type == TensorProto::BFLOAT16) {
    return DType::kFloat32;
  }
  return dtype_of_onnx(type);
}

}  // namespace

NdArray array_of_onnx(const TensorProto& t, const std::string& what) {
  check_onnx_data(t, what);
  const Shape shape = dims_of(t, what);
  const int type = t.data_type();
  const bool half = type == TensorProto::FLOAT16 || type == TensorProto::BFLOAT16;
  const std::optional<DType> dtype = widened_dtype(type);
  if (!dtype) {
    throw Error(what + " has element type " +
                TensorProto::DataType_Name(
                    static_cast<TensorProto::DataType>(type)) +
                ", which the engine does not support");
  }
  NdArray out = NdArray::for_overwrite(*dtype, shape);
  const size_t count = out.size();
  if (t.has_raw_data()) {
    const std::string& raw = t.raw_data();
    if (!half) {
      if (count > 0) std::memcpy(out.bytes().data(), raw.data(), raw.size());
      return out;
    }
    float* p = reinterpret_cast<float*>(out.bytes().data());
    for (size_t k = 0; k < count; ++k) {
      uint16_t h;
      std::memcpy(&h, raw.data() + 2 * k, 2);
      p[k] = type == TensorProto::FLOAT16 ? half_to_float(h) : bfloat_to_float(h);
    }
    return out;
  }
  switch (type) {
    case TensorProto::FLOAT: fill<float>(out, t.float_data()); break;
    case TensorProto::DOUBLE: fill<double>(out, t.double_data()); break;
    case TensorProto::INT64: fill<int64_t>(out, t.int64_data()); break;
    case TensorProto::UINT64:
    case TensorProto::UINT32:
      if (type == TensorProto::UINT64) fill<uint64_t>(out, t.uint64_data());
      else fill<uint32_t>(out, t.uint64_data());
      break;
    case TensorProto::INT32: fill<int32_t>(out, t.int32_data()); break;
    case TensorProto::INT16: fill<int16_t>(out, t.int32_data()); break;
    case TensorProto::UINT16: fill<uint16_t>(out, t.int32_data()); break;
    case TensorProto::INT8: fill<int8_t>(out, t.int32_data()); break;
    case TensorProto::UINT8: fill<uint8_t>(out, t.int32_data()); break;
    case TensorProto::BOOL: {
      fill<uint8_t>(out, t.int32_data());
      for (std::byte& b : out.bytes()) b = b != std::byte{0} ? std::byte{1} : b;
      break;
    }
    case TensorProto::FLOAT16:
    case TensorProto::BFLOAT16: {
      float* p = reinterpret_cast<float*>(out.bytes().data());
      for (size_t k = 0; k < count; ++k) {
        const uint16_t h = static_cast<uint16_t>(t.int32_data(static_cast<int>(k)));
        p[k] = type == TensorProto::FLOAT16 ? half_to_float(h) : bfloat_to_float(h);
      }
      break;
    }
    default: break;
  }
  return out;
}

namespace {

// Where the raw bytes of a model's tensors go: viewed in place in a model
// kept alive (`kept`), or moved out of a model given up (`taken`, the same
// model, writable).
struct RawBytes {
  std::shared_ptr<const onnx::ModelProto> kept;
  onnx::ModelProto* taken = nullptr;
};

// A constant of `t`'s values: its raw float/int bytes without a copy when
// they are stored raw and of a type held as is (viewed in place in the
// kept model, or moved out of `take`, which is `t` in the taken model);
// else a converted copy.
std::shared_ptr<const Constant> constant_of(const TensorProto& t,
                                            TensorProto* take,
                                            const RawBytes& raw_bytes,
                                            const std::string& what) {
  const std::optional<DType> dtype = dtype_of_onnx(t.data_type());
  if (dtype && t.has_raw_data() && t.data_location() != TensorProto::EXTERNAL &&
      *dtype != DType::kBool) {
    const Shape shape = dims_of(t, what);
    const size_t want = static_cast<size_t>(element_count(shape)) * dtype_size(*dtype);
    if (t.raw_data().size() == want && want > 0) {
      auto c = std::make_shared<Constant>();
      const char* data = t.raw_data().data();
      if (take != nullptr) {
        auto bytes = std::make_shared<std::string>(
            std::move(*take->mutable_raw_data()));
        take->clear_raw_data();
        data = bytes->data();
        c->storage = std::move(bytes);
      } else {
        c->storage = raw_bytes.kept;
      }
      if (reinterpret_cast<uintptr_t>(data) % dtype_size(*dtype) == 0) {
        c->view = {*dtype, shape, const_cast<char*>(data)};
        return c;
      }
      NdArray copy = NdArray::for_overwrite(*dtype, shape);
      std::memcpy(copy.bytes().data(), data, want);
      return Constant::of(std::move(copy));
    }
  }
  return Constant::of(array_of_onnx(t, what));
}

// True when `t` keeps its data in an external file or holds none at all
// (for a tensor of at least one element).
bool data_absent(const TensorProto& t) {
  if (t.data_location() == TensorProto::EXTERNAL) return true;
  return t.raw_data().empty() && t.float_data_size() == 0 &&
         t.int32_data_size() == 0 && t.int64_data_size() == 0 &&
         t.double_data_size() == 0 && t.uint64_data_size() == 0 &&
         std::all_of(t.dims().begin(), t.dims().end(),
                     [](int64_t d) { return d > 0; });
}

void read_value_info(const onnx::ValueInfoProto& v, TensorInfo& info) {
  if (!v.type().has_tensor_type()) return;
  const auto& tt = v.type().tensor_type();
  if (auto d = dtype_of_onnx(tt.elem_type())) info.dtype = *d;
  else if (tt.elem_type() == TensorProto::FLOAT16 ||
           tt.elem_type() == TensorProto::BFLOAT16) {
    info.dtype = DType::kFloat32;
  }
  if (!tt.has_shape()) return;
  Shape shape;
  for (const auto& d : tt.shape().dim()) {
    shape.push_back(d.has_dim_value() && d.dim_value() >= 0 ? d.dim_value() : -1);
  }
  info.shape = std::move(shape);
}

AttrValue attribute_of(const onnx::AttributeProto& a,
                       onnx::AttributeProto* take, const RawBytes& raw_bytes,
                       const std::string& what) {
  using A = onnx::AttributeProto;
  switch (a.type()) {
    case A::INT: return a.i();
    case A::FLOAT: return a.f();
    case A::STRING: return a.s();
    case A::INTS: return std::vector<int64_t>(a.ints().begin(), a.ints().end());
    case A::FLOATS: return std::vector<float>(a.floats().begin(), a.floats().end());
    case A::STRINGS:
      return std::vector<std::string>(a.strings().begin(), a.strings().end());
    case A::TENSOR:
      return constant_of(a.t(), take ? take->mutable_t() : nullptr, raw_bytes,
                         what);
    case A::GRAPH:
    case A::GRAPHS: return SubgraphAttr{};
    default:
      throw Error(what + " is of a kind the engine does not read");
  }
}

// The model's nodes in an order where each comes after the producers of
// its inputs; nodes in a cycle or reading what nothing produces keep their
// relative order at the end (the graph's own sort names them).
std::vector<int> sorted_nodes(const onnx::GraphProto& g) {
  std::map<std::string, int> producer;
  for (int k = 0; k < g.node_size(); ++k) {
    for (const auto& o : g.node(k).output()) producer[o] = k;
  }
  std::vector<int> order, state(g.node_size(), 0);
  std::vector<std::pair<int, int>> stack;
  for (int root = 0; root < g.node_size(); ++root) {
    if (state[root] != 0) continue;
    stack.push_back({root, 0});
    state[root] = 1;
    while (!stack.empty()) {
      auto& [k, next] = stack.back();
      const auto& node = g.node(k);
      if (next < node.input_size()) {
        auto it = producer.find(node.input(next++));
        if (it != producer.end() && state[it->second] == 0) {
          state[it->second] = 1;
          stack.push_back({it->second, 0});
        }
        continue;
      }
      state[k] = 2;
      order.push_back(k);
      stack.pop_back();
    }
  }
  return order;
}

// Frees the value infos of `g` (clearing them would keep them allocated).
void drop_value_info(onnx::GraphProto& g) {
  onnx::GraphProto().mutable_value_info()->Swap(g.mutable_value_info());
}

// Puts the nodes of `g` in sorted_nodes order.
void sort_nodes(onnx::GraphProto& g) {
  const std::vector<int> order = sorted_nodes(g);
  if (std::is_sorted(order.begin(), order.end())) return;
  std::vector<onnx::NodeProto*> nodes(order.size());
  g.mutable_node()->ExtractSubrange(0, g.node_size(), nodes.data());
  for (int k : order) g.mutable_node()->AddAllocated(nodes[k]);
}

// Fixes the shape of each graph input of `g` that is not an initialiser to
// `input_shapes`, in order.
void set_input_shapes(onnx::GraphProto& g,
                      const std::vector<Shape>& input_shapes) {
  std::set<std::string> constants;
  for (const TensorProto& t : g.initializer()) constants.insert(t.name());
  size_t fed = 0;
  for (onnx::ValueInfoProto& v : *g.mutable_input()) {
    if (constants.count(v.name()) || fed >= input_shapes.size()) continue;
    const Shape& shape = input_shapes[fed++];
    auto* dims = v.mutable_type()->mutable_tensor_type()->mutable_shape();
    dims->clear_dim();
    for (int64_t d : shape) dims->add_dim()->set_dim_value(d);
  }
}

// Runs libonnx's shape inference over `model` in place, with data
// propagation, so that shape arithmetic of static inputs is known; what
// inference found before it stopped is kept.
void infer_in_place(onnx::ModelProto& model) {
  try {
    onnx::ShapeInferenceOptions options(false, 0, true);
    onnx::shape_inference::InferShapes(
        model, onnx::OpSchemaRegistry::Instance(), options);
  } catch (const std::exception&) {
  }
}

// libonnx's inferred value infos of `model` with `input_shapes`, run on a
// copy without the weights over 4 KiB (their types and dims stay).
onnx::GraphProto inferred(const onnx::ModelProto& model,
                          const std::vector<Shape>& input_shapes) {
  constexpr size_t kKeptBytes = 4096;
  onnx::ModelProto copy;
  copy.set_ir_version(model.ir_version());
  *copy.mutable_opset_import() = model.opset_import();
  *copy.mutable_functions() = model.functions();
  const onnx::GraphProto& from = model.graph();
  onnx::GraphProto* to = copy.mutable_graph();
  *to->mutable_node() = from.node();
  *to->mutable_output() = from.output();
  *to->mutable_input() = from.input();
  for (const TensorProto& t : from.initializer()) {
    if (t.ByteSizeLong() <= kKeptBytes) {
      *to->add_initializer() = t;
      continue;
    }
    TensorProto* shell = to->add_initializer();
    shell->set_name(t.name());
    shell->set_data_type(t.data_type());
    *shell->mutable_dims() = t.dims();
  }
  sort_nodes(*to);
  set_input_shapes(*to, input_shapes);
  infer_in_place(copy);
  return std::move(*copy.mutable_graph());
}

// The graph of `model`, whose raw tensor bytes go as `raw_bytes` says.
// Inference runs first, while every small initialiser still holds its
// values.
Graph import_graph(const onnx::ModelProto& model, const RawBytes& raw_bytes,
                   const std::vector<Shape>& input_shapes,
                   bool absent_weights_as_zeros) {
  const onnx::GraphProto& g = model.graph();
  Graph graph;
  const auto& known =
      onnx::OpSchemaRegistry::DomainToVersionRange::Instance().Map();
  for (const auto& o : model.opset_import()) {
    const std::string domain = o.domain() == "ai.onnx" ? "" : o.domain();
    const auto range = known.find(domain);
    if (range != known.end() && (o.version() < range->second.first ||
                                 o.version() > range->second.second)) {
      throw Error("the model imports opset " + std::to_string(o.version()) +
                  " of '" + (domain.empty() ? "ai.onnx" : domain) +
                  "', which the engine does not know (it knows opsets " +
                  std::to_string(range->second.first) + " to " +
                  std::to_string(range->second.second) + ")");
    }
    graph.opsets[domain] = static_cast<int>(o.version());
  }
  if (g.sparse_initializer_size() > 0) {
    throw Error("sparse initialiser '" + g.sparse_initializer(0).values().name() +
                "' is not supported");
  }
  // Every initialiser's data is checked before shape inference or a
  // constant sizes anything from its dims.
  std::set<std::string> initialisers;
  for (const auto& t : g.initializer()) {
    if (!(absent_weights_as_zeros && data_absent(t))) {
      check_onnx_data(t, "initialiser '" + t.name() + "'");
    }
    initialisers.insert(t.name());
  }
  for (const auto& v : g.input()) {
    if (initialisers.count(v.name())) continue;  // an input with a default value
    read_value_info(v, graph.tensor(v.name()));
    graph.inputs.push_back(v.name());
  }
  for (const auto& v : g.output()) {
    read_value_info(v, graph.tensor(v.name()));
    graph.outputs.push_back(v.name());
  }
  for (const auto& v : g.value_info()) read_value_info(v, graph.tensor(v.name()));
  if (!input_shapes.empty()) {
    if (input_shapes.size() != graph.inputs.size()) {
      throw Error(std::to_string(input_shapes.size()) +
                  " input shapes given for " +
                  std::to_string(graph.inputs.size()) + " inputs");
    }
    // A model given up is inferred in place, as the copy is: without the
    // value infos it declares, which are read above.
    {
      onnx::GraphProto scratch;
      onnx::GraphProto* known = &scratch;
      if (raw_bytes.taken == nullptr) {
        scratch = inferred(model, input_shapes);
      } else {
        onnx::GraphProto* taken = raw_bytes.taken->mutable_graph();
        drop_value_info(*taken);
        sort_nodes(*taken);
        set_input_shapes(*taken, input_shapes);
        infer_in_place(*raw_bytes.taken);
        known = taken;
      }
      for (const auto* list : {&known->value_info(), &known->output()}) {
        for (const auto& v : *list) read_value_info(v, graph.tensor(v.name()));
      }
    }
    for (size_t k = 0; k < input_shapes.size(); ++k) {
      graph.tensor(graph.inputs[k]).shape = input_shapes[k];
    }
  }
  // A model given up loses what has been read of it as the graph grows,
  // so that a graph of many nodes is held about once.
  onnx::GraphProto* taken = raw_bytes.taken ? raw_bytes.taken->mutable_graph()
                                            : nullptr;
  if (taken != nullptr) {
    drop_value_info(*taken);
    // Freed small blocks sit in the allocator's per-size lists, unusable
    // for the graph's blocks of other sizes, until merged: merge them (and
    // give whole free pages back) here and once the nodes are read.
    ::malloc_trim(0);
  }
  for (int k = 0; k < g.initializer_size(); ++k) {
    const TensorProto& t = g.initializer(k);
    TensorInfo& info = graph.tensor(t.name());
    const std::string what = "initialiser '" + t.name() + "'";
    const auto dtype = widened_dtype(t.data_type());
    info.constant =
        absent_weights_as_zeros && dtype && data_absent(t)
            ? Constant::zeros(*dtype, dims_of(t, what))
            : constant_of(t, taken ? taken->mutable_initializer(k) : nullptr,
                          raw_bytes, what);
    info.dtype = info.constant->view.dtype;
    info.shape = info.constant->view.shape;
  }
  // A model given up is read from its last node back, and each node freed
  // once read.
  const int count = g.node_size();
  graph.nodes.resize(static_cast<size_t>(count));
  for (int step = 0; step < count; ++step) {
    const int k = taken != nullptr ? count - 1 - step : step;
    const onnx::NodeProto& n = g.node(k);
    Node& node = graph.nodes[static_cast<size_t>(k)];
    node.name = n.name();
    node.domain = n.domain() == "ai.onnx" ? "" : n.domain();
    node.op = n.op_type();
    const auto opset = graph.opsets.find(node.domain);
    node.opset = opset == graph.opsets.end() ? 1 : opset->second;
    node.inputs.assign(n.input().begin(), n.input().end());
    node.outputs.assign(n.output().begin(), n.output().end());
    for (int a = 0; a < n.attribute_size(); ++a) {
      const onnx::AttributeProto& attr = n.attribute(a);
      node.attrs[attr.name()] = attribute_of(
          attr,
          taken ? taken->mutable_node(k)->mutable_attribute(a) : nullptr,
          raw_bytes,
          "attribute '" + attr.name() + "' of node '" + node.label() + "'");
    }
    for (const std::string& name : node.inputs) {
      if (!name.empty()) graph.tensor(name);
    }
    for (const std::string& name : node.outputs) {
      if (!name.empty()) graph.tensor(name);
    }
    // (RemoveLast would keep the node allocated for reuse.)
    if (taken != nullptr) delete taken->mutable_node()->ReleaseLast();
  }
  if (taken != nullptr) ::malloc_trim(0);
  return graph;
}

}  // namespace

Graph import_onnx(std::shared_ptr<const onnx::ModelProto> model,
                  const std::vector<Shape>& input_shapes,
                  bool absent_weights_as_zeros) {
  const onnx::ModelProto& proto = *model;
  return import_graph(proto, {.kept = std::move(model)}, input_shapes,
                      absent_weights_as_zeros);
}

Graph import_onnx_taking_weights(onnx::ModelProto& model,
                                 const std::vector<Shape>& input_shapes,
                                 bool absent_weights_as_zeros) {
  return import_graph(model, {.taken = &model}, input_shapes,
                      absent_weights_as_zeros);
}

}  // namespace zorv::engine
