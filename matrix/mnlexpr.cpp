// MNLExpr: the nonlinear matrix expression, an array of the core's NLExpr objects (one
// expression tree each, in `_root`), a subclass of the core's GenExpr.
//
// This file holds the class itself: construction and the text form, the coercion
// of every matrix operand into an array of trees, element access, `sum`, the hand-off
// to the model, and the member table.  The elementwise operators are in
// mnlexpr_ops.cpp and the matrix products in mnlexpr_matmul.cpp.
//
// Sharing.  Trees are never changed once built and are shared freely; an NLExpr
// changes only when its `_root` is replaced (item assignment, in-place operators).
// Indexing shares the element objects when numpy's result shares memory with
// `_nlearr` (a single cell, a view) and copies them otherwise, so a result that
// owns its memory (integer lists, masks) is independent of the receiver whatever
// numpy says in `base`.  Item assignment never stores into an array: it replaces the
// roots of the selected element objects, so it reaches the receiver through every
// kind of index.  It checks every target cell and takes every value tree before its
// first write, and restores the cells already written if a write fails, so a failed
// assignment changes nothing.
//
// The classes and builders are read from the module namespace (and the builders from
// `_ExprTree`) once per operation; numpy's functions are cached for the process.
#include "mnlexpr.h"

namespace ndexpr {

// ---- shared helpers -------------------------------------------------------

tv::Ref nlearr_of(PyObject *self) { return tv::getattr(self, n__nlearr); }
tv::Ref new_mnlexpr(PyObject *nlearr) { return tv::call(mnlexpr_class(), {nlearr}); }

tv::Ref tree_array_of(PyObject *owner, PyObject *value) {
    return tv::call_method(owner, n__coerce_to_exprtree_array, {value});
}

bool is_tree_array_kind(PyObject *o, bool with_mnlexpr) {
    return is_ndarray(o) || is_mvar(o) || is_mlinexpr(o) || is_mquadexpr(o) || (with_mnlexpr && is_mnlexpr(o));
}

NLOperand nl_operand_kind(PyObject *other, bool reflected) {
    if (is_tree_array_kind(other, !reflected)) return NLOperand::Array;
    if (is_var(other) || tv::core::is_linexpr(other) || tv::core::is_quadexpr(other) || is_nlexpr(other) ||
        is_scalar(other)) {
        return NLOperand::Scalar;
    }
    return NLOperand::Other;
}

tv::Ref scalar_tree(PyObject *other) { return tv::call_method(nlexpr_class().get(), n__coerce_to_exprtree, {other}); }

bool is_scalar_two(PyObject *o) { return is_scalar(o) && equals(o, 2.0); }

tv::Ref root_of(PyObject *elem) { return tv::getattr(elem, n__root); }

void commit_roots(const std::vector<PyObject *> &cells, const tv::Refs &new_roots, const tv::Refs &old_roots) {
    size_t done = 0;
    try {
        for (; done < cells.size(); ++done) tv::setattr(cells[done], n__root, new_roots[done].get());
    } catch (tv::PyErrSet &) {
        // Undo, latest first, keeping the error that stopped the writes.
        {
            tv::PendingError pending;
            while (done > 0) {
                --done;
                if (PyObject_SetAttr(cells[done], n__root.get(), old_roots[done].get()) < 0) PyErr_Clear();
            }
        }
        throw;
    }
}

// ---- construction -----------------------------------------------------------

tv::Ref mnlexpr_init(PyObject *self, tv::Args &a) {
    tv::set_instance_field(self, n__nlearr, a[0]);
    return tv::none();
}

tv::Ref mnlexpr_shape(PyObject *self) { return tv::getattr(nlearr_of(self).get(), n_shape); }
tv::Ref mnlexpr_size(PyObject *self) { return tv::getattr(nlearr_of(self).get(), n_size); }
tv::Ref mnlexpr_ndim(PyObject *self) { return tv::getattr(nlearr_of(self).get(), n_ndim); }

tv::Ref mnlexpr_item(PyObject *self, tv::Args &) {
    tv::Ref elem = tv::call_method(nlearr_of(self).get(), n_item);
    return tv::call_method(elem.get(), n_copy);
}

namespace {

// Each element of `source` through `fn` (one call per element, none for an empty
// source), wrapped in `cls`.
template <class F> tv::Ref build_each(PyObject *cls, PyObject *source, F &&fn) {
    tv::Ref nlearr = vectorize({source}, false, [&](PyObject *const *v) { return fn(v[0]); });
    return tv::call(cls, {nlearr});
}

}  // namespace

tv::Ref mnlexpr_from_ndarray(PyObject *cls, tv::Args &a) {
    tv::Ref from_constant = tv::getattr(nlexpr_class().get(), n__from_constant);
    return build_each(cls, a[0], [&](PyObject *v) { return tv::call(from_constant.get(), {v}); });
}

tv::Ref mnlexpr_from_mvar(PyObject *cls, tv::Args &a) {
    tv::Ref vararr = tv::getattr(a[0], n__vararr);
    tv::Ref from_var = tv::getattr(nlexpr_class().get(), n__from_var);
    return build_each(cls, vararr.get(), [&](PyObject *v) { return tv::call(from_var.get(), {v}); });
}

namespace {

// One body under two names: the callers name the kind they convert.
tv::Ref from_matrix_expr(PyObject *cls, PyObject *fromobj) {
    tv::Ref trees = tree_array_of(cls, fromobj);
    tv::Ref nlexpr = nlexpr_class();
    return build_each(cls, trees.get(), [&](PyObject *tree) { return tv::call(nlexpr.get(), {tree}); });
}

}  // namespace

tv::Ref mnlexpr_from_mlinexpr(PyObject *cls, tv::Args &a) { return from_matrix_expr(cls, a[0]); }
tv::Ref mnlexpr_from_mquadexpr(PyObject *cls, tv::Args &a) { return from_matrix_expr(cls, a[0]); }

tv::Ref mnlexpr_addAsConstr(PyObject *self, tv::Args &a) {
    return tv::call_method(a[0], n_addGenConstrNL, {a[1], self, a[2]});
}

// ---- text form ----------------------------------------------------------------

tv::Ref mnlexpr_repr(PyObject *self, tv::Args &) {
    numpy_api();
    tv::Ref nlearr = nlearr_of(self);
    return text_form("MNLExpr", nullptr, "", nlearr.get());
}

// ---- tree arrays --------------------------------------------------------------

namespace {

// The tree of one element of a quadratic expression: its linear term trees followed by
// its quadratic term trees (both lists asked for before either is read), one tree
// itself, otherwise their sum.
tv::Ref quad_element_tree(PyObject *linterms, PyObject *quadterms, PyObject *plus, PyObject *qe, PyObject *le) {
    tv::Ref lin = tv::call(linterms, {le});
    tv::Ref quad = tv::call(quadterms, {qe});
    tv::Ref children = tv::own(PySequence_List(lin.get()));
    children = tv::own(PyNumber_InPlaceAdd(children.get(), quad.get()));
    if (PyList_GET_SIZE(children.get()) == 1) return tv::borrow(PyList_GET_ITEM(children.get(), 0));
    tv::Ref args = tv::own(PyList_AsTuple(children.get()));
    return tv::own(PyObject_Call(plus, args.get(), nullptr));
}

tv::Ref quad_trees(PyObject *value) {
    tv::Ref qearr;
    if (tv::truthy(tv::getattr(value, n__is_compact).get())) {
        // A compact expression has at most one element: every cell gets its one
        // quadratic expression.
        tv::Ref shape = tv::getattr(value, n_shape);
        qearr = tv::call_kw(np_empty.get(), {shape}, {{n_dtype, n_O.get()}});
        tv::Ref qe = tv::call_method(value, n__extract_quadexpr);
        tv::check_status(PyObject_SetItem(qearr.get(), Py_Ellipsis, qe.get()));
    } else {
        qearr = tv::getattr(value, n__qearr);
    }
    tv::Ref ndle = tv::getattr(value, n__ndle);
    if (tv::truthy(tv::getattr(ndle.get(), n__is_compact).get())) ndle = tv::call_method(ndle.get(), n__to_full);
    tv::Ref learr = tv::getattr(ndle.get(), n__learr);
    if (tv::assertions_enabled()) {
        tv::Ref qshape = tv::getattr(qearr.get(), n_shape);
        tv::Ref lshape = tv::getattr(learr.get(), n_shape);
        tv::bare_assert(tv::check_status(PyObject_RichCompareBool(qshape.get(), lshape.get(), Py_EQ)) != 0);
    }
    tv::Ref tree_class = exprtree_class();
    tv::Ref linterms = tv::getattr(tree_class.get(), n__linexpr_terms);
    tv::Ref quadterms = tv::getattr(tree_class.get(), n__quadexpr_terms);
    tv::Ref plus = tv::getattr(tree_class.get(), n__from_plus);
    return vectorize({qearr.get(), learr.get()}, true, [&](PyObject *const *v) {
        return quad_element_tree(linterms.get(), quadterms.get(), plus.get(), v[0], v[1]);
    });
}

// One builder call per element, none for an empty array.
template <class F> tv::Ref trees_of(PyObject *source, F &&fn) {
    return vectorize({source}, false, [&](PyObject *const *v) { return fn(v[0]); });
}

}  // namespace

tv::Ref mnlexpr_coerce_to_exprtree_array(PyObject *, tv::Args &a) {
    PyObject *value = a[0];
    numpy_api();
    if (is_mnlexpr(value)) {
        tv::Ref nlearr = nlearr_of(value);
        return trees_of(nlearr.get(), [](PyObject *e) { return root_of(e); });
    }
    tv::Ref tree_class = exprtree_class();
    if (is_mvar(value)) {
        tv::Ref vararr = tv::getattr(value, n__vararr);
        tv::Ref from_var = tv::getattr(tree_class.get(), n__from_var);
        return trees_of(vararr.get(), [&](PyObject *x) { return tv::call(from_var.get(), {x}); });
    }
    if (is_mlinexpr(value)) {
        tv::Ref from_linexpr = tv::getattr(tree_class.get(), n__from_linexpr);
        tv::Ref full = tv::borrow(value);
        if (tv::truthy(tv::getattr(value, n__is_compact).get())) full = tv::call_method(value, n__to_full);
        tv::Ref learr = tv::getattr(full.get(), n__learr);
        return trees_of(learr.get(), [&](PyObject *le) { return tv::call(from_linexpr.get(), {le}); });
    }
    if (is_mquadexpr(value)) return quad_trees(value);
    if (PyArray_Check(value)) {
        tv::Ref from_constant = tv::getattr(tree_class.get(), n__from_constant);
        return trees_of(value, [&](PyObject *v) {
            tv::Ref f = tv::own(PyNumber_Float(v));
            return tv::call(from_constant.get(), {f});
        });
    }
    tv::Ref text = tv::own(PyObject_Format(value, s_empty.get()));
    tv::raise_object(PyExc_TypeError, tv::own(PyUnicode_FromFormat("Unsupported operand '%U'", text.get())).get());
}

// ---- element access ---------------------------------------------------------------

tv::Ref mnlexpr_getitem(PyObject *self, tv::Args &a) {
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(nlearr.get(), a[0]));
    if (is_nlexpr(sub.get())) {
        tv::Ref cell = tv::call(np_array.get(), {sub});
        return new_mnlexpr(cell.get());
    }
    if (is_ndarray(sub.get()) && !shares_memory(sub.get(), nlearr.get())) {
        // A selection with memory of its own holds copies of the elements.
        tv::Ref copy = tv::getattr(nlexpr_class().get(), n_copy);
        tv::Ref copies = trees_of(sub.get(), [&](PyObject *e) { return tv::call(copy.get(), {e}); });
        return new_mnlexpr(copies.get());
    }
    return new_mnlexpr(sub.get());
}

