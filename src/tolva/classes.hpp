// q-analysis without the pairs: the components of the q-near relation and the classes of its
// preorder (strong components) with their longest chains, found on a graph that has one
// vertex per simplex and one per q-simplex instead of one edge per pair.
//
// Both algorithms' product pairs are unions of complete bipartite pieces, one per q-simplex
// t: every simplex of a side set X(t) is paired with every other simplex of Y(t). Old: X(t)
// holds the simplices whose i-th face contains t, Y(t) those whose j-th face does. New: X(t)
// holds the simplices that contain a (q+1)-simplex whose i-th face is t, Y(t) likewise with
// j. A piece vertex v with x -> v -> y for x in X(t), y in Y(t) keeps reachability between
// simplices exactly (x -> v -> x adds nothing), and the face pairs need only the facets (a
// face of a face is reached through the facets). Either way, each simplex's side sets are
// faces of it with q + 1 vertices at places fixed per dimension, so nothing beyond the
// complex and its index is needed to know them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/flat_buffer.hpp"
#include "complex/directed_flag_complex.hpp"
#include "complex/simplex_index.hpp"

namespace tolva {

enum class PairAlgorithm { Old, New };
enum class Connection { Strong, Weak };

struct ClassesRequest {
  PairAlgorithm algorithm = PairAlgorithm::Old;
  std::uint64_t i = 0, j = 0;  // at most q + 1 whenever the complex has (q+1)-simplices
  bool face_pairs = true;      // false: the product pairs only
  // The request at q + first_list: the lists below are left out and positions count from the
  // first one kept, as in a complex built at that q, so that one complex answers every q above
  // its own.
  std::size_t first_list = 0;
};

// Components numbered 0, 1, ... in order of their smallest position.
struct QComponents {
  std::uint64_t count = 0;
  FlatBuffer<std::uint32_t> labels;  // per position
};

struct QClasses {
  std::uint64_t count = 0;
  FlatBuffer<std::uint32_t> labels;  // per position: its class (strong component)
  FlatBuffer<std::uint32_t> sizes;   // per class: its positions (fewer than 2^32, as positions are)
  // Per class: the largest number of classes on a path of the condensation ending at it.
  FlatBuffer<std::uint32_t> depths;
  std::uint64_t longest_chain = 0;
};

QComponents q_components(const DirectedFlagComplex& complex, const SimplexIndex& index, const ClassesRequest& request,
                         Connection connection);
QClasses q_classes(const DirectedFlagComplex& complex, const SimplexIndex& index, const ClassesRequest& request);

}  // namespace tolva
