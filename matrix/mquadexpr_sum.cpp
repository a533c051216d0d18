// MQuadExpr sums: `+`, `+=`, reflected `+`, `-`, `-=`, reflected `-`, and the helpers
// that add a linear or a quadratic operand on each form.  The signs and the comparisons
// are the templates of exprforms.h, shared with MLinExpr.
//
// Dispatch.  `+` and `+=` take their compact path only while the receiver is compact
// and `MQuadExpr._keep_compact` (read from the module-level class at every call)
// equals 1; otherwise they switch the receiver to the full form for good before they
// look at the operand, also when they then decline it.  Everything else here reaches
// the expression through those two and the product with -1.0: the differences, the
// reflected sum, negation and the comparisons (through the difference that `Relation`
// forms).
//
// Linear operands only ever touch the linear part `_ndle`, through the linear class's
// own sums: a compact receiver plus a linear operand of a compact shape copies its one
// merged bilinear part once and does no work per element.  The quadratic part of the
// compact form holds at most one element, so a linear operand of a larger shape
// spreads that element's form into one new QuadExpr per cell of the result.
//
// In-place sums never change the receiver's shape and change nothing when they fail:
// the full-form sum of two quadratic expressions checks the operand's shape and every
// cell of both arrays before the linear part changes, and reads the operand's old
// cells even where the operand shares them with the receiver (`q += q[0]`).
//
// Hand-offs go through the interpreter (PyNumber_Add, PyNumber_InPlaceAdd, ...) and
// through method lookup on the objects, so the other operand's reflected method gets
// its turn and the members of the other source files take part by name.
#include "mquadexpr.h"

#include <unordered_set>

namespace ndexpr {

// =====================================================================================
// Small steps
// =====================================================================================

namespace {

bool linear_matrix_operand(PyObject *o) { return is_mlinexpr(o) || is_mvar(o) || is_ndarray(o) || is_sparse(o); }

// `_isscalar` first; the scalar expressions only when it says no.
bool scalar_operand(PyObject *o) {
    return is_scalar(o) || is_var(o) || tv::core::is_linexpr(o) || tv::core::is_quadexpr(o);
}

// (x.copy(), Q.copy(), y.copy()): a part the new owner shares with nobody.
tv::Ref copied_part(PyObject *part) {
    tv::Ref xQy[3];
    unpack(part, xQy, 3);
    tv::Ref xc = tv::call_method(xQy[0].get(), n_copy);
    // scipy's copy reads the index arrays: of the part as taken, checked.
    ScipySparse Qc = CheckedSparse::of_part(xQy[1].get(), SparseFormat::coo).copy();
    tv::Ref yc = tv::call_method(xQy[2].get(), n_copy);
    return tv::tuple({xc, Qc.get(), yc});
}

}  // namespace

// =====================================================================================
// `+`, reflected `+`, `-`, reflected `-`
// =====================================================================================

tv::Ref mquadexpr_add(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_nlexpr(other)) {
        tv::Ref converted = quad_nonlinear(self);
        return tv::own(PyNumber_Add(converted.get(), other));
    }
    bool compact = quad_compact_path(self);
    // Before anything changes: an object array is numbers to the full path's object
    // sums only; the compact path would make it a float64 constant.
    check_numeric_matrix(other, !compact);
    if (!compact) quad_convert_to_full(self);
    if (linear_matrix_operand(other))
        return tv::call_method(self, compact ? n__add_compact_mlinexpr : n__add_full_mlinexpr, {other});
    if (scalar_operand(other)) return copy_then_iadd(self, other);
    if (is_mquadexpr(other))
        return tv::call_method(self, compact ? n__add_compact_mquadexpr : n__add_full_mquadexpr, {other});
    return not_implemented();
}

tv::Ref mquadexpr_radd(PyObject *self, tv::Args &a) { return reflected_sum(self, a[0], quad_nonlinear); }

tv::Ref mquadexpr_sub(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    if (is_nlexpr(other)) {
        tv::Ref converted = quad_nonlinear(self);
        return tv::own(PyNumber_Subtract(converted.get(), other));
    }
    // One combined test; a sparse matrix is declined.
    if (!is_difference_operand(other) && !is_scalar(other)) return not_implemented();
    // The sum's rule, before the operand is negated.
    if (is_ndarray(other)) check_numeric_matrix(other, !quad_compact_path(self));
    tv::Ref negated = minus_one_times(other);
    return tv::own(PyNumber_Add(self, negated.get()));
}

tv::Ref mquadexpr_rsub(PyObject *self, tv::Args &a) { return reflected_difference(self, a[0], quad_nonlinear); }

// =====================================================================================
// Linear operands
// =====================================================================================

