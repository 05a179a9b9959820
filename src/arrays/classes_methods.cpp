/*
 * Binds the q_components and q_classes methods of DirectedFlagComplex, and builds the QClasses
 * type that carries q_classes results to Python. Both methods parse their arguments the same way
 * and check them through face_request. They then turn them into a ClassesRequest whose first_list
 * is the distance from the complex's q to the requested one, and run the native search under
 * run_native with the progress callback. The labels come back as a NumPy array that takes over the
 * native buffer when int32 is wide enough. q_classes also builds int64 arrays of sizes and depths
 * and puts all three in a new QClasses object. create_qclasses_type must run before any q_classes
 * call, since new_qclasses allocates through the type pointer it stores.
 */
#include "arrays/classes_methods.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "arrays/complex_type.hpp"
#include "arrays/errors.hpp"
#include "arrays/flag_complex.hpp"
#include "arrays/native_call.hpp"
#include "arrays/numpy_c_api.hpp"
#include "base/memory_guard.hpp"
#include "tolva/classes.hpp"

namespace tolva::arrays {

// The part up to the "--" line is the signature form that Python's inspect reads as
// __text_signature__; the rest is the visible docstring.
const char* const kQComponentsDoc =
    "q_components(algorithm, i, j, *, connection='strong', face_pairs=True, q=None, progress=None)\n--\n\n"
    "The connected components of the q-near relation, found without making its pairs.\n\n"
    "Parameters\n----------\n"
    "algorithm : {\"old\", \"new\"}\n    The relation between simplices.\n"
    "i, j : int\n    Face positions, as for q_near_graph.\n"
    "connection : {\"strong\", \"weak\"}, optional\n    Strong components (the classes of the (q, i, j) "
    "preorder) or weak ones.\n"
    "face_pairs : bool, optional\n    False leaves the face pairs out of the relation: only the shared-face "
    "(old) or incidence (new) pairs.\n"
    "q : int or None, optional\n    The request's q, from the complex's own q up to its max_dimension "
    "(None: the complex's). The result is that of a complex built at this q with the same max_dimension, "
    "positions counted from its first simplex: one complex gives every q above its own.\n"
    "progress : callable or None, optional\n    As for the constructor; the stage is ``\"algorithm\"``.\n\n"
    "Returns\n-------\n"
    "(int, numpy.ndarray)\n    The number of components and, per position, its component: components are "
    "numbered 0, 1, ... by their smallest position; int32 while the positions fit, else int64.\n\n"
    "Raises\n------\n"
    "ValueError\n    An unknown algorithm or connection, i or j above q + 1, or q outside the complex's "
    "dimensions.\n"
    "MemoryError\n    Work that cannot fit, refused before it starts.\n";

const char* const kQClassesDoc =
    "q_classes(algorithm, i, j, *, face_pairs=True, q=None, progress=None)\n--\n\n"
    "The classes of the (q, i, j) preorder (the strong components of the q-near relation) with the "
    "order between them, found without making its pairs.\n\n"
    "Parameters\n----------\n"
    "algorithm, i, j, face_pairs, q, progress\n    As for q_components.\n\n"
    "Returns\n-------\n"
    "QClasses\n    count, labels (per position), sizes (per class), depths (per class: the most classes "
    "on a directed path of the condensation ending at it) and longest_chain (the largest depth).\n\n"
    "Raises\n------\n"
    "ValueError\n    As for q_components.\n"
    "MemoryError\n    Work that cannot fit, refused before it starts.\n";

namespace {

// Set by create_qclasses_type, which takes an extra reference to the type for this pointer so that
// it stays valid.
PyTypeObject* qclasses_type = nullptr;  // kept for the life of the process

// Each array field owns one reference, released in dealloc_qclasses; largest is stored only for
// the repr, since Python reads it from sizes otherwise.
struct QClassesObject {
  PyObject_HEAD
  PyObject* labels;
  PyObject* sizes;
  PyObject* depths;
  unsigned long long count;
  unsigned long long longest_chain;
  unsigned long long largest;
};

QClassesObject& qclasses_of(PyObject* self) { return *reinterpret_cast<QClassesObject*>(self); }

Connection to_connection(PyObject* name) {
  // nullptr means the caller left connection out, which selects strong components.
  if (name == nullptr) return Connection::Strong;
  if (!PyUnicode_Check(name)) {
    raise(PyExc_TypeError, "connection must be a str ('strong' or 'weak'), not '" + type_name_of(name) + "'");
  }
  const std::string text = utf8_of(name);
  if (text == "strong") return Connection::Strong;
  if (text == "weak") return Connection::Weak;
  raise(PyExc_ValueError, "connection must be 'strong' or 'weak', not '" + text + "'");
}

bool to_flag(PyObject* value) {
  // Any object's truth counts, as with Python's bool(); -1 means its __bool__ raised, and that
  // exception is passed on.
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) throw_python_error();
  return truth != 0;
}

ClassesRequest classes_request(const FaceRequest& face, PyObject* face_pairs) {
  ClassesRequest request;
  request.algorithm = face.old_algorithm ? PairAlgorithm::Old : PairAlgorithm::New;
  request.i = face.i;
  request.j = face.j;
  request.face_pairs = to_flag(face_pairs);
  // Offset of the requested q's list in the complex: a complex built at q = 2 and asked for q = 4
  // starts the search at list 2. face_request has already kept face.q at or above the complex's q,
  // so this subtraction does not wrap.
  request.first_list = face.q - face.built->complex().q;
  return request;
}

// int32 labels in the buffer itself while they fit, else copied out as int64.
Ref labels_array(FlatBuffer<std::uint32_t>&& labels) {
  const auto count = static_cast<Py_ssize_t>(labels.size());
  // Labels are class numbers below the position count, so when the count fits int32 every label
  // does too, and the buffer is handed over without a copy.
  if (labels.size() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return adopt_malloc_block(kInt32, count, -1, labels.release());
  }
  // Checks room for 8 bytes per label before allocating the wide copy, so a copy that cannot fit
  // fails before the allocation.
  ensure_memory_available(labels.size() * sizeof(std::int64_t));
  Ref wide = new_uninitialised_array(kInt64, count, -1);
  std::copy(labels.begin(), labels.end(), static_cast<std::int64_t*>(array_data(wide.get())));
  return wide;
}

template <class T>
Ref int64_array(const FlatBuffer<T>& values) {
  // Each value is converted to int64 as it is copied; no memory check is made here.
  Ref array = new_uninitialised_array(kInt64, static_cast<Py_ssize_t>(values.size()), -1);
  std::copy(values.begin(), values.end(), static_cast<std::int64_t*>(array_data(array.get())));
  return array;
}

// Arguments common to both methods; connection is left null for q_classes.
struct Arguments {
  PyObject *algorithm = nullptr, *i = nullptr, *j = nullptr, *connection = nullptr;
  // Borrowed defaults: PyArg_ParseTupleAndKeywords also leaves "O" arguments borrowed, so none of
  // these is ever released.
  PyObject *face_pairs = Py_True, *progress = Py_None, *q = Py_None;
};

PyObject* new_qclasses(QClasses&& classes) {
  std::uint64_t largest = 0;
  // Computed before labels are moved away; stays 0 when there are no classes.
  for (const std::uint64_t size : classes.sizes) largest = std::max(largest, size);
  // All three arrays are made before the object, so if any of them or alloc fails, the Refs still
  // free whatever was made.
  Ref labels = labels_array(std::move(classes.labels));
  Ref sizes = int64_array(classes.sizes);
  Ref depths = int64_array(classes.depths);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(qclasses_type, Py_tp_alloc));
  PyObject* self = alloc(qclasses_type, 0);
  if (self == nullptr) throw_python_error();
  QClassesObject& object = qclasses_of(self);
  // From here on, the object owns the arrays.
  object.labels = labels.release();
  object.sizes = sizes.release();
  object.depths = depths.release();
  object.count = classes.count;
  object.longest_chain = classes.longest_chain;
  object.largest = largest;
  return self;
}

}  // namespace

