// Generic helpers of the matrix module's classes: the lazily initialised numpy C API,
// checked access to object arrays, strided views, the one owner of numpy iterators,
// the fields of the core's scalar expressions and the reduction walk that the `sum`
// members share.  Nothing here knows a matrix class; a class's own header holds what
// only its source files share.
//
// The numpy C API.  Every source file of the module includes this header, which
// includes numpy's headers with one API table for the whole module.  The table is
// filled on first use by `numpy_api()`, never when the module loads (importing
// the package must not import numpy).  Call `numpy_api()` before any numpy C call,
// PyArray_Check included: the type checks read the table.
//
// Offered helpers (all throw tv::PyErrSet with a Python error set on failure):
//   numpy_api()                  import numpy's C API once (also imports numpy)
//   tv::assertions_enabled()                 false when the interpreter runs optimised
//   unpack(obj, out, n), unpack_pair(obj, a, b)
//                                Python's `a, b = obj` with the interpreter's texts
//   object_array(o, what)        `o` as a PyArrayObject* of dtype object, else TypeError
//   is_object_array(o)           the same test without raising
//   as_array(o), plain_array(r)  numpy's asarray; an ndarray subclass as a plain view
//   iter_operand(o, op_flags)    an iterator operand as numpy's nditer takes it
//   arr(ref)                     the PyArrayObject* of a held array
//   new_object_array(shape)      a C-ordered object array of None
//   hold_in_array(obj)           a 0-d object array holding obj
//   object_descr(), float64_descr()
//                                the object and float64 dtypes; descr(ref) the
//                                PyArray_Descr* of a held one
//   shape_tuple(arr)             the array's shape as a tuple of Python ints
//   first_element(arr)           element [0, ..., 0] (borrowed; None for a NULL slot);
//                                the array must hold at least one element
//   slot_get(p), slot_put(p, r)  read / replace an object array slot
//   View2, view2(a, as_row)      a 1-D or 2-D array as a strided 2-D view
//   Iter                         an owned numpy iterator, released on every path
//   for_each_c_order(arr, fn)    fn(PyObject *elem) for every element in logical
//                                row-major order, whatever the strides (NULL → None);
//                                the elements are taken out before fn first runs
//   element_list(arr)            the same elements as a new private list
//   list_of, set_field, list_copy
//                                the list fields of the core's LinExpr/QuadExpr
//   axes_list(axis, ndim)        `_axis_to_axeslist(axis, ndim)` of the module
//                                namespace as a vector; an IndexError from it becomes
//                                TevanoError(-1, "Invalid axis specifications: " + axis)
//                                raised with the IndexError as its context
//   reduced_dims(src, axes)      the extents of src along the axes a reduction keeps
//                                (entry != -1), in order; reduced_shape: as a tuple
//   reduce_pairs(src, dst, axes, fn)
//                                numpy's reducing iterator over [src, dst] with the
//                                flags the sum members use ("refs_ok", "reduce_ok",
//                                "external_loop", "buffered", "zerosize_ok"; readwrite
//                                operands; object dtypes; op_axes [None, axes]; K order)
//                                calling fn(PyObject *x, PyObject *y) for every input
//                                element x and the result cell y it sums into, in the
//                                iterator's order; the iterator is released on every path
//   vectorize(inputs, trial, fn) numpy.vectorize's elementwise map (see below)
//   update_pairs(target, operand)
//                                the target cells paired with the operand broadcast to
//                                them, taken out in K order (see below)
//   shared_one()                 the float 1.0 that sums append as a coefficient
//   tv::raise_tvx(code, text)  TevanoError(TVX.<code>, text), TVX and TevanoError
//                                looked up in the module namespace at the call
//   shares_memory(a, b)          whether two arrays' memory may overlap (a view)
//   element_text(elements)       repr() under the text forms' print options
//   text_form(cls, shape, marker, elements)
//                                "<cls shape marker>\n" + the element text without
//                                numpy's dtype clause (shape nullptr: the elements'
//                                own `shape`, read after they are printed)
//   float_results(arr, method, first)
//                                a float64 array holding method() of every element
//   require_one_model(x, vars)   TevanoError "Variable not in model" unless every
//                                variable of `vars` belongs to the model of handle x
// The numpy and scipy.sparse attributes (np_array, sp_issparse, ...) are in names.h.
#ifndef TEVANOPY_NDUTIL_H
#define TEVANOPY_NDUTIL_H