// Compact receiver plus an MLinExpr, MVar, array or sparse matrix.
tv::Ref mquadexpr_add_compact_mlinexpr(PyObject *self, tv::Args &a) {
    check_numeric_operand(a[0]);
    tv::Ref ndle_self = ndle_of(self);
    tv::Ref ndle = tv::own(PyNumber_Add(ndle_self.get(), a[0]));
    tv::Ref shape = shape_of(ndle.get());
    if (quad_class_allows_compact(shape.get())) {
        // A result without elements carries no bilinear part.
        tv::Ref parts = size_of(ndle.get()) == 0 ? tv::own(PyList_New(0)) : tv::call_method(self, n__copy_quadparts);
        return new_compact_quad(parts.get(), ndle.get());
    }
    // The one element's quadratic form, repeated into every cell of the larger shape.
    tv::Ref common = tv::call_method(self, n__extract_quadexpr);
    tv::core::as_quadexpr(common.get());
    if (size_of(ndle.get()) == 0) tv::raise_value_error("Iteration of zero-sized operands is not enabled");
    PyObject *quadexpr_type = tv::core::quadexpr_type.get();
    tv::Ref qearr = quad_filled_array(shape.get(), [&](npy_intp) { return tv::call(quadexpr_type, {common}); });
    return new_full_quad(qearr.get(), ndle.get());
}

// Full receiver plus a linear operand: a new QuadExpr per cell of the result, also
// where broadcasting repeats one cell of the receiver.
tv::Ref mquadexpr_add_full_mlinexpr(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    tv::Ref qearr_self = qearr_of(self);
    PyArrayObject *qa = quad_checked_qearr(qearr_self);
    tv::Ref ndle_self = ndle_for_operand(self, a[0]);
    tv::Ref ndle = tv::own(PyNumber_Add(ndle_self.get(), a[0]));
    tv::Ref shape = shape_of(ndle.get());
    tv::Refs cells = quad_broadcast_cells(qa, shape.get());
    tv::Ref zero = tv::real(0.0);
    tv::Ref qearr = quad_filled_array(shape.get(), [&](npy_intp i) {
        return tv::own(PyNumber_Add(cells[static_cast<size_t>(i)].get(), zero.get()));
    });
    return new_full_quad(qearr.get(), ndle.get());
}

// =====================================================================================
// Quadratic operands
// =====================================================================================

tv::Ref mquadexpr_add_compact_mquadexpr(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (!quad_is_compact(other)) {
        tv::Ref full = tv::call_method(self, n__to_full);
        return tv::call_method(full.get(), n__add_full_mquadexpr, {other});
    }
    tv::Ref ndle_self = ndle_of(self), ndle_other = ndle_of(other);
    tv::Ref ndle = tv::own(PyNumber_Add(ndle_self.get(), ndle_other.get()));
    tv::Ref parts = tv::own(PyList_New(0));
    // A result without elements carries no bilinear part.
    if (size_of(ndle.get()) > 0) {
        for (PyObject *operand : {self, other}) {
            tv::Ref own_parts = quadparts_of(operand);
            tv::own(PySequence_InPlaceConcat(parts.get(), own_parts.get()));
        }
    }
    Py_ssize_t count = PyList_GET_SIZE(parts.get());
    if (count == 0) return new_compact_quad(parts.get(), ndle.get());
    if (count == 1) {
        tv::Ref copied = copied_part(PyList_GET_ITEM(parts.get(), 0));
        tv::Ref one = tv::list({copied});
        return new_compact_quad(one.get(), ndle.get());
    }
    // The operands' own parts, merged into one new part of the result (the operands
    // keep theirs).
    tv::Ref result = new_compact_quad(parts.get(), ndle.get());
    tv::call_method(result.get(), n__concat_quadparts);
    return result;
}

// Full receiver plus a quadratic expression: a new QuadExpr per cell, the sum of the
// two cells at that position.
tv::Ref mquadexpr_add_full_mquadexpr(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    tv::Ref other = tv::borrow(a[0]);
    if (quad_is_compact(other.get())) other = tv::call_method(other.get(), n__to_full);
    tv::Ref qearr_self = qearr_of(self), qearr_other = qearr_of(other.get());
    PyArrayObject *qa = quad_checked_qearr(qearr_self);
    PyArrayObject *qb = quad_checked_qearr(qearr_other);
    tv::Ref ndle_self = ndle_of(self), ndle_other = ndle_of(other.get());
    tv::Ref ndle = tv::own(PyNumber_Add(ndle_self.get(), ndle_other.get()));
    tv::Ref shape = shape_of(ndle.get());
    tv::Refs left = quad_broadcast_cells(qa, shape.get());
    tv::Refs right = quad_broadcast_cells(qb, shape.get());
    tv::Ref qearr = quad_filled_array(shape.get(), [&](npy_intp i) {
        size_t k = static_cast<size_t>(i);
        return tv::own(PyNumber_Add(left[k].get(), right[k].get()));
    });
    return new_full_quad(qearr.get(), ndle.get());
}

