// ScopedFd: owns a file descriptor and closes it when it goes out of
// scope. A negative descriptor (a failed open) is held and never closed.
#ifndef ZORV_COMMON_SCOPED_FD_H_
#define ZORV_COMMON_SCOPED_FD_H_

#include <unistd.h>

namespace zorv {

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace zorv

#endif  // ZORV_COMMON_SCOPED_FD_H_
