#include "tolva/classes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "base/marks.hpp"
#include "base/memory_guard.hpp"
#include "base/position.hpp"
#include "base/task.hpp"
#include "parallel/worker_pool.hpp"
#include "tolva/face_walk.hpp"
#include "tolva/lookup_queue.hpp"
#include "tolva/position_table.hpp"
#include "tolva/q_near_graph.hpp"
#include "tolva/strong_components.hpp"

namespace tolva {
namespace {

// The lists of a complex from one of them on: the complex a build at that list's dimension
// would give, read in place. Positions count from the view's first list; the index and the
// walks give positions of the whole complex, from which `base_position` is taken.
class Levels {
 public:
  Levels(const DirectedFlagComplex& complex, const SimplexIndex& index, std::size_t from)
      : lists(std::span(complex.lists).subspan(std::min(from, complex.lists.size()))),
        q(complex.q + from),
        whole(complex),
        first_list(from),
        base_position(from < complex.lists.size() ? index.first_position(from) : index.size()) {}

  std::span<const SimplexList> lists;
  std::uint64_t q;
  const DirectedFlagComplex& whole;
  std::size_t first_list;       // in the whole complex
  std::uint64_t base_position;  // in the whole complex, of the view's first simplex
};

// Faces of the same places of every simplex of one list, `size` vertices each.
struct FacePlaces {
  std::uint64_t size = 0;
  std::vector<std::uint32_t> places;  // face after face
  std::uint64_t count() const noexcept { return size == 0 ? 0 : places.size() / size; }
};

// Calls visit(chosen) for every `size`-subset of the places 0 .. n - 1, in lexicographic order.
template <class Visit>
void for_each_subset(std::uint64_t n, std::uint64_t size, Visit&& visit) {
  if (size == 0 || size > n) return;
  std::vector<std::uint32_t> chosen(size);
  std::iota(chosen.begin(), chosen.end(), 0u);
  for (;;) {
    visit(chosen);
    std::uint64_t k = size;
    while (k > 0 && chosen[k - 1] == n - size + (k - 1)) --k;
    if (k == 0) return;
    ++chosen[k - 1];
    for (std::uint64_t m = k; m < size; ++m) chosen[m] = chosen[m - 1] + 1;
  }
}

// The q-simplices whose pieces a simplex of `vertices` vertices lies in on the side of face
// place `at` (i: the X side, j: the Y side).
FacePlaces side_places(PairAlgorithm algorithm, std::uint64_t q, std::uint64_t at, std::uint64_t vertices) {
  FacePlaces side{q + 1, {}};
  if (algorithm == PairAlgorithm::Old) {
    // The q-simplices of its face without place `at`.
    std::vector<std::uint32_t> kept;
    for (std::uint32_t place = 0; place < vertices; ++place) {
      if (place != at) kept.push_back(place);
    }
    for_each_subset(kept.size(), q + 1, [&](const std::vector<std::uint32_t>& chosen) {
      for (const std::uint32_t c : chosen) side.places.push_back(kept[c]);
    });
    return side;
  }
  // The face without place `at` of each of its (q+1)-simplices; several can share one.
  std::vector<std::vector<std::uint32_t>> faces;
  for_each_subset(vertices, q + 2, [&](const std::vector<std::uint32_t>& chosen) {
    std::vector<std::uint32_t> face;
    for (std::uint64_t m = 0; m < chosen.size(); ++m) {
      if (m != at) face.push_back(chosen[m]);
    }
    faces.push_back(std::move(face));
  });
  std::sort(faces.begin(), faces.end());
  faces.erase(std::unique(faces.begin(), faces.end()), faces.end());
  for (const auto& face : faces) side.places.insert(side.places.end(), face.begin(), face.end());
  return side;
}

// With the face pairs, a simplex leads to its facets, and so to the pieces of their Y sides:
// an arc of its own to such a piece changes neither what it reaches nor its chain (the path
// through the facet is at least as long), and is left out. Old: the Y pieces of the facet
// without a place p after j are those of the simplex that leave out p. New: every Y piece of a
// simplex of list 2 and up is one of a (q+1)-simplex within one of its facets. `side` is the Y
// side, at place j, of a simplex of list 2 or up.
FacePlaces implied_pieces_left_out(PairAlgorithm algorithm, std::uint64_t j, std::uint64_t vertices,
                                   const FacePlaces& side) {
  FacePlaces kept{side.size, {}};
  if (algorithm == PairAlgorithm::New) return kept;
  for (std::uint64_t c = 0; c < side.count(); ++c) {
    const auto first = side.places.begin() + static_cast<std::ptrdiff_t>(c * side.size);
    const auto last = first + static_cast<std::ptrdiff_t>(side.size);
    const auto after_j = std::count_if(first, last, [&](std::uint32_t place) { return place > j; });
    if (static_cast<std::uint64_t>(after_j) == vertices - 1 - j) kept.places.insert(kept.places.end(), first, last);
  }
  return kept;
}

// The places of one side's pieces, per list (none for list 0). With `only_unimplied`, a simplex
// of list 2 and up is on the Y side of only those pieces that none of its facets is on (see
// implied_pieces_left_out).
std::vector<FacePlaces> side_places_per_list(const Levels& complex, const ClassesRequest& request, std::uint64_t at,
                                             bool only_unimplied = false) {
  std::vector<FacePlaces> places(complex.lists.size());
  for (std::size_t k = 1; k < complex.lists.size(); ++k) {
    const std::uint64_t vertices = complex.lists[k].vertices_per_simplex();
    places[k] = side_places(request.algorithm, complex.q, at, vertices);
    if (only_unimplied && k >= 2) places[k] = implied_pieces_left_out(request.algorithm, at, vertices, places[k]);
  }
  return places;
}

// Whether the classes' Y side leaves out the pieces that the facets imply: with the face pairs
// when there are facets to follow, and the X side is not the same table.
bool y_leaves_out_implied(const Levels& complex, const ClassesRequest& request) {
  return request.face_pairs && complex.lists.size() > 2 && request.i != request.j;
}

// Per list of the view: the position of its first simplex, in the view.
std::vector<std::uint64_t> first_positions_in_view(const Levels& complex, const SimplexIndex& index) {
  std::vector<std::uint64_t> first;
  for (std::size_t k = 0; k < complex.lists.size(); ++k) {
    first.push_back(index.first_position(complex.first_list + k) - complex.base_position);
  }
  return first;
}

// Which list a position is in.
class Lists {
 public:
  Lists(const Levels& complex, const SimplexIndex& index)
      : first_(first_positions_in_view(complex, index)), simplices_(index.size() - complex.base_position) {}
  std::size_t list_of(std::uint64_t position) const noexcept {
    std::size_t k = first_.size() - 1;
    while (position < first_[k]) --k;
    return k;
  }
  std::uint64_t first(std::size_t k) const noexcept { return first_[k]; }
  std::uint64_t q_simplices() const noexcept { return first_.size() > 1 ? first_[1] : simplices_; }
  std::uint64_t simplices() const noexcept { return simplices_; }

