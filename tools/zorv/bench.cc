// zorv bench: latency and throughput of the model on given or random
// inputs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/input_layout.h"
#include "common/replacement_file.h"
#include "tools/zorv/bench_stats.h"
#include "tools/zorv/commands.h"

namespace zorv::tools {

namespace {

using nlohmann::ordered_json;

// Returns true at the first mean that is not 0 or std that is not 1. Means of 0 with stds of 1
// leave a value unchanged, so they count as no preprocessing, and so do two empty lists.
bool has_preprocessing(const model_file::Preprocess& pre) {
  for (double m : pre.mean) {
    if (m != 0) return true;
  }
  for (double s : pre.std) {
    if (s != 1) return true;
  }
  return false;
}

// Writes array.size() elements of sizeof(T) bytes each, so T must have the width of the array's
// dtype; a wider T would run past the buffer.
template <typename T, typename Distribution>
void fill(NdArray& array, Distribution distribution, std::mt19937_64& random) {
  std::byte* data = array.bytes().data();
  for (size_t i = 0; i < array.size(); ++i) {
    // The distribution may draw a wider type than T: the 8-bit cases draw int, because the
    // standard does not define uniform_int_distribution for character-sized types. Their bounds
    // fit T, so the cast loses nothing.
    const T value = static_cast<T>(distribution(random));
    std::memcpy(data + i * sizeof(T), &value, sizeof(T));
  }
}

// A random array for `tensor` in the runtime's input convention (a 4-D
// input channel-last). An open batch dimension becomes 1.
NdArray random_input(const model_file::TensorDesc& tensor,
                     const model_file::Preprocess* pre,
                     std::mt19937_64& random) {
  // Works on a copy, so the error below can still show the shape with its open dimensions as the
  // model declares them.
  std::vector<int64_t> shape = tensor.shape;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    // A dimension of 0 or less counts as open. For example {-1, 3, 224, 224} becomes {1, 3, 224,
    // 224}, while {1, -1} throws at axis 1, since no size can be chosen for it here.
    if (shape[axis] > 0) continue;
    if (axis == 0) {
      shape[axis] = 1;
      continue;
    }
    throw Error("input '" + tensor.name + "' of shape " +
                shape_text(tensor.shape) +
                " has an open dimension; give input files to time it");
  }
  // The batch size is settled in the model's own axis order first; only then does runtime_shape
  // reorder the axes by the tensor's layout.
  NdArray array(tensor.dtype, runtime_shape(shape, tensor.layout));
  switch (tensor.dtype) {
    case DType::kFloat32: {
      // Raw pixel values when the model normalises its input itself.
      const float high = pre != nullptr && has_preprocessing(*pre) ? 255.f : 1.f;
      fill<float>(array, std::uniform_real_distribution<float>(0.f, high), random);
      break;
    }
    // The preprocessing is consulted for float32 only; a float64 input draws from 0 to 1 even when
    // the model normalises it.
    case DType::kFloat64:
      fill<double>(array, std::uniform_real_distribution<double>(0., 1.), random);
      break;
    case DType::kUInt8:
      fill<uint8_t>(array, std::uniform_int_distribution<int>(0, 255), random);
      break;
    case DType::kInt8:
      fill<int8_t>(array, std::uniform_int_distribution<int>(-128, 127), random);
      break;
    case DType::kInt32:
      fill<int32_t>(array, std::uniform_int_distribution<int>(0, 255), random);
      break;
    case DType::kInt64:
      fill<int64_t>(array, std::uniform_int_distribution<int>(0, 255), random);
      break;
    // A bool element is filled as one byte holding 0 or 1.
    case DType::kBool:
      fill<uint8_t>(array, std::uniform_int_distribution<int>(0, 1), random);
      break;
    default:
      throw Error("input '" + tensor.name + "' holds " +
                  std::string(dtype_name(tensor.dtype)) +
                  ", for which no random input is made; give input files");
  }
  return array;
}

// One generator serves the inputs in order, each continuing the sequence where the last one
// stopped, so reordering or adding inputs changes the later arrays even under the same seed. An
// input without a preprocess entry gets a null pointer and is then treated as not normalised.
std::vector<NdArray> random_inputs(const model_file::Header& header,
                                   uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<NdArray> inputs;
  for (size_t i = 0; i < header.inputs.size(); ++i) {
    inputs.push_back(random_input(
        header.inputs[i],
        i < header.preprocess.size() ? &header.preprocess[i] : nullptr, random));
  }
  return inputs;
}

// Latencies of `iterations` runs after `warmup` untimed ones, in seconds,
// and the wall time of the whole timed loop.
struct Timings {
  // Kept in run order; the statistics are computed on a sorted copy.
  std::vector<double> seconds;
  double loop_seconds = 0;
};

// Runs the same inputs every time, and reads the clock only after the warm-up runs have ended. The
// options must ask for at least one iteration, because graph_figures rejects an empty list.
Timings time_runs(runtime::Runtime& runtime, const std::vector<NdArray>& inputs,
                  const BenchOptions& options, Env& env) {
  for (int i = 0; i < options.warmup; ++i) runtime.run(inputs);
  Timings timings;
  // Reserved before the loop clock starts, so no push_back has to reallocate during the timed
  // loop.
  timings.seconds.reserve(static_cast<size_t>(options.iterations));
  const double loop_start = env.now();
  for (int i = 0; i < options.iterations; ++i) {
    const double start = env.now();
    runtime.run(inputs);
    // The clock is read before the value is stored, so the storing falls outside this run's
    // latency but inside loop_seconds, where it shows up as overhead.
    timings.seconds.push_back(env.now() - start);
  }
  timings.loop_seconds = env.now() - loop_start;
  return timings;
}

// Milliseconds with three decimals: 0.0123456 s gives "12.346".
std::string ms(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3f", seconds * 1e3);
  return buffer;
}

// The figures of one graph's timed runs. The overhead is the loop's time
// outside the runs themselves, per iteration.
struct GraphFigures {
  std::string graph;  // "quantized" or "float"
  LatencyStats stats;
  double overhead = 0;  // seconds per iteration
  std::vector<double> seconds;
};

// Ten runs that add up to 1.00 s in a loop of 1.02 s give an overhead of 0.002 s per iteration.
// latency_stats throws on an empty list, and it runs first, so the division below never sees a
// count of zero.
GraphFigures graph_figures(const std::string& graph, Timings timings) {
  GraphFigures f{.graph = graph, .stats = latency_stats(timings.seconds)};
  double timed = 0;
  for (double seconds : timings.seconds) timed += seconds;
  // Clamped at zero, because the sum of many small differences can round to slightly more than the
  // loop time.
  f.overhead = std::max(0.0, timings.loop_seconds - timed) /
               static_cast<double>(timings.seconds.size());
  // Moved last, since the sum and the count above still need the list.
  f.seconds = std::move(timings.seconds);
  return f;
}

void print_figures(const GraphFigures& f, std::ostream& out) {
  const LatencyStats& s = f.stats;
  char throughput[32], overhead_text[64];
  std::snprintf(throughput, sizeof throughput, "%.2f", s.throughput);
  // The bracket opened here is closed by " of the median)" in the stream below. An overhead of 2
  // us on a 4 ms median reads "2.000 us (0.0500% of the median)"; a median of zero prints 0
  // percent instead of dividing by it.
  std::snprintf(overhead_text, sizeof overhead_text, "%.3f us (%.4f%%",
                f.overhead * 1e6,
                s.median > 0 ? 100 * f.overhead / s.median : 0.0);
  out << f.graph << " latency ms: min " << ms(s.min) << ", median "
      << ms(s.median) << ", p90 " << ms(s.p90) << ", p99 " << ms(s.p99)
      << ", max " << ms(s.max) << "\n"
      << f.graph << " throughput: " << throughput << " inferences/s\n"
      << f.graph << " bench overhead per iteration: " << overhead_text
      << " of the median)\n";
}

// Latencies are converted from seconds to milliseconds and the overhead to microseconds, as the
// key names say. The single latencies stay in run order, so drift over the loop remains visible.
ordered_json figures_json(const GraphFigures& f) {
  ordered_json latencies = ordered_json::array();
  for (double seconds : f.seconds) latencies.push_back(seconds * 1e3);
  return {{"graph", f.graph},
          {"latency_ms",
           {{"min", f.stats.min * 1e3},
            {"median", f.stats.median * 1e3},
            {"p90", f.stats.p90 * 1e3},
            {"p99", f.stats.p99 * 1e3},
            {"max", f.stats.max * 1e3}}},
          {"throughput_per_s", f.stats.throughput},
          {"overhead_us_per_iteration", f.overhead * 1e6},
          {"latencies_ms", std::move(latencies)}};
}

}  // namespace

