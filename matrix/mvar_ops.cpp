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
#include "mvar.h"

#include "ndexpr.h"

namespace mvar_ops {

static tv::Name n_MVar("MVar");
static tv::Name n_MLinExpr("MLinExpr");
static tv::Name n_MQuadExpr("MQuadExpr");
static tv::Name n_MNLExpr("MNLExpr");
static tv::Name n_Var("Var");
static tv::Name n_NLExpr("NLExpr");
static tv::Name n_Relation("Relation");
static tv::Name n_TVX("TVX");
static tv::Name n_LESS_EQUAL("LESS_EQUAL");
static tv::Name n_GREATER_EQUAL("GREATER_EQUAL");
static tv::Name n_EQUAL("EQUAL");
static tv::Name n__isscalar("_isscalar");
static tv::Name n__broadcast_shapes("_broadcast_shapes");
static tv::Name n__allows_compact("_allows_compact");
static tv::Name n__toexpr("_toexpr");
static tv::Name n__from_mvar("_from_mvar");
static tv::Name n__from_mvar_times_mvar("_from_mvar_times_mvar");
static tv::Name n__from_matmul_left("_from_matmul_left");
static tv::Name n__from_matmul_right("_from_matmul_right");
static tv::Name n_reshape("reshape");
static tv::Name n_shape("shape");
static tv::Name n_item("item");
static tv::Name n_toarray("toarray");
static tv::Name n_x("x");
static tv::Name n_A("A");

static tv::LazyModule scipy_sparse("scipy.sparse");
static tv::LazyAttr sp_issparse(scipy_sparse, "issparse");
static tv::LazyAttr np_matrix(tv::numpy, "matrix");
static tv::LazyAttr np_asarray(tv::numpy, "asarray");

// ---- operand kinds ------------------------------------------------------

static tv::Ref not_implemented() { return tv::borrow(Py_NotImplemented); }

static bool is_ndarray(PyObject *o) {
    ndutil::numpy_api();
    return PyArray_Check(o);  // subclasses (np.matrix) count; a 0-d array is an array
}

static bool is_sparse(PyObject *o) { return tv::truthy(tv::call(sp_issparse.get(), {o}).get()); }

static bool is_scalar(PyObject *o) { return tv::truthy(tv::call(tv::global(n__isscalar), {o}).get()); }

static bool is_instance_of(PyObject *o, const tv::Name &cls) { return tv::isinstance(o, tv::global(cls)); }

static bool is_mvar(PyObject *o) { return is_instance_of(o, n_MVar); }

// ---- hand-offs ----------------------------------------------------------

// The linear matrix expression equal to the matrix variable, new for each operation.
static tv::Ref toexpr(PyObject *self) { return tv::call_method(self, n__toexpr); }

// The nonlinear matrix expression equal to the matrix variable.
static tv::Ref nonlinear(PyObject *self) { return tv::call_method(tv::global(n_MNLExpr), n__from_mvar, {self}); }

static tv::Ref shape_of(PyObject *o) { return tv::getattr(o, n_shape); }

static tv::Ref broadcast_shape(PyObject *a, PyObject *b) {
    return tv::call(tv::global(n__broadcast_shapes), {shape_of(a), shape_of(b)});
}

static tv::Ref product_of_variables(PyObject *left, PyObject *right) {
    return tv::call_method(tv::global(n_MQuadExpr), n__from_mvar_times_mvar, {left, right});
}

[[noreturn]] static void not_enough_dimensions() {
    tv::raise_value_error("Input operand does not have enough dimensions");
}

static bool equals_two(PyObject *o) {
    tv::Ref two = tv::real(2.0);
    return tv::check_status(PyObject_RichCompareBool(o, two.get(), Py_EQ)) != 0;
}

// ---- sums, differences, quotients ---------------------------------------

static tv::Ref mvar_add(PyObject *self, tv::Args &a) {
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Add(expr.get(), a[0]));
}

static tv::Ref mvar_radd(PyObject *self, tv::Args &a) {
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Add(a[0], expr.get()));
}

static tv::Ref mvar_sub(PyObject *self, tv::Args &a) {
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Subtract(expr.get(), a[0]));
}

static tv::Ref mvar_rsub(PyObject *self, tv::Args &a) {
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Subtract(a[0], expr.get()));
}

static tv::Ref mvar_truediv(PyObject *self, tv::Args &a) {
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_TrueDivide(expr.get(), a[0]));
}

