// MLinExpr: the linear matrix expression.  This file holds the class's member table,
// the shared helpers of its source files and the two forms with their conversions
// (constructor, shape properties, all-zero expressions, merging of the compact parts,
// conversion to the full form).  Constructors from variables and products live in
// mlinexpr_build.cpp, element access in mlinexpr_access.cpp, reductions and
// evaluation in mlinexpr_reduce.cpp, copies and the text form in mlinexpr_copy.cpp,
// the full-form in-place sums in mlinexpr_iadd.cpp.
#include "mlinexpr.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace ndexpr {
// =====================================================================================
// Shared helpers
// =====================================================================================

tv::Ref parts_of(PyObject *self) { return tv::instance_field(self, n__matmulparts); }
// Reads the constant array of the compact form. is_compact asserts it is None in the full form, so
// callers in the full form must not rely on it.
tv::Ref const_of(PyObject *self) { return tv::instance_field(self, n__const); }
// Reads the full form's array of LinExpr elements. It is None while the expression is compact.
tv::Ref learr_of(PyObject *self) { return tv::instance_field(self, n__learr); }

// Switches self to the full form. The array is set and both compact fields become None, so exactly
// one form's fields are set, as is_compact asserts. The array is stored as given, so the caller
// must pass an array made for this expression.
void store_full(PyObject *self, PyObject *learr) {
    tv::set_instance_field(self, n__learr, learr);
    tv::set_instance_field(self, n__matmulparts, Py_None);
    tv::set_instance_field(self, n__const, Py_None);
}

// Object arrays pass. Any other dtype raises TypeError, naming the array's scalar type and the
// LinExpr type, because only an object array can hold LinExpr elements.
void require_object_dtype(PyArrayObject *a) {
    if (PyArray_TYPE(a) == NPY_OBJECT) return;
    PyTypeObject *scalar = PyArray_DESCR(a)->typeobj;
    tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", scalar->tp_name,
                     reinterpret_cast<PyTypeObject *>(tv::core::linexpr_type.get())->tp_name);
}

namespace {

// A part's variable array must be one-dimensional and of object dtype, since its entries are
// looked up one by one as variables.
void check_variable_vector(PyArrayObject *vararr) {
    if (PyArray_NDIM(vararr) != 1)
        tv::raise_value_error("the variable vector of a matmul part must be one-dimensional");
    require_object_dtype(vararr);
}

}  // namespace

// Checks the part against an expression of size elements. The row count must equal that size and
// the column count must equal the variable count. Example: an expression of shape (2, 3) has size
// 6, so a part with 4 variables must be 6 x 4. to_full calls this again after Python code has run,
// because that code may have changed the arrays.
void TakenPart::check(Py_ssize_t size) const {
    check_variable_vector(variables());
    if (rows != size) tv::raise_value_error("the matmul part's row count differs from the expression's size");
    if (cols != PyArray_DIM(variables(), 0))
        tv::raise_value_error("the matmul part's column count differs from its variable count");
}

// Turns x's variable array into an ndarray and checks it. The matrix is taken through
// CheckedSparse::of_part in CSR format. Its shape must have exactly two entries, which become rows
// and cols before the final check against size.
TakenPart take_part(PyObject *A, PyObject *x, Py_ssize_t size) {
    tv::Ref vararr = as_array(tv::getattr(x, n__vararr).get());
    check_variable_vector(arr(vararr));
    TakenPart part{CheckedSparse::of_part(A, SparseFormat::csr), std::move(vararr)};
    const std::vector<npy_intp> &shape = part.A.shape();
    if (shape.size() != 2) tv::raise_value_error("the matmul part's matrix must have two dimensions");
    part.rows = shape[0];
    part.cols = shape[1];
    part.check(size);
    return part;
}

// Reads the CSR matrix's stored values through a raw pointer. The guard first requires a
// C-contiguous, native-order float64 ndarray, so that the pointer read is valid. Only stored
// entries are seen; implicit zeros are not. The scan stops at the first NaN or infinity, and a
// matrix with no stored entries counts as finite.
bool finite_values(const ScipySparse &csr) {
    tv::Ref data = tv::getattr(csr.get(), n_data);
    numpy_api();
    if (!PyArray_Check(data.get()) || PyArray_TYPE(arr(data)) != NPY_FLOAT64 || !PyArray_ISCARRAY_RO(arr(data)) ||
        !PyArray_ISNOTSWAPPED(arr(data)))
        tv::raise(PyExc_SystemError, "a part's CSR matrix does not hold float64 values");
    const double *values = static_cast<const double *>(PyArray_DATA(arr(data)));
    npy_intp stored = PyArray_SIZE(arr(data));
    bool finite = true;
    for (npy_intp k = 0; k < stored && finite; ++k) finite = std::isfinite(values[k]);
    return finite;
}

