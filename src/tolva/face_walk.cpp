#include "tolva/face_walk.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>

#include "parallel/worker_pool.hpp"
#include "base/panic.hpp"
#include "base/task.hpp"
#include "tolva/lookup_queue.hpp"

namespace tolva {
namespace {

// The simplices of one list that start with a given vertex, found by the rest of their
// vertices (packed in a word) in a hash table made when a simplex with another first vertex
// comes. A simplex's faces one vertex short that keep its first vertex all lie there, and the
// simplices of a list that share a first vertex come one after another: most such faces are
// found in cache, where a lookup in the index waits on two misses.
template <class V>
class FirstVertexBlock {
 public:
  FirstVertexBlock(const SimplexList& list, std::uint64_t first_position)
      : list_(list), width_(list.vertices_per_simplex()), first_position_(first_position) {}

  // Whether the faces of simplices of width + 1 vertices are found here (else they are looked
  // up): the vertices after the first must fit in a word.
  static bool serves(std::uint64_t width) noexcept {
    return width >= 2 && (width - 1) * sizeof(V) <= sizeof(std::uint64_t);
  }

  // The position of the face of `simplex` (width + 1 vertices) without place p, 1 <= p < width.
  Position face_without(const V* simplex, std::uint64_t p) {
    if (!made_ || simplex[0] != vertex_) make(simplex[0]);
    std::uint64_t key = 0;
    for (std::uint64_t m = 1; m <= width_; ++m) {
      if (m != p) key = key << (8 * sizeof(V)) | simplex[m];
    }
    for (std::uint64_t slot = slot_of(key);; slot = (slot + 1) & mask_) {
      const Slot& entry = slots_[slot];
      if (entry.place == 0) panic_unwrap_none();  // a face of a simplex is in the complex
      if (entry.key == key) return static_cast<Position>(first_position_ + start_ + entry.place - 1);
    }
  }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t place;  // in the block, plus one; 0 for none
  };

  void make(V vertex) {
    made_ = true;
    vertex_ = vertex;
    start_ = first_from(vertex);
    const std::uint64_t end = first_from(static_cast<std::uint64_t>(vertex) + 1);
    // Positions fit in 32 bits, and so do the places of a block.
    const unsigned bits = static_cast<unsigned>(std::bit_width(2 * (end - start_) + 1));
    shift_ = 64 - bits;
    mask_ = (std::uint64_t{1} << bits) - 1;
    slots_.assign(mask_ + 1, Slot{0, 0});
    for (std::uint64_t place = start_; place < end;) {
      const std::uint64_t run_end = std::min(end, list_.run_end(place));  // simplices one after another
      for (const V* simplex = list_.at<V>(place); place < run_end; ++place, simplex += width_) {
        std::uint64_t key = 0;
        for (std::uint64_t m = 1; m < width_; ++m) key = key << (8 * sizeof(V)) | simplex[m];
        std::uint64_t slot = slot_of(key);
        while (slots_[slot].place != 0) slot = (slot + 1) & mask_;
        slots_[slot] = Slot{key, static_cast<std::uint32_t>(place - start_ + 1)};
      }
    }
  }
  // The first place whose simplex starts with `vertex` or a later one.
  std::uint64_t first_from(std::uint64_t vertex) const noexcept {
    std::uint64_t low = 0, high = list_.size();
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (list_.at<V>(middle)[0] < vertex) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }
  std::uint64_t slot_of(std::uint64_t key) const noexcept { return (key * 0x9E3779B97F4A7C15ULL) >> shift_; }

  const SimplexList& list_;
  std::uint64_t width_;  // vertices per simplex of the list
  std::uint64_t first_position_;
  bool made_ = false;
  V vertex_ = 0;
  std::uint64_t start_ = 0;
  unsigned shift_ = 63;
  std::uint64_t mask_ = 0;
  std::vector<Slot> slots_;
};

// Writes the positions of all faces of one simplex with `count` vertices, sizes
// smallest..count-1, each size in lexicographic order of the kept places.
template <class V>
class FaceEnumerator {
 public:
  explicit FaceEnumerator(std::uint64_t max_vertices) : places_(max_vertices), sums_(max_vertices + 1) {}

