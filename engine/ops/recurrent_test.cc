/*
 * Tests the recurrent layers from outside, through evaluate_node and the registry's refusal.
 * Expected values come from Python run by numpy_eval: a table of small nodes is compared with a
 * NumPy version of the equations, and one set of weights also goes through torch as an independent
 * witness for the gate order. Table rows describe a node twice, as attributes and as Python text,
 * and the two must agree for the comparison to mean anything. The last two tests cover attributes
 * that are refused and inputs that raise errors.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"

namespace zorv::engine {
namespace {

using ::testing::HasSubstr;
using testing::arrays_near;
using testing::ErrorCase;
using testing::expect_errors;
using testing::numpy_eval;
using testing::NumpyCase;
using testing::random_floats;
using testing::test_node;

using Attrs = std::map<std::string, AttrValue>;

// The recurrent layers step by step in float64, one batch entry and one
// step at a time, written straight from the gate equations.
const char* const kReference = R"(
def recurrent(cell, X, W, R, B, lens, h0, c0, P, acts, clip, lbr, coupled,
              layout, direction):
    dtype = X.dtype
    X = X.astype(np.float64)
    if layout:
        X = X.transpose(1, 0, 2)
        h0 = None if h0 is None else h0.transpose(1, 0, 2)
        c0 = None if c0 is None else c0.transpose(1, 0, 2)
    S, N, _ = X.shape
    D, H = W.shape[0], R.shape[2]
    G = W.shape[1] // H
    per = len(acts) // D
    cl = (lambda v: np.clip(v, -clip, clip)) if clip is not None else (lambda v: v)
    Y = np.zeros((S, D, N, H))
    Yh = np.zeros((D, N, H))
    Yc = np.zeros((D, N, H))
    for d in range(D):
        f = acts[d * per:(d + 1) * per]
        fwd = direction == 'forward' or (direction == 'bidirectional' and d == 0)
        w = np.split(W[d].astype(np.float64), G)
        r = np.split(R[d].astype(np.float64), G)
        wb = np.split(B[d, :G * H], G) if B is not None else [np.zeros(H)] * G
        rb = np.split(B[d, G * H:], G) if B is not None else [np.zeros(H)] * G
        p = np.split(P[d], 3) if P is not None else [np.zeros(H)] * 3
        for e in range(N):
            L = S if lens is None else int(lens[e])
            h = np.zeros(H) if h0 is None else h0[d, e].astype(np.float64)
            c = np.zeros(H) if c0 is None else c0[d, e].astype(np.float64)
            for t in (range(L) if fwd else reversed(range(L))):
                x = X[t, e]
                lin = lambda k, hh: w[k] @ x + r[k] @ hh + wb[k] + rb[k]
                if cell == 'RNN':
                    h = f[0](cl(lin(0, h)))
                elif cell == 'GRU':
                    z = f[0](cl(lin(0, h)))
                    rr = f[0](cl(lin(1, h)))
                    if lbr:
                        n = f[1](cl(w[2] @ x + wb[2] + rr * (r[2] @ h + rb[2])))
                    else:
                        n = f[1](cl(lin(2, rr * h)))
                    h = (1 - z) * n + z * h
                else:
                    i = f[0](cl(lin(0, h) + p[0] * c))
                    fg = 1 - i if coupled else f[0](cl(lin(2, h) + p[2] * c))
                    c = fg * c + i * f[1](cl(lin(3, h)))
                    o = f[0](cl(lin(1, h) + p[1] * c))
                    h = o * f[2](c)
                Y[t, d, e] = h
            Yh[d, e] = h
            Yc[d, e] = c
    if layout:
        Y = Y.transpose(2, 0, 1, 3)
        Yh = Yh.transpose(1, 0, 2)
        Yc = Yc.transpose(1, 0, 2)
    out = [Y.astype(dtype), Yh.astype(dtype)]
    return out + [Yc.astype(dtype)] if cell == 'LSTM' else out
sig = lambda v: 1 / (1 + np.exp(-v))
)";

// One row of the table. `attrs` configures the node and `acts` the reference; neither is derived
// from the other, so a change to the activations has to be made in both.
struct Case {
  std::string op;
  int opset;
  std::string direction;
  int64_t seq, batch, input, hidden;
  // Which optional inputs are given: B, sequence_lens, initial_h,
  // initial_c, P.
  std::string given;
  Attrs attrs;
  // Lists the functions of both directions one after the other, since the reference divides the
  // list's length by the number of directions.
  std::string acts;  // the Python list of the activations, in order
  // Must be set, with one value per batch entry, when `given` names lens, because it is
  // dereferenced then.
  std::optional<std::vector<int64_t>> lengths = std::nullopt;
};

// Builds the inputs and the Python call of each row first, evaluates all references together, then
// runs the nodes and compares them output by output.
TEST(RecurrentTest, MatchesTheGateEquations) {
  const std::string lstm_acts = "[sig, np.tanh, np.tanh]";
  const std::string gru_acts = "[sig, np.tanh]";
  // Each cell runs forward, reverse and bidirectional. The lengths include 0, 1 and the full
  // sequence, and the last row has no steps at all, so its states must come out as they went in.
  // Bidirectional rows with default activations append `* 2`, Python's list repetition, to match
  // the default list that the node uses for both directions.
  const std::vector<Case> table = {
      {"RNN", 1, "forward", 3, 2, 4, 5, "", {}, "[np.tanh]"},
      {"RNN", 14, "bidirectional", 4, 3, 2, 3, "B,lens,h",
       {{"activations", std::vector<std::string>{"Relu", "Tanh"}}},
       "[lambda v: np.maximum(v, 0), np.tanh]", std::vector<int64_t>{4, 2, 0}},
      {"RNN", 14, "reverse", 3, 2, 3, 2, "B,h",
       {{"layout", int64_t{1}},
        {"activations", std::vector<std::string>{"LeakyRelu"}},
        {"activation_alpha", std::vector<float>{0.3f}}},
       "[lambda v: np.where(v >= 0, v, 0.3 * v)]"},
      {"GRU", 3, "forward", 3, 2, 4, 5, "B", {}, gru_acts},
      {"GRU", 14, "bidirectional", 5, 3, 3, 4, "B,lens,h",
       {{"linear_before_reset", int64_t{1}}}, gru_acts + " * 2",
       std::vector<int64_t>{5, 1, 3}},
      {"GRU", 14, "reverse", 3, 2, 2, 3, "B,h",
       {{"layout", int64_t{1}}, {"clip", 0.4f}}, gru_acts},
      // Alpha and beta go, in order, to the activations that take them.
      {"GRU", 14, "forward", 3, 2, 2, 3, "B",
       {{"activations", std::vector<std::string>{"HardSigmoid", "Affine"}},
        {"activation_alpha", std::vector<float>{0.3f, 2.0f}},
        {"activation_beta", std::vector<float>{0.4f, -0.5f}}},
       "[lambda v: np.clip(0.3 * v + 0.4, 0, 1), lambda v: 2 * v - 0.5]"},
      {"LSTM", 7, "forward", 3, 2, 4, 5, "", {}, lstm_acts},
      {"LSTM", 14, "bidirectional", 4, 3, 3, 2, "B,lens,h,c,P", {},
       lstm_acts + " * 2", std::vector<int64_t>{2, 4, 3}},
      {"LSTM", 14, "reverse", 3, 2, 2, 3, "B,h,c,P",
       {{"layout", int64_t{1}}, {"input_forget", int64_t{1}}}, lstm_acts},
      {"LSTM", 14, "forward", 4, 1, 3, 3, "B,P",
       {{"clip", 0.3f},
        {"activations",
         std::vector<std::string>{"Sigmoid", "Elu", "ScaledTanh"}},
        {"activation_alpha", std::vector<float>{0.5f, 1.5f}},
        {"activation_beta", std::vector<float>{0.7f}}},
       "[sig, lambda v: np.where(v >= 0, v, 0.5 * np.expm1(v)), "
       "lambda v: 1.5 * np.tanh(0.7 * v)]"},
      {"LSTM", 14, "forward", 0, 2, 3, 2, "B,h,c", {}, lstm_acts},
  };
  std::vector<NumpyCase> cases;
  std::vector<std::vector<std::optional<NdArray>>> inputs;
  for (size_t n = 0; n < table.size(); ++n) {
    const Case& t = table[n];
    const bool bi = t.direction == "bidirectional";
    const int64_t D = bi ? 2 : 1;
    const int64_t G = t.op == "RNN" ? 1 : t.op == "GRU" ? 3 : 4;
    // Presence alone is tested, so a row may name layout only when it is 1.
    const bool batch_first = t.attrs.count("layout") > 0;
    // Rows are 10 seeds apart and the inputs add 1 to 7, so no two random inputs of the table
    // share a seed.
    const unsigned seed = static_cast<unsigned>(10 * n);
    const auto given = [&](const std::string& what) {
      // The added commas make whole names match: "B,lens,h" becomes ",B,lens,h,", which contains
      // ",h,", while an empty list becomes ",," and matches no name.
      return ("," + t.given + ",").find("," + what + ",") != std::string::npos;
    };
    const Shape state = batch_first ? Shape{t.batch, D, t.hidden}
                                    : Shape{D, t.batch, t.hidden};
    // Follows the node's input order. An absent input is stored as nullopt instead of being left
    // out, which keeps the later ones in position.
    std::vector<std::optional<NdArray>> in = {
        random_floats(batch_first ? Shape{t.batch, t.seq, t.input}
                                  : Shape{t.seq, t.batch, t.input},
                      seed + 1, -2, 2),
        random_floats({D, G * t.hidden, t.input}, seed + 2),
        random_floats({D, G * t.hidden, t.hidden}, seed + 3)};
    in.push_back(given("B") ? std::optional(random_floats(
                                  {D, 2 * G * t.hidden}, seed + 4))
                            : std::nullopt);
    in.push_back(given("lens") ? std::optional(NdArray::from<int32_t>(
                                     {t.batch}, [&] {
                                       std::vector<int32_t> v;
                                       for (int64_t l : *t.lengths)
                                         v.push_back(static_cast<int32_t>(l));
                                       return v;
                                     }()))
                               : std::nullopt);
    in.push_back(given("h") ? std::optional(random_floats(state, seed + 5))
                            : std::nullopt);
    if (t.op == "LSTM") {
      in.push_back(given("c") ? std::optional(random_floats(state, seed + 6))
                              : std::nullopt);
      in.push_back(given("P") ? std::optional(random_floats(
                                    {D, 3 * t.hidden}, seed + 7))
                              : std::nullopt);
    }
    NumpyCase nc;
    std::string args;
    for (size_t k = 0; k < in.size(); ++k) {
      // The x numbers count the arrays passed, not the input positions, and None fills each gap. A
      // row with X, W, R, B and initial_h gives "x0, x1, x2, x3, None, x4, ".
      if (in[k]) {
        args += "x" + std::to_string(nc.inputs.size()) + ", ";
        nc.inputs.push_back(*in[k]);
      } else {
        args += "None, ";
      }
    }
    // The reference has one parameter list for all cells, so c0 and P still need a placeholder for
    // RNN and GRU.
    if (t.op != "LSTM") args += "None, None, ";
    const auto attr_i = [&](const char* name) {
      return t.attrs.count(name) ? std::get<int64_t>(t.attrs.at(name)) : 0;
    };
    // to_string prints six decimals, so a clip of 0.4f reaches Python as 0.400000; the difference
    // from the float is far below the tolerance used later.
    nc.code = std::string(kReference) + "y = recurrent('" + t.op + "', " +
              args + t.acts + ", " +
              (t.attrs.count("clip")
                   ? std::to_string(std::get<float>(t.attrs.at("clip")))
                   : "None") +
              ", " + std::to_string(attr_i("linear_before_reset")) + ", " +
              std::to_string(attr_i("input_forget")) + ", " +
              std::to_string(attr_i("layout")) + ", '" + t.direction + "')";
    cases.push_back(nc);
    inputs.push_back(in);
  }
  // want[n] holds the outputs of row n, in the order the reference returns them: Y, Y_h and, for
  // an LSTM, Y_c.
  const auto want = numpy_eval(cases);
  for (size_t n = 0; n < table.size(); ++n) {
    const Case& t = table[n];
    SCOPED_TRACE("case " + std::to_string(n) + ": " + t.op + " " +
                 t.direction);
    Attrs attrs = t.attrs;
    attrs["direction"] = t.direction;
    attrs["hidden_size"] = t.hidden;
    const size_t outputs = t.op == "LSTM" ? 3 : 2;
    const auto got = evaluate_node(
        test_node(t.op, inputs[n].size(), outputs, t.opset, attrs),
        inputs[n]);
    // Stops the test on a mismatch, because the loop below indexes want[n] by the node's own
    // output count.
    ASSERT_EQ(got.size(), want[n].size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_TRUE(arrays_near(got[k], want[n][k], 1e-5)) << "output " << k;
    }
  }
}

// The gate orders and bias halves against torch's own layers, whose gates
// are stored in another order (LSTM i f g o, GRU r z n).
TEST(RecurrentTest, MatchesTorchLayers) {
  // All four sizes differ, so mixed-up axes change a shape instead of passing by chance.
  const int64_t S = 5, N = 3, I = 4, H = 6;
  const NdArray x = random_floats({S, N, I}, 1, -2, 2);
  // Sized for the LSTM's four gates; the GRU below takes parts of the same arrays. In B, each
  // direction has 4H input biases followed by 4H recurrence biases.
  const NdArray w = random_floats({2, 4 * H, I}, 2);
  const NdArray r = random_floats({2, 4 * H, H}, 3);
  const NdArray b = random_floats({2, 8 * H}, 4);
  const NdArray h0 = random_floats({2, N, H}, 5);
  const NdArray c0 = random_floats({2, N, H}, 6);
  // Each order list says which block fills each place in torch: [0, 2, 3, 1] picks i, f, c, o from
  // i, o, f, c, and [1, 0, 2] picks r, z, h from z, r, h. The second bias half starts at 4H for
  // the GRU too, as x3 keeps the LSTM's size. Torch joins the directions on the last axis, so y is
  // split and transposed to (S, 2, N, H).
  const std::string code = R"(
import torch
def torch_run(kind, gates, order):
    D = 2
    m = getattr(torch.nn, kind)(x0.shape[2], x2.shape[2], bidirectional=True)
    def reorder(a):
        parts = np.split(a, len(order))
        return np.concatenate([parts[k] for k in order])
    G = gates * x2.shape[2]
    with torch.no_grad():
        for d, sfx in enumerate(['', '_reverse']):
            getattr(m, 'weight_ih_l0' + sfx).copy_(torch.from_numpy(reorder(x1[d, :G])))
            getattr(m, 'weight_hh_l0' + sfx).copy_(torch.from_numpy(reorder(x2[d, :G, :])))
            getattr(m, 'bias_ih_l0' + sfx).copy_(torch.from_numpy(reorder(x3[d, :G])))
            getattr(m, 'bias_hh_l0' + sfx).copy_(torch.from_numpy(reorder(x3[d, 4 * x2.shape[2]:][:G])))
        hx = torch.from_numpy(x4)
        y, state = m(torch.from_numpy(x0), (hx, torch.from_numpy(x5)) if kind == 'LSTM' else hx)
    S, N, H = y.shape[0], y.shape[1], x2.shape[2]
    y = y.numpy().reshape(S, N, 2, H).transpose(0, 2, 1, 3)
    state = state if kind == 'LSTM' else (state,)
    return [y] + [s.numpy() for s in state]
y = torch_run('LSTM', 4, [0, 2, 3, 1]) + torch_run('GRU', 3, [1, 0, 2])
)";
  // One case with five arrays: the LSTM's Y, Y_h and Y_c at 0 to 2, then the GRU's Y and Y_h at 3
  // and 4.
  const auto want = numpy_eval({{{x, w, r, b, h0, c0}, code}});
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(want[0].size(), 5u);
  const auto lstm = evaluate_node(
      test_node("LSTM", 7, 3, 14,
                {{"direction", std::string("bidirectional")},
                 {"hidden_size", H}}),
      {x, w, r, b, std::nullopt, h0, c0});
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(arrays_near(lstm[k], want[0][k], 1e-5)) << "LSTM output " << k;
  }
  // GRU takes the first three gate blocks of the same weights.
  // Rows [0, keep) of each direction of `a`.
  const auto slice = [&](const NdArray& a, int64_t keep) {
    const int64_t cols = a.shape().back();
    // Rows per direction in the source: 24 for W with H = 6. Direction 1 therefore starts at row
    // 24, even though 18 rows of each are kept.
    const int64_t per = a.size() / 2 / cols;
    std::vector<float> v;
    for (int64_t d = 0; d < 2; ++d) {
      for (int64_t i = 0; i < keep; ++i) {
        for (int64_t j = 0; j < cols; ++j)
          v.push_back(a.at<float>((d * per + i) * cols + j));
      }
    }
    return NdArray::from<float>({2, keep, cols}, v);
  };
  // Takes the first 3H values of each bias half. Cutting the first 6H in one piece would take in
  // the fourth gate's input biases and lose part of the recurrence half. With H = 6, the
  // recurrence biases of direction 1 start at 48 + 24 = 72.
  NdArray gb = NdArray::from<float>({2, 6 * H}, [&] {
    std::vector<float> v;
    for (int64_t d = 0; d < 2; ++d) {
      for (int64_t half = 0; half < 2; ++half) {
        for (int64_t j = 0; j < 3 * H; ++j)
          v.push_back(b.at<float>(d * 8 * H + half * 4 * H + j));
      }
    }
    return v;
  }());
  // Torch's GRU applies the reset gate after the recurrence product and its bias, so the results
  // agree only with linear_before_reset set.
  const auto gru = evaluate_node(
      test_node("GRU", 6, 2, 14,
                {{"direction", std::string("bidirectional")},
                 {"hidden_size", H},
                 {"linear_before_reset", int64_t{1}}}),
      {x, slice(w, 3 * H), slice(r, 3 * H), gb, std::nullopt,
       h0});
  for (size_t k = 0; k < 2; ++k) {
    EXPECT_TRUE(arrays_near(gru[k], want[0][3 + k], 1e-5)) << "GRU output " << k;
  }
}

// Works from attributes alone: no tensors are made, and the graph can stay empty because the
// recurrent check ignores it.
TEST(RecurrentTest, ChecksRefuseWhatCannotRun) {
  const Graph graph;
  struct Bad {
    std::string op;
    Attrs attrs;
    std::string message;
  };
  const std::vector<Bad> table = {
      {"RNN", {{"direction", std::string("sideways")}}, "direction 'sideways'"},
      {"GRU", {{"activations", std::vector<std::string>{"Tanh"}}},
       "1 activations given, 2 expected"},
      {"LSTM",
       {{"activations", std::vector<std::string>{"Sigmoid", "Gelu", "Tanh"}}},
       "activation 'Gelu' is not known"},
      {"LSTM", {{"layout", int64_t{2}}}, "layout 2"},
  };
  for (const Bad& t : table) {
    EXPECT_THAT(Registry::builtin().refusal(
                    test_node(t.op, 3, 2, 14, t.attrs), graph),
                HasSubstr(t.message));
  }
  // Three names are enough for a bidirectional LSTM, since the list is doubled to the six
  // expected. An empty string means the node is accepted.
  EXPECT_EQ(Registry::builtin().refusal(
                test_node("LSTM", 3, 2, 14,
                          {{"direction", std::string("bidirectional")},
                           {"activations",
                            std::vector<std::string>{"Sigmoid", "Relu",
                                                     "Tanh"}}}),
                graph),
            "");
}

TEST(RecurrentTest, ErrorsNameTheInputAtFault) {
  // Together with W and R this forms a valid LSTM: 3 steps, batch 2, input size 4, and 4 gates ×
  // hidden 5 = 20 rows.
  const NdArray x = random_floats({3, 2, 4}, 1);
  const NdArray w = random_floats({1, 20, 4}, 2);
  const NdArray r = random_floats({1, 20, 5}, 3);
  const Attrs attrs = {{"hidden_size", int64_t{5}}};
  // The LSTM rows each break one thing: B needs 2·4·5 = 40 values and gets 20, and length 4
  // exceeds the 3 steps. The GRU row reuses the LSTM weights where 3·5 = 15 rows are expected; R
  // is wrong as well, but W is checked first and is the one named.
  const std::vector<ErrorCase> table = {
      {test_node("LSTM", 3, 3, 14, attrs), {x, random_floats({1, 20, 3}, 2), r},
       "W has shape [1, 20, 3], expected [1, 20, 4]"},
      {test_node("LSTM", 3, 3, 14, {{"hidden_size", int64_t{4}}}), {x, w, r},
       "hidden_size 4 does not match R"},
      {test_node("LSTM", 5, 3, 14, attrs),
       {x, w, r, std::nullopt, NdArray::from<int32_t>({2}, {3, 4})},
       "sequence length 4 is outside [0, 3]"},
      {test_node("LSTM", 4, 3, 14, attrs),
       {x, w, r, random_floats({1, 20}, 4)}, "B has shape [1, 20]"},
      {test_node("GRU", 3, 2, 14, attrs), {x, w, r},
       "W has shape [1, 20, 4], expected [1, 15, 4]"},
  };
  expect_errors(table);
}

}  // namespace
}  // namespace zorv::engine
