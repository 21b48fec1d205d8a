// Einsum, Det and Unique.
//
// Einsum takes any equation numpy's einsum takes: explicit or implicit
// output (implicit: the ellipsis axes, then the letters used once, in
// ASCII order), repeated letters within an operand (diagonals), an
// ellipsis broadcast across operands, and size-1 axes broadcast against
// the same letter elsewhere. Operands are contracted left to right, each
// step keeping only the letters still needed. Sums run in double for
// floats and modulo 2^64 for integers, so integer results wrap as numpy's.
//
// Det factors each matrix by LU with partial pivoting, in double.
//
// Unique compares floats with NaN after every number and equal to itself,
// and -0 equal to 0; the value it returns is the first occurrence's.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/ops/elementwise.h"
#include "engine/ops/families.h"
#include "engine/ops/node_args.h"

namespace zorv::engine::ops {

namespace {

// ---- Einsum ----

// Letters are labels 0..51; the ellipsis axes follow, right-aligned across
// operands, as labels 52, 53, ...
constexpr int kLetters = 52;

// Upper case comes first so that ascending labels are in ASCII order, which the implicit output
// relies on: 'B' is 1 and 'a' is 26.
int letter_label(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return 26 + (c - 'a');
  return -1;
}

// One side of an equation: letters (as labels) in order, and where the
// ellipsis stands among them (-1 when there is none).
struct Term {
  std::vector<int> letters;
  // Counts the letters before the ellipsis: 0 for "...ij", 2 for "ij...". As it can equal
  // letters.size(), loops that place the ellipsis run one position past the last letter.
  int ellipsis = -1;
};

struct Equation {
  std::vector<Term> inputs;
  // Tells "ij->", whose output is a scalar, from "ij", whose output must be derived; `output` is
  // filled only when this is true.
  bool explicit_output = false;
  Term output;
};

// Parses `text`; returns why it is not an equation for `operands` inputs,
// or "".
std::string parse_equation(const std::string& text, size_t operands,
                           Equation& eq) {
  // Spaces go before anything is searched for, so they may stand anywhere, even inside an arrow or
  // an ellipsis.
  std::string s;
  for (char c : text) {
    if (c != ' ') s += c;
  }
  const size_t arrow = s.find("->");
  // Without an arrow the position is npos, and substr then takes the whole text as the left side.
  const std::string lhs = s.substr(0, arrow);
  eq.explicit_output = arrow != std::string::npos;
  const auto parse_term = [](const std::string& t, Term& term) -> std::string {
    for (size_t k = 0; k < t.size(); ++k) {
      // Near the end of the term, compare sees fewer than three characters, so a stray ".."
      // doesn't match and is reported below as not a letter.
      if (t.compare(k, 3, "...") == 0) {
        if (term.ellipsis >= 0) return "term '" + t + "' has two ellipses";
        term.ellipsis = static_cast<int>(term.letters.size());
        // The loop's own ++k skips the third dot.
        k += 2;
        continue;
      }
      const int label = letter_label(t[k]);
      if (label < 0) {
        return "term '" + t + "' holds '" + std::string(1, t[k]) +
               "', not a letter";
      }
      term.letters.push_back(label);
    }
    return "";
  };
  // At least one term is pushed, even for an empty left side, which stands for a single scalar
  // operand; "i," likewise gives two terms. einsum depends on there being an operand 0.
  size_t start = 0;
  for (;;) {
    const size_t comma = lhs.find(',', start);
    Term term;
    const std::string problem = parse_term(
        lhs.substr(start, comma == std::string::npos ? comma : comma - start),
        term);
    if (!problem.empty()) return problem;
    eq.inputs.push_back(term);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (eq.inputs.size() != operands) {
    return "equation '" + text + "' has " + std::to_string(eq.inputs.size()) +
           " operands, the node " + std::to_string(operands);
  }
  // An implicit output has nothing more to check; einsum derives it from how often the letters are
  // used.
  if (!eq.explicit_output) return "";
  // A comma or a second arrow on the right side is caught by parse_term, as a character that isn't
  // a letter.
  const std::string rhs = s.substr(arrow + 2);
  const std::string problem = parse_term(rhs, eq.output);
  if (!problem.empty()) return problem;
  std::vector<bool> seen(kLetters, false);
  for (int label : eq.output.letters) {
    const char c = static_cast<char>(label < 26 ? 'A' + label
                                                : 'a' + (label - 26));
    if (seen[label]) {
      return "output letter '" + std::string(1, c) + "' appears twice";
    }
    seen[label] = true;
    // An output letter found in no operand would have no size: its entry in einsum's `sizes` would
    // still be -1.
    bool used = false;
    for (const Term& t : eq.inputs) {
      used = used || std::count(t.letters.begin(), t.letters.end(), label);
    }
    if (!used) {
      return "output letter '" + std::string(1, c) + "' is in no operand";
    }
  }
  return "";
}

// Judges the equation from the node alone and drops the parsed result, so run_einsum parses again.
// Anything that depends on shapes is left to einsum.
std::string check_einsum(const Node& node, const Graph&) {
  Equation eq;
  return parse_equation(node.s("equation", ""), node.inputs.size(), eq);
}

// An operand of a contraction: its data and the element stride of each
// label of the iteration space (0 for a label it lacks or broadcasts).
template <typename Acc>
struct Operand {
  // Borrowed: the vector it points into must outlive the contraction.
  const Acc* data;
  std::vector<int64_t> strides;  // per label
};

// The sums over every label not in `keep`, of the products of `operands`:
// a dense row-major array over `keep`'s labels in order.
template <typename Acc>
std::vector<Acc> contract(const std::vector<Operand<Acc>>& operands,
                          const std::vector<int>& keep,
                          const std::vector<int>& summed,
                          const std::vector<int64_t>& sizes) {
  // Kept labels come before summed ones, so the summed ones vary fastest and the terms of one
  // output element are visited one after another.
  std::vector<int> order = keep;
  order.insert(order.end(), summed.begin(), summed.end());
  // An empty product is 1: with nothing kept there is one output element, and with nothing summed
  // one product per element.
  int64_t outer = 1, inner = 1;
  for (int l : keep) outer *= sizes[l];
  for (int l : summed) inner *= sizes[l];
  const size_t n = operands.size(), dims = order.size();
  std::vector<std::vector<int64_t>> strides(n, std::vector<int64_t>(dims));
  for (size_t k = 0; k < n; ++k) {
    for (size_t a = 0; a < dims; ++a) {
      strides[k][a] = operands[k].strides[order[a]];
    }
  }
  // These run on from one output element to the next without a reset. After `inner` steps the
  // summed digits are back at 0 and the carry has moved the last kept digit on by one.
  std::vector<int64_t> index(dims, 0), offsets(n, 0);
  std::vector<Acc> out(static_cast<size_t>(outer), Acc{0});
  // A sum over an axis of size 0 is 0, so the zero-filled array is already the answer.
  if (inner == 0) return out;
  for (int64_t o = 0; o < outer; ++o) {
    Acc sum{0};
    for (int64_t j = 0; j < inner; ++j) {
      // A label with stride 0 leaves the offset where it is, so the same element is reused along
      // that label; this is how broadcasting happens.
      Acc product = operands[0].data[offsets[0]];
      for (size_t k = 1; k < n; ++k) product *= operands[k].data[offsets[k]];
      sum += product;
      // Steps the index like an odometer, moving the offsets with it. With sizes 2 and 3, after
      // (0, 2) the last digit reaches 3, its three strides are taken back, and the first digit
      // moves to 1.
      for (size_t a = dims; a > 0; --a) {
        const int64_t size = sizes[order[a - 1]];
        for (size_t k = 0; k < n; ++k) offsets[k] += strides[k][a - 1];
        if (++index[a - 1] < size) break;
        for (size_t k = 0; k < n; ++k) offsets[k] -= strides[k][a - 1] * size;
        index[a - 1] = 0;
      }
    }
    out[o] = sum;
  }
  return out;
}

template <typename T>
void einsum(KernelContext& ctx, const Equation& eq) {
  using Acc = std::conditional_t<std::is_floating_point_v<T>, double,
                                 uint64_t>;
  // Signed integers are widened into uint64_t modulo 2^64, and the cast back to T keeps the low
  // bits: for int8, 100 * 100 = 10000 comes out as 16. The equation must already have been parsed
  // against this node's input count.
  const Node& node = ctx.node();
  const size_t n = eq.inputs.size();
  std::vector<const Tensor*> in(n);
  int64_t ellipsis_rank = 0;
  for (size_t k = 0; k < n; ++k) {
    in[k] = &required_input(ctx, k);
    if (in[k]->dtype != in[0]->dtype) {
      fail(node, "operand " + std::to_string(k) + " is " +
                     std::string(dtype_name(in[k]->dtype)) + ", operand 0 " +
                     std::string(dtype_name(in[0]->dtype)));
    }
    const Term& t = eq.inputs[k];
    // Subtracted as signed values, because an operand may have fewer axes than its term has
    // letters; unsigned subtraction would wrap to a huge number.
    const int64_t extra = static_cast<int64_t>(in[k]->rank()) -
                          static_cast<int64_t>(t.letters.size());
    if (extra < 0 || (extra > 0 && t.ellipsis < 0)) {
      fail(node, "operand " + std::to_string(k) + " of shape " +
                     shape_text(in[k]->shape) + " has " +
                     std::to_string(t.letters.size()) + " subscripts");
    }
    // The widest ellipsis sets how many ellipsis labels there are; narrower ones line up with its
    // last axes.
    ellipsis_rank = std::max(ellipsis_rank, extra);
  }
  const int labels = kLetters + static_cast<int>(ellipsis_rank);
  // The labels of each operand's axes, and every label's size.
  std::vector<std::vector<int>> axes(n);
  // -1 marks a label that no operand has shown yet.
  std::vector<int64_t> sizes(labels, -1);
  for (size_t k = 0; k < n; ++k) {
    const Term& t = eq.inputs[k];
    const int64_t extra = static_cast<int64_t>(in[k]->rank() - t.letters.size());
    for (size_t p = 0; p <= t.letters.size(); ++p) {
      if (static_cast<int>(p) == t.ellipsis) {
        for (int64_t e = 0; e < extra; ++e) {
          // With an ellipsis rank of 2, an operand whose ellipsis covers one axis gets label 53,
          // the last, not 52.
          axes[k].push_back(
              static_cast<int>(kLetters + ellipsis_rank - extra + e));
        }
      }
      if (p < t.letters.size()) axes[k].push_back(t.letters[p]);
    }
    // Sizes within this operand alone. A repeated letter needs equal sizes here, with no
    // broadcasting: "ii" refuses shape [1, 3] although 1 and 3 would be compatible across
    // operands.
    std::vector<int64_t> own(labels, -1);
    for (size_t a = 0; a < axes[k].size(); ++a) {
      const int l = axes[k][a];
      const int64_t d = in[k]->shape[a];
      if (own[l] >= 0 && own[l] != d) {
        fail(node, "operand " + std::to_string(k) + " of shape " +
                       shape_text(in[k]->shape) +
                       " repeats a subscript over axes of different sizes");
      }
      own[l] = d;
      // A size of 1 gives way to any other: 1 then 3 settles on 3, 3 then 1 stays at 3, and 3 then
      // 4 fails.
      if (sizes[l] < 0 || sizes[l] == 1) {
        sizes[l] = d;
      } else if (d != 1 && d != sizes[l]) {
        fail(node, "operand " + std::to_string(k) + " of shape " +
                       shape_text(in[k]->shape) + " has an axis of size " +
                       std::to_string(d) + " where another operand has " +
                       std::to_string(sizes[l]));
      }
    }
  }
  // The output's labels.
  std::vector<int> out_labels;
  if (eq.explicit_output) {
    const Term& t = eq.output;
    // Ellipsis axes are not summed away silently; an explicit output has to place them.
    if (ellipsis_rank > 0 && t.ellipsis < 0) {
      fail(node, "the output has no ellipsis for the operands' " +
                     std::to_string(ellipsis_rank) + " ellipsis axes");
    }
    for (size_t p = 0; p <= t.letters.size(); ++p) {
      if (static_cast<int>(p) == t.ellipsis) {
        for (int e = 0; e < ellipsis_rank; ++e) out_labels.push_back(kLetters + e);
      }
      if (p < t.letters.size()) out_labels.push_back(t.letters[p]);
    }
  } else {
    for (int e = 0; e < ellipsis_rank; ++e) out_labels.push_back(kLetters + e);
    // Counted over all operands together, so a letter repeated within one operand is summed too:
    // "ii" gives the trace.
    std::vector<int> uses(kLetters, 0);
    for (const Term& t : eq.inputs) {
      for (int l : t.letters) ++uses[l];
    }
    for (int l = 0; l < kLetters; ++l) {
      if (uses[l] == 1) out_labels.push_back(l);
    }
  }
  // Each operand converted to Acc, with strides summed over repeated labels
  // and zero over broadcast axes.
  std::vector<std::vector<Acc>> values(n);
  // The data pointers lead into `values`, which has its full length from the start and isn't
  // resized, so they stay valid through the contractions.
  std::vector<Operand<Acc>> operands(n);
  // Needed beside the strides, because a stride of 0 can't tell a broadcast label from one the
  // operand lacks.
  std::vector<std::vector<bool>> has(n, std::vector<bool>(labels, false));
  for (size_t k = 0; k < n; ++k) {
    const T* p = in[k]->as<T>();
    values[k].assign(p, p + in[k]->size());
    operands[k].data = values[k].data();
    operands[k].strides.assign(labels, 0);
    const std::vector<int64_t> strides = strides_of(in[k]->shape);
    for (size_t a = 0; a < axes[k].size(); ++a) {
      const int l = axes[k][a];
      has[k][l] = true;
      // Repeated letters add their strides: for "ii" on a 4x4 matrix, 4 + 1 = 5 steps along the
      // diagonal. A size-1 axis that is being broadcast keeps stride 0.
      if (in[k]->shape[a] == sizes[l]) operands[k].strides[l] += strides[a];
    }
  }
  // Left to right: the running result times the next operand, keeping the
  // labels that a later operand or the output still has.
  std::vector<Acc> result = values[0];
  Operand<Acc> current = operands[0];
  std::vector<bool> current_has = has[0];
  // A lone operand still needs one pass, for its diagonals, sums and axis order. With more,
  // operand 0 is the starting value and the loop begins at operand 1.
  for (size_t k = (n == 1 ? 0 : 1); k < n; ++k) {
    std::vector<Operand<Acc>> step = {current};
    std::vector<bool> present = current_has;
    if (k > 0) {
      step.push_back(operands[k]);
      for (int l = 0; l < labels; ++l) present[l] = present[l] || has[k][l];
    }
    std::vector<int> keep, summed;
    // The last step keeps the labels in the output's order, which does any transposition; earlier
    // steps use ascending labels. In "ij,jk,kl->il" the first step sums j and keeps i and k, the
    // second sums k and keeps i and l.
    if (k + 1 == n) {
      keep = out_labels;
    } else {
      for (int l = 0; l < labels; ++l) {
        bool later = std::count(out_labels.begin(), out_labels.end(), l) > 0;
        for (size_t m = k + 1; m < n; ++m) later = later || has[m][l];
        if (present[l] && later) keep.push_back(l);
      }
    }
    for (int l = 0; l < labels; ++l) {
      if (present[l] && std::count(keep.begin(), keep.end(), l) == 0) {
        summed.push_back(l);
      }
    }
    // From the second contraction on, `step` reads from the old `result`. contract fills a
    // separate vector before the assignment replaces it, and current.data must then be pointed at
    // the new one.
    result = contract<Acc>(step, keep, summed, sizes);
    current.data = result.data();
    current.strides.assign(labels, 0);
    current_has.assign(labels, false);
    // The result is dense and row-major over `keep`, so strides build up from its last label.
    // Broadcast labels have been expanded to full size and get ordinary strides.
    int64_t stride = 1;
    for (size_t a = keep.size(); a > 0; --a) {
      current.strides[keep[a - 1]] = stride;
      current_has[keep[a - 1]] = true;
      stride *= sizes[keep[a - 1]];
    }
  }
  Shape out_shape;
  for (int l : out_labels) out_shape.push_back(sizes[l]);
  Tensor& y = ctx.output(0, in[0]->dtype, out_shape);
  T* yp = y.as<T>();
  for (size_t i = 0; i < result.size(); ++i) yp[i] = static_cast<T>(result[i]);
}

// The type is chosen from operand 0; einsum refuses operands of any other dtype before reading
// them as T.
void run_einsum(KernelContext& ctx) {
  const Node& node = ctx.node();
  Equation eq;
  const std::string equation = node.s("equation", "");
  const std::string problem =
      parse_equation(equation, ctx.input_count(), eq);
  if (!problem.empty()) fail(node, problem);
  dispatch<int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
           uint64_t, float, double>(
      node, required_input(ctx, 0).dtype, [&](auto tag) {
        einsum<typename decltype(tag)::type>(ctx, eq);
      });
}

// ---- Det ----

template <typename T>
void det(KernelContext& ctx) {
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  const size_t rank = x.rank();
  // The rank test comes first, since with fewer than two axes rank - 2 would wrap around.
  if (rank < 2 || x.shape[rank - 1] != x.shape[rank - 2]) {
    fail(node, "X of shape " + shape_text(x.shape) +
                   " is not a stack of square matrices");
  }
  const int64_t m = x.shape[rank - 1];
  // The leading axes become the output's shape, so a single matrix gives a scalar.
  const Shape batch(x.shape.begin(), x.shape.end() - 2);
  T* y = ctx.output(0, x.dtype, batch).as<T>();
  const int64_t count = element_count(batch);
  const T* xp = x.as<T>();
  // Elimination overwrites its matrix, so each one is copied into this buffer, which the whole
  // stack reuses.
  std::vector<double> a(static_cast<size_t>(m * m));
  for (int64_t b = 0; b < count; ++b) {
    std::copy(xp + b * m * m, xp + (b + 1) * m * m, a.begin());
    // Starting at 1 also gives the determinant of a 0x0 matrix, for which the loop doesn't run.
    double d = 1;
    for (int64_t c = 0; c < m && d != 0; ++c) {
      // The largest magnitude on or below the diagonal becomes the pivot, which holds the factors
      // f to at most 1 in magnitude and limits the growth of rounding errors.
      int64_t pivot = c;
      for (int64_t r = c + 1; r < m; ++r) {
        if (std::fabs(a[r * m + c]) > std::fabs(a[pivot * m + c])) pivot = r;
      }
      // If even the largest candidate is 0 the matrix is singular; stopping here also avoids
      // dividing by a zero pivot.
      if (a[pivot * m + c] == 0) {
        d = 0;
        break;
      }
      if (pivot != c) {
        std::swap_ranges(a.begin() + c * m, a.begin() + (c + 1) * m,
                         a.begin() + pivot * m);
        // Swapping two rows flips the determinant's sign.
        d = -d;
      }
      const double p = a[c * m + c];
      d *= p;
      for (int64_t r = c + 1; r < m; ++r) {
        const double f = a[r * m + c] / p;
        // Starts right of the pivot column: the entries below the pivot are not read again, so
        // they aren't cleared.
        for (int64_t k = c + 1; k < m; ++k) a[r * m + k] -= f * a[c * m + k];
      }
    }
    y[b] = static_cast<T>(d);
  }
}

void run_det(KernelContext& ctx) {
  dispatch<float, double>(ctx.node(), required_input(ctx, 0).dtype,
                          [&](auto tag) {
                            det<typename decltype(tag)::type>(ctx);
                          });
}

// ---- Unique ----

// a < b with NaN after every number; -0 and 0 are equal.
template <typename T>
bool before(T a, T b) {
  // Plain < is false both ways for a NaN, which would make it equal to every number and break the
  // ordering that the sort requires. Testing a first makes two NaNs equal.
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
  }
  return a < b;
}

template <typename T>
void unique(KernelContext& ctx) {
  // Sorts slice numbers rather than the data, groups equal neighbours, then renumbers the groups
  // for the requested order. The outputs are all written from `first`, `counts`, `group` and
  // `rank`.
  const Node& node = ctx.node();
  const Tensor& x = required_input(ctx, 0);
  // X as `count` slices of `outer` runs of `inner` elements, `inner`
  // apart: along the axis, or one element each when flattened.
  int64_t count = x.size(), outer = 1, inner = 1;
  std::optional<int64_t> axis;
  // Presence is tested separately because a missing axis means flattening, which the default of 0
  // couldn't express.
  if (node.has("axis")) {
    axis = normalize_axis(node, node.i("axis", 0),
                          static_cast<int64_t>(x.rank()));
    count = x.shape[*axis];
    for (int64_t a = 0; a < *axis; ++a) outer *= x.shape[a];
    for (size_t a = *axis + 1; a < x.rank(); ++a) inner *= x.shape[a];
  }
  const T* xp = x.as<T>();
  // Element k of a slice lies in run k / inner. For shape [2, 5, 2] on axis 1, slice 4 and k = 3
  // give (1 * 5 + 4) * 2 + 1 = 19, the last element. An empty slice has no k, so inner is never 0
  // when divided by.
  const auto at = [&](int64_t slice, int64_t k) {
    return xp[((k / inner) * count + slice) * inner + k % inner];
  };
  const int64_t width = outer * inner;
  // Compares slices element by element, the first difference deciding. Slices with no elements are
  // all equal and fall into one group.
  const auto less = [&](int64_t i, int64_t j) {
    for (int64_t k = 0; k < width; ++k) {
      const T a = at(i, k), b = at(j, k);
      if (before(a, b)) return true;
      if (before(b, a)) return false;
    }
    return false;
  };
  std::vector<int64_t> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), int64_t{0});
  // Stability keeps equal slices in input order, so the first of each group is also its first
  // occurrence in X.
  std::stable_sort(order.begin(), order.end(), less);
  // Groups of equal slices, in sorted order: the first occurrence and
  // the size of each, and each slice's group.
  std::vector<int64_t> first, counts, group(static_cast<size_t>(count));
  for (size_t k = 0; k < order.size(); ++k) {
    // In sorted order a slice can only equal its predecessor or start a new group, so one
    // comparison is enough.
    if (k == 0 || less(order[k - 1], order[k])) {
      first.push_back(order[k]);
      counts.push_back(0);
    }
    ++counts.back();
    group[order[k]] = static_cast<int64_t>(first.size()) - 1;
  }
  const int64_t u = static_cast<int64_t>(first.size());
  std::vector<int64_t> rank(static_cast<size_t>(u));  // group -> output
  std::iota(rank.begin(), rank.end(), int64_t{0});
  // For 3, 1, 3, 2, 1 the sorted groups 1, 2, 3 first occur at 1, 3, 0. by_first is then 2, 0, 1,
  // and inverting it gives rank 1, 2, 0, so the output reads 3, 1, 2.
  if (node.i("sorted", 1) == 0) {
    std::vector<int64_t> by_first(rank);
    std::sort(by_first.begin(), by_first.end(),
              [&](int64_t a, int64_t b) { return first[a] < first[b]; });
    for (int64_t k = 0; k < u; ++k) rank[by_first[k]] = k;
  }
  Shape y_shape = {u};
  if (axis) {
    y_shape = x.shape;
    y_shape[*axis] = u;
  }
  const size_t outputs = ctx.output_count();
  T* y = ctx.output(0, x.dtype, y_shape).as<T>();
  for (int64_t g = 0; g < u; ++g) {
    for (int64_t k = 0; k < width; ++k) {
      // The same layout as `at`, with u slices along the axis in place of count.
      y[((k / inner) * u + rank[g]) * inner + k % inner] = at(first[g], k);
    }
  }
  // The optional outputs are created only when the node has them. All are indexed through `rank`,
  // so they agree with the order of Y.
  if (outputs > 1) {
    int64_t* p = ctx.output(1, DType::kInt64, {u}).as<int64_t>();
    for (int64_t g = 0; g < u; ++g) p[rank[g]] = first[g];
  }
  if (outputs > 2) {
    int64_t* p = ctx.output(2, DType::kInt64, {count}).as<int64_t>();
    // Maps each input slice to its place in Y: 0, 1, 0, 2, 1 for the example above when unsorted.
    for (int64_t i = 0; i < count; ++i) p[i] = rank[group[i]];
  }
  if (outputs > 3) {
    int64_t* p = ctx.output(3, DType::kInt64, {u}).as<int64_t>();
    for (int64_t g = 0; g < u; ++g) p[rank[g]] = counts[g];
  }
}

