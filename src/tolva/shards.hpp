// A request's pairs made in parts that are exact on their own. Both algorithms make their
// pairs as a stream of groups (one per q-simplex key) and then the face pairs; a pair repeated
// in the stream keeps its first place. Where a pair first occurs follows from the faces of its
// two simplices alone, so every pair is made only there and needs no check against the pairs
// made before it: the stream cut at any group boundary, or anywhere among the face pairs,
// gives parts whose pairs, concatenated in order, are the whole result. A part holds only its
// own pairs and a fixed block of work in flight.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/flat_buffer.hpp"
#include "base/memory_guard.hpp"
#include "base/position.hpp"
#include "base/task.hpp"
#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"
#include "parallel/worker_pool.hpp"
#include "tolva/face_walk.hpp"
#include "tolva/q_near_graph.hpp"

namespace tolva {

// Part `index` of `count` consecutive parts of a request's pairs.
struct Shard {
  std::uint64_t index = 0;
  std::uint64_t count = 1;
};

// How the pairs of a part are laid out in its block: packed (source << 32 | target), or as two
// 32-bit positions in memory order, source first, as an (n, 2) array of uint32 reads them.
enum class PairLayout { Packed, SourceFirst };

inline PackedPair laid_out(PackedPair packed, PairLayout layout) noexcept {
  return layout == PairLayout::Packed ? packed : std::rotr(packed, static_cast<int>(kPositionBits));
}

// A request's whole result, packed, in the chunks it was made in (stream order): each pair is
// written once, where it stays.
struct PairChunks {
  std::vector<FlatBuffer<PackedPair>> chunks;
  std::uint64_t size = 0;  // pairs in all chunks
};

// The chunks' pairs in one block, in the given layout, copied on the workers; the chunks are
// released.
FlatBuffer<PackedPair> joined(PairChunks&& chunks, PairLayout layout);

// A request's tables, built once for all its parts: a part needs them and nothing of the
// other parts. Read-only once made; any number of parts may be made from it at once.
class PreparedPairs {
 public:
  virtual ~PreparedPairs() = default;
  // The pairs the request attempts (products and face pairs): a bound of its result's length,
  // known before any pair is made.
  virtual std::uint64_t attempted_pairs() const noexcept = 0;
  // One of consecutive parts of the request's result in one block; the parts in order are the
  // whole result, order included. Writes no report line.
  virtual FlatBuffer<PackedPair> part(Shard shard, PairLayout layout = PairLayout::Packed) const = 0;
  // The whole result, in the chunks it was made in.
  virtual PairChunks whole() const = 0;
  // The length of the whole result, counted by making its pairs without keeping them.
  virtual std::uint64_t count_pairs() const = 0;
};

// A request of a complex with fewer than two lists: no pairs.
class NoPairs final : public PreparedPairs {
 public:
  std::uint64_t attempted_pairs() const noexcept override { return 0; }
  FlatBuffer<PackedPair> part(Shard, PairLayout) const override { return {}; }
  PairChunks whole() const override { return {}; }
  std::uint64_t count_pairs() const override { return 0; }
};

// A request's tables of type Prepared, made from (q, i, j, complex, index, walk, cuts): none
// for a complex of fewer than two lists, a removal-index panic for a face place beyond a
// (q+1)-simplex, as the list functions give.
template <class Prepared>
std::unique_ptr<const PreparedPairs> prepare(std::uint64_t q, std::uint64_t i, std::uint64_t j,
                                             const DirectedFlagComplex& complex, const SimplexIndex& index,
                                             const FaceWalk& walk, const ProductCuts& cuts) {
  if (complex.lists.size() < 2) return std::make_unique<NoPairs>();
  check_face_places(i, j, q + 2);
  return std::make_unique<Prepared>(q, i, j, complex, index, walk, cuts);
}

// Whether two ascending rows of positions share one below `bound`: a merge that stops at the
// first position reaching the bound (at once when either row starts there).
inline bool share_below(std::span<const Position> a, std::span<const Position> b, std::uint64_t bound) noexcept {
  const Position *x = a.data(), *x_end = x + a.size(), *y = b.data(), *y_end = y + b.size();
  while (x != x_end && y != y_end && *x < bound && *y < bound) {
    if (*x == *y) return true;
    if (*x < *y) {
      ++x;
    } else {
      ++y;
    }
  }
  return false;
}
inline bool share_any(std::span<const Position> a, std::span<const Position> b) noexcept {
  return share_below(a, b, ~std::uint64_t{0});
}

// n choose r, saturating (face counts of one simplex: small).
std::uint64_t binomial(std::uint64_t n, std::uint64_t r) noexcept;

// The places of a (q+1)-vertex face of an n-vertex simplex, in the walk's order of such faces
// (lexicographic by the kept places): calls visit(face number, kept places).
template <class Visit>
void for_each_q_face_places(std::uint64_t n, std::uint64_t size, Visit&& visit) {
  std::vector<std::uint64_t> places(size);
  for (std::uint64_t k = 0; k < size; ++k) places[k] = k;
  for (std::uint64_t face = 0;; ++face) {
    visit(face, std::span<const std::uint64_t>(places));
    std::uint64_t k = size;
    while (k > 0 && places[k - 1] == n - size + k - 1) --k;
    if (k == 0) return;
    ++places[k - 1];
    for (std::uint64_t m = k; m < size; ++m) places[m] = places[m - 1] + 1;
  }
}

// Per simplex of lists first_list .. last_list: some of its q-faces (faces of q + 1 vertices,
// read from the walk), ascending by position. Which ones depends only on the simplex's list:
// pick(list) gives their numbers among the q-faces in walk order. A q-simplex's row (list 0)
// is its own position. Rows of up to kShortRow faces (those of the many simplices of the low
// dimensions) are not kept but sorted from the walk when asked for, into the caller's room.
class SortedFaceRows {
 public:
  static constexpr std::uint64_t kShortRow = 16;

