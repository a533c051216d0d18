// Matrix products of object arrays: `np.asarray(left @ right)` for two arrays of the
// core's scalar expressions, with a kernel that keeps the running sum of each cell in
// place, and what the product kernels of the classes share.
//
// Element arithmetic runs Python code (an element's own `__mul__`/`__rmul__`, a
// finaliser), which may rebind the slots of an operand or reallocate its buffer (resize
// with refcheck=False).  So no kernel reads a caller's object array through its memory
// across such code: the elements are taken out first into a HeldMatrix, which the
// kernels index; raw views (View2) read only the kernels' private numeric copies and
// their fresh results; and an operand handed on to numpy's own object arithmetic, which
// reads its operands in place, is handed on as a private copy.
#ifndef TEVANOPY_NDPRODUCTS_H
#define TEVANOPY_NDPRODUCTS_H

#include "ndarrays.h"

namespace ndexpr {

// ---- what the kernels read ------------------------------------------------------------

// The elements of a 1-D or 2-D object array as a matrix of held references (a 1-D array
// is one row, as_row, or one column), taken out in one pass that runs no Python code.
class HeldMatrix {
public:
    HeldMatrix() = default;  // no elements
    // `a` must be an object array of one or two dimensions.
    HeldMatrix(PyArrayObject *a, bool as_row);
    npy_intp rows() const noexcept { return rows_; }
    npy_intp cols() const noexcept { return cols_; }
    // Element [i, j], borrowed from the matrix (a NULL slot reads as None).
    PyObject *at(npy_intp i, npy_intp j) const noexcept { return items_[static_cast<size_t>(i * cols_ + j)].get(); }

private:
    npy_intp rows_ = 0, cols_ = 0;
    tv::Refs items_;
};

// A new C-ordered float64 array of the numbers of `a` (numpy's forced cast), a plain
// ndarray that only the caller holds.
tv::Ref private_doubles(PyObject *a);
// An operand for numpy's object arithmetic: an object array as a copy of its own (the
// same type, layout and elements); anything else as it is (numpy's matmul casts other
// dtypes into a new object array before any element code runs).
tv::Ref private_operand(PyObject *o);
// An operand for numpy's elementwise object arithmetic (`+`, `*`), which casts a numeric
// operand into objects one buffer at a time, between element code: any array as a copy
// of its own, of the same type, layout and writeability, and an axis it repeats (a zero
// stride) still repeated, so that numpy visits the elements in the same order and lays
// the result out as it would over the operand itself; anything else as it is.
tv::Ref private_elementwise(PyObject *o);
// An array that a walk reads through its memory while it allocates (and runs no other
// Python code).  Before 3.12 an allocation may run the collector, and with it any
// finaliser, which may reallocate the array: the walk then reads a private copy
// (private_elementwise, which holds the elements, and which numpy's iterators take as
// they take the array).  From 3.12 the interpreter only schedules the collector, which
// runs once control is back in the interpreter: the walk reads the array itself.
tv::Ref allocating_walk_operand(PyObject *array);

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
// the same cells in linear time.  Anything else goes through numpy's object matmul, on
// private copies of the operands.
tv::Ref object_product(PyObject *left, PyObject *right);

}  // namespace ndexpr

#endif
