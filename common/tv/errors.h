// Raising Python errors from C++: each helper sets the error and throws PyErrSet.
#ifndef TEVANOPY_TV_ERRORS_H
#define TEVANOPY_TV_ERRORS_H

#include "tv/ref.h"

#include <type_traits>

namespace tv {
class Name;
}

namespace tv {

[[noreturn]] void raise(PyObject *type, const char *message);
[[noreturn]] void raise_object(PyObject *type, PyObject *value);
[[noreturn]] void raise_format(PyObject *type, const char *format, ...);

[[noreturn]] inline void raise_type_error(const char *message) { raise(PyExc_TypeError, message); }
[[noreturn]] inline void raise_value_error(const char *message) { raise(PyExc_ValueError, message); }
[[noreturn]] inline void raise_index_error(const char *message) { raise(PyExc_IndexError, message); }
[[noreturn]] inline void raise_attribute_error(const char *message) { raise(PyExc_AttributeError, message); }

// RecursionError as the interpreter raises it where its count of nested calls is at the
// limit: "maximum recursion depth exceeded" and `where` (" while calling a Python
// object"), the text of 3.9, which every later version keeps.
[[noreturn]] void raise_recursion_error(const char *where);

// AttributeError whose only argument is `text` (any object, e.g. a str built at run
// time).  `set_attribute_error_object` sets the same error without throwing, for the one
// place where a refusal is the common answer (a protocol probe, see matrix/handles.cpp):
// false when even that failed (another error is set then).
[[noreturn]] void raise_attribute_error_object(PyObject *text);
bool set_attribute_error_object(PyObject *text) noexcept;

// TevanoError(code, detail), the class taken from the module namespace at the time of
// the call so that a rebinding of the name takes effect; the code as an object (a
// constant read from the namespace, say) or as a number.  `context`, when given,
// becomes the new exception's __context__.
[[noreturn]] void raise_tevano_error_code(PyObject *code, PyObject *detail, Ref context = Ref());
[[noreturn]] void raise_tevano_error(long code, PyObject *detail);
[[noreturn]] void raise_tevano_error(long code, const char *text);

// TevanoError(TVX.<name>, text) or TevanoError(TVX.<outer>.<name>, text): the path
// is read from the module namespace's TVX at the time of the call.
[[noreturn]] void raise_tvx(const Name &name, const char *text);
[[noreturn]] void raise_tvx(const Name &outer, const Name &name, const char *text);

// Whether bare assertions run (false under -O).
bool assertions_enabled();
// A bare assertion, as an `assert` statement: AssertionError without a message.  The
// condition is a callable evaluated only while assertions run, so that the Python code
// it may call (isinstance, comparisons) is skipped under -O as the statement skips it:
//     tv::bare_assert([&] { return tv::isinstance(arr, ndarray); });
[[noreturn]] void raise_bare_assertion();
template <class Condition, class = std::enable_if_t<std::is_invocable_r_v<bool, Condition &>>>
void bare_assert(Condition &&condition) {
    if (assertions_enabled() && !condition()) raise_bare_assertion();
}
// The same over a condition already computed: the caller evaluates it whether assertions
// run or not, so it may hold no Python code (a C++ test such as `false` on a branch that
// cannot be reached, or a test made inside the caller's own `if (assertions_enabled())`).
inline void bare_assert(bool condition) {
    if (!condition && assertions_enabled()) raise_bare_assertion();
}

// Inside a handler for "any exception": true when the pending error is an Exception
// subclass (which the caller may then handle); other errors (KeyboardInterrupt,
// SystemExit) stay set and the caller rethrows.  `pending_exception()` fetches the
// pending error as a normalised exception instance and clears it.
bool pending_is_exception() noexcept;
Ref pending_exception();

// Raises `type(message)` with `context` (an exception instance) as its __context__.
[[noreturn]] void raise_with_context(PyObject *type, PyObject *message, Ref context);

// Sets the pending exception aside while code runs that must not lose it, as a
// `finally:` clause does: fetched on construction, pending again on destruction.  An
// error the code leaves set without raising is dropped; one it raises (a PyErrSet
// leaving the scope) propagates with the stashed exception as its __context__.
class PendingError {
public:
    PendingError();
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    ~PendingError() noexcept(false);
    // The stashed exception (borrowed; NULL when none was pending) and its parts.
    PyObject *type() const noexcept { return type_; }
    PyObject *value() const noexcept { return value_; }
    PyObject *traceback() const noexcept { return tb_; }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
    int unwinding_;
};

}  // namespace tv

#endif
