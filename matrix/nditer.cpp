// numpy iterators and axes (see nditer.h).
#include "nditer.h"

namespace ndexpr {

// ---- iterators ----------------------------------------------------------------------

Iter::Iter(NpyIter *it) : it_(it) {
    // Adopts an iterator from a numpy call that may have failed: a null means numpy has already
    // set the error, so construction throws and no destructor runs.
    if (it_ == nullptr) throw tv::PyErrSet{};
}

Iter::Iter(int nop, PyArrayObject **ops, npy_uint32 flags, const npy_uint32 *op_flags, PyArray_Descr **dtypes,
           int oa_ndim, int **op_axes) {
    numpy_api();
    // Keeps the operands' memory order and allows only safe casts; the const_cast is there because
    // numpy's signature takes a non-const op_flags pointer.
    it_ = NpyIter_AdvancedNew(nop, ops, flags, NPY_KEEPORDER, NPY_SAFE_CASTING, const_cast<npy_uint32 *>(op_flags),
                              dtypes, oa_ndim, op_axes, nullptr, 0);
    if (it_ == nullptr) throw tv::PyErrSet{};
}

// Clears it_ before deallocating, so an iterator already given up by close() is not freed twice;
// nothing is freed when tv::may_touch_objects() is false.
Iter::~Iter() noexcept(false) {
    NpyIter *it = it_;
    it_ = nullptr;
    if (it == nullptr || !tv::may_touch_objects()) return;
    // Keep the error that is leaving the loop; a write-back error on top is dropped.
    tv::PendingError pending;
    NpyIter_Deallocate(it);
}

// Rewinds to the first element, e.g. for a second pass over the same operands.
void Iter::reset() {
    if (NpyIter_Reset(it_, nullptr) != NPY_SUCCEED) throw tv::PyErrSet{};
}

// Unlike the destructor, reports a failed deallocation (such as a write-back error) as an
// exception; it_ is cleared first, so the destructor afterwards does nothing.
void Iter::close() {
    NpyIter *it = it_;
    it_ = nullptr;
    if (it != nullptr && NpyIter_Deallocate(it) != NPY_SUCCEED) throw tv::PyErrSet{};
}

NpyIter *new_c_order_iter(PyArrayObject *arr) {
    // REFS_OK admits object arrays and ZEROSIZE_OK empty ones; with NO_CASTING the elements are
    // read in their own dtype, in C order, one inner loop at a time.
    NpyIter *it = NpyIter_New(arr, NPY_ITER_READONLY | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK | NPY_ITER_ZEROSIZE_OK,
                              NPY_CORDER, NPY_NO_CASTING, nullptr);
    if (it == nullptr) throw tv::PyErrSet{};
    return it;
}

// Iterates src together with dst, both as object dtype; dst's op_axes maps each axis of src to an
// axis of dst, or -1 where that axis is reduced. For src of shape (3, 4) with axes [-1, 0], dst
// has shape (4,) and all three rows fold into it.
NpyIter *new_reduce_iter(PyArrayObject *src, PyArrayObject *dst, std::vector<int> &axes) {
    PyArrayObject *ops[2] = {src, dst};
    npy_uint32 flags =
        NPY_ITER_REFS_OK | NPY_ITER_REDUCE_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED | NPY_ITER_ZEROSIZE_OK;
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE, NPY_ITER_READWRITE};
    tv::Ref dtype = tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_OBJECT)));
    PyArray_Descr *dtypes[2] = {reinterpret_cast<PyArray_Descr *>(dtype.get()),
                                reinterpret_cast<PyArray_Descr *>(dtype.get())};
    // An empty axes list (0-d input) must still be a list, not "no op_axes".
    std::vector<int> buf(axes.begin(), axes.end());
    buf.push_back(0);
    // src gets no op_axes, so it is iterated over its own axes.
    int *op_axes[2] = {nullptr, buf.data()};
    NpyIter *it = NpyIter_AdvancedNew(2, ops, flags, NPY_KEEPORDER, NPY_SAFE_CASTING, op_flags, dtypes,
                                      static_cast<int>(axes.size()), op_axes, nullptr, 0);
    if (it == nullptr) throw tv::PyErrSet{};
    return it;
}

// ---- axes ---------------------------------------------------------------------------