  SortedFaceRows() = default;
  template <class Pick>
  SortedFaceRows(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                 std::size_t first_list, std::size_t last_list, Pick&& pick);

  // The row of a simplex of the lists, by position; a short one is written to `room` (kShortRow
  // positions), which it lives in.
  std::span<const Position> row(std::uint64_t position, Position* room) const noexcept {
    std::size_t list = lists_.size() - 1;
    while (position < lists_[list].first_position) --list;
    const List& rows = lists_[list];
    const std::uint64_t place = position - rows.first_position;
    if (rows.kept) return {rows_.data() + rows.offset + place * rows.stride, rows.stride};
    if (rows.walk_row == nullptr) {  // list 0
      room[0] = static_cast<Position>(position);
      return {room, 1};
    }
    const Position* const faces = rows.walk_row + place * rows.walk_stride;
    for (std::uint64_t at = 0; at < rows.stride; ++at) room[at] = faces[rows.picked[at]];
    std::sort(room, room + rows.stride);
    return {room, rows.stride};
  }

 private:
  struct List {
    std::uint64_t first_position, offset, stride;
    bool kept;
    const Position* walk_row;  // the walk's row of the list's first simplex; null for list 0
    std::uint64_t walk_stride;
    std::vector<std::uint32_t> picked;
  };
  std::vector<List> lists_;  // first_list .. last_list
  FlatBuffer<Position> rows_;
};

// The position of a simplex's face without the vertex at `place` (below its vertex count), read
// from its walk row: the faces one vertex short close the row, the one without the last vertex
// first.
inline Position face_without(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                             std::uint64_t position, std::uint64_t place) noexcept {
  std::size_t list = complex.lists.size() - 1;
  while (position < index.first_position(list)) --list;
  const std::uint64_t faces = walk.faces_per_simplex[list];
  return walk.face_positions[walk.list_offsets[list] + (position - index.first_position(list)) * faces + faces - 1 - place];
}

// A request's stream cut into units: groups of product keys with the pairs each attempts, then
// the face pairs, one unit each.
struct StreamUnits {
  std::vector<std::uint64_t> group_bounds{0};  // group g covers keys [bounds[g], bounds[g + 1])
  std::vector<std::uint64_t> group_attempts;
  std::uint64_t product_attempts = 0;  // saturating
  std::uint64_t face_pairs = 0;
  std::uint64_t attempts() const noexcept { return saturating_add(product_attempts, face_pairs); }
};

// Groups of keys of [0, range) with attempts(first, last): at most cuts.keys_per_group keys, and
// fine enough (tens of thousands of groups) that a part of a large request is balanced to
// within a small share of its attempts although one key's attempts can be many.
template <class Attempts>
StreamUnits stream_units(std::uint64_t range, std::uint64_t face_pairs, const ProductCuts& cuts,
                         Attempts&& attempts) {
  constexpr std::uint64_t kMinGroups = std::uint64_t{1} << 16;
  const std::uint64_t keys_per_group =
      std::clamp<std::uint64_t>(range / kMinGroups, 1, std::max<std::uint64_t>(1, cuts.keys_per_group));
  const std::uint64_t groups = (range + keys_per_group - 1) / keys_per_group;
  StreamUnits units;
  units.group_attempts.assign(groups, 0);
  const std::uint64_t blocks = std::min(groups, parallel::kBlocksPerWorker * parallel::worker_count());
  parallel::run_pieces(blocks, [&](std::uint64_t block) {
    const auto [first, last] = parallel::block_range(0, groups, blocks, block);
    for (std::uint64_t g = first; g < last; ++g) {
      units.group_attempts[g] = attempts(g * keys_per_group, std::min(range, (g + 1) * keys_per_group));
    }
  });
  for (std::uint64_t g = 0; g < groups; ++g) {
    units.group_bounds.push_back(std::min(range, (g + 1) * keys_per_group));
    units.product_attempts = saturating_add(units.product_attempts, units.group_attempts[g]);
  }
  units.face_pairs = face_pairs;
  return units;
}

// The units of one part: groups [first_group, last_group) and face pairs [first_face_pair,
// last_face_pair) in walk order. A unit belongs to the part that holds the attempt it starts
// at when the stream's attempts are cut into `count` nearly equal runs, so parts are
// consecutive and balanced by attempted pairs, known before any pair is made.
struct PartUnits {
  std::uint64_t first_group = 0, last_group = 0;
  std::uint64_t first_face_pair = 0, last_face_pair = 0;
};
PartUnits part_units(const StreamUnits& units, Shard shard);

// A part's work cut for the workers: runs of groups of about cuts.attempts_per_piece attempts,
// then runs of that many face pairs.
struct PartPiece {
  bool products;
  std::uint64_t first, last;  // keys, or face pairs in walk order
  std::uint64_t attempts;     // saturating
};
std::vector<PartPiece> part_pieces(const StreamUnits& units, Shard shard, const ProductCuts& cuts);

// A whole request of either algorithm, from prepare(walk), its tables: no pair for a complex of
// fewer than two lists, a removal-index panic for a face place beyond a (q+1)-simplex (both
// before the faces are walked), and a refusal with figures, before any pair is kept, when its
// result cannot fit at what the caller spends on each pair (pair_result_cost(), else the
// packed pair). The tables and a walk of the call's own are released when it returns.
template <class Prepare>
PairChunks whole_request(std::uint64_t q, std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex,
                         const SimplexIndex& index, const FaceWalk* kept_walk, Prepare&& prepare);

// Refuses (OutOfMemory, with figures) a whole request whose result cannot fit at bytes_per_pair
// each, before any pair is kept. Its attempted pairs bound its length: only when even they
// might not fit are its pairs counted, made once without being kept, so that a request that
// fits is never refused.
void ensure_whole_result_fits(const PreparedPairs& prepared, std::uint64_t bytes_per_pair);

// What both algorithms' tables give: the pairs of a part made where they first occur, by pieces
// on the workers. Derived provides produce(first key, last key, emit), which passes the
// products' pairs first made there, and keep_face_pair(face, list, place of the simplex),
// which says whether a face pair is; it sets units_ once its tables are built.
template <class Derived>
class LocalPairs : public PreparedPairs {
 public:
  std::uint64_t attempted_pairs() const noexcept override { return units_.attempts(); }
  FlatBuffer<PackedPair> part(Shard shard, PairLayout layout) const override;
  PairChunks whole() const override { return chunks_of(Shard{}); }
  std::uint64_t count_pairs() const override {
    const std::vector<PartPiece> pieces = part_pieces(units_, Shard{}, cuts_);
    begin_stage(Stage::Algorithm, pieces.size());
    return total_of(counted(pieces));
  }

