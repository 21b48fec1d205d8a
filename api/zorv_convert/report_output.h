// Standard output for the converter's report: a stream buffer over file
// descriptor 1 that remembers why a write failed, so that the program can
// name the reason (a full disk, a closed pipe) instead of ending quietly.
#ifndef ZORV_API_ZORV_CONVERT_REPORT_OUTPUT_H_
#define ZORV_API_ZORV_CONVERT_REPORT_OUTPUT_H_

#include <streambuf>

namespace zorv::api::zorv_convert {

class FdOutputBuffer : public std::streambuf {
 public:
  explicit FdOutputBuffer(int fd);
  FdOutputBuffer(const FdOutputBuffer&) = delete;
  FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

  // The errno of the first write that failed, or 0. After a failure the
  // buffer drops everything written to it.
  int error() const { return error_; }

 protected:
  int overflow(int c) override;
  int sync() override;

 private:
  // Writes out the buffered bytes; false once any write has failed.
  bool drain();

  int fd_;
  int error_ = 0;
  char buffer_[8192];
};

// The buffer behind std::cout in the program; made on first use and kept
// for the life of the process.
FdOutputBuffer& standard_output_buffer();

}  // namespace zorv::api::zorv_convert

#endif  // ZORV_API_ZORV_CONVERT_REPORT_OUTPUT_H_
