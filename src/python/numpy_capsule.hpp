// NumPy's C API function table, taken at run time from numpy's _ARRAY_API capsule: no NumPy
// headers or libraries at build time. Each module picks the entries it calls.
#pragma once

#include "python/python.hpp"

namespace tolva::py {

// The table, or null with the interpreter's error set (ImportError when NumPy is missing).
// The capsule stays referenced for the life of the process so that the table stays valid.
void** numpy_api_table();

}  // namespace tolva::py
