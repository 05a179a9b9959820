// Reader of .flag text files: vertex count from line 2 (one token per vertex), one edge
// "from to" per line from line 4 on. Lines 1 and 3 are not inspected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal.hpp"
#include "graph/graph.hpp"
#include "graph_io/flag_file_error.hpp"

namespace tolva {

// The list functions' reader: a failure panics with their fixed messages, and self-loops
// are dropped.
Graph read_flag_file(const std::string& path);

// The same, reading `chunk_bytes` at a time (tests put line ends and characters at the
// chunks' edges with small ones).
constexpr std::size_t kFlagReadChunkBytes = std::size_t{1} << 20;
Graph read_flag_file(const std::string& path, std::size_t chunk_bytes);

// The same, on text already in memory (the file's contents).
Graph parse_flag_text(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The reader of structured failures: throws FlagFileError (file errors, and parse errors with
// their line and text); a self-loop is one of them where asked for. Progress of the Reading
// stage counts the bytes read, of the file's size where it is a regular file.
struct FlagReadOptions {
  bool self_loops_are_errors = false;
  std::size_t chunk_bytes = kFlagReadChunkBytes;
};
Graph read_flag_graph(const std::string& path, const FlagReadOptions& options);
Graph parse_flag_graph(std::string_view text, bool self_loops_are_errors);

}  // namespace tolva
