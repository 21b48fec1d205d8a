// zorv_deploy_demo: runs a converted model on one sample and checks the
// outputs against the golden ones computed when the demo was generated.
//
//   ./zorv_deploy_demo <model file> [<input>#<input>#...] [--rtol R] [--atol A]
//
// Inputs are loaded as the demo generator loaded them for the golden run:
// a .npy file as stored (a 4-D array turned channel-last), an image decoded
// to RGB and resized to the input's height and width. The program prints
// the time of the forward and, for a model with a single output of shape
// [N] or [1, N], the five largest scores with their indices. Each output is
// written to data/outputs/<name>.npy. When data/outputs/golden/ exists,
// every output is compared with golden/<name>.npy: cosine, largest absolute
// error and allclose (|out - golden| <= atol + rtol * |golden|).
//
// Exit status: 0 when the model ran and every output passed (or there is
// nothing to compare with), 1 when an output failed or anything could not
// be done, 2 for a wrong command line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iomanip>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "common/error.h"
#include "imaging/image_decoder.h"
#include "runtime/model_file.h"
#include "runtime/runtime.h"
#include "tools/zorv/compare.h"
#include "tools/zorv/tensor_files.h"

namespace {

namespace fs = std::filesystem;
using zorv::NdArray;

const char kUsage[] =
    "usage: zorv_deploy_demo <model file> [<input>#<input>#...] "
    "[--rtol R] [--atol A]\n";

struct Options {
  std::string model;
  std::vector<std::string> inputs;
  zorv::check::Tolerance tolerance;
};

// Reads a tolerance given on the command line; false when it is not a
// number of at least 0.
bool read_tolerance(const std::string& text, double& value) {
  try {
    size_t used = 0;
    value = std::stod(text, &used);
    return used == text.size() && value >= 0;
  } catch (const std::exception&) {
    return false;
  }
}

// False, after a message on stderr, for a wrong command line.
bool parse_args(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rtol" || arg == "--atol") {
      double& value = arg == "--rtol" ? options.tolerance.rtol
                                      : options.tolerance.atol;
      if (i + 1 >= argc || !read_tolerance(argv[i + 1], value)) {
        std::cerr << "zorv_deploy_demo: " << arg
                  << " needs a number of at least 0\n" << kUsage;
        return false;
      }
      ++i;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.empty() || positional.size() > 2) {
    std::cerr << kUsage;
    return false;
  }
  options.model = positional[0];
  if (positional.size() == 2) {
    options.inputs = zorv::check::split_input_list(positional[1]);
  }
  return true;
}

// For a single real output of shape [N] or [1, N]: its five largest
// scores (fewer when N is smaller), best first, as "index (score)"; NaN
// ranks last.
void print_top5(const std::vector<NdArray>& outputs) {
  if (outputs.size() != 1) return;
  const NdArray& out = outputs[0];
  const std::vector<int64_t>& shape = out.shape();
  const bool row = shape.size() == 1 || (shape.size() == 2 && shape[0] == 1);
  const bool complex = out.dtype() == zorv::DType::kComplex64 ||
                       out.dtype() == zorv::DType::kComplex128;
  if (!row || complex || out.size() == 0) return;
  std::vector<double> scores(out.size());
  for (size_t i = 0; i < scores.size(); ++i) {
    const double v = out.real_at(i);
    scores[i] = std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
  }
  std::vector<size_t> order(scores.size());
  std::iota(order.begin(), order.end(), size_t{0});
  const size_t top = std::min<size_t>(5, order.size());
  std::partial_sort(
      order.begin(), order.begin() + top, order.end(),
      [&](size_t a, size_t b) {
        return scores[a] > scores[b] || (scores[a] == scores[b] && a < b);
      });
  std::cout << "top-" << top << ":";
  for (size_t k = 0; k < top; ++k) {
    std::cout << " " << order[k] << " (" << out.real_at(order[k]) << ")";
  }
  std::cout << "\n";
}

int run_demo(const Options& options) {
  const std::unique_ptr<zorv::model_file::ModelFile> model =
      zorv::model_file::ModelFile::open(options.model);
  const zorv::model_file::Header& header = model->header();

  const std::vector<NdArray> inputs =
      zorv::check::load_input_files(options.inputs, header.inputs,
                                      zorv::imaging::load_image);
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::cout << "input " << header.inputs[i].name << ": " << options.inputs[i]
              << " (" << zorv::dtype_name(inputs[i].dtype()) << " "
              << zorv::shape_text(inputs[i].shape()) << ")\n";
  }

  const std::unique_ptr<zorv::runtime::Runtime> runtime =
      zorv::runtime::open_runtime(*model);
  std::cout << "model " << options.model << ": "
            << (runtime->quantized() ? "quantized" : "float")
            << " graph on the CPU\n";
  const auto start = std::chrono::steady_clock::now();
  const std::vector<NdArray> outputs = runtime->run(inputs);
  const std::chrono::duration<double, std::milli> took =
      std::chrono::steady_clock::now() - start;
  std::cout << "forward: " << std::fixed << std::setprecision(2)
            << took.count() << " ms\n"
            << std::defaultfloat << std::setprecision(6);
  print_top5(outputs);

  const std::vector<std::string> names = zorv::check::output_names(header);
  const fs::path out_dir = fs::path("data") / "outputs";
  const std::vector<fs::path> files =
      zorv::check::write_output_files(out_dir, names, outputs);
  for (size_t i = 0; i < files.size(); ++i) {
    std::cout << "output " << names[i] << ": " << files[i].string() << " ("
              << zorv::dtype_name(outputs[i].dtype()) << " "
              << zorv::shape_text(outputs[i].shape()) << ")\n";
  }

  const fs::path golden = out_dir / "golden";
  if (!fs::is_directory(golden)) {
    std::cout << "no golden outputs in " << golden.string()
              << ": nothing to compare\n";
    return 0;
  }
  std::cout << "compare with " << golden.string() << " ("
            << zorv::check::tolerance_text(options.tolerance)
            << "; change with --rtol and --atol)\n";
  bool passed = true;
  for (const zorv::check::Comparison& c : zorv::check::compare_with_references(
           golden, names, outputs, options.tolerance)) {
    std::cout << zorv::check::comparison_line(c) << "\n";
    passed = passed && c.passed();
  }
  std::cout << (passed ? "all outputs match the golden outputs"
                       : "some outputs differ from the golden outputs")
            << "\n";
  return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_args(argc, argv, options)) return 2;
  try {
    return run_demo(options);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "zorv_deploy_demo: error: " << e.what() << "\n";
    return 1;
  }
}