// =====================================================================================
// Forms
// =====================================================================================

tv::Ref mlinexpr_init(PyObject *self, tv::Args &a) {
    // Two exclusive ways in. wraponly wraps an existing LinExpr array as the full form. Otherwise
    // matmulparts, an iterable of (matrix, variable) pairs, and the constant array b make the
    // compact form, whose value is b plus the sum of each matrix times its variables.
    PyObject *wraponly = a[0], *matmulparts = a[1], *b = a[2];
    if (wraponly != Py_None) {
        // The checks under assertions only verify and never change self. With assertions off, the
        // arguments are stored unchecked.
        if (tv::assertions_enabled()) {
            tv::bare_assert(matmulparts == Py_None);
            tv::bare_assert(b == Py_None);
            numpy_api();
            tv::bare_assert(PyArray_Check(wraponly));
        }
        store_full(self, wraponly);
        return tv::none();
    }
    if (tv::assertions_enabled()) {
        tv::bare_assert(matmulparts != Py_None);
        tv::bare_assert(b != Py_None);
        numpy_api();
        tv::bare_assert(PyArray_Check(b));
        // An empty constant array is allowed only together with an empty parts list.
        bool has_elements = PyArray_SIZE(reinterpret_cast<PyArrayObject *>(b)) > 0;
        tv::bare_assert(has_elements || tv::check_status(PyObject_Not(matmulparts)) != 0);
    }
    // Each pair and its matrix's shape are unpacked on every call. The dtype and shape comparisons
    // run only under assertions.
    tv::Ref iter = tv::own(PyObject_GetIter(matmulparts));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref part = tv::Ref::steal(raw);
        tv::Ref A, x;
        unpack_pair(part.get(), A, x);
        if (tv::assertions_enabled()) {
            tv::bare_assert(is_scipy_matrix(A.get(), SparseFormat::csr));
            tv::Ref data = tv::getattr(A.get(), n_data);
            tv::Ref dtype = tv::getattr(data.get(), n_dtype);
            tv::Ref f64 = float64_descr();
            tv::bare_assert(tv::check_status(PyObject_RichCompareBool(dtype.get(), f64.get(), Py_EQ)) != 0);
            for (const tv::Name *field : {&n_indptr, &n_indices}) {
                tv::Ref ix = tv::getattr(A.get(), *field);
                tv::Ref ixtype = tv::getattr(ix.get(), n_dtype);
                tv::bare_assert(tv::truthy(tv::call(np_issubdtype.get(), {ixtype, np_integer.get()}).get()));
            }
        }
        tv::Ref shape = tv::getattr(A.get(), n_shape);
        tv::Ref rows, columns;
        unpack_pair(shape.get(), rows, columns);
        if (tv::assertions_enabled()) {
            tv::bare_assert(is_mvar(x.get()));
            tv::Ref xshape = tv::getattr(x.get(), n_shape);
            tv::Ref expected = tv::tuple({columns});
            // x's shape must be (columns,): one variable per column of the part's matrix.
            tv::bare_assert(tv::check_status(PyObject_RichCompareBool(xshape.get(), expected.get(), Py_EQ)) != 0);
        }
    }
    // PyIter_Next returns null both at the end and on an error, so a pending error is checked here
    // before self is changed.
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    // learr is set to None so that the three fields satisfy the compact-form rule of is_compact.
    tv::set_instance_field(self, n__learr, Py_None);
    tv::set_instance_field(self, n__matmulparts, matmulparts);
    tv::set_instance_field(self, n__const, b);
    return tv::none();
}

// The form is decided by _matmulparts alone. Under assertions the other two fields must agree: the
// compact form has a constant and no element array, and the full form the reverse.
bool is_compact(PyObject *self) {
    tv::Ref parts = parts_of(self);
    bool compact = parts.get() != Py_None;
    if (tv::assertions_enabled()) {
        if (compact) {
            tv::bare_assert(const_of(self).get() != Py_None);
            tv::bare_assert(learr_of(self).get() == Py_None);
        } else {
            tv::bare_assert(const_of(self).get() == Py_None);
            tv::bare_assert(learr_of(self).get() != Py_None);
        }
    }
    return compact;
}

// Both conditions must hold. The expression must be compact, and the MLinExpr class's keep_compact
// flag must allow keeping that form. Otherwise callers take the full-form path.
bool compact_path(PyObject *self) { return is_compact(self) && keep_compact_of(mlinexpr_class().get()); }

// Returns true when the caller may stay compact. Otherwise it calls _convert_to_full through
// Python, so a subclass override runs, and it returns false so the caller uses its full-form code
// on the converted self.
bool compact_or_full(PyObject *self) {
    if (compact_path(self)) return true;
    tv::call_method(self, n__convert_to_full);
    return false;
}

