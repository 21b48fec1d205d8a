// StderrLog: the stand-in toolkit's logger. Every report becomes one line
// on standard error (or on the stream given, for tests), prefixed "E ",
// "W " or "I " for error, warning and information. Information lines are
// shown only when the logger is verbose; summary lines are shown as
// information lines always. Nothing goes to standard output.
#ifndef ZORV_TOOLKIT_SIM_STDERR_LOG_H_
#define ZORV_TOOLKIT_SIM_STDERR_LOG_H_

#include <iostream>
#include <ostream>
#include <string>

#include "toolkit/zorv_log.h"

namespace zorv::sim {

class StderrLog : public api::zorv_log::ZORVLog {
 public:
  // `out` must outlive the logger.
  explicit StderrLog(bool verbose, std::ostream& out = std::cerr)
      : verbose_(verbose), out_(out) {}

  // Each writes one line and flushes it. Line breaks inside the message are
  // written as the two characters "\n" (or "\r") so a report stays on its
  // line.
  void e(const std::string& message) override;
  void w(const std::string& message) override;
  void i(const std::string& message) override;  // only when verbose
  void s(const std::string& message) override;  // "I ", always

 private:
  void line(char prefix, const std::string& message);

  bool verbose_;
  std::ostream& out_;
};

}  // namespace zorv::sim

#endif  // ZORV_TOOLKIT_SIM_STDERR_LOG_H_