tv::Ref mnlexpr_setitem(PyObject *self, tv::Args &a) {
    PyObject *value = a[1];
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(nlearr.get(), a[0]));
    // The selected cells are taken out before the value is converted: its float() may
    // resize the receiver's array, of which the selection is a view.
    if (PyArray_Check(sub.get())) sub = Snapshot::copy(as_object_array(sub.get()).get());
    tv::Ref other;
    switch (nl_operand_kind(value, false)) {
        case NLOperand::Array: other = tree_array_of(self, value); break;
        case NLOperand::Scalar: other = scalar_tree(value); break;
        case NLOperand::Other: {
            tv::Ref type = tv::own(PyObject_Str(reinterpret_cast<PyObject *>(Py_TYPE(value))));
            tv::raise_object(PyExc_ValueError,
                             tv::own(PyUnicode_FromFormat("Cannot assign %U to MNLExpr", type.get())).get());
        }
    }
    Snapshot pairs = update_pairs(sub.get(), other.get());
    tv::Ref nlexpr = nlexpr_class();
    std::vector<PyObject *> cells;
    tv::Refs trees, old_roots;
    cells.reserve(static_cast<size_t>(pairs.rows()));
    for (npy_intp i = 0; i < pairs.rows(); ++i) {
        PyObject *cell = pairs.at(i, 0);
        if (!tv::isinstance(cell, nlexpr.get()))
            tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(cell)->tp_name, "NLExpr");
        cells.push_back(cell);
    }
    for (npy_intp i = 0; i < pairs.rows(); ++i) {
        old_roots.push_back(root_of(pairs.at(i, 0)));
        trees.push_back(tv::borrow(pairs.at(i, 1)));
    }
    commit_roots(cells, trees, old_roots);
    return tv::none();
}