// Builds an MNLExpr of self through the MNLExpr class's _from_mlinexpr.
tv::Ref nonlinear(PyObject *self) { return tv::call_method(mnlexpr_class(), n__from_mlinexpr, {self}); }

// Merges all parts into one. The matrices are stacked side by side and the variable vectors
// concatenated, because A1 x1 + A2 x2 equals [A1 A2] times [x1; x2]. Example: parts of 6 x 2 and 6
// x 3 become one 6 x 5 part over 5 variables. With fewer than two parts, or when
// join_one_row_parts has merged them, nothing more is done.
void concat_parts(PyObject *self) {
    tv::Ref parts = parts_of(self);
    Py_ssize_t n = tv::length(parts.get());
    if (n < 2 || join_one_row_parts(self)) return;
    // Every part is taken before any is checked: a take runs Python code, which may
    // change the arrays of the parts taken before it.
    std::vector<CheckedSparse> taken;
    tv::Ref x_parts = tv::own(PyList_New(0));
    tv::Ref iter = tv::own(PyObject_GetIter(parts.get()));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref part = tv::Ref::steal(raw);
        tv::Ref A, x;
        unpack_pair(part.get(), A, x);
        taken.push_back(CheckedSparse::of_part(A.get(), SparseFormat::csr));
        tv::Ref vars = tv::getattr(x.get(), n__vararr);
        tv::check_status(PyList_Append(x_parts.get(), vars.get()));
    }
    // The loop also ends on an iteration error, which is raised here before any matrix is built.
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    std::vector<ScipySparse> blocks;
    {
        tv::CollectorPause pause;
        for (CheckedSparse &A : taken) blocks.push_back(A.matrix());
    }
    // Stacking in CSR format keeps the merged part in the format that to_full's row walk reads
    // through indptr.
    ScipySparse a_all = hstack(blocks, "csr");
    tv::Ref joined = tv::call(np_concatenate.get(), {x_parts});
    tv::Ref x_all = tv::call(mvar_class(), {joined});
    tv::Ref pair = tv::tuple({a_all.get(), x_all});
    tv::Ref merged = tv::list({pair});
    // The list becomes a single (matrix, MVar) pair. The constant is left as it is, so the
    // expression's value does not change.
    tv::set_instance_field(self, n__matmulparts, merged.get());
}

// Python entry to concat_parts; self is merged in place.
tv::Ref mlinexpr_concat_matmulparts(PyObject *self, tv::Args &) {
    concat_parts(self);
    return tv::none();
}

namespace {

// The single part of a merged, non-empty compact expression.
void first_part(PyObject *self, tv::Ref &A, tv::Ref &x) {
    tv::Ref parts = parts_of(self);
    tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
    unpack_pair(part.get(), A, x);
}

}  // namespace

// The number of parts is read from the compact-form list, so this needs self to be compact.
Py_ssize_t part_count(PyObject *self) { return tv::length(parts_of(self).get()); }

// Returns the compact expression as (A, x, b). With parts present they are merged first, so the
// one pair returned stands for all of them. Without parts, A and x are None and only b carries the
// value.
tv::Ref mlinexpr_extract_Axb(PyObject *self, tv::Args &) {
    if (tv::assertions_enabled()) tv::bare_assert(is_compact(self));
    tv::Ref A = tv::none(), x = tv::none();
    if (part_count(self) > 0) {
        concat_parts(self);
        first_part(self, A, x);
    }
    tv::Ref b = const_of(self);
    return tv::tuple({A, x, b});
}