 private:
  std::vector<std::uint64_t> first_;
  std::uint64_t simplices_ = 0;
};

// Runs of at most 2^14 simplices of lists first_list and up, a few milliseconds of work each.
struct ListRun {
  std::size_t list;
  std::uint64_t first, last;
};
std::vector<ListRun> list_runs(const Levels& complex, std::size_t first_list) {
  constexpr std::uint64_t kSimplicesPerRun = std::uint64_t{1} << 14;
  std::vector<ListRun> runs;
  for (std::size_t k = first_list; k < complex.lists.size(); ++k) {
    for (std::uint64_t first = 0; first < complex.lists[k].size(); first += kSimplicesPerRun) {
      runs.push_back({k, first, std::min(complex.lists[k].size(), first + kSimplicesPerRun)});
    }
  }
  return runs;
}

// Where each simplex's faces at its list's places lie in a table of one entry per face: the
// rows of list k (1 and up) start at offset[k] and hold per_simplex[k] entries each.
struct FaceLayout {
  FaceLayout() = default;
  FaceLayout(const Levels& complex, const std::vector<FacePlaces>& faces)
      : per_simplex(faces.size(), 0), offset(faces.size(), 0) {
    for (std::size_t k = 1; k < faces.size(); ++k) {
      per_simplex[k] = faces[k].count();
      offset[k] = total;
      total += complex.lists[k].size() * per_simplex[k];
    }
  }
  std::vector<std::uint64_t> per_simplex, offset;
  std::uint64_t total = 0;
};

// Per simplex of lists 1 and up: its faces at its list's places, each named by its position
// (found in the index on the workers, lookups kept in flight) or by a name from FaceNamer;
// none for the simplices `unneeded` marks (their rows are left unwritten).
class FaceTable {
 public:
  FaceTable() = default;
  FaceTable(FaceLayout layout, FlatBuffer<Position>&& names)
      : layout_(std::move(layout)), positions_(std::move(names)) {}
  FaceTable(const Levels& complex, const SimplexIndex& index, const std::vector<FacePlaces>& faces,
            const Marks* unneeded = nullptr)
      : layout_(FaceLayout(complex, faces)) {
    const std::vector<ListRun> runs = list_runs(complex, 1);
    const std::vector<std::uint64_t> first_positions = first_positions_in_view(complex, index);
    Position* const out = positions_.extend(layout_.total);
    parallel::run_pieces(runs.size(), [&](std::uint64_t at) {
      throw_if_cancelled();
      const ListRun& run = runs[at];
      const SimplexList& list = complex.lists[run.list];
      const FacePlaces& places = faces[run.list];
      with_vertex_type(list.vertex_width(), [&]<class V>(V) {
        LookupQueue<V> lookups(index, list.vertices_per_simplex());
        Position* cursor = out + layout_.offset[run.list] + run.first * layout_.per_simplex[run.list];
        for (std::uint64_t place = run.first; place < run.last; ++place) {
          if (unneeded != nullptr && unneeded->marked(first_positions[run.list] + place)) {
            cursor += places.count();
            continue;
          }
          const V* simplex = list.at<V>(place);
          for (std::uint64_t c = 0, at_place = 0; c < places.count(); ++c) {
            V* const face = lookups.next_face();
            for (std::uint64_t m = 0; m < places.size; ++m) face[m] = simplex[places.places[at_place++]];
            lookups.push(places.size, cursor++);
          }
        }
        lookups.drain();
      });
      advance_stage(run.last - run.first);
    });
  }

  const Position* faces_of(std::size_t list, std::uint64_t place) const noexcept {
    return positions_.data() + layout_.offset[list] + place * layout_.per_simplex[list];
  }

 private:
  FaceLayout layout_;
  FlatBuffer<Position> positions_;
};

// One table of faces to name: the places per list, and the simplices it leaves out.
struct FacesToName {
  const std::vector<FacePlaces>* places;
  const Marks* unneeded = nullptr;
};

// Names the q-simplices that are faces of the simplices of lists 1 and up at the given places,
// without the index: consistent over all the tables, below the number of faces named (what
// Side::range reports), and the same for the same vertices. Each face is counted into a bucket
// by its vertex at `bucket_place`, with its other vertices as its key; a bucket's faces are
// then named in a hash table that fits in cache (the bucket's first face plus the rank of the
// face's key among the bucket's). The lists are read in order and nothing waits on a miss,
// where a lookup in the index waits on two. The faces that differ only at another place than
// `bucket_place` share a bucket and nearby names (at |i - j| = 1, the two pieces of a simplex
// of list 1), which keeps a search over the pieces near where it was. For q = 1 and 2 on
// vertices of 16 bits (the key fits in 32 bits) and fewer than 2^32 faces.
class FaceNamer {
 public:
  static constexpr std::uint64_t kBuckets = std::uint64_t{1} << 16;
  static bool fits(const Levels& complex, std::uint64_t faces) {
    return complex.q >= 1 && complex.q <= 2 && complex.whole.vertex_width == sizeof(NarrowVertex) &&
           faces < std::numeric_limits<std::uint32_t>::max();
  }

  FaceNamer(const Levels& complex, const SimplexIndex& index, std::span<const FacesToName> tables,
            std::uint64_t bucket_place)
      : complex_(complex),
        tables_(tables),
        bucket_place_(bucket_place),
        first_positions_(first_positions_in_view(complex, index)) {
    for (const FacesToName& table : tables) {
      layouts_.emplace_back(complex, *table.places);
      first_faces_.push_back(faces_);
      faces_ += layouts_.back().total;
    }
  }

  std::uint64_t faces() const noexcept { return faces_; }

  std::vector<FaceTable> name() {
    std::vector<FlatBuffer<Position>> names(tables_.size());
    for (std::size_t t = 0; t < tables_.size(); ++t) outputs_.push_back(names[t].extend(layouts_[t].total));
    count_into_buckets();
    name_buckets();
    std::vector<FaceTable> named;
    for (std::size_t t = 0; t < tables_.size(); ++t) named.emplace_back(layouts_[t], std::move(names[t]));
    return named;
  }

 private:
  static constexpr std::uint64_t kChunksPerWorker = 4;

  // Calls visit(bucket, key, face) for every face of the runs [first_run, last_run); the
  // first of the two passes counts the progress.
  template <class Visit>
  void for_each_face(const std::vector<ListRun>& runs, std::uint64_t first_run, std::uint64_t last_run,
                     bool counts_progress, Visit&& visit) const {
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      for (std::uint64_t r = first_run; r < last_run; ++r) {
        throw_if_cancelled();
        const ListRun& run = runs[r];
        const FacePlaces& places = (*tables_[t].places)[run.list];
        const std::uint64_t per_simplex = places.count(), size = places.size;
        const SimplexList& list = complex_.lists[run.list];
        std::uint64_t face = first_faces_[t] + layouts_[t].offset[run.list] + run.first * per_simplex;
        for (std::uint64_t place = run.first; place < run.last; ++place, face += per_simplex) {
          const Marks* const unneeded = tables_[t].unneeded;
          if (unneeded != nullptr && unneeded->marked(first_positions_[run.list] + place)) continue;
          const NarrowVertex* simplex = list.at<NarrowVertex>(place);
          for (std::uint64_t c = 0; c < per_simplex; ++c) {
            const std::uint32_t* const at = places.places.data() + c * size;
            std::uint32_t key = 0;
            for (std::uint64_t m = 0; m < size; ++m) {
              if (m != bucket_place_) key = (key << 16) | simplex[at[m]];
            }
            visit(simplex[at[bucket_place_]], key, face + c);
          }
        }
        if (counts_progress) advance_stage(run.last - run.first);
      }
    }
  }

  // Every face as its number and key, in buckets of its vertex at bucket_place (counted, then
  // placed, in chunks of runs on the workers).
  void count_into_buckets() {
    const std::vector<ListRun> runs = list_runs(complex_, 1);
    const std::uint64_t chunks = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(runs.size(), kChunksPerWorker * parallel::worker_count()));
    FlatBuffer<std::uint32_t> counts = FlatBuffer<std::uint32_t>::zeros(chunks * kBuckets);
    const auto chunk_runs = [&](std::uint64_t chunk) { return parallel::block_range(0, runs.size(), chunks, chunk); };
    parallel::run_pieces(chunks, [&](std::uint64_t chunk) {
      std::uint32_t* const count = counts.data() + chunk * kBuckets;
      const auto [first, last] = chunk_runs(chunk);
      for_each_face(runs, first, last, true,
                    [&](std::uint64_t bucket, std::uint32_t, std::uint64_t) { ++count[bucket]; });
    });
    bucket_first_ = FlatBuffer<std::uint32_t>::zeros(kBuckets + 1);
    std::uint64_t placed = 0;
    for (std::uint64_t bucket = 0; bucket < kBuckets; ++bucket) {
      bucket_first_[bucket] = static_cast<std::uint32_t>(placed);
      for (std::uint64_t chunk = 0; chunk < chunks; ++chunk) {
        const std::uint32_t here = counts[chunk * kBuckets + bucket];
        counts[chunk * kBuckets + bucket] = static_cast<std::uint32_t>(placed);
        placed += here;
      }
    }
    bucket_first_[kBuckets] = static_cast<std::uint32_t>(placed);
    std::uint64_t* const out = faces_in_buckets_.extend(placed);
    parallel::run_pieces(chunks, [&](std::uint64_t chunk) {
      std::uint32_t* const next = counts.data() + chunk * kBuckets;
      const auto [first, last] = chunk_runs(chunk);
      for_each_face(runs, first, last, false, [&](std::uint64_t bucket, std::uint32_t key, std::uint64_t face) {
        out[next[bucket]++] = face << 32 | key;
      });
    });
  }

  // The buckets on the workers, a few hundred at a time, each named in a table of its own.
  void name_buckets() {
    constexpr std::uint64_t kBucketsPerPiece = 256;
    parallel::run_pieces(kBuckets / kBucketsPerPiece, [&](std::uint64_t piece) {
      throw_if_cancelled();
      NameTable table;
      for (std::uint64_t bucket = piece * kBucketsPerPiece; bucket < (piece + 1) * kBucketsPerPiece; ++bucket) {
        name_bucket(table, bucket_first_[bucket], bucket_first_[bucket + 1]);
      }
    });
  }

