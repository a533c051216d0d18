// MQuadExpr: the quadratic matrix expression.  This file holds the class's docstrings
// and its one member table (at the end), and the two forms with their conversions:
// constructor, form test, shape properties, `item`, the merging and extraction of the
// compact bilinear parts, the conversion to the full form and the all-zero
// expressions.  Constructors from variables, scalar and linear expressions live in
// mquadexpr_build.cpp, element access in mquadexpr_access.cpp, copies, normal forms,
// clearing and the text form in mquadexpr_copy.cpp, reduction and evaluation in
// mquadexpr_reduce.cpp; the operators in mquadexpr_sum.cpp, mquadexpr_product.cpp and
// mquadexpr_matmul.cpp.
//
// The compact form keeps the quadratic part as sparse bilinear parts (x, Q, y) so that
// x @ Q @ x costs O(nnz) however large Q is; it is merged into one part (block-diagonal
// Q, concatenated variable vectors) before anyone reads it.  Stored COO entries count
// one by one everywhere: duplicates and stored zeros become separate terms.
#include "mquadexpr.h"

#include <array>

namespace ndexpr {
// =====================================================================================
// Fields, form rule, shared helpers
// =====================================================================================

tv::Ref ndle_of(PyObject *self) { return tv::instance_field(self, n__ndle); }
tv::Ref quadparts_of(PyObject *self) { return tv::instance_field(self, n__quadparts); }
tv::Ref qearr_of(PyObject *self) { return tv::instance_field(self, n__qearr); }

tv::Ref ndle_for_operand(PyObject *self, PyObject *operand) {
    tv::Ref ndle = ndle_of(self);
    if (is_object_array(operand) && compact_path(ndle.get())) return tv::call_method(ndle.get(), n__to_full);
    return ndle;
}

void quad_store(PyObject *self, PyObject *qearr, PyObject *quadparts, PyObject *ndle) {
    tv::set_instance_field(self, n__qearr, qearr);
    tv::set_instance_field(self, n__quadparts, quadparts);
    tv::set_instance_field(self, n__ndle, ndle);
}

bool quad_class_allows_compact(PyObject *shape) { return class_allows_compact(mquadexpr_class().get(), shape); }

// The form is decided by `_quadparts` alone (None means full); the other two fields are only
// cross-checked, and only when assertions are enabled.
bool quad_is_compact(PyObject *self) {
    tv::Ref parts = quadparts_of(self);
    bool compact = parts.get() != Py_None;
    if (tv::assertions_enabled()) {
        tv::Ref ndle = ndle_of(self);
        tv::bare_assert(ndle.get() != Py_None);
        tv::Ref qearr = qearr_of(self);
        if (compact) {
            tv::bare_assert(qearr.get() == Py_None);
            // A compact expression must have a shape the class accepts as compact, read from the
            // linear part because the compact form keeps no array of its own.
            tv::bare_assert(quad_class_allows_compact(tv::getattr(ndle.get(), n_shape).get()));
        } else {
            tv::bare_assert(qearr.get() != Py_None);
            tv::Ref qshape = tv::getattr(qearr.get(), n_shape);
            tv::Ref lshape = tv::getattr(ndle.get(), n_shape);
            // A full expression's quadratic cells and its linear part must have exactly the same
            // shape, because elements are paired position by position.
            tv::bare_assert(equals(qshape.get(), lshape.get()));
        }
    }
    return compact;
}

bool quad_compact_path(PyObject *self) { return quad_is_compact(self) && keep_compact_of(mquadexpr_class().get()); }

bool quad_compact_or_full(PyObject *self) {
    if (quad_compact_path(self)) return true;
    // `_convert_to_full` returns at once for an expression that is already full, so this call
    // costs nothing on a full receiver.
    quad_convert_to_full(self);
    return false;
}

tv::Ref new_full_quad(PyObject *qearr, PyObject *ndle) {
    return tv::call_kw(mquadexpr_class(), {}, {{n_qearr, qearr}, {n_ndle, ndle}});
}

tv::Ref new_compact_quad(PyObject *quadparts, PyObject *ndle) {
    return tv::call_kw(mquadexpr_class(), {}, {{n_quadparts, quadparts}, {n_ndle, ndle}});
}

void quad_convert_to_full(PyObject *self) { tv::call_method(self, n__convert_to_full); }

tv::Refs quad_cells(PyObject *array, npy_uint32 flags, npy_uint32 op_flags) {
    return cells(array, flags, op_flags, tv::core::quadexpr_type);
}

void quad_settle(PyObject *qe) {
    TVQuadExpr_Settle(qe, reinterpret_cast<PyTypeObject *>(tv::core::linexpr_type.get()));
}

void quad_track(PyObject *qe) { TVQuadExpr_Track(qe, reinterpret_cast<PyTypeObject *>(tv::core::linexpr_type.get())); }

void quad_require_object_dtype(PyArrayObject *a) { require_object_dtype(a, tv::core::quadexpr_type); }

// =====================================================================================
// Forms
// =====================================================================================

tv::Ref mquadexpr_init(PyObject *self, tv::Args &a) {
    // Positional order follows the signature in the member table: qearr, quadparts, ndle.
    PyObject *qearr = a[0], *quadparts = a[1], *ndle = a[2];
    numpy_api();
    const bool checks = tv::assertions_enabled();
    if (checks) tv::bare_assert(ndle != Py_None);
    // A given `qearr` selects the full form; any `quadparts` passed with it is asserted to be
    // None, and when assertions are off it is dropped, because `_quadparts` is stored as None.
    if (qearr != Py_None) {
        if (checks) {
            tv::bare_assert(quadparts == Py_None);
            tv::Ref qshape = tv::getattr(qearr, n_shape);
            tv::Ref lshape = tv::getattr(ndle, n_shape);
            tv::bare_assert(equals(qshape.get(), lshape.get()));
        }
        quad_store(self, qearr, Py_None, ndle);
        return tv::none();
    }
    scipy_sparse.get();
    if (checks) {
        tv::bare_assert(quadparts != Py_None);
        tv::bare_assert(quad_class_allows_compact(tv::getattr(ndle, n_shape).get()));
        tv::Ref size = tv::getattr(ndle, n_size);
        tv::Ref zero = tv::integer(0);
        // An expression without elements may hold no bilinear part, since a part is the value of
        // the one element. Example: shape (0,) with size 0 requires an empty list.
        tv::bare_assert(tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_GT)) != 0 ||
                        tv::length(quadparts) == 0);
    }
    // The unpacking of every part (and of Q's shape) runs also when optimised.
    tv::Ref iter = tv::own(PyObject_GetIter(quadparts));
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred test after the
    // loop tells the two apart.
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref part = tv::Ref::steal(raw);
        tv::Ref xQy[3];
        // Each part must unpack into exactly three objects, (x, Q, y), and this step runs even
        // when assertions are off.
        unpack(part.get(), xQy, 3);
        PyObject *x = xQy[0].get(), *Q = xQy[1].get(), *y = xQy[2].get();
        if (checks) {
            // A part's matrix must be COO with float64 values and integer row and column index
            // arrays, the layout that `_extract_quadexpr` later reads entry by entry.
            tv::bare_assert(is_scipy_matrix(Q, SparseFormat::coo));
            tv::Ref dtype = tv::getattr(tv::getattr(Q, n_data).get(), n_dtype);
            tv::Ref f64 = float64_descr();
            tv::bare_assert(equals(dtype.get(), f64.get()));
            for (const tv::Name *field : {&n_row, &n_col}) {
                tv::Ref ixtype = tv::getattr(tv::getattr(Q, *field).get(), n_dtype);
                tv::bare_assert(tv::truthy(tv::call(np_issubdtype.get(), {ixtype, np_integer.get()}).get()));
            }
        }
        tv::Ref mn[2];
        unpack(tv::getattr(Q, n_shape).get(), mn, 2);
        if (checks) {
            tv::bare_assert(is_mvar(x));
            tv::Ref want_x = tv::tuple({mn[0]});
            // x must be as long as Q has rows and y as long as Q has columns. Example: Q of shape
            // (2, 3) needs x of shape (2,) and y of shape (3,).
            tv::bare_assert(equals(tv::getattr(x, n_shape).get(), want_x.get()));
            tv::bare_assert(is_mvar(y));
            tv::Ref want_y = tv::tuple({mn[1]});
            tv::bare_assert(equals(tv::getattr(y, n_shape).get(), want_y.get()));
        }
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    // The list object passed in becomes `_quadparts` itself, so later appends by `_add_quadpart`
    // go into that list.
    quad_store(self, Py_None, quadparts, ndle);
    return tv::none();
}

