// MLinExpr sums: `+`, reflected `+` and `-`, `+=`, `-=`, `-`, and the helpers that do
// the work on each form.  The signs and the comparisons are the templates of
// exprforms.h, shared with MQuadExpr.
//
// Dispatch.  An operator takes its compact path only while the receiver is compact
// and the class attribute `_keep_compact` of the module-level class MLinExpr equals 1
// (read at every call, never cached).  Every other case is the full path, which first
// switches the receiver to the full form for good, before it looks at the operand, so
// also when the operand is then declined.  The operand tests run in a fixed order
// that differs between operators and between the two paths: the first match decides.
//
// Hand-offs go through the interpreter (PyNumber_Add, PyNumber_InPlaceAdd, ...) and
// through method lookup on the objects (`self.copy()`, `full._iadd_full_mlinexpr(y)`),
// never through another member's C++ function: only then does the other operand's
// reflected method get its turn, does an unsupported operand end in the interpreter's
// TypeError naming MLinExpr, and do members defined in other source files (the
// products, the quadratic and nonlinear classes) take part whatever their state.
//
// Compact sums never build one object per element: constants are added as arrays, a
// variable or scalar expression becomes one sparse part for all elements, and two
// compact operands are joined into one part (a one-row part is widened by a Kronecker
// product).  An in-place sum appends its part; parts are merged only when a consumer
// needs one matrix.  An expression without elements never gets a part: the sums that
// would give it one skip the append instead (the value is the same).
//
// The full-form in-place workers live in mlinexpr_iadd.cpp; the members here are thin
// wrappers around them.
#include "mlinexpr.h"

#include <climits>
#include <optional>
#include <vector>

