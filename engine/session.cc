/*
 * Prepares a graph once and then runs it as often as asked. The constructor rewrites the graph,
 * gives each tensor name a slot number, makes one step per node with its kernel and lays out the
 * arena. execute walks the steps in order with a RunState of its own, and each kernel reaches its
 * tensors through a StepContext. run, run_all and visit share that path and differ in what they
 * hand back. Arena and scratchpad stay in RunBuffers from run to run, so runs at the same time
 * need separate ones.
 */
#include "engine/session.h"

#include <omp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/check.h"
#include "engine/dnnl/fast_kernels.h"
#include "engine/dnnl/layout.h"
#include "engine/dnnl/qlayout.h"
#include "engine/plan.h"
#include "engine/post_ops.h"

namespace zorv::engine {

namespace {

// Blocks come from std::aligned_alloc, so they must go back through std::free and not delete.
void free_block(std::byte* p) { std::free(p); }

// execute looks for this exact text in an error message and adds it only when missing.
// apply_post_ops spells the node the same way, so its errors do not name it twice.
std::string what_node(const Node& node) {
  return "node '" + node.label() + "' (" + node.op + ")";
}

// Sets the thread count of the kernels for the length of a scope, in the
// calling thread only.
class ThreadScope {
 public:
  explicit ThreadScope(int threads) : saved_(omp_get_max_threads()) {
    // OpenMP takes only a positive count, so zero or less becomes 1.
    omp_set_num_threads(std::max(threads, 1));
  }
  ~ThreadScope() { omp_set_num_threads(saved_); }
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;

 private:
  int saved_;
};

}  // namespace

std::byte* RunBuffers::Block::at_least(size_t size) {
  if (size > bytes) {
    // The old block goes before the new one is asked for, so the two never take memory together,
    // and its contents are lost. With bytes set to 0 a failed allocation leaves an empty block,
    // not one that claims a size it lacks.
    data.reset();
    bytes = 0;
    // The size is made a multiple of the alignment: 100 bytes become (100 + 63) / 64 * 64 = 128.
    const size_t rounded = (size + 63) / 64 * 64;
    auto* p = static_cast<std::byte*>(std::aligned_alloc(64, rounded));
    if (p == nullptr) throw std::bad_alloc();
    data = decltype(data)(p, free_block);
    bytes = rounded;
  }
  return data.get();
}

// One node's work. Its slots lie in the session's one list of them
// (step_slots_), from `first`: one per input (-1 for an input left out),
// then one per output (-1 for an output left unnamed), then one per post-op
// (the operand of a fused sum, else -1). A graph of many small nodes then
// holds no lists of its own per node.
struct Session::Step {
  const Node* node = nullptr;
  const OpEntry* entry = nullptr;
  // Null when the reference kernel runs the node, and also when fast_per_run is set.
  std::unique_ptr<FastKernel> fast;
  bool fast_per_run = false;  // the fast kernel is made in each run
  size_t first = 0;
};

// What one run changes, kept outside the session so that execute can be const. A view tells where
// a slot's data lies now; own holds the array behind it when that is not the arena, a constant or
// the caller's input.
struct Session::RunState {
  std::vector<Tensor> views;                 // by slot
  std::vector<std::optional<NdArray>> own;   // by slot
  std::vector<NdArray> scratch;              // unnamed outputs
};

// A kernel's access to one step: it turns the kernel's input and output positions into slots, and
// decides where the data of each output goes. It holds references to the run's state and buffers,
// so it must not outlive the step.
class Session::StepContext : public KernelContext {
 public:
  StepContext(const Session& session, const Step& step, RunState& state,
              std::byte* arena, RunBuffers::Block& scratchpad)
      : session_(session), step_(step), state_(state),
        in_slots_(session.in_slots(step)),
        out_slots_(session.out_slots(step)), arena_(arena),
        scratchpad_(scratchpad) {}