namespace {

void check_shape(PyObject *self, PyObject *shape) {
    // `quad_is_compact` runs before the early return so that its own field assertions still apply.
    bool compact = quad_is_compact(self);
    if (!tv::assertions_enabled()) return;
    if (compact) {
        tv::bare_assert(quad_class_allows_compact(shape));
    } else {
        tv::Ref qshape = tv::getattr(qearr_of(self).get(), n_shape);
        tv::bare_assert(equals(shape, qshape.get()));
    }
}

}  // namespace

tv::Ref mquadexpr_item(PyObject *self, tv::Args &) {
    // A compact receiver is first turned into a new full expression, and that expression's `item`
    // does the work, so both forms go through the summing path below.
    if (quad_is_compact(self)) {
        tv::Ref full = tv::call_method(self, n__to_full);
        return tv::call_method(full.get(), n_item);
    }
    // numpy's `item` raises ValueError unless the array has exactly one cell. The QuadExpr cell
    // holds only quadratic terms, so adding the linear element's item gives the whole element.
    tv::Ref quad = tv::call_method(qearr_of(self).get(), n_item);
    tv::Ref lin = tv::call_method(ndle_of(self).get(), n_item);
    return tv::own(PyNumber_Add(quad.get(), lin.get()));
}

// ---- bilinear parts ---------------------------------------------------------------

