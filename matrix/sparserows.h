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
// of it is paid for; the callers do so only while the kernel and every function of its
// module that it calls are the module's own (tv/owned.h), and hand a replacement the
// operands as the kernel gets them.
//
// Both routes give one answer, errors included.  The sparse operand is taken once
// (CheckedSparse, or the reader of a one-dimensional array) and each route checks what
// it reads of it: this one in its view of the whole operand, the general route the
// matrix as taken, right before scipy or the kernel reads it.
// Every operand is taken before any is viewed (usersparse.h): a take of the receiver's
// part runs Python code that may move the row's arrays.  Of the part, only what the
// product reads is checked (the index pointer entries of the rows named, and their
// indices): a damaged receiver part is refused wherever a product reads it, with the
// texts of the full check.
#ifndef TEVANOPY_SPARSEROWS_H
#define TEVANOPY_SPARSEROWS_H

#include "usersparse.h"

#include <optional>
#include <utility>
#include <vector>

namespace ndexpr {

// The arrays of a CSR (`csr`) or CSC operand, taken at once when it is one and holds
// them as scipy makes them (UserSparse::plain_compressed); none for any other operand,
// which the general routes read.
std::optional<UserSparse> take_compressed(PyObject *matrix, bool csr);

// Whether the operand taken stores, in `major` rows (columns) whose index pointer starts
// at 0, fewer entries than a quarter of `bound`: the case where reading it first pays.
// Only the ends of its index pointer are read: an operand of many entries costs no more
// than its take, which copies nothing of what scipy makes but values not in float64.
bool few_entries(const UserSparse &held, npy_intp major, npy_intp bound);

// The stored entries of an operand taken, copied out of a view that checks it whole
// (indices within `bound`): the distinct positions they name (`named`, ascending), and
// the entries of each major p (a row of CSR, a column of CSC) at [start[p], start[p + 1])
// as (rank of the position in `named`, value), in increasing position, equal positions
// in stored order: the order the kernels give each cell.  None where the view finds the
// operand broken (or its index pointer not starting at 0), which is the kernel's to
// refuse with its own error.
struct NamedEntries {
    std::vector<int64_t> named;
    std::vector<size_t> start;
    std::vector<std::pair<npy_intp, double>> entries;
};
std::optional<NamedEntries> named_entries(const UserSparse &held, npy_intp major, npy_intp bound);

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

// left @ A for a CSR `left` of `major` rows taken (few_entries said so) whose indices
// name rows of the CSR part `A` of `rows` x `cols`, taken after it (float64 values):
// scipy's row product, as a CSR matrix over the columns the rows named reach (`columns`,
// ascending), without the part's other rows.  Both are viewed here, after both takes:
// `left` checked whole (ValueError, IndexError), the part only where the entries name
// it, entry by entry.  The views are gone when it returns; `matrix()` then makes the
// matrix (Python code).
struct RowProduct {
    std::vector<int64_t> columns;
    std::vector<int64_t> pointer;  // the result's index pointer, `major` + 1 entries
    std::vector<int32_t> ranks;    // each stored value's column, as its rank in `columns`
    std::vector<double> values;
    ScipySparse matrix() const;
};
RowProduct row_product(const UserSparse &left, npy_intp major, const UserSparse &A, npy_intp rows, npy_intp cols);

}  // namespace ndexpr

#endif
