// The recurrent layers RNN, GRU and LSTM: forward, reverse and
// bidirectional, with sequence lengths, initial states, peepholes, every
// activation and its alpha and beta, clip, linear_before_reset,
// input_forget and both layouts. States and sums are kept in double and the
// outputs rounded to the element type once.
//
// A batch entry shorter than the sequence gives zeros in Y past its length,
// and its last state in Y_h and Y_c; the reverse direction runs from its own
// last step back to the first. An entry of length 0 keeps its initial state.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "engine/ops/elementwise.h"
#include "engine/ops/families.h"
#include "engine/ops/gemm_loop.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

enum class Cell { kRnn, kGru, kLstm };

// Gate blocks in W and R, and activations per direction.
int gate_count(Cell cell) {
  // The last arm takes in whatever is neither kRnn nor kGru. The result sizes W and R (gates ×
  // hidden rows per direction) and B (twice that): a GRU with hidden 5 has 15 rows and 30 bias
  // values.
  return cell == Cell::kRnn ? 1 : cell == Cell::kGru ? 3 : 4;
}
// Smaller than the gate count for GRU and LSTM because gates share the first function: z and r in
// the GRU, i, o and f in the LSTM.
int activation_count(Cell cell) {
  return cell == Cell::kRnn ? 1 : cell == Cell::kGru ? 2 : 3;
}

// An op name other than RNN and GRU is taken as LSTM; register_recurrent binds this code to just
// these three names.
Cell cell_of(const Node& node) {
  return node.op == "RNN" ? Cell::kRnn
         : node.op == "GRU" ? Cell::kGru
                            : Cell::kLstm;
}

struct Activation {
  enum class Kind {
    kRelu, kTanh, kSigmoid, kAffine, kLeakyRelu, kThresholdedRelu,
    kScaledTanh, kHardSigmoid, kElu, kSoftsign, kSoftplus
  };
  Kind kind;
  double alpha = 0;
  double beta = 0;

  double operator()(double x) const {
    switch (kind) {
      case Kind::kRelu: return std::max(0.0, x);
      case Kind::kTanh: return std::tanh(x);
      // For a very negative x the exponential overflows to infinity and the quotient becomes 0,
      // which is the right limit.
      case Kind::kSigmoid: return 1 / (1 + std::exp(-x));
      case Kind::kAffine: return alpha * x + beta;
      case Kind::kLeakyRelu: return x >= 0 ? x : alpha * x;
      case Kind::kThresholdedRelu: return x > alpha ? x : 0;
      case Kind::kScaledTanh: return alpha * std::tanh(beta * x);
      // With the defaults 0.2 and 0.5, x = 1 gives 0.7, while x = 3 gives 1.1 and is cut to 1.
      case Kind::kHardSigmoid:
        return std::min(1.0, std::max(0.0, alpha * x + beta));
      case Kind::kElu: return x >= 0 ? x : alpha * std::expm1(x);
      case Kind::kSoftsign: return x / (1 + std::fabs(x));
      // Both forms equal log(1 + e^x). Splitting on the sign keeps the exponent at or below 0, so
      // exp cannot overflow: x = 1000 gives 1000 + log1p(0) = 1000, not infinity.
      case Kind::kSoftplus:
        return x > 0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
    }
    return x;
  }
};

// What a name gives: the kind, whether it takes alpha and beta, and their
// defaults (those of the operators of the same name).
struct ActivationInfo {
  const char* name;
  Activation::Kind kind;
  bool has_alpha, has_beta;
  double alpha, beta;
};

// Names are in lower case because read_config lowers the node's spelling before comparing; an
// entry with a capital would never match.
constexpr ActivationInfo kActivations[] = {
    {"relu", Activation::Kind::kRelu, false, false, 0, 0},
    {"tanh", Activation::Kind::kTanh, false, false, 0, 0},
    {"sigmoid", Activation::Kind::kSigmoid, false, false, 0, 0},
    {"affine", Activation::Kind::kAffine, true, true, 1, 0},
    {"leakyrelu", Activation::Kind::kLeakyRelu, true, false, 0.01, 0},
    {"thresholdedrelu", Activation::Kind::kThresholdedRelu, true, false, 1, 0},
    {"scaledtanh", Activation::Kind::kScaledTanh, true, true, 1, 1},
    {"hardsigmoid", Activation::Kind::kHardSigmoid, true, true, 0.2, 0.5},
    {"elu", Activation::Kind::kElu, true, false, 1, 0},
    {"softsign", Activation::Kind::kSoftsign, false, false, 0, 0},
    {"softplus", Activation::Kind::kSoftplus, false, false, 0, 0},
};