  // Open addressing; entries of an earlier bucket are told apart by their stamp.
  struct NameTable {
    struct Entry {
      std::uint32_t key, stamp, rank;
    };
    std::vector<Entry> entries;
    std::uint32_t stamp = 0;
  };

  void name_bucket(NameTable& table, std::uint64_t first, std::uint64_t last) const {
    if (first == last) return;
    const unsigned bits = static_cast<unsigned>(std::bit_width(2 * (last - first) - 1));
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    if (table.entries.size() <= mask) table.entries.resize(mask + 1, NameTable::Entry{0, 0, 0});
    const std::uint32_t stamp = ++table.stamp;
    std::uint32_t ranks = 0;
    for (std::uint64_t at = first; at < last; ++at) {
      const std::uint64_t record = faces_in_buckets_[at];
      const auto key = static_cast<std::uint32_t>(record);
      std::uint64_t slot = (key * 0x9E3779B97F4A7C15ULL) >> (64 - bits);
      while (table.entries[slot].stamp == stamp && table.entries[slot].key != key) slot = (slot + 1) & mask;
      if (table.entries[slot].stamp != stamp) table.entries[slot] = NameTable::Entry{key, stamp, ranks++};
      *name_of(record >> 32) = static_cast<Position>(first + table.entries[slot].rank);
    }
  }
  Position* name_of(std::uint64_t face) const noexcept {
    std::size_t t = tables_.size() - 1;
    while (face < first_faces_[t]) --t;
    return outputs_[t] + (face - first_faces_[t]);
  }

  const Levels& complex_;
  std::span<const FacesToName> tables_;
  std::uint64_t bucket_place_;
  std::vector<std::uint64_t> first_positions_;  // per list, in the view
  std::vector<FaceLayout> layouts_;
  std::vector<std::uint64_t> first_faces_;      // per table, in the numbering of all faces
  std::vector<Position*> outputs_;
  std::uint64_t faces_ = 0;
  FlatBuffer<std::uint32_t> bucket_first_;
  FlatBuffer<std::uint64_t> faces_in_buckets_;  // face << 32 | key
};

// Per simplex of lists `first_list` and up: the positions of its facets, from the facet walk
// (whose lookups hash each facet from the simplex's partial sums).
class FacetTable {
 public:
  FacetTable(const Levels& complex, const SimplexIndex& index, std::size_t first_list)
      : walk_(walk_facets(complex.whole, index, complex.first_list + first_list)),
        first_list_(complex.first_list),
        base_(complex.base_position) {}

  // In the walk's order: the facet without place p is p places from the end.
  std::uint64_t facet(std::size_t list, std::uint64_t place, std::uint64_t at) const noexcept {
    const std::size_t whole_list = first_list_ + list;
    return walk_.face_positions[walk_.list_offsets[whole_list] + place * walk_.faces_per_simplex[whole_list] + at] -
           base_;
  }

 private:
  FaceWalk walk_;
  std::size_t first_list_;
  std::uint64_t base_;
};

// Whether the q-simplices are the graph's vertices in order (q = 0), so that a piece is
// named by a vertex without a lookup.
bool pieces_are_vertices(const Levels& complex) {
  if (complex.q != 0 || complex.lists.empty() || complex.lists[0].empty()) return false;
  const SimplexList& vertices = complex.lists[0];
  return vertices.vertex(vertices.size() - 1, 0) == vertices.size() - 1;
}

// One side of every simplex: the pieces it lies in, each a q-simplex named by a number below
// range(): read straight off the simplex when the q-simplices are the vertices, else from a
// table of names (see FaceNamer) or, where those do not apply, of positions looked up.
class Side {
 public:
  // The vertices, or a table of positions looked up.
  Side(const Levels& complex, const SimplexIndex& index, std::vector<FacePlaces> places, const Marks* unneeded)
      : complex_(complex),
        places_(std::move(places)),
        direct_(pieces_are_vertices(complex)),
        base_(complex.base_position),
        range_(complex.lists[0].size()) {
    if (!direct_) table_ = FaceTable(complex, index, places_, unneeded);
  }
  // A table of names below `range`.
  Side(const Levels& complex, std::vector<FacePlaces> places, FaceTable names, std::uint64_t range)
      : complex_(complex),
        places_(std::move(places)),
        direct_(false),
        base_(0),
        range_(range),
        table_(std::move(names)) {}

  std::uint64_t count(std::size_t list) const noexcept { return places_[list].count(); }
  std::uint64_t piece(std::size_t list, std::uint64_t place, std::uint64_t c) const noexcept {
    if (direct_) return complex_.lists[list].vertex(place, places_[list].places[c]);
    return table_.faces_of(list, place)[c] - base_;
  }
  std::uint64_t range() const noexcept { return range_; }

 private:
  const Levels& complex_;
  std::vector<FacePlaces> places_;
  bool direct_;
  std::uint64_t base_;   // of the positions looked up
  std::uint64_t range_;  // above every piece's number
  FaceTable table_;
};

// The X side (when wanted: i != j) and the Y side of every simplex, their pieces named alike.
// The X side leaves out the simplices `x_unneeded` marks; for `y_only_unimplied`, see
// side_places_per_list.
struct Sides {
  std::optional<Side> x, y;
};
Sides both_sides(const Levels& complex, const SimplexIndex& index, const ClassesRequest& request, bool want_x,
                 const Marks* x_unneeded, bool y_only_unimplied) {
  std::vector<FacePlaces> y_places = side_places_per_list(complex, request, request.j, y_only_unimplied);
  std::vector<FacePlaces> x_places;
  if (want_x) x_places = side_places_per_list(complex, request, request.i);
  std::vector<FacesToName> tables{{&y_places, nullptr}};
  if (want_x) tables.push_back({&x_places, x_unneeded});
  Sides sides;
  if (!pieces_are_vertices(complex)) {
    // At |i - j| = 1 the two pieces of a simplex of list 1 differ only at place min(i, j):
    // bucketed by another place, they share a bucket.
    FaceNamer namer(complex, index, tables, std::min(request.i, request.j) == 0 ? 1 : 0);
    if (FaceNamer::fits(complex, namer.faces())) {
      std::vector<FaceTable> named = namer.name();
      sides.y.emplace(complex, std::move(y_places), std::move(named[0]), namer.faces());
      if (want_x) sides.x.emplace(complex, std::move(x_places), std::move(named[1]), namer.faces());
      return sides;
    }
  }
  sides.y.emplace(complex, index, std::move(y_places), nullptr);
  if (want_x) sides.x.emplace(complex, index, std::move(x_places), x_unneeded);
  return sides;
}

// Calls visit(list, place, position) for every simplex of lists 1 and up whose position is
// in [first, last).
template <class Visit>
void for_each_simplex_above_q(const Levels& complex, const Lists& lists, std::uint64_t first,
                              std::uint64_t last, Visit&& visit) {
  for (std::size_t k = std::max<std::size_t>(1, lists.list_of(first)); k < complex.lists.size(); ++k) {
    const std::uint64_t begin = std::max(first, lists.first(k));
    const std::uint64_t end = std::min(last, lists.first(k) + complex.lists[k].size());
    for (std::uint64_t position = begin; position < end; ++position) visit(k, position - lists.first(k), position);
    if (end == last) return;
  }
}

// Marks the simplices of lists 1 and up that are the facet of some simplex (of the lists above).
Marks with_cofaces(const Levels& complex, const Lists& lists, const FacetTable& facets) {
  Marks marks(lists.simplices());
  const std::vector<ListRun> runs = list_runs(complex, 2);
  parallel::run_pieces(runs.size(), [&](std::uint64_t at) {
    throw_if_cancelled();
    const ListRun& run = runs[at];
    const std::uint64_t vertices = complex.lists[run.list].vertices_per_simplex();
    for (std::uint64_t place = run.first; place < run.last; ++place) {
      for (std::uint64_t f = 0; f < vertices; ++f) marks.mark_shared(facets.facet(run.list, place, f));
    }
  });
  return marks;
}