// =====================================================================================
// `+=`, `-=`
// =====================================================================================

tv::Ref mquadexpr_iadd(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    // Before anything changes, a full switch included: the linear part's in-place sum
    // reads an array as float64 numbers on either path, so an object array is refused too.
    check_numeric_matrix(other);
    bool compact = quad_compact_or_full(self);
    if (is_var(other) || tv::core::is_linexpr(other) || is_mlinexpr(other) || is_ndarray(other) || is_sparse(other)) {
        quad_ndle_iadd(self, other);
        return tv::borrow(self);
    }
    if (tv::core::is_quadexpr(other)) {
        tv::Ref converted = tv::call_method(mquadexpr_class(), n__from_quad_expr, {other});
        return tv::own(PyNumber_InPlaceAdd(self, converted.get()));
    }
    if (is_mquadexpr(other))
        return tv::call_method(self, compact ? n__iadd_compact_mquadexpr : n__iadd_full_mquadexpr, {other});
    if (is_scalar(other)) {
        if (compact) check_numeric_operand(other);
        quad_ndle_iadd(self, other);
        return tv::borrow(self);
    }
    return not_implemented();
}

// Compact receiver plus a quadratic expression, in place.
tv::Ref mquadexpr_iadd_compact_mquadexpr(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    bool other_compact = quad_is_compact(other);
    tv::Ref other_cell;
    if (!other_compact) {
        // The operand's one cell is checked before anything changes.
        tv::Ref qearr_other = qearr_of(other);
        PyArrayObject *qb = quad_checked_qearr(qearr_other);
        if (PyArray_SIZE(qb) == 1) other_cell = std::move(quad_checked_cells(qb).front());
    }
    tv::Ref ndle_other = ndle_of(other);
    quad_ndle_iadd(self, ndle_other.get());
    // A receiver without elements takes no quadratic term (its value is the same).
    bool empty = size_of(self) == 0;
    if (other_compact) {
        tv::call_method(other, n__concat_quadparts);
        tv::Ref parts = quadparts_of(other);
        if (tv::length(parts.get()) > 0 && !empty) {
            tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
            tv::Ref copied = copied_part(part.get());
            tv::Ref add_quadpart = tv::getattr(self, n__add_quadpart);
            tv::own(PyObject_Call(add_quadpart.get(), copied.get(), nullptr));
        }
        return tv::borrow(self);
    }
    if (empty) return tv::borrow(self);
    if (!other_cell) {
        // Not one cell after all (an inconsistent operand): numpy's error for item().
        tv::Ref qearr_other = qearr_of(other);
        other_cell = tv::call_method(qearr_other.get(), n_item);
    }
    tv::call_method(self, n__convert_to_full);
    tv::Ref qearr_self = qearr_of(self);
    tv::Refs cells = quad_checked_cells(quad_checked_qearr(qearr_self));
    tv::call_method(cells.front().get(), n_add, {other_cell});
    return tv::borrow(self);
}

// Full receiver plus a quadratic expression, in place: every check first (the shapes,
// the cells of both arrays), then the linear part, then one `add` per cell.  Operand
// cells that are also cells of the receiver are read through copies taken before the
// first change.
tv::Ref mquadexpr_iadd_full_mquadexpr(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    tv::Ref qearr_self = qearr_of(self);
    PyArrayObject *qa = quad_checked_qearr(qearr_self);
    tv::Ref qearr_other = quad_is_compact(other) ? qearr_of(tv::call_method(other, n__to_full).get()) : qearr_of(other);
    PyArrayObject *qb = quad_checked_qearr(qearr_other);
    tv::Ref shape;
    tv::Refs targets = quad_checked_cells(qa, &shape);
    tv::Refs sources = quad_broadcast_cells(qb, shape.get());

    tv::Ref ndle_other = ndle_of(other);
    quad_ndle_iadd(self, ndle_other.get());

    if (!sources.empty()) {
        std::unordered_set<PyObject *> own(targets.size() * 2);
        for (const tv::Ref &t : targets) own.insert(t.get());
        PyObject *quadexpr_type = tv::core::quadexpr_type.get();
        for (tv::Ref &s : sources) {
            if (own.count(s.get()) != 0) s = tv::call(quadexpr_type, {s});
        }
    }
    for (size_t k = 0; k < targets.size(); ++k) tv::call_method(targets[k].get(), n_add, {sources[k]});
    return tv::borrow(self);
}

}  // namespace ndexpr