namespace ndexpr {

// =====================================================================================
// Operand kinds and small steps
// =====================================================================================

namespace {

// The operators import numpy and scipy.sparse when they run (cached after the first).
void import_numpy_and_scipy() {
    tv::numpy.get();
    scipy_sparse.get();
    numpy_api();
}

// `o[i]`
tv::Ref item_at(PyObject *o, Py_ssize_t i) {
    tv::Ref index = tv::integer(i);
    return tv::own(PyObject_GetItem(o, index.get()));
}

// The form rule of `+` and `+=`: the compact path while the receiver is compact and
// `MLinExpr._keep_compact == 1`; here `_is_compact` is read by attribute lookup, so a
// subclass's property takes part.
bool sum_compact_path(PyObject *self) {
    if (!tv::truthy(tv::getattr(self, n__is_compact).get())) return false;
    return keep_compact_of(mlinexpr_class().get());
}

// A scalar quadratic operand makes the sum quadratic.
tv::Ref quadratic_sum(PyObject *self, PyObject *quad) {
    tv::Ref result = tv::call_method(mquadexpr_class(), n__from_mlinexpr, {self});
    return tv::own(PyNumber_InPlaceAdd(result.get(), quad));
}

// A compact expression without parts whose constant is a float64 copy of `b`.
tv::Ref constant_expression(PyObject *b) {
    tv::Ref builder = tv::getattr(mlinexpr_class(), n__from_compact_affine_expr);
    return tv::call_kw(builder.get(), {}, {{n_b, b}});
}

// numpy's `ones((m, 1))`, float64.
tv::Ref ones_column(Py_ssize_t m) {
    tv::Ref rows = tv::integer(m);
    tv::Ref one = tv::integer(1);
    tv::Ref shape = tv::tuple({rows, one});
    return tv::call_kw(np_ones.get(), {shape}, {{n_dtype, np_float64.get()}});
}

// A one-row matrix repeated m times: kron(ones((m, 1)), A), of A as taken, checked now
// (kron reads the index arrays unchecked).
ScipySparse replicate_rows(Py_ssize_t m, CheckedSparse &A) {
    tv::Ref ones = ones_column(m);
    return kron(ones.get(), A.matrix(), nullptr);
}

// `self._const += value`, the result stored back (numpy adds into the same array).
void add_into_constant(PyObject *self, PyObject *value) {
    tv::Ref c = tv::getattr(self, n__const);
    tv::Ref sum = tv::own(PyNumber_InPlaceAdd(c.get(), value));
    tv::setattr(self, n__const, sum.get());
}

// The single part (A, x) of a compact expression whose parts were just merged.
void single_part(PyObject *expr, tv::Ref &A, tv::Ref &x) {
    tv::Ref parts = tv::getattr(expr, n__matmulparts);
    tv::Ref part = item_at(parts.get(), 0);
    unpack_pair(part.get(), A, x);
}

Py_ssize_t leading_adim(PyObject *expr) { return as_ssize(tv::getattr(expr, n__leading_adim).get()); }

}  // namespace

// =====================================================================================
// `+`
// =====================================================================================

tv::Ref mlinexpr_add(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    import_numpy_and_scipy();
    if (tv::Ref element = element_sum(self, other, ElementSum::add)) return element;
    if (is_nlexpr(other)) {
        tv::Ref converted = nonlinear(self);
        return tv::own(PyNumber_Add(converted.get(), other));
    }
    bool compact = sum_compact_path(self);
    // Before anything changes: an object array is numbers to the full path's object
    // sum only; the compact path would make it a float64 constant.
    check_numeric_matrix(other, !compact);
    if (compact) {
        if (is_mlinexpr(other)) return tv::call_method(self, n__add_compact_mlinexpr, {other});
        if (is_mvar(other)) {
            tv::Ref converted = tv::call_method(mlinexpr_class(), n__from_mvar, {other});
            return tv::call_method(self, n__add_compact_mlinexpr, {converted});
        }
        if (is_ndarray(other)) {
            tv::Ref converted = constant_expression(other);
            return tv::call_method(self, n__add_compact_mlinexpr, {converted});
        }
        if (is_sparse(other)) {
            tv::Ref densified = dense_of_sparse(other);
            tv::Ref converted = constant_expression(densified.get());
            return tv::call_method(self, n__add_compact_mlinexpr, {converted});
        }
        if (is_var(other) || tv::core::is_linexpr(other)) return copy_then_iadd(self, other);
        if (tv::core::is_quadexpr(other)) return quadratic_sum(self, other);
        if (is_scalar(other)) {
            // The copy first, then the number as a float.
            tv::Ref result = tv::call_method(self, n_copy);
            tv::Ref number = tv::own(PyNumber_Float(other));
            return tv::own(PyNumber_InPlaceAdd(result.get(), number.get()));
        }
        return not_implemented();
    }

    tv::call_method(self, n__convert_to_full);
    if (tv::Ref fused = fused_sum(self, other, 1.0)) return fused;
    if (is_mlinexpr(other)) {
        tv::Ref operand = tv::truthy(tv::getattr(other, n__is_compact).get()) ? tv::call_method(other, n__to_full)
                                                                              : tv::borrow(other);
        return tv::call_method(self, n__add_full_mlinexpr, {operand});
    }
    if (is_mvar(other)) {
        tv::Ref builder = tv::getattr(mlinexpr_class(), n__from_mvar);
        tv::Ref converted = tv::call_kw(builder.get(), {other}, {{n_force_full, Py_True}});
        return tv::call_method(self, n__add_full_mlinexpr, {converted});
    }
    if (is_ndarray(other)) return tv::call_member<mlinexpr_add_full_ndarray>(self, n__add_full_ndarray, {other});
    if (is_sparse(other)) {
        tv::Ref densified = dense_of_sparse(other);
        return tv::call_member<mlinexpr_add_full_ndarray>(self, n__add_full_ndarray, {densified});
    }
    if (tv::core::is_quadexpr(other)) return quadratic_sum(self, other);
    // A number goes to `+=` as given: the full sum converts it itself.
    if (is_scalar(other) || is_var(other) || tv::core::is_linexpr(other)) return copy_then_iadd(self, other);
    return not_implemented();
}

// Compact receiver plus an expression in either form.
tv::Ref mlinexpr_add_compact_mlinexpr(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::Ref self_shape = tv::getattr(self, n_shape);
    tv::Ref other_shape = tv::getattr(other, n_shape);
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {self_shape, other_shape});
    if (!tv::truthy(tv::getattr(other, n__is_compact).get())) {
        // The new full copy can take the operand in place when the operand fits its
        // shape, which spares a third array.
        tv::Ref full = tv::call_method(self, n__to_full);
        tv::Ref full_shape = tv::getattr(full.get(), n_shape);
        if (equals(shape.get(), full_shape.get())) return tv::call_method(full.get(), n__iadd_full_mlinexpr, {other});
        return tv::call_method(full.get(), n__add_full_mlinexpr, {other});
    }
    if (class_allows_compact(mlinexpr_class().get(), shape.get()))
        return tv::call_method(self, n__add_compact_mlinexpr_compact, {other});
    tv::Ref self_full = tv::call_method(self, n__to_full);
    tv::Ref other_full = tv::call_method(other, n__to_full);
    return tv::call_method(self_full.get(), n__add_full_mlinexpr, {other_full});
}

