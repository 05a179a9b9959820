// The DirectedFlagComplex type of the module.
#pragma once

#include <cstdint>

#include "arrays/python.hpp"

namespace tolva::arrays {

// A new reference to a new heap type; throws PythonError.
Ref create_complex_type(PyObject* module_name);

class BuiltComplex;

// A request's algorithm and face positions, checked against the complex object `self`, for
// the methods defined beside this file.
struct FaceRequest {
  const BuiltComplex* built;
  bool old_algorithm;
  std::uint64_t q, i, j;
};
// q_object: the request's q, at or above the complex's own (None or absent: the complex's).
FaceRequest face_request(PyObject* self, PyObject* algorithm, PyObject* i, PyObject* j, PyObject* q_object = nullptr);

}  // namespace tolva::arrays
