// numpy iterators and axes: the one owner of a numpy iterator, the walks in logical
// row-major order that take the elements out before element code runs, the reducing
// walk that the `sum` members share, and the axes of a reduction.
//
// Offered helpers (all throw tv::PyErrSet with a Python error set on failure):
//   Iter                         an owned numpy iterator, released on every path
//   for_each_c_order(arr, fn)    fn(PyObject *elem) for every element in logical
//                                row-major order, whatever the strides (NULL → None);
//                                the elements are taken out before fn first runs
//   c_order_items(arr)           those elements, each held
//   element_list(arr)            the same elements as a new private list
//   held_pairs(it)               the elements of a two-operand iterator's operands,
//                                paired in its order, each held; runs the iterator
//   reduce_pairs(src, dst, axes, fn)
//                                numpy's reducing iterator over [src, dst] with the
//                                flags the sum members use ("refs_ok", "reduce_ok",
//                                "external_loop", "buffered", "zerosize_ok"; readwrite
//                                operands; object dtypes; op_axes [None, axes]; K order)
//                                calling fn(PyObject *x, PyObject *y) for every input
//                                element x and the result cell y it sums into, in the
//                                iterator's order; the iterator is released on every path
//   axes_list(axis, ndim)        `_axis_to_axeslist(axis, ndim)` of the module
//                                namespace as a vector; an IndexError from it becomes
//                                TevanoError(-1, "Invalid axis specifications: " + axis)
//                                raised with the IndexError as its context
//   reduced_dims(src, axes)      the extents of src along the axes a reduction keeps
//                                (entry != -1), in order; reduced_shape: as a tuple
#ifndef TEVANOPY_NDITER_H
#define TEVANOPY_NDITER_H

#include "ndarrays.h"

#include <utility>
#include <vector>

namespace ndexpr {

// ---- iterators ----------------------------------------------------------------------

// The one owner of a numpy iterator: deallocated (with its write-back) on every path;
// an error already leaving the loop is kept over a write-back error.  `run` walks the
// 1-D chunks and calls fn(char **data, npy_intp *strides, npy_intp count) for each,
// then closes the iterator, reporting a failed write-back; `each` walks them and leaves
// the iterator open for another walk after `reset`.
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

    template <class F> void run(F &&fn) {
        each(fn);
        close();
    }
    // Walks the chunks as run does, leaving the iterator open: reset() starts it over.
    template <class F> void each(F &&fn) {
        if (NpyIter_GetIterSize(it_) == 0) return;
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
    void reset();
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

// The elements the two operands of `it` hold at each step, in its order, each held
// (NULL slots as None); runs and closes the iterator.
tv::OwnedVector<std::pair<tv::Ref, tv::Ref>> held_pairs(Iter &it);

template <class F> void for_each_c_order(PyArrayObject *arr, F &&fn) {
    // Taken out first: fn may run Python code that resizes or rebinds the array, and
    // the walk must not read its memory meanwhile.
    tv::Refs items = c_order_items(arr);
    for (tv::Ref &item : items) fn(item.get());
}

NpyIter *new_reduce_iter(PyArrayObject *src, PyArrayObject *dst, std::vector<int> &axes);

template <class F> void reduce_pairs(PyArrayObject *src, PyArrayObject *dst, std::vector<int> axes, F &&fn) {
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

// ---- axes ---------------------------------------------------------------------------

std::vector<int> axes_list(PyObject *axis, int ndim);
std::vector<npy_intp> reduced_dims(PyArrayObject *src, const std::vector<int> &axes);
tv::Ref reduced_shape(PyArrayObject *src, const std::vector<int> &axes);

}  // namespace ndexpr

#endif
