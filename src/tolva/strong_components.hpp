// Strong components of a graph known only by its successors, and the longest chain of
// components ending at each, by one iterative Tarjan search; optionally after the component
// of one vertex, found apart on the workers (see pivot_component.hpp). The graph is never
// copied: a vertex's successors are asked for by number, so that a caller can derive them
// from tables it already holds. Memory: one word per vertex, plus the search's two stacks
// (and, with a pivot, two bytes and two words per vertex while its component is found).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/flat_buffer.hpp"
#include "base/marks.hpp"
#include "base/task.hpp"
#include "parallel/worker_pool.hpp"
#include "tolva/pivot_component.hpp"
#include "tolva/search_arc.hpp"

namespace tolva {

// Graph: vertex_count(), degree(v) and successor(v, k) for k < degree(v); optionally
// chain_floor(v): a chain v's own leads to without being listed (edges to sinks of known
// weight, left out so that the search never looks at them).
//
// Instead of successor, a graph may give arc(v, k): a SearchArc whose target may be kSink (a
// vertex left out that lies on no cycle, of chain sink_chain), and which may run through a
// vertex left out of the graph (named by `through`, any number but kDirect) that weighs 1, has the arc's target as its one successor and, beside it, a chain
// of graph.through_floor(). Such a vertex is in the component of the arc's ends when any arc
// through it lies inside one: graph.mark_inside(through) is then called, and
// graph.is_inside(through) must tell so from then on. Otherwise it is a component of its own,
// with a chain of 1 + max(through_floor, the target's chain).
// Optionally, skip_root(v) leaves v out of the roots (it is still searched when reached).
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

inline constexpr std::uint64_t kNoPivot = ~std::uint64_t{0};

// Searches from every vertex below root_count, in ascending order; vertices below
// weighing_below weigh 1 in chains, the others 0 (a component weighs when any member does).
// Given a pivot, its component is found first and apart, on the workers: worth it when that
// component holds most of the graph. Then graph.degree, arc and mark_inside are called from
// several threads at once.
template <class Word, class Graph>
StrongComponents<Word> strong_components(const Graph& graph, std::uint64_t root_count, std::uint64_t weighing_below,
                                         std::uint64_t pivot = kNoPivot) {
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
    bool holds_through;   // an arc through a left-out vertex lies inside the vertex's component
    std::uint64_t through;  // of the arc the vertex was entered by
  };
  FlatBuffer<Frame> frames;
  FlatBuffer<Word> members;  // finished vertices whose component is not complete yet
  Word next_number = 1;
  std::uint64_t finished = 0;
  std::uint64_t counted_ahead = 0;  // vertices the progress has counted before they finished

