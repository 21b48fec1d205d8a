// The engine's side of bench/engine_vs_ort.py: a process that holds
// runtimes opened through runtime.h and answers one command a line on
// standard input, one reply a line on standard output ("ok ..." or
// "error <message>"), so that the timings are of the library alone and
// can be interleaved with another runtime's.
//
//   engine_runner --threads N --work DIR
//   load NAME ONNX   writes DIR/NAME.zorv from the ONNX file (once), then
//                    opens and prepares it; replies the milliseconds taken
//                    by ModelFile::open and open_runtime. The runtime stays
//                    loaded as NAME, replacing an earlier one.
//   run NAME COUNT   runs NAME COUNT times on one random input; replies
//                    each run's milliseconds.
//   fma SECONDS      replies the fp32 multiply-accumulates per second of
//                    one core and the instruction set used.
//   maxrss           replies the process's peak resident size in KiB.
//   quit
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "bench/bench_util.h"
#include "bench/fma_limit.h"
#include "common/error.h"
#include "common/input_layout.h"
#include "common/whole_file.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

double ms_since(bench::Clock::time_point start) {
  return bench::seconds_since(start) * 1e3;
}

model_file::TensorDesc describe(const onnx::ValueInfoProto& v) {
  model_file::TensorDesc d{.name = v.name()};
  for (const auto& dim : v.type().tensor_type().shape().dim()) {
    d.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
  }
  d.layout = layout_of_rank(d.shape.size(), looks_channel_last(d.shape));
  return d;
}

// Writes a model file holding the ONNX model at `onnx_path`, its inputs and
// outputs as the graph declares them, and no preprocessing.
void write_zorv(const fs::path& onnx_path, const fs::path& out) {
  const std::string bytes =
      read_whole_file(onnx_path.string(), "model", size_t{1} << 31);
  onnx::ModelProto proto;
  if (!proto.ParseFromString(bytes)) {
    throw Error(onnx_path.string() + " is not an ONNX model");
  }
  model_file::Header header{.framework = "onnx"};
  std::vector<std::string> weights;
  for (const auto& t : proto.graph().initializer()) weights.push_back(t.name());
  for (const auto& v : proto.graph().input()) {
    if (std::find(weights.begin(), weights.end(), v.name()) == weights.end()) {
      header.inputs.push_back(describe(v));
    }
  }
  for (const auto& v : proto.graph().output()) header.outputs.push_back(describe(v));
  header.preprocess.resize(header.inputs.size());
  model_file::write_model_file(
      out, header, {{.name = model_file::kModelSection, .file = onnx_path}});
}

// Random values in [0, 1) for each input, channel-last when 4-D as the
// runtime takes them.
std::vector<NdArray> random_inputs(const model_file::Header& header) {
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(0, 1);
  std::vector<NdArray> inputs;
  for (const model_file::TensorDesc& d : header.inputs) {
    std::vector<int64_t> shape = d.shape;
    for (int64_t& n : shape) n = std::max<int64_t>(n, 1);
    NdArray a(DType::kFloat32, runtime_shape(shape, d.layout));
    float* values = reinterpret_cast<float*>(a.bytes().data());
    for (size_t k = 0; k < a.size(); ++k) values[k] = uniform(random);
    inputs.push_back(std::move(a));
  }
  return inputs;
}

// The peak resident size of this process in KiB: /proc's VmHWM, which
// starts afresh at exec (getrusage's maxrss carries the parent's over).
int64_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  throw Error("no VmHWM in /proc/self/status");
}

struct Loaded {
  std::unique_ptr<runtime::Runtime> runtime;
  std::vector<NdArray> inputs;
};

class Runner {
 public:
  Runner(int threads, fs::path work) : threads_(threads), work_(std::move(work)) {}

  // The reply to one command line, without "ok ".
  std::string answer(const std::string& line) {
    std::istringstream in(line);
    std::string command, name;
    in >> command;
    std::ostringstream out;
    if (command == "load") {
      std::string onnx;
      in >> name >> onnx;
      const fs::path zorv = work_ / (name + ".zorv");
      if (!fs::exists(zorv)) write_zorv(onnx, zorv);
      loaded_.erase(name);
      const bench::Clock::time_point start = bench::Clock::now();
      auto file = model_file::ModelFile::open(zorv);
      Loaded l{.runtime = runtime::open_runtime(
                   *file, {.quantized = false, .threads = threads_})};
      out << ms_since(start);
      l.inputs = random_inputs(l.runtime->header());
      loaded_[name] = std::move(l);
    } else if (command == "run") {
      int count = 0;
      in >> name >> count;
      auto it = loaded_.find(name);
      if (it == loaded_.end()) throw Error("no model '" + name + "' loaded");
      for (int k = 0; k < count; ++k) {
        const bench::Clock::time_point start = bench::Clock::now();
        it->second.runtime->run(it->second.inputs);
        out << (k ? " " : "") << ms_since(start);
      }
    } else if (command == "fma") {
      double seconds = 0.5;
      in >> seconds;
      const bench::FmaLimit limit = bench::measure_fma_limit(seconds);
      out << limit.macs_per_second << " " << limit.isa;
    } else if (command == "maxrss") {
      out << peak_resident_kib();
    } else {
      throw Error("unknown command '" + command + "'");
    }
    return out.str();
  }

 private:
  const int threads_;
  const fs::path work_;
  std::map<std::string, Loaded> loaded_;
};

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  fs::path work = fs::temp_directory_path();
  for (int k = 1; k + 1 < argc; k += 2) {
    const std::string flag = argv[k];
    if (flag == "--threads") {
      threads = std::stoi(argv[k + 1]);
    } else if (flag == "--work") {
      work = argv[k + 1];
    } else {
      std::cerr << "usage: engine_runner [--threads N] [--work DIR]\n";
      return 2;
    }
  }
  fs::create_directories(work);
  Runner runner(threads, work);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    try {
      std::cout << "ok " << runner.answer(line) << std::endl;
    } catch (const std::exception& e) {
      std::string message = e.what();
      for (char& c : message) {
        if (c == '\n') c = ' ';
      }
      std::cout << "error " << message << std::endl;
    }
  }
  return 0;
}
