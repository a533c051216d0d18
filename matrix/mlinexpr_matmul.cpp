// The matrix products of MLinExpr: the operators `@` and reflected `@`, and the
// products of a compact receiver (this file); the full-form products, the elementwise
// product of two linear operands and the split of quadratic cells live in
// mlinexpr_matmul_full.cpp.  The members of both files are bound in the class's member
// table at the end of mlinexpr.cpp.
//
// Dispatch.  An operator takes its compact path only while the receiver is compact and
// `MLinExpr._keep_compact` (read from the module-level class at every call) equals 1;
// otherwise it first switches the receiver to the full form for good, before it looks
// at the operand, so that even a refused operand leaves it full.  The operand tests run
// in a fixed order (sparse before ndarray) and every method is called through attribute
// lookup, so that the members of the class work together whichever source file or
// subclass provides them.
//
// Compact products never build per-element objects.  With (A, x) the receiver's merged
// part and b its constant, a numeric matrix M gives the constant b @ M (or M @ b) and one
// new part over a new handle of x's variables: M.T @ A, M @ A or a Kronecker product,
// depending on which axis of the receiver is the long one.  For a dense M the product
// is formed as a sparse one (CSR of M times A): the dense route would materialise a
// dense (rows x variables) intermediate.  That route skips M's zeros, which is exact
// only while A holds finite values; otherwise the dense product is formed.  Products
// with a matrix variable or another compact expression have at most one element (the
// compact quadratic shapes) and give one bilinear part (a COO copy of A, or A.T @ C)
// plus a linear part.
//
// Operands with more than two dimensions are stacked by numpy's rules, which the
// two-dimensional formulas above do not express; such products take the full path.
//
// The part matrices handed to scipy's compiled routines are checked first (index
// arrays within bounds, index pointer monotone; int32 and int64 indices alike), so a
// part or operand whose structure was damaged raises instead of being read out of
// bounds.
#include "mlinexpr.h"
#include "sparserows.h"

#include <cmath>