namespace {

// The axis as the message shows it: format(axis), except that the entries of a tuple
// or list that are numpy scalars print as their str (numpy 2's repr would show
// "np.int64(1)").
tv::Ref axis_text(PyObject *axis) {
    bool is_tuple = PyTuple_Check(axis), is_list = PyList_Check(axis);
    if (!is_tuple && !is_list) {
        tv::Ref empty = tv::str("");
        return tv::own(PyObject_Format(axis, empty.get()));
    }
    tv::Ref items = tv::own(PySequence_Tuple(axis));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    tv::Ref parts = tv::own(PyList_New(n));
    PyObject *generic = np_generic.get();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyTuple_GET_ITEM(items.get(), i);
        // numpy scalars print as their str; every other entry prints as its repr.
        tv::Ref t = tv::isinstance(e, generic) ? tv::own(PyObject_Str(e)) : tv::own(PyObject_Repr(e));
        PyList_SET_ITEM(parts.get(), i, t.release());
    }
    tv::Ref sep = tv::str(", ");
    tv::Ref body = tv::own(PyUnicode_Join(sep.get(), parts.get()));
    // A one-entry tuple keeps Python's trailing comma, e.g. "(1,)"; a list prints as "[0, 2]".
    if (is_tuple) {
        return tv::own(n == 1 ? PyUnicode_FromFormat("(%U,)", body.get()) : PyUnicode_FromFormat("(%U)", body.get()));
    }
    return tv::own(PyUnicode_FromFormat("[%U]", body.get()));
}

}  // namespace

// Calls the namespace's _axis_to_axeslist(axis, ndim); only an IndexError becomes TevanoError code
// -1 "Invalid axis specifications: ..." with the IndexError as context, and any other error leaves
// unchanged.
std::vector<int> axes_list(PyObject *axis, int ndim) {
    tv::Ref fn = tv::global(n__axis_to_axeslist);
    tv::Ref nd = tv::integer(ndim);
    PyObject *res = PyObject_CallFunctionObjArgs(fn.get(), axis, nd.get(), nullptr);
    if (res == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw tv::PyErrSet{};
        tv::Ref context = tv::pending_exception();
        tv::Ref text = axis_text(axis);
        tv::Ref msg = tv::own(PyUnicode_FromFormat("Invalid axis specifications: %U", text.get()));
        tv::Ref code = tv::integer(-1);
        tv::raise_tevano_error_code(code.get(), msg.get(), std::move(context));
    }
    tv::Ref list = tv::Ref::steal(res);
    // A tuple of the entries: converting one may run code that changes a list.
    tv::Ref seq = tv::own(PySequence_Tuple(list.get()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    // Each entry must be -1 (reduced) or a destination axis in 0..ndim-1; with ndim 2, [-1, 0]
    // passes, while [2, 0] or a list of three entries raises ValueError.
    if (n != ndim) tv::raise_value_error("the axes list does not match the operand's dimensions");
    std::vector<int> axes(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        long v = tv::as_long(PyTuple_GET_ITEM(seq.get(), i));
        if (v < -1 || v >= ndim) tv::raise_value_error("the axes list does not match the operand's dimensions");
        axes[static_cast<size_t>(i)] = static_cast<int>(v);
    }
    return axes;
}

// Keeps the extents of the axes that are not reduced, in src's order: src (3, 4) with axes [-1, 0]
// gives [4].
std::vector<npy_intp> reduced_dims(PyArrayObject *src, const std::vector<int> &axes) {
    // The axes come from Python code, which may have run a finaliser that reshaped src.
    if (axes.size() != static_cast<size_t>(PyArray_NDIM(src)))
        tv::raise_value_error("the axes list does not match the operand's dimensions");
    std::vector<npy_intp> kept;
    for (size_t d = 0; d < axes.size(); ++d)
        if (axes[d] != -1) kept.push_back(PyArray_DIM(src, static_cast<int>(d)));
    return kept;
}

// The same extents as a tuple of Python ints, here (4,).
tv::Ref reduced_shape(PyArrayObject *src, const std::vector<int> &axes) {
    std::vector<npy_intp> kept = reduced_dims(src, axes);
    tv::Ref shape = tv::own(PyTuple_New(static_cast<Py_ssize_t>(kept.size())));
    for (size_t k = 0; k < kept.size(); ++k)
        PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(k), tv::own(PyLong_FromSsize_t(kept[k])).release());
    return shape;
}

}  // namespace ndexpr