PyObject* q_components_method(PyObject* self, PyObject* positional, PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    static const char* names[] = {"algorithm", "i", "j", "connection", "face_pairs", "q", "progress", nullptr};
    Arguments given;
    // The first three arguments are required and may be positional; everything after $ is
    // keyword-only.
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "OOO|$OOOO:q_components", const_cast<char**>(names),
                                     &given.algorithm, &given.i, &given.j, &given.connection, &given.face_pairs,
                                     &given.q, &given.progress)) {
      throw_python_error();
    }
    check_progress(given.progress);
    // The algorithm, i, j and q are checked before the connection name, so their errors are
    // reported first.
    const FaceRequest face = face_request(self, given.algorithm, given.i, given.j, given.q);
    const Connection connection = to_connection(given.connection);
    const ClassesRequest request = classes_request(face, given.face_pairs);
    QComponents components;
    run_native(
        [&] {
          components = q_components(face.built->complex(), face.built->index(), request, connection);
        },
        given.progress);
    Ref labels = labels_array(std::move(components.labels));
    // N hands the labels reference to the tuple without adding one; K takes the count as unsigned
    // long long.
    return Py_BuildValue("(KN)", static_cast<unsigned long long>(components.count), labels.release());
  });
}

PyObject* q_classes_method(PyObject* self, PyObject* positional, PyObject* keywords) {
  return boundary([&]() -> PyObject* {
    // Same arguments as q_components without connection: given.connection stays null and is never
    // read.
    static const char* names[] = {"algorithm", "i", "j", "face_pairs", "q", "progress", nullptr};
    Arguments given;
    if (!PyArg_ParseTupleAndKeywords(positional, keywords, "OOO|$OOO:q_classes", const_cast<char**>(names),
                                     &given.algorithm, &given.i, &given.j, &given.face_pairs, &given.q,
                                     &given.progress)) {
      throw_python_error();
    }
    check_progress(given.progress);
    const FaceRequest face = face_request(self, given.algorithm, given.i, given.j, given.q);
    const ClassesRequest request = classes_request(face, given.face_pairs);
    QClasses classes;
    run_native([&] { classes = q_classes(face.built->complex(), face.built->index(), request); }, given.progress);
    return new_qclasses(std::move(classes));
  });
}

