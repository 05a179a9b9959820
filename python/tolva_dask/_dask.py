"""The pairs of one request as a Dask DataFrame, one partition per part.

Workers build the complex themselves and keep it for the request's other parts: a path is
read by each worker; any other graph travels once, as an edge array in the task graph (so a
lost worker's parts can be made again anywhere)."""
import collections
import hashlib
import operator
import os
import threading

import numpy as np

from tolva_dask import _shards

ALGORITHMS = ("old", "new")


def import_dask():
    try:
        import dask
        import dask.dataframe
        import pandas
    except ImportError as error:
        raise ImportError(
            "tolva_dask needs Dask, which is not installed: pip install 'tolva[dask]'") from error
    return dask, dask.dataframe, pandas


Request = collections.namedtuple("Request", "graph_key q max_dimension algorithm i j")


class ComplexCache:
    """The complexes this process built, at most `capacity`, the least recently used dropped
    first. One request's parts on one process share one complex, built once."""

    def __init__(self, capacity=1):
        self.capacity = capacity
        self.lock = threading.Lock()
        self.complexes = collections.OrderedDict()
        self.builds = 0

    def get(self, key, build):
        # Built under the lock: the request's other parts on this process wait for this
        # complex instead of building their own.
        with self.lock:
            if key in self.complexes:
                self.complexes.move_to_end(key)
                return self.complexes[key]
            while len(self.complexes) >= self.capacity:
                self.complexes.popitem(last=False)
            built = self.complexes[key] = build()
            self.builds += 1
            return built

    def clear(self):
        with self.lock:
            self.complexes.clear()


cache = ComplexCache()


def graph_payload(graph):
    """(key, payload): what a worker needs to build the graph, and a key that tells graphs
    apart. A path stays a path; a matrix becomes (vertex_count, edges)."""
    if isinstance(graph, (str, bytes, os.PathLike)):
        path = os.path.abspath(os.fsdecode(graph))
        try:
            status = os.stat(path)
            stamp = (status.st_size, status.st_mtime_ns)
        except OSError:
            stamp = None  # the workers' filesystem may be the only one that has it
        return ("path", path, stamp), path
    if isinstance(graph, tuple):
        if len(graph) != 2:
            raise TypeError(f"a graph tuple must be (vertex_count, edges), not of length {len(graph)}")
        vertex_count, edges = operator.index(graph[0]), np.ascontiguousarray(graph[1])
    elif isinstance(graph, np.ndarray) or hasattr(graph, "tocsr"):
        vertex_count, edges = edges_of_matrix(graph)
    else:
        raise TypeError("graph must be a .flag path, a square NumPy array, a SciPy sparse matrix or a "
                        f"(vertex_count, edges) pair, not '{type(graph).__name__}'")
    digest = hashlib.blake2b(edges.data, digest_size=16)
    return ("edges", vertex_count, edges.dtype.str, edges.shape, digest.hexdigest()), (vertex_count, edges)


def edges_of_matrix(matrix):
    """(vertex_count, edges) of a square matrix whose nonzero entries are edges."""
    if len(matrix.shape) != 2 or matrix.shape[0] != matrix.shape[1]:
        raise ValueError(f"the adjacency matrix must be square, not of shape {tuple(matrix.shape)}")
    if isinstance(matrix, np.ndarray):
        if matrix.dtype.kind not in "biuf":
            raise TypeError(f"the adjacency matrix must have an integer, bool or float dtype, not {matrix.dtype}")
        edges = np.argwhere(matrix)
    else:
        entries = matrix.tocoo()
        nonzero = entries.data != 0
        edges = np.stack([entries.row[nonzero], entries.col[nonzero]], axis=1)
    vertex_count = matrix.shape[0]
    # Row-major: the edge array's rows are its edges wherever it travels.
    return vertex_count, np.ascontiguousarray(edges, dtype=np.uint32 if vertex_count <= 2**32 else np.uint64)


def complex_for(payload, request):
    import tolva_arrays

    def build():
        if request.graph_key[0] == "path" and request.graph_key[2] is not None:
            status = os.stat(payload)
            if (status.st_size, status.st_mtime_ns) != request.graph_key[2]:
                raise RuntimeError(f"{payload} changed after the request was made")
        return tolva_arrays.DirectedFlagComplex(payload, request.q, request.max_dimension)

    return cache.get((request.graph_key, request.q, request.max_dimension), build)


def describe(payload, request):
    """(attempted pairs, simplex count) of the request; checks it where the complex is built."""
    complex_ = complex_for(payload, request)
    return _shards.attempted_pairs(complex_, request.algorithm, request.i, request.j), int(complex_.counts.sum())


def part_frame(payload, request, k, count, dtype):
    import pandas

    complex_ = complex_for(payload, request)
    pairs = _shards.part(complex_, request.algorithm, request.i, request.j, k, count)
    return pandas.DataFrame({"source": pairs[:, 0].astype(dtype), "target": pairs[:, 1].astype(dtype)})


def check_request(q, max_dimension, algorithm, i, j, shards):
    if not isinstance(algorithm, str):
        raise TypeError(f"algorithm must be a str ('old' or 'new'), not '{type(algorithm).__name__}'")
    if algorithm not in ALGORITHMS:
        raise ValueError(f"algorithm must be 'old' or 'new', not '{algorithm}'")
    numbers = {"q": q, "i": i, "j": j}
    if max_dimension is not None:
        numbers["max_dimension"] = max_dimension
    if shards is not None:
        numbers["shards"] = shards
    for name, value in numbers.items():
        value = operator.index(value)
        if value < (1 if name == "shards" else 0):
            raise ValueError(f"{name} must be at least {1 if name == 'shards' else 0}, not {value}")


def total_threads():
    """The threads of the current distributed cluster's workers; 0 without one."""
    try:
        from distributed import default_client

        return sum(default_client().nthreads().values())
    except (ImportError, ValueError):
        return 0


def q_near_graph(graph, q, max_dimension, algorithm, i, j, *, shards=None):
    """The q-near graph's pairs as a dask.dataframe.DataFrame (columns source, target), one
    partition per shard, in the order of DirectedFlagComplex.q_near_graph.

    Checks the request at once, on the scheduler in use (the current distributed client's
    workers, else Dask's local scheduler), whose worker keeps the complex for its parts.
    shards=None: enough parts to keep each within ~256 MiB of attempted pairs, and at least
    one per worker thread of the current distributed cluster."""
    dask, dd, pandas = import_dask()
    check_request(q, max_dimension, algorithm, i, j, shards)
    graph_key, payload = graph_payload(graph)
    request = Request(graph_key, operator.index(q), None if max_dimension is None else operator.index(max_dimension),
                      algorithm, operator.index(i), operator.index(j))
    payload = dask.delayed(payload, name="tolva-graph-" + dask.base.tokenize(graph_key), pure=True)
    attempted, simplex_count = dask.delayed(describe, pure=True)(payload, request).compute()
    if shards is None:
        shards = max(_shards.part_count(attempted), total_threads())
    dtype = np.uint32 if simplex_count <= 2**32 else np.uint64
    meta = pandas.DataFrame({"source": np.array([], dtype), "target": np.array([], dtype)})
    make_part = dask.delayed(part_frame, pure=True)
    parts = [make_part(payload, request, k, shards, dtype, dask_key_name=f"tolva-part-{dask.base.tokenize(request, shards)}-{k}")
             for k in range(shards)]
    return dd.from_delayed(parts, meta=meta, verify_meta=False)
