#include "tolva/original/single_thread.hpp"

#include <vector>

#include "tolva/face_walk.hpp"
#include "tolva/shards.hpp"

namespace tolva {
namespace {

// The tables of the products: every simplex of dimension q + 1 or more filed under its i-th
// and j-th faces, and per q-simplex the simplices of the lists below the top that contain it.
struct Tables {
  FiledByFace filed;
  // Keyed by q-simplex: the cofaces filed under a face of theirs, the only ones that can give
  // a pair (the q-simplex itself left out).
  PositionTable cofaces;

  // Calls visit(t) for every q-simplex t in [first, last) that can give a pair: one with
  // cofaces, or filed under itself (when the complex has no list between L1 and the top,
  // a q-simplex's only coface in the products is itself).
  template <class Visit>
  void for_each_q_simplex(std::uint64_t first, std::uint64_t last, Visit&& visit) const {
    for_each_marked<Marked::Either>(cofaces.keys(), filed.by_i_face.keys(), first, last, visit);
  }
};

// How many pairs the group of the q-simplices [first, last) attempts, at most: every simplex
// with an i-th face among t and its cofaces with every simplex with a j-th face among them.
std::uint64_t shared_face_attempts(const Tables& tables, std::uint64_t first, std::uint64_t last) {
  const PositionTable& by_i_face = tables.filed.by_i_face;
  const PositionTable& by_j_face = tables.filed.by_j_face();
  std::uint64_t attempts = 0;
  tables.for_each_q_simplex(first, last, [&](std::uint64_t t) {
    std::uint64_t with_i_face = by_i_face.row(t).size(), with_j_face = by_j_face.row(t).size();
    for (const Position a : tables.cofaces.row(t)) {
      with_i_face = saturating_add(with_i_face, by_i_face.row(a).size());
      with_j_face = saturating_add(with_j_face, by_j_face.row(a).size());
    }
    attempts = saturating_add(attempts, saturating_mul(with_i_face, with_j_face));
  });
  return attempts;
}

// The pairs of different simplices whose i-th and j-th faces share the q-simplex t, for every
// t in [first, last), passed to emit where they are first made: (x, y) comes
// in the group of every q-simplex that is a face of both a (the i-th face of x) and b (the j-th
// face of y), once each, and first in the group of the smallest such q-simplex. So the
// products of a and b are made in t's group exactly when the q-faces of a and b share no
// position below t.
template <class Emit>
void owned_shared_face_pairs(const Tables& tables, const SortedFaceRows& q_faces, std::uint64_t first,
                             std::uint64_t last, Emit&& emit) {
  const PositionTable& by_i_face = tables.filed.by_i_face;
  const PositionTable& by_j_face = tables.filed.by_j_face();
  struct Member {
    std::span<const Position> with_i_face, with_j_face, q_faces;
  };
  std::vector<Member> members;  // t and its cofaces, in coface order
  std::vector<Position> room;   // their short q-face rows
  tables.for_each_q_simplex(first, last, [&](std::uint64_t t) {
    const auto cofaces = tables.cofaces.row(t);
    members.clear();
    room.resize((1 + cofaces.size()) * SortedFaceRows::kShortRow);
    const auto add = [&](std::uint64_t a) {
      members.push_back({by_i_face.row(a), by_j_face.row(a), q_faces.row(a, room.data() + members.size() * SortedFaceRows::kShortRow)});
    };
    add(t);
    for (const Position a : cofaces) add(a);
    for (const Member& a : members) {
      if (a.with_i_face.empty()) continue;
      for (const Member& b : members) {
        if (b.with_j_face.empty() || share_below(a.q_faces, b.q_faces, t)) continue;
        for (const Position x : a.with_i_face) {
          for (const Position y : b.with_j_face) {
            if (x != y) emit(x, y);
          }
        }
      }
    }
  });
}

// The tables of a request, built from the complex's walk.
Tables build_tables(std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex, const SimplexIndex& index,
                    const FaceWalk& walk, const ProductCuts& cuts) {
  // Every simplex of dimension q + 1 or more, filed under its i-th and j-th faces: those
  // are below the top list. Nothing is filed under a simplex of the top list, so the
  // q-simplices' cofaces leave that list out.
  const std::size_t top = complex.lists.size() - 1;
  FiledByFace filed = file_by_face(complex, index, walk, 1, top, i, j, index.first_position(top), cuts);
  const auto filed_under = [&](std::uint64_t simplex) {
    return filed.by_i_face.keys().row_of(simplex) != RowMap::kNone ||
           filed.by_j_face().keys().row_of(simplex) != RowMap::kNone;
  };
  PositionTable cofaces = containing_simplices(complex, index, walk, 0, top - 1, filed_under, cuts);
  return Tables{std::move(filed), std::move(cofaces)};
}

StreamUnits units_of(const Tables& tables, const DirectedFlagComplex& complex, const FaceWalk& walk,
                     const ProductCuts& cuts) {
  return stream_units(complex.lists[0].size(), walk.face_positions.size(), cuts,
                      [&](std::uint64_t first, std::uint64_t last) { return shared_face_attempts(tables, first, last); });
}

}  // namespace

namespace {

// The old algorithm's tables and, per simplex below the top list, its q-faces in ascending
// order (those of every simplex that is the i-th or j-th face of another).
class OldPreparedPairs final : public LocalPairs<OldPreparedPairs> {
 public:
  OldPreparedPairs(std::uint64_t q, std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex,
                   const SimplexIndex& index, const FaceWalk& walk, const ProductCuts& cuts)
      : LocalPairs(complex, index, walk, cuts), i_(i), j_(j),
        tables_(build_tables(i, j, complex, index, walk, cuts)),
        q_faces_(complex, index, walk, 0, complex.lists.size() - 2, [&](std::size_t k) {
          std::vector<std::uint32_t> all(binomial(q + k + 1, q + 1));
          for (std::uint32_t face = 0; face < all.size(); ++face) all[face] = face;
          return all;
        }) {
    units_ = units_of(tables_, complex, walk, cuts);
  }

