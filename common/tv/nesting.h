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
// object's destructor in the C frame that entered it, on the coroutine that entered it.
#ifndef TEVANOPY_TV_NESTING_H
#define TEVANOPY_TV_NESTING_H

#include "tv/ref.h"
#include "tv/versions.h"

#include <cstdint>

namespace tv {

// RecursionError (3.9's text, with `where`) where the calling C frame is within the
// margin of the end of this thread's stack.
void check_stack(const char *where);

struct FrameNesting;

// This module's record of the thread: the stack's bounds (and from 3.12 where the
// process's record of frames for the thread is).
struct ThreadNesting {
    std::uintptr_t low;   // the stack's lowest address (0: not read yet)
    std::uintptr_t stop;  // a frame below this address is looked at closer
#if TV_LEVELS_BY_FRAME
    FrameNesting *frames;  // set with the thread's first level
#endif
};
// __thread, not thread_local: a plain record, which the code that reads it need not ask to be
// initialised first.
extern __thread ThreadNesting thread_nesting;

// check_stack's slow step, apart: a frame below the stop (from 3.12 it also sets `frames`).
void near_stack_end(ThreadNesting &t, std::uintptr_t here, const char *where);

#if TV_LEVELS_BY_FRAME
// The Python frame under which this thread's innermost level was entered, the Python
// frames the recursion limit then allowed, and how many levels of ours nest under that
// frame (the innermost included): one record per thread for the whole process.
struct FrameNesting {
    const void *frame;
    int remaining;
    int depth;
};

// Enters one level, its stack check included; `outer` keeps the record it replaces.
inline FrameNesting *enter_level(const char *where, FrameNesting &outer) {
    ThreadNesting &t = thread_nesting;
    FrameNesting *frames = t.frames;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (TV_UNLIKELY(here < t.stop)) {
        near_stack_end(t, here, where);
        frames = thread_nesting.frames;
    }
    const RunningFrame running = running_frame();
    outer = *frames;
    int depth = 1;
    if (running.frame == outer.frame && running.remaining == outer.remaining) {
        // Nested under the frame of the level before it: past the second, in place of a frame.
        depth = outer.depth + 1;
        if (TV_UNLIKELY(depth - 2 > running.remaining && depth > 2)) raise_recursion_error(where);
    }
    *frames = {running.frame, running.remaining, depth};
    return frames;
}

// What a RecursionLevel holds: the record it gives back when it is left.
struct HeldLevels {
    FrameNesting *record = nullptr;  // set by the first level entered
    FrameNesting outer{};            // the record before it
};

inline void enter_held(HeldLevels &held, const char *where) {
    FrameNesting before;
    FrameNesting *record = enter_level(where, before);
    if (held.record == nullptr) {
        held.record = record;
        held.outer = before;
    }
}

inline void leave_held(HeldLevels &held) noexcept {
    if (held.record != nullptr) *held.record = held.outer;
}

// A member call's level: judged, as every level, by the frame it runs under.
class CallLevel {
public:
    explicit CallLevel(const char *where) : record_(enter_level(where, outer_)) {}
    CallLevel(const CallLevel &) = delete;
    CallLevel &operator=(const CallLevel &) = delete;
    ~CallLevel() { *record_ = outer_; }

private:
    FrameNesting outer_;
    FrameNesting *record_;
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

// Joins the process's one record of frames (from 3.12; nothing before), at a module's
// set-up, before it enters any level.
void share_nesting();

}  // namespace tv

#endif
