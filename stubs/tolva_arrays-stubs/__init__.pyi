# Type information for the tolva_arrays extension module (a stub-only distribution,
# installed beside the module as tolva_arrays-stubs).

import os
from typing import Any, Callable, Literal, Optional, Protocol, Tuple, Union

import numpy as np
import numpy.typing as npt

__all__ = ["DirectedFlagComplex", "QClasses"]

__version__: str

# The two q-near relations (see the documentation's concepts page).
Algorithm = Literal["old", "new"]
# How pairs connect simplices into components: along their direction, or either way.
Connection = Literal["strong", "weak"]

# What is read of a SciPy sparse matrix or array (SciPy is optional).
class _SparseMatrix(Protocol):
    @property
    def shape(self) -> Tuple[int, ...]: ...
    def tocsr(self, copy: bool = ...) -> Any: ...

# An object of another array library, read through NumPy.
class _ArrayLike(Protocol):
    def __array__(self) -> npt.NDArray[Any]: ...

# A .flag path; a square NumPy array or array-like (nonzero entries are edges); a SciPy sparse
# matrix or array; or (vertex_count, edges) with edges an (m, 2) integer array, or a list or
# tuple of edges.
Graph = Union[
    str,
    bytes,
    "os.PathLike[str]",
    "os.PathLike[bytes]",
    npt.NDArray[Union[np.integer[Any], np.bool_, np.floating[Any], np.complexfloating[Any, Any]]],
    _ArrayLike,
    Tuple[int, npt.ArrayLike],
    _SparseMatrix,
]
# Called with (stage, done, total). Units: "reading" counts bytes of a .flag file (total 0
# where its size is unknown) or edges of an array; "enumeration" the (vertex, edge) units
# whose cliques are listed; "index" simplices placed in the index; "algorithm" the algorithm's
# own pieces of work. Each stage is reported at its end, with done == total where it has a total.
# "writing" (write_q_near_graph) counts parts written of all parts.
Progress = Optional[Callable[[str, int, int], object]]

class DirectedFlagComplex:
    def __init__(
        self, graph: Graph, q: int, max_dimension: Optional[int] = None, *, progress: Progress = None
    ) -> None: ...
    @property
    def vertex_count(self) -> int: ...
    @property
    def q(self) -> int: ...
    @property
    def max_dimension(self) -> Optional[int]: ...
    @property
    def counts(self) -> npt.NDArray[np.int64]: ...
    def first_position(self, dimension: int) -> int: ...
    def simplices(self, dimension: int) -> npt.NDArray[np.uint32]: ...
    def q_near_graph(
        self, algorithm: Algorithm, i: int, j: int, *, shard: Optional[Tuple[int, int]] = None, progress: Progress = None
    ) -> npt.NDArray[np.uint32]: ...
    def attempted_pairs(self, algorithm: Algorithm, i: int, j: int) -> int: ...
    # Returns the number of pairs written (needs pyarrow: the extra tolva[parquet]).
    def write_q_near_graph(
        self,
        directory: Union[str, "os.PathLike[str]"],
        algorithm: Algorithm,
        i: int,
        j: int,
        *,
        overwrite: bool = False,
        progress: Progress = None,
    ) -> int: ...
    def q_components(
        self,
        algorithm: Algorithm,
        i: int,
        j: int,
        *,
        connection: Connection = "strong",
        face_pairs: bool = True,
        q: Optional[int] = None,
        progress: Progress = None,
    ) -> Tuple[int, npt.NDArray[Union[np.int32, np.int64]]]: ...
    def q_classes(
        self,
        algorithm: Algorithm,
        i: int,
        j: int,
        *,
        face_pairs: bool = True,
        q: Optional[int] = None,
        progress: Progress = None,
    ) -> QClasses: ...

# The classes of the (q, i, j) preorder (DirectedFlagComplex.q_classes); not made directly.
class QClasses:
    @property
    def count(self) -> int: ...
    @property
    def labels(self) -> npt.NDArray[Union[np.int32, np.int64]]: ...
    @property
    def sizes(self) -> npt.NDArray[np.int64]: ...
    @property
    def depths(self) -> npt.NDArray[np.int64]: ...
    @property
    def longest_chain(self) -> int: ...