namespace ndexpr {

namespace {
// ---- small helpers ------------------------------------------------------------------

// Operands stacked by numpy's rules (more than two dimensions) take the full path.
bool stacked(PyObject *self, PyObject *other) { return ndim_of(self) > 2 || ndim_of(other) > 2; }

// A dense operand whose values are plain real numbers: scipy compresses it exactly.
bool dense_real(PyObject *M) {
    if (!is_ndarray(M)) return false;
    char kind = PyArray_DESCR(reinterpret_cast<PyArrayObject *>(M))->kind;
    return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
}

// The merged part of a compact expression: (A, x, b) from `_extract_Axb()`.  A part is
// checked against the expression before scipy reads it (checked_part, as every reader
// of a stored part), and A's compressed structure must fit `rows` rows and x's variables
// (check_structure: the whole of it, for the routes that hand it to scipy, which then
// read the part as checked: a CSR part is made anew of the arrays taken; one of another
// format set by hand, which the check reads as rows all the same, is scipy's as it is).
struct Extracted {
    tv::Ref A, x, b;
    CheckedPart part;
    bool finite = true;  // every stored value of A is finite (known after check_structure)
    bool has_part() const { return A.get() != Py_None; }
    void check_structure() {
        if (!has_part()) return;
        UserSparse held = UserSparse::compressed(A.get(), UserSparse::Values::float64);
        {
            Compressed checked = held.compressed_view(part.rows, part.cols);
            npy_intp stored = PyArray_SIZE(arr(checked.data_array));
            for (npy_intp k = 0; k < stored && finite; ++k) finite = std::isfinite(checked.data[k]);
        }
        if (has_format(A.get(), "csr"))
            A = held.matrix(SparseFormat::csr, is_sparse_array(A.get()), {part.rows, part.cols});
    }
};

Extracted extract(PyObject *expr, bool whole = true) {
    tv::Ref triple = tv::call_method(expr, n__extract_Axb);
    tv::Ref seq = tv::own(PySequence_Tuple(triple.get()));
    if (PyTuple_GET_SIZE(seq.get()) != 3)
        tv::raise_format(PyExc_ValueError, "_extract_Axb() returned %zd values, expected 3",
                         PyTuple_GET_SIZE(seq.get()));
    Extracted e;
    e.A = tv::borrow(PyTuple_GET_ITEM(seq.get(), 0));
    e.x = tv::borrow(PyTuple_GET_ITEM(seq.get(), 1));
    e.b = tv::borrow(PyTuple_GET_ITEM(seq.get(), 2));
    if (e.has_part()) {
        npy_intp rows = as_ssize(tv::getattr(e.b.get(), n_size).get());
        e.part = checked_part(e.A.get(), e.x.get(), rows);
        if (whole) e.check_structure();
    }
    return e;
}

// left @ A for a sparse `left` (CSR, few stored entries) that names few rows of the
// part: those rows only (sparserows.h), over a handle of the variables the result
// holds.  `transposed`: `left` is given as the CSC matrix whose transpose (scipy's
// `.T`, the same three arrays) it is, and is read as that transpose.  False, nothing
// done, when `left` is not such an operand (one whose index pointer does not start at 0
// among them, which scipy's transpose refuses).  The row is taken, then the part, and
// only then is either viewed: the part's attributes run Python code, which may move
// the row's arrays.
bool few_rows_part(PyObject *ret, PyObject *left, bool transposed, const Extracted &e) {
    if (!e.has_part()) return false;
    tv::Ref shape = tv::getattr(left, n_shape);
    tv::Ref rows_obj, cols_obj;
    unpack_pair(shape.get(), transposed ? cols_obj : rows_obj, transposed ? rows_obj : cols_obj);
    npy_intp rows = tv::as_ssize(rows_obj.get());
    // Many rows (a whole matrix times the receiver) meet most of the part anyway, where
    // scipy's product is the faster.
    if (rows > 8 || !equals(cols_obj.get(), static_cast<long>(e.part.rows))) return false;
    std::optional<UserSparse> row = take_compressed(left, !transposed);
    if (!row || !few_entries(*row, rows, e.part.rows)) return false;
    UserSparse part = UserSparse::compressed(e.A.get(), UserSparse::Values::float64);
    RowProduct p = row_product(*row, rows, part, e.part.rows, e.part.cols);
    tv::Ref matrix = p.matrix();
    tv::Ref taken = take_positions(e.part.vararr.get(), p.columns, 0);
    tv::Ref vars = tv::call(mvar_class(), {taken});
    tv::call_member<mlinexpr_add_matmul_part>(ret, n__add_matmul_part, {matrix, vars});
    return true;
}

tv::Ref new_quadexpr(PyObject *quadparts, PyObject *ndle) {
    return tv::call_kw(mquadexpr_class(), {}, {{n_quadparts, quadparts}, {n_ndle, ndle}});
}

}  // namespace

// ---- dispatch -----------------------------------------------------------------------

tv::Ref mlinexpr_matmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other, true);
    bool compact = compact_or_full(self);
    const tv::Name *method;
    if (is_sparse(other) || is_ndarray(other)) {
        method = compact ? &n__matmul_compact_spmatrix_or_ndarray : &n__matmul_full_spmatrix_or_ndarray;
    } else if (is_mvar(other)) {
        method = compact ? &n__matmul_compact_mvar : &n__matmul_full_mvar;
    } else if (is_mlinexpr(other)) {
        method = compact ? &n__matmul_compact_mlinexpr : &n__matmul_full_mlinexpr;
    } else {
        return not_implemented();
    }
    return tv::call_method(self, *method, {other});
}

// No MLinExpr case: a product of two linear expressions is the left one's `@`.
tv::Ref mlinexpr_rmatmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other, true);
    bool compact = compact_or_full(self);
    const tv::Name *method;
    if (is_sparse(other) || is_ndarray(other)) {
        method = compact ? &n__rmatmul_compact_spmatrix_or_ndarray : &n__rmatmul_full_spmatrix_or_ndarray;
    } else if (is_mvar(other)) {
        method = compact ? &n__rmatmul_compact_mvar : &n__rmatmul_full_mvar;
    } else {
        return not_implemented();
    }
    return tv::call_method(self, *method, {other});
}

