#include <gtest/gtest.h>

#include <cmath>
#include <oneapi/dnnl/dnnl.hpp>
#include <optional>
#include <set>

#include "engine/dnnl/fast_test_util.h"
#include "engine/ops/op_test_util.h"

namespace zorv::engine::dnnl {
namespace {

using engine::testing::random_floats;
using engine::testing::test_node;
using testing::ArraysContext;
using Attrs = std::map<std::string, AttrValue>;
using Ints = std::vector<int64_t>;
using Inputs = std::vector<std::optional<NdArray>>;

const char kMs[] = "com.microsoft";

// Whole numbers spread over [lo, hi] as T.
template <typename T>
NdArray ints(const Shape& shape, unsigned seed, int lo, int hi) {
  const NdArray f = random_floats(shape, seed, 0, 1);
  std::vector<T> v(f.size());
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = static_cast<T>(lo + static_cast<int>(f.real_at(i) * (hi - lo + 1)));
  }
  return NdArray::from<T>(shape, v);
}

// Random 8-bit activations of `dtype` over its whole range.
NdArray activations(const Shape& shape, DType dtype, unsigned seed) {
  return dtype == DType::kUInt8 ? ints<uint8_t>(shape, seed, 0, 255)
                                : ints<int8_t>(shape, seed, -128, 127);
}

NdArray zero(DType dtype, int v) {
  return dtype == DType::kUInt8 ? NdArray::scalar<uint8_t>(v)
                                : NdArray::scalar<int8_t>(v);
}

// A node whose inputs in `computed` are activations (channel-last when
// asked and 4-D), the others model constants.
struct QCase {
  Node node;
  Inputs inputs;
  std::set<size_t> computed = {0};
  bool channel_last = false;
  // Whether the graph knows the shapes of the activations, as it does
  // unless inference stopped before them.
  bool shapes_known = true;
};

// The fast kernel's output 0 and the reference kernel's, both plain, or
// nullopt when the fast kernel declines.
std::optional<std::pair<NdArray, NdArray>> run_both(const QCase& c) {
  const NdArray want = evaluate_node(c.node, c.inputs)[0];
  const auto stored = [&](const NdArray& a) {
    return c.channel_last && a.ndim() == 4 ? Layout::kChannelLast
                                           : Layout::kPlain;
  };
  Graph g;
  std::vector<NdArray> arrays;
  for (size_t k = 0; k < c.inputs.size(); ++k) {
    if (!c.inputs[k]) {
      arrays.emplace_back(DType::kFloat32, Shape{0});
      continue;
    }
    const NdArray& a = *c.inputs[k];
    TensorInfo& t = g.tensor(c.node.inputs[k]);
    t.dtype = a.dtype();
    if (c.shapes_known || !c.computed.count(k)) t.shape = a.shape();
    if (c.computed.count(k)) {
      t.layout = stored(a);
      arrays.push_back(
          t.layout == Layout::kChannelLast ? testing::to_channel_last(a) : a);
    } else {
      t.constant = Constant::of(a);
      arrays.push_back(a);
    }
  }
  TensorInfo& y = g.tensor(c.node.outputs[0]);
  if (c.shapes_known) {
    y.dtype = want.dtype();
    y.shape = want.shape();
  }
  y.layout = stored(want);
  const OpEntry* e =
      Registry::builtin().find(c.node.domain, c.node.op, c.node.opset);
  if (e == nullptr || e->fast == nullptr) return std::nullopt;
  const std::unique_ptr<FastKernel> kernel = e->fast({c.node, g, 1});
  if (!kernel) return std::nullopt;
  ArraysContext ctx(c.node, arrays);
  kernel->run(ctx);
  NdArray got = ctx.result(0);
  if (y.layout == Layout::kChannelLast) got = testing::to_plain(got);
  return std::make_pair(got, want);
}

enum class Layouts { kPlain, kChannelLast, kBoth };

// Runs every case in `layouts`; each must be taken by its fast kernel and
// give the reference kernel's integers.
void expect_exact(const std::vector<QCase>& cases, Layouts layouts) {
  for (size_t k = 0; k < cases.size(); ++k) {
    for (bool last : {false, true}) {
      if (layouts == (last ? Layouts::kPlain : Layouts::kChannelLast)) {
        continue;
      }
      QCase c = cases[k];
      c.channel_last = last;
      SCOPED_TRACE(::testing::Message() << "case " << k << " " << c.node.op
                                        << (last ? " channel-last" : ""));
      const auto r = run_both(c);
      if (!r) {
        ADD_FAILURE() << "the fast kernel declined";
        continue;
      }
      EXPECT_TRUE(engine::testing::arrays_near(r->first, r->second, 0));
    }
  }
}

struct ConvCase {
  Shape x, w;
  Attrs attrs;
  DType x_type, y_type;
  int x_zero, y_zero;
  bool per_channel, bias;
};

// A QLinearConv with weights in [-64, 64]: without VNNI, oneDNN adds
// pairs of uint8 · int8 products in int16 with saturation, which weights
// of up to 64 in magnitude never reach (2 · 255 · 64 < 2^15); the int8
// graph writer's weights of up to 127 can, and then differ.
QCase conv_case(const ConvCase& c, unsigned seed) {
  const int64_t m = c.w[0];
  const int64_t depth = element_count(c.w) / m;
  const float x_scale = 0.02f;
  const NdArray w_scale = c.per_channel
                              ? random_floats({m}, seed + 2, 0.002f, 0.008f)
                              : NdArray::scalar(0.005f);
  // About a quarter of the outputs' range for a typical sum.
  const float y_scale =
      x_scale * 0.005f * std::sqrt(static_cast<float>(depth)) * 80 * 32 / 40;
  QCase q;
  q.node = test_node("QLinearConv", 9, 1, 10, c.attrs);
  q.inputs = {activations(c.x, c.x_type, seed),
              NdArray::scalar(x_scale),
              zero(c.x_type, c.x_zero),
              ints<int8_t>(c.w, seed + 1, -64, 64),
              w_scale,
              NdArray(DType::kInt8, c.per_channel ? Shape{m} : Shape{}),
              NdArray::scalar(y_scale),
              zero(c.y_type, c.y_zero),
              ints<int32_t>({m}, seed + 3, -20000, 20000)};
  if (!c.bias) {
    q.inputs[8].reset();
    q.node.inputs[8] = "";
  }
  return q;
}

// int8 weights over [-127, 127] in which each pair of positions (2j,
// 2j + 1) along axis 1 adds up to at most 128 in magnitude: one of the two
// is in [-1, 1].
NdArray pair_safe_weights(const Shape& shape, unsigned seed) {
  NdArray w = ints<int8_t>(shape, seed, -127, 127);
  const NdArray small = ints<int8_t>(shape, seed + 1, -1, 1);
  const int64_t inner = element_count(shape) / (shape[0] * shape[1]);
  auto* p = reinterpret_cast<int8_t*>(w.bytes().data());
  const auto* q = reinterpret_cast<const int8_t*>(small.bytes().data());
  for (int64_t i = 0; i < element_count(shape); ++i) {
    if ((i / inner) % shape[1] % 2 == 1) p[i] = q[i];
  }
  return w;
}

TEST(DnnlQLinear, ConvMatchesReference) {
  const DType u8 = DType::kUInt8, s8 = DType::kInt8;
  const std::vector<ConvCase> cases = {
      {{1, 16, 10, 10},
       {32, 16, 3, 3},
       {{"pads", Ints{1, 1, 1, 1}}},
       u8,
       u8,
       0,
       0,
       true,
       true},
      {{1, 16, 9, 9},
       {16, 16, 3, 3},
       {{"strides", Ints{2, 2}}, {"pads", Ints{1, 1, 1, 1}}},
       u8,
       u8,
       120,
       128,
       false,
       true},
      {{1, 32, 7, 7}, {64, 32, 1, 1}, {}, s8, s8, -5, 3, true, true},
      {{1, 32, 8, 8},
       {16, 32, 1, 1},
       {{"strides", Ints{2, 2}}},
       u8,
       u8,
       7,
       0,
       true,
       false},
      {{1, 3, 32, 32},
       {16, 3, 7, 7},
       {{"strides", Ints{2, 2}}, {"pads", Ints{3, 3, 3, 3}}},
       u8,
       u8,
       128,
       0,
       true,
       true},
      {{1, 32, 9, 9},
       {32, 1, 3, 3},
       {{"group", int64_t{32}}, {"pads", Ints{1, 1, 1, 1}}},
       u8,
       u8,
       0,
       0,
       true,
       true},
      {{1, 24, 10, 10},
       {24, 1, 3, 3},
       {{"group", int64_t{24}},
        {"strides", Ints{2, 2}},
        {"pads", Ints{1, 1, 1, 1}}},
       s8,
       s8,
       -128,
       -100,
       true,
       true},
      {{1, 16, 6, 6},
       {32, 8, 3, 3},
       {{"group", int64_t{2}}, {"pads", Ints{1, 1, 1, 1}}},
       u8,
       u8,
       3,
       9,
       false,
       true},
      {{1, 8, 7, 8},
       {6, 8, 3, 2},
       {{"pads", Ints{0, 1, 2, 0}}, {"strides", Ints{1, 2}}},
       u8,
       u8,
       0,
       0,
       true,
       false},
      {{2, 16, 5, 5},
       {8, 16, 3, 3},
       {{"auto_pad", std::string("SAME_UPPER")}},
       u8,
       s8,
       60,
       -3,
       true,
       true},
      {{2, 5, 9, 11},
       {20, 5, 3, 3},
       {{"dilations", Ints{2, 3}}, {"pads", Ints{2, 1, 0, 3}}},
       u8,
       u8,
       17,
       5,
       true,
       true},
  };
  std::vector<QCase> table;
  for (size_t k = 0; k < cases.size(); ++k) {
    table.push_back(conv_case(cases[k], 11 * static_cast<unsigned>(k) + 1));
  }
  // Weights over the whole int8 range, each pair of channels summing to at
  // most 128 in magnitude, and activations near 255: exact as well.
  QCase wide = conv_case(cases[0], 5);
  wide.inputs[0] = ints<uint8_t>({1, 16, 10, 10}, 6, 200, 255);
  wide.inputs[3] = pair_safe_weights({32, 16, 3, 3}, 7);
  table.push_back(wide);
  // Every convolution that pairs channels again, by weights over the whole
  // range: the exact int16 convolution.
  for (size_t k = 0; k < cases.size(); ++k) {
    if (cases[k].w[1] == 1) continue;
    QCase full = conv_case(cases[k], 7 * static_cast<unsigned>(k) + 3);
    full.inputs[3] =
        ints<int8_t>(cases[k].w, 5 * static_cast<unsigned>(k) + 2, -127, 127);
    table.push_back(full);
  }
  // 1x1 convolutions by weights over the whole range, of either type.
  for (const DType t : {u8, s8}) {
    QCase pointwise = conv_case({{1, 32, 7, 7},
                                 {48, 32, 1, 1},
                                 {},
                                 t,
                                 t,
                                 t == u8 ? 9 : -9,
                                 4,
                                 true,
                                 true},
                                31);
    pointwise.inputs[3] = ints<int8_t>({48, 32, 1, 1}, 32, -127, 127);
    table.push_back(pointwise);
  }
  // oneDNN runs int8 convolutions of plain data on a reference
  // implementation, which the kernel declines.
  expect_exact(table, Layouts::kChannelLast);
}

TEST(DnnlQLinear, MatMulMatchesReference) {
  struct MatMulCase {
    Shape a;
    int64_t n;
    DType a_type, y_type;
    int a_zero, y_zero;
    bool per_column;
  };
  const DType u8 = DType::kUInt8, s8 = DType::kInt8;
  // Columns past a multiple of 8, and each pair of 8-bit types.
  const std::vector<MatMulCase> cases = {
      {{1, 512}, 100, u8, u8, 0, 128, true},
      {{3, 64}, 17, s8, s8, -7, 5, false},
      {{2, 3, 40}, 9, u8, u8, 200, 0, true},
      {{4, 24}, 21, u8, s8, 3, -2, true},
      {{5, 32}, 16, s8, u8, 0, 100, false},
  };
  std::vector<QCase> table;
  unsigned seed = 1;
  for (const MatMulCase& c : cases) {
    const int64_t k = c.a.back();
    QCase q;
    q.node = test_node("QLinearMatMul", 8, 1, 10);
    q.inputs = {
        activations(c.a, c.a_type, seed),
        NdArray::scalar(0.02f),
        zero(c.a_type, c.a_zero),
        ints<int8_t>({k, c.n}, seed + 1, -64, 64),
        c.per_column ? random_floats({c.n}, seed + 2, 0.002f, 0.008f)
                     : NdArray::scalar(0.005f),
        c.per_column ? NdArray(DType::kInt8, {c.n})
                     : NdArray::scalar<int8_t>(0),
        NdArray::scalar(0.02f * 0.005f * std::sqrt(static_cast<float>(k)) * 80 *
                        32 / 40),
        zero(c.y_type, c.y_zero)};
    table.push_back(q);
    seed += 10;
  }
  // B over the whole int8 range, pairs of rows safe, A near 255.
  QCase wide = table[0];
  wide.inputs[0] = ints<uint8_t>({1, 512}, 8, 200, 255);
  const NdArray b = pair_safe_weights({1, 512, 100}, 9);
  wide.inputs[3] = NdArray::from<int8_t>(
      {512, 100},
      std::vector<int8_t>(
          reinterpret_cast<const int8_t*>(b.bytes().data()),
          reinterpret_cast<const int8_t*>(b.bytes().data()) + 512 * 100));
  table.push_back(wide);
  // B over the whole range, pairs unchecked: the int32 loop.
  for (size_t k = 0; k < cases.size(); ++k) {
    QCase full = table[k];
    full.inputs[3] = ints<int8_t>(full.inputs[3]->shape(), 20 + k, -127, 127);
    table.push_back(full);
  }
  expect_exact(table, Layouts::kPlain);
  // A of a shape known only when the kernel runs (after a Flatten, say).
  table.resize(1);
  table[0].shapes_known = false;
  expect_exact(table, Layouts::kPlain);
}

// Ties at every half, saturation at both ends and NaN, written plain or
// channel-last from plain float data.
TEST(DnnlQLinear, QuantizeMatchesReference) {
  NdArray x = random_floats({2, 3, 5, 7}, 1, -40, 40);
  float* p = reinterpret_cast<float*>(x.bytes().data());
  const float special[] = {0.25f, 0.75f, -0.25f,        -1.25f,
                           1e9f,  -1e9f, std::nanf(""), 63.25f};
  for (size_t i = 0; i < std::size(special); ++i) p[i * 13] = special[i];
  std::vector<QCase> table;
  for (const NdArray& zero :
       {NdArray::scalar<uint8_t>(128), NdArray::scalar<int8_t>(-3)}) {
    QCase q;
    q.node = test_node("QuantizeLinear", 3, 1, 13);
    q.inputs = {x, NdArray::scalar(0.5f), zero};
    q.computed = {};  // read plain whatever the layout of the output
    table.push_back(q);
  }
  expect_exact(table, Layouts::kBoth);
}

// Element-wise operators, pools and joins: the fast kernels do the
// reference kernels' arithmetic, so every integer matches.
TEST(DnnlQLinear, ElementWisePoolsAndConcatMatchReference) {
  const DType u8 = DType::kUInt8, s8 = DType::kInt8;
  const auto f = [](float v) { return NdArray::scalar(v); };
  const auto binary = [&](const std::string& op, const Shape& s, DType t,
                          unsigned seed) {
    QCase q;
    q.node = test_node(op, 8, 1, 1, {}, kMs);
    q.inputs = {activations(s, t, seed),
                f(0.05f),
                zero(t, 10),
                activations(s, t, seed + 1),
                f(0.03f),
                zero(t, -3 + (t == u8) * 140),
                f(op == "QLinearMul" ? 0.9f : 0.07f),
                zero(t, 5)};
    q.computed = {0, 3};
    return q;
  };
  const auto pool = [&](const std::string& op, const Shape& s, DType t,
                        Attrs attrs, unsigned seed) {
    QCase q;
    const bool q_linear = op != "MaxPool";
    q.node = q_linear ? test_node(op, 5, 1, 1, std::move(attrs), kMs)
                      : test_node(op, 1, 1, 12, std::move(attrs));
    q.inputs = {activations(s, t, seed)};
    if (q_linear) {
      q.inputs.insert(q.inputs.end(), {f(0.1f), zero(t, 7), f(0.08f),
                                       zero(t, -2 + (t == u8) * 130)});
    }
    return q;
  };
  const auto concat = [&](const std::vector<Shape>& shapes, int64_t axis,
                          DType t, unsigned seed) {
    QCase q;
    q.node = test_node("QLinearConcat", 2 + 3 * shapes.size(), 1, 1,
                       {{"axis", axis}}, kMs);
    q.inputs = {f(0.05f), zero(t, 4)};
    q.computed.clear();
    for (size_t k = 0; k < shapes.size(); ++k) {
      q.computed.insert(q.inputs.size());
      q.inputs.push_back(activations(shapes[k], t, seed + k));
      // The first operand shares the output's parameters: a plain copy.
      q.inputs.push_back(f(k == 0 ? 0.05f : 0.02f * (k + 1)));
      q.inputs.push_back(zero(t, k == 0 ? 4 : 9 * static_cast<int>(k)));
    }
    return q;
  };
  const std::vector<QCase> max_pools = {
      pool("MaxPool", {1, 16, 9, 9}, u8,
           {{"kernel_shape", Ints{3, 3}},
            {"strides", Ints{2, 2}},
            {"pads", Ints{1, 1, 1, 1}}},
           5),
      pool("MaxPool", {2, 8, 8, 7}, s8,
           {{"kernel_shape", Ints{2, 2}},
            {"strides", Ints{2, 2}},
            {"ceil_mode", int64_t{1}}},
           6),
  };
  const std::vector<QCase> table = {
      binary("QLinearAdd", {1, 16, 5, 7}, u8, 1),
      binary("QLinearAdd", {2, 8, 3, 3}, s8, 2),
      binary("QLinearMul", {1, 24, 4, 4}, u8, 3),
      binary("QLinearMul", {3, 1000}, s8, 4),
      pool("QLinearAveragePool", {1, 16, 9, 9}, u8,
           {{"kernel_shape", Ints{3, 3}},
            {"strides", Ints{2, 2}},
            {"pads", Ints{1, 1, 1, 1}}},
           7),
      pool("QLinearAveragePool", {2, 8, 7, 6}, s8,
           {{"kernel_shape", Ints{3, 2}},
            {"pads", Ints{1, 0, 0, 1}},
            {"count_include_pad", int64_t{1}},
            {"ceil_mode", int64_t{1}},
            {"strides", Ints{2, 2}}},
           8),
      pool("QLinearGlobalAveragePool", {1, 64, 7, 7}, u8, {}, 9),
      pool("QLinearGlobalAveragePool", {2, 12, 5, 3}, s8, {}, 10),
      concat({{1, 8, 5, 5}, {1, 16, 5, 5}, {1, 3, 5, 5}}, 1, u8, 11),
      concat({{2, 4, 3, 3}, {2, 4, 2, 3}}, -2, s8, 12),
  };
  expect_exact(table, Layouts::kBoth);
  // oneDNN's int8 pooling of plain data is a reference implementation.
  expect_exact(max_pools, Layouts::kChannelLast);
  // The channels already last in the logical shape, stored plain.
  expect_exact({pool("QLinearGlobalAveragePool", {2, 5, 3, 16}, u8,
                     {{"channels_last", int64_t{1}}}, 13),
                concat({{3, 5}, {3, 2}}, -1, u8, 14)},
               Layouts::kPlain);
}

// What the kernels cannot do exactly or at all is left to the reference
// kernels.
TEST(DnnlQLinear, Declines) {
  QCase uint8_weights = conv_case({{1, 8, 5, 5},
                                   {8, 8, 3, 3},
                                   {},
                                   DType::kUInt8,
                                   DType::kUInt8,
                                   0,
                                   0,
                                   true,
                                   true},
                                  1);
  uint8_weights.inputs[3] = ints<uint8_t>({8, 8, 3, 3}, 2, 0, 255);
  uint8_weights.inputs[5] =
      NdArray::from<uint8_t>({8}, std::vector<uint8_t>(8, 128));
  QCase weight_zero = conv_case({{1, 8, 5, 5},
                                 {8, 8, 3, 3},
                                 {},
                                 DType::kUInt8,
                                 DType::kUInt8,
                                 0,
                                 0,
                                 true,
                                 true},
                                1);
  weight_zero.inputs[5] = NdArray::from<int8_t>({8}, {0, 0, 0, 1, 0, 0, 0, 0});
  QCase computed_weights = weight_zero;
  computed_weights.inputs[5] = NdArray(DType::kInt8, {8});
  computed_weights.computed = {0, 3};
  QCase per_row = {
      test_node("QLinearMatMul", 8, 1, 10),
      {activations({3, 8}, DType::kUInt8, 1),
       NdArray::from<float>({3}, {0.1f, 0.2f, 0.3f}),
       NdArray::scalar<uint8_t>(0), ints<int8_t>({8, 4}, 2, -64, 64),
       NdArray::scalar(0.01f), NdArray::scalar<int8_t>(0),
       NdArray::scalar(0.1f), NdArray::scalar<uint8_t>(0)}};
  // Two channels of weight 127 side by side in plain data: without VNNI
  // oneDNN's int16 pair sums could saturate, and the exact int16
  // convolution reads channel-last data only.
  QCase saturating = weight_zero;
  saturating.inputs[5] = NdArray(DType::kInt8, {8});
  saturating.inputs[3] =
      NdArray::from<int8_t>({8, 8, 3, 3}, std::vector<int8_t>(8 * 8 * 9, 127));
  const bool vnni =
      (static_cast<unsigned>(::dnnl::get_effective_cpu_isa()) &
       static_cast<unsigned>(::dnnl::cpu_isa::avx512_core_vnni)) ==
      static_cast<unsigned>(::dnnl::cpu_isa::avx512_core_vnni);
  if (!vnni) {
    EXPECT_FALSE(run_both(saturating).has_value());
  }
  for (const QCase* c :
       {&uint8_weights, &weight_zero, &computed_weights, &per_row}) {
    SCOPED_TRACE(c->node.op);
    EXPECT_FALSE(run_both(*c).has_value());
  }
}

}  // namespace
}  // namespace zorv::engine::dnnl
