// Values between Python and zorv::Value: None, bool, int, float, str,
// list or tuple, and dict with text keys, each way (numpy arrays and
// scalars are taken as the lists and numbers they hold). A mapping keeps
// its key order.
#ifndef ZORV_PYTHON_VALUES_H_
#define ZORV_PYTHON_VALUES_H_

#include <string>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "common/value.h"

namespace zorv::python {

// Throws zorv::TypeError naming `what` (and the key or position inside it)
// and the Python type for anything else, and for an int beyond 64 bits.
Value to_value(const pybind11::handle& object, const std::string& what);

pybind11::object to_python(const Value& value);

// The text of a str or path-like object (os.fspath). Throws zorv::TypeError
// naming `what` and the Python type for anything else.
std::string path_text(const pybind11::handle& object, const std::string& what);

// A JSON document as Python values (dict, list, str, int, float, bool,
// None), in the document's key order.
pybind11::object json_to_python(const nlohmann::ordered_json& json);
pybind11::object json_to_python(const nlohmann::json& json);

}  // namespace zorv::python

#endif  // ZORV_PYTHON_VALUES_H_
