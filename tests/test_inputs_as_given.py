"""tolva_arrays reads every graph form as given: any memory layout, tuples like lists,
array-likes and SciPy subclasses; what cannot be read is refused with figures, never
reinterpreted."""

import json

import numpy as np
import pytest
import scipy.sparse

from tolva_arrays import DirectedFlagComplex

SOURCES = [0, 1, 2, 3]
TARGETS = [5, 6, 7, 4]
EDGES = sorted(zip(SOURCES, TARGETS))


def dense(n, edges):
    matrix = np.zeros((n, n), dtype=np.int64)
    for s, t in edges:
        matrix[s, t] = 1
    return matrix


def edges_of(complex_):
    return sorted(map(tuple, complex_.simplices(1).tolist()))


# The idioms that give Fortran-ordered or otherwise strided (m, 2) arrays.
EDGE_ARRAY_IDIOMS = {
    "array of rows .T": lambda: np.array([SOURCES, TARGETS]).T,
    "vstack .T": lambda: np.vstack([SOURCES, TARGETS]).T,
    "transpose of nonzero": lambda: np.transpose(np.nonzero(dense(8, EDGES))),
    "argwhere": lambda: np.argwhere(dense(8, EDGES)),
    "asfortranarray uint16": lambda: np.asfortranarray(np.array(EDGES, dtype=np.uint16)),
    "every other row": lambda: np.repeat(np.array(EDGES, dtype=np.int32), 2, axis=0)[::2],
    "column-reversed view": lambda: np.array([[t, s] for s, t in EDGES])[:, ::-1],
    "big-endian Fortran": lambda: np.asfortranarray(np.array(EDGES, dtype=">i8")),
}


@pytest.mark.parametrize("idiom", sorted(EDGE_ARRAY_IDIOMS))
def test_edge_arrays_of_any_layout_are_read_row_by_row(idiom):
    edges = EDGE_ARRAY_IDIOMS[idiom]()
    assert edges_of(DirectedFlagComplex((8, edges), 0, 1)) == EDGES


@pytest.mark.parametrize("layout", ["C", "F", "strided"])
@pytest.mark.parametrize("form", ["dense", "csr", "coo from columns"])
def test_matrices_of_any_layout_give_the_same_graph(layout, form):
    matrix = dense(8, EDGES)
    if layout == "F":
        matrix = np.asfortranarray(matrix)
    elif layout == "strided":
        matrix = np.repeat(np.repeat(matrix, 2, axis=0), 2, axis=1)[::2, ::2]
    if form == "csr":
        matrix = scipy.sparse.csr_matrix(matrix)
    elif form == "coo from columns":
        rows, columns = np.asfortranarray(np.argwhere(matrix)).T
        matrix = scipy.sparse.coo_matrix((np.ones(len(rows)), (rows, columns)), shape=(8, 8))
    assert edges_of(DirectedFlagComplex(matrix, 0, 1)) == EDGES


def test_the_c_elegans_edges_as_a_transposed_array_give_the_files_complex():
    path = "data/celegans_herm_chemical.flag"
    lines = open(path).read().splitlines()
    edges = [tuple(map(int, line.split()[:2])) for line in lines[3:] if len(line.split()) >= 2]
    n = len(lines[1].split())
    transposed = np.array([[s for s, _ in edges], [t for _, t in edges]]).T
    assert not transposed.flags.c_contiguous
    from_array = DirectedFlagComplex((n, transposed), 2, 3)
    from_file = DirectedFlagComplex(path, 2, 3)
    assert from_array.counts.tolist() == from_file.counts.tolist()
    assert np.array_equal(from_array.q_near_graph("new", 0, 1), from_file.q_near_graph("new", 0, 1))


@pytest.mark.parametrize("edges", [
    ((0, 1), (1, 2)),                        # two edges: once taken for (object, dtype)
    ((0, 1), (1, 2), (0, 2)),                # three: once (object, dtype, copy)
    ((0, 1), (1, 2), (0, 2), (2, 3)),        # four: once too many arguments
    tuple(np.array([[0, 1], [1, 2]])),       # rows of an array
])
def test_a_tuple_of_edges_means_what_a_list_of_them_means(edges):
    as_tuple = DirectedFlagComplex((4, edges), 0, 1)
    as_list = DirectedFlagComplex((4, list(edges)), 0, 1)
    assert edges_of(as_tuple) == edges_of(as_list) == sorted(tuple(map(int, e)) for e in edges)


