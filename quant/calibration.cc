#include "quant/calibration.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "common/error.h"

namespace zorv::quant {

void CalibrationTable::add(const std::string& name, const NdArray& array) {
  if (array.dtype() != DType::kFloat32) return;
  auto it = stats_.find(name);
  if (it == stats_.end()) {
    it = stats_.emplace(name, TensorStats(histograms_)).first;
    order_.push_back(name);
  }
  const auto bytes = array.bytes();
  it->second.add(std::span<const float>(
      reinterpret_cast<const float*>(bytes.data()), array.size()));
}

void CalibrationTable::merge(const std::string& name,
                             const TensorStats& sample) {
  auto it = stats_.find(name);
  if (it == stats_.end()) {
    it = stats_.emplace(name, TensorStats(histograms_)).first;
    order_.push_back(name);
  }
  it->second.merge(sample);
}

const TensorStats* CalibrationTable::find(const std::string& name) const {
  auto it = stats_.find(name);
  return it == stats_.end() ? nullptr : &it->second;
}

CalibrationModel calibration_model(const onnx::ModelProto& model) {
  CalibrationModel c{model, {}};
  onnx::GraphProto* g = c.model.mutable_graph();
  std::set<std::string> names;
  for (const auto& t : g->initializer()) names.insert(t.name());
  for (const auto& v : g->input()) names.insert(v.name());
  for (const auto& n : g->node()) {
    for (const auto& o : n.output()) names.insert(o);
  }
  std::set<std::string> constants;
  for (const auto& t : g->initializer()) constants.insert(t.name());
  google::protobuf::RepeatedPtrField<onnx::NodeProto> nodes;
  for (const auto& v : g->input()) {
    if (constants.count(v.name())) continue;
    std::string seen = v.name() + "_as_seen";
    while (names.count(seen)) seen += "_";
    names.insert(seen);
    onnx::NodeProto* id = nodes.Add();
    id->set_op_type("Identity");
    id->add_input(v.name());
    id->add_output(seen);
    c.aliases[seen] = v.name();
  }
  for (auto& n : *g->mutable_node()) *nodes.Add() = std::move(n);
  g->mutable_node()->Swap(&nodes);
  return c;
}

namespace {

// The statistics of one sample, by tensor name in the order seen.
using SampleStats = std::vector<std::pair<std::string, TensorStats>>;

// One calibration: a loader thread reads samples ahead, in order, and
// workers run them, each loading a sample itself when none is ready. At
// most `ahead` samples past the last one merged are loaded, running or
// waiting to merge; the worker that completes the next sample in order
// merges it and those after it that are done.
class Calibration {
 public:
  Calibration(runtime::Runtime& runtime,
              const std::vector<NumberedSample>& samples,
              const SampleLoader& load,
              const std::map<std::string, std::string>& aliases,
              bool histograms, ProgressSink* progress,
              CalibrationTable& table, size_t workers)
      : runtime_(runtime), samples_(samples), load_(load), aliases_(aliases),
        histograms_(histograms), progress_(progress), table_(table),
        workers_(workers), ahead_(2 * workers), end_(samples.size()) {}

  // Runs every sample; returns the index of the first that failed, with
  // its message, or the sample count.
  size_t run(std::string& failure) {
    std::thread loader([this] { load_ahead(); });
    std::vector<std::thread> others;
    for (size_t k = 1; k < workers_; ++k) {
      others.emplace_back([this] { work(); });
    }
    work();
    for (std::thread& t : others) t.join();
    loader.join();
    failure = failure_;
    return end_;
  }

 private:
  // Whether sample `next_` may be claimed. Needs mutex_.
  bool claimable() const {
    return next_ < end_ && next_ < merged_ + ahead_;
  }

  // Records that sample `i` failed. Needs mutex_.
  void fail(size_t i, const std::string& message) {
    if (i < end_) {
      end_ = i;
      failure_ = message;
    }
    changed_.notify_all();
  }

