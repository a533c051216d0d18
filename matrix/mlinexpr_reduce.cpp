// MLinExpr reductions and evaluation: sum, clear, getConstant, getValue, and the
// element-level _flatten and _normalize.
//
// The compact form is handled with whole-array operations (constant array, one merged
// sparse part); the full form element by element, by the core's methods or, in `sum`,
// by direct updates of the LinExpr fields.  The receiver's own form changes and workers
// (`_convert_to_full`, `_flatten`, `_clear_compact`, ...) are reached through method
// lookup, so that a subclass's versions take part.
#include "mlinexpr.h"

#include <vector>

namespace ndexpr {

namespace {

const char no_otypes[] = "cannot call `vectorize` on size 0 inputs unless `otypes` is set";

}  // namespace

// ---- sum ------------------------------------------------------------------------

tv::Ref mlinexpr_sum(PyObject *self, tv::Args &a) {
    PyObject *axis = a[0];
    tv::call_method(self, n__convert_to_full);
    tv::Ref learr_ref = as_array(learr_of(self).get());
    PyArrayObject *learr = arr(learr_ref);
    std::vector<int> axes = axes_list(axis, PyArray_NDIM(learr));
    tv::Ref shape = reduced_shape(learr, axes);
    tv::Ref ret = tv::call_method(mlinexpr_class(), n__zeros_full, {shape});
    tv::call_method(self, n__flatten);
    tv::Ref target_ref = as_array(learr_of(ret.get()).get());
    // List extensions only: the arrays are read where they are.
    InPlace walk;
    walk.reduce(learr, arr(target_ref), axes, [&](PyObject *x, PyObject *y) {
        tv::core::as_linexpr(x);
        append_terms(y, x);
    });
    return ret;
}

// ---- element methods over the full form -------------------------------------------

namespace {

// Calls `method` (one of the core's, which only allocate) on every element of the
// receiver's array, through an iterator with the given flags.  Elements must be LinExpr
// objects; None passes the type test and then fails at the call.
void call_on_elements(PyObject *self, npy_uint32 flags, const tv::Name &method) {
    tv::Ref learr = as_array(learr_of(self).get());
    InPlace walk;
    PyArrayObject *ops[1] = {arr(learr)};
    npy_uint32 op_flags[1] = {NPY_ITER_READWRITE};
    Iter it(1, ops, flags, op_flags, nullptr);
    if (NpyIter_GetIterSize(it.get()) != 0) require_object_dtype(it.operand(0));
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *p = data[0];
        for (npy_intp i = 0; i < count; ++i, p += strides[0]) {
            PyObject *elem = walk.item(p);
            tv::core::as_linexpr_or_none(elem);
            tv::call_method(elem, method);
        }
    });
}

}  // namespace

void flatten(PyObject *self) {
    if (is_compact(self)) return;
    call_on_elements(self, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, n__flatten);
}

tv::Ref mlinexpr_flatten(PyObject *self, tv::Args &) {
    flatten(self);
    return tv::none();
}

tv::Ref mlinexpr_normalize(PyObject *self, tv::Args &) {
    if (is_compact(self)) return tv::none();
    call_on_elements(self, NPY_ITER_BUFFERED | NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, n__normalize);
    return tv::none();
}

// ---- clear ------------------------------------------------------------------------

namespace {

void clear_compact_impl(PyObject *self) {
    tv::Ref parts = tv::own(PyList_New(0));
    tv::set_instance_field(self, n__matmulparts, parts.get());
    tv::Ref zero = tv::real(0.0);
    tv::call_method(const_of(self).get(), n_fill, {zero});
}

void clear_full_impl(PyObject *self) { call_on_elements(self, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, n_clear); }

}  // namespace

tv::Ref mlinexpr_clear_compact(PyObject *self, tv::Args &) {
    clear_compact_impl(self);
    return tv::none();
}

tv::Ref mlinexpr_clear_full(PyObject *self, tv::Args &) {
    clear_full_impl(self);
    return tv::none();
}

// ---- read-outs --------------------------------------------------------------------

