// tevanopy._util: the package's utility module.
//
// The C level holds what must be fast or must be C: the solver handle wrapper and the
// exported C functions `_ptr` / `_wrapptr` (table `__capi__`), the scalar and string
// tests, the text conversions and `_all_refs_match`.  The shape helpers and the matmul
// kernels of expression trees live in `tevanopy._utilimpl` and are bound into this
// module when it loads, so the module's namespace is the one place callers import from.
//
// numpy is never imported here: the scalar test and `_all_refs_match` look numpy up in
// sys.modules when they run (no ndarray or numpy scalar can exist before numpy is loaded).

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "buffers.h"
#include "tv.h"

namespace {

using tv::Ref;

// ---------------------------------------------------------------------------------------
// The solver handle wrapper.  It owns nothing: the object that created it (a model, an
// environment, a batch) frees the solver object and then calls `_invalidate()`, after
// which `_ptr` refuses the wrapper instead of handing out a dangling pointer.  Handles
// accept weak references, so that a creator can also release its solver object once the
// last holder of the handle is gone.

struct CPointerObject {
    PyObject_HEAD
    void *ptr;
    int valid;
    PyObject *weakrefs;  // the creator may watch the handle's end to release its object
};

PyTypeObject *g_cpointer_type = nullptr;  // created once per process

const char *const kPtrSignature = "void *(PyObject *)";
const char *const kWrapptrSignature = "PyObject *(void *)";

PyObject *cpointer_new(PyTypeObject *type, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", type->tp_name);
    return nullptr;
}

void cpointer_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    if (reinterpret_cast<CPointerObject *>(self)->weakrefs != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *cpointer_invalidate(PyObject *self, PyObject *) {
    auto *p = reinterpret_cast<CPointerObject *>(self);
    p->ptr = nullptr;
    p->valid = 0;
    Py_RETURN_NONE;
}

// A handle stands for one live solver object: a copy would outlive an invalidation of
// the original and keep the dangling pointer, so copies and pickles are refused.
PyObject *cpointer_refuse_copy(PyObject *self, PyObject *const *, Py_ssize_t) {
    PyErr_Format(PyExc_TypeError, "cannot copy '%.100s' object: a solver handle is not copyable",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject *cpointer_refuse_pickle(PyObject *self, PyObject *const *, Py_ssize_t) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.100s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject *cpointer_repr(PyObject *self) {
    auto *p = reinterpret_cast<CPointerObject *>(self);
    if (!p->valid) {
        return PyUnicode_FromFormat("<%s (released)>", Py_TYPE(self)->tp_name);
    }
    return PyUnicode_FromFormat("<%s %p>", Py_TYPE(self)->tp_name, p->ptr);
}

PyMethodDef cpointer_methods[] = {
    {"_invalidate", cpointer_invalidate, METH_NOARGS,
     "_invalidate($self, /)\n--\n\n"
     "Mark the solver object as released: `_ptr` refuses this handle from now on."},
    {"__copy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cpointer_refuse_copy)), METH_FASTCALL,
     "Refused: a solver handle is not copyable."},
    {"__deepcopy__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cpointer_refuse_copy)),
     METH_FASTCALL, "Refused: a solver handle is not copyable."},
    {"__reduce__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cpointer_refuse_pickle)),
     METH_FASTCALL, "Refused: a solver handle cannot be pickled."},
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(cpointer_refuse_pickle)),
     METH_FASTCALL, "Refused: a solver handle cannot be pickled."},
    {nullptr, nullptr, 0, nullptr}};

PyMemberDef cpointer_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CPointerObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot cpointer_slots[] = {
    {Py_tp_members, cpointer_members},
    {Py_tp_new, reinterpret_cast<void *>(cpointer_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(cpointer_dealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(cpointer_repr)},
    {Py_tp_methods, cpointer_methods},
    {Py_tp_doc, const_cast<char *>("Handle of a raw solver object (model, environment or batch).\n\n"
                                   "Created only by the C function `_wrapptr`; owns nothing.")},
    {0, nullptr}};

PyType_Spec cpointer_type_def = {"tevanopy._util.CPointer", sizeof(CPointerObject), 0, Py_TPFLAGS_DEFAULT,
                                 cpointer_slots};

// Exported C function "void *(PyObject *)": the raw pointer of a live handle.  Never
// returns NULL without an exception.
void *util_ptr(PyObject *obj) {
    if (obj == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "_ptr: NULL object");
        }
        return nullptr;
    }
    if (obj == Py_None) {
        PyErr_SetString(PyExc_ValueError, "solver handle is None: the object has no solver counterpart");
        return nullptr;
    }
    if (g_cpointer_type == nullptr || Py_TYPE(obj) != g_cpointer_type) {
        PyErr_Format(PyExc_TypeError, "expected a solver handle, got '%.200s' object", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    auto *p = reinterpret_cast<CPointerObject *>(obj);
    if (!p->valid || p->ptr == nullptr) {
        PyErr_SetString(PyExc_ValueError, "solver handle has been released");
        return nullptr;
    }
    return p->ptr;
}

// Exported C function "PyObject *(void *)": a new handle for a raw pointer.
PyObject *util_wrapptr(void *ptr) {
    if (ptr == nullptr) {
        PyErr_SetString(PyExc_ValueError, "cannot wrap a NULL solver pointer");
        return nullptr;
    }
    if (g_cpointer_type == nullptr) {
        PyErr_SetString(PyExc_SystemError, "tevanopy._util is not initialised");
        return nullptr;
    }
    auto *p = PyObject_New(CPointerObject, g_cpointer_type);
    if (p == nullptr) {
        return nullptr;
    }
    p->ptr = ptr;
    p->valid = 1;
    p->weakrefs = nullptr;
    return reinterpret_cast<PyObject *>(p);
}

// ---------------------------------------------------------------------------------------
// numpy, looked up in sys.modules at the time of the call.  The types are cached for the
// module object they came from, so a re-imported numpy is picked up.

struct NumpyTypes {
    Ref module;  // held, so its address cannot be reused by another object
    Ref ndarray, integer, floating, bool_, timedelta64;
};

// Never destroyed: its references must not be released after the interpreter is gone.
NumpyTypes &g_numpy = *new NumpyTypes;

// The cached numpy types, or nullptr when numpy is not (or not yet completely) loaded.
// Never leaves an exception set.
const NumpyTypes *numpy_types() {
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    if (modules == nullptr || !PyDict_Check(modules)) {
        PyErr_Clear();
        return nullptr;
    }
    static PyObject *key = nullptr;
    if (key == nullptr) {
        key = PyUnicode_InternFromString("numpy");
        if (key == nullptr) {
            PyErr_Clear();
            return nullptr;
        }
    }
    PyObject *np = PyDict_GetItemWithError(modules, key);  // borrowed
    if (np == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    if (np == g_numpy.module.get() && g_numpy.ndarray) {
        return &g_numpy;
    }
    const char *names[] = {"ndarray", "integer", "floating", "bool_", "timedelta64"};
    Ref found[5];
    for (int i = 0; i < 5; ++i) {
        found[i] = Ref::steal(PyObject_GetAttrString(np, names[i]));
        if (!found[i] || !PyType_Check(found[i].get())) {
            PyErr_Clear();  // numpy still importing, or something else named numpy
            return nullptr;
        }
    }
    g_numpy.ndarray = std::move(found[0]);
    g_numpy.integer = std::move(found[1]);
    g_numpy.floating = std::move(found[2]);
    g_numpy.bool_ = std::move(found[3]);
    g_numpy.timedelta64 = std::move(found[4]);
    g_numpy.module = Ref::borrow(np);
    return &g_numpy;
}

bool type_check(PyObject *obj, const Ref &type) {
    return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject *>(type.get())) != 0;
}

// ---------------------------------------------------------------------------------------
// Python-level functions.

// A number the callers may pass to float(): Python int, float and bool (subclasses
// included), numpy integer, floating and bool scalars.  Complex numbers and numpy
// durations are not numbers in this sense; every ndarray (0-d included) is refused.
bool is_scalar(PyObject *x) {
    if (PyLong_Check(x) || PyFloat_Check(x)) {  // bool is an int
        return true;
    }
    const NumpyTypes *np = numpy_types();
    if (np == nullptr) {
        return false;
    }
    if (type_check(x, np->bool_) || type_check(x, np->floating)) {
        return true;
    }
    return type_check(x, np->integer) && !type_check(x, np->timedelta64);
}

PyObject *py_isscalar(PyObject *, PyObject *x) { return PyBool_FromLong(is_scalar(x)); }

PyObject *py_isstr(PyObject *, PyObject *x) { return PyBool_FromLong(PyUnicode_Check(x)); }

PyObject *py_stringtobytes(PyObject *, PyObject *s) {
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, "expected str, got '%.200s' object", Py_TYPE(s)->tp_name);
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(s, &size);
    if (utf8 == nullptr) {
        return nullptr;  // e.g. lone surrogates: UnicodeEncodeError
    }
    // The library takes NUL-terminated texts: an embedded NUL would cut the text short.
    if (std::memchr(utf8, '\0', static_cast<size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null character");
        return nullptr;
    }
    return PyBytes_FromStringAndSize(utf8, size);
}

PyObject *py_bytestostring(PyObject *, PyObject *b) {
    if (PyBytes_Check(b)) {
        return PyUnicode_DecodeUTF8(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b), "strict");
    }
    if (PyByteArray_Check(b)) {
        return PyUnicode_DecodeUTF8(PyByteArray_AS_STRING(b), PyByteArray_GET_SIZE(b), "strict");
    }
    PyErr_Format(PyExc_TypeError, "expected bytes, got '%.200s' object", Py_TYPE(b)->tp_name);
    return nullptr;
}

// Both arrays hold the same objects position by position: one pass over the elements in
// C++, whatever the strides and memory order of either array.
bool refs_match(PyObject *a, PyObject *b) {
    const NumpyTypes *np = numpy_types();
    if (np == nullptr) {
        return false;
    }
    if (!type_check(a, np->ndarray) || !type_check(b, np->ndarray)) {
        return false;
    }
    standin::ObjectView va, vb;
    if (!va.open_array(a) || !vb.open_array(b)) {
        return false;
    }
    const Py_buffer &x = va.buffer();
    const Py_buffer &y = vb.buffer();
    const int ndim = x.ndim;
    if (y.ndim != ndim) {
        return false;
    }
    for (int d = 0; d < ndim; ++d) {
        if (x.shape[d] != y.shape[d]) {
            return false;
        }
        if (x.shape[d] == 0) {
            // Equal shapes without elements; keep checking the remaining dimensions.
            for (int e = d + 1; e < ndim; ++e) {
                if (x.shape[e] != y.shape[e]) {
                    return false;
                }
            }
            return true;
        }
    }
    const char *px = static_cast<const char *>(x.buf);
    const char *py = static_cast<const char *>(y.buf);
    if (ndim == 0) {
        return standin::object_at(px) == standin::object_at(py);
    }
    // Odometer over the outer dimensions, tight loop over the last one.
    const int last = ndim - 1;
    const Py_ssize_t n_inner = x.shape[last];
    const Py_ssize_t sx = x.strides[last], sy = y.strides[last];
    std::vector<Py_ssize_t> index(static_cast<size_t>(ndim), 0);
    for (;;) {
        const char *qx = px;
        const char *qy = py;
        for (Py_ssize_t i = 0; i < n_inner; ++i, qx += sx, qy += sy) {
            if (standin::object_at(qx) != standin::object_at(qy)) {
                return false;
            }
        }
        int d = last - 1;
        for (; d >= 0; --d) {
            if (++index[d] < x.shape[d]) {
                px += x.strides[d];
                py += y.strides[d];
                break;
            }
            px -= x.strides[d] * (x.shape[d] - 1);
            py -= y.strides[d] * (y.shape[d] - 1);
            index[d] = 0;
        }
        if (d < 0) {
            return true;
        }
    }
}

PyObject *py_all_refs_match(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "_all_refs_match() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    return PyBool_FromLong(refs_match(args[0], args[1]));
}

PyMethodDef util_functions[] = {
    {"_isscalar", py_isscalar, METH_O,
     "_isscalar($module, x, /)\n--\n\n"
     "True for a number: int, float, bool and numpy integer, floating and bool scalars.\n"
     "False for every array (0-d included), str, sequence and modelling object."},
    {"_isstr", py_isstr, METH_O, "_isstr($module, x, /)\n--\n\nTrue for a str."},
    {"_stringtobytes", py_stringtobytes, METH_O,
     "_stringtobytes($module, s, /)\n--\n\n"
     "UTF-8 bytes of a str, for the solver library's NUL-terminated texts.\n"
     "ValueError for an embedded null character, TypeError for a non-str."},
    {"_bytestostring", py_bytestostring, METH_O,
     "_bytestostring($module, b, /)\n--\n\nstr of the UTF-8 bytes of a library text."},
    {"_all_refs_match", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_all_refs_match)),
     METH_FASTCALL,
     "_all_refs_match($module, a, b, /)\n--\n\n"
     "True only when a and b are object arrays of equal shape holding the same objects\n"
     "position by position; False for anything else.  Never raises."},
    {nullptr, nullptr, 0, nullptr}};

// Names implemented in Python and bound into this module at load.
const char *const kPythonLevelNames[] = {
    "_broadcast_shapes",           "_matmul_shape",
    "_axis_to_axeslist",           "_dense_matmul_kernel",
    "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel",
};

// ---------------------------------------------------------------------------------------
// Module set-up.  The module is one process-wide object: `_core` re-exports `_isscalar`
// and callers keep the handle type, so a re-import must give the same objects.

int add_capsule(PyObject *table, const char *name, void *fn, const char *signature) {
    Ref cap = Ref::steal(PyCapsule_New(fn, signature, nullptr));
    if (!cap) {
        return -1;
    }
    return PyDict_SetItemString(table, name, cap.get());
}

void setup(tv::Setup &s) {
    if (g_cpointer_type == nullptr) {
        g_cpointer_type = reinterpret_cast<PyTypeObject *>(tv::check(PyType_FromSpec(&cpointer_type_def)));
    }
    Ref doc = tv::str("Utility functions of the tevanopy package.");
    s.bind("__doc__", doc.get());
    Ref modname = tv::own(PyModule_GetNameObject(s.module()));
    for (PyMethodDef *def = util_functions; def->ml_name != nullptr; ++def) {
        Ref fn = tv::own(PyCFunction_NewEx(def, s.module(), modname.get()));
        s.bind(def->ml_name, fn.get());
    }
    s.bind("CPointer", reinterpret_cast<PyObject *>(g_cpointer_type));
    Ref table = tv::own(PyDict_New());
    tv::check_status(add_capsule(table.get(), "_ptr", reinterpret_cast<void *>(util_ptr), kPtrSignature));
    tv::check_status(add_capsule(table.get(), "_wrapptr", reinterpret_cast<void *>(util_wrapptr), kWrapptrSignature));
    s.bind("__capi__", table.get());
    Ref impl = tv::own(PyImport_ImportModule("tevanopy._utilimpl"));
    for (const char *name : kPythonLevelNames) {
        Ref fn = tv::own(PyObject_GetAttrString(impl.get(), name));
        s.bind(name, fn.get());
    }
}

tv::ModuleFrame frame("_util", "tevanopy._util", setup);

}  // namespace

PyMODINIT_FUNC PyInit__util(void) { return frame.init(); }