namespace {

PyObject* refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  // Installed as tp_new, so calling QClasses() from Python raises TypeError instead of making an
  // empty object.
  PyErr_SetString(PyExc_TypeError, "QClasses objects are made by DirectedFlagComplex.q_classes");
  return nullptr;
}

void dealloc_qclasses(PyObject* self) {
  QClassesObject& object = qclasses_of(self);
  // XDECREF tolerates a null field, so each array is released only if it was set.
  Py_XDECREF(object.labels);
  Py_XDECREF(object.sizes);
  Py_XDECREF(object.depths);
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  // Instances of a heap type hold a reference to their type, so it is dropped after the instance
  // memory is freed.
  Py_DECREF(type);
}

PyObject* new_reference(PyObject* object) {
  // Getters must return a new reference, so the stored array gains one reference per read and
  // keeps its own.
  Py_INCREF(object);
  return object;
}
PyObject* get_count(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(qclasses_of(self).count); }
PyObject* get_labels(PyObject* self, void*) { return new_reference(qclasses_of(self).labels); }
PyObject* get_sizes(PyObject* self, void*) { return new_reference(qclasses_of(self).sizes); }
PyObject* get_depths(PyObject* self, void*) { return new_reference(qclasses_of(self).depths); }
PyObject* get_longest_chain(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(qclasses_of(self).longest_chain);
}

PyObject* repr_qclasses(PyObject* self) {
  const QClassesObject& object = qclasses_of(self);
  const std::string text = "QClasses(count=" + std::to_string(object.count) + ", longest_chain=" +
                           std::to_string(object.longest_chain) + ", largest=" + std::to_string(object.largest) +
                           ", positions=" + std::to_string(PyObject_Length(object.labels)) + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyGetSetDef kQClassesAttributes[] = {
    {"count", get_count, nullptr, "Number of classes.", nullptr},
    {"labels", get_labels, nullptr,
     "Per position: its class, classes numbered 0, 1, ... by their smallest position (int32 while the "
     "positions fit, else int64).",
     nullptr},
    {"sizes", get_sizes, nullptr, "int64 array: positions per class.", nullptr},
    {"depths", get_depths, nullptr,
     "int64 array, per class: the largest number of classes on a directed path of the condensation "
     "that ends at it (1 for a class without predecessors).",
     nullptr},
    {"longest_chain", get_longest_chain, nullptr, "The largest depth: classes on the longest chain.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kQClassesTypeDoc =
    "The classes of the (q, i, j) preorder of a complex, as DirectedFlagComplex.q_classes returns them.";

}  // namespace

Ref create_qclasses_type(PyObject* module_name) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(refuse_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_qclasses)},
      {Py_tp_repr, reinterpret_cast<void*>(repr_qclasses)},
      {Py_tp_getset, kQClassesAttributes},
      {Py_tp_doc, const_cast<char*>(kQClassesTypeDoc)},
      {0, nullptr},
  };
  // basicsize is sizeof(QClassesObject), so tp_alloc reserves room for the fields after the object
  // header.
  PyType_Spec description = {"tolva_arrays.QClasses", sizeof(QClassesObject), 0, Py_TPFLAGS_DEFAULT, slots};
  Ref type = Ref::checked(PyType_FromSpec(&description));
  if (PyObject_SetAttrString(type.get(), "__module__", module_name) != 0) throw_python_error();
  // One reference for qclasses_type and one for the returned Ref, so the type outlives whatever
  // the caller does with its reference.
  Py_INCREF(type.get());
  qclasses_type = reinterpret_cast<PyTypeObject*>(type.get());
  return type;
}

}  // namespace tolva::arrays
