// Figures of the quantiser, each against its baseline in the same run:
// - accuracy of the int8 graph against float (cosine of the outputs, top-1
//   agreement) on the example model and on a ResNet-like 224x224 model,
//   calibrated on 32 samples and checked on 100 held-out inputs;
// - calibration time against the float forward passes alone;
// - the cost of each further calibration sample, inputs in memory, on one
//   thread against a plain float forward on one thread, and on every core
//   against one thread, on the ResNet-like model and on resnet18 (when its
//   export is found), measured in interleaved rounds;
// - peak memory of calibration over 10 and over 1000 samples, and on one
//   thread against every core, on both models;
// - an int8 forward against a float forward.
// Models run through the CPU runtime library, as users run them.
//
//   quant_bench [--quick] [--calibration-speed] [--calibration-memory]
//               [--resnet18 FILE.onnx]
//
// --quick uses fewer runs and 100 samples in place of 1000 for memory;
// --calibration-speed measures the cost of further samples alone, and
// --calibration-memory the peak memory alone.
// resnet18 is looked for at build/model_cache/current/resnet18.opset13.onnx
// of the source tree by default.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/error.h"
#include "common/npy.h"
#include "common/scoped_temp_dir.h"
#include "quant/opencv_reference.h"
#include "quant/quantize_model.h"
#include "quant/test_env.h"
#include "quant/toolkit_steps.h"
#include "runtime/runtime_loader.h"

