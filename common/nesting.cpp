// Nesting through Python calls, counted once per thread for the whole process.
//
// Why the interpreter's own check is not enough.  Up to 3.11 every C-level call and
// every Python frame count against the recursion limit in one per-thread counter.  From
// 3.12 on Python frames count against the recursion limit and C levels against a C
// limit of their own, thousands of levels deep; neither looks at the stack.  A nesting
// of our C code (flatten calling itself, a keydict generator whose step starts another)
// is then held by nothing but that C limit, and a nesting with a Python frame in each
// level (a subclass's override calling the base method) takes a kilobyte or more of
// native stack per level of the recursion limit: both outrun a thread's stack of a
// megabyte on 3.13 long before either limit is reached.  The count here holds our
// levels only; Python frames and the interpreter's C levels go on counting in the
// interpreter, which raises its own RecursionError where it reaches its limit first.
//
// One count for every module.  Each extension module links its own copy of common/
// (a static library, symbols hidden, the modules loaded RTLD_LOCAL), so a counter
// defined here exists once per module, and a nesting that alternates between modules
// (a keydict whose keys() calls flatten) would get the limit from each.  The count
// therefore lives in one module, the first to be set up: its thread-local record is
// reached through a function of that module, published in a capsule in the
// interpreter's own dictionary (PyInterpreterState_GetDict, kept by the interpreter for
// extension state and shown to no Python code) and fetched once by every other module
// at its set-up.  The capsule holds a pointer to a table in the first module's static
// data; no module is ever unloaded, so the pointer stays good for the process even after
// the capsule has gone with its interpreter.  The modules belong to one interpreter
// (the module frame keeps each to the first interpreter that created it, and those
// that nest import one another at set-up), so that interpreter's dictionary is where
// they meet.  A thread-state dictionary would not do: its entries go with each Python
// thread state, which a foreign thread makes afresh at every PyGILState_Ensure, and
// every level would pay a lookup; the function and its record cost one call.
//
// Per thread.  The record is `thread_local` in the first module: a thread starts with
// no levels and its stack unread, and the record goes with the thread (it holds no
// object and nothing to free).  The unit is the operating-system thread, which owns
// the stack: code of a legacy subinterpreter run on the same thread, and each thread
// state a foreign thread makes afresh, count into the same record, as they use the
// same stack.
//
// The stop before the stack's end.  The first level a thread enters reads the bounds of
// its stack (pthread_getattr_np; for the main thread glibc derives them from the stack
// limit) and keeps them in the record.  Every level then checks that the stack pointer
// is still above the lowest address plus a margin, which holds the stack one level
// uses until the next check (under a kilobyte for flatten alone on a release build,
// one or two with a Python frame in the level, more under a sanitizer) and leaves room
// for the RecursionError to be made and to travel back out through the levels.  In a
// stack smaller than four margins the margin is a quarter of it, so that a small
// thread still nests a little.  A stack pointer outside the bounds read (code running
// on a stack of its own, such as a coroutine library's) is not judged: the count still
// holds.
#include "tv/nesting.h"

#include "tv/errors.h"

#include <algorithm>
#include <cstdint>

#include <pthread.h>

namespace tv {

struct ThreadNesting {
    int levels;           // levels held on this thread, by every module
    bool stack_read;      // the bounds below are read (or could not be)
    std::uintptr_t low;   // the stack's lowest address; 0 when unknown
    std::uintptr_t high;  // one past its highest
    std::uintptr_t stop;  // a level that starts below this address is refused
};

namespace {

constexpr std::size_t stack_margin = 64 * 1024;

ThreadNesting *own_record() noexcept {
    static thread_local ThreadNesting record;
    return &record;
}

// What the capsule publishes: the function that gives the calling thread's record.
struct Shared {
    ThreadNesting *(*record)() noexcept;
};

const Shared own_shared = {own_record};
const Shared *shared = &own_shared;  // this module's own until share_nesting() runs

const char capsule_name[] = "tevanopy.thread_nesting";

void read_stack(ThreadNesting &t) noexcept {
    t.stack_read = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        t.low = reinterpret_cast<std::uintptr_t>(addr);
        t.high = t.low + size;
        t.stop = t.low + std::min(stack_margin, size / 4);
    }
    pthread_attr_destroy(&attr);
}

// Whether the stack is down to the margin at the caller's frame.
__attribute__((noinline)) bool stack_spent(ThreadNesting &t) noexcept {
    if (!t.stack_read) read_stack(t);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    return here >= t.low && here < t.high && here < t.stop;
}

}  // namespace

RecursionLevel::RecursionLevel(const char *where) : thread_(shared->record()), where_(where) { deeper(); }

RecursionLevel::~RecursionLevel() { thread_->levels -= held_; }

void RecursionLevel::deeper() {
    if (thread_->levels >= Py_GetRecursionLimit() || stack_spent(*thread_)) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where_);
        throw PyErrSet{};
    }
    ++thread_->levels;
    ++held_;
}

void share_nesting() {
    PyObject *interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interpreter_dict == nullptr) {
        PyErr_NoMemory();  // the interpreter could not make it
        throw PyErrSet{};
    }
    Ref key = own(PyUnicode_InternFromString(capsule_name));
    PyObject *found = PyDict_GetItemWithError(interpreter_dict, key.get());
    if (found != nullptr) {
        void *table = PyCapsule_GetPointer(found, capsule_name);
        if (table == nullptr) throw PyErrSet{};
        shared = static_cast<const Shared *>(table);
        return;
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    Ref capsule = own(PyCapsule_New(const_cast<Shared *>(&own_shared), capsule_name, nullptr));
    check_status(PyDict_SetItem(interpreter_dict, key.get(), capsule.get()));
}

}  // namespace tv
