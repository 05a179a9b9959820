// The complex and its index, built once per DirectedFlagComplex object and read-only after:
// any number of calls may read them at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"
#include "graph/graph.hpp"
#include "tolva/face_walk.hpp"
#include "tolva/shards.hpp"

namespace tolva::arrays {

// Never moved once built: the index refers to the complex's lists.
class BuiltComplex {
 public:
  // Enumerates the graph's complex (which then releases the graph) and indexes it.
  BuiltComplex(Graph graph, std::uint64_t q, std::uint64_t max_dimension);
  BuiltComplex(const BuiltComplex&) = delete;
  BuiltComplex& operator=(const BuiltComplex&) = delete;

  std::uint64_t vertex_count() const noexcept { return vertex_count_; }
  const DirectedFlagComplex& complex() const noexcept { return complex_; }
  const SimplexIndex& index() const noexcept { return index_; }
  // Lists from q up to the last non-empty one.
  std::uint64_t list_count() const noexcept { return list_count_; }
  // Position of the first simplex of dimension q + k; the simplex count for k >= list_count().
  std::uint64_t first_position(std::uint64_t k) const noexcept;
  bool has_cofaces_of_q_simplices() const noexcept { return list_count_ >= 2; }
  // The faces of every simplex, found in the index: the same for every q-near request, so
  // made by the first (4 bytes per face pair) and kept for the others. A call waiting for
  // another to make it can still be cancelled.
  const FaceWalk& face_walk() const;
  // The tables of a request made in parts, or whose attempted pairs were counted: those of the
  // last such request are kept for its next call, so that a request cut into many parts
  // builds them once. Another request replaces them; a whole request of another frees them.
  std::shared_ptr<const PreparedPairs> prepared_pairs(bool old_algorithm, std::uint64_t i, std::uint64_t j) const;
  // The tables of a whole request: the kept ones when they are this request's, else the call's
  // own, released with it (a whole request keeps nothing for the next call, and frees the kept
  // tables of another request rather than hold them beside its own).
  std::shared_ptr<const PreparedPairs> pairs_for_whole(bool old_algorithm, std::uint64_t i, std::uint64_t j) const;

 private:
  std::shared_ptr<const PreparedPairs> prepare(bool old_algorithm, std::uint64_t i, std::uint64_t j) const;

  std::uint64_t vertex_count_;
  DirectedFlagComplex complex_;
  std::uint64_t list_count_;
  SimplexIndex index_;
  mutable std::mutex walk_mutex_;
  mutable std::optional<FaceWalk> walk_;
  struct PreparedRequest {
    bool old_algorithm;
    std::uint64_t i, j;
    std::shared_ptr<const PreparedPairs> pairs;
  };
  mutable std::mutex prepared_mutex_;
  mutable PreparedRequest prepared_{};
};

}  // namespace tolva::arrays
