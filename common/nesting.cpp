// Nesting through Python calls, counted once per thread for the whole process.
//
// Why the interpreter's own check is not enough.  Up to 3.11 every C-level call and
// every Python frame count against the recursion limit in one per-thread counter.  From
// 3.12 on Python frames count against the recursion limit and C levels against a C
// limit of their own, thousands of levels deep; neither looks at the stack.  A nesting
// of our C code (flatten calling itself, a keydict generator whose step starts another,
// select calling select for each alternative) is then held by nothing but that C limit,
// and a nesting with a Python frame in each level (a subclass's override calling the
// base method, an element's __float__ or __radd__ that starts the operation again)
// takes a kilobyte or more of native stack per level of the recursion limit: both
// outrun a thread's stack of a megabyte on 3.13 long before either limit is
// reached.  The count here holds our levels only; Python frames and the interpreter's C
// levels go on counting in the interpreter, which raises its own RecursionError where
// it reaches its limit first.
//
// One count for every module.  Each extension module links its own copy of common/ (a
// static library, symbols hidden, the modules loaded RTLD_LOCAL), so a counter defined
// here exists once per module, and a nesting that alternates between modules (a keydict
// whose keys() calls flatten) would get the limit from each.  The count therefore lives
// in one module, the first to be set up, and the others enter and leave their levels
// through its functions: a table of them (NestingCalls), published in a capsule in the
// interpreter's own dictionary (PyInterpreterState_GetDict, kept by the interpreter for
// extension state and shown to no Python code) and fetched once by every other module
// at its set-up.  Only the first module knows the record's layout and its margin.  A
// module of another build of the package (an installed one shadowing a developer build,
// say) may have other ones, so the table begins with a version, at the same place in
// every build, and a module refuses at import a table whose version is not its own,
// rather than counting apart or reading a record it does not know.  Builds from before
// the table published the record itself under another name (unversioned_name): a module
// refuses such a capsule too, and the first module leaves a plain string under that
// name, on which a module of such a build fails its import instead of counting apart.  The capsule holds a pointer to the table in the first module's static
// data; no module is ever unloaded, so the pointer stays good for the process even
// after the capsule has gone with its interpreter.  The modules belong to one
// interpreter (the module frame keeps each to the first interpreter that created it,
// and those that nest import one another at set-up), so that interpreter's dictionary
// is where they meet.  A thread-state dictionary would not do: its entries go with each
// Python thread state, which a foreign thread makes afresh at every PyGILState_Ensure,
// and every level would pay a lookup; entering a level costs one call, and leaving it
// another.
//
// Per thread.  The record is `thread_local` in the first module: a thread starts with no
// levels and its stack unread, and the record goes with the thread (it holds no object
// and nothing to free).  The unit is the operating-system thread, which owns the stack:
// code of a legacy subinterpreter run on the same thread, and each thread state a
// foreign thread makes afresh, count into the same record, as they use the same stack.
//
// The stop before the stack's end.  The first level a thread enters reads the bounds of
// its stack (pthread_getattr_np; for the main thread glibc derives them from the stack
// limit) and keeps them in the record.  Every level then checks that the stack pointer
// is still above the lowest address plus a margin, which holds the stack one level uses
// until the next check (under a kilobyte for flatten alone on a release build, a few
// with a Python frame or numpy's object arithmetic in the level, more under a
// sanitizer) and leaves room for the RecursionError to be made and to travel back out
// through the levels.  In a stack smaller than four margins the margin is a quarter of
// it, so that a small thread still nests a little.  A stack pointer outside the bounds
// read (code running on a stack of its own, such as a coroutine library's) is not
// judged: the count still holds.
//
// The cost.  Every call of a member enters a level (tv/members.h), so entering and
// leaving one is kept to a call each: a level entered where the stack has room and the
// thread holds fewer levels than any limit can be reads the thread's record (a TLS
// descriptor, see CMakeLists.txt) and the stack pointer, and nothing else; only deeper
// levels ask the interpreter for its limit.
#include "tv/nesting.h"

#include "tv/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <pthread.h>

