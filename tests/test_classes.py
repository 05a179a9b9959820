"""q_components and q_classes: the components and classes of the q-near relation, found
without its pairs, against scipy's components of the materialised pairs."""
import json
import os
import random
import re
import sys
import textwrap

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import reference  # noqa: E402
from test_arrays_runtime import CHEMICAL, ENDLESS_GRAPH, INTERRUPT_IMPORTS, INTERRUPT_SCRIPT, run_script  # noqa: E402
from test_differential import sparse_graph_with_hubs  # noqa: E402

from tolva_arrays import DirectedFlagComplex, QClasses  # noqa: E402

scipy_graph = pytest.importorskip("scipy.sparse.csgraph")
scipy_sparse = pytest.importorskip("scipy.sparse")


def random_edges(seed, n, p):
    rng = random.Random(seed)
    return [(s, t) for s in range(n) for t in range(n) if s != t and rng.random() < p]


def dense_edges(n):
    """Every pair both ways but a few: many simplices of every dimension."""
    return [(s, t) for s in range(n) for t in range(n) if s != t and (s * 7 + t) % 5 != 0]


GRAPHS = {
    "random": [(8, random_edges(seed, 8, 0.45)) for seed in range(3)],
    "hub": [(60, sorted(set(sparse_graph_with_hubs(seed, 60)) - {(v, v) for v in range(60)})) for seed in (1, 2)],
    "dense": [(6, dense_edges(6))],
}


def pairs_of(complex_, kind, q, i, j, n, edges, face_pairs):
    if face_pairs:
        return complex_.q_near_graph(kind, i, j).astype(np.int64).reshape(-1, 2)
    lists = reference.directed_flag_complex(n, edges, q, complex_.max_dimension)
    algorithm = reference.q_near_graph_old if kind == "old" else reference.q_near_graph_new
    pairs = algorithm(q, i, j, lists, reference.simplex_index(lists), with_face_pairs=False)
    return np.array(pairs, dtype=np.int64).reshape(-1, 2)


def scipy_components(pairs, positions, connection):
    matrix = scipy_sparse.coo_matrix((np.ones(len(pairs)), (pairs[:, 0], pairs[:, 1])), shape=(positions, positions))
    count, labels = scipy_graph.connected_components(matrix.tocsr(), directed=True, connection=connection)
    return count, by_first_position(labels)


def by_first_position(labels):
    """The same partition, numbered 0, 1, ... by smallest position."""
    numbers = {}
    return np.array([numbers.setdefault(label, len(numbers)) for label in labels.tolist()], dtype=np.int64)


def longest_chains(pairs, labels, count):
    """Per class: the most classes on a path of the condensation ending at it, by a plain
    longest-path count over the classes in topological order."""
    successors = [set() for _ in range(count)]
    for s, t in pairs:
        if labels[s] != labels[t]:
            successors[labels[s]].add(labels[t])
    indegree = [0] * count
    for targets in successors:
        for t in targets:
            indegree[t] += 1
    depth = [1] * count
    ready = [c for c in range(count) if indegree[c] == 0]
    while ready:
        c = ready.pop()
        for t in successors[c]:
            depth[t] = max(depth[t], depth[c] + 1)
            indegree[t] -= 1
            if indegree[t] == 0:
                ready.append(t)
    return np.array(depth)


def requests(q):
    return [(kind, i, j) for kind in ("old", "new") for i in range(q + 2) for j in range(q + 2)]


def complexes():
    for family, graphs in GRAPHS.items():
        for n, edges in graphs:
            for q in (0, 1, 2):
                complex_ = DirectedFlagComplex((n, np.array(edges, dtype=np.int64).reshape(-1, 2)), q, q + 3)
                if len(complex_.counts) >= 2:
                    yield family, n, edges, q, complex_


@pytest.mark.parametrize("face_pairs", [True, False])
def test_components_and_classes_match_scipy_on_the_pairs(face_pairs):
    checked = 0
    for family, n, edges, q, complex_ in complexes():
        positions = complex_.first_position(q + len(complex_.counts))
        for kind, i, j in requests(q):
            pairs = pairs_of(complex_, kind, q, i, j, n, edges, face_pairs)
            where = (family, q, kind, i, j)
            for connection in ("weak", "strong"):  # strong last: its labels are checked below
                expected_count, expected = scipy_components(pairs, positions, connection)
                count, labels = complex_.q_components(kind, i, j, connection=connection, face_pairs=face_pairs)
                assert labels.dtype == np.int32, where
                assert count == expected_count, (where, connection)
                np.testing.assert_array_equal(labels, expected, err_msg=str((where, connection)))
            classes = complex_.q_classes(kind, i, j, face_pairs=face_pairs)
            assert classes.count == count
            np.testing.assert_array_equal(classes.labels, labels)
            np.testing.assert_array_equal(classes.sizes, np.bincount(labels, minlength=count))
            depths = longest_chains(pairs, labels, count)
            np.testing.assert_array_equal(classes.depths, depths, err_msg=str(where))
            assert classes.longest_chain == depths.max()
            checked += 1
    assert checked > 200


