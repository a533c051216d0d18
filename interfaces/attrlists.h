// The list calls of tevanopy._attrio offered to the matrix module as C functions.
//
// The matrix handles read and write an attribute of all their elements through the
// module functions `_gettypedattrlist` and `_settypedattrlist`, which take the index
// codes as a Python list, return the values of a read as a list, and take the values
// of a write as a sequence.  Where nobody has replaced those functions, the lists are
// invisible, so the handles skip them: they hand in the index codes read from their
// elements as a C array, receive the values of a read straight into their result
// array, and give the values of a write as a one-dimensional array.  Each function
// below does exactly what the module function does with an index list of the same
// codes (the same Python calls, checks, errors and library call, in the same order),
// apart from building and reading the lists.
//
// `_attrio` publishes the table when it loads (attributes/attrlistcalls.cpp), in a
// capsule of that name stored in the interpreter's own dictionary
// (PyInterpreterState_GetDict): nothing is added to its module namespace.
#ifndef TEVANOPY_ATTRLISTS_H
#define TEVANOPY_ATTRLISTS_H

#include <Python.h>

#define TEVANOPY_ATTRLISTS_NAME "tevanopy._attrio.list_calls"

struct AttrListCalls {
    int version;  // attr_list_calls_version

    // 1 when fn is the module's own `_getattrinfo` and a call of it for obj runs no
    // Python code unless it raises (the functions and names it uses are the modules'
    // own, obj's `_cmodel` is an instance field), else 0.
    int (*is_quiet_attr_info)(PyObject *fn, PyObject *obj);
    // 1 when fn is the module's own `_gettypedattrlist` (`_settypedattrlist`), else 0.
    int (*is_list_read)(PyObject *fn);
    int (*is_list_write)(PyObject *fn);

    // `_gettypedattrlist(obj, attrname, attrtype, codes)` for a type code that is the
    // int 0, 1 or 2: value i goes to out[i] as a UCS4 code point, an int32 or a double
    // (the list's value at i), `out` holding count zeroed values.  0 on success, -1
    // with a Python error set.
    int (*read_into)(PyObject *obj, PyObject *attrname, PyObject *attrtype, Py_ssize_t count, const int *codes,
                     void *out);

    // `_settypedattrlist(obj, attrname, attrtype, codes, values)`; values is any
    // sequence the module function takes (the matrix handles give a one-dimensional
    // numpy array), and `given` tells how it is given (attr_values_*).  0 on success, -1
    // with a Python error set.
    int (*write_from)(PyObject *obj, PyObject *attrname, PyObject *attrtype, Py_ssize_t count, const int *codes,
                      PyObject *values, int given);

    // `_getattrinfo(obj, attrname)`: 0 with info[] = (type, kind, settable), -1 with a
    // Python error set.  Its refusals (a name the library does not know, or a query
    // during an optimisation) are set without unwinding: numpy probes every operand for
    // names no handle has.
    int (*attr_info)(PyObject *obj, PyObject *attrname, int info[3]);
};

// How write_from is given its values:
enum {
    // a sequence like any other;
    attr_values_sequence = 0,
    // the caller's private array, handed over: a contiguous float64 array may be mapped
    // in place and given to the library as it is;
    attr_values_scratch = 1,
    // a view of the caller's own array, whose values at the time of the call are the
    // values of the write: a contiguous float64 array is read where it is, and copied
    // first when a step before the library call may run Python code (which could change
    // it); it is never written.
    attr_values_borrowed = 2,
};

static const int attr_list_calls_version = 3;

#endif