namespace {

// An exact, empty list whose only reference is the element's own. Appending to it in place cannot
// be seen by any other holder, so the append path is safe to choose.
bool fresh_list(PyObject *list) noexcept {
    return PyList_CheckExact(list) && PyList_GET_SIZE(list) == 0 && Py_REFCNT(list) == 1;
}

// The terms of stored entries [p0, p1) of a part's row, with the part's variables, put
// into an element of the full form; both return whether a variable is of a collected
// type (a variable array may hold objects of any kind: such a variable makes the
// element tracked, the collector rule of exprlayout.h).
//
// append_row: into the element's own lists, which fresh_list says are new: the same as
// storing new lists, and spares two allocations per element.
bool append_row(TVLinExprObject *le, const Compressed &c, const InPlace::Matrix &vars, npy_intp p0, npy_intp p1) {
    bool collected = false;
    for (npy_intp q = p0; q < p1; ++q) {
        tv::Ref coef = tv::own(PyFloat_FromDouble(c.data[q]));
        tv::check_status(PyList_Append(le->coef_list, coef.get()));
        // The stored column index of entry q picks the variable, so the term is data[q] times that
        // variable.
        PyObject *v = vars.at(0, static_cast<npy_intp>(c.indices.at(q)));
        // Once one variable is found to be collectable, the test is skipped for the rest of the
        // row.
        collected = collected || TVExpr_MayBeCollected(v);
        tv::check_status(PyList_Append(le->var_list, v));
    }
    return collected;
}

// replace_row: into new lists that replace the element's; the lists replaced may hold
// anything, so they are released once the walk is over.
bool replace_row(InPlace &walk, TVLinExprObject *le, const Compressed &c, const InPlace::Matrix &vars, npy_intp p0,
                 npy_intp p1) {
    bool collected = false;
    // Both lists are made with p1 - p0 slots and filled by PyList_SET_ITEM, which takes over a
    // reference. The coefficient is released to it, and the variable gets its own Py_INCREF first.
    tv::Ref coefs = tv::own(PyList_New(p1 - p0));
    tv::Ref vs = tv::own(PyList_New(p1 - p0));
    for (npy_intp q = p0; q < p1; ++q) {
        PyList_SET_ITEM(coefs.get(), q - p0, tv::own(PyFloat_FromDouble(c.data[q])).release());
        PyObject *v = vars.at(0, static_cast<npy_intp>(c.indices.at(q)));
        collected = collected || TVExpr_MayBeCollected(v);
        Py_INCREF(v);
        PyList_SET_ITEM(vs.get(), q - p0, v);
    }
    // The element points at the new lists before the old ones are handed to the walk. At no time
    // does it hold a list that has already been released.
    PyObject *old_coefs = le->coef_list, *old_vars = le->var_list;
    le->coef_list = coefs.release();
    le->var_list = vs.release();
    walk.release_later(tv::Ref::steal(old_coefs));
    walk.release_later(tv::Ref::steal(old_vars));
    return collected;
}

}  // namespace

// Builds a new full expression of self's shape. The constant is added elementwise to all-zero
// LinExprs, then the parts are merged into one and each element k gets the terms of row k of the
// merged matrix. Example: shape (2, 2) with a 4 x 3 part gives element (1, 0) the flat index k =
// 2, so it gets the stored entries of row 2. self stays compact, except that its parts are merged.
tv::Ref to_full(PyObject *self) {
    tv::Ref shape = ndexpr::shape(mlinexpr_forms, self);
    tv::Ref ret = tv::call_method(mlinexpr_class(), n__zeros_full, {shape});
    tv::Ref constant = const_of(self);
    tv::Ref added = iadd_full(ret.get(), constant.get());
    // NotImplemented from iadd_full means the constant's type cannot be added. It is turned into
    // the same TypeError that Python gives for an unsupported +=.
    if (added.get() == Py_NotImplemented)
        tv::raise_format(PyExc_TypeError, "unsupported operand type(s) for +=: '%.200s' and '%.200s'",
                         Py_TYPE(ret.get())->tp_name, Py_TYPE(constant.get())->tp_name);
    // With no parts, the constant alone is the value.
    if (part_count(self) == 0) return ret;
    concat_parts(self);
    tv::Ref A, x;
    first_part(self, A, x);

    // Everything the loop dereferences is checked first.
    tv::Ref learr_ref = as_array(learr_of(ret.get()).get());
    PyArrayObject *learr = arr(learr_ref);
    require_object_dtype(learr);
    // One matrix row per element of the new array, so the row count must equal its size.
    Py_ssize_t rows = PyArray_SIZE(learr);
    TakenPart part = take_part(A.get(), x.get(), rows);
    // The merged part is a CSR matrix; a part of another kind (set by hand) is read
    // through its CSR form, which scipy makes of the part as checked.
    UserSparse held = part.A.csr_arrays();

    // The loop allocates the terms' lists and numbers between its reads of the arrays
    // (the variables, the part's, the new elements'), and runs no other code.  The
    // Python code above (scipy's conversion and properties, the part's take) may have
    // changed the expression's arrays: they are checked again here, where the reads
    // begin, and the part is viewed (and checked) only inside the scope.
    InPlace walk;
    // A view over the CSR arrays for rows x cols. The element loop reads indptr, indices and data
    // through it.
    Compressed c = held.compressed_view(rows, part.cols);
    part.check(PyArray_SIZE(learr));
    InPlace::Matrix vars = walk.matrix(part.variables(), true);
    Iter it(new_c_order_iter(learr));
    npy_intp k = 0;
    // The iterator may deliver the array in several chunks. k runs across all of them, so it stays
    // the flat C-order index of the element and so the matching matrix row.
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *p = data[0];
        for (npy_intp n = 0; n < count; ++n, p += strides[0], ++k) {
            PyObject *elem = walk.item(p);
            TVLinExprObject *le = tv::core::as_linexpr(elem);
            // Row k's stored entries are the half-open range indptr[k] to indptr[k + 1]. An empty
            // range leaves the element with only its constant.
            npy_intp p0 = static_cast<npy_intp>(c.indptr.at(k)), p1 = static_cast<npy_intp>(c.indptr.at(k + 1));
            // New, unshared lists are filled in place. Otherwise the element gets new lists, and
            // the old ones are released after the walk.
            bool collected = fresh_list(le->coef_list) && fresh_list(le->var_list)
                                 ? append_row(le, c, vars, p0, p1)
                                 : replace_row(walk, le, c, vars, p0, p1);
            // An element that holds a collectable variable is tracked, following the collector
            // rule of exprlayout.h.
            if (collected) TVLinExpr_Track(elem);
        }
    });
    return ret;
}