  // `prefix`: the position of the face without the last place, found without a lookup;
  // `block`, where the faces one vertex short that keep the first are found, or null.
  Position* write_faces(const V* simplex, std::uint64_t count, std::uint64_t smallest, Position prefix,
                        LookupQueue<V>& lookups, FirstVertexBlock<V>* block, Position* out) {
    for (std::uint64_t size = smallest; size < count; ++size) {
      if (size + 1 == count) {
        out = write_faces_one_short(simplex, count, prefix, lookups, block, out);
        continue;
      }
      for (std::uint64_t k = 0; k < size; ++k) places_[k] = k;
      for (;;) {
        V* const face = lookups.next_face();
        for (std::uint64_t k = 0; k < size; ++k) face[k] = simplex[places_[k]];
        lookups.push(size, out++);
        if (!advance(size, count)) break;
      }
    }
    return out;
  }

 private:
  // The faces one vertex short (without the last place first, given; without place 0 last):
  // those that keep the first vertex from `block` when there is one, the others looked up,
  // hashed from partial sums of the simplex's terms (see hash_vertices): the face without place
  // p keeps the terms before p and has those after it moved one place down.
  Position* write_faces_one_short(const V* simplex, std::uint64_t count, Position prefix, LookupQueue<V>& lookups,
                                  FirstVertexBlock<V>* block, Position* out) {
    if (block != nullptr) {
      *out++ = prefix;
      for (std::uint64_t p = count - 1; p-- > 1;) *out++ = block->face_without(simplex, p);
      V* const face = lookups.next_face();
      for (std::uint64_t k = 0; k + 1 < count; ++k) face[k] = simplex[k + 1];
      lookups.push(count - 1, out++);
      return out;
    }
    sums_[0] = 0;  // sums_[p]: the terms of places 0 .. p - 1
    for (std::uint64_t m = 0; m < count; ++m) sums_[m + 1] = sums_[m] + vertex_term(simplex[m], m);
    *out++ = prefix;
    // The terms of places p + 1 .. count - 1, each one place down.
    std::uint64_t moved_down = vertex_term(simplex[count - 1], count - 2);
    for (std::uint64_t p = count - 1; p-- > 0;) {
      V* const face = lookups.next_face();
      for (std::uint64_t k = 0; k < p; ++k) face[k] = simplex[k];
      for (std::uint64_t k = p; k + 1 < count; ++k) face[k] = simplex[k + 1];
      lookups.push(count - 1, mix_vertex_sum(sums_[p] + moved_down, count - 1), out++);
      if (p > 0) moved_down += vertex_term(simplex[p], p - 1);
    }
    return out;
  }

  // Next size-subset of 0..count-1 in lexicographic order; false after the last one.
  bool advance(std::uint64_t size, std::uint64_t count) {
    std::uint64_t k = size;
    while (k > 0 && places_[k - 1] == count - size + (k - 1)) --k;
    if (k == 0) return false;
    ++places_[k - 1];
    for (std::uint64_t m = k; m < size; ++m) places_[m] = places_[m - 1] + 1;
    return true;
  }

  std::vector<std::uint64_t> places_;
  std::vector<std::uint64_t> sums_;
};

// The place in a list of each simplex's face without its last place (its prefix), for
// simplices of the list above taken in order: their prefixes never go down (the lists are in
// lexicographic order), so each is searched forward from the last, in steps that double.
template <class V>
class PrefixCursor {
 public:
  explicit PrefixCursor(const SimplexList& list) : list_(list), width_(list.vertices_per_simplex()) {}