tv::Ref mquadexpr_add_quadpart(PyObject *self, tv::Args &a) {
    PyObject *x = a[0], *Q = a[1], *y = a[2];
    if (tv::assertions_enabled()) {
        tv::Ref one = tv::integer(1), two = tv::integer(2);
        tv::bare_assert(equals(tv::getattr(x, n_ndim).get(), one.get()));
        tv::bare_assert(equals(tv::getattr(Q, n_ndim).get(), two.get()));
        tv::bare_assert(equals(tv::getattr(y, n_ndim).get(), one.get()));
        tv::Ref qshape = tv::getattr(Q, n_shape);
        tv::Ref q0 = tv::own(PySequence_GetItem(qshape.get(), 0));
        tv::Ref q1 = tv::own(PySequence_GetItem(qshape.get(), 1));
        tv::Ref x0 = tv::own(PySequence_GetItem(tv::getattr(x, n_shape).get(), 0));
        tv::Ref y0 = tv::own(PySequence_GetItem(tv::getattr(y, n_shape).get(), 0));
        tv::bare_assert(equals(q0.get(), x0.get()));
        tv::bare_assert(equals(q1.get(), y0.get()));
        tv::Ref size = tv::getattr(self, n_size);
        tv::Ref zero = tv::integer(0);
        // No part may be added to an expression without elements, the same rule the constructor
        // asserts.
        tv::bare_assert(tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_GT)) != 0);
    }
    // numpy would read strings or dates as numbers: such a Q is refused first.
    check_numeric_operand(Q);
    // scipy's conversion reads the index arrays unchecked: it reads Q as taken, checked.
    ScipySparse coo = converted(CheckedSparse::of_part(Q, SparseFormat::coo).matrix(), SparseFormat::coo, true, false);
    tv::Ref part = tv::tuple({x, coo.get(), y});
    // The part is appended through the list's `append` lookup, so `_quadparts` can hold many parts
    // until something merges them.
    tv::call_method(quadparts_of(self).get(), n_append, {part});
    return tv::none();
}