  const Node& node() const override { return *step_.node; }
  size_t input_count() const override { return in_slots_.size(); }
  const Tensor* input(size_t k) const override {
    // An optional input left out in the middle and one past the end look the same to the kernel.
    if (k >= in_slots_.size() || in_slots_[k] < 0) return nullptr;
    return &state_.views[in_slots_[k]];
  }
  size_t output_count() const override { return out_slots_.size(); }
  Tensor& output(size_t k, DType dtype, const Shape& shape) override {
    if (k >= out_slots_.size()) {
      throw Error(what_node(*step_.node) + " has no output " +
                  std::to_string(k));
    }
    const int slot = out_slots_[k];
    if (slot < 0) {
      state_.scratch.push_back(NdArray::for_overwrite(dtype, shape));
      scratch_views_.push_back(view_of(state_.scratch.back()));
      return scratch_views_.back();
    }
    Tensor& view = state_.views[slot];
    const size_t bytes =
        static_cast<size_t>(element_count(shape)) * dtype_size(dtype);
    const long offset = session_.planned_offset_[slot];
    // The shape is final only now. An output that fits its planned bytes goes into the arena; a
    // larger one gets its own array, as it would run into a neighbour's bytes. Offset -1 marks a
    // slot without a plan, such as a graph output.
    if (offset >= 0 && bytes <= session_.planned_bytes_[slot]) {
      view = {dtype, shape, arena_ + offset};
    } else {
      state_.own[slot] = NdArray::for_overwrite(dtype, shape);
      view = view_of(*state_.own[slot]);
    }
    return view;
  }
  int threads() const override { return session_.options_.threads; }
  void* scratchpad(size_t bytes) override {
    return scratchpad_.at_least(bytes);
  }

