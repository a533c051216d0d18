// The matrix products of MNLExpr, `@` with the expression on either side.
//
// Both operands are turned into tree arrays, or a sparse operand into the matrix the
// kernels read (a one-dimensional sparse array into the matrix it stands for), and the
// utility module's kernels do the product, calling back for each term and for each
// result cell.  The callbacks are ours: the core's `_from_multiply` for a dense term,
// `_multiply_term_sparse_right`/`_left` for a term with a sparse coefficient (a
// coefficient equal to 1 gives the operand's tree itself; any other the constant leaf
// as the first factor), and `_sum_terms`, which gives a cell with one term that term's
// tree itself and any other cell one sum node over all of its terms (a cell without
// terms an empty sum).  Terms keep the operands' positions: the left operand's tree is
// the first factor.  The kernels, `_ExprTree` and the class are read from the module
// namespace at each call.
//
// A sparse operand is read as the linear products read it: taken once through the
// checked reader (usersparse.h), refused with their errors, and from then on only what
// was taken is used; the kernels are handed a matrix of scipy's own class made of it
// (SparseOperand), never the user's object, so that neither a subclass's methods nor
// arrays rebound by Python code that the take ran decide the cells.  A sparse row
// (column) of few stored entries against a long operand is the one case made here:
// while the kernels are the utility module's own, its cells are made as the kernel
// makes them, over the trees of the elements its entries name only (sparse_product).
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

// A sparse operand of a product, read once: the one place where a user's sparse object
// is read, and where what the kernels are handed is made.  A one-dimensional sparse
// array is read as the matrix it stands for (sparse_vector: one take, checked, private
// copies of its entries, values as float64).  A matrix of the formats whose index arrays
// scipy's conversions read unchecked (CSR, CSC, COO, BSR) is taken through the checked
// reader (CheckedSparse: one take, its structure and bounds checked, int32 and int64
// indices alike, never narrowed); any other format (DIA, LIL, DOK) is first converted by
// scipy, through its `tocoo()` as the kernels would convert it, and what that gives is
// taken the same way.  From then on only what was taken is read, so that a matrix is
// refused as the linear products refuse it (the same reader, the same texts), and
// Python code that the take ran cannot change what is used.
struct SparseOperand {
    std::optional<CheckedSparse> checked;  // any but one dimension
    // One dimension: the 1 x n (on the left) or n x 1 matrix the vector stands for, and
    // numpy's shape of the product, computed from that matrix's length.
    std::optional<ScipySparse> vector;
    tv::Ref shape;
    // The extents of the matrix read, where it has two (else -1).
    npy_intp rows = -1, cols = -1;

    static SparseOperand take(PyObject *sparse, PyObject *self, bool reflected) {
        SparseOperand s;
        if (is_sparse_vector(sparse)) {
            s.vector = sparse_vector(sparse, reflected);
            tv::Ref mshape = shape_of(s.vector->get());  // scipy's own matrix: (1, n) or (n, 1)
            tv::Ref r = tv::own(PySequence_GetItem(mshape.get(), 0)), c = tv::own(PySequence_GetItem(mshape.get(), 1));
            s.rows = tv::as_ssize(r.get());
            s.cols = tv::as_ssize(c.get());
            tv::Ref vshape = tv::tuple({reflected ? c : r}), tshape = shape_of(self);
            s.shape = reflected ? matmul_shape(vshape.get(), tshape.get()) : matmul_shape(tshape.get(), vshape.get());
            return s;
        }
        s.checked = CheckedSparse::of(sparse);
        if (s.checked->format() == SparseFormat::other) {
            tv::Ref converted = tv::call_method(sparse, n_tocoo);
            s.checked = CheckedSparse::of(converted.get());
        }
        if (s.checked->format() != SparseFormat::other && s.checked->shape().size() == 2) {
            s.rows = s.checked->shape()[0];
            s.cols = s.checked->shape()[1];
        }
        return s;
    }

    // What the kernels are handed: a matrix of scipy's own class made of what was taken,
    // its real values as float64 (which the kernels read them as), so that no method of
    // a subclass runs in them; the matrix a vector stands for.
    ScipySparse handed() { return vector ? vector->share() : checked->float64_matrix(); }

    // Its float64 CSR (`csr`) or CSC arrays, where it is in that format, for the product
    // of few entries: the values as taken where they are float64, else as handed().
    std::optional<UserSparse> compressed(bool csr) {
        if (vector) return take_compressed(vector->get(), csr);
        if (checked->format() != (csr ? SparseFormat::csr : SparseFormat::csc) || cols < 0) return std::nullopt;
        if (std::optional<UserSparse> held = checked->float64_compressed(csr)) return held;
        ScipySparse matrix = handed();
        return take_compressed(matrix.get(), csr);
    }
};

