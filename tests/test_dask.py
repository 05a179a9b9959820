"""tolva_dask.q_near_graph: the pairs as a Dask DataFrame equal the whole result, on the local
scheduler and on a LocalCluster of worker processes, also when a worker is killed mid-run."""
import os
import signal
import sys

import numpy as np
import pytest

from tolva_arrays import DirectedFlagComplex

dd = pytest.importorskip("dask.dataframe")

import tolva_dask  # noqa: E402
from tolva_dask import _dask  # noqa: E402

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data")
CHEMICAL = os.path.join(DATA, "celegans_herm_chemical.flag")


def chemical_forms():
    complex_ = DirectedFlagComplex(CHEMICAL, 0, 1)
    n = complex_.vertex_count
    edges = complex_.simplices(1)
    dense = np.zeros((n, n), dtype=np.float32)
    dense[edges[:, 0], edges[:, 1]] = 0.5
    scipy_sparse = pytest.importorskip("scipy.sparse")
    return {"path": CHEMICAL, "dense": dense, "sparse": scipy_sparse.csr_matrix(dense),
            "edges": (n, edges[::-1].T.copy().T)}  # Fortran-ordered, rows reversed


@pytest.fixture(scope="module")
def whole():
    found = {}

    def whole_of(algorithm, i, j, q=2, max_dimension=3):
        key = (algorithm, i, j, q, max_dimension)
        if key not in found:
            found[key] = DirectedFlagComplex(CHEMICAL, q, max_dimension).q_near_graph(algorithm, i, j)
        return found[key]

    return whole_of


def rows(frame):
    return frame.compute().to_numpy()


@pytest.mark.parametrize("form", ["path", "dense", "sparse", "edges"])
@pytest.mark.parametrize("algorithm, i, j, shards", [("old", 0, 1, 1), ("new", 1, 3, 3), ("old", 2, 2, 17)])
def test_on_the_local_scheduler_the_partitions_are_the_result_in_order(whole, form, algorithm, i, j, shards):
    frame = tolva_dask.q_near_graph(chemical_forms()[form], 2, 3, algorithm, i, j, shards=shards)
    assert frame.npartitions == shards
    assert list(frame.columns) == ["source", "target"]
    assert [str(dtype) for dtype in frame.dtypes] == ["uint32", "uint32"]
    np.testing.assert_array_equal(rows(frame), whole(algorithm, i, j))


def test_the_default_shard_count_follows_the_attempted_pairs(whole, monkeypatch):
    monkeypatch.setattr(_dask._shards, "PART_BYTES", 2**16)
    frame = tolva_dask.q_near_graph(CHEMICAL, 2, 3, "new", 0, 1)
    complex_ = DirectedFlagComplex(CHEMICAL, 2, 3)
    expected = _dask._shards.part_count(_dask._shards.attempted_pairs(complex_, "new", 0, 1), 2**16)
    assert frame.npartitions == expected > 1
    np.testing.assert_array_equal(rows(frame), whole("new", 0, 1))


def test_one_complex_is_built_per_process_for_all_shards_of_a_request(whole):
    _dask.cache.clear()
    builds = _dask.cache.builds
    frame = tolva_dask.q_near_graph(CHEMICAL, 2, 3, "old", 1, 2, shards=9)
    np.testing.assert_array_equal(rows(frame), whole("old", 1, 2))
    tolva_dask.q_near_graph(CHEMICAL, 2, 3, "new", 0, 0, shards=4).compute()  # same complex
    assert _dask.cache.builds == builds + 1


