// A request's pairs made in parts that are exact on their own. Both algorithms make their
// pairs as a stream of groups (one per q-simplex key) and then the face pairs; a pair repeated
// in the stream keeps its first place. Where a pair first occurs follows from the faces of its
// two simplices alone, so every pair is made only there and needs no check against the pairs
// made before it: the stream cut at any group boundary, or anywhere among the face pairs,
// gives parts whose pairs, concatenated in order, are the whole result. A part holds only its
// own pairs and a fixed block of work in flight.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/flat_buffer.hpp"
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

// A request's tables, built once for all its parts: a part needs them and nothing of the
// other parts. Read-only once made; any number of parts may be made from it at once.
class PreparedPairs {
 public:
  virtual ~PreparedPairs() = default;
  // The pairs the request attempts (products and face pairs): a bound of its result's length,
  // known before any pair is made.
  virtual std::uint64_t attempted_pairs() const noexcept = 0;
  // One of consecutive parts of the request's result, packed; the parts in order are the whole
  // result, order included. Writes no report line.
  virtual FlatBuffer<PackedPair> part(Shard shard) const = 0;
};

// A request of a complex with fewer than two lists: no pairs.
class NoPairs final : public PreparedPairs {
 public:
  std::uint64_t attempted_pairs() const noexcept override { return 0; }
  FlatBuffer<PackedPair> part(Shard) const override { return {}; }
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
// is its own position.
class SortedFaceRows {
 public:
  SortedFaceRows() = default;
  template <class Pick>
  SortedFaceRows(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                 std::size_t first_list, std::size_t last_list, Pick&& pick);

  // The row of a simplex of the lists, by position.
  std::span<const Position> row(std::uint64_t position) const noexcept {
    std::size_t list = lists_.size() - 1;
    while (position < lists_[list].first_position) --list;
    const List& rows = lists_[list];
    return {rows_.data() + rows.offset + (position - rows.first_position) * rows.stride, rows.stride};
  }

