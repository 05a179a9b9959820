#define TEST_SUITE "q_near_graph"
#include "check.hpp"
#include <array>
#include <bit>
#include <random>
#include <string>

#include "base/flat_buffer.hpp"
#include "base/memory_guard.hpp"
#include "base/task.hpp"
#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"
#include "graph/graph.hpp"
#include "tolva/new/single_thread.hpp"
#include "tolva/original/single_thread.hpp"
#include "tolva/shards.hpp"

using Pairs = std::vector<std::array<std::uint64_t, 2>>;

namespace {

// A small stand-in for a cortical column: vertices on a line, each ordered pair an edge with
// a probability falling with distance, higher along the vertex order (which makes directed
// cliques common), plus two out-hubs and an in-hub.
tolva::Graph column_like_graph(std::uint64_t n, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  tolva::Graph graph(n);
  for (std::uint64_t a = 0; a < n; ++a) {
    for (std::uint64_t b = 0; b < n; ++b) {
      if (a == b) continue;
      const double distance = static_cast<double>(a > b ? a - b : b - a);
      const double closeness = distance > 12 ? 0.0 : 0.75 - distance / 20;
      if (uniform(generator) < (a < b ? closeness : closeness / 4)) graph.add_edge(a, b);
    }
  }
  for (std::uint64_t v = 0; v < n; v += 3) {
    graph.add_edge(n / 3, v == n / 3 ? v + 1 : v);
    graph.add_edge(n / 2, v == n / 2 ? v + 1 : v);
    if (v != 2 * n / 3) graph.add_edge(v, 2 * n / 3);
  }
  return graph;
}

Pairs unpacked(const tolva::PairChunks& whole) {
  Pairs pairs;
  for (const auto& chunk : whole.chunks) {
    CHECK(!chunk.empty());
    for (const tolva::PackedPair pair : chunk) pairs.push_back({tolva::packed_source(pair), tolva::packed_target(pair)});
  }
  CHECK_EQ(pairs.size(), whole.size);
  return pairs;
}

struct Built {
  tolva::DirectedFlagComplex complex;
  tolva::SimplexIndex index;
  tolva::FaceWalk walk;
  explicit Built(const tolva::Graph& graph, std::uint64_t q)
      : complex(tolva::build_directed_flag_complex(graph, q, q + 3)),
        index(tolva::build_simplex_index(complex)),
        walk(tolva::walk_faces(complex, index)) {}
};

}  // namespace

// The products cut into pieces of one row group or of a handful of pairs each (many chunks),
// and tables built on all workers or on one, give the pairs of one piece, in the same order.
TEST(results_do_not_depend_on_how_the_products_are_cut) {
  const tolva::Graph graph = column_like_graph(120, 5);
  for (const auto& [q, i, j] : std::vector<std::array<std::uint64_t, 3>>{{0, 0, 1}, {1, 1, 1}, {1, 2, 0}, {2, 0, 3}}) {
    const tolva::DirectedFlagComplex complex = tolva::build_directed_flag_complex(graph, q, q + 3);
    CHECK(complex.lists.size() == 4);
    const tolva::SimplexIndex index = tolva::build_simplex_index(complex);
    const tolva::ProductCuts whole{std::uint64_t{1} << 40, ~std::uint64_t{0}, ~std::uint64_t{0}};
    const Pairs old_whole = unpacked(tolva::q_near_graph_old(q, i, j, complex, index, whole));
    const Pairs new_whole = unpacked(tolva::q_near_graph_new(q, i, j, complex, index, whole));
    CHECK(old_whole.size() > 5000);
    CHECK(new_whole.size() > 5000);
    for (const tolva::ProductCuts cuts :
         {tolva::ProductCuts{1, 1, 0}, tolva::ProductCuts{64, 5000, 0}, tolva::ProductCuts{}}) {
      CHECK(unpacked(tolva::q_near_graph_old(q, i, j, complex, index, cuts)) == old_whole);
      CHECK(unpacked(tolva::q_near_graph_new(q, i, j, complex, index, cuts)) == new_whole);
    }
  }
}

