#define TEST_SUITE "shards"
#include "check.hpp"
#include <array>
#include <random>
#include <set>
#include <vector>

#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"
#include "graph/graph.hpp"
#include "tolva/face_walk.hpp"
#include "tolva/new/single_thread.hpp"
#include "tolva/original/single_thread.hpp"
#include "tolva/shards.hpp"

namespace {

using Pairs = std::vector<std::array<std::uint64_t, 2>>;

// Dense enough that pairs repeat across groups and among the face pairs: every edge in both
// directions with probability 0.5, else one way with 0.3.
tolva::Graph random_graph(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  tolva::Graph graph(n);
  for (std::uint64_t a = 0; a < n; ++a) {
    for (std::uint64_t b = a + 1; b < n; ++b) {
      const double draw = uniform(generator);
      if (draw < 0.5) {
        graph.add_edge(a, b);
        graph.add_edge(b, a);
      } else if (draw < 0.8) {
        graph.add_edge(draw < 0.65 ? a : b, draw < 0.65 ? b : a);
      }
    }
  }
  return graph;
}

Pairs unpacked(const tolva::FlatBuffer<tolva::PackedPair>& packed) {
  Pairs pairs;
  for (const tolva::PackedPair pair : packed) pairs.push_back({tolva::packed_source(pair), tolva::packed_target(pair)});
  return pairs;
}

// The parts of a request, concatenated in order.
Pairs concatenated(const tolva::PreparedPairs& prepared, std::uint64_t count) {
  Pairs pairs;
  for (std::uint64_t k = 0; k < count; ++k) {
    const Pairs part = unpacked(prepared.part({k, count}));
    pairs.insert(pairs.end(), part.begin(), part.end());
  }
  return pairs;
}

struct Request {
  std::uint64_t q, i, j, max_dimension;
};

// Both algorithms' streams of attempted pairs as the definitions give them, each pair kept at its
// first occurrence by a plain global check for repeats. Faces are read from the walk: a simplex
// of n vertices has its q-faces first, then its faces of q + 2 vertices, and its face without
// the vertex at p at p places from the end.
class PlainGlobalCheck {
 public:
  PlainGlobalCheck(std::uint64_t q, const tolva::DirectedFlagComplex& complex, const tolva::SimplexIndex& index,
                   const tolva::FaceWalk& walk)
      : q_(q), complex_(complex), index_(index), walk_(walk) {}

  Pairs old_pairs(std::uint64_t i, std::uint64_t j) {
    seen_.clear();
    pairs_.clear();
    const std::uint64_t q_simplices = complex_.lists[0].size();
    std::vector<std::vector<std::uint64_t>> by_i(index_.size()), by_j(index_.size()), cofaces(q_simplices);
    for (std::uint64_t t = 0; t < q_simplices; ++t) cofaces[t].push_back(t);
    for_each_simplex([&](std::size_t k, std::uint64_t simplex, const tolva::Position* faces) {
      by_i[face_without(k, faces, i)].push_back(simplex);
      by_j[face_without(k, faces, j)].push_back(simplex);
    });
    for_each_simplex_in_walk_order([&](std::size_t k, std::uint64_t simplex, const tolva::Position* faces) {
      for (std::uint64_t f = 0; f < tolva::binomial(q_ + 1 + k, q_ + 1); ++f) cofaces[faces[f]].push_back(simplex);
    });
    for (std::uint64_t t = 0; t < q_simplices; ++t) {
      for (const std::uint64_t a : cofaces[t]) {
        for (const std::uint64_t b : cofaces[t]) {
          for (const std::uint64_t x : by_i[a]) {
            for (const std::uint64_t y : by_j[b]) {
              if (x != y) insert(x, y);
            }
          }
        }
      }
    }
    insert_face_pairs();
    return pairs_;
  }