// The simplices of each piece's side: per q-simplex, who lies in its piece on that side, but
// for those that `left_out` marks.
PositionTable piece_members(const Levels& complex, const Lists& lists, const Side& side,
                            const Marks* left_out = nullptr) {
  const std::uint64_t q_simplices = lists.q_simplices();
  return PositionTable::build(
      side.range(), lists.simplices() - q_simplices,
      [&](std::uint64_t first, std::uint64_t last, auto&& emit) {
        throw_if_cancelled();  // a block of units: at most a few milliseconds
        for_each_simplex_above_q(complex, lists, q_simplices + first, q_simplices + last,
                                 [&](std::size_t k, std::uint64_t place, std::uint64_t position) {
                                   if (left_out != nullptr && left_out->marked(position)) return;
                                   for (std::uint64_t c = 0; c < side.count(k); ++c) {
                                     emit(side.piece(k, place, c), static_cast<Position>(position));
                                   }
                                 });
      },
      ProductCuts().parallel_table_from);
}

bool fits_in_half(std::uint64_t vertex_count) {
  return vertex_count < (std::uint64_t{1} << 31) - 1;
}

// How many runs in_runs cuts [0, count) into.
constexpr std::uint64_t run_count(std::uint64_t count) noexcept { return (count >> 16) + 1; }

// Calls body(run, first, last) on the workers for the runs of [0, count), a few milliseconds
// each; the same runs for the same count, so that passes can carry counts per run.
template <class Body>
void in_numbered_runs(std::uint64_t count, Body&& body) {
  const std::uint64_t runs = run_count(count);
  parallel::run_pieces(runs, [&](std::uint64_t run) {
    throw_if_cancelled();
    const auto [first, last] = parallel::block_range(0, count, runs, run);
    body(run, first, last);
  });
}

// Turns counts per run into where each run starts counting; returns their sum.
std::uint64_t starts_of_runs(std::vector<std::uint64_t>& counts) {
  std::uint64_t sum = 0;
  for (std::uint64_t& count : counts) count = std::exchange(sum, sum + count);
  return sum;
}

// Calls body(first, last) on the workers for runs of [0, count).
template <class Body>
void in_runs(std::uint64_t count, Body&& body) {
  in_numbered_runs(count, [&](std::uint64_t, std::uint64_t first, std::uint64_t last) { body(first, last); });
}

// The relation with its edges reversed and the simplices of lists 0 and 1 left out of it; same
// strong components, and a component's chain in it is its depth in the relation.
//
// A piece leads to its X side and a simplex to its facets and to the pieces it is on the Y
// side of. The q-simplices lead nowhere and nothing leads to them but their cofaces, as
// facets: each is a class of its own, weighing 1, which the simplices of list 1 have as a
// chain floor. A simplex of list 1 lies on one piece of each side, so it leads to one piece
// only: it stands as the arcs through it, from its X piece and from its cofaces (whose facet
// it is) to its Y piece, and is in their component when one of them lies inside one. A piece
// without an X side leads nowhere (a sink); one without a Y side is reached by nothing.
//
// Vertices: the simplices of lists 2 and up, in position order (these weigh), then the pieces
// with an X side, in the order of their rows of the X table.
template <class Word>
class ContractedRelation {
 public:
  ContractedRelation(const Levels& complex, const Lists& lists, const FacetTable* facets, const Side& y,
                     const PositionTable& x_members, bool face_pairs)
      : complex_(complex),
        lists_(lists),
        facets_(facets),
        y_(y),
        x_members_(x_members),
        above_(complex.lists.size() > 2 ? lists.first(2) : lists.simplices()),
        high_(lists.simplices() - above_),
        through_floor_(face_pairs ? 1 : 0) {
    find_y_vertices();
    find_row_targets();
    leave_out_terminal_rows();
    inside_ = Flags(complex.lists[1].size());
    pivot_ = choose_pivot();
    // The pivot's tables only speed the search up: without room for them it goes depth first.
    if (pivot_ != kNoPivot && !memory_fits(pivot_bytes())) pivot_ = kNoPivot;
    if (pivot_ != kNoPivot) find_simplex_targets();
  }

  std::uint64_t vertex_count() const noexcept { return high_ + x_members_.row_count(); }
  // The simplices of lists 2 and up.
  std::uint64_t weighing() const noexcept { return high_; }
  std::uint32_t through_floor() const noexcept { return through_floor_; }
  bool skip_root(std::uint64_t vertex) const noexcept { return vertex >= high_ && !is_y_piece_[vertex - high_]; }

  std::uint64_t degree(std::uint64_t vertex) const noexcept {
    if (vertex >= high_) return x_members_.row_number(vertex - high_).size();
    const std::size_t k = lists_.list_of(above_ + vertex);
    return simplex_degree(k);
  }
  SearchArc arc(std::uint64_t vertex, std::uint64_t at) const noexcept {
    if (vertex >= high_) {
      const RowArc& arc = row_arcs_[row_offset(vertex - high_) + at];
      return arc_to(arc.target, arc.through == kDirectRowArc ? SearchArc::kDirect : arc.through);
    }
    const std::uint64_t position = above_ + vertex;
    const std::size_t k = lists_.list_of(position);
    const std::uint64_t place = position - lists_.first(k);
    const Word target = target_of(k, place, at);
    if (at < facet_count(k)) {
      const std::uint64_t facet = facets_->facet(k, place, at);
      if (facet < above_) return arc_to(target, facet - lists_.q_simplices());
    }
    return arc_to(target, SearchArc::kDirect);
  }
  void mark_inside(std::uint64_t in_list_1) const noexcept { inside_.raise(in_list_1); }
  // The targets of a vertex's arcs, from the tables read ahead (when there is a pivot).
  template <class Visit>
  bool any_target(std::uint64_t vertex, Visit&& visit) const {
    if (vertex >= high_) {
      const RowArc* const arcs = row_arcs_.data() + row_offset(vertex - high_);
      const std::uint64_t degree = x_members_.row_number(vertex - high_).size();
      for (std::uint64_t at = 0; at < degree; ++at) {
        if (visit(search_target(arcs[at].target))) return true;
      }
      return false;
    }
    const std::uint64_t position = above_ + vertex;
    const std::size_t k = lists_.list_of(position);
    const std::uint64_t place = position - lists_.first(k), degree = simplex_degree(k);
    for (std::uint64_t at = 0; at < degree; ++at) {
      if (visit(search_target(target_of(k, place, at)))) return true;
    }
    return false;
  }
  // Whether the simplex at this place of list 1 is in the component of its Y piece (final once
  // the search is over).
  bool is_inside(std::uint64_t place) const noexcept { return inside_.raised(place); }
  // Its Y piece's vertex, or kNoVertex (a sink) or kTerminal.
  Word y_vertex(std::uint64_t place) const noexcept { return y_vertices_[place]; }
  static constexpr Word kNoVertex = std::numeric_limits<Word>::max();
  // A piece whose X side is simplices of list 1 whose Y pieces are sinks: left out, its chain
  // known (1 + their floor).
  static constexpr Word kTerminal = kNoVertex - 1;
  std::uint32_t terminal_chain() const noexcept { return 1 + through_floor_; }

  // A vertex likely to be in a component that holds most of the relation, or kNoPivot. When the
  // pieces lead to two simplices each or more on average, the relation branches enough for
  // one (a class of 94 % of the positions of a column at q = 1); the piece that leads to the
  // most simplices and is reached is taken. The search then takes every arc several times, and
  // the simplices' arcs are read ahead for it.
  std::uint64_t pivot() const noexcept { return pivot_; }

 private:
  std::uint64_t choose_pivot() const noexcept {
    const std::uint64_t rows = x_members_.row_count();
    if (rows == 0 || x_members_.entry_count() < 2 * rows) return kNoPivot;
    std::uint64_t best = kNoPivot, best_degree = 0;
    for (std::uint64_t row = 0; row < rows; ++row) {
      const std::uint64_t degree = x_members_.row_number(row).size();
      if (is_y_piece_[row] != 0 && degree > best_degree) {
        best = row;
        best_degree = degree;
      }
    }
    return best == kNoPivot ? kNoPivot : high_ + best;
  }

  // What a search from a pivot takes beyond one without: the simplices' arcs read ahead, and
  // the pivot's component while it is found.
  std::uint64_t pivot_bytes() const noexcept {
    std::uint64_t bytes = saturating_mul(vertex_count(), kPivotBytesPerVertex<Word>);
    for (std::size_t k = 2; k < complex_.lists.size(); ++k) {
      bytes = saturating_add(bytes, saturating_mul(complex_.lists[k].size(), simplex_degree(k) * sizeof(Word)));
    }
    return bytes;
  }

