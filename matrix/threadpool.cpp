// Helper threads for long passes over memory (see threadpool.h).
#include "threadpool.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

namespace ndexpr {

namespace {

// Helpers besides the calling thread, at most (each is kept for the life of the process).
constexpr unsigned max_helpers = 3;

// The environment variable that caps the threads working a pass.
constexpr const char *threads_variable = "TEVANOPY_NUM_THREADS";

struct Pool {
    std::mutex offering;  // held by the thread whose pass is open

    std::mutex lock;                 // guards the fields below
    std::condition_variable wake;    // a pass was offered
    std::condition_variable idle;    // the last helper in the open pass has left it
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
// of them: the child leaves that pool behind and, at its first long pass, sizes and
// starts a new one (reading its affinity and TEVANOPY_NUM_THREADS afresh).
void forget_pool_in_child() {
    pool = nullptr;
    helpers = 0;
    tried = false;
}

// The CPUs the calling thread may run on; where the system does not say, the CPUs of
// the machine, and at least one.
unsigned usable_cpus() noexcept {
    // The set must be as large as the kernel's: grow it while the call says it is short.
    for (int size = CPU_SETSIZE; size <= (1 << 20); size *= 2) {
        cpu_set_t *set = CPU_ALLOC(size);
        if (set == nullptr) break;
        std::size_t bytes = CPU_ALLOC_SIZE(size);
        int got = sched_getaffinity(0, bytes, set);
        int error = errno;
        int count = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0) return count > 0 ? static_cast<unsigned>(count) : 1u;
        if (error != EINVAL) break;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The cap TEVANOPY_NUM_THREADS sets on the threads of a pass, or 0 where it sets none:
// unset, empty, zero, negative or not a whole number (a misspelt value must not turn
// the helpers off, nor on beyond what the CPUs allow).  Blanks around the number are
// allowed.
unsigned thread_cap() noexcept {
    const char *text = std::getenv(threads_variable);
    if (text == nullptr) return 0;
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    while (end != text && std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (end == text || *end != '\0' || errno == ERANGE || value < 1) return 0;
    return value > long(UINT_MAX) ? UINT_MAX : static_cast<unsigned>(value);
}

// Starts the helper threads with the signals sent to the process blocked, so that those
// reach the interpreter's threads, never a helper; a fault of the helper's own (a bad
// read, an abort) still reaches the handlers that report it.
void start_helpers(Pool *p, unsigned wanted) {
    sigset_t blocked, old;
    sigfillset(&blocked);
    for (int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&blocked, own);
    bool masked = pthread_sigmask(SIG_BLOCK, &blocked, &old) == 0;
    try {
        for (; helpers < wanted; ++helpers) std::thread(helper_main, p).detach();
    } catch (...) {
        // No thread: the helpers started so far serve.
    }
    if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Pool *started_pool() {
    if (tried) return helpers > 0 ? pool : nullptr;
    tried = true;
    static bool fork_handler = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    if (!fork_handler) return nullptr;
    unsigned threads = usable_cpus();
    unsigned cap = thread_cap();
    if (cap != 0) threads = std::min(threads, cap);
    unsigned wanted = std::min(max_helpers, threads - 1);
    if (wanted == 0) return nullptr;
    try {
        pool = new Pool;
    } catch (...) {
        return nullptr;  // no memory: every pass runs on its caller alone
    }
    start_helpers(pool, wanted);
    // A pool that got no helper is left unused.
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
