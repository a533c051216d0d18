// MLinExpr element access: indexing and item assignment, both on the full form.
//
// Indexing shares the receiver's LinExpr objects exactly when numpy's selection shares
// the receiver's memory (a view); any other selection is copied.  Item assignment
// rewrites the selected LinExpr objects in place (never replaces them), so views taken
// earlier see the new values; every target ends holding the whole value in lists of its
// own (fourth field None).  A refused value changes no element.
#include "mlinexpr.h"

namespace ndexpr {
// The form changes, copies and assignment routines named below are reached through
// method lookup on the objects, so that a subclass's own versions take part.

tv::Ref mlinexpr_getitem(PyObject *self, tv::Args &a) {
    tv::call_method(self, n__convert_to_full);
    tv::Ref learr = learr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(learr.get(), a[0]));
    tv::Ref mlinexpr = mlinexpr_class();
    if (tv::core::is_linexpr(sub.get())) {
        tv::Ref held = hold_in_array(sub.get());
        return tv::call(mlinexpr, {held});
    }
    tv::Ref retval = tv::call(mlinexpr, {sub});
    if (!shares_memory(sub.get(), learr.get())) retval = tv::call_method(retval.get(), n_copy);
    return retval;
}

// ---- assignment of one LinExpr ------------------------------------------------------

namespace {

// Gives a target the whole value of new lists and a constant; the fields it held are
// released once the walk is over.
void replace_fields(InPlace &walk, TVLinExprObject *le, tv::Ref coefs, tv::Ref vars, double constant) {
    PyObject *old[3] = {le->coef_list, le->var_list, le->cont_ref};
    le->coef_list = coefs.release();
    le->var_list = vars.release();
    le->constant = constant;
    le->cont_ref = tv::none().release();
    for (PyObject *o : old) walk.release_later(tv::Ref::steal(o));
}

void assign_linexpr(PyObject *self, PyObject *key, PyObject *value) {
    TVLinExprObject *v = tv::core::as_linexpr(value);
    // Targets receive the whole value: a value that defers part of itself is read
    // through a flattened copy, leaving the caller's object as it is.
    tv::Ref source = tv::borrow(value);
    if (v->cont_ref != Py_None) {
        source = tv::call(tv::core::linexpr_type.get(), {value});
        tv::call_method(source.get(), n__flatten);
    }
    TVLinExprObject *src = tv::core::as_linexpr(source.get());
    double constant = src->constant;
    tv::Ref coefs = tv::borrow(list_of(src->coef_list));
    tv::Ref vars = tv::borrow(list_of(src->var_list));

    tv::Ref learr = learr_of(self);
    tv::Ref selected = tv::own(PyObject_GetItem(learr.get(), key));
    tv::Ref sub = as_array(selected.get());
    // The targets' new lists are allocated between the reads of the selection, and the
    // fields they replace are released once the walk is over.
    InPlace walk;
    PyArrayObject *ops[1] = {arr(sub)};
    npy_uint32 op_flags[1] = {NPY_ITER_READWRITE};
    Iter it(1, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED, op_flags, nullptr);
    require_object_dtype(it.operand(0));
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *p = data[0];
        for (npy_intp i = 0; i < count; ++i, p += strides[0]) {
            PyObject *o = walk.item(p);
            if (o == value) continue;
            TVLinExprObject *le = tv::core::as_linexpr(o);
            tv::Ref c = list_copy(coefs.get());
            tv::Ref w = list_copy(vars.get());
            replace_fields(walk, le, std::move(c), std::move(w), constant);
            TVLinExpr_Settle(o);
        }
    });
}

}  // namespace

tv::Ref mlinexpr_setitem_linexpr(PyObject *self, tv::Args &a) {
    assign_linexpr(self, a[0], a[1]);
    return tv::none();
}

// ---- assignment of a full MLinExpr -------------------------------------------------