// ---- reduction ----------------------------------------------------------------------

tv::Ref mnlexpr_sum(PyObject *self, tv::Args &a) {
    PyObject *axis = a[0];
    numpy_api();
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref ndim_obj = tv::getattr(nlearr.get(), n_ndim);
    long ndim = tv::as_long(ndim_obj.get());
    if (ndim < 0 || ndim > NPY_MAXDIMS) tv::raise_value_error("the element array's ndim is out of range");
    std::vector<int> axes = axes_list(axis, static_cast<int>(ndim));
    if (!PyArray_Check(nlearr.get())) {
        tv::raise_format(PyExc_TypeError, "the element array must be a numpy array, not %.200s",
                         Py_TYPE(nlearr.get())->tp_name);
    }
    PyArrayObject *src = arr(nlearr);
    if (PyArray_NDIM(src) != ndim) tv::raise_value_error("the element array changed its dimensions");
    std::vector<npy_intp> kept = reduced_dims(src, axes);
    // numpy refuses a result too large to address.
    tv::Ref out = tv::own(PyArray_SimpleNew(static_cast<int>(kept.size()), kept.data(), NPY_OBJECT));
    PyArrayObject *outarr = arr(out);
    const npy_intp cells = PyArray_SIZE(outarr);
    // One private list of terms per cell.
    PyObject **slots = static_cast<PyObject **>(PyArray_DATA(outarr));
    for (npy_intp i = 0; i < cells; ++i) {
        PyObject *old = slots[i];
        slots[i] = tv::own(PyList_New(0)).release();
        Py_XDECREF(old);
    }
    {
        InPlace walk;
        walk.reduce(src, outarr, axes, [](PyObject *x, PyObject *terms) { tv::check_status(PyList_Append(terms, x)); });
    }
    tv::Ref plus = tv::getattr(nlexpr_class().get(), n__from_plus);
    for (npy_intp i = 0; i < cells; ++i) {
        tv::Ref args = tv::own(PyList_AsTuple(slots[i]));
        tv::Ref total = tv::own(PyObject_Call(plus.get(), args.get(), nullptr));
        PyObject *old = slots[i];
        slots[i] = total.release();
        Py_DECREF(old);
    }
    return new_mnlexpr(out.get());
}

