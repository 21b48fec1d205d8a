// How C++ failures reach Python. Every zorv::Error becomes zorv.Error or
// the subclass of its kind, carrying the C++ message; the kinds also derive
// from the Python exception a Python user would catch (MissingKeyError
// from LookupError, TypeError from TypeError, ValueError, NumberFormatError
// and FormatError from ValueError, IndexError from IndexError), and
// ArgumentTypeError is zorv.api.zorv_convert.ArgumentTypeError. A
// filesystem error becomes OSError (FileNotFoundError, ...) with its errno,
// message and path; ProcessExit becomes SystemExit.
#ifndef ZORV_PYTHON_ERRORS_H_
#define ZORV_PYTHON_ERRORS_H_

namespace zorv::python {

// Thrown where the C++ code would end the process with `status`; Python
// sees SystemExit(status), which ends the interpreter unless caught.
struct ProcessExit {
  int status;
};

}  // namespace zorv::python

#endif  // ZORV_PYTHON_ERRORS_H_