#include "names.h"
#include "tv/core.h"

#define PY_ARRAY_UNIQUE_SYMBOL tevanopy_ndexpr_ARRAY_API
#ifndef TEVANOPY_NDUTIL_DEFINES_ARRAY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace ndexpr {

// Imports numpy's C API on first use; cheap afterwards.
void numpy_api_import();
inline void numpy_api() {
    if (PyArray_API == nullptr) numpy_api_import();
}

// Python's unpacking into exactly n targets (`a, b, c = obj`), with the interpreter's
// error texts; unpack_pair for two (common's, tv/calls.h).
using tv::unpack;
using tv::unpack_pair;

// ---- arrays ------------------------------------------------------------------------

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

// Element [0, ..., 0] of a non-empty object array (found at the data pointer whatever
// the strides); a NULL slot reads as None.
inline PyObject *first_element(PyArrayObject *arr) noexcept {
    PyObject *item;
    std::memcpy(&item, PyArray_DATA(arr), sizeof(item));
    return item ? item : Py_None;
}

// The slot contents of an object array (a NULL slot reads as None).
inline PyObject *slot_get(const char *p) noexcept {
    PyObject *o;
    std::memcpy(&o, p, sizeof(o));
    return o ? o : Py_None;
}
// Stores a new reference into a slot, releasing what it held.
inline void slot_put(char *p, PyObject *newref) {
    PyObject *old;
    std::memcpy(&old, p, sizeof(old));
    std::memcpy(p, &newref, sizeof(newref));
    Py_XDECREF(old);
}

// ---- two-dimensional views ---------------------------------------------------------

// Element access through strides: [i, j] of a 2-D view given by its base and strides.
struct View2 {
    char *base;
    npy_intp s0, s1, d0, d1;
    char *at(npy_intp i, npy_intp j) const { return base + i * s0 + j * s1; }
};

// A 1-D or 2-D array as a 2-D view; a 1-D array is one row (as_row) or one column.
inline View2 view2(PyArrayObject *a, bool as_row) {
    View2 v{static_cast<char *>(PyArray_DATA(a)), 0, 0, 0, 0};
    if (PyArray_NDIM(a) == 2) {
        v.s0 = PyArray_STRIDE(a, 0);
        v.s1 = PyArray_STRIDE(a, 1);
        v.d0 = PyArray_DIM(a, 0);
        v.d1 = PyArray_DIM(a, 1);
    } else if (as_row) {
        v.s1 = PyArray_STRIDE(a, 0);
        v.d0 = 1;
        v.d1 = PyArray_DIM(a, 0);
    } else {
        v.s0 = PyArray_STRIDE(a, 0);
        v.d0 = PyArray_DIM(a, 0);
        v.d1 = 1;
    }
    return v;
}

// ---- iterators ---------------------------------------------------------------------

// The one owner of a numpy iterator: deallocated (with its write-back) on every path;
// an error already leaving the loop is kept over a write-back error.  `run` walks the
// 1-D chunks and calls fn(char **data, npy_intp *strides, npy_intp count) for each,
// then closes the iterator, reporting a failed write-back.
class Iter {
public:
    // Takes over an iterator made by the caller (NULL: the error set by its maker).
    explicit Iter(NpyIter *it);
    Iter(int nop, PyArrayObject **ops, npy_uint32 flags, const npy_uint32 *op_flags, PyArray_Descr **dtypes,
         int oa_ndim = -1, int **op_axes = nullptr);
    Iter(const Iter &) = delete;
    Iter &operator=(const Iter &) = delete;
    ~Iter() noexcept(false);
    NpyIter *get() const noexcept { return it_; }
    PyArrayObject *operand(int i) const noexcept { return NpyIter_GetOperandArray(it_)[i]; }

    template <class F>
    void run(F &&fn) {
        if (NpyIter_GetIterSize(it_) != 0) {
            NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it_, nullptr);
            if (next == nullptr) throw tv::PyErrSet{};
            char **data = NpyIter_GetDataPtrArray(it_);
            npy_intp *strides = NpyIter_GetInnerStrideArray(it_);
            npy_intp *count = NpyIter_GetInnerLoopSizePtr(it_);
            do {
                fn(data, strides, *count);
            } while (next(it_));
            if (PyErr_Occurred()) throw tv::PyErrSet{};
        }
        close();
    }
    // Deallocates now, reporting a failed write-back.
    void close();

