#include "operands.h"
#include "ndexpr.h"

namespace ndexpr {

tv::Ref mvar_class() { return tv::global(n_MVar); }
tv::Ref mlinexpr_class() { return tv::global(n_MLinExpr); }
tv::Ref mquadexpr_class() { return tv::global(n_MQuadExpr); }
tv::Ref mnlexpr_class() { return tv::global(n_MNLExpr); }
tv::Ref nlexpr_class() { return tv::global(n_NLExpr); }
tv::Ref exprtree_class() { return tv::global(n__ExprTree); }

bool is_instance_of(PyObject *o, const tv::Name &cls) { return tv::isinstance(o, tv::global(cls)); }

bool is_ndarray(PyObject *o) {
    numpy_api();
    return PyArray_Check(o);
}

bool is_scalar(PyObject *o) { return tv::truthy(tv::call(tv::global(n__isscalar), {o}).get()); }

namespace {

// The dtype kinds numpy converts to float64 by value: bool, signed and unsigned
// integers, floats (and complex, which keeps numpy's own conversion rules).
bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c'; }

[[noreturn]] void refuse_dtype(PyObject *dtype) { refuse_operand_dtype(dtype); }

// A sparse matrix's dtype.  The formats whose arrays every reader takes (CSR, CSC, COO,
// BSR) are screened on their values as the take gets them, not on what the matrix's own
// `dtype` says: values held in a numpy array here (the take holds that array itself),
// any other object where the reader checks what its conversion gave
// (CheckedSparse::matrix), for converting it here would run its code a second time.
// Any other format through scipy's `dtype.kind`.
void check_sparse_dtype(PyObject *o) {
    if (sparse_format(o) != SparseFormat::other) {
        tv::Ref data = tv::getattr(o, n_data);
        if (!PyArray_Check(data.get())) return;
        PyArray_Descr *d = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(data.get()));
        if (!numeric_kind(d->kind)) refuse_dtype(reinterpret_cast<PyObject *>(d));
        return;
    }
    tv::Ref dtype = tv::getattr(o, n_dtype);
    tv::Ref kind = tv::getattr(dtype.get(), n_kind);
    const char *text = PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : nullptr;
    if (text == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
    if (text == nullptr || text[0] == '\0' || text[1] != '\0' || !numeric_kind(text[0])) refuse_dtype(dtype.get());
}

}  // namespace

void check_numeric_operand(PyObject *o) {
    numpy_api();
    if (PyArray_Check(o)) {
        PyArray_Descr *d = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(o));
        if (!numeric_kind(d->kind)) refuse_dtype(reinterpret_cast<PyObject *>(d));
        return;
    }
    if (PyArray_IsScalar(o, Generic)) {
        tv::Ref d = tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromScalar(o)));
        if (!numeric_kind(reinterpret_cast<PyArray_Descr *>(d.get())->kind)) refuse_dtype(d.get());
        return;
    }
    if (is_sparse(o)) check_sparse_dtype(o);
}

void check_numeric_matrix(PyObject *o, bool objects_ok) {
    numpy_api();
    if (PyArray_Check(o)) {
        if (objects_ok && PyArray_TYPE(reinterpret_cast<PyArrayObject *>(o)) == NPY_OBJECT) return;
        return check_numeric_operand(o);
    }
    // The common numbers are never sparse: no scipy call for them.
    if (PyFloat_Check(o) || PyLong_Check(o)) return;
    if (is_sparse(o)) check_sparse_dtype(o);
}

tv::Ref reciprocal_array(PyObject *array) {
    tv::Ref one = tv::real(1.0);
    return tv::own(PyNumber_TrueDivide(one.get(), array));
}

tv::Ref reciprocal_number(PyObject *number) {
    tv::Ref f = tv::own(PyNumber_Float(number));
    double v = PyFloat_AS_DOUBLE(f.get());
    if (v == 0.0) tv::raise(PyExc_ZeroDivisionError, "float division by zero");
    return tv::real(1.0 / v);
}

