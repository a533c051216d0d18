// The matrix products of MNLExpr, `@` with the expression on either side.
//
// Both operands are turned into tree arrays (a sparse matrix stays as it is, a
// one-dimensional sparse array is read as the matrix it stands for) and the utility
// module's kernels do the product, calling back for each term and for each result
// cell.  The callbacks are ours: the core's `_from_multiply` for a dense term,
// `_multiply_term_sparse_right`/`_left` for a term with a sparse coefficient (a
// coefficient equal to 1 gives the operand's tree itself; any other the constant
// leaf as the first factor), and `_sum_terms`, which gives a cell with one term that
// term's tree itself and any other cell one sum node over all of its terms (a cell
// without terms an empty sum).  Terms keep the operands' positions: the left
// operand's tree is the first factor.  The kernels, `_ExprTree` and the class are
// read from the module namespace at each call.
#include "mnlexpr.h"
#include "sparserows.h"

namespace ndexpr {

tv::Ref mnlexpr_sum_terms(PyObject *, tv::Args &a) {
    PyObject *terms = a[0];
    tv::Ref nlexpr = nlexpr_class();
    // len(terms) and terms[0], as for any sized container.
    Py_ssize_t n = tv::length(terms);
    if (n == 1) {
        tv::Ref zero = tv::integer(0);
        tv::Ref only = tv::own(PyObject_GetItem(terms, zero.get()));
        return tv::call(nlexpr.get(), {only});
    }
    tv::Ref plus = tv::getattr(exprtree_class().get(), n__from_plus);
    tv::Ref args = tv::own(PySequence_Tuple(terms));
    tv::Ref total = tv::own(PyObject_Call(plus.get(), args.get(), nullptr));
    return tv::call(nlexpr.get(), {total});
}

namespace {

// coefficient * tree with the constant leaf first; the tree itself for a coefficient 1.
tv::Ref scaled_term(PyObject *coef, PyObject *tree) {
    if (equals(coef, 1.0)) return tv::borrow(tree);
    tv::Ref tree_class = exprtree_class();
    tv::Ref constant = tv::call_method(tree_class.get(), n__from_constant, {coef});
    return tv::call_method(tree_class.get(), n__from_multiply, {constant, tree});
}

}  // namespace

tv::Ref mnlexpr_multiply_term_sparse_right(PyObject *, tv::Args &a) { return scaled_term(a[1], a[0]); }
tv::Ref mnlexpr_multiply_term_sparse_left(PyObject *, tv::Args &a) { return scaled_term(a[0], a[1]); }

namespace {

// The kernel's array of result cells.
tv::Ref run_kernel(const tv::Name &kernel, PyObject *left, PyObject *right, tv::Ref f_multiply) {
    tv::Ref f_sum = tv::getattr(mnlexpr_class(), n__sum_terms);
    return tv::call_kw(tv::global(kernel), {left, right}, {{n_f_multiply, f_multiply}, {n_f_sum, f_sum}});
}

tv::Ref dense_product(PyObject *left, PyObject *right) {
    tv::Ref out =
        run_kernel(n__dense_matmul_kernel, left, right, tv::getattr(exprtree_class().get(), n__from_multiply));
    return new_mnlexpr(out.get());
}

// The tree array of `self` (`cls._coerce_to_exprtree_array(self)`) and the sparse
// operand, for the kernels.  A CSR row (CSC column) with few stored entries takes only
// the elements that its entries name, along the contracted axis, renumbered as
// sparserows.h says, while the class's coercion is its own (one tree per element, the
// element's root): the kernel then sees the same coefficients and trees in the same
// order over fewer positions.
struct KernelOperands {
    tv::Ref trees, matrix;
};

KernelOperands kernel_operands(PyObject *cls, PyObject *self, PyObject *matrix, bool reflected) {
    numpy_api();
    tv::Ref coerce = tv::getattr(cls, n__coerce_to_exprtree_array);
    tv::Ref nlearr = nlearr_of(self);
    int nd = PyArray_Check(nlearr.get()) ? PyArray_NDIM(arr(nlearr)) : 0;
    if (nd >= 1 && nd <= 2 && tv::is_function(coerce.get(), tv::state_of<mnlexpr_coerce_to_exprtree_array>())) {
        int axis = reflected ? (nd == 1 ? 0 : nd - 2) : nd - 1;
        npy_intp length = PyArray_DIM(arr(nlearr), axis);
        tv::Ref shape = tv::getattr(matrix, n_shape);
        tv::Ref rows_obj, cols_obj;
        unpack_pair(shape.get(), rows_obj, cols_obj);
        // The contracted extents must agree, so that a mismatch is refused by the kernel.
        const tv::Ref &contracted = reflected ? cols_obj : rows_obj;
        npy_intp major = tv::as_ssize((reflected ? rows_obj : cols_obj).get());
        Compressed c;
        if (equals(contracted.get(), static_cast<long>(length)) && few_entries(matrix, reflected, major, length, c)) {
            std::vector<int64_t> named = named_positions(c);
            tv::Ref taken = take_positions(nlearr.get(), named, axis);
            tv::Ref part = new_mnlexpr(taken.get());
            return {tv::call(coerce.get(), {part}), renumbered(matrix, c, reflected, named)};
        }
    }
    return {tv::call(coerce.get(), {self}), tv::borrow(matrix)};
}

// self @ sparse (reflected false) or sparse @ self.  A one-dimensional sparse array goes
// through the kernels as the row (column) it stands for; the cells then take numpy's
// shape for the vector, which is computed first, so that a vector of the wrong length is
// refused as the dense one is.
tv::Ref sparse_product(PyObject *cls, PyObject *self, PyObject *sparse, bool reflected) {
    tv::Ref shape, matrix = tv::borrow(sparse);
    if (is_sparse_vector(sparse)) {
        tv::Ref vshape = shape_of(sparse), tshape = shape_of(self);
        shape = reflected ? matmul_shape(vshape.get(), tshape.get()) : matmul_shape(tshape.get(), vshape.get());
        matrix = vector_matrix(sparse, reflected);
    }
    KernelOperands k = kernel_operands(cls, self, matrix.get(), reflected);
    tv::Ref out = reflected ? run_kernel(n__sparse_left_matmul_kernel, k.matrix.get(), k.trees.get(),
                                         tv::getattr(cls, n__multiply_term_sparse_left))
                            : run_kernel(n__sparse_right_matmul_kernel, k.trees.get(), k.matrix.get(),
                                         tv::getattr(cls, n__multiply_term_sparse_right));
    if (shape) out = tv::call_method(out.get(), n_reshape, {shape});
    return new_mnlexpr(out.get());
}

// self @ other (reflected false) or other @ self (reflected true): the operands are
// coerced to tree arrays in the product's order.
tv::Ref product(PyObject *self, PyObject *other, bool reflected) {
    tv::Ref cls = mnlexpr_class();  // held: the coercions run user code
    if (is_tree_array_kind(other, !reflected)) {
        tv::Ref left = tree_array_of(cls.get(), reflected ? other : self);
        tv::Ref right = tree_array_of(cls.get(), reflected ? self : other);
        return dense_product(left.get(), right.get());
    }
    if (is_sparse(other)) {
        // The kernels hand the stored coefficients to the builders as they are: a matrix
        // of anything but numbers is refused first, as the sums refuse it.
        check_numeric_operand(other);
        return sparse_product(cls.get(), self, other, reflected);
    }
    return not_implemented();
}

}  // namespace

tv::Ref mnlexpr_matmul(PyObject *self, tv::Args &a) { return product(self, a[0], false); }

// No MNLExpr case: with nonlinear expressions on both sides the left one's `@` runs.
tv::Ref mnlexpr_rmatmul(PyObject *self, tv::Args &a) { return product(self, a[0], true); }

}  // namespace ndexpr
