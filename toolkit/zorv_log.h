// ZORVLog: the toolkit's logger. Each operation shows one message at its
// level and returns; a report never stops the caller's work. Information
// lines may be hidden (the toolkit shows them when verbose); summary lines,
// what a user reads after every conversion, never are.
#ifndef ZORV_TOOLKIT_ZORV_LOG_H_
#define ZORV_TOOLKIT_ZORV_LOG_H_

#include <string>

namespace zorv::api::zorv_log {

class ZORVLog {
 public:
  ZORVLog() = default;
  ZORVLog(const ZORVLog&) = delete;
  ZORVLog& operator=(const ZORVLog&) = delete;
  virtual ~ZORVLog() = default;

  virtual void e(const std::string& message) = 0;  // error
  virtual void w(const std::string& message) = 0;  // warning
  virtual void i(const std::string& message) = 0;  // information
  // A summary line: information that is shown even when information lines
  // are not. A logger without a summary level shows it as information.
  virtual void s(const std::string& message) { i(message); }
};

// The toolkit's own logger: one line per report on standard error,
// prefixed "E ", "W " or "I ", information included. Lives as long as the
// process. Defined by the workstation toolkit (libzorv_sim).
ZORVLog& zorvLog();

}  // namespace zorv::api::zorv_log

#endif  // ZORV_TOOLKIT_ZORV_LOG_H_
