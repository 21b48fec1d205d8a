// zorv_utils: the toolkit's dataset-list reader, as the demo generator
// binds it.
#ifndef ZORV_TOOLKIT_ZORV_UTILS_H_
#define ZORV_TOOLKIT_ZORV_UTILS_H_

#include <functional>
#include <string>
#include <vector>

namespace zorv::api::zorv_utils {

// Samples of a dataset: each sample lists its input files, one per model
// input in input order.
using InputPaths = std::vector<std::vector<std::string>>;

// The reader's shape, so that callers can bind another one in tests.
using GetInputPaths = std::function<InputPaths(const std::string& dataset)>;

// Reads the dataset list file `dataset`: one sample per line, its input
// files separated by spaces, relative names taken in the list file's own
// folder. Returns an empty list when the file holds no sample. Throws
// when the file cannot be read. Defined by the workstation toolkit
// (libzorv_sim).
InputPaths get_input_paths(const std::string& dataset);

}  // namespace zorv::api::zorv_utils

#endif  // ZORV_TOOLKIT_ZORV_UTILS_H_
