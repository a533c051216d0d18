// Matrix products of object arrays (see ndproducts.h).
#include "ndproducts.h"

namespace ndexpr {

// ---- matrix products of object arrays -----------------------------------------------

// A plain ndarray (not a subclass) of one or two dimensions, which a kernel may read.
PyArrayObject *kernel_operand(PyObject *o) {
    numpy_api();
    if (!PyArray_CheckExact(o)) return nullptr;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    int nd = PyArray_NDIM(a);
    return nd == 1 || nd == 2 ? a : nullptr;
}

// The C-ordered object array of the product's cells: (m, n) without the axes that a
// one-dimensional operand added (the same layout, so cells are filled in (i, j) order).
tv::Ref product_cells(npy_intp m, npy_intp n, bool drop_rows, bool drop_cols) {
    tv::Ref rows = tv::own(PyLong_FromSsize_t(m));
    tv::Ref cols = tv::own(PyLong_FromSsize_t(n));
    tv::Ref shape = drop_rows && drop_cols ? tv::tuple({})
                    : drop_rows            ? tv::tuple({cols})
                    : drop_cols            ? tv::tuple({rows})
                                           : tv::tuple({rows, cols});
    return new_object_array(shape.get());
}

namespace {

// The product of two object arrays through the core's cell arithmetic, the running sum
// kept in place.  An empty Ref when the operands are outside what the kernel reads.
tv::Ref object_kernel(PyObject *left_obj, PyObject *right_obj) {
    PyArrayObject *pl = kernel_operand(left_obj);
    PyArrayObject *pr = kernel_operand(right_obj);
    if (pl == nullptr || pr == nullptr || PyArray_TYPE(pl) != NPY_OBJECT || PyArray_TYPE(pr) != NPY_OBJECT)
        return tv::Ref();
    bool drop_rows = PyArray_NDIM(pl) == 1, drop_cols = PyArray_NDIM(pr) == 1;
    // Taken out, with their extents, before the first product; the arrays are not read
    // again.
    Snapshot L = Snapshot::matrix(pl, true);
    Snapshot R = Snapshot::matrix(pr, false);
    npy_intp m = L.rows(), n = R.cols(), k = L.cols();
    if (k != R.rows() || k == 0) return tv::Ref();
    tv::Ref out = product_cells(m, n, drop_rows, drop_cols);
    char *cell = static_cast<char *>(PyArray_DATA(arr(out)));
    for (npy_intp i = 0; i < m; ++i) {
        for (npy_intp j = 0; j < n; ++j, cell += sizeof(PyObject *)) {
            tv::Ref acc;
            for (npy_intp t = 0; t < k; ++t) {
                tv::Ref product = tv::own(PyNumber_Multiply(L.at(i, t), R.at(t, j)));
                if (!acc) {
                    acc = std::move(product);
                } else if (Py_REFCNT(acc.get()) == 1) {
                    acc = tv::own(PyNumber_InPlaceAdd(acc.get(), product.get()));
                } else {
                    // A product the core handed out elsewhere too is never changed.
                    acc = tv::own(PyNumber_Add(acc.get(), product.get()));
                }
            }
            slot_put(cell, acc.release());
        }
    }
    return out;
}

}  // namespace

// `np.asarray(left @ right)` for two object arrays.
tv::Ref object_product(PyObject *left, PyObject *right) {
    tv::Ref out = object_kernel(left, right);
    if (out) return out;
    tv::Ref product;
    {
        NumpyOperands ops({left, right}, NumpyOperands::Use::Product);
        product = tv::own(PyNumber_MatrixMultiply(ops[0], ops[1]));
    }
    return plain_array(as_array(product.get()));
}

}  // namespace ndexpr