 protected:
  LocalPairs(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
             const ProductCuts& cuts)
      : complex_(complex), index_(index), walk_(walk), cuts_(cuts) {}

  const DirectedFlagComplex& complex_;
  const SimplexIndex& index_;
  const FaceWalk& walk_;
  ProductCuts cuts_;
  StreamUnits units_;

 private:
  // Passes the pairs of one piece that are first made there to emit(source, target), in order.
  template <class Emit>
  void pairs_of(const PartPiece& piece, Emit&& emit) const;
  // The pairs of one part in the chunks they are made in: each piece writes into a chunk of its
  // own, reserved for its attempts (up to kMaxReservedPerPiece) so that it seldom moves while it
  // is written, and gives back the room beyond its pairs when done; so only the pieces running
  // hold room ahead of their pairs.
  PairChunks chunks_of(Shard shard) const;
  // How many pairs each piece makes, made without being kept.
  std::vector<std::uint64_t> counted(const std::vector<PartPiece>& pieces) const;
  static std::uint64_t total_of(const std::vector<std::uint64_t>& counts) noexcept {
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts) total += count;
    return total;
  }
};


// ------------------------------------------------------------------ implementation

template <class Pick>
SortedFaceRows::SortedFaceRows(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                               std::size_t first_list, std::size_t last_list, Pick&& pick) {
  std::uint64_t total = 0;
  for (std::size_t k = first_list; k <= last_list; ++k) {
    List rows{index.first_position(k), total, 1, false, nullptr, 0, {}};
    if (k > 0) {
      rows.picked = pick(k);
      rows.stride = rows.picked.size();
      rows.kept = rows.stride > kShortRow;
      rows.walk_row = walk.face_positions.data() + walk.list_offsets[k];
      rows.walk_stride = walk.faces_per_simplex[k];
    }
    if (rows.kept) total = saturating_add(total, saturating_mul(rows.stride, complex.lists[k].size()));
    lists_.push_back(std::move(rows));
  }
  Position* const out = rows_.extend(total);
  for (std::size_t k = first_list; k <= last_list; ++k) {
    const List& rows = lists_[k - first_list];
    if (!rows.kept) continue;
    const std::uint64_t count = complex.lists[k].size();
    const std::uint64_t blocks = std::min<std::uint64_t>(count, 4 * parallel::worker_count());
    parallel::run_pieces(blocks, [&](std::uint64_t block) {
      throw_if_cancelled();
      const auto [first, last] = parallel::block_range(0, count, blocks, block);
      for (std::uint64_t place = first; place < last; ++place) {
        Position* const row = out + rows.offset + place * rows.stride;
        const Position* const faces = rows.walk_row + place * rows.walk_stride;
        for (std::uint64_t at = 0; at < rows.stride; ++at) row[at] = faces[rows.picked[at]];
        std::sort(row, row + rows.stride);
      }
    });
  }
}

