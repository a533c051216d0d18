// Nesting through Python calls: the interpreter's count of nested calls, and a stop
// before the stack ends.
//
// Why the interpreter's own check is not enough.  Up to 3.11 every C-level call and
// every Python frame count against the recursion limit in one count per thread state.
// From 3.12 on Python frames count against the recursion limit and C levels against a C
// limit of their own, thousands of levels deep; neither looks at the stack.  A nesting
// of our C code (flatten calling itself, a keydict generator whose step starts another,
// select calling select for each alternative) is then held by nothing but that C limit,
// and a nesting with a Python frame in each level (a subclass's override calling the
// base method, an element's __float__ or __radd__ that starts the operation again)
// takes a kilobyte or more of native stack per level of the recursion limit: both
// outrun a thread's stack of a megabyte on 3.13 long before either limit is reached.
// So a level of ours does two things: it enters a level of the interpreter's count, and
// it checks that the stack still has room.
//
// The count is the interpreter's.  A level is entered into the count the interpreter
// keeps in the thread state (tv/versions.h: Py_EnterRecursiveCall up to 3.11, the C
// count from 3.12, where a level of ours stops at the recursion limit as it did
// before), so our levels, the interpreter's C levels and (up to 3.11) the Python frames
// between them all count in one place, for every module alike: a nesting that
// alternates between modules (a keydict whose keys() calls flatten) counts each level
// once.  That count belongs to the running coroutine, not to the thread: a coroutine
// library that switches stacks on one thread (greenlet, and gevent and eventlet over
// it) saves it with a coroutine that switches away and restores it when that one
// resumes, so a coroutine suspended inside a member call keeps its levels to itself,
// and a thousand of them suspended take nothing from the others.  A count of our own,
// per thread, would keep every suspended coroutine's levels and refuse every member
// call on the thread once as many were suspended as the recursion limit.  Each thread
// state counts apart: a legacy subinterpreter on the same thread, or a foreign thread's
// state made afresh at each PyGILState_Ensure, starts from its own depth, and the stack
// check below still holds it, as it looks at the stack, not at the state.
//
// The stop before the stack's end.  The first level a module enters on a thread reads
// the bounds of the thread's stack (pthread_getattr_np; for the main thread glibc
// derives them from the stack limit at that moment) into the module's thread_local
// record.  Every level then checks that its frame is still above the lowest address
// plus a margin, which holds the stack one level uses until the next check (under a
// kilobyte for flatten alone on a release build, a few with a Python frame or numpy's
// object arithmetic in the level, more under a sanitizer) and leaves room for the
// RecursionError to be made and to travel back out through the levels.  In a stack
// smaller than four margins the margin is a quarter of it, so that a small thread still
// nests a little.  Before it refuses, a level reads the bounds again: the main thread's
// stack grows on demand up to the stack limit in force, and a limit raised after the
// first read (resource.setrlimit) gives it room the first read did not see; the record
// then keeps the new bounds.  greenlet runs each of its coroutines on the thread's own
// stack (it copies away the part of one that switches out), so the check holds in every
// coroutine alike.  A frame outside the bounds read (code running on a stack of its
// own, as some other coroutine libraries give each coroutine) is not judged: the
// interpreter's count still holds.  The record holds no object and nothing to free, and
// every module keeps its own (each links its own copy of this library): they read the
// same bounds.
//
// The cost.  Every call of a member enters a level (tv/members.h), so entering and
// leaving one is kept to a few calls: a level where the stack has room reads the record
// (a TLS descriptor, see CMakeLists.txt) and the frame address, then enters the
// interpreter's count (tv/versions.h says what that takes).  The bounds are read only
// where a level reaches the margin, or on a thread's first level.
#include "tv/nesting.h"

#include "tv/errors.h"

#include <algorithm>
#include <cstdint>

#include <pthread.h>

namespace tv {

namespace {

struct StackRecord {
    std::uintptr_t low;   // the stack's lowest address
    std::uintptr_t stop;  // a frame below this address is looked at closer
};

constexpr std::size_t stack_margin = 64 * 1024;

// Until the bounds are read every frame lies within [low, stop), and is looked at
// closer.  Where they cannot be read, stop is 0: nothing is judged.
thread_local StackRecord stack_record = {0, UINTPTR_MAX};

void read_stack(StackRecord &s) noexcept {
    s = {0, 0};
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        s.low = reinterpret_cast<std::uintptr_t>(addr);
        s.stop = s.low + std::min(stack_margin, size / 4);
    }
    pthread_attr_destroy(&attr);
}

__attribute__((noinline)) void near_stack_end(StackRecord &s, std::uintptr_t here, const char *where) {
    if (here < s.low) return;  // another stack
    read_stack(s);
    if (here >= s.low && here < s.stop) raise_recursion_error(where);
}

}  // namespace

void check_stack(const char *where) {
    // The record's address, asked of the dynamic loader once (GCC would ask again at
    // every use).
    StackRecord *record = &stack_record;
    asm("" : "+r"(record));
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (TV_UNLIKELY(here < record->stop)) near_stack_end(*record, here, where);
}

}  // namespace tv
