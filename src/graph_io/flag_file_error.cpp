/*
 * Turns a structured FlagFileError into the fixed text the list functions panic with, picking the
 * wording by problem kind and appending the OS error text where errno was recorded.
 */
#include "graph_io/flag_file_error.hpp"

#include "base/io_error.hpp"

namespace tolva {

std::string specified_message(const FlagFileError& error) {
  const std::string open_failed = "could not find .flag input file: ";
  const std::string parse_failed = "File Parsing failed";
  switch (error.problem) {
    case FlagFileProblem::PathHasNul:
      return open_failed + render_plain_error("InvalidInput", "file name contained an unexpected NUL byte");
    // Only open and read failures carry error_number; PathHasNul has none, so it gets its own
    // fixed text instead.
    case FlagFileProblem::OpenFailed: return open_failed + render_os_error(error.error_number);
    case FlagFileProblem::ReadFailed: return parse_failed + ": " + render_os_error(error.error_number);
    case FlagFileProblem::NotUtf8:
      return parse_failed + ": " + render_plain_error("InvalidData", "stream did not contain valid UTF-8");
    case FlagFileProblem::NoVertexLine: return parse_failed;
    // The stored token and line are not shown; both number failures print only the parse kind.
    case FlagFileProblem::InvalidNumber: return parse_failed + ": ParseIntError { kind: InvalidDigit }";
    case FlagFileProblem::NumberTooLarge: return parse_failed + ": ParseIntError { kind: PosOverflow }";
    case FlagFileProblem::VertexOutOfRange:
      // The graph's bound check tests the reverse edge, so the names come out swapped.
      return std::string(error.is_target ? "from" : "to") + " out of bounds: " + std::to_string(error.vertex) +
             " >= " + std::to_string(error.vertex_count);
    case FlagFileProblem::SelfLoop: return "self-loop at vertex " + std::to_string(error.vertex);
  }
  // Reached only when problem holds a value outside the enumerators.
  return parse_failed;
}

}  // namespace tolva
