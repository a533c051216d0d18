// scipy sparse matrices made as scipy's own constructor makes them, without calling it.
//
// The constructor of a CSR, CSC, BSR or COO matrix checks and canonicalises what it is
// given (check_format, get_index_dtype, the pruning of its arrays) before it stores
// them: several microseconds, which a product of a few entries pays several times over
// where the arrays are known to be what the constructor would keep as they are.  For
// such arrays this file makes the matrix as unpickling makes one: a bare instance of
// scipy's class (object.__new__) given the state, exactly what the constructor would
// have stored.
//
// What it depends on in scipy, and how each dependency is kept honest:
// - A matrix's whole state is its instance dictionary: the shape, the values and the
//   index arrays (or a tuple of the coordinate arrays) and constants such as `maxprint`
//   and `has_canonical_format`, and reading an attribute of that name reads the entry
//   (no class attribute of the name).  This is not read from scipy's source but learnt,
//   once per class, from two probe matrices that the constructor itself makes of arrays
//   it keeps: a canonical one (sorted indices, no duplicates) and one with unsorted
//   indices, a duplicate and an empty row.  Which entry holds which array and which
//   entries are constants is what the two agree on; an entry that tells them apart (a
//   flag the constructor computed from the data, whether the indices are sorted or the
//   duplicates summed) would be wrong for some matrices, so where the two differ at all
//   the class is not learnt.  Flags that scipy computes later, when they are first read
//   (has_sorted_indices, has_canonical_format of a CSR matrix), are computed then from
//   the data, as for a matrix the constructor made.  A class whose probes show anything
//   else (a __new__ of its own, an entry of another kind, an array the constructor
//   copied, a class attribute that would take a store) is not learnt either, and its
//   matrices are made by the constructor.
// - The constructor keeps int32 index arrays, an index pointer from 0 to the values
//   held, values of the dtypes kept_values() names in native byte order, and a
//   two-dimensional shape within int32: the callers make a matrix here only of such
//   arrays (UserSparse::matrix and float64_csr check them; the others make them so).
// - `csr_matrix(A, dtype=float64, copy=False)` of a float64 csr_matrix holds A's own
//   arrays (learnt likewise, from the same two probes, float64_csr).
// - The state is installed as unpickling installs it: on 3.9 and 3.10, where every
//   instance's attributes live in a dictionary, as a whole dictionary of its own given
//   in one step through the class's `__dict__` (what `m.__dict__ = d` does); from 3.11,
//   where a new instance keeps its attributes inline until a dictionary is asked for, by
//   one store per entry in the learnt order (one step would cost more: installing a
//   dictionary drops the inline values first).  Attribute reads then read it as fast as
//   a constructor's matrix, and `vars()` and pickling give the same.
// Any scipy release that changes these is followed: the probes learn the new layout or
// refuse it, and a refused layout costs the constructor's time, never a wrong matrix.
#ifndef TEVANOPY_SPARSEMAKER_H
#define TEVANOPY_SPARSEMAKER_H

#include "ndarrays.h"

#include <optional>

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

// Whether made_as_constructed makes matrices of this class (learning its layout first):
// for a caller that must know before it changes anything.
bool made_as_ready(SparseFormat format, bool array);

// The arrays and the shape of `matrix`, an instance of scipy's class for `format` and
// `array` exactly (none for any other object) whose layout is learnt, as its attributes
// hold them: read from its instance dictionary where the layout keeps them, which is
// what reading `data`, `indices`, `indptr` (`row`, `col`) and `shape` gives, without the
// Python code of scipy's `shape` property.  None where an entry is missing (or where the
// class keeps its coordinates in a tuple).  Nothing is checked: the arrays are whatever
// the matrix holds now.
struct HeldArrays {
    tv::Ref data, indptr, indices, row, col, shape;
};
std::optional<HeldArrays> arrays_held(PyObject *matrix, SparseFormat format, bool array);

// Whether a is an ndarray (exactly), one-dimensional, C-contiguous, of `type` in native
// byte order: an array as scipy's constructors leave them.
bool plain_vector(PyObject *a, int type);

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
