// The full-form products of MLinExpr: matrix products with a numeric matrix on either
// side, with a matrix variable on either side and with another linear expression, the
// elementwise product of two linear operands, and `_split_lin_quad`, which separates
// the linear parts of an array of quadratic cells.
//
// Every cell of a full matrix product is what numpy's object matmul makes of the core's
// cell arithmetic: the products of the contracted row and column, added in increasing
// order of the contracted index.  numpy forms that sum as `acc = acc + product`, which
// copies the growing term lists at every step (quadratic in the contracted length).
// The kernels below give the same cells in linear time:
//   - with a numeric matrix, the cell's lists are the terms of each LinExpr of the row
//     (column) scaled by the matching number, concatenated in contracted order, and its
//     constant the scaled constants summed in that order; the caller normalises the
//     result, as the object-arithmetic path does;
//   - with variables or linear expressions on both sides, each product is the core's,
//     and the running sum is accumulated in place in the first product (a new object
//     the kernel alone holds).
// Anything outside what a kernel reads directly (an ndarray subclass such as np.matrix,
// more than two dimensions, a complex or object dtype, a cell that is not a plain
// LinExpr holding its whole value in its own float/Var lists) goes through numpy's
// object matmul itself, so the core decides the outcome there.  Strings, bytes and
// dates never get that far: like every product, these refuse them first.  A numeric
// matrix, or an object one of plain numbers, is read from a float64 copy, and the cells
// where they are (building the product only allocates); the object kernel reads
// snapshots (ndproducts.h), and numpy's matmul gets its operands as NumpyOperands gives
// them (ndwalks.h).
#include "mlinexpr.h"

namespace ndexpr {

namespace {
const char chained_warning[] =
    "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when building expressions";

// ---- small helpers ------------------------------------------------------------------

// The chained-product warning when an axis of either operand is longer than 25.
// Two 0-d operands have no axis at all: no warning (their product is refused anyway).
void warn_if_long(PyObject *receiver_shape, PyObject *operand_shape) {
    tv::Ref limit = tv::integer(25);
    for (PyObject *shape : {receiver_shape, operand_shape}) {
        tv::Ref iter = tv::own(PyObject_GetIter(shape));
        while (PyObject *raw = PyIter_Next(iter.get())) {
            tv::Ref d = tv::Ref::steal(raw);
            if (tv::check_status(PyObject_RichCompareBool(d.get(), limit.get(), Py_GT))) {
                tv::check_status(PyErr_WarnEx(PyExc_RuntimeWarning, chained_warning, 1));
                return;
            }
        }
        if (PyErr_Occurred()) throw tv::PyErrSet{};
    }
}

// A full-form MQuadExpr over the quadratic cells and the linear cells.
tv::Ref quad_result(PyObject *qearr, PyObject *learr) {
    tv::Ref ndle = tv::call(mlinexpr_class(), {learr});
    return tv::call_kw(mquadexpr_class(), {}, {{n_qearr, qearr}, {n_ndle, ndle}});
}

// ---- numeric kernel -----------------------------------------------------------------

// learr @ M (learr_left) or M @ learr for a numeric M, or an object M of plain numbers
// (number_elements: the object loop hands each to the core, which reads it as this
// float64); an empty Ref when the operands are outside what the kernel reads (the
// caller then uses numpy's object matmul).  M is read from a float64 copy; the cells
// where they are, since building the new cells only allocates.
tv::Ref numeric_kernel(PyObject *learr_obj, PyObject *M, bool learr_left) {
    PyArrayObject *pl = kernel_operand(learr_obj);
    PyArrayObject *pm = kernel_operand(M);
    if (pl == nullptr || pm == nullptr || PyArray_TYPE(pl) != NPY_OBJECT) return tv::Ref();
    char kind = PyArray_DESCR(pm)->kind;
    if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && !number_elements(pm)) return tv::Ref();
    // The numbers the object loop would pass to the core, as the doubles it reads.
    Snapshot::Numbers numbers(M, !learr_left);
    if (numbers.ndim() != PyArray_NDIM(pm)) return tv::Ref();
    const Snapshot::Numbers::Matrix F = numbers.matrix();

