/*
 * Builds and reads the constants of the graph, looks up node attributes by type and keeps the
 * graph's tensor table and node list. Constants pair a view with the storage behind it, so whoever
 * shares the constant keeps its bytes alive. The typed attribute getters go through one lookup
 * that separates an absent attribute, which yields the fallback, from one of another kind, which
 * throws.
 */
#include "engine/graph.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>

namespace zorv::engine {

std::shared_ptr<const Constant> Constant::of(NdArray array) {
  // The array moves to the heap before the view is taken, so the view points into the object that
  // storage then keeps alive; a view of the parameter itself would dangle on return.
  auto owner = std::make_shared<NdArray>(std::move(array));
  auto c = std::make_shared<Constant>();
  c->view = view_of(*owner);
  c->storage = std::move(owner);
  return c;
}

std::shared_ptr<const Constant> Constant::zeros(DType dtype,
                                                const Shape& shape) {
  // A shape such as {0, 3} needs 0 bytes, but mmap rejects a zero length, so at least one byte is
  // mapped.
  const size_t bytes =
      std::max<size_t>(1, static_cast<size_t>(element_count(shape)) * dtype_size(dtype));
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    throw Error("cannot map " + std::to_string(bytes) + " bytes of zeros");
  }
  auto c = std::make_shared<Constant>();
  c->view = {dtype, shape, p};
  // munmap needs the length as well as the address, so the deleter captures it.
  c->storage = std::shared_ptr<void>(p, [bytes](void* q) { ::munmap(q, bytes); });
  return c;
}

namespace {

// Converts element by element with static_cast, so a float 2.7 read as int64_t gives 2. The type
// is checked inside the loop: an empty tensor of an unsupported type gives an empty vector and
// does not throw.
template <typename Out>
std::vector<Out> values(const Tensor& t) {
  const int64_t n = t.size();
  std::vector<Out> out(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    switch (t.dtype) {
      case DType::kBool:
      case DType::kUInt8: out[k] = static_cast<Out>(t.as<uint8_t>()[k]); break;
      case DType::kInt8: out[k] = static_cast<Out>(t.as<int8_t>()[k]); break;
      case DType::kInt16: out[k] = static_cast<Out>(t.as<int16_t>()[k]); break;
      case DType::kUInt16: out[k] = static_cast<Out>(t.as<uint16_t>()[k]); break;
      case DType::kInt32: out[k] = static_cast<Out>(t.as<int32_t>()[k]); break;
      case DType::kUInt32: out[k] = static_cast<Out>(t.as<uint32_t>()[k]); break;
      case DType::kInt64: out[k] = static_cast<Out>(t.as<int64_t>()[k]); break;
      case DType::kUInt64: out[k] = static_cast<Out>(t.as<uint64_t>()[k]); break;
      case DType::kFloat32: out[k] = static_cast<Out>(t.as<float>()[k]); break;
      case DType::kFloat64: out[k] = static_cast<Out>(t.as<double>()[k]); break;
      default:
        throw Error("constant of " + std::string(dtype_name(t.dtype)) +
                    " read as numbers");
    }
  }
  return out;
}

}  // namespace

std::vector<int64_t> Constant::ints() const { return values<int64_t>(view); }
std::vector<double> Constant::reals() const { return values<double>(view); }

// A scalar's empty shape and a dimension of 0 both count as static; an unknown rank does not.
bool TensorInfo::has_static_shape() const {
  if (!shape) return false;
  for (int64_t d : *shape) {
    if (d < 0) return false;
  }
  return true;
}

const std::string& Node::label() const {
  // With neither name nor outputs, the operator stands in.
  if (!name.empty() || outputs.empty()) return name.empty() ? op : name;
  return outputs[0];
}

namespace {

// The kind must match exactly: an attribute stored as int64_t throws when read as float. The
// pointer returned points into the node's own map.
template <typename T>
const T* get(const Node& node, const std::string& attr, const char* kind) {
  auto it = node.attrs.find(attr);
  if (it == node.attrs.end()) return nullptr;
  if (const T* v = std::get_if<T>(&it->second)) return v;
  throw Error("node '" + node.label() + "' (" + node.op + "): attribute '" +
              attr + "' is not " + kind);
}

}  // namespace

int64_t Node::i(const std::string& attr, int64_t fallback) const {
  const int64_t* v = get<int64_t>(*this, attr, "an integer");
  return v ? *v : fallback;
}

float Node::f(const std::string& attr, float fallback) const {
  const float* v = get<float>(*this, attr, "a float");
  return v ? *v : fallback;
}

std::string Node::s(const std::string& attr,
                    const std::string& fallback) const {
  const std::string* v = get<std::string>(*this, attr, "a string");
  return v ? *v : fallback;
}

std::vector<int64_t> Node::ints(const std::string& attr,
                                std::vector<int64_t> fallback) const {
  const auto* v = get<std::vector<int64_t>>(*this, attr, "a list of integers");
  return v ? *v : fallback;
}

std::vector<float> Node::floats(const std::string& attr,
                                std::vector<float> fallback) const {
  const auto* v = get<std::vector<float>>(*this, attr, "a list of floats");
  return v ? *v : fallback;
}

std::shared_ptr<const Constant> Node::tensor(const std::string& attr) const {
  const auto* v =
      get<std::shared_ptr<const Constant>>(*this, attr, "a tensor");
  return v ? *v : nullptr;
}

TensorInfo& Graph::tensor(const std::string& name) {
  // References to unordered_map elements survive rehashing, so one returned here stays valid as
  // more tensors are added.
  auto [it, added] = tensors.try_emplace(name);
  if (added) it->second.name = name;
  return it->second;
}

const TensorInfo* Graph::find(const std::string& name) const {
  auto it = tensors.find(name);
  return it == tensors.end() ? nullptr : &it->second;
}

const Constant* Graph::constant(const std::string& name) const {
  const TensorInfo* t = find(name);
  return t ? t->constant.get() : nullptr;
}

// Compacts by moving survivors down: of four nodes with drop {false, true, false}, nodes 2 and 3
// move to 1 and 2, and the last slot is erased. Indices past the end of drop are kept. Pointers
// and references to nodes do not survive a removal, and the tensor table is left as it was.
void Graph::erase_nodes(const std::vector<bool>& drop) {
  size_t kept = 0;
  for (size_t k = 0; k < nodes.size(); ++k) {
    if (k < drop.size() && drop[k]) continue;
    // Skips moving a node onto itself while nothing has been dropped yet.
    if (kept != k) nodes[kept] = std::move(nodes[k]);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
}

}  // namespace zorv::engine
