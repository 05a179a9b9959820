// The strong component of one vertex (the pivot), found without a depth-first search: what the
// pivot reaches, level by level, and within that what reaches the pivot back, by passes that
// mark a vertex once any of its successors is marked. A pass reads the arcs of many vertices
// whose reads do not wait on one another, where a depth-first search waits on every arc in
// turn: on a graph one component of which holds most vertices, finding that component so
// costs a fraction of searching it. Same graph interface as strong_components (degree, arc; or
// any_target, see search_arc.hpp), called from several threads at once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/flat_buffer.hpp"
#include "base/marks.hpp"
#include "base/task.hpp"
#include "parallel/worker_pool.hpp"
#include "tolva/search_arc.hpp"

namespace tolva {

template <class Word>
struct PivotComponent {
  Flags members;                     // of the pivot's component
  std::uint64_t size = 0;            // members
  FlatBuffer<Word> reached_outside;  // reached from the pivot, outside its component, ascending
};

// Memory the pivot's component takes while it is found, per vertex of the graph at the most:
// two flags and a mark, and three lists of vertices at once (the reach, and a level or what is
// left of the reach, gathered from pieces into one).
template <class Word>
inline constexpr std::uint64_t kPivotBytesPerVertex = 3 * sizeof(Word) + 2;

namespace pivot_detail {

// Runs visit(item, keep) on the workers for items 0 .. count - 1, in pieces of
// `per_piece`, and returns what the visits kept (keep(vertex)), piece after piece.
template <class Word, class Visit>
FlatBuffer<Word> gather(std::uint64_t count, std::uint64_t per_piece, Visit&& visit) {
  const std::uint64_t pieces = (count + per_piece - 1) / per_piece;
  std::vector<FlatBuffer<Word>> kept(pieces);
  parallel::run_pieces(pieces, [&](std::uint64_t piece) {
    throw_if_cancelled();
    FlatBuffer<Word>& out = kept[piece];
    const auto keep = [&](std::uint64_t vertex) { out.push_back(static_cast<Word>(vertex)); };
    for (std::uint64_t at = piece * per_piece; at < std::min(count, (piece + 1) * per_piece); ++at) visit(at, keep);
  });
  std::uint64_t total = 0;
  for (const auto& piece : kept) total += piece.size();
  FlatBuffer<Word> gathered;
  Word* out = gathered.extend(total);
  for (auto& piece : kept) {
    out = std::copy(piece.data(), piece.data() + piece.size(), out);
    piece = FlatBuffer<Word>();
  }
  return gathered;
}

}  // namespace pivot_detail

// None when the passes back would cost more than a few passes over the reach: on a graph whose
// paths back to the pivot run against the order of every pass, each settles few vertices.
// The progress advances a third of a unit per vertex reached, then as much again over the
// passes back (a twelfth per vertex a pass looks at: they look at four per vertex reached at
// the most); `units` tells how many either way.
template <class Word, class Graph>
std::optional<PivotComponent<Word>> pivot_component(const Graph& graph, std::uint64_t pivot, std::uint64_t& units) {
  using pivot_detail::gather;
  const std::uint64_t vertex_count = graph.vertex_count();
  units = 0;
  const auto advance_to = [&](std::uint64_t total) {
    if (total > units) advance_stage(total - units);
    units = std::max(units, total);
  };
  // Forward: level after level of the vertices first reached from the last, each level in
  // the order the vertices are stored. `reach` lists them as reached, level after level.
  Flags reached(vertex_count);
  reached.raise(pivot);
  FlatBuffer<Word> reach;
  reach.push_back(static_cast<Word>(pivot));
  Marks dense(vertex_count);  // puts a level of more vertices than it has words in order
  for (std::uint64_t level = 0;;) {
    const std::uint64_t level_end = reach.size();
    // Two workers may both take a vertex first reached: it is then found twice.
    FlatBuffer<Word> found = gather<Word>(level_end - level, 4096, [&](std::uint64_t at, auto&& keep) {
      any_target(graph, reach[level + at], [&](std::uint64_t target) {
        if (target != SearchArc::kSink && !reached.raised(target)) {
          reached.raise(target);
          keep(target);
        }
        return false;
      });
    });
    advance_to(level_end / 3);
    if (found.size() == 0) break;
    level = level_end;
    if (found.size() < dense.word_count()) {
      std::sort(found.data(), found.data() + found.size());
      Word* const end = std::unique(found.data(), found.data() + found.size());
      std::copy(found.data(), end, reach.extend(static_cast<std::uint64_t>(end - found.data())));
      continue;
    }
    for (std::uint64_t at = 0; at < found.size(); ++at) dense.mark(found[at]);
    for (std::uint64_t w = 0; w < dense.word_count(); ++w) {
      for (std::uint64_t bits = dense.word(w); bits != 0; bits &= bits - 1) {
        reach.push_back(static_cast<Word>(w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits))));
      }
    }
    dense.clear();
  }
  dense = Marks();
  reached = Flags();
  // Backward within the reach: a vertex reaches the pivot when a successor does. Flags raised
  // in a pass are seen by the rest of it, and the first pass takes the vertices as reached,
  // nearest the pivot first, which settles most; each pass after it goes the other way round
  // over those still unsettled, until one settles none.
  PivotComponent<Word> result;
  result.members = Flags(vertex_count);
  const Flags& members = result.members;
  members.raise(pivot);
  const std::uint64_t reach_size = reach.size();
  FlatBuffer<Word> unsettled = std::move(reach);
  constexpr std::uint64_t kPassesWorth = 4;
  std::uint64_t visited = 0;
  for (std::uint64_t pass = 0;; ++pass) {
    if (pass > 0) std::reverse(unsettled.data(), unsettled.data() + unsettled.size());
    const std::uint64_t before = unsettled.size();
    visited += before;
    if (visited > kPassesWorth * reach_size) return std::nullopt;
    advance_to(units + before / (3 * kPassesWorth));
    unsettled = gather<Word>(before, 4096, [&](std::uint64_t at, auto&& keep) {
      const Word vertex = unsettled[at];
      if (members.raised(vertex)) return;
      const bool settled = any_target(graph, vertex, [&](std::uint64_t target) {
        return target != SearchArc::kSink && members.raised(target);
      });
      if (settled) {
        members.raise(vertex);
      } else {
        keep(vertex);
      }
    });
    if (unsettled.size() == before) break;
  }
  std::sort(unsettled.data(), unsettled.data() + unsettled.size());
  result.size = reach_size - unsettled.size();
  result.reached_outside = std::move(unsettled);
  return result;
}

}  // namespace tolva
