// numpy iterators and axes: the one owner of a numpy iterator, the iterators the walks
// share, and the axes of a reduction.
//
// Offered helpers (all throw tv::PyErrSet with a Python error set on failure):
//   Iter                         an owned numpy iterator, released on every path
//   new_c_order_iter(arr)        a read-only iterator over every element in logical
//                                row-major order
//   new_reduce_iter(src, dst, axes)
//                                the reducing iterator of the `sum` members (its walk
//                                is InPlace::reduce, ndwalks.h)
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

// numpy's reducing iterator over [src, dst] as the sum members walk it (see
// InPlace::reduce).
NpyIter *new_reduce_iter(PyArrayObject *src, PyArrayObject *dst, std::vector<int> &axes);

// ---- axes ---------------------------------------------------------------------------

std::vector<int> axes_list(PyObject *axis, int ndim);
std::vector<npy_intp> reduced_dims(PyArrayObject *src, const std::vector<int> &axes);
tv::Ref reduced_shape(PyArrayObject *src, const std::vector<int> &axes);

}  // namespace ndexpr

#endif
