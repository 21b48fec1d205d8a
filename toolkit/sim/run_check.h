// The last step of an export: the model file just written is opened with
// the runtime and run once, so that a conversion never ends with a file
// that cannot run.
#ifndef ZORV_TOOLKIT_SIM_RUN_CHECK_H_
#define ZORV_TOOLKIT_SIM_RUN_CHECK_H_

#include <vector>

#include "common/nd_array.h"
#include "quant/quantize_model.h"
#include "runtime/model_file.h"

namespace zorv::sim {

// One array of zeros per input of `header`, in the runtime's input
// convention (a channel-first 4-D shape turned channel-last), each open
// dimension 1, float16 inputs given as float32.
std::vector<NdArray> zero_inputs(const model_file::Header& header);

// Opens the model file `file` through `open` and runs one forward of
// every graph it holds (the int8 graph first, when there is one, then the
// float graph) on zero_inputs, as a trial run (OpenOptions::trial): the
// sections are read through and checked, the weights not held. Throws zorv::Error saying which graph
// failed, with the runtime's reason, which names the node at fault; and
// without running when a model of another framework than ONNX has no
// described input, since nothing could then be given to it.
void run_model_file_once(const model_file::ModelFile& file,
                         const quant::RuntimeOpener& open);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_RUN_CHECK_H_
