/*
 * Quantizes a model to int8 while keeping in float as few layers as its search finds necessary to
 * reach a target output cosine. It first finds the nodes that can run in int8 and maps the user's
 * keep-float names onto them, then calibrates ranges and records the float model's outputs on
 * evaluation samples. Candidate graphs are scored by running them and comparing outputs with those
 * references. If the target is missed, layers are ranked by the loss each causes alone, and a
 * doubling and halving search picks how many of the worst stay float. The chosen graph is then
 * written out, and a separate function turns the result into a text report.
 */
#include "quant/mixed_precision.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include <onnx/onnx_pb.h>

#include "common/dataset_list.h"
#include "common/error.h"
#include "quant/int8_graph.h"
#include "quant/layer_compare.h"
#include "quant/onnx_attributes.h"
#include "quant/range_choice.h"
#include "runtime/onnx_external_data.h"

namespace zorv::quant {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// `base` with some sections given other bytes. A new "model" holds its
// weights inline, so the external data sections are no longer listed.
class OverlaySource : public model_file::ModelSource {
 public:
  // Keeps a reference to `base`, which must outlive this object and any use of it. The header is a
  // copy, so changing it here leaves the base untouched.
  OverlaySource(const model_file::ModelSource& base, std::string section,
                std::string bytes)
      : base_(base), header_(base.header()), name_(std::move(section)),
        bytes_(std::move(bytes)) {
    // The flag follows the replaced section: set when a quantized model is laid over the base,
    // cleared for any other section, whatever the base header said.
    header_.do_quantization = name_ == model_file::kQuantizedModelSection;
    if (name_ == model_file::kModelSection) {
      std::erase_if(header_.sections, [](const model_file::Section& s) {
        return model_file::is_external_section(s.name);
      });
    }
  }
  const model_file::Header& header() const override { return header_; }
  std::string section(std::string_view name) const override {
    return name == name_ ? bytes_ : base_.section(name);
  }
  bool has_section(std::string_view name) const override {
    return name == name_ || base_.has_section(name);
  }