tv::Ref reciprocal_of(PyObject *other) {
    if (is_ndarray(other)) return reciprocal_array(other);
    if (is_sparse(other)) {
        tv::Ref d = dense_of_sparse(other);
        return reciprocal_array(d.get());
    }
    if (is_scalar(other)) return reciprocal_number(other);
    return tv::Ref();
}

tv::Ref call_with_array(PyObject *self, PyObject *other, const tv::Name &member) {
    if (is_ndarray(other)) return tv::call_method(self, member, {other});
    if (is_sparse(other)) {
        tv::Ref dense = dense_of_sparse(other);
        return tv::call_method(self, member, {dense});
    }
    return tv::Ref();
}

tv::Ref inplace_quotient(PyObject *self, PyObject *other) {
    tv::Ref r = reciprocal_of(other);
    if (!r) return not_implemented();
    return tv::own(PyNumber_InPlaceMultiply(self, r.get()));
}

namespace {

// An array or a scalar expression of the core.
bool array_or_core_expression(PyObject *o) {
    return is_ndarray(o) || is_var(o) || tv::core::is_linexpr(o) || tv::core::is_quadexpr(o) || is_nlexpr(o);
}

}  // namespace

tv::Ref nonlinear_rtruediv(PyObject *self, PyObject *other, ToNonlinear to_nonlinear) {
    if (is_scalar(other) || array_or_core_expression(other)) {
        tv::Ref n = to_nonlinear(self);
        return tv::own(PyNumber_TrueDivide(other, n.get()));
    }
    if (is_sparse(other)) {
        check_numeric_operand(other);
        tv::Ref n = to_nonlinear(self);
        tv::Ref d = dense_of_sparse(other);
        return tv::own(PyNumber_TrueDivide(d.get(), n.get()));
    }
    return not_implemented();
}

tv::Ref minus_one_times(PyObject *x) {
    // A difference negates its operand first: the operand's dtype is refused here, with
    // the text a sum gives, rather than by numpy's product.
    check_numeric_matrix(x, true);
    tv::Ref minus_one = tv::real(-1.0);
    if (!is_object_array(x)) return tv::own(PyNumber_Multiply(minus_one.get(), x));
    NumpyOperands ops({minus_one.get(), x}, NumpyOperands::Use::Elementwise);
    return tv::own(PyNumber_Multiply(ops[0], ops[1]));
}

tv::Ref reflected_sum(PyObject *self, PyObject *other, ToNonlinear to_nonlinear) {
    if (is_nlexpr(other)) {
        tv::Ref converted = to_nonlinear(self);
        return tv::own(PyNumber_Add(other, converted.get()));
    }
    return tv::own(PyNumber_Add(self, other));
}

tv::Ref reflected_difference(PyObject *self, PyObject *other, ToNonlinear to_nonlinear) {
    if (is_nlexpr(other)) {
        tv::Ref converted = to_nonlinear(self);
        return tv::own(PyNumber_Subtract(other, converted.get()));
    }
    // The operand's dtype before the receiver's negation, which may switch its form; the
    // sum then decides on an object array.
    check_numeric_matrix(other, true);
    tv::Ref negated = minus_one_times(self);
    return tv::own(PyNumber_Add(negated.get(), other));
}

bool is_difference_operand(PyObject *o) {
    return is_var(o) || tv::core::is_linexpr(o) || tv::core::is_quadexpr(o) || is_ndarray(o) || is_mvar(o) ||
           is_mlinexpr(o) || is_mquadexpr(o);
}

tv::Ref nonlinear_rpow(PyObject *self, PyObject *other, ToNonlinear to_nonlinear) {
    if (!array_or_core_expression(other) && !is_scalar(other)) return not_implemented();
    tv::Ref n = to_nonlinear(self);
    return tv::own(PyNumber_Power(other, n.get(), Py_None));
}

