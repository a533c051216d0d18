// Owning references and the "a Python error is set" exception.
//
// Every reference held in C++ lives in a Ref.  Borrowed references stay plain
// PyObject* and never outlive their owner.  A failed C-API call is turned into a
// thrown PyErrSet right where it happens; the boundary guard (guard.h) converts it
// back into NULL/-1 at the entry point, so nothing throws across the C API.
#ifndef TEVANOPY_TV_REF_H
#define TEVANOPY_TV_REF_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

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

class Ref {
public:
    Ref() noexcept = default;
    Ref(std::nullptr_t) noexcept {}
    Ref(Ref &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref &operator=(Ref &&other) noexcept {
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
    ~Ref() { Py_XDECREF(p_); }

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
    void reset() noexcept {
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

}  // namespace tv

#endif