namespace {

using namespace zorv;
using namespace zorv::quant;
using bench::Clock;
using bench::median;
using bench::seconds_since;

size_t argmax(const NdArray& a) {
  size_t best = 0;
  for (size_t i = 1; i < a.size(); ++i) {
    if (a.real_at(i) > a.real_at(best)) best = i;
  }
  return best;
}

struct Case {
  std::string name;
  std::filesystem::path model;
  std::vector<int64_t> shape;
  std::string output;
  std::string compared;  // the tensor compared: the scores before Softmax
};

const NdArray& tensor(const std::vector<runtime::NamedArray>& run,
                      const std::string& name) {
  for (const auto& [n, a] : run) {
    if (n == name) return a;
  }
  throw Error("no tensor " + name);
}

// Writes `count` dataset samples (seeded from `seed`) and a list naming
// them; `repeat` lines per sample file.
std::filesystem::path write_dataset(const std::filesystem::path& dir,
                                    const Case& c, size_t files,
                                    size_t lines, unsigned seed) {
  std::filesystem::create_directories(dir);
  for (size_t k = 0; k < files; ++k) {
    save_npy(dir / ("s" + std::to_string(k) + ".npy"),
             testing::random_array(c.shape, seed + k));
  }
  std::ofstream list(dir / "list.txt");
  for (size_t k = 0; k < lines; ++k) {
    list << "s" << (k % files) << ".npy\n";
  }
  return dir / "list.txt";
}

// The runtimes on `threads` threads; 0: one per core.
QuantizeEnv runtime_env(int threads = 0) {
  return {[threads](const model_file::ModelSource& source,
                    runtime::OpenOptions options) {
            if (threads > 0) options.threads = threads;
            return runtime::load_runtime(source, options);
          },
          demo_inputs_loader(), nullptr};
}

// An input in the runtime's convention: 4-D arrays channel-last.
NdArray runtime_input(const std::vector<int64_t>& shape, unsigned seed) {
  return testing::random_array(shape, seed).transposed({0, 2, 3, 1});
}

void accuracy_and_speed(const Case& c, const std::filesystem::path& tmp,
                        bool quick) {
  testing::MemorySource source =
      testing::onnx_source(c.model, c.shape, c.output);
  const auto list = write_dataset(tmp / c.name, c, 32, 32, 1);

  // Calibration (32 samples, every tensor of every run) and the int8 graph,
  // against 32 float forwards alone, plain and of every layer.
  Clock::time_point t = Clock::now();
  const QuantizedModel q = quantize_model(source, list, {}, runtime_env());
  const double calibration = seconds_since(t);
  const auto f = runtime::load_runtime(source, {.quantized = false});
  source.sections_[model_file::kQuantizedModelSection] = q.int8_model;
  source.header_.do_quantization = true;
  const auto i8 = runtime::load_runtime(source, {.quantized = true});
  std::vector<std::vector<NdArray>> samples;
  for (unsigned k = 0; k < 32; ++k) {
    samples.push_back({runtime_input(c.shape, 1 + k)});
  }
  f->run(samples[0]);
  t = Clock::now();
  for (const auto& s : samples) f->run(s);
  const double plain = seconds_since(t);
  t = Clock::now();
  for (const auto& s : samples) f->run_all(s);
  const double every_layer = seconds_since(t);

  double lowest = 1, sum = 0;
  int agree = 0;
  for (unsigned k = 0; k < 100; ++k) {
    const std::vector<NdArray> x{runtime_input(c.shape, 100000 + k)};
    const NdArray a = tensor(f->run_all(x), c.compared);
    const NdArray b = tensor(i8->run_all(x), c.compared);
    const double cos = testing::cosine(a, b);
    lowest = std::min(lowest, cos);
    sum += cos;
    agree += argmax(a) == argmax(b);
  }

  const int runs = quick ? 20 : 100;
  std::vector<double> float_times, int8_times;
  const std::vector<NdArray>& x = samples[0];
  i8->run(x);
  for (int r = 0; r < runs; ++r) {
    t = Clock::now();
    f->run(x);
    float_times.push_back(seconds_since(t));
    t = Clock::now();
    i8->run(x);
    int8_times.push_back(seconds_since(t));
  }
  std::printf("%s\n", c.name.c_str());
  std::printf("  '%s' over 100 held-out inputs: cosine mean %.6f, lowest "
              "%.6f; top-1 agreement %d/100\n", c.compared.c_str(), sum / 100,
              lowest, agree);
  std::printf(
      "  model bytes: float %zu, int8 %zu (%.2fx smaller)\n",
      source.section(model_file::kModelSection).size(), q.int8_model.size(),
      static_cast<double>(source.section(model_file::kModelSection).size()) /
          q.int8_model.size());
  std::printf("  calibration of 32 samples: %.3f s; 32 plain float forwards "
              "%.3f s (ratio %.2f); 32 forwards of every layer %.3f s "
              "(ratio %.2f)\n", calibration, plain, calibration / plain,
              every_layer, calibration / every_layer);
  std::printf("  forward, median of %d: float %.3f ms, int8 %.3f ms, "
              "int8/float %.2f\n", runs, median(float_times) * 1e3,
              median(int8_times) * 1e3,
              median(int8_times) / median(float_times));
}

// The model of `c` with an Identity after its input, as calibration runs
// it, named as the file names them.
testing::MemorySource calibration_source(const Case& c,
                                         const std::string& input,
                                         std::map<std::string, std::string>& aliases) {
  testing::MemorySource source = testing::onnx_source(c.model, c.shape, c.output);
  source.header_.inputs[0].name = input;
  onnx::ModelProto model;
  if (!model.ParseFromString(source.sections_[model_file::kModelSection])) {
    throw Error("cannot parse " + c.model.string());
  }
  CalibrationModel calib = calibration_model(model);
  source.sections_[model_file::kModelSection] = calib.model.SerializeAsString();
  aliases = std::move(calib.aliases);
  return source;
}

// Seconds of processor time the process has used, over all its threads.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Wall-clock and processor seconds of a piece of work.
struct Cost {
  double wall = 0;
  double cpu = 0;
};

template <typename F>
Cost cost_of(const F& work) {
  const double cpu = cpu_seconds();
  const Clock::time_point t = Clock::now();
  work();
  return {seconds_since(t), cpu_seconds() - cpu};
}

// What calibrating `count` samples costs.
Cost calibration_cost(runtime::Runtime& runtime,
                      const std::vector<std::vector<NdArray>>& inputs,
                      size_t count,
                      const std::map<std::string, std::string>& aliases) {
  std::vector<NumberedSample> samples;
  for (size_t k = 0; k < count; ++k) {
    samples.push_back({k + 1, {std::to_string(k % inputs.size())}});
  }
  const SampleLoader load = [&](const std::vector<std::string>& files) {
    return inputs[std::stoul(files[0])];
  };
  return cost_of([&] {
    calibrate(runtime, "list.txt", samples, load, aliases, false, nullptr);
  });
}

// The cost of each further calibration sample (inputs in memory, ranges
// only): calibration over `many` samples less calibration over `few`, on
// one thread against a plain float forward on one thread, and on every core
// against one thread. Rounds interleave the three, each taking its median,
// in wall-clock time and in processor time (which a busy machine disturbs
// less).
void calibration_speed(const Case& c, const std::string& input, bool quick) {
  std::map<std::string, std::string> aliases;
  const testing::MemorySource calib = calibration_source(c, input, aliases);
  testing::MemorySource plain =
      testing::onnx_source(c.model, c.shape, c.output);
  plain.header_.inputs[0].name = input;
  const int cores =
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto forward =
      runtime::load_runtime(plain, {.quantized = false, .threads = 1});
  const auto one =
      runtime::load_runtime(calib, {.quantized = false, .threads = 1});
  const auto all =
      runtime::load_runtime(calib, {.quantized = false, .threads = cores});
  std::vector<std::vector<NdArray>> inputs;
  for (unsigned k = 0; k < 8; ++k) {
    inputs.push_back({runtime_input(c.shape, 1 + k)});
  }
  const size_t few = 2 * cores;
  const size_t many = few + (quick ? 2 : 4) * cores;
  // Every session prepared before timing.
  calibration_cost(*one, inputs, 2, aliases);
  calibration_cost(*all, inputs, few, aliases);
  forward->run(inputs[0]);
  // Milliseconds per sample, by round.
  std::vector<double> forward_wall, forward_cpu, one_wall, one_cpu, all_wall,
      all_cpu;
  const auto further = [&](runtime::Runtime& r, std::vector<double>& wall,
                           std::vector<double>& cpu) {
    const Cost a = calibration_cost(r, inputs, few, aliases);
    const Cost b = calibration_cost(r, inputs, many, aliases);
    wall.push_back((b.wall - a.wall) / static_cast<double>(many - few) * 1e3);
    cpu.push_back((b.cpu - a.cpu) / static_cast<double>(many - few) * 1e3);
  };
  for (int round = 0; round < (quick ? 2 : 5); ++round) {
    const Cost f = cost_of([&] {
      for (const auto& x : inputs) forward->run(x);
    });
    forward_wall.push_back(f.wall / static_cast<double>(inputs.size()) * 1e3);
    forward_cpu.push_back(f.cpu / static_cast<double>(inputs.size()) * 1e3);
    further(*one, one_wall, one_cpu);
    further(*all, all_wall, all_cpu);
  }
  const double fw = median(forward_wall), ow = median(one_wall),
               aw = median(all_wall);
  std::printf("%s, wall time: each further calibration sample on 1 thread "
              "%.2f ms, a float forward on 1 thread %.2f ms (ratio %.2f); on "
              "%d threads %.2f ms (%.2fx faster, %.2f x cores)\n",
              c.name.c_str(), ow, fw, ow / fw, cores, aw, ow / aw,
              ow / aw / cores);
  const double fc = median(forward_cpu), oc = median(one_cpu),
               ac = median(all_cpu);
  std::printf("%s, processor time: each further calibration sample on 1 "
              "thread %.2f ms, a float forward %.2f ms (ratio %.2f); on %d "
              "threads %.2f ms (%.2f of 1 thread's)\n",
              c.name.c_str(), oc, fc, oc / fc, cores, ac, ac / oc);
}

// Peak resident memory (KiB) of a child process that quantises `c`
// (whose input is named `input`), calibrating over `lines` samples on
// `threads` threads.
long calibration_peak_kib(const Case& c, const std::string& input,
                          const std::filesystem::path& tmp, size_t lines,
                          int threads) {
  const auto list = write_dataset(tmp / (c.name + "_mem"), c, 10, lines, 7);
  const std::string thread_count = std::to_string(threads);
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    // A fresh process image, so that nothing of this one is counted.
    execl("/proc/self/exe", "quant_bench", "--calibrate", c.model.c_str(),
          input.c_str(), c.output.c_str(), list.c_str(), thread_count.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Peak memory of calibration over 10 samples and over `many` on every
// core, and over 10 on one thread.
void calibration_memory(const Case& c, const std::string& input,
                        const std::filesystem::path& tmp, size_t many) {
  const int cores =
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const long one_kib = calibration_peak_kib(c, input, tmp, 10, 1);
  const long few_kib = calibration_peak_kib(c, input, tmp, 10, cores);
  const long many_kib = calibration_peak_kib(c, input, tmp, many, cores);
  std::printf("%s, calibration peak memory: 10 samples on 1 thread %ld KiB; "
              "on %d threads, 10 samples %ld KiB (%.2fx 1 thread's), %zu "
              "samples %ld KiB (ratio %.2f)\n",
              c.name.c_str(), one_kib, cores, few_kib,
              static_cast<double>(few_kib) / one_kib, many, many_kib,
              static_cast<double>(many_kib) / few_kib);
}

}  // namespace

int main(int argc, char** argv) {
  // quant_bench --calibrate MODEL INPUT OUTPUT LIST THREADS
  if (argc == 7 && std::strcmp(argv[1], "--calibrate") == 0) {
    try {
      testing::MemorySource source =
          testing::onnx_source(argv[2], {1, 3, 224, 224}, argv[4]);
      source.header_.inputs[0].name = argv[3];
      quantize_model(source, argv[5], {}, runtime_env(std::atoi(argv[6])));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    return 0;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool quick = false, speed_only = false, memory_only = false;
  for (int k = 1; k < argc; ++k) {
    quick = quick || std::strcmp(argv[k], "--quick") == 0;
    speed_only = speed_only || std::strcmp(argv[k], "--calibration-speed") == 0;
    memory_only =
        memory_only || std::strcmp(argv[k], "--calibration-memory") == 0;
  }
  ScopedTempDir tmp;
  const std::filesystem::path resnet = tmp.path() / "resnet_like.onnx";
  const std::string command = "/usr/bin/python3 " ZORV_SOURCE_DIR
                              "/bench/make_resnet_like.py " + resnet.string();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "cannot write the ResNet-like model\n");
    return 1;
  }
  const Case tiny{"tiny_classifier",
                  ZORV_SOURCE_DIR "/examples/tiny_classifier/tiny_classifier.onnx",
                  {1, 3, 8, 8}, "output", "logits"};
  const Case resnet_like{"resnet_like", resnet, {1, 3, 224, 224}, "logits",
                         "logits"};
  std::filesystem::path resnet18 =
      ZORV_SOURCE_DIR "/build/model_cache/current/resnet18.opset13.onnx";
  for (int k = 1; k + 1 < argc; ++k) {
    if (std::strcmp(argv[k], "--resnet18") == 0) resnet18 = argv[k + 1];
  }
  const Case resnet18_case{"resnet18", resnet18, {1, 3, 224, 224}, "191",
                           "191"};
  const bool has_resnet18 = std::filesystem::exists(resnet18);
  if (!has_resnet18) {
    std::printf("resnet18: no export at %s\n", resnet18.c_str());
  }
  const size_t many = quick ? 100 : 1000;
  if (!memory_only) {
    calibration_speed(resnet_like, "input", quick);
    if (has_resnet18) calibration_speed(resnet18_case, "input.1", quick);
    if (speed_only) return 0;
    accuracy_and_speed(tiny, tmp.path(), quick);
    accuracy_and_speed(resnet_like, tmp.path(), quick);
  }
  calibration_memory(resnet_like, "input", tmp.path(), many);
  if (has_resnet18) {
    calibration_memory(resnet18_case, "input.1", tmp.path(), many);
  }
  return 0;
}
