/*
 * Builds one report line and writes it to standard error with the raw write call, retrying partial
 * and interrupted writes, and panicking on any other failure.
 */
#include "tolva/q_near_graph.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/panic.hpp"

namespace tolva {

void report_pair_count(std::string_view where, std::string_view expression, std::uint64_t count) {
  std::string line;
  for (const std::string_view piece : {std::string_view("["), where, std::string_view("] "), expression,
                                       std::string_view(" = ")}) {
    line.append(piece);
  }
  line.append(std::to_string(count)).push_back('\n');
  std::size_t written = 0;
  // A write may take only part of the line, so the loop resumes after what was written; EINTR is
  // retried.
  while (written < line.size()) {
    const ssize_t result = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (result >= 0) {
      written += static_cast<std::size_t>(result);
    } else if (errno != EINTR) {
      // errno is copied before building the message, which may change it.
      const int error = errno;
      panic("failed printing to stderr: " + std::string(std::strerror(error)) + " (os error " +
            std::to_string(error) + ")");
    }
  }
}

}  // namespace tolva
