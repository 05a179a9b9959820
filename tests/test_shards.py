"""q_near_graph(shard=(k, K)): K parts, each made on its own, whose concatenation is the whole graph.

Every pair of a part is made only where it first occurs in the stream of the algorithm, a fact
decided from the faces of its two simplices; the reference finds the first occurrences with a
global set of the pairs seen.
"""

import hashlib
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import test_differential as differential  # noqa: E402
from reference import compute  # noqa: E402
from tolva_arrays import DirectedFlagComplex  # noqa: E402

U64_MAX = 2**64 - 1
DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PART_COUNTS = (1, 2, 3, 17)


def concatenated(complex_, kind, i, j, count):
    parts = [complex_.q_near_graph(kind, i, j, shard=(k, count)) for k in range(count)]
    for part in parts:
        assert part.dtype == np.uint32 and part.ndim == 2 and part.shape[1] == 2
    return np.concatenate(parts).tolist()


@settings(differential.FIXTURES_IN_GIVEN, max_examples=30)
@given(graph=differential.graphs(), params=differential.parameters())
def test_parts_concatenated_are_the_reference_result(graph, params):
    n, edges = graph
    q, i, j, max_dim = params
    if i > q + 1 or j > q + 1:
        i, j = i % (q + 2), j % (q + 2)
    edges = differential.trimmed(n, edges, q, max_dim)
    edge_array = np.array(edges, dtype=np.int64).reshape(-1, 2)
    if max_dim < q:  # no complex: refused by the type, an empty list of the list functions
        with pytest.raises(ValueError, match="below q"):
            DirectedFlagComplex((n, edge_array), q, max_dim)
        return
    complex_ = DirectedFlagComplex((n, edge_array), q, None if max_dim == U64_MAX else max_dim)
    for kind in ("old", "new"):
        outcome = compute(kind, n, edges, q, i, j, max_dim)
        # The list functions' panic on a complex of fewer than two lists is an empty array here.
        expected = outcome[1] if outcome[0] == "ok" else []
        assert outcome[0] == "ok" or outcome[1].startswith("index out of bounds"), outcome
        assert complex_.attempted_pairs(kind, i, j) >= len(expected)
        for count in PART_COUNTS:
            assert concatenated(complex_, kind, i, j, count) == expected, (kind, count)


# Face positions where the faces of both i and j come from many (q+1)-simplices: pairs repeat
# across groups and among the face pairs, so the ownership rule decides many of them.
@pytest.mark.parametrize("kind", ["old", "new"])
@pytest.mark.parametrize("q, i, j, max_dim", [(6, 0, 1, None), (6, 3, 3, None), (6, 7, 2, None)])
def test_parts_of_a_real_network_are_the_whole_result(kind, q, i, j, max_dim):
    complex_ = DirectedFlagComplex(DATA / "celegans_herm_chemical.flag", q, max_dim)
    whole = complex_.q_near_graph(kind, i, j)
    assert complex_.attempted_pairs(kind, i, j) > len(whole) > 1_000
    for count in PART_COUNTS:
        parts = [complex_.q_near_graph(kind, i, j, shard=(k, count)) for k in range(count)]
        assert np.array_equal(np.concatenate(parts), whole), count
        if count > 1:
            assert sum(len(part) > 0 for part in parts) > 1  # the work is spread, not in one part


PARTS_IN_A_CHILD = r"""
import json, sys, hashlib
import numpy as np
from tolva_arrays import DirectedFlagComplex
complex_ = DirectedFlagComplex(sys.argv[1], 1, 3)
outcome = {}
try:
    outcome["whole"] = len(complex_.q_near_graph("new", 0, 1))
except MemoryError as error:
    outcome["whole"] = str(error)
digest, length = hashlib.sha256(), 0
for k in range(int(sys.argv[2])):
    part = complex_.q_near_graph("new", 0, 1, shard=(k, int(sys.argv[2])))
    digest.update(part.tobytes())
    length += len(part)
outcome["parts"] = [length, digest.hexdigest()]
print(json.dumps(outcome))
"""


