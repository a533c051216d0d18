// Nesting through Python calls: one count per thread for the whole process, and a
// stop before the thread's stack runs out (common/nesting.cpp explains how).
//
// A level is one round of C code that can start itself again through Python calls (a
// method that calls itself on the next level, an iterator whose step starts another),
// whether or not a Python frame (an override, a user's __iter__) stands in between.
// Every call of a member or module function holds one (the binder enters it, see
// members.h), so a nesting that passes a member call on each round needs nothing more.
// Enter one of your own only around code that can start the next round without such a
// call (a type slot, a loop that stands in for calling the member again), and only
// there: code that cannot nest pays nothing.
//
//     tv::RecursionLevel level(" while iterating a keydict");  // RecursionError past the stop
//     ...                                                     // left on destruction
//
// The nesting stops with RecursionError ("maximum recursion depth exceeded" and
// `where`, the text 3.9 gives) once this thread holds as many of our levels as the
// recursion limit (the interpreter's own frames and calls are not counted here; it
// stops them itself), or once its stack is down to the margin a RecursionError needs
// to be raised and to travel back out.  `deeper()` adds one more level to the same
// object, for a loop that stands in for calling the same method again (the levels it
// stands for are counted as the calls would be; none of them uses more stack).
#ifndef TEVANOPY_TV_NESTING_H
#define TEVANOPY_TV_NESTING_H

#include "tv/ref.h"

namespace tv {

// The functions through which every module enters and leaves its levels, kept by the
// first module that is set up (nesting.cpp) and published to the others.  `version`
// stays the first member in every build; a change of what the functions take or do,
// or of where they stop, takes a new one.
struct NestingCalls {
    int version;
    // Enters one level on the calling thread and gives the thread's record; nullptr
    // (nothing entered) once the thread holds as many levels as the recursion limit or
    // its stack is down to the margin.
    void *(*enter)() noexcept;
    // Leaves `levels` levels that the calling thread entered into `record`.
    void (*leave)(void *record, int levels) noexcept;
};

// This module's view of the one count: its own table until share_nesting() runs.
extern const NestingCalls *nesting_calls;

[[noreturn]] void refuse_level(const char *where);

class RecursionLevel {
public:
    // Holds no level until deeper() enters one.
    RecursionLevel() noexcept = default;
    explicit RecursionLevel(const char *where) { deeper(where); }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() {
        if (held_ != 0) nesting_calls->leave(thread_, held_);
    }
    void deeper(const char *where) {
        void *thread = nesting_calls->enter();
        if (thread == nullptr) refuse_level(where);
        thread_ = thread;
        ++held_;
    }

private:
    void *thread_ = nullptr;  // the thread's record, known to the module that keeps it
    int held_ = 0;
};

// Joins the process's one count, at the set-up of the module `module_name` (before any
// level is entered); ImportError when the count was published by another build.
void share_nesting(const char *module_name);

}  // namespace tv

#endif
