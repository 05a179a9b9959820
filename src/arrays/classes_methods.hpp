// DirectedFlagComplex.q_components and .q_classes, and the QClasses type of their results.
#pragma once

#include "arrays/python.hpp"

namespace tolva::arrays {

PyObject* q_components_method(PyObject* self, PyObject* positional, PyObject* keywords);
PyObject* q_classes_method(PyObject* self, PyObject* positional, PyObject* keywords);
extern const char* const kQComponentsDoc;
extern const char* const kQClassesDoc;

// A new reference to the QClasses type, kept for q_classes; throws PythonError.
Ref create_qclasses_type(PyObject* module_name);

}  // namespace tolva::arrays
