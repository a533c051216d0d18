/*
 * Bridges C++ exceptions and the Python error indicator. Each raise function sets the indicator
 * and then throws an empty PyErrSet, so the pending Python error carries the payload and the C++
 * exception only unwinds. set_error_from_current_exception turns whatever is being thrown back
 * into a Python error. raise_tvx and raise_tevano_error_code look up TVX and TevanoError in the
 * module namespace on every call. PendingError sets a pending error aside for one scope and
 * restores it afterwards, or chains it.
 */
#include "tv/errors.h"

#include "tv/calls.h"
#include "tv/guard.h"

#include <cstdarg>
#include <exception>
#include <new>

namespace tv {

// Must be called inside a catch handler, because the bare throw rethrows the active exception and
// terminates with none. If a PyErrSet arrives after the indicator was cleared, a SystemError is
// set so the caller's failure return still has an exception.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (const PyErrSet &) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

void raise(PyObject *type, const char *message) {
    PyErr_SetString(type, message);
    throw PyErrSet{};
}

void raise_object(PyObject *type, PyObject *value) {
    PyErr_SetObject(type, value);
    throw PyErrSet{};
}

void raise_recursion_error(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw PyErrSet{};
}

void raise_format(PyObject *type, const char *format, ...) {
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(type, format, vargs);
    va_end(vargs);
    throw PyErrSet{};
}

// Packing the text into a one-tuple makes the normalised exception take it as its single argument.
// Returns false, with PyTuple_Pack's error pending, when the tuple cannot be made.
bool set_attribute_error_object(PyObject *text) noexcept {
    PyObject *args = PyTuple_Pack(1, text);
    if (args == nullptr) return false;
    PyErr_SetObject(PyExc_AttributeError, args);
    // A tuple of a str: its release runs no Python code.
    Py_DECREF(args);
    return true;
}

void raise_attribute_error_object(PyObject *text) {
    // Throws whether or not setting succeeded; on failure the pending error is the packing error.
    set_attribute_error_object(text);
    throw PyErrSet{};
}

namespace {

Name n_TevanoError("TevanoError");

}  // namespace

void raise_tevano_error_code(PyObject *code, PyObject *detail, Ref context) {
    // Held while it runs: the call may rebind the namespace name.
    Ref cls = global(n_TevanoError);
    // Calls whatever TevanoError is currently bound to with (code, detail); if that call raises,
    // its error propagates instead.
    Ref exc = call(cls.get(), {code, detail});
    // `raise` of something that is not an exception instance fails as Python fails it.
    if (!PyExceptionInstance_Check(exc.get())) raise_type_error("exceptions must derive from BaseException");
    // With a context the new exception's __context__ is set to it; the instance is raised under
    // its own type either way.
    if (context) raise_with_context(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get(), std::move(context));
    raise_object(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
}

namespace {

Name n_TVX("TVX");

}  // namespace

void raise_tvx(const Name &name, const char *text) {
    Ref tvx = global(n_TVX);
    // The code is the attribute TVX.<name>; the two-name form below reads TVX.<outer>.<name>.
    Ref code = getattr(tvx.get(), name);
    Ref detail = str(text);
    raise_tevano_error_code(code.get(), detail.get());
}

void raise_tvx(const Name &outer, const Name &name, const char *text) {
    Ref tvx = global(n_TVX);
    Ref group = getattr(tvx.get(), outer);
    Ref code = getattr(group.get(), name);
    Ref detail = str(text);
    raise_tevano_error_code(code.get(), detail.get());
}

void raise_tevano_error(long code, PyObject *detail) {
    // An integer code is boxed, so raise_tevano_error(3, detail) calls TevanoError(3, detail).
    Ref codeobj = own(PyLong_FromLong(code));
    raise_tevano_error_code(codeobj.get(), detail);
}

void raise_tevano_error(long code, const char *text) {
    Ref t = own(PyUnicode_FromString(text));
    raise_tevano_error(code, t.get());
}

namespace {

int optimize_level() {
    // -1 means "not read yet"; sys.flags.optimize is read once and cached. Any error while reading
    // is cleared and counts as level 0.
    static int level = -1;
    if (level < 0) {
        level = 0;
        PyObject *flags = PySys_GetObject("flags");  // borrowed
        if (flags != nullptr) {
            PyObject *opt = PyObject_GetAttrString(flags, "optimize");
            if (opt != nullptr) {
                level = static_cast<int>(PyLong_AsLong(opt));
                Py_DECREF(opt);
            }
            if (PyErr_Occurred()) {
                PyErr_Clear();
                level = 0;
            }
        }
    }
    return level;
}

}  // namespace

void raise_bare_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw PyErrSet{};
}

// `python -O` sets the level to 1, which turns assertions off.
bool assertions_enabled() { return optimize_level() == 0; }

bool pending_is_exception() noexcept { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

// Moves the pending error out of the indicator, leaving it clear, and returns the normalised
// instance with its traceback attached; with nothing pending the Ref holds null.
Ref pending_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
}

// Normalising may call the exception's class, Python code.
PendingError::PendingError() : unwinding_(std::uncaught_exceptions()) {
    PyErr_Fetch(&type_, &value_, &tb_);
    if (type_ == nullptr) return;
    PyErr_NormalizeException(&type_, &value_, &tb_);
    if (tb_ != nullptr && value_ != nullptr) PyException_SetTraceback(value_, tb_);
}

PendingError::~PendingError() noexcept(false) {
    if (!may_touch_objects()) return;  // this thread is being ended at exit (ref.h)
    // If a C++ throw began and a Python error is set, that new error stays and the stashed one
    // becomes its __context__. SetContext steals value_, so value_ is released only when it is
    // absent or is the same object.
    if (std::uncaught_exceptions() > unwinding_ && PyErr_Occurred()) {
        // Raised while the stashed exception was aside: it becomes the new one's context.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (value_ != nullptr && v != nullptr && v != value_) {
            PyException_SetContext(v, value_);  // steals
        } else {
            Py_XDECREF(value_);
        }
        Py_XDECREF(type_);
        Py_XDECREF(tb_);
        PyErr_Restore(t, v, tb);
        return;
    }
    // Otherwise any error raised meanwhile is discarded and the stashed error, possibly none, is
    // restored.
    PyErr_Clear();
    PyErr_Restore(type_, value_, tb_);
}

void raise_with_context(PyObject *type, PyObject *message, Ref context) {
    PyErr_SetObject(type, message);
    if (context) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        // Normalising is needed so there is an instance to take the context; the Ref's reference
        // is handed over to SetContext.
        PyErr_NormalizeException(&t, &v, &tb);
        if (v != nullptr) PyException_SetContext(v, context.release());  // steals
        PyErr_Restore(t, v, tb);
    }
    throw PyErrSet{};
}

}  // namespace tv
