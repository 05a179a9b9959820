// An arc of a graph searched for its strong components, as such a graph gives it (see
// strong_components.hpp).
#pragma once

#include <cstdint>

namespace tolva {

// An arc to `target` (kSink: to a vertex left out of the graph), directly or through a vertex
// left out that stands between (`through`).
struct SearchArc {
  static constexpr std::uint64_t kSink = ~std::uint64_t{0};     // target: a sink of chain 0, left out
  static constexpr std::uint64_t kDirect = ~std::uint64_t{0};   // through: no vertex between
  std::uint64_t target;
  std::uint64_t through;
  std::uint32_t sink_chain = 0;  // of a kSink target: what it leads to
};

// Arc k of a vertex, of a graph that gives arcs or successors.
template <class Graph>
SearchArc arc_of(const Graph& graph, std::uint64_t vertex, std::uint64_t k) {
  if constexpr (requires { graph.arc(vertex, k); }) {
    return graph.arc(vertex, k);
  } else {
    return SearchArc{graph.successor(vertex, k), SearchArc::kDirect};
  }
}

// Calls visit(target) for the targets of a vertex's arcs in turn (kSink for those to a vertex
// left out) until a visit returns true; whether one did. A graph may give them itself
// (any_target), when it can do so more cheaply than arc by arc.
template <class Graph, class Visit>
bool any_target(const Graph& graph, std::uint64_t vertex, Visit&& visit) {
  if constexpr (requires { graph.any_target(vertex, visit); }) {
    return graph.any_target(vertex, visit);
  } else {
    const std::uint64_t degree = graph.degree(vertex);
    for (std::uint64_t k = 0; k < degree; ++k) {
      if (visit(arc_of(graph, vertex, k).target)) return true;
    }
    return false;
  }
}

}  // namespace tolva