// A node's attributes, read and checked once.
struct Config {
  Cell cell;
  int directions = 1;
  bool forward = true;  // the first direction runs forward
  // Laid end to end by direction: for a bidirectional LSTM, indices 0 to 2 belong to the first and
  // 3 to 5 to the second.
  std::vector<Activation> activations;  // activation_count per direction
  // Kept apart from the value because a clip of 0 is accepted and forces each clipped sum to 0.
  bool has_clip = false;
  double clip = 0;
  bool batch_first = false;  // layout 1
  bool linear_before_reset = false;
  bool input_forget = false;
};

// Reads `node`'s attributes into `config`; returns why they cannot be
// run, or "".
std::string read_config(const Node& node, Config& config) {
  // Activations are appended further down, so `config` must come in freshly constructed; a second
  // read into the same object would leave two lists in it.
  config.cell = cell_of(node);
  const std::string direction = node.s("direction", "forward");
  if (direction == "bidirectional") {
    config.directions = 2;
  } else if (direction == "reverse") {
    config.forward = false;
  } else if (direction != "forward") {
    return "direction '" + direction + "' is not forward, reverse or "
           "bidirectional";
  }
  const int64_t layout = node.i("layout", 0);
  if (layout != 0 && layout != 1) {
    return "layout " + std::to_string(layout) + " is not 0 or 1";
  }
  config.batch_first = layout == 1;
  if (node.has("clip")) {
    config.has_clip = true;
    config.clip = node.f("clip", 0);
    // Written as a negation so that NaN is refused too. A negative value would break std::clamp,
    // whose low bound must not exceed its high one.
    if (!(config.clip >= 0)) {
      return "clip " + std::to_string(config.clip) + " is not a threshold";
    }
  }
  config.linear_before_reset = node.i("linear_before_reset", 0) != 0;
  config.input_forget = node.i("input_forget", 0) != 0;

  std::vector<std::string> names;
  if (node.has("activations")) {
    const auto* list =
        std::get_if<std::vector<std::string>>(&node.attrs.at("activations"));
    if (list == nullptr) return "activations is not a list of names";
    names = *list;
  } else {
    switch (config.cell) {
      case Cell::kRnn: names = {"Tanh"}; break;
      case Cell::kGru: names = {"Sigmoid", "Tanh"}; break;
      case Cell::kLstm: names = {"Sigmoid", "Tanh", "Tanh"}; break;
    }
  }
  const size_t per = static_cast<size_t>(activation_count(config.cell));
  // One direction's list serves both directions.
  if (config.directions == 2 && names.size() == per) {
    // The copy is needed because a vector's own range must not be inserted into itself: growth may
    // move the elements being read.
    const std::vector<std::string> one = names;
    names.insert(names.end(), one.begin(), one.end());
  }
  // A bidirectional LSTM passes with 3 names, doubled above, or with 6; 4 names are refused.
  // DirectionRun relies on this equality when it indexes the list by direction.
  if (names.size() != per * config.directions) {
    return std::to_string(names.size()) + " activations given, " +
           std::to_string(per * config.directions) + " expected";
  }
  const std::vector<float> alphas = node.floats("activation_alpha");
  const std::vector<float> betas = node.floats("activation_beta");
  // These cursors run on across both directions. A bidirectional RNN with LeakyRelu and alphas
  // {0.3, 0.1} gives 0.3 to the first direction and 0.1 to the second. Once the values run out,
  // the table's defaults stay.
  size_t next_alpha = 0, next_beta = 0;
  for (const std::string& name : names) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    const ActivationInfo* info = nullptr;
    for (const ActivationInfo& a : kActivations) {
      if (lower == a.name) info = &a;
    }
    if (info == nullptr) return "activation '" + name + "' is not known";
    Activation act{info->kind, info->alpha, info->beta};
    // Only the activations that take alpha (beta) consume a value of
    // activation_alpha (activation_beta), in order.
    if (info->has_alpha && next_alpha < alphas.size()) {
      act.alpha = alphas[next_alpha++];
    }
    if (info->has_beta && next_beta < betas.size()) {
      act.beta = betas[next_beta++];
    }
    config.activations.push_back(act);
  }
  return "";
}

