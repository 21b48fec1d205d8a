/*
 * Turns the lines of a dataset list into samples of absolute, normalised names.
 * for_each_dataset_sample does the work: it opens the file, enters its folder, splits and checks
 * the lines, and hands each sample to a callback whose result decides whether reading goes on. The
 * two readers differ only in that callback, one stopping at the first sample and the other
 * collecting them all. The file is opened before the folder switch, because a relative `dataset`
 * is meant from the caller's folder.
 */
#include "common/dataset_list.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

#include "common/errno_error.h"
#include "common/error.h"
#include "common/utf8.h"
#include "common/paths.h"
#include "common/split.h"
#include "common/working_folder.h"

namespace zorv {
namespace {

namespace fs = std::filesystem;

// The ASCII separators 0x1c to 0x1f count as blanks too, whatever the locale.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

Sample sample_of(std::string_view line, const std::string& folder) {
  Sample sample;
  for (std::string_view piece : split_at(line, ' ')) {
    piece = strip(piece);
    // Stripping trims tabs at the ends of a piece, while one inside a name stays.
    if (!piece.empty()) sample.push_back(normal_path(join_path(folder, piece)));
  }
  return sample;
}

}  // namespace

void for_each_dataset_sample(const std::string& dataset,
                             const std::function<bool(NumberedSample)>& visit) {
  std::ifstream in(dataset, std::ios::binary);
  if (!in) throw_errno("cannot open the dataset list", dataset);
  std::string folder = folder_part(dataset);
  WorkingFolderSwitch in_folder(folder.empty() ? "." : folder,
                                "the dataset folder");
  // Asked for after the switch, so that a linked folder gives its resolved path.
  const std::string here = fs::current_path().string();
  std::string raw;
  size_t number = 0;  // of the line being read, from 1
  while (std::getline(in, raw)) {
    // Line breaks may be LF, CRLF or CR alone: a CR ends a line, and the
    // empty rest after a final CR is the end of that same line.
    std::string_view rest = raw;
    while (true) {
      size_t cr = rest.find('\r');
      std::string_view line = rest.substr(0, cr);
      ++number;
      if (line.find('\0') != std::string_view::npos) {
        throw FormatError(dataset + ":" + std::to_string(number) +
                          ": the line holds a NUL byte, which no file name can hold");
      }
      if (!valid_utf8(line)) {
        throw FormatError(dataset + ":" + std::to_string(number) +
                          ": the line is not valid UTF-8 text");
      }
      line = strip(line);
      if (!line.empty() && !visit({number, sample_of(line, here)})) return;
      // For "a\r\n" the CR is the last byte of `raw`, so the loop ends with one line counted;
      // "a\rb" goes round again and counts two.
      if (cr == std::string_view::npos || cr + 1 == rest.size()) break;
      rest.remove_prefix(cr + 1);
    }
  }
  // getline also stops on a read error, which only bad() tells from the end of the file.
  if (in.bad()) throw_errno("cannot read the dataset list", dataset);
}

std::vector<Sample> read_dataset_list(const std::string& dataset) {
  std::vector<Sample> first;
  for_each_dataset_sample(dataset, [&first](NumberedSample sample) {
    first.push_back(std::move(sample.files));
    return false;
  });
  return first;
}

std::vector<NumberedSample> read_dataset_samples(const std::string& dataset) {
  std::vector<NumberedSample> samples;
  for_each_dataset_sample(dataset, [&samples](NumberedSample sample) {
    samples.push_back(std::move(sample));
    return true;
  });
  return samples;
}

}  // namespace zorv
