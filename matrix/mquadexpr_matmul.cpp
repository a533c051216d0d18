// MQuadExpr matrix products: `@` and reflected `@`, with their compact and full forms.
//
// A quadratic expression times a numeric matrix (dense or sparse) stays quadratic;
// times a matrix variable or a linear or quadratic expression it becomes nonlinear
// (`MNLExpr._from_mquadexpr(self)` and the same product of the interpreter).
//
// Compact.  Under numpy's rules a product keeps a shape the compact form allows only
// when the matrix holds one value v (or none): every element of the product is then v
// times the receiver's one element, so the result is the linear part's product plus a
// copy of the merged bilinear part with its values scaled by v.  Any other result
// shape switches the receiver to the full form for good and takes the full product.
//
// Full.  The linear part is multiplied by the linear class (a sparse matrix as it is);
// the quadratic part is the object matmul of the cells with the dense matrix (the core's
// QuadExpr products and sums, a new QuadExpr per result cell, each sum kept in place so
// that a long contraction stays linear); the result is normalised.  An empty
// contraction or result gives the all-zero expression of the product's shape without any
// cell product.  A dense object matrix is taken here as by the other full receivers:
// every step hands its elements to the core's arithmetic, the linear part's product
// included, which is formed on a full equal of a compact linear part (the compact
// product would read the matrix as float64 numbers).
#include "mquadexpr.h"

