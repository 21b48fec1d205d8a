#include "quant/calibration.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "common/error.h"

namespace zorv::quant {

ProgressLines::ProgressLines(std::ostream& out, std::function<double()> now,
                             double interval)
    : out_(out), now_(std::move(now)), interval_(interval) {}

void ProgressLines::update(size_t done, size_t total) {
  const double t = now_();
  if (start_ < 0) start_ = t;
  const bool last = done >= total;
  if (!last && last_line_ >= 0 && t - last_line_ < interval_) return;
  if (!last && done == 0) return;
  last_line_ = t;
  out_ << "calibration: " << done << "/" << total << " samples";
  if (last) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", t - start_);
    out_ << ", done in " << text << " s";
  } else {
    const double left = (t - start_) / done * (total - done);
    out_ << ", about " << static_cast<long long>(std::ceil(left)) << " s left";
  }
  out_ << '\n' << std::flush;
}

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

CalibrationTable calibrate(runtime::Runtime& runtime,
                           const std::filesystem::path& list,
                           const std::vector<DatasetSample>& samples,
                           const SampleLoader& load,
                           const std::map<std::string, std::string>& aliases,
                           bool histograms, ProgressSink* progress) {
  CalibrationTable table(histograms);
  if (progress) progress->update(0, samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const DatasetSample& sample = samples[i];
    std::vector<runtime::NamedArray> tensors;
    try {
      const std::vector<NdArray> inputs = load(sample.files);
      tensors = runtime.run_all(inputs);
    } catch (const std::exception& e) {
      std::string files;
      for (const std::string& f : sample.files) {
        files += (files.empty() ? "" : " ") + f;
      }
      throw Error(list.string() + ":" + std::to_string(sample.line) + " (" +
                  files + "): " + e.what());
    }
    for (const auto& [name, array] : tensors) {
      auto alias = aliases.find(name);
      table.add(alias == aliases.end() ? name : alias->second, array);
    }
    ++table.samples;
    if (progress) progress->update(i + 1, samples.size());
  }
  return table;
}

}  // namespace zorv::quant
