// The direct path of the handles' attribute access (see attrdirect.h).
#include "attrdirect.h"

#include "attrlists.h"
#include "names.h"
#include "threadpool.h"
#include "tv/core.h"

#include <algorithm>
#include <cstring>

namespace ndexpr {

// ---- the core's element types --------------------------------------------

namespace {

// A type whose instances' index codes and models can be read from the shared element
// layout: a static (immutable) class of the core, at least as large as the layout,
// without instance dictionaries, whose index attribute and `_cmodel` are its own plain
// members over the layout's two fields.  Reading either from an exact instance runs no
// Python code and gives the layout's fields.
bool element_type_fits(PyTypeObject *type, const tv::Name &index_attr) {
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) return false;
    if (type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(TVElementObject))) return false;
    if (type->tp_dictoffset != 0 || type->tp_getattro != PyObject_GenericGetAttr) return false;
    return tv::is_member_field(tv::lookup(type, index_attr.get()), tv::Field::Int32,
                               offsetof(TVElementObject, index)) &&
           tv::is_member_field(tv::lookup(type, n__cmodel.get()), tv::Field::Object, offsetof(TVElementObject, cmodel));
}

struct ElementKind {
    const tv::Name &index_attr;
    const char *type_name;  // the core class with that index attribute
    PyTypeObject *type;     // found on first use; static, so never released
};

ElementKind element_kinds[] = {
    {n__colno, "Var", nullptr},
    {n__rowno, "Constr", nullptr},
    {n__qconstrno, "QConstr", nullptr},
    {n__genconstrno, "GenConstr", nullptr},
};

// The core's type of the elements with that index attribute, from the loaded core
// module's namespace; nullptr while there is none of the expected form (then every
// handle keeps its element walk).
PyTypeObject *core_type(const tv::Name &index_attr) {
    for (ElementKind &kind : element_kinds) {
        if (&kind.index_attr != &index_attr) continue;
        if (kind.type != nullptr) return kind.type;
        tv::Ref name = tv::str("tevanopy._core");
        tv::Ref core = tv::Ref::steal(PyImport_GetModule(name.get()));
        if (!core) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            return nullptr;
        }
        // The module's dictionary, not its attribute lookup: no Python code runs.
        PyObject *dict = PyModule_Check(core.get()) ? PyModule_GetDict(core.get()) : nullptr;
        PyObject *t = dict ? PyDict_GetItemString(dict, kind.type_name) : nullptr;
        if (t == nullptr || !PyType_Check(t)) return nullptr;
        PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(t);
        if (!element_type_fits(tp, index_attr)) return nullptr;
        kind.type = tp;
        return tp;
    }
    return nullptr;
}

// ---- reading the elements -----------------------------------------------

// Elements ahead of the current one whose objects are asked for (prefetched): the
// elements are objects elsewhere in memory, read one by one.
constexpr npy_intp prefetch_distance = 64;

// Calls fn(i, element slot, dest slot) for the positions lo to hi - 1 of the row-major
// order of `src` (and of `dst`, of the same shape, when given), whatever the strides;
// stops at the first call that returns false and then returns false.  It allocates
// nothing and throws nothing (fn neither), since it also runs on the helper threads.
template <class F> bool walk_range(PyArrayObject *src, PyArrayObject *dst, npy_intp lo, npy_intp hi, F &fn) noexcept {
    if (lo >= hi) return true;
    const int nd = PyArray_NDIM(src);
    char *ps = PyArray_BYTES(src);
    char *pd = dst ? PyArray_BYTES(dst) : nullptr;
    if (nd == 0) return fn(lo, ps, pd);
    if (nd > NPY_MAXDIMS) return false;
    const npy_intp *dims = PyArray_DIMS(src);
    const npy_intp *ss = PyArray_STRIDES(src);
    const npy_intp *ds = dst ? PyArray_STRIDES(dst) : nullptr;
    // The position of lo, axis by axis.
    npy_intp at[NPY_MAXDIMS] = {};
    npy_intp rest = lo;
    for (int axis = nd - 1; axis >= 0; --axis) {
        at[axis] = rest % dims[axis];
        rest /= dims[axis];
        ps += at[axis] * ss[axis];
        if (pd) pd += at[axis] * ds[axis];
    }
    const int last = nd - 1;
    const npy_intp sin = ss[last], din = ds ? ds[last] : 0;
    npy_intp i = lo;
    for (;;) {
        const npy_intp first = at[last];
        const npy_intp run = std::min(dims[last] - first, hi - i);
        char *s = ps, *d = pd;
        for (npy_intp k = 0; k < run; ++k, ++i, s += sin, d += din) {
            if (k + prefetch_distance < run) {
                PyObject *ahead;
                std::memcpy(&ahead, s + prefetch_distance * sin, sizeof ahead);
                __builtin_prefetch(ahead);
            }
            if (!fn(i, s, d)) return false;
        }
        if (i >= hi) return true;
        // Back to the start of the row, then on to the next row like an odometer.
        ps -= first * sin;
        if (pd) pd -= first * din;
        at[last] = 0;
        for (int axis = last - 1; axis >= 0; --axis) {
            ps += ss[axis];
            if (pd) pd += ds[axis];
            if (++at[axis] < dims[axis]) break;
            ps -= ss[axis] * dims[axis];
            if (pd) pd -= ds[axis] * dims[axis];
            at[axis] = 0;
        }
    }
}

