/*
 * Loads NumPy's array API once per process from the capsule table into a three-entry NumpyApi, and
 * panics with a rendering of the pending Python error when the table cannot be had. The two
 * helpers turn that fetched exception into text without letting a second failure escape. Calls
 * must hold the interpreter lock.
 */
#include "lib/numpy_api.hpp"

#include <optional>
#include <string>

#include "base/panic.hpp"
#include "python/numpy_capsule.hpp"

namespace tolva::py {
namespace {

// Gives the repr as UTF-8, or "<unprintable>" when repr or encoding fails; that error is cleared
// so it cannot replace the one being rendered.
std::string repr_or_none(PyObject* object) {
  if (object == nullptr) return "None";
  const Ref text(PyObject_Repr(object));
  if (!text) {
    PyErr_Clear();
    return "<unprintable>";
  }
  try {
    return utf8_of(text.get());
  } catch (const PythonError&) {
    PyErr_Clear();
    return "<unprintable>";
  }
}

// PyErr { type: <class 'ModuleNotFoundError'>, value: ModuleNotFoundError(...), traceback: None }
std::string take_error_rendering() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily set value into an exception instance, so the value shows as in the
  // example above.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Owns the fetched references so they are released after rendering; the error is consumed, not
  // restored.
  const Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  return "PyErr { type: " + repr_or_none(type) + ", value: " + repr_or_none(value) +
         ", traceback: " + repr_or_none(traceback) + " }";
}

std::optional<NumpyApi> load() {
  void** table = numpy_api_table();
  // Null leaves the interpreter's error set for take_error_rendering to read.
  if (table == nullptr) return std::nullopt;
  return NumpyApi{static_cast<PyTypeObject*>(table[2]),
                  reinterpret_cast<PyObject* (*)(int)>(table[45]),
                  reinterpret_cast<unsigned char (*)(PyObject*, PyObject*)>(table[182])};
}

}  // namespace

const NumpyApi& numpy_api() {
  static std::optional<NumpyApi> api;  // guarded by the interpreter lock
  if (!api) {
    api = load();
    if (!api) panic("Failed to access NumPy array API capsule: " + take_error_rendering());
  }
  return *api;
}

}  // namespace tolva::py
