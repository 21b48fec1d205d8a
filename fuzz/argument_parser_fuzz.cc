// Fuzzes the converter's command line: the input, split at NUL bytes, is
// the argument vector after the program name. Parsing either yields the
// convert_model arguments or ends the program through the context with
// status 0 (help) or 1 (a command-line error).
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/zorv_convert/entry.h"
#include "common/error.h"
#include "fuzz/fuzz_target.h"

namespace {

struct Ended {
  int status;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zorv::api::zorv_convert;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> tokens{"zorv_convert"};
  size_t start = 0;
  while (start <= input.size()) {
    size_t nul = input.find('\0', start);
    if (nul == std::string_view::npos) nul = input.size();
    tokens.emplace_back(input.substr(start, nul - start));
    start = nul + 1;
  }
  if (input.empty()) tokens.pop_back();
  std::vector<const char*> argv;
  for (const std::string& t : tokens) argv.push_back(t.c_str());

  std::ostringstream out;
  Context ctx{.out = &out, .exit = [](int status) { throw Ended{status}; }};
  ArgumentParser parser("Convert Models", ctx);
  declare_zorv_convert_options(parser);
  try {
    ConvertModelArgs args = convert_model_args(parser.parse_args(static_cast<int>(argv.size()), argv.data()));
    if (!args.config_path || !args.out_path || !args.target_platform) std::abort();
  } catch (const Ended& e) {
    if (e.status != 0 && e.status != 1) std::abort();
  }
  return 0;
}
