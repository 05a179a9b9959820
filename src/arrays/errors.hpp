// The failures of this module and the one place where C++ failures become Python
// exceptions: ordinary exception types, never a panic type, and nothing on standard error.
#pragma once

#include <cxxabi.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "arrays/python.hpp"
#include "graph_io/flag_file_error.hpp"

namespace tolva::arrays {

// Input the call cannot use (raised as ValueError).
class InvalidInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A .flag file that could not be read as a graph: the reader's findings and the path, which
// become an OSError (file errors) or a ValueError naming file, line and text.
class FlagFileFailure : public std::runtime_error {
 public:
  FlagFileFailure(FlagFileError error_, std::string path_)
      : std::runtime_error(error_.what()), error(std::move(error_)), path(std::move(path_)) {}
  FlagFileError error;
  std::string path;  // file-system bytes
};

// Runs `work` (which builds the graph) and turns the graph's own failures into InvalidInput.
void classify_input_failures(const std::function<void()>& work);

// Sets the Python exception for the exception being handled.
void raise_current_exception() noexcept;

// Not noexcept: a daemon thread that the interpreter ends at exit, while it waits for native
// work, is unwound by the C library (abi::__forced_unwind), which must pass through; the
// native work is cancelled and joined on the way (native_call.hpp).
template <class Body>
PyObject* boundary(Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

}  // namespace tolva::arrays