 private:
  struct List {
    std::uint64_t first_position, offset, stride;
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

// Groups of keys of [0, range) as cut_into_pieces groups them, with attempts(first, last).
template <class Attempts>
StreamUnits stream_units(std::uint64_t range, std::uint64_t face_pairs, const ProductCuts& cuts,
                         Attempts&& attempts) {
  constexpr std::uint64_t kMinGroups = 256;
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

// The pairs of one part, made by pieces on the workers a wave at a time and appended in stream
// order: produce(first key, last key, emit) passes the products' pairs that are first made
// there, keep_face_pair(face, list, place of the simplex) says whether a face pair is.
template <class Produce, class KeepFacePair>
FlatBuffer<PackedPair> make_part(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                                 const StreamUnits& units, Shard shard, const ProductCuts& cuts, Produce&& produce,
                                 KeepFacePair&& keep_face_pair);

// ------------------------------------------------------------------ implementation

template <class Pick>
SortedFaceRows::SortedFaceRows(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                               std::size_t first_list, std::size_t last_list, Pick&& pick) {
  std::vector<std::vector<std::uint32_t>> picked(last_list + 1);
  std::uint64_t total = 0;
  for (std::size_t k = first_list; k <= last_list; ++k) {
    if (k > 0) picked[k] = pick(k);
    const std::uint64_t stride = k == 0 ? 1 : picked[k].size();
    lists_.push_back({index.first_position(k), total, stride});
    total = saturating_add(total, saturating_mul(stride, complex.lists[k].size()));
  }
  Position* const out = rows_.extend(total);
  for (std::size_t k = first_list; k <= last_list; ++k) {
    const List& rows = lists_[k - first_list];
    const std::uint64_t count = complex.lists[k].size();
    const std::uint64_t blocks = std::min<std::uint64_t>(count, 4 * parallel::worker_count());
    parallel::run_pieces(blocks, [&](std::uint64_t block) {
      throw_if_cancelled();
      const auto [first, last] = parallel::block_range(0, count, blocks, block);
      for (std::uint64_t place = first; place < last; ++place) {
        Position* const row = out + rows.offset + place * rows.stride;
        if (k == 0) {
          row[0] = static_cast<Position>(rows.first_position + place);
          continue;
        }
        const Position* const faces =
            walk.face_positions.data() + walk.list_offsets[k] + place * walk.faces_per_simplex[k];
        for (std::uint64_t at = 0; at < rows.stride; ++at) row[at] = faces[picked[k][at]];
        std::sort(row, row + rows.stride);
      }
    });
  }
}

template <class Produce, class KeepFacePair>
FlatBuffer<PackedPair> make_part(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                                 const StreamUnits& units, Shard shard, const ProductCuts& cuts, Produce&& produce,
                                 KeepFacePair&& keep_face_pair) {
  const PartUnits part = part_units(units, shard);
  // The part's pieces: runs of groups of about attempts_per_piece attempts, then runs of face
  // pairs of that many.
  struct Piece {
    bool products;
    std::uint64_t first, last;  // keys, or face pairs in walk order
  };
  std::uint64_t part_attempts = part.last_face_pair - part.first_face_pair;
  for (std::uint64_t g = part.first_group; g < part.last_group; ++g) {
    part_attempts = saturating_add(part_attempts, units.group_attempts[g]);
  }
  const std::uint64_t per_piece = pairs_per_piece(part_attempts, cuts.attempts_per_piece);
  std::vector<Piece> pieces;
  std::uint64_t open = 0, open_from = part.first_group;
  for (std::uint64_t g = part.first_group; g < part.last_group; ++g) {
    open = saturating_add(open, units.group_attempts[g]);
    if (open >= per_piece || g + 1 == part.last_group) {
      pieces.push_back({true, units.group_bounds[open_from], units.group_bounds[g + 1]});
      open = 0;
      open_from = g + 1;
    }
  }
  for (std::uint64_t first = part.first_face_pair; first < part.last_face_pair; first += per_piece) {
    pieces.push_back({false, first, std::min(part.last_face_pair, first + per_piece)});
  }
  begin_stage(Stage::Algorithm, pieces.size());
  // A face pair's simplex: lists from the last down to 1, in walk order.
  const auto for_each_face_pair_of = [&](const Piece& piece, auto&& emit) {
    for (std::size_t k = complex.lists.size(); k-- > 1;) {
      const std::uint64_t faces = walk.faces_per_simplex[k];
      const std::uint64_t begin = walk.list_offsets[k], end = begin + complex.lists[k].size() * faces;
      for (std::uint64_t at = std::max(begin, piece.first); at < std::min(end, piece.last); ++at) {
        const std::uint64_t place = (at - begin) / faces;
        const Position face = walk.face_positions[at];
        if (keep_face_pair(face, k, place)) emit(face, index.first_position(k) + place);
      }
    }
  };
  // Pieces run a wave at a time, each into a buffer of its own; a wave's buffers are appended in
  // order and released before the next wave starts.
  const std::uint64_t wave = 4 * parallel::worker_count();
  std::vector<FlatBuffer<PackedPair>> made(std::min<std::uint64_t>(wave, pieces.size()));
  FlatBuffer<PackedPair> pairs;
  for (std::uint64_t first = 0; first < pieces.size(); first += wave) {
    const std::uint64_t count = std::min<std::uint64_t>(wave, pieces.size() - first);
    parallel::run_pieces(count, [&](std::uint64_t at) {
      FlatBuffer<PackedPair>& out = made[at];
      const auto emit = [&](std::uint64_t source, std::uint64_t target) { out.push_back(pack_pair(source, target)); };
      const Piece& piece = pieces[first + at];
      if (piece.products) {
        produce(piece.first, piece.last, emit);
      } else {
        for_each_face_pair_of(piece, emit);
      }
      advance_stage(1);
    });
    for (std::uint64_t at = 0; at < count; ++at) {
      pairs.append(made[at].data(), made[at].size());
      made[at] = FlatBuffer<PackedPair>();
    }
  }
  pairs.truncate(pairs.size());
  return pairs;
}

}  // namespace tolva