// Walks of many elements are shared with helper threads (threadpool.h), in pieces of
// piece_size elements; the walk reads the arrays and the element objects only.
constexpr npy_intp piece_size = npy_intp(1) << 15;

template <class F> bool walk_c_order(PyArrayObject *src, PyArrayObject *dst, F &&fn) {
    return share_pieces(PyArray_SIZE(src), piece_size,
                        [&](npy_intp lo, npy_intp hi) { return walk_range(src, dst, lo, hi, fn); });
}

// The element arrays the direct read accepts: base-class object ndarrays.
PyArrayObject *plain_object_array(PyObject *arr) {
    numpy_api();
    if (!PyArray_CheckExact(arr) || PyArray_TYPE(reinterpret_cast<PyArrayObject *>(arr)) != NPY_OBJECT) {
        return nullptr;
    }
    return reinterpret_cast<PyArrayObject *>(arr);
}

// The element in a slot when it is exactly `type` (NULL slots never are).
const TVElementObject *element_at(const char *slot, PyTypeObject *type) noexcept {
    PyObject *item;
    std::memcpy(&item, slot, sizeof item);
    if (item == nullptr || Py_TYPE(item) != type) return nullptr;
    return reinterpret_cast<const TVElementObject *>(item);
}

}  // namespace

bool direct_codes(PyObject *arr, const tv::Name &index_attr, PyObject *cmodel, Codes &codes) {
    PyArrayObject *a = plain_object_array(arr);
    if (a == nullptr) return false;
    PyTypeObject *type = core_type(index_attr);
    if (type == nullptr) return false;
    // No Python code runs from here on: the array and its elements stay as they are.
    codes.resize(static_cast<size_t>(PyArray_SIZE(a)));
    int32_t *to = codes.data();
    return walk_c_order(a, nullptr, [&](npy_intp i, const char *slot, char *) {
        const TVElementObject *e = element_at(slot, type);
        // The element's `_cmodel` (a NULL member reads as None) must be the handle's
        // very object; anything else is left to the caller's comparison.
        if (e == nullptr || (cmodel != nullptr && (e->cmodel ? e->cmodel : Py_None) != cmodel)) return false;
        to[i] = e->index;
        return true;
    });
}

bool direct_fill_codes(PyObject *arr, const tv::Name &index_attr, PyArrayObject *dest) {
    PyArrayObject *a = plain_object_array(arr);
    if (a == nullptr || PyArray_TYPE(dest) != NPY_INT32 || PyArray_SIZE(dest) != PyArray_SIZE(a) ||
        PyArray_NDIM(dest) != PyArray_NDIM(a) || !PyArray_ISWRITEABLE(dest) || !PyArray_ISNOTSWAPPED(dest)) {
        return false;
    }
    for (int i = 0; i < PyArray_NDIM(a); ++i) {
        if (PyArray_DIM(dest, i) != PyArray_DIM(a, i)) return false;
    }
    PyTypeObject *type = core_type(index_attr);
    if (type == nullptr) return false;
    return walk_c_order(a, dest, [&](npy_intp, const char *slot, char *to) {
        const TVElementObject *e = element_at(slot, type);
        if (e == nullptr) return false;
        std::memcpy(to, &e->index, sizeof(int32_t));
        return true;
    });
}

// ---- the attribute module's list calls -------------------------------------

namespace {

const AttrListCalls *list_calls() {
    static const AttrListCalls *calls = nullptr;
    if (calls == nullptr) {
        PyObject *interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
        if (interp_dict == nullptr) return nullptr;
        PyObject *capsule = PyDict_GetItemString(interp_dict, TEVANOPY_ATTRLISTS_NAME);
        if (capsule == nullptr || !PyCapsule_IsValid(capsule, TEVANOPY_ATTRLISTS_NAME)) return nullptr;
        auto *table = static_cast<const AttrListCalls *>(PyCapsule_GetPointer(capsule, TEVANOPY_ATTRLISTS_NAME));
        if (table == nullptr || table->version != attr_list_calls_version) return nullptr;
        // The table is static data of the attribute module, which is never unloaded.
        calls = table;
    }
    return calls;
}

}  // namespace

