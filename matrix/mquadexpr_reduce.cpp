// MQuadExpr evaluation and reduction: getValue, _getConstant and sum.
//
// The value of a compact expression is computed straight from the merged bilinear
// part: one pass over Q's stored entries with the solution values of x and y, O(nnz),
// never a scalar QuadExpr.  The full form asks each cell for its value.  The reduction
// concatenates the cells' term lists along the summed axes in one reducing pass of
// numpy's iterator, after the linear part has been summed by its own `sum`.
#include "mquadexpr.h"

#include <type_traits>

namespace ndexpr {
// ---- getValue ---------------------------------------------------------------------

namespace {

// The solution values of a part's variable vector, as a C-ordered float64 vector of
// `length` entries.
tv::Ref solution(PyObject *mvar, npy_intp length) {
    tv::Ref values = tv::getattr(mvar, n_X);
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    tv::Ref v = tv::own(PyArray_FromAny(values.get(), f64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    if (PyArray_SIZE(arr(v)) != length) tv::raise_value_error("dimension mismatch");
    return v;
}

// The values of a solution vector taken before code that may have run since: ValueError
// when that code has made it anything but the C-contiguous float64 vector of `length`
// entries the loop below reads.
const double *solution_now(const tv::Ref &values, npy_intp length) {
    PyArrayObject *a = arr(values);
    if (PyArray_TYPE(a) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(a) || !PyArray_ISCARRAY_RO(a))
        tv::raise_value_error("an array of the bilinear part changed while its value was computed");
    if (PyArray_SIZE(a) != length) tv::raise_value_error("dimension mismatch");
    return static_cast<const double *>(PyArray_DATA(a));
}

// sum over k of d[k] * xv[r[k]] * yv[c[k]], the indices checked by the view.  Four
// partial sums keep the additions from waiting on each other.
template <class R, class C>
double bilinear_value(const double *d, const R *r, const C *c, npy_intp nnz, const double *xv, const double *yv) {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    npy_intp k = 0;
    for (; k + 4 <= nnz; k += 4) {
        s[0] += d[k] * xv[r[k]] * yv[c[k]];
        s[1] += d[k + 1] * xv[r[k + 1]] * yv[c[k + 1]];
        s[2] += d[k + 2] * xv[r[k + 2]] * yv[c[k + 2]];
        s[3] += d[k + 3] * xv[r[k + 3]] * yv[c[k + 3]];
    }
    for (; k < nnz; ++k) s[0] += d[k] * xv[r[k]] * yv[c[k]];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

template <class R>
double bilinear_value(const double *d, const R *r, const IndexArray &c, npy_intp nnz, const double *xv,
                      const double *yv) {
    if (c.wide) return bilinear_value(d, r, static_cast<const int64_t *>(c.data), nnz, xv, yv);
    return bilinear_value(d, r, static_cast<const int32_t *>(c.data), nnz, xv, yv);
}

// x^T Q y at the current solution for the merged part (x, Q, y).
double part_value(PyObject *x, PyObject *Q, PyObject *y) {
    tv::Ref xvars = as_array(tv::getattr(x, n__vararr).get());
    tv::Ref yvars = as_array(tv::getattr(y, n__vararr).get());
    npy_intp m = PyArray_SIZE(arr(xvars)), n = PyArray_SIZE(arr(yvars));
    // Only the part's own model is read.
    if (m != 0) quad_require_object_dtype(arr(xvars));
    if (n != 0) quad_require_object_dtype(arr(yvars));
    require_one_model(x, arr(xvars));
    require_one_model(m != 0 ? x : y, arr(yvars));
    if (!has_format(Q, "coo")) {
        // A part of another kind (set by hand): scipy's own products of Q as taken first
        // and checked right before the first of them (reading x.X may run code that
        // changes Q).
        CheckedSparse taken = CheckedSparse::of_part(Q, SparseFormat::coo);
        tv::Ref xv = solution(x, m);
        tv::Ref xq = matmul(xv.get(), taken.matrix());
        tv::Ref yv = solution(y, n);
        tv::Ref v = tv::own(PyNumber_MatrixMultiply(xq.get(), yv.get()));
        double out = tv::as_double(v.get());
        return out;
    }
    // Q's arrays are taken first; reading the shape and the solution values may run
    // code (a property of a handle) that changes them in place, so they are viewed (and
    // checked) only afterwards, when no more code runs before the loop.
    UserSparse held = UserSparse::coordinates(Q, 2, UserSparse::Values::float64);
    tv::Ref shape = tv::getattr(Q, n_shape);
    tv::Ref mn[2];
    unpack(shape.get(), mn, 2);
    Py_ssize_t qm = tv::as_ssize(mn[0].get());
    Py_ssize_t qn = tv::as_ssize(mn[1].get());
    if (qm != m || qn != n) tv::raise_value_error("dimension mismatch");
    tv::Ref xv = solution(x, m);
    tv::Ref yv = solution(y, n);
    const npy_intp extents[2] = {m, n};
    UserSparse::View q = held.coordinate_view(extents);
    const double *X = solution_now(xv, m);
    const double *Y = solution_now(yv, n);
    const IndexArray &rows = q.coords[0];
    if (rows.wide) return bilinear_value(q.data, static_cast<const int64_t *>(rows.data), q.coords[1], q.stored, X, Y);
    return bilinear_value(q.data, static_cast<const int32_t *>(rows.data), q.coords[1], q.stored, X, Y);
}

}  // namespace

tv::Ref mquadexpr_getValue(PyObject *self, tv::Args &) {
    tv::Ref value = tv::call_method(ndle_of(self).get(), n_getValue);
    if (quad_is_compact(self)) {
        tv::Ref part = tv::call_method(self, n__extract_xQy);
        tv::Ref xQy[3];
        unpack(part.get(), xQy, 3);
        if (xQy[1].get() == Py_None) return value;
        tv::Ref s = tv::real(part_value(xQy[0].get(), xQy[1].get(), xQy[2].get()));
        tv::Ref sum = tv::own(PyNumber_InPlaceAdd(value.get(), s.get()));
        return value;
    }
    tv::Ref qearr = as_array(qearr_of(self).get());
    if (PyArray_SIZE(arr(qearr)) != 0) quad_require_object_dtype(arr(qearr));
    tv::Ref quad = float_results(arr(qearr), n_getValue, tv::Ref());
    tv::Ref sum = tv::own(PyNumber_InPlaceAdd(value.get(), quad.get()));
    return value;
}

tv::Ref mquadexpr_getConstant(PyObject *self, tv::Args &) {
    return tv::call_method(ndle_of(self).get(), n_getConstant);
}

// ---- sum ------------------------------------------------------------------------

tv::Ref mquadexpr_sum(PyObject *self, tv::Args &a) {
    PyObject *axis = a[0];
    quad_convert_to_full(self);
    tv::Ref qearr = as_array(qearr_of(self).get());
    PyArrayObject *src = arr(qearr);
    std::vector<int> axes = axes_list(axis, PyArray_NDIM(src));
    tv::Ref result_shape = reduced_shape(src, axes);
    tv::Ref ndle_sum = tv::call_method(ndle_of(self).get(), n_sum, {axis});
    if (tv::assertions_enabled()) {
        tv::Ref got = tv::getattr(ndle_sum.get(), n_shape);
        tv::bare_assert(tv::check_status(PyObject_RichCompareBool(got.get(), result_shape.get(), Py_EQ)) != 0);
    }
    tv::Ref yes = tv::boolean(true);
    tv::Ref out =
        tv::call_kw(tv::getattr(mquadexpr_class(), n__from_mlinexpr).get(), {ndle_sum}, {{n_force_full, yes}});
    tv::call_method(self, n__flatten);
    tv::Ref target = as_array(tv::getattr(out.get(), n__qearr).get());
    if (PyArray_SIZE(src) != 0) quad_require_object_dtype(src);
    if (PyArray_SIZE(arr(target)) != 0) quad_require_object_dtype(arr(target));
    // Three list extensions per input cell: the arrays are read where they are.
    InPlace walk;
    walk.reduce(src, arr(target), axes, [&](PyObject *x, PyObject *y) {
        TVQuadExprObject *summand = tv::core::as_quadexpr(x);
        TVQuadExprObject *total = tv::core::as_quadexpr(y);
        PyObject *from[3] = {summand->coef_list, summand->var1_list, summand->var2_list};
        PyObject *into[3] = {total->coef_list, total->var1_list, total->var2_list};
        for (int f = 0; f < 3; ++f) {
            tv::core::list_field(from[f]);
            tv::core::list_field(into[f]);
        }
        bool collected = false;
        for (int f = 0; f < 3; ++f) {
            Py_ssize_t n = PyList_GET_SIZE(into[f]);
            tv::check_status(PyList_SetSlice(into[f], n, n, from[f]));
            collected = collected || !TVExpr_ItemsUncollected(into[f], n);
        }
        if (collected) quad_track(y);
    });
    return out;
}

}  // namespace ndexpr
