// In-process figures of the data paths, each against its floor in the same
// run, printed as the counter "ratio":
// - the image path (a 4000x3000 JPEG decoded, turned to RGB and resized
//   to 224x224 through libzorv_image.so) against a minimal imread +
//   cvtColor + resize;
// - the channel-last transposition of a 1x3x2048x2048 float32 array and
//   its inverse against allocating and copying an array of the same size.
#include <chrono>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_util.h"
#include "common/nd_array.h"
#include "common/scoped_temp_dir.h"
#include "imaging/image_decoder.h"

namespace {

using zorv::bench::Clock;
using zorv::bench::seconds_since;

// Times `ours` and `floor` alternately, so that the machine's load falls
// on both alike; reports both and their ratio.
template <typename Ours, typename Floor>
void versus(benchmark::State& state, Ours ours, Floor floor) {
  double ours_s = 0, floor_s = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    ours();
    ours_s += seconds_since(start);
    start = Clock::now();
    floor();
    floor_s += seconds_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_s / n * 1e3;
  state.counters["floor_ms"] = floor_s / n * 1e3;
  state.counters["ratio"] = ours_s / floor_s;
}

void BM_ImagePathVsMinimalOpenCV(benchmark::State& state) {
  zorv::ScopedTempDir tmp;
  const std::string file = (tmp.path() / "photo.jpg").string();
  cv::Mat photo(3000, 4000, CV_8UC3);
  cv::randn(photo, cv::Scalar::all(128), cv::Scalar::all(20));
  cv::GaussianBlur(photo, photo, cv::Size(9, 9), 3);
  cv::imwrite(file, photo);
  zorv::imaging::decode_image(file, std::nullopt);  // opens the library
  versus(
      state,
      [&] {
        benchmark::DoNotOptimize(
            zorv::imaging::decode_image(file, zorv::imaging::ImageSize{224, 224}));
      },
      [&] {
        cv::Mat bgr = cv::imread(file, cv::IMREAD_COLOR), rgb, resized;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        cv::resize(rgb, resized, cv::Size(224, 224));
        benchmark::DoNotOptimize(resized.data);
      });
}
BENCHMARK(BM_ImagePathVsMinimalOpenCV)->Unit(benchmark::kMillisecond);

void BM_TransposeVsCopy(benchmark::State& state, std::vector<int64_t> shape,
                        std::vector<size_t> axes) {
  zorv::NdArray a = zorv::NdArray::for_overwrite(zorv::DType::kFloat32, shape);
  std::memset(a.bytes().data(), 1, a.bytes().size());
  versus(
      state, [&] { benchmark::DoNotOptimize(a.transposed(axes)); },
      [&] {
        zorv::NdArray b =
            zorv::NdArray::for_overwrite(zorv::DType::kFloat32, shape);
        std::memcpy(b.bytes().data(), a.bytes().data(), a.bytes().size());
        benchmark::DoNotOptimize(b);
      });
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(a.bytes().size()));
}
BENCHMARK_CAPTURE(BM_TransposeVsCopy, nchw_to_nhwc_2048,
                  std::vector<int64_t>{1, 3, 2048, 2048},
                  std::vector<size_t>{0, 2, 3, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransposeVsCopy, nhwc_to_nchw_2048,
                  std::vector<int64_t>{1, 2048, 2048, 3},
                  std::vector<size_t>{0, 3, 1, 2})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TransposeVsCopy, nchw_to_nhwc_64_channels,
                  std::vector<int64_t>{1, 64, 256, 256},
                  std::vector<size_t>{0, 2, 3, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
