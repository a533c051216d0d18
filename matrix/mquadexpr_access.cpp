// MQuadExpr element access: indexing and item assignment, both on the full form (the
// receiver is switched to it for good first, also when the index is then refused).
//
// The quadratic cells and the linear part are always indexed with the same key.
// Indexing shares the receiver's QuadExpr objects exactly when numpy's selection shares
// the receiver's memory (a view); any other selection gets copies.  Item assignment
// rewrites the selected QuadExpr objects in place (never replaces them), so views taken
// earlier see the new values, and every target ends with lists of its own.  A refused
// value changes nothing: the linear part, whose assignment checks shapes and dtypes
// before it writes, is assigned before any quadratic cell is cleared or rewritten.
#include "mquadexpr.h"

namespace mqe {

static tv::Name n_Var("Var");
static tv::Name n_MQuadExpr("MQuadExpr");
static tv::Name n_isscalar("_isscalar");
static tv::Name n_all_refs_match("_all_refs_match");
static tv::Name n_from_quad_expr("_from_quad_expr");
static tv::Name n_clear_quad_array("_clear_quad_array");
static tv::Name n_setitem_linear("_setitem_linear");
static tv::Name n_setitem_mquadexpr("_setitem_mquadexpr");
static tv::Name n_ndle("_ndle");
static tv::Name n_qearr("_qearr");
static tv::Name n_copy("copy");
static tv::Name n_clear("clear");
static tv::Name n_flatten("_flatten");
static tv::Name n_dtype("dtype");

static tv::LazyAttr np_asarray(tv::numpy, "asarray");
static tv::LazyAttr np_float64(tv::numpy, "float64");

tv::Ref getitem(PyObject *self, tv::Args &a) {
    PyObject *key = a[0];
    convert_to_full(self);
    tv::Ref ndle = tv::own(PyObject_GetItem(ndle_of(self).get(), key));
    tv::Ref qearr = qearr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(qearr.get(), key));
    if (tv::core::is_quadexpr(sub.get())) {
        tv::Ref held = mle::hold_in_array(sub.get());
        return new_full(held.get(), ndle.get());
    }
    if (mle::shares_memory(sub.get(), qearr.get())) return new_full(sub.get(), ndle.get());
    // An advanced index: the linear part's own indexing has already copied its cells.
    tv::Ref source = mle::as_array(sub.get());
    tv::Ref cells = mle::new_object_array(ndutil::shape_tuple(mle::arr(source)).get());
    copy_cells(source.get(), cells.get());
    return new_full(cells.get(), ndle.get());
}

// ---- item assignment ----------------------------------------------------------------

tv::Ref setitem(PyObject *self, tv::Args &a) {
    PyObject *key = a[0], *value = a[1];
    convert_to_full(self);
    ndutil::numpy_api();
    if (tv::isinstance(value, tv::global(n_Var)) || tv::core::is_linexpr(value) ||
        tv::isinstance(value, mle::mvar_class()) || tv::isinstance(value, mle::mlinexpr_class()) ||
        PyArray_Check(value)) {
        tv::call_method(self, n_setitem_linear, {key, value});
        return tv::none();
    }
    if (tv::core::is_quadexpr(value)) {
        tv::Ref whole = tv::call_method(mquadexpr_class(), n_from_quad_expr, {value});
        tv::call_method(self, n_setitem_mquadexpr, {key, whole});
        return tv::none();
    }
    if (tv::isinstance(value, mquadexpr_class())) {
        tv::Ref source = tv::borrow(value);
        // A compact value is assigned through a full copy; the caller's object stays
        // compact (its parts merged by the copy).
        if (is_compact(value)) {
            source = tv::call_method(value, n_copy);
            convert_to_full(source.get());
        }
        tv::call_method(self, n_setitem_mquadexpr, {key, source});
        return tv::none();
    }
    if (tv::truthy(tv::call(tv::global(n_isscalar), {value}).get())) {
        tv::call_method(self, n_setitem_linear, {key, value});
        return tv::none();
    }
    PyObject *asarray = np_asarray.get();
    PyObject *float64 = np_float64.get();
    tv::Ref converted;
    try {
        converted = tv::call_kw(asarray, {value}, {{n_dtype, float64}});
    } catch (tv::PyErrSet &) {
        if (!tv::pending_is_exception()) throw;
        tv::Ref context = tv::pending_exception();
        tv::Ref type_text = tv::own(PyObject_Str(reinterpret_cast<PyObject *>(Py_TYPE(value))));
        tv::Ref msg = tv::own(PyUnicode_FromFormat("Cannot assign %U to MQuadExpr", type_text.get()));
        tv::raise_with_context(PyExc_ValueError, msg.get(), std::move(context));
    }
    tv::call_method(self, n_setitem_linear, {key, converted});
    return tv::none();
}

