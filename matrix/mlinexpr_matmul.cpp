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
// What a product reads is taken before scipy is handed any of it: the operand (its
// shape, and a sparse operand's arrays, read once), then the receiver's merged part
// (CheckedSparse, TakenPart); only then are they checked (index arrays within bounds,
// index pointer monotone; int32 and int64 indices alike) and handed to scipy, as the
// matrices of what was taken.  A take runs Python code, which may change the arrays of
// what was taken before it: checked earlier, they would be read unchecked.  So a part or
// operand whose structure was damaged, before or during the takes, raises instead of
// being read out of bounds.
#include "mlinexpr.h"
#include "sparserows.h"

#include <cmath>
#include <optional>
#include <type_traits>
#include <utility>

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

// The merged part of a compact expression: (A, x, b) from `_extract_Axb()`, A taken
// (TakenPart: checked where it is used) when there is one.
struct Extracted {
    tv::Ref A, x, b;
    std::optional<TakenPart> part;
    bool has_part() const { return part.has_value(); }
};

Extracted extract(PyObject *expr) {
    tv::Ref triple = tv::call_method(expr, n__extract_Axb);
    tv::Ref seq = tv::own(PySequence_Tuple(triple.get()));
    if (PyTuple_GET_SIZE(seq.get()) != 3)
        tv::raise_format(PyExc_ValueError, "_extract_Axb() returned %zd values, expected 3",
                         PyTuple_GET_SIZE(seq.get()));
    Extracted e;
    e.A = tv::borrow(PyTuple_GET_ITEM(seq.get(), 0));
    e.x = tv::borrow(PyTuple_GET_ITEM(seq.get(), 1));
    e.b = plain_dense(PyTuple_GET_ITEM(seq.get(), 2));
    if (e.A.get() != Py_None) {
        npy_intp rows = as_ssize(tv::getattr(e.b.get(), n_size).get());
        e.part = take_part(e.A.get(), e.x.get(), rows);
    }
    return e;
}

// The operand of a row product (sparserows.h): the arrays of a sparse operand of few
// rows, as a CSR matrix of `major` rows, where they are a float64 CSR matrix
// (`reflected`: M @ e) or a float64 CSC matrix read as its transpose (e @ M).
struct FewRows {
    std::optional<UserSparse> held;
    npy_intp major = 0;
};

FewRows few_rows_operand(const CheckedSparse &M, bool reflected) {
    FewRows f;
    if (M.shape().size() != 2 || M.array()) return f;
    f.held = M.float64_compressed(reflected);
    f.major = M.shape()[reflected ? 0 : 1];
    return f;
}

