#include "tolva/new/single_thread.hpp"

#include <bit>
#include <optional>
#include <vector>

#include "tolva/face_walk.hpp"
#include "tolva/shards.hpp"

namespace tolva {
namespace {

// The tables of the products: the (q+1)-simplices filed under their i-th and j-th faces, and
// per (q+1)-simplex the simplices that contain it.
struct Tables {
  FiledByFace filed;
  PositionTable cofaces;  // keyed by place in L1, the simplex itself left out
  std::uint64_t first_position;  // of L1

  // The simplices that contain a (a itself left out).
  std::span<const Position> cofaces_of(Position a) const { return cofaces.row(a - first_position); }
};

// How many pairs the groups of the q-simplices w in [first, last) attempt, at most: each
// (q+1)-simplex a whose i-th face is w with each b whose j-th face is w, and every simplex that
// is or contains a with every other simplex that is or contains b.
std::uint64_t incidence_attempts(const Tables& tables, std::uint64_t first, std::uint64_t last) {
  const PositionTable& by_i_face = tables.filed.by_i_face;
  const PositionTable& by_j_face = tables.filed.by_j_face();
  const auto containing_sum = [&](std::span<const Position> row) {
    std::uint64_t sum = row.size();
    for (const Position a : row) sum = saturating_add(sum, tables.cofaces_of(a).size());
    return sum;
  };
  std::uint64_t attempts = 0;
  for_each_marked<Marked::Both>(by_i_face.keys(), by_j_face.keys(), first, last, [&](std::uint64_t w) {
    const auto with_i_face = by_i_face.row(w);
    const auto with_j_face = by_j_face.row(w);
    attempts = saturating_add(attempts, saturating_mul(with_i_face.size(), with_j_face.size()));
    attempts = saturating_add(attempts, saturating_mul(containing_sum(with_i_face), containing_sum(with_j_face)));
  });
  return attempts;
}

// The q-faces w' of an n-vertex simplex s that are the `place`-th face of a (q+1)-face of s:
// those with a vertex of s between their vertices at place - 1 and place (before the first,
// after the last), which that (q+1)-face puts at `place`. Their numbers among s's q-faces in
// walk order.
std::vector<std::uint32_t> faces_with_room_at(std::uint64_t n, std::uint64_t q, std::uint64_t place) {
  std::vector<std::uint32_t> picked;
  const std::uint64_t size = q + 1;
  for_each_q_face_places(n, size, [&](std::uint64_t face, std::span<const std::uint64_t> kept) {
    const bool room = place == 0      ? kept[0] > 0
                      : place == size ? kept[size - 1] < n - 1
                                      : kept[place] - kept[place - 1] > 1;
    if (room) picked.push_back(static_cast<std::uint32_t>(face));
  });
  return picked;
}

// Per (q+1)-simplex of w, in order: the simplices that are it or contain it and contain no
// earlier (q+1)-simplex of w (those count under the earliest one only), with the rows of
// their own faces of w's kind (q-faces that are the i-th, or j-th, face of one of their
// (q+1)-faces).
class FirstContaining {
 public:
  struct Member {
    Position simplex;
    std::span<const Position> faces;
  };
  void collect(std::span<const Position> bases, const Tables& tables, const SortedFaceRows& face_rows) {
    members_.clear();
    starts_.assign(1, 0);
    std::uint64_t total = 0;
    for (const Position base : bases) total += 1 + tables.cofaces_of(base).size();
    // Without cofaces the bases alone are the members, each once: nothing to look up.
    const std::uint64_t slots = total == bases.size() ? 0 : std::bit_ceil(2 * total);
    seen_.assign(slots, 0);
    room_.resize(total * SortedFaceRows::kShortRow);
    for (const Position base : bases) {
      add(base, slots, nullptr);
      for (const Position simplex : tables.cofaces_of(base)) add(simplex, slots, &face_rows);
      starts_.push_back(members_.size());
    }
  }
  std::span<const Member> of(std::size_t base) const {
    return {members_.data() + starts_[base], starts_[base + 1] - starts_[base]};
  }