// Checks the request, prepares the inputs, times one or two graphs, and prints each graph's
// figures as soon as they exist. Returns 0 when it gets to the end; failures leave as exceptions,
// which zorv_main turns into status 1.
int bench(const BenchOptions& options, Env& env) {
  std::ostream& out = *env.out;
  // Declared before the runtimes opened from it, so it is destroyed after them.
  const std::unique_ptr<model_file::ModelSource> source =
      env.open_model(options.model);
  const model_file::Header& header = source->header();
  // Checked before inputs are loaded or anything is timed, so a wrong --float fails at once.
  if (options.float_model && !header.do_quantization) {
    throw Error(options.model.string() +
                ": --float compares a quantised model with its float graph, "
                "and this model is not quantised");
  }
  // Made once and shared by both graphs, so the ratio compares runs on identical data.
  const std::vector<NdArray> inputs =
      options.inputs.empty()
          ? random_inputs(header, options.seed)
          : check::load_input_files(options.inputs, header.inputs,
                                    env.load_image);

  const std::unique_ptr<runtime::Runtime> runtime =
      env.open_runtime(*source, {.quantized = true, .threads = options.threads});
  // The label comes from the runtime, not from the request above, so a model that runs as float is
  // reported as float.
  const std::string what = runtime->quantized() ? "quantized" : "float";
  out << "model file: " << options.model.string() << " (" << what
      << " graph), inputs: "
      << (options.inputs.empty() ? "random" : "from files")
      << ", threads: "
      << (options.threads == 0 ? std::string("default")
                               : std::to_string(options.threads))
      << ", warmup " << options.warmup << ", iterations " << options.iterations
      << "\n";
  std::vector<GraphFigures> figures;
  figures.push_back(
      graph_figures(what, time_runs(*runtime, inputs, options, env)));
  print_figures(figures.back(), out);

  // Stays empty without --float, and the JSON report then leaves the ratio out.
  std::optional<double> ratio;
  if (options.float_model) {
    // Opened after the first graph has been timed, so loading it cannot disturb those figures.
    const std::unique_ptr<runtime::Runtime> float_runtime = env.open_runtime(
        *source, {.quantized = false, .threads = options.threads});
    figures.push_back(graph_figures(
        "float", time_runs(*float_runtime, inputs, options, env)));
    print_figures(figures.back(), out);
    const double quantized_median = figures[0].stats.median;
    // Above 1 means the quantised graph is faster: medians of 12 ms float and 4 ms quantised give
    // 3.00. A quantised median of zero gives 0 instead of a division by zero.
    ratio =
        quantized_median > 0 ? figures[1].stats.median / quantized_median : 0.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", *ratio);
    out << "float median / quantized median: " << text << "\n";
  }
  if (options.json_file) {
    ordered_json runs = ordered_json::array();
    for (const GraphFigures& f : figures) runs.push_back(figures_json(f));
    ordered_json report{
        {"model_file", options.model.string()},
        {"inputs", options.inputs.empty() ? ordered_json("random")
                                          : ordered_json(options.inputs)},
        {"threads", options.threads},
        {"warmup", options.warmup},
        {"iterations", options.iterations}};
    // Written only for random inputs, since the seed has no effect on inputs read from files.
    if (options.inputs.empty()) report["seed"] = options.seed;
    report["runs"] = std::move(runs);
    if (ratio) report["float_median_over_quantized_median"] = *ratio;
    // Reached only when every run has succeeded, so a failed benchmark does not touch the report
    // file.
    ReplacementFile file(*options.json_file, "the report");
    file.write(report.dump(2) + "\n");
    file.commit(ReplacementFile::Sync::kNo);
  }
  return 0;
}

}  // namespace zorv::tools
