// MQuadExpr constructors: from a scalar QuadExpr, from a linear matrix expression, from
// the elementwise product of two matrix variables and from a quadratic function
// x @ Q @ y + c @ z + d.
//
// The variable product is the hot path of scalar-style modelling (x[i] * y[j] in
// loops): for a single element it builds one 1 x 1 bilinear part; otherwise a full
// expression whose cells each receive their one term by three list appends, in one
// C++ pass over numpy's broadcast of the two variable arrays.
#include "mquadexpr.h"

namespace ndexpr {
// ---- from a scalar or linear expression ------------------------------------------

tv::Ref mquadexpr_from_quad_expr(PyObject *cls, tv::Args &a) {
    PyObject *qe = a[0];
    numpy_api();
    tv::Ref lin = tv::call_method(qe, n_getLinExpr);
    tv::Ref ndle = tv::call_method(mlinexpr_class(), n__from_linexpr, {lin});
    tv::Ref q = tv::call(tv::core::quadexpr_type.get(), {qe});
    // The copy's own linear part is emptied, never the caller's.
    tv::Ref qlin = tv::call_method(q.get(), n_getLinExpr);
    tv::call_method(qlin.get(), n_clear);
    tv::Ref qearr = hold_in_array(q.get());
    return tv::call_kw(cls, {}, {{n_ndle, ndle}, {n_qearr, qearr}});
}

tv::Ref mquadexpr_from_mlinexpr(PyObject *cls, tv::Args &a) {
    PyObject *ndle = a[0];
    bool force_full = tv::truthy(a[1]);
    tv::Ref shape = tv::getattr(ndle, n_shape);
    tv::Ref mqe = tv::call_method(cls, force_full ? n__zeros_full : n_zeros, {shape});
    return tv::own(PyNumber_InPlaceAdd(mqe.get(), ndle));
}

// ---- from two matrix variables ------------------------------------------------------

namespace {

// A new MVar over `vars.reshape((1,))` (a view of the operand's array).
tv::Ref single_variable(PyObject *mvar) {
    tv::Ref vars = tv::getattr(mvar, n__vararr);
    tv::Ref one = tv::tuple({tv::integer(1)});
    tv::Ref view = tv::call_method(vars.get(), n_reshape, {one});
    return tv::call(mvar_class(), {view});
}

tv::Ref product_compact(PyObject *left, PyObject *right, PyObject *shape) {
    tv::Ref ndle = tv::call_method(mlinexpr_class(), n_zeros, {shape});
    tv::Ref parts = tv::own(PyList_New(0));
    tv::Ref size = tv::getattr(ndle.get(), n_size);
    tv::Ref zero = tv::integer(0);
    if (tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_GT))) {
        tv::Ref x = single_variable(left);
        ScipySparse Q = unit_coo();
        tv::Ref y = single_variable(right);
        tv::Ref triple = tv::tuple({x, Q.get(), y});
        tv::check_status(PyList_Append(parts.get(), triple.get()));
    }
    return new_compact_quad(parts.get(), ndle.get());
}

tv::Ref product_full(PyObject *left, PyObject *right, PyObject *shape) {
    tv::Ref qe = tv::call_method(mquadexpr_class(), n__zeros_full, {shape});
    npy_uint32 op_flags[3] = {NPY_ITER_READWRITE, NPY_ITER_READWRITE, NPY_ITER_WRITEONLY};
    tv::Ref lvars = iter_operand(tv::getattr(left, n__vararr).get(), op_flags[0]);
    tv::Ref rvars = iter_operand(tv::getattr(right, n__vararr).get(), op_flags[1]);
    tv::Ref qearr = iter_operand(tv::getattr(qe.get(), n__qearr).get(), op_flags[2]);
    // Appending to the cells' lists only allocates: the arrays are read where they are.
    InPlace walk;
    PyArrayObject *ops[3] = {arr(lvars), arr(rvars), arr(qearr)};
    Iter it(3, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK | NPY_ITER_REDUCE_OK, op_flags,
            nullptr);
    if (NpyIter_GetIterSize(it.get()) != 0) {
        for (int k = 0; k < 3; ++k) quad_require_object_dtype(it.operand(k));
    }
    PyObject *one = shared_one();
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *pl = data[0], *pr = data[1], *pq = data[2];
        for (npy_intp i = 0; i < count; ++i, pl += strides[0], pr += strides[1], pq += strides[2]) {
            TVQuadExprObject *cell = tv::core::as_quadexpr(walk.item(pq));
            PyObject *coefs = tv::core::list_field(cell->coef_list);
            PyObject *var1 = tv::core::list_field(cell->var1_list);
            PyObject *var2 = tv::core::list_field(cell->var2_list);
            PyObject *x = walk.item(pl), *y = walk.item(pr);
            tv::check_status(PyList_Append(coefs, one));
            tv::check_status(PyList_Append(var1, x));
            tv::check_status(PyList_Append(var2, y));
            // Variable arrays may hold objects of any kind (exprlayout.h's collector rule).
            if (TVExpr_MayBeCollected(x) || TVExpr_MayBeCollected(y)) quad_track(reinterpret_cast<PyObject *>(cell));
        }
    });
    return qe;
}

}  // namespace