  std::uint64_t place_of_prefix(const V* simplex) {
    if (holds(place_, simplex)) return place_;  // a sibling's
    std::uint64_t low = 0, high = list_.size();  // the prefix lies in [low, high)
    if (below(place_, simplex)) {
      std::uint64_t step = 1;
      low = place_;
      while (low + step < high && below(low + step, simplex)) {
        low += step;
        step *= 2;
      }
      high = std::min(high, low + step + 1);
      ++low;
    }
    while (low < high) {
      const std::uint64_t middle = low + (high - low) / 2;
      if (below(middle, simplex)) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (!holds(low, simplex)) panic_unwrap_none();
    place_ = low;
    return low;
  }

 private:
  // Whether the simplex at `place` is the prefix of `simplex`.
  bool holds(std::uint64_t place, const V* simplex) const noexcept {
    return place < list_.size() && std::equal(simplex, simplex + width_, list_.at<V>(place));
  }
  // Whether the simplex at `place` lies below the prefix of `simplex`.
  bool below(std::uint64_t place, const V* simplex) const noexcept {
    if (place >= list_.size()) return false;
    const V* at = list_.at<V>(place);
    return std::lexicographical_compare(at, at + width_, simplex, simplex + width_);
  }

  const SimplexList& list_;
  std::uint64_t width_;
  std::uint64_t place_ = ~std::uint64_t{0};  // of the prefix found last
};

// Number of faces with smallest..count-1 vertices of a simplex with `count` vertices.
std::uint64_t faces_per_simplex(std::uint64_t count, std::uint64_t smallest) {
  // Pascal's rule, one row at a time, saturating; a count beyond 64 bits could never be
  // stored, so it is reported as exhausted memory.
  constexpr std::uint64_t kSaturated = ~std::uint64_t{0};
  std::vector<std::uint64_t> row{1};  // row[k] = C(n, k)
  for (std::uint64_t n = 1; n <= count; ++n) {
    std::vector<std::uint64_t> next(n + 1, 1);
    for (std::uint64_t k = 1; k < n; ++k) {
      if (__builtin_add_overflow(row[k - 1], row[k], &next[k])) next[k] = kSaturated;
    }
    row = std::move(next);
  }
  std::uint64_t total = 0;
  for (std::uint64_t size = smallest; size < count; ++size) {
    if (row[size] == kSaturated || __builtin_add_overflow(total, row[size], &total)) throw std::bad_alloc();
  }
  return total;
}

// Faces per piece of the walk and of the face pairs, at most: a few milliseconds of work, and
// a chunk of pairs large enough to get a mapping of its own (see q_near_graph.hpp); a small
// walk is cut into a few pieces per worker all the same.
constexpr std::uint64_t kFacesPerPiece = std::uint64_t{1} << 18;

}  // namespace

std::vector<FacePairPiece> face_pair_pieces(const DirectedFlagComplex& complex, const FaceWalk& walk) {
  std::vector<FacePairPiece> pieces;
  const std::uint64_t faces_per_piece = pairs_per_piece(walk.face_positions.size(), kFacesPerPiece);
  for (std::size_t k = complex.lists.size(); k-- > 1;) {
    const std::uint64_t count = complex.lists[k].size();
    const std::uint64_t per_piece = std::max<std::uint64_t>(1, faces_per_piece / std::max<std::uint64_t>(1, walk.faces_per_simplex[k]));
    for (std::uint64_t first = 0; first < count; first += per_piece) pieces.push_back({k, first, std::min(count, first + per_piece)});
  }
  return pieces;
}

namespace {

// The walk of the faces of `smallest(vertices)` up to vertices - 1 vertices of each simplex.
template <class Smallest>
FaceWalk walk_faces_from(const DirectedFlagComplex& complex, const SimplexIndex& index, Smallest&& smallest_of) {
  FaceWalk walk;
  walk.faces_per_simplex.assign(complex.lists.size(), 0);
  walk.list_offsets.assign(complex.lists.size(), 0);
  if (complex.lists.size() < 2) return walk;
  std::uint64_t total = 0;
  for (std::size_t k = complex.lists.size(); k-- > 1;) {
    const SimplexList& list = complex.lists[k];
    const std::uint64_t faces = faces_per_simplex(list.vertices_per_simplex(), smallest_of(list.vertices_per_simplex()));
    walk.faces_per_simplex[k] = faces;
    walk.list_offsets[k] = total;
    std::uint64_t added = 0;
    if (__builtin_mul_overflow(list.size(), faces, &added) || __builtin_add_overflow(total, added, &total)) {
      throw std::bad_alloc();
    }
  }
  Position* const out = walk.face_positions.extend(total);
  const std::vector<FacePairPiece> pieces = face_pair_pieces(complex, walk);
  // The lookups are independent reads of the index: spread over the workers.
  parallel::run_pieces(pieces.size(), [&](std::uint64_t at) {
    throw_if_cancelled();  // a piece is a few milliseconds of lookups
    const FacePairPiece& piece = pieces[at];
    if (walk.faces_per_simplex[piece.list] == 0) return;  // a list the walk leaves out
    const SimplexList& list = complex.lists[piece.list];
    with_vertex_type(list.vertex_width(), [&]<class V>(V) {
      FaceEnumerator<V> faces(list.vertices_per_simplex());
      LookupQueue<V> lookups(index, list.vertices_per_simplex());
      PrefixCursor<V> prefixes(complex.lists[piece.list - 1]);
      const std::uint64_t first_below = index.first_position(piece.list - 1);
      std::optional<FirstVertexBlock<V>> block;
      if (FirstVertexBlock<V>::serves(list.vertices_per_simplex() - 1)) {
        block.emplace(complex.lists[piece.list - 1], first_below);
      }
      const bool one_short = smallest_of(list.vertices_per_simplex()) < list.vertices_per_simplex();
      Position* cursor = out + walk.list_offsets[piece.list] + piece.first * walk.faces_per_simplex[piece.list];
      for (std::uint64_t place = piece.first; place < piece.last; ++place) {
        const V* simplex = list.at<V>(place);
        const std::uint64_t prefix = one_short ? first_below + prefixes.place_of_prefix(simplex) : 0;
        cursor = faces.write_faces(simplex, list.vertices_per_simplex(), smallest_of(list.vertices_per_simplex()),
                                   static_cast<Position>(prefix), lookups, block ? &*block : nullptr, cursor);
      }
      lookups.drain();
    });
  });
  return walk;
}

}  // namespace

FaceWalk walk_faces(const DirectedFlagComplex& complex, const SimplexIndex& index) {
  return walk_faces_from(complex, index, [&](std::uint64_t) { return complex.q + 1; });
}

FaceWalk walk_facets(const DirectedFlagComplex& complex, const SimplexIndex& index, std::size_t first_list,
                     std::size_t last_list) {
  return walk_faces_from(complex, index, [&](std::uint64_t vertices) {
    const std::uint64_t list = vertices - complex.q - 1;
    return list < first_list || list > last_list ? vertices : vertices - 1;
  });
}

FlatBuffer<Position> prefix_facets(const DirectedFlagComplex& complex, const SimplexIndex& index,
                                   std::size_t first_list) {
  std::vector<std::uint64_t> first_out(complex.lists.size(), 0);
  std::uint64_t total = 0;
  std::vector<FacePairPiece> pieces;
  constexpr std::uint64_t kSimplicesPerPiece = std::uint64_t{1} << 16;
  for (std::size_t k = first_list; k < complex.lists.size(); ++k) {
    first_out[k] = total;
    total += complex.lists[k].size();
    for (std::uint64_t first = 0; first < complex.lists[k].size(); first += kSimplicesPerPiece) {
      pieces.push_back({k, first, std::min(complex.lists[k].size(), first + kSimplicesPerPiece)});
    }
  }
  FlatBuffer<Position> prefixes;
  Position* const out = prefixes.extend(total);
  parallel::run_pieces(pieces.size(), [&](std::uint64_t at) {
    throw_if_cancelled();
    const FacePairPiece& piece = pieces[at];
    const SimplexList& list = complex.lists[piece.list];
    with_vertex_type(list.vertex_width(), [&]<class V>(V) {
      PrefixCursor<V> cursor(complex.lists[piece.list - 1]);
      const std::uint64_t below = index.first_position(piece.list - 1);
      for (std::uint64_t place = piece.first; place < piece.last; ++place) {
        out[first_out[piece.list] + place] = static_cast<Position>(below + cursor.place_of_prefix(list.at<V>(place)));
      }
    });
  });
  return prefixes;
}

void check_face_places(std::uint64_t i, std::uint64_t j, std::uint64_t count) {
  if (i >= count) panic_removal_index(i, count);
  if (j >= count) panic_removal_index(j, count);
}

// The faces one vertex short of a simplex with n vertices end its stretch of the walk, in
// lexicographic order of the kept places: without place n - 1 first, without place 0 last.
// Gathered on the workers, a run of simplices each: every simplex's stretch is read for one
// position of it.
FlatBuffer<Position> faces_at_place(const DirectedFlagComplex& complex, const FaceWalk& walk,
                                    std::size_t first_list, std::size_t last_list, std::uint64_t place) {
  constexpr std::uint64_t kSimplicesPerRun = std::uint64_t{1} << 16;
  struct Run {
    std::size_t list;
    std::uint64_t first, last, out;
  };
  std::vector<Run> runs;
  std::uint64_t total = 0;
  for (std::size_t k = first_list; k <= last_list && k < complex.lists.size(); ++k) {
    const SimplexList& list = complex.lists[k];
    if (place >= list.vertices_per_simplex()) panic_removal_index(place, list.vertices_per_simplex());
    for (std::uint64_t first = 0; first < list.size(); first += kSimplicesPerRun) {
      const std::uint64_t last = std::min(list.size(), first + kSimplicesPerRun);
      runs.push_back({k, first, last, total});
      total += last - first;
    }
  }
  FlatBuffer<Position> positions;
  Position* const out = positions.extend(total);
  parallel::run_pieces(runs.size(), [&](std::uint64_t at) {
    const Run& run = runs[at];
    const std::uint64_t faces = walk.faces_per_simplex[run.list];
    const Position* face = walk.face_positions.data() + walk.list_offsets[run.list] + run.first * faces + faces - 1 - place;
    for (std::uint64_t simplex = run.first; simplex < run.last; ++simplex, face += faces) {
      out[run.out + simplex - run.first] = *face;
    }
  });
  return positions;
}

}  // namespace tolva

