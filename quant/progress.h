// Progress of the quantiser's long steps (calibration, the accuracy
// analysis): the interface the steps report to, and the display a user
// sees on standard error.
#ifndef ZORV_QUANT_PROGRESS_H_
#define ZORV_QUANT_PROGRESS_H_

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

namespace zorv::quant {

// Told after each unit of work how many of how many are done, in order,
// one call at a time (from any thread). A step may first report 0 done.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void update(size_t done, size_t total) = 0;
};

// Seconds on a monotonic clock.
double steady_seconds();

// Shows one step's progress on `out`, which must outlive it. With `bar`
// (a terminal), one line redrawn in place:
//   calibration [########            ]  40% 4/10 samples, about 6 s left
// ended by a line break once everything is done. Without (a file, a pipe),
// one line each time another tenth of the work is done:
//   calibration: 40% (4/10 samples), about 6 s left
// and, for the last, "calibration: 100% (10/10 samples) in 9.8 s". `step`
// names the step and `unit` what is counted; `now` is a clock in seconds.
// A total of 0 shows nothing.
class ProgressDisplay : public ProgressSink {
 public:
  ProgressDisplay(std::ostream& out, std::string step, std::string unit,
                  bool bar, std::function<double()> now = steady_seconds);
  void update(size_t done, size_t total) override;

 private:
  std::string figures(size_t done, size_t total, double t) const;

  std::ostream& out_;
  std::string step_;
  std::string unit_;
  bool bar_;
  std::function<double()> now_;
  double start_ = -1;
  int shown_ = -1;  // the percentage (bar) or tenth (lines) shown last
};

}  // namespace zorv::quant

#endif  // ZORV_QUANT_PROGRESS_H_
