// Helper threads for long passes over memory (see helpers.h).
#include "helpers.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace ndexpr {

namespace {

// Helpers besides the calling thread.
constexpr unsigned max_helpers = 3;

struct Pool {
    std::mutex offering;  // held by the thread whose pass is open

    std::mutex lock;               // guards the fields below
    std::condition_variable wake;  // a pass was offered
    std::condition_variable idle;  // the last helper in the open pass has left it
    void (*task)(void *) = nullptr;  // the open pass, or null once closed
    void *context = nullptr;
    std::uint64_t offered = 0;  // passes offered so far
    int inside = 0;             // helpers running the open pass
};

// Created on first use, with its helpers, and never destroyed (the detached helpers wait
// on it until the process ends).  Only threads holding the interpreter lock touch these.
Pool *pool = nullptr;
unsigned helpers = 0;
bool tried = false;

void helper_main(Pool *p) noexcept {
    std::unique_lock<std::mutex> held(p->lock);
    std::uint64_t seen = p->offered;
    for (;;) {
        p->wake.wait(held, [&] { return p->offered != seen; });
        seen = p->offered;
        if (p->task == nullptr) continue;  // closed before this helper woke
        void (*task)(void *) = p->task;
        void *context = p->context;
        ++p->inside;
        held.unlock();
        task(context);
        held.lock();
        if (--p->inside == 0) p->idle.notify_all();
    }
}

// In a child after fork() the helpers are gone and the pool's locks may be held by one
// of them: the child leaves that pool behind and starts a new one when it needs one.
void forget_pool_in_child() {
    pool = nullptr;
    helpers = 0;
    tried = false;
}

Pool *started_pool() {
    if (tried) return helpers > 0 ? pool : nullptr;
    tried = true;
    static bool fork_handler = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    if (!fork_handler) return nullptr;
    unsigned wanted = std::min(max_helpers, std::max(1u, std::thread::hardware_concurrency()) - 1);
    if (wanted == 0) return nullptr;
    try {
        pool = new Pool;
        for (; helpers < wanted; ++helpers) std::thread(helper_main, pool).detach();
    } catch (...) {
        // No memory or no thread: the helpers started so far serve (a pool that got
        // none is left unused).
    }
    return helpers > 0 ? pool : nullptr;
}

}  // namespace

void run_with_helpers(void (*task)(void *), void *context) noexcept {
    Pool *p = started_pool();
    std::unique_lock<std::mutex> mine;
    if (p != nullptr) mine = std::unique_lock<std::mutex>(p->offering, std::try_to_lock);
    if (!mine.owns_lock()) {
        task(context);
        return;
    }
    {
        std::lock_guard<std::mutex> held(p->lock);
        p->task = task;
        p->context = context;
        ++p->offered;
    }
    p->wake.notify_all();
    task(context);
    std::unique_lock<std::mutex> held(p->lock);
    p->task = nullptr;
    p->idle.wait(held, [&] { return p->inside == 0; });
}

}  // namespace ndexpr