  void load_ahead() {
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] {
          return next_ >= end_ || (claimable() && ready_.size() < workers_);
        });
        if (next_ >= end_) return;
        i = next_++;
        ++loading_;
      }
      std::vector<NdArray> inputs;
      std::string error;
      try {
        inputs = load_(samples_[i].files);
      } catch (const std::exception& e) {
        error = e.what();
      }
      const std::lock_guard lock(mutex_);
      --loading_;
      if (error.empty()) {
        ready_.emplace(i, std::move(inputs));
      } else {
        fail(i, error);
      }
      changed_.notify_all();
    }
  }

  void work() {
    for (;;) {
      size_t i = 0;
      std::vector<NdArray> inputs;
      bool loaded = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] {
          return !ready_.empty() || claimable() ||
                 (next_ >= end_ && loading_ == 0);
        });
        if (!ready_.empty()) {
          auto first = ready_.begin();
          i = first->first;
          inputs = std::move(first->second);
          ready_.erase(first);
          loaded = true;
          changed_.notify_all();  // room for the loader
          if (i >= end_) continue;  // after a sample that failed
        } else if (claimable()) {
          i = next_++;
        } else {
          return;
        }
      }
      std::string error;
      SampleStats stats;
      try {
        if (!loaded) inputs = load_(samples_[i].files);
        runtime_.visit_all(inputs, [&](const std::string& name, DType dtype,
                                       std::span<const std::byte> bytes) {
          if (dtype != DType::kFloat32) return;
          const auto alias = aliases_.find(name);
          stats.emplace_back(
              alias == aliases_.end() ? name : alias->second,
              TensorStats::of_sample(
                  {reinterpret_cast<const float*>(bytes.data()),
                   bytes.size() / sizeof(float)},
                  histograms_));
        });
      } catch (const std::exception& e) {
        error = e.what();
      }
      const std::lock_guard lock(mutex_);
      if (!error.empty()) {
        fail(i, error);
        continue;
      }
      done_.emplace(i, std::move(stats));
      merge_done();
    }
  }

  // Merges the samples done next in order. Needs mutex_.
  void merge_done() {
    try {
      for (auto it = done_.begin(); it != done_.end() && it->first == merged_;
           it = done_.erase(it)) {
        for (const auto& [name, stats] : it->second) table_.merge(name, stats);
        ++table_.samples;
        ++merged_;
        if (progress_) progress_->update(merged_, samples_.size());
      }
    } catch (const std::exception& e) {
      fail(merged_, e.what());
    }
    changed_.notify_all();
  }

  runtime::Runtime& runtime_;
  const std::vector<NumberedSample>& samples_;
  const SampleLoader& load_;
  const std::map<std::string, std::string>& aliases_;
  const bool histograms_;
  ProgressSink* const progress_;
  CalibrationTable& table_;
  const size_t workers_;
  const size_t ahead_;

  std::mutex mutex_;
  std::condition_variable changed_;
  size_t end_;          // the sample count, or the first sample that failed
  std::string failure_;  // the message of the sample that failed
  size_t next_ = 0;     // the next sample to load
  size_t loading_ = 0;  // samples the loader is reading
  size_t merged_ = 0;   // samples merged into the table
  std::map<size_t, std::vector<NdArray>> ready_;  // loaded, not yet run
  std::map<size_t, SampleStats> done_;            // run, not yet merged
};

}  // namespace

CalibrationTable calibrate(runtime::Runtime& runtime,
                           const std::filesystem::path& list,
                           const std::vector<NumberedSample>& samples,
                           const SampleLoader& load,
                           const std::map<std::string, std::string>& aliases,
                           bool histograms, ProgressSink* progress) {
  CalibrationTable table(histograms);
  if (progress) progress->update(0, samples.size());
  if (samples.empty()) return table;
  const size_t workers = std::clamp<size_t>(
      static_cast<size_t>(std::max(runtime.visit_concurrency(), 1)), 1,
      samples.size());
  std::string failure;
  const size_t failed =
      Calibration(runtime, samples, load, aliases, histograms, progress, table,
                  workers)
          .run(failure);
  if (failed < samples.size()) {
    const NumberedSample& sample = samples[failed];
    std::string files;
    for (const std::string& f : sample.files) {
      files += (files.empty() ? "" : " ") + f;
    }
    throw Error(list.string() + ":" + std::to_string(sample.line) + " (" +
                files + "): " + failure);
  }
  return table;
}

}  // namespace zorv::quant