// Two compact operands joined into a new compact expression: the constants added
// with broadcasting, the (merged) parts side by side in one new CSR matrix, the
// receiver's columns first; a one-row part is repeated for every element.
tv::Ref mlinexpr_add_compact_mlinexpr_compact(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    scipy_sparse.get();
    tv::Ref self_const = tv::getattr(self, n__const);
    tv::Ref other_const = tv::getattr(other, n__const);
    tv::Ref sum = tv::own(PyNumber_Add(self_const.get(), other_const.get()));
    // Two 0-d constants give a numpy scalar; the expression keeps a 0-d array.
    tv::Ref b = tv::call(np_asarray.get(), {sum});
    Py_ssize_t m = as_ssize(tv::getattr(b.get(), n_size).get());
    if (tv::assertions_enabled()) {
        tv::Ref bshape = tv::getattr(b.get(), n_shape);
        tv::bare_assert(class_allows_compact(mlinexpr_class().get(), bshape.get()));
        // A result without elements takes no part, so the operands' row counts do not
        // have to fit it: (3,) + (0, 3) is an empty (0, 3) expression.
        if (m > 0) {
            Py_ssize_t ls = leading_adim(self);
            tv::bare_assert(ls == 1 || ls == m);
            Py_ssize_t lo = leading_adim(other);
            tv::bare_assert(lo == 1 || lo == m);
        }
    }

    // The operands' matrices, each taken (both before either is checked: a take runs
    // Python code), then widened where it has one row, or the operand's own
    // (`widened` false: copied where it stands alone, stacked beside the other).
    struct Block {
        CheckedSparse matrix;
        bool widened;
    };
    std::vector<Block> blocks;
    tv::Ref x_parts = tv::own(PyList_New(0));
    for (PyObject *operand : {self, other}) {
        tv::Ref parts = tv::getattr(operand, n__matmulparts);
        if (!tv::truthy(parts.get())) continue;
        tv::call_method(operand, n__concat_matmulparts);
        tv::Ref A, x;
        single_part(operand, A, x);
        // A result without elements gets no part (its value is the same).
        if (m == 0) continue;
        bool widened = leading_adim(operand) != m;
        blocks.push_back({CheckedSparse::of_part(A.get(), SparseFormat::csr), widened});
        tv::Ref vars = tv::getattr(x.get(), n__vararr);
        tv::check_status(PyList_Append(x_parts.get(), vars.get()));
    }

    tv::Ref parts = tv::own(PyList_New(0));
    if (!blocks.empty()) {
        std::optional<ScipySparse> A;
        if (blocks.size() == 1 && !blocks.front().widened) {
            // One operand's matrix alone: the joined matrix is a copy of it, which the
            // result owns (a later in-place scaling multiplies its stored values, which
            // must not reach the operand's part).
            A = blocks.front().matrix.copy();
        } else {
            // hstack reads the index arrays unchecked: the operands' own as checked.
            std::vector<ScipySparse> stacked;
            for (Block &block : blocks)
                stacked.push_back(block.widened ? replicate_rows(m, block.matrix) : block.matrix.matrix());
            A = hstack(stacked, "csr");
        }
        tv::Ref joined = tv::call(np_concatenate.get(), {x_parts});
        tv::Ref x = tv::call(mvar_class(), {joined});
        tv::Ref pair = tv::tuple({A->get(), x});
        tv::check_status(PyList_Append(parts.get(), pair.get()));
    }
    return tv::call_kw(mlinexpr_class(), {}, {{n_matmulparts, parts}, {n_b, b}});
}

