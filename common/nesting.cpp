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
// overflow ...").  Every count lives in the thread state's public fields, which a
// coroutine library that switches stacks on one thread (greenlet, and gevent and eventlet
// over it) saves with a coroutine that switches away and restores when it resumes: what
// the count holds belongs to the coroutine that holds it.
//
// What a level of ours adds to it: nothing, a member call costing the interpreter's count
// what a built-in's call costs there.  The interpreter already counts the call where it
// counts a built-in's, and a member's body that calls Python code, which calls the member
// again, pays the Python frame as a built-in's caller does; so a nesting through members
// reaches the depth of the same nesting through built-ins, and a thousand coroutines
// suspended inside member calls take nothing from the others.  What the interpreter
// would not stop is a nesting of our C code alone: flatten calling itself on a deep list
// (a loop here, which takes no stack), a keydict generator whose step starts another,
// select calling select for each alternative.  3.9 counts each such level against the
// recursion limit, and so do we, on every version:
// - Up to 3.11 a call of a member from C code is counted by the interpreter itself, so a
//   member call's level adds nothing; a level that is no call (a keydict step, a round of
//   flatten's loop) enters one level of the count with Py_EnterRecursiveCall.
// - From 3.12 the interpreter counts C levels against its C limit only (3.14 not at
//   all).  There the levels of ours that nest under one Python frame, with no Python
//   frame between them, take the place of frames: a level is refused where those after
//   the second exceed the Python frames the recursion limit still allows (the first is
//   a call from Python code and the second, often, a helper that call asks, a module
//   function or an element's operator: the interpreter counts neither against the
//   recursion limit, and a nesting reaches its depth only if they are free as there).
//   A level compares the running coroutine's frame with the record of the thread's
//   innermost level (its frame, the frames the limit then allowed, its depth under that
//   frame), sets the record, and gives the record before it back when it is left.  The
//   record is one per thread for the whole process (the first module set up publishes
//   its own, and every module uses that one), so that a nesting that alternates between
//   modules (a keydict whose keys() is flatten) counts each level once.  A coroutine
//   switch can leave the record stale, but a live frame belongs to one coroutine and
//   the record names its frame and the frames the limit allowed, so another coroutine's
//   levels are not counted against this one's but for a frame at a reused address at
//   the same depth.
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
// each coroutine) is not judged: the count still holds.  The stack record holds no object
// and nothing to free, and every module keeps its own (each links its own copy of this
// library): they read the same bounds.
//
// The cost.  Every call of a member enters a level (tv/members.h), so entering and leaving
// one is kept to a few instructions: up to 3.11 the stack check alone (the record, a TLS
// descriptor, see CMakeLists.txt, and the frame address); from 3.12 also the thread
// state's running frame, compared with the record of frames, which the stack record
// points to.  The bounds are read only where a level reaches the margin, or on a thread's
// first level.
#include "tv/nesting.h"

#include "tv/errors.h"

#include <algorithm>
#include <cstdint>

#include <pthread.h>

namespace tv {

// Until the bounds are read every frame lies below stop, and is looked at closer.
#if TV_LEVELS_BY_FRAME
__thread ThreadNesting thread_nesting = {0, UINTPTR_MAX, nullptr};

namespace {

thread_local FrameNesting own_frames = {nullptr, 0, 0};

FrameNesting *own_frame_record() noexcept { return &own_frames; }

// What the first module set up publishes: its own record of frames, for every module.
struct FrameRecords {
    FrameNesting *(*thread_record)() noexcept;
};

const FrameRecords own_records = {own_frame_record};
const FrameRecords *frame_records = &own_records;

// The layout of FrameNesting and FrameRecords is in the name: a build that changes it
// takes a new one (and keeps a record of its own beside another build's).
constexpr const char frame_records_name[] = "tevanopy.nesting.frame_records.1";

}  // namespace
#else
__thread ThreadNesting thread_nesting = {0, UINTPTR_MAX};
#endif

namespace {

constexpr std::size_t stack_margin = 64 * 1024;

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

}  // namespace

void near_stack_end(ThreadNesting &t, std::uintptr_t here, const char *where) {
#if TV_LEVELS_BY_FRAME
    if (t.frames == nullptr) t.frames = frame_records->thread_record();
#endif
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

void check_stack(const char *where) {
    ThreadNesting &t = thread_nesting;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (TV_UNLIKELY(here < t.stop)) near_stack_end(t, here, where);
}

#if TV_LEVELS_BY_FRAME
void share_nesting() {
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) {
        PyErr_NoMemory();  // the interpreter could not make it
        throw PyErrSet{};
    }
    Ref key = own(PyUnicode_InternFromString(frame_records_name));
    PyObject *found = PyDict_GetItemWithError(shared, key.get());
    if (found != nullptr) {
        if (!PyCapsule_IsValid(found, frame_records_name))
            raise(PyExc_ImportError, "the nesting record of another tevanopy build is not a capsule");
        frame_records = static_cast<const FrameRecords *>(PyCapsule_GetPointer(found, frame_records_name));
        return;
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    Ref capsule = own(PyCapsule_New(const_cast<FrameRecords *>(&own_records), frame_records_name, nullptr));
    check_status(PyDict_SetItem(shared, key.get(), capsule.get()));
}
#else
void share_nesting() {}
#endif

}  // namespace tv
