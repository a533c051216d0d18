// Nesting through Python calls: where a level of ours counts, and the stop before the
// stack ends.  This is the one account of the design (tv/nesting.h says how to use it,
// tv/versions.h holds what differs between interpreters).
//
// What the interpreter counts.  Up to 3.11 each thread state counts Python frames and C
// levels together against the recursion limit; a call of a built-in function or of a
// method descriptor from C code enters a level (Py_EnterRecursiveCall), and so does one
// from Python code on 3.9 and 3.10 (3.11 specialises the call and enters none).  3.12 and
// 3.13 count Python frames against the recursion limit and C levels against a C limit of
// their own (1,500 levels on 3.12, 10,000 on 3.13); 3.14 keeps the count of Python frames
// and judges C levels by the stack pointer alone (its RecursionError then reads "Stack
// overflow ...").  None of them looks at the stack before 3.14, nor at a thread's stack
// smaller than it assumes.  Every count lives in the thread state's public fields, which
// a coroutine library that switches stacks on one thread (greenlet, and gevent and
// eventlet over it) saves with a coroutine that switches away and restores when it
// resumes: a level in that count belongs to the coroutine that holds it, and a thousand
// coroutines suspended inside member calls take nothing from the others.
//
// What a level of ours adds.  A member call costs the interpreter's count what a
// built-in's call costs there, and no level more: the interpreter already charges the
// call where it charges a built-in's, so a nesting through members reaches what the same
// nesting through built-ins reaches (a member's body that calls Python code, and that
// code the member again, pays the Python frame as a built-in's caller does).  What the
// interpreter would not stop is a nesting of our C code alone: flatten calling itself on
// a deep list (a loop here, which takes no stack), a keydict generator whose step starts
// another, select calling select for each alternative.  3.9 counts each such level
// against the recursion limit, and so do we, on every version:
// - Up to 3.11 a call of a member from C code is counted by the interpreter itself, so a
//   member call's level adds nothing to the count; a level that is no call (a keydict
//   step, a round of flatten's loop) enters one with Py_EnterRecursiveCall.
// - From 3.12 the interpreter's count of C levels is measured against its C limit only,
//   and 3.14 has none.  There a level counts one level of the Python frames' count (which
//   is measured against the recursion limit) where it nests under the same Python frame
//   as the level entered before it on the thread: no Python frame stands between them, so
//   the interpreter saw none.  Where a Python frame stands between, the frame is counted,
//   and the level is not.  Each thread keeps the frame of its innermost level (saved and
//   given back by each level), which a coroutine switch can leave stale: a live frame
//   belongs to one coroutine, so a stale record can at worst count one level that nests
//   under a frame at a reused address, or miss one, never a level of another coroutine.
// One count holds every module's levels: the interpreter's.  (From 3.12 each module keeps
// its own record of the innermost frame, so a nesting of C code alone that alternates
// between modules goes uncounted for the first level of each module under a frame.)
//
// The stop before the stack's end.  Counting is not enough: a nesting with a Python frame
// in each level (a subclass's override calling the base method, an element's __float__
// or __radd__ that starts the operation again) takes a kilobyte or more of native stack
// per level of the recursion limit, and outruns a thread's stack of a megabyte (or 256
// KiB) long before the limit.  So every level, a member call's included, checks that its
// frame is still above the lowest address of the thread's stack plus a margin, which
// holds the stack one level uses until the next check (under a kilobyte for flatten alone
// on a release build, a few with a Python frame or numpy's object arithmetic in the
// level, more under a sanitizer) and leaves room for the RecursionError to be made and to
// travel back out.  The margin is twice the one 3.14 keeps, so that ours (with 3.9's
// text) comes first there.  In a stack smaller than four margins the margin is a quarter
// of it, so that a small thread still nests a little.
//
// The first level a module enters on a thread reads the bounds of the thread's stack
// (pthread_getattr_np; for the main thread glibc derives them from the stack limit at
// that moment, reading /proc/self/maps) into the module's thread_local record.  Before it
// refuses, a level reads the bounds again: the main thread's stack grows on demand up to
// the stack limit in force, and a limit raised after the first read (resource.setrlimit)
// gives it room the first read did not see.  A read that fails (no file descriptor left)
// keeps the bounds read before; until a first read succeeds nothing is judged.  greenlet
// runs each of its coroutines on the thread's own stack (it copies away the part of one
// that switches out), so the check holds in every coroutine alike.  A frame below the
// bounds read (code running on a stack of its own, as some other coroutine libraries give
// each coroutine) is not judged: the count still holds.  The record holds no object and
// nothing to free, and every module keeps its own (each links its own copy of this
// library): they read the same bounds.
//
// The cost.  Every call of a member enters a level (tv/members.h), so entering and leaving
// one is kept to a few instructions: up to 3.11 the stack check alone (the record, a TLS
// descriptor, see CMakeLists.txt, and the frame address); from 3.12 also the thread
// state's running frame, compared with the record's.  The bounds are read only where a
// level reaches the margin, or on a thread's first level.
#include "tv/nesting.h"

#include "tv/errors.h"

#include <algorithm>
#include <cstdint>

#include <pthread.h>

namespace tv {

struct ThreadNesting {
    std::uintptr_t low;   // the stack's lowest address (0: not read yet)
    std::uintptr_t stop;  // a frame below this address is looked at closer
#if TV_LEVELS_COUNT_BY_FRAME
    const void *frame;  // the Python frame under which the innermost level was entered
#endif
};

namespace {

constexpr std::size_t stack_margin = 64 * 1024;

// Until the bounds are read every frame lies below stop, and is looked at closer.
#if TV_LEVELS_COUNT_BY_FRAME
thread_local ThreadNesting thread_nesting = {0, UINTPTR_MAX, nullptr};
#else
thread_local ThreadNesting thread_nesting = {0, UINTPTR_MAX};
#endif

// The bounds of the calling thread's stack; false where they cannot be read.
bool read_stack(std::uintptr_t &low, std::uintptr_t &stop) noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void *addr = nullptr;
    std::size_t size = 0;
    const bool read = pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr;
    if (read) {
        low = reinterpret_cast<std::uintptr_t>(addr);
        stop = low + std::min(stack_margin, size / 4);
    }
    pthread_attr_destroy(&attr);
    return read;
}

__attribute__((noinline)) void near_stack_end(ThreadNesting &t, std::uintptr_t here, const char *where) {
    if (here < t.low) return;  // another stack
    std::uintptr_t low = 0, stop = 0;
    if (read_stack(low, stop)) {
        t.low = low;
        t.stop = stop;
    } else if (t.low == 0) {
        return;  // never read: nothing to judge by (the next level asks again)
    }
    if (here >= t.low && here < t.stop) raise_recursion_error(where);
}

inline ThreadNesting &checked_stack(const char *where) {
    ThreadNesting &t = thread_nesting;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (TV_UNLIKELY(here < t.stop)) near_stack_end(t, here, where);
    return t;
}

}  // namespace

void check_stack(const char *where) { checked_stack(where); }

#if TV_LEVELS_COUNT_BY_FRAME
void RecursionLevel::deeper(const char *where) {
    ThreadNesting &t = checked_stack(where);
    const void *frame = running_frame();
    if (frame == t.frame) {
        depth_.enter(where);
        ++counted_;
    }
    if (thread_ == nullptr) {
        thread_ = &t;
        outer_frame_ = t.frame;
    }
    t.frame = frame;
}

void RecursionLevel::leave() noexcept {
    thread_->frame = outer_frame_;
    if (counted_ != 0) depth_.leave(counted_);
}
#endif

}  // namespace tv
