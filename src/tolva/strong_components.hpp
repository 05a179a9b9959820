// Strong components of a graph known only by its successors, and the longest chain of
// components ending at each, by one iterative Tarjan search. The graph is never copied: a
// vertex's successors are asked for by number, so that a caller can derive them from tables
// it already holds. Memory: one word per vertex, plus the search's two stacks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/flat_buffer.hpp"
#include "base/task.hpp"

namespace tolva {

// Graph: vertex_count(), degree(v) and successor(v, k) for k < degree(v); optionally
// chain_floor(v): a chain v's own leads to without being listed (edges to sinks of known
// weight, left out so that the search never looks at them).
//
// Word: unsigned type for vertex numbers; the graph must have fewer than 2^(bits - 1)
// vertices, the top bit marking a vertex whose component is complete.
template <class Word>
struct StrongComponents {
  static constexpr Word kDone = Word{1} << (std::numeric_limits<Word>::digits - 1);
  // Per vertex: its component, numbered in the order the search completes them (every
  // component reachable from one is numbered before it); kUnreached for a vertex no root
  // reaches.
  static constexpr Word kUnreached = std::numeric_limits<Word>::max();
  FlatBuffer<Word> component_of;
  // Per component: the largest number of weighing components on a path of the condensation
  // that starts at it (its own weight included), and whether it weighs.
  FlatBuffer<std::uint32_t> chain;
  FlatBuffer<std::uint8_t> weighs;
  std::uint64_t count() const noexcept { return chain.size(); }
};

// Searches from every vertex below root_count, in ascending order; vertices below
// weighing_below weigh 1 in chains, the others 0 (a component weighs when any member does).
template <class Word, class Graph>
StrongComponents<Word> strong_components(const Graph& graph, std::uint64_t root_count, std::uint64_t weighing_below) {
  using Result = StrongComponents<Word>;
  constexpr Word kDone = Result::kDone;
  const std::uint64_t vertex_count = graph.vertex_count();
  Result result;
  // While the search runs: 0 unseen, else the vertex's lowest reachable search number (its
  // own while it is a candidate root), or kDone | component.
  result.component_of = FlatBuffer<Word>::zeros(vertex_count);
  Word* const state = result.component_of.data();

  struct Frame {
    Word vertex, number;
    Word next, degree;    // the successor to look at next, of how many
    std::uint32_t chain;  // the longest chain below the vertex into completed components
  };
  FlatBuffer<Frame> frames;
  FlatBuffer<Word> members;  // finished vertices whose component is not complete yet
  Word next_number = 1;
  std::uint64_t finished = 0;

  std::uint64_t steps = 0;  // successors looked at: a long row of them is checked too
  const auto count_finished = [&] {
    if ((++finished & 0xFFFF) == 0) advance_stage(0x10000);
  };
  const auto floor_of = [&](std::uint64_t vertex) -> std::uint32_t {
    if constexpr (requires { graph.chain_floor(vertex); }) {
      return graph.chain_floor(vertex);
    } else {
      return 0;
    }
  };
  // A component of its own, complete at once; returns its chain.
  const auto complete_alone = [&](std::uint64_t vertex) {
    const bool weighs = vertex < weighing_below;
    const std::uint32_t chain = floor_of(vertex) + (weighs ? 1 : 0);
    state[vertex] = kDone | static_cast<Word>(result.chain.size());
    result.chain.push_back(chain);
    result.weighs.push_back(weighs ? 1 : 0);
    count_finished();
    return chain;
  };
  const auto enter = [&](std::uint64_t vertex, std::uint64_t degree) {
    state[vertex] = next_number;
    frames.push_back(Frame{static_cast<Word>(vertex), next_number, 0, static_cast<Word>(degree), floor_of(vertex)});
    ++next_number;
  };
  // Completes the component rooted at frame `root`: its members lie on `members` above
  // every vertex numbered before the root.
  const auto complete = [&](const Frame& root) {
    const Word component = static_cast<Word>(result.chain.size());
    bool weighs = root.vertex < weighing_below;
    while (!members.empty() && (state[members.back()] & kDone) == 0 && state[members.back()] >= root.number) {
      const Word member = members.back();
      members.pop_back();
      weighs = weighs || member < weighing_below;
      state[member] = kDone | component;
    }
    state[root.vertex] = kDone | component;
    result.chain.push_back(root.chain + (weighs ? 1 : 0));
    result.weighs.push_back(weighs ? 1 : 0);
  };

  for (std::uint64_t root = 0; root < root_count; ++root) {
    if (state[root] != 0) continue;
    // A vertex without successors (most faces, in the relations searched here) is a
    // component of its own at once, without a frame.
    if (graph.degree(root) == 0) {
      complete_alone(root);
      continue;
    }
    enter(root, graph.degree(root));
    while (!frames.empty()) {
      if ((++steps & 0xFFFF) == 0) throw_if_cancelled();
      Frame& top = frames.back();
      if (top.next < top.degree) {
        const std::uint64_t successor = graph.successor(top.vertex, top.next++);
        const Word seen = state[successor];
        if (seen == 0) {
          const std::uint64_t degree = graph.degree(successor);
          if (degree == 0) {
            top.chain = std::max(top.chain, complete_alone(successor));
          } else {
            enter(successor, degree);  // top is not to be used after this
          }
        } else if ((seen & kDone) != 0) {
          top.chain = std::max(top.chain, result.chain[seen & ~kDone]);
        } else if (seen < state[top.vertex]) {
          state[top.vertex] = seen;
        }
        continue;
      }
      const Frame done = top;
      frames.pop_back();
      if (state[done.vertex] == done.number) {
        complete(done);
      } else {
        members.push_back(done.vertex);
      }
      if (!frames.empty()) {
        Frame& parent = frames.back();
        const Word reached = state[done.vertex];
        if ((reached & kDone) != 0) {
          parent.chain = std::max(parent.chain, result.chain[reached & ~kDone]);
        } else {
          // Not complete: in the parent's component, whose chain it extends.
          parent.chain = std::max(parent.chain, done.chain);
          if (reached < state[parent.vertex]) state[parent.vertex] = reached;
        }
      }
      count_finished();
    }
  }
  for (std::uint64_t vertex = 0; vertex < vertex_count; ++vertex) {
    state[vertex] = state[vertex] == 0 ? Result::kUnreached : state[vertex] & ~kDone;
  }
  return result;
}

}  // namespace tolva
