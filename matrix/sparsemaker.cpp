#include "sparsemaker.h"
#include "scipynames.h"

#include <algorithm>
#include <limits>

namespace ndexpr {

PyObject *scipy_class(SparseFormat format, bool array) {
    switch (format) {
        case SparseFormat::csr: return (array ? sp_csr_array : sp_csr_matrix).get();
        case SparseFormat::csc: return (array ? sp_csc_array : sp_csc_matrix).get();
        case SparseFormat::bsr: return (array ? sp_bsr_array : sp_bsr_matrix).get();
        default: return (array ? sp_coo_array : sp_coo_matrix).get();
    }
}

bool kept_values(PyArrayObject *a) {
    static constexpr int kept[] = {NPY_BOOL,   NPY_BYTE,       NPY_UBYTE,  NPY_SHORT,    NPY_USHORT,     NPY_INT,
                                   NPY_UINT,   NPY_LONG,       NPY_ULONG,  NPY_LONGLONG, NPY_ULONGLONG,  NPY_FLOAT,
                                   NPY_DOUBLE, NPY_LONGDOUBLE, NPY_CFLOAT, NPY_CDOUBLE,  NPY_CLONGDOUBLE};
    return PyArray_ISNOTSWAPPED(a) && std::find(std::begin(kept), std::end(kept), PyArray_TYPE(a)) != std::end(kept);
}

namespace {

// How scipy's constructor lays out the state (the instance dictionary) of a matrix of
// one class, learnt once from a matrix it made of arrays it kept as they were: which
// entry holds the shape, which the values and index arrays (the arrays themselves, or
// views of the whole of them, as its pruning leaves them), which a tuple of the
// coordinate arrays; every other entry must be a constant (None, a bool, int, float or
// str), the same for every matrix so made (`maxprint`, `has_canonical_format`).  A
// class whose instances scipy makes otherwise (a __new__ of its own, an entry of
// another kind, an array it copied) is not learnt, and its matrices are made by the
// constructor.
struct StateLayout {
    enum class Role : unsigned char { kept, shape, data, indptr, indices, row, col, coords };
    int learnt = 0;           // 1: usable; -1: not usable; 0: not yet asked
    tv::Held state;           // the state of the matrix it was learnt from
    std::vector<Role> roles;  // by position in `state`
};

StateLayout layouts[8];

StateLayout &layout_of(SparseFormat format, bool array) {
    return layouts[static_cast<int>(format) * 2 + (array ? 1 : 0)];
}

tv::Ref int_vector(std::initializer_list<int32_t> values) {
    npy_intp n = static_cast<npy_intp>(values.size());
    tv::Ref out = tv::own(PyArray_SimpleNew(1, &n, NPY_INT32));
    std::copy(values.begin(), values.end(), static_cast<int32_t *>(PyArray_DATA(arr(out))));
    return out;
}

// `value` is `array`, or a view of the whole of it (the same elements of the same memory;
// numpy makes the base of a view of a view the array that owns the memory).
bool whole_array(PyObject *value, PyObject *array) {
    if (value == array) return true;
    if (!PyArray_CheckExact(value) || !PyArray_Check(array)) return false;
    PyArrayObject *v = reinterpret_cast<PyArrayObject *>(value), *a = reinterpret_cast<PyArrayObject *>(array);
    int nd = PyArray_NDIM(v);
    if (nd != PyArray_NDIM(a) || PyArray_DATA(v) != PyArray_DATA(a) ||
        !PyArray_EquivTypes(PyArray_DESCR(v), PyArray_DESCR(a)))
        return false;
    for (int k = 0; k < nd; ++k)
        if (PyArray_DIM(v, k) != PyArray_DIM(a, k) || PyArray_STRIDE(v, k) != PyArray_STRIDE(a, k)) return false;
    return true;
}

bool constant_entry(PyObject *value) {
    return value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
           PyUnicode_CheckExact(value);
}

// Learns the layout of `made`, a matrix of `cls` that scipy made of `given`, whose shape
// (an entry of its own) is `made.shape`.
void learn_from(StateLayout &layout, PyObject *cls, PyObject *made, const MatrixArrays &given) {
    using Role = StateLayout::Role;
    if (Py_TYPE(made) != reinterpret_cast<PyTypeObject *>(cls)) return;
    tv::Ref made_shape = tv::getattr(made, n_shape);
    tv::Ref state = tv::own(PyObject_GenericGetDict(made, nullptr));
    if (!PyDict_CheckExact(state.get())) return;
    const bool coo = given.row != nullptr;
    std::vector<Role> roles;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(state.get(), &pos, &key, &value)) {
        Role role = Role::kept;
        if (value == made_shape.get())
            role = Role::shape;
        else if (whole_array(value, given.data))
            role = Role::data;
        else if (coo && whole_array(value, given.row))
            role = Role::row;
        else if (coo && whole_array(value, given.col))
            role = Role::col;
        else if (!coo && whole_array(value, given.indices))
            role = Role::indices;
        else if (!coo && whole_array(value, given.indptr))
            role = Role::indptr;
        else if (coo && PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == 2 &&
                 whole_array(PyTuple_GET_ITEM(value, 0), given.row) &&
                 whole_array(PyTuple_GET_ITEM(value, 1), given.col))
            role = Role::coords;
        else if (!constant_entry(value))
            return;
        // Stored straight into the instance: no class attribute (a descriptor) takes it.
        if (tv::lookup(reinterpret_cast<PyTypeObject *>(cls), key) != nullptr) return;
        roles.push_back(role);
    }
    auto count = [&](Role r) { return std::count(roles.begin(), roles.end(), r); };
    bool complete = count(Role::shape) == 1 && count(Role::data) == 1 &&
                    (coo ? count(Role::coords) + std::min(count(Role::row), count(Role::col)) == 1 &&
                               count(Role::row) == count(Role::col)
                         : count(Role::indices) == 1 && count(Role::indptr) == 1);
    if (!complete) return;
    layout.state.set(std::move(state));
    layout.roles = std::move(roles);
    layout.learnt = 1;
}

// A 2 x 3 matrix (3 x 2 for CSC) of two values, in rows (columns) 0 and 1 and columns
// (rows) 0 and 2, of `cls` as its constructor makes it of the arrays given.
tv::Ref probe(PyObject *cls, SparseFormat format, MatrixArrays &given, tv::Refs &held) {
    npy_intp nvalues = 2, block[3] = {2, 1, 1};
    held.push_back(tv::own(format == SparseFormat::bsr ? PyArray_ZEROS(3, block, NPY_FLOAT64, 0)
                                                       : PyArray_ZEROS(1, &nvalues, NPY_FLOAT64, 0)));
    held.push_back(int_vector({0, 1}));
    held.push_back(int_vector({0, 2}));
    held.push_back(int_vector({0, 1, 2}));
    PyObject *data = held[0].get(), *first = held[1].get(), *second = held[2].get(), *pointer = held[3].get();
    bool coo = format == SparseFormat::coo;
    given = coo ? MatrixArrays{data, nullptr, nullptr, first, second}
                : MatrixArrays{data, pointer, second, nullptr, nullptr};
    tv::Ref shape = format == SparseFormat::csc ? tv::tuple({tv::integer(3), tv::integer(2)})
                                                : tv::tuple({tv::integer(2), tv::integer(3)});
    tv::Ref arrays = coo ? tv::tuple({data, tv::tuple({first, second})}) : tv::tuple({data, second, pointer});
    return tv::call_kw(cls, {arrays}, {{n_shape, shape}, {n_copy, Py_False}});
}

// Learns, once, how the constructor of `cls` lays out a matrix of `format` that it makes
// of arrays (learn_layout), or how csr_matrix lays out its float64 wrap of a float64
// csr_matrix (learn_wrap).  A learner's Python code may throw: it is asked again.
// Meanwhile the layout is not usable: a matrix made while the constructor runs (Python
// code, which another thread may run a learner during) is the constructor's.
template <class Learn> void learn_once(StateLayout &layout, PyObject *cls, Learn learn) {
    if (layout.learnt != 0) return;
    layout.learnt = -1;
    if (reinterpret_cast<PyTypeObject *>(cls)->tp_new != PyBaseObject_Type.tp_new) return;
    try {
        learn();
    } catch (...) {
        layout.learnt = 0;
        throw;
    }
}

void learn_layout(StateLayout &layout, SparseFormat format, PyObject *cls) {
    learn_once(layout, cls, [&] {
        MatrixArrays given;
        tv::Refs held;
        tv::Ref made = probe(cls, format, given, held);
        learn_from(layout, cls, made.get(), given);
    });
}

StateLayout wrap_layout;

void learn_wrap(PyObject *cls) {
    learn_once(wrap_layout, cls, [&] {
        MatrixArrays ignored;
        tv::Refs held;
        tv::Ref source = probe(cls, SparseFormat::csr, ignored, held);
        tv::Ref data = tv::getattr(source.get(), n_data), indptr = tv::getattr(source.get(), n_indptr),
                indices = tv::getattr(source.get(), n_indices);
        tv::Ref made = tv::call_kw(cls, {source}, {{n_dtype, np_float64.get()}, {n_copy, Py_False}});
        learn_from(wrap_layout, cls, made.get(),
                   MatrixArrays{data.get(), indptr.get(), indices.get(), nullptr, nullptr});
    });
}

// A new instance of `cls` given the state laid out as `layout`, with `arrays` and
// `shape` in their roles, as unpickling makes one: it holds the arrays themselves (a
// move of one is seen by every later reader), its entries stored in the constructor's
// order (the instance then keeps them as the constructor's instances do, which the
// interpreter reads fastest).
tv::Ref made_as(const StateLayout &layout, PyObject *cls, const MatrixArrays &arrays, PyObject *shape) {
    using Role = StateLayout::Role;
    tv::Ref coords = arrays.row ? tv::tuple({arrays.row, arrays.col}) : tv::Ref();
    tv::Ref no_args = tv::own(PyTuple_New(0));
    tv::Ref made = tv::own(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls), no_args.get(), nullptr));
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (Role role : layout.roles) {
        PyDict_Next(layout.state.get(), &pos, &key, &value);
        PyObject *mine = value;
        switch (role) {
            case Role::kept: break;
            case Role::shape: mine = shape; break;
            case Role::data: mine = arrays.data; break;
            case Role::indptr: mine = arrays.indptr; break;
            case Role::indices: mine = arrays.indices; break;
            case Role::row: mine = arrays.row; break;
            case Role::col: mine = arrays.col; break;
            case Role::coords: mine = coords.get(); break;
        }
        tv::check_status(PyObject_GenericSetAttr(made.get(), key, mine));
    }
    return made;
}