template <class Prepare>
PairChunks whole_request(std::uint64_t q, std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex,
                         const SimplexIndex& index, const FaceWalk* kept_walk, Prepare&& prepare) {
  if (complex.lists.size() < 2) return {};
  check_face_places(i, j, q + 2);
  const FaceWalkSource walk(complex, index, kept_walk);
  const std::unique_ptr<const PreparedPairs> prepared = prepare(*walk);
  const std::uint64_t cost = pair_result_cost();
  ensure_whole_result_fits(*prepared, cost > 0 ? cost : sizeof(PackedPair));
  return prepared->whole();
}

template <class Derived>
template <class Emit>
void LocalPairs<Derived>::pairs_of(const PartPiece& piece, Emit&& emit) const {
  const Derived& self = static_cast<const Derived&>(*this);
  if (piece.products) {
    self.produce(piece.first, piece.last, emit);
    return;
  }
  // A face pair's simplex: lists from the last down to 1, in walk order; its place in its list
  // is counted along, not divided out for every face.
  for (std::size_t k = complex_.lists.size(); k-- > 1;) {
    const std::uint64_t faces = walk_.faces_per_simplex[k];
    const std::uint64_t begin = walk_.list_offsets[k], end = begin + complex_.lists[k].size() * faces;
    const std::uint64_t from = std::max(begin, piece.first), to = std::min(end, piece.last);
    if (from >= to) continue;
    const std::uint64_t first_position = index_.first_position(k);
    std::uint64_t place = (from - begin) / faces, face_number = (from - begin) % faces;
    for (std::uint64_t at = from; at < to; ++at) {
      const Position face = walk_.face_positions[at];
      if (self.keep_face_pair(face, k, place)) emit(face, first_position + place);
      if (++face_number == faces) {
        face_number = 0;
        ++place;
      }
    }
  }
}