private:
    NpyIter *it_;
};

// A read-only iterator over every element of `arr` in logical row-major order.
NpyIter *new_c_order_iter(PyArrayObject *arr);

// The elements of `arr` in logical row-major order, each held (NULL slots as None).
tv::Refs c_order_items(PyArrayObject *arr);

// The same as a new private list: callers run whatever Python code they need on the
// elements (index attributes, isinstance checks), which cannot reach the list, while
// it could rebind slots of the array or even reallocate its buffer
// (resize with refcheck=False).
tv::Ref element_list(PyArrayObject *arr);

template <class F>
void for_each_c_order(PyArrayObject *arr, F &&fn) {
    // Taken out first: fn may run Python code that resizes or rebinds the array, and
    // the walk must not read its memory meanwhile.
    tv::Refs items = c_order_items(arr);
    for (tv::Ref &item : items) fn(item.get());
}

NpyIter *new_reduce_iter(PyArrayObject *src, PyArrayObject *dst, std::vector<int> &axes);

template <class F>
void reduce_pairs(PyArrayObject *src, PyArrayObject *dst, std::vector<int> axes, F &&fn) {
    Iter it(new_reduce_iter(src, dst, axes));
    it.run([&](char **data, npy_intp *stride, npy_intp count) {
        char *px = data[0];
        char *py = data[1];
        npy_intp sx = stride[0], sy = stride[1];
        for (npy_intp n = count; n > 0; --n, px += sx, py += sy) {
            tv::Ref hx = tv::borrow(slot_get(px));
            tv::Ref hy = tv::borrow(slot_get(py));
            fn(hx.get(), hy.get());
        }
    });
}

// ---- elementwise maps ---------------------------------------------------------------
//
// `vectorize(inputs, trial, fn)` is what `numpy.vectorize(fn, ...)(*inputs)` does for a
// function that returns one object per element:
//   - every input is read as numpy.asarray(input, dtype=object) (a numpy matrix as the
//     plain array it holds, a non-object array through real Python objects);
//   - with `trial` (vectorize without an output type) an input without elements is
//     refused with numpy's ValueError, and fn is called once on the first element of
//     every input (result dropped) before the inputs are broadcast; that element is
//     numpy.asarray(input).flat[0], so a numpy scalar for a numeric array;
//   - the inputs are broadcast together (numpy's ValueError when they do not fit);
//   - fn runs once per element of the broadcast shape, in the order numpy's ufuncs
//     visit it (K order), and the result is a new object array of that shape laid out
//     as a ufunc lays it out (an F-ordered input gives an F-ordered result); 0-d inputs
//     give a 0-d array.
// fn(PyObject *const *items) gets one item per input and returns the cell's value.
// Element code runs Python (builders, properties, monkeypatched functions) that may
// rebind or even reallocate a user's array, so every element is taken out, and every
// slot of the private result located, before fn first runs.
//
// `update_pairs(target, operand)` is the walk of in-place element updates: the target
// cells paired with the operand's cells broadcast to the target's shape (the target
// is never broadcast: numpy's ValueError otherwise, also for an operand with more
// dimensions), no zero-sized operands (numpy's ValueError "Iteration of zero-sized
// operands is not enabled"), K order.  Without an operand (nullptr) the target cells
// alone, each paired with an empty reference.  The caller checks and computes
// everything from the pairs before its first write.

// asarray(o, dtype=object), always a base-class ndarray.
tv::Ref as_object_array(PyObject *o);

class ElementWalk {
public:
    explicit ElementWalk(std::initializer_list<PyObject *> inputs);
    void refuse_empty() const;
    tv::Refs first_items() const;
    // Broadcasts the inputs, allocates the result and takes every element out.
    void take_elements();
    size_t cells() const noexcept { return slots_.size(); }
    PyObject *const *items(size_t cell) const noexcept {
        return reinterpret_cast<PyObject *const *>(&items_[cell * inputs_.size()]);
    }
    void put(size_t cell, tv::Ref value) { slot_put(slots_[cell], value.release()); }
    tv::Ref result() noexcept { return std::move(result_); }

private:
    std::vector<PyObject *> given_;  // the caller's inputs (borrowed for the call)
    tv::Refs inputs_;
    tv::Refs items_;  // inputs_.size() per cell, in iteration order
    std::vector<char *> slots_;   // the result slot of each cell
    tv::Ref result_;
};

