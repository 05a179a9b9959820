// Pieces shared by the two q-near algorithms: the face walk (every face of dimension q or
// more of every simplex of dimension q + 1 or more, highest dimension first) and the tables
// built from it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"
#include "base/flat_buffer.hpp"
#include "base/memory_guard.hpp"
#include "base/position.hpp"
#include "parallel/worker_pool.hpp"
#include "tolva/position_table.hpp"
#include "tolva/q_near_graph.hpp"

namespace tolva {

// Face positions in walk order: lists from the last down to list 1, simplices in list
// order, face sizes ascending from q + 1, faces in lexicographic order of the kept places.
struct FaceWalk {
  FlatBuffer<Position> face_positions;
  // Per list k >= 1: how many faces each of its simplices contributes (0 for list 0).
  std::vector<std::uint64_t> faces_per_simplex;
  // Per list: where its simplices' faces start in face_positions.
  std::vector<std::uint64_t> list_offsets;
};

FaceWalk walk_faces(const DirectedFlagComplex& complex, const SimplexIndex& index);
// The same walk of the facets alone (the faces one vertex short) of the simplices of lists
// first_list (>= 1) to last_list: per such simplex of list k, faces_per_simplex[k] = its vertex
// count, the facet without place p at p places from the end; none for the other lists.
FaceWalk walk_facets(const DirectedFlagComplex& complex, const SimplexIndex& index, std::size_t first_list = 1,
                     std::size_t last_list = SIZE_MAX);
// Per simplex of lists first_list (>= 1) and up, in position order: the position of the facet
// it extends, its face without its last vertex (found by a search forward in the list below,
// as the lists are in lexicographic order, not by a lookup).
FlatBuffer<Position> prefix_facets(const DirectedFlagComplex& complex, const SimplexIndex& index,
                                   std::size_t first_list);

// The walk an algorithm reads: one kept by the caller for many calls, or else its own, made
// for the call and released with it.
class FaceWalkSource {
 public:
  FaceWalkSource(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk* kept)
      : walk_(kept) {
    if (walk_ == nullptr) walk_ = &owned_.emplace(walk_faces(complex, index));
  }
  FaceWalkSource(const FaceWalkSource&) = delete;
  FaceWalkSource& operator=(const FaceWalkSource&) = delete;

  const FaceWalk& operator*() const noexcept { return *walk_; }

 private:
  std::optional<FaceWalk> owned_;
  const FaceWalk* walk_;
};

// The simplices of lists 1 .. last_list in walk order (from the last list down, each in its
// order), numbered from 0 as units of work: where each list's units start.
struct WalkUnits {
  std::vector<std::uint64_t> first_unit;  // per list k <= last_list; list 0 has none
  std::uint64_t count = 0;

  WalkUnits(const DirectedFlagComplex& complex, std::size_t last_list) : first_unit(last_list + 1, 0) {
    for (std::size_t k = last_list + 1; k-- > 1;) {
      first_unit[k] = count;
      count += complex.lists[k].size();
    }
  }
  std::size_t last_list() const noexcept { return first_unit.size() - 1; }
};

// Calls visit(face position, simplex position) for every (face, simplex) pair of the walk
// whose simplex is one of the units [first_unit, last_unit) and passes keep(simplex
// position), in walk order.
template <class Keep, class Visit>
void for_each_face_pair(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                        const WalkUnits& units, std::uint64_t first_unit, std::uint64_t last_unit, Keep&& keep,
                        Visit&& visit) {
  for (std::size_t k = units.last_list() + 1; k-- > 1;) {
    const std::uint64_t base = units.first_unit[k];
    const std::uint64_t from = std::max(first_unit, base), to = std::min(last_unit, base + complex.lists[k].size());
    if (from >= to) continue;
    const std::uint64_t first = index.first_position(k);
    const std::uint64_t faces = walk.faces_per_simplex[k];
    const Position* face = walk.face_positions.data() + walk.list_offsets[k] + (from - base) * faces;
    for (std::uint64_t place = from - base; place < to - base; ++place, face += faces) {
      if (!keep(first + place)) continue;
      for (std::uint64_t f = 0; f < faces; ++f) visit(face[f], first + place);
    }
  }
}

// Panics with the removal-index message for the first of i, j that is not below count.
void check_face_places(std::uint64_t i, std::uint64_t j, std::uint64_t count);

}  // namespace tolva

namespace tolva {

// For every simplex of lists first_list .. last_list (inclusive, first_list >= 1), in
// position order: the position of its face without the vertex at `place` (a removal-index
// panic when `place` is not below the simplex's vertex count), read from the walk.
FlatBuffer<Position> faces_at_place(const DirectedFlagComplex& complex, const FaceWalk& walk,
                                     std::size_t first_list, std::size_t last_list, std::uint64_t place);

// The simplices of lists first_list .. last_list filed, in position order, under the
// position of their face without the vertex at i, and likewise at j (keys below `range`).
struct FiledByFace {
  PositionTable by_i_face;
  std::optional<PositionTable> by_j_face_when_other;  // none when i == j
  const PositionTable& by_j_face() const { return by_j_face_when_other ? *by_j_face_when_other : by_i_face; }
};
// Whether tables with an entry or unit per simplex of lists first_list .. last_list are small
// enough to be built on one thread each (see ProductCuts::parallel_table_from): such tables are
// built side by side.
bool small_tables(const DirectedFlagComplex& complex, std::size_t first_list, std::size_t last_list,
                  const ProductCuts& cuts);
FiledByFace file_by_face(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                         std::size_t first_list, std::size_t last_list, std::uint64_t i, std::uint64_t j,
                         std::uint64_t range, const ProductCuts& cuts);

// Per simplex of list `list`, keyed by its place in the list: the positions of the simplices
// of lists up to last_list that have it as a face and pass keep(position), in walk order (the
// simplex itself is not in its row).
template <class Keep>
PositionTable containing_simplices(const DirectedFlagComplex& complex, const SimplexIndex& index,
                                   const FaceWalk& walk, std::size_t list, std::size_t last_list, Keep&& keep,
                                   const ProductCuts& cuts) {
  const std::uint64_t first = index.first_position(list);
  const std::uint64_t count = complex.lists[list].size();
  const WalkUnits units(complex, last_list);
  return PositionTable::build(
      count, units.count,
      [&](std::uint64_t first_unit, std::uint64_t last_unit, auto&& emit) {
        for_each_face_pair(complex, index, walk, units, first_unit, last_unit, keep, [&](Position face, std::uint64_t simplex) {
          if (face >= first && face - first < count) emit(face - first, static_cast<Position>(simplex));
        });
      },
      cuts.parallel_table_from);
}

// The face pairs of the walk in runs of simplices of one list, in walk order.
struct FacePairPiece {
  std::size_t list;
  std::uint64_t first, last;
};
std::vector<FacePairPiece> face_pair_pieces(const DirectedFlagComplex& complex, const FaceWalk& walk);

// a + b and a * b, saturating: pair counts that only size tables.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? ~std::uint64_t{0} : sum;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? ~std::uint64_t{0} : product;
}

}  // namespace tolva