tv::Ref mquadexpr_from_mvar_times_mvar(PyObject *cls, tv::Args &a) {
    PyObject *left = a[0], *right = a[1], *force_full = a[2];
    tv::Ref lshape = tv::getattr(left, n_shape);
    tv::Ref rshape = tv::getattr(right, n_shape);
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {lshape, rshape});
    bool compact = keep_compact_of(cls) && class_allows_compact(cls, shape.get()) && !tv::truthy(force_full);
    return compact ? product_compact(left, right, shape.get()) : product_full(left, right, shape.get());
}

// ---- from a quadratic function ------------------------------------------------------

namespace {

// Whether a shape (a tuple of ints) has elements.
bool has_elements(PyObject *shape) {
    tv::Ref seq = tv::own(PySequence_Tuple(shape));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
        Py_ssize_t d = tv::as_ssize(PyTuple_GET_ITEM(seq.get(), i));
        if (d == 0) return false;
    }
    return true;
}

}  // namespace

tv::Ref mquadexpr_from_quadfun(PyObject *cls, tv::Args &a) {
    PyObject *x = a[0], *Q = a[1], *y = a[2], *c = a[3], *z = a[4], *d = a[5];
    numpy_api();
    tv::Ref xq = matmul_shape(tv::getattr(x, n_shape).get(), tv::getattr(Q, n_shape).get());
    tv::Ref shape = matmul_shape(xq.get(), tv::getattr(y, n_shape).get());
    tv::Ref ndle = tv::call_method(mlinexpr_class(), n_zeros, {shape});
    if (c != Py_None) {
        tv::Ref cz = tv::own(PyNumber_MatrixMultiply(c, z));
        ndle = tv::own(PyNumber_Add(ndle.get(), cz.get()));
    }
    if (d != Py_None) ndle = tv::own(PyNumber_Add(ndle.get(), d));
    shape = tv::call(tv::global(n__broadcast_shapes), {shape, tv::getattr(ndle.get(), n_shape)});
    tv::Ref zeros = tv::call(np_zeros.get(), {shape});
    ndle = tv::own(PyNumber_Add(ndle.get(), zeros.get()));
    if (tv::truthy(tv::getattr(cls, n__keep_compact).get()) && class_allows_compact(cls, shape.get())) {
        // A compact result without elements holds no bilinear part.
        if (!has_elements(shape.get())) {
            tv::Ref parts = tv::own(PyList_New(0));
            return tv::call_kw(cls, {}, {{n_quadparts, parts}, {n_ndle, ndle}});
        }
        return tv::call_method(cls, n__from_quadfun_compact, {x, Q, y, ndle});
    }
    return tv::call_method(cls, n__from_quadfun_full, {x, Q, y, ndle});
}

namespace {

// prod(shape) == max(shape) of a variable's shape (every extent but one equal to 1).
bool vector_shaped(PyObject *mvar) {
    tv::Ref shape = tv::getattr(mvar, n_shape);
    tv::Ref p = tv::call(np_prod.get(), {shape});
    tv::Ref m = tv::call(np_max.get(), {shape});
    return tv::check_status(PyObject_RichCompareBool(p.get(), m.get(), Py_EQ)) != 0;
}

tv::Ref flat_mvar(PyObject *mvar) {
    tv::Ref flat = tv::call_method(tv::getattr(mvar, n__vararr).get(), n_flatten);
    return tv::call(mvar_class(), {flat});
}

}  // namespace