  std::uint64_t facet_count(std::size_t k) const noexcept {
    return facets_ == nullptr || k < 2 ? 0 : complex_.lists[k].vertices_per_simplex();
  }
  // Arcs of a simplex of list k (2 and up): to its facets, then to its Y pieces.
  std::uint64_t simplex_degree(std::size_t k) const noexcept { return facet_count(k) + y_.count(k); }
  // Arc `at` of the simplex at `place` of list k (2 and up): its vertex, kNoVertex or kTerminal.
  Word simplex_target(std::size_t k, std::uint64_t place, std::uint64_t at) const noexcept {
    const std::uint64_t facets = facet_count(k);
    if (at >= facets) return piece_vertex(y_.piece(k, place, at - facets));
    const std::uint64_t facet = facets_->facet(k, place, at);
    return facet >= above_ ? static_cast<Word>(facet - above_) : y_vertices_[facet - lists_.q_simplices()];
  }
  // The same, read ahead when it was.
  Word target_of(std::size_t k, std::uint64_t place, std::uint64_t at) const noexcept {
    return simplex_targets_.size() != 0 ? simplex_targets_[simplex_arcs_at(k, place) + at] : simplex_target(k, place, at);
  }
  std::uint64_t simplex_arcs_at(std::size_t k, std::uint64_t place) const noexcept {
    return simplex_arcs_first_[k] + place * simplex_degree(k);
  }

  // Per simplex of lists 2 and up: its arcs' targets, read ahead on the workers for a search
  // that takes every arc several times (see pivot()), and would otherwise wait on the vertex of
  // each facet's Y piece.
  void find_simplex_targets() {
    simplex_arcs_first_.assign(complex_.lists.size(), 0);
    std::uint64_t total = 0;
    for (std::size_t k = 2; k < complex_.lists.size(); ++k) {
      simplex_arcs_first_[k] = total;
      total += complex_.lists[k].size() * simplex_degree(k);
    }
    Word* const out = simplex_targets_.extend(total);
    const std::vector<ListRun> runs = list_runs(complex_, 2);
    parallel::run_pieces(runs.size(), [&](std::uint64_t at) {
      throw_if_cancelled();
      const ListRun& run = runs[at];
      const std::uint64_t facets = facet_count(run.list), degree = simplex_degree(run.list);
      constexpr std::uint64_t kAhead = 8;
      for (std::uint64_t place = run.first; place < run.last; ++place) {
        for (std::uint64_t f = 0; place + kAhead < run.last && f < facets; ++f) {
          const std::uint64_t facet = facets_->facet(run.list, place + kAhead, f);
          if (facet < above_) __builtin_prefetch(&y_vertices_[facet - lists_.q_simplices()]);
        }
        Word* const targets = out + simplex_arcs_at(run.list, place);
        for (std::uint64_t a = 0; a < degree; ++a) targets[a] = simplex_target(run.list, place, a);
      }
    });
  }
  Word piece_vertex(std::uint64_t piece) const noexcept {
    const std::uint64_t row = x_members_.keys().row_of(piece);
    if (row == RowMap::kNone) return kNoVertex;
    return !terminal_.empty() && terminal_[row] != 0 ? kTerminal : static_cast<Word>(high_ + row);
  }
  static std::uint64_t search_target(Word vertex) noexcept { return vertex >= kTerminal ? SearchArc::kSink : vertex; }
  SearchArc arc_to(Word vertex, std::uint64_t through) const noexcept {
    if (vertex == kNoVertex) return SearchArc{SearchArc::kSink, through, 0};
    if (vertex == kTerminal) return SearchArc{SearchArc::kSink, through, terminal_chain()};
    return SearchArc{vertex, through};
  }
  const Position* x_members_entries() const noexcept {
    return x_members_.row_count() == 0 ? nullptr : x_members_.row_number(0).data();
  }
  std::uint64_t row_offset(std::uint64_t row) const noexcept {
    return static_cast<std::uint64_t>(x_members_.row_number(row).data() - x_members_entries());
  }

  // Per simplex of list 1: its Y piece's vertex; and per piece with an X side, whether it is
  // some such simplex's Y piece (the searches worth starting from it).
  void find_y_vertices() {
    const std::uint64_t count = complex_.lists[1].size();
    Word* const out = y_vertices_.extend(count);
    is_y_piece_ = FlatBuffer<std::uint8_t>::zeros(x_members_.row_count(), PageSize::Small);
    std::uint8_t* const marks = is_y_piece_.data();
    in_runs(count, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t place = first; place < last; ++place) {
        const Word vertex = piece_vertex(y_.piece(1, place, 0));
        out[place] = vertex;
        if (vertex != kNoVertex) std::atomic_ref<std::uint8_t>(marks[vertex - high_]).store(1, std::memory_order_relaxed);
      }
    });
  }

  // Per entry of the X table: the vertex its member leads to (a simplex of list 1: its Y
  // piece's) and the simplex of list 1 it runs through, read ahead of the search, whose reads
  // would otherwise wait on each of them.
  void find_row_targets() {
    const std::uint64_t count = x_members_.entry_count();
    RowArc* const out = row_arcs_.extend(count);
    const Position* const entries = x_members_entries();
    const std::uint64_t q_simplices = lists_.q_simplices();
    in_runs(count, [&](std::uint64_t first, std::uint64_t last) {
      constexpr std::uint64_t kAhead = 16;
      for (std::uint64_t entry = first; entry < last; ++entry) {
        if (entry + kAhead < last && entries[entry + kAhead] < above_) {
          __builtin_prefetch(&y_vertices_[entries[entry + kAhead] - q_simplices]);
        }
        const Position member = entries[entry];
        if (member < above_) {
          out[entry] = RowArc{y_vertices_[member - q_simplices], static_cast<std::uint32_t>(member - q_simplices)};
        } else {
          out[entry] = RowArc{static_cast<Word>(member - above_), kDirectRowArc};
        }
      }
    });
  }

  // The rows of pieces that lead only through simplices of list 1 to sinks are left out of the
  // search (about a third of those it would enter on a large complex): what leads to them
  // takes their known chain instead.
  void leave_out_terminal_rows() {
    const std::uint64_t rows = x_members_.row_count();
    terminal_ = FlatBuffer<std::uint8_t>::zeros(rows);
    in_runs(rows, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t row = first; row < last; ++row) {
        const std::uint64_t offset = row_offset(row), degree = x_members_.row_number(row).size();
        bool terminal = true;
        for (std::uint64_t at = 0; at < degree && terminal; ++at) {
          terminal = row_arcs_[offset + at].through != kDirectRowArc && row_arcs_[offset + at].target == kNoVertex;
        }
        if (terminal) {
          terminal_[row] = 1;
          is_y_piece_[row] = 0;
        }
      }
    });
    const auto relabel = [&](Word& vertex) {
      if (vertex < kTerminal && vertex >= high_ && terminal_[vertex - high_] != 0) vertex = kTerminal;
    };
    in_runs(y_vertices_.size(), [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t place = first; place < last; ++place) relabel(y_vertices_[place]);
    });
    in_runs(row_arcs_.size(), [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t entry = first; entry < last; ++entry) relabel(row_arcs_[entry].target);
    });
  }

  const Levels& complex_;
  const Lists& lists_;
  const FacetTable* facets_;
  const Side& y_;
  const PositionTable& x_members_;
  std::uint64_t above_;  // position of the first simplex of list 2
  std::uint64_t high_;   // simplices of lists 2 and up
  std::uint32_t through_floor_;
  FlatBuffer<Word> y_vertices_;
  FlatBuffer<std::uint8_t> is_y_piece_;
  // An arc of a piece's row: to its target, through a simplex of list 1 (its place) or not.
  struct RowArc {
    Word target;
    std::uint32_t through;
  };
  static constexpr std::uint32_t kDirectRowArc = std::numeric_limits<std::uint32_t>::max();
  FlatBuffer<RowArc> row_arcs_;
  FlatBuffer<std::uint8_t> terminal_;  // per row
  Flags inside_;  // per simplex of list 1, raised from any thread
  std::uint64_t pivot_ = kNoPivot;
  std::vector<std::uint64_t> simplex_arcs_first_;  // per list
  FlatBuffer<Word> simplex_targets_;
};

// Marks an outcome of list_1_outcomes that names a component (below it, as components are).
template <class Word>
constexpr Word kInside = StrongComponents<Word>::kDone;

