// The toolkit modules the demo generator binds by default: the logger on
// standard error and the dataset-list reader.
#include <string>

#include "common/dataset_list.h"
#include "toolkit/sim/stderr_log.h"
#include "toolkit/zorv_log.h"
#include "toolkit/zorv_utils.h"

namespace zorv::api {

namespace zorv_utils {

InputPaths get_input_paths(const std::string& dataset) {
  return read_dataset_list(dataset);
}

}  // namespace zorv_utils

namespace zorv_log {

ZORVLog& zorvLog() {
  static sim::StderrLog log(/*verbose=*/true);
  return log;
}

}  // namespace zorv_log
}  // namespace zorv::api
