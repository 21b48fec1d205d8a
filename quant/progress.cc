/*
 * Turns counts of finished work into text on a stream, either a bar redrawn over itself or
 * separate lines. Each update that has work to report reads the clock, compares the percentage or
 * tenth with the one last shown to decide whether to print, and leaves counts and timing to
 * figures. The first such update fixes the start time, so elapsed and remaining time run from
 * there and not from construction.
 */
#include "quant/progress.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace zorv::quant {

namespace {

constexpr int kBarWidth = 20;

}  // namespace

double steady_seconds() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProgressDisplay::ProgressDisplay(std::ostream& out, std::string step,
                                 std::string unit, bool bar,
                                 std::function<double()> now)
    : out_(out),
      step_(std::move(step)),
      unit_(std::move(unit)),
      bar_(bar),
      now_(std::move(now)) {}

void ProgressDisplay::update(size_t done, size_t total) {
  if (total == 0) return;
  const double t = now_();
  if (start_ < 0) start_ = t;
  // Without the clamp, filled could pass kBarWidth and the padding width below would go negative.
  if (done > total) done = total;
  const int percent = static_cast<int>(done * 100 / total);
  if (bar_) {
    // One percentage can span several counts: of 200, both 2 and 3 give 1%, so 3 is not drawn.
    if (percent == shown_ && done < total) return;
    shown_ = percent;
    const int filled = static_cast<int>(done * kBarWidth / total);
    char head[32];
    std::snprintf(head, sizeof head, "] %3d%% ", percent);
    // "\033[K" clears what a longer line before left behind.
    out_ << '\r' << step_ << " [" << std::string(filled, '#')
         << std::string(kBarWidth - filled, ' ') << head
         << figures(done, total, t) << "\033[K";
    if (done == total) out_ << '\n';
    out_ << std::flush;
    return;
  }
  const int tenth = static_cast<int>(done * 10 / total);
  // Below the first tenth there is no line; of 20, 3 falls in tenth 1 as 2 did and prints nothing.
  if (tenth == 0 || tenth == shown_) return;
  shown_ = tenth;
  out_ << step_ << ": " << percent << "% (" << figures(done, total, t) << '\n'
       << std::flush;
}

// "4/10 samples, about 6 s left", or "10/10 samples in 9.8 s"; the lines
// close their parenthesis after the counts.
std::string ProgressDisplay::figures(size_t done, size_t total,
                                     double t) const {
  std::string text = std::to_string(done) + "/" + std::to_string(total) + " " +
                     unit_ + (bar_ ? "" : ")");
  char time[48];
  if (done == total) {
    std::snprintf(time, sizeof time, " in %.1f s", t - start_);
    return text + time;
  }
  if (done == 0) return text;
  // Average time per finished unit times the units left: 4 of 20 after 4 s is 1 s each, so 16 s.
  const double left = (t - start_) / static_cast<double>(done) *
                      static_cast<double>(total - done);
  std::snprintf(time, sizeof time, ", about %lld s left",
                static_cast<long long>(std::ceil(left)));
  return text + time;
}

}  // namespace zorv::quant
