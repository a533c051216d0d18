// Nesting levels: RecursionError before a nesting through Python calls outruns the
// recursion limit or the thread's stack.  common/nesting.cpp tells the design, for every
// interpreter; this header says how to use it.
//
// A level is one round of C code that can start itself again through Python calls (a
// method that calls itself on the next level, an iterator whose step starts another),
// whether or not a Python frame (an override, a user's __iter__) stands in between.
// Every call of a member or module function holds one (CallLevel: the binder enters it,
// see members.h), so a nesting that passes a member call on each round needs nothing
// more.  Enter one of your own only around code that can start the next round without
// such a call (a type slot, a loop that stands in for calling the member again), and
// only there: code that cannot nest pays nothing.
//
//     tv::RecursionLevel level(" while iterating a keydict");  // RecursionError past the stop
//     ...                                                     // left on destruction
//
// `deeper()` adds one more level to the same object, for a loop that stands in for
// calling the same method again: each counts as the call would.  A level is left by the
// object's destructor in the C frame that entered it, on the coroutine that entered it;
// coroutines may leave their levels in any order.
#ifndef TEVANOPY_TV_NESTING_H
#define TEVANOPY_TV_NESTING_H

#include "tv/versions.h"

#include <cstdint>

namespace tv {

// Where the calling function stands on the native stack.  The stack pointer, read
// without making the function keep a frame pointer (which would cost its callers' fast
// paths a prologue of their own).
inline std::uintptr_t stack_position() noexcept {
#if defined(__x86_64__)
    std::uintptr_t sp;
    asm("mov %%rsp, %0" : "=r"(sp));
    return sp;
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

struct ThreadLevels;

// This module's record of the thread: the stack's bounds (and from 3.12 where the
// process's record of levels for the thread is).
struct ThreadNesting {
    std::uintptr_t low;   // the stack's lowest address (0: not read yet)
    std::uintptr_t stop;  // a frame below this address is looked at closer
#if TV_LEVELS_BY_FRAME
    ThreadLevels *levels;  // set with the thread's first level
#endif
};
extern __thread ThreadNesting thread_nesting;

// The slow step of the stack check, apart: a frame below the stop (from 3.12 it also
// sets `levels`).
void near_stack_end(ThreadNesting &t, std::uintptr_t here, const char *where);

// RecursionError (3.9's text, with `where`) where the calling C frame is within the
// margin of the end of this thread's stack.
inline void check_stack(const char *where) {
    ThreadNesting &t = thread_nesting;
    const std::uintptr_t here = stack_position();
    if (TV_UNLIKELY(here < t.stop)) near_stack_end(t, here, where);
}

#if TV_LEVELS_BY_FRAME
// RecursionError where a level `depth` deep under its frame would be refused: past the
// second, a level takes the place of a frame, and the recursion limit allows `remaining`.
inline void judge_depth(int depth, int remaining, const char *where) {
    if (TV_UNLIKELY(depth - 2 > remaining && depth > 2)) raise_recursion_error(where);
}

// A level of ours as the thread's record names it.
struct LevelRecord {
    const void *frame;     // the Python frame it runs under
    std::uint64_t serial;  // which level it is (0: none, the record of no level)
    int depth;             // levels of ours nested under that frame, this one included
};

// One entry of a table of levels by serial (key 0: an empty slot).
struct AsideSlot {
    std::uint64_t key;
    LevelRecord record;
};

// A table of levels by serial, open addressing (mask + 1 slots; none until the first entry).
struct AsideTable {
    AsideSlot *slots;
    std::uint32_t count, mask;
};

// The thread's levels: one record per thread for the whole process.
struct ThreadLevels {
    LevelRecord innermost;     // the level entered last of those held (serial 0: none)
    std::uint64_t issued;      // the last serial given
    std::uint64_t aside_upto;  // levels up to this serial may nest in one left aside (0: none)
    std::uint64_t lost_upto;   // levels up to this serial nest in no level when left (0: none)
    // Levels left while a level entered after them was still held (coroutines leave in any
    // order), by serial: the record of what the level that nests in one nests in instead.
    AsideTable left;
    // The same by the serial of what they nest in: the serial of the level left aside.
    AsideTable nesting_in;
};

// Leaving a level where another was entered after it, or where some were left out of order.
void leave_level_aside(ThreadLevels *levels, std::uint64_t serial, const LevelRecord &outer) noexcept;

// One level of ours entered: its record, and the record it nests in (set by enter_level).
struct HeldLevel {
    ThreadLevels *levels;
    LevelRecord outer;
    std::uint64_t serial;
};

// Enters one level, its stack check included: `depth` levels under the running frame
// (0: one more than the innermost under that frame).
inline void enter_level(HeldLevel &held, const char *where, int depth = 0) {
    ThreadNesting &t = thread_nesting;
    ThreadLevels *levels = t.levels;
    const std::uintptr_t here = stack_position();
    if (TV_UNLIKELY(here < t.stop)) {
        near_stack_end(t, here, where);
        levels = thread_nesting.levels;
    }
    const RunningFrame running = running_frame();
    const LevelRecord outer = levels->innermost;
    // Under no Python frame (a coroutine whose function is a member) a level is the first.
    if (depth == 0) depth = running.frame == outer.frame && running.frame != nullptr ? outer.depth + 1 : 1;
    judge_depth(depth, running.remaining, where);
    held.levels = levels;
    held.outer = outer;
    held.serial = ++levels->issued;
    levels->innermost = {running.frame, held.serial, depth};
}

inline void leave_level(const HeldLevel &held) noexcept {
    ThreadLevels *levels = held.levels;
    // Entered after every level left out of order so far: what it nests in is still held.
    if (TV_LIKELY(levels->innermost.serial == held.serial && held.serial > levels->aside_upto))
        levels->innermost = held.outer;
    else
        leave_level_aside(levels, held.serial, held.outer);
}

// What a RecursionLevel holds: one level, made deeper in place.
struct HeldLevels {
    HeldLevel level{nullptr, {}, 0};  // levels nullptr: none entered yet
    int depth = 0;
};

void enter_deeper(HeldLevels &held, const char *where);

inline void enter_held(HeldLevels &held, const char *where) {
    if (held.level.levels == nullptr) {
        enter_level(held.level, where);
        held.depth = held.level.levels->innermost.depth;
    } else {
        enter_deeper(held, where);
    }
}

inline void leave_held(HeldLevels &held) noexcept {
    if (held.level.levels != nullptr) leave_level(held.level);
}

// A member call's level: judged, as every level, by the frame it runs under.
class CallLevel {
public:
    explicit CallLevel(const char *where) { enter_level(held_, where); }
    CallLevel(const CallLevel &) = delete;
    CallLevel &operator=(const CallLevel &) = delete;
    ~CallLevel() { leave_level(held_); }

private:
    HeldLevel held_;
};
#else

// What a RecursionLevel holds: levels of the interpreter's count, left together.
struct HeldLevels {
    CallDepth depth;
    int counted = 0;
};

inline void enter_held(HeldLevels &held, const char *where) {
    check_stack(where);
    held.depth.enter(where);
    ++held.counted;
}

inline void leave_held(HeldLevels &held) noexcept {
    if (held.counted != 0) held.depth.leave(held.counted);
}

// A member call's level: the interpreter counts the call itself, as it counts a
// built-in's, so the level only looks at the stack.
class CallLevel {
public:
    explicit CallLevel(const char *where) { check_stack(where); }
    CallLevel(const CallLevel &) = delete;
    CallLevel &operator=(const CallLevel &) = delete;
};
#endif

// Levels entered one at a time (`deeper`) and left together when the object goes, on the
// coroutine that entered them.
class RecursionLevel {
public:
    // Holds no level until deeper() enters one.
    RecursionLevel() noexcept = default;
    explicit RecursionLevel(const char *where) { deeper(where); }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() { leave_held(held_); }
    void deeper(const char *where) { enter_held(held_, where); }

private:
    HeldLevels held_;
};

// Joins the process's one record of levels (from 3.12; nothing before), at a module's
// set-up, before it enters any level.
void share_nesting();

}  // namespace tv

#endif
