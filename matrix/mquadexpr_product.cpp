// MQuadExpr scaling, products, division and powers: `*`, reflected `*`, `*=`, `/`,
// `/=`, reflected `/`, `**` and reflected `**`, and the four in-place scalings that
// `*=` chooses among.
//
// Numbers, numeric arrays and sparse matrices (made dense) keep a quadratic
// expression quadratic; every other operand that the operators take (a scalar or
// matrix variable or expression) makes the result nonlinear: the receiver becomes
// `MNLExpr._from_mquadexpr(self)` and the same operator of the interpreter is applied
// to it and the unchanged operand, in the same operand order.
//
// Scaling works on the form it finds.  Compact: the linear part is scaled by the
// linear class, and the stored values of the one merged bilinear part are multiplied
// in place (no object per element or per term; 0.0 keeps every stored entry).  Full:
// every QuadExpr cell is scaled in place by the core's `_mul`, or a new scaled cell is
// made for a new product.  A compact expression has at most one element, so only a
// multiplier with one value (or none) keeps a product compact; any other sends the
// receiver to the full form for good.
//
// In-place scalings check their multiplier before the linear part changes (its single
// value, its conversion to float64, its broadcasting to the receiver's shape) and
// every cell of the receiver: a refused multiplier leaves the expression as it was,
// never scaled in one part only.
#include "mquadexpr.h"

namespace ndexpr {

// =====================================================================================
// Small steps
// =====================================================================================

namespace {

// Whether the receiver holds bilinear parts; a single part's matrix is checked to be
// scalable where it is, so that only the merge of two or more parts (a new matrix) is
// left to happen after the linear part changed.
bool check_parts(PyObject *self) {
    tv::Ref parts = quadparts_of(self);
    Py_ssize_t n = tv::length(parts.get());
    if (n == 1) {
        tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
        tv::Ref Q = tv::own(PySequence_GetItem(part.get(), 1));
        scalable_values(Q.get(), "bilinear part");
    }
    return n > 0;
}

// The matrix of the merged bilinear part (nullptr-like empty Ref without parts), its
// values checked to be scalable where they are.
tv::Ref merged_matrix(PyObject *self) {
    tv::Ref xQy = tv::call_method(self, n__extract_xQy);
    tv::Ref Q = tv::own(PySequence_GetItem(xQy.get(), 1));
    if (Q.is(Py_None)) return tv::Ref();
    scalable_values(Q.get(), "bilinear part");
    return Q;
}

// Whether an array's values are plain numbers (bool, integer or floating), whose
// single value converts to a double without surprises.
bool numeric_array(PyObject *array) {
    numpy_api();
    if (!PyArray_Check(array)) return false;
    char kind = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(array))->kind;
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// The cells of a full receiver, each checked.
tv::Refs receiver_cells(PyObject *self) {
    tv::Ref qearr = qearr_of(self);
    return quad_checked_cells(quad_checked_qearr(qearr));
}

}  // namespace

// =====================================================================================
// In-place scalings
// =====================================================================================

// The number as given: the linear class converts it itself, and numpy multiplies the
// stored values by it.  The linear part first: a multiplier it refuses leaves the
// receiver's parts as they were, not even merged.
tv::Ref mquadexpr_imul_compact_scalar(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_operand(other);
    check_parts(self);
    quad_ndle_imul(self, other);
    tv::Ref Q = merged_matrix(self);
    if (Q) quad_scale_values(Q.get(), other);
    return tv::borrow(self);
}

// A multiplier with one value (a receiver without elements takes any the linear
// part takes, and reads none).
tv::Ref mquadexpr_imul_compact_ndarray(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_operand(other);
    bool scaled_part = check_parts(self) && size_of(self) > 0;
    bool known = false;
    double value = 0.0;
    if (scaled_part && numeric_array(other) && PyArray_SIZE(reinterpret_cast<PyArrayObject *>(other)) == 1) {
        value = quad_single_value(other);
        known = true;
    }
    quad_ndle_imul(self, other);
    if (scaled_part) {
        tv::Ref Q = merged_matrix(self);
        // The linear part took the multiplier without growing, so it holds one value.
        if (!known) value = quad_single_value(other);
        tv::Ref factor = tv::real(value);
        if (Q) quad_scale_values(Q.get(), factor.get());
    }
    return tv::borrow(self);
}

tv::Ref mquadexpr_imul_full_scalar(PyObject *self, tv::Args &a) {
    tv::Ref factor = tv::own(PyNumber_Float(a[0]));
    tv::Refs cells = receiver_cells(self);
    quad_ndle_imul(self, factor.get());
    for (const tv::Ref &cell : cells) tv::call_method(cell.get(), n__mul, {factor});
    return tv::borrow(self);
}

// The multiplier broadcasts to the receiver, never the reverse.
tv::Ref mquadexpr_imul_full_ndarray(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_operand(other);
    tv::Ref qearr = qearr_of(self);
    PyArrayObject *qa = quad_checked_qearr(qearr);
    tv::Ref shape;
    tv::Refs cells = quad_checked_cells(qa, &shape);
    tv::Ref plain = plain_array(tv::borrow(other));
    std::vector<double> factors = quad_broadcast_factors(plain.get(), shape.get(), "safe");
    quad_ndle_imul(self, other);
    for (size_t k = 0; k < cells.size(); ++k) {
        tv::Ref factor = tv::real(factors[k]);
        tv::call_method(cells[k].get(), n__mul, {factor});
    }
    return tv::borrow(self);
}

// =====================================================================================
// Products with arrays
// =====================================================================================

tv::Ref mquadexpr_mul_compact_ndarray(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_operand(other);
    tv::Ref ndle_self = ndle_of(self);
    tv::Ref ndle = tv::own(PyNumber_Multiply(ndle_self.get(), other));
    tv::Ref shape = shape_of(ndle.get());
    if (!quad_class_allows_compact(shape.get())) {
        tv::call_method(self, n__convert_to_full);
        return tv::call_method(self, n__mul_full_ndarray, {other});
    }
    // A result without elements carries no bilinear part and reads no value.
    tv::Ref parts;
    tv::Ref own_parts = quadparts_of(self);
    if (size_of(ndle.get()) > 0 && tv::length(own_parts.get()) > 0) {
        parts = quad_scaled_parts(self, quad_single_value(other));
    } else {
        parts = tv::own(PyList_New(0));
    }
    return new_compact_quad(parts.get(), ndle.get());
}

// A new QuadExpr per cell of the broadcast shape: the receiver's cell times the number
// (any real number, long double too, as the core's product takes it).
tv::Ref mquadexpr_mul_full_ndarray(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_operand(other);
    tv::Ref qearr_self = qearr_of(self);
    PyArrayObject *qa = quad_checked_qearr(qearr_self);
    tv::Ref ndle_self = ndle_of(self);
    tv::Ref ndle = tv::own(PyNumber_Multiply(ndle_self.get(), other));
    tv::Ref shape = shape_of(ndle.get());
    tv::Refs cells = quad_broadcast_cells(qa, shape.get());
    tv::Ref plain = plain_array(tv::borrow(other));
    std::vector<double> factors = quad_broadcast_factors(plain.get(), shape.get(), "same_kind");
    tv::Ref qearr = quad_filled_array(shape.get(), [&](npy_intp i) {
        size_t k = static_cast<size_t>(i);
        tv::Ref factor = tv::real(factors[k]);
        return tv::own(PyNumber_Multiply(cells[k].get(), factor.get()));
    });
    return new_full_quad(qearr.get(), ndle.get());
}

// =====================================================================================
// Operators
// =====================================================================================

tv::Ref mquadexpr_mul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other);
    if (is_quad_factor(other)) {
        tv::Ref converted = quad_nonlinear(self);
        return tv::own(PyNumber_Multiply(converted.get(), other));
    }
    bool compact = quad_compact_or_full(self);
    if (tv::Ref r = call_with_array(self, other, compact ? n__mul_compact_ndarray : n__mul_full_ndarray)) return r;
    if (is_scalar(other)) {
        // A new object also for the factor 1.0.
        tv::Ref result = tv::call_method(self, n_copy);
        tv::Ref factor = tv::own(PyNumber_Float(other));
        return tv::own(PyNumber_InPlaceMultiply(result.get(), factor.get()));
    }
    return not_implemented();
}

