// tevanopy._exception: the package's exception class and the exported C functions that
// read the solver library's last-error texts (table `__capi__`).

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "tevano_c.h"
#include "tv.h"

namespace {

using tv::Ref;

const char *const kPtrSignature = "void *(PyObject *)";
const char *const kMessageSignature = "PyObject *(void *)";

using PtrFunction = void *(*)(PyObject *);
PtrFunction g_ptr = nullptr;  // tevanopy._util's `_ptr`

// A library text as str; a NULL text reads as "".  Library texts are meant to be UTF-8;
// a stray invalid byte must not turn a message into a second error, so it is replaced.
PyObject *text_to_str(const char *text) {
    if (text == nullptr) {
        return PyUnicode_FromStringAndSize("", 0);
    }
    return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "replace");
}

// Exported C function "PyObject *(void *)": the last error text of a raw model pointer.
PyObject *get_model_errormsg_string(void *model) {
    if (model == nullptr) {
        PyErr_SetString(PyExc_ValueError, "NULL solver model pointer");
        return nullptr;
    }
    return text_to_str(TVXgetmodelerrormsg(static_cast<TVXmodel *>(model)));
}

// Exported C function "PyObject *(void *)": the last error text of a raw environment pointer.
PyObject *get_env_errormsg_string(void *env) {
    if (env == nullptr) {
        PyErr_SetString(PyExc_ValueError, "NULL solver environment pointer");
        return nullptr;
    }
    return text_to_str(TVXgeterrormsg(static_cast<TVXenv *>(env)));
}

// ---------------------------------------------------------------------------------------
// TevanoError(code, detail): args stay (code, detail); the text is computed once, at
// construction.

struct TevanoErrorObject {
    PyBaseExceptionObject base;
    PyObject *text;  // NULL: not constructed as (code, detail); the base class's str applies
};

PyTypeObject *g_error_type = nullptr;

inline PyTypeObject *exception_base() { return reinterpret_cast<PyTypeObject *>(PyExc_Exception); }

// Swallows an Exception raised while the message is looked up.  Anything else
// (KeyboardInterrupt, SystemExit) stays set and makes the construction fail.
bool swallow_exception() {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

// The attribute by generic lookup only: instance dict, slots and class attributes, never
// the class's __getattr__ fallback (a batch's fallback calls the library; a matrix
// handle's would read solver attributes).  NULL with an exception set when absent.
PyObject *generic_attr(PyObject *obj, const char *name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) {
        return nullptr;
    }
    return PyObject_GenericGetAttr(obj, key.get());
}

// Text of the handle's solver object through `_ptr` and the library; NULL with an
// exception set on any failure.
PyObject *handle_text(PyObject *handle, bool model) {
    void *ptr = g_ptr(handle);
    if (ptr == nullptr) {
        return nullptr;
    }
    return model ? get_model_errormsg_string(ptr) : get_env_errormsg_string(ptr);
}

// The message of a detail object: the last error of its model, else of its environment,
// else str(detail).  Every Exception on the way gives "".
PyObject *detail_text(PyObject *detail) {
    const char *fields[] = {"_cmodel", "_cenv"};
    for (int i = 0; i < 2; ++i) {
        Ref handle = Ref::steal(generic_attr(detail, fields[i]));
        if (handle) {
            PyObject *text = handle_text(handle.get(), i == 0);
            if (text != nullptr) {
                return text;
            }
            return swallow_exception() ? PyUnicode_FromStringAndSize("", 0) : nullptr;
        }
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return swallow_exception() ? PyUnicode_FromStringAndSize("", 0) : nullptr;
        }
        PyErr_Clear();
    }
    PyObject *text = PyObject_Str(detail);
    if (text != nullptr) {
        return text;
    }
    return swallow_exception() ? PyUnicode_FromStringAndSize("", 0) : nullptr;
}

int error_init(PyObject *self, PyObject *args, PyObject *kwds) {
    if (exception_base()->tp_init(self, args, kwds) < 0) {  // stores args, refuses keywords
        return -1;
    }
    auto *err = reinterpret_cast<TevanoErrorObject *>(self);
    Py_CLEAR(err->text);
    if (PyTuple_GET_SIZE(args) != 2) {
        return 0;
    }
    PyObject *detail = PyTuple_GET_ITEM(args, 1);
    PyObject *text;
    if (PyUnicode_CheckExact(detail)) {
        Py_INCREF(detail);
        text = detail;
    } else if (PyUnicode_Check(detail)) {
        text = PyUnicode_FromObject(detail);  // an exact str copy of a str subclass
    } else {
        text = detail_text(detail);
    }
    if (text == nullptr) {
        return -1;
    }
    err->text = text;
    return 0;
}

PyObject *error_str(PyObject *self) {
    auto *err = reinterpret_cast<TevanoErrorObject *>(self);
    if (err->text != nullptr) {
        Py_INCREF(err->text);
        return err->text;
    }
    return exception_base()->tp_str(self);
}

int error_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<TevanoErrorObject *>(self)->text);
    return exception_base()->tp_traverse(self, visit, arg);
}

int error_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<TevanoErrorObject *>(self)->text);
    return exception_base()->tp_clear(self);
}

PyType_Slot error_slots[] = {
    {Py_tp_init, reinterpret_cast<void *>(error_init)},
    {Py_tp_str, reinterpret_cast<void *>(error_str)},
    {Py_tp_traverse, reinterpret_cast<void *>(error_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(error_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(tv::dealloc_collected<error_clear>)},
    {Py_tp_doc, const_cast<char *>("TevanoError(code, detail)\n\n"
                                   "Error of the tevanopy package.  code is an int; detail is the\n"
                                   "message, or the model, element, environment or batch whose last\n"
                                   "solver error text is the message.")},
    {0, nullptr}};

PyType_Spec error_type_def = {"tevanopy._exception.TevanoError", sizeof(TevanoErrorObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, error_slots};

// ---------------------------------------------------------------------------------------
// Module set-up: one process-wide module object, so that every importer (the core module
// re-exports TevanoError) sees the same class.

int add_capsule(PyObject *table, const char *name, void *fn, const char *signature) {
    Ref cap = Ref::steal(PyCapsule_New(fn, signature, nullptr));
    if (!cap) {
        return -1;
    }
    return PyDict_SetItemString(table, name, cap.get());
}

tv::CFunction<PtrFunction> util_ptr;

void setup(tv::Setup &s) {
    s.import_c_function(util_ptr, "tevanopy._util", "_ptr", kPtrSignature);
    g_ptr = util_ptr.fn;
    if (g_error_type == nullptr) {
        Ref bases = tv::own(PyTuple_Pack(1, PyExc_Exception));
        g_error_type =
            reinterpret_cast<PyTypeObject *>(tv::check(PyType_FromSpecWithBases(&error_type_def, bases.get())));
    }
    Ref doc = tv::str("Exception class of the tevanopy package.");
    s.bind("__doc__", doc.get());
    s.bind("TevanoError", reinterpret_cast<PyObject *>(g_error_type));
    Ref table = tv::own(PyDict_New());
    tv::check_status(add_capsule(table.get(), "_get_model_errormsg_string",
                                 reinterpret_cast<void *>(get_model_errormsg_string), kMessageSignature));
    tv::check_status(add_capsule(table.get(), "_get_env_errormsg_string",
                                 reinterpret_cast<void *>(get_env_errormsg_string), kMessageSignature));
    s.bind("__capi__", table.get());
}

tv::ModuleFrame frame("_exception", "tevanopy._exception", setup);

}  // namespace

PyMODINIT_FUNC PyInit__exception(void) { return frame.init(); }
