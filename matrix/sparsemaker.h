// scipy sparse matrices made as scipy's own constructor makes them, without calling it.
//
// The constructor of a CSR, CSC, BSR or COO matrix checks and canonicalises what it is
// given (check_format, get_index_dtype, the pruning of its arrays) before it stores
// them: several microseconds, which a product of a few entries pays several times over
// where the arrays are known to be what the constructor would keep as they are.  For
// such arrays this file makes the matrix as unpickling makes one: a bare instance of
// scipy's class (object.__new__) whose instance dictionary holds exactly what the
// constructor would have stored.
//
// What it depends on in scipy, and how each dependency is kept honest:
// - A matrix's whole state is its instance dictionary: the shape, the values and the
//   index arrays (or a tuple of the coordinate arrays) and constants such as `maxprint`
//   and `has_canonical_format`.  This is not read from scipy's source but learnt, once per
//   class, from a probe matrix that the constructor itself makes of arrays it keeps:
//   which entry holds which array and which entries are constants.  A class whose probe
//   shows anything else (a __new__ of its own, an entry of another kind, an array the
//   constructor copied, a class attribute that would take a store) is not learnt, and
//   its matrices are made by the constructor.
// - The constructor keeps int32 index arrays, an index pointer from 0 to the values
//   held, values of the dtypes kept_values() names in native byte order, and a
//   two-dimensional shape within int32: the callers make a matrix here only of such
//   arrays (UserSparse::matrix and float64_csr check them; the others make them so).
// - `csr_matrix(A, dtype=float64, copy=False)` of a float64 csr_matrix holds A's own
//   arrays (learnt likewise, float64_csr).
// Any scipy release that changes these is followed: the probes learn the new layout or
// refuse it, and a refused layout costs the constructor's time, never a wrong matrix.
#ifndef TEVANOPY_SPARSEMAKER_H
#define TEVANOPY_SPARSEMAKER_H

#include "ndarrays.h"

namespace ndexpr {

// The formats whose index arrays a check reads (scipy's `format`).
enum class SparseFormat { csr, csc, bsr, coo, other };

// scipy's class for `format` (csr, csc, bsr; any other gives coo): its sparse array
// (`array`) or its sparse matrix.
PyObject *scipy_class(SparseFormat format, bool array);

// Whether the constructor keeps values of this array's dtype as they are (native byte
// order, booleans, integers, floats and complex numbers).
bool kept_values(PyArrayObject *a);

// The arrays of a matrix by the role they play in its state: `data`, `indptr` and
// `indices` of a compressed format, `data`, `row` and `col` of COO (the others null).
struct MatrixArrays {
    PyObject *data, *indptr, *indices, *row, *col;
};

// A matrix of scipy's class for `format` and `array` holding `arrays` themselves (none
// copied: a later move of one is seen by every reader of the matrix), of `shape` (a
// tuple of two ints), laid out as the constructor lays out one it made of such arrays.
// The caller vouches for them as the constructor would keep them (above).  None where
// the class's layout is not learnt: the caller then calls the constructor.
tv::Ref made_as_constructed(SparseFormat format, bool array, const MatrixArrays &arrays, PyObject *shape);

// scipy's `csr_matrix(A, dtype=float64, copy=False)` of A, a csr_matrix (exactly) of
// float64 values whose arrays are as scipy makes them (plain one-dimensional arrays,
// int32 indices, an index pointer of a row more than the shape's, from 0 to the values
// held): a new csr_matrix over A's own arrays, made as the constructor lays it out (as
// UserSparse::matrix makes one), which would cost a small product's part several times
// what the rest of its steps do.  The constructor's matrix holds views of the whole of
// two of the arrays where this holds the arrays: no more.  None for any other A, which
// the caller hands the constructor.
tv::Ref float64_csr(PyObject *A);

}  // namespace ndexpr

#endif
