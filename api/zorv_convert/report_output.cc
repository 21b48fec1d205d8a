/*
 * Collects output in a fixed array and writes it to a descriptor when the array fills or the
 * stream is flushed. Both routes share one drain, which keeps the first errno.
 */
#include "api/zorv_convert/report_output.h"

#include <unistd.h>

#include <cerrno>

namespace zorv::api::zorv_convert {

FdOutputBuffer::FdOutputBuffer(int fd) : fd_(fd) {
  setp(buffer_, buffer_ + sizeof buffer_);
}

bool FdOutputBuffer::drain() {
  const char* next = pbase();
  while (error_ == 0 && next < pptr()) {
    const ssize_t n = ::write(fd_, next, static_cast<size_t>(pptr() - next));
    // A short write just advances `next`, and an interrupted one is retried.
    if (n >= 0) {
      next += n;
    } else if (errno != EINTR) {
      error_ = errno;
    }
  }
  setp(buffer_, buffer_ + sizeof buffer_);
  return error_ == 0;
}

int FdOutputBuffer::overflow(int c) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdOutputBuffer::sync() { return drain() ? 0 : -1; }

FdOutputBuffer& standard_output_buffer() {
  // Never deleted, so it outlasts static destructors that may still print.
  static FdOutputBuffer* const buffer = new FdOutputBuffer(STDOUT_FILENO);
  return *buffer;
}

}  // namespace zorv::api::zorv_convert
