/*
 * Converts by walking the object recursively: to_value tests Python types in a fixed order and
 * carries a growing description of the position for its errors, and to_python walks a Value back.
 * JSON takes another route, through text and Python's own json module. All of it handles Python
 * objects, so the caller must hold the GIL.
 */
#include "python/values.h"

#include <cstdint>
#include <utility>

#include "common/error.h"

namespace py = pybind11;

namespace zorv::python {

namespace {

std::string type_name(const py::handle& object) {
  return py::str(py::type::of(object).attr("__name__")).cast<std::string>();
}

}  // namespace

Value to_value(const py::handle& object, const std::string& what) {
  if (object.is_none()) return Value();
  // bool before int: True is an int in Python.
  if (py::isinstance<py::bool_>(object)) return Value(object.cast<bool>());
  // The cast throws for an int outside the signed 64-bit range: 2**63 - 1 passes and 2**63 becomes
  // a TypeError that shows the number.
  if (py::isinstance<py::int_>(object)) {
    try {
      return Value(object.cast<int64_t>());
    } catch (const py::cast_error&) {
      throw TypeError(what + ": " + py::repr(object).cast<std::string>() +
                      " does not fit in 64 bits");
    }
  }
  if (py::isinstance<py::float_>(object)) return Value(object.cast<double>());
  if (py::isinstance<py::str>(object)) return Value(object.cast<std::string>());
  if (py::isinstance<py::list>(object) || py::isinstance<py::tuple>(object)) {
    List list;
    size_t i = 0;
    // The position is added at each level, so a bad second item in the first list of `inputs` is
    // reported as inputs[0][1].
    for (const py::handle& item : object) {
      list.push_back(to_value(item, what + "[" + std::to_string(i++) + "]"));
    }
    return Value(std::move(list));
  }
  if (py::isinstance<py::dict>(object)) {
    ConfigMap map;
    for (const auto& [key, item] : object.cast<py::dict>()) {
      if (!py::isinstance<py::str>(key)) {
        throw TypeError(what + ": key " + py::repr(key).cast<std::string>() +
                        " is not a str");
      }
      const std::string name = key.cast<std::string>();
      map.set(name, to_value(item, what + "['" + name + "']"));
    }
    return Value(std::move(map));
  }
  // numpy arrays and scalars, as the lists and numbers they hold.
  if (py::hasattr(object, "tolist")) {
    // np.array([[1, 2]]) becomes [[1, 2]] and goes round again as a list; np.float32(0.5) becomes
    // the float 0.5.
    return to_value(object.attr("tolist")(), what);
  }
  throw TypeError(what + ": a " + type_name(object) +
                  " is not None, bool, int, float, str, list or dict");
}

std::string path_text(const py::handle& object, const std::string& what) {
  if (py::isinstance<py::str>(object)) return object.cast<std::string>();
  if (py::hasattr(object, "__fspath__")) {
    return py::str(py::module_::import("os").attr("fspath")(object))
        .cast<std::string>();
  }
  throw TypeError(what + ": expected str or a path, got " + type_name(object));
}

py::object to_python(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return py::none();
    case Value::Kind::kBool:
      return py::bool_(value.as_bool());
    case Value::Kind::kInt:
      return py::int_(value.as_int());
    case Value::Kind::kDouble:
      return py::float_(value.as_double());
    case Value::Kind::kText:
      return py::str(value.as_text());
    case Value::Kind::kList: {
      py::list list;
      for (const Value& item : value.as_list()) list.append(to_python(item));
      return list;
    }
    case Value::Kind::kMap: {
      py::dict dict;
      for (const auto& [key, item] : value.as_map()) {
        dict[py::str(key)] = to_python(item);
      }
      return dict;
    }
  }
  // Reached only by a kind the switch does not list.
  return py::none();
}

namespace {

// Dumps compact text and lets json.loads build the objects. Bytes that are not valid UTF-8 become
// the replacement character instead of making dump throw, and a NaN or infinite number is dumped
// as null, so Python sees None.
template <typename Json>
py::object loaded(const Json& json) {
  return py::module_::import("json").attr("loads")(
      json.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

py::object json_to_python(const nlohmann::ordered_json& json) {
  return loaded(json);
}

py::object json_to_python(const nlohmann::json& json) { return loaded(json); }

}  // namespace zorv::python
