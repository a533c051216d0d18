// The boundary guard: every entry point (method, slot, module exec) runs its body
// through exactly one of these, which turns C++ exceptions into a set Python error.
//
// One thing passes through it unchanged: the end of a thread at interpreter exit.
// Once finalisation has started, CPython 3.9 to 3.13 ends every other thread that
// tries to take the GIL back (at the eval loop's switch between threads, at the end of
// a section that released the GIL) with pthread_exit, and glibc carries that out as a
// forced unwind: the foreign exception abi::__forced_unwind, which runs the cleanups
// of every frame up to the thread's start (3.14 and 3.15 hold such a thread for good
// instead, unwinding nothing: the rules below then cost nothing).  A daemon thread
// inside our code meets it in any C-API call that can run Python code: a call, an
// attribute lookup, a comparison, a conversion, a release whose finaliser runs Python,
// an allocation that starts a garbage collection.  It must reach the thread's start: a
// handler that ends it makes glibc abort the process ("FATAL: exception not rethrown"),
// and a noexcept frame on its way calls std::terminate.  Nothing is lost by letting it
// pass: the thread is gone either way and the process is ending.  Hence:
//   * the guard's catch-all rethrows it (handling_foreign_exception) before it converts
//     anything; the interpreter's C frames above the guard have no cleanups and let it
//     through, as for the interpreter's own C code;
//   * every other `catch (...)` that can see it does the same; handlers of our own
//     types (PyErrSet, std::bad_alloc) never see it;
//   * no frame between a call that can run Python code and the guard is noexcept:
//     the guards themselves, the functions, and the destructors (Ref's is
//     noexcept(false); containers of references are tv::OwnedVector, see ref.h);
//   * the thread no longer holds the GIL while the unwind runs, so destructors then
//     leave objects alone (ref.h, may_touch_objects): references leak, since
//     releasing them would race with the finalising thread.
// An entry point therefore runs its whole body through guard() or guard_status() and
// keeps to the rules above; nothing else is needed.  One case is beyond any C++ code:
// a thread ended inside a destructor that runs while an ordinary exception is already
// unwinding (a finaliser running Python code at the moment of exit) still ends in
// std::terminate, as the language allows one unwind at a time.
#ifndef TEVANOPY_TV_GUARD_H
#define TEVANOPY_TV_GUARD_H

#include "tv/ref.h"

#include <exception>
#include <new>

namespace tv {

void set_error_from_current_exception();

// Inside a handler: whether the exception is a foreign one, which C++ code can neither
// hold nor convert (std::current_exception gives none for it).  Here it is always the
// forced unwind of a thread being ended.  (A handler of abi::__forced_unwind would
// bind a reference to an object that does not exist.)
inline bool handling_foreign_exception() noexcept { return !std::current_exception(); }

// Body returns a Ref (the new reference handed to the caller).
template <class F> PyObject *guard(F &&body) {
    try {
        return body().release();
    } catch (...) {
        if (handling_foreign_exception()) throw;
        set_error_from_current_exception();
        return nullptr;
    }
}

// Body returns nothing (or an int status); -1 on error.
template <class F> int guard_status(F &&body) {
    try {
        body();
        return 0;
    } catch (...) {
        if (handling_foreign_exception()) throw;
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace tv

#endif
