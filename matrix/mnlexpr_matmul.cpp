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
// read from the module namespace at each call.  A sparse row (column) of few stored
// entries against a long operand is the one case made here: while the kernels are the
// utility module's own, its cells are made as the kernel makes them, over the trees of
// the elements its entries name only (sparse_product).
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

// The kernel's cells of a product with a CSR row (`reflected`: sparse @ self) or a CSC
// column (self @ sparse) that has few stored entries, made over the elements of `self`
// that its entries name only (sparserows.h), their trees made by `coerce` (the class's
// own); an empty reference, nothing done, for any other operand.  Whatever the kernel
// would refuse (shapes that do not multiply, a broken structure, arrays it converts
// itself) is left to it, so that its error is the one raised.  The row's entries are
// copied out before any Python code runs.
tv::Ref few_entries_cells(PyObject *self, PyObject *matrix, bool reflected, PyObject *coerce, PyObject *f_multiply,
                          PyObject *f_sum) {
    numpy_api();
    tv::Ref nlearr = nlearr_of(self);
    int nd = PyArray_Check(nlearr.get()) ? PyArray_NDIM(arr(nlearr)) : 0;
    if (nd < 1 || nd > 2) return tv::Ref();
    int axis = reflected ? (nd == 1 ? 0 : nd - 2) : nd - 1;
    npy_intp length = PyArray_DIM(arr(nlearr), axis);
    tv::Ref shape = tv::getattr(matrix, n_shape);
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2) return tv::Ref();
    PyObject *rows_obj = PyTuple_GET_ITEM(shape.get(), 0), *cols_obj = PyTuple_GET_ITEM(shape.get(), 1);
    if (!equals(reflected ? cols_obj : rows_obj, static_cast<long>(length))) return tv::Ref();
    npy_intp major = tv::as_ssize(reflected ? rows_obj : cols_obj);
    std::optional<UserSparse> held = take_compressed(matrix, reflected);
    if (!held || !few_entries(*held, major, length)) return tv::Ref();
    std::optional<NamedEntries> entries = named_entries(*held, major, length);
    if (!entries) return tv::Ref();
    tv::Ref taken = take_positions(nlearr.get(), entries->named, axis);
    tv::Ref part = new_mnlexpr(taken.get());
    tv::Ref trees = tv::call(coerce, {part});
    return grouped_product(*entries, trees.get(), reflected, f_multiply, f_sum);
}

// self @ sparse (reflected false) or sparse @ self.  A one-dimensional sparse array goes
// through the kernels as the row (column) it stands for; the cells then take numpy's
// shape for the vector, which is computed first, so that a vector of the wrong length is
// refused as the dense one is.  While the kernel and the class's coercion are the
// modules' own, a row (column) of few entries costs those entries: its cells are made
// here over the elements they name (few_entries_cells), the coercion of the others
// skipped.
tv::Ref sparse_product(PyObject *cls, PyObject *self, PyObject *sparse, bool reflected) {
    tv::Ref coerce = tv::getattr(cls, n__coerce_to_exprtree_array);
    bool own_coerce = tv::is_function(coerce.get(), tv::state_of<mnlexpr_coerce_to_exprtree_array>());
    tv::Ref trees;
    if (!own_coerce) trees = tv::call(coerce.get(), {self});
    tv::Ref shape, matrix = tv::borrow(sparse);
    if (is_sparse_vector(sparse)) {
        tv::Ref vshape = shape_of(sparse), tshape = shape_of(self);
        shape = reflected ? matmul_shape(vshape.get(), tshape.get()) : matmul_shape(tshape.get(), vshape.get());
        matrix = vector_matrix(sparse, reflected);
    }
    tv::Ref f_multiply = tv::getattr(cls, reflected ? n__multiply_term_sparse_left : n__multiply_term_sparse_right);
    tv::Ref f_sum = tv::getattr(mnlexpr_class(), n__sum_terms);
    tv::Ref kernel = tv::global(reflected ? n__sparse_left_matmul_kernel : n__sparse_right_matmul_kernel);
    tv::Ref out;
    if (own_coerce && (reflected ? util_sparse_left_kernel : util_sparse_right_kernel).matches(kernel.get()))
        out = few_entries_cells(self, matrix.get(), reflected, coerce.get(), f_multiply.get(), f_sum.get());
    if (!out) {
        if (!trees) trees = tv::call(coerce.get(), {self});
        PyObject *left = reflected ? matrix.get() : trees.get(), *right = reflected ? trees.get() : matrix.get();
        out = tv::call_kw(kernel.get(), {left, right}, {{n_f_multiply, f_multiply}, {n_f_sum, f_sum}});
    }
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
