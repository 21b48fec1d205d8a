// Error kinds shared by every module. Each one carries a message that names
// the key, value, file or position at fault; callers may catch zorv::Error
// to handle them all. File-system failures stay std::filesystem errors.
#ifndef ZORV_COMMON_ERROR_H_
#define ZORV_COMMON_ERROR_H_

#include <stdexcept>
#include <string>

namespace zorv {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key that a step needs is absent from a mapping.
class MissingKeyError : public Error {
 public:
  using Error::Error;
};

// A value is of another kind than the step needs (text where a list is
// expected, an integer where a boolean or text is accepted).
class TypeError : public Error {
 public:
  using Error::Error;
};

// A text that should hold a number does not.
class NumberFormatError : public Error {
 public:
  using Error::Error;
};

// A value of the right kind that cannot be used: a name that would lead out
// of its folder, a path holding a NUL byte, text that is not UTF-8.
class ValueError : public Error {
 public:
  using Error::Error;
};

// A position outside a list.
class IndexError : public Error {
 public:
  using Error::Error;
};

// A file's content is not in the format it should be in (YAML, .npy, ...).
class FormatError : public Error {
 public:
  using Error::Error;
};

// A boolean-like setting holds a word that is neither true, false nor
// "debug". The message is always "Boolean value expected.".
class ArgumentTypeError : public Error {
 public:
  using Error::Error;
};

}  // namespace zorv

#endif  // ZORV_COMMON_ERROR_H_
