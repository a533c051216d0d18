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

namespace tv {

// RecursionError (3.9's text, with `where`) where the calling C frame is within the
// margin of the end of this thread's stack.
void check_stack(const char *where);

#if TV_LEVELS_BY_FRAME
// The Python frame under which this thread's innermost level was entered, the Python
// frames the recursion limit then allowed, and how many levels of ours nest under that
// frame (the innermost included): one record per thread for the whole process.
struct FrameNesting {
    const void *frame;
    int remaining;
    int depth;
};

class RecursionLevel {
public:
    // Holds no level until deeper() enters one.
    RecursionLevel() noexcept = default;
    explicit RecursionLevel(const char *where) { deeper(where); }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() {
        if (record_ != nullptr) *record_ = outer_;
    }
    void deeper(const char *where);

private:
    FrameNesting *record_ = nullptr;  // set by the first level entered
    FrameNesting outer_{};            // the record before it, given back on leaving
};

// A member call's level: judged, as every level, by the frame it runs under.
using CallLevel = RecursionLevel;
#else
class RecursionLevel {
public:
    RecursionLevel() noexcept = default;
    explicit RecursionLevel(const char *where) { deeper(where); }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() {
        if (counted_ != 0) depth_.leave(counted_);
    }
    void deeper(const char *where) {
        check_stack(where);
        depth_.enter(where);
        ++counted_;
    }

private:
    CallDepth depth_;
    int counted_ = 0;
};

// A member call's level: the interpreter counts the call itself, as it counts a
// built-in's, so the level only looks at the stack.
class CallLevel {
public:
    explicit CallLevel(const char *where) { check_stack(where); }
    CallLevel(const CallLevel &) = delete;
    CallLevel &operator=(const CallLevel &) = delete;
};
#endif

// Joins the process's one record of frames (from 3.12; nothing before), at a module's
// set-up, before it enters any level.
void share_nesting();

}  // namespace tv

#endif
