// What went wrong reading a .flag file, as data: each module renders it in its own words
// (the list functions keep their fixed messages; the array module names file, line and text).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tolva {

enum class FlagFileProblem {
  PathHasNul,          // the path cannot be opened at all
  OpenFailed,          // error_number
  ReadFailed,          // error_number
  NotUtf8,             // line
  NoVertexLine,        // the text ends before line 2
  InvalidNumber,       // line, token
  NumberTooLarge,      // line, token: above 2^64 - 1
  VertexOutOfRange,    // line, token, vertex, vertex_count, is_target
  SelfLoop,            // line, vertex (only when the reader is asked to report them)
};

class FlagFileError : public std::exception {
 public:
  explicit FlagFileError(FlagFileProblem problem_) : problem(problem_) {}
  const char* what() const noexcept override { return "unreadable .flag file"; }

  FlagFileProblem problem;
  int error_number = 0;
  std::uint64_t line = 0;  // counted from 1
  std::string token;       // the offending text, as found
  std::uint64_t vertex = 0;
  std::uint64_t vertex_count = 0;
  bool is_target = false;  // VertexOutOfRange: the edge's second vertex
};

// The list functions' fixed message for the error ("File Parsing failed: ...").
std::string specified_message(const FlagFileError& error);

}  // namespace tolva