@pytest.mark.parametrize("arguments, error, message", [
    ((CHEMICAL, 2, 3, "newer", 0, 1), ValueError, "'old' or 'new'"),
    ((CHEMICAL, 2, 3, "old", 0, 7), ValueError, "above q"),
    ((CHEMICAL, -1, 3, "old", 0, 1), ValueError, "q must be at least 0"),
    ((CHEMICAL, 2, 3, "old", 0.5, 1), TypeError, "integer"),
    ((np.zeros((3, 4)), 2, 3, "old", 0, 1), ValueError, "square"),
    ((np.zeros((3, 3), dtype=object), 2, 3, "old", 0, 1), TypeError, "dtype"),
    (([[0, 1]], 2, 3, "old", 0, 1), TypeError, "graph must be"),
    (((3, np.array([[0, 0]])), 0, 1, "old", 0, 1), ValueError, "self-loop"),
    ((os.path.join(DATA, "absent.flag"), 2, 3, "old", 0, 1), FileNotFoundError, "absent.flag"),
])
def test_bad_requests_fail_when_the_frame_is_made(arguments, error, message):
    with pytest.raises(error, match=message):
        tolva_dask.q_near_graph(*arguments)


def test_shards_must_be_a_positive_count():
    with pytest.raises(ValueError, match="shards must be at least 1"):
        tolva_dask.q_near_graph(CHEMICAL, 2, 3, "old", 0, 1, shards=0)


def test_without_dask_the_error_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask", None)
    with pytest.raises(ImportError, match=r"tolva\[dask\]"):
        tolva_dask.q_near_graph(CHEMICAL, 2, 3, "old", 0, 1)


def test_the_version_is_the_package_version():
    from importlib.metadata import version

    assert tolva_dask.__version__ == version("tolva")


def test_to_parquet_writes_the_rows_in_order(whole, tmp_path):
    pytest.importorskip("pyarrow")
    tolva_dask.q_near_graph(CHEMICAL, 2, 3, "new", 0, 1, shards=4).to_parquet(str(tmp_path), write_index=False)
    np.testing.assert_array_equal(dd.read_parquet(str(tmp_path)).compute().to_numpy(), whole("new", 0, 1))


# ------------------------------------------------------------------ a cluster of worker processes

distributed = pytest.importorskip("distributed")


def local_cluster():
    # Loopback only (the scheduler's HTTP routes too, on a free port: None would still take
    # 8787), no memory limit (nothing depends on the host's memory).
    return distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                    dashboard_address="127.0.0.1:0", memory_limit=0, silence_logs=40)


@pytest.fixture(scope="module")
def client():
    with local_cluster() as cluster, distributed.Client(cluster) as client:
        yield client


def builds_per_worker(client):
    return client.run(lambda: __import__("tolva_dask._dask").__dict__["_dask"].cache.builds)


@pytest.mark.parametrize("form", ["path", "edges"])
def test_on_a_local_cluster_the_rows_equal_the_whole_result(client, whole, form):
    client.run(tolva_dask.clear_cache)
    before = builds_per_worker(client)
    frame = tolva_dask.q_near_graph(chemical_forms()[form], 2, 3, "old", 0, 1, shards=8)
    np.testing.assert_array_equal(rows(frame), whole("old", 0, 1))
    after = builds_per_worker(client)
    assert all(after[worker] - before[worker] <= 1 for worker in after)  # once per process at most


def test_the_default_shard_count_gives_every_worker_thread_a_part(client):
    assert tolva_dask.q_near_graph(CHEMICAL, 2, 3, "old", 0, 1).npartitions == 2


def test_a_worker_killed_mid_run_costs_time_not_rows(whole):
    def slow_parts():
        # Each part takes a while, so that the kill below comes while parts are still to run.
        import time
        from tolva_dask import _shards

        real_part = _shards.part
        _shards.part = lambda *arguments: time.sleep(0.2) or real_part(*arguments)

    with local_cluster() as cluster, distributed.Client(cluster) as client:
        client.run(slow_parts)
        frame = tolva_dask.q_near_graph(CHEMICAL, 2, 3, "new", 0, 1, shards=12).persist()
        futures = distributed.futures_of(frame)
        first = next(distributed.as_completed(futures))
        holder = next(iter(next(iter(client.who_has([first]).values()))))
        pid = client.run(os.getpid, workers=[holder])[holder]
        os.kill(pid, signal.SIGKILL)  # its nanny starts a new worker
        assert not all(future.done() for future in futures)
        np.testing.assert_array_equal(rows(frame), whole("new", 0, 1))