namespace {

// numpy's object `+` over the element arrays (each cell the core's LinExpr sum, new
// objects), with numpy's broadcasting.  A 0-d result comes back from numpy as the bare
// element and is wrapped again.
tv::Ref full_sum(PyObject *learr, PyObject *operand) {
    if (tv::Ref fused = fused_full_sum(learr, operand)) return fused;
    // A numpy matrix operand adds as the plain array it holds: its own arithmetic
    // would make the element array a matrix (and refuses more than two dimensions).
    // Every other array class adds by its own rules.
    tv::Ref plain = matrix_as_array(tv::borrow(operand));
    tv::Ref sum;
    {
        NumpyOperands ops({learr, plain.get()}, NumpyOperands::Use::Elementwise);
        sum = tv::own(PyNumber_Add(ops[0], ops[1]));
    }
    numpy_api();
    if (!PyArray_Check(sum.get())) sum = hold_in_array(sum.get());
    return tv::call(mlinexpr_class(), {sum});
}

}  // namespace

tv::Ref mlinexpr_add_full_mlinexpr(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    tv::Ref left = tv::getattr(self, n__learr);
    tv::Ref right = tv::getattr(a[0], n__learr);
    return full_sum(left.get(), right.get());
}

tv::Ref mlinexpr_add_full_ndarray(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    tv::Ref left = tv::getattr(self, n__learr);
    return full_sum(left.get(), a[0]);
}

// Appends one part to a compact receiver, converted to a float64 CSR matrix of the
// matrix class (a float64 CSR matrix is wrapped without copying its arrays).
tv::Ref mlinexpr_add_matmul_part(PyObject *self, tv::Args &a) {
    PyObject *A = a[0], *x = a[1];
    tv::numpy.get();
    scipy_sparse.get();
    if (tv::assertions_enabled()) {
        tv::Ref two = tv::integer(2), one = tv::integer(1), zero = tv::integer(0);
        tv::bare_assert(equals(tv::getattr(A, n_ndim).get(), two.get()));
        tv::bare_assert(equals(tv::getattr(x, n_ndim).get(), one.get()));
        tv::Ref ashape = tv::getattr(A, n_shape);
        tv::bare_assert(equals(item_at(ashape.get(), 0).get(), tv::getattr(self, n__leading_adim).get()));
        tv::Ref xshape = tv::getattr(x, n_shape);
        tv::bare_assert(equals(item_at(ashape.get(), 1).get(), item_at(xshape.get(), 0).get()));
        tv::Ref size = tv::getattr(self, n_size);
        tv::bare_assert(tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_GT)) != 0);
    }
    // A CSR matrix is wrapped as it is; another sparse format is converted by scipy,
    // which reads its index arrays: of the matrix as checked.
    tv::Ref csr = float64_csr(A);
    if (!csr) csr = CheckedSparse::of_part(A, SparseFormat::csr).csr().ref();
    tv::Ref pair = tv::tuple({csr, x});
    tv::Ref parts = tv::getattr(self, n__matmulparts);
    tv::call_method(parts.get(), n_append, {pair});
    return tv::none();
}

// `other + self` is `self + other`; an array's sum (numpy hands it over, element
// arithmetic and all) takes the own __add__ straight, so that the interpreter counts no
// C level for the step.
tv::Ref mlinexpr_radd(PyObject *self, tv::Args &a) {
    if (is_ndarray(a[0])) return tv::call_operator<mlinexpr_add>(self, a[0], tv::operator_add);
    if (tv::Ref element = element_sum(self, a[0], ElementSum::radd)) return element;
    return reflected_sum(self, a[0], nonlinear);
}

// A full receiver and a numeric operand: one pass (see mlinexpr_fused.cpp).
tv::Ref mlinexpr_rsub(PyObject *self, tv::Args &a) {
    if (tv::Ref element = element_sum(self, a[0], ElementSum::rsub)) return element;
    if (!is_nlexpr(a[0]) && !is_compact(self))
        if (tv::Ref fused = fused_rsub(self, a[0])) return fused;
    return reflected_difference(self, a[0], nonlinear);
}

// =====================================================================================
// `+=`
// =====================================================================================

