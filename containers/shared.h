// Helpers shared by the container modules: mapping access with a dict fast path, method
// calls with a tuple of arguments or through a base type's own member, and a `finally:`
// runner.  The private fields kept in the instance __dict__ are read through
// tv::DictFields.
#ifndef TEVANOPY_CONTAINERS_SHARED_H
#define TEVANOPY_CONTAINERS_SHARED_H

#include "tv.h"

#include <vector>

namespace containers {

// m[key], or an empty Ref when the key is absent (KeyError of a non-dict mapping).
inline tv::Ref mapping_get(PyObject *m, PyObject *key) {
    if (PyDict_Check(m)) {
        PyObject *v = PyDict_GetItemWithError(m, key);
        if (v == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
        return tv::borrow(v);
    }
    PyObject *v = PyObject_GetItem(m, key);
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw tv::PyErrSet{};
        PyErr_Clear();
    }
    return tv::Ref::steal(v);
}

inline void mapping_set(PyObject *m, PyObject *key, PyObject *value) {
    if (PyDict_Check(m)) {
        tv::check_status(PyDict_SetItem(m, key, value));
    } else {
        tv::check_status(PyObject_SetItem(m, key, value));
    }
}

// obj.<name>(*args) through attribute lookup on the instance; `args` is a tuple.
inline tv::Ref call_method_tuple(PyObject *obj, const tv::Name &name, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    std::vector<PyObject *> stack(static_cast<size_t>(n) + 1);
    stack[0] = obj;
    for (Py_ssize_t i = 0; i < n; ++i) stack[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(args, i);
    return tv::own(PyObject_VectorcallMethod(name.get(), stack.data(), static_cast<size_t>(n) + 1, nullptr));
}

// base(self, *args, **kwargs) for an unbound method or slot wrapper of a base type:
// the base's own argument errors apply, and the call never goes through the instance.
inline tv::Ref call_unbound(PyObject *base_member, PyObject *self, PyObject *args, PyObject *kwargs) {
    Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
    std::vector<PyObject *> stack(static_cast<size_t>(n) + 1);
    stack[0] = self;
    for (Py_ssize_t i = 0; i < n; ++i) stack[static_cast<size_t>(i) + 1] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) == 0) kwargs = nullptr;
    return tv::own(PyObject_VectorcallDict(base_member, stack.data(), static_cast<size_t>(n) + 1, kwargs));
}

// The member `name` of a built-in base type's own namespace (an unbound descriptor).
inline tv::Ref base_member(PyTypeObject *base, const char *name) {
    // Attribute access on the type gives the descriptor itself, unbound.
    return tv::getattr(reinterpret_cast<PyObject *>(base), name);
}

// Runs `body` while an exception is pending and restores that exception afterwards,
// as a `finally:` clause does; an error raised by `body` replaces it, with the
// pending one as its context.
template <class F> void run_keeping_error(F &&body) {
    tv::PendingError pending;
    body();
}

}  // namespace containers

#endif
