// The entry of libzorv_quantize.so, which `zorv quantize` opens on first
// use: it links the quantiser and the ONNX libraries, which the program
// itself does not load, so that its other sub-commands start fast.
#ifndef ZORV_QUANT_QUANTIZE_MODULE_H_
#define ZORV_QUANT_QUANTIZE_MODULE_H_

#include <optional>
#include <string>
#include <vector>

#include "quant/implemented_settings.h"

namespace zorv::quant {

struct MixedQuantizeRequest {
  std::string model;    // a model file; its float graph is quantised
  std::string dataset;  // calibration list
  std::optional<std::string> eval;  // evaluation list; none: the dataset's
  std::string out;      // the quantised model file written
  double min_cosine = 0.99;
  std::vector<std::string> keep_float;
  std::string algorithm{kAlgorithmValues[0]};
  std::string method{kMethodValues[0]};
  int weight_range = 127;  // the largest weight magnitude: 127 or 64
  int threads = 0;      // 0: the runtime's default
  bool progress = false;  // calibration progress on standard error
};

}  // namespace zorv::quant

// Quantises with the fewest layers kept float that reach the request's
// cosine (quant/mixed_precision.h) and writes the model file `out`: the
// source's sections and header, with the int8 graph and its record in
// place of any it held. Returns 0 with the report in *report and its
// figures in *figures (a JSON object: the cosines before and after, the
// layers kept float, the multiply-accumulates in int8), or 1 with the
// reason in *error.
extern "C" int zorv_quantize_mixed(
    const zorv::quant::MixedQuantizeRequest* request, std::string* report,
    std::string* figures, std::string* error);

#endif  // ZORV_QUANT_QUANTIZE_MODULE_H_
