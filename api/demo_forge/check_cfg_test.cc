/*
 * Runs the configuration check over a table of configurations and compares everything it logged
 * with the expected list. Each report is a level ('e' for an error, 'w' for a warning) and a text,
 * so a change in wording, severity or order fails a case. The cases cover a valid mapping, unknown
 * and missing keys, values of the wrong kind and a value that is no mapping.
 */
#include <gtest/gtest.h>

#include "api/demo_forge/internal.h"
#include "toolkit/zorv_log_recording.h"

namespace zorv::api::demo_forge {
namespace {

using Reports = std::vector<zorv_log::RecordingLogger::Report>;

const std::string kFailed = "demo_forge_cfg check failed. ";

TEST(CheckCfgTest, ReportsInOrder) {
  struct Case {
    const char* label;
    Value cfg;
    Reports expected;
  };
  const Case cases[] = {
      {"valid",
       ConfigMap{{"path", "out"}, {"prepare_data", false}, {"zorv_name", "m"}},
       {}},
      {"extra key",
       ConfigMap{{"path", "out"},
                 {"extra", 1},
                 {"prepare_data", true},
                 {"zorv_name", "m"}},
       {{'w', kFailed + "extra is not a valid key"}}},
      {"two missing keys, table order",
       ConfigMap{{"path", "out"}},
       {{'e', kFailed + "prepare_data not exist"},
        {'e', kFailed + "zorv_name not exist"}}},
      {"integer is no boolean",
       ConfigMap{{"path", "out"}, {"prepare_data", 1}, {"zorv_name", "m"}},
       {{'e', kFailed + "1 is not a boolean"}}},
      {"missing first, then entries in mapping order",
       ConfigMap{{"zorv_name", 5}, {"Path", "x"}, {"prepare_data", "yes"}},
       {{'e', kFailed + "path not exist"},
        {'e', kFailed + "5 is not a text"},
        {'w', kFailed + "Path is not a valid key"},
        {'e', kFailed + "yes is not a boolean"}}},
      {"boolean is no text",
       ConfigMap{{"path", true}, {"prepare_data", false}, {"zorv_name", "m"}},
       {{'e', kFailed + "True is not a text"}}},
      {"not a mapping",
       List{"a", 1},
       {{'e', kFailed + "['a', 1] is not a dictionary"}}},
  };
  for (const Case& c : cases) {
    // A fresh logger for each case keeps the reports of one from leaking into the next.
    zorv_log::RecordingLogger log;
    _check_cfg(c.cfg, log);
    // The label tells which row failed, as the loop goes on after a mismatch.
    EXPECT_EQ(log.reports, c.expected) << c.label;
  }
}

}  // namespace
}  // namespace zorv::api::demo_forge
