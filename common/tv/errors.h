// Raising Python errors from C++: each helper sets the error and throws PyErrSet.
#ifndef TEVANOPY_TV_ERRORS_H
#define TEVANOPY_TV_ERRORS_H

#include "tv/ref.h"

namespace tv {

[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise_object(PyObject *type, PyObject *value);
[[noreturn]] void raise_format(PyObject *type, const char *format, ...);

[[noreturn]] inline void raise_type_error(const char *message) { raise(PyExc_TypeError, message); }
[[noreturn]] inline void raise_value_error(const char *message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void raise_index_error(const char *message) { raise(PyExc_IndexError, message); }
[[noreturn]] inline void raise_attribute_error(const char *message) { raise(PyExc_AttributeError, message); }

// AttributeError whose only argument is `text` (any object, e.g. a str built at run time).
[[noreturn]] void raise_attribute_error_object(PyObject *text);

// KeyError carrying `key` as its single argument, even when the key is a tuple.
[[noreturn]] void raise_key_error(PyObject *key);

// TevanoError(code, detail), the class taken from the module namespace at the time of
// the call so that a rebinding of the name takes effect; the code as an object (a
// constant read from the namespace, say) or as a number.
[[noreturn]] void raise_tevano_error_code(PyObject *code, PyObject *detail);
[[noreturn]] void raise_tevano_error(long code, PyObject *detail);
[[noreturn]] void raise_tevano_error(long code, const char *text);

// A bare assertion: AssertionError without a message, skipped when the interpreter
// runs optimised (as an `assert` statement would be).
void bare_assert(bool condition);
// Whether bare assertions run (false under -O); a check that has to read something
// first reads it only when this is true, as an `assert` statement would.
bool assertions_enabled();

// Inside a handler for "any exception": true when the pending error is an Exception
// subclass (which the caller may then handle); other errors (KeyboardInterrupt,
// SystemExit) stay set and the caller rethrows.  `pending_exception()` fetches the
// pending error as a normalised exception instance and clears it.
bool pending_is_exception() noexcept;
Ref pending_exception();

// Raises `type(message)` with `context` (an exception instance) as its __context__.
[[noreturn]] void raise_with_context(PyObject *type, PyObject *message, Ref context);

}  // namespace tv

#endif
