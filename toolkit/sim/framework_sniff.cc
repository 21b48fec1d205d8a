#include "toolkit/sim/framework_sniff.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "common/frameworks.h"
#include "toolkit/sim/source_checks.h"

namespace zorv::sim {
namespace fs = std::filesystem;

namespace {

bool is_pickle(std::string_view head) {
  // Pickle protocol 2 and later start with PROTO (0x80) and the version.
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x80 &&
         head[1] >= 2 && head[1] <= 5;
}

bool is_tflite(std::string_view head, std::istream&) {
  // The flatbuffer identifier follows the root table's offset.
  return head.size() >= 8 && head.substr(4, 4) == "TFL3";
}

bool is_torchscript(std::string_view head, std::istream&) {
  // A TorchScript archive is a zip file; older saves are a bare pickle.
  return head.substr(0, 4) == std::string_view("PK\x03\x04", 4) ||
         is_pickle(head);
}

bool is_onnx(std::string_view head, std::istream& in) {
  // An ONNX model opens with its ir_version (field 1, varint).
  if (head.empty() || head[0] != '\x08') return false;
  in.clear();
  std::string err;
  return check_onnx_framing(in, &err);
}

// The frameworks whose files can be told by their bytes, each with its
// test over the first bytes `head` and the whole file `in`.
struct Sniffer {
  std::string_view framework;
  bool (*holds)(std::string_view head, std::istream& in);
};

constexpr Sniffer kSniffers[] = {
    {kTflite, is_tflite},
    {kPytorch, is_torchscript},
    {kOnnx, is_onnx},
};

}  // namespace

std::string sniff_framework(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  char buf[8] = {};
  in.read(buf, sizeof buf);
  const std::string_view head(buf, static_cast<size_t>(in.gcount()));
  for (const Sniffer& s : kSniffers) {
    if (s.holds(head, in)) return std::string(s.framework);
  }
  return "";
}

std::string framework_mismatch(const fs::path& path,
                               const std::string& platform) {
  const std::string held = sniff_framework(path);
  if (held.empty() || held == platform) return "";
  return "'" + path.string() + "' is declared as " + platform + " but holds " +
         std::string(find_framework(held)->kind) + " model";
}

}  // namespace zorv::sim