  template <class Emit>
  void produce(std::uint64_t first, std::uint64_t last, Emit& emit) const {
    owned_shared_face_pairs(tables_, q_faces_, first, last, emit);
  }

  // A face pair (face, simplex) is a shared-face pair already when the face has cofaces of its
  // own (is not a q-simplex) and its i-th face shares a q-face with the simplex's j-th.
  bool keep_face_pair(Position face, std::size_t list, std::uint64_t place) const {
    if (face < complex_.lists[0].size()) return true;
    const std::uint64_t simplex = index_.first_position(list) + place;
    Position room[2][SortedFaceRows::kShortRow];
    return !share_any(q_faces_.row(face_without(complex_, index_, walk_, face, i_), room[0]),
                      q_faces_.row(face_without(complex_, index_, walk_, simplex, j_), room[1]));
  }

 private:
  std::uint64_t i_, j_;
  Tables tables_;
  SortedFaceRows q_faces_;
};

}  // namespace

std::unique_ptr<const PreparedPairs> prepare_pairs_old(std::uint64_t q, std::uint64_t i, std::uint64_t j,
                                                       const DirectedFlagComplex& complex, const SimplexIndex& index,
                                                       const FaceWalk& walk, const ProductCuts& cuts) {
  return prepare<OldPreparedPairs>(q, i, j, complex, index, walk, cuts);
}

PairChunks q_near_graph_old(std::uint64_t q, std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex,
                            const SimplexIndex& index, const ProductCuts& cuts, const FaceWalk* kept_walk) {
  return whole_request(q, i, j, complex, index, kept_walk, [&](const FaceWalk& walk) {
    return prepare_pairs_old(q, i, j, complex, index, walk, cuts);
  });
}

}  // namespace tolva
