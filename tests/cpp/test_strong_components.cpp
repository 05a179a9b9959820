#define TEST_SUITE "strong_components"
#include "check.hpp"
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/marks.hpp"
#include "base/task.hpp"
#include "tolva/strong_components.hpp"

namespace {

struct ListGraph {
  std::vector<std::vector<std::uint64_t>> out;
  std::uint64_t vertex_count() const { return out.size(); }
  std::uint64_t degree(std::uint64_t v) const { return out[v].size(); }
  std::uint64_t successor(std::uint64_t v, std::uint64_t k) const { return out[v][k]; }
};

ListGraph with_edges(std::uint64_t n, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
  ListGraph graph{std::vector<std::vector<std::uint64_t>>(n)};
  for (const auto& [from, to] : edges) graph.out[from].push_back(to);
  return graph;
}

// With a pivot, its component is found apart first: every result must be the same.
template <class Word = std::uint32_t>
tolva::StrongComponents<Word> search(const ListGraph& graph, std::uint64_t pivot = tolva::kNoPivot) {
  return tolva::strong_components<Word>(graph, graph.vertex_count(), graph.vertex_count(), pivot);
}

// Whether a and b are in one component, for every pair, by reachability both ways.
std::vector<std::vector<bool>> reachable(const ListGraph& graph) {
  const std::uint64_t n = graph.vertex_count();
  std::vector<std::vector<bool>> reach(n, std::vector<bool>(n, false));
  for (std::uint64_t from = 0; from < n; ++from) {
    std::vector<std::uint64_t> stack{from};
    reach[from][from] = true;
    while (!stack.empty()) {
      const std::uint64_t v = stack.back();
      stack.pop_back();
      for (const std::uint64_t w : graph.out[v]) {
        if (!reach[from][w]) {
          reach[from][w] = true;
          stack.push_back(w);
        }
      }
    }
  }
  return reach;
}

TEST(a_cycle_is_one_component_of_chain_one) {
  const auto found = search(with_edges(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}}));
  CHECK_EQ(found.count(), 1u);
  for (std::uint64_t v = 0; v < 5; ++v) CHECK_EQ(found.component_of[v], 0u);
  CHECK_EQ(found.chain[0], 1u);
}

TEST(a_chain_has_a_component_per_vertex_and_chains_counted_from_its_end) {
  const auto found = search(with_edges(4, {{0, 1}, {1, 2}, {2, 3}}));
  CHECK_EQ(found.count(), 4u);
  // Completed sinks first: vertex 3 completes first, and its chain is 1; vertex 0's is 4.
  for (std::uint64_t v = 0; v < 4; ++v) CHECK_EQ(found.chain[found.component_of[v]], 4 - v);
}

TEST(self_loops_make_no_component_larger) {
  const auto found = search(with_edges(3, {{0, 0}, {0, 1}, {1, 1}, {2, 2}}));
  CHECK_EQ(found.count(), 3u);
  CHECK_EQ(found.chain[found.component_of[0]], 2u);
  CHECK_EQ(found.chain[found.component_of[2]], 1u);
}

TEST(vertices_that_do_not_weigh_count_nothing_in_chains) {
  // 0 -> 3 -> 1 -> 4 -> 2, vertices 3 and 4 weigh nothing: the chain from 0 is 3.
  const ListGraph graph = with_edges(5, {{0, 3}, {3, 1}, {1, 4}, {4, 2}});
  const auto found = tolva::strong_components<std::uint32_t>(graph, 3, 3);
  CHECK_EQ(found.chain[found.component_of[0]], 3u);
  CHECK_EQ(found.weighs[found.component_of[3]], 0u);
  // A cycle through a vertex that does not weigh joins the vertices it passes.
  const auto looped = tolva::strong_components<std::uint32_t>(with_edges(3, {{0, 2}, {2, 1}, {1, 2}, {2, 0}}), 2, 2);
  CHECK_EQ(looped.component_of[0], looped.component_of[1]);
  CHECK_EQ(looped.chain[looped.component_of[0]], 1u);
}

TEST(vertices_no_root_reaches_are_left_out) {
  const ListGraph graph = with_edges(4, {{0, 1}, {3, 0}});
  const auto found = tolva::strong_components<std::uint32_t>(graph, 2, 4);
  CHECK_EQ(found.component_of[3], tolva::StrongComponents<std::uint32_t>::kUnreached);
  CHECK_EQ(found.count(), 2u);
}

