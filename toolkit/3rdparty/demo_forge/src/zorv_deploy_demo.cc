// zorv_deploy_demo: the deployment demo's program.
//
//   ./zorv_deploy_demo <model file> [<input>#<input>#...]
//
// The first argument names the converted model file; the second, when
// given, lists the input files of one sample, one per model input in input
// order, separated by '#'. The program checks that every file can be read
// and lists it; for a .npy input it also shows the element type and shape
// from the file's header. It does not run the model: no runtime library is
// bundled with this demo. Exit status: 0 when every file could be read,
// 1 otherwise, 2 for a wrong command line.
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> split_inputs(const std::string& list) {
  std::vector<std::string> inputs;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type hash = list.find('#', start);
    inputs.push_back(list.substr(start, hash - start));
    if (hash == std::string::npos) return inputs;
    start = hash + 1;
  }
}

// Reads the whole file; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
  return !in.bad();
}

// The header dictionary of a .npy file ("{'descr': '<f4', ...}"), or an
// empty text when the bytes are not a .npy file.
std::string npy_header(const std::string& bytes) {
  static const std::string kMagic = "\x93NUMPY";
  if (bytes.size() < 10 || bytes.compare(0, 6, kMagic) != 0) return "";
  const unsigned char major = static_cast<unsigned char>(bytes[6]);
  const std::size_t size_bytes = major == 1 ? 2 : 4;
  const std::size_t start = 8 + size_bytes;
  if (bytes.size() < start) return "";
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < size_bytes; ++i) {
    length |=
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[8 + i]))
        << (8 * i);
  }
  if (bytes.size() - start < length) return "";
  std::string header = bytes.substr(start, length);
  while (!header.empty() && (header.back() == '\n' || header.back() == ' ')) {
    header.pop_back();
  }
  return header;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Lists one file; false when it cannot be read.
bool show_file(const std::string& role, const std::string& path) {
  std::string bytes;
  if (!read_file(path, bytes)) {
    std::cerr << role << " " << path << ": cannot be read\n";
    return false;
  }
  std::cout << role << " " << path << ": " << bytes.size() << " bytes";
  if (ends_with(path, ".npy")) {
    const std::string header = npy_header(bytes);
    std::cout << (header.empty() ? ", not a .npy file" : ", " + header);
  }
  std::cout << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: " << argv[0]
              << " <model file> [<input>#<input>#...]\n";
    return 2;
  }
  bool ok = show_file("model", argv[1]);
  if (argc == 3) {
    const std::vector<std::string> inputs = split_inputs(argv[2]);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      ok = show_file("input " + std::to_string(i), inputs[i]) && ok;
    }
  } else {
    std::cout << "no input files given\n";
  }
  std::cout << "the model is not run: no runtime library is bundled with "
               "this demo\n";
  return ok ? 0 : 1;
}
