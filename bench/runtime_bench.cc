// The runtime's costs against their peers, measured in one run and printed
// as ratios (medians over interleaved repetitions), one thread throughout:
// - running a ResNet-like 224x224 model through the runtime (on the engine)
//   against a bare OpenCV Net::forward of the same model (target <= 1.05);
// - opening its model file for running against readNetFromONNX on the same
//   bytes (target <= 1.2);
// - writing a model file that copies a 100 MB source against `cp` + `sync`
//   (target <= 1.5).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>

#include "bench/bench_util.h"
#include "common/scoped_temp_dir.h"
#include "common/whole_file.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zorv;

double seconds_of(const std::function<void()>& work) {
  const bench::Clock::time_point start = bench::Clock::now();
  work();
  return bench::seconds_since(start);
}

// Runs `ours` and `peer` alternately `rounds` times and prints the medians
// and their ratio.
void compare(const char* what, int rounds, const std::function<void()>& ours,
             const std::function<void()>& peer, double target) {
  ours();
  peer();
  std::vector<double> a, b;
  for (int k = 0; k < rounds; ++k) {
    a.push_back(seconds_of(ours));
    b.push_back(seconds_of(peer));
  }
  const double ratio = bench::median(a) / bench::median(b);
  std::printf("%-44s %9.2f ms vs %9.2f ms  ratio %.3f (target <= %.2f)%s\n",
              what, bench::median(a) * 1e3, bench::median(b) * 1e3, ratio, target,
              ratio <= target ? "" : "  ABOVE TARGET");
}

model_file::TensorDesc describe(const onnx::ValueInfoProto& v) {
  model_file::TensorDesc d{.name = v.name()};
  for (const auto& dim : v.type().tensor_type().shape().dim()) {
    d.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
  }
  d.layout = d.shape.size() == 4 ? "NCHW" : "NC";
  return d;
}

}  // namespace

int main() {
  // One thread: the figures then depend less on what else the machine runs.
  cv::setNumThreads(1);
  ScopedTempDir dir;
  const fs::path onnx_path = dir.path() / "resnet_like.onnx";
  const std::string make = "/usr/bin/python3 " ZORV_SOURCE_DIR
                           "/bench/make_resnet_like.py " + onnx_path.string();
  if (std::system(make.c_str()) != 0) {
    std::cerr << "runtime_bench: cannot generate the model\n";
    return 1;
  }
  const std::string bytes = read_whole_file(onnx_path.string(), "model", size_t{1} << 31);
  onnx::ModelProto proto;
  proto.ParseFromString(bytes);
  model_file::Header header{.framework = "onnx"};
  header.inputs.push_back(describe(proto.graph().input(0)));
  header.outputs.push_back(describe(proto.graph().output(0)));
  header.preprocess.resize(1);
  const fs::path model_path = dir.path() / "resnet_like.zorv";
  model_file::write_model_file(model_path, header, {{.name = model_file::kModelSection, .file = onnx_path}});

  // Run: the same random image, channel-last for the runtime and NCHW for
  // the bare network.
  const std::vector<int64_t>& s = header.inputs[0].shape;
  NdArray nhwc(DType::kFloat32, {s[0], s[2], s[3], s[1]});
  std::mt19937 random(1);
  std::uniform_real_distribution<float> uniform(0, 1);
  float* values = reinterpret_cast<float*>(nhwc.bytes().data());
  for (size_t k = 0; k < nhwc.size(); ++k) values[k] = uniform(random);
  const NdArray nchw = nhwc.transposed({0, 3, 1, 2});
  std::vector<int> sizes(s.begin(), s.end());
  const cv::Mat blob(4, sizes.data(), CV_32F,
                     const_cast<std::byte*>(nchw.bytes().data()));

  auto file = model_file::ModelFile::open(model_path);
  auto runtime = runtime::open_runtime(*file, {.threads = 1});
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  compare("run: runtime vs Net::forward", 41,
          [&] { runtime->run({&nhwc, 1}); },
          [&] {
            net.setInput(blob);
            net.forward();
          },
          1.05);

  compare("open: model file vs readNetFromONNX", 21,
          [&] {
            runtime::open_runtime(*model_file::ModelFile::open(model_path),
                                  {.threads = 1});
          },
          [&] { cv::dnn::readNetFromONNX(bytes.data(), bytes.size()); }, 1.2);

  // Export: a 100 MB source copied into a model file, against cp + sync.
  const fs::path big = dir.path() / "big.data";
  {
    std::string chunk(1 << 20, '\0');
    for (char& c : chunk) c = static_cast<char>(random());
    std::ofstream out(big, std::ios::binary);
    for (int k = 0; k < 100; ++k) out << chunk;
  }
  const fs::path exported = dir.path() / "big.zorv";
  const fs::path copied = dir.path() / "big.copy";
  const std::string cp = "cp " + big.string() + " " + copied.string() + " && sync";
  compare("export 100 MB: write_model_file vs cp + sync", 5,
          [&] {
            model_file::write_model_file(
                exported, header,
                {{.name = model_file::kModelSection, .file = onnx_path},
                 {.name = model_file::external_section("big.data"), .file = big}});
          },
          [&] {
            fs::remove(copied);
            if (std::system(cp.c_str()) != 0) std::abort();
          },
          1.5);
  return 0;
}
