/*
 * Drives the progress display with a hand-set clock and compares everything it wrote, byte for
 * byte, in both the line and the bar form. A table holds the updates and expected text of each
 * case, and one loop feeds them to a fresh display and string stream, so no case sees another's
 * start time or last shown value.
 */
#include "quant/progress.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

namespace zorv::quant {
namespace {

// Each case feeds updates (done, at second) of one step, 0 done at second
// 100 first, and expects the whole text shown.
TEST(ProgressDisplayTest, LinesAtEachTenthAndABarInPlace) {
  struct Case {
    const char* what;
    bool bar;
    size_t total;
    std::vector<std::pair<size_t, double>> updates;
    std::string shown;
  };
  // In the second case 1 of 4 is already tenth 2, so the first line reads 25%; 0.2 s for one
  // sample leaves 0.6 s for three, rounded up to 1.
  const Case cases[] = {
      {"a line at each tenth passed, none in between", false, 20,
       {{1, 101}, {2, 102}, {3, 103}, {4, 104}, {20, 110}},
       "calibration: 10% (2/20 samples), about 18 s left\n"
       "calibration: 20% (4/20 samples), about 16 s left\n"
       "calibration: 100% (20/20 samples) in 10.0 s\n"},
      {"a jump over several tenths gives one line", false, 4,
       {{1, 100.2}, {2, 100.4}, {3, 100.9}, {4, 101}},
       "calibration: 25% (1/4 samples), about 1 s left\n"
       "calibration: 50% (2/4 samples), about 1 s left\n"
       "calibration: 75% (3/4 samples), about 1 s left\n"
       "calibration: 100% (4/4 samples) in 1.0 s\n"},
      {"the same count told twice shows once", false, 2,
       {{1, 101}, {1, 102}, {2, 103}},
       "calibration: 50% (1/2 samples), about 1 s left\n"
       "calibration: 100% (2/2 samples) in 3.0 s\n"},
      {"nothing to do shows nothing", false, 0, {{0, 101}}, ""},
      {"a bar redrawn at each new percentage, ended by a line break", true,
       200, {{1, 101}, {2, 102}, {3, 103}, {200, 110}},
       "\rcalibration [                    ]   0% 0/200 samples\033[K"
       "\rcalibration [                    ]   1% 2/200 samples, about 198 s "
       "left\033[K"
       "\rcalibration [####################] 100% 200/200 samples in 10.0 "
       "s\033[K\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream out;
    double now = 100;
    // The clock reads now by reference, so assigning to it moves time without waiting.
    ProgressDisplay display(out, "calibration", "samples", c.bar,
                            [&] { return now; });
    // Fixes the start at second 100, which makes an update at 101 one second in.
    display.update(0, c.total);
    for (const auto& [done, at] : c.updates) {
      now = at;
      display.update(done, c.total);
    }
    EXPECT_EQ(out.str(), c.shown);
  }
}

}  // namespace
}  // namespace zorv::quant
