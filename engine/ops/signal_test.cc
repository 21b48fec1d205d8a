/*
 * Compares the signal kernels with NumPy and checks which nodes are refused. The numeric tests
 * share one pattern: a local table lists parameters, a loop turns each row into a node, its inputs
 * and a Python snippet that assigns `y`, and expect_numpy runs them all with a tolerance. The
 * snippets rebuild each result independently, from cosine sums, np.fft or explicit triangles. The
 * last two tests cover errors raised while a kernel runs and refusals the registry gives from the
 * node alone.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/ops/op_test_util.h"
#include "engine/registry.h"

namespace zorv::engine {
namespace {

using testing::ErrorCase;
using testing::expect_errors;
using testing::expect_numpy;
using testing::OpCase;
using testing::random_floats;
using testing::test_node;

NdArray scalar_i(int64_t v) { return NdArray::scalar<int64_t>(v); }

TEST(Window, MatchesCosineSums) {
  struct Case {
    std::string op;
    int64_t size, periodic, dtype;  // ONNX element type number
    std::string numpy_type;
  };
  // The symmetric window of size 1 has N = 0 and takes the single-peak path; size 0 must give an
  // empty output. The integer types check that values are truncated and not rounded.
  const std::vector<Case> table = {
      {"HannWindow", 10, 1, 1, "float32"},
      {"HannWindow", 9, 0, 11, "float64"},
      {"HannWindow", 1, 0, 1, "float32"},
      {"HammingWindow", 10, 1, 1, "float32"},
      {"HammingWindow", 7, 0, 7, "int64"},
      {"BlackmanWindow", 12, 1, 11, "float64"},
      {"BlackmanWindow", 5, 0, 2, "uint8"},
      {"BlackmanWindow", 0, 1, 1, "float32"},
  };
  std::vector<OpCase> cases;
  for (const Case& c : table) {
    // The coefficients are restated as decimals or fractions and are not taken from the kernel's
    // template arguments, so a wrong argument there shows up.
    const std::string coef = c.op == "HannWindow"      ? "(.5, .5, 0)"
                             : c.op == "HammingWindow" ? "(25/46, 21/46, 0)"
                                                       : "(.42, .5, .08)";
    // The snippet follows the definition with N = n or n - 1 and uses π as the phase when N is 0.
    // astype drops the fraction just as the kernel's cast does. The size goes in as an int32
    // scalar here; other tests use int64.
    cases.push_back(
        {test_node(c.op, 1, 1, 17,
                   {{"periodic", c.periodic}, {"output_datatype", c.dtype}}),
         {NdArray::scalar<int32_t>(static_cast<int32_t>(c.size))},
         "a0, a1, a2 = " + coef + "\nn = int(x0)\nN = n if " +
             std::to_string(c.periodic) + " else n - 1\n" +
             "t = 2 * np.pi * np.arange(n) / N if N > 0 else np.full(n, np.pi)\n"
             "y = (a0 - a1 * np.cos(t) + a2 * np.cos(2 * t)).astype(np." +
             c.numpy_type + ")"});
  }
  expect_numpy(cases, 1e-6);
}

TEST(Dft, MatchesNumpyFft) {
  const NdArray real = random_floats({2, 6, 5, 1}, 1);
  const NdArray cplx = random_floats({2, 6, 5, 2}, 2);
  const NdArray real3 = random_floats({3, 7, 1}, 3);
  struct Case {
    // Held by reference, so the arrays above must outlive the table.
    const NdArray& x;
    int64_t axis, inverse, onesided;
    std::optional<int64_t> length;
  };
  // The explicit lengths cover both directions: 8 pads an axis of 5, 3 cuts one of 5, and 9 pads
  // an axis of 6 and keeps 9 / 2 + 1 = 5 bins. The last row transforms axis 0, where no dimension
  // lies before the axis.
  const std::vector<Case> table = {
      {real, 1, 0, 0, std::nullopt},  {real, 2, 0, 1, std::nullopt},
      {real, -2, 0, 0, 8},            {cplx, 1, 1, 0, std::nullopt},
      {cplx, 2, 0, 0, 3},             {cplx, 1, 0, 1, 9},
      {real3, 1, 0, 1, std::nullopt}, {real3, 0, 1, 0, 4},
  };
  std::vector<OpCase> cases;
  for (const Case& c : table) {
    std::vector<std::optional<NdArray>> inputs = {c.x};
    if (c.length) inputs.push_back(scalar_i(*c.length));
    // The signal s drops the trailing axis of components.
    const std::string axis =
        std::to_string(c.axis < 0 ? c.axis + static_cast<int64_t>(c.x.ndim()) : c.axis);
    // A negative axis was made positive against the full input because `s` has one axis fewer: -2
    // of four axes is 2, while NumPy would read -2 on `s` as 1. A onesided result is checked as
    // the full transform cut to its first n // 2 + 1 bins.
    cases.push_back(
        {test_node("DFT", inputs.size(), 1, 17,
                   {{"axis", c.axis},
                    {"inverse", c.inverse},
                    {"onesided", c.onesided}}),
         inputs,
         std::string("s = x0[..., 0] + 1j * x0[..., 1] if x0.shape[-1] == 2 "
                     "else x0[..., 0].astype(np.complex128)\n") +
             "n = " + (c.length ? "int(x1)" : "None") + "\n" +
             "f = (np.fft.ifft if " + std::to_string(c.inverse) +
             " else np.fft.fft)(s, n=n, axis=" + axis + ")\n" +
             "if " + std::to_string(c.onesided) + ":\n"
             "    f = np.take(f, range(f.shape[" + axis + "] // 2 + 1), axis=" +
             axis + ")\n"
             "y = np.stack([f.real, f.imag], -1).astype(x0.dtype)"});
  }
  expect_numpy(cases, 1e-5);
}

TEST(Stft, MatchesFramedFft) {
  const NdArray real = random_floats({2, 40, 1}, 4);
  const NdArray cplx = random_floats({1, 23, 2}, 5);
  // A random window has no symmetry, so applying it reversed or shifted would change the result.
  const NdArray window = random_floats({8}, 6, 0, 1);
  struct Case {
    const NdArray& x;
    int64_t step;
    bool window;
    std::optional<int64_t> length;
    int64_t onesided;
  };
  // The rows cover overlapping frames and, with step 7 and length 6, a gap between frames. The row
  // with both a window and a length of 8 is the case where the two must agree.
  const std::vector<Case> table = {
      {real, 4, true, std::nullopt, 1},
      {real, 5, false, 10, 1},
      {real, 3, true, 8, 0},
      {cplx, 4, true, std::nullopt, 0},
      {cplx, 7, false, 6, 1},
  };
  std::vector<OpCase> cases;
  for (const Case& c : table) {
    // A missing window still takes its place as an empty entry, so that frame_length stays input 3
    // of the node.
    std::vector<std::optional<NdArray>> inputs = {
        c.x, scalar_i(c.step),
        c.window ? std::optional<NdArray>(window) : std::nullopt};
    if (c.length) inputs.push_back(scalar_i(*c.length));
    const std::string step = "x1", win = c.window ? "x2" : "None";
    // The snippet's names count only the inputs that are present: without a window the frame
    // length is x2, with one it is x3.
    const std::string len = c.length ? (c.window ? "int(x3)" : "int(x2)")
                                     : "len(x2)";
    // The frame count repeats the kernel's formula, and each frame is windowed before np.fft.fft,
    // so framing, window and transform are checked together. The onesided cut applies to the last
    // axis, after batch and frame.
    cases.push_back(
        {test_node("STFT", inputs.size(), 1, 17, {{"onesided", c.onesided}}),
         inputs,
         "s = x0[..., 0] + 1j * x0[..., 1] if x0.shape[-1] == 2 else "
         "x0[..., 0].astype(np.complex128)\n"
         "n = " + len + "\nw = " + win + "\nw = np.ones(n) if w is None else w\n"
         "step = int(" + step + ")\n"
         "frames = (s.shape[1] - n) // step + 1\n"
         "f = np.stack([np.fft.fft(s[:, i * step:i * step + n] * w, axis=1) "
         "for i in range(frames)], 1)\n"
         "if " + std::to_string(c.onesided) + ":\n    f = f[:, :, :n // 2 + 1]\n"
         "y = np.stack([f.real, f.imag], -1).astype(x0.dtype)"});
  }
  expect_numpy(cases, 1e-5);
}

// The triangles by their definition: num_mel_bins + 2 edges, evenly spaced
// in steps of the mel range over their count.
const char kNumpyMel[] = R"(
def mel(bins, dft, rate, lo, hi, dtype):
    edges = np.arange(bins + 2)
    lo_mel = 2595 * np.log10(1 + lo / 700)
    hi_mel = 2595 * np.log10(1 + hi / 700)
    step = (hi_mel - lo_mel) / edges.shape[0]
    hz = 700 * (np.power(10, (edges * step + lo_mel) / 2595) - 1)
    edge = (((dft + 1) * hz) // rate).astype(int)
    rows = dft // 2 + 1
    out = np.zeros((rows, bins))
    def put(j, i, v):
        if 0 <= j < rows: out[j, i] = v
    for i in range(bins):
        a, b, c = edge[i], edge[i + 1], edge[i + 2]
        if b == a: put(b, i, 1)
        for j in range(a, b + 1):
            if b > a: put(j, i, (j - a) / (b - a))
        for j in range(b, c): put(j, i, (c - j) / (c - b))
    return out.astype(dtype)
)";

TEST(MelWeightMatrix, MatchesTriangles) {
  struct Case {
    int64_t bins, dft, rate;
    double lo, hi;
    bool f64;
    int64_t dtype;
    std::string numpy_type;
  };
  // In the first row the three lowest edges all fall into bin 0, which reaches the branch for
  // equal edges. The odd length 33 gives 33 // 2 + 1 = 17 rows. In the last row the spectrum ends
  // at row 10 while the final edge maps to bin 14, so the falling side of the last triangle is
  // mostly dropped.
  const std::vector<Case> table = {
      {8, 16, 8192, 0, 4096, false, 1, "float32"},
      {10, 64, 16000, 300, 7000, false, 11, "float64"},
      {6, 33, 8000, 100, 3900, true, 1, "float32"},
      // An upper edge past the spectrum's end: its rows are left out.
      {4, 20, 1000, 0, 900, false, 1, "float32"},
  };
  std::vector<OpCase> cases;
  for (const Case& c : table) {
    // The flag picks the type of both edges and with it the precision in which the kernel computes
    // the mel step.
    const auto edge = [&](double v) {
      return c.f64 ? NdArray::scalar<double>(v)
                   : NdArray::scalar<float>(static_cast<float>(v));
    };
    // The function definition is repeated in front of each call, so every case is a complete
    // script of its own.
    cases.push_back(
        {test_node("MelWeightMatrix", 5, 1, 17,
                   {{"output_datatype", c.dtype}}),
         {NdArray::scalar<int32_t>(static_cast<int32_t>(c.bins)),
          scalar_i(c.dft), scalar_i(c.rate), edge(c.lo), edge(c.hi)},
         std::string(kNumpyMel) +
             "y = mel(int(x0), x1, x2, x3, x4, np." + c.numpy_type + ")"});
  }
  expect_numpy(cases, 1e-6);
}

TEST(Signal, BadInputsNameTheNode) {
  // One signal of 16 real samples, so a frame length of 17 is the smallest that does not fit.
  const NdArray x = random_floats({1, 16, 1}, 7);
  // Axis -1 is valid as an index but lands on the component axis, whereas 3 is out of range
  // altogether; the two must give different messages. The std::nullopt leaves out the window so
  // that frame_length alone sets the length.
  expect_errors({
      {test_node("STFT", 4, 1, 17),
       {x, scalar_i(4), random_floats({8}, 1), scalar_i(6)},
       "frame_length 6 differs"},
      {test_node("STFT", 2, 1, 17), {x, scalar_i(4)}, "neither a window"},
      {test_node("STFT", 4, 1, 17), {x, scalar_i(4), std::nullopt, scalar_i(17)},
       "does not fit a signal of 16"},
      {test_node("DFT", 1, 1, 17, {{"axis", int64_t{-1}}}), {x},
       "axis -1 names the real/imaginary axis"},
      {test_node("DFT", 1, 1, 17, {{"axis", int64_t{3}}}), {x},
       "axis 3 is out of range"},
      {test_node("DFT", 1, 1, 17), {random_floats({1, 4, 3}, 1)},
       "does not end in an axis of 1 (real) or 2 (complex)"},
      {test_node("DFT", 2, 1, 17), {x, scalar_i(0)},
       "transform length 0 is not positive"},
      {test_node("HannWindow", 1, 1, 17), {scalar_i(-2)}, "size -2"},
  });
}

// refusal gets no input tensors, so it can only judge attributes; what depends on input values is
// covered by the error test above.
TEST(Signal, CheckRefusesWhatIsNotComputed) {
  const Registry& r = Registry::builtin();
  // An empty graph is enough, as neither check function looks at its graph argument.
  const Graph graph;
  EXPECT_NE(r.refusal(test_node("HannWindow", 1, 1, 17,
                                {{"output_datatype", int64_t{16}}}),
                      graph),
            "");
  EXPECT_NE(r.refusal(test_node("DFT", 1, 1, 17,
                                {{"inverse", int64_t{1}},
                                 {"onesided", int64_t{1}}}),
                      graph),
            "");
  // The inverse alone is accepted, which shows that the refusal before it comes from the
  // combination with onesided.
  EXPECT_EQ(r.refusal(test_node("DFT", 1, 1, 17, {{"inverse", int64_t{1}}}),
                      graph),
            "");
}

}  // namespace
}  // namespace zorv::engine