// ---- compact receiver times a numeric matrix ----------------------------------------

namespace {

// The operand of e @ M or M @ e as the compact product reads it: a dense M as it is, a
// sparse one as checked (scipy's products read its index arrays unchecked), a
// one-dimensional sparse array as the row it stands for on the left and the column on
// the right (the reader's copy), whose added axis the product's computed shape drops.
tv::Ref compact_operand(PyObject *M, bool reflected, bool sparse) {
    if (!sparse) return tv::borrow(M);
    if (is_sparse_vector(M)) return vector_matrix(M, reflected);
    return CheckedSparse::of(M).matrix();
}

// The result's start: the compact expression of the constant's product with the operand,
// shaped as computed for a sparse operand (a numpy matrix keeps the row shape of its own
// products).
tv::Ref product_constant(PyObject *self, PyObject *operand, PyObject *shape, bool sparse, bool reflected) {
    tv::Ref constant = tv::getattr(self, n__const);
    tv::Ref product = tv::own(reflected ? PyNumber_MatrixMultiply(operand, constant.get())
                                        : PyNumber_MatrixMultiply(constant.get(), operand));
    tv::Ref b = tv::call(np_asarray.get(), {product});
    if (sparse) b = tv::call_method(b.get(), n_reshape, {shape});
    tv::Ref builder = tv::getattr(mlinexpr_class(), n__from_compact_affine_expr);
    return tv::call_kw(builder.get(), {}, {{n_b, b}});
}

// Whether the Kronecker product makes the part: reflected, for a row receiver (1, n);
// forward, for a column receiver (n, 1).  A compact receiver with parts has one or two
// dimensions, and a 0-d operand is refused by the shape computation.
bool kron_case(PyObject *self, PyObject *sshape, bool reflected) {
    Py_ssize_t ndim = ndim_of(self);
    if (ndim == 1) return false;
    if (ndim != 2) {
        tv::bare_assert(false);
        tv::raise(PyExc_SystemError, "compact matrix product of an expression with more than two dimensions");
    }
    tv::Ref first = tv::own(PySequence_GetItem(sshape, 0));
    return reflected == equals(first.get(), 1L);
}

// The part of the product: `left` @ A, where `left` is the operand (reflected) or its
// transpose, A the receiver's merged part over x: a Kronecker product where the long
// axis of the receiver is the one the operand does not contract (`kron_case`), a dense
// operand compressed first where that is exact, scipy's product otherwise.
tv::Ref product_part(PyObject *left, Extracted &e, bool kron_case, bool dense_real_operand) {
    e.check_structure();
    if (kron_case) {
        tv::Ref csr = tv::str("csr");
        return tv::call_kw(sp_kron.get(), {left, e.A}, {{n_format, csr}});
    }
    if (dense_real_operand && e.finite) {
        // Skipping the operand's zeros is exact only while A holds no inf or NaN (0 * inf
        // is NaN).
        tv::Ref compressed = tv::call(sp_csr_matrix.get(), {left});
        tv::Ref matrix = tv::own(PyNumber_MatrixMultiply(compressed.get(), e.A.get()));
        tv::call_method(matrix.get(), n_sort_indices);
        return matrix;
    }
    tv::Ref prod = tv::own(PyNumber_MatrixMultiply(left, e.A.get()));
    return tv::call_kw(sp_csr_matrix.get(), {prod}, {{n_copy, Py_False}});
}

// e @ M (reflected false) or M @ e (reflected true) for a compact receiver e.
tv::Ref compact_numeric(PyObject *self, PyObject *M, bool reflected) {
    check_numeric_operand(M);
    tv::Ref sshape = shape_of(self);
    tv::Ref mshape = shape_of(M);
    tv::Ref shape = reflected ? matmul_shape(mshape.get(), sshape.get()) : matmul_shape(sshape.get(), mshape.get());
    if (!class_allows_compact(mlinexpr_class().get(), shape.get()) || stacked(self, M)) {
        // The receiver stays compact (its parts merged); the result is the full product.
        tv::Ref full = tv::call_method(self, n__to_full);
        return tv::call_method(
            full.get(), reflected ? n__rmatmul_full_spmatrix_or_ndarray : n__matmul_full_spmatrix_or_ndarray, {M});
    }
    bool sparse = is_sparse(M);
    tv::Ref operand = compact_operand(M, reflected, sparse);
    tv::Ref ret = product_constant(self, operand.get(), shape.get(), sparse, reflected);

    tv::Ref parts = tv::getattr(self, n__matmulparts);
    if (tv::length(parts.get()) == 0) return ret;
    if (reflected ? as_ssize(tv::getattr(ret.get(), n_size).get()) == 0 : contains_zero(shape.get())) return ret;

    Extracted e = extract(self, false);
    bool kron = kron_case(self, sshape.get(), reflected);
    // Forward, the operand's transpose is the left factor: scipy's own csc_matrix (a
    // vector's among them) is read as its transpose where it is, without making it.
    bool few_rows = sparse && !kron;
    if (few_rows && !reflected && Py_TYPE(operand.get()) == reinterpret_cast<PyTypeObject *>(sp_csc_matrix.get())) {
        if (few_rows_part(ret.get(), operand.get(), true, e)) return ret;
        few_rows = false;
    }
    tv::Ref left = reflected ? std::move(operand) : tv::getattr(operand.get(), n_T);
    if (few_rows && few_rows_part(ret.get(), left.get(), false, e)) return ret;
    tv::Ref matrix = product_part(left.get(), e, kron, !sparse && dense_real(M));
    tv::Ref vars = tv::call_method(e.x.get(), n_copy);
    tv::call_method(ret.get(), n__add_matmul_part, {matrix, vars});
    return ret;
}

}  // namespace

