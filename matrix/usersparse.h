// Sparse matrices that users hand to the matrix classes, validated before scipy's
// compiled routines or our own loops read their index arrays.
//
// scipy's conversions (tocsr, toarray, kron, hstack ...) read the index arrays of a
// CSR, CSC, BSR or COO matrix without bounds checks, and a user (or code that changed
// the arrays of a part) can hand us any structure.  Every index array is read as int32
// or int64 without narrowing; a broken structure raises ValueError, an index outside
// the shape IndexError, before anything reads through it.
#ifndef TEVANOPY_USERSPARSE_H
#define TEVANOPY_USERSPARSE_H

#include "ndarrays.h"

#include <cstdint>

namespace ndexpr {

// scipy.sparse.issparse(o): sparse matrices and sparse arrays alike.
bool is_sparse(PyObject *o);

// The index arrays of a CSR/CSC matrix, as int32 or int64 without narrowing.
struct IndexArray {
    tv::Ref array;
    bool wide = false;
    npy_intp size = 0;
    const void *data = nullptr;
    int64_t at(npy_intp i) const noexcept {
        return wide ? static_cast<const int64_t *>(data)[i] : static_cast<const int32_t *>(data)[i];
    }
};
IndexArray index_array(PyObject *obj, const char *what);

// The compressed arrays of a sparse matrix, validated: `indptr` has `major + 1`
// entries, starts at 0 or more, never decreases and ends within `indices`, which is as
// long as `data`; every index lies in [0, bound).  ValueError for a broken structure,
// IndexError for an index out of range.  The arrays are the matrix's own where they
// need no conversion: no Python code may run between this check and the last read
// (ndwalks.h says how the walks keep that).
struct Compressed {
    IndexArray indptr, indices;
    tv::Ref data_array;  // C-contiguous float64
    const double *data = nullptr;
    npy_intp major = 0;
};
Compressed compressed(PyObject *matrix, npy_intp major, npy_intp bound);

// A sparse matrix in a format whose index arrays scipy's compiled conversions read
// without bounds checks (CSR, CSC, BSR, COO), checked before any of them runs: the
// structure as above (ValueError), every index within the shape (IndexError); int32
// and int64 indices alike.  Other formats and shapes other than two-dimensional are
// left to scipy.
void check_user_sparse(PyObject *M);

// Whether `obj` has a `format` attribute (any, for `name` nullptr) equal to `name`.
bool has_format(PyObject *obj, const char *name);

// check_user_sparse(A) when A is a sparse matrix; anything else passes.
void check_if_sparse(PyObject *A);

// The dense array of a sparse operand (`toarray()`), its structure checked first.
tv::Ref dense_of_sparse(PyObject *sparse);

// A one-dimensional sparse array (scipy 1.14 and newer) in a matrix product is the
// vector it holds, and the products read it through their two-dimensional sparse paths:
// `vector_matrix` gives the 1 x n CSR matrix it stands for on the left of `@`
// (`on_left`) and the n x 1 CSC matrix on the right, and the caller removes that axis
// from the result, as numpy does for a dense vector.  The matrix holds private copies of
// the stored entries, in stored order (duplicates and explicit zeros kept), read from
// the CSR or COO arrays it has checked as check_user_sparse checks them (the copies are
// of what was checked); any other format (DOK) is read through its `tocoo()`.  It costs
// the stored entries, never the length.
bool is_sparse_vector(PyObject *sparse);
tv::Ref vector_matrix(PyObject *vector, bool on_left);

}  // namespace ndexpr

#endif
