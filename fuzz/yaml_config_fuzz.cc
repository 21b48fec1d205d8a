// Fuzzes the model configuration reader: any bytes, as a configuration
// file, either parse into plain values or fail with zorv::Error.
#include <sstream>

#include "api/zorv_convert/model_config.h"
#include "common/error.h"
#include "fuzz/fuzz_target.h"
#include "fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static zorv::fuzz::ScratchFile file("model_config.yml");
  const std::string& path = file.write(data, size);
  std::ostringstream echo;
  try {
    zorv::Value document = zorv::api::zorv_convert::parse_model_config(path, echo);
    // The text form walks every value, as the driver's report does.
    (void)zorv::text_form(document);
  } catch (const zorv::Error&) {
  }
  return 0;
}