def ring_edges(n, reach, p, seed):
    """Vertices on a ring, each joined both ways to its near neighbours at random: tens of
    thousands of simplices per dimension (lists of several runs on the workers), yet pairs
    enough for scipy."""
    rng = np.random.default_rng(seed)
    edges = [(v, (v + sign * d) % n) for v in range(n) for d in range(1, reach + 1) for sign in (1, -1)]
    return np.array([e for e in edges if rng.random() < p], dtype=np.int64)


@pytest.mark.parametrize("q,kind,i,j,chains", [
    (1, "old", 0, 1, False), (1, "new", 2, 1, False), (2, "old", 0, 1, True), (2, "new", 1, 2, True),
    (2, "old", 3, 1, True), (2, "old", 2, 2, True),
])
def test_classes_of_a_complex_of_many_simplices_match_scipy(q, kind, i, j, chains):
    edges = ring_edges(1500, 8, 0.5, seed=5)
    complex_ = DirectedFlagComplex((1500, edges), q, q + 3)
    assert complex_.counts[1] > 2**14
    pairs = complex_.q_near_graph(kind, i, j).astype(np.int64).reshape(-1, 2)
    positions = complex_.first_position(q + len(complex_.counts))
    for connection in ("weak", "strong"):
        expected_count, expected = scipy_components(pairs, positions, connection)
        count, labels = complex_.q_components(kind, i, j, connection=connection)
        assert count == expected_count, connection
        np.testing.assert_array_equal(labels, expected)
    classes = complex_.q_classes(kind, i, j)
    np.testing.assert_array_equal(classes.labels, labels)
    assert count > 1000 and classes.sizes.max() > 1
    if chains:  # a plain longest-path count is too slow in Python for the pairs at q = 1
        np.testing.assert_array_equal(classes.depths, longest_chains(pairs, labels, count))


def test_weak_components_with_face_pairs_ignore_i_and_j_but_strong_classes_do_not():
    n, edges = GRAPHS["random"][0]
    complex_ = DirectedFlagComplex((n, np.array(edges)), 0, 3)
    weak = {str(complex_.q_components(kind, i, j, connection="weak")[1].tolist()) for kind, i, j in requests(0)}
    strong = {str(complex_.q_classes(kind, i, j).labels.tolist()) for kind, i, j in requests(0)}
    assert len(weak) == 1 and len(strong) > 1


def test_complexes_without_pairs():
    # Only q-simplices: each its own class, of depth 1; no simplices at all: nothing.
    vertices_only = DirectedFlagComplex((4, np.zeros((0, 2), dtype=np.int64)), 0, 3)
    classes = vertices_only.q_classes("old", 0, 5)  # any face places pass without (q+1)-simplices
    assert (classes.count, classes.longest_chain) == (4, 1)
    np.testing.assert_array_equal(classes.labels, np.arange(4))
    np.testing.assert_array_equal(classes.depths, np.ones(4))
    empty = DirectedFlagComplex((4, np.zeros((0, 2), dtype=np.int64)), 1, 3)
    count, labels = empty.q_components("new", 0, 1, connection="weak")
    assert count == 0 and labels.shape == (0,) and labels.dtype == np.int32
    assert empty.q_classes("new", 0, 1).count == 0


def same_result(a, b):
    if isinstance(a, QClasses):
        a = (a.count, a.labels, a.sizes, a.depths, a.longest_chain)
        b = (b.count, b.labels, b.sizes, b.depths, b.longest_chain)
    assert len(a) == len(b)
    for x, y in zip(a, b):
        np.testing.assert_array_equal(x, y)
        assert np.asarray(x).dtype == np.asarray(y).dtype


@pytest.mark.parametrize("family", sorted(GRAPHS))
def test_one_complex_answers_every_q_above_its_own_as_a_complex_built_there(family):
    """The Q-vector from one complex: a request at q' on a complex built at q gives what the
    complex built at q' (same max_dimension) gives, positions counted from its first simplex."""
    checked = 0
    for n, edges in GRAPHS[family]:
        graph = (n, np.array(edges, dtype=np.int64).reshape(-1, 2))
        low = DirectedFlagComplex(graph, 0, 6)
        for q in range(1, 7):  # up to dimensions without simplices
            at_q = DirectedFlagComplex(graph, q, 6)
            for kind, i, j in requests(q):
                same_result(low.q_classes(kind, i, j, q=q), at_q.q_classes(kind, i, j))
                for connection, face_pairs in (("weak", True), ("weak", False), ("strong", False)):
                    same_result(low.q_components(kind, i, j, connection=connection, face_pairs=face_pairs, q=q),
                                at_q.q_components(kind, i, j, connection=connection, face_pairs=face_pairs))
                checked += 1
    assert checked > 40


