// The operators of MVar: sums, differences, quotients, signs, products, matrix
// products, powers and comparisons.
//
// A matrix variable holds no coefficients, so none of these computes a result of its
// own.  Each tests what the other operand is and hands the work on: sums, differences
// and quotients to the linear matrix expression of the variables (`_toexpr()`, made
// anew for every operation), products of two variables to MQuadExpr, matrix products
// with numeric matrices to MLinExpr's matrix-product constructors, powers other than 2
// to MNLExpr, and comparisons to the temporary constraint.
//
// Every hand-off is one complete operation of the interpreter (PyNumber_Add and
// friends), never a direct call of the other class's method: only then does the other
// operand's reflected method get its turn, does numpy defer to us in `A @ x`, and does
// an unsupported operand end in the interpreter's TypeError naming MLinExpr.  The
// classes, `Relation`, `TVX` and `_isscalar` are read from the module namespace at
// every call, so rebinding any of them takes effect.
//
// The class has no in-place operators: `x += y` evaluates `x + y` and rebinds the
// name, and the matrix variable is never changed.
#include "mlinexpr.h"
#include "mvar.h"

namespace ndexpr {

// ---- hand-offs ----------------------------------------------------------

namespace {

// The linear matrix expression equal to the matrix variable, new for each operation.
tv::Ref toexpr(PyObject *self) { return tv::call_method(self, n__toexpr); }

// The nonlinear matrix expression equal to the matrix variable.
tv::Ref to_mnlexpr(PyObject *self) { return tv::call_method(mnlexpr_class(), n__from_mvar, {self}); }

tv::Ref broadcast_shape(PyObject *a, PyObject *b) {
    return tv::call(tv::global(n__broadcast_shapes), {shape_of(a), shape_of(b)});
}

tv::Ref product_of_variables(PyObject *left, PyObject *right) {
    return tv::call_method(mquadexpr_class(), n__from_mvar_times_mvar, {left, right});
}

[[noreturn]] void not_enough_dimensions() { tv::raise_value_error("Input operand does not have enough dimensions"); }

}  // namespace

// ---- sums, differences, quotients ---------------------------------------

tv::Ref mvar_add(PyObject *self, tv::Args &a) {
    if (tv::Ref element = element_sum(self, a[0], ElementSum::add)) return element;
    if (tv::Ref fused = fused_sum(self, a[0], 1.0)) return fused;
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Add(expr.get(), a[0]));
}

tv::Ref mvar_radd(PyObject *self, tv::Args &a) {
    if (tv::Ref element = element_sum(self, a[0], ElementSum::radd)) return element;
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Add(a[0], expr.get()));
}

tv::Ref mvar_sub(PyObject *self, tv::Args &a) {
    if (tv::Ref element = element_sum(self, a[0], ElementSum::sub)) return element;
    if (tv::Ref fused = fused_sum(self, a[0], -1.0)) return fused;
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Subtract(expr.get(), a[0]));
}

tv::Ref mvar_rsub(PyObject *self, tv::Args &a) {
    if (tv::Ref element = element_sum(self, a[0], ElementSum::rsub)) return element;
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Subtract(a[0], expr.get()));
}

tv::Ref mvar_truediv(PyObject *self, tv::Args &a) {
    if (tv::Ref element = element_scale(self, a[0], ElementScale::div)) return element;
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_TrueDivide(expr.get(), a[0]));
}

// The reflected quotient: the operand divided by the nonlinear expression of the
// variables, for the operands that division by an expression is defined for.
tv::Ref mvar_rtruediv(PyObject *self, tv::Args &a) { return nonlinear_rtruediv(self, a[0], to_mnlexpr); }

// ---- signs --------------------------------------------------------------

tv::Ref mvar_neg(PyObject *self, tv::Args &) {
    if (tv::Ref element = element_scale(self, nullptr, ElementScale::neg)) return element;
    tv::Ref minus_one = tv::integer(-1);
    return tv::own(PyNumber_Multiply(self, minus_one.get()));
}

tv::Ref mvar_pos(PyObject *self, tv::Args &) { return tv::borrow(self); }

// ---- elementwise products -----------------------------------------------

