// Nesting through Python calls: one count per thread for the whole process, and a
// stop before the thread's stack runs out (common/nesting.cpp explains how).
//
// A level is one round of C code that can start itself again through Python calls (a
// method that calls itself on the next level, an iterator whose step starts another),
// whether or not a Python frame (an override, a user's __iter__) stands in between.
// Enter one around the code that can start the next round, and only there: code that
// cannot nest pays nothing.
//
//     tv::RecursionLevel level(" while iterating a keydict");  // RecursionError past the stop
//     ...                                                     // left on destruction
//
// The nesting stops with RecursionError ("maximum recursion depth exceeded" and
// `where`, the text 3.9 gives) once this thread holds as many levels as the recursion
// limit, or once its stack is down to the margin a RecursionError needs to be raised
// and to travel back out.  `deeper()` adds one more level to the same object, for a
// loop that stands in for calling the same method again (the levels it stands for are
// counted as the calls would be; none of them uses more stack).
#ifndef TEVANOPY_TV_NESTING_H
#define TEVANOPY_TV_NESTING_H

#include "tv/ref.h"

namespace tv {

struct ThreadNesting;

class RecursionLevel {
public:
    explicit RecursionLevel(const char *where);
    RecursionLevel(const RecursionLevel &) = delete;
    RecursionLevel &operator=(const RecursionLevel &) = delete;
    ~RecursionLevel();
    void deeper();

private:
    ThreadNesting *thread_;
    const char *where_;
    int held_ = 0;
};

// Joins the process's one count, at module set-up (before any level is entered).
void share_nesting();

}  // namespace tv

#endif