tv::Ref mlinexpr_iadd(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    import_numpy_and_scipy();
    if (tv::Ref element = element_inplace_sum(self, other)) return element;
    // Before anything changes, a full switch included: both paths read an array as
    // float64 numbers, so an object array is refused too.
    check_numeric_matrix(other);
    if (sum_compact_path(self)) {
        if (is_var(other)) return tv::call_method(self, n__iadd_compact_var, {other});
        if (tv::core::is_linexpr(other)) return tv::call_method(self, n__iadd_compact_linexpr, {other});
        if (is_mvar(other)) {
            tv::Ref converted = tv::call_method(mlinexpr_class(), n__from_mvar, {other});
            return tv::call_method(self, n__iadd_compact_mlinexpr, {converted});
        }
        if (is_mlinexpr(other)) return tv::call_method(self, n__iadd_compact_mlinexpr, {other});
        if (is_ndarray(other)) {
            add_into_constant(self, other);
            return tv::borrow(self);
        }
        if (is_sparse(other)) {
            tv::Ref densified = dense_of_sparse(other);
            add_into_constant(self, densified.get());
            return tv::borrow(self);
        }
        if (is_scalar(other)) {
            add_into_constant(self, other);  // as given: numpy's own casting decides
            return tv::borrow(self);
        }
        return not_implemented();
    }

    tv::call_method(self, n__convert_to_full);
    tv::Ref mlinexpr = mlinexpr_class();
    if (is_mlinexpr(other)) {
        tv::Ref operand = tv::truthy(tv::getattr(other, n__is_compact).get()) ? tv::call_method(other, n__to_full)
                                                                              : tv::borrow(other);
        return tv::call_method(self, n__iadd_full_mlinexpr, {operand});
    }
    if (is_mvar(other)) {
        tv::Ref builder = tv::getattr(mlinexpr, n__from_mvar);
        tv::Ref converted = tv::call_kw(builder.get(), {other}, {{n_force_full, Py_True}});
        return tv::call_method(self, n__iadd_full_mlinexpr, {converted});
    }
    if (tv::core::is_linexpr(other)) {
        tv::Ref converted = tv::call_method(mlinexpr, n__from_linexpr, {other});
        return tv::call_method(self, n__iadd_full_mlinexpr, {converted});
    }
    if (is_var(other)) {
        tv::Ref converted = tv::call_method(mlinexpr, n__from_var, {other});
        return tv::call_method(self, n__iadd_full_mlinexpr, {converted});
    }
    if (is_ndarray(other)) return tv::call_method(self, n__iadd_full_ndarray, {other});
    if (is_sparse(other)) {
        tv::Ref densified = dense_of_sparse(other);
        return tv::call_method(self, n__iadd_full_ndarray, {densified});
    }
    if (is_scalar(other)) return tv::call_method(self, n__iadd_full_scalar, {other});
    return not_implemented();
}

// Compact receiver plus an expression: a compact operand keeps the receiver compact;
// a full one turns the receiver full, over a new element array holding both.
tv::Ref mlinexpr_iadd_compact_mlinexpr(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (tv::truthy(tv::getattr(other, n__is_compact).get()))
        return tv::call_method(self, n__iadd_compact_mlinexpr_compact, {other});
    tv::Ref full = tv::call_method(self, n__to_full);
    tv::call_method(full.get(), n__iadd_full_mlinexpr, {other});
    tv::Ref learr = tv::getattr(full.get(), n__learr);
    tv::setattr(self, n__learr, learr.get());
    tv::setattr(self, n__matmulparts, Py_None);
    tv::setattr(self, n__const, Py_None);
    return tv::borrow(self);
}

