/*
 * Defines the DirectedFlagComplex Python type. Its constructor builds a BuiltComplex from a graph,
 * a lowest dimension q and an optional highest dimension, and its methods read the complex back as
 * NumPy arrays. Every entry point runs inside boundary, and long native work runs under
 * run_native, optionally reporting progress. Python dimensions map to list indices by subtracting
 * q, so list 0 holds the q-simplices. q_near_graph, attempted_pairs and the classes methods all go
 * through face_request, which checks the algorithm name, q, i and j in the same way before
 * BuiltComplex is asked for prepared pair tables.
 */
#include "arrays/complex_type.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>

#include "arrays/classes_methods.hpp"
#include "arrays/docstrings.hpp"
#include "arrays/errors.hpp"
#include "arrays/flag_complex.hpp"
#include "arrays/graph_input.hpp"
#include "arrays/native_call.hpp"
#include "arrays/numpy_c_api.hpp"
#include "arrays/python_methods.hpp"
#include "base/memory_guard.hpp"
#include "base/task.hpp"
#include "parallel/worker_pool.hpp"
#include "tolva/new/single_thread.hpp"
#include "tolva/original/single_thread.hpp"

namespace tolva::arrays {
namespace {

// Each pair is one 64-bit word that NumPy reads as two uint32 columns, so the column order depends
// on little-endian byte order.
static_assert(std::endian::native == std::endian::little, "pairs are handed to NumPy as pairs of uint32");

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();
// 2^18 = 262144 items per block on the worker pool.
constexpr std::uint64_t kItemsPerBlock = std::uint64_t{1} << 18;

struct ComplexObject {
  PyObject_HEAD
  BuiltComplex* built;
  std::uint64_t q;
  // kNoBound when the constructor was given None.
  std::uint64_t max_dimension;
};

ComplexObject& object_of(PyObject* self) { return *reinterpret_cast<ComplexObject*>(self); }
const BuiltComplex& built_of(PyObject* self) { return *object_of(self).built; }

std::uint64_t to_unsigned(PyObject* value, const char* name) {
  // PyNumber_Index accepts ints and objects with __index__; it raises TypeError for floats, which
  // passes through unchanged.
  const Ref index = Ref::checked(PyNumber_Index(value));
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  // -1 is also a valid result, so PyErr_Occurred tells the cases apart; negative values and values
  // past 2^64 − 1 both overflow and are turned into ValueError.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python_error();
    PyErr_Clear();
    raise(PyExc_ValueError, std::string(name) + " must be an integer from 0 to 2**64 - 1, not " + str_of(value));
  }
  return converted;
}

// Runs body(V{}) with the complex's vertex type.
template <class Body>
void with_vertices(const BuiltComplex& built, Body&& body) {
  // The complex stores its vertices at vertex_width, so body is instantiated once per width and
  // the call picks the V that matches.
  with_vertex_type(built.complex().vertex_width, std::forward<Body>(body));
}

// Runs for_range(first, last) over [0, count) in blocks on the worker pool.
template <class ForRange>
void in_blocks(std::uint64_t count, ForRange&& for_range) {
  // Rounds up: count 600000 gives 3 blocks, the last one [524288, 600000); count 0 gives no
  // blocks.
  const std::uint64_t blocks = (count + kItemsPerBlock - 1) / kItemsPerBlock;
  parallel::WorkerPool::global().run_blocks(blocks, [&](std::size_t block) {
    const std::uint64_t first = block * kItemsPerBlock;
    for_range(first, std::min(count, first + kItemsPerBlock));
  });
}

// ------------------------------------------------------------------ construction

PyObject* new_complex(PyTypeObject* type, PyObject* positional, PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    static const char* names[] = {"graph", "q", "max_dimension", "progress", nullptr};
    PyObject *graph = nullptr, *q_object = nullptr, *max_dimension_object = Py_None, *progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "OO|O$O:DirectedFlagComplex", const_cast<char**>(names),
                                     &graph, &q_object, &max_dimension_object, &progress)) {
      throw_python_error();
    }
    check_progress(progress);
    const std::uint64_t q = to_unsigned(q_object, "q");
    const std::uint64_t max_dimension =
        max_dimension_object == Py_None ? kNoBound : to_unsigned(max_dimension_object, "max_dimension");
    // Rejected before the graph is read or the complex is built.
    if (max_dimension < q) {
      raise(PyExc_ValueError, "max_dimension = " + std::to_string(max_dimension) + " is below q = " + std::to_string(q) +
                                  ": the complex would hold no simplex");
    }
    const GraphInput input = take_graph_argument(graph);
    std::unique_ptr<BuiltComplex> built;
    // The graph is taken from its Python argument before run_native, and only the build runs
    // inside it.
    run_native([&] { built = std::make_unique<BuiltComplex>(build_graph(input), q, max_dimension); }, progress);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) throw_python_error();
    // The unique_ptr lets go only after alloc has succeeded, so a failed alloc still frees the
    // complex.
    object_of(self).built = built.release();
    object_of(self).q = q;
    object_of(self).max_dimension = max_dimension;
    return self;
  });
}