std::string check_recurrent(const Node& node, const Graph&) {
  // The parsed result is dropped; run_recurrent reads the attributes again with the same function,
  // so both refuse a node for the same reasons.
  Config config;
  return read_config(node, config);
}

// The sizes of a node's tensors, checked against each other.
struct Dims {
  int64_t seq, batch, input, hidden;
};

void expect_shape(const Node& node, const Tensor* t, const char* what,
                  const Shape& want) {
  // A null tensor is an optional input that was not given, and passes.
  if (t != nullptr && t->shape != want) {
    fail(node, std::string(what) + " has shape " + shape_text(t->shape) +
                   ", expected " + shape_text(want));
  }
}

// Runs one direction `d` over every batch entry and writes its part of Y,
// Y_h and Y_c (any of them may be null).
template <typename T>
class DirectionRun {
 public:
  // Keeps references to `config`, `dims` and `lengths`, and act_ points into config's vector, so
  // all three must outlive the object. For an LSTM with d = 1, act_ skips the first 3 activations.
  DirectionRun(const Config& config, const Dims& dims, int d,
               const std::vector<int64_t>& lengths)
      : config_(config), dims_(dims), d_(d), lengths_(lengths),
        gates_(gate_count(config.cell) * dims.hidden),
        act_(config.activations.data() +
             d * activation_count(config.cell)) {}

  // Computes the input products for the whole batch at once, then walks the entries one by one,
  // since each may have its own length. Shapes and lengths must already have been checked by
  // recurrent.
  void run(const Tensor& x, const Tensor& w, const Tensor& r,
           const Tensor* b, const Tensor* h0, const Tensor* c0,
           const Tensor* p, T* y, T* y_h, T* y_c) {
    const int64_t S = dims_.seq, B = dims_.batch, I = dims_.input,
                  H = dims_.hidden, G = gates_;
    // X · W^T for every step at once, in rows (s, b).
    std::vector<double> xs(static_cast<size_t>(S * B * I));
    const T* xp = x.as<T>();
    for (int64_t s = 0; s < S; ++s) {
      for (int64_t e = 0; e < B; ++e) {
        // Batch-first input is reordered here, so the products below have one row order. With S =
        // 3 and B = 2, step 0 of entry 1 is source row 3 and goes to row 1.
        const T* row = xp + (config_.batch_first ? e * S + s : s * B + e) * I;
        std::copy(row, row + I, xs.begin() + (s * B + e) * I);
      }
    }
    const std::vector<double> wt = transposed(w.as<T>() + d_ * G * I, G, I);
    rt_ = transposed(r.as<T>() + d_ * G * H, G, H);
    xw_.assign(static_cast<size_t>(S * B * G), 0);
    gemm<double>(S * B, G, I, xs.data(), I, wt.data(), G, xw_.data(), G, 1);

    // The two bias halves stay apart because the GRU's linear_before_reset path has to scale the
    // recurrence bias on its own.
    wb_.assign(G, 0);
    rb_.assign(G, 0);
    if (b != nullptr) {
      const T* bp = b->as<T>() + d_ * 2 * G;
      std::copy(bp, bp + G, wb_.begin());
      std::copy(bp + G, bp + 2 * G, rb_.begin());
    }
    // Zeros make the peephole terms vanish when P is absent, so step needs no test for it.
    peep_.assign(3 * H, 0);
    if (p != nullptr) {
      const T* pp = p->as<T>() + d_ * 3 * H;
      std::copy(pp, pp + 3 * H, peep_.begin());
    }
    // True for direction 0 of forward and bidirectional nodes, false for direction 0 of reverse
    // and direction 1 of bidirectional ones.
    const bool forward = config_.forward != (d_ == 1);
    h_.resize(H);
    c_.resize(H);
    pre_.resize(G);
    scratch_.resize(H);
    for (int64_t e = 0; e < B; ++e) {
      const int64_t state = state_offset(e);
      // Each entry reloads its state, so nothing carries over from the entry before.
      for (int64_t k = 0; k < H; ++k) {
        h_[k] = h0 != nullptr ? static_cast<double>(h0->as<T>()[state + k]) : 0;
        c_[k] = c0 != nullptr ? static_cast<double>(c0->as<T>()[state + k]) : 0;
      }
      const int64_t length = lengths_[e];
      for (int64_t step = 0; step < length; ++step) {
        // With length 2 in a sequence of 4, the reverse direction visits steps 1 and 0 and never
        // the padding. Results are stored at s, not at `step`, so Y lines up with the input in
        // both directions.
        const int64_t s = forward ? step : length - 1 - step;
        this->step(xw_.data() + (s * B + e) * G);
        if (y != nullptr) {
          std::copy(h_.begin(), h_.end(), y + y_offset(s, e));
        }
      }
      if (y != nullptr) {
        for (int64_t s = length; s < S; ++s) {
          std::fill_n(y + y_offset(s, e), H, T{0});
        }
      }
      // After a reverse pass this is the state left by step 0. With length 0 the loop did not run,
      // and h_ still holds what was loaded above.
      if (y_h != nullptr) std::copy(h_.begin(), h_.end(), y_h + state);
      if (y_c != nullptr) std::copy(c_.begin(), c_.end(), y_c + state);
    }
  }

