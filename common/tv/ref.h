// Owning references and the "a Python error is set" exception.
//
// Every reference held in C++ lives in a Ref.  Borrowed references stay plain
// PyObject* and never outlive their owner.  A failed C-API call is turned into a
// thrown PyErrSet right where it happens; the boundary guard (guard.h) converts it
// back into NULL/-1 at the entry point, so nothing throws across the C API.
//
// Releasing a reference needs the interpreter.  Py_DECREF writes the object's count and
// may deallocate it, which runs the C code of its type and possibly Python code (a
// finaliser, a weak-reference callback, a generator's close); all of it assumes that
// the calling thread holds the GIL.  Our code always runs on a thread that holds it
// (the matrix module's helper threads touch plain memory only), with one exception: a
// daemon thread that the interpreter ends at exit.  Once finalisation has started,
// CPython 3.9 to 3.13 ends every other thread that tries to take the GIL back, on the
// spot, with pthread_exit: a forced unwind that runs our destructors (guard.h explains
// why it must pass); 3.14 and 3.15 hold such a thread for good instead, running none.
// Those destructors then run on a thread without the GIL while the finalising thread
// tears the same objects down; a release there would race with it on the counts, or
// deallocate without an interpreter.  So every destructor that releases a reference or
// touches an object (Ref's, and those holding a buffer view, a pending error, a numpy
// iterator) first asks may_touch_objects().  Until the interpreter's exit begins the
// answer is yes without further ado (no thread is ended then): a destructor pays one
// read of a flag of ours, which an atexit callback sets (exit callbacks run before the
// interpreter starts to end threads).  From then on the answer is yes only on a thread
// that holds the GIL, asked of the interpreter.  A reference on any other thread is
// left as it is: it leaks, which costs nothing, since the process is ending.  Nothing
// but destructors runs during the unwind, so a release in the normal course of the code
// (Ref's assignment and reset()) needs no question.
//
// Because a release can run Python code, and Python code can end the thread at exit, a
// release can start the forced unwind: Ref's destructor, reset() and assignment are
// not noexcept (a noexcept frame turns the unwind into std::terminate), nor is any
// function that releases references or runs Python code.  Containers of references
// are OwnedVector (std::vector's destructor is noexcept), and single owned C++ objects
// that hold references are OwnedPtr (as is std::unique_ptr's).  A container of
// references whose release cannot run Python code (interned names, str and bytes of
// our own) may stay a std::vector.
#ifndef TEVANOPY_TV_REF_H
#define TEVANOPY_TV_REF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>
#include <vector>

#if defined(__GNUC__)
#define TV_LIKELY(x) __builtin_expect(!!(x), 1)
#define TV_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define TV_LIKELY(x) (x)
#define TV_UNLIKELY(x) (x)
#endif

namespace tv {

// Thrown when a Python exception is already set.
struct PyErrSet {};

// A borrowed result that must not be NULL.
inline PyObject *check(PyObject *p) {
    if (p == nullptr) throw PyErrSet{};
    return p;
}

// A status result of the C API: -1 means an error is set.
inline int check_status(int rc) {
    if (rc < 0) throw PyErrSet{};
    return rc;
}

// Set by the atexit callback that watch_for_exit() registers, once the interpreter's
// exit has begun (before it ends any thread).
inline std::atomic<bool> exit_begun{false};

// Registers that callback (once per process; at module set-up).
void watch_for_exit();

// Once the exit has begun: whether this thread may still touch objects (the
// interpreter has not begun to finalise, or this thread holds the GIL).
bool may_touch_objects_at_exit() noexcept;

// Whether this thread may release references and touch objects now (see above).
inline bool may_touch_objects() noexcept {
    return TV_LIKELY(!exit_begun.load(std::memory_order_relaxed)) || may_touch_objects_at_exit();
}

// Releases a reference (may be NULL) unless this thread must not touch objects: for
// destructors.
inline void release_ref(PyObject *p) {
    if (p != nullptr && may_touch_objects()) Py_DECREF(p);
}

// Releases a buffer view, unless this thread must not touch objects: for destructors.
inline void release_buffer(Py_buffer &view) {
    if (may_touch_objects()) PyBuffer_Release(&view);
}

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // Assignment and reset() release without asking may_touch_objects(): they never
    // run during a thread's unwind (see above).
    Ref &operator=(Ref &&other) {
        if (this != &other) {
            PyObject *old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() noexcept(false) { release_ref(p_); }

    // Takes over a new reference (may be NULL).
    static Ref steal(PyObject *p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed one (may be NULL).
    static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }
    // Takes over a new reference returned by the C API; NULL means an error is set.
    static Ref own(PyObject *p) {
        if (p == nullptr) throw PyErrSet{};
        return steal(p);
    }

    PyObject *get() const noexcept { return p_; }
    PyObject *release() noexcept {
        PyObject *p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() {
        PyObject *old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }
    Ref dup() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    bool is(PyObject *other) const noexcept { return p_ == other; }

private:
    PyObject *p_ = nullptr;
};

// Shorthand for the common case of a new reference from the C API.
inline Ref own(PyObject *p) { return Ref::own(p); }
inline Ref borrow(PyObject *p) noexcept { return Ref::borrow(p); }
inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

// A std::vector of references, or of records of them, whose elements are released by
// its own destructor, which lets a forced unwind pass, and not by std::vector's, which
// is noexcept.  The members of std::vector that drop elements are noexcept as well:
// clear() is replaced here; pop_back, erase and resize are not offered.
template <class T> class OwnedVector : public std::vector<T> {
public:
    using std::vector<T>::vector;
    OwnedVector() = default;
    OwnedVector(OwnedVector &&) = default;
    OwnedVector &operator=(OwnedVector &&other) {
        OwnedVector old(std::move(*this));
        std::vector<T>::operator=(std::move(other));
        return *this;
    }
    ~OwnedVector() noexcept(false) { release_items(); }

    void clear() {
        release_items();
        std::vector<T>::clear();
    }
    void pop_back() = delete;
    void erase() = delete;
    void resize() = delete;

private:
    void release_items() {
        for (T &item : *this) T gone(std::move(item));
    }
};

using Refs = OwnedVector<Ref>;

// The sole owner of a C++ object that holds references (std::unique_ptr, whose
// destructor is noexcept, otherwise).
template <class T> class OwnedPtr {
public:
    OwnedPtr() noexcept = default;
    OwnedPtr(std::nullptr_t) noexcept {}
    OwnedPtr(OwnedPtr &&other) noexcept : p_(other.release()) {}
    template <class U> OwnedPtr(OwnedPtr<U> &&other) noexcept : p_(other.release()) {}
    OwnedPtr &operator=(OwnedPtr &&other) {
        OwnedPtr old(std::move(*this));
        p_ = other.release();
        return *this;
    }
    ~OwnedPtr() noexcept(false) { delete p_; }

    template <class... Args> static OwnedPtr make(Args &&...args) {
        OwnedPtr r;
        r.p_ = new T(std::forward<Args>(args)...);
        return r;
    }

    T *get() const noexcept { return p_; }
    T *operator->() const noexcept { return p_; }
    T &operator*() const noexcept { return *p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    T *release() noexcept {
        T *p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T *p_ = nullptr;
};

}  // namespace tv

#endif
