#include "graph_io/flag_reader.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "base/flat_buffer.hpp"
#include "base/panic.hpp"
#include "base/task.hpp"

namespace tolva {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void fail(FlagFileProblem problem, int error_number = 0) {
  FlagFileError error(problem);
  error.error_number = error_number;
  throw error;
}

int open_for_reading(const std::string& path) {
  if (path.find('\0') != std::string::npos) fail(FlagFileProblem::PathHasNul);
  // Non-blocking, so that a FIFO without a writer cannot hold the open: reads wait in poll
  // instead, where a cancelled call can stop (wait_until_readable).
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(FlagFileProblem::OpenFailed, errno);
  return fd;
}

// Splits at '\n'; a final line feed ends no further line; one trailing '\r' is dropped.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : rest_(text) {}

  std::optional<std::string_view> next() {
    if (rest_.empty()) return std::nullopt;
    const auto end = rest_.find('\n');
    std::string_view line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
};

// Splits at single spaces and drops the empty pieces; a tab belongs to its token.
class TokenCursor {
 public:
  explicit TokenCursor(std::string_view line) : rest_(line) {}

  // Plain loops: tokens are a few bytes long, too short for a library search to pay off.
  std::optional<std::string_view> next() {
    const char* at = rest_.data();
    const char* const end = at + rest_.size();
    while (at != end && *at == ' ') ++at;
    if (at == end) return std::nullopt;
    const char* const start = at;
    while (at != end && *at != ' ') ++at;
    rest_ = std::string_view(at, static_cast<std::size_t>(end - at));
    return std::string_view(start, static_cast<std::size_t>(at - start));
  }

 private:
  std::string_view rest_;
};

std::uint64_t count_tokens(std::string_view line) {
  TokenCursor tokens(line);
  std::uint64_t count = 0;
  while (tokens.next()) ++count;
  return count;
}

// .flag text taken a batch of whole lines at a time: the vertex count from line 2 (one token
// per vertex), an edge "from to" from each line from line 4 on.
class FlagParser {
 public:
  explicit FlagParser(bool self_loops_are_errors) : self_loops_are_errors_(self_loops_are_errors) {}

  // Takes the lines of `text`, which ends where a line does or where the whole text does.
  // A cancelled call stops within one check's worth of lines.
  void take(std::string_view text) {
    constexpr std::uint64_t kLinesPerCheck = 1 << 16;
    std::uint64_t lines_to_check = kLinesPerCheck;
    LineCursor lines(text);
    while (const auto line = lines.next()) {
      if (--lines_to_check == 0) {
        throw_if_cancelled();
        lines_to_check = kLinesPerCheck;
      }
      take_line(*line);
    }
  }

  // The graph; fails when the text had no line 2.
  Graph finish() {
    if (!graph_) fail(FlagFileProblem::NoVertexLine);
    return std::move(*graph_);
  }

  std::uint64_t lines_taken() const noexcept { return lines_taken_; }

 private:
  void take_line(std::string_view line) {
    ++lines_taken_;
    if (lines_taken_ > 3) {
      TokenCursor tokens(line);
      const auto first = tokens.next();
      const auto second = tokens.next();
      if (!second) return;  // fewer than two tokens: not an edge line
      const std::uint64_t from = parse_vertex(*first);
      const std::uint64_t to = parse_vertex(*second);
      if (from == to && !self_loops_are_errors_) return;  // the list functions drop them unchecked
      // The second vertex first, as the graph's own bound check would.
      if (to >= graph_->vertex_count()) fail_out_of_range(*second, to, true);
      if (from >= graph_->vertex_count()) fail_out_of_range(*first, from, false);
      if (from == to) {
        FlagFileError error = located(FlagFileProblem::SelfLoop, *first);
        error.vertex = from;
        throw error;
      }
      graph_->add_edge(from, to);
    } else if (lines_taken_ == 2) {
      graph_.emplace(count_tokens(line));
    }  // lines 1 and 3: not inspected
  }

  FlagFileError located(FlagFileProblem problem, std::string_view token) const {
    FlagFileError error(problem);
    error.line = lines_taken_;
    error.token = token;
    return error;
  }

  std::uint64_t parse_vertex(std::string_view token) const {
    const ParsedUnsigned parsed = parse_unsigned_decimal(token);
    if (parsed.error) {
      throw located(*parsed.error == ParseIntErrorKind::InvalidDigit ? FlagFileProblem::InvalidNumber
                                                                      : FlagFileProblem::NumberTooLarge,
                    token);
    }
    return parsed.value;
  }

  [[noreturn]] void fail_out_of_range(std::string_view token, std::uint64_t vertex, bool is_target) const {
    FlagFileError error = located(FlagFileProblem::VertexOutOfRange, token);
    error.vertex = vertex;
    error.vertex_count = graph_->vertex_count();
    error.is_target = is_target;
    throw error;
  }

  bool self_loops_are_errors_;
  std::uint64_t lines_taken_ = 0;
  std::optional<Graph> graph_;
};

// The file's size where it is a regular file; 0 where unknown (pipes and the like).
std::uint64_t regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) return static_cast<std::uint64_t>(info.st_size);
  return 0;
}

// Whether reads of the file can wait for a writer (a FIFO, a socket, a terminal).
bool may_wait_for_data(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISCHR(info.st_mode));
}

