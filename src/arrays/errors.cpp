/*
 * Turns C++ exceptions that escape native work into Python exceptions. raise_current_exception
 * rethrows the exception being handled and picks the Python type by C++ type; a PythonError means
 * the Python exception is already set, so it adds nothing. FlagFileFailure becomes an
 * errno-specific OSError or a ValueError naming file, line and text. classify_input_failures wraps
 * graph building so that a Panic there surfaces as InvalidInput, and therefore as ValueError
 * rather than RuntimeError.
 */
#include "arrays/errors.hpp"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "base/panic.hpp"
#include "base/task.hpp"

namespace tolva::arrays {
namespace {

void raise_flag_file_failure(const FlagFileFailure& failure) {
  const FlagFileError& error = failure.error;
  // The path is decoded with the file-system encoding, so bytes that are not valid text still
  // round-trip into the message and into OSError.filename.
  const Ref path(PyUnicode_DecodeFSDefaultAndSize(failure.path.data(), static_cast<Py_ssize_t>(failure.path.size())));
  // When decoding fails, the decoder's own exception is left set and becomes the raised one.
  if (!path) return;
  if (error.problem == FlagFileProblem::OpenFailed || error.problem == FlagFileProblem::ReadFailed) {
    // OSError(errno, text, path) is the subclass for the number, with e.filename set.
    const Ref text(PyUnicode_DecodeLocale(std::strerror(error.error_number), "surrogateescape"));
    if (!text) return;
    // OSError called with (errno, text, path) builds an instance of the errno's subclass, for
    // example FileNotFoundError for ENOENT.
    const Ref raised(PyObject_CallFunction(PyExc_OSError, "iOO", error.error_number, text.get(), path.get()));
    // The type of the instance, not PyExc_OSError, is raised, so the subclass is kept.
    if (raised) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get());
    return;
  }
  // Long tokens are cut: the message names the text, it does not reproduce a whole line.
  constexpr std::size_t kShownTokenBytes = 40;
  // A 50-byte token is shown as its first 40 bytes plus "...", 43 bytes in all.
  const std::string shown = error.token.size() > kShownTokenBytes ? error.token.substr(0, kShownTokenBytes) + "..." : error.token;
  // The cut can split a UTF-8 sequence; "replace" turns the broken tail into U+FFFD instead of
  // failing.
  const Ref token(PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "replace"));
  if (!token) return;
  const auto line = static_cast<unsigned long long>(error.line);
  PyObject* message = nullptr;
  switch (error.problem) {
    // %R shows the path's repr here, so the embedded null byte is visible in the message.
    case FlagFileProblem::PathHasNul: message = PyUnicode_FromFormat("%R: embedded null byte in the path", path.get()); break;
    case FlagFileProblem::NotUtf8: message = PyUnicode_FromFormat("%U, line %llu: the text is not UTF-8", path.get(), line); break;
    case FlagFileProblem::NoVertexLine:
      message = PyUnicode_FromFormat("%U: the file ends before line 2, which has one token per vertex", path.get());
      break;
    case FlagFileProblem::InvalidNumber:
      message = PyUnicode_FromFormat("%U, line %llu: %R is not a vertex number", path.get(), line, token.get());
      break;
    case FlagFileProblem::NumberTooLarge:
      message = PyUnicode_FromFormat("%U, line %llu: %R is too large for a vertex number", path.get(), line, token.get());
      break;
    case FlagFileProblem::VertexOutOfRange:
      message = PyUnicode_FromFormat("%U, line %llu: vertex %R is out of range for a graph of %llu vertices", path.get(), line,
                                     token.get(), static_cast<unsigned long long>(error.vertex_count));
      break;
    case FlagFileProblem::SelfLoop:
      message = PyUnicode_FromFormat("%U, line %llu: self-loop at vertex %llu", path.get(), line,
                                     static_cast<unsigned long long>(error.vertex));
      break;
    case FlagFileProblem::OpenFailed:
    case FlagFileProblem::ReadFailed: break;
  }
  // When formatting failed, message is null and PyUnicode_FromFormat has already set an exception.
  const Ref owned(message);
  if (owned) PyErr_SetObject(PyExc_ValueError, owned.get());
}

void raise_memory_error(const char* message) {
  // Only the standard default message uses PyErr_NoMemory; any other text is kept as the
  // MemoryError's message.
  if (std::string_view(message) == "std::bad_alloc") {
    PyErr_NoMemory();
  } else {
    PyErr_SetString(PyExc_MemoryError, message);
  }
}

}  // namespace

void classify_input_failures(const std::function<void()>& work) {
  try {
    work();
  } catch (const Panic& failure) {
    // The Panic's message is kept, and the new type routes it to ValueError in
    // raise_current_exception.
    throw InvalidInput(failure.message());
  }
}

void raise_current_exception() noexcept {
  try {
    // Must be called inside a catch handler: with no active exception, a bare rethrow calls
    // std::terminate.
    throw;
  } catch (const PythonError&) {
  } catch (const FlagFileFailure& failure) {
    raise_flag_file_failure(failure);
  } catch (const InvalidInput& failure) {
    PyErr_SetString(PyExc_ValueError, failure.what());
  } catch (const std::bad_alloc& failure) {
    raise_memory_error(failure.what());
  } catch (const std::length_error&) {
    // A size request beyond a container's maximum is reported like a failed allocation.
    PyErr_NoMemory();
  } catch (const Panic& failure) {
    // Positions beyond what a pair can hold: the work is too large, like a failed allocation.
    if (failure.message() == "capacity overflow") {
      raise_memory_error("capacity overflow: more simplices or vertices than 32-bit numbers can hold");
    } else {
      PyErr_SetString(PyExc_RuntimeError, failure.what());
    }
  } catch (const std::exception& failure) {
    PyErr_SetString(PyExc_RuntimeError, failure.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "native code failed with an unknown exception");
  }
}

}  // namespace tolva::arrays