void dealloc_complex(PyObject* self) {
  delete object_of(self).built;
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// ------------------------------------------------------------------ attributes

PyObject* get_vertex_count(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(built_of(self).vertex_count()); }
PyObject* get_q(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(object_of(self).q); }

PyObject* get_max_dimension(PyObject* self, void*) {
  // kNoBound is shown as None, the value the constructor took.
  if (object_of(self).max_dimension == kNoBound) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(object_of(self).max_dimension);
}

PyObject* get_counts(PyObject* self, void*) {
  return boundary([&]() -> PyObject* {
    const BuiltComplex& built = built_of(self);
    // One int64 count per list; list k holds the simplices of dimension q + k.
    Ref counts = new_uninitialised_array(kInt64, static_cast<Py_ssize_t>(built.list_count()), -1);
    auto* out = static_cast<std::int64_t*>(array_data(counts.get()));
    for (std::uint64_t k = 0; k < built.list_count(); ++k) {
      out[k] = static_cast<std::int64_t>(built.complex().lists[k].size());
    }
    return counts.release();
  });
}

// ------------------------------------------------------------------ methods

// The list of a dimension from q to max_dimension, or to max_dimension + 1 where `end_allowed`:
// the position after the last simplex, as the end of a range.
std::uint64_t list_of_dimension(PyObject* self, PyObject* dimension_object, bool end_allowed = false) {
  const std::uint64_t dimension = to_unsigned(dimension_object, "dimension");
  const std::uint64_t q = object_of(self).q;
  const std::uint64_t max_dimension = object_of(self).max_dimension;
  // With q = 2 and max_dimension = 5, dimension 4 gives list 2; dimension 6 is accepted only when
  // end_allowed and gives 4.
  if (dimension < q) {
    raise(PyExc_ValueError, "dimension " + std::to_string(dimension) + " is below q = " + std::to_string(q));
  }
  // Testing dimension − 1 == max_dimension accepts max_dimension + 1 without computing it, a sum
  // that would wrap when max_dimension is kNoBound.
  if (dimension > max_dimension && !(end_allowed && dimension - 1 == max_dimension)) {
    const std::string bound = end_allowed ? "max_dimension + 1 = " + std::to_string(max_dimension + 1)
                                          : "max_dimension = " + std::to_string(max_dimension);
    raise(PyExc_ValueError, "dimension " + std::to_string(dimension) + " is above " + bound);
  }
  return dimension - q;
}

PyObject* first_position(PyObject* self, PyObject* positional, PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    static const char* names[] = {"dimension", nullptr};
    PyObject* dimension = nullptr;
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "O:first_position", const_cast<char**>(names), &dimension)) {
      throw_python_error();
    }
    // The end is allowed, so the dimension just past max_dimension names the position after the
    // last simplex.
    return PyLong_FromUnsignedLongLong(built_of(self).first_position(list_of_dimension(self, dimension, true)));
  });
}