// A plain one-dimensional C-contiguous array of `type` in native byte order.
bool plain_vector(PyObject *a, int type) {
    if (!PyArray_CheckExact(a)) return false;
    PyArrayObject *v = reinterpret_cast<PyArrayObject *>(a);
    return PyArray_NDIM(v) == 1 && PyArray_TYPE(v) == type && PyArray_ISNOTSWAPPED(v) && PyArray_ISCARRAY_RO(v);
}

}  // namespace

tv::Ref made_as_constructed(SparseFormat format, bool array, const MatrixArrays &arrays, PyObject *shape) {
    PyObject *cls = scipy_class(format, array);
    StateLayout &layout = layout_of(format, array);
    learn_layout(layout, format, cls);
    if (layout.learnt != 1) return tv::Ref();
    return made_as(layout, cls, arrays, shape);
}

tv::Ref float64_csr(PyObject *A) {
    numpy_api();
    PyObject *cls = sp_csr_matrix.get();
    if (Py_TYPE(A) != reinterpret_cast<PyTypeObject *>(cls)) return tv::Ref();
    learn_wrap(cls);
    if (wrap_layout.learnt != 1) return tv::Ref();
    tv::Ref shape = tv::getattr(A, n_shape);
    tv::Ref indptr = tv::getattr(A, n_indptr), indices = tv::getattr(A, n_indices), data = tv::getattr(A, n_data);
    if (!PyTuple_CheckExact(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2 ||
        !plain_vector(indptr.get(), NPY_INT32) || !plain_vector(indices.get(), NPY_INT32) ||
        !plain_vector(data.get(), NPY_FLOAT64))
        return tv::Ref();
    PyObject *rows_obj = PyTuple_GET_ITEM(shape.get(), 0);
    if (!PyLong_CheckExact(rows_obj)) return tv::Ref();
    Py_ssize_t rows = PyLong_AsSsize_t(rows_obj);
    if (rows < 0) {
        PyErr_Clear();
        return tv::Ref();
    }
    // What the constructor's checks would find, read with no Python code in between.
    npy_intp stored = PyArray_SIZE(arr(data));
    const int32_t *pointer = static_cast<const int32_t *>(PyArray_DATA(arr(indptr)));
    if (PyArray_SIZE(arr(indptr)) != rows + 1 || PyArray_SIZE(arr(indices)) != stored || pointer[0] != 0 ||
        pointer[rows] != stored)
        return tv::Ref();
    return made_as(wrap_layout, cls, MatrixArrays{data.get(), indptr.get(), indices.get(), nullptr, nullptr},
                   shape.get());
}

}  // namespace ndexpr
