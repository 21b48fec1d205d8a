// The lines the toolkit logs at the end of every conversion, whether or
// not its information lines are shown: what was quantised, how long each
// step took, and how large the model file is, section by section.
#ifndef ZORV_TOOLKIT_SIM_CONVERSION_SUMMARY_H_
#define ZORV_TOOLKIT_SIM_CONVERSION_SUMMARY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/model_file.h"

namespace zorv::sim {

struct ConversionFacts {
  bool quantized = false;
  uint64_t int8_operators = 0;  // quantised only
  uint64_t samples = 0;         // calibrated; quantised only
  // The type of each operator kept in float, in graph order; every
  // operator of a float model. None when the toolkit did not read the
  // graph (frameworks only the runtime's importers read).
  std::optional<std::vector<std::string>> float_operators;
  // Seconds of each step; none for a step that did not run.
  std::optional<double> load_seconds;
  std::optional<double> build_seconds;
  std::optional<double> quantisation_seconds;  // part of build
  std::optional<double> export_seconds;
  std::string path;  // the model file
  uint64_t file_size = 0;
  std::vector<model_file::Section> sections;  // in file order
};

// Three lines, each starting "conversion: ": operators run in int8 and
// kept in float (the types kept in float, each once, in graph order, for a
// quantised model) and the samples calibrated; the time of each step that
// ran; the file's path and size, then the header's and each section's size.
std::vector<std::string> summary_lines(const ConversionFacts& facts);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_CONVERSION_SUMMARY_H_
