#define TEST_SUITE "classes"
#include "check.hpp"
#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <tuple>
#include <vector>

#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"
#include "graph/graph.hpp"
#include "tolva/classes.hpp"
#include "tolva/new/single_thread.hpp"
#include "tolva/original/single_thread.hpp"

namespace {

// Vertices on a ring, each joined both ways to its near neighbours at random: tens of
// thousands of simplices per dimension (lists of several runs for the workers), and pairs
// few enough to materialise.
tolva::Graph ring_graph(std::uint64_t n, std::uint64_t reach, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  tolva::Graph graph(n);
  for (std::uint64_t v = 0; v < n; ++v) {
    for (std::uint64_t d = 1; d <= reach; ++d) {
      if (generator() % 2 == 0) graph.add_edge(v, (v + d) % n);
      if (generator() % 2 == 0) graph.add_edge(v, (v + n - d) % n);
    }
  }
  return graph;
}

struct Classes {
  std::uint64_t count = 0;
  std::vector<std::uint32_t> labels, sizes, depths;
};

// The strong components of the pairs (Kosaraju's two passes, by explicit stacks), numbered by
// their first position, and per component the most components on a path ending at it.
Classes plain_classes(const tolva::PairChunks& pairs, std::uint64_t positions) {
  std::vector<std::vector<std::uint64_t>> out(positions), in(positions);
  for (const auto& chunk : pairs.chunks) {
    for (const tolva::PackedPair pair : chunk) {
      out[tolva::packed_source(pair)].push_back(tolva::packed_target(pair));
      in[tolva::packed_target(pair)].push_back(tolva::packed_source(pair));
    }
  }
  std::vector<std::uint64_t> finished;
  std::vector<bool> seen(positions, false);
  for (std::uint64_t root = 0; root < positions; ++root) {
    if (seen[root]) continue;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{root, 0}};
    seen[root] = true;
    while (!stack.empty()) {
      auto& [vertex, next] = stack.back();
      if (next < out[vertex].size()) {
        const std::uint64_t target = out[vertex][next++];
        if (!seen[target]) {
          seen[target] = true;
          stack.push_back({target, 0});
        }
      } else {
        finished.push_back(vertex);
        stack.pop_back();
      }
    }
  }
  // Components in topological order of the condensation (sources first).
  constexpr std::uint32_t kNone = ~std::uint32_t{0};
  std::vector<std::uint32_t> component(positions, kNone);
  std::uint32_t components = 0;
  for (auto at = finished.rbegin(); at != finished.rend(); ++at) {
    if (component[*at] != kNone) continue;
    std::vector<std::uint64_t> stack{*at};
    component[*at] = components;
    while (!stack.empty()) {
      const std::uint64_t vertex = stack.back();
      stack.pop_back();
      for (const std::uint64_t source : in[vertex]) {
        if (component[source] == kNone) {
          component[source] = components;
          stack.push_back(source);
        }
      }
    }
    ++components;
  }
  std::vector<std::uint32_t> depth(components, 1);
  std::vector<std::vector<std::uint64_t>> members(components);
  for (std::uint64_t vertex = 0; vertex < positions; ++vertex) members[component[vertex]].push_back(vertex);
  for (std::uint32_t c = 0; c < components; ++c) {
    for (const std::uint64_t vertex : members[c]) {
      for (const std::uint64_t target : out[vertex]) {
        if (component[target] != c) depth[component[target]] = std::max(depth[component[target]], depth[c] + 1);
      }
    }
  }
  Classes classes;
  std::vector<std::uint32_t> number(components, kNone);
  for (std::uint64_t vertex = 0; vertex < positions; ++vertex) {
    std::uint32_t& label = number[component[vertex]];
    if (label == kNone) {
      label = static_cast<std::uint32_t>(classes.count++);
      classes.sizes.push_back(0);
      classes.depths.push_back(depth[component[vertex]]);
    }
    classes.labels.push_back(label);
    ++classes.sizes[label];
  }
  return classes;
}

