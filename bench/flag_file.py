"""Writing a graph as a .flag file: ``dim 0``, one ``0`` per vertex, ``dim 1``, one ``s t`` line
per edge."""
import numpy as np

# Edges are formatted this many at a time, so that memory stays small for millions of them.
_EDGES_PER_BATCH = 1 << 20


def write_flag_file(path, vertex_count, sources, targets):
    """Writes the graph with the given edge arrays to ``path`` (a partial file is left behind
    only if writing fails; callers that cache write to a temporary name first)."""
    sources = np.asarray(sources, dtype=np.int64)
    targets = np.asarray(targets, dtype=np.int64)
    with open(path, "w") as out:
        out.write("dim 0\n" + " ".join(["0"] * vertex_count) + "\ndim 1\n")
        for start in range(0, len(sources), _EDGES_PER_BATCH):
            batch = np.stack([sources[start:start + _EDGES_PER_BATCH], targets[start:start + _EDGES_PER_BATCH]], 1)
            np.savetxt(out, batch, fmt="%d")
