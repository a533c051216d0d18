// Matrix products of object arrays: `np.asarray(left @ right)` for two arrays of the
// core's scalar expressions, with a kernel that keeps the running sum of each cell in
// place, and what the product kernels of the classes share.
//
// Element arithmetic runs Python code (an element's own `__mul__`/`__rmul__`, a
// finaliser), which may rebind the slots of an operand or reallocate its buffer: the
// kernel indexes snapshots of its operands, and numpy's own object matmul gets its
// operands as NumpyOperands gives them (ndwalks.h).
#ifndef TEVANOPY_NDPRODUCTS_H
#define TEVANOPY_NDPRODUCTS_H

#include "ndwalks.h"

namespace ndexpr {

// ---- matrix products of object arrays -----------------------------------------------

// A plain ndarray (not a subclass) of one or two dimensions, which a product kernel may
// read directly; nullptr otherwise.
PyArrayObject *kernel_operand(PyObject *o);
// The C-ordered object array of a product's cells: (m, n) without the axes that a
// one-dimensional operand added (the same layout, so cells are filled in (i, j) order).
tv::Ref product_cells(npy_intp m, npy_intp n, bool drop_rows, bool drop_cols);
// `np.asarray(left @ right)` for two object arrays: every cell the core's products of the
// contracted row and column, added in increasing order of the contracted index.  numpy
// forms that sum as `acc = acc + product`, copying the growing term lists at every step
// (quadratic in the contracted length); for plain 1-D/2-D operands the running sum is
// kept in place in the first product (a new object only the kernel holds), which gives
// the same cells in linear time.  Anything else goes through numpy's object matmul.
tv::Ref object_product(PyObject *left, PyObject *right);

}  // namespace ndexpr

#endif