// left @ A for a sparse `left` (CSR, few stored entries) that names few rows of the
// part, a float64 CSR matrix: those rows only (sparserows.h), the part's matrix and the
// variables the result holds.  None when `left` is not such an operand (one whose
// index pointer does not start at 0 among them).  Both were taken before: here they are
// viewed, the row whole, the part only where the row names it (so that a product of a
// few rows costs those rows, not the part).
std::optional<RowProduct> few_rows_product(const FewRows &left, const TakenPart &part) {
    // Many rows (a whole matrix times the receiver) meet most of the part anyway, where
    // scipy's product is the faster.
    if (!left.held || left.major > 8 || !few_entries(*left.held, left.major, part.rows)) return std::nullopt;
    std::optional<UserSparse> arrays = part.A.float64_compressed(true);
    if (!arrays) return std::nullopt;
    return row_product(*left.held, left.major, *arrays, part.rows, part.cols);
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

// The operand of e @ M or M @ e as the compact product reads it: a dense M as it is; a
// sparse one as taken (CheckedSparse), its shape read once.
struct NumericOperand {
    std::optional<CheckedSparse> sparse;
    tv::Ref shape;
    // A one-dimensional sparse array: the row it stands for on the left and the column
    // on the right, whose added axis the product's computed shape drops.
    bool vector() const { return sparse && sparse->format() != SparseFormat::other && sparse->shape().size() == 1; }
};

NumericOperand numeric_operand(PyObject *M) {
    NumericOperand op{std::nullopt, tv::Ref()};
    if (is_sparse(M)) {
        op.sparse = CheckedSparse::of(M);
        op.shape = op.sparse->shape_tuple();
    } else {
        op.shape = shape_of(M);
    }
    return op;
}

// Whether the Kronecker product makes the part: reflected, for a row receiver (1, n);
// forward, for a column receiver (n, 1).  A compact receiver with parts has one or two
// dimensions, and a 0-d operand is refused by the shape computation.
bool kron_case(PyObject *sshape, bool reflected) {
    Py_ssize_t ndim = tv::length(sshape);
    if (ndim == 1) return false;
    if (ndim != 2) {
        tv::bare_assert(false);
        tv::raise(PyExc_SystemError, "compact matrix product of an expression with more than two dimensions");
    }
    tv::Ref first = tv::own(PySequence_GetItem(sshape, 0));
    return reflected == equals(first.get(), 1L);
}

// The part of the product: `left` @ A, where `left` is the operand (reflected) or its
// transpose, A the receiver's merged part: a Kronecker product where the long axis of
// the receiver is the one the operand does not contract (`kron_case`), a dense operand
// compressed first where that is exact, scipy's product otherwise.
template <class Left> ScipySparse product_part(const Left &left, const ScipySparse &A, bool kron_case, bool compress) {
    if (kron_case) return kron(left, A, "csr");
    if constexpr (std::is_same_v<Left, ScipySparse>) {
        return converted(matmul(left, A), SparseFormat::csr, false, false);
    } else {
        if (compress) {
            ScipySparse matrix = matmul(csr_of_dense(left), A);
            sort_indices(matrix);
            return matrix;
        }
        tv::Ref prod = matmul(left, A);
        return csr_of_dense(prod.get());
    }
}

// e @ M (reflected false) or M @ e (reflected true) for a compact receiver e.
tv::Ref compact_numeric(PyObject *self, PyObject *given, bool reflected) {
    check_numeric_operand(given);
    tv::Ref taken = plain_dense(given);
    PyObject *M = taken.get();
    NumericOperand op = numeric_operand(M);
    tv::Ref sshape = shape_of(self);
    tv::Ref shape = reflected ? matmul_shape(op.shape.get(), sshape.get()) : matmul_shape(sshape.get(), op.shape.get());
    if (!class_allows_compact(mlinexpr_class().get(), shape.get()) || tv::length(sshape.get()) > 2 ||
        tv::length(op.shape.get()) > 2) {
        // Operands stacked by numpy's rules, or a result the compact form cannot hold:
        // the receiver stays compact (its parts merged); the result is the full product,
        // of the matrix as taken.
        tv::Ref full = tv::call_method(self, n__to_full);
        tv::Ref operand = op.sparse ? op.sparse->matrix().ref() : tv::borrow(M);
        return tv::call_method(full.get(),
                               reflected ? n__rmatmul_full_spmatrix_or_ndarray : n__matmul_full_spmatrix_or_ndarray,
                               {operand});
    }
    tv::Ref constant = tv::getattr(self, n__const);
    tv::Ref parts = tv::getattr(self, n__matmulparts);
    // The result has a part where the receiver has one and the result has elements.
    std::optional<Extracted> e;
    if (tv::length(parts.get()) > 0 && !contains_zero(shape.get())) e = extract(self);

    // Everything is taken.  Each matrix is checked (and made) right before scipy reads
    // it, and scipy's products are all made before the result is built, whose builder
    // and members may be a subclass's Python code.
    const bool sparse = op.sparse.has_value(), kron = e && e->has_part() && kron_case(sshape.get(), reflected);
    std::optional<ScipySparse> operand;
    if (sparse) operand = op.vector() ? op.sparse->vector(reflected, false) : op.sparse->matrix();
    tv::Ref product = sparse ? (reflected ? matmul(*operand, constant.get()) : matmul(constant.get(), *operand))
                             : tv::own(reflected ? PyNumber_MatrixMultiply(M, constant.get())
                                                 : PyNumber_MatrixMultiply(constant.get(), M));
    // The part: a row of few entries names few rows of the receiver's part, the product
    // of those (a vector's matrix is the package's copy: a row, or a column read as its
    // transpose, of one major either way); otherwise scipy's, of the part as checked.
    std::optional<RowProduct> rows;
    std::optional<ScipySparse> matrix;
    if (e && e->has_part() && sparse && !kron) {
        FewRows few = op.vector() ? FewRows{UserSparse::plain_compressed(operand->get()), 1}
                                  : few_rows_operand(*op.sparse, reflected);
        rows = few_rows_product(few, *e->part);
    }
    if (rows) {
        matrix = rows->matrix();
    } else if (e && e->has_part()) {
        // The operand's side of the product is made before the part is checked: making
        // it may run code (a DIA, LIL or DOK matrix's own transpose).
        std::optional<ScipySparse> turned;
        if (sparse && !reflected) turned = transposed(*operand);
        tv::Ref dense_left = sparse ? tv::Ref() : reflected ? tv::borrow(M) : tv::getattr(M, n_T);
        ScipySparse A = e->part->A.csr();
        matrix = sparse ? product_part(reflected ? *operand : *turned, A, kron, false)
                        : product_part(dense_left.get(), A, kron, dense_real(M) && finite_values(A));
    }
    tv::Ref b = tv::call(np_asarray.get(), {product});
    // Shaped as computed for a sparse operand (a numpy matrix keeps the row shape of its
    // own products).
    if (sparse) b = tv::call_method(b.get(), n_reshape, {shape});
    tv::Ref builder = tv::getattr(mlinexpr_class(), n__from_compact_affine_expr);
    tv::Ref ret = tv::call_kw(builder.get(), {}, {{n_b, b}});
    if (rows) {
        tv::Ref taken = take_positions(e->part->vararr.get(), rows->columns, 0);
        tv::Ref vars = tv::call(mvar_class(), {taken});
        tv::call_member<mlinexpr_add_matmul_part>(ret.get(), n__add_matmul_part, {matrix->get(), vars});
    } else if (matrix) {
        tv::Ref vars = tv::call_method(e->x.get(), n_copy);
        tv::call_method(ret.get(), n__add_matmul_part, {matrix->get(), vars});
    }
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
    if (tv::length(sshape.get()) > 2 || tv::length(yshape.get()) > 2 ||
        !class_allows_compact(mquadexpr_class().get(), shape.get())) {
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
        ScipySparse Q = converted(e.part->A.csr(), SparseFormat::coo, false, true);
        tv::Ref second = tv::call_method(e.x.get(), n_copy);
        tv::Ref part = tv::tuple({first, Q.get(), second});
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
    // Both parts are taken before either is checked and handed to scipy.
    Extracted left = extract(self);
    Extracted right = extract(other);
    tv::Ref product = tv::own(PyNumber_MatrixMultiply(left.b.get(), right.b.get()));
    tv::Ref constant = tv::call(np_asarray.get(), {product});
    bool elements = !contains_zero(shape.get());

    // scipy's products first, then the expressions that hold them; each part checked
    // once, as float64 CSR.
    tv::Ref dT = elements && left.has_part() ? tv::getattr(right.b.get(), n_T) : tv::Ref();
    std::optional<ScipySparse> A, C, bC, dA, Q;
    if (elements && right.has_part()) {
        C = right.part->A.csr();
        bC = csr_of_dense(matmul(left.b.get(), *C).get());
    }
    if (elements && left.has_part()) {
        A = left.part->A.csr();
        dA = csr_of_dense(matmul(dT.get(), *A).get());
        if (C) Q = converted(matmul(transposed(*A), *C), SparseFormat::coo, false, false);
    }
    tv::Ref parts = tv::own(PyList_New(0));
    for (auto [M, x] : {std::pair{&bC, &right.x}, std::pair{&dA, &left.x}}) {
        if (!*M) continue;
        tv::Ref part = tv::tuple({(*M)->get(), *x});
        tv::check_status(PyList_Append(parts.get(), part.get()));
    }
    tv::Ref linear = tv::call_kw(mlinexpr_class(), {}, {{n_matmulparts, parts}, {n_b, constant}});

    tv::Ref quadparts = tv::own(PyList_New(0));
    if (Q) {
        tv::Ref part = tv::tuple({left.x, Q->get(), right.x});
        tv::check_status(PyList_Append(quadparts.get(), part.get()));
    }
    return new_quadexpr(quadparts.get(), linear.get());
}

}  // namespace ndexpr