  Pairs new_pairs(std::uint64_t i, std::uint64_t j) {
    seen_.clear();
    pairs_.clear();
    const std::uint64_t q_simplices = complex_.lists[0].size();
    std::vector<std::vector<std::uint64_t>> by_i(q_simplices), by_j(q_simplices), cofaces(index_.size());
    for (std::uint64_t a = q_simplices; a < index_.size(); ++a) cofaces[a].push_back(a);
    for_each_simplex_in_walk_order([&](std::size_t k, std::uint64_t simplex, const tolva::Position* faces) {
      const std::uint64_t n = q_ + 1 + k, first = tolva::binomial(n, q_ + 1);
      for (std::uint64_t f = first; k >= 2 && f < first + tolva::binomial(n, q_ + 2); ++f) cofaces[faces[f]].push_back(simplex);
    });
    for_each_simplex([&](std::size_t k, std::uint64_t simplex, const tolva::Position* faces) {
      if (k != 1) return;
      by_i[face_without(k, faces, i)].push_back(simplex);
      by_j[face_without(k, faces, j)].push_back(simplex);
    });
    for (std::uint64_t w = 0; w < q_simplices; ++w) {
      for (const std::uint64_t a : by_i[w]) {
        for (const std::uint64_t b : by_j[w]) {
          insert(a, b);
          for (const std::uint64_t s : cofaces[a]) {
            for (const std::uint64_t t : cofaces[b]) {
              if (s != t) insert(s, t);
            }
          }
        }
      }
    }
    insert_face_pairs();
    return pairs_;
  }

 private:
  // visit(list, position, its faces in the walk) for the simplices of lists 1 and up, by position.
  template <class Visit>
  void for_each_simplex(Visit&& visit) const {
    for (std::size_t k = 1; k < complex_.lists.size(); ++k) visit_list(k, visit);
  }
  // The same in walk order: lists from the last down.
  template <class Visit>
  void for_each_simplex_in_walk_order(Visit&& visit) const {
    for (std::size_t k = complex_.lists.size(); k-- > 1;) visit_list(k, visit);
  }
  template <class Visit>
  void visit_list(std::size_t k, Visit& visit) const {
    for (std::uint64_t place = 0; place < complex_.lists[k].size(); ++place) {
      visit(k, index_.first_position(k) + place,
            walk_.face_positions.data() + walk_.list_offsets[k] + place * walk_.faces_per_simplex[k]);
    }
  }
  std::uint64_t face_without(std::size_t k, const tolva::Position* faces, std::uint64_t place) const {
    return faces[walk_.faces_per_simplex[k] - 1 - place];
  }
  void insert(std::uint64_t source, std::uint64_t target) {
    if (seen_.insert({source, target}).second) pairs_.push_back({source, target});
  }
  void insert_face_pairs() {
    for_each_simplex_in_walk_order([&](std::size_t k, std::uint64_t simplex, const tolva::Position* faces) {
      for (std::uint64_t f = 0; f < walk_.faces_per_simplex[k]; ++f) insert(faces[f], simplex);
    });
  }

  std::uint64_t q_;
  const tolva::DirectedFlagComplex& complex_;
  const tolva::SimplexIndex& index_;
  const tolva::FaceWalk& walk_;
  std::set<std::array<std::uint64_t, 2>> seen_;
  Pairs pairs_;
};

Pairs unpacked(const tolva::PairChunks& whole) {
  Pairs pairs;
  for (const auto& chunk : whole.chunks) {
    const Pairs part = unpacked(chunk);
    pairs.insert(pairs.end(), part.begin(), part.end());
  }
  return pairs;
}

}  // namespace

// Each pair made only where it first occurs gives, part by part, what a plain global check for
// repeats keeps of the attempted pairs: same pairs, same order, for any cut of the work and any
// part count, and the whole request and its count agree.
TEST(parts_concatenated_are_the_result_of_the_global_check_for_repeats) {
  const tolva::Graph graph = random_graph(9, 11);
  const std::vector<Request> requests{{0, 0, 1, 3}, {0, 1, 1, 4}, {1, 2, 0, 4}, {1, 0, 2, 5}, {2, 3, 1, 5}, {2, 2, 2, 5}};
  for (const Request& request : requests) {
    const tolva::DirectedFlagComplex complex = tolva::build_directed_flag_complex(graph, request.q, request.max_dimension);
    CHECK(complex.lists.size() >= 3);
    const tolva::SimplexIndex index = tolva::build_simplex_index(complex);
    const tolva::FaceWalk walk = tolva::walk_faces(complex, index);
    const auto [q, i, j, max_dimension] = request;
    PlainGlobalCheck plain(q, complex, index, walk);
    const Pairs old_whole = plain.old_pairs(i, j), new_whole = plain.new_pairs(i, j);
    CHECK(unpacked(tolva::q_near_graph_old(q, i, j, complex, index, tolva::ProductCuts(), &walk)) == old_whole);
    CHECK(unpacked(tolva::q_near_graph_new(q, i, j, complex, index, tolva::ProductCuts(), &walk)) == new_whole);
    // Parts counted and written in place (the first cuts), and made in chunks and copied.
    for (const tolva::ProductCuts cuts : {tolva::ProductCuts{1, 1, 0, 0}, tolva::ProductCuts{3, 200, 0}, tolva::ProductCuts{}}) {
      const auto old_pairs = tolva::prepare_pairs_old(q, i, j, complex, index, walk, cuts);
      const auto new_pairs = tolva::prepare_pairs_new(q, i, j, complex, index, walk, cuts);
      CHECK(old_pairs->attempted_pairs() > old_whole.size());  // repeats were attempted
      CHECK(new_pairs->attempted_pairs() > new_whole.size());
      for (const std::uint64_t count : {1, 2, 3, 17}) {
        CHECK(concatenated(*old_pairs, count) == old_whole);
        CHECK(concatenated(*new_pairs, count) == new_whole);
      }
      CHECK(unpacked(old_pairs->whole()) == old_whole);
      CHECK(unpacked(new_pairs->whole()) == new_whole);
      CHECK_EQ(old_pairs->count_pairs(), old_whole.size());
      CHECK_EQ(new_pairs->count_pairs(), new_whole.size());
    }
  }
}