  std::uint64_t steps = 0;  // successors looked at: a long row of them is checked too
  const auto count_finished = [&] {
    if (counted_ahead > 0) {
      --counted_ahead;
      return;
    }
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
  // While the search runs, a component's chain has kHolds set when an arc through a left-out
  // vertex lies inside it (few do: only they can hold such a vertex).
  constexpr std::uint32_t kHolds = std::uint32_t{1} << 31;
  // What an arc gives its source's chain when its target's component is another and complete.
  // The vertex the arc runs through is in that component when any arc through it lies inside
  // one, and all arcs inside a complete component have been looked at.
  const auto chain_across = [&](std::uint64_t through, std::uint64_t component) -> std::uint32_t {
    const std::uint32_t chain = result.chain[component] & ~kHolds;
    if constexpr (requires { graph.through_floor(); }) {
      if (through != SearchArc::kDirect && ((result.chain[component] & kHolds) == 0 || !graph.is_inside(through))) {
        return 1 + std::max<std::uint32_t>(graph.through_floor(), chain);
      }
    }
    return chain;
  };
  // The same for a target left out of the graph.
  const auto chain_to_sink = [&](const SearchArc& arc) -> std::uint32_t {
    if constexpr (requires { graph.through_floor(); }) {
      if (arc.through != SearchArc::kDirect) return 1 + std::max<std::uint32_t>(graph.through_floor(), arc.sink_chain);
    }
    return arc.sink_chain;
  };
  // An arc of `frame`'s vertex that lies inside its component: the vertex it runs through is
  // a member, and what that vertex leads to besides the arc is the component's too.
  const auto inside = [&](Frame& frame, std::uint64_t through) {
    if constexpr (requires { graph.mark_inside(through); }) {
      if (through != SearchArc::kDirect) {
        graph.mark_inside(through);
        frame.holds_through = true;
        frame.chain = std::max<std::uint32_t>(frame.chain, graph.through_floor());
      }
    }
  };
  const auto enter = [&](std::uint64_t vertex, std::uint64_t degree, std::uint64_t through) {
    state[vertex] = next_number;
    frames.push_back(
        Frame{static_cast<Word>(vertex), next_number, 0, static_cast<Word>(degree), floor_of(vertex), false, through});
    ++next_number;
  };
  // Numbers a component, complete, of the longest chain `below` it into others.
  const auto record_component = [&](std::uint32_t below, bool weighs, bool holds_through) {
    const std::uint32_t chain = below + (weighs ? 1 : 0);
    // Each class on a chain has a vertex or a left-out vertex of its own, and graphs searched
    // here have fewer than 2^32 of them together; half of that is out of reach in practice.
    if (chain >= kHolds) throw std::overflow_error("a chain of 2^31 components or more");
    result.chain.push_back(chain | (holds_through ? kHolds : 0));
    result.weighs.push_back(weighs ? 1 : 0);
  };
  // Completes the component rooted at frame `root`: its members lie on `members` above
  // every vertex numbered before the root.
  const auto complete = [&](const Frame& root) {
    const Word component = static_cast<Word>(result.chain.size());
    bool weighs = root.vertex < weighing_below || root.holds_through;
    while (!members.empty() && (state[members.back()] & kDone) == 0 && state[members.back()] >= root.number) {
      const Word member = members.back();
      members.pop_back();
      weighs = weighs || member < weighing_below;
      state[member] = kDone | component;
    }
    state[root.vertex] = kDone | component;
    record_component(root.chain, weighs, root.holds_through);
  };

  // Completes every component `root` (unseen) reaches.
  const auto search_from = [&](std::uint64_t root) {
    // A vertex without successors (most faces, in the relations searched here) is a
    // component of its own at once, without a frame.
    if (graph.degree(root) == 0) {
      complete_alone(root);
      return;
    }
    enter(root, graph.degree(root), SearchArc::kDirect);
    while (!frames.empty()) {
      if ((++steps & 0xFFFF) == 0) throw_if_cancelled();
      Frame& top = frames.back();
      if (top.next < top.degree) {
        const SearchArc arc = arc_of(graph, top.vertex, top.next++);
        if (arc.target == SearchArc::kSink) {
          top.chain = std::max(top.chain, chain_to_sink(arc));
          continue;
        }
        const Word seen = state[arc.target];
        if (seen == 0) {
          const std::uint64_t degree = graph.degree(arc.target);
          if (degree == 0) {
            complete_alone(arc.target);
            top.chain = std::max(top.chain, chain_across(arc.through, result.chain.size() - 1));
          } else {
            enter(arc.target, degree, arc.through);  // top is not to be used after this
          }
        } else if ((seen & kDone) != 0) {
          top.chain = std::max(top.chain, chain_across(arc.through, seen & ~kDone));
        } else {
          // On the stack: the target reaches this vertex, so the arc lies inside a component.
          if (seen < state[top.vertex]) state[top.vertex] = seen;
          inside(top, arc.through);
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
          parent.chain = std::max(parent.chain, chain_across(done.through, reached & ~kDone));
        } else {
          // Not complete: in the parent's component, whose chain it extends.
          parent.chain = std::max(parent.chain, done.chain);
          parent.holds_through = parent.holds_through || done.holds_through;
          if (reached < state[parent.vertex]) state[parent.vertex] = reached;
          inside(parent, done.through);
        }
      }
      count_finished();
    }
  };

  // The pivot's component, found apart (see pivot_component.hpp). The components it reaches
  // outside it reach nothing of it: they are completed first, then it, from the arcs of its
  // members, looked at on the workers.
  const auto complete_pivot_component = [&](const PivotComponent<Word>& found) {
    for (std::uint64_t at = 0; at < found.reached_outside.size(); ++at) {
      if (state[found.reached_outside[at]] == 0) search_from(found.reached_outside[at]);
    }
    // Arcs of its members lead to it or to those reached outside it, which are few: blocks of
    // 4096 vertices that hold one of them are marked, and only arcs into such a block are
    // looked up (the members' flags, read at random, would cost as much as the rest).
    constexpr unsigned kBlockBits = 12;
    Marks outside_blocks((vertex_count >> kBlockBits) + 1);
    for (std::uint64_t at = 0; at < found.reached_outside.size(); ++at) {
      outside_blocks.mark(found.reached_outside[at] >> kBlockBits);
    }
    const auto is_member = [&](std::uint64_t target) {
      return !outside_blocks.marked(target >> kBlockBits) || found.members.raised(target);
    };
    struct Summary {
      std::uint32_t chain = 0;
      bool weighs = false, holds_through = false;
      std::uint64_t unreported = 0;  // members looked at since the progress last moved
    };
    // The progress moves a third of a unit per member looked at, in steps; what is left when
    // the members are complete follows then.
    constexpr std::uint64_t kMembersPerStep = 3 * 1024;
    std::atomic<std::uint64_t> summary_units{0};
    const auto summaries = parallel::parallel_fold_pieces(
        0, vertex_count, [] { return Summary{}; },
        [&](Summary summary, std::uint64_t vertex) {
          if ((vertex & 0xFFFF) == 0) throw_if_cancelled();
          if (!found.members.raised(vertex)) return summary;
          if (++summary.unreported == kMembersPerStep) {
            advance_stage(kMembersPerStep / 3);
            summary_units.fetch_add(kMembersPerStep / 3, std::memory_order_relaxed);
            summary.unreported = 0;
          }
          summary.chain = std::max(summary.chain, floor_of(vertex));
          summary.weighs = summary.weighs || vertex < weighing_below;
          const std::uint64_t degree = graph.degree(vertex);
          for (std::uint64_t k = 0; k < degree; ++k) {
            const SearchArc arc = arc_of(graph, vertex, k);
            if (arc.target == SearchArc::kSink) {
              summary.chain = std::max(summary.chain, chain_to_sink(arc));
            } else if (!is_member(arc.target)) {
              summary.chain = std::max(summary.chain, chain_across(arc.through, state[arc.target] & ~kDone));
            } else if (arc.through != SearchArc::kDirect) {
              if constexpr (requires { graph.mark_inside(arc.through); }) {
                graph.mark_inside(arc.through);
                summary.holds_through = true;
                summary.chain = std::max(summary.chain, graph.through_floor());
              }
            }
          }
          return summary;
        });
    Summary whole;
    for (const Summary& summary : summaries) {
      whole.chain = std::max(whole.chain, summary.chain);
      whole.weighs = whole.weighs || summary.weighs || summary.holds_through;
      whole.holds_through = whole.holds_through || summary.holds_through;
    }
    const Word component = static_cast<Word>(result.chain.size());
    const std::uint64_t runs = (vertex_count >> 16) + 1;
    parallel::run_pieces(runs, [&](std::uint64_t run) {
      const auto [first, last] = parallel::block_range(0, vertex_count, runs, run);
      for (std::uint64_t vertex = first; vertex < last; ++vertex) {
        if (found.members.raised(vertex)) state[vertex] = kDone | component;
      }
    });
    record_component(whole.chain, whole.weighs, whole.holds_through);
    // The members finish here: each takes a unit counted ahead, or one now.
    counted_ahead += summary_units.load(std::memory_order_relaxed);
    if (counted_ahead < found.size) advance_stage(found.size - counted_ahead);
    counted_ahead -= std::min(counted_ahead, found.size);
  };

  if (pivot != kNoPivot) {
    // Without it (see pivot_component), the search below takes the pivot's component too.
    const auto found = pivot_component<Word>(graph, pivot, counted_ahead);
    if (found) complete_pivot_component(*found);
  }
  for (std::uint64_t root = 0; root < root_count; ++root) {
    if (state[root] != 0) continue;
    if constexpr (requires { graph.skip_root(root); }) {
      if (graph.skip_root(root)) continue;
    }
    search_from(root);
  }
  for (std::uint64_t vertex = 0; vertex < vertex_count; ++vertex) {
    state[vertex] = state[vertex] == 0 ? Result::kUnreached : state[vertex] & ~kDone;
  }
  for (std::uint32_t& chain : result.chain) chain &= ~kHolds;
  return result;
}

}  // namespace tolva