bool equals(PyObject *a, PyObject *b) { return tv::check_status(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

bool equals(PyObject *a, long b) {
    tv::Ref value = tv::integer(b);
    return equals(a, value.get());
}

bool equals(PyObject *a, double b) {
    tv::Ref value = tv::real(b);
    return equals(a, value.get());
}

namespace {

// The extents of a shape of one or two dimensions that `_matmul_shape` takes as they
// are (a tuple of Python ints from 0 to PY_SSIZE_T_MAX), or 0 for any other.
Py_ssize_t plain_extents(PyObject *shape, Py_ssize_t out[2]) {
    if (!PyTuple_CheckExact(shape)) return 0;
    Py_ssize_t nd = PyTuple_GET_SIZE(shape);
    if (nd < 1 || nd > 2) return 0;
    for (Py_ssize_t i = 0; i < nd; ++i) {
        PyObject *d = PyTuple_GET_ITEM(shape, i);
        if (!PyLong_CheckExact(d)) return 0;
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(d, &overflow);
        if (overflow != 0 || v < 0 || v > PY_SSIZE_T_MAX) return 0;
        out[i] = static_cast<Py_ssize_t>(v);
    }
    return nd;
}

// numpy's shape of a product of operands of one or two dimensions whose contracted
// extents agree, as `_matmul_shape` gives it (the row extent of a 2-d left operand, then
// the column extent of a 2-d right one, the same int objects); nullptr where that
// function has more to decide (batch axes, conversions, its refusals).
tv::Ref plain_matmul_shape(PyObject *left, PyObject *right) {
    Py_ssize_t a[2], b[2];
    Py_ssize_t na = plain_extents(left, a), nb = plain_extents(right, b);
    if (na == 0 || nb == 0 || a[na - 1] != b[0]) return tv::Ref();
    tv::Ref out = tv::own(PyTuple_New((na - 1) + (nb - 1)));
    Py_ssize_t k = 0;
    if (na == 2) PyTuple_SET_ITEM(out.get(), k++, tv::borrow(PyTuple_GET_ITEM(left, 0)).release());
    if (nb == 2) PyTuple_SET_ITEM(out.get(), k++, tv::borrow(PyTuple_GET_ITEM(right, 1)).release());
    return out;
}

}  // namespace

tv::Ref matmul_shape(PyObject *left, PyObject *right) {
    tv::Ref fn = tv::global(n__matmul_shape);
    // Every product asks this once or twice (a row product spent a fifth of its time
    // in the Python function): the plain cases are computed here while the name still
    // holds the utility module's own function (tv/owned.h), which decides every other.
    if (util_matmul_shape.matches(fn.get())) {
        if (tv::Ref shape = plain_matmul_shape(left, right)) return shape;
    }
    return tv::call_kw(fn.get(), {left, right}, {{n_do_raise, Py_True}});
}

bool axis_is_zero(PyObject *shape, Py_ssize_t index) {
    tv::Ref d = tv::own(PySequence_GetItem(shape, index));
    return equals(d.get(), 0L);
}

bool contains_zero(PyObject *shape) {
    tv::Ref zero = tv::integer(0);
    return tv::check_status(PySequence_Contains(shape, zero.get())) != 0;
}

bool empty_product(PyObject *left_shape, PyObject *right_shape, PyObject *res_shape) {
    return axis_is_zero(left_shape, -1) || axis_is_zero(right_shape, 0) || contains_zero(res_shape);
}

bool class_allows_compact(PyObject *cls, PyObject *shape) {
    return tv::truthy(tv::call_method(cls, n__allows_compact, {shape}).get());
}

tv::Ref relation(PyObject *self, const tv::Name &sense, PyObject *rhs) {
    tv::Ref value = tv::getattr(tv::global(n_TVX), sense);
    return tv::call(tv::global(n_Relation), {self, value, rhs});
}

}  // namespace ndexpr
