/*
 * Builds each report as one complete line, with its breaks escaped, before writing and flushing
 * it.
 */
#include "toolkit/sim/stderr_log.h"

namespace zorv::sim {

void StderrLog::e(const std::string& message) { line('E', message); }
void StderrLog::w(const std::string& message) { line('W', message); }

void StderrLog::i(const std::string& message) {
  if (verbose_) line('I', message);
}

void StderrLog::s(const std::string& message) { line('I', message); }

void StderrLog::line(char prefix, const std::string& message) {
  std::string text{prefix, ' '};
  for (char c : message) {
    if (c == '\n') {
      text += "\\n";
    } else if (c == '\r') {
      text += "\\r";
    } else {
      text += c;
    }
  }
  // Added after the loop, so this break stays unescaped and is the only one in the text.
  text += '\n';
  out_ << text << std::flush;
}

}  // namespace zorv::sim
