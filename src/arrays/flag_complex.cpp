/*
 * Holds one built directed flag complex for many requests, its position index, a face walk built
 * on first use and the prepared tables of one request. The constructor's initialisers read earlier
 * members (vertex_count_ before the graph moves, complex_ for list_count_ and index_), so they
 * depend on that declaration order. face_walk and prepare serve both caching paths: prepared_pairs
 * keeps its result for the next call, and pairs_for_whole builds without storing.
 */
#include "arrays/flag_complex.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "base/task.hpp"
#include "tolva/new/single_thread.hpp"
#include "tolva/original/single_thread.hpp"

namespace tolva::arrays {
namespace {

DirectedFlagComplex enumerate_and_release(Graph graph, std::uint64_t q, std::uint64_t max_dimension) {
  DirectedFlagComplex complex = build_directed_flag_complex(graph, q, max_dimension);
  { const Graph released = std::move(graph); }  // the neighbour lists are not needed any more
  begin_stage(Stage::Index, 0);
  return complex;
}

std::uint64_t non_empty_lists(const DirectedFlagComplex& complex) {
  std::uint64_t count = complex.lists.size();
  while (count > 0 && complex.lists[count - 1].empty()) --count;
  return count;
}

}  // namespace

BuiltComplex::BuiltComplex(Graph graph, std::uint64_t q, std::uint64_t max_dimension)
    : vertex_count_(graph.vertex_count()),
      complex_(enumerate_and_release(std::move(graph), q, max_dimension)),
      list_count_(non_empty_lists(complex_)),
      index_(build_simplex_index(complex_)) {}

const FaceWalk& BuiltComplex::face_walk() const {
  std::unique_lock lock(walk_mutex_, std::defer_lock);
  // Polling with try_lock lets a caller waiting for another thread's build still be cancelled
  // every 5 ms.
  while (!lock.try_lock()) {
    throw_if_cancelled();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Built once, so every later call returns the same object without rebuilding.
  if (!walk_) walk_.emplace(walk_faces(complex_, index_));
  return *walk_;
}

std::shared_ptr<const PreparedPairs> BuiltComplex::prepared_pairs(bool old_algorithm, std::uint64_t i,
                                                                  std::uint64_t j) const {
  {
    const std::lock_guard lock(prepared_mutex_);
    const PreparedRequest& kept = prepared_;
    if (kept.pairs && kept.old_algorithm == old_algorithm && kept.i == i && kept.j == j) return kept.pairs;
    // Clearing the cache before building frees the old tables first, unless callers in flight
    // still hold them, which lowers peak memory.
    prepared_ = PreparedRequest{};  // released before the next are built (calls in flight keep theirs)
  }
  // Built outside the lock, so two threads missing at once may both build; the later store wins.
  std::shared_ptr<const PreparedPairs> pairs = prepare(old_algorithm, i, j);
  const std::lock_guard lock(prepared_mutex_);
  prepared_ = PreparedRequest{old_algorithm, i, j, pairs};
  return pairs;
}

std::shared_ptr<const PreparedPairs> BuiltComplex::pairs_for_whole(bool old_algorithm, std::uint64_t i,
                                                                   std::uint64_t j) const {
  std::shared_ptr<const PreparedPairs> released;  // another request's, freed before this one's are built
  {
    const std::lock_guard lock(prepared_mutex_);
    const PreparedRequest& kept = prepared_;
    if (kept.pairs && kept.old_algorithm == old_algorithm && kept.i == i && kept.j == j) return kept.pairs;
    // Only the tables are taken out; the cleared pairs pointer alone makes the cache check miss
    // later.
    released = std::exchange(prepared_.pairs, nullptr);
  }
  // Freed outside the lock, and the new tables are never stored, so a whole-result request leaves
  // the cache empty.
  released.reset();
  return prepare(old_algorithm, i, j);
}

std::shared_ptr<const PreparedPairs> BuiltComplex::prepare(bool old_algorithm, std::uint64_t i, std::uint64_t j) const {
  const FaceWalk& walk = face_walk();
  const std::uint64_t q = complex_.q;
  return old_algorithm ? prepare_pairs_old(q, i, j, complex_, index_, walk) : prepare_pairs_new(q, i, j, complex_, index_, walk);
}

std::uint64_t BuiltComplex::first_position(std::uint64_t k) const noexcept {
  // For k from list_count_ up, the result is the count of all simplices, for example 7 in a
  // complex of counts [3, 3, 1].
  return k < list_count_ ? index_.first_position(k) : index_.size();
}

}  // namespace tolva::arrays