    InPlace walk;
    if (PyArray_NDIM(pl) != 1 && PyArray_NDIM(pl) != 2) return tv::Ref();
    const InPlace::Matrix cells = walk.matrix(pl, learr_left);
    npy_intp m = learr_left ? cells.rows() : F.rows();
    npy_intp n = learr_left ? F.cols() : cells.cols();
    npy_intp k = learr_left ? cells.cols() : F.cols();
    if (k != (learr_left ? F.rows() : cells.rows()) || k == 0) return tv::Ref();
    bool l1 = PyArray_NDIM(pl) == 1, m1 = numbers.ndim() == 1;
    tv::Ref out = product_cells(m, n, learr_left ? l1 : m1, learr_left ? m1 : l1);
    char *cell = static_cast<char *>(PyArray_DATA(arr(out)));
    PyObject *lin_type = tv::core::linexpr_type.get(), *var_type = core_var_type();

    for (npy_intp i = 0; i < m; ++i) {
        for (npy_intp j = 0; j < n; ++j, cell += sizeof(PyObject *)) {
            tv::Ref coefs = tv::own(PyList_New(0));
            tv::Ref vars = tv::own(PyList_New(0));
            double constant = 0.0;
            for (npy_intp t = 0; t < k; ++t) {
                double mult = learr_left ? F.at(t, j) : F.at(i, t);
                PyObject *elem = learr_left ? cells.at(i, t) : cells.at(t, j);
                // Exactly the core's type: a subclass may have arithmetic of its own.
                if (reinterpret_cast<PyObject *>(Py_TYPE(elem)) != lin_type) return tv::Ref();
                TVLinExprObject *le = reinterpret_cast<TVLinExprObject *>(elem);
                if (le->cont_ref != Py_None) return tv::Ref();
                PyObject *cl = le->coef_list, *vl = le->var_list;
                if (!PyList_Check(cl) || !PyList_Check(vl) || PyList_GET_SIZE(cl) != PyList_GET_SIZE(vl))
                    return tv::Ref();
                for (Py_ssize_t p = 0; p < PyList_GET_SIZE(cl); ++p) {
                    PyObject *c = PyList_GET_ITEM(cl, p);
                    PyObject *var = PyList_GET_ITEM(vl, p);
                    if (!PyFloat_CheckExact(c) || reinterpret_cast<PyObject *>(Py_TYPE(var)) != var_type)
                        return tv::Ref();
                    tv::Ref coef = tv::own(PyFloat_FromDouble(PyFloat_AS_DOUBLE(c) * mult));
                    tv::check_status(PyList_Append(coefs.get(), coef.get()));
                    tv::check_status(PyList_Append(vars.get(), var));
                }
                constant += le->constant * mult;
            }
            // Floats and the core's variables only: the new expression stays untracked,
            // its lists too (the collector rule of exprlayout.h).
            PyObject_GC_UnTrack(coefs.get());
            PyObject_GC_UnTrack(vars.get());
            tv::Ref le = tv::core::new_linexpr();
            TVLinExprObject *target = tv::core::as_linexpr(le.get());
            set_field(&target->coef_list, coefs.release());
            set_field(&target->var_list, vars.release());
            target->constant = constant;
            slot_put(cell, le.release());
        }
    }
    return out;
}

// ---- numeric products ---------------------------------------------------------------

// e @ M (reflected false) or M @ e (reflected true) for a full receiver e.
tv::Ref numeric_full(PyObject *self, PyObject *other, bool reflected) {
    check_numeric_matrix(other, true);
    tv::Ref sshape = shape_of(self);
    tv::Ref oshape = shape_of(other);
    if (!reflected) warn_if_long(sshape.get(), oshape.get());
    tv::Ref res_shape = reflected ? matmul_shape(oshape.get(), sshape.get()) : matmul_shape(sshape.get(), oshape.get());
    if (reflected ? empty_product(oshape.get(), sshape.get(), res_shape.get())
                  : empty_product(sshape.get(), oshape.get(), res_shape.get()))
        return tv::call_method(mlinexpr_class(), n_zeros, {res_shape});
    if (reflected) warn_if_long(sshape.get(), oshape.get());
    tv::Ref operand = is_sparse(other) ? dense_of_sparse(other) : tv::borrow(other);
    tv::Ref learr = learr_of(self);
    tv::Ref out = numeric_kernel(learr.get(), operand.get(), !reflected);
    if (!out) {
        tv::Ref product;
        {
            NumpyOperands ops({learr.get(), operand.get()}, NumpyOperands::Use::Product);
            product =
                tv::own(reflected ? PyNumber_MatrixMultiply(ops[1], ops[0]) : PyNumber_MatrixMultiply(ops[0], ops[1]));
        }
        out = plain_array(std::move(product));
        if (tv::core::is_linexpr(out.get())) out = hold_in_array(out.get());
    }
    tv::Ref ret = tv::call(mlinexpr_class(), {out});
    tv::call_method(ret.get(), n__normalize);
    return ret;
}

}  // namespace

