/*
 * Gives C++ exceptions their Python counterparts. bind_errors creates the classes, stores them in
 * one shared table and registers translate, which looks up the class for each exception that
 * leaves a bound function. The table must be filled before translate runs, so registration comes
 * last.
 */
#include "python/errors.h"

#include <Python.h>

#include <exception>
#include <filesystem>
#include <string>

#include "common/error.h"
#include "python/bindings.h"

namespace py = pybind11;

namespace zorv::python {

namespace {

// Exception classes live as long as the module; Python owns them.
struct ErrorClasses {
  PyObject* error = nullptr;
  PyObject* missing_key = nullptr;
  PyObject* type = nullptr;
  PyObject* number_format = nullptr;
  PyObject* value = nullptr;
  PyObject* index = nullptr;
  PyObject* format = nullptr;
  PyObject* argument_type = nullptr;
};
// Null until bind_errors fills it. Each pointer holds the reference that creation returned, and it
// is not released, so the classes stay valid for translate.
ErrorClasses classes;

// A new exception class `qualified_name` ("zorv.Error") with `bases`, set
// as m.<its last name part>.
PyObject* new_class(py::module_& m, const std::string& qualified_name,
                    const py::tuple& bases, const char* doc) {
  PyObject* type = PyErr_NewExceptionWithDoc(
      qualified_name.c_str(), doc, bases.ptr(), nullptr);
  if (type == nullptr) throw py::error_already_set();
  // "zorv.api.zorv_convert.ArgumentTypeError" gives "ArgumentTypeError". A name without a dot
  // would be kept whole, as npos + 1 wraps to 0.
  const std::string name = qualified_name.substr(qualified_name.rfind('.') + 1);
  m.attr(name.c_str()) = py::handle(type);
  return type;
}

// The first matching clause wins, so a kind must be caught before its base: with Error at the top,
// the classes derived from it would lose their own Python class. An exception that matches no
// clause leaves this function again, and pybind11 offers it to the next translator.
void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const ProcessExit& e) {
    // The status becomes the exit code: if nothing catches SystemExit, a status of 3 ends the
    // interpreter with 3.
    PyErr_SetObject(PyExc_SystemExit, py::int_(e.status).ptr());
  } catch (const ArgumentTypeError& e) {
    PyErr_SetString(classes.argument_type, e.what());
  } catch (const MissingKeyError& e) {
    PyErr_SetString(classes.missing_key, e.what());
  } catch (const TypeError& e) {
    PyErr_SetString(classes.type, e.what());
  } catch (const NumberFormatError& e) {
    PyErr_SetString(classes.number_format, e.what());
  } catch (const ValueError& e) {
    PyErr_SetString(classes.value, e.what());
  } catch (const IndexError& e) {
    PyErr_SetString(classes.index, e.what());
  } catch (const FormatError& e) {
    PyErr_SetString(classes.format, e.what());
  } catch (const Error& e) {
    PyErr_SetString(classes.error, e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    // OSError(errno, message, path) picks the subclass of the errno.
    const py::tuple args =
        e.path1().empty()
            ? py::make_tuple(e.code().value(), e.what())
            : py::make_tuple(e.code().value(), e.what(), e.path1().string());
    // Python unpacks the tuple into constructor arguments, so errno 2 raises FileNotFoundError.
    // Without a path the two-element form leaves filename unset.
    PyErr_SetObject(PyExc_OSError, args.ptr());
  }
}

}  // namespace

void bind_errors(py::module_& m) {
  const py::handle runtime_error(PyExc_RuntimeError);
  // Must be created first, since every other class here takes it as a base. Deriving from
  // RuntimeError lets callers catch it without importing zorv.
  classes.error = new_class(m, "zorv.Error", py::make_tuple(runtime_error),
                            "A failure in zorv, with the C++ message.");
  const py::handle error(classes.error);
  // The second base lets plain Python handlers work: except LookupError catches this class, as
  // does except zorv.Error. The classes below follow the same pattern with their own built-in
  // base.
  classes.missing_key =
      new_class(m, "zorv.MissingKeyError",
                py::make_tuple(error, py::handle(PyExc_LookupError)),
                "A key a step needs is absent.");
  classes.type = new_class(m, "zorv.TypeError",
                           py::make_tuple(error, py::handle(PyExc_TypeError)),
                           "A value is of another kind than the step needs.");
  // Derives from the built-in ValueError, not from zorv.ValueError, so a handler for the latter
  // does not catch it.
  classes.number_format =
      new_class(m, "zorv.NumberFormatError",
                py::make_tuple(error, py::handle(PyExc_ValueError)),
                "A text that should hold a number does not.");
  classes.value = new_class(m, "zorv.ValueError",
                            py::make_tuple(error, py::handle(PyExc_ValueError)),
                            "A value of the right kind that cannot be used.");
  classes.index = new_class(m, "zorv.IndexError",
                            py::make_tuple(error, py::handle(PyExc_IndexError)),
                            "A position outside a list.");
  classes.format =
      new_class(m, "zorv.FormatError",
                py::make_tuple(error, py::handle(PyExc_ValueError)),
                "A file's content is not in the format it should be in.");
  // The dotted name sets the module Python shows for the class, while the attribute itself is
  // placed on m like the others.
  classes.argument_type =
      new_class(m, "zorv.api.zorv_convert.ArgumentTypeError",
                py::make_tuple(error),
                "A boolean-like setting holds a word that is neither true, "
                "false nor \"debug\".");
  py::register_exception_translator(translate);
}

}  // namespace zorv::python