// Compact plus compact, in place.  Every shape mismatch is found before anything
// changes: `_broadcast_shapes` refuses incompatible shapes and numpy refuses to grow
// the receiver's constant.
tv::Ref mlinexpr_iadd_compact_mlinexpr_compact(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    scipy_sparse.get();
    if (tv::assertions_enabled()) {
        tv::bare_assert(tv::truthy(tv::getattr(self, n__is_compact).get()));
        tv::bare_assert(tv::truthy(tv::getattr(other, n__is_compact).get()));
    }
    tv::Ref self_shape = tv::getattr(self, n_shape);
    tv::Ref other_shape = tv::getattr(other, n_shape);
    tv::call(tv::global(n__broadcast_shapes), {self_shape, other_shape});
    tv::Ref other_const = tv::getattr(other, n__const);
    // numpy's own errors for a constant that would not fit the receiver's, raised on a
    // scratch copy; then the operand's part is read (taken, checked and copied, or
    // widened) before the constant changes: a part refused leaves the receiver as it was.
    {
        tv::Ref scratch = tv::call_method(tv::getattr(self, n__const).get(), n_copy);
        tv::own(PyNumber_InPlaceAdd(scratch.get(), other_const.get()));
    }
    std::optional<ScipySparse> matrix;
    tv::Ref x;
    Py_ssize_t m = leading_adim(self);
    if (tv::truthy(tv::getattr(other, n__matmulparts).get())) {
        tv::call_method(other, n__concat_matmulparts);
        tv::Ref A;
        single_part(other, A, x);
        // A receiver without elements gets no part (its value is the same).
        if (m > 0) {
            CheckedSparse taken = CheckedSparse::of_part(A.get(), SparseFormat::csr);
            Py_ssize_t rows = taken.shape().empty() ? -1 : taken.shape()[0];
            if (rows == m) {
                matrix = taken.copy();
            } else if (rows == 1) {
                matrix = replicate_rows(m, taken);
            } else {
                tv::bare_assert(false);
            }
        }
    }
    add_into_constant(self, other_const.get());
    if (matrix) {
        tv::Ref x_copy = tv::call_method(x.get(), n_copy);
        tv::call_method(self, n__add_matmul_part, {matrix->get(), x_copy});
    }
    return tv::borrow(self);
}

// A scalar variable added to every element: one m x 1 part of ones.
tv::Ref mlinexpr_iadd_compact_var(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    Py_ssize_t m = leading_adim(self);
    tv::Ref A = ones_column(m);
    tv::Ref items = tv::list({other});
    tv::Ref kind = tv::str("O");
    tv::Ref vars = tv::call_kw(np_array.get(), {items}, {{n_dtype, kind}});
    tv::Ref x = tv::call(mvar_class(), {vars});
    // A receiver without elements gets no part (its value is the same).
    if (m > 0) tv::call_method(self, n__add_matmul_part, {A, x});
    return tv::borrow(self);
}

namespace {

// The CSR matrix whose m rows all hold the coefficient row `coefs` over the columns
// 0..n-1, built directly (no dense m x n copy).  Exactly the zero coefficients are
// left out, as scipy's conversion of the dense matrix leaves them out; NaN is kept.
ScipySparse repeated_row_csr(Py_ssize_t m, Py_ssize_t n, const std::vector<double> &coefs) {
    std::vector<npy_intp> columns;
    std::vector<double> values;
    for (Py_ssize_t j = 0; j < n; ++j) {
        double c = coefs[static_cast<size_t>(j)];
        if (c != 0.0) {
            columns.push_back(j);
            values.push_back(c);
        }
    }
    npy_intp per_row = static_cast<npy_intp>(values.size());
    npy_intp nnz = 0;
    if (__builtin_mul_overflow(static_cast<npy_intp>(m), per_row, &nnz)) tv::raise(PyExc_MemoryError, "");
    bool wide = nnz > INT32_MAX || n > INT32_MAX;
    int index_type = wide ? NPY_INT64 : NPY_INT32;

    numpy_api();
    npy_intp nnz_dim = nnz, ptr_dim = static_cast<npy_intp>(m) + 1;
    tv::Ref data = tv::own(PyArray_SimpleNew(1, &nnz_dim, NPY_FLOAT64));
    tv::Ref indices = tv::own(PyArray_SimpleNew(1, &nnz_dim, index_type));
    tv::Ref indptr = tv::own(PyArray_SimpleNew(1, &ptr_dim, index_type));
    double *pd = static_cast<double *>(PyArray_DATA(arr(data)));
    void *pi = PyArray_DATA(arr(indices));
    void *pp = PyArray_DATA(arr(indptr));
    npy_intp k = 0;
    for (npy_intp row = 0; row < m; ++row) {
        if (wide)
            static_cast<int64_t *>(pp)[row] = k;
        else
            static_cast<int32_t *>(pp)[row] = static_cast<int32_t>(k);
        for (npy_intp t = 0; t < per_row; ++t, ++k) {
            pd[k] = values[static_cast<size_t>(t)];
            if (wide)
                static_cast<int64_t *>(pi)[k] = columns[static_cast<size_t>(t)];
            else
                static_cast<int32_t *>(pi)[k] = static_cast<int32_t>(columns[static_cast<size_t>(t)]);
        }
    }
    if (wide)
        static_cast<int64_t *>(pp)[m] = k;
    else
        static_cast<int32_t *>(pp)[m] = static_cast<int32_t>(k);

    tv::Ref rows = tv::integer(m), cols = tv::integer(n);
    return csr_of_arrays(data.get(), indices.get(), indptr.get(), rows.get(), cols.get());
}

}  // namespace