tv::Ref mlinexpr_matmul_compact_spmatrix_or_ndarray(PyObject *self, tv::Args &a) {
    return compact_numeric(self, a[0], false);
}
tv::Ref mlinexpr_rmatmul_compact_spmatrix_or_ndarray(PyObject *self, tv::Args &a) {
    return compact_numeric(self, a[0], true);
}

// ---- compact receiver times a matrix variable ---------------------------------------

namespace {

// e @ y (reflected false) or y @ e (reflected true).  The single element of a compact
// quadratic product is the sum over the contracted index of y's variables times the
// receiver's elements, both in row-major order, whichever side y stands on: so both
// products get the same bilinear part (y flattened, A, x) and differ in the linear
// part only.
tv::Ref compact_mvar(PyObject *self, PyObject *y, bool reflected) {
    tv::Ref sshape = shape_of(self);
    tv::Ref yshape = shape_of(y);
    tv::Ref shape = reflected ? matmul_shape(yshape.get(), sshape.get()) : matmul_shape(sshape.get(), yshape.get());
    if (stacked(self, y) || !class_allows_compact(mquadexpr_class().get(), shape.get())) {
        tv::Ref full = tv::call_method(self, n__to_full);
        return tv::call_method(full.get(), reflected ? n__rmatmul_full_mvar : n__matmul_full_mvar, {y});
    }
    Extracted e = extract(self);
    // numpy hands these to the matrix variable's own products.
    tv::Ref linear = tv::own(reflected ? PyNumber_MatrixMultiply(y, e.b.get()) : PyNumber_MatrixMultiply(e.b.get(), y));
    tv::Ref quadparts = tv::own(PyList_New(0));
    if (e.has_part() && !contains_zero(shape.get())) {
        tv::Ref vararr = tv::getattr(y, n__vararr);
        tv::Ref minus_one = tv::integer(-1);
        tv::Ref flat = tv::call_method(vararr.get(), n_reshape, {minus_one});
        tv::Ref first = tv::call(mvar_class(), {flat});
        tv::Ref Q = tv::call_kw(sp_coo_matrix.get(), {e.A}, {{n_copy, Py_True}});
        tv::Ref second = tv::call_method(e.x.get(), n_copy);
        tv::Ref part = tv::tuple({first, Q, second});
        tv::check_status(PyList_Append(quadparts.get(), part.get()));
    }
    return new_quadexpr(quadparts.get(), linear.get());
}

}  // namespace

