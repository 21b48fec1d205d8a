#include "quant/dataset_samples.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/error.h"
#include "common/paths.h"
#include "common/split.h"
#include "common/utf8.h"

namespace zorv::quant {

namespace {

// White space at either end of a name is dropped, as the first-sample
// reader does; inside a name it stays.
bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<DatasetSample> read_dataset_samples(
    const std::filesystem::path& list) {
  std::ifstream in(list, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error(
        "cannot open the dataset list", list,
        std::error_code(errno, std::generic_category()));
  }
  const std::string folder = folder_part(list.string());
  std::vector<DatasetSample> samples;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (!valid_utf8(line)) {
      throw FormatError(list.string() + ":" + std::to_string(number) +
                        ": the line is not valid UTF-8");
    }
    DatasetSample sample{number, {}};
    for (std::string_view piece : split_at(line, ' ')) {
      piece = strip(piece);
      if (!piece.empty()) {
        sample.files.push_back(normal_path(join_path(folder, piece)));
      }
    }
    if (!sample.files.empty()) samples.push_back(std::move(sample));
  }
  if (in.bad()) {
    throw std::filesystem::filesystem_error(
        "cannot read the dataset list", list,
        std::error_code(errno, std::generic_category()));
  }
  return samples;
}

}  // namespace zorv::quant
