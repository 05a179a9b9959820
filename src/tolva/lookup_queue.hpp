// Face lookups kept in flight so that the cache misses of successive lookups overlap.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/position.hpp"
#include "complex/simplex_index.hpp"

namespace tolva {

// Face lookups in flight, answered in the order they were made. Each is a few cache misses
// into the index (its slot, then the simplex the slot names); kept kDepth apart, the misses
// of successive lookups overlap instead of each waiting for the last.
template <class V>
class LookupQueue {
 public:
  LookupQueue(const SimplexIndex& index, std::uint64_t max_vertices)
      : index_(index), stride_(max_vertices), vertices_(kDepth * max_vertices) {}

  // Where the next face's vertices are to be written, before push(): completes the oldest
  // lookup when the queue is full, so that its row is free.
  V* next_face() {
    if (pushed_ - completed_ == kDepth) complete_oldest();
    return vertices_.data() + (pushed_ % kDepth) * stride_;
  }

  // Looks up the face written at next_face() and writes its position to *out, at the latest
  // when the queue is drained.
  void push(std::uint64_t count, Position* out) {
    push(count, hash_vertices(vertices_.data() + (pushed_ % kDepth) * stride_, count), out);
  }
  // The same for a caller that has the face's hash_vertices already.
  void push(std::uint64_t count, std::uint64_t hash, Position* out) {
    const std::uint64_t at = pushed_ % kDepth;
    lookups_[at] = Lookup{index_.begin_lookup(vertices_.data() + at * stride_, count, hash), count, out};
    // Half the queue later, the slot has arrived: fetch the simplex it names.
    if (pushed_ >= completed_ + kDepth / 2) index_.template fetch_candidate<V>(lookups_[(pushed_ - kDepth / 2) % kDepth].probe);
    ++pushed_;
  }

  // Completes every lookup still in flight.
  void drain() {
    while (completed_ < pushed_) complete_oldest();
  }

 private:
  static constexpr std::uint64_t kDepth = 16;
  struct Lookup {
    SimplexIndex::Probe probe;
    std::uint64_t count;
    Position* out;
  };

  void complete_oldest() {
    const std::uint64_t at = completed_++ % kDepth;
    const Lookup& lookup = lookups_[at];
    *lookup.out = static_cast<Position>(index_.end_lookup(lookup.probe, vertices_.data() + at * stride_, lookup.count));
  }

  const SimplexIndex& index_;
  std::uint64_t stride_;
  std::vector<V> vertices_;
  std::array<Lookup, kDepth> lookups_{};
  std::uint64_t pushed_ = 0, completed_ = 0;
};

}  // namespace tolva
