// Runtime: runs a converted model on the CPU (OpenCV dnn). Lives in
// libzorv_runtime.so; programs that must start fast reach it through
// runtime_loader.h, which opens the library on first use.
//
// Input convention, the demo generator's: a 4-D array comes channel-last
// (N,H,W,C), whatever the model's own layout (the header's `layout`),
// unless it fits a channel-first model's own shape and not the channel-last
// one; an image comes as an H x W x 3 array of 8-bit RGB; any other array
// is in the model's own layout. The runtime applies the model's preprocessing
// (RGB->BGR when configured, then (x - mean) / std per channel) unless
// opened `raw`, converts to the model's layout and element type, runs the
// model and returns every output in model order with its shape. Files on
// disk (.npy) are in the model's own layout; the loader of input files
// turns 4-D arrays of a channel-first model channel-last before they reach
// the runtime (common/input_layout.h).
#ifndef ZORV_RUNTIME_RUNTIME_H_
#define ZORV_RUNTIME_RUNTIME_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/nd_array.h"
#include "runtime/model_file.h"

namespace zorv::runtime {

struct OpenOptions {
  // Run the "quantized_model" section when the model holds one; otherwise
  // the float model.
  bool quantized = true;
  // Threads of this runtime's runs; 0: every processor on the engine,
  // OpenCV's own count for the models its importers read (Caffe, Darknet,
  // TensorFlow). OpenCV keeps one count for the whole process: such a
  // runtime sets it for the length of each run and restores it after, so
  // two of them running at once in different threads share one count.
  int threads = 0;
  // Inputs come preprocessed already (normalised, in the model's channel
  // order): the runtime converts their layout and element type only.
  bool raw = false;
  // Open for a trial run, which only proves that the model runs: the
  // float ONNX graph is read without its weights (those over 4 KiB, and
  // all external data, are zeros that take no memory, once their sections
  // have been read through and their sizes checked), and the engine's
  // kernels read weights in place. The same faults fail with the same
  // errors as in a normal run; the outputs mean nothing. Other models run
  // as usual.
  bool trial = false;
};

// A named tensor of one run.
using NamedArray = std::pair<std::string, NdArray>;

// Shown one tensor of a run in the runtime's own buffer: its element type
// and its elements, valid only during the call.
using TensorVisitor = std::function<void(
    const std::string& name, DType dtype, std::span<const std::byte> bytes)>;

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  virtual ~Runtime() = default;

  virtual const model_file::Header& header() const = 0;
  // True when the int8 graph is what runs.
  virtual bool quantized() const = 0;

  // Runs one set of inputs (one per model input, in input order, in the
  // convention above) and returns the outputs in model order. Throws
  // zorv::Error on a wrong count, and on a wrong shape or element type
  // naming the input, its shape as given and the expected one in the same
  // convention (with a hint when they differ only by layout); naming the
  // node when the model fails to run.
  virtual std::vector<NdArray> run(std::span<const NdArray> inputs) = 0;

  // Like run, but returns every tensor the graph computes (outputs
  // included), in graph order, named by their model tensor names. Used for
  // the per-layer accuracy analysis.
  virtual std::vector<NamedArray> run_all(std::span<const NdArray> inputs) = 0;

  // Shows `visit` the tensors run_all would return, in the same order, each
  // as soon as its value is final and in the runtime's own buffer, so that
  // nothing is copied. The elements come in the runtime's own order (an
  // activation may be stored channel-last or in blocks of channels). Calls
  // from up to visit_concurrency() threads may run at once, each on the
  // thread that calls, with results that do not depend on how many run
  // together.
  virtual void visit_all(std::span<const NdArray> inputs,
                         const TensorVisitor& visit) {
    for (const auto& [name, array] : run_all(inputs)) {
      visit(name, array.dtype(), array.bytes());
    }
  }
  virtual int visit_concurrency() const { return 1; }
};

// Opens `source` for running. The runtime copies what it needs; `source`
// need not outlive it. Throws zorv::Error naming the model (and the node or
// operator at fault) when the model cannot be loaded.
std::unique_ptr<Runtime> open_runtime(const model_file::ModelSource& source,
                                      const OpenOptions& options = {});

}  // namespace zorv::runtime

// The entry the loader looks up after opening the library: returns a new
// runtime, or null with the reason in *error.
extern "C" zorv::runtime::Runtime* zorv_runtime_open(
    const zorv::model_file::ModelSource* source,
    const zorv::runtime::OpenOptions* options, std::string* error);

#endif  // ZORV_RUNTIME_RUNTIME_H_