tv::Ref mquadexpr_concat_quadparts(PyObject *self, tv::Args &) {
    numpy_api();
    scipy_sparse.get();
    tv::Ref parts = quadparts_of(self);
    // With zero parts there is nothing to merge, and one part is already merged, so both return
    // without changing anything.
    if (tv::length(parts.get()) < 2) return tv::none();
    // All triples are unpacked before anything else is read, so a malformed part raises before any
    // new object is built.
    tv::OwnedVector<std::array<tv::Ref, 3>> triples;
    tv::Ref iter = tv::own(PyObject_GetIter(parts.get()));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref part = tv::Ref::steal(raw);
        triples.emplace_back();
        unpack(part.get(), triples.back().data(), 3);
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    Py_ssize_t n = static_cast<Py_ssize_t>(triples.size());
    tv::Ref xs = tv::own(PyList_New(n)), ys = tv::own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(xs.get(), i, tv::getattr(triples[static_cast<size_t>(i)][0].get(), n__vararr).release());
    for (Py_ssize_t i = 0; i < n; ++i)
        PyList_SET_ITEM(ys.get(), i, tv::getattr(triples[static_cast<size_t>(i)][2].get(), n__vararr).release());
    tv::Ref mvar = mvar_class();
    // The merged x is one MVar over the concatenated variable arrays. Example: parts with x
    // lengths 2 and 3 give an x of length 5, where rows 0..1 belong to the first part and rows
    // 2..4 to the second.
    tv::Ref x = tv::call(mvar, {tv::call(np_concatenate.get(), {xs})});
    // scipy's conversions read the index arrays unchecked: they read the matrices as
    // taken, every one taken before any is checked, right before them, after every
    // other read of the parts has run.
    std::vector<CheckedSparse> taken;
    for (Py_ssize_t i = 0; i < n; ++i)
        taken.push_back(CheckedSparse::of_part(triples[static_cast<size_t>(i)][1].get(), SparseFormat::coo));
    std::vector<ScipySparse> Qs;
    {
        // The collector is paused while the checked matrices are built, so no collection can run
        // Python code between the takes.
        tv::CollectorPause pause;
        for (CheckedSparse &Q : taken) Qs.push_back(Q.matrix());
    }
    // Each Q becomes one diagonal block. Example: Q1 of shape (2, 4) and Q2 of shape (3, 1) give a
    // (5, 5) matrix whose blocks line up with the concatenated x and y, so x^T Q y equals the sum
    // of the parts' values.
    ScipySparse Q = block_diag(Qs, "coo");
    tv::Ref y = tv::call(mvar, {tv::call(np_concatenate.get(), {ys})});
    // A new list: whoever holds the old one keeps the old parts.
    tv::Ref fresh = tv::own(PyList_New(0));
    tv::set_instance_field(self, n__quadparts, fresh.get());
    // The merged part goes through `_add_quadpart` by attribute lookup, so it is checked and
    // converted like any other part and becomes the only entry of the fresh list.
    tv::call_method(self, n__add_quadpart, {x, Q.get(), y});
    return tv::none();
}

tv::Ref mquadexpr_extract_xQy(PyObject *self, tv::Args &) {
    // An expression with no parts reports (None, None, None); otherwise the parts are merged and
    // the single remaining (x, Q, y) tuple is returned.
    if (tv::length(quadparts_of(self).get()) == 0) return tv::tuple({Py_None, Py_None, Py_None});
    tv::call_method(self, n__concat_quadparts);
    return tv::own(PySequence_GetItem(quadparts_of(self).get(), 0));
}

namespace {

// vars[index].tolist() for a part's variable vector and one of Q's index arrays,
// checked first: a one-dimensional object array and indices within it.
tv::Ref gathered(PyObject *mvar, PyObject *index) {
    tv::Ref vararr = as_array(tv::getattr(mvar, n__vararr).get());
    // Only a one-dimensional variable array can be indexed by Q's row or column array to give one
    // variable per stored entry.
    if (PyArray_NDIM(arr(vararr)) != 1)
        tv::raise_value_error("the variable vector of a bilinear part must be one-dimensional");
    quad_require_object_dtype(arr(vararr));
    // Fancy indexing picks one variable per stored entry, so a variable appears once for each
    // entry that refers to it, duplicates included.
    tv::Ref picked = tv::own(PyObject_GetItem(vararr.get(), index));
    return tv::call_method(picked.get(), n_tolist);
}

}  // namespace