 private:
  const Session& session_;
  const Step& step_;
  RunState& state_;
  const std::span<const int> in_slots_;
  const std::span<const int> out_slots_;
  std::byte* arena_;
  RunBuffers::Block& scratchpad_;
  std::vector<Tensor> scratch_views_;
};

Session::Session(Graph graph, SessionOptions options)
    : graph_(std::move(graph)), options_(std::move(options)) {
  const Registry& registry = *options_.registry;
  const ThreadScope threads(options_.threads);
  // Fusing removes the tensors between the fused nodes, which a session that keeps every tensor
  // has to show.
  passes::prepare_graph(graph_, registry,
                        {.fuse = options_.fuse && !options_.keep_all,
                         .clip_relu_rule = options_.clip_relu_rule});
  // Asked after the rewrite, so that the nodes judged are those it left.
  const std::vector<Refusal> refused = refusals(graph_, registry);
  if (!refused.empty()) {
    throw Error("the engine cannot run " + describe(refused));
  }
  // What the nodes compute before layout copies join them.
  std::unordered_set<std::string> computed;
  for (const Node& node : graph_.nodes) {
    computed.insert(node.outputs.begin(), node.outputs.end());
  }
  // Activations between fast kernels stay channel-last; run_all reads every
  // tensor, so it keeps them plain.
  if (options_.fast_kernels && options_.channel_last && !options_.keep_all) {
    dnnl::assign_channel_last(graph_, registry);
    dnnl::assign_int8_channel_last(graph_, registry);
  }
  // Slot names are the graph's own strings, which stay put from here on.
  std::unordered_map<std::string_view, int> slots;
  const auto slot_of = [&](const std::string& name) {
    auto [it, added] = slots.try_emplace(name, static_cast<int>(slot_names_.size()));
    if (added) slot_names_.push_back(&name);
    return it->second;
  };
  for (const std::string& in : graph_.inputs) input_slots_.push_back(slot_of(in));
  // Counted before the loop, which lowers the counts as kernels take their copies.
  std::unordered_map<std::string, int> uncopied = constant_reads();
  size_t slot_total = 0;
  for (const Node& node : graph_.nodes) {
    slot_total += node.inputs.size() + node.outputs.size() + node.post_ops.size();
  }
  step_slots_.reserve(slot_total);
  steps_.reserve(graph_.nodes.size());
  for (const Node& node : graph_.nodes) {
    Step step;
    // Points into the graph's node list, so no node may be added, removed or moved from here on.
    step.node = &node;
    step.entry = registry.find(node.domain, node.op, node.opset);
    step.first = step_slots_.size();
    // Inputs, outputs, post-ops: in_slots, out_slots and the operand lookup in execute work out
    // their positions from this order.
    for (const auto* names : {&node.inputs, &node.outputs}) {
      for (const std::string& name : *names) {
        step_slots_.push_back(name.empty() ? -1 : slot_of(name));
      }
    }
    for (const PostOp& op : node.post_ops) {
      step_slots_.push_back(op.operand.empty() ? -1 : slot_of(op.operand));
    }
    if (options_.fast_kernels && step.entry->fast != nullptr) {
      make_fast_kernel(step);
    }
    // Needs the kernel just made, to ask which inputs it has copied.
    release_copied_constants(step, uncopied);
    steps_.push_back(std::move(step));
  }
  for (const std::string& out : graph_.outputs) output_slots_.push_back(slot_of(out));
  if (options_.profile != nullptr) {
    Profile& profile = *options_.profile;
    profile = Profile();
    for (const Step& step : steps_) {
      // One row per step in the same order, as execute adds its times by step index.
      profile.nodes.push_back({step.node->label(), step.node->op,
                               step.fast || step.fast_per_run
                                   ? Profile::Kernel::kFast
                                   : Profile::Kernel::kReference});
    }
  }
  slot_count_ = slot_names_.size();
  visible_.assign(slot_count_, false);
  for (size_t s = 0; s < slot_count_; ++s) {
    // Stays false for graph inputs, constants and names that only the layout copies write, so
    // execute does not show them to a visitor.
    visible_[s] = computed.count(*slot_names_[s]) > 0;
  }
  // Taken after the steps are made: a view of a constant that release_copied_constants then
  // dropped could point at freed data.
  constant_views_.resize(slot_count_);
  for (size_t s = 0; s < slot_count_; ++s) {
    if (const Constant* c = graph_.constant(*slot_names_[s])) {
      constant_views_[s] = c->view;
    }
  }
  planned_offset_.assign(slot_count_, -1);
  planned_bytes_.assign(slot_count_, 0);
  // Without a plan every offset stays -1, so each output gets its own array and is not overwritten
  // by later nodes. run_all relies on this.
  if (!options_.keep_all) {
    const Plan plan = make_plan(graph_);
    for (const auto& [name, buffer] : plan.buffers) {
      const int s = slots.at(name);
      planned_offset_[s] = static_cast<long>(buffer.offset);
      planned_bytes_[s] = buffer.bytes;
    }
    arena_bytes_ = plan.arena_bytes;
  }
}

Session::~Session() = default;

std::span<const int> Session::in_slots(const Step& step) const {
  return {step_slots_.data() + step.first, step.node->inputs.size()};
}

std::span<const int> Session::out_slots(const Step& step) const {
  return {step_slots_.data() + step.first + step.node->inputs.size(),
          step.node->outputs.size()};
}

// Counts the input positions that read each constant, for constants that may be dropped once all
// of those hold copies. A node reading the same one twice counts as two.
std::unordered_map<std::string, int> Session::constant_reads() const {
  std::unordered_map<std::string, int> reads;
  for (const Node& node : graph_.nodes) {
    for (const std::string& name : node.inputs) {
      if (!name.empty() && graph_.constant(name) != nullptr) ++reads[name];
    }
  }
  // The caller sees graph inputs and outputs; a fused sum reads its
  // operand at run time.
  for (const std::string& name : graph_.inputs) reads.erase(name);
  for (const std::string& name : graph_.outputs) reads.erase(name);
  for (const Node& node : graph_.nodes) {
    for (const PostOp& op : node.post_ops) reads.erase(op.operand);
  }
  return reads;
}

// Calls the factory once, or twice when weights are to stay in place. The first call is then a
// probe, and its kernel is kept if it copied no input. Otherwise a second call asks for a kernel
// that uses the weights where they lie.
void Session::make_fast_kernel(Step& step) const {
  const Node& node = *step.node;
  PrepareContext p{.node = node,
                   .graph = graph_,
                   .threads = options_.threads,
                   .probe = options_.weights_in_place};
  step.fast = step.entry->fast(p);
  if (step.fast == nullptr || !options_.weights_in_place) return;
  bool copies = false;
  for (size_t k = 0; k < node.inputs.size() && !copies; ++k) {
    copies = dnnl::copied_input(*step.fast, k);
  }
  if (!copies) return;  // a probe that copies nothing is the kernel
  p.probe = false;
  p.weights_in_place = true;
  step.fast = step.entry->fast(p);
  // The factory declined, so execute makes the kernel in each run. As step.fast is null here,
  // release_copied_constants keeps the constants that kernel will need.
  step.fast_per_run = step.fast == nullptr;
}

// Drops a constant from the graph once every read of it is served by a copy inside a fast kernel.
// With two readers the count goes from 2 to 1 to 0 and the constant is let go at the second; a
// single reader without a copy takes the name off the map, which keeps the constant for good.
void Session::release_copied_constants(
    const Step& step, std::unordered_map<std::string, int>& uncopied) {
  const Node& node = *step.node;
  for (size_t k = 0; k < node.inputs.size(); ++k) {
    const auto it = uncopied.find(node.inputs[k]);
    if (it == uncopied.end()) continue;
    if (step.fast == nullptr || !dnnl::copied_input(*step.fast, k)) {
      uncopied.erase(it);  // read when the node runs: kept
    } else if (--it->second == 0) {
      graph_.tensor(it->first).constant = nullptr;
      uncopied.erase(it);
    }
  }
}

void Session::check_inputs(std::span<const Tensor> inputs) const {
  if (inputs.size() != graph_.inputs.size()) {
    std::string names;
    for (const std::string& name : graph_.inputs) {
      names += (names.empty() ? "'" : ", '") + name + "'";
    }
    throw Error(std::to_string(inputs.size()) + " inputs given, the model takes " +
                std::to_string(graph_.inputs.size()) + " (" + names + ")");
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    const TensorInfo& t = *graph_.find(graph_.inputs[k]);
    if (t.dtype && *t.dtype != inputs[k].dtype) {
      throw Error("input '" + t.name + "' is " +
                  std::string(dtype_name(inputs[k].dtype)) + ", the model takes " +
                  std::string(dtype_name(*t.dtype)));
    }
    // False for an unknown shape as well, which the test after the loop lets through.
    bool fits = t.shape && t.shape->size() == inputs[k].shape.size();
    for (size_t a = 0; fits && a < t.shape->size(); ++a) {
      // A negative size accepts any: {-1, 3} takes {5, 3} but not {5, 4}.
      fits = (*t.shape)[a] < 0 || (*t.shape)[a] == inputs[k].shape[a];
    }
    if (t.shape && !fits) {
      throw Error("input '" + t.name + "' has shape " +
                  shape_text(inputs[k].shape) + ", the model was prepared for " +
                  shape_text(*t.shape));
    }
  }
}

void Session::execute(std::span<const Tensor> inputs, RunState& state,
                      RunBuffers& buffers, const TensorVisitor* visit) const {
  check_inputs(inputs);
  const ThreadScope threads(options_.threads);
  std::byte* arena =
      arena_bytes_ > 0 ? buffers.arena_.at_least(arena_bytes_) : nullptr;
  state.views = constant_views_;
  state.own.assign(slot_count_, std::nullopt);
  // Comes after the constants, so a graph input that also has a constant value takes the caller's
  // tensor.
  for (size_t k = 0; k < inputs.size(); ++k) state.views[input_slots_[k]] = inputs[k];
  Profile* profile = options_.profile;
  if (profile != nullptr) ++profile->runs;
  using Clock = std::chrono::steady_clock;
  for (size_t k = 0; k < steps_.size(); ++k) {
    const Step& step = steps_[k];
    StepContext ctx(*this, step, state, arena, buffers.scratch_);
    const Clock::time_point start =
        profile != nullptr ? Clock::now() : Clock::time_point();
    try {
      // A kernel made for this node of this run alone, freed after it.
      std::unique_ptr<FastKernel> made;
      if (step.fast_per_run) {
        made = step.entry->fast({.node = *step.node,
                                 .graph = graph_,
                                 .threads = options_.threads});
      }
      if (FastKernel* fast = made ? made.get() : step.fast.get()) {
        fast->run(ctx);
      } else {
        // Post-ops are applied here only after a reference kernel; a fast kernel has to carry out
        // those of its node itself.
        step.entry->reference(ctx);
        if (!step.node->post_ops.empty()) {
          const std::vector<PostOp>& ops = step.node->post_ops;
          const int* operands =
              step_slots_.data() + step.first + step.node->inputs.size() +
              step.node->outputs.size();
          // Works on the first output alone, through the view that the kernel's call of output has
          // just set.
          apply_post_ops(*step.node, state.views[out_slots(step)[0]],
                         [&](const std::string& name) -> const Tensor* {
                           for (size_t k = 0; k < ops.size(); ++k) {
                             if (ops[k].operand == name && operands[k] >= 0) {
                               return &state.views[operands[k]];
                             }
                           }
                           throw Error(what_node(*step.node) +
                                       " has no operand '" + name + "'");
                         });
        }
      }
    } catch (const std::exception& e) {
      const std::string what = what_node(*step.node);
      const std::string message = e.what();
      throw Error(message.find(what) != std::string::npos
                      ? message
                      : what + ": " + message);
    }
    if (profile != nullptr) {
      // Includes the making of a per-run kernel, as start is taken before it.
      profile->nodes[k].ms +=
          std::chrono::duration<double, std::milli>(Clock::now() - start)
              .count();
    }
    // The visitor is called right after the node, because later nodes may reuse the arena bytes.
    // It runs outside the try block and the timing, so its own exceptions pass through unchanged.
    if (visit == nullptr) continue;
    for (int slot : out_slots(step)) {
      if (slot < 0 || !visible_[slot]) continue;
      // A kernel may leave an optional output unwritten.
      const Tensor& value = state.views[slot];
      // No data but a shape, such as {0, 4}, counts as a written tensor without elements.
      if (value.data != nullptr || !value.shape.empty()) {
        (*visit)(*slot_names_[slot], value);
      }
    }
  }
}

std::vector<NdArray> Session::run(std::span<const Tensor> inputs) {
  RunState state;
  execute(inputs, state, buffers_);
  std::vector<NdArray> out;
  for (int slot : output_slots_) {
    if (state.own[slot]) {
      out.push_back(std::move(*state.own[slot]));
      state.own[slot].reset();
      // A name listed twice among the outputs finds own empty the second time and is copied
      // through this view.
      state.views[slot] = view_of(out.back());
    } else {
      // Reached for an output the run does not own, such as a graph input or a constant passed
      // straight through.
      out.push_back(to_array(state.views[slot]));
    }
  }
  return out;
}

std::vector<std::pair<std::string, NdArray>> Session::run_all(
    std::span<const Tensor> inputs) {
  if (!options_.keep_all) {
    throw Error("run_all needs a session prepared to keep every tensor");
  }
  RunState state;
  execute(inputs, state, buffers_);
  std::vector<std::pair<std::string, NdArray>> out;
  std::vector<bool> taken(slot_count_, false);
  const auto take = [&](int slot) {
    // Each slot is taken once, since taking it moves its array away.
    if (slot < 0 || taken[slot]) return;
    taken[slot] = true;
    out.emplace_back(*slot_names_[slot],
                     state.own[slot] ? std::move(*state.own[slot])
                                     : to_array(state.views[slot]));
  };
  for (const Step& step : steps_) {
    for (int slot : out_slots(step)) take(slot);
  }
  // Adds the outputs that no node writes, such as a graph input returned as it is.
  for (int slot : output_slots_) take(slot);
  return out;
}

void Session::visit(std::span<const Tensor> inputs,
                    const TensorVisitor& visit) {
  this->visit(inputs, visit, buffers_);
}

void Session::visit(std::span<const Tensor> inputs, const TensorVisitor& visit,
                    RunBuffers& buffers) const {
  RunState state;
  execute(inputs, state, buffers, &visit);
  // Starts from the slots execute deals with itself, which leaves outputs that are graph inputs or
  // constants. Marking them shows a repeated name once.
  std::vector<bool> shown(visible_);
  for (int slot : output_slots_) {
    if (shown[slot]) continue;
    shown[slot] = true;
    visit(*slot_names_[slot], state.views[slot]);
  }
}

}  // namespace zorv::engine
