// Fuzzes the .npy reader: any bytes either parse into an array whose data
// matches its shape and fits in the input, or fail with zorv::Error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/error.h"
#include "common/npy.h"
#include "fuzz/fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    zorv::NdArray array = zorv::parse_npy(bytes, "fuzz.npy");
    size_t elements = 1;
    for (int64_t dim : array.shape()) elements *= static_cast<size_t>(dim);
    if (array.size() != elements || array.bytes().size() > size) std::abort();
  } catch (const zorv::Error&) {
  }
  return 0;
}