def test_the_q_of_a_request_is_checked_against_the_complex():
    complex_ = DirectedFlagComplex(CHEMICAL, 1, 4)
    same_result(complex_.q_classes("old", 0, 1, q=None), complex_.q_classes("old", 0, 1, q=1))
    with pytest.raises(ValueError, match="q = 0 is below the complex's q = 1"):
        complex_.q_classes("old", 0, 1, q=0)
    with pytest.raises(ValueError, match="q = 5 is above the complex's max_dimension = 4"):
        complex_.q_components("old", 0, 1, q=5)
    with pytest.raises(ValueError, match="i = 5 is above q [+] 1 = 4"):
        complex_.q_classes("old", 5, 1, q=3)
    # Face places are checked against the request's q: i = 4 is a face of a 4-simplex.
    assert complex_.q_classes("old", 4, 1, q=3).count == DirectedFlagComplex(CHEMICAL, 3, 4).q_classes("old", 4, 1).count
    with pytest.raises(TypeError):
        complex_.q_classes("old", 0, 1, q="2")


def test_the_result_type_and_argument_errors():
    complex_ = DirectedFlagComplex(CHEMICAL, 3, 5)
    classes = complex_.q_classes("old", 0, 1)
    assert isinstance(classes, QClasses)
    assert repr(classes) == (f"QClasses(count={classes.count}, longest_chain={classes.longest_chain}, "
                             f"largest={classes.sizes.max()}, positions={len(classes.labels)})")
    assert classes.sizes.dtype == classes.depths.dtype == np.int64
    with pytest.raises(TypeError, match="made by DirectedFlagComplex.q_classes"):
        QClasses()
    with pytest.raises(ValueError, match="connection must be 'strong' or 'weak', not 'both'"):
        complex_.q_components("old", 0, 1, connection="both")
    with pytest.raises(TypeError, match="connection must be a str"):
        complex_.q_components("old", 0, 1, connection=1)
    with pytest.raises(ValueError, match="i = 5 is above q [+] 1 = 4"):
        complex_.q_classes("new", 5, 1)
    with pytest.raises(ValueError, match="algorithm must be 'old' or 'new'"):
        complex_.q_components("newest", 0, 1)
    with pytest.raises(TypeError, match="connection"):
        complex_.q_classes("old", 0, 1, connection="weak")
    with pytest.raises(TypeError, match="progress must be None or a callable"):
        complex_.q_classes("old", 0, 1, progress=3)


def test_progress_is_reported_in_the_algorithm_stage():
    complex_ = DirectedFlagComplex(CHEMICAL, 1, 4)
    seen = []
    complex_.q_classes("old", 0, 1, progress=lambda stage, done, total: seen.append((stage, done, total)))
    # A quick call may end before the first report; what is reported is the algorithm stage.
    assert all(stage == "algorithm" and done <= total for stage, done, total in seen)


SIGNATURE_SCRIPT = f"CHEMICAL = {CHEMICAL!r}\n" + textwrap.dedent("""
    import hashlib, json
    import numpy as np
    import tolva_arrays
    out = []
    for q in (1, 3):
        complex_ = tolva_arrays.DirectedFlagComplex(CHEMICAL, q, q + 3)
        for kind, i, j in (("old", 0, 1), ("new", 1, 0), ("old", 2, 2)):
            c = complex_.q_classes(kind, i, j)
            w = complex_.q_components(kind, i, j, connection="weak", face_pairs=False)
            digest = hashlib.sha256()
            for array in (c.labels, c.sizes, c.depths, w[1]):
                digest.update(np.ascontiguousarray(array).tobytes())
            out.append([c.count, c.longest_chain, w[0], digest.hexdigest()])
    print(json.dumps(out))
    """)


def test_results_do_not_depend_on_the_worker_count(run_python):
    results = [run_script(run_python, SIGNATURE_SCRIPT, workers=workers) for workers in ("1", "2", "7")]
    assert results[0] == results[1] == results[2]
    assert any(count > 1 for count, *_ in results[0])


def test_concurrent_calls_on_one_complex_agree(run_python):
    code = f"CHEMICAL = {CHEMICAL!r}\n" + textwrap.dedent("""
    import json, threading
    import numpy as np
    import tolva_arrays

    complex_ = tolva_arrays.DirectedFlagComplex(CHEMICAL, 2, 4)
    requests = [(kind, i, j) for kind in ("old", "new") for i, j in ((0, 1), (2, 3), (1, 1))]
    alone = {r: complex_.q_classes(*r).labels for r in requests}
    together = {}
    def ask(r):
        together[r] = complex_.q_classes(*r).labels
    threads = [threading.Thread(target=ask, args=(r,)) for r in requests]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps([bool(np.array_equal(alone[r], together[r])) for r in requests]))
    """)
    assert run_script(run_python, code) == [True] * 6