TEST(a_large_single_class_is_searched_without_deep_recursion) {
  // A ring of a million vertices with chords: one component, a search path of a million.
  constexpr std::uint64_t n = 1'000'000;
  ListGraph graph{std::vector<std::vector<std::uint64_t>>(n)};
  for (std::uint64_t v = 0; v < n; ++v) {
    graph.out[v].push_back((v + 1) % n);
    if (v % 7 == 0) graph.out[v].push_back((v * 31) % n);
  }
  for (const std::uint64_t pivot : {tolva::kNoPivot, std::uint64_t{0}, n / 2}) {
    const auto found = search(graph, pivot);
    CHECK_EQ(found.count(), 1u);
    CHECK_EQ(found.chain[0], 1u);
    for (std::uint64_t v = 0; v < n; v += 997) CHECK_EQ(found.component_of[v], 0u);
  }
  // The same long path without the closing edge: a chain of a million components. From a
  // pivot in the middle, the half it reaches is searched apart.
  graph.out[n - 1].clear();
  for (std::uint64_t v = 0; v < n; ++v) graph.out[v].resize(1);
  graph.out[n - 1].clear();
  for (const std::uint64_t pivot : {tolva::kNoPivot, n / 2}) {
    const auto path = search<std::uint64_t>(graph, pivot);
    CHECK_EQ(path.count(), n);
    CHECK_EQ(path.chain[path.component_of[0]], static_cast<std::uint32_t>(n));
    CHECK_EQ(path.chain[path.component_of[n / 2]], static_cast<std::uint32_t>(n - n / 2));
  }
}

// The pivot 0 reaches every vertex at once; they lead back to it along one path whose numbers
// zigzag (1, n, 2, n - 1, ...), so that a pass in either order settles about one of them.
ListGraph zigzag_back_to_the_pivot(std::uint64_t n) {
  ListGraph graph{std::vector<std::vector<std::uint64_t>>(n + 1)};
  std::uint64_t previous = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t vertex = k % 2 == 0 ? 1 + k / 2 : n - k / 2;
    graph.out[0].push_back(vertex);
    graph.out[vertex].push_back(previous);
    previous = vertex;
  }
  return graph;
}

