// The boundary guard: every entry point (method, slot, module exec) runs its body
// through exactly one of these, which turns C++ exceptions into a set Python error.
#ifndef TEVANOPY_TV_GUARD_H
#define TEVANOPY_TV_GUARD_H

#include "tv/ref.h"

#include <exception>
#include <new>

namespace tv {

void set_error_from_current_exception() noexcept;

// Body returns a Ref (the new reference handed to the caller).
template <class F>
PyObject *guard(F &&body) noexcept {
    try {
        return body().release();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Body returns nothing (or an int status); -1 on error.
template <class F>
int guard_status(F &&body) noexcept {
    try {
        body();
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

}  // namespace tv

#endif