// The reflected quotient: the operand divided by the nonlinear expression of the
// variables, for the operands that division by an expression is defined for.
static tv::Ref mvar_rtruediv(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_scalar(other) || is_ndarray(other) || is_instance_of(other, n_Var) || tv::core::is_linexpr(other) ||
        tv::core::is_quadexpr(other) || is_instance_of(other, n_NLExpr)) {
        tv::Ref n = nonlinear(self);
        return tv::own(PyNumber_TrueDivide(other, n.get()));
    }
    if (is_sparse(other)) {
        tv::Ref n = nonlinear(self);
        tv::Ref dense = tv::call_method(other, n_toarray);
        return tv::own(PyNumber_TrueDivide(dense.get(), n.get()));
    }
    return not_implemented();
}

// ---- signs --------------------------------------------------------------

static tv::Ref mvar_neg(PyObject *self, tv::Args &) {
    tv::Ref minus_one = tv::integer(-1);
    return tv::own(PyNumber_Multiply(self, minus_one.get()));
}

static tv::Ref mvar_pos(PyObject *self, tv::Args &) { return tv::borrow(self); }

// ---- elementwise products -----------------------------------------------

// An array as an operand of numpy's elementwise `*`: a numpy matrix is seen as the
// plain array over the same data.
static tv::Ref elementwise_operand(tv::Ref arr) {
    if (tv::isinstance(arr.get(), np_matrix.get())) return tv::call(np_asarray.get(), {arr});
    return arr;
}

// The product with a numeric array: through the compact linear expression where the
// broadcast shape allows that form, else numpy's object product of the variables
// (one `Var * value` per element) wrapped as a full-form expression.
static tv::Ref times_array(PyObject *self, PyObject *arr, bool reflected) {
    tv::Ref shape = reflected ? broadcast_shape(arr, self) : broadcast_shape(self, arr);
    PyObject *mlinexpr = tv::global(n_MLinExpr);
    tv::Ref compact = tv::call_method(mlinexpr, n__allows_compact, {shape});
    if (tv::truthy(compact.get())) {
        tv::Ref expr = toexpr(self);
        return tv::own(reflected ? PyNumber_Multiply(arr, expr.get()) : PyNumber_Multiply(expr.get(), arr));
    }
    // numpy's matrix class turns `*` into a matrix product; the product here is
    // elementwise whatever the class of either array (the element array may be a
    // matrix too), as on the compact path.
    tv::Ref vararr = elementwise_operand(mvar::vararr_of(self));
    tv::Ref factor = elementwise_operand(tv::borrow(arr));
    tv::Ref products = tv::own(reflected ? PyNumber_Multiply(factor.get(), vararr.get())
                                         : PyNumber_Multiply(vararr.get(), factor.get()));
    return tv::call(tv::global(n_MLinExpr), {products});
}

// Scaling by a number is the in-place product of a new expression, which is then
// returned (a factor 1.0 leaves the coefficients as they are).
static tv::Ref times_scalar(PyObject *self, PyObject *factor) {
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_InPlaceMultiply(expr.get(), factor));
}

static tv::Ref mvar_mul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_mvar(other)) return product_of_variables(self, other);
    if (is_ndarray(other)) return times_array(self, other, false);
    if (is_scalar(other)) return times_scalar(self, other);
    // Everything else is the linear expression's to decide (or its operand's
    // reflected product); this operator itself never declines.
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Multiply(expr.get(), other));
}

static tv::Ref mvar_rmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_mvar(other)) return product_of_variables(other, self);
    if (is_ndarray(other)) return times_array(self, other, true);
    if (is_scalar(other)) return times_scalar(self, other);
    tv::Ref expr = toexpr(self);
    return tv::own(PyNumber_Multiply(other, expr.get()));
}

// ---- matrix products ----------------------------------------------------

static tv::Ref mvar_matmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_ndarray(other) || is_sparse(other)) {
        tv::Ref ctor = tv::getattr(tv::global(n_MLinExpr), n__from_matmul_left);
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
static tv::Ref mvar_rmatmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_ndarray(other) || is_sparse(other)) {
        tv::Ref ctor = tv::getattr(tv::global(n_MLinExpr), n__from_matmul_right);
        return tv::call_kw(ctor.get(), {}, {{n_A, other}, {n_x, self}});
    }
    if (is_scalar(other)) not_enough_dimensions();
    return not_implemented();
}