@pytest.mark.parametrize("workers", ["1", "2", "7"])
def test_parts_hold_only_their_own_pairs_with_any_worker_count(workers):
    # The new algorithm on chemical at q = 1 attempts about 9 million pairs of which 5,439,954
    # are distinct. With 288 MiB available (32 MiB usable) the whole request is refused, since
    # its pairs take 8 bytes each; each of 8 parts keeps only its own pairs.
    path = DATA / "celegans_herm_chemical.flag"
    expected = DirectedFlagComplex(path, 1, 3).q_near_graph("new", 0, 1)
    proc = subprocess.run(
        [sys.executable, "-c", PARTS_IN_A_CHILD, str(path), "8"], capture_output=True, text=True, timeout=300,
        env={**os.environ, "TOLVA_AVAILABLE_MEMORY_BYTES": str(288 << 20), "RAYON_NUM_THREADS": workers})
    assert proc.returncode == 0, proc.stderr[-3000:]
    outcome = json.loads(proc.stdout.strip().splitlines()[-1])
    assert outcome["whole"] == (f"q-near graph needs about {8 * len(expected)} bytes for {len(expected)} pairs in "
                                f"the result; {(288 - 256) << 20} bytes available")
    assert outcome["parts"] == [len(expected), hashlib.sha256(expected.tobytes()).hexdigest()]


@pytest.mark.parametrize("shard, error, words", [
    ((0, 0), ValueError, "K >= 1"),
    ((3, 3), ValueError, "0 <= k < K"),
    ((-1, 2), ValueError, "0 <= k < K"),
    ((0, 2**70), ValueError, "0 <= k < K"),
    ((0, 1, 2), TypeError, "pair (k, K)"),
    ((0.0, 1), TypeError, "pair (k, K)"),
    ((True, 2), TypeError, "pair (k, K)"),
    ("01", TypeError, "pair (k, K)"),
    (3, TypeError, "pair (k, K)"),
])
def test_a_shard_that_is_no_part_is_refused(shard, error, words):
    complex_ = DirectedFlagComplex(DATA / "celegans_herm_chemical.flag", 1, 2)
    with pytest.raises(error, match=words.replace("(", r"\(").replace(")", r"\)")):
        complex_.q_near_graph("old", 0, 1, shard=shard)


def test_parts_accept_numpy_ints_and_lists():
    complex_ = DirectedFlagComplex(DATA / "celegans_herm_chemical.flag", 1, 2)
    whole = complex_.q_near_graph("old", 0, 1)
    first = complex_.q_near_graph("old", 0, 1, shard=[np.int64(0), np.uint8(2)])
    second = complex_.q_near_graph("old", 0, 1, shard=(1, 2))
    assert np.array_equal(np.concatenate([first, second]), whole)


def test_parts_of_two_requests_made_at_once_from_threads():
    # The complex keeps one request's tables for its next part: requests that take turns
    # replace them while parts of the other are being made.
    from concurrent.futures import ThreadPoolExecutor

    complex_ = DirectedFlagComplex(DATA / "celegans_herm_chemical.flag", 6)
    requests = [("old", 0, 1), ("new", 3, 3), ("old", 7, 2), ("new", 0, 1)]
    expected = {request: complex_.q_near_graph(*request) for request in requests}
    jobs = [(request, k) for k in range(5) for request in requests] * 2
    with ThreadPoolExecutor(4) as pool:
        parts = list(pool.map(lambda job: complex_.q_near_graph(*job[0], shard=(job[1], 5)), jobs))
    for request in requests:
        mine = [part for (job, part) in zip(jobs, parts) if job[0] == request]
        assert np.array_equal(np.concatenate(mine[:5]), expected[request])
        assert np.array_equal(np.concatenate(mine[5:]), expected[request])


@pytest.mark.parametrize("call, error, words", [
    (lambda c: c.attempted_pairs("older", 0, 1), ValueError, "algorithm must be 'old' or 'new'"),
    (lambda c: c.attempted_pairs("old", 4, 1), ValueError, "i = 4 is above q + 1 = 2"),
    (lambda c: c.attempted_pairs("new", 0, -1), ValueError, "j must be an integer"),
    (lambda c: c.q_near_graph("new", 0, 3, shard=(0, 2)), ValueError, "j = 3 is above q + 1 = 2"),
])
def test_a_request_that_cannot_be_made_is_refused_before_any_work(call, error, words):
    complex_ = DirectedFlagComplex(DATA / "celegans_herm_chemical.flag", 1, 2)
    with pytest.raises(error, match=words.replace("+", r"\+")):
        call(complex_)