tv::Ref mlinexpr_matmul_full_spmatrix_or_ndarray(PyObject *self, tv::Args &a) {
    return numeric_full(self, a[0], false);
}
tv::Ref mlinexpr_rmatmul_full_spmatrix_or_ndarray(PyObject *self, tv::Args &a) {
    return numeric_full(self, a[0], true);
}

// ---- linear-by-linear matrix products -----------------------------------------------

namespace {

// e @ y (reflected false) or y @ e (reflected true) for a full receiver e and a matrix
// variable y; the element arrays are read in the product's order.
tv::Ref mvar_full(PyObject *self, PyObject *y, bool reflected) {
    tv::Ref sshape = shape_of(self);
    tv::Ref yshape = shape_of(y);
    PyObject *lshape = reflected ? yshape.get() : sshape.get();
    PyObject *rshape = reflected ? sshape.get() : yshape.get();
    tv::Ref res_shape = matmul_shape(lshape, rshape);
    if (empty_product(lshape, rshape, res_shape.get())) return tv::call_method(mquadexpr_class(), n_zeros, {res_shape});
    tv::Ref left = reflected ? tv::getattr(y, n__vararr) : learr_of(self);
    tv::Ref right = reflected ? learr_of(self) : tv::getattr(y, n__vararr);
    tv::Ref mixarr = object_product(left.get(), right.get());
    tv::Ref lin = tv::call_method(self, n__split_lin_quad, {mixarr});
    return quad_result(mixarr.get(), lin.get());
}

}  // namespace

tv::Ref mlinexpr_matmul_full_mvar(PyObject *self, tv::Args &a) { return mvar_full(self, a[0], false); }
tv::Ref mlinexpr_rmatmul_full_mvar(PyObject *self, tv::Args &a) { return mvar_full(self, a[0], true); }

// The operand is switched to the full form for good.
tv::Ref mlinexpr_matmul_full_mlinexpr(PyObject *self, tv::Args &a) {
    PyObject *ndle = a[0];
    tv::Ref sshape = shape_of(self);
    tv::Ref oshape = shape_of(ndle);
    tv::Ref res_shape = matmul_shape(sshape.get(), oshape.get());
    if (empty_product(sshape.get(), oshape.get(), res_shape.get()))
        return tv::call_method(mquadexpr_class(), n_zeros, {res_shape});
    warn_if_long(sshape.get(), oshape.get());
    if (tv::truthy(tv::getattr(ndle, n__is_compact).get())) tv::call_method(ndle, n__convert_to_full);
    tv::Ref left = learr_of(self);
    tv::Ref right = tv::getattr(ndle, n__learr);
    tv::Ref mixprod = object_product(left.get(), right.get());
    if (tv::assertions_enabled()) {
        tv::Ref shape = shape_of(mixprod.get());
        tv::bare_assert(tv::check_status(PyObject_RichCompareBool(shape.get(), res_shape.get(), Py_EQ)) != 0);
    }
    tv::Ref lin = tv::call_method(self, n__split_lin_quad, {mixprod});
    return quad_result(mixprod.get(), lin.get());
}

// ---- elementwise product of two linear operands -------------------------------------

