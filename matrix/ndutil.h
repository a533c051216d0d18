// Shared helpers of the matrix module's classes: the lazily initialised numpy C API,
// checked access to object arrays, and the reduction iterator that the `sum` members
// share.
//
// The numpy C API.  Every source file of the module includes this header, which
// includes numpy's headers with one API table for the whole module.  The table is
// filled on first use by `numpy_api()`, never when the module loads (importing
// the package must not import numpy).  Call `numpy_api()` before any numpy C call,
// PyArray_Check included: the type checks read the table.
//
// Offered helpers (all throw tv::PyErrSet with a Python error set on failure):
//   numpy_api()                  import numpy's C API once (also imports numpy)
//   object_array(o, what)        `o` as a PyArrayObject* of dtype object, else TypeError
//   is_object_array(o)           the same test without raising
//   shape_tuple(arr)             the array's shape as a tuple of Python ints
//   first_element(arr)           element [0, ..., 0] (borrowed; None for a NULL slot);
//                                the array must hold at least one element
//   for_each_c_order(arr, fn)    fn(PyObject *elem) for every element in logical
//                                row-major order, whatever the strides (NULL → None);
//                                the elements are taken out before fn first runs
//   axes_list(axis, ndim)        `_axis_to_axeslist(axis, ndim)` of the module
//                                namespace as a vector; an IndexError from it becomes
//                                TevanoError(-1, "Invalid axis specifications: " + axis)
//                                raised with the IndexError as its context
//   reduce_pairs(src, dst, axes, fn)
//                                numpy's reducing iterator over [src, dst] with the
//                                flags the sum members use ("refs_ok", "reduce_ok",
//                                "external_loop", "buffered", "zerosize_ok"; readwrite
//                                operands; object dtypes; op_axes [None, axes]; K order)
//                                calling fn(PyObject *x, PyObject *y) for every input
//                                element x and the result cell y it sums into, in the
//                                iterator's order; the iterator is released on every path
//   shared_one()                 the float 1.0 that sums append as a coefficient
//   raise_tvx_error(code, text)  TevanoError(TVX.<code>, text), TVX and TevanoError
//                                looked up in the module namespace at the call
//   Lazy numpy attributes: np_array, np_require, np_ndarray, ... (process-wide).
#ifndef TEVANOPY_NDUTIL_H
#define TEVANOPY_NDUTIL_H

#include "names.h"

#define PY_ARRAY_UNIQUE_SYMBOL tevanopy_ndexpr_ARRAY_API
#ifndef TEVANOPY_NDUTIL_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstring>
#include <vector>

namespace ndexpr {

// Imports numpy's C API on first use; cheap afterwards.
void numpy_api_import();
inline void numpy_api() {
    if (PyArray_API == nullptr) numpy_api_import();
}


inline bool is_object_array(PyObject *o) noexcept {
    return PyArray_Check(o) && PyArray_TYPE(reinterpret_cast<PyArrayObject *>(o)) == NPY_OBJECT;
}

// `o` as an object array; TypeError naming `what` otherwise.  numpy_api() must have run.
PyArrayObject *object_array(PyObject *o, const char *what);

tv::Ref shape_tuple(PyArrayObject *arr);

// Element [0, ..., 0] of a non-empty object array (found at the data pointer whatever
// the strides); a NULL slot reads as None.
inline PyObject *first_element(PyArrayObject *arr) noexcept {
    PyObject *item;
    std::memcpy(&item, PyArray_DATA(arr), sizeof(item));
    return item ? item : Py_None;
}

// RAII owner of a numpy iterator: deallocated (with its write-back) on every path.
class IterOwner {
public:
    explicit IterOwner(NpyIter *it) noexcept : it_(it) {}
    IterOwner(const IterOwner &) = delete;
    IterOwner &operator=(const IterOwner &) = delete;
    ~IterOwner() { release_quietly(); }
    NpyIter *get() const noexcept { return it_; }
    // Deallocates now, reporting a failed write-back.
    void close();

private:
    void release_quietly() noexcept;
    NpyIter *it_;
};

NpyIter *new_c_order_iter(PyArrayObject *arr);

// The elements of `arr` in logical row-major order, each held (NULL slots as None).
std::vector<tv::Ref> c_order_items(PyArrayObject *arr);

// The same as a new private list: callers run whatever Python code they need on the
// elements (index attributes, isinstance checks), which cannot reach the list, while
// it could rebind slots of the array or even reallocate its buffer
// (resize with refcheck=False).
tv::Ref element_list(PyArrayObject *arr);

template <class F>
void for_each_c_order(PyArrayObject *arr, F &&fn) {
    // Taken out first: fn may run Python code that resizes or rebinds the array, and
    // the walk must not read its memory meanwhile.
    std::vector<tv::Ref> items = c_order_items(arr);
    for (tv::Ref &item : items) fn(item.get());
}

std::vector<int> axes_list(PyObject *axis, int ndim);

// The float 1.0 shared by every term that a sum appends (borrowed; made once).
PyObject *shared_one();

// TevanoError(TVX.<code_name>, text), both names looked up at the time of the call.
[[noreturn]] void raise_tvx_error(const tv::Name &code_name, const char *text);

NpyIter *new_reduce_iter(PyArrayObject *src, PyArrayObject *dst, std::vector<int> &axes);

template <class F>
void reduce_pairs(PyArrayObject *src, PyArrayObject *dst, std::vector<int> axes, F &&fn) {
    IterOwner it(new_reduce_iter(src, dst, axes));
    if (NpyIter_GetIterSize(it.get()) != 0) {
        NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it.get(), nullptr);
        if (next == nullptr) throw tv::PyErrSet{};
        char **data = NpyIter_GetDataPtrArray(it.get());
        npy_intp *stride = NpyIter_GetInnerStrideArray(it.get());
        npy_intp *count = NpyIter_GetInnerLoopSizePtr(it.get());
        do {
            char *px = data[0];
            char *py = data[1];
            npy_intp sx = stride[0], sy = stride[1];
            for (npy_intp n = *count; n > 0; --n, px += sx, py += sy) {
                PyObject *x, *y;
                std::memcpy(&x, px, sizeof(x));
                std::memcpy(&y, py, sizeof(y));
                tv::Ref hx = tv::borrow(x ? x : Py_None);
                tv::Ref hy = tv::borrow(y ? y : Py_None);
                fn(hx.get(), hy.get());
            }
        } while (next(it.get()));
    }
    it.close();
}

}  // namespace ndexpr

#endif