def test_sigint_stops_a_held_call_and_the_next_call_works(run_python):
    call = textwrap.dedent("""
    complex_ = tolva_arrays.DirectedFlagComplex(CHEMICAL, 2, 4)
    def start_call(progress):
        os.environ["TOLVA_HOLD_STAGE"] = "algorithm"
        try:
            complex_.q_classes("new", 0, 1, progress=progress)
        finally:
            del os.environ["TOLVA_HOLD_STAGE"]
    def cleanup():
        pass
    """)
    code = (f"STAGE = 'algorithm'\nCHEMICAL = {CHEMICAL!r}\n" + ENDLESS_GRAPH + INTERRUPT_IMPORTS + call +
            INTERRUPT_SCRIPT)
    done = run_python(code, env={"RAYON_NUM_THREADS": "2"}, timeout=120)
    assert done.returncode == 0 and done.stderr == "", done.stdout + done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["outcome"] == "KeyboardInterrupt" and result["again"]


@pytest.mark.parametrize("algorithm", ["old", "new"])
def test_a_request_given_the_memory_its_refusal_asked_for_completes_within_it(run_python, algorithm):
    # The refusal's figures tell what the complex holds and what the classes need beside it.
    # Given just that much, the call must complete (nothing it takes on the way may go beyond
    # the figure) with the classes found without a limit; the search from a pivot, which these
    # classes get, is done without one when its tables do not fit.
    code = ENDLESS_GRAPH + textwrap.dedent(f"""
    import json
    import tolva_arrays
    complex_ = tolva_arrays.DirectedFlagComplex(ENDLESS, 0, 4)
    try:
        found = complex_.q_classes("{algorithm}", 0, 1)
        print(json.dumps([found.count, int(found.longest_chain), found.labels.tolist(), found.depths.tolist()]))
    except MemoryError as error:
        print(json.dumps(str(error)))
    """)
    headroom = 256 << 20
    refused = run_python(code, env={"RAYON_NUM_THREADS": "2", "TOLVA_AVAILABLE_MEMORY_BYTES": str(400 << 20)})
    assert refused.returncode == 0, refused.stderr
    message = json.loads(refused.stdout.strip().splitlines()[-1])
    needed, available = (int(figure) for figure in re.findall(r"(\d+) bytes", message))
    held = (400 << 20) - headroom - available  # by the complex
    given = headroom + held + needed + (1 << 20)
    completed = run_python(code, env={"RAYON_NUM_THREADS": "2", "TOLVA_AVAILABLE_MEMORY_BYTES": str(given)})
    assert completed.returncode == 0, completed.stderr
    within = json.loads(completed.stdout.strip().splitlines()[-1])
    unlimited = json.loads(run_python(code, env={"RAYON_NUM_THREADS": "2"}).stdout.strip().splitlines()[-1])
    assert within == unlimited and isinstance(within, list)


@pytest.mark.parametrize("method,available_mib,q", [("q_classes", 400, 0), ("q_components", 350, 1)])
def test_a_request_that_cannot_fit_is_refused_before_it_starts_with_figures(run_python, method, available_mib, q):
    # 4.2 million simplices in some 70 MB; their classes need about 440 MB more, the weak
    # components at q = 1 without the face pairs (their sides named) about 850 MB (what the
    # guard allows is all but 256 MiB).
    arguments = '"old", 0, 1' if method == "q_classes" else '"old", 0, 1, connection="weak", face_pairs=False, q=1'
    code = ENDLESS_GRAPH + textwrap.dedent(f"""
    import json
    import tolva_arrays
    complex_ = tolva_arrays.DirectedFlagComplex(ENDLESS, 0, 4)
    try:
        complex_.{method}({arguments})
        outcome = "completed"
    except MemoryError as error:
        outcome = str(error)
    print(json.dumps([outcome, int(complex_.counts[{q}:].sum())]))
    """)
    done = run_python(code, env={"RAYON_NUM_THREADS": "2", "TOLVA_AVAILABLE_MEMORY_BYTES": str(available_mib << 20)})
    assert done.returncode == 0, done.stderr
    message, simplices = json.loads(done.stdout.strip().splitlines()[-1])
    name = "q-classes" if method == "q_classes" else "q-components"
    assert message.startswith(f"{name} needs about ") and message.endswith(" bytes available"), message
    assert f" bytes for {simplices} simplices; " in message
