// Nesting through Python calls: a level counts in the interpreter's own count of nested
// calls, which belongs to the running coroutine, and stops before the thread's stack
// runs out (common/nesting.cpp explains how).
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
// `where`, the text 3.9 gives) where the interpreter's count reaches the recursion
// limit (tv/versions.h says what it counts on each version), or once the stack is down
// to the margin a RecursionError needs to be raised and to travel back out.  `deeper()`
// adds one more level to the same object, for a loop that stands in for calling the
// same method again (the levels it stands for are counted as the calls would be; none
// of them uses more stack).  A level is left on the coroutine that entered it, by the
// object's destructor in the same C frame, so a coroutine suspended while it holds
// levels (a greenlet that switches away inside a member call) keeps them to itself.
#ifndef TEVANOPY_TV_NESTING_H
#define TEVANOPY_TV_NESTING_H

#include "tv/ref.h"
#include "tv/versions.h"

namespace tv {

// RecursionError where the calling C frame is within the margin of the end of this
// thread's stack.
void check_stack(const char *where);

class RecursionLevel {
public:
    // Holds no level until deeper() enters one.
    RecursionLevel() noexcept = default;
    explicit RecursionLevel(const char *where) { deeper(where); }
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel() {
        if (held_ != 0) depth_.leave(held_);
    }
    void deeper(const char *where) {
        check_stack(where);
        depth_.enter(where);
        ++held_;
    }

private:
    CallDepth depth_;
    int held_ = 0;
};

}  // namespace tv

#endif
