/*
 * Looks up the sys attribute once, at construction, and builds buffer_ before stream_, which
 * points to it.
 */
#include "python/python_stream.h"

namespace py = pybind11;

namespace zorv::python {

PythonStream::PythonStream(const char* name)
    : buffer_(py::module_::import("sys").attr(name)), stream_(&buffer_) {}

PythonStream::~PythonStream() { stream_.flush(); }

}  // namespace zorv::python