// What the search left for each simplex of list 1, found on the workers (each needs a read at
// random of its Y piece's component): kInside | the component it is in, or its chain as a class
// of its own.
template <class Word>
FlatBuffer<Word> list_1_outcomes(const ContractedRelation<Word>& relation, const StrongComponents<Word>& found,
                                 std::uint64_t count) {
  FlatBuffer<Word> outcomes;
  Word* const out = outcomes.extend(count);
  const Word* const component_of = found.component_of.data();
  const std::uint32_t floor = relation.through_floor();
  in_runs(count, [&](std::uint64_t first, std::uint64_t last) {
    constexpr std::uint64_t kAhead = 16;
    for (std::uint64_t place = first; place < last; ++place) {
      if (place + kAhead < last && relation.y_vertex(place + kAhead) < relation.kTerminal) {
        __builtin_prefetch(component_of + relation.y_vertex(place + kAhead));
      }
      const Word vertex = relation.y_vertex(place);
      if (vertex == relation.kNoVertex) {
        out[place] = 1 + floor;
      } else if (vertex == relation.kTerminal) {
        out[place] = 1 + std::max(floor, relation.terminal_chain());
      } else if (relation.is_inside(place)) {
        out[place] = kInside<Word> | component_of[vertex];
      } else {
        out[place] = 1 + std::max(floor, found.chain[component_of[vertex]]);
      }
    }
  });
  return outcomes;
}

// The first `count` positions, q-simplices, each a class of its own (labelled by its position)
// of one position and depth 1; written on the workers, being most of the result's memory.
void classes_of_their_own(std::uint32_t* labels, std::uint32_t* sizes, std::uint32_t* depths, std::uint64_t count) {
  in_runs(count, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t position = first; position < last; ++position) labels[position] = static_cast<std::uint32_t>(position);
    std::fill(sizes + first, sizes + last, 1);
    std::fill(depths + first, depths + last, 1);
  });
}

// The positions of list 1 and up, numbered into classes by their first positions on the
// workers: each run counts the classes that start in it (a position of its own, or a
// component's first one), the runs take their first labels from these counts, and then write
// them. The labels do not depend on the runs, so neither do they on the worker count.
template <class Word>
class ClassNumbering {
 public:
  ClassNumbering(const StrongComponents<Word>& found, const FlatBuffer<Word>& outcomes, std::uint64_t first_position,
                 std::uint64_t positions)
      : found_(found), outcomes_(outcomes), first_position_(first_position), count_(positions - first_position) {}

  // The classes that start at first_position or later.
  std::uint64_t count_classes() {
    find_first_members();
    first_label_.assign(run_count(count_), 0);
    in_numbered_runs(count_, [&](std::uint64_t run, std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t at = first; at < last; ++at) first_label_[run] += starts_class(at, component_at(at)) ? 1 : 0;
    });
    return starts_of_runs(first_label_);
  }

  // After count_classes: the labels of the positions from first_position on, and the sizes and
  // depths of their classes, numbered from first_class.
  void write(std::uint32_t* labels, std::uint32_t* sizes, std::uint32_t* depths, std::uint64_t first_class) {
    label_of_ = FlatBuffer<std::uint32_t>::zeros(found_.count());
    in_numbered_runs(count_, [&](std::uint64_t run, std::uint64_t first, std::uint64_t last) {
      std::uint64_t label = first_class + first_label_[run];
      for (std::uint64_t at = first; at < last; ++at) {
        const std::uint64_t component = component_at(at);
        if (!starts_class(at, component)) continue;
        if (component == kOwnClass) {
          labels[first_position_ + at] = static_cast<std::uint32_t>(label);
          sizes[label] = 1;
          depths[label] = static_cast<std::uint32_t>(outcomes_[at]);
        } else {
          label_of_[component] = static_cast<std::uint32_t>(label);
          sizes[label] = 0;
          depths[label] = found_.chain[component];
        }
        ++label;
      }
    });
    in_runs(count_, [&](std::uint64_t first, std::uint64_t last) {
      // Members of a class counted together while they follow each other, as most of a large
      // class's do: one count added to it from all threads at every member would be contended.
      std::uint32_t counted_label = 0, counted = 0;
      const auto add_counted = [&] {
        if (counted == 0) return;
        std::atomic_ref<std::uint32_t>(sizes[counted_label]).fetch_add(counted, std::memory_order_relaxed);
      };
      for (std::uint64_t at = first; at < last; ++at) {
        const std::uint64_t component = component_at(at);
        if (component == kOwnClass) continue;
        const std::uint32_t label = label_of_[component];
        labels[first_position_ + at] = label;
        if (label != counted_label) {
          add_counted();
          counted_label = label;
          counted = 0;
        }
        ++counted;
      }
      add_counted();
    });
  }

 private:
  static constexpr std::uint64_t kOwnClass = ~std::uint64_t{0};
  // Positions are fewer than 2^32 (labels are 32-bit), so no member is at 2^32 - 1.
  static constexpr std::uint32_t kNoMember = std::numeric_limits<std::uint32_t>::max();

  // The component of the position first_position + at, or kOwnClass for a simplex of list 1
  // that is a class of its own (its outcome its depth).
  std::uint64_t component_at(std::uint64_t at) const noexcept {
    if (at < outcomes_.size()) {
      const Word outcome = outcomes_[at];
      return (outcome & kInside<Word>) != 0 ? outcome & ~kInside<Word> : kOwnClass;
    }
    return found_.component_of[at - outcomes_.size()];
  }
  // Whether a class starts at `at`, whose component_at is `component`.
  bool starts_class(std::uint64_t at, std::uint64_t component) const noexcept {
    return component == kOwnClass || first_member_[component] == at;
  }

  // Per component, the first of its positions (counted from first_position).
  void find_first_members() {
    first_member_ = FlatBuffer<std::uint32_t>::zeros(found_.count());
    std::fill(first_member_.begin(), first_member_.end(), kNoMember);
    in_runs(count_, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t at = first; at < last; ++at) {
        const std::uint64_t component = component_at(at);
        if (component == kOwnClass) continue;
        std::atomic_ref<std::uint32_t> member(first_member_[component]);
        std::uint32_t seen = member.load(std::memory_order_relaxed);
        const auto at_32 = static_cast<std::uint32_t>(at);
        while (at_32 < seen && !member.compare_exchange_weak(seen, at_32, std::memory_order_relaxed)) {
        }
      }
    });
  }

  const StrongComponents<Word>& found_;
  const FlatBuffer<Word>& outcomes_;  // per simplex of list 1
  std::uint64_t first_position_, count_;
  FlatBuffer<std::uint32_t> first_member_;  // per component
  std::vector<std::uint64_t> first_label_;  // per run, counted from the first class numbered here
  FlatBuffer<std::uint32_t> label_of_;      // per component
};

template <class Word>
QClasses strong_classes(const Levels& complex, const Lists& lists, const ContractedRelation<Word>& relation) {
  const StrongComponents<Word> found =
      strong_components<Word>(relation, relation.vertex_count(), relation.weighing(), relation.pivot());
  // The progress counted a unit per simplex and piece for the search, which left most out.
  advance_stage(lists.simplices() + lists.q_simplices() - relation.vertex_count());
  const std::uint64_t q_simplices = lists.q_simplices(), in_list_1 = complex.lists[1].size();
  const FlatBuffer<Word> outcomes = list_1_outcomes(relation, found, in_list_1);
  // Classes in order of their first positions: the q-simplices one each, then list 1 and up.
  const std::uint64_t positions = lists.simplices();
  ClassNumbering<Word> numbering(found, outcomes, q_simplices, positions);
  QClasses classes;
  classes.count = q_simplices + numbering.count_classes();
  std::uint32_t* const labels = classes.labels.extend(positions);
  std::uint32_t* const sizes = classes.sizes.extend(classes.count);
  std::uint32_t* const depths = classes.depths.extend(classes.count);
  classes_of_their_own(labels, sizes, depths, q_simplices);
  numbering.write(labels, sizes, depths, q_simplices);
  classes.longest_chain = parallel::parallel_fold_reduce(
      0, classes.count, [] { return std::uint32_t{0}; },
      [&](std::uint32_t longest, std::uint64_t label) { return std::max(longest, depths[label]); },
      [](std::uint32_t left, std::uint32_t right) { return std::max(left, right); });
  return classes;
}

// Every position a class of its own, of depth 1: a complex of q-simplices alone.
QClasses classes_of_one(std::uint64_t positions) {
  QClasses classes;
  classes.count = positions;
  std::uint32_t* const labels = classes.labels.extend(positions);
  for (std::uint64_t position = 0; position < positions; ++position) labels[position] = static_cast<std::uint32_t>(position);
  std::fill_n(classes.sizes.extend(positions), positions, 1);
  std::fill_n(classes.depths.extend(positions), positions, 1);
  classes.longest_chain = positions == 0 ? 0 : 1;
  return classes;
}

