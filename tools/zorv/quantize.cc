// zorv quantize: mixed precision through libzorv_quantize.so, opened on
// first use beside libzorv_check.so, so that the program links no ONNX.
#include <ostream>
#include <string>

#include "common/error.h"
#include "quant/quantize_module.h"
#include "tools/zorv/commands.h"
#include "tools/zorv/tool_library.h"

namespace zorv::tools {

namespace {

decltype(&zorv_quantize_mixed) quantize_entry() {
  // Resolved on the first call and kept for later ones. When the lookup throws, the static stays
  // uninitialised and the next call tries again.
  static const auto entry = reinterpret_cast<decltype(&zorv_quantize_mixed)>(
      tool_library_symbol("libzorv_quantize.so", "zorv_quantize_mixed"));
  return entry;
}

}  // namespace

int quantize(const QuantizeOptions& options, Env& env,
             nlohmann::ordered_json* figures) {
  quant::MixedQuantizeRequest request;
  request.model = options.model.string();
  request.dataset = options.dataset.string();
  // Left unset when no evaluation list was given.
  if (options.eval) request.eval = options.eval->string();
  request.out = options.out.string();
  request.min_cosine = options.min_cosine;
  request.keep_float = options.keep_float;
  request.algorithm = options.algorithm;
  request.method = options.method;
  request.weight_range = options.weight_range;
  request.threads = options.threads;
  request.progress = options.progress;
  std::string report;
  std::string figures_text;
  std::string error;
  // The library answers through the three strings and a status. Non-zero turns `error` into an
  // exception, so no report is printed for a failed run.
  if (quantize_entry()(&request, &report, &figures_text, &error) != 0) {
    throw Error(error);
  }
  *env.out << report;
  // `figures` may be null when the caller wants the printed report alone.
  if (figures) *figures = nlohmann::ordered_json::parse(figures_text);
  return 0;
}

}  // namespace zorv::tools