 private:
  // slots: the size of seen_, 0 when no simplex can come twice. A (q+1)-simplex of w has w as
  // its only such face: its row is left empty (face_rows null), meaning w alone.
  void add(Position simplex, std::uint64_t slots, const SortedFaceRows* face_rows) {
    for (std::uint64_t slot = (simplex * 0x9E3779B97F4A7C15ULL) >> 32 & (slots - 1); slots > 0; slot = (slot + 1) & (slots - 1)) {
      if (seen_[slot] == simplex + std::uint64_t{1}) return;
      if (seen_[slot] == 0) {
        seen_[slot] = simplex + std::uint64_t{1};
        break;
      }
    }
    if (face_rows == nullptr) {
      members_.push_back({simplex, {}});
      return;
    }
    members_.push_back({simplex, face_rows->row(simplex, room_.data() + members_.size() * SortedFaceRows::kShortRow)});
  }
  std::vector<Member> members_;
  std::vector<Position> room_;  // the members' short face rows
  std::vector<std::size_t> starts_;
  std::vector<std::uint64_t> seen_;  // simplex + 1, 0 when empty
};

// The incidence pairs of the groups of the q-simplices w in [first, last), passed to emit where
// they are first made: (s, t) comes
// under every (w, a, b) with a a (q+1)-face of s, b one of t, and w the i-th face of a and the
// j-th face of b, and first under the smallest such triple. So s counts under the first a of w
// it contains only (likewise t), and (s, t) is made in w's group when w is the smallest q-face
// that is both such an i-th face within s and such a j-th face within t.
template <class Emit>
void owned_incidence_pairs(const Tables& tables, const SortedFaceRows& i_face_rows, const SortedFaceRows& j_face_rows,
                           std::uint64_t first, std::uint64_t last, Emit&& emit) {
  const PositionTable& by_i_face = tables.filed.by_i_face;
  const PositionTable& by_j_face = tables.filed.by_j_face();
  FirstContaining sources, targets;
  for_each_marked<Marked::Both>(by_i_face.keys(), by_j_face.keys(), first, last, [&](std::uint64_t w) {
    const auto with_i_face = by_i_face.row(w);
    const auto with_j_face = by_j_face.row(w);
    sources.collect(with_i_face, tables, i_face_rows);
    targets.collect(with_j_face, tables, j_face_rows);
    for (std::size_t at_a = 0; at_a < with_i_face.size(); ++at_a) {
      const Position a = with_i_face[at_a];
      for (std::size_t at_b = 0; at_b < with_j_face.size(); ++at_b) {
        const Position b = with_j_face[at_b];
        const auto containing_b = targets.of(at_b);
        for (const FirstContaining::Member& s : sources.of(at_a)) {
          // w is s's smallest such face: no smaller one can be shared. (An empty row is w
          // alone; share_below finds nothing in it either.)
          const bool first_for_s = s.faces.empty() || s.faces.front() == w;
          for (const FirstContaining::Member& t : containing_b) {
            // (a, b) itself is made also when a = b (i = j); no other pair joins a simplex to itself.
            if (s.simplex == t.simplex && (s.simplex != a || t.simplex != b)) continue;
            if (!first_for_s && share_below(s.faces, t.faces, w)) continue;
            emit(s.simplex, t.simplex);
          }
        }
      }
    }
  });
}

// The tables of a request, built from the complex's walk: the (q+1)-simplices filed under their
// i-th and j-th faces, and the simplices that contain each.
Tables build_tables(std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex, const SimplexIndex& index,
                    const FaceWalk& walk, const ProductCuts& cuts) {
  const std::uint64_t q_simplices = complex.lists[0].size();
  const std::size_t top = complex.lists.size() - 1;
  Tables tables{{}, {}, index.first_position(1)};
  parallel::run_tasks(
      small_tables(complex, 1, top, cuts), [&] { tables.filed = file_by_face(complex, index, walk, 1, 1, i, j, q_simplices, cuts); },
      [&] { tables.cofaces = containing_simplices(complex, index, walk, 1, top, [](std::uint64_t) { return true; }, cuts); });
  return tables;
}

StreamUnits units_of(const Tables& tables, const DirectedFlagComplex& complex, const FaceWalk& walk,
                     const ProductCuts& cuts) {
  return stream_units(complex.lists[0].size(), walk.face_positions.size(), cuts,
                      [&](std::uint64_t first, std::uint64_t last) { return incidence_attempts(tables, first, last); });
}

}  // namespace

namespace {

// The new algorithm's tables and, per simplex of dimension q + 1 or more, its q-faces that are
// the i-th face of one of its (q+1)-faces, and those that are the j-th face of one, ascending.
class NewPreparedPairs final : public LocalPairs<NewPreparedPairs> {
 public:
  NewPreparedPairs(std::uint64_t q, std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex,
                   const SimplexIndex& index, const FaceWalk& walk, const ProductCuts& cuts)
      : LocalPairs(complex, index, walk, cuts),
        tables_(build_tables(i, j, complex, index, walk, cuts)),
        i_face_rows_(rows_with_room_at(q, i)) {
    units_ = units_of(tables_, complex, walk, cuts);
    if (j != i) j_face_rows_when_other_.emplace(rows_with_room_at(q, j));
  }

  template <class Emit>
  void produce(std::uint64_t first, std::uint64_t last, Emit& emit) const {
    owned_incidence_pairs(tables_, i_face_rows_, j_face_rows(), first, last, emit);
  }

  // A face pair (face, simplex) is an incidence pair already when the face has (q+1)-faces (is
  // not a q-simplex) and shares such an i-th face with such a j-th face of the simplex.
  bool keep_face_pair(Position face, std::size_t list, std::uint64_t place) const {
    Position room[2][SortedFaceRows::kShortRow];
    return face < complex_.lists[0].size() ||
           !share_any(i_face_rows_.row(face, room[0]), j_face_rows().row(index_.first_position(list) + place, room[1]));
  }

 private:
  SortedFaceRows rows_with_room_at(std::uint64_t q, std::uint64_t place) const {
    return SortedFaceRows(complex_, index_, walk_, 1, complex_.lists.size() - 1,
                          [&](std::size_t k) { return faces_with_room_at(q + k + 1, q, place); });
  }
  const SortedFaceRows& j_face_rows() const { return j_face_rows_when_other_ ? *j_face_rows_when_other_ : i_face_rows_; }

  Tables tables_;
  SortedFaceRows i_face_rows_;
  std::optional<SortedFaceRows> j_face_rows_when_other_;
};

}  // namespace

std::unique_ptr<const PreparedPairs> prepare_pairs_new(std::uint64_t q, std::uint64_t i, std::uint64_t j,
                                                       const DirectedFlagComplex& complex, const SimplexIndex& index,
                                                       const FaceWalk& walk, const ProductCuts& cuts) {
  return prepare<NewPreparedPairs>(q, i, j, complex, index, walk, cuts);
}

PairChunks q_near_graph_new(std::uint64_t q, std::uint64_t i, std::uint64_t j, const DirectedFlagComplex& complex,
                            const SimplexIndex& index, const ProductCuts& cuts, const FaceWalk* kept_walk) {
  return whole_request(q, i, j, complex, index, kept_walk, [&](const FaceWalk& walk) {
    return prepare_pairs_new(q, i, j, complex, index, walk, cuts);
  });
}

}  // namespace tolva