 private:
  // Also widens to double. For R, row k of the result holds the weights from hidden unit k to
  // every gate row, which add_recurrence then reads contiguously.
  static std::vector<double> transposed(const T* p, int64_t rows,
                                        int64_t cols) {
    std::vector<double> t(static_cast<size_t>(rows * cols));
    for (int64_t i = 0; i < rows; ++i) {
      for (int64_t j = 0; j < cols; ++j) t[j * rows + i] = p[i * cols + j];
    }
    return t;
  }

  int64_t state_offset(int64_t e) const {
    return (config_.batch_first ? e * config_.directions + d_
                                : d_ * dims_.batch + e) *
           dims_.hidden;
  }
  // With seq 3, two directions, batch 2 and hidden 4, step 1 of entry 1 in direction 1 starts at
  // ((1·3 + 1)·2 + 1)·4 = 36 batch-first, and at ((1·2 + 1)·2 + 1)·4 = 28 otherwise.
  int64_t y_offset(int64_t s, int64_t e) const {
    const int64_t D = config_.directions;
    return (config_.batch_first ? (e * dims_.seq + s) * D + d_
                                : (s * D + d_) * dims_.batch + e) *
           dims_.hidden;
  }

  // Applied to a sum just before its activation; the LSTM's cell state is not clipped.
  double clipped(double v) const {
    return config_.has_clip ? std::clamp(v, -config_.clip, config_.clip) : v;
  }

  // out[j] += v · R^T[:, first + j] for j in [0, count).
  void add_recurrence(const double* v, int64_t first, int64_t count,
                      double* out) const {
    // `out` must not overlap `v`, because each pass over k writes `out` before the next v[k] is
    // read. The callers therefore accumulate in pre_ or scratch_, never in h_.
    const int64_t H = dims_.hidden;
    for (int64_t k = 0; k < H; ++k) {
      const double vk = v[k];
      const double* row = rt_.data() + k * gates_ + first;
      for (int64_t j = 0; j < count; ++j) out[j] += vk * row[j];
    }
  }