// The kernel's cells of a product with a CSR row (`reflected`: sparse @ self) or a CSC
// column (self @ sparse) that has few stored entries, made over the elements of `self`
// that its entries name only (sparserows.h), their trees made by `coerce` (the class's
// own).  An empty reference (and no error set) means nothing was done: the operand is
// of another format or has more entries, or the receiver is not an array of one or two
// dimensions whose contracted extent is the operand's; the caller then runs the kernel,
// whose cells and errors (shapes that do not multiply) are the ones it gives.  The
// operand's entries are copied out before any Python code runs.
tv::Ref few_entries_cells(PyObject *self, SparseOperand &operand, bool reflected, PyObject *coerce,
                          PyObject *f_multiply, PyObject *f_sum) {
    numpy_api();
    std::optional<UserSparse> held = operand.compressed(reflected);
    if (!held) return tv::Ref();
    tv::Ref nlearr = nlearr_of(self);
    int nd = PyArray_Check(nlearr.get()) ? PyArray_NDIM(arr(nlearr)) : 0;
    if (nd < 1 || nd > 2) return tv::Ref();
    int axis = reflected ? (nd == 1 ? 0 : nd - 2) : nd - 1;
    npy_intp length = PyArray_DIM(arr(nlearr), axis);
    if ((reflected ? operand.cols : operand.rows) != length) return tv::Ref();
    npy_intp major = reflected ? operand.rows : operand.cols;
    if (!few_entries(*held, major, length)) return tv::Ref();
    std::optional<NamedEntries> entries = named_entries(*held, major, length);
    if (!entries) return tv::Ref();
    tv::Ref taken = take_positions(nlearr.get(), entries->named, axis);
    tv::Ref part = new_mnlexpr(taken.get());
    tv::Ref trees = tv::call(coerce, {part});
    return grouped_product(*entries, trees.get(), reflected, f_multiply, f_sum);
}

// self @ sparse (reflected false) or sparse @ self, by the Part's steps: the receiver's
// tree array (`_coerce_to_exprtree_array`), then the kernel with the two in product
// order.  The operand is taken before the kernel runs, after a coercion that is not the
// class's own (whose Python code then runs first, as the steps say); the kernel is
// handed only the matrix made of what was taken.  A one-dimensional sparse array goes
// through the kernels as the row (column) it stands for, and the cells then take numpy's
// shape for the vector, computed as the operand is taken, so that a vector of the wrong
// length is refused as the dense one is.  While the kernel and the class's coercion are
// the modules' own, a row (column) of few entries costs those entries: its cells are
// made here over the elements they name (few_entries_cells), the coercion of the others
// skipped.
tv::Ref sparse_product(PyObject *cls, PyObject *self, PyObject *sparse, bool reflected) {
    tv::Ref coerce = tv::getattr(cls, n__coerce_to_exprtree_array);
    bool own_coerce = tv::is_function(coerce.get(), tv::state_of<mnlexpr_coerce_to_exprtree_array>());
    tv::Ref trees;
    if (!own_coerce) trees = tv::call(coerce.get(), {self});
    SparseOperand operand = SparseOperand::take(sparse, self, reflected);
    tv::Ref f_multiply = tv::getattr(cls, reflected ? n__multiply_term_sparse_left : n__multiply_term_sparse_right);
    tv::Ref f_sum = tv::getattr(mnlexpr_class(), n__sum_terms);
    tv::Ref kernel = tv::global(reflected ? n__sparse_left_matmul_kernel : n__sparse_right_matmul_kernel);
    tv::Ref out;
    if (own_coerce && (reflected ? util_sparse_left_kernel : util_sparse_right_kernel).matches(kernel.get()))
        out = few_entries_cells(self, operand, reflected, coerce.get(), f_multiply.get(), f_sum.get());
    if (!out) {
        if (!trees) trees = tv::call(coerce.get(), {self});
        ScipySparse matrix = operand.handed();
        PyObject *left = reflected ? matrix.get() : trees.get(), *right = reflected ? trees.get() : matrix.get();
        out = tv::call_kw(kernel.get(), {left, right}, {{n_f_multiply, f_multiply}, {n_f_sum, f_sum}});
    }
    if (operand.shape) out = tv::call_method(out.get(), n_reshape, {operand.shape});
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
