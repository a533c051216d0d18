// The elementwise operators of MNLExpr: +, -, *, / and ** with the expression on
// either side, unary minus, and the in-place forms.
//
// Three plain dispatchers do the work (`_dispatch_binary_op`, `_rdispatch_binary_op`,
// `_dispatch_unary_op`); each operator only picks the tree builder of `_ExprTree` and
// the dispatcher, both looked up when it runs (the dispatcher on the receiver, so a
// subclass may replace it).  An operand is an array (numpy arrays, matrix variables
// and matrix expressions: one tree per element, broadcast), a scalar (core variables
// and expressions and numbers: one tree under every result element) or of no kind we
// handle (NotImplemented, so that the interpreter asks the other side).  The plain
// operators map like numpy.vectorize without an output type: an empty operand is
// refused, and numpy's trial call on the first elements comes before broadcasting.
//
// The in-place operators replace the roots of the receiver's own NLExpr objects and
// never its array or its shape: the operand is broadcast to the receiver, never the
// other way round.  They are computed before the first write: every operand tree is
// taken first (so `x += x[::-1]` reads the old trees), every new tree is built, and
// only then are the roots set, in iteration order, restoring the cells already set if
// a write fails.  An NLExpr that fills several cells is rewritten once per cell, each
// time on top of the tree its previous cell gave it.
#include "mnlexpr.h"

#include <algorithm>
#include <unordered_map>

namespace ndexpr {

// ---- plain dispatchers ------------------------------------------------------------

namespace {

tv::Ref dispatch_binary(PyObject *self, PyObject *other, PyObject *func, bool reflected) {
    numpy_api();
    const NLOperand kind = nl_operand_kind(other, reflected);
    if (kind == NLOperand::Other) return not_implemented();
    tv::Ref result;
    if (kind == NLOperand::Array) {
        tv::Ref othertrees = tree_array_of(self, other);
        tv::Ref nlearr = nlearr_of(self);
        tv::Ref nlexpr = nlexpr_class();
        if (reflected) {
            result = vectorize({othertrees.get(), nlearr.get()}, true, [&](PyObject *const *v) {
                tv::Ref root = root_of(v[1]);
                return tv::call(nlexpr.get(), {tv::call(func, {v[0], root})});
            });
        } else {
            result = vectorize({nlearr.get(), othertrees.get()}, true, [&](PyObject *const *v) {
                tv::Ref root = root_of(v[0]);
                return tv::call(nlexpr.get(), {tv::call(func, {root, v[1]})});
            });
        }
    } else {
        tv::Ref othertree = scalar_tree(other);
        tv::Ref nlearr = nlearr_of(self);
        tv::Ref nlexpr = nlexpr_class();
        result = vectorize({nlearr.get()}, true, [&](PyObject *const *v) {
            tv::Ref root = root_of(v[0]);
            tv::Ref tree = reflected ? tv::call(func, {othertree, root}) : tv::call(func, {root, othertree});
            return tv::call(nlexpr.get(), {tree});
        });
    }
    return new_mnlexpr(result.get());
}

}  // namespace

tv::Ref mnlexpr_dispatch_binary_op(PyObject *self, tv::Args &a) { return dispatch_binary(self, a[0], a[1], false); }
tv::Ref mnlexpr_rdispatch_binary_op(PyObject *self, tv::Args &a) { return dispatch_binary(self, a[0], a[1], true); }

tv::Ref mnlexpr_dispatch_unary_op(PyObject *self, tv::Args &a) {
    PyObject *func = a[0];
    numpy_api();
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref nlexpr = nlexpr_class();
    tv::Ref result = vectorize({nlearr.get()}, true, [&](PyObject *const *v) {
        tv::Ref root = root_of(v[0]);
        return tv::call(nlexpr.get(), {tv::call(func, {root})});
    });
    return new_mnlexpr(result.get());
}

// ---- in-place dispatchers -----------------------------------------------------------

namespace {

// Rewrites every cell's root as func(root, operand tree), or func(root) without an
// operand; returns the receiver.
tv::Ref rewrite_in_place(PyObject *self, PyObject *operand, PyObject *func) {
    tv::Ref nlearr = nlearr_of(self);
    Snapshot pairs = update_pairs(nlearr.get(), operand);
    const size_t count = static_cast<size_t>(pairs.rows());
    std::vector<PyObject *> cells;
    cells.reserve(count);
    for (npy_intp i = 0; i < pairs.rows(); ++i) cells.push_back(pairs.at(i, 0));
    // Only an element object that fills several cells needs its pending tree tracked.
    std::vector<PyObject *> sorted(cells);
    std::sort(sorted.begin(), sorted.end());
    const bool repeats = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    std::unordered_map<PyObject *, size_t> latest;  // cell object -> its latest new tree
    tv::Refs old_roots, new_roots;
    old_roots.reserve(count);
    new_roots.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        PyObject *cell = cells[i];
        auto seen = repeats ? latest.find(cell) : latest.end();
        tv::Ref old = seen == latest.end() ? root_of(cell) : new_roots[seen->second].dup();
        tv::Ref fresh =
            operand != nullptr ? tv::call(func, {old, pairs.at(static_cast<npy_intp>(i), 1)}) : tv::call(func, {old});
        old_roots.push_back(std::move(old));
        new_roots.push_back(std::move(fresh));
        if (repeats) latest[cell] = i;
    }
    commit_roots(cells, new_roots, old_roots);
    return tv::borrow(self);
}

}  // namespace