template <class F>
tv::Ref vectorize(std::initializer_list<PyObject *> inputs, bool trial, F &&fn) {
    ElementWalk walk(inputs);
    if (trial) {
        walk.refuse_empty();
        tv::Refs first = walk.first_items();
        std::vector<PyObject *> args;
        for (const tv::Ref &r : first) args.push_back(r.get());
        fn(args.data());
    }
    walk.take_elements();
    for (size_t i = 0, n = walk.cells(); i < n; ++i) walk.put(i, fn(walk.items(i)));
    return walk.result();
}

tv::OwnedVector<std::pair<tv::Ref, tv::Ref>> update_pairs(PyObject *target, PyObject *operand);

// ---- the core's scalar expressions -------------------------------------------------

// A list field of an element; TypeError unless it is a list.
inline PyObject *list_of(PyObject *field) { return tv::core::list_field(field); }
// Replaces a field with a new reference.
inline void set_field(PyObject **field, PyObject *newref) {
    PyObject *old = *field;
    *field = newref;
    Py_XDECREF(old);
}
// A new list with the items of `list` (which must be a list).
inline tv::Ref list_copy(PyObject *list) {
    return tv::own(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
}

// ---- reductions and errors ---------------------------------------------------------

std::vector<int> axes_list(PyObject *axis, int ndim);
std::vector<npy_intp> reduced_dims(PyArrayObject *src, const std::vector<int> &axes);
tv::Ref reduced_shape(PyArrayObject *src, const std::vector<int> &axes);

// The float 1.0 shared by every term that a sum appends (borrowed; made once).
PyObject *shared_one();


// Whether the memory of two arrays may overlap (numpy's bounds test).  Advanced indexing
// always gives fresh buffers, so overlapping bounds mean a view.
bool shares_memory(PyObject *a, PyObject *b);

// repr() of an element array with numpy's print options set for the text forms (object
// elements as " " + str(element)); the options in force before are restored also when
// printing fails.
tv::Ref element_text(PyObject *elements);

// "<" class " " str(shape) marker ">\n" + the element text cut before its last ","
// (numpy's dtype clause) and closed with ")".  With a null `shape`, the elements'
// `shape` attribute is read once the text is made, so a printing error comes first.
tv::Ref text_form(const char *class_name, PyObject *shape, const char *marker, PyObject *elements);

// A float64 array of the element array's shape holding method() of every element, in
// row-major order; `first` is the first element's result when already computed.
tv::Ref float_results(PyArrayObject *elements, const tv::Name &method, tv::Ref first);

// TevanoError(TVX.ERROR_NOT_IN_MODEL, "Variable not in model") unless every variable of
// `vararr` belongs to the model of the handle x: no other model's values are read.
void require_one_model(PyObject *x, PyArrayObject *vararr);

// ---- matrix products of object arrays ------------------------------------------

// A plain ndarray (not a subclass) of one or two dimensions, which a product kernel may
// read directly; nullptr otherwise.
PyArrayObject *kernel_operand(PyObject *o);
// The C-ordered object array of a product's cells: (m, n) without the axes that a
// one-dimensional operand added (the same layout, so cells are filled in (i, j) order).
tv::Ref product_cells(npy_intp m, npy_intp n, bool drop_rows, bool drop_cols);
// `np.asarray(left @ right)` for two object arrays: every cell the core's products of the
// contracted row and column, added in increasing order of the contracted index.  numpy
// forms that sum as `acc = acc + product`, copying the growing term lists at every step
// (quadratic in the contracted length); for plain 1-D/2-D operands the running sum is
// kept in place in the first product (a new object only the kernel holds), which gives
// the same cells in linear time.  Anything else goes through numpy's object matmul.
tv::Ref object_product(PyObject *left, PyObject *right);

// Item assignment's last resort: `value` as a float64 array (numpy's asarray), or
// ValueError "Cannot assign <type> to <class_name>" raised with the conversion's
// exception (an Exception subclass; others pass) as its context.
tv::Ref assignable_floats(PyObject *value, const char *class_name);

}  // namespace ndexpr

#endif