// Waits until a read of `fd` would not block (data, end of file or an error), looking for a
// cancellation of the call several times a second: a writer that never writes is stopped
// like any long work.
void wait_until_readable(int fd) {
  constexpr int kCheckEveryMilliseconds = 50;
  pollfd wanted{fd, POLLIN, 0};
  for (;;) {
    throw_if_cancelled();
    const int ready = ::poll(&wanted, 1, kCheckEveryMilliseconds);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) fail(FlagFileProblem::ReadFailed, errno);
  }
}

// Reads the file through one buffer of `chunk_bytes` (grown only for a longer line) and calls
// `take` with its text in batches that end where a line does, the last with what follows the
// last line feed. Progress counts each byte read.
template <class Take>
void for_each_batch_of_lines(int fd, std::size_t chunk_bytes, Take&& take) {
  FlatBuffer<char> buffer;
  buffer.reserve(std::max<std::size_t>(1, chunk_bytes));
  std::size_t carried = 0;  // the start of a line not yet ended, moved to the buffer's front
  const bool may_wait = may_wait_for_data(fd);
  for (;;) {
    if (carried == buffer.capacity()) buffer.reserve(2 * carried);
    if (may_wait) wait_until_readable(fd);
    const ssize_t got = ::read(fd, buffer.data() + carried, buffer.capacity() - carried);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: the writer has gone quiet
      fail(FlagFileProblem::ReadFailed, errno);
    }
    throw_if_cancelled();
    advance_stage(static_cast<std::uint64_t>(got));
    const std::string_view text(buffer.data(), carried + static_cast<std::size_t>(got));
    const std::size_t last_feed = text.substr(carried).rfind('\n');  // the carried bytes hold none
    if (last_feed == std::string_view::npos) {
      carried = text.size();
      continue;
    }
    const std::size_t lines_end = carried + last_feed + 1;
    take(text.substr(0, lines_end));
    carried = text.size() - lines_end;
    std::memmove(buffer.data(), buffer.data() + lines_end, carried);
  }
  take(std::string_view(buffer.data(), carried));
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = 0;
  while (at < size) {
    // Edge lines are ASCII: pass eight bytes at a time while none has its top bit set.
    while (size - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + at, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += 8;
    }
    if (at == size) break;
    const unsigned char lead = bytes[at];
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return at;
    }
    if (size - at < length) return at;
    if (bytes[at + 1] < low || bytes[at + 1] > high) return at;
    for (std::size_t k = 2; k < length; ++k) {
      if ((bytes[at + k] & 0xC0) != 0x80) return at;
    }
    at += length;
  }
  return size;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

namespace {

std::uint64_t line_feeds(std::string_view text) {
  return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
}

FlagFileError not_utf8(std::uint64_t lines_before, std::string_view text) {
  FlagFileError error(FlagFileProblem::NotUtf8);
  error.line = lines_before + line_feeds(text.substr(0, valid_utf8_prefix(text))) + 1;
  return error;
}

// Turns the reader's failure into the list functions' panic.
template <class Read>
Graph with_specified_messages(Read&& read) {
  try {
    return read();
  } catch (const FlagFileError& error) {
    panic(specified_message(error));
  }
}

}  // namespace

Graph parse_flag_graph(std::string_view text, bool self_loops_are_errors) {
  if (!is_valid_utf8(text)) throw not_utf8(0, text);
  FlagParser parser(self_loops_are_errors);
  parser.take(text);
  return parser.finish();
}

// The text is parsed as it is read, so it is never held whole (nor its pages touched twice).
// Failures keep the order of reading it all, then checking that it is UTF-8, then parsing:
// a read that fails ends the call at once, and text that is not UTF-8 anywhere fails as
// such, so a line that does not parse fails only once the rest has been read and checked.
// UTF-8 is checked batch by batch: a line feed never lies within a valid multi-byte
// character, so batches cut after one are valid exactly when the whole text is.
Graph read_flag_graph(const std::string& path, const FlagReadOptions& options) {
  const FileDescriptor file(open_for_reading(path));
  begin_stage(Stage::Reading, regular_file_size(file.get()));
  FlagParser parser(options.self_loops_are_errors);
  std::exception_ptr parse_failure;
  std::string parse_failure_reports;
  std::optional<FlagFileError> encoding_failure;
  std::uint64_t lines_after_failure = 0;  // the parser's count stops at its failure
  for_each_batch_of_lines(file.get(), options.chunk_bytes, [&](std::string_view lines) {
    if (encoding_failure) return;
    const std::uint64_t lines_before = parser.lines_taken() + lines_after_failure;
    if (!is_valid_utf8(lines)) {
      encoding_failure = not_utf8(lines_before, lines);
      return;
    }
    if (parse_failure) {
      lines_after_failure += line_feeds(lines);
      return;
    }
    const PanicReportsKept kept(parse_failure_reports);
    try {
      parser.take(lines);
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      parse_failure = std::current_exception();
      lines_after_failure = lines_before + line_feeds(lines) - parser.lines_taken();
    }
  });
  if (encoding_failure) throw *encoding_failure;
  if (parse_failure) {
    write_panic_reports(parse_failure_reports);
    std::rethrow_exception(parse_failure);
  }
  return parser.finish();
}

Graph parse_flag_text(std::string_view text) {
  return with_specified_messages([&] { return parse_flag_graph(text, false); });
}

Graph read_flag_file(const std::string& path, std::size_t chunk_bytes) {
  return with_specified_messages([&] { return read_flag_graph(path, FlagReadOptions{false, chunk_bytes}); });
}

Graph read_flag_file(const std::string& path) { return read_flag_file(path, kFlagReadChunkBytes); }

}  // namespace tolva