// The receiver's cells are the left factors; numpy's broadcasting decides the shape.
tv::Ref mlinexpr_mul_full_mlinexpr_mvar(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::Ref arr;
    if (is_mlinexpr(other)) {
        tv::Ref operand = tv::borrow(other);
        // A compact operand is read through a full copy and stays compact.
        if (tv::truthy(tv::getattr(other, n__is_compact).get())) operand = tv::call_method(other, n__to_full);
        arr = tv::getattr(operand.get(), n__learr);
    } else if (is_mvar(other)) {
        arr = tv::getattr(other, n__vararr);
    }
    tv::Ref learr = learr_of(self);
    if (!arr)
        tv::raise_format(PyExc_TypeError, "_mul_full_mlinexpr_mvar() expects an MLinExpr or MVar operand, not %.200s",
                         Py_TYPE(other)->tp_name);
    tv::Ref qearr;
    {
        NumpyOperands ops({learr.get(), arr.get()}, NumpyOperands::Use::Elementwise);
        qearr = tv::own(PyNumber_Multiply(ops[0], ops[1]));
    }
    if (tv::core::is_quadexpr(qearr.get())) return tv::call_method(mquadexpr_class(), n__from_quad_expr, {qearr});
    numpy_api();
    // Any other single object (two 0-d operands whose product the core made linear) is
    // split like an array of one cell.
    if (!PyArray_Check(qearr.get())) qearr = hold_in_array(qearr.get());
    if (PyArray_SIZE(ndexpr::arr(qearr)) == 0) {
        // Nothing to split: the all-zero expression of the broadcast shape.
        tv::Ref shape = shape_tuple(ndexpr::arr(qearr));
        tv::Ref empty = new_object_array(shape.get());
        return quad_result(qearr.get(), empty.get());
    }
    tv::Ref lin = tv::call_method(mlinexpr_class(), n__split_lin_quad, {qearr});
    return quad_result(qearr.get(), lin.get());
}

// ---- splitting quadratic cells ------------------------------------------------------

// Moves the linear part of every cell into a new array: a QuadExpr cell (normalised)
// hands over the LinExpr object of its linear-part field and gets a new empty one; a
// LinExpr cell (normalised) moves over whole and is replaced by a new empty QuadExpr.
tv::Ref mlinexpr_split_lin_quad(PyObject *, tv::Args &a) {
    PyObject *mixarr = a[0];
    numpy_api();
    // The shape is read first (an object without one raises AttributeError there); the
    // iterator then refuses anything that is not an array it can write to.
    if (!PyArray_Check(mixarr)) tv::getattr(mixarr, n_shape);
    tv::Ref held = iter_operand(mixarr, NPY_ITER_READWRITE);
    PyArrayObject *mix = arr(held);
    if (PyArray_TYPE(mix) != NPY_OBJECT)
        tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", PyArray_DESCR(mix)->typeobj->tp_name,
                         reinterpret_cast<PyTypeObject *>(tv::core::quadexpr_type.get())->tp_name);
    tv::Ref shape = shape_tuple(mix);
    tv::Ref learr = new_object_array(shape.get());
    tv::Ref descr0 = object_descr();
    tv::Ref descr1 = object_descr();
    PyArrayObject *ops[2] = {mix, arr(learr)};
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE, NPY_ITER_READWRITE};
    PyArray_Descr *dtypes[2] = {reinterpret_cast<PyArray_Descr *>(descr0.get()),
                                reinterpret_cast<PyArray_Descr *>(descr1.get())};
    // The cells' normal forms and the new empty parts only allocate: the cells are read
    // where they are, and what a write replaces is released once the walk is over.
    InPlace walk;
    // Without "zerosize_ok": an empty array is refused by the iterator.
    Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED, op_flags, dtypes);
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *pmix = data[0], *ple = data[1];
        for (npy_intp i = 0; i < count; ++i, pmix += strides[0], ple += strides[1]) {
            tv::Ref cell = tv::borrow(walk.item(pmix));
            if (tv::core::is_quadexpr(cell.get())) {
                tv::call_method(cell.get(), n__normalize);
                tv::Ref empty = tv::core::new_linexpr();
                // Read the field only now: nothing allocates between its check and the move.
                TVQuadExprObject *q = reinterpret_cast<TVQuadExprObject *>(cell.get());
                tv::core::as_linexpr(q->linexpr);
                PyObject *linear = q->linexpr;
                q->linexpr = empty.release();
                walk.put(ple, linear);
            } else if (tv::core::is_linexpr(cell.get())) {
                tv::call_method(cell.get(), n__normalize);
                tv::Ref empty = tv::core::new_quadexpr();
                walk.put(ple, cell.dup().release());
                walk.put(pmix, empty.release());
            } else {
                tv::core::as_quadexpr(cell.get());
            }
        }
    });
    return learr;
}

}  // namespace ndexpr
