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
// keeps their order.  Every product made here depends on the positions only through
// their order (the nonlinear kernels group entries by position, duplicates in stored
// order; scipy's row product visits the stored entries in order and lists the result's
// columns as it meets them), so it gives over the renumbered operands the terms, in the
// order, that it gives over the originals: duplicates, explicit zeros and cancellations
// included.  The nonlinear cells are made here as the kernel makes them
// (grouped_product), so that neither the renumbered matrix nor the kernel's own reading
// of it is paid for; the callers do so only while the kernel is the utility module's
// own, and hand a replacement the operands as they are.
//
// Only what the product reads is checked (the index pointer entries of the rows named,
// and their indices): a damaged receiver part is refused wherever a product reads it,
// with the texts of the full check.  The sparse operand itself is checked whole
// (compressed(), usersparse.h), as it costs its entries anyway.
#ifndef TEVANOPY_SPARSEROWS_H
#define TEVANOPY_SPARSEROWS_H

#include "usersparse.h"

#include <utility>
#include <vector>

namespace ndexpr {

// A CSR (`csr`) or CSC sparse matrix of `major` rows (columns) over `bound` positions,
// checked whole, whose values are real numbers that float64 holds exactly, when it
// stores fewer entries than a quarter of `bound`: the case where reading it first pays.
// False (nothing read but its format and dtype) for any other operand.
bool few_entries(PyObject *matrix, bool csr, npy_intp major, npy_intp bound, Compressed &out);

// The stored entries of a checked matrix, read out of its arrays at once (no Python
// code runs between its check and here): the distinct positions they name (`named`,
// ascending), and the entries of each major p (a row of CSR, a column of CSC) at
// [start[p], start[p + 1]) as (rank of the position in `named`, value), in increasing
// position, equal positions in stored order: the order the kernels give each cell.
struct NamedEntries {
    std::vector<int64_t> named;
    std::vector<size_t> start;
    std::vector<std::pair<npy_intp, double>> entries;
};
NamedEntries named_entries(const Compressed &c);

// The cells that the utility module's `_sparse_left_matmul_kernel` (`left`: sparse @
// trees, `e` of a CSR matrix) or `_sparse_right_matmul_kernel` (trees @ sparse, `e` of
// a CSC matrix) makes, made here, with the kernel's shape: `trees` (an object array of
// one or two axes, read as the kernel reads it) holds the elements at `e.named` only,
// along the contracted axis.  Each cell is f_sum([f_multiply(coefficient, tree)
// (left) or f_multiply(tree, coefficient) for its entries]), coefficients as floats,
// the cells in the kernel's order; the trees are taken out before either runs.
tv::Ref grouped_product(const NamedEntries &e, PyObject *trees, bool left, PyObject *f_multiply, PyObject *f_sum);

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