// ---- member table ---------------------------------------------------------------------

namespace {

const char doc_class[] =
    "Tevano matrix nonlinear expression object.  An MNLExpr acts as an array of\n"
    "NLExpr objects, one nonlinear expression per element.  MNLExprs come from\n"
    "operations on matrix variables and expressions (sums, products, matrix products,\n"
    "division, powers and the like) and from the nonlinear functions of the module\n"
    "curvefns, for example curvefns.exp(x).\n\n"
    "Many concepts, properties and methods of an MNLExpr lean on numpy's ndarray;\n"
    "see numpy's documentation for shape, dimensions and broadcasting.";

const char doc_sum[] =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this matrix nonlinear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (optional): The axis to sum over, an int; None (the default) sums over\n"
    "  all axes.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MNLExpr object holding one sum per result element.  sum() without an axis\n"
    "  gives a 0-d result.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  (x ** 3).sum(axis=0)  # shape (2,)\n"
    "  (x ** 3).sum()        # shape ()\n";

const tv::Member members[] = {
    tv::method<mnlexpr_init>("__init__($self, nlearr)"),
    tv::method<mnlexpr_repr>("__repr__($self)"),
    tv::staticmethod<mnlexpr_coerce_to_exprtree_array>("_coerce_to_exprtree_array(value)"),
    tv::classmethod<mnlexpr_from_ndarray>("_from_ndarray($cls, fromobj)"),
    tv::classmethod<mnlexpr_from_mvar>("_from_mvar($cls, fromobj)"),
    tv::classmethod<mnlexpr_from_mlinexpr>("_from_mlinexpr($cls, fromobj)"),
    tv::classmethod<mnlexpr_from_mquadexpr>("_from_mquadexpr($cls, fromobj)"),
    tv::method<mnlexpr_addAsConstr>("_addAsConstr($self, model, resvar, name)"),
    tv::property<mnlexpr_shape>("shape"),
    tv::property<mnlexpr_size>("size"),
    tv::property<mnlexpr_ndim>("ndim"),
    tv::method<mnlexpr_getitem>("__getitem__($self, obj)"),
    tv::method<mnlexpr_setitem>("__setitem__($self, obj, value)"),
    tv::method<mnlexpr_item>("item($self)"),
    tv::method<mnlexpr_dispatch_unary_op>("_dispatch_unary_op($self, func)"),
    tv::method<mnlexpr_idispatch_unary_op>("_idispatch_unary_op($self, func)"),
    tv::method<mnlexpr_dispatch_binary_op>("_dispatch_binary_op($self, other, func)"),
    tv::method<mnlexpr_rdispatch_binary_op>("_rdispatch_binary_op($self, other, func)"),
    tv::method<mnlexpr_idispatch_binary_op>("_idispatch_binary_op($self, other, func)"),
    tv::method<mnlexpr_neg>("__neg__($self)"),
    tv::method<mnlexpr_add>("__add__($self, other)"),
    tv::method<mnlexpr_radd>("__radd__($self, other)"),
    tv::method<mnlexpr_iadd>("__iadd__($self, other)"),
    tv::method<mnlexpr_sub>("__sub__($self, other)"),
    tv::method<mnlexpr_rsub>("__rsub__($self, other)"),
    tv::method<mnlexpr_isub>("__isub__($self, other)"),
    tv::method<mnlexpr_mul>("__mul__($self, other)"),
    tv::method<mnlexpr_rmul>("__rmul__($self, other)"),
    tv::method<mnlexpr_imul>("__imul__($self, other)"),
    tv::method<mnlexpr_pow>("__pow__($self, other)"),
    tv::method<mnlexpr_rpow>("__rpow__($self, other)"),
    tv::method<mnlexpr_ipow>("__ipow__($self, other)"),
    tv::method<mnlexpr_truediv>("__truediv__($self, other)"),
    tv::method<mnlexpr_rtruediv>("__rtruediv__($self, other)"),
    tv::method<mnlexpr_itruediv>("__itruediv__($self, other)"),
    tv::staticmethod<mnlexpr_sum_terms>("_sum_terms(terms)"),
    tv::staticmethod<mnlexpr_multiply_term_sparse_right>("_multiply_term_sparse_right(left_tree, right)"),
    tv::staticmethod<mnlexpr_multiply_term_sparse_left>("_multiply_term_sparse_left(left, right_tree)"),
    tv::method<mnlexpr_matmul>("__matmul__($self, other)"),
    tv::method<mnlexpr_rmatmul>("__rmatmul__($self, other)"),
    tv::method<mnlexpr_sum>("sum($self, axis=None)", doc_sum),
};

}  // namespace

const ClassTable mnlexpr_table = {doc_class, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