namespace {

void assign_mlinexpr(PyObject *self, PyObject *key, PyObject *value) {
    tv::Ref learr = learr_of(self);
    {
        tv::Ref selected = tv::own(PyObject_GetItem(learr.get(), key));
        tv::Ref sub = as_array(selected.get());
        tv::Ref vlearr = learr_of(value);
        // The selection already holds the value's own objects (after e[k] += x): done.
        if (tv::truthy(tv::call(tv::global(n__all_refs_match), {sub, vlearr}).get())) return;
    }
    // The value is read from a private copy, so a value that overlaps the selection is
    // read in full before any target is written.
    tv::Ref private_copy = tv::call_method(value, n_copy);
    tv::Ref selected = tv::own(PyObject_GetItem(learr.get(), key));
    if (tv::core::is_linexpr(selected.get())) selected = hold_in_array(selected.get());
    tv::Ref sub = as_array(selected.get());
    tv::Ref source = as_array(learr_of(private_copy.get()).get());
    // The targets' new lists are allocated between the reads of the selection (the
    // flattening of the private copy's elements only allocates too), and the fields
    // they replace are released once the walk is over.
    InPlace walk;
    tv::Ref obj = object_descr();
    PyArrayObject *ops[2] = {arr(sub), arr(source)};
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE, NPY_ITER_READONLY | NPY_ITER_COPY};
    PyArray_Descr *dtypes[2] = {reinterpret_cast<PyArray_Descr *>(obj.get()),
                                reinterpret_cast<PyArray_Descr *>(obj.get())};
    Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED, op_flags, dtypes);
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *pl = data[0], *pr = data[1];
        for (npy_intp i = 0; i < count; ++i, pl += strides[0], pr += strides[1]) {
            PyObject *target = walk.item(pl), *origin = walk.item(pr);
            TVLinExprObject *lhs = tv::core::as_linexpr(target);
            tv::core::as_linexpr(origin);
            tv::call_method(origin, n__flatten);
            TVLinExprObject *rhs = tv::core::as_linexpr(origin);
            tv::Ref c = list_copy(list_of(rhs->coef_list));
            tv::Ref w = list_copy(list_of(rhs->var_list));
            replace_fields(walk, lhs, std::move(c), std::move(w), rhs->constant);
            TVLinExpr_Settle(target);
        }
    });
}

}  // namespace

tv::Ref mlinexpr_setitem_mlinexpr(PyObject *self, tv::Args &a) {
    assign_mlinexpr(self, a[0], a[1]);
    return tv::none();
}

// ---- assignment of numbers, arrays and matrix variables -----------------------------

namespace {

// The key extended by an Ellipsis, so that numpy returns an array of the receiver's own
// objects even for a key that picks one element.  A key that already holds an Ellipsis
// is used as it is (numpy refuses a second one).
tv::Ref extended_key(PyObject *key) {
    if (key == Py_Ellipsis) return tv::borrow(key);
    if (PyTuple_CheckExact(key)) {
        Py_ssize_t n = PyTuple_GET_SIZE(key);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyTuple_GET_ITEM(key, i) == Py_Ellipsis) return tv::borrow(key);
        tv::Ref out = tv::own(PyTuple_New(n + 1));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *item = PyTuple_GET_ITEM(key, i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(out.get(), i, item);
        }
        Py_INCREF(Py_Ellipsis);
        PyTuple_SET_ITEM(out.get(), n, Py_Ellipsis);
        return out;
    }
    return tv::tuple({key, Py_Ellipsis});
}

void assign_iaddable(PyObject *self, PyObject *key, PyObject *value) {
    tv::Ref key2 = extended_key(key);
    tv::Ref learr = learr_of(self);
    tv::Ref selected = tv::own(PyObject_GetItem(learr.get(), key2.get()));
    // Wraps the selected objects themselves (not through indexing, which would copy an
    // advanced selection): the sum must reach the receiver's own objects.  They are
    // taken out of the view at once: the steps below run Python code, which may
    // resize the receiver's array.
    selected = Snapshot::layout_copy(selected.get());
    tv::Ref sub_ndle = tv::call(mlinexpr_class(), {selected});
    tv::OwnedPtr<PreparedIadd> sum = prepare_iadd_full(sub_ndle.get(), value, IaddRun::Later);
    if (!sum)
        tv::raise_format(PyExc_TypeError, "unsupported operand type(s) for +=: '%.200s' and '%.200s'",
                         Py_TYPE(sub_ndle.get())->tp_name, Py_TYPE(value)->tp_name);
    clear(mlinexpr_forms, sub_ndle.get());
    sum->run();
}

}  // namespace

tv::Ref mlinexpr_setitem_iaddable(PyObject *self, tv::Args &a) {
    assign_iaddable(self, a[0], a[1]);
    return tv::none();
}

// ---- dispatch ---------------------------------------------------------------------

tv::Ref mlinexpr_setitem(PyObject *self, tv::Args &a) {
    PyObject *key = a[0], *value = a[1];
    tv::call_method(self, n__convert_to_full);
    if (tv::core::is_linexpr(value)) {
        tv::call_method(self, n__setitem_linexpr, {key, value});
        return tv::none();
    }
    if (is_var(value)) {
        tv::Ref le = tv::call(tv::core::linexpr_type.get(), {value});
        tv::call_method(self, n__setitem_linexpr, {key, le});
        return tv::none();
    }
    numpy_api();
    if (is_mvar(value) || PyArray_Check(value)) {
        tv::call_method(self, n__setitem_iaddable, {key, value});
        return tv::none();
    }
    if (is_mlinexpr(value))
        assign_own_class(mlinexpr_forms, self, key, value, n__setitem_mlinexpr);
    else
        assign_numbers(self, key, value, n__setitem_iaddable, "MLinExpr");
    return tv::none();
}

}  // namespace ndexpr
