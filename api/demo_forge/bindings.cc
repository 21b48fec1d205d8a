// The toolkit modules bound by default: the stand-in toolkit's logger on
// standard error and the dataset-list reader.
#include <string>

#include "api/demo_forge/demo_forge.h"
#include "common/dataset_list.h"
#include "toolkit/sim/stderr_log.h"
#include "toolkit/zorv_utils.h"

namespace zorv::api {

namespace zorv_utils {

InputPaths get_input_paths(const std::string& dataset) {
  return read_dataset_list(dataset);
}

}  // namespace zorv_utils

namespace demo_forge {

zorv_log::ZORVLog& stderr_log() {
  static sim::StderrLog log(/*verbose=*/true);
  return log;
}

}  // namespace demo_forge
}  // namespace zorv::api
