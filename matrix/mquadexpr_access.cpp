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

namespace ndexpr {

tv::Ref mquadexpr_getitem(PyObject *self, tv::Args &a) {
    PyObject *key = a[0];
    quad_convert_to_full(self);
    tv::Ref ndle = tv::own(PyObject_GetItem(ndle_of(self).get(), key));
    tv::Ref qearr = qearr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(qearr.get(), key));
    if (tv::core::is_quadexpr(sub.get())) {
        tv::Ref held = hold_in_array(sub.get());
        return new_full_quad(held.get(), ndle.get());
    }
    if (shares_memory(sub.get(), qearr.get())) return new_full_quad(sub.get(), ndle.get());
    // An advanced index: the linear part's own indexing has already copied its cells.
    tv::Ref source = as_array(sub.get());
    tv::Ref cells = new_object_array(shape_tuple(arr(source)).get());
    quad_copy_cells(source.get(), cells.get());
    return new_full_quad(cells.get(), ndle.get());
}

// ---- item assignment ----------------------------------------------------------------

tv::Ref mquadexpr_setitem(PyObject *self, tv::Args &a) {
    PyObject *key = a[0], *value = a[1];
    quad_convert_to_full(self);
    numpy_api();
    if (is_var(value) || tv::core::is_linexpr(value) || is_mvar(value) || is_mlinexpr(value) || PyArray_Check(value)) {
        tv::call_method(self, n__setitem_linear, {key, value});
        return tv::none();
    }
    if (tv::core::is_quadexpr(value)) {
        tv::Ref whole = tv::call_method(mquadexpr_class(), n__from_quad_expr, {value});
        tv::call_method(self, n__setitem_mquadexpr, {key, whole});
        return tv::none();
    }
    // A compact value keeps its form (its parts merged by the copy that is assigned).
    if (is_mquadexpr(value))
        assign_own_class(mquadexpr_forms, self, key, value, n__setitem_mquadexpr);
    else
        assign_numbers(self, key, value, n__setitem_linear, "MQuadExpr");
    return tv::none();
}

tv::Ref mquadexpr_setitem_linear(PyObject *self, tv::Args &a) {
    PyObject *key = a[0], *value = a[1];
    tv::Ref selected = tv::own(PyObject_GetItem(qearr_of(self).get(), key));
    // The selected cells are taken out first: the linear part's assignment may run
    // Python code that resizes the receiver's array, of which the selection is a view.
    selected = Snapshot::layout_copy(selected.get());
    // The linear part first: its assignment refuses a value before anything changes.
    tv::check_status(PyObject_SetItem(ndle_of(self).get(), key, value));
    // Clearing goes through the selected objects, so it reaches the receiver also for
    // an advanced index.
    if (tv::core::is_quadexpr(selected.get()))
        tv::call_method(selected.get(), n_clear);
    else
        tv::call_method(mquadexpr_class(), n__clear_quad_array, {selected});
    return tv::none();
}

tv::Ref mquadexpr_setitem_mquadexpr(PyObject *self, tv::Args &a) {
    PyObject *key = a[0], *value = a[1];
    // The value's cells are checked before the linear part is assigned, so a damaged
    // value changes nothing.
    {
        tv::Ref vq = as_array(tv::getattr(value, n__qearr).get());
        if (PyArray_SIZE(arr(vq)) != 0) {
            quad_require_object_dtype(arr(vq));
            for (tv::Ref &cell : Snapshot::items(arr(vq))) tv::core::as_quadexpr(cell.get());
        }
    }
    tv::Ref vndle = tv::getattr(value, n__ndle);
    tv::check_status(PyObject_SetItem(ndle_of(self).get(), key, vndle.get()));
    tv::Ref qearr = qearr_of(self);
    {
        tv::Ref selected = tv::own(PyObject_GetItem(qearr.get(), key));
        tv::Ref sub = tv::call(np_asarray.get(), {selected});
        tv::Ref vq = tv::getattr(value, n__qearr);
        // The selection already holds the value's own objects (q[1:3] = q[1:3]): done.
        if (tv::truthy(tv::call(tv::global(n__all_refs_match), {sub, vq}).get())) return tv::none();
    }
    // A private copy, so that an overlapping value (q[1:] = q[:-1]) is read in full
    // before any target is written.
    tv::Ref private_copy = tv::call_method(value, n_copy);
    tv::Ref selected = tv::own(PyObject_GetItem(qearr.get(), key));
    if (tv::core::is_quadexpr(selected.get())) selected = hold_in_array(selected.get());
    tv::Ref sub = as_array(selected.get());
    tv::Ref source = as_array(tv::getattr(private_copy.get(), n__qearr).get());
    tv::Ref obj = object_descr();
    PyArrayObject *ops[2] = {arr(sub), arr(source)};
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE, NPY_ITER_READONLY | NPY_ITER_COPY};
    PyArray_Descr *dtypes[2] = {reinterpret_cast<PyArray_Descr *>(obj.get()),
                                reinterpret_cast<PyArray_Descr *>(obj.get())};
    Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED, op_flags, dtypes);
    // The pairs are taken out first; the copying below runs the cells' `_flatten`.
    Snapshot pairs = Snapshot::steps(it);
    for (npy_intp i = 0; i < pairs.rows(); ++i) {
        PyObject *target = pairs.at(i, 0), *origin = pairs.at(i, 1);
        tv::core::as_quadexpr(target);
        tv::core::as_quadexpr(origin);
        tv::call_method(origin, n__flatten);
        TVQuadExprObject *rhs = tv::core::as_quadexpr(origin);
        tv::Ref coefs = list_copy(tv::core::list_field(rhs->coef_list));
        tv::Ref var1 = list_copy(tv::core::list_field(rhs->var1_list));
        tv::Ref var2 = list_copy(tv::core::list_field(rhs->var2_list));
        TVQuadExprObject *lhs = tv::core::as_quadexpr(target);
        set_field(&lhs->coef_list, coefs.release());
        set_field(&lhs->var1_list, var1.release());
        set_field(&lhs->var2_list, var2.release());
        quad_settle(target);
    }
    return tv::none();
}

}  // namespace ndexpr
