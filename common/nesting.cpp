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
//   The thread's record names its innermost level (the frame it runs under, its depth
//   under that frame, a serial that tells it from every other level); a new level nests
//   in it, counts on from its depth where it runs under the same Python frame (from 1
//   under another), and gives it back when it is left.  The record is one per thread for
//   the whole process (the first module set up publishes its own, and every module uses
//   that one), so that a nesting that alternates between modules (a keydict whose keys()
//   is flatten) counts each level once.
//
// Coroutines.  A coroutine library that switches stacks on one thread (greenlet) leaves
// levels in another order than it entered them.  Two coroutines, A and B, and three
// levels show how the record keeps up:
//
// 1. A enters level 1 (quicksum over a generator that waits for its data) and switches
//    away inside it.  The record's innermost level is 1.
// 2. B enters level 2.  It nests in level 1, the innermost, but runs under a frame of
//    its own, so it counts from 1 (a level counts only levels under the same frame, and
//    a frame belongs to one coroutine: its frame stack is its own).  B switches away.
// 3. A comes back and leaves level 1 while level 2 is held.  Level 2 must not give level
//    1 back when it leaves: level 1 is gone, and the next call from the same place gets
//    a frame at the same address, which would count from it for good.  So the record
//    keeps level 1 aside with what it nested in (no level); level 2, which nests in it,
//    is the only level that can ask for it.
// 4. A enters level 3, which nests in level 2.  B comes back and leaves level 2 while
//    level 3 is held: what level 2 nested in is aside, so level 2 takes its place (it
//    nested in no level) and level 1 is forgotten; level 2 is kept aside in turn.
// 5. A leaves level 3: what it nested in is aside, so it gives back what that nested
//    in, no level.  Nothing of the three stays.
//
// A level left aside is thus held by exactly one level still held, and the record never
// keeps more of them than there are levels held: however coroutines interleave, once
// they have left their levels no trace of them stays.  The record finds a level left
// aside by its serial, and the one that nests in a level by that level's serial, in two
// tables (hashed, at most half full), so that each step is a constant one however many
// coroutines hold levels.  Only the levels held when one was left aside look in them when
// they are left; a level entered after that gives its record back at once.
//
// A level under no Python frame at all (a coroutine whose function is a member, as a
// coroutine library's spawn of it from compiled code gives) has no frame of its own to
// count under: it is the first of its count, and counts no other such level, another
// coroutine's or its own.  A loop's later rounds still count on it, and a nesting of C
// code alone, with no Python frame between, stops at the stack's end (below) where the
// interpreter's own count of C levels does not stop it first.
//
// Two more ways of counting fewer, which leave no trace either: a coroutine that
// switches away straight from C code (no Python frame between) and comes back after
// another entered a level starts its count under that frame again; and should the memory
// for a level left aside run out, the levels held at that moment nest in no level when
// left.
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
// that moment, reading /proc/self/maps) into the module's __thread record.  Before it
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
// one is kept to a few instructions: up to 3.11 the stack check alone (the record, a
// plain __thread variable read through a TLS descriptor, and the stack pointer); from
// 3.12 also the thread state's running frame, compared with the record of levels, which
// the stack record points to.  In a module loaded by dlopen, TLS descriptors let the
// loader place the record in the static TLS block where room is left, so that reading it
// costs a call of a two-instruction function instead of __tls_get_addr (where no room is
// left they cost the same); so every unit of a module is compiled with them
// (CMakeLists.txt).  The bounds are read only where a level reaches the margin, or on a
// thread's first level; a level left aside, and the next round of a loop's level where
// another coroutine's level came in between, take a constant step out of line.
#include "tv/nesting.h"

#include "tv/errors.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <pthread.h>