// ---- powers -------------------------------------------------------------

// Only the exponent 2 stays quadratic (a product of variables); every other exponent
// the operator accepts gives the nonlinear power.
static tv::Ref mvar_pow(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_ndarray(other)) {
        PyArrayObject *exponent = reinterpret_cast<PyArrayObject *>(other);
        if (PyArray_SIZE(exponent) == 1 && equals_two(tv::call_method(other, n_item).get())) {
            // The result takes the broadcast shape: a (1, 1) exponent turns an (n,)
            // variable into a (1, n) product.
            tv::Ref shape = broadcast_shape(self, other);
            tv::Ref x = tv::call_method(self, n_reshape, {shape});
            return tv::own(PyNumber_Multiply(x.get(), x.get()));
        }
    } else if (is_scalar(other)) {
        if (equals_two(other)) return tv::own(PyNumber_Multiply(self, self));
    } else if (!(is_instance_of(other, n_Var) || tv::core::is_linexpr(other) || tv::core::is_quadexpr(other) ||
                 is_instance_of(other, n_NLExpr) || is_mvar(other) || is_instance_of(other, n_MLinExpr) ||
                 is_instance_of(other, n_MQuadExpr))) {
        // An MNLExpr exponent among them: its reflected power decides.
        return not_implemented();
    }
    tv::Ref base = nonlinear(self);
    return tv::own(PyNumber_Power(base.get(), other, Py_None));
}

// The reflected power: the base stays first, the exponent is the nonlinear expression
// of the variables.
static tv::Ref mvar_rpow(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (is_instance_of(other, n_Var) || tv::core::is_linexpr(other) || tv::core::is_quadexpr(other) ||
        is_instance_of(other, n_NLExpr) || is_ndarray(other) || is_scalar(other)) {
        tv::Ref n = nonlinear(self);
        return tv::own(PyNumber_Power(other, n.get(), Py_None));
    }
    return not_implemented();
}

// ---- comparisons --------------------------------------------------------

static tv::Ref relation(PyObject *self, const tv::Name &sense, PyObject *rhs) {
    tv::Ref value = tv::getattr(tv::global(n_TVX), sense);
    return tv::call(tv::global(n_Relation), {self, value, rhs});
}

static tv::Ref mvar_le(PyObject *self, tv::Args &a) { return relation(self, n_LESS_EQUAL, a[0]); }
static tv::Ref mvar_ge(PyObject *self, tv::Args &a) { return relation(self, n_GREATER_EQUAL, a[0]); }
static tv::Ref mvar_eq(PyObject *self, tv::Args &a) { return relation(self, n_EQUAL, a[0]); }

static tv::Ref mvar_ne(PyObject *, tv::Args &) { tv::raise_tevano_error(-1, "Inequality constraints not supported"); }

// ---- member table -------------------------------------------------------

static const tv::Member members[] = {
    tv::method<mvar_mul>("__mul__($self, other)"),
    tv::method<mvar_pow>("__pow__($self, other)"),
    tv::method<mvar_rpow>("__rpow__($self, other)"),
    tv::method<mvar_matmul>("__matmul__($self, other)"),
    tv::method<mvar_add>("__add__($self, other)"),
    tv::method<mvar_radd>("__radd__($self, other)"),
    tv::method<mvar_sub>("__sub__($self, other)"),
    tv::method<mvar_rsub>("__rsub__($self, other)"),
    tv::method<mvar_rmul>("__rmul__($self, other)"),
    tv::method<mvar_rmatmul>("__rmatmul__($self, other)"),
    tv::method<mvar_neg>("__neg__($self)"),
    tv::method<mvar_pos>("__pos__($self)"),
    tv::method<mvar_truediv>("__truediv__($self, other)"),
    tv::method<mvar_rtruediv>("__rtruediv__($self, other)"),
    tv::method<mvar_le>("__le__($self, rhs)"),
    tv::method<mvar_ge>("__ge__($self, rhs)"),
    tv::method<mvar_eq>("__eq__($self, rhs)"),
    tv::method<mvar_ne>("__ne__($self, rhs)"),
};

}  // namespace mvar_ops

namespace ndexpr {
const ClassTable mvar_ops_table = {nullptr, mvar_ops::members, sizeof(mvar_ops::members) / sizeof(mvar_ops::members[0])};
}  // namespace ndexpr