QClasses find_classes(const Levels& complex, const SimplexIndex& index, const ClassesRequest& request) {
  if (complex.lists.empty()) return QClasses();
  const Lists lists(complex, index);
  if (complex.lists.size() < 2) return classes_of_one(lists.simplices());
  std::optional<FacetTable> facets;
  if (request.face_pairs && complex.lists.size() > 2) facets.emplace(complex, index, 2);
  if (request.face_pairs) advance_stage(lists.simplices() - lists.q_simplices());  // the facets' units
  const FacetTable* facet_table = facets ? &*facets : nullptr;
  // With the face pairs, arcs that the facets' arcs imply are left out (see
  // implied_pieces_left_out). On the X side: when a simplex's cofaces are on the X side of
  // every piece it is on (old at i = 0, as the i-th face of a coface holds the simplex's; new,
  // as a coface holds its (q+1)-simplices), a piece reaches it through any coface, and leads
  // only to the simplices that have none.
  const bool implied_left_out = facet_table != nullptr;
  const bool x_up_closed = request.algorithm == PairAlgorithm::New || request.i == 0;
  std::optional<Marks> cofaced;
  if (implied_left_out && x_up_closed) cofaced.emplace(with_cofaces(complex, lists, *facet_table));
  const Marks* left_out = cofaced ? &*cofaced : nullptr;
  Sides sides = both_sides(complex, index, request, request.i != request.j, left_out,
                           y_leaves_out_implied(complex, request));
  // The simplices left out of the X table need no X pieces.
  const PositionTable x_members = piece_members(complex, lists, sides.x ? *sides.x : *sides.y, left_out);
  sides.x.reset();
  const Side& y = *sides.y;
  cofaced.reset();
  const std::uint64_t vertices = (lists.simplices() - lists.first(1) - complex.lists[1].size()) + x_members.row_count();
  if (fits_in_half(vertices)) {
    const ContractedRelation<std::uint32_t> relation(complex, lists, facet_table, y, x_members, request.face_pairs);
    return strong_classes(complex, lists, relation);
  }
  const ContractedRelation<std::uint64_t> relation(complex, lists, facet_table, y, x_members, request.face_pairs);
  return strong_classes(complex, lists, relation);
}

// A union-find forest joined from several threads at once. Two roots are joined by linking
// the larger below the smaller with a compare-and-swap, retried from the new roots when another
// thread got there first, so every tree's root is its smallest vertex. Paths are halved as they
// are walked: a parent only ever moves up its tree, so a halving that loses a race loses only
// the shortcut.
template <class Word>
class SharedForest {
 public:
  explicit SharedForest(std::uint64_t vertices) {
    Word* const up = parent_.extend(vertices);
    in_runs(vertices, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t vertex = first; vertex < last; ++vertex) up[vertex] = static_cast<Word>(vertex);
    });
  }

  std::uint64_t find(std::uint64_t vertex) noexcept {
    for (;;) {
      const Word parent = up(vertex).load(std::memory_order_relaxed);
      if (parent == vertex) return vertex;
      const Word grandparent = up(parent).load(std::memory_order_relaxed);
      if (grandparent == parent) return parent;
      up(vertex).store(grandparent, std::memory_order_relaxed);
      vertex = grandparent;
    }
  }
  void join(std::uint64_t a, std::uint64_t b) noexcept {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      Word root = static_cast<Word>(a);
      if (up(a).compare_exchange_weak(root, static_cast<Word>(b), std::memory_order_relaxed)) return;
    }
  }
  // Once the joins are done: each vertex below `count` points at its root.
  void flatten(std::uint64_t count) {
    in_runs(count, [&](std::uint64_t first, std::uint64_t last) {
      for (std::uint64_t vertex = first; vertex < last; ++vertex) {
        up(vertex).store(static_cast<Word>(find(vertex)), std::memory_order_relaxed);
      }
    });
  }
  // After flatten: the root of a vertex below its count.
  std::uint64_t root(std::uint64_t vertex) const noexcept { return parent_[vertex]; }

 private:
  std::atomic_ref<Word> up(std::uint64_t vertex) noexcept { return std::atomic_ref<Word>(parent_[vertex]); }
  FlatBuffer<Word> parent_;
};

// Labels of the positions numbered by their components' first positions, which are the roots
// (the pieces are numbered after every position): each run of positions counts its roots, takes
// its first label from the counts before it and labels its roots, and then every other position
// takes its root's label.
template <class Word>
std::uint64_t number_by_roots(const SharedForest<Word>& forest, std::uint64_t positions,
                              FlatBuffer<std::uint32_t>& labels) {
  std::uint32_t* const out = labels.extend(positions);
  std::vector<std::uint64_t> first_label(run_count(positions), 0);
  in_numbered_runs(positions, [&](std::uint64_t run, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t position = first; position < last; ++position) {
      first_label[run] += forest.root(position) == position ? 1 : 0;
    }
  });
  const std::uint64_t count = starts_of_runs(first_label);
  in_numbered_runs(positions, [&](std::uint64_t run, std::uint64_t first, std::uint64_t last) {
    std::uint64_t label = first_label[run];
    for (std::uint64_t position = first; position < last; ++position) {
      if (forest.root(position) == position) out[position] = static_cast<std::uint32_t>(label++);
    }
  });
  in_runs(positions, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t position = first; position < last; ++position) {
      const std::uint64_t root = forest.root(position);
      if (root != position) out[position] = out[root];
    }
  });
  return count;
}

// Calls visit(list, place, position) for every simplex of lists 1 and up, on the workers, and
// counts a unit of progress per simplex.
template <class Visit>
void on_simplices_above_q(const Levels& complex, const Lists& lists, Visit&& visit) {
  const std::vector<ListRun> runs = list_runs(complex, 1);
  parallel::run_pieces(runs.size(), [&](std::uint64_t at) {
    throw_if_cancelled();
    const ListRun& run = runs[at];
    const std::uint64_t first_position = lists.first(run.list);
    for (std::uint64_t place = run.first; place < run.last; ++place) visit(run.list, place, first_position + place);
    advance_stage(run.last - run.first);
  });
}

template <class Word>
QComponents numbered_components(SharedForest<Word>& forest, std::uint64_t positions) {
  forest.flatten(positions);
  QComponents components;
  components.count = number_by_roots(forest, positions, components.labels);
  return components;
}

// Weak components with the face pairs: those of "shares a q-face", whatever i, j and the
// algorithm, as every product pair joins two simplices that contain one q-simplex, which the
// face pairs tie to both. A simplex of list 1 is joined to its facets, the q-simplices it
// contains; one of list 2 and up to one facet only, the one it extends, as any two of its
// facets share a face (of list 0 or up) that each is joined to, by the same rule one list below.
template <class Word>
QComponents weak_components_by_faces(const Levels& complex, const SimplexIndex& index, const Lists& lists) {
  SharedForest<Word> forest(lists.simplices());
  const std::size_t list_1 = complex.first_list + 1;
  const FaceWalk facets_of_list_1 = walk_facets(complex.whole, index, list_1, list_1);
  const FlatBuffer<Position> extended = prefix_facets(complex.whole, index, list_1 + 1);
  const bool has_list_1 = complex.lists.size() > 1;
  const Position* const facets =
      has_list_1 ? facets_of_list_1.face_positions.data() + facets_of_list_1.list_offsets[list_1] : nullptr;
  const std::uint64_t facet_count = has_list_1 ? complex.lists[1].vertices_per_simplex() : 0;
  const std::uint64_t above_list_1 = complex.lists.size() > 2 ? lists.first(2) : lists.simplices();
  on_simplices_above_q(complex, lists, [&](std::size_t k, std::uint64_t place, std::uint64_t position) {
    if (k > 1) {
      forest.join(position, extended[position - above_list_1] - complex.base_position);
      return;
    }
    const Position* const own = facets + place * facet_count;
    for (std::uint64_t f = 0; f < facet_count; ++f) forest.join(position, own[f] - complex.base_position);
  });
  return numbered_components(forest, lists.simplices());
}