tv::Ref mnlexpr_idispatch_binary_op(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    numpy_api();
    tv::Ref operand;
    switch (nl_operand_kind(other, false)) {
        case NLOperand::Array: operand = tree_array_of(self, other); break;
        case NLOperand::Scalar: operand = scalar_tree(other); break;
        case NLOperand::Other: return not_implemented();
    }
    return rewrite_in_place(self, operand.get(), a[1]);
}

tv::Ref mnlexpr_idispatch_unary_op(PyObject *self, tv::Args &a) {
    numpy_api();
    return rewrite_in_place(self, nullptr, a[0]);
}

// ---- operators ------------------------------------------------------------------------

namespace {

tv::Ref builder(const tv::Name &name) { return tv::getattr(exprtree_class().get(), name); }

tv::Ref binary(PyObject *self, const tv::Name &dispatcher, const tv::Name &func, PyObject *other) {
    tv::Ref dispatch = tv::getattr(self, dispatcher);
    return tv::call(dispatch.get(), {other, builder(func)});
}

tv::Ref unary(PyObject *self, const tv::Name &dispatcher, const tv::Name &func) {
    tv::Ref dispatch = tv::getattr(self, dispatcher);
    return tv::call(dispatch.get(), {builder(func)});
}

}  // namespace

tv::Ref mnlexpr_neg(PyObject *self, tv::Args &) { return unary(self, n__dispatch_unary_op, n__from_uminus); }

tv::Ref mnlexpr_add(PyObject *self, tv::Args &a) { return binary(self, n__dispatch_binary_op, n__from_plus, a[0]); }
tv::Ref mnlexpr_radd(PyObject *self, tv::Args &a) { return binary(self, n__rdispatch_binary_op, n__from_plus, a[0]); }
tv::Ref mnlexpr_iadd(PyObject *self, tv::Args &a) { return binary(self, n__idispatch_binary_op, n__from_plus, a[0]); }
tv::Ref mnlexpr_sub(PyObject *self, tv::Args &a) { return binary(self, n__dispatch_binary_op, n__from_minus, a[0]); }
tv::Ref mnlexpr_rsub(PyObject *self, tv::Args &a) { return binary(self, n__rdispatch_binary_op, n__from_minus, a[0]); }
tv::Ref mnlexpr_isub(PyObject *self, tv::Args &a) { return binary(self, n__idispatch_binary_op, n__from_minus, a[0]); }
tv::Ref mnlexpr_mul(PyObject *self, tv::Args &a) { return binary(self, n__dispatch_binary_op, n__from_multiply, a[0]); }
tv::Ref mnlexpr_rmul(PyObject *self, tv::Args &a) {
    return binary(self, n__rdispatch_binary_op, n__from_multiply, a[0]);
}
tv::Ref mnlexpr_imul(PyObject *self, tv::Args &a) {
    return binary(self, n__idispatch_binary_op, n__from_multiply, a[0]);
}
tv::Ref mnlexpr_truediv(PyObject *self, tv::Args &a) {
    return binary(self, n__dispatch_binary_op, n__from_divide, a[0]);
}
tv::Ref mnlexpr_rtruediv(PyObject *self, tv::Args &a) {
    return binary(self, n__rdispatch_binary_op, n__from_divide, a[0]);
}
tv::Ref mnlexpr_itruediv(PyObject *self, tv::Args &a) {
    return binary(self, n__idispatch_binary_op, n__from_divide, a[0]);
}
tv::Ref mnlexpr_rpow(PyObject *self, tv::Args &a) { return binary(self, n__rdispatch_binary_op, n__from_pow, a[0]); }

// An exponent equal to 2 gives square nodes: a number, or a numpy array of one
// element (the result then takes the broadcast shape, so a (1, 1) exponent turns a
// (3,) receiver into a (1, 3) result).
tv::Ref mnlexpr_pow(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    numpy_api();
    if (PyArray_Check(other)) {
        tv::Ref size = tv::getattr(other, n_size);
        tv::Ref one = tv::integer(1);
        if (tv::check_status(PyObject_RichCompareBool(size.get(), one.get(), Py_EQ)) &&
            equals(tv::call_method(other, n_item).get(), 2.0)) {
            tv::Ref self_shape = tv::getattr(self, n_shape);
            tv::Ref other_shape = tv::getattr(other, n_shape);
            tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {self_shape, other_shape});
            tv::Ref reshaped = tv::call_method(nlearr_of(self).get(), n_reshape, {shape});
            tv::Ref tmp = new_mnlexpr(reshaped.get());
            return unary(tmp.get(), n__dispatch_unary_op, n__from_square);
        }
    }
    if (is_scalar_two(other)) return unary(self, n__dispatch_unary_op, n__from_square);
    return binary(self, n__dispatch_binary_op, n__from_pow, other);
}

// In place, only a scalar 2 squares: an array exponent always gives power nodes.
tv::Ref mnlexpr_ipow(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_scalar_two(other)) return unary(self, n__idispatch_unary_op, n__from_square);
    return binary(self, n__idispatch_binary_op, n__from_pow, other);
}

}  // namespace ndexpr