 private:
  const model_file::ModelSource& base_;
  model_file::Header header_;
  std::string name_;
  std::string bytes_;
};

// 1 when both are all zero, 0 when one is.
double cosine(const NdArray& a, const NdArray& b) {
  // NaN marks outputs that can't be compared. It carries through the mean in score() and then
  // fails any comparison with the target.
  if (a.size() != b.size()) return kNaN;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a.real_at(i);
    const double y = b.real_at(i);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  if (aa == 0 && bb == 0) return 1;
  if (aa == 0 || bb == 0) return 0;
  return ab / std::sqrt(aa * bb);
}

std::string fixed(double v, int digits) {
  if (std::isnan(v)) return "-";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

// ONNX node names are optional, so an unnamed node goes by its first output, which is unique
// within the graph.
std::string node_label(const onnx::NodeProto& node) {
  return node.name().empty() ? node.output(0) : node.name();
}

// The reference is computed once at loading and reused for each int8 graph scored, so the search
// doesn't repeat the float run.
struct EvalSample {
  std::string where;  // list:line
  std::vector<NdArray> inputs;
  std::vector<NdArray> reference;  // the float model's outputs
};

// Builds and scores int8 variants of one model. Calls have an order: find_layers() and resolve()
// work at once, calibrated() must come before graph(), score() and layer_sqnr(), and layer_sqnr()
// before layer_macs(). The constructor arguments are held by reference and must outlive the
// object.
class Chooser {
 public:
  Chooser(const model_file::ModelSource& source, const onnx::ModelProto& model,
          const Int8GraphOptions& base_options, const QuantizeEnv& env)
      : source_(source), model_(model), base_options_(base_options),
        env_(env) {}

  // Source nodes (by index) that run in int8 when nothing is kept float;
  // needs no calibration.
  std::vector<int> find_layers() const;
  // The node a keep_float entry names, moved back onto the layer it is
  // fused into.
  int resolve(const std::string& name) const;
  // The ranges and samples that graph(), score() and the figures use.
  void calibrated(RangeLookup ranges, std::vector<EvalSample> samples) {
    ranges_ = std::move(ranges);
    samples_ = std::move(samples);
  }
  Int8Graph graph(const std::set<int>& float_layers) const;
  // The worst output's mean cosine over the samples.
  double score(const Int8Graph& graph);
  // Per layer, the SQNR of its tensor with every layer in int8.
  std::map<int, double> layer_sqnr(const Int8Graph& all_int8,
                                   const std::vector<int>& layers) const;
  // Per layer, its multiply-accumulates in one run; after layer_sqnr.
  std::map<int, int64_t> layer_macs(const std::vector<int>& layers) const;
  size_t graphs_run() const { return graphs_run_; }
  size_t samples() const { return samples_.size(); }

 private:
  const onnx::NodeProto& node(int i) const { return model_.graph().node(i); }
  // The tensor the int8 graph gives for layer i: its output, or that of
  // the BatchNormalization or activation fused into it.
  std::string layer_tensor(int i, const std::set<std::string>& compared) const;
  int sole_consumer(const std::string& tensor) const;

  const model_file::ModelSource& source_;
  const onnx::ModelProto& model_;
  const Int8GraphOptions& base_options_;
  const QuantizeEnv& env_;
  RangeLookup ranges_;
  std::vector<EvalSample> samples_;
  // Filled by the const layer_sqnr() from its first sample and read by layer_macs(). While it's
  // empty, the multiply-accumulate counts come out as 0.
  mutable std::map<std::string, int64_t> sizes_;  // of the float tensors
  size_t graphs_run_ = 0;
};

std::vector<int> Chooser::find_layers() const {
  static const std::set<std::string> kCandidates = {
      "Conv", "Gemm", "MatMul", "Add", "Mul", "Concat", "AveragePool",
      "GlobalAveragePool"};
  // Which nodes run in int8 does not depend on the ranges.
  const RangeLookup any = [](const std::string&) -> std::optional<Range> {
    return Range{0, 1};
  };
  // Writes a whole graph just to count its int8 nodes. The lambda replaces `float_nodes` in a copy
  // of the options, so trials don't affect each other.
  auto int8_nodes = [&](const std::set<std::string>& float_nodes) {
    Int8GraphOptions options = base_options_;
    options.float_nodes = float_nodes;
    return write_int8_graph(model_, any, options).int8_nodes;
  };
  const size_t all_int8 = int8_nodes({});
  std::vector<int> layers;
  for (int i = 0; i < model_.graph().node_size(); ++i) {
    const onnx::NodeProto& n = node(i);
    if (n.output_size() != 1 || !kCandidates.count(n.op_type())) continue;
    // A node is a layer if forcing it to float lowers the count, say from 12 to 11. One that stays
    // float anyway leaves the count equal and is skipped, so the test follows the graph writer's
    // own rules.
    if (int8_nodes({n.output(0)}) < all_int8) layers.push_back(i);
  }
  return layers;
}

// Returns -1 both when no node reads the tensor and when several do. A node that reads it twice,
// such as x * x, still counts as one consumer.
int Chooser::sole_consumer(const std::string& tensor) const {
  int found = -1;
  for (int i = 0; i < model_.graph().node_size(); ++i) {
    for (const std::string& in : node(i).input()) {
      if (in != tensor) continue;
      if (found >= 0 && found != i) return -1;
      found = i;
    }
  }
  return found;
}

int Chooser::resolve(const std::string& name) const {
  const onnx::GraphProto& g = model_.graph();
  int found = -1;
  // Node names are tried first over the whole graph; tensor names count only if no node matches. A
  // name used for both therefore means the node.
  for (int i = 0; i < g.node_size() && found < 0; ++i) {
    if (node(i).name() == name) found = i;
  }
  for (int i = 0; i < g.node_size() && found < 0; ++i) {
    for (const std::string& out : node(i).output()) {
      if (out == name) found = i;
    }
  }
  if (found < 0) {
    throw Error("--keep-float '" + name +
                "': the model has no node or tensor of that name");
  }
  // Back from a fused BatchNormalization or activation to its producer.
  static const std::set<std::string> kFused = {"BatchNormalization", "Relu",
                                               "Clip"};
  int at = found;
  while (kFused.count(node(at).op_type()) && node(at).input_size() > 0) {
    const std::string& in = node(at).input(0);
    int producer = -1;
    // Searching only earlier nodes relies on ONNX listing nodes in topological order. It also
    // makes `at` fall on each step, so the walk must end.
    for (int i = 0; i < at; ++i) {
      for (const std::string& out : node(i).output()) {
        if (out == in) producer = i;
      }
    }
    // A tensor with other readers stops the walk, since its producer must still give the value
    // from before this node. For Conv, BatchNormalization, Relu in a plain chain, naming the Relu
    // leads back to the Conv.
    if (producer < 0 || sole_consumer(in) != at) break;
    at = producer;
  }
  // If the walk ends on another of these operators, no layer was reached, so the node the user
  // named is returned. The caller then finds that it isn't a layer and lists it as already float.
  return kFused.count(node(at).op_type()) ? found : at;
}

// Layers are handed to the graph writer by their first output name, not by index. The chosen
// ranges are the same for each variant, so two graphs differ only in which nodes are float.
Int8Graph Chooser::graph(const std::set<int>& float_layers) const {
  Int8GraphOptions options = base_options_;
  for (const int i : float_layers) options.float_nodes.insert(node(i).output(0));
  return write_int8_graph(model_, ranges_, options);
}

// Opens one runtime and runs the full sample set, which makes this the costly step of the search.
// It needs at least one sample, because the sums are divided by their number; load_eval_samples()
// throws on an empty list.
double Chooser::score(const Int8Graph& graph) {
  ++graphs_run_;
  const OverlaySource int8_source(source_, model_file::kQuantizedModelSection,
                                  graph.model.SerializeAsString());
  const std::unique_ptr<runtime::Runtime> runtime =
      env_.open_runtime(int8_source, {.quantized = true});
  std::vector<double> sums;
  for (const EvalSample& s : samples_) {
    std::vector<NdArray> outputs;
    try {
      outputs = runtime->run(s.inputs);
    } catch (const std::exception& e) {
      throw Error(s.where + ": the int8 graph fails on this sample: " +
                  e.what());
    }
    // The number of outputs is known only after the first run. Later calls with the same size
    // leave the sums as they are.
    sums.resize(outputs.size(), 0.0);
    for (size_t o = 0; o < outputs.size() && o < s.reference.size(); ++o) {
      sums[o] += cosine(outputs[o], s.reference[o]);
    }
  }
  double worst = 1;
  for (const double sum : sums) {
    const double mean = sum / static_cast<double>(samples_.size());
    // NaN is handled apart because std::min could drop it, depending on argument order. With means
    // 0.999 and 0.98 the score is 0.98; if one mean is NaN, the score is NaN and the loop ends.
    worst = std::isnan(mean) ? mean : std::min(worst, mean);
    if (std::isnan(worst)) break;
  }
  return worst;
}

// Walks forward from the layer's output until it meets a tensor that has figures. If a Conv output
// c was folded into its BatchNormalization output b, the int8 run may have only b, and b's figures
// stand for the layer. Without a match the last tensor reached is returned, and the lookup yields
// NaN.
std::string Chooser::layer_tensor(int i,
                                  const std::set<std::string>& compared) const {
  std::string t = node(i).output(0);
  while (!compared.count(t)) {
    const int next = sole_consumer(t);
    if (next < 0) break;
    const std::string& op = node(next).op_type();
    if (op != "BatchNormalization" && op != "Relu" && op != "Clip") break;
    t = node(next).output(0);
  }
  return t;
}

std::map<int, double> Chooser::layer_sqnr(
    const Int8Graph& all_int8, const std::vector<int>& layers) const {
  const OverlaySource int8_source(source_, model_file::kQuantizedModelSection,
                                  all_int8.model.SerializeAsString());
  const std::unique_ptr<runtime::Runtime> float_runtime =
      env_.open_runtime(source_, {.quantized = false});
  const std::unique_ptr<runtime::Runtime> int8_runtime =
      env_.open_runtime(int8_source, {.quantized = true});
  std::map<std::string, std::pair<double, size_t>> sums;  // finite dB, count
  std::set<std::string> exact;
  for (const EvalSample& s : samples_) {
    const std::vector<runtime::NamedArray> float_run =
        float_runtime->run_all(s.inputs);
    // Sizes are taken from the first sample only, so the later counts describe one run at that
    // sample's shapes.
    if (sizes_.empty()) {
      for (const auto& [name, array] : float_run) {
        sizes_[name] = static_cast<int64_t>(array.size());
      }
    }
    for (const LayerRow& row : compare_layers(
             float_run, int8_runtime->run_all(s.inputs), all_int8.tensors)) {
      // Infinite figures are kept out of the sums, since a single one would make the mean
      // infinite. Samples at 30 dB, 40 dB and infinity average to 35 dB.
      if (std::isinf(row.sqnr_db)) {
        exact.insert(row.name);
      } else if (!std::isnan(row.sqnr_db)) {
        sums[row.name].first += row.sqnr_db;
        sums[row.name].second += 1;
      }
    }
  }
  // Tensors whose figures were all NaN are absent here, so layer_tensor() walks past them.
  std::set<std::string> compared = exact;
  for (const auto& [name, sum] : sums) compared.insert(name);
  std::map<int, double> result;
  for (const int i : layers) {
    const std::string t = layer_tensor(i, compared);
    auto it = sums.find(t);
    result[i] = it != sums.end()
                    ? it->second.first / static_cast<double>(it->second.second)
                : exact.count(t) ? std::numeric_limits<double>::infinity()
                                 : kNaN;
  }
  return result;
}

// Multiplies the number of output elements by the products needed for each. A layer whose second
// input isn't an initializer, or whose output size is unknown, counts as 0, and so do operators
// other than Conv, Gemm and MatMul.
std::map<int, int64_t> Chooser::layer_macs(const std::vector<int>& layers) const {
  std::map<std::string, std::vector<int64_t>> dims;
  for (const auto& t : model_.graph().initializer()) {
    dims[t.name()].assign(t.dims().begin(), t.dims().end());
  }
  const std::map<std::string, int64_t>& sizes = sizes_;
  std::map<int, int64_t> result;
  for (const int i : layers) {
    const onnx::NodeProto& n = node(i);
    result[i] = 0;
    if (n.input_size() < 2 || !dims.count(n.input(1)) ||
        !sizes.count(n.output(0))) {
      continue;
    }
    const std::vector<int64_t>& w = dims[n.input(1)];
    int64_t per_output = 0;
    // Dividing by the first dimension, the output channels, leaves the weights behind one output
    // element. For weights 64x32x3x3 that is 288, so an output of 1x64x10x10 costs 6400 * 288 =
    // 1843200. The int64_t seed keeps the product in 64 bits.
    if (n.op_type() == "Conv" && !w.empty() && w[0] > 0) {
      per_output = std::accumulate(w.begin(), w.end(), int64_t{1},
                                   std::multiplies<>()) / w[0];
    } else if ((n.op_type() == "Gemm" || n.op_type() == "MatMul") &&
               w.size() == 2) {
      // The count is the length of the dimension summed over: the rows of the weight matrix, or
      // its columns when Gemm transposes it.
      per_output = int_attr(n, "transB", 0) != 0 ? w[1] : w[0];
    }
    result[i] = sizes.at(n.output(0)) * per_output;
  }
  return result;
}

// Takes at most `limit` samples from the front of the list and runs the float model on each for
// its reference. Failures are rethrown with the list path and line number, so the user can find
// the bad entry.
std::vector<EvalSample> load_eval_samples(
    const model_file::ModelSource& source, const std::filesystem::path& list,
    size_t limit, const QuantizeEnv& env) {
  std::vector<NumberedSample> samples = read_dataset_samples(list);
  if (samples.size() > limit) samples.resize(limit);
  if (samples.empty()) {
    throw Error("the evaluation list " + list.string() + " names no sample");
  }
  const std::unique_ptr<runtime::Runtime> runtime =
      env.open_runtime(source, {.quantized = false});
  std::vector<EvalSample> result;
  for (const NumberedSample& s : samples) {
    EvalSample e;
    e.where = list.string() + ":" + std::to_string(s.line);
    try {
      e.inputs = env.load_inputs(s.files, source.header().inputs);
      e.reference = runtime->run(e.inputs);
    } catch (const std::exception& ex) {
      throw Error(e.where + ": " + ex.what());
    }
    result.push_back(std::move(e));
  }
  return result;
}

}  // namespace

MixedPrecisionResult quantize_mixed(const model_file::ModelSource& float_model,
                                    const std::filesystem::path& dataset,
                                    const MixedPrecisionOptions& options,
                                    const QuantizeEnv& env) {
  const QuantizeSettings& settings = options.settings;
  check_quantize_settings(settings);
  const Algorithm algorithm = parse_algorithm(settings.algorithm);
  onnx::ModelProto model = quantizable_graph(float_model);

  const Int8GraphOptions base_options{
      .per_channel = settings.method == kPerChannel,
      .weight_max = settings.weight_range};
  Chooser chooser(float_model, model, base_options, env);
  // Needs no calibration, so a wrong --keep-float name is reported before the long calibration run
  // starts.
  const std::vector<int> layers = chooser.find_layers();
  const std::set<int> layer_set(layers.begin(), layers.end());
  MixedPrecisionResult result;
  std::set<int> user;
  for (const std::string& name : options.keep_float) {
    const int i = chooser.resolve(name);
    if (layer_set.count(i)) {
      user.insert(i);
    } else {
      result.already_float.push_back("'" + name + "' (" +
                                     model.graph().node(i).op_type() + ")");
    }
  }
  // Past this check at least one layer is left to rank. The search relies on that: passes(0) then
  // really runs a graph, and `scores` is sure to hold an entry for 0.
  if (user.size() == layers.size()) {
    throw Error("--keep-float names every layer that has an int8 form (" +
                std::to_string(layers.size()) + "): nothing would run in int8");
  }

  const CalibrationTable table =
      calibrate_graph(float_model, model, dataset,
                      read_dataset_samples(dataset), algorithm, env);
  const RangeLookup ranges = chosen_ranges(table, algorithm);
  // Without a separate evaluation list, the first kDefaultEvalSamples entries of the calibration
  // list are used. A list given by the user is read in full.
  chooser.calibrated(
      ranges, load_eval_samples(float_model, options.eval.value_or(dataset),
                                options.eval
                                    ? std::numeric_limits<size_t>::max()
                                    : kDefaultEvalSamples,
                                env));

  // Here even the user's layers are in int8, so the report can show the SQNR they would have had.
  const Int8Graph all_int8 = chooser.graph({});
  const std::map<int, double> sqnr = chooser.layer_sqnr(all_int8, layers);
  const std::map<int, int64_t> macs = chooser.layer_macs(layers);
  // The score with the user's layers and the k most harmful of the others
  // (ranked once their harm is known) float; every layer float is the
  // float model itself.
  std::vector<int> ranked;
  for (const int i : layers) {
    if (!user.count(i)) ranked.push_back(i);
  }
  std::map<size_t, double> scores;
  // Reads `ranked` by reference, so the set for a given k changes when the list is sorted.
  auto float_set = [&](size_t k) {
    std::set<int> s = user;
    s.insert(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(k));
    return s;
  };
  // Caches scores by k. Only k = 0 is scored before the sort, and its set holds no ranked layer,
  // so the cached value stays right. k equal to the list size passes without a run and leaves no
  // entry in `scores`. A NaN score never passes.
  auto passes = [&](size_t k) {
    if (k == ranked.size()) return true;
    if (!scores.count(k)) scores[k] = chooser.score(chooser.graph(float_set(k)));
    return scores[k] >= options.min_cosine;
  };
  // When every layer but the user's in int8 reaches the target, no other
  // layer's harm is needed: only the user's is measured, for the report.
  result.harm_measured = !passes(0);
  std::map<int, LayerHarm> harm;
  for (const int i : layers) {
    // Every layer but i is float, so the loss is due to i alone: a score of 0.998 gives a cost of
    // 0.002. This takes one graph run per measured layer.
    std::set<int> others(layers.begin(), layers.end());
    others.erase(i);
    const onnx::NodeProto& n = model.graph().node(i);
    const bool measured = result.harm_measured || user.count(i);
    harm[i] = {.node = node_label(n),
               .op_type = n.op_type(),
               .cosine_cost = measured
                                  ? 1 - chooser.score(chooser.graph(others))
                                  : kNaN,
               .sqnr_db = sqnr.at(i),
               .macs = macs.at(i),
               .by_user = user.count(i) > 0};
  }
  // Most harmful first; a NaN cost (an output that is not finite) is the
  // most harmful of all.
  auto worse = [&](int a, int b) {
    const double ca = harm[a].cosine_cost, cb = harm[b].cosine_cost;
    if (std::isnan(ca) != std::isnan(cb)) return std::isnan(ca);
    if (ca != cb && !std::isnan(ca)) return ca > cb;
    return a < b;
  };
  if (result.harm_measured) {
    std::stable_sort(ranked.begin(), ranked.end(), worse);
  }

  size_t k = 0;
  size_t lo = 0;  // the most layers float found to fall short
  // `lo` always failed and `hi` passes once the first loop ends. With 10 ranked layers and 5
  // needed, 1, 2 and 4 fail and 8 passes; then 6 and 5 pass, giving k = 5. If more float layers
  // don't always score better, the result still passes but may not be the smallest.
  if (result.harm_measured) {
    // Doubling, then halving between the last failure and the first pass.
    size_t hi = 1;
    while (hi < ranked.size() && !passes(hi)) {
      lo = hi;
      hi = std::min(2 * hi, ranked.size());
    }
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      (passes(mid) ? hi : lo) = mid;
    }
    k = hi;
  }
  // Only the unscored case of all layers float passed. The search has then closed in on `lo` as
  // one less than the list size, and it was scored as a failure, so `scores.at(lo)` exists.
  if (k == ranked.size()) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "no int8 layer can stay: with the %zu most harmful of %zu "
                  "layers float, the output cosine is %.6f, below %g",
                  lo + user.size(), layers.size(), scores.at(lo),
                  options.min_cosine);
    throw Error(std::string(text) +
                "; the float model is the only one that reaches it");
  }

  // "Before" already has the user's layers in float, because k = 0 includes them. Both keys are
  // present: 0 from the first check, k from the search.
  result.cosine_before = scores.at(0);
  result.cosine_after = scores.at(k);
  // User's layers come first in node order, then the k added by the search, most harmful first.
  for (const int i : layers) {
    if (user.count(i)) result.kept_float.push_back(harm[i]);
  }
  for (size_t j = 0; j < k; ++j) result.kept_float.push_back(harm[ranked[j]]);
  // Without measured harm the costs are mostly NaN and say nothing about rank, so node order is
  // kept.
  std::vector<int> all_ranked = layers;
  if (result.harm_measured) {
    std::stable_sort(all_ranked.begin(), all_ranked.end(), worse);
  }
  for (const int i : all_ranked) result.layers.push_back(harm[i]);
  const std::set<int> chosen = float_set(k);
  for (const int i : layers) {
    result.total_macs += harm[i].macs;
    if (!chosen.count(i)) result.int8_macs += harm[i].macs;
  }
  // Counts scored graphs only. The all-int8 graph run for the SQNR figures and the final graph
  // written below aren't included.
  result.graphs_run = chooser.graphs_run();
  result.eval_samples = chooser.samples();

  // Rebuilt from the same ranges and the same float set as the one scored for k, so `cosine_after`
  // describes this graph.
  result.quantized = quantized_model(chooser.graph(chosen), table, settings);
  for (const LayerHarm& h : result.kept_float) {
    result.quantized.record.float_nodes.push_back(h.node);
  }
  return result;
}