// Weak components without the face pairs, by union-find over simplices and pieces joined on
// the workers; a piece joins its sides only when both have members (otherwise it stands for no
// pair at all).
template <class Word>
QComponents weak_components_by_pieces(const Levels& complex, const Lists& lists, const Sides& both) {
  const std::uint64_t simplices = lists.simplices();
  const Side &y = *both.y, &x = both.x ? *both.x : y;
  SharedForest<Word> forest(simplices + x.range());
  // Per piece, whether it has X members and whether it has Y members; raised from any thread.
  const Flags with_x(x.range()), with_y(x.range());
  on_simplices_above_q(complex, lists, [&](std::size_t k, std::uint64_t place, std::uint64_t) {
    for (std::uint64_t c = 0; c < x.count(k); ++c) with_x.raise(x.piece(k, place, c));
    for (std::uint64_t c = 0; c < y.count(k); ++c) with_y.raise(y.piece(k, place, c));
  });
  const auto join_if_both = [&](std::uint64_t position, std::uint64_t piece) {
    if (with_x.raised(piece) && with_y.raised(piece)) forest.join(position, simplices + piece);
  };
  on_simplices_above_q(complex, lists, [&](std::size_t k, std::uint64_t place, std::uint64_t position) {
    for (std::uint64_t c = 0; c < x.count(k); ++c) join_if_both(position, x.piece(k, place, c));
    for (std::uint64_t c = 0; c < y.count(k); ++c) join_if_both(position, y.piece(k, place, c));
  });
  return numbered_components(forest, simplices);
}

// Bytes of a table of one Position per face at the given places of every simplex above q.
std::uint64_t table_bytes(const Levels& complex, const std::vector<FacePlaces>& places) {
  std::uint64_t bytes = 0;
  for (std::size_t k = 1; k < complex.lists.size(); ++k) {
    bytes = saturating_add(bytes, saturating_mul(complex.lists[k].size(), places[k].count() * sizeof(Position)));
  }
  return bytes;
}

// What a request needs at the least (tables and the search's arrays), in bytes, before any
// of it is made. The search's stack of frames, which grows with the depth it reaches, is not
// counted: it cannot be known before.
std::uint64_t memory_needed(const Levels& complex, const ClassesRequest& request, Connection connection) {
  std::uint64_t simplices = 0;
  for (const SimplexList& list : complex.lists) simplices += list.size();
  const std::uint64_t q_simplices = complex.lists.empty() ? 0 : complex.lists[0].size();
  const std::uint64_t in_list_1 = complex.lists.size() > 1 ? complex.lists[1].size() : 0;
  const bool direct = pieces_are_vertices(complex);
  const std::uint64_t x_bytes = table_bytes(complex, side_places_per_list(complex, request, request.i));
  if (connection == Connection::Weak && request.face_pairs) {
    // No sides: the facets of list 1, the facet each simplex above extends, and per simplex a
    // parent and a label.
    const std::uint64_t facets_of_list_1 =
        in_list_1 == 0 ? 0 : saturating_mul(in_list_1, complex.lists[1].vertices_per_simplex());
    const std::uint64_t facets = saturating_add(facets_of_list_1, simplices - q_simplices - in_list_1);
    return saturating_add(saturating_mul(facets, sizeof(Position)),
                          saturating_mul(simplices, (fits_in_half(simplices) ? 4 : 8) + 4));
  }
  // Facets of lists 2 and up (strong) or 1 and up (weak).
  std::uint64_t needed = 0;
  if (request.face_pairs) {
    for (std::size_t k = connection == Connection::Strong ? 2 : 1; k < complex.lists.size(); ++k) {
      needed = saturating_add(needed, saturating_mul(complex.lists[k].size(),
                                                     complex.lists[k].vertices_per_simplex() * sizeof(Position)));
    }
  }
  // The side tables: one when i = j.
  std::uint64_t side_bytes = 0;
  if (!direct) {
    side_bytes = x_bytes;
    if (request.i != request.j) {
      const bool only_unimplied = connection == Connection::Strong && y_leaves_out_implied(complex, request);
      side_bytes = saturating_add(side_bytes, table_bytes(complex, side_places_per_list(complex, request, request.j, only_unimplied)));
    }
  }
  // Named without the index, they take each face's number and key (8 bytes) while they are, and
  // the names run up to the faces' count instead of the q-simplices'.
  const bool named = !direct && FaceNamer::fits(complex, side_bytes / sizeof(Position));
  const std::uint64_t piece_range = named ? side_bytes / sizeof(Position) : q_simplices;
  needed = saturating_add(needed, named ? saturating_mul(side_bytes, 3) : side_bytes);
  if (connection == Connection::Weak) {
    // Per simplex and piece a parent, per piece two flags, per position a label.
    const std::uint64_t vertices = simplices + piece_range, word = fits_in_half(vertices) ? 4 : 8;
    needed = saturating_add(needed, saturating_add(saturating_mul(vertices, word), saturating_mul(piece_range, 2)));
    return saturating_add(needed, saturating_mul(simplices, 4));
  }
  // The X sides by piece (entry and its key's low bits while they are sorted; a row start per
  // piece that has one, a key bit per piece), and each entry's arc.
  const std::uint64_t x_entries = x_bytes / sizeof(Position);
  const std::uint64_t rows = std::min(q_simplices, x_entries);
  // The simplices of lists 2 and up, and the pieces with an X side.
  const std::uint64_t vertices = simplices - q_simplices - in_list_1 + rows;
  const std::uint64_t word = fits_in_half(vertices) ? 4 : 8;
  needed = saturating_add(needed, saturating_add(x_bytes, x_bytes / 2));
  needed = saturating_add(needed, saturating_add(saturating_mul(rows, 4), piece_range / 4));
  needed = saturating_add(needed, saturating_mul(x_entries, word + 4));
  // Per simplex of list 1: its Y piece's vertex, its outcome and a mark; per row: two marks.
  needed = saturating_add(needed, saturating_add(saturating_mul(in_list_1, word + 4 + 1), 2 * rows));
  // Per vertex of the search: its state, its component's chain and weight, a place on the
  // stack of members, and its component's first member and label. A search from a pivot takes
  // more, which is checked once a pivot is chosen: it is done without one when that does not fit.
  needed = saturating_add(needed, saturating_mul(vertices, 2 * word + 14));
  // Per position: its label, and its class's size and depth at the most.
  return saturating_add(needed, saturating_mul(simplices, 12));
}

// Refuses a request that cannot fit before any of it is made, and starts its progress: a unit
// per simplex above q for each table looked up, and per vertex of the search (classes) or per
// simplex above q for each pass of the joins (weak components).
void begin_request(const Levels& complex, const ClassesRequest& request, Connection connection) {
  std::uint64_t simplices = 0;
  for (const SimplexList& list : complex.lists) simplices += list.size();
  ensure_fits(connection == Connection::Strong ? "q-classes" : "q-components",
              memory_needed(complex, request, connection), simplices, "simplices");
  const std::uint64_t q_simplices = complex.lists.empty() ? 0 : complex.lists[0].size();
  // One side table at i = j, where both sides are the same.
  const std::uint64_t sides = pieces_are_vertices(complex) ? 0 : request.i != request.j ? 2 : 1;
  if (connection == Connection::Weak) {
    // A unit per simplex above q for each side table and each pass over them (two without the
    // face pairs, one with them, then without sides).
    begin_stage(Stage::Algorithm, (simplices - q_simplices) * (request.face_pairs ? 1 : sides + 2));
    return;
  }
  const std::uint64_t tables = (request.face_pairs ? 1 : 0) + sides;
  begin_stage(Stage::Algorithm, (simplices - q_simplices) * tables + simplices + q_simplices);
}

}  // namespace

QClasses q_classes(const DirectedFlagComplex& whole, const SimplexIndex& index, const ClassesRequest& request) {
  const Levels complex(whole, index, request.first_list);
  begin_request(complex, request, Connection::Strong);
  return find_classes(complex, index, request);
}

QComponents q_components(const DirectedFlagComplex& whole, const SimplexIndex& index, const ClassesRequest& request,
                         Connection connection) {
  const Levels complex(whole, index, request.first_list);
  begin_request(complex, request, connection);
  if (connection == Connection::Strong) {
    QClasses classes = find_classes(complex, index, request);
    return QComponents{classes.count, std::move(classes.labels)};
  }
  if (complex.lists.empty()) return QComponents();
  const Lists lists(complex, index);
  if (request.face_pairs) {
    if (fits_in_half(lists.simplices())) return weak_components_by_faces<std::uint32_t>(complex, index, lists);
    return weak_components_by_faces<std::uint64_t>(complex, index, lists);
  }
  // At i = j both sides are the same table.
  const Sides sides = both_sides(complex, index, request, request.i != request.j, nullptr, false);
  if (fits_in_half(lists.simplices() + sides.y->range())) {
    return weak_components_by_pieces<std::uint32_t>(complex, lists, sides);
  }
  return weak_components_by_pieces<std::uint64_t>(complex, lists, sides);
}

}  // namespace tolva