bool quiet_attr_info(PyObject *fn, PyObject *obj) {
    const AttrListCalls *calls = fn ? list_calls() : nullptr;
    return calls && calls->is_quiet_attr_info(fn, obj);
}

int direct_attr_info(PyObject *fn, PyObject *obj, PyObject *attrname, int info[3]) {
    const AttrListCalls *calls = fn ? list_calls() : nullptr;
    if (!calls || !calls->is_quiet_attr_info(fn, obj)) return 0;
    return calls->attr_info(obj, attrname, info) == 0 ? 1 : -1;
}

const AttrListCalls *own_list_read(PyObject *fn) {
    const AttrListCalls *calls = fn ? list_calls() : nullptr;
    return calls && calls->is_list_read(fn) ? calls : nullptr;
}

const AttrListCalls *own_list_write(PyObject *fn) {
    const AttrListCalls *calls = fn ? list_calls() : nullptr;
    return calls && calls->is_list_write(fn) ? calls : nullptr;
}

// ---- reads and writes -------------------------------------------------------

tv::Ref direct_read_values(const AttrListCalls *calls, PyObject *self, PyObject *attrname, PyObject *datatype,
                           PyObject *dtype, const Codes &codes) {
    numpy_api();
    PyArray_Descr *descr = nullptr;
    if (PyArray_DescrConverter(dtype, &descr) != NPY_SUCCEED) throw tv::PyErrSet{};
    npy_intp n = static_cast<npy_intp>(codes.size());
    tv::Ref out = tv::own(PyArray_Zeros(1, &n, descr, 0));  // steals descr
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(out.get());
    // The table fills code points, int32 or doubles by the type code: the array must
    // match it whatever the caller was given.
    long code = PyLong_CheckExact(datatype) ? PyLong_AsLong(datatype) : -1;
    int expected = code == 0 ? NPY_UNICODE : code == 1 ? NPY_INT32 : code == 2 ? NPY_DOUBLE : -1;
    npy_intp size = code == 0 ? static_cast<npy_intp>(sizeof(Py_UCS4)) : code == 1 ? 4 : 8;
    if (PyArray_TYPE(a) != expected || PyArray_ITEMSIZE(a) != size || !PyArray_ISNOTSWAPPED(a)) {
        tv::raise(PyExc_SystemError, "attribute values of this type are not read into an array");
    }
    void *data = PyArray_DATA(a);
    tv::check_status(calls->read_into(self, attrname, datatype, n, codes.data(), data));
    return out;
}

void direct_write_values(const AttrListCalls *calls, PyObject *self, PyObject *attrname, PyObject *datatype,
                         const Codes &codes, const DirectValues &values) {
    Py_ssize_t n = static_cast<Py_ssize_t>(codes.size());
    int given = values.borrowed ? attr_values_borrowed : attr_values_scratch;
    tv::check_status(calls->write_from(self, attrname, datatype, n, codes.data(), values.array.get(), given));
}

bool plain_number_array(PyObject *value) {
    numpy_api();
    if (!PyArray_CheckExact(value)) return false;
    PyArrayObject *v = reinterpret_cast<PyArrayObject *>(value);
    return PyArray_ISBOOL(v) || PyArray_ISINTEGER(v) || PyArray_ISFLOAT(v);
}

DirectValues direct_array_values(PyObject *value) {
    numpy_api();
    if (!PyArray_CheckExact(value)) return {};
    PyArrayObject *v = reinterpret_cast<PyArrayObject *>(value);
    if (!(PyArray_ISINTEGER(v) || PyArray_TYPE(v) == NPY_DOUBLE) || !PyArray_ISNOTSWAPPED(v)) return {};
    // Lent, not copied: the list call reads the numbers before anything can change them
    // (it copies them first where it could not), and converts them as float() or int()
    // of each item would.
    if (PyArray_NDIM(v) == 1) return {tv::borrow(value), true};
    return {tv::own(PyArray_Ravel(v, NPY_CORDER)), true};
}

DirectValues direct_repeated_values(PyObject *number, npy_intp n) {
    numpy_api();
    double d = tv::as_double(number);
    tv::Ref out = tv::own(PyArray_SimpleNew(1, &n, NPY_DOUBLE));
    auto *p = static_cast<double *>(PyArray_DATA(reinterpret_cast<PyArrayObject *>(out.get())));
    for (npy_intp i = 0; i < n; ++i) p[i] = d;
    return {std::move(out), false};
}

}  // namespace ndexpr
