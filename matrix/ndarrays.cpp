// numpy's C API and checked access to arrays (see ndarrays.h).  The module's one numpy
// API table is defined here.
#define TEVANOPY_NDARRAYS_DEFINES_ARRAY_API
#include "ndarrays.h"

#include <algorithm>

namespace ndexpr {

// ---- the numpy C API ----------------------------------------------------------------

void numpy_api_import() {
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) {
        PyArray_API = nullptr;
        throw tv::PyErrSet{};
    }
}

// ---- arrays -------------------------------------------------------------------------

PyArrayObject *object_array(PyObject *o, const char *what) {
    numpy_api();
    if (!is_object_array(o)) {
        tv::raise_format(PyExc_TypeError, "%s must be a numpy array of dtype object, not %.200s", what,
                         PyArray_Check(o) ? "an array of another dtype" : Py_TYPE(o)->tp_name);
    }
    return reinterpret_cast<PyArrayObject *>(o);
}

tv::Ref shape_tuple(PyArrayObject *arr) {
    // Read before the tuple is allocated, which may run a finaliser that reshapes the
    // array (and frees the extents read here).
    int nd = PyArray_NDIM(arr);
    npy_intp dims[NPY_MAXDIMS];
    std::copy(PyArray_DIMS(arr), PyArray_DIMS(arr) + nd, dims);  // a 0-d array's extents may be null
    tv::Ref t = tv::own(PyTuple_New(nd));
    for (int i = 0; i < nd; ++i) PyTuple_SET_ITEM(t.get(), i, tv::own(PyLong_FromSsize_t(dims[i])).release());
    return t;
}

tv::Ref as_array(PyObject *o) {
    numpy_api();
    if (PyArray_Check(o)) return tv::borrow(o);
    return tv::own(PyArray_FROM_O(o));
}

tv::Ref iter_operand(PyObject *o, npy_uint32 op_flags) {
    numpy_api();
    if (!PyArray_Check(o) && (op_flags & (NPY_ITER_READWRITE | NPY_ITER_WRITEONLY)) != 0)
        tv::raise_type_error(
            "Iterator operand is flagged as writeable, but is an object which cannot be written back to via "
            "WRITEBACKIFCOPY");
    return as_array(o);
}

tv::Ref plain_array(tv::Ref o) {
    numpy_api();
    if (!PyArray_Check(o.get()) || PyArray_CheckExact(o.get())) return o;
    return tv::own(PyArray_View(arr(o), nullptr, &PyArray_Type));
}

tv::Ref matrix_as_array(tv::Ref o) {
    numpy_api();
    if (!PyArray_Check(o.get()) || PyArray_CheckExact(o.get()) || !tv::isinstance(o.get(), np_matrix.get())) return o;
    return tv::call(np_asarray.get(), {o});
}

tv::Ref object_descr() {
    numpy_api();
    return tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_OBJECT)));
}

tv::Ref float64_descr() {
    numpy_api();
    return tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_FLOAT64)));
}

tv::Ref new_object_array(PyObject *shape) {
    tv::Ref kind = tv::str("object");
    tv::Ref out = tv::call_kw(np_empty.get(), {shape}, {{n_dtype, kind}});
    numpy_api();
    // numpy.empty gives a fresh C-ordered array of None; the fill loops rely on it.
    if (!is_object_array(out.get()) || !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject *>(out.get())))
        tv::raise(PyExc_SystemError, "numpy.empty did not return a C-ordered object array");
    return out;
}

tv::Ref scalable_values(PyObject *matrix, const char *what) {
    tv::Ref values = tv::getattr(matrix, n_data);
    numpy_api();
    if (!PyArray_Check(values.get())) tv::raise_format(PyExc_TypeError, "%s values must be a numpy array", what);
    PyArrayObject *va = arr(values);
    if (PyArray_TYPE(va) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(va))
        tv::raise_format(PyExc_TypeError, "%s values must be float64", what);
    if (PyArray_NDIM(va) != 1 || !PyArray_ISCARRAY(va))
        tv::raise_format(PyExc_ValueError, "%s values must be a writeable contiguous array", what);
    return values;
}

tv::Ref hold_in_array(PyObject *obj) {
    numpy_api();
    tv::Ref a = tv::own(PyArray_SimpleNew(0, nullptr, NPY_OBJECT));
    Py_INCREF(obj);
    slot_put(static_cast<char *>(PyArray_DATA(arr(a))), obj);
    return a;
}

namespace {

// The byte range an array's elements occupy; empty for an array without elements.
bool byte_range(PyArrayObject *a, char *&low, char *&high) {
    if (PyArray_SIZE(a) == 0) return false;
    char *base = static_cast<char *>(PyArray_DATA(a));
    npy_intp lo = 0, hi = 0;
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        npy_intp extent = PyArray_STRIDE(a, d) * (PyArray_DIM(a, d) - 1);
        if (extent < 0)
            lo += extent;
        else
            hi += extent;
    }
    low = base + lo;
    high = base + hi + PyArray_ITEMSIZE(a);
    return true;
}

}  // namespace

// Whether the memory of two arrays may overlap (numpy's bounds test).  Advanced
// indexing always gives fresh buffers, so overlapping bounds mean a view.
bool shares_memory(PyObject *a, PyObject *b) {
    numpy_api();
    if (!PyArray_Check(a) || !PyArray_Check(b)) return false;
    char *alo, *ahi, *blo, *bhi;
    if (!byte_range(reinterpret_cast<PyArrayObject *>(a), alo, ahi)) return false;
    if (!byte_range(reinterpret_cast<PyArrayObject *>(b), blo, bhi)) return false;
    return alo < bhi && blo < ahi;
}

}  // namespace ndexpr
