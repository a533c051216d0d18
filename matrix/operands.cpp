#include "operands.h"
#include "ndexpr.h"

#include <cstring>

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

tv::Ref plain_dense(PyObject *o) {
    numpy_api();
    if (!PyArray_Check(o) || PyArray_CheckExact(o) || reinterpret_cast<PyObject *>(Py_TYPE(o)) == np_matrix.get())
        return tv::borrow(o);
    return tv::own(PyArray_View(reinterpret_cast<PyArrayObject *>(o), nullptr, &PyArray_Type));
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

namespace {

// numpy's masked array class, once numpy.ma has been imported (by anyone: no masked
// array exists before); nullptr until then.  Kept for the process.
PyTypeObject *masked_array_type() {
    static PyObject *type = nullptr;
    if (type != nullptr) return reinterpret_cast<PyTypeObject *>(type);
    tv::Ref ma = tv::Ref::steal(PyImport_GetModule(s_numpy_ma.get()));
    if (!ma) {
        if (PyErr_Occurred()) throw tv::PyErrSet{};
        return nullptr;
    }
    tv::Ref cls = tv::getattr(ma.get(), n_MaskedArray);
    if (!PyType_Check(cls.get())) return nullptr;
    type = cls.release();
    return reinterpret_cast<PyTypeObject *>(type);
}

// The index of flat position k of a C-ordered array of extents `dims` (a tuple of ints).
tv::Ref index_of(npy_intp k, const npy_intp *dims, int nd) {
    tv::Ref out = tv::own(PyTuple_New(nd));
    for (int d = nd - 1; d >= 0; --d) {
        npy_intp extent = dims[d] > 0 ? dims[d] : 1;
        PyTuple_SET_ITEM(out.get(), d, tv::integer(k % extent).release());
        k /= extent;
    }
    return out;
}

// ValueError when the masked array `o` has a masked entry: the count, the first three
// positions and the way to give them values.
void refuse_masked_entries(PyObject *o) {
    // numpy's own getmask(): the `_mask` field, nomask where there is none.
    tv::Ref mask = tv::Ref::steal(PyObject_GetAttr(o, n__mask.get()));
    if (!mask) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw tv::PyErrSet{};
        PyErr_Clear();
        return;
    }
    if (PyArray_Check(mask.get()) && PyDataType_HASFIELDS(PyArray_DESCR(arr(mask)))) return;
    // nomask (numpy's False) and a bool array alike, C-ordered, cast by value if the
    // field holds another kind.
    tv::Ref flags = tv::own(PyArray_FromAny(mask.get(), PyArray_DescrFromType(NPY_BOOL), 0, 0,
                                            NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST, nullptr));
    PyArrayObject *f = arr(flags);
    const npy_bool *set = static_cast<const npy_bool *>(PyArray_DATA(f));
    npy_intp n = PyArray_SIZE(f), count = 0;
    npy_intp first[3] = {0, 0, 0};
    for (npy_intp k = 0; k < n; ++k) {
        if (!set[k]) continue;
        if (count < 3) first[count] = k;
        ++count;
    }
    if (count == 0) return;
    tv::Ref where = tv::own(PyUnicode_FromString(""));
    for (npy_intp i = 0; i < count && i < 3; ++i) {
        tv::Ref index = index_of(first[i], PyArray_DIMS(f), PyArray_NDIM(f));
        where = tv::own(PyUnicode_FromFormat("%U%s%R", where.get(), i > 0 ? ", " : "", index.get()));
    }
    if (count == 1)
        tv::raise_format(PyExc_ValueError,
                         "masked array operand: the entry at %U is masked; pass a.filled(value) to give it a value",
                         where.get());
    tv::raise_format(PyExc_ValueError,
                     "masked array operand: %zd entries are masked, at %U%s; pass a.filled(value) to give them a value",
                     static_cast<Py_ssize_t>(count), where.get(), count > 3 ? ", ..." : "");
}

}  // namespace

PyObject *numeric_operand(PyObject *o, tv::Ref &held) {
    numpy_api();
    if (PyArray_CheckExact(o) || !PyArray_Check(o)) return o;
    PyTypeObject *masked = masked_array_type();
    if (masked == nullptr || !PyObject_TypeCheck(o, masked)) return o;
    refuse_masked_entries(o);
    // numpy's asarray(): a view of the data as an ndarray (the mask read first: a
    // subclass's `_mask` may be Python code).
    held = tv::own(PyArray_View(reinterpret_cast<PyArrayObject *>(o), nullptr, &PyArray_Type));
    return held.get();
}

namespace {

// The members that read an operand as numbers, each with the parameter that holds it (0
// the first after `$self`): the operators (a comparison's right side included), item
// assignment's value, and the nonlinear class's coercion of an array, which its joins
// and products call.
struct NumericParameter {
    const char *member;
    int index;
};
const NumericParameter numeric_parameters[] = {
    {"__add__", 0},
    {"__radd__", 0},
    {"__iadd__", 0},
    {"__sub__", 0},
    {"__rsub__", 0},
    {"__isub__", 0},
    {"__mul__", 0},
    {"__rmul__", 0},
    {"__imul__", 0},
    {"__truediv__", 0},
    {"__rtruediv__", 0},
    {"__itruediv__", 0},
    {"__matmul__", 0},
    {"__rmatmul__", 0},
    {"__pow__", 0},
    {"__rpow__", 0},
    {"__ipow__", 0},
    {"__le__", 0},
    {"__ge__", 0},
    {"__eq__", 0},
    {"__setitem__", 1},
    {"_from_ndarray", 0},
    {"_coerce_to_exprtree_array", 0},
};

}  // namespace

void take_numeric_operands(const tv::Member *members, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const char *text = members[i].text;
        size_t length = std::strcspn(text, "(");
        for (const NumericParameter &p : numeric_parameters) {
            if (std::strlen(p.member) == length && std::strncmp(text, p.member, length) == 0)
                members[i].state().take_with(numeric_operand, p.index);
        }
    }
}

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