namespace tv {

// Until the bounds are read every frame lies below stop, and is looked at closer.
#if TV_LEVELS_BY_FRAME
__thread ThreadNesting thread_nesting = {0, UINTPTR_MAX, nullptr};

namespace {

// The record of each thread, made at its first level and freed when it ends (a key's
// destructor runs after the thread's Python code, finalisers included, has run).  A
// module's own static TLS holds only the stack record and a pointer to this: a module
// loaded by dlopen finds its TLS in the static block only while the modules together
// take little of it.
pthread_key_t levels_key;
bool made_key = false;

void free_thread_levels(void *record) noexcept {
    auto *levels = static_cast<ThreadLevels *>(record);
    std::free(levels->left.slots);
    std::free(levels->nesting_in.slots);
    std::free(levels);
}

ThreadLevels *own_thread_levels() noexcept {
    if (void *record = pthread_getspecific(levels_key)) return static_cast<ThreadLevels *>(record);
    auto *levels = static_cast<ThreadLevels *>(std::calloc(1, sizeof(ThreadLevels)));
    if (levels != nullptr && pthread_setspecific(levels_key, levels) != 0) {
        std::free(levels);
        levels = nullptr;
    }
    return levels;
}

// What the first module set up publishes: its own record of levels, for every module.
struct LevelRecords {
    ThreadLevels *(*thread_levels)() noexcept;
};

const LevelRecords own_records = {own_thread_levels};
const LevelRecords *level_records = &own_records;

// The layout of ThreadLevels and LevelRecords is in the name: a build that changes it
// takes a new one (and keeps a record of its own beside another build's).  Every module
// of a build changes the record with the same code.
constexpr const char level_records_name[] = "tevanopy.nesting.level_records.3";

// The tables of levels left aside: linear probing from the serial's hash, and an entry
// taken out moves the entries after it back, so that a lookup ends at the first empty
// slot.  At most half full: each step is a constant one, however many levels are aside.
std::uint32_t home_slot(const AsideTable &table, std::uint64_t key) noexcept {
    const std::uint64_t mixed = key * 0x9E3779B97F4A7C15u;
    return static_cast<std::uint32_t>(mixed ^ (mixed >> 32)) & table.mask;
}

AsideSlot *find_slot(const AsideTable &table, std::uint64_t key) noexcept {
    if (table.count == 0) return nullptr;
    for (std::uint32_t i = home_slot(table, key);; i = (i + 1) & table.mask) {
        AsideSlot &slot = table.slots[i];
        if (slot.key == key) return &slot;
        if (slot.key == 0) return nullptr;
    }
}

void put_slot(AsideTable &table, std::uint64_t key, const LevelRecord &record) noexcept {
    std::uint32_t i = home_slot(table, key);
    while (table.slots[i].key != 0) i = (i + 1) & table.mask;
    table.slots[i] = {key, record};
    ++table.count;
}

// Takes the entry of `key` out; false where there is none.
bool take_slot(AsideTable &table, std::uint64_t key, LevelRecord &record) noexcept {
    AsideSlot *found = find_slot(table, key);
    if (found == nullptr) return false;
    record = found->record;
    std::uint32_t hole = static_cast<std::uint32_t>(found - table.slots);
    for (std::uint32_t i = (hole + 1) & table.mask; table.slots[i].key != 0; i = (i + 1) & table.mask) {
        // An entry whose home lies cyclically in (hole, i] stays; any other fills the hole.
        if (((i - home_slot(table, table.slots[i].key)) & table.mask) >= ((i - hole) & table.mask)) {
            table.slots[hole] = table.slots[i];
            hole = i;
        }
    }
    table.slots[hole].key = 0;
    --table.count;
    return true;
}

// Nothing of the levels left aside stays once none is.
void free_if_empty(AsideTable &table) noexcept {
    if (table.count != 0 || table.slots == nullptr) return;
    std::free(table.slots);
    table = {nullptr, 0, 0};
}

// Room for one entry more; false where no memory is left for it.
bool make_room(AsideTable &table) noexcept {
    const std::uint64_t size = table.slots == nullptr ? 0 : std::uint64_t{table.mask} + 1;
    if (2 * (std::uint64_t{table.count} + 1) <= size) return true;
    const std::uint64_t grown = size == 0 ? 16 : 2 * size;
    if (grown > (std::uint64_t{1} << 31)) return false;
    auto *slots = static_cast<AsideSlot *>(std::calloc(grown, sizeof(AsideSlot)));
    if (slots == nullptr) return false;
    AsideTable bigger = {slots, 0, static_cast<std::uint32_t>(grown - 1)};
    for (std::uint64_t i = 0; i < size; ++i)
        if (table.slots[i].key != 0) put_slot(bigger, table.slots[i].key, table.slots[i].record);
    std::free(table.slots);
    table = bigger;
    return true;
}

// What a level that nests in `outer` nests in: the level itself where it is still held,
// else (left aside) what that one nested in.  The level left aside was held only by the
// caller's level, which takes it over: it is forgotten.
void nest_in_held(ThreadLevels *levels, LevelRecord &outer) noexcept {
    LevelRecord found;
    while (outer.serial != 0 && take_slot(levels->left, outer.serial, found)) {
        LevelRecord nested;
        if (found.serial != 0) take_slot(levels->nesting_in, found.serial, nested);
        outer = found;
    }
}

// Keeps a level left aside; false where no memory is left for it.
bool keep_aside(ThreadLevels *levels, std::uint64_t serial, const LevelRecord &outer) noexcept {
    if (!make_room(levels->left) || (outer.serial != 0 && !make_room(levels->nesting_in))) return false;
    put_slot(levels->left, serial, outer);
    if (outer.serial != 0) put_slot(levels->nesting_in, outer.serial, {nullptr, serial, 0});
    return true;
}

// Leaves a level that a level entered after it, still held, nests in: that level nests
// in `outer` from now on.  Where that level was left aside too, its record says so; else
// this one is kept aside until that level leaves.
void leave_under_held(ThreadLevels *levels, std::uint64_t serial, const LevelRecord &outer) noexcept {
    // The levels held now may nest in this one: from now on they look when they leave.
    levels->aside_upto = levels->issued;
    LevelRecord nested;
    if (take_slot(levels->nesting_in, serial, nested)) {
        if (AsideSlot *slot = find_slot(levels->left, nested.serial)) slot->record = outer;
        if (outer.serial != 0) put_slot(levels->nesting_in, outer.serial, nested);  // the room just freed
    } else if (!keep_aside(levels, serial, outer)) {
        // The levels held now nest in none when left: counting fewer, never a trace.
        levels->lost_upto = levels->issued;
    }
}

}  // namespace

void leave_level_aside(ThreadLevels *levels, std::uint64_t serial, const LevelRecord &held_outer) noexcept {
    LevelRecord outer = held_outer;
    nest_in_held(levels, outer);
    if (serial <= levels->lost_upto) outer = {};  // what it nested in may have been left aside unrecorded
    if (levels->innermost.serial == serial)
        levels->innermost = outer;
    else
        leave_under_held(levels, serial, outer);
    free_if_empty(levels->left);
    free_if_empty(levels->nesting_in);
}

void enter_deeper(HeldLevels &held, const char *where) {
    const int depth = held.depth + 1;
    ThreadLevels *levels = held.level.levels;
    if (levels->innermost.serial == held.level.serial) {
        check_stack(where);
        judge_depth(depth, running_frame().remaining, where);
        levels->innermost.depth = depth;
    } else {
        // Another coroutine's level came in between: the next round is a level of its own,
        // nested in that one and as deep as the round would be, and the rounds before it
        // are left aside.
        HeldLevel next;
        enter_level(next, where, depth);
        leave_level(held.level);
        held.level = next;
    }
    held.depth = depth;
}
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
    if (t.levels == nullptr) {
        t.levels = level_records->thread_levels();
        if (t.levels == nullptr) {
            PyErr_NoMemory();
            throw PyErrSet{};
        }
    }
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

#if TV_LEVELS_BY_FRAME
void share_nesting() {
    PyObject *shared = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (shared == nullptr) {
        PyErr_NoMemory();  // the interpreter could not make it
        throw PyErrSet{};
    }
    Ref key = own(PyUnicode_InternFromString(level_records_name));
    PyObject *found = PyDict_GetItemWithError(shared, key.get());
    if (found != nullptr) {
        if (!PyCapsule_IsValid(found, level_records_name))
            raise(PyExc_ImportError, "the nesting record of another tevanopy build is not a capsule");
        level_records = static_cast<const LevelRecords *>(PyCapsule_GetPointer(found, level_records_name));
        return;
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    // None published in this interpreter: this module's own is the one every module uses.
    // (A module is set up once, in one interpreter, or again after a set-up that failed,
    // which finds here the record that set-up took or published, if any.)
    if (!made_key) {
        if (pthread_key_create(&levels_key, free_thread_levels) != 0) {
            PyErr_NoMemory();
            throw PyErrSet{};
        }
        made_key = true;
    }
    level_records = &own_records;
    Ref capsule = own(PyCapsule_New(const_cast<LevelRecords *>(&own_records), level_records_name, nullptr));
    check_status(PyDict_SetItem(shared, key.get(), capsule.get()));
}
#else
void share_nesting() {}
#endif

}  // namespace tv