// Vertex numbers fit in uint32: a graph has at most 2^32 vertices.
PyObject* simplices(PyObject* self, PyObject* positional, PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    static const char* names[] = {"dimension", nullptr};
    PyObject* dimension_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "O:simplices", const_cast<char**>(names),
                                     &dimension_object)) {
      throw_python_error();
    }
    const std::uint64_t k = list_of_dimension(self, dimension_object);
    const BuiltComplex& built = built_of(self);
    // A simplex of dimension q + k has q + k + 1 vertices: dimension 2 gives rows of 3.
    const std::uint64_t width = object_of(self).q + k + 1;
    // width is 0 only when the dimension is 2^64 − 1 and the sum wraps; widths above the int32
    // maximum are refused as an array shape.
    if (width == 0 || width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      raise(PyExc_ValueError, "dimension " + str_of(dimension_object) + " is too large for a simplex");
    }
    // list_count can be below max_dimension − q + 1 when higher dimensions hold no simplices; such
    // a dimension gives an empty (0, width) array.
    const SimplexList* list = k < built.list_count() ? &built.complex().lists[k] : nullptr;
    const std::uint64_t count = list == nullptr ? 0 : list->size();
    // Checked before allocating: 4 bytes for each vertex of every row.
    ensure_memory_available(count * width * sizeof(std::uint32_t));
    Ref array = new_uninitialised_array(kUint32, static_cast<Py_ssize_t>(count), static_cast<Py_ssize_t>(width));
    auto* out = static_cast<std::uint32_t*>(array_data(array.get()));
    // Nothing to copy, so the native call is skipped.
    if (count == 0) return array.release();
    run_native(
        [&] {
          with_vertices(built, [&]<class V>(V) {
            in_blocks(count, [&](std::uint64_t first, std::uint64_t last) {
              for (std::uint64_t place = first; place < last; ++place) {
                // Row place starts at out + place · width, and each vertex is widened from V to
                // uint32.
                const V* simplex = list->template at<V>(place);
                std::uint32_t* row = out + place * width;
                for (std::uint64_t c = 0; c < width; ++c) row[c] = simplex[c];
              }
            });
          });
        },
        Py_None);
    return array.release();
  });
}

enum class Algorithm { Old, New };

Algorithm to_algorithm(PyObject* name) {
  if (!PyUnicode_Check(name)) {
    raise(PyExc_TypeError, "algorithm must be a str ('old' or 'new'), not '" + type_name_of(name) + "'");
  }
  // Exact comparison, with no case folding or trimming.
  if (PyUnicode_CompareWithASCIIString(name, "old") == 0) return Algorithm::Old;
  if (PyUnicode_CompareWithASCIIString(name, "new") == 0) return Algorithm::New;
  // repr: the name shown whole, NUL and other control characters included.
  const Ref shown = Ref::checked(PyObject_Repr(name));
  raise(PyExc_ValueError, "algorithm must be 'old' or 'new', not " + utf8_of(shown.get()));
}

// The list functions fail on such a face position whenever the complex has (q+1)-simplices.
void check_face_position(const char* name, std::uint64_t position, std::uint64_t q, bool has_cofaces_of_q_simplices) {
  // Faces of a (q+1)-simplex are numbered 0 to q + 1: with q = 2, i = 3 passes and i = 4 raises.
  // When the complex has no (q+1)-simplices, any position is accepted.
  if (position > q + 1 && has_cofaces_of_q_simplices) {
    raise(PyExc_ValueError, std::string(name) + " = " + std::to_string(position) + " is above q + 1 = " +
                                std::to_string(q + 1) + ": a (q+1)-simplex has faces 0 to q + 1 only");
  }
}