namespace ndexpr {

namespace {

// Which side the numeric matrix stands on.
enum class Side { Right, Left };

// The operand as the products read it: a numpy matrix as the plain array it holds (its
// products would keep two dimensions where the array's drop one), a sparse matrix as
// checked (`sparse`): the linear part's product reads that matrix, the quadratic part's
// its dense array.
struct NumericOperand {
    std::optional<CheckedSparse> sparse;
    tv::Ref matrix;
    tv::Ref dense() { return sparse ? sparse->dense() : matrix.dup(); }
};

NumericOperand numeric_operand(PyObject *given) {
    NumericOperand operand;
    if (is_sparse(given)) {
        operand.sparse = CheckedSparse::of(given);
        operand.matrix = operand.sparse->matrix().ref();
    } else {
        operand.matrix = plain_array(tv::borrow(given));
    }
    return operand;
}

// self @ other (Side::Right) or other @ self (Side::Left) of a compact receiver.
tv::Ref compact_product(PyObject *self, PyObject *given, Side side) {
    check_numeric_operand(given);
    NumericOperand operand = numeric_operand(given);
    PyObject *other = operand.matrix.get();
    tv::Ref ndle_self = ndle_of(self);
    tv::Ref ndle = side == Side::Right ? tv::own(PyNumber_MatrixMultiply(ndle_self.get(), other))
                                       : tv::own(PyNumber_MatrixMultiply(other, ndle_self.get()));
    tv::Ref shape = shape_of(ndle.get());
    if (!quad_class_allows_compact(shape.get())) {
        tv::call_method(self, n__convert_to_full);
        return tv::call_method(
            self, side == Side::Right ? n__matmul_full_ndarray_or_spmatrix : n__rmatmul_full_ndarray_or_spmatrix,
            {other});
    }
    // The matrix holds one value when the product has an element; without a part or an
    // element there is nothing to scale and no value to read.
    tv::Ref own_parts = quadparts_of(self);
    if (size_of(ndle.get()) == 0 || tv::length(own_parts.get()) == 0) {
        tv::Ref none = tv::own(PyList_New(0));
        return new_compact_quad(none.get(), ndle.get());
    }
    tv::Ref matrix = operand.dense();
    tv::Ref parts = quad_scaled_parts(self, quad_single_value(matrix.get()));
    return new_compact_quad(parts.get(), ndle.get());
}

// self @ other (Side::Right) or other @ self (Side::Left) of a full receiver.
tv::Ref full_product(PyObject *self, PyObject *given, Side side) {
    check_numeric_matrix(given, true);
    NumericOperand operand = numeric_operand(given);
    PyObject *other = operand.matrix.get();
    tv::Ref self_shape = shape_of(self);
    tv::Ref other_shape = shape_of(other);
    bool right = side == Side::Right;
    PyObject *left_shape = right ? self_shape.get() : other_shape.get();
    PyObject *right_shape = right ? other_shape.get() : self_shape.get();
    tv::Ref res_shape = matmul_shape(left_shape, right_shape);
    if (empty_product(left_shape, right_shape, res_shape.get()))
        return tv::call_method(mquadexpr_class(), n_zeros, {res_shape});

    tv::Ref ndle_self = ndle_for_operand(self, other);
    tv::Ref ndle = right ? tv::own(PyNumber_MatrixMultiply(ndle_self.get(), other))
                         : tv::own(PyNumber_MatrixMultiply(other, ndle_self.get()));
    tv::Ref matrix = operand.dense();
    // The numbers become the objects numpy's object matmul would hand the core.
    PyArray_Descr *object = PyArray_DescrFromType(NPY_OBJECT);  // stolen below
    tv::Ref numbers = tv::own(PyArray_FromAny(matrix.get(), object, 0, 0, NPY_ARRAY_FORCECAST, nullptr));
    tv::Ref qearr_self = qearr_of(self);
    quad_checked_cells(quad_checked_qearr(qearr_self));
    tv::Ref qearr =
        right ? object_product(qearr_self.get(), numbers.get()) : object_product(numbers.get(), qearr_self.get());
    if (!PyArray_Check(qearr.get())) qearr = hold_in_array(qearr.get());
    tv::Ref qshape = shape_of(qearr.get());
    tv::Ref lshape = shape_of(ndle.get());
    if (tv::check_status(PyObject_RichCompareBool(qshape.get(), lshape.get(), Py_EQ)) == 0)
        tv::raise_value_error("the quadratic and linear parts of the product differ in shape");
    tv::Ref result = new_full_quad(qearr.get(), ndle.get());
    tv::call_method(result.get(), n__normalize);
    return result;
}

}  // namespace

// `@` and reflected `@`: the form rule, after the operands that make the product
// nonlinear; the full path switches the receiver before it looks at the operand.
tv::Ref mquadexpr_matmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other, true);
    if (is_mvar(other) || is_mlinexpr(other) || is_mquadexpr(other)) {
        tv::Ref converted = quad_nonlinear(self);
        return tv::own(PyNumber_MatrixMultiply(converted.get(), other));
    }
    bool compact = quad_compact_or_full(self);
    if (is_ndarray(other) || is_sparse(other))
        return tv::call_method(
            self, compact ? n__matmul_compact_ndarray_or_spmatrix : n__matmul_full_ndarray_or_spmatrix, {other});
    return not_implemented();
}

tv::Ref mquadexpr_rmatmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other, true);
    if (is_mvar(other) || is_mlinexpr(other)) {
        tv::Ref converted = quad_nonlinear(self);
        return tv::own(PyNumber_MatrixMultiply(other, converted.get()));
    }
    bool compact = quad_compact_or_full(self);
    if (is_ndarray(other) || is_sparse(other))
        return tv::call_method(
            self, compact ? n__rmatmul_compact_ndarray_or_spmatrix : n__rmatmul_full_ndarray_or_spmatrix, {other});
    return not_implemented();
}

tv::Ref mquadexpr_matmul_compact_ndarray_or_spmatrix(PyObject *self, tv::Args &a) {
    return compact_product(self, a[0], Side::Right);
}

tv::Ref mquadexpr_rmatmul_compact_ndarray_or_spmatrix(PyObject *self, tv::Args &a) {
    return compact_product(self, a[0], Side::Left);
}

tv::Ref mquadexpr_matmul_full_ndarray_or_spmatrix(PyObject *self, tv::Args &a) {
    return full_product(self, a[0], Side::Right);
}

tv::Ref mquadexpr_rmatmul_full_ndarray_or_spmatrix(PyObject *self, tv::Args &a) {
    return full_product(self, a[0], Side::Left);
}

}  // namespace ndexpr