tv::Ref mquadexpr_extract_quadexpr(PyObject *self, tv::Args &) {
    tv::Ref qe = tv::core::new_quadexpr();
    // Without parts the result is an empty QuadExpr, which stands for a zero quadratic part.
    if (tv::length(quadparts_of(self).get()) == 0) return qe;
    tv::call_method(self, n__concat_quadparts);
    tv::Ref part = tv::own(PySequence_GetItem(quadparts_of(self).get(), 0));
    tv::Ref xQy[3];
    unpack(part.get(), xQy, 3);
    // Read from one take of Q's arrays, checked against its shape (numpy wraps negative
    // indices), and copied: reading the variables runs Python code, which may change
    // Q's arrays after any check of them.  A part of another format (set by hand) is
    // read through its COO conversion, of the part as checked.
    CheckedSparse taken = CheckedSparse::of_part(xQy[1].get(), SparseFormat::coo);
    std::optional<CoordinateEntries> entries = coo_entries(
        taken.format() == SparseFormat::coo ? taken.matrix().get()
                                            : converted(taken.matrix(), SparseFormat::coo, false, false).get());
    // `coo_entries` yields nothing for a matrix that does not have two dimensions, and that case
    // is refused here.
    if (!entries) tv::raise_value_error("the matrix of a bilinear part must have two dimensions");
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    // FORCECAST casts any numeric values to float64, so a part replaced by hand with integer data
    // still gives float coefficients.
    tv::Ref data = tv::own(PyArray_FromAny(entries->values.get(), f64, 0, 0, NPY_ARRAY_FORCECAST, nullptr));
    tv::Ref coefs = tv::call_method(data.get(), n_tolist);
    tv::Ref var1 = gathered(xQy[0].get(), entries->rows.get());
    tv::Ref var2 = gathered(xQy[2].get(), entries->cols.get());
    // Each of the three results is checked as a list before the unchecked PyList_GET_SIZE and the
    // field stores below rely on it.
    for (PyObject *l : {coefs.get(), var1.get(), var2.get()}) tv::core::list_field(l);
    // The three lists must run in parallel, because term k is coefs[k] * var1[k] * var2[k].
    if (PyList_GET_SIZE(coefs.get()) != PyList_GET_SIZE(var1.get()) ||
        PyList_GET_SIZE(coefs.get()) != PyList_GET_SIZE(var2.get()))
        tv::raise_value_error("sparse matrix data and indices differ in length");
    TVQuadExprObject *q = tv::core::as_quadexpr(qe.get());
    // The QuadExpr takes over the three list references. Example: x = [a, b], y = [c, d] and one
    // stored entry (0, 1) = 2.0 give the single term 2.0 * a * d.
    set_field(&q->coef_list, coefs.release());
    set_field(&q->var1_list, var1.release());
    set_field(&q->var2_list, var2.release());
    // Settling happens after all three lists are in place, so it sees the finished term lists.
    quad_settle(qe.get());
    return qe;
}

tv::Ref mquadexpr_to_full(PyObject *self, tv::Args &) {
    tv::Ref qe = tv::call_method(self, n__extract_quadexpr);
    // The shape comes from the `shape` property, the same source `_zeros_full` and the other form
    // members read.
    tv::Ref shape = tv::getattr(self, n_shape);
    tv::Ref qearr = new_object_array(shape.get());
    // qearr[...] = qe: the one cell of a compact shape (none for a shape without elements).
    char *p = static_cast<char *>(PyArray_DATA(arr(qearr)));
    // A compact shape has at most one cell, so the one QuadExpr gets one added reference per cell
    // and no two cells share it. An empty shape stores nothing and leaves `qe` unused.
    for (npy_intp k = PyArray_SIZE(arr(qearr)); k > 0; --k, p += sizeof(PyObject *)) {
        Py_INCREF(qe.get());
        slot_put(p, qe.get());
    }
    // The linear part is taken through its `copy` method, so changes to the new full expression do
    // not reach this one's `_ndle`.
    tv::Ref ndle = tv::call_method(ndle_of(self).get(), n_copy);
    return new_full_quad(qearr.get(), ndle.get());
}

tv::Ref mquadexpr_convert_to_full(PyObject *self, tv::Args &) {
    // A receiver that is already full is left untouched.
    if (!quad_is_compact(self)) return tv::none();
    tv::Ref full = tv::call_method(self, n__to_full);
    // The receiver takes over the new expression's fields in place, so everyone holding this
    // object sees the full form from now on.
    tv::set_instance_field(self, n__quadparts, Py_None);
    tv::set_instance_field(self, n__qearr, tv::getattr(full.get(), n__qearr).get());
    tv::set_instance_field(self, n__ndle, tv::getattr(full.get(), n__ndle).get());
    return tv::none();
}

// =====================================================================================
// What MQuadExpr shares with MLinExpr
// =====================================================================================

