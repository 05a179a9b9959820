// Methods of DirectedFlagComplex written in Python (package tolva_dask): the type's method
// imports the Python function when called and hands it the complex and the arguments.
#pragma once

#include "arrays/python.hpp"

namespace tolva::arrays {

// write_q_near_graph(directory, algorithm, i, j, *, overwrite=False, progress=None)
PyObject* write_q_near_graph(PyObject* self, PyObject* positional, PyObject* keywords);

}  // namespace tolva::arrays