tv::Ref setitem_linear(PyObject *self, tv::Args &a) {
    PyObject *key = a[0], *value = a[1];
    tv::Ref selected = tv::own(PyObject_GetItem(qearr_of(self).get(), key));
    // The linear part first: its assignment refuses a value before anything changes.
    tv::check_status(PyObject_SetItem(ndle_of(self).get(), key, value));
    // Clearing goes through the selected objects, so it reaches the receiver also for
    // an advanced index.
    if (tv::core::is_quadexpr(selected.get()))
        tv::call_method(selected.get(), n_clear);
    else
        tv::call_method(mquadexpr_class(), n_clear_quad_array, {selected});
    return tv::none();
}

tv::Ref setitem_mquadexpr(PyObject *self, tv::Args &a) {
    PyObject *key = a[0], *value = a[1];
    // The value's cells are checked before the linear part is assigned, so a damaged
    // value changes nothing.
    {
        tv::Ref vq = mle::as_array(tv::getattr(value, n_qearr).get());
        if (PyArray_SIZE(mle::arr(vq)) != 0) {
            require_object_dtype(mle::arr(vq));
            for (tv::Ref &cell : ndutil::c_order_items(mle::arr(vq))) tv::core::as_quadexpr(cell.get());
        }
    }
    tv::Ref vndle = tv::getattr(value, n_ndle);
    tv::check_status(PyObject_SetItem(ndle_of(self).get(), key, vndle.get()));
    tv::Ref qearr = qearr_of(self);
    {
        tv::Ref selected = tv::own(PyObject_GetItem(qearr.get(), key));
        tv::Ref sub = tv::call(np_asarray.get(), {selected});
        tv::Ref vq = tv::getattr(value, n_qearr);
        // The selection already holds the value's own objects (q[1:3] = q[1:3]): done.
        if (tv::truthy(tv::call(tv::global(n_all_refs_match), {sub, vq}).get())) return tv::none();
    }
    // A private copy, so that an overlapping value (q[1:] = q[:-1]) is read in full
    // before any target is written.
    tv::Ref private_copy = tv::call_method(value, n_copy);
    tv::Ref selected = tv::own(PyObject_GetItem(qearr.get(), key));
    if (tv::core::is_quadexpr(selected.get())) selected = mle::hold_in_array(selected.get());
    tv::Ref sub = mle::as_array(selected.get());
    tv::Ref source = mle::as_array(tv::getattr(private_copy.get(), n_qearr).get());
    tv::Ref obj = mle::object_descr();
    PyArrayObject *ops[2] = {mle::arr(sub), mle::arr(source)};
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE, NPY_ITER_READONLY | NPY_ITER_COPY};
    PyArray_Descr *dtypes[2] = {reinterpret_cast<PyArray_Descr *>(obj.get()),
                                reinterpret_cast<PyArray_Descr *>(obj.get())};
    mle::Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED, op_flags, dtypes);
    // The pairs are taken out first; the copying below runs the cells' `_flatten`.
    std::vector<std::pair<tv::Ref, tv::Ref>> pairs;
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *pl = data[0], *pr = data[1];
        for (npy_intp i = 0; i < count; ++i, pl += strides[0], pr += strides[1])
            pairs.emplace_back(tv::borrow(mle::slot_get(pl)), tv::borrow(mle::slot_get(pr)));
    });
    for (auto &[target, origin] : pairs) {
        tv::core::as_quadexpr(target.get());
        tv::core::as_quadexpr(origin.get());
        tv::call_method(origin.get(), n_flatten);
        TVQuadExprObject *rhs = tv::core::as_quadexpr(origin.get());
        tv::Ref coefs = mle::list_copy(tv::core::list_field(rhs->coef_list));
        tv::Ref var1 = mle::list_copy(tv::core::list_field(rhs->var1_list));
        tv::Ref var2 = mle::list_copy(tv::core::list_field(rhs->var2_list));
        TVQuadExprObject *lhs = tv::core::as_quadexpr(target.get());
        mle::set_field(&lhs->coef_list, coefs.release());
        mle::set_field(&lhs->var1_list, var1.release());
        mle::set_field(&lhs->var2_list, var2.release());
    }
    return tv::none();
}

}  // namespace mqe
