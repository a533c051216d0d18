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
// one class, learnt once from two matrices it made of arrays it kept as they were (see
// learn_layout): which entry holds the shape, which the values and index arrays (the
// arrays themselves, or views of the whole of them, as its pruning leaves them), which a
// tuple of the coordinate arrays; every other entry must be a constant (None, a bool,
// int, float or str), the same for every matrix so made (`maxprint`,
// `has_canonical_format`).  A class whose instances scipy makes otherwise (a __new__ of
// its own, an entry of another kind, an array it copied, an entry that differs between
// the two) is not learnt, and its matrices are made by the constructor.
enum class Role : unsigned char { kept, shape, data, indptr, indices, row, col, coords };

// A layout as one matrix shows it.
struct Layout {
    tv::Ref state;            // the matrix's instance dictionary
    std::vector<Role> roles;  // by position in `state`
    // The entries a new matrix holds its own objects in: their keys (`state`'s, which
    // keeps them) and roles, in the order of `state`.
    std::vector<std::pair<PyObject *, Role>> placed;
};

struct StateLayout {
    int learnt = 0;  // 1: usable; -1: not usable; 0: not yet asked
    tv::Held state;  // the state of the first matrix it was learnt from (Layout::state)
    std::vector<std::pair<PyObject *, Role>> placed;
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

// The layout of `made`, a matrix of `cls` that scipy made of `given`, whose shape (an
// entry of its own) is `made.shape`: false where it is not one that can be learnt.
bool read_layout(Layout &layout, PyObject *cls, PyObject *made, const MatrixArrays &given) {
    if (Py_TYPE(made) != reinterpret_cast<PyTypeObject *>(cls)) return false;
    tv::Ref made_shape = tv::getattr(made, n_shape);
    tv::Ref state = tv::own(PyObject_GenericGetDict(made, nullptr));
    if (!PyDict_CheckExact(state.get())) return false;
    const bool coo = given.row != nullptr;
    std::vector<Role> roles;
    std::vector<std::pair<PyObject *, Role>> placed;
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
            return false;
        // Stored straight into the instance: no class attribute (a descriptor) takes it.
        if (!PyUnicode_CheckExact(key) || tv::lookup(reinterpret_cast<PyTypeObject *>(cls), key) != nullptr)
            return false;
        roles.push_back(role);
        if (role != Role::kept) placed.emplace_back(key, role);
    }
    auto count = [&](Role r) { return std::count(roles.begin(), roles.end(), r); };
    bool complete = count(Role::shape) == 1 && count(Role::data) == 1 &&
                    (coo ? count(Role::coords) + std::min(count(Role::row), count(Role::col)) == 1 &&
                               count(Role::row) == count(Role::col)
                         : count(Role::indices) == 1 && count(Role::indptr) == 1);
    if (!complete) return false;
    layout.state = std::move(state);
    layout.roles = std::move(roles);
    layout.placed = std::move(placed);
    return true;
}

// Whether two learnt layouts agree: the same entries in the same order, each of the same
// role, the constants equal and of one type.
bool same_layout(const Layout &a, const Layout &b) {
    PyObject *sa = a.state.get(), *sb = b.state.get();
    if (a.roles != b.roles || PyDict_GET_SIZE(sa) != PyDict_GET_SIZE(sb)) return false;
    Py_ssize_t pa = 0, pb = 0;
    PyObject *ka, *va, *kb, *vb;
    for (Role role : a.roles) {
        if (!PyDict_Next(sa, &pa, &ka, &va) || !PyDict_Next(sb, &pb, &kb, &vb)) return false;
        if (PyUnicode_Compare(ka, kb) != 0) return false;
        if (role != Role::kept) continue;
        if (Py_TYPE(va) != Py_TYPE(vb) || tv::check_status(PyObject_RichCompareBool(va, vb, Py_EQ)) == 0) return false;
    }
    return true;
}

// The two matrices a layout is learnt from, 2 x 3 (3 x 2 for CSC), made by `cls`'s
// constructor of the arrays given: a canonical one (two values, in rows (columns) 0 and 1
// and columns (rows) 0 and 2), and one whose row (column) 0 lists its columns (rows) out
// of order and one of them twice, and whose row 1 holds nothing.  What the constructor
// stores that depends on the data (whether the indices are sorted, whether duplicates
// are summed) differs between them, so that no such entry is ever stamped on every
// matrix: where the two agree, it stores nothing of the kind.
enum class Probe { canonical, unsorted };

