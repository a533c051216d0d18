// Products of a sparse operand with few stored entries and a long operand, at the cost
// of those entries and of the result, whatever the long operand's length.
//
// The general routes cost the long operand: scipy's product of a 1 x n row with an
// n x m part allocates and clears work arrays of m entries (after the part's whole
// structure has been checked), and the nonlinear kernels turn every element of the other
// operand into a tree and a list before they look at the row.  A row of ten entries of
// a matrix of 10^6 columns then costs 10^6.  Here the sparse operand is read first, and
// only what its stored entries name is taken from the other operand.
//
// What is taken is renumbered by rank among the distinct positions named, a map that
// keeps their order.  Every product used here depends on the positions only through
// their order (the kernels group entries by position, duplicates in stored order;
// scipy's row product visits the stored entries in order and lists the result's columns
// as it meets them), so it gives over the renumbered operands the terms, in the order,
// that it gives over the originals: duplicates, explicit zeros and cancellations
// included.
//
// Only what the product reads is checked (the index pointer entries of the rows named,
// and their indices): a damaged receiver part is refused wherever a product reads it,
// with the texts of the full check.  The sparse operand itself is checked whole
// (compressed(), usersparse.h), as it costs its entries anyway.
#ifndef TEVANOPY_SPARSEROWS_H
#define TEVANOPY_SPARSEROWS_H

#include "usersparse.h"

#include <vector>

namespace ndexpr {

// A CSR (`csr`) or CSC sparse matrix of `major` rows (columns) over `bound` positions,
// checked whole, whose values are real numbers that float64 holds exactly, when it
// stores fewer entries than a quarter of `bound`: the case where reading it first pays.
// False (nothing read but its format and dtype) for any other operand.
bool few_entries(PyObject *matrix, bool csr, npy_intp major, npy_intp bound, Compressed &out);

// The distinct minor indices that the stored entries of a checked matrix name, ascending.
std::vector<int64_t> named_positions(const Compressed &c);

// The matrix `matrix` (checked as `c`, of `major` rows for CSR or columns for CSC) over
// the positions `named` only: its index array renumbered by rank in `named`, its value
// array and index pointer the same objects.
tv::Ref renumbered(PyObject *matrix, const Compressed &c, bool csr, const std::vector<int64_t> &named);

// `take` along `axis` of a numpy array: the elements at `positions`.
tv::Ref take_positions(PyObject *array, const std::vector<int64_t> &positions, int axis);

// left @ A for a checked CSR `left` whose indices name rows of the CSR part `A` of
// `rows` x `cols` (float64 values): scipy's row product, as a CSR matrix over the
// columns the rows named reach (`columns`, ascending), without the part's other rows.
struct RowProduct {
    tv::Ref matrix;
    std::vector<int64_t> columns;
};
RowProduct row_product(const Compressed &left, PyObject *A, npy_intp rows, npy_intp cols);

}  // namespace ndexpr

#endif
