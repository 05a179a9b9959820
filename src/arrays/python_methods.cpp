/*
 * Forwards write_q_near_graph to the Python function of that name in tolva_dask._parquet,
 * importing the module at each call and passing self before the given positional arguments.
 */
#include "arrays/python_methods.hpp"

#include "arrays/errors.hpp"

namespace tolva::arrays {
namespace {

// Calls module.function(self, *positional, **keywords).
PyObject* call_with_self(const char* module_name, const char* function_name, PyObject* self, PyObject* positional,
                         PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    const Ref module = Ref::checked(PyImport_ImportModule(module_name));
    const Ref function = Ref::checked(PyObject_GetAttrString(module.get(), function_name));
    const Ref head = Ref::checked(PyTuple_Pack(1, self));
    // The concatenation yields a tuple only when `positional` is a tuple; `keywords` may be null.
    const Ref arguments = Ref::checked(PySequence_Concat(head.get(), positional));
    return PyObject_Call(function.get(), arguments.get(), keywords);
  });
}

}  // namespace

PyObject* write_q_near_graph(PyObject* self, PyObject* positional, PyObject* keywords) {
  return call_with_self("tolva_dask._parquet", "write_q_near_graph", self, positional, keywords);
}

}  // namespace tolva::arrays