tv::Ref mquadexpr_from_quadfun_compact(PyObject *cls, tv::Args &a) {
    PyObject *x = a[0], *Q = a[1], *y = a[2], *ndle = a[3];
    if (tv::assertions_enabled()) {
        tv::bare_assert(vector_shaped(x));
        tv::bare_assert(vector_shaped(y));
    }
    check_numeric_operand(Q);
    tv::Ref x2 = flat_mvar(x);
    // Checked right before scipy's conversion, which reads the index arrays as taken.
    ScipySparse Q2 = converted(CheckedSparse::of_part(Q, SparseFormat::coo).matrix(), SparseFormat::coo, true, true);
    tv::Ref y2 = flat_mvar(y);
    tv::Ref triple = tv::tuple({x2, Q2.get(), y2});
    tv::Ref parts = tv::list({triple});
    return tv::call_kw(cls, {}, {{n_quadparts, parts}, {n_ndle, ndle}});
}

namespace {

// The length of axis `axis` (negative counts from the end) of an array's shape; -1 when
// the array has fewer dimensions.
npy_intp extent(PyArrayObject *a, int axis) {
    int nd = PyArray_NDIM(a);
    if (axis < 0) axis += nd;
    if (axis < 0 || axis >= nd) return -1;
    return PyArray_DIM(a, axis);
}

}  // namespace

tv::Ref mquadexpr_from_quadfun_full(PyObject *cls, tv::Args &a) {
    PyObject *x = a[0], *y = a[2], *ndle = a[3];
    numpy_api();
    tv::Ref Q = tv::borrow(a[1]);
    if (is_sparse(Q.get())) Q = dense_of_sparse(Q.get());
    // An ndarray subclass (numpy's matrix) would turn the products into its own kind.
    Q = tv::call(np_asarray.get(), {Q});
    tv::Ref xv = as_array(tv::getattr(x, n__vararr).get());
    tv::Ref yv = as_array(tv::getattr(y, n__vararr).get());
    tv::Ref nshape = tv::getattr(ndle, n_shape);
    // A contraction over an empty axis gives numpy's integer 0, not a QuadExpr: such
    // products (and results without elements) get fresh empty cells instead.
    PyArrayObject *pq = arr(Q);
    bool empty_sum = extent(arr(xv), -1) == 0 || extent(pq, PyArray_NDIM(pq) >= 2 ? -2 : 0) == 0 ||
                     extent(pq, -1) == 0 || extent(arr(yv), PyArray_NDIM(arr(yv)) >= 2 ? -2 : 0) == 0;
    tv::Ref qearr;
    if (empty_sum || !has_elements(nshape.get())) {
        tv::Ref xq = matmul_shape(tv::getattr(xv.get(), n_shape).get(), tv::getattr(Q.get(), n_shape).get());
        tv::Ref pshape = matmul_shape(xq.get(), tv::getattr(yv.get(), n_shape).get());
        tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {pshape, nshape});
        qearr = new_cells(tv::core::quadexpr_type, shape.get());
    } else {
        tv::Ref p;
        {
            NumpyOperands ops({xv.get(), Q.get(), yv.get()}, NumpyOperands::Use::Product);
            tv::Ref xq = tv::own(PyNumber_MatrixMultiply(ops[0], ops[1]));
            p = tv::own(PyNumber_MatrixMultiply(xq.get(), ops[2]));
        }
        tv::Ref parr = tv::call(np_array.get(), {p});
        tv::Ref zeros = tv::call(np_zeros.get(), {nshape});
        tv::Ref sum = tv::own(PyNumber_Add(parr.get(), zeros.get()));
        qearr = tv::call(np_asarray.get(), {sum});
    }
    return tv::call_kw(cls, {}, {{n_qearr, qearr}, {n_ndle, ndle}});
}

}  // namespace ndexpr