template <class Derived>
PairChunks LocalPairs<Derived>::chunks_of(Shard shard) const {
  const std::vector<PartPiece> pieces = part_pieces(units_, shard, cuts_);
  begin_stage(Stage::Algorithm, pieces.size());
  std::vector<FlatBuffer<PackedPair>> made(pieces.size());
  parallel::run_pieces(pieces.size(), [&](std::uint64_t at) {
    FlatBuffer<PackedPair>& out = made[at];
    out.reserve(std::min(pieces[at].attempts, kMaxReservedPerPiece));
    pairs_of(pieces[at], [&](std::uint64_t source, std::uint64_t target) { out.push_back(pack_pair(source, target)); });
    out.truncate(out.size());  // gives back the room reserved beyond its pairs
    advance_stage(1);
  });
  PairChunks result;
  for (FlatBuffer<PackedPair>& chunk : made) {
    result.size += chunk.size();
    if (!chunk.empty()) result.chunks.push_back(std::move(chunk));
  }
  return result;
}

template <class Derived>
std::vector<std::uint64_t> LocalPairs<Derived>::counted(const std::vector<PartPiece>& pieces) const {
  std::vector<std::uint64_t> counts(pieces.size(), 0);
  parallel::run_pieces(pieces.size(), [&](std::uint64_t at) {
    std::uint64_t count = 0;
    pairs_of(pieces[at], [&](std::uint64_t, std::uint64_t) { ++count; });
    counts[at] = count;
    advance_stage(1);
  });
  return counts;
}

// A block of one part. A small part is made in chunks and copied, a few MiB at most; a larger
// one is counted first and then each piece writes its pairs straight to where those of the
// pieces before it end, so that the part holds its own pairs and nothing more, each written
// once. Counting costs the work of making the pairs again, but writing them elsewhere first
// would cost their memory again, and a fault on every page of it.
template <class Derived>
FlatBuffer<PackedPair> LocalPairs<Derived>::part(Shard shard, PairLayout layout) const {
  const std::vector<PartPiece> pieces = part_pieces(units_, shard, cuts_);
  std::uint64_t attempts = 0;
  for (const PartPiece& piece : pieces) attempts = saturating_add(attempts, piece.attempts);
  if (attempts <= cuts_.copied_part_pairs) return joined(chunks_of(shard), layout);
  begin_stage(Stage::Algorithm, 2 * pieces.size());
  std::vector<std::uint64_t> starts = counted(pieces);
  std::uint64_t total = 0;
  for (std::uint64_t& start : starts) total += std::exchange(start, total);
  FlatBuffer<PackedPair> pairs;
  PackedPair* const out = pairs.extend(total);
  parallel::run_pieces(pieces.size(), [&](std::uint64_t at) {
    PackedPair* next = out + starts[at];
    pairs_of(pieces[at], [&](std::uint64_t source, std::uint64_t target) {
      *next++ = laid_out(pack_pair(source, target), layout);
    });
    advance_stage(1);
  });
  return pairs;
}

}  // namespace tolva
