// A prepared model: the graph after the preparation passes, a kernel per
// node (fast where one applies, else the reference), and the memory plan.
// Constants that only fast kernels read (weights, each kernel holding its
// own reordered copy) are dropped from the graph as soon as the last kernel
// copying them is made, so that, when the graph holds the only reference,
// preparing a model takes little more than one copy of its weights. Run it
// as often as needed; results are identical from run to run for a given
// thread count. Runs in the session's own buffers (run, run_all, visit)
// take turns; a visit in buffers of the caller's may run on several
// threads at once, each thread with buffers of its own, all sharing the
// kernels and their weights.
#ifndef ZORV_ENGINE_SESSION_H_
#define ZORV_ENGINE_SESSION_H_

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/nd_array.h"
#include "engine/graph.h"
#include "engine/passes/passes.h"
#include "engine/registry.h"

namespace zorv::engine {

// Where the time of a session's runs went, node by node, for a caller
// looking for slow nodes. Times add up over every run.
struct Profile {
  enum class Kernel { kFast, kReference };
  struct NodeTime {
    std::string node;  // the node's label
    std::string op;
    Kernel kernel = Kernel::kReference;
    double ms = 0;     // summed over the runs
  };
  std::vector<NodeTime> nodes;  // in the order they run
  int runs = 0;
};

struct SessionOptions {
  // Threads of the kernels; set for this session's runs only.
  int threads = 1;
  // Use the fast kernels where they apply; off runs every node on its
  // reference kernel.
  bool fast_kernels = true;
  // Keep the activations between fast kernels channel-last, which is
  // their fastest layout; off keeps every tensor plain.
  bool channel_last = true;
  // Keep every tensor the graph computes for run_all: no fusions, no
  // shared buffers.
  bool keep_all = false;
  // Fuse nodes (batch norm, activations, sums); off keeps every tensor the
  // model names computed, for visit, while buffers are still shared.
  bool fuse = true;
  // For a run that only proves that the graph runs: fast kernels that copy
  // weights are first made without them (so that a kernel that cannot be
  // made still shows), then read the weights where they lie, in the
  // model's layout, or, where they cannot, are made again right before
  // their node in each run and freed after it. The weights then take no
  // memory of the session's beyond one node's copy (zeros mapped but never
  // written take none at all); runs are slower, and the graph's constants
  // stay alive.
  bool weights_in_place = false;
  // The Relu-into-Clip rewrite rule; none when empty.
  passes::ClipReluRule clip_relu_rule;
  // Filled with the time of every node of every run when not null; must
  // outlive the session. Timing each node costs a little per node.
  Profile* profile = nullptr;
  // The operators; must outlive the session.
  const Registry* registry = &Registry::builtin();
};

// Told of one tensor of a run as soon as its value is final; the view is
// valid only during the call.
using TensorVisitor =
    std::function<void(const std::string& name, const Tensor& value)>;

// The memory a run writes besides its outputs: the memory plan's arena and
// the fast kernels' scratch memory, each allocated when a run first needs
// it and kept for the next runs. Not thread-safe: one run at a time.
class RunBuffers {
 public:
  RunBuffers() = default;
  RunBuffers(const RunBuffers&) = delete;
  RunBuffers& operator=(const RunBuffers&) = delete;

 private:
  friend class Session;
  struct Block {
    std::unique_ptr<std::byte[], void (*)(std::byte*)> data{nullptr, nullptr};
    size_t bytes = 0;
    // At least `size` bytes, 64-byte aligned; the same memory as before
    // when that was large enough.
    std::byte* at_least(size_t size);
  };
  Block arena_, scratch_;
};

class Session {
 public:
  // Prepares `graph`, whose input shapes should be static (they fix the
  // plan). Throws Error naming every node the engine cannot run.
  Session(Graph graph, SessionOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Graph& graph() const { return graph_; }

  // Runs the graph on `inputs` (one per graph input, in order, of the
  // input's element type) and returns the outputs in order. Throws Error
  // naming the input on a wrong count, type or shape, and naming the node
  // when a kernel fails.
  std::vector<NdArray> run(std::span<const Tensor> inputs);

  // Like run, but returns every tensor the graph computes, in node order,
  // named, and then the graph outputs that no node computes (constants,
  // inputs). Needs keep_all; the arrays are the run's own buffers.
  std::vector<std::pair<std::string, NdArray>> run_all(
      std::span<const Tensor> inputs);

  // Runs the graph on `inputs` and shows `visit` every tensor the nodes
  // compute, in node order, right after its node runs and in the run's own
  // buffer, then the graph outputs that no node computes. The engine's own
  // layout copies are not shown; a tensor the engine keeps in another
  // layout (channel-last, blocks of channels) is shown so: the same
  // elements, in another order. Needs no keep_all.
  void visit(std::span<const Tensor> inputs, const TensorVisitor& visit);
  // Like visit, in `buffers` in place of the session's own; several threads
  // may do this at once, each with buffers of its own, when the session
  // has no profile.
  void visit(std::span<const Tensor> inputs, const TensorVisitor& visit,
             RunBuffers& buffers) const;

 private:
  struct Step;
  struct RunState;
  class StepContext;

  // How many node inputs read each constant the session may drop: those
  // neither the caller (graph inputs and outputs) nor a fused sum sees.
  std::unordered_map<std::string, int> constant_reads() const;
  // Counts down in `uncopied` the reads of `step`'s constant inputs that
  // its fast kernel copied, and drops from the graph each constant whose
  // every read is such a copy once the last is made; a constant read
  // when a node runs leaves `uncopied` and stays.
  void release_copied_constants(
      const Step& step, std::unordered_map<std::string, int>& uncopied);
  // Gives `step` the fast kernel of its node, unless the kernel declines
  // or, with weights_in_place, is made in each run.
  void make_fast_kernel(Step& step) const;
  void check_inputs(std::span<const Tensor> inputs) const;
  // The slots of `step`'s inputs and outputs, in step_slots_.
  std::span<const int> in_slots(const Step& step) const;
  std::span<const int> out_slots(const Step& step) const;
  void execute(std::span<const Tensor> inputs, RunState& state,
               RunBuffers& buffers,
               const TensorVisitor* visit = nullptr) const;

  Graph graph_;
  SessionOptions options_;
  std::vector<Step> steps_;
  std::vector<int> step_slots_;  // the slots of every step (Step::first)
  size_t slot_count_ = 0;
  std::vector<int> input_slots_;
  std::vector<int> output_slots_;
  std::vector<const std::string*> slot_names_;  // graph_'s own strings
  std::vector<bool> visible_;           // by slot: computed by a node
  std::vector<Tensor> constant_views_;  // by slot, for constants
  std::vector<long> planned_offset_;    // by slot; -1 when not planned
  std::vector<size_t> planned_bytes_;
  size_t arena_bytes_ = 0;
  RunBuffers buffers_;  // of run, run_all and visit
};

}  // namespace zorv::engine

#endif  // ZORV_ENGINE_SESSION_H_