// The weak components of the pairs (a serial union-find), labelled by their first position.
std::vector<std::uint32_t> plain_weak_labels(const tolva::PairChunks& pairs, std::uint64_t positions) {
  std::vector<std::uint64_t> parent(positions);
  std::iota(parent.begin(), parent.end(), std::uint64_t{0});
  const auto find = [&](std::uint64_t vertex) {
    while (parent[vertex] != vertex) vertex = parent[vertex] = parent[parent[vertex]];
    return vertex;
  };
  for (const auto& chunk : pairs.chunks) {
    for (const tolva::PackedPair pair : chunk) {
      const std::uint64_t a = find(tolva::packed_source(pair)), b = find(tolva::packed_target(pair));
      parent[std::max(a, b)] = std::min(a, b);
    }
  }
  std::vector<std::uint32_t> labels(positions), label_of_root(positions);
  std::uint32_t count = 0;
  for (std::uint64_t vertex = 0; vertex < positions; ++vertex) {
    const std::uint64_t root = find(vertex);
    if (root == vertex) label_of_root[vertex] = count++;
    labels[vertex] = label_of_root[root];
  }
  return labels;
}

template <class T>
std::vector<T> as_vector(const tolva::FlatBuffer<T>& buffer) {
  return std::vector<T>(buffer.data(), buffer.data() + buffer.size());
}

}  // namespace

// The pieces of lists of several runs, counted into buckets in chunks and named bucket by
// bucket on the workers, and the classes numbered in runs on the workers, give the classes a
// plain search of the materialised pairs gives; the weak components, joined on the workers,
// those a plain union-find of the pairs gives.
TEST(classes_of_lists_of_many_runs_match_a_plain_search_of_the_pairs) {
  using tolva::PairAlgorithm;
  for (const auto& [n, q] : std::vector<std::array<std::uint64_t, 2>>{{3000, 1}, {5000, 2}}) {
    const tolva::DirectedFlagComplex complex = tolva::build_directed_flag_complex(ring_graph(n, 8, 5), q, q + 3);
    const tolva::SimplexIndex index = tolva::build_simplex_index(complex);
    CHECK(complex.lists.size() == 4 && complex.lists[1].size() > (std::uint64_t{1} << 14));
    const std::uint64_t positions = index.size();
    // Numbered in runs of 2^16 positions above q: several of them, and classes across them.
    CHECK(positions - complex.lists[0].size() > (std::uint64_t{1} << 17));
    using Request = std::tuple<PairAlgorithm, std::uint64_t, std::uint64_t>;
    for (const auto& [algorithm, i, j] : std::vector<Request>{
             {PairAlgorithm::Old, 0, 1}, {PairAlgorithm::New, 1, 2}, {PairAlgorithm::Old, 2, 2}, {PairAlgorithm::Old, 0, 2}}) {
      const tolva::PairChunks pairs = algorithm == PairAlgorithm::Old
                                          ? tolva::q_near_graph_old(q, i, j, complex, index, tolva::ProductCuts{})
                                          : tolva::q_near_graph_new(q, i, j, complex, index, tolva::ProductCuts{});
      const Classes expected = plain_classes(pairs, positions);
      const tolva::QClasses found = tolva::q_classes(complex, index, tolva::ClassesRequest{algorithm, i, j});
      CHECK(expected.count > 1000 && expected.count < positions);
      CHECK_EQ(found.count, expected.count);
      CHECK(as_vector(found.labels) == expected.labels);
      CHECK(as_vector(found.sizes) == expected.sizes);
      CHECK(as_vector(found.depths) == expected.depths);
      const tolva::QComponents strong =
          tolva::q_components(complex, index, tolva::ClassesRequest{algorithm, i, j}, tolva::Connection::Strong);
      CHECK(as_vector(strong.labels) == expected.labels);
      const tolva::QComponents weak =
          tolva::q_components(complex, index, tolva::ClassesRequest{algorithm, i, j}, tolva::Connection::Weak);
      const std::vector<std::uint32_t> weak_expected = plain_weak_labels(pairs, positions);
      CHECK_EQ(weak.count, std::uint64_t{weak_expected.empty() ? 0 : *std::max_element(weak_expected.begin(), weak_expected.end()) + 1});
      CHECK(as_vector(weak.labels) == weak_expected);
    }
  }
}