TEST(paths_back_to_the_pivot_against_every_pass_order_are_still_searched) {
  // The search from the pivot gives up, and the depth-first search finds the cycle.
  const ListGraph graph = zigzag_back_to_the_pivot(200'000);
  const auto found = search(graph, 0);
  CHECK_EQ(found.count(), 1u);
  CHECK_EQ(found.chain[0], 1u);
}

// Units of progress a search reports: a unit per vertex, counted once whichever way it was
// found (reached from a pivot, settled on the way back, summed up, or searched), but for the
// search's own last batch of fewer than 65,536.
std::uint64_t units_reported(const ListGraph& graph, std::uint64_t pivot) {
  tolva::TaskContext task;
  const tolva::TaskScope scope(&task);
  task.begin_stage(tolva::Stage::Algorithm, UINT64_MAX);
  search(graph, pivot);
  return task.progress().done;
}

TEST(the_progress_counts_each_vertex_once_with_or_without_a_pivot) {
  // A hub and 600,000 spokes run both ways (found from the hub in one pass back), and a path
  // of 300,000 a spoke leads to (reached outside the hub's component); then a graph whose
  // pivot is given up (see above).
  constexpr std::uint64_t spokes = 600'000, tail = 300'000;
  ListGraph graph{std::vector<std::vector<std::uint64_t>>(spokes + tail)};
  for (std::uint64_t v = 1; v < spokes; ++v) {
    graph.out[0].push_back(v);
    graph.out[v].push_back(0);
  }
  graph.out[spokes / 3].push_back(spokes);
  for (std::uint64_t v = spokes; v + 1 < spokes + tail; ++v) graph.out[v].push_back(v + 1);
  const ListGraph given_up = zigzag_back_to_the_pivot(200'000);
  for (const ListGraph* searched : {static_cast<const ListGraph*>(&graph), &given_up}) {
    const std::uint64_t n = searched->vertex_count();
    for (const std::uint64_t pivot : {tolva::kNoPivot, std::uint64_t{0}, std::uint64_t{7}}) {
      const std::uint64_t units = units_reported(*searched, pivot);
      CHECK(units <= n);
      CHECK(units + 0xFFFF >= n);
    }
  }
}

TEST(random_graphs_match_mutual_reachability_and_longest_paths) {
  std::mt19937_64 random(7);
  for (int trial = 0; trial < 400; ++trial) {
    const std::uint64_t n = 1 + random() % 30;
    const std::uint64_t edges = random() % (3 * n);
    ListGraph graph{std::vector<std::vector<std::uint64_t>>(n)};
    for (std::uint64_t e = 0; e < edges; ++e) graph.out[random() % n].push_back(random() % n);
    const auto found = search(graph, trial % 2 == 0 ? tolva::kNoPivot : random() % n);
    const auto reach = reachable(graph);
    for (std::uint64_t a = 0; a < n; ++a) {
      for (std::uint64_t b = 0; b < n; ++b) {
        CHECK_EQ(found.component_of[a] == found.component_of[b], reach[a][b] && reach[b][a]);
        // A component reached from another is completed before it.
        if (reach[a][b] && !reach[b][a]) CHECK(found.component_of[b] < found.component_of[a]);
      }
    }
    // Chains: 1 + the longest chain of a component reached by an edge leaving the component.
    for (std::uint64_t c = found.count(); c-- > 0;) {
      std::uint32_t below = 0;
      for (std::uint64_t v = 0; v < n; ++v) {
        if (found.component_of[v] != c) continue;
        for (const std::uint64_t w : graph.out[v]) {
          if (found.component_of[w] != c) below = std::max(below, found.chain[found.component_of[w]]);
        }
      }
      CHECK_EQ(found.chain[c], below + 1);
    }
  }
}

}  // namespace

namespace {

// The same graphs with the edges to their sinks left out and declared as chain floors: the
// components of the other vertices and all chains must not change.
struct FloorGraph : ListGraph {
  std::vector<std::uint32_t> floor;
  std::uint32_t chain_floor(std::uint64_t v) const { return floor[v]; }
};

TEST(chain_floors_stand_for_edges_to_sinks) {
  std::mt19937_64 random(11);
  for (int trial = 0; trial < 100; ++trial) {
    const std::uint64_t n = 1 + random() % 25;
    ListGraph graph{std::vector<std::vector<std::uint64_t>>(n)};
    for (std::uint64_t e = random() % (2 * n); e-- > 0;) graph.out[random() % n].push_back(random() % n);
    FloorGraph floored;
    floored.floor.assign(n, 0);
    for (std::uint64_t v = 0; v < n; ++v) {
      floored.out.emplace_back();
      for (const std::uint64_t w : graph.out[v]) {
        if (graph.out[w].empty()) {
          floored.floor[v] = 1;
        } else {
          floored.out[v].push_back(w);
        }
      }
    }
    const auto plain = search(graph);
    const auto aware = tolva::strong_components<std::uint32_t>(floored, n, n, trial % 2 == 0 ? tolva::kNoPivot : random() % n);
    for (std::uint64_t v = 0; v < n; ++v) {
      CHECK_EQ(aware.chain[aware.component_of[v]], plain.chain[plain.component_of[v]]);
      for (std::uint64_t w = 0; w < n; ++w) {
        CHECK_EQ(aware.component_of[v] == aware.component_of[w], plain.component_of[v] == plain.component_of[w]);
      }
    }
  }
}

}  // namespace

namespace {

// A graph whose arcs may run through vertices left out of it (each with one successor, the
// arc's target): the search over it must find what a search over the whole graph finds.
struct ThroughGraph {
  struct Arc {
    std::uint64_t target;  // a vertex, or kSink
    std::uint64_t through;
  };
  std::vector<std::vector<Arc>> out;
  std::uint32_t floor = 0;
  tolva::Flags inside;  // raised from several threads when there is a pivot
  std::uint64_t vertex_count() const { return out.size(); }
  std::uint64_t degree(std::uint64_t v) const { return out[v].size(); }
  tolva::SearchArc arc(std::uint64_t v, std::uint64_t k) const { return {out[v][k].target, out[v][k].through}; }
  std::uint32_t through_floor() const { return floor; }
  void mark_inside(std::uint64_t s) const { inside.raise(s); }
  bool is_inside(std::uint64_t s) const { return inside.raised(s); }
};

TEST(arcs_through_left_out_vertices_stand_for_those_vertices) {
  constexpr std::uint64_t kDirect = tolva::SearchArc::kDirect, kSink = tolva::SearchArc::kSink;
  std::mt19937_64 random(5);
  for (int trial = 0; trial < 640; ++trial) {
    // n kept vertices, the first `weighing` of them weighing; m left-out vertices. The last
    // trials are large, so that the workers share the pivot's passes.
    const bool large = trial >= 600;
    const std::uint64_t n = large ? 20000 + random() % 20000 : 1 + random() % 12;
    const std::uint64_t weighing = random() % (n + 1), m = large ? n : random() % 10;
    ThroughGraph contracted;
    contracted.out.resize(n);
    contracted.floor = static_cast<std::uint32_t>(random() % 2);
    contracted.inside = tolva::Flags(m);
    std::vector<std::uint64_t> target_of(m);  // per left-out vertex: a kept vertex or kSink
    for (std::uint64_t s = 0; s < m; ++s) target_of[s] = random() % 5 == 0 ? kSink : random() % n;
    for (std::uint64_t e = random() % (3 * n); e-- > 0;) {
      const std::uint64_t from = random() % n;
      if (m > 0 && random() % 2 == 0) {
        const std::uint64_t s = random() % m;
        contracted.out[from].push_back({target_of[s], s});
      } else {
        contracted.out[from].push_back({random() % 4 == 0 ? kSink : random() % n, kDirect});
      }
    }
    // The whole graph: the floor's sink 0 (weighing), the left-out vertices 1 .. m, the kept
    // ones from m + 1, and a sink of chain 0 last (not weighing).
    const std::uint64_t kept = m + 1, zero = m + 1 + n;
    ListGraph whole{std::vector<std::vector<std::uint64_t>>(zero + 1)};
    for (std::uint64_t s = 0; s < m; ++s) {
      whole.out[1 + s].push_back(target_of[s] == kSink ? zero : kept + target_of[s]);
      if (contracted.floor == 1) whole.out[1 + s].push_back(0);
    }
    for (std::uint64_t v = 0; v < n; ++v) {
      for (const auto& arc : contracted.out[v]) {
        if (arc.through != kDirect) {
          whole.out[kept + v].push_back(1 + arc.through);
        } else {
          whole.out[kept + v].push_back(arc.target == kSink ? zero : kept + arc.target);
        }
      }
    }
    // Weighing in the whole graph: the floor's sink, the left-out vertices, the first kept.
    const auto plain = tolva::strong_components<std::uint32_t>(whole, whole.vertex_count(), kept + weighing);
    // Kept vertices from `weighing` on do not weigh: numbered after those that do, as given.
    const std::uint64_t pivot = trial % 2 == 0 ? tolva::kNoPivot : random() % n;
    const auto found = tolva::strong_components<std::uint32_t>(contracted, n, weighing, pivot);
    const auto plain_chain = [&](std::uint64_t v) { return plain.chain[plain.component_of[v]]; };
    std::unordered_map<std::uint64_t, std::uint64_t> plain_of_found, found_of_plain;  // one to one
    for (std::uint64_t v = 0; v < n; ++v) {
      CHECK_EQ(found.chain[found.component_of[v]], plain_chain(kept + v));
      CHECK_EQ(plain_of_found.emplace(found.component_of[v], plain.component_of[kept + v]).first->second,
               plain.component_of[kept + v]);
      CHECK_EQ(found_of_plain.emplace(plain.component_of[kept + v], found.component_of[v]).first->second,
               found.component_of[v]);
    }
    // A left-out vertex that no arc names stands for nothing in the search.
    std::vector<bool> named(m, false);
    for (const auto& arcs : contracted.out) {
      for (const auto& arc : arcs) {
        if (arc.through != kDirect) named[arc.through] = true;
      }
    }
    for (std::uint64_t s = 0; s < m; ++s) {
      if (!named[s]) continue;
      const bool joined = target_of[s] != kSink && plain.component_of[1 + s] == plain.component_of[kept + target_of[s]];
      CHECK_EQ(contracted.is_inside(s), joined);
      if (!joined) {
        const std::uint32_t beyond = target_of[s] == kSink ? 0 : found.chain[found.component_of[target_of[s]]];
        CHECK_EQ(plain_chain(1 + s), 1 + std::max(contracted.floor, beyond));
      }
    }
  }
}

}  // namespace