namespace {

// The product with a numeric array: through the compact linear expression where the
// broadcast shape allows that form, else numpy's object product of the variables
// (one `Var * value` per element) wrapped as a full-form expression.
tv::Ref times_array(PyObject *self, PyObject *arr, bool reflected) {
    check_numeric_matrix(arr, true);
    tv::Ref shape = reflected ? broadcast_shape(arr, self) : broadcast_shape(self, arr);
    tv::Ref mlinexpr = mlinexpr_class();
    tv::Ref compact = tv::call_method(mlinexpr, n__allows_compact, {shape});
    if (tv::truthy(compact.get())) {
        tv::Ref expr = toexpr(self);
        return tv::own(reflected ? PyNumber_Multiply(arr, expr.get()) : PyNumber_Multiply(expr.get(), arr));
    }
    // numpy's matrix class turns `*` into a matrix product; the product here is
    // elementwise whatever the class of either array (the element array may be a
    // matrix too), as on the compact path.
    tv::Ref vararr = matrix_as_array(vararr_of(self));
    tv::Ref factor = matrix_as_array(tv::borrow(arr));
    tv::Ref products;
    {
        NumpyOperands ops({vararr.get(), factor.get()}, NumpyOperands::Use::Elementwise);
        products = tv::own(reflected ? PyNumber_Multiply(ops[1], ops[0]) : PyNumber_Multiply(ops[0], ops[1]));
    }
    return tv::call(mlinexpr_class(), {products});
}

// Scaling by a number is the in-place product of a new expression, which is then
// returned (a factor 1.0 leaves the coefficients as they are).
tv::Ref times_scalar(PyObject *self, PyObject *factor) {
    if (tv::Ref element = element_scale(self, factor, ElementScale::mul)) return element;
    if (tv::Ref fused = fused_scale(self, factor)) return fused;
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_InPlaceMultiply(expr.get(), factor));
}

// self * other (reflected false) or other * self (reflected true).
tv::Ref product(PyObject *self, PyObject *other, bool reflected) {
    if (is_mvar(other)) return reflected ? product_of_variables(other, self) : product_of_variables(self, other);
    if (is_ndarray(other)) return times_array(self, other, reflected);
    if (is_scalar(other)) return times_scalar(self, other);
    // Everything else is the linear expression's to decide (or its operand's
    // reflected product); these operators themselves never decline.
    tv::Ref expr = toexpr(self);
    return tv::own(reflected ? PyNumber_Multiply(other, expr.get()) : PyNumber_Multiply(expr.get(), other));
}

}  // namespace

tv::Ref mvar_mul(PyObject *self, tv::Args &a) { return product(self, a[0], false); }
tv::Ref mvar_rmul(PyObject *self, tv::Args &a) { return product(self, a[0], true); }

// ---- matrix products ----------------------------------------------------

tv::Ref mvar_matmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_ndarray(other) || is_sparse(other)) {
        tv::Ref ctor = tv::getattr(mlinexpr_class(), n__from_matmul_left);
        return tv::call_kw(ctor.get(), {}, {{n_x, self}, {n_A, other}});
    }
    if (is_mvar(other)) {
        tv::Ref expr = toexpr(self);
        return tv::own(PyNumber_MatrixMultiply(expr.get(), other));
    }
    if (is_scalar(other)) not_enough_dimensions();
    return not_implemented();
}

// No matrix-variable case: when both operands are matrix variables the left one's
// __matmul__ handles the product.
tv::Ref mvar_rmatmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_ndarray(other) || is_sparse(other)) {
        tv::Ref ctor = tv::getattr(mlinexpr_class(), n__from_matmul_right);
        return tv::call_kw(ctor.get(), {}, {{n_A, other}, {n_x, self}});
    }
    if (is_scalar(other)) not_enough_dimensions();
    return not_implemented();
}

// ---- powers -------------------------------------------------------------

// Only the exponent 2 stays quadratic (a product of variables); every other exponent
// the operator accepts gives the nonlinear power.
tv::Ref mvar_pow(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_ndarray(other)) {
        PyArrayObject *exponent = reinterpret_cast<PyArrayObject *>(other);
        if (PyArray_SIZE(exponent) == 1 && equals(tv::call_method(other, n_item).get(), 2.0)) {
            // The result takes the broadcast shape: a (1, 1) exponent turns an (n,)
            // variable into a (1, n) product.
            tv::Ref shape = broadcast_shape(self, other);
            tv::Ref x = tv::call_method(self, n_reshape, {shape});
            return tv::own(PyNumber_Multiply(x.get(), x.get()));
        }
    } else if (is_scalar(other)) {
        if (equals(other, 2.0)) return tv::own(PyNumber_Multiply(self, self));
    } else if (!(is_var(other) || tv::core::is_linexpr(other) || tv::core::is_quadexpr(other) || is_nlexpr(other) ||
                 is_mvar(other) || is_mlinexpr(other) || is_mquadexpr(other))) {
        // An MNLExpr exponent among them: its reflected power decides.
        return not_implemented();
    }
    tv::Ref base = to_mnlexpr(self);
    return tv::own(PyNumber_Power(base.get(), other, Py_None));
}

// The reflected power: the base stays first, the exponent is the nonlinear expression
// of the variables.
tv::Ref mvar_rpow(PyObject *self, tv::Args &a) { return nonlinear_rpow(self, a[0], to_mnlexpr); }

// ---- comparisons --------------------------------------------------------

tv::Ref mvar_le(PyObject *self, tv::Args &a) { return relation(self, n_LESS_EQUAL, a[0]); }
tv::Ref mvar_ge(PyObject *self, tv::Args &a) { return relation(self, n_GREATER_EQUAL, a[0]); }
tv::Ref mvar_eq(PyObject *self, tv::Args &a) { return relation(self, n_EQUAL, a[0]); }

tv::Ref mvar_ne(PyObject *, tv::Args &) { tv::raise_tevano_error(-1, "Inequality constraints not supported"); }

}  // namespace ndexpr