def test_an_array_and_a_dtype_in_a_tuple_are_not_a_conversion():
    # Once read as asarray(array, 'u1'): the edge 0 -> 257 became 0 -> 1 without a word.
    with pytest.raises(ValueError):
        DirectedFlagComplex((300, (np.array([[0, 257]]), "u1")), 0)


class ArrayLike:
    """An array of another library: only __array__ is known about it."""

    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None, copy=None):
        return self._array if dtype is None else self._array.astype(dtype)


class SparseSubclass(scipy.sparse.csr_matrix):
    pass


@pytest.mark.parametrize("make", [
    ArrayLike,
    lambda m: ArrayLike(np.asfortranarray(m.astype(np.float32))),
    SparseSubclass,
    lambda m: m.astype(np.complex128),
    lambda m: scipy.sparse.csr_matrix(m.astype(np.complex64)),
    lambda m: m * (1 + 2j),
], ids=["__array__", "__array__ fortran float", "sparse subclass", "complex dense", "complex sparse",
        "complex dense weighted"])
def test_array_likes_sparse_subclasses_and_complex_matrices_are_graphs(make):
    assert edges_of(DirectedFlagComplex(make(dense(8, EDGES)), 0, 1)) == EDGES


@pytest.mark.parametrize("form", [
    lambda m: m.astype(np.complex128),
    lambda m: scipy.sparse.csr_matrix(m.astype(np.complex128)),
], ids=["dense", "sparse"])
def test_complex_matrices_follow_the_rules_of_real_ones(form):
    diagonal = dense(3, []) + np.eye(3, dtype=np.int64)
    with pytest.raises(ValueError, match="self-loop at vertex 0"):
        DirectedFlagComplex(form(diagonal), 0)
    imaginary_only = form(dense(3, [(0, 1)])) * 1j
    assert edges_of(DirectedFlagComplex(imaginary_only, 0, 1)) == [(0, 1)]


def test_first_position_takes_its_argument_by_keyword():
    complex_ = DirectedFlagComplex(dense(8, EDGES), 0)
    assert complex_.first_position(dimension=1) == complex_.first_position(1) == 8


@pytest.mark.parametrize("name", ["ne\x00w", "old\x00", "\x00", "o\udc80ld"])
def test_an_algorithm_name_is_shown_whole_in_its_error(name):
    complex_ = DirectedFlagComplex(dense(8, EDGES), 0)
    with pytest.raises(ValueError) as raised:
        complex_.q_near_graph(name, 0, 1)
    assert str(raised.value) == "algorithm must be 'old' or 'new', not " + repr(name)


REFUSAL_SCRIPT = """
import json
import numpy as np
from tolva_arrays import DirectedFlagComplex
try:
    DirectedFlagComplex((VERTEX_COUNT, np.empty((0, 2), dtype=np.int64)), 0)
    print(json.dumps(["built", ""]))
except MemoryError as error:
    print(json.dumps(["MemoryError", str(error)]))
"""


@pytest.mark.parametrize("vertex_count,message", [
    # 8 GiB available (less the guard's headroom): 10**9 offsets alone would fit, not with the
    # vertex tables of two workers.
    (10**9, "a graph of 1000000000 vertices needs about 16250000008 bytes; "),
    (2**32 + 1, "a graph of 4294967297 vertices is beyond the 4294967296 that 32-bit vertex numbers hold"),
])
def test_vertex_counts_that_cannot_fit_are_refused_with_figures_before_allocating(run_python, vertex_count, message):
    done = run_python(f"VERTEX_COUNT = {vertex_count}\n" + REFUSAL_SCRIPT,
                      env={"TOLVA_AVAILABLE_MEMORY_BYTES": str(8 << 30), "RAYON_NUM_THREADS": "2"}, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome, text = json.loads(done.stdout.strip().splitlines()[-1])
    assert outcome == "MemoryError" and text.startswith(message)