void run_unique(KernelContext& ctx) {
  dispatch<bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
           uint32_t, uint64_t, float, double>(
      ctx.node(), required_input(ctx, 0).dtype, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // bool is stored as one byte: compare the bytes.
        unique<std::conditional_t<std::is_same_v<T, bool>, uint8_t, T>>(ctx);
      });
}

// Must match the type list that run_einsum dispatches on. Unique starts from this list too and
// adds bool, so a type added here also has to be dispatched in run_unique.
const std::vector<DType> kEinsumTypes = {
    DType::kInt8,   DType::kInt16,  DType::kInt32,  DType::kInt64,
    DType::kUInt8,  DType::kUInt16, DType::kUInt32, DType::kUInt64,
    DType::kFloat32, DType::kFloat64};

}  // namespace

void register_linalg(Registry& r) {
  // Only Einsum has a check, as its equation can be judged before any input is seen; Det and
  // Unique test shape and axis when they run.
  r.add({.domain = "", .op = "Einsum", .since = 12, .until = kLatestOpset,
         .types = kEinsumTypes, .check = check_einsum,
         .reference = run_einsum});
  r.add({.domain = "", .op = "Det", .since = 11, .until = kLatestOpset,
         .types = kFloatTypes, .reference = run_det});
  std::vector<DType> unique_types = kEinsumTypes;
  unique_types.push_back(DType::kBool);
  r.add({.domain = "", .op = "Unique", .since = 11, .until = kLatestOpset,
         .types = unique_types, .reference = run_unique});
}

}  // namespace zorv::engine::ops
