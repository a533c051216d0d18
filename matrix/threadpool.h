// Helper threads for long passes over memory (the direct path's element walks).
//
// Reading a million element objects is bound by memory latency, which one core cannot
// hide, so such a pass is shared: the calling thread and a few helper threads take it in
// pieces from a common counter (a thread the system holds back delays one piece, not a
// share).  The helpers are started on first use and kept for the life of the process:
// starting threads for every pass would cost a good part of the pass.
//
// Helpers only pay where they get CPUs of their own: on CPUs shared with the caller they
// slow the pass down, and while one lives every fork() is the fork of a multi-threaded
// process (which Python warns about).  So the pool is sized at its first use from the CPUs the
// calling thread may run on (its affinity, which the helpers inherit), capped by the
// environment variable TEVANOPY_NUM_THREADS (the most threads, caller included, that work
// a pass: 1 turns the helpers off; a value that is not a whole number of 1 or more is
// ignored).  Both are read once, at that first use; where they leave one thread, no
// helper is ever started.
//
// A pass is offered to the helpers and started by the calling thread at once; helpers
// that wake in time join in, and the caller, once no piece is left, closes the pass and
// waits for those that joined.  Pieces touch plain memory only (no Python API); the
// caller holds the interpreter lock throughout, so nothing they read changes meanwhile.
// When no helper can be started, or another thread is offering a pass, the caller does
// all pieces alone.  Helpers never hold up the end of the process: they run no pass once
// their caller has returned, hold nothing the exit needs, and take no signal sent to the
// process.  After fork() the child has none of the parent's helpers; it sizes and
// starts its own pool at its first long pass, as a new process would.
#ifndef TEVANOPY_THREADPOOL_H
#define TEVANOPY_THREADPOOL_H

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace ndexpr {

// Passes over fewer items than this run on the calling thread alone.
constexpr std::ptrdiff_t shared_from = std::ptrdiff_t(1) << 17;

// Runs task(context) on the calling thread and on every helper that joins in before it
// returns there; returns once all of them have finished.  `task` must not throw.
void run_with_helpers(void (*task)(void *), void *context) noexcept;

// Calls piece(lo, hi) for consecutive ranges of at most piece_size items covering 0 to
// n - 1, shared as above when n is large; returns false as soon as a call returned
// false (the remaining pieces are then skipped), else true.  `piece` must not throw.
template <class Piece> bool share_pieces(std::ptrdiff_t n, std::ptrdiff_t piece_size, Piece &&piece) {
    if (n < shared_from) return n <= 0 || piece(std::ptrdiff_t(0), n);
    std::atomic<std::ptrdiff_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        for (;;) {
            std::ptrdiff_t lo = next.fetch_add(piece_size);
            if (lo >= n || !ok.load(std::memory_order_relaxed)) return;
            if (!piece(lo, std::min(n, lo + piece_size))) ok = false;
        }
    };
    using Work = decltype(work);
    run_with_helpers([](void *w) { (*static_cast<Work *>(w))(); }, &work);
    return ok;
}

}  // namespace ndexpr

#endif