// shard=(k, K): two ints with K >= 1 and 0 <= k < K.
Shard to_shard(PyObject* shard) {
  // bool is an int subclass but is refused as a shard item.
  const auto is_int = [](PyObject* item) { return PyIndex_Check(item) && !PyBool_Check(item); };
  Ref items;
  // Only tuples and lists are read; any other object leaves items null and raises TypeError below.
  if (PyTuple_Check(shard) || PyList_Check(shard)) items = Ref::checked(PySequence_Tuple(shard));
  if (items.get() == nullptr || PyTuple_Size(items.get()) != 2 || !is_int(PyTuple_GetItem(items.get(), 0)) ||
      !is_int(PyTuple_GetItem(items.get(), 1))) {
    raise(PyExc_TypeError, "shard must be None or a pair (k, K) of ints, not " + str_of(shard));
  }
  const auto value = [&](Py_ssize_t at) {
    const Ref index = Ref::checked(PyNumber_Index(PyTuple_GetItem(items.get(), at)));
    const long long converted = PyLong_AsLongLong(index.get());
    if (converted == -1 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw_python_error();
      PyErr_Clear();
      return std::optional<std::uint64_t>();
    }
    // Negative values and values beyond long long give no value, so they fail the range check
    // below as ValueError.
    return converted < 0 ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(converted);
  };
  const std::optional<std::uint64_t> k = value(0), count = value(1);
  // (2, 4) passes; (4, 4) and (0, 0) raise.
  if (!k || !count || *count == 0 || *k >= *count) {
    raise(PyExc_ValueError, "shard (k, K) needs K >= 1 and 0 <= k < K, not " + str_of(shard));
  }
  return {*k, *count};
}

PyObject* q_near_graph(PyObject* self, PyObject* positional, PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    static const char* names[] = {"algorithm", "i", "j", "shard", "progress", nullptr};
    PyObject *algorithm_name = nullptr, *i_object = nullptr, *j_object = nullptr, *shard_object = Py_None,
             *progress = Py_None;
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "OOO|$OO:q_near_graph", const_cast<char**>(names),
                                     &algorithm_name, &i_object, &j_object, &shard_object, &progress)) {
      throw_python_error();
    }
    check_progress(progress);
    const FaceRequest request = face_request(self, algorithm_name, i_object, j_object);
    const auto [q, i, j] = std::tuple(request.q, request.i, request.j);
    const BuiltComplex& built = *request.built;
    const Algorithm algorithm = request.old_algorithm ? Algorithm::Old : Algorithm::New;
    const std::optional<Shard> shard = shard_object == Py_None ? std::nullopt : std::optional<Shard>(to_shard(shard_object));
    FlatBuffer<std::uint64_t> pairs;
    run_native(
        [&] {
          // Marks the algorithm stage, the name the progress callback sees during this call.
          begin_stage(Stage::Algorithm, 0);
          const bool old_algorithm = algorithm == Algorithm::Old;
          if (shard) {
            // A shard is part k of K, made from the tables that prepared_pairs returns.
            pairs = built.prepared_pairs(old_algorithm, i, j)->part(*shard, PairLayout::SourceFirst);
          } else {
            // The whole result is the one part of one; the tables are this call's own unless kept.
            const std::shared_ptr<const PreparedPairs> prepared = built.pairs_for_whole(old_algorithm, i, j);
            // The whole result is checked against memory at sizeof(PackedPair) per pair before any
            // pair is made.
            ensure_whole_result_fits(*prepared, sizeof(PackedPair));
            pairs = prepared->part(Shard{}, PairLayout::SourceFirst);
          }
        },
        progress);
    const auto count = static_cast<Py_ssize_t>(pairs.size());
    // Each pair is one 64-bit word that NumPy reads as a row of two uint32, giving shape (count,
    // 2).
    return adopt_malloc_block(kUint32, count, 2, pairs.release()).release();
  });
}

PyObject* attempted_pairs(PyObject* self, PyObject* positional, PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    static const char* names[] = {"algorithm", "i", "j", nullptr};
    PyObject *algorithm_name = nullptr, *i_object = nullptr, *j_object = nullptr;
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "OOO:attempted_pairs", const_cast<char**>(names),
                                     &algorithm_name, &i_object, &j_object)) {
      throw_python_error();
    }
    const FaceRequest request = face_request(self, algorithm_name, i_object, j_object);
    std::uint64_t attempts = 0;
    run_native(
        [&] { attempts = request.built->prepared_pairs(request.old_algorithm, request.i, request.j)->attempted_pairs(); },
        Py_None);
    return PyLong_FromUnsignedLongLong(attempts);
  });
}