namespace tolva {
namespace {

PositionTable file_under(const FlatBuffer<Position>& face_of, std::uint64_t first_filed, std::uint64_t range,
                         const ProductCuts& cuts) {
  return PositionTable::build(
      range, face_of.size(),
      [&](std::uint64_t first, std::uint64_t last, auto&& emit) {
        for (std::uint64_t k = first; k < last; ++k) emit(face_of[k], static_cast<Position>(first_filed + k));
      },
      cuts.parallel_table_from);
}

}  // namespace

bool small_tables(const DirectedFlagComplex& complex, std::size_t first_list, std::size_t last_list,
                  const ProductCuts& cuts) {
  std::uint64_t simplices = 0;
  for (std::size_t k = first_list; k <= last_list && k < complex.lists.size(); ++k) simplices += complex.lists[k].size();
  return simplices < cuts.parallel_table_from;
}

FiledByFace file_by_face(const DirectedFlagComplex& complex, const SimplexIndex& index, const FaceWalk& walk,
                         std::size_t first_list, std::size_t last_list, std::uint64_t i, std::uint64_t j,
                         std::uint64_t range, const ProductCuts& cuts) {
  const std::uint64_t first_filed = index.first_position(first_list);
  const auto file_at = [&](std::uint64_t place) {
    return file_under(faces_at_place(complex, walk, first_list, last_list, place), first_filed, range, cuts);
  };
  FiledByFace filed;
  if (i == j) {
    filed.by_i_face = file_at(i);
  } else {
    parallel::run_tasks(
        small_tables(complex, first_list, last_list, cuts), [&] { filed.by_i_face = file_at(i); },
        [&] { filed.by_j_face_when_other = file_at(j); });
  }
  return filed;
}

}  // namespace tolva
