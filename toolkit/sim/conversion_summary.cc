/*
 * Turns the recorded facts of one conversion into three log lines, one each for operators, times
 * and size. Each line is built by its own helper from the same read-only facts, and summary_lines
 * adds the common prefix. Absent facts shape the text: a float model whose operator list is
 * unknown gets a general phrase, and a step without a time is left out.
 */
#include "toolkit/sim/conversion_summary.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/byte_size.h"

namespace zorv::sim {

namespace {

std::string operators_line(const ConversionFacts& f) {
  if (!f.quantized) {
    if (!f.float_operators) {
      return "every operator kept in float (built without quantisation)";
    }
    return std::to_string(f.float_operators->size()) +
           " operators kept in float (built without quantisation)";
  }
  std::string line =
      std::to_string(f.int8_operators) + " operators run in int8, ";
  const std::vector<std::string> kept =
      f.float_operators.value_or(std::vector<std::string>{});
  if (kept.empty()) {
    line += "none kept in float";
  } else {
    std::string types;
    std::set<std::string> seen;
    for (const std::string& op : kept) {
      // insert().second is true only when a type is first met, so Softmax, Relu, Softmax gives "3
      // kept in float (Softmax, Relu)".
      if (seen.insert(op).second) types += (types.empty() ? "" : ", ") + op;
    }
    line += std::to_string(kept.size()) + " kept in float (" + types + ")";
  }
  return line + "; calibrated on " + std::to_string(f.samples) + " samples";
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

std::string times_line(const ConversionFacts& f) {
  std::string line;
  auto add = [&](const char* step, const std::optional<double>& seconds) {
    if (!seconds) return;
    line += (line.empty() ? "" : ", ") + std::string(step) + " " +
            seconds_text(*seconds);
  };
  add("load", f.load_seconds);
  add("build", f.build_seconds);
  // This has to stay between build and export, because the bracket qualifies the build time just
  // before it: "build 5.00 s (quantisation 3.20 s)".
  if (f.quantisation_seconds) {
    line += " (quantisation " + seconds_text(*f.quantisation_seconds) + ")";
  }
  add("export", f.export_seconds);
  return "time: " + line;
}

std::string size_line(const ConversionFacts& f) {
  uint64_t in_sections = 0;
  for (const model_file::Section& s : f.sections) in_sections += s.size;
  // The header is what the sections leave of the file. The min keeps the unsigned subtraction from
  // wrapping round: a 100-byte file with 120 bytes of sections gives a header of 0.
  std::string line =
      "wrote '" + f.path + "', " + byte_size_text(f.file_size) + ": header " +
      byte_size_text(f.file_size - std::min(f.file_size, in_sections));
  for (const model_file::Section& s : f.sections) {
    line += ", " + s.name + " " + byte_size_text(s.size);
  }
  return line;
}

}  // namespace

std::vector<std::string> summary_lines(const ConversionFacts& facts) {
  return {"conversion: " + operators_line(facts),
          "conversion: " + times_line(facts),
          "conversion: " + size_line(facts)};
}

}  // namespace zorv::sim
