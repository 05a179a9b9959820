// What the q-near algorithms share beyond their tables: how finely their work is cut for the
// workers, and the report line of the list functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "parallel/worker_pool.hpp"

namespace tolva {

// A piece's buffer is reserved for at most this many pairs (its attempts bound them); beyond
// it, it grows as it fills.
inline constexpr std::uint64_t kMaxReservedPerPiece = std::uint64_t{1} << 23;
// Pieces of a large part attempt at least this many pairs.
inline constexpr std::uint64_t kLargePiecePairs = std::uint64_t{1} << 18;

// Pairs per piece for a part of `total` attempted pairs cut for the workers: a few pieces per
// worker, at most `largest` pairs each, and pieces of fewer than kLargePiecePairs pairs only
// when the part is small (each piece's buffer is a chunk of the result).
inline std::uint64_t pairs_per_piece(std::uint64_t total, std::uint64_t largest) {
  constexpr std::uint64_t kPiecesPerWorker = 8, kSmallPart = 4 * kLargePiecePairs, kFewest = std::uint64_t{1} << 12;
  const std::uint64_t fewest = total >= kSmallPart ? kLargePiecePairs : kFewest;
  return std::max<std::uint64_t>(1, std::min(largest, std::max(fewest, total / (kPiecesPerWorker * parallel::worker_count()))));
}

// How finely an algorithm cuts its work for the workers: keys per group whose attempted pairs
// are counted together (at most; fewer where the keys are few), attempted pairs per piece (a
// few milliseconds of work), the units from which a position table is built by buckets on all
// workers (a smaller one, whose counters stay in cache, is built directly on one thread, beside
// the call's other small tables), and the attempted pairs up to which a part in one block is
// made in chunks and copied there (a larger one is counted first, then written in place).
// Results never depend on them.
struct ProductCuts {
  std::uint64_t keys_per_group = 4096;
  std::uint64_t attempts_per_piece = std::uint64_t{1} << 20;
  std::uint64_t parallel_table_from = std::uint64_t{1} << 20;
  std::uint64_t copied_part_pairs = std::uint64_t{1} << 21;
};

// Writes one report line ("[<where>] <expression> = <count>") to the standard error stream;
// panics with "failed printing to stderr: ..." when it cannot be written.
void report_pair_count(std::string_view where, std::string_view expression, std::uint64_t count);

}  // namespace tolva