// Python entry. It returns a new full expression and leaves self in its form.
tv::Ref mlinexpr_to_full(PyObject *self, tv::Args &) { return to_full(self); }

// Converts self in place. A full expression is left as it is. A compact one takes over the element
// array of a to_full result, and its compact fields become None.
void convert_to_full(PyObject *self) {
    if (!is_compact(self)) return;
    tv::Ref full = to_full(self);
    tv::Ref learr = tv::getattr(full.get(), n__learr);
    store_full(self, learr.get());
}

tv::Ref mlinexpr_convert_to_full(PyObject *self, tv::Args &) {
    convert_to_full(self);
    return tv::none();
}

// Reads the size of the constant array, which is set only in the compact form.
tv::Ref mlinexpr_leading_adim(PyObject *self) { return tv::getattr(const_of(self).get(), n_size); }

namespace {

// numpy's item returns the single element, raising ValueError for any size other than 1. The
// LinExpr is then copied so that changes to it do not reach the array.
tv::Ref item_of_full(PyObject *full) {
    tv::Ref learr = tv::getattr(full, n__learr);
    tv::Ref elem = tv::call_method(learr.get(), n_item);
    return tv::call_method(elem.get(), n_copy);
}

}  // namespace

// A compact expression is first turned into a new full expression, whose item is returned. self
// stays compact.
tv::Ref mlinexpr_item(PyObject *self, tv::Args &) {
    if (is_compact(self)) {
        tv::Ref full = to_full(self);
        return tv::call_method(full.get(), n_item);
    }
    return item_of_full(self);
}

// =====================================================================================
// What MLinExpr shares with MQuadExpr
// =====================================================================================

namespace {

// Accepts only a first count of 0 or 1. The second argument is ignored.
bool at_most_one_longer(Py_ssize_t longer, Py_ssize_t) { return longer < 2; }

// An all-zero compact expression has no parts and a zero constant of the given shape. Example:
// shape 3 gives b = [0., 0., 0.] with an empty parts list.
tv::Ref compact_zeros(PyObject *cls, PyObject *shape) {
    tv::Ref parts = tv::own(PyList_New(0));
    tv::Ref b = tv::call(np_zeros.get(), {shape});
    return tv::call_kw(cls, {}, {{n_matmulparts, parts}, {n_b, b}});
}

// Wraps the cell array through the constructor's wraponly argument. The third argument is ignored.
tv::Ref full_over(PyObject *cls, PyObject *cells, PyObject *) { return tv::call(cls, {cells}); }

// The array whose shape is the expression's: the constant in the compact form, the element array
// in the full form.
tv::Ref dims_holder(PyObject *self) { return is_compact(self) ? const_of(self) : learr_of(self); }

// Under assertions, a compact constant must be a plain ndarray, not an np.matrix. np.matrix always
// keeps two dimensions, which would differ from the expression's shape.
void check_shape(PyObject *self, PyObject *) {
    if (tv::assertions_enabled() && is_compact(self))
        tv::bare_assert(!tv::isinstance(const_of(self).get(), np_matrix.get()));
}

// Whether a copy stays compact follows the keep_compact flag as read from self.
bool copy_stays_compact(PyObject *self) { return keep_compact_of(self); }
// Both clears go through Python method calls, so subclass overrides are used.
void clear_compact(PyObject *self) { tv::call_method(self, n__clear_compact); }
void clear_full(PyObject *self) { tv::call_method(self, n__clear_full); }

}  // namespace