// Builds the report from the result alone; `min_cosine` is only printed, so it should be the
// target the search used.
std::string mixed_precision_report(const MixedPrecisionResult& r,
                                   double min_cosine) {
  const size_t kept = r.kept_float.size();
  std::string out = "evaluated on " + std::to_string(r.eval_samples) +
                    " sample(s): " + std::to_string(r.layers.size()) +
                    " int8 layers, " + std::to_string(r.graphs_run) +
                    " int8 graphs run\n";
  out += "output cosine (worst output's mean): " + fixed(r.cosine_before, 6) +
         " before, " + fixed(r.cosine_after, 6) + " with " +
         std::to_string(kept) + " layer(s) float; target " +
         fixed(min_cosine, 4) + "\n";
  if (!r.harm_measured) {
    out += r.kept_float.empty()
               ? "the target is met with every layer in int8: no layer's "
                 "harm was measured\n"
               : "the target is met with every layer but --keep-float's in "
                 "int8: no other layer's harm was measured\n";
  }
  for (const std::string& name : r.already_float) {
    out += "--keep-float " + name + ": no int8 form, float already\n";
  }
  if (kept == 0) {
    out += "no layer needs to stay float\n";
  } else {
    out += "kept float:\n";
    std::vector<std::vector<std::string>> rows = {
        {"node", "op", "cosine cost alone", "SQNR dB", "MACs", "why"}};
    for (const LayerHarm& h : r.kept_float) {
      rows.push_back({h.node, h.op_type, fixed(h.cosine_cost, 6),
                      fixed(h.sqnr_db, 1), std::to_string(h.macs),
                      h.by_user ? "--keep-float" : "harm"});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows) {
      for (size_t c = 0; c < row.size(); ++c) {
        width[c] = std::max(width[c], row[c].size());
      }
    }
    // Pads each cell to its column's width and strips the blanks after the last one. The stripping
    // loop has no test for an empty line, which is fine because the "why" cell always has text.
    for (const auto& row : rows) {
      std::string line;
      for (size_t c = 0; c < row.size(); ++c) {
        line += "  " + row[c] + std::string(width[c] - row[c].size(), ' ');
      }
      while (line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }
  // A model whose layers all count as 0 multiply-accumulates gets no percentage, which avoids
  // dividing by zero.
  if (r.total_macs > 0) {
    out += "multiply-accumulates in int8: " +
           fixed(100.0 * static_cast<double>(r.int8_macs) /
                     static_cast<double>(r.total_macs),
                 1) +
           "% (" + std::to_string(r.int8_macs) + " of " +
           std::to_string(r.total_macs) + ")\n";
  }
  // Warns only above half: 3 of 5 layers kept float gives the warning, 2 of 4 doesn't. Doubling
  // `kept` avoids the rounding of an integer division.
  if (2 * kept > r.layers.size()) {
    out += "warning: " + std::to_string(kept) + " of " +
           std::to_string(r.layers.size()) +
           " layers stay float; the model gains little from int8 at this "
           "target\n";
  }
  return out;
}

}  // namespace zorv::quant
