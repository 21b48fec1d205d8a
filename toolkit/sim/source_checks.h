// Checks the stand-in toolkit makes on the files it is given: a model file
// must be a readable, non-empty regular file; an ONNX model must have sound
// top-level protobuf framing with a graph; a dataset list must name a first
// sample whose files exist. Each check returns true when the file passes,
// and otherwise false with the reason, naming the file, in *err.
#ifndef ZORV_TOOLKIT_SIM_SOURCE_CHECKS_H_
#define ZORV_TOOLKIT_SIM_SOURCE_CHECKS_H_

#include <filesystem>
#include <istream>
#include <string>
#include <vector>

#include "common/dataset_list.h"

namespace zorv::sim {

// True when `path` is a regular file that is not empty and can be opened
// for reading.
bool check_model_file(const std::filesystem::path& path, std::string* err);

// Walks the top-level protobuf fields of the bytes in `in` (read from the
// start to the end of the stream). True when every field has a known wire
// type, every length stays inside the data, the data ends on a field
// boundary and a graph (field 7, length-delimited) is present. *err names
// the fault and its byte offset, not the file.
bool check_onnx_framing(std::istream& in, std::string* err);

// Reads every sample of the dataset list `list` with the shared
// dataset-list reader into *samples. True when the list can be read, names
// a sample and every file of its first sample exists.
bool read_dataset(const std::filesystem::path& list,
                  std::vector<NumberedSample>* samples, std::string* err);

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_SOURCE_CHECKS_H_