  // Advances h_ (and c_) by one step whose input product is `xw`.
  void step(const double* xw) {
    const int64_t H = dims_.hidden;
    for (int64_t j = 0; j < gates_; ++j) pre_[j] = xw[j] + wb_[j] + rb_[j];
    switch (config_.cell) {
      case Cell::kRnn:
        add_recurrence(h_.data(), 0, H, pre_.data());
        for (int64_t k = 0; k < H; ++k) h_[k] = act_[0](clipped(pre_[k]));
        break;
      case Cell::kGru: {
        // Gates z, r, h.
        add_recurrence(h_.data(), 0, 2 * H, pre_.data());
        double* z = pre_.data();
        double* rg = z + H;
        double* hg = rg + H;
        // r lies right behind z, so running to 2H activates both gates. The h block was left out
        // of the recurrence above because its sum depends on r.
        for (int64_t k = 0; k < 2 * H; ++k) z[k] = act_[0](clipped(z[k]));
        if (config_.linear_before_reset) {
          // h = g(x·Wh + Wbh + r ⊙ (H·Rh + Rbh)); pre_ holds Rbh already.
          std::fill(scratch_.begin(), scratch_.end(), 0.0);
          add_recurrence(h_.data(), 2 * H, H, scratch_.data());
          for (int64_t k = 0; k < H; ++k) {
            // With r = 0.25 and Rbh = 2, hg already contains 2 and the first term adds -1.5,
            // leaving 0.5 = r · Rbh. The recurrence product goes through scratch_ so that r can
            // scale it separately.
            hg[k] += (rg[k] - 1) * rb_[2 * H + k] + rg[k] * scratch_[k];
          }
        } else {
          // Here the reset gate scales the old state before the product, and Rbh stays unscaled.
          for (int64_t k = 0; k < H; ++k) scratch_[k] = rg[k] * h_[k];
          add_recurrence(scratch_.data(), 2 * H, H, hg);
        }
        for (int64_t k = 0; k < H; ++k) {
          const double candidate = act_[1](clipped(hg[k]));
          // z weighs the old state: z = 0.75, candidate 0.2 and old value 1 give 0.05 + 0.75 =
          // 0.8.
          h_[k] = (1 - z[k]) * candidate + z[k] * h_[k];
        }
        break;
      }
      case Cell::kLstm: {
        // Gates i, o, f, c; peepholes i, o, f.
        add_recurrence(h_.data(), 0, 4 * H, pre_.data());
        const double* pi = peep_.data();
        const double* po = pi + H;
        const double* pf = po + H;
        // All sums over the old h_ are done, so it can be overwritten unit by unit. Within a unit
        // the order matters: i and f look at the old cell value and o at the new one, so the
        // update of c_[k] must sit between them.
        for (int64_t k = 0; k < H; ++k) {
          const double in = act_[0](clipped(pre_[k] + pi[k] * c_[k]));
          const double forget =
              config_.input_forget
                  ? 1 - in
                  : act_[0](clipped(pre_[2 * H + k] + pf[k] * c_[k]));
          const double cell = act_[1](clipped(pre_[3 * H + k]));
          c_[k] = forget * c_[k] + in * cell;
          const double out = act_[0](clipped(pre_[H + k] + po[k] * c_[k]));
          h_[k] = out * act_[2](c_[k]);
        }
        break;
      }
    }
  }

  const Config& config_;
  const Dims& dims_;
  const int d_;
  const std::vector<int64_t>& lengths_;
  const int64_t gates_;  // gate_count × hidden
  const Activation* act_;
  // Sized in run and reused for every entry and step. rt_ is hidden × gates_, xw_ has one row of
  // gates_ per (s, b), and pre_ holds one step's sums, which the GRU overwrites with its activated
  // gates.
  std::vector<double> rt_, xw_, wb_, rb_, peep_, h_, c_, pre_, scratch_;
};

