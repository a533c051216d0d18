// Instances of the few C types built at run time by PyType_FromSpec:
// they are collected objects of a heap type, which hold a reference to their type.
#ifndef TEVANOPY_TV_HEAPTYPE_H
#define TEVANOPY_TV_HEAPTYPE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tv {

// tp_dealloc of such a type whose tp_clear is `Clear`: untracks the instance, drops its
// references, frees it and then the reference to its type.
template <int (*Clear)(PyObject *)> void dealloc_collected(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace tv

#endif