tv::Ref mquadexpr_rmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_quad_factor(other)) {
        // The operand stays the left factor of the nonlinear product.
        tv::Ref converted = quad_nonlinear(self);
        return tv::own(PyNumber_Multiply(other, converted.get()));
    }
    // Elementwise scaling commutes.
    if (is_ndarray(other) || is_sparse(other) || is_scalar(other)) return tv::own(PyNumber_Multiply(self, other));
    return not_implemented();
}

tv::Ref mquadexpr_imul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other);
    bool compact = quad_compact_or_full(self);
    if (tv::Ref r = call_with_array(self, other, compact ? n__imul_compact_ndarray : n__imul_full_ndarray)) return r;
    if (is_scalar(other)) return tv::call_method(self, compact ? n__imul_compact_scalar : n__imul_full_scalar, {other});
    // The interpreter then evaluates the plain product and rebinds the name.
    return not_implemented();
}

tv::Ref mquadexpr_truediv(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other);
    tv::Ref r = reciprocal_of(other);
    if (r) return tv::own(PyNumber_Multiply(self, r.get()));
    if (is_quad_factor(other)) {
        tv::Ref converted = quad_nonlinear(self);
        return tv::own(PyNumber_TrueDivide(converted.get(), other));
    }
    return not_implemented();
}

tv::Ref mquadexpr_itruediv(PyObject *self, tv::Args &a) {
    check_numeric_matrix(a[0]);
    return inplace_quotient(self, a[0]);
}

// other / self: the expression as a divisor makes the quotient nonlinear; the operand
// stays the dividend.
tv::Ref mquadexpr_rtruediv(PyObject *self, tv::Args &a) { return nonlinear_rtruediv(self, a[0], quad_nonlinear); }

// Every power of a quadratic expression is nonlinear, the square included.
tv::Ref mquadexpr_pow(PyObject *self, tv::Args &a) {
    tv::Ref converted = quad_nonlinear(self);
    return tv::own(PyNumber_Power(converted.get(), a[0], Py_None));
}

tv::Ref mquadexpr_rpow(PyObject *self, tv::Args &a) { return nonlinear_rpow(self, a[0], quad_nonlinear); }

}  // namespace ndexpr
