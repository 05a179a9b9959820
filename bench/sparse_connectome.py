#!/usr/bin/env python3
"""A seeded sparse directed graph with heavy-tailed degrees, like whole-brain wiring diagrams:
most vertices have a few edges, a few hubs have thousands. Each vertex has an out- and an
in-propensity drawn from a Pareto law of shape 2; an edge's source is drawn by out-propensity
and its target by in-propensity, until the wanted number of distinct edges without self-loops
is reached. Writes a .flag file.

    python bench/sparse_connectome.py VERTICES EDGES SEED OUT.flag

For scale: an insect's whole-brain connectome has about 140,000 neurons and a few million
connections.
"""
import argparse
import sys

import numpy as np

try:
    from flag_file import write_flag_file
except ImportError:  # imported as bench.sparse_connectome
    from bench.flag_file import write_flag_file


def pareto_propensities(rng, count, shape=2.0):
    # Inverse transform of the Pareto law with minimum 1: P(w > x) = x ** -shape.
    return (1.0 - rng.random(count)) ** (-1.0 / shape)


def sparse_connectome(vertex_count, edge_count, seed):
    """(sources, targets) of ``edge_count`` distinct edges on ``vertex_count`` vertices, without
    self-loops, in a random order."""
    if vertex_count < 2 and edge_count > 0:
        raise ValueError("a graph with edges needs at least 2 vertices")
    if edge_count > vertex_count * (vertex_count - 1):
        raise ValueError(f"{vertex_count} vertices hold at most {vertex_count * (vertex_count - 1)} edges")
    rng = np.random.default_rng(seed)
    out_cumulative = np.cumsum(pareto_propensities(rng, vertex_count))
    in_cumulative = np.cumsum(pareto_propensities(rng, vertex_count))
    keys = np.empty(0, dtype=np.int64)  # source * vertex_count + target, distinct
    while len(keys) < edge_count:
        wanted = max(1024, 2 * (edge_count - len(keys)))
        sources = np.searchsorted(out_cumulative, rng.random(wanted) * out_cumulative[-1], side="right")
        targets = np.searchsorted(in_cumulative, rng.random(wanted) * in_cumulative[-1], side="right")
        drawn = sources[sources != targets] * vertex_count + targets[sources != targets]
        keys = np.union1d(keys, drawn)
    keys = rng.permutation(keys)[:edge_count]
    return keys // vertex_count, keys % vertex_count


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("vertices", type=int)
    parser.add_argument("edges", type=int)
    parser.add_argument("seed", type=int)
    parser.add_argument("out")
    arguments = parser.parse_args(argv)
    sources, targets = sparse_connectome(arguments.vertices, arguments.edges, arguments.seed)
    write_flag_file(arguments.out, arguments.vertices, sources, targets)
    print(f"{arguments.out}: {arguments.vertices} vertices, {len(sources)} edges", file=sys.stderr)


if __name__ == "__main__":
    main()
