// Matrix products of object arrays (see ndproducts.h).
#include "ndproducts.h"

#include <vector>

namespace ndexpr {

// ---- what the kernels read ------------------------------------------------------------

// Nothing between the first read and the last runs Python code: taking a reference and
// storing it into reserved room allocate nothing from the interpreter.
HeldMatrix::HeldMatrix(PyArrayObject *a, bool as_row) {
    View2 v = view2(a, as_row);
    rows_ = v.d0;
    cols_ = v.d1;
    items_.reserve(static_cast<size_t>(rows_) * static_cast<size_t>(cols_));
    for (npy_intp i = 0; i < rows_; ++i)
        for (npy_intp j = 0; j < cols_; ++j) items_.push_back(tv::borrow(slot_get(v.at(i, j))));
}

tv::Ref private_doubles(PyObject *a) {
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    return tv::own(PyArray_FromAny(
        a, f64, 0, 0, NPY_ARRAY_CARRAY | NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY | NPY_ARRAY_FORCECAST, nullptr));
}

tv::Ref private_operand(PyObject *o) {
    numpy_api();
    if (!is_object_array(o)) return tv::borrow(o);
    return tv::own(PyArray_NewCopy(reinterpret_cast<PyArrayObject *>(o), NPY_KEEPORDER));
}

tv::Ref private_elementwise(PyObject *o) {
    numpy_api();
    if (!PyArray_Check(o)) return tv::borrow(o);
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    int nd = PyArray_NDIM(a);
    std::vector<npy_intp> dims(PyArray_DIMS(a), PyArray_DIMS(a) + nd);
    std::vector<npy_intp> once(dims);
    bool repeats = false;
    for (int d = 0; d < nd; ++d) {
        if (PyArray_STRIDE(a, d) == 0 && dims[d] > 1) {
            once[d] = 1;
            repeats = true;
        }
    }
    if (!repeats) {
        tv::Ref copy = tv::own(PyArray_NewCopy(a, NPY_KEEPORDER));
        if (!PyArray_ISWRITEABLE(a)) PyArray_CLEARFLAGS(arr(copy), NPY_ARRAY_WRITEABLE);
        return copy;
    }
    // One element of each repeated axis is copied; the copy is then seen with those axes
    // repeated again.  Nothing here runs Python code before the copy is made.
    PyArray_Descr *d = PyArray_DESCR(a);
    Py_INCREF(d);
    tv::Ref single = tv::own(
        PyArray_NewFromDescr(&PyArray_Type, d, nd, once.data(), PyArray_STRIDES(a), PyArray_DATA(a), 0, nullptr));
    Py_INCREF(o);
    tv::check_status(PyArray_SetBaseObject(arr(single), o));
    tv::Ref copy = tv::own(PyArray_NewCopy(arr(single), NPY_KEEPORDER));
    std::vector<npy_intp> strides(PyArray_STRIDES(arr(copy)), PyArray_STRIDES(arr(copy)) + nd);
    for (int k = 0; k < nd; ++k)
        if (once[k] != dims[k]) strides[k] = 0;
    d = PyArray_DESCR(arr(copy));
    Py_INCREF(d);
    tv::Ref out = tv::own(PyArray_NewFromDescr(Py_TYPE(o), d, nd, dims.data(), strides.data(), PyArray_DATA(arr(copy)),
                                               NPY_ARRAY_ALIGNED, o));
    tv::check_status(PyArray_SetBaseObject(arr(out), copy.release()));
    PyArray_UpdateFlags(arr(out), NPY_ARRAY_UPDATE_ALL);
    if (PyArray_ISWRITEABLE(a)) PyArray_ENABLEFLAGS(arr(out), NPY_ARRAY_WRITEABLE);
    return out;
}

tv::Ref allocating_walk_operand(PyObject *array) {
    return tv::allocation_may_collect() ? private_elementwise(array) : tv::borrow(array);
}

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
    Extent2 le = extent2(pl, true), re = extent2(pr, false);
    npy_intp m = le.d0, n = re.d1, k = le.d1;
    if (k != re.d0 || k == 0) return tv::Ref();
    bool drop_rows = PyArray_NDIM(pl) == 1, drop_cols = PyArray_NDIM(pr) == 1;
    // Taken out before the first product; the arrays are not read again.
    HeldMatrix L(pl, true);
    HeldMatrix R(pr, false);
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
    tv::Ref l = private_operand(left), r = private_operand(right);
    tv::Ref product = tv::own(PyNumber_MatrixMultiply(l.get(), r.get()));
    return plain_array(as_array(product.get()));
}

}  // namespace ndexpr