tv::Ref mlinexpr_matmul_compact_mvar(PyObject *self, tv::Args &a) { return compact_mvar(self, a[0], false); }
tv::Ref mlinexpr_rmatmul_compact_mvar(PyObject *self, tv::Args &a) { return compact_mvar(self, a[0], true); }

// ---- compact receiver times another linear expression -------------------------------

// Unlike the other compact products, the fallback converts the receiver itself.
tv::Ref mlinexpr_matmul_compact_mlinexpr(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::Ref sshape = shape_of(self);
    tv::Ref oshape = shape_of(other);
    tv::Ref shape = matmul_shape(sshape.get(), oshape.get());
    if (!tv::truthy(tv::getattr(other, n__is_compact).get()) || stacked(self, other) ||
        !class_allows_compact(mquadexpr_class().get(), shape.get())) {
        tv::call_method(self, n__convert_to_full);
        return tv::call_method(self, n__matmul_full_mlinexpr, {other});
    }
    return tv::call_method(self, n__matmul_compact_mlinexpr_compact, {other});
}

// (A x + b) @ (C y + d), a single element: x'(A'C)y + (b'C)y + (d'A)x + b'd.  The
// linear part keeps its two parts apart (also when x and y are the same variables), and
// shares the operands' merged variable handles.
tv::Ref mlinexpr_matmul_compact_mlinexpr_compact(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::Ref sshape = shape_of(self);
    tv::Ref oshape = shape_of(other);
    tv::Ref shape = matmul_shape(sshape.get(), oshape.get());
    Extracted left = extract(self);
    Extracted right = extract(other);
    tv::Ref product = tv::own(PyNumber_MatrixMultiply(left.b.get(), right.b.get()));
    tv::Ref constant = tv::call(np_asarray.get(), {product});
    bool elements = !contains_zero(shape.get());

    tv::Ref parts = tv::own(PyList_New(0));
    if (elements && right.has_part()) {
        tv::Ref bC = tv::own(PyNumber_MatrixMultiply(left.b.get(), right.A.get()));
        tv::Ref M = tv::call_kw(sp_csr_matrix.get(), {bC}, {{n_copy, Py_False}});
        tv::Ref part = tv::tuple({M, right.x});
        tv::check_status(PyList_Append(parts.get(), part.get()));
    }
    if (elements && left.has_part()) {
        tv::Ref dT = tv::getattr(right.b.get(), n_T);
        tv::Ref dA = tv::own(PyNumber_MatrixMultiply(dT.get(), left.A.get()));
        tv::Ref M = tv::call_kw(sp_csr_matrix.get(), {dA}, {{n_copy, Py_False}});
        tv::Ref part = tv::tuple({M, left.x});
        tv::check_status(PyList_Append(parts.get(), part.get()));
    }
    tv::Ref linear = tv::call_kw(mlinexpr_class(), {}, {{n_matmulparts, parts}, {n_b, constant}});

    tv::Ref quadparts = tv::own(PyList_New(0));
    if (elements && left.has_part() && right.has_part()) {
        tv::Ref AT = tv::getattr(left.A.get(), n_T);
        tv::Ref ATC = tv::own(PyNumber_MatrixMultiply(AT.get(), right.A.get()));
        tv::Ref Q = tv::call_kw(sp_coo_matrix.get(), {ATC}, {{n_copy, Py_False}});
        tv::Ref part = tv::tuple({left.x, Q, right.x});
        tv::check_status(PyList_Append(quadparts.get(), part.get()));
    }
    return new_quadexpr(quadparts.get(), linear.get());
}

}  // namespace ndexpr
