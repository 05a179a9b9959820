// The module's docstrings, in the numpy style the documentation renders. The first line of a
// callable's text is its signature (the "--" line ends it), as inspect.signature reads it.
#pragma once

namespace tolva::arrays::docs {

inline constexpr const char* kModule =
    "q-near graphs of directed flag complexes as NumPy arrays.\n\n"
    "One :class:`DirectedFlagComplex` is built from a graph once (read, enumerated and indexed) and "
    "answers many requests: q-near graphs of both algorithms and any face positions, the simplices behind "
    "positions, counts. Native work runs without the interpreter lock and stops on Ctrl-C; failures are "
    "ordinary Python exceptions.";

inline constexpr const char* kComplex =
    "DirectedFlagComplex(graph, q, max_dimension=None, *, progress=None)\n--\n\n"
    "The directed flag complex of a directed graph from dimension q to max_dimension.\n\n"
    "Every directed clique of the graph with q + 1 to max_dimension + 1 vertices is a simplex; the "
    "simplices are numbered (their *positions*) dimension by dimension from q up, and in lexicographic "
    "order of their vertices within a dimension. The complex is read-only once built: its methods may "
    "be called from several threads at once.\n\n"
    "Parameters\n----------\n"
    "graph : str, bytes, os.PathLike, array_like, scipy.sparse matrix or array, or tuple\n"
    "    A ``.flag`` file; a square matrix, or an object with ``__array__``, of any integer, bool, float "
    "or complex dtype (nonzero entries are edges); a SciPy sparse matrix or array (subclasses too); or "
    "``(vertex_count, edges)`` with ``edges`` an ``(m, 2)`` integer array, or a list or tuple of "
    "``(source, target)`` edges (repeated edges count once). Arrays of any layout are read as given.\n"
    "q : int\n    The lowest dimension enumerated.\n"
    "max_dimension : int or None, optional\n    The highest dimension enumerated, inclusive; None: no bound.\n"
    "progress : callable or None, optional\n"
    "    Called on the calling thread with ``(stage, done, total)``: at most ten times a second while "
    "a stage runs, and once at the end of each stage the call passed through, with ``done == total`` "
    "where the stage has a total. "
    "Stages and units: ``\"reading\"`` bytes of a ``.flag`` file (total 0 where the file's size is "
    "unknown, as for a pipe) or edges of an array; ``\"enumeration\"`` units of enumeration (one per "
    "vertex and one per edge); ``\"index\"`` simplices placed in the index. An exception it raises cancels the call "
    "and propagates.\n\n"
    "Raises\n------\n"
    "OSError\n    A file that cannot be opened or read (its subclass for the error number, such as "
    "FileNotFoundError; ``filename`` is the path).\n"
    "ValueError\n    A file that does not parse (the message names file, line and text), a matrix that is "
    "not square, a self-loop, a vertex out of range, a number out of range, max_dimension below q.\n"
    "TypeError\n    A graph object or dtype that is not supported.\n"
    "MemoryError\n    Work that cannot fit into the memory available, refused before it starts where "
    "its size is known.\n"
    "KeyboardInterrupt\n    Ctrl-C, within a second; nothing of the call is left running.\n\n"
    "Examples\n--------\n"
    ">>> import numpy as np\n"
    ">>> from tolva_arrays import DirectedFlagComplex\n"
    ">>> complex_ = DirectedFlagComplex((3, np.array([[0, 1], [0, 2], [1, 2]])), 0, 2)\n"
    ">>> complex_.counts.tolist()\n"
    "[3, 3, 1]\n"
    ">>> complex_.q_near_graph(\"new\", 0, 1)[:3].tolist()\n"
    "[[3, 5], [3, 6], [6, 5]]\n";

inline constexpr const char* kSimplices =
    "simplices(dimension)\n--\n\n"
    "The simplices of one dimension, in position order.\n\n"
    "Parameters\n----------\n"
    "dimension : int\n    From q to max_dimension.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    A new ``(count, dimension + 1)`` uint32 array: row r holds the vertices of the "
    "simplex at position ``first_position(dimension) + r``, in the order of the clique (each vertex has "
    "an edge to every later one).\n\n"
    "Raises\n------\n"
    "ValueError\n    A dimension below q or above max_dimension.\n";

inline constexpr const char* kFirstPosition =
    "first_position(dimension)\n--\n\n"
    "The position of the first simplex of a dimension.\n\n"
    "Parameters\n----------\n"
    "dimension : int\n    From q to max_dimension + 1.\n\n"
    "Returns\n-------\n"
    "int\n    The number of simplices of the dimensions from q up to ``dimension - 1``: for "
    "``max_dimension + 1``, or a dimension beyond the last non-empty one, the number of all simplices.\n\n"
    "Raises\n------\n"
    "ValueError\n    A dimension below q or above max_dimension + 1.\n";

inline constexpr const char* kQNearGraph =
    "q_near_graph(algorithm, i, j, *, shard=None, progress=None)\n--\n\n"
    "The q-near graph of the complex, as pairs of positions, or one part of it.\n\n"
    "Parameters\n----------\n"
    "algorithm : {\"old\", \"new\"}\n    The relation between simplices (see the documentation's concepts).\n"
    "i, j : int\n    Face positions: which face of the first and of the second simplex of a pair must "
    "meet. At most q + 1 where the complex has (q+1)-simplices.\n"
    "shard : tuple of two ints or None, optional\n    ``(k, K)``: only the k-th of K consecutive parts of "
    "the result, balanced by attempted pairs; the K parts concatenated in k order are the whole result. "
    "A part is made on its own and holds only its own pairs; the request's tables, built by its first "
    "part, are kept on the complex for its next part.\n"
    "progress : callable or None, optional\n    As for the constructor; the stage is ``\"algorithm\"``, "
    "counted in pieces of the pairing work.\n\n"
    "Returns\n-------\n"
    "numpy.ndarray\n    A new ``(m, 2)`` uint32 array of ``[source, target]`` positions, without repeats, in "
    "the order in which the list functions of :mod:`tolva` return them.\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown algorithm, or i or j above q + 1, or a shard that is no part (K < 1 or k "
    "outside 0 .. K - 1).\n"
    "TypeError\n    A shard that is not a pair of ints.\n"
    "MemoryError\n    A whole result that cannot fit, refused with its exact length before any pair is kept.\n";

inline constexpr const char* kAttemptedPairs =
    "attempted_pairs(algorithm, i, j)\n--\n\n"
    "How many pairs the request attempts (products and face pairs), known before any pair is made.\n\n"
    "An upper bound of the length of ``q_near_graph(algorithm, i, j)``: to choose a number of parts. "
    "Builds the request's tables, which are kept on the complex for its first part.\n\n"
    "Returns\n-------\n"
    "int\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown algorithm, or i or j above q + 1.\n";

inline constexpr const char* kWriteQNearGraph =
    "write_q_near_graph(directory, algorithm, i, j, *, overwrite=False, progress=None)\n--\n\n"
    "Writes the q-near graph as a Parquet dataset: ``part-00000.parquet``, ... in the order of "
    ":meth:`q_near_graph`, with the columns ``source`` and ``target`` and the request in each file's "
    "key-value metadata. Holds the complex, the request's tables and two chunks of a part in memory (one "
    "made, one written), whatever the result's size. Needs pyarrow (the extra ``tolva[parquet]``).\n\n"
    "Parameters\n----------\n"
    "directory : str or os.PathLike\n    Created if needed. A run started again on the same directory with "
    "the same request writes only the missing parts.\n"
    "algorithm, i, j\n    As for :meth:`q_near_graph`.\n"
    "overwrite : bool, optional\n    Replace the parts of another request in the directory.\n"
    "progress : callable or None, optional\n    As for :meth:`q_near_graph`, and with stage "
    "``\"writing\"`` (parts written, parts).\n\n"
    "Returns\n-------\n"
    "int\n    The number of pairs in the dataset.\n\n"
    "Raises\n------\n"
    "FileExistsError\n    The directory holds another request's parts (without overwrite), or files it "
    "did not write.\n"
    "BlockingIOError\n    Another process is writing to the directory.\n"
    "ImportError\n    pyarrow is not installed.\n";

inline constexpr const char* kVertexCount = "int: The number of vertices of the graph.";
inline constexpr const char* kQ = "int: The lowest dimension of the complex.";
inline constexpr const char* kMaxDimension = "int or None: The highest dimension of the complex; None: no bound.";
inline constexpr const char* kCounts =
    "numpy.ndarray: int64 array of the number of simplices of each dimension, from q up to the last "
    "non-empty dimension.";

}  // namespace tolva::arrays::docs
