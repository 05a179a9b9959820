"""q-near graphs of directed flag complexes past one machine's memory, on Dask.

``q_near_graph`` returns the pairs as a ``dask.dataframe.DataFrame`` with one partition per
shard of the result; each shard is exact on its own, so shards run on any worker, in any
order, and again after a lost worker. Needs the extra ``tolva[dask]``; Dask is imported at
the first call."""
from typing import TYPE_CHECKING, Optional

if TYPE_CHECKING:
    import dask.dataframe

    from tolva_arrays import Graph


def _package_version() -> str:
    try:
        from tolva_arrays import __version__ as version
    except ImportError:
        from importlib.metadata import version as installed_version

        return installed_version("tolva")
    return str(version)


__version__ = _package_version()
__all__ = ["q_near_graph", "clear_cache"]


def q_near_graph(graph: "Graph", q: int, max_dimension: Optional[int], algorithm: str, i: int, j: int, *,
                 shards: Optional[int] = None) -> "dask.dataframe.DataFrame":
    """The pairs of the q-near graph as a dask.dataframe.DataFrame with columns source and
    target (uint32 while positions fit, else uint64), one partition per shard, in the order of
    ``tolva_arrays.DirectedFlagComplex(graph, q, max_dimension).q_near_graph(algorithm, i, j)``.

    graph: anything DirectedFlagComplex takes. A path is read by each worker (the workers
    must share its filesystem); other graphs are turned into an edge array handed to the
    workers in the task graph. Each worker process builds the complex once and keeps it for
    the request's other shards, so the complex must fit into each worker's memory.

    Runs on the current ``distributed.Client``'s workers, else on Dask's local scheduler. The
    request is checked (and the complex built) when this is called. shards: the partition
    count; None chooses enough to keep each within about 256 MiB of attempted pairs, and at
    least one per worker thread of the current distributed cluster."""
    from tolva_dask._dask import q_near_graph as on_dask

    return on_dask(graph, q, max_dimension, algorithm, i, j, shards=shards)  # type: ignore[no-any-return]


def clear_cache() -> None:
    """Drops the complex this process keeps for the shards of a request (on every worker:
    ``client.run(tolva_dask.clear_cache)``)."""
    from tolva_dask._dask import cache

    cache.clear()
