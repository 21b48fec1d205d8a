// RecordingLogger: a ZORVLog double that keeps the level ('e', 'w', 'i' or 's')
// and the text of every report, in order.
#ifndef ZORV_TOOLKIT_ZORV_LOG_RECORDING_H_
#define ZORV_TOOLKIT_ZORV_LOG_RECORDING_H_

#include <string>
#include <utility>
#include <vector>

#include "toolkit/zorv_log.h"

namespace zorv::api::zorv_log {

class RecordingLogger : public ZORVLog {
 public:
  struct Report {
    char level;
    std::string text;
    friend bool operator==(const Report&, const Report&) = default;
  };

  void e(const std::string& m) override { reports.push_back({'e', m}); }
  void w(const std::string& m) override { reports.push_back({'w', m}); }
  void i(const std::string& m) override { reports.push_back({'i', m}); }
  void s(const std::string& m) override { reports.push_back({'s', m}); }

  std::vector<Report> reports;
};

}  // namespace zorv::api::zorv_log

#endif  // ZORV_TOOLKIT_ZORV_LOG_RECORDING_H_