// A whole result is refused, before any pair is kept and with its exact length, only when that
// length cannot fit: its attempted pairs (repeats included) not fitting is no reason.
TEST(a_whole_result_is_refused_by_its_exact_length_not_by_its_attempts) {
  const Built built(column_like_graph(120, 5), 0);
  for (const auto& prepared : {tolva::prepare_pairs_old(0, 0, 1, built.complex, built.index, built.walk),
                               tolva::prepare_pairs_new(0, 0, 1, built.complex, built.index, built.walk)}) {
    const std::uint64_t kept = prepared->count_pairs(), attempts = prepared->attempted_pairs();
    CHECK(attempts > kept + kept / 20);  // repeats attempted
    // Bytes per pair making the result about 64 MiB, well above the guard's smallest checked size.
    const std::uint64_t bytes_per_pair = (std::uint64_t{64} << 20) / kept + 1;
    const std::uint64_t needed = kept * bytes_per_pair;
    const auto with_usable = [](std::uint64_t usable) {  // below 4.75 GiB the headroom is 256 MiB
      return tolva::AvailableMemoryOverride(usable + (std::uint64_t{256} << 20));
    };
    {
      const auto available = with_usable((needed + attempts * bytes_per_pair) / 2);
      tolva::ensure_whole_result_fits(*prepared, bytes_per_pair);
    }
    const auto available = with_usable(needed - 1);
    std::string message;
    try {
      tolva::ensure_whole_result_fits(*prepared, bytes_per_pair);
    } catch (const tolva::OutOfMemory& error) {
      message = error.what();
    }
    CHECK_EQ(message, "q-near graph needs about " + std::to_string(needed) + " bytes for " + std::to_string(kept) +
                          " pairs in the result; " + std::to_string(needed - 1) + " bytes available");
  }
}

// The whole result, kept in the chunks it was made in, is the one part of one request, made in
// chunks and copied or counted and written in place, and a part laid out source first holds
// each packed pair's halves swapped.
TEST(the_whole_result_is_the_one_part_in_either_layout) {
  const Built built(column_like_graph(90, 3), 1);
  tolva::ProductCuts counted_first;
  counted_first.copied_part_pairs = 0;
  for (const tolva::ProductCuts cuts : {tolva::ProductCuts(), counted_first}) {
    for (const auto& prepared : {tolva::prepare_pairs_old(1, 2, 0, built.complex, built.index, built.walk, cuts),
                                 tolva::prepare_pairs_new(1, 2, 0, built.complex, built.index, built.walk, cuts)}) {
      const Pairs whole = unpacked(prepared->whole());
      const auto packed = prepared->part({0, 1});
      const auto source_first = prepared->part({0, 1}, tolva::PairLayout::SourceFirst);
      CHECK(whole.size() > 1000);
      CHECK_EQ(packed.size(), whole.size());
      CHECK_EQ(source_first.size(), whole.size());
      for (std::size_t at = 0; at < whole.size(); ++at) {
        CHECK(tolva::packed_source(packed[at]) == whole[at][0] && tolva::packed_target(packed[at]) == whole[at][1]);
        CHECK_EQ(source_first[at], std::rotr(packed[at], 32));
      }
    }
  }
}

// Making a whole result looks for a cancellation before each piece, pieces of about
// ProductCuts::attempts_per_piece attempted pairs (2^20; 2^16 here), so that a cancelled call
// stops within milliseconds however long its stream. Counted once the tables are built.
TEST(making_a_whole_result_looks_for_a_cancellation_before_each_piece_of_attempts) {
  const Built built(column_like_graph(400, 5), 0);
  tolva::ProductCuts cuts;
  cuts.attempts_per_piece = std::uint64_t{1} << 16;
  for (const auto& prepared : {tolva::prepare_pairs_old(0, 0, 1, built.complex, built.index, built.walk, cuts),
                               tolva::prepare_pairs_new(0, 0, 1, built.complex, built.index, built.walk, cuts)}) {
    const std::uint64_t attempts = prepared->attempted_pairs();
    CHECK(attempts > std::uint64_t{16} << 16);
    tolva::TaskContext task;
    const tolva::TaskScope scope(&task);
    task.count_checks = true;
    const tolva::PairChunks whole = prepared->whole();
    CHECK(whole.size > 0);
    CHECK(task.checks_made.load() >= attempts >> 17);  // a piece overshoots by less than a group
  }
}
