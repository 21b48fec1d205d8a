// A C++ output stream that writes to Python's sys.stdout or sys.stderr (as
// they are when it is made), so that C++ reports interleave with Python's
// own prints and follow a redirected sys.stdout. Writing takes the GIL
// itself, so the stream may be written while the GIL is released. Make and
// destroy it with the GIL held.
#ifndef ZORV_PYTHON_PYTHON_STREAM_H_
#define ZORV_PYTHON_PYTHON_STREAM_H_

#include <ostream>

#include <pybind11/iostream.h>
#include <pybind11/pybind11.h>

namespace zorv::python {

class PythonStream {
 public:
  // `name`: "stdout" or "stderr".
  explicit PythonStream(const char* name);
  PythonStream(const PythonStream&) = delete;
  PythonStream& operator=(const PythonStream&) = delete;
  // Flushes what is left.
  ~PythonStream();

  std::ostream& stream() { return stream_; }

 private:
  pybind11::detail::pythonbuf buffer_;
  std::ostream stream_;
};

}  // namespace zorv::python

#endif  // ZORV_PYTHON_PYTHON_STREAM_H_
