// The only values the matrix classes hand to scipy.sparse's routines.
//
// scipy's compiled routines (products, kron, hstack, block_diag, the conversions between
// formats, toarray) read a sparse matrix's index arrays without bounds checks.  A matrix
// that a user made, or a part that an expression stores (code may have set it by hand
// or changed its arrays in place), may hold anything there.  So those routines are
// called here only, and each takes ScipySparse values: a matrix made of arrays that a
// check took (CheckedSparse::matrix, usersparse.h), one the package made of its own
// arrays (UserSparse::fresh_csr and the constructors below), or what one of these
// routines made of such values.  Nothing else makes one: its maker is named only in
// scipynames.h, which names scipy's classes and routines too and is included only by
// the files that make these values (this file's source, usersparse.cpp and
// sparsemaker.cpp).  A path that would hand scipy a user's or a part's own object does
// not compile: it has no ScipySparse to hand.
//
// A value holds the matrix; `get()` lends it to code that stores it in a result (a part
// of a new expression) or hands it to the package's own members.  Dense operands
// (numpy arrays, which scipy reads through numpy) are PyObject pointers; a function
// that takes one refuses anything but a numpy array (SystemError: a caller's fault).
#ifndef TEVANOPY_SCIPYSPARSE_H
#define TEVANOPY_SCIPYSPARSE_H

#include "sparsemaker.h"

#include <vector>

namespace ndexpr {

class ScipySparse {
public:
    ScipySparse(ScipySparse &&) noexcept = default;
    ScipySparse &operator=(ScipySparse &&) = default;
    ScipySparse(const ScipySparse &) = delete;
    ScipySparse &operator=(const ScipySparse &) = delete;

    PyObject *get() const noexcept { return m_.get(); }
    // A new reference, to store the matrix in a result or return it.
    tv::Ref ref() const noexcept { return m_.dup(); }
    // Another holder of the same matrix.
    ScipySparse share() const noexcept { return ScipySparse(m_.dup()); }

private:
    explicit ScipySparse(tv::Ref m) noexcept : m_(std::move(m)) {}
    friend class ScipySparseMaker;
    tv::Ref m_;
};

// ---- scipy's routines over such values ------------------------------------------------

// left @ right, both sparse: scipy's sparse product.
ScipySparse matmul(const ScipySparse &left, const ScipySparse &right);
// left @ right with a dense operand on one side: scipy's result (a dense array, or a
// numpy matrix for one).
tv::Ref matmul(PyObject *dense_left, const ScipySparse &right);
tv::Ref matmul(const ScipySparse &left, PyObject *dense_right);
// scipy's kron(left, right), with `format` (nullptr: scipy's default).
ScipySparse kron(PyObject *dense_left, const ScipySparse &right, const char *format);
ScipySparse kron(const ScipySparse &left, const ScipySparse &right, const char *format);
// scipy's hstack and block_diag of the blocks, with `format`.
ScipySparse hstack(const std::vector<ScipySparse> &blocks, const char *format);
ScipySparse block_diag(const std::vector<ScipySparse> &blocks, const char *format);
// scipy's class for `to` (csr, csc or coo; its sparse matrix) called on m, with
// dtype=float64 where `float64`, and `copy`: `csr_matrix(m, dtype=float64, copy=False)`.
ScipySparse converted(const ScipySparse &m, SparseFormat to, bool float64, bool copy);
// m.T, m.copy(), m.toarray(), m.sorted_indices(); m.sort_indices() in place.
ScipySparse transposed(const ScipySparse &m);
ScipySparse copied(const ScipySparse &m);
tv::Ref toarray(const ScipySparse &m);
ScipySparse sorted_indices(const ScipySparse &m);
void sort_indices(const ScipySparse &m);

// ---- the package's own matrices -------------------------------------------------------

// csr_matrix(dense) of a numpy array (`float64`: with dtype=float64).
ScipySparse csr_of_dense(PyObject *dense, bool float64 = false);
// csr_matrix((data, indices, indptr), shape=(rows, cols)) of arrays the caller made.
ScipySparse csr_of_arrays(PyObject *data, PyObject *indices, PyObject *indptr, PyObject *rows, PyObject *cols);
// scipy's eye(n), in CSR (`csr`) or its default format.
ScipySparse identity(PyObject *n, bool csr);
// An empty float64 CSR matrix of `rows` x `cols`.
ScipySparse empty_csr(PyObject *rows, PyObject *cols);
// spdiags(d, 0, n, n, format="csr") of a numpy array d.
ScipySparse diagonal_csr(PyObject *d, PyObject *n);
// The 1 x 1 float64 COO matrix [[1.0]].
ScipySparse unit_coo();

// Whether o is an instance of scipy's sparse matrix (not array) class of `format` (csr,
// csc or coo), or (`exact`) of that class itself.
bool is_scipy_matrix(PyObject *o, SparseFormat format, bool exact = false);

}  // namespace ndexpr

#endif
