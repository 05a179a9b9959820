// Marks per item (a simplex's position, a vertex of a search): one bit each (Marks), or one
// byte each (Flags), which threads may raise and read side by side.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/flat_buffer.hpp"

namespace tolva {

class Marks {
 public:
  Marks() = default;
  explicit Marks(std::uint64_t count) : bits_(FlatBuffer<std::uint64_t>::zeros(count / 64 + 1)) {}
  bool marked(std::uint64_t at) const noexcept { return (bits_[at / 64] >> (at % 64)) & 1; }
  void mark(std::uint64_t at) noexcept { bits_[at / 64] |= bit(at); }
  // The same from any thread, beside others.
  void mark_shared(std::uint64_t at) noexcept {
    std::atomic_ref<std::uint64_t>(bits_[at / 64]).fetch_or(bit(at), std::memory_order_relaxed);
  }
  // The marks of items 64 w .. 64 w + 63.
  std::uint64_t word(std::uint64_t w) const noexcept { return bits_[w]; }
  std::uint64_t word_count() const noexcept { return bits_.size(); }
  void clear() noexcept { std::fill(bits_.data(), bits_.data() + bits_.size(), 0); }

 private:
  static std::uint64_t bit(std::uint64_t at) noexcept { return std::uint64_t{1} << (at % 64); }
  FlatBuffer<std::uint64_t> bits_;
};

// A flag per item, one byte each: eight times the memory of Marks, but set from several
// threads at once by plain stores, where a shared bit needs a locked instruction that waits
// for every read before it.
class Flags {
 public:
  Flags() = default;
  explicit Flags(std::uint64_t count) : bytes_(FlatBuffer<std::uint8_t>::zeros(count)) {}
  bool raised(std::uint64_t at) const noexcept { return byte(at).load(std::memory_order_relaxed) != 0; }
  void raise(std::uint64_t at) const noexcept { byte(at).store(1, std::memory_order_relaxed); }

 private:
  std::atomic_ref<std::uint8_t> byte(std::uint64_t at) const noexcept {
    return std::atomic_ref<std::uint8_t>(const_cast<std::uint8_t&>(bytes_[at]));
  }
  FlatBuffer<std::uint8_t> bytes_;
};

}  // namespace tolva