tv::Ref probe(PyObject *cls, SparseFormat format, Probe kind, MatrixArrays &given, tv::Refs &held) {
    const bool canonical = kind == Probe::canonical;
    npy_intp nvalues = canonical ? 2 : 3, block[3] = {nvalues, 1, 1};
    held.push_back(tv::own(format == SparseFormat::bsr ? PyArray_ZEROS(3, block, NPY_FLOAT64, 0)
                                                       : PyArray_ZEROS(1, &nvalues, NPY_FLOAT64, 0)));
    held.push_back(canonical ? int_vector({0, 1}) : int_vector({0, 0, 0}));  // COO: the rows
    held.push_back(canonical ? int_vector({0, 2}) : int_vector({2, 0, 2}));  // columns, or indices
    held.push_back(canonical ? int_vector({0, 1, 2}) : int_vector({0, 3, 3}));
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

// Both probes (Probe), each read as a layout; kept where they agree.
template <class Make> void learn_agreed(StateLayout &layout, PyObject *cls, Make make) {
    Layout first, second;
    for (Probe kind : {Probe::canonical, Probe::unsorted}) {
        MatrixArrays given;
        tv::Refs held;
        tv::Ref made = make(kind, given, held);
        if (!read_layout(kind == Probe::canonical ? first : second, cls, made.get(), given)) return;
    }
    if (!same_layout(first, second)) return;
    layout.state.set(std::move(first.state));
    layout.placed = std::move(first.placed);
    layout.learnt = 1;
}

void learn_layout(StateLayout &layout, SparseFormat format, PyObject *cls) {
    learn_once(layout, cls, [&] {
        learn_agreed(layout, cls, [&](Probe kind, MatrixArrays &given, tv::Refs &held) {
            return probe(cls, format, kind, given, held);
        });
    });
}

StateLayout wrap_layout;

void learn_wrap(PyObject *cls) {
    learn_once(wrap_layout, cls, [&] {
        learn_agreed(wrap_layout, cls, [&](Probe kind, MatrixArrays &given, tv::Refs &held) {
            MatrixArrays ignored;
            tv::Ref source = probe(cls, SparseFormat::csr, kind, ignored, held);
            for (const tv::Name *name : {&n_data, &n_indptr, &n_indices})
                held.push_back(tv::getattr(source.get(), *name));
            size_t n = held.size();
            given = MatrixArrays{held[n - 3].get(), held[n - 2].get(), held[n - 1].get(), nullptr, nullptr};
            return tv::call_kw(cls, {source}, {{n_dtype, np_float64.get()}, {n_copy, Py_False}});
        });
    });
}

// A new instance of `cls` given the state laid out as `layout`, with `arrays` and
// `shape` in their roles, as unpickling makes one: it holds the arrays themselves (a
// move of one is seen by every later reader), its entries in the learnt order.  Where
// the interpreter keeps attributes inline (tv/versions.h) they are stored one by one,
// in that order, which is what the class's instances share; elsewhere the dictionary is
// made whole and installed in one step, as `made.__dict__ = state` installs it.
tv::Ref made_as(const StateLayout &layout, PyObject *cls, const MatrixArrays &arrays, PyObject *shape) {
    tv::Ref coords = arrays.row ? tv::tuple({arrays.row, arrays.col}) : tv::Ref();
    static PyObject *no_args = nullptr;  // kept for the life of the process
    if (no_args == nullptr) no_args = tv::check(PyTuple_New(0));
    tv::Ref made = tv::own(PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject *>(cls), no_args, nullptr));
    const bool inline_values = tv::attributes_kept_inline();
    tv::Ref state = inline_values ? tv::Ref() : tv::own(PyDict_New());
    auto placed = layout.placed.begin();
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(layout.state.get(), &pos, &key, &value)) {
        if (placed != layout.placed.end() && placed->first == key) {
            switch ((placed++)->second) {
                case Role::kept: break;
                case Role::shape: value = shape; break;
                case Role::data: value = arrays.data; break;
                case Role::indptr: value = arrays.indptr; break;
                case Role::indices: value = arrays.indices; break;
                case Role::row: value = arrays.row; break;
                case Role::col: value = arrays.col; break;
                case Role::coords: value = coords.get(); break;
            }
        }
        tv::check_status(inline_values ? PyObject_GenericSetAttr(made.get(), key, value)
                                       : PyDict_SetItem(state.get(), key, value));
    }
    // Through the class's `__dict__` descriptor, as an assignment to it stores it.
    if (!inline_values) tv::check_status(PyObject_SetAttr(made.get(), n___dict__.get(), state.get()));
    return made;
}

}  // namespace

bool plain_vector(PyObject *a, int type) {
    if (!PyArray_CheckExact(a)) return false;
    PyArrayObject *v = reinterpret_cast<PyArrayObject *>(a);
    return PyArray_NDIM(v) == 1 && PyArray_TYPE(v) == type && PyArray_ISNOTSWAPPED(v) && PyArray_ISCARRAY_RO(v);
}

tv::Ref made_as_constructed(SparseFormat format, bool array, const MatrixArrays &arrays, PyObject *shape) {
    PyObject *cls = scipy_class(format, array);
    StateLayout &layout = layout_of(format, array);
    learn_layout(layout, format, cls);
    if (layout.learnt != 1) return tv::Ref();
    return made_as(layout, cls, arrays, shape);
}

bool made_as_ready(SparseFormat format, bool array) {
    StateLayout &layout = layout_of(format, array);
    learn_layout(layout, format, scipy_class(format, array));
    return layout.learnt == 1;
}

std::optional<HeldArrays> arrays_held(PyObject *matrix, SparseFormat format, bool array) {
    PyObject *cls = scipy_class(format, array);
    if (Py_TYPE(matrix) != reinterpret_cast<PyTypeObject *>(cls)) return std::nullopt;
    StateLayout &layout = layout_of(format, array);
    learn_layout(layout, format, cls);
    if (layout.learnt != 1) return std::nullopt;
    tv::Ref state = tv::own(PyObject_GenericGetDict(matrix, nullptr));
    if (!PyDict_CheckExact(state.get())) return std::nullopt;
    HeldArrays out;
    for (const auto &[key, role] : layout.placed) {
        PyObject *value = PyDict_GetItemWithError(state.get(), key);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            return std::nullopt;
        }
        switch (role) {
            case Role::kept: break;
            case Role::shape: out.shape = tv::borrow(value); break;
            case Role::data: out.data = tv::borrow(value); break;
            case Role::indptr: out.indptr = tv::borrow(value); break;
            case Role::indices: out.indices = tv::borrow(value); break;
            case Role::row: out.row = tv::borrow(value); break;
            case Role::col: out.col = tv::borrow(value); break;
            case Role::coords: return std::nullopt;
        }
    }
    return out;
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
