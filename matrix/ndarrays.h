// numpy's C API and checked access to arrays: the lazily initialised API table, object
// arrays, the slots of fresh results, dtypes and shapes, and the extents of one- and
// two-dimensional arrays.
//
// The numpy C API.  Every source file of the module that calls numpy includes this
// header (directly or through ndutil.h), which includes numpy's headers with one API
// table for the whole module (defined in ndarrays.cpp).  The table is filled on first
// use by `numpy_api()`, never when the module loads (importing the package must not
// import numpy).  Call `numpy_api()` before any numpy C call, PyArray_Check included:
// the type checks read the table.
//
// Offered helpers (all throw tv::PyErrSet with a Python error set on failure):
//   numpy_api()                  import numpy's C API once (also imports numpy)
//   unpack(obj, out, n), unpack_pair(obj, a, b)
//                                Python's `a, b = obj` with the interpreter's texts
//   object_array(o, what)        `o` as a PyArrayObject* of dtype object, else TypeError
//   is_object_array(o)           the same test without raising
//   as_array(o), plain_array(r)  numpy's asarray; an ndarray subclass as a plain view
//   matrix_as_array(r)           a numpy matrix as numpy's asarray sees it
//   iter_operand(o, op_flags)    an iterator operand as numpy's nditer takes it
//   arr(ref)                     the PyArrayObject* of a held array
//   new_object_array(shape)      a C-ordered object array of None
//   scalable_values(m, what)     a sparse matrix's stored values, checked to be scaled
//                                where they are
//   hold_in_array(obj)           a 0-d object array holding obj
//   object_descr(), float64_descr()
//                                the object and float64 dtypes; descr(ref) the
//                                PyArray_Descr* of a held one
//   shape_tuple(arr)             the array's shape as a tuple of Python ints
//   slot_put(p, r)               store into a slot of a fresh result
//   shares_memory(a, b)          whether two arrays' memory may overlap (a view)
//   Extent2, extent2(a, as_row)  the extents of a 1-D or 2-D array read as a matrix
// Reading the contents of an array that Python code can reach is ndwalks.h's.
// The numpy and scipy.sparse attributes (np_array, sp_issparse, ...) are in names.h.
#ifndef TEVANOPY_NDARRAYS_H
#define TEVANOPY_NDARRAYS_H

#include "names.h"
#include "tv/core.h"

#define PY_ARRAY_UNIQUE_SYMBOL tevanopy_ndexpr_ARRAY_API
#ifndef TEVANOPY_NDARRAYS_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstring>

namespace ndexpr {

// Python's unpacking into exactly n targets (`a, b, c = obj`), with the interpreter's
// error texts; unpack_pair for two (common's, tv/calls.h).
using tv::unpack;
using tv::unpack_pair;

// ---- the numpy C API ----------------------------------------------------------------

// Imports numpy's C API on first use; cheap afterwards.
void numpy_api_import();
inline void numpy_api() {
    if (PyArray_API == nullptr) numpy_api_import();
}

// ---- arrays -------------------------------------------------------------------------

inline bool is_object_array(PyObject *o) noexcept {
    return PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject *>(o)) == NPY_OBJECT;
}

// `o` as an object array; TypeError naming `what` otherwise.  numpy_api() must have run.
PyArrayObject *object_array(PyObject *o, const char *what);

// `o` as an ndarray (numpy's asarray for anything else); new reference.
tv::Ref as_array(PyObject *o);
// `o` as an operand of numpy's iterator with the given op_flags: as_array(o), except
// that an operand opened for writing must be an array itself (the iterator's TypeError
// otherwise: it could not write back into a list).
tv::Ref iter_operand(PyObject *o, npy_uint32 op_flags);
// An array result of numpy arithmetic as a base-class ndarray: an ndarray subclass
// operand (numpy's matrix) would otherwise make the result an instance of that
// subclass, whose own indexing, products and broadcasting the element array must not
// take on.  Non-arrays are returned unchanged.
tv::Ref plain_array(tv::Ref o);
// An operand of numpy's elementwise arithmetic: a numpy matrix (of any subclass) as
// `asarray` sees it, the plain array over the same data; anything else as it is.
tv::Ref matrix_as_array(tv::Ref o);
inline PyArrayObject *arr(const tv::Ref &r) { return reinterpret_cast<PyArrayObject *>(r.get()); }

// A new C-ordered object array of `shape` (a tuple) filled with None.
tv::Ref new_object_array(PyObject *shape);

// The stored values (`data`) of a sparse matrix that is scaled where it is, checked
// first: a writeable, aligned, contiguous one-dimensional float64 array in native byte
// order (TypeError / ValueError naming `what` otherwise).
tv::Ref scalable_values(PyObject *matrix, const char *what);

// A 0-d object array holding `obj`.
tv::Ref hold_in_array(PyObject *obj);

// Dtype descriptors (new references held by the caller's Ref).
tv::Ref object_descr();
tv::Ref float64_descr();
inline PyArray_Descr *descr(const tv::Ref &r) { return reinterpret_cast<PyArray_Descr *>(r.get()); }

tv::Ref shape_tuple(PyArrayObject *arr);

// Stores a new reference into a slot of a fresh result (a new object array that only
// its maker holds), releasing what it held (None, or nothing).
inline void slot_put(char *p, PyObject *newref) {
    PyObject *old;
    std::memcpy(&old, p, sizeof(old));
    std::memcpy(p, &newref, sizeof(newref));
    Py_XDECREF(old);
}

// Whether the memory of two arrays may overlap (numpy's bounds test).  Advanced indexing
// always gives fresh buffers, so overlapping bounds mean a view.
bool shares_memory(PyObject *a, PyObject *b);

// ---- two-dimensional extents -------------------------------------------------------

// The extents of a 1-D or 2-D array read as a matrix: a 1-D array is one row (as_row)
// or one column.
struct Extent2 {
    npy_intp d0, d1;
};
inline Extent2 extent2(PyArrayObject *a, bool as_row) {
    if (PyArray_NDIM(a) == 2) return {PyArray_DIM(a, 0), PyArray_DIM(a, 1)};
    return as_row ? Extent2{1, PyArray_DIM(a, 0)} : Extent2{PyArray_DIM(a, 0), 1};
}

}  // namespace ndexpr

#endif
