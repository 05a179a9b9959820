#!/usr/bin/env python3
"""A seeded stand-in for a reconstructed cortical column, as a .flag file.

Neurons are placed uniformly in a 460 x 460 x 2082 um box (scaled to keep the density of
31,346 neurons). Two neurons closer than RADIUS um may be connected, in each direction, with a
probability proportional to exp(-distance / LENGTH); a hidden order of the neurons makes the
direction along it (1 + BIAS) times and the one against it (1 - BIAS) times as likely, which
gives the many high-dimensional directed cliques of reconstructed microcircuits. The
probabilities are scaled so that the mean out-degree is DEGREE.

    python bench/column_graph.py NEURONS DEGREE BIAS SEED OUT.flag [--length UM] [--radius UM]

The column graph of the benchmarks is ``31346 250 0.35 1 column.flag --length 200 --radius 330``
(31,346 vertices, about 7.8 million edges). Needs only NumPy; the pairs within reach are visited
one block of the box at a time, so memory stays well under a GiB.
"""
import argparse
import itertools
import sys

import numpy as np

try:
    from flag_file import write_flag_file
except ImportError:  # imported as bench.column_graph
    from bench.flag_file import write_flag_file

REFERENCE_NEURONS = 31346
REFERENCE_BOX_UM = np.array([460.0, 460.0, 2082.0])


class _Cells:
    """The neurons sorted into cubic cells of the reach's size: every pair within reach lies in
    one cell or in two neighbouring ones."""

    def __init__(self, points, size):
        self.points = points
        grid = np.floor(points / size).astype(np.int64)
        self.shape = grid.max(axis=0) + 1
        cell_of = np.ravel_multi_index(grid.T, self.shape)
        self.order = np.argsort(cell_of, kind="stable")
        self.starts = np.searchsorted(cell_of[self.order], np.arange(np.prod(self.shape) + 1))

    def members(self, cell):
        return self.order[self.starts[cell]:self.starts[cell + 1]]

    def neighbour_pairs(self):
        """(cell, other cell) with other >= cell in raveled order: each unordered pair of
        neighbouring cells once, and each cell with itself."""
        offsets = [d for d in itertools.product((-1, 0, 1), repeat=3)]
        for index in itertools.product(*(range(extent) for extent in self.shape)):
            cell = np.ravel_multi_index(index, self.shape)
            for offset in offsets:
                other_index = np.add(index, offset)
                if np.any(other_index < 0) or np.any(other_index >= self.shape):
                    continue
                other = np.ravel_multi_index(other_index, self.shape)
                if other >= cell:
                    yield cell, other


def _pairs_within(cells, cell, other, radius):
    """Unordered pairs (a, b), a < b in the hidden order's sense not implied, within reach."""
    a, b = cells.members(cell), cells.members(other)
    if len(a) == 0 or len(b) == 0:
        return a[:0], b[:0], np.empty(0)
    distance = np.linalg.norm(cells.points[a][:, None, :] - cells.points[b][None, :, :], axis=2)
    near = distance < radius
    if cell == other:
        near &= np.triu(np.ones_like(near), k=1)
    rows, columns = np.nonzero(near)
    return a[rows], b[columns], distance[rows, columns]


def column_graph(neurons, degree, bias, seed, length=120.0, radius=None):
    """(sources, targets) of the column's edges, sorted by source, then target."""
    radius = 2 * length + 10 if radius is None else radius
    rng = np.random.default_rng(seed)
    box = REFERENCE_BOX_UM * (neurons / REFERENCE_NEURONS) ** (1 / 3)
    points = rng.random((neurons, 3)) * box
    rank = rng.permutation(neurons)
    cells = _Cells(points, radius)
    blocks = list(cells.neighbour_pairs())

    def weights(cell, other):
        a, b, distance = _pairs_within(cells, cell, other, radius)
        weight = np.exp(-distance / length)
        along = rank[a] < rank[b]
        a_to_b = weight * np.where(along, 1 + bias, 1 - bias)
        b_to_a = weight * np.where(along, 1 - bias, 1 + bias)
        return a, b, a_to_b, b_to_a

    # First pass: the total weight, which sets the scale of the probabilities.
    total = sum(a_to_b.sum() + b_to_a.sum() for *_, a_to_b, b_to_a in (weights(*block) for block in blocks))
    scale = degree * neurons / total
    sources, targets = [], []
    for number, block in enumerate(blocks):
        a, b, a_to_b, b_to_a = weights(*block)
        draw = np.random.default_rng([seed, number])  # each block its own stream: order-free
        keep_a_to_b = draw.random(len(a)) < np.minimum(1.0, scale * a_to_b)
        keep_b_to_a = draw.random(len(a)) < np.minimum(1.0, scale * b_to_a)
        sources += [a[keep_a_to_b], b[keep_b_to_a]]
        targets += [b[keep_a_to_b], a[keep_b_to_a]]
    sources, targets = np.concatenate(sources), np.concatenate(targets)
    order = np.lexsort((targets, sources))
    return sources[order], targets[order]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("neurons", type=int)
    parser.add_argument("degree", type=float, help="mean out-degree")
    parser.add_argument("bias", type=float, help="0 to 1: how much the hidden order favours a direction")
    parser.add_argument("seed", type=int)
    parser.add_argument("out")
    parser.add_argument("--length", type=float, default=120.0, help="decay length of the connection law (um)")
    parser.add_argument("--radius", type=float, default=None, help="reach (um); default 2 * length + 10")
    arguments = parser.parse_args(argv)
    sources, targets = column_graph(arguments.neurons, arguments.degree, arguments.bias, arguments.seed,
                                    arguments.length, arguments.radius)
    write_flag_file(arguments.out, arguments.neurons, sources, targets)
    print(f"{arguments.out}: {arguments.neurons} vertices, {len(sources)} edges", file=sys.stderr)


if __name__ == "__main__":
    main()
