/*
 * Sends a table of reports through loggers that write to a string stream and compares the whole
 * text, so a wrong prefix, an extra line or an unescaped break fails the case.
 */
#include "toolkit/sim/stderr_log.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zorv::sim {
namespace {

TEST(StderrLogTest, OneLinePerReportWithItsLevel) {
  struct Case {
    bool verbose;
    char level;
    std::string message;
    std::string shown;
  };
  const Case cases[] = {
      {false, 'e', "boom", "E boom\n"},
      {false, 'w', "careful", "W careful\n"},
      {false, 'i', "note", ""},
      {true, 'i', "note", "I note\n"},
      {false, 's', "done", "I done\n"},
      {true, 's', "done", "I done\n"},
      {true, 'e', "two\nlines\r", "E two\\nlines\\r\n"},
  };
  // The stream and logger are new for each case, so out holds one report at most.
  for (const Case& c : cases) {
    std::ostringstream out;
    StderrLog log(c.verbose, out);
    if (c.level == 'e') log.e(c.message);
    if (c.level == 'w') log.w(c.message);
    if (c.level == 'i') log.i(c.message);
    if (c.level == 's') log.s(c.message);
    EXPECT_EQ(out.str(), c.shown) << c.level << " " << c.message;
  }
}

}  // namespace
}  // namespace zorv::sim
