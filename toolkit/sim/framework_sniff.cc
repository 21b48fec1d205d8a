#include "toolkit/sim/framework_sniff.h"

#include <fstream>
#include <sstream>
#include <string_view>

#include "toolkit/sim/source_checks.h"

namespace zorv::sim {
namespace fs = std::filesystem;

namespace {

// The name of a framework's model kind in messages.
std::string kind_name(const std::string& framework) {
  if (framework == "onnx") return "an ONNX";
  if (framework == "tflite") return "a TFLite";
  if (framework == "pytorch") return "a PyTorch";
  return "a " + framework;
}

bool is_pickle(std::string_view head) {
  // Pickle protocol 2 and later start with PROTO (0x80) and the version.
  return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x80 &&
         head[1] >= 2 && head[1] <= 5;
}

}  // namespace

std::string sniff_framework(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  char buf[8] = {};
  in.read(buf, sizeof buf);
  const std::string_view head(buf, static_cast<size_t>(in.gcount()));
  if (head.size() >= 8 && head.substr(4, 4) == "TFL3") return "tflite";
  if (head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "pytorch";
  if (is_pickle(head)) return "pytorch";
  // An ONNX model opens with its ir_version (field 1, varint).
  if (!head.empty() && head[0] == '\x08') {
    in.clear();
    std::string err;
    if (check_onnx_framing(in, &err)) return "onnx";
  }
  return "";
}

std::string framework_mismatch(const fs::path& path,
                               const std::string& platform) {
  const std::string held = sniff_framework(path);
  if (held.empty() || held == platform) return "";
  return "'" + path.string() + "' is declared as " + platform + " but holds " +
         kind_name(held) + " model";
}

}  // namespace zorv::sim