tv::Ref mlinexpr_getConstant(PyObject *self, tv::Args &) {
    if (is_compact(self)) return tv::call_method(const_of(self).get(), n_copy);
    tv::Ref learr_ref = as_array(learr_of(self).get());
    PyArrayObject *learr = arr(learr_ref);
    if (PyArray_SIZE(learr) == 0) tv::raise_value_error(no_otypes);
    require_object_dtype(learr);
    // The result's dtype is that of the first element's constant (a float: float64).
    tv::Ref first = tv::call_method(Snapshot::first(learr).get(), n_getConstant);
    tv::Ref first_array = tv::own(PyArray_FROM_O(first.get()));
    if (PyArray_TYPE(arr(first_array)) == NPY_FLOAT64) return float_results(learr, n_getConstant, std::move(first));
    // Another result type: collect the objects, then convert as numpy would.  Taken out
    // first, with the shape they fill: getConstant of an element of another kind may be
    // Python code.
    Snapshot elems = Snapshot::of(learr);
    tv::Ref objs = new_object_array(elems.shape().get());
    char *p = static_cast<char *>(PyArray_DATA(arr(objs)));
    bool use_first = true;
    for (tv::Ref &elem : elems.take()) {
        tv::Ref r = use_first ? std::move(first) : tv::call_method(elem.get(), n_getConstant);
        use_first = false;
        slot_put(p, r.release());
        p += sizeof(PyObject *);
    }
    PyArray_Descr *d = PyArray_DESCR(arr(first_array));
    Py_INCREF(d);
    return tv::own(PyArray_FromAny(objs.get(), d, 0, 0, NPY_ARRAY_FORCECAST, nullptr));
}

tv::Ref mlinexpr_getValue(PyObject *self, tv::Args &) {
    if (!is_compact(self)) {
        tv::Ref learr_ref = as_array(learr_of(self).get());
        PyArrayObject *learr = arr(learr_ref);
        if (PyArray_SIZE(learr) != 0) require_object_dtype(learr);
        return float_results(learr, n_getValue, tv::Ref());
    }
    tv::Ref ret = tv::call_method(const_of(self).get(), n_copy);
    tv::Ref parts = parts_of(self);
    Py_ssize_t nparts = tv::length(parts.get());
    if (nparts == 0) return ret;
    tv::call_method(self, n__concat_matmulparts);
    parts = parts_of(self);
    tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
    tv::Ref A, x;
    unpack_pair(part.get(), A, x);

    // The part is taken, and checked before anything reads through its index arrays.
    tv::Ref ret_arr = as_array(ret.get());
    Py_ssize_t rows = PyArray_SIZE(arr(ret_arr));
    TakenPart taken = take_part(A.get(), x.get(), rows);
    PyArrayObject *vararr = taken.variables();
    Py_ssize_t cols = taken.cols;
    require_one_model(x.get(), vararr);
    // The solution values are read first: reading them may run code (a property of a
    // handle subclass) that changes the part's arrays in place, which are checked and
    // located only afterwards.
    tv::Ref values = tv::getattr(x.get(), n_X);
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    tv::Ref xv = tv::own(PyArray_FromAny(values.get(), f64, 0, 0, NPY_ARRAY_CARRAY_RO, nullptr));
    if (PyArray_SIZE(arr(xv)) != cols) tv::raise_value_error("dimension mismatch");

    // The merged part is a CSR matrix; a part of another format (set by hand) is read
    // through its CSR conversion, of the part as checked.  The product's array is made
    // first: an allocation may run a finaliser, and the loop reads the index arrays and
    // the values where they are, located after the last one.
    UserSparse held = taken.A.csr_arrays();
    tv::Ref product = tv::own(PyArray_SimpleNew(PyArray_NDIM(arr(ret_arr)), PyArray_DIMS(arr(ret_arr)), NPY_FLOAT64));
    Compressed c = held.compressed_view(rows, cols);
    if (PyArray_SIZE(arr(xv)) != cols || !PyArray_IS_C_CONTIGUOUS(arr(xv)) || PyArray_TYPE(arr(xv)) != NPY_FLOAT64)
        tv::raise_value_error("dimension mismatch");
    const double *X = static_cast<const double *>(PyArray_DATA(arr(xv)));

    // The sparse product, summed in stored order, into a new array of ret's shape.
    double *out = static_cast<double *>(PyArray_DATA(arr(product)));
    for (npy_intp k = 0; k < rows; ++k) {
        double s = 0.0;
        for (int64_t p = c.indptr.at(k); p < c.indptr.at(k + 1); ++p)
            s += c.data[p] * X[c.indices.at(static_cast<npy_intp>(p))];
        out[k] = s;
    }
    tv::Ref summed = tv::own(PyNumber_InPlaceAdd(ret.get(), product.get()));
    return ret;
}

}  // namespace ndexpr