template <typename T>
void recurrent(KernelContext& ctx, const Config& config) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  const Tensor& w = required_input(ctx, 1);
  const Tensor& r = required_input(ctx, 2);
  const Tensor* b = ctx.input(3);
  const Tensor* lens = ctx.input(4);
  const Tensor* h0 = ctx.input(5);
  const bool lstm = config.cell == Cell::kLstm;
  // Inputs 6 and 7 are read for an LSTM alone; null lets the checks below skip them for the other
  // cells.
  const Tensor* c0 = lstm ? ctx.input(6) : nullptr;
  const Tensor* p = lstm ? ctx.input(7) : nullptr;
  // DirectionRun reads all of these as T, the type of X. sequence_lens is left out because it
  // holds integers.
  for (const Tensor* t : {&w, &r, b, h0, c0, p}) {
    if (t != nullptr && t->dtype != x.dtype) {
      fail(node, "X is " + std::string(dtype_name(x.dtype)) +
                     " but another input is " +
                     std::string(dtype_name(t->dtype)));
    }
  }
  if (x.rank() != 3) {
    fail(node, "X has shape " + shape_text(x.shape) + ", expected 3 axes");
  }
  if (r.rank() != 3) {
    fail(node, "R has shape " + shape_text(r.shape) + ", expected 3 axes");
  }
  const int64_t D = config.directions;
  const int64_t gates = gate_count(config.cell);
  Dims dims;
  dims.seq = x.shape[config.batch_first ? 1 : 0];
  dims.batch = x.shape[config.batch_first ? 0 : 1];
  dims.input = x.shape[2];
  dims.hidden = r.shape[2];
  // The shape of R decides the hidden size; the attribute is optional and may only agree with it.
  const int64_t hidden_size = node.i("hidden_size", dims.hidden);
  if (hidden_size != dims.hidden) {
    fail(node, "hidden_size " + std::to_string(hidden_size) +
                   " does not match R of shape " + shape_text(r.shape));
  }
  const int64_t H = dims.hidden, B = dims.batch;
  expect_shape(node, &w, "W", {D, gates * H, dims.input});
  expect_shape(node, &r, "R", {D, gates * H, H});
  expect_shape(node, b, "B", {D, 2 * gates * H});
  expect_shape(node, lens, "sequence_lens", {B});
  const Shape state = config.batch_first ? Shape{B, D, H} : Shape{D, B, H};
  expect_shape(node, h0, "initial_h", state);
  expect_shape(node, c0, "initial_c", state);
  expect_shape(node, p, "P", {D, 3 * H});

  std::vector<int64_t> lengths(B, dims.seq);
  if (lens != nullptr) {
    lengths = int_values(node, *lens, "sequence_lens");
    for (int64_t len : lengths) {
      // This bounds the step index in DirectionRun::run: a longer length would read past xw_ and
      // write past Y.
      if (len < 0 || len > dims.seq) {
        fail(node, "sequence length " + std::to_string(len) +
                       " is outside [0, " + std::to_string(dims.seq) + "]");
      }
    }
  }
  const size_t outputs = ctx.output_count();
  const Shape y_shape = config.batch_first ? Shape{B, dims.seq, D, H}
                                           : Shape{dims.seq, D, B, H};
  // An output beyond the node's count becomes a null pointer, which DirectionRun skips.
  T* y = outputs > 0 ? ctx.output(0, x.dtype, y_shape).template as<T>()
                     : nullptr;
  T* y_h = outputs > 1 ? ctx.output(1, x.dtype, state).template as<T>()
                       : nullptr;
  T* y_c = lstm && outputs > 2
               ? ctx.output(2, x.dtype, state).template as<T>()
               : nullptr;
  // Both directions write into the same buffers, at disjoint offsets chosen by d.
  for (int d = 0; d < D; ++d) {
    DirectionRun<T>(config, dims, d, lengths)
        .run(x, w, r, b, h0, c0, p, y, y_h, y_c);
  }
}

void run_recurrent(KernelContext& ctx) {
  const Node& node = ctx.node();
  Config config;
  const std::string problem = read_config(node, config);
  if (!problem.empty()) fail(node, problem);
  dispatch<float, double>(node, required_input(ctx, 0).dtype, [&](auto tag) {
    recurrent<typename decltype(tag)::type>(ctx, config);
  });
}

}  // namespace

void register_recurrent(Registry& r) {
  for (const char* op : {"RNN", "GRU", "LSTM"}) {
    // Before opset 7 an output_sequence attribute only said that Y may be
    // left out; the values are the same.
    r.add({.domain = "", .op = op, .since = 1, .until = kLatestOpset,
           .types = kFloatTypes, .check = check_recurrent,
           .reference = run_recurrent});
  }
}

}  // namespace zorv::engine::ops