namespace {

// Only a test whose every entry is a hit is accepted.
bool every_extent(Py_ssize_t hits, Py_ssize_t entries) { return hits == entries; }

tv::Ref linear_zeros(PyObject *shape) { return tv::call_method(mlinexpr_class(), n_zeros, {shape}); }

tv::Ref compact_zeros(PyObject *cls, PyObject *shape) {
    // The all-zero compact form is an empty part list over an all-zero MLinExpr of the same shape.
    tv::Ref parts = tv::own(PyList_New(0));
    tv::Ref ndle = linear_zeros(shape);
    return tv::call_kw(cls, {}, {{n_quadparts, parts}, {n_ndle, ndle}});
}

// The full zero form wraps the given quadratic cells with an all-zero linear part of `shape`,
// built through `MLinExpr.zeros`.
tv::Ref full_over(PyObject *cls, PyObject *quad_cells, PyObject *shape) {
    tv::Ref ndle = linear_zeros(shape);
    return tv::call_kw(cls, {}, {{n_qearr, quad_cells}, {n_ndle, ndle}});
}

// The linear part is cleared in place through its own `clear` method, whatever form it has.
void clear_linear(PyObject *self) { tv::call_method(ndle_of(self).get(), n_clear); }

void clear_compact(PyObject *self) {
    // A new list: whoever holds the old one keeps the old parts.
    tv::Ref fresh = tv::own(PyList_New(0));
    tv::set_instance_field(self, n__quadparts, fresh.get());
}

void clear_full(PyObject *self) {
    tv::Ref qearr = qearr_of(self);
    // Full cells are reset through the class attribute `_clear_quad_array`, found by lookup so a
    // replacement on the class takes part.
    tv::call_method(mquadexpr_class(), n__clear_quad_array, {qearr});
}

}  // namespace

// These traits bind the shared form templates named in the member table (shape, ndim, size, zeros,
// copy, clear, comparisons, signs) to this class's fields and helpers; `copy_stays_compact` is
// left null.
const FormTraits mquadexpr_forms = {
    /* .extent_test = */ Py_LE,
    /* .tests_as_all = */ true,
    /* .accepts = */ every_extent,
    /* .compact_zeros = */ compact_zeros,
    /* .cell_type = */ tv::core::quadexpr_type,
    /* .full_over = */ full_over,
    /* .is_compact = */ quad_is_compact,
    /* .dims_holder = */ ndle_of,
    /* .check_shape = */ check_shape,
    /* .copy_stays_compact = */ nullptr,
    /* .clear_first = */ clear_linear,
    /* .clear_compact = */ clear_compact,
    /* .clear_full = */ clear_full,
};

}  // namespace ndexpr

// =====================================================================================
// Member table
// =====================================================================================