// A scalar linear expression added to every element: its constant into `_const`, its
// terms as one part whose every row is its coefficient row (terms are not merged).
tv::Ref mlinexpr_iadd_compact_linexpr(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    tv::core::as_linexpr(other);
    tv::Ref hold = tv::borrow(other);
    tv::call_method(other, n__flatten);
    // The fields as _flatten() left them; each list is held while it is read.
    TVLinExprObject *le = tv::core::as_linexpr(other);
    tv::Ref coef_list = tv::borrow(tv::core::list_field(le->coef_list));
    tv::Ref var_list = tv::borrow(tv::core::list_field(le->var_list));
    double constant = le->constant;

    Py_ssize_t m = leading_adim(self);
    Py_ssize_t n = PyList_GET_SIZE(var_list.get());
    Py_ssize_t nc = PyList_GET_SIZE(coef_list.get());
    // The coefficient row must broadcast to (m, n), as numpy broadcasts it.
    if (nc != n && nc != 1) {
        tv::Ref rows = tv::integer(m), cols = tv::integer(n);
        tv::Ref shape = tv::tuple({rows, cols});
        tv::call(np_broadcast_to.get(), {coef_list, shape});
        tv::raise_value_error("the coefficient and variable lists of the expression differ in length");
    }
    std::vector<double> coefs;
    if (m > 0 && n > 0) {
        coefs.resize(static_cast<size_t>(n));
        for (Py_ssize_t j = 0; j < n; ++j) {
            PyObject *c = PyList_GET_ITEM(coef_list.get(), nc == 1 ? 0 : j);
            tv::Ref held = tv::borrow(c);
            double v = tv::as_double(held.get());
            coefs[static_cast<size_t>(j)] = v;
            // Converting may run Python code that shortens the list.
            if (PyList_GET_SIZE(coef_list.get()) != nc) tv::raise(PyExc_RuntimeError, "coefficient list changed size");
        }
    }
    // The live list goes to Python code (a rebound MVar may keep it): the collector must
    // see it from now on (exprlayout.h).
    TVLinExpr_Track(other);
    tv::Ref x = tv::call_method(mvar_class(), n_fromlist, {var_list});
    tv::Ref c = tv::real(constant);
    add_into_constant(self, c.get());
    if (m > 0 && n > 0) {
        ScipySparse A = repeated_row_csr(m, n, coefs);
        tv::call_method(self, n__add_matmul_part, {A.get(), x});
    }
    return tv::borrow(self);
}

// The full-form workers (mlinexpr_iadd.cpp).
tv::Ref mlinexpr_iadd_full_scalar(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    return iadd_full_scalar(self, a[0]);
}

tv::Ref mlinexpr_iadd_full_ndarray(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    return iadd_full_ndarray(self, a[0]);
}

tv::Ref mlinexpr_iadd_full_mlinexpr(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    return iadd_full_mlinexpr(self, a[0]);
}

// =====================================================================================
// `-`
// =====================================================================================

tv::Ref mlinexpr_sub(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    if (tv::Ref element = element_sum(self, other, ElementSum::sub)) return element;
    if (is_nlexpr(other)) {
        tv::Ref converted = nonlinear(self);
        return tv::own(PyNumber_Subtract(converted.get(), other));
    }
    // One combined test; a sparse matrix is declined.
    if (!is_difference_operand(other) && !is_scalar(other)) return not_implemented();
    // The sum's rule, before the operand is negated.
    if (is_ndarray(other)) check_numeric_matrix(other, !sum_compact_path(self));
    if (!is_compact(self))
        if (tv::Ref fused = fused_sum(self, other, -1.0)) return fused;
    // The float on the left: matrix operands negate themselves by their reflected
    // product; a quadratic matrix operand then takes the sum by its reflected `+`.
    tv::Ref negated = minus_one_times(other);
    return tv::own(PyNumber_Add(self, negated.get()));
}

}  // namespace ndexpr
