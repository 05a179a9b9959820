#include "python/numpy_capsule.hpp"

namespace tolva::py {
namespace {

// NumPy 2 keeps its core in numpy._core; numpy.core is a deprecated alias there.
Ref import_multiarray() {
  Ref module(PyImport_ImportModule("numpy._core.multiarray"));
  if (module || !PyErr_ExceptionMatches(PyExc_ImportError)) return module;
  PyErr_Clear();
  return Ref(PyImport_ImportModule("numpy.core.multiarray"));
}

}  // namespace

void** numpy_api_table() {
  const Ref module = import_multiarray();
  if (!module) return nullptr;
  PyObject* capsule = PyObject_GetAttrString(module.get(), "_ARRAY_API");
  if (capsule == nullptr) return nullptr;
  const char* name = PyCapsule_GetName(capsule);
  if (name == nullptr && PyErr_Occurred()) {
    Py_DECREF(capsule);
    return nullptr;
  }
  auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule, name));
  if (table == nullptr) Py_DECREF(capsule);
  return table;  // on success the capsule's reference is kept on purpose
}

}  // namespace tolva::py
