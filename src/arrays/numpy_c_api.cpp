/*
 * Takes three entries from NumPy's API table once per process and uses them to make C-contiguous
 * arrays, either over memory NumPy allocates or over a malloc block handed in. load_numpy_c_api
 * must run before anything else here, since numpy_c_api dereferences the loaded table without a
 * check. An adopted block is wrapped in a named capsule that becomes the array's base, so the
 * block lives as long as the array and is freed with its last reference.
 */
#include "arrays/numpy_c_api.hpp"

#include <cstdlib>
#include <optional>

#include "python/numpy_capsule.hpp"

namespace tolva::arrays {
namespace {

constexpr int kCArrayFlags = 0x0001 | 0x0100 | 0x0400;  // C-contiguous, aligned, writeable
constexpr const char* kBlockCapsuleName = "tolva_arrays.malloc_block";

std::optional<NumpyCApi> loaded;  // guarded by the interpreter lock; kept for the process

void free_block(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, kBlockCapsuleName)); }

// The PyArrayObject fields read here (stable across NumPy 1.x and 2.x).
struct ArrayHead {
  PyObject ob_base;
  char* data;
};

}  // namespace

void load_numpy_c_api() {
  // A later call keeps the table of the first.
  if (loaded) return;
  void** table = py::numpy_api_table();
  if (table == nullptr) throw_python_error();
  loaded = NumpyCApi{static_cast<PyTypeObject*>(table[2]),
                     reinterpret_cast<decltype(NumpyCApi::new_array)>(table[93]),
                     reinterpret_cast<decltype(NumpyCApi::set_base_object)>(table[282])};
}

const NumpyCApi& numpy_c_api() { return *loaded; }

void* array_data(PyObject* array) noexcept { return reinterpret_cast<ArrayHead*>(array)->data; }

Ref new_uninitialised_array(int type_number, Py_ssize_t rows, Py_ssize_t columns) {
  Py_ssize_t dimensions[2] = {rows, columns};
  // A negative column count gives a 1-D array of `rows` entries, and the second dimension is not
  // read.
  const int nd = columns < 0 ? 1 : 2;
  return Ref::checked(numpy_c_api().new_array(numpy_c_api().array_type, nd, dimensions, type_number, nullptr,
                                              nullptr, 0, 0, nullptr));
}

Ref adopt_malloc_block(int type_number, Py_ssize_t rows, Py_ssize_t columns, void* data) {
  if (data == nullptr) return new_uninitialised_array(type_number, rows, columns);
  // The capsule owns the block before the array exists, so a failure after this point frees it
  // once, through the capsule's destructor.
  Ref owner(PyCapsule_New(data, kBlockCapsuleName, free_block));
  if (!owner) {
    std::free(data);
    throw_python_error();
  }
  Py_ssize_t dimensions[2] = {rows, columns};
  const int nd = columns < 0 ? 1 : 2;
  Ref array = Ref::checked(numpy_c_api().new_array(numpy_c_api().array_type, nd, dimensions, type_number, nullptr,
                                                   data, 0, kCArrayFlags, nullptr));
  // release() hands the reference over because set_base_object takes it even when it fails.
  if (numpy_c_api().set_base_object(array.get(), owner.release()) != 0) throw_python_error();
  return array;
}

}  // namespace tolva::arrays