// The parts hold consecutive units, all of them once, and each part's attempts stay within a
// unit's of an equal share.
TEST(parts_are_consecutive_and_balanced_by_attempted_pairs) {
  tolva::StreamUnits units;
  const std::vector<std::uint64_t> attempts{5, 0, 40, 3, 3, 0, 0, 17, 1, 60, 2};
  for (std::size_t g = 0; g < attempts.size(); ++g) {
    units.group_bounds.push_back(10 * (g + 1));
    units.group_attempts.push_back(attempts[g]);
    units.product_attempts += attempts[g];
  }
  units.face_pairs = 45;
  const std::uint64_t total = units.attempts();
  for (const std::uint64_t count : {1, 2, 3, 7, 17, 200}) {
    std::uint64_t next_group = 0, next_face_pair = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const tolva::PartUnits part = tolva::part_units(units, {k, count});
      CHECK_EQ(part.first_group, next_group);
      CHECK_EQ(part.first_face_pair, next_face_pair);
      CHECK(part.first_group <= part.last_group && part.first_face_pair <= part.last_face_pair);
      std::uint64_t part_attempts = part.last_face_pair - part.first_face_pair;
      for (std::uint64_t g = part.first_group; g < part.last_group; ++g) part_attempts += attempts[g];
      CHECK(part_attempts <= total / count + 1 + 60);
      next_group = part.last_group;
      next_face_pair = part.last_face_pair;
    }
    CHECK_EQ(next_group, attempts.size());
    CHECK_EQ(next_face_pair, units.face_pairs);
  }
}

// Face places in the walk's order: every (size)-subset of n places once, lexicographically.
TEST(q_face_places_come_in_lexicographic_order) {
  for (const auto& [n, size] : std::vector<std::array<std::uint64_t, 2>>{{2, 1}, {4, 2}, {7, 3}, {6, 6}}) {
    std::vector<std::vector<std::uint64_t>> seen;
    tolva::for_each_q_face_places(n, size, [&](std::uint64_t face, std::span<const std::uint64_t> places) {
      CHECK_EQ(face, seen.size());
      seen.emplace_back(places.begin(), places.end());
    });
    CHECK_EQ(seen.size(), tolva::binomial(n, size));
    CHECK(std::set<std::vector<std::uint64_t>>(seen.begin(), seen.end()).size() == seen.size());
    CHECK(std::is_sorted(seen.begin(), seen.end()));
  }
  CHECK_EQ(tolva::binomial(20, 6), 38760u);
  CHECK_EQ(tolva::binomial(3, 4), 0u);
}

// A complex without (q+1)-simplices has no pairs in any part.
TEST(a_complex_of_one_list_has_empty_parts) {
  tolva::Graph graph(3);
  const tolva::DirectedFlagComplex complex = tolva::build_directed_flag_complex(graph, 0, 3);
  const tolva::SimplexIndex index = tolva::build_simplex_index(complex);
  const tolva::FaceWalk walk = tolva::walk_faces(complex, index);
  for (const auto& prepared : {tolva::prepare_pairs_old(0, 0, 1, complex, index, walk),
                               tolva::prepare_pairs_new(0, 0, 1, complex, index, walk)}) {
    CHECK_EQ(prepared->attempted_pairs(), 0u);
    CHECK(prepared->part({0, 2}).empty());
  }
}