PyObject* repr_complex(PyObject* self) {
  return boundary([&]() -> PyObject* {
    const ComplexObject& object = object_of(self);
    const BuiltComplex& built = *object.built;
    // Shows the construction arguments and the per-list counts; max_dimension reads None when
    // unbounded.
    std::string text = "DirectedFlagComplex(vertex_count=" + std::to_string(built.vertex_count()) +
                       ", q=" + std::to_string(object.q) + ", max_dimension=" +
                       (object.max_dimension == kNoBound ? "None" : std::to_string(object.max_dimension)) +
                       ", counts=[";
    for (std::uint64_t k = 0; k < built.list_count(); ++k) {
      text += (k == 0 ? "" : ", ") + std::to_string(built.complex().lists[k].size());
    }
    text += "])";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyMethodDef kMethods[] = {
    {"simplices", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(simplices)),
     METH_VARARGS | METH_KEYWORDS, docs::kSimplices},
    {"q_near_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(q_near_graph)),
     METH_VARARGS | METH_KEYWORDS, docs::kQNearGraph},
    {"q_components", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(q_components_method)),
     METH_VARARGS | METH_KEYWORDS, kQComponentsDoc},
    {"q_classes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(q_classes_method)),
     METH_VARARGS | METH_KEYWORDS, kQClassesDoc},
    {"attempted_pairs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(attempted_pairs)),
     METH_VARARGS | METH_KEYWORDS, docs::kAttemptedPairs},
    {"write_q_near_graph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_q_near_graph)),
     METH_VARARGS | METH_KEYWORDS, docs::kWriteQNearGraph},
    {"first_position", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(first_position)),
     METH_VARARGS | METH_KEYWORDS, docs::kFirstPosition},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    {"vertex_count", get_vertex_count, nullptr, docs::kVertexCount, nullptr},
    {"q", get_q, nullptr, docs::kQ, nullptr},
    {"max_dimension", get_max_dimension, nullptr, docs::kMaxDimension, nullptr},
    {"counts", get_counts, nullptr, docs::kCounts, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

FaceRequest face_request(PyObject* self, PyObject* algorithm, PyObject* i_object, PyObject* j_object,
                         PyObject* q_object) {
  const Algorithm chosen = to_algorithm(algorithm);
  const ComplexObject& object = object_of(self);
  std::uint64_t q = object.q;
  // A null or None q_object keeps the complex's own q.
  if (q_object != nullptr && q_object != Py_None) {
    q = to_unsigned(q_object, "q");
    if (q < object.q) {
      raise(PyExc_ValueError, "q = " + std::to_string(q) + " is below the complex's q = " + std::to_string(object.q) +
                                  ": its simplices start at that dimension");
    }
    // With max_dimension at kNoBound, no q is above it.
    if (q > object.max_dimension) {
      raise(PyExc_ValueError, "q = " + std::to_string(q) + " is above the complex's max_dimension = " +
                                  std::to_string(object.max_dimension));
    }
  }
  const std::uint64_t i = to_unsigned(i_object, "i");
  const std::uint64_t j = to_unsigned(j_object, "j");
  const BuiltComplex& built = built_of(self);
  // (q+1)-simplices: list q - object.q + 1 of the complex, which holds lists up to list_count().
  const bool has_cofaces = built.list_count() >= q - object.q + 2;
  check_face_position("i", i, q, has_cofaces);
  check_face_position("j", j, q, has_cofaces);
  // The request points at the BuiltComplex that self owns, so it is valid only while self is
  // alive.
  return FaceRequest{&built, chosen == Algorithm::Old, q, i, j};
}

Ref create_complex_type(PyObject* module_name) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(new_complex)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_complex)},
      {Py_tp_repr, reinterpret_cast<void*>(repr_complex)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, kAttributes},
      {Py_tp_doc, const_cast<char*>(docs::kComplex)},
      {0, nullptr},
  };
  // The type's name sets how Python prints it; __module__ is set below from the caller's name.
  PyType_Spec type_description = {"tolva_arrays.DirectedFlagComplex", sizeof(ComplexObject), 0, Py_TPFLAGS_DEFAULT, slots};
  Ref type = Ref::checked(PyType_FromSpec(&type_description));
  if (PyObject_SetAttrString(type.get(), "__module__", module_name) != 0) throw_python_error();
  // Unlike QClasses, no pointer to this type is kept here.
  return type;
}

}  // namespace tolva::arrays