namespace tv {

namespace {

struct ThreadNesting {
    int levels;           // levels held on this thread, by every module
    std::uintptr_t stop;  // a level that starts below this address is looked at closer
    std::uintptr_t low;   // the stack's lowest address; 0 when unknown
    bool stack_read;      // the bounds are read (or could not be)
};

constexpr int nesting_calls_version = 1;

constexpr std::size_t stack_margin = 64 * 1024;

const char capsule_name[] = "tevanopy.nesting_calls";

// Where builds before the versioned table published a function giving the thread's
// record, read and written by every module in that build's layout.  A module of such a
// build that finds something other than its capsule there fails its import instead.
const char unversioned_name[] = "tevanopy.thread_nesting";

// Until the bounds are read, every address is below the stop.
thread_local ThreadNesting thread_record = {0, UINTPTR_MAX, 0, false};

void read_stack(ThreadNesting &t) noexcept {
    t.stack_read = true;
    t.stop = 0;  // bounds unknown: nothing is judged
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        t.low = reinterpret_cast<std::uintptr_t>(addr);
        t.stop = t.low + std::min(stack_margin, size / 4);
    }
    pthread_attr_destroy(&attr);
}

// sys.setrecursionlimit takes no limit the depth of the Python frame that calls it has
// reached, so no limit is below 2: a thread that holds fewer levels may enter one more
// without asking.
constexpr int levels_below_any_limit = 2;

// Everything but the first two levels of a thread with room on its stack.
__attribute__((noinline)) void *enter_closer(ThreadNesting &t, std::uintptr_t here) noexcept {
    if (here < t.stop) {
        if (!t.stack_read) read_stack(t);
        if (here >= t.low && here < t.stop) return nullptr;
    }
    if (t.levels >= levels_below_any_limit && t.levels >= Py_GetRecursionLimit()) return nullptr;
    ++t.levels;
    return &t;
}

// Called through the table only, so its frame lies just below the caller's.  A call
// that does not nest, or that a member of ours makes at once (a method building its
// result through a class), pays for the record and the stack pointer only.
void *own_enter() noexcept {
    // The record's address, asked of the dynamic loader once (GCC would ask again at
    // every use).
    ThreadNesting *address = &thread_record;
    asm("" : "+r"(address));
    ThreadNesting &t = *address;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (TV_LIKELY(t.levels < levels_below_any_limit && here >= t.stop)) {
        ++t.levels;
        return address;
    }
    return enter_closer(t, here);
}

void own_leave(void *record, int levels) noexcept { static_cast<ThreadNesting *>(record)->levels -= levels; }

const NestingCalls own_calls = {nesting_calls_version, own_enter, own_leave};

[[noreturn]] void refuse_other_build(const char *module_name, const char *found) {
    raise_format(PyExc_ImportError,
                 "%s cannot join the count of nested calls that another build of tevanopy has set up in this "
                 "process (%s; this build's is version %d): two builds of tevanopy are mixed in one process. "
                 "Import every tevanopy module from one build (look for a second copy of the package on sys.path "
                 "and PYTHONPATH).",
                 module_name, found, nesting_calls_version);
}

}  // namespace

const NestingCalls *nesting_calls = &own_calls;

void refuse_level(const char *where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    throw PyErrSet{};
}

void share_nesting(const char *module_name) {
    PyObject *interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interpreter_dict == nullptr) {
        PyErr_NoMemory();  // the interpreter could not make it
        throw PyErrSet{};
    }
    Ref unversioned_key = own(PyUnicode_InternFromString(unversioned_name));
    PyObject *unversioned = PyDict_GetItemWithError(interpreter_dict, unversioned_key.get());
    if (unversioned != nullptr && PyCapsule_CheckExact(unversioned))
        refuse_other_build(module_name, "its count has no version");
    if (unversioned == nullptr && PyErr_Occurred()) throw PyErrSet{};
    Ref key = own(PyUnicode_InternFromString(capsule_name));
    PyObject *found = PyDict_GetItemWithError(interpreter_dict, key.get());
    if (found != nullptr) {
        if (!PyCapsule_IsValid(found, capsule_name))
            refuse_other_build(module_name, "its capsule holds no table of functions");
        const auto *table = static_cast<const NestingCalls *>(PyCapsule_GetPointer(found, capsule_name));
        if (table->version != nesting_calls_version) {
            char text[48];
            std::snprintf(text, sizeof text, "its table has version %d", table->version);
            refuse_other_build(module_name, text);
        }
        nesting_calls = table;
        return;
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    Ref capsule = own(PyCapsule_New(const_cast<NestingCalls *>(&own_calls), capsule_name, nullptr));
    check_status(PyDict_SetItem(interpreter_dict, key.get(), capsule.get()));
    Ref marker = own(PyUnicode_FromString(capsule_name));
    check_status(PyDict_SetItem(interpreter_dict, unversioned_key.get(), marker.get()));
}

}  // namespace tv