namespace ndexpr {

namespace {
// The class docstring, stored verbatim as the Python class `__doc__`.
const char doc_class[] =
    "\n"
    "    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    You create such objects through operations with MVar and MLinExpr objects\n"
    "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
    "    expression using the MQuadExpr.zeros function.\n"
    "\n"
    "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
    "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
    "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n"
    "    ";

const char doc_item[] =
    "ROUTINE:\n"
    "  item()\n"
    "\n"
    "PURPOSE:\n"
    "  For a size-1 MQuadExpr, returns a copy of its sole element as a\n"
    "  QuadExpr object.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  mqe = 2 * model.addMVar((2, 2))**2 + 1\n"
    "  mqe_sub = mqe[0, 1]  # A 0-D MQuadExpr encapsulating one QuadExpr object\n"
    "  mqe_le = mqe[0, 1].item()  # A copy of the resident QuadExpr object\n"
    "\n"
    "NOTES:\n"
    "  This method only works for MQuadExpr of size 1.  Calling this\n"
    "  method on an MQuadExpr of a different size will raise a ValueError.\n";

const char doc_zeros[] =
    "ROUTINE:\n"
    "  zeros(shape)\n"
    "\n"
    "PURPOSE:\n"
    "  Construct an all-zero MQuadExpr object of given shape.\n"
    "\n"
    "ARGUMENTS:\n"
    "  shape: (int, or tuple of ints):  The requested shape.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MQuadExpr object, filled with zeros.\n"
    "\n"
    "EXAMPLE:\n"
    "  mqe = tvp.MQuadExpr.zeros(3)\n"
    "  x = model.addMVar(3)\n"
    "  mqe += 2 * x * x\n";

const char doc_copy[] =
    "ROUTINE:\n"
    "  copy()\n"
    "\n"
    "PURPOSE:\n"
    "  Create a copy of this expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  orig = 2 * model.addMVar(3)**2 + 1.0\n"
    "  copy = orig.copy()\n"
    "  copy += 2.0  # Leaves 'orig' untouched\n";

const char doc_sum[] =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this matrix quadratic expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (optional): The axis to sum over, an int; None (the default) sums over\n"
    "  all axes.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MQuadExpr object holding the sums.  sum() without an axis gives a 0-d\n"
    "  result.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  (x * x).sum(axis=0)  # shape (2,)\n"
    "  (x * x).sum()        # shape ()\n";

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
    "  The computed matrix expression value, as a NumPy ndarray.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = x @ Q @ x + p @ x\n"
    "  print(expr.getValue())\n";

const char doc_clear[] =
    "ROUTINE:\n"
    "  clear()\n"
    "\n"
    "PURPOSE:\n"
    "  Reset this expression to all-zero.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = 2 * model.addMVar(3)**2 + 1\n"
    "  expr.clear()  # All three entries are reset to constant 0.0\n";

// Each entry binds a C++ body to a Python member, and its signature text gives the argument names.
// The underscored members are the ones other members reach through attribute lookup.
const tv::Member members[] = {
    // forms
    tv::method<mquadexpr_init>("__init__($self, qearr=None, quadparts=None, ndle=None)"),
    tv::method<mquadexpr_repr>("__repr__($self)"),
    tv::property<form_shape<mquadexpr_forms>>("shape", form_doc_shape),
    tv::property<form_ndim<mquadexpr_forms>>("ndim", form_doc_ndim),
    tv::property<form_size<mquadexpr_forms>>("size", form_doc_size),
    tv::property<form_is_compact<mquadexpr_forms>>("_is_compact"),
    tv::staticmethod<form_allows_compact<mquadexpr_forms>>("_allows_compact(shape)"),
    tv::method<mquadexpr_item>("item($self)", doc_item),
    tv::method<mquadexpr_add_quadpart>("_add_quadpart($self, x, Q, y)"),
    tv::method<mquadexpr_concat_quadparts>("_concat_quadparts($self)"),
    tv::method<mquadexpr_extract_xQy>("_extract_xQy($self)"),
    tv::method<mquadexpr_extract_quadexpr>("_extract_quadexpr($self)"),
    tv::method<mquadexpr_to_full>("_to_full($self)"),
    tv::method<mquadexpr_convert_to_full>("_convert_to_full($self)"),
    tv::classmethod<form_zeros<mquadexpr_forms>>("zeros($cls, shape)", doc_zeros),
    tv::classmethod<form_zeros_full<mquadexpr_forms>>("_zeros_full($cls, shape)"),
    // constructors
    tv::classmethod<mquadexpr_from_mvar_times_mvar>(
        "_from_mvar_times_mvar($cls, mvar_left, mvar_right, force_full=False)"),
    tv::classmethod<mquadexpr_from_quad_expr>("_from_quad_expr($cls, qe)"),
    tv::classmethod<mquadexpr_from_quadfun>("_from_quadfun($cls, x, Q, y, c=None, z=None, d=None)"),
    tv::classmethod<mquadexpr_from_quadfun_compact>("_from_quadfun_compact($cls, x, Q, y, ndle)"),
    tv::classmethod<mquadexpr_from_quadfun_full>("_from_quadfun_full($cls, x, Q, y, ndle)"),
    tv::classmethod<mquadexpr_from_mlinexpr>("_from_mlinexpr($cls, ndle, force_full=False)"),
    // element access
    tv::method<mquadexpr_getitem>("__getitem__($self, obj)"),
    tv::method<mquadexpr_setitem>("__setitem__($self, obj, value)"),
    tv::method<mquadexpr_setitem_linear>("_setitem_linear($self, obj, value)"),
    tv::method<mquadexpr_setitem_mquadexpr>("_setitem_mquadexpr($self, obj, value)"),
    // copies
    tv::method<form_copy<mquadexpr_forms>>("copy($self)", doc_copy),
    tv::method<mquadexpr_copy_compact>("_copy_compact($self)"),
    tv::method<mquadexpr_copy_quadparts>("_copy_quadparts($self)"),
    tv::method<mquadexpr_copy_full>("_copy_full($self)"),
    tv::method<mquadexpr_normalize>("_normalize($self)"),
    tv::method<mquadexpr_flatten>("_flatten($self)"),
    tv::method<mquadexpr_sum>("sum($self, axis=None)", doc_sum),
    // sums, scaling, products, matrix products
    tv::method<mquadexpr_iadd>("__iadd__($self, other)"),
    tv::method<mquadexpr_iadd_compact_mquadexpr>("_iadd_compact_mquadexpr($self, other)"),
    tv::method<mquadexpr_iadd_full_mquadexpr>("_iadd_full_mquadexpr($self, other)"),
    tv::method<mquadexpr_add>("__add__($self, other)"),
    tv::method<mquadexpr_add_full_mlinexpr>("_add_full_mlinexpr($self, other)"),
    tv::method<mquadexpr_add_compact_mquadexpr>("_add_compact_mquadexpr($self, other)"),
    tv::method<mquadexpr_add_full_mquadexpr>("_add_full_mquadexpr($self, other)"),
    tv::method<mquadexpr_add_compact_mlinexpr>("_add_compact_mlinexpr($self, other)"),
    tv::method<mquadexpr_radd>("__radd__($self, other)"),
    tv::method<mquadexpr_sub>("__sub__($self, other)"),
    tv::method<mquadexpr_rsub>("__rsub__($self, other)"),
    tv::method<form_isub<mquadexpr_forms>>("__isub__($self, other)"),
    tv::method<mquadexpr_itruediv>("__itruediv__($self, other)"),
    tv::method<mquadexpr_truediv>("__truediv__($self, other)"),
    tv::method<mquadexpr_rtruediv>("__rtruediv__($self, other)"),
    tv::method<mquadexpr_imul>("__imul__($self, other)"),
    tv::method<mquadexpr_imul_compact_scalar>("_imul_compact_scalar($self, other)"),
    tv::method<mquadexpr_imul_compact_ndarray>("_imul_compact_ndarray($self, other)"),
    tv::method<mquadexpr_imul_full_scalar>("_imul_full_scalar($self, other)"),
    tv::method<mquadexpr_imul_full_ndarray>("_imul_full_ndarray($self, other)"),
    tv::method<mquadexpr_mul>("__mul__($self, other)"),
    tv::method<mquadexpr_rmul>("__rmul__($self, other)"),
    tv::method<mquadexpr_mul_compact_ndarray>("_mul_compact_ndarray($self, other)"),
    tv::method<mquadexpr_mul_full_ndarray>("_mul_full_ndarray($self, other)"),
    tv::method<mquadexpr_matmul>("__matmul__($self, other)"),
    tv::method<mquadexpr_matmul_compact_ndarray_or_spmatrix>("_matmul_compact_ndarray_or_spmatrix($self, other)"),
    tv::method<mquadexpr_matmul_full_ndarray_or_spmatrix>("_matmul_full_ndarray_or_spmatrix($self, other)"),
    tv::method<mquadexpr_rmatmul>("__rmatmul__($self, other)"),
    tv::method<mquadexpr_rmatmul_compact_ndarray_or_spmatrix>("_rmatmul_compact_ndarray_or_spmatrix($self, other)"),
    tv::method<mquadexpr_rmatmul_full_ndarray_or_spmatrix>("_rmatmul_full_ndarray_or_spmatrix($self, other)"),
    // evaluation and clearing
    tv::method<mquadexpr_getValue>("getValue($self)", doc_get_value),
    tv::method<mquadexpr_getConstant>("_getConstant($self)"),
    tv::method<form_clear<mquadexpr_forms>>("clear($self)", doc_clear),
    tv::staticmethod<mquadexpr_clear_quad_array>("_clear_quad_array(qearr)"),
    // comparisons, signs, powers
    tv::method<form_le<mquadexpr_forms>>("__le__($self, rhs)"),
    tv::method<form_ge<mquadexpr_forms>>("__ge__($self, rhs)"),
    tv::method<form_eq<mquadexpr_forms>>("__eq__($self, rhs)"),
    tv::method<form_ne<mquadexpr_forms>>("__ne__($self, rhs)"),
    tv::method<form_pos<mquadexpr_forms>>("__pos__($self)"),
    tv::method<form_neg<mquadexpr_forms>>("__neg__($self)"),
    tv::method<mquadexpr_pow>("__pow__($self, exponent)"),
    tv::method<mquadexpr_rpow>("__rpow__($self, other)"),
};

}  // namespace

// The member count comes from the array's size, so adding or removing an entry needs no other
// edit.
const ClassTable mquadexpr_table = {doc_class, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
