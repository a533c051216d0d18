// Steps the operator files of the quadratic matrix expression share (declared in
// mquadexpr.h).
#include "mquadexpr.h"

namespace ndexpr {

// True for a Var, a core LinExpr or QuadExpr, an NLExpr, or a matrix variable or expression; the
// product operators send such operands to the nonlinear form.
bool is_quad_factor(PyObject *o) {
    return is_var(o) || tv::core::is_linexpr(o) || tv::core::is_quadexpr(o) || is_nlexpr(o) || is_mvar(o) ||
           is_mlinexpr(o) || is_mquadexpr(o);
}

tv::Ref quad_nonlinear(PyObject *self) { return tv::call_method(mnlexpr_class(), n__from_mquadexpr, {self}); }

void quad_set_ndle(PyObject *self, PyObject *ndle) { tv::setattr(self, n__ndle, ndle); }

void quad_ndle_iadd(PyObject *self, PyObject *operand) {
    tv::Ref ndle = ndle_of(self);
    // The in-place add may return the same object or a new one, so the result is always stored
    // back.
    tv::Ref sum = tv::own(PyNumber_InPlaceAdd(ndle.get(), operand));
    quad_set_ndle(self, sum.get());
}

void quad_ndle_imul(PyObject *self, PyObject *operand) {
    tv::Ref ndle = ndle_of(self);
    tv::Ref product = tv::own(PyNumber_InPlaceMultiply(ndle.get(), operand));
    quad_set_ndle(self, product.get());
}

// numpy's item() raises for an array with more than one element, so this reads only one-value
// arrays.
double quad_single_value(PyObject *array) {
    tv::Ref value = tv::call_method(array, n_item);
    tv::Ref f = tv::own(PyNumber_Float(value.get()));
    return PyFloat_AS_DOUBLE(f.get());
}

// The copy's matrices are scaled, never the receiver's own; element 1 of each part is its matrix
// Q.
tv::Ref quad_scaled_parts(PyObject *self, double factor) {
    tv::Ref f = tv::real(factor);
    tv::Ref parts = tv::call_method(self, n__copy_quadparts);
    tv::Ref iter = tv::own(PyObject_GetIter(parts.get()));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref part = tv::Ref::steal(raw);
        tv::Ref Q = tv::own(PySequence_GetItem(part.get(), 1));
        quad_scale_values(Q.get(), f.get());
    }
    // PyIter_Next returns null both at the end and on error; this check tells them apart.
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return parts;
}

void quad_scale_values(PyObject *Q, PyObject *factor) {
    tv::Ref values = scalable_values(Q, "bilinear part");
    tv::Ref scaled = tv::own(PyNumber_InPlaceMultiply(values.get(), factor));
    tv::setattr(Q, n_data, scaled.get());
}

PyArrayObject *quad_checked_qearr(const tv::Ref &qearr) {
    numpy_api();
    // The TypeError names the core QuadExpr type as the conversion target.
    if (!PyArray_Check(qearr.get())) {
        tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(qearr.get())->tp_name,
                         reinterpret_cast<PyTypeObject *>(tv::core::quadexpr_type.get())->tp_name);
    }
    quad_require_object_dtype(arr(qearr));
    return arr(qearr);
}

namespace {

void check_cells(const tv::Refs &cells) {
    for (const tv::Ref &cell : cells) tv::core::as_quadexpr(cell.get());
}

}  // namespace

tv::Refs quad_checked_cells(PyArrayObject *qearr, tv::Ref *shape) {
    // The cells are taken and held before any of their code runs, so a cell's method cannot
    // reallocate the array under the walk.
    Snapshot taken = Snapshot::of(qearr);
    // The shape is optional; callers that pass it use it to broadcast a multiplier to the cells.
    if (shape != nullptr) *shape = taken.shape();
    tv::Refs cells = taken.take();
    check_cells(cells);
    return cells;
}

tv::Refs quad_broadcast_cells(PyArrayObject *qearr, PyObject *shape) {
    tv::Ref view = Snapshot::broadcast(reinterpret_cast<PyObject *>(qearr), shape);
    tv::Refs cells = Snapshot::items(arr(view));
    check_cells(cells);
    return cells;
}

std::vector<double> quad_broadcast_factors(PyObject *multiplier, PyObject *shape, const char *casting) {
    tv::Ref m = as_array(multiplier);
    tv::Ref astype = tv::getattr(m.get(), n_astype);
    tv::Ref rule = tv::str(casting);
    tv::Ref cast = tv::call_kw(astype.get(), {np_float64.get()}, {{n_casting, rule}});
    tv::Ref view = tv::call(np_broadcast_to.get(), {cast, shape});
    // PyArray_FromAny steals this descriptor reference, so it is never released here.
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    tv::Ref values =
        tv::own(PyArray_FromAny(view.get(), f64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSURECOPY, nullptr));
    PyArrayObject *va = arr(values);
    const double *p = static_cast<const double *>(PyArray_DATA(va));
    return std::vector<double>(p, p + PyArray_SIZE(va));
}

}  // namespace ndexpr