// The table through which the shared form_* templates in the member table reach MLinExpr's own
// functions. clear_first is left null.
const FormTraits mlinexpr_forms = {
    /* .extent_test = */ Py_GT,
    /* .tests_as_all = */ false,
    /* .accepts = */ at_most_one_longer,
    /* .compact_zeros = */ compact_zeros,
    /* .cell_type = */ tv::core::linexpr_type,
    /* .full_over = */ full_over,
    /* .is_compact = */ is_compact,
    /* .dims_holder = */ dims_holder,
    /* .check_shape = */ check_shape,
    /* .copy_stays_compact = */ copy_stays_compact,
    /* .clear_first = */ nullptr,
    /* .clear_compact = */ clear_compact,
    /* .clear_full = */ clear_full,
};

}  // namespace ndexpr

// =====================================================================================
// Member table
// =====================================================================================

namespace ndexpr {

namespace {
// The class docstring, passed as the first field of mlinexpr_table.
const char doc_class[] =
    "Tevano matrix linear expression object.  An MLinExpr is an array of any number\n"
    "of dimensions whose every element is a linear expression (a LinExpr) in the\n"
    "model's variables.  It acts like a numpy ndarray of linear expressions: it has a\n"
    "shape, can be indexed and sliced, and takes part in arithmetic with numpy's\n"
    "broadcasting rules.  You usually get one as the result of arithmetic on matrix\n"
    "variables (MVar objects), for example A @ x + b with a numeric matrix A and a\n"
    "vector b, or from MLinExpr.zeros().";

const char doc_zeros[] =
    "ROUTINE:\n"
    "  zeros(shape)\n"
    "\n"
    "PURPOSE:\n"
    "  Construct an all-zero MLinExpr object of given shape.\n"
    "\n"
    "ARGUMENTS:\n"
    "  shape: An int, or tuple of int, giving the shape of the expression.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MLinExpr object, filled with zeros.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = MLinExpr.zeros(3)\n"
    "  expr += x  # x an MVar of shape (3,) made by model.addMVar(3)\n";

// The size-1 rule holds for both forms, because either way item ends in numpy's item on a full
// element array.
const char doc_item[] =
    "ROUTINE:\n"
    "  item()\n"
    "\n"
    "PURPOSE:\n"
    "  Return a copy of the sole element of this matrix linear expression as a\n"
    "  LinExpr object.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  le = (2.0 * x)[0].item()\n"
    "\n"
    "NOTES:\n"
    "  The expression must have exactly one element (size 1); for any other size\n"
    "  a ValueError is raised.\n";

const char doc_clear[] =
    "ROUTINE:\n"
    "  clear()\n"
    "\n"
    "PURPOSE:\n"
    "  Reset this expression to all-zero.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  expr.clear()\n";

const char doc_get_constant[] =
    "ROUTINE:\n"
    "  getConstant()\n"
    "\n"
    "PURPOSE:\n"
    "  Return the constant term from this matrix linear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A numpy ndarray of float64 values with the shape of the expression.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  constants = expr.getConstant()  # equal to b\n";

const char doc_copy[] =
    "ROUTINE:\n"
    "  copy()\n"
    "\n"
    "PURPOSE:\n"
    "  Return a copy of this matrix linear expression.  Later changes to either\n"
    "  expression leave the other one unchanged.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr2 = expr.copy()\n";

const char doc_sum[] =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this matrix linear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (optional): The axis to sum over, an int; None (the default) sums over\n"
    "  all axes.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MLinExpr object holding the sums.  sum() without an axis gives a 0-d\n"
    "  result.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  (2.0 * x).sum(axis=0)  # shape (2,)\n"
    "  (2.0 * x).sum()        # shape ()\n";

const char doc_get_value[] =
    "ROUTINE:\n"
    "  getValue()\n"
    "\n"
    "PURPOSE:\n"
    "  Compute the value of this expression, using the current solution.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A numpy ndarray of float64 values with the shape of the expression.\n"
    "\n"
    "EXAMPLE:\n"
    "  model.optimize()\n"
    "  values = (A @ x + b).getValue()\n";

// Each entry binds a C++ function to a Python name, with the signature text shown by
// introspection. The form_* entries are the shared templates instantiated with mlinexpr_forms.
const tv::Member members[] = {
    tv::method<mlinexpr_init>("__init__($self, wraponly=None, matmulparts=None, b=None)"),
    tv::property<form_is_compact<mlinexpr_forms>>("_is_compact"),
    tv::staticmethod<form_allows_compact<mlinexpr_forms>>("_allows_compact(shape)"),
    tv::classmethod<form_zeros<mlinexpr_forms>>("zeros($cls, shape)", doc_zeros),
    tv::classmethod<form_zeros_full<mlinexpr_forms>>("_zeros_full($cls, shape)"),
    tv::method<mlinexpr_concat_matmulparts>("_concat_matmulparts($self)"),
    tv::method<mlinexpr_extract_Axb>("_extract_Axb($self)"),
    tv::method<mlinexpr_convert_to_full>("_convert_to_full($self)"),
    tv::method<mlinexpr_to_full>("_to_full($self)"),
    tv::classmethod<mlinexpr_from_compact_affine_expr>(
        "_from_compact_affine_expr($cls, x_left=None, A=None, x_right=None, b=None)"),
    tv::method<mlinexpr_add_matmul_part>("_add_matmul_part($self, A, x)"),
    tv::classmethod<mlinexpr_from_matmul_right>("_from_matmul_right($cls, A, x)"),
    tv::classmethod<mlinexpr_from_matmul_left>("_from_matmul_left($cls, x, A)"),
    tv::classmethod<mlinexpr_from_matmul_right_ndarray>("_from_matmul_right_ndarray($cls, A, x)"),
    tv::classmethod<mlinexpr_from_matmul_right_spmatrix>("_from_matmul_right_spmatrix($cls, A, x)"),
    tv::classmethod<mlinexpr_from_matmul_left_ndarray>("_from_matmul_left_ndarray($cls, x, A)"),
    tv::classmethod<mlinexpr_from_matmul_left_spmatrix>("_from_matmul_left_spmatrix($cls, x, A)"),
    tv::classmethod<mlinexpr_from_mvar>("_from_mvar($cls, fromobj, force_full=False)"),
    tv::classmethod<mlinexpr_from_mvar_compact>("_from_mvar_compact($cls, x)"),
    tv::classmethod<mlinexpr_from_mvar_full>("_from_mvar_full($cls, fromobj)"),
    tv::classmethod<mlinexpr_from_var>("_from_var($cls, fromobj)"),
    tv::classmethod<mlinexpr_from_linexpr>("_from_linexpr($cls, fromobj)"),
    tv::classmethod<mlinexpr_from_linexprs>("_from_linexprs($cls, les)"),
    tv::method<mlinexpr_repr>("__repr__($self)"),
    tv::property<form_ndim<mlinexpr_forms>>("ndim", form_doc_ndim),
    tv::property<form_shape<mlinexpr_forms>>("shape", form_doc_shape),
    tv::property<form_size<mlinexpr_forms>>("size", form_doc_size),
    tv::property<mlinexpr_leading_adim>("_leading_adim"),
    tv::method<mlinexpr_item>("item($self)", doc_item),
    tv::method<mlinexpr_getitem>("__getitem__($self, obj)"),
    tv::method<mlinexpr_setitem>("__setitem__($self, obj, value)"),
    tv::method<mlinexpr_setitem_linexpr>("_setitem_linexpr($self, obj, value)"),
    tv::method<mlinexpr_setitem_mlinexpr>("_setitem_mlinexpr($self, obj, value)"),
    tv::method<mlinexpr_setitem_iaddable>("_setitem_iaddable($self, obj, value)"),
    tv::method<mlinexpr_add>("__add__($self, other)"),
    tv::method<mlinexpr_add_compact_mlinexpr>("_add_compact_mlinexpr($self, other)"),
    tv::method<mlinexpr_add_compact_mlinexpr_compact>("_add_compact_mlinexpr_compact($self, other)"),
    tv::method<mlinexpr_add_full_mlinexpr>("_add_full_mlinexpr($self, other)"),
    tv::method<mlinexpr_add_full_ndarray>("_add_full_ndarray($self, other)"),
    tv::method<mlinexpr_radd>("__radd__($self, other)"),
    tv::method<mlinexpr_iadd>("__iadd__($self, other)"),
    tv::method<mlinexpr_iadd_compact_mlinexpr_compact>("_iadd_compact_mlinexpr_compact($self, other)"),
    tv::method<mlinexpr_iadd_compact_var>("_iadd_compact_var($self, other)"),
    tv::method<mlinexpr_iadd_compact_linexpr>("_iadd_compact_linexpr($self, other)"),
    tv::method<mlinexpr_iadd_compact_mlinexpr>("_iadd_compact_mlinexpr($self, other)"),
    tv::method<mlinexpr_iadd_full_scalar>("_iadd_full_scalar($self, other)"),
    tv::method<mlinexpr_iadd_full_ndarray>("_iadd_full_ndarray($self, other)"),
    tv::method<mlinexpr_iadd_full_mlinexpr>("_iadd_full_mlinexpr($self, other)"),
    tv::method<mlinexpr_sub>("__sub__($self, other)"),
    tv::method<mlinexpr_rsub>("__rsub__($self, other)"),
    tv::method<form_isub<mlinexpr_forms>>("__isub__($self, other)"),
    tv::method<mlinexpr_itruediv>("__itruediv__($self, other)"),
    tv::method<mlinexpr_truediv>("__truediv__($self, other)"),
    tv::method<mlinexpr_rtruediv>("__rtruediv__($self, other)"),
    tv::method<mlinexpr_imul>("__imul__($self, other)"),
    tv::method<mlinexpr_imul_compact_scalar>("_imul_compact_scalar($self, value)"),
    tv::method<mlinexpr_imul_compact_ndarray>("_imul_compact_ndarray($self, arr)"),
    tv::method<mlinexpr_imul_compact_spmatrix>("_imul_compact_spmatrix($self, spmat)"),
    tv::method<mlinexpr_imul_full_spmatrix>("_imul_full_spmatrix($self, spmat)"),
    tv::method<mlinexpr_imul_scalar>("_imul_scalar($self, other)"),
    tv::method<mlinexpr_imul_ndarray>("_imul_ndarray($self, other)"),
    tv::method<mlinexpr_mul>("__mul__($self, other)"),
    tv::method<mlinexpr_mul_compact_ndarray>("_mul_compact_ndarray($self, other)"),
    tv::method<mlinexpr_mul_ndarray_numpy>("_mul_ndarray_numpy($self, other)"),
    tv::method<mlinexpr_mul_full_mlinexpr_mvar>("_mul_full_mlinexpr_mvar($self, other)"),
    tv::method<mlinexpr_rmul>("__rmul__($self, other)"),
    tv::staticmethod<mlinexpr_split_lin_quad>("_split_lin_quad(mixarr)"),
    tv::method<mlinexpr_matmul>("__matmul__($self, other)"),
    tv::method<mlinexpr_matmul_compact_spmatrix_or_ndarray>("_matmul_compact_spmatrix_or_ndarray($self, spmat)"),
    tv::method<mlinexpr_matmul_full_spmatrix_or_ndarray>("_matmul_full_spmatrix_or_ndarray($self, other)"),
    tv::method<mlinexpr_matmul_compact_mvar>("_matmul_compact_mvar($self, y)"),
    tv::method<mlinexpr_matmul_full_mvar>("_matmul_full_mvar($self, y)"),
    tv::method<mlinexpr_matmul_compact_mlinexpr>("_matmul_compact_mlinexpr($self, ndle)"),
    tv::method<mlinexpr_matmul_compact_mlinexpr_compact>("_matmul_compact_mlinexpr_compact($self, ndle)"),
    tv::method<mlinexpr_matmul_full_mlinexpr>("_matmul_full_mlinexpr($self, ndle)"),
    tv::method<mlinexpr_rmatmul>("__rmatmul__($self, other)"),
    tv::method<mlinexpr_rmatmul_compact_spmatrix_or_ndarray>("_rmatmul_compact_spmatrix_or_ndarray($self, spmat)"),
    tv::method<mlinexpr_rmatmul_full_spmatrix_or_ndarray>("_rmatmul_full_spmatrix_or_ndarray($self, other)"),
    tv::method<mlinexpr_rmatmul_full_mvar>("_rmatmul_full_mvar($self, y)"),
    tv::method<mlinexpr_rmatmul_compact_mvar>("_rmatmul_compact_mvar($self, y)"),
    tv::method<form_pos<mlinexpr_forms>>("__pos__($self)"),
    tv::method<mlinexpr_pow>("__pow__($self, other)"),
    tv::method<mlinexpr_rpow>("__rpow__($self, other)"),
    tv::method<form_neg<mlinexpr_forms>>("__neg__($self)"),
    tv::method<form_le<mlinexpr_forms>>("__le__($self, rhs)"),
    tv::method<form_ge<mlinexpr_forms>>("__ge__($self, rhs)"),
    tv::method<form_eq<mlinexpr_forms>>("__eq__($self, rhs)"),
    tv::method<form_ne<mlinexpr_forms>>("__ne__($self, rhs)"),
    tv::method<form_clear<mlinexpr_forms>>("clear($self)", doc_clear),
    tv::method<mlinexpr_clear_compact>("_clear_compact($self)"),
    tv::method<mlinexpr_clear_full>("_clear_full($self)"),
    tv::method<mlinexpr_getConstant>("getConstant($self)", doc_get_constant),
    tv::method<form_copy<mlinexpr_forms>>("copy($self)", doc_copy),
    tv::method<mlinexpr_copy_compact>("_copy_compact($self)"),
    tv::method<mlinexpr_copy_full>("_copy_full($self)"),
    tv::method<mlinexpr_flatten>("_flatten($self)"),
    tv::method<mlinexpr_normalize>("_normalize($self)"),
    tv::method<mlinexpr_sum>("sum($self, axis=None)", doc_sum),
    tv::method<mlinexpr_getValue>("getValue($self)", doc_get_value),
};

}  // namespace

// The member count is taken from the array's size, so adding an entry to members needs no other
// change.
const ClassTable mlinexpr_table = {doc_class, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
