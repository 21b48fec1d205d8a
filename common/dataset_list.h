// The dataset list file: one sample per line, the input files of a sample
// separated by spaces (runs of spaces count as one; a tab stays inside a
// name). Blank lines are skipped and only the first sample is read.
// Relative names are taken in the list file's own folder.
#ifndef ZORV_COMMON_DATASET_LIST_H_
#define ZORV_COMMON_DATASET_LIST_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace zorv {

using Sample = std::vector<std::string>;

// Reads the first sample of the dataset list file `dataset` (absolute or
// relative to the working folder). Returns a list holding that one sample,
// its names made absolute and normalised, or an empty list when the file
// holds no line that is not blank.
//
// While it reads, the process's working folder is the list file's folder,
// so relative names resolve there (a folder reached through a symbolic
// link is named by its resolved path); the caller's working folder is
// restored on every exit, errors included. Nothing else in the process may
// resolve relative paths during the call.
//
// Throws std::filesystem::filesystem_error when the file cannot be opened
// (before the working folder is touched) or its folder cannot be entered,
// and FormatError naming the file and the line for a line that is not
// valid UTF-8 or holds a NUL byte (which would cut the file name short).
// Time and memory are linear in the part of the file read.
std::vector<Sample> read_dataset_list(const std::string& dataset);

// A sample and the line of the list file it stands on, counted from 1.
struct NumberedSample {
  size_t line = 0;
  Sample files;
};

// Calls `visit` with each sample of the dataset list file `dataset`, in
// file order, until `visit` returns false or the file ends. Names, the
// working folder and errors are as for read_dataset_list; an error in a
// later line is thrown when that line is reached.
void for_each_dataset_sample(const std::string& dataset,
                             const std::function<bool(NumberedSample)>& visit);

// Every sample of the dataset list file `dataset`, in file order, by the
// rules of for_each_dataset_sample (and with its errors).
std::vector<NumberedSample> read_dataset_samples(const std::string& dataset);

}  // namespace zorv

#endif  // ZORV_COMMON_DATASET_LIST_H_
