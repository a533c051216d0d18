// Steps the operator files of the quadratic matrix expression share (declared in
// mquadexpr.h).
#include "mquadexpr.h"

namespace mqe {

static tv::Name n_MQuadExpr("MQuadExpr");
static tv::Name n_MNLExpr("MNLExpr");
static tv::Name n_MLinExpr("MLinExpr");
static tv::Name n_MVar("MVar");
static tv::Name n_Var("Var");
static tv::Name n_NLExpr("NLExpr");
static tv::Name n__isscalar("_isscalar");
static tv::Name n__is_compact("_is_compact");
static tv::Name n__allows_compact("_allows_compact");
static tv::Name n__from_mquadexpr("_from_mquadexpr");
static tv::Name n__ndle("_ndle");
static tv::Name n__qearr("_qearr");
static tv::Name n__quadparts("_quadparts");
static tv::Name n_quadparts("quadparts");
static tv::Name n_qearr("qearr");
static tv::Name n_ndle("ndle");
static tv::Name n_size("size");
static tv::Name n_shape("shape");
static tv::Name n_data("data");
static tv::Name n_item("item");
static tv::Name n_toarray("toarray");

static tv::LazyModule scipy_sparse("scipy.sparse");
static tv::LazyAttr sp_issparse(scipy_sparse, "issparse");
static tv::LazyAttr np_broadcast_to(tv::numpy, "broadcast_to");
static tv::LazyAttr np_float64(tv::numpy, "float64");
static tv::Name n_astype("astype");
static tv::Name n_casting("casting");

tv::Ref not_implemented() { return tv::borrow(Py_NotImplemented); }

void import_numpy_and_scipy() {
    tv::numpy.get();
    scipy_sparse.get();
    ndutil::numpy_api();
}

static bool instance_of(PyObject *o, const tv::Name &cls) { return tv::isinstance(o, tv::global(cls)); }

bool is_ndarray(PyObject *o) {
    ndutil::numpy_api();
    return PyArray_Check(o);
}
bool is_sparse(PyObject *o) { return tv::truthy(tv::call(sp_issparse.get(), {o}).get()); }
bool is_scalar(PyObject *o) { return tv::truthy(tv::call(tv::global(n__isscalar), {o}).get()); }
bool is_var(PyObject *o) { return instance_of(o, n_Var); }
bool is_nlexpr(PyObject *o) { return instance_of(o, n_NLExpr); }
bool is_mvar(PyObject *o) { return instance_of(o, n_MVar); }
bool is_mlinexpr(PyObject *o) { return instance_of(o, n_MLinExpr); }
bool is_mquadexpr(PyObject *o) { return instance_of(o, n_MQuadExpr); }

bool is_expression(PyObject *o) {
    return is_var(o) || tv::core::is_linexpr(o) || tv::core::is_quadexpr(o) || is_nlexpr(o) || is_mvar(o) ||
           is_mlinexpr(o) || is_mquadexpr(o);
}

tv::Ref nonlinear(PyObject *self) { return tv::call_method(tv::global(n_MNLExpr), n__from_mquadexpr, {self}); }

void set_ndle(PyObject *self, PyObject *ndle) { tv::setattr(self, n__ndle, ndle); }

void ndle_iadd(PyObject *self, PyObject *operand) {
    tv::Ref ndle = ndle_of(self);
    tv::Ref sum = tv::own(PyNumber_InPlaceAdd(ndle.get(), operand));
    set_ndle(self, sum.get());
}

void ndle_imul(PyObject *self, PyObject *operand) {
    tv::Ref ndle = ndle_of(self);
    tv::Ref product = tv::own(PyNumber_InPlaceMultiply(ndle.get(), operand));
    set_ndle(self, product.get());
}

Py_ssize_t as_ssize(PyObject *o) {
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    return v;
}

Py_ssize_t size_of(PyObject *o) { return as_ssize(tv::getattr(o, n_size).get()); }

tv::Ref shape_of(PyObject *o) { return tv::getattr(o, n_shape); }

Py_ssize_t length_of(PyObject *o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw tv::PyErrSet{};
    return n;
}

tv::Ref dense(PyObject *sparse) {
    mle::check_user_sparse(sparse);
    return tv::call_method(sparse, n_toarray);
}

tv::Ref plain_operand(PyObject *o) { return mle::plain_array(tv::borrow(o)); }

double single_value(PyObject *array) {
    tv::Ref value = tv::call_method(array, n_item);
    tv::Ref f = tv::own(PyNumber_Float(value.get()));
    return PyFloat_AS_DOUBLE(f.get());
}

tv::Ref scalable_values(PyObject *Q) {
    tv::Ref values = tv::getattr(Q, n_data);
    ndutil::numpy_api();
    if (!PyArray_Check(values.get())) tv::raise_type_error("bilinear part values must be a numpy array");
    PyArrayObject *va = mle::arr(values);
    if (PyArray_TYPE(va) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(va))
        tv::raise_type_error("bilinear part values must be float64");
    if (PyArray_NDIM(va) != 1 || !PyArray_ISCARRAY(va))
        tv::raise_value_error("bilinear part values must be a writeable contiguous array");
    return values;
}

void scale_values(PyObject *Q, PyObject *factor) {
    tv::Ref values = scalable_values(Q);
    tv::Ref scaled = tv::own(PyNumber_InPlaceMultiply(values.get(), factor));
    tv::setattr(Q, n_data, scaled.get());
}

PyArrayObject *checked_qearr(const tv::Ref &qearr) {
    ndutil::numpy_api();
    if (!PyArray_Check(qearr.get())) {
        tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(qearr.get())->tp_name,
                         reinterpret_cast<PyTypeObject *>(tv::core::quadexpr_type.get())->tp_name);
    }
    PyArrayObject *a = mle::arr(qearr);
    if (PyArray_TYPE(a) != NPY_OBJECT) {
        tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", PyArray_DESCR(a)->typeobj->tp_name,
                         reinterpret_cast<PyTypeObject *>(tv::core::quadexpr_type.get())->tp_name);
    }
    return a;
}

static void check_cells(const std::vector<tv::Ref> &cells) {
    for (const tv::Ref &cell : cells) tv::core::as_quadexpr(cell.get());
}

std::vector<tv::Ref> quad_cells(PyArrayObject *qearr) {
    std::vector<tv::Ref> cells = ndutil::c_order_items(qearr);
    check_cells(cells);
    return cells;
}

std::vector<tv::Ref> broadcast_cells(PyArrayObject *qearr, PyObject *shape) {
    tv::Ref view = tv::call(np_broadcast_to.get(), {reinterpret_cast<PyObject *>(qearr), shape});
    std::vector<tv::Ref> cells = ndutil::c_order_items(mle::arr(view));
    check_cells(cells);
    return cells;
}

std::vector<double> broadcast_factors(PyObject *multiplier, PyObject *shape) {
    tv::Ref m = mle::as_array(multiplier);
    tv::Ref astype = tv::getattr(m.get(), n_astype);
    tv::Ref safe = tv::str("safe");
    tv::Ref cast = tv::call_kw(astype.get(), {np_float64.get()}, {{n_casting, safe}});
    tv::Ref view = tv::call(np_broadcast_to.get(), {cast, shape});
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    tv::Ref values = tv::own(PyArray_FromAny(view.get(), f64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSURECOPY, nullptr));
    PyArrayObject *va = mle::arr(values);
    const double *p = static_cast<const double *>(PyArray_DATA(va));
    return std::vector<double>(p, p + PyArray_SIZE(va));
}

}  // namespace mqe
