/*
 * Cuts a request's attempted pairs into consecutive parts of nearly equal attempts, cuts each part
 * into pieces for the workers, and joins made chunks into one block. part_units maps a Shard to
 * its groups and face pairs, part_pieces cuts those into runs of about pairs_per_piece attempts,
 * product pieces before face-pair pieces, and joined copies chunks in stream order. Products of
 * totals are taken in 128 bits so they cannot overflow.
 */
#include "tolva/shards.hpp"

#include "base/memory_guard.hpp"

namespace tolva {
namespace {

__extension__ using Wide = unsigned __int128;

// The first attempt of part `index` of `count` when `total` attempts are cut into nearly equal
// runs: ceil(index * total / count), without overflow.
std::uint64_t part_start(std::uint64_t total, Shard shard) {
  // Example: total 10, count 3 gives starts ceil(0) = 0, ceil(10/3) = 4 and ceil(20/3) = 7.
  const Wide scaled = static_cast<Wide>(total) * shard.index;
  return static_cast<std::uint64_t>((scaled + shard.count - 1) / shard.count);
}

}  // namespace

std::uint64_t binomial(std::uint64_t n, std::uint64_t r) noexcept {
  if (r > n) return 0;
  // C(n, r) equals C(n, n - r), so the smaller of the two needs fewer steps.
  r = std::min(r, n - r);
  std::uint64_t value = 1;
  for (std::uint64_t k = 1; k <= r; ++k) {
    // value * (n - r + k) / k stays exact: it is C(n - r + k, k).
    const Wide next = static_cast<Wide>(value) * (n - r + k) / k;
    // A value beyond 64 bits saturates to the largest one.
    if (next > ~std::uint64_t{0}) return ~std::uint64_t{0};
    value = static_cast<std::uint64_t>(next);
  }
  return value;
}

PartUnits part_units(const StreamUnits& units, Shard shard) {
  const std::uint64_t total = units.attempts();
  const std::uint64_t begin = part_start(total, shard);
  const bool last = shard.index + 1 == shard.count;
  // The last part's end is the largest value, so it takes every unit through the stream's end,
  // even where saturated starts reach it.
  const std::uint64_t end = last ? ~std::uint64_t{0} : part_start(total, {shard.index + 1, shard.count});
  // A unit starting at attempt s belongs to the part with begin <= s < end; the first part also
  // takes the units that attempt nothing at the start.
  PartUnits part;
  const std::uint64_t groups = units.group_attempts.size();
  std::uint64_t start = 0;  // of group g
  part.first_group = part.last_group = groups;
  for (std::uint64_t g = 0; g < groups; ++g) {
    // The first group starting at or after begin opens the part; before the end check, so a group
    // starting at both bounds gives an empty part.
    if (start >= begin && part.first_group == groups) part.first_group = g;
    if (!last && start >= end) {
      part.last_group = g;
      break;
    }
    start = saturating_add(start, units.group_attempts[g]);
  }
  // Keeps [first_group, last_group) a valid, possibly empty range.
  if (part.first_group > part.last_group) part.first_group = part.last_group;
  // Face pair e starts at product_attempts + e.
  const auto face_pair_from = [&](std::uint64_t attempt) {
    // Example: product_attempts 100 and face_pairs 5 map attempt 50 to 0, 103 to 3 and 200 to 5.
    if (attempt <= units.product_attempts) return std::uint64_t{0};
    return std::min(units.face_pairs, attempt - units.product_attempts);
  };
  part.first_face_pair = face_pair_from(begin);
  part.last_face_pair = last ? units.face_pairs : face_pair_from(end);
  return part;
}

std::vector<PartPiece> part_pieces(const StreamUnits& units, Shard shard, const ProductCuts& cuts) {
  const PartUnits part = part_units(units, shard);
  std::uint64_t part_attempts = part.last_face_pair - part.first_face_pair;
  for (std::uint64_t g = part.first_group; g < part.last_group; ++g) {
    part_attempts = saturating_add(part_attempts, units.group_attempts[g]);
  }
  const std::uint64_t per_piece = pairs_per_piece(part_attempts, cuts.attempts_per_piece);
  std::vector<PartPiece> pieces;
  std::uint64_t open = 0, open_from = part.first_group;
  for (std::uint64_t g = part.first_group; g < part.last_group; ++g) {
    open = saturating_add(open, units.group_attempts[g]);
    // A run closes once its attempts reach per_piece, or at the part's last group, so a product
    // piece covers whole groups and its bounds are keys from group_bounds.
    if (open >= per_piece || g + 1 == part.last_group) {
      pieces.push_back({true, units.group_bounds[open_from], units.group_bounds[g + 1], open});
      open = 0;
      open_from = g + 1;
    }
  }
  for (std::uint64_t first = part.first_face_pair; first < part.last_face_pair; first += per_piece) {
    const std::uint64_t last = std::min(part.last_face_pair, first + per_piece);
    pieces.push_back({false, first, last, last - first});
  }
  return pieces;
}

FlatBuffer<PackedPair> joined(PairChunks&& chunks, PairLayout layout) {
  std::vector<std::uint64_t> starts(chunks.chunks.size() + 1, 0);
  // Prefix sums give each chunk its offset, so chunks copy concurrently into disjoint ranges that
  // keep stream order.
  for (std::size_t at = 0; at < chunks.chunks.size(); ++at) starts[at + 1] = starts[at] + chunks.chunks[at].size();
  FlatBuffer<PackedPair> pairs;
  PackedPair* const out = pairs.extend(starts.back());
  parallel::run_pieces(chunks.chunks.size(), [&](std::uint64_t at) {
    PackedPair* next = out + starts[at];
    for (const PackedPair pair : chunks.chunks[at]) *next++ = laid_out(pair, layout);
  });
  // Releases the chunks' memory once copied.
  chunks = PairChunks();
  return pairs;
}

void ensure_whole_result_fits(const PreparedPairs& prepared, std::uint64_t bytes_per_pair) {
  // Attempted pairs bound the result, so pairs are counted only when that bound might not fit.
  if (pairs_fit(prepared.attempted_pairs(), bytes_per_pair)) return;
  ensure_pairs_fit(prepared.count_pairs(), bytes_per_pair, "pairs in the result");
}

}  // namespace tolva
