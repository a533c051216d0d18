// Members of our classes and module functions: argument binding and the tables the
// class builder turns into method descriptors, class methods, static methods and
// read-only properties.
//
// A member is written as a plain C++ function
//     tv::Ref mvar_sum(PyObject *self, tv::Args &args);   // args[0] is `axis`
// and listed in its class's table as
//     tv::method<mvar_sum>("sum($self, axis=None)", doc_sum),
// The text is the member's signature as `inspect.signature` shows it (a leading
// `$self`/`$cls` is the bound parameter); the binder accepts every parameter by
// position or keyword, fills defaults and raises the interpreter's usual TypeErrors,
// with the running interpreter's "Did you mean" for an unknown keyword (3.13 on), worked
// out only once the call has failed.
//
// Every call of a member holds a nesting level (tv/nesting.h) while its body runs: a
// body that runs Python code (an element's arithmetic, a key's hash, a user's override)
// may call a member again, and such a nesting then stops before the stack ends (and at
// the recursion limit, counted as common/nesting.cpp says), with nothing to add at each
// place where a body calls out.
//
// A member's signature may hold a taking step for one of its parameters (take_with): the
// binder runs it on that argument at every call, however the body is reached (the
// interpreter's call, call_member, call_operator), and the body reads what the step gave.
// So a rule about how an argument is read (the matrix operators read an operand's numbers
// so) is kept once for the members it concerns, not by each body remembering it.
#ifndef TEVANOPY_TV_MEMBERS_H
#define TEVANOPY_TV_MEMBERS_H

#include "tv/guard.h"
#include "tv/nesting.h"
#include "tv/ref.h"

#include <string>
#include <vector>

namespace tv {

constexpr int max_params = 12;

// A taking step: the object the body reads for the argument `o`, either `o` itself or an
// object it puts in `held`, which is kept while the body runs; throws with a Python error
// set to refuse the call before the body runs.
using TakeStep = PyObject *(*)(PyObject *o, Ref &held);

class Args {
public:
    // Parameter i of the member's signature, i below its number of parameters.
    PyObject *operator[](int i) const noexcept { return vals_[i]; }
    // The tuple of extra positional arguments (signatures with *args).
    PyObject *varargs() const noexcept { return varargs_.get(); }
    // The dict of extra keyword arguments (signatures with **kwargs).
    PyObject *varkw() const noexcept { return varkw_.get(); }

private:
    friend class Signature;
    // Signature::bind fills the member's own parameters and leaves the other slots as
    // they are: no body reads them, and clearing all of them at every call would cost
    // more than the call's nesting level.
    PyObject *vals_[max_params];
    Ref varargs_;
    Ref varkw_;
    Ref taken_;  // what the member's taking step made, while the body runs
};

// Parsed form of a signature text; also owns the PyMethodDef the interpreter keeps.
class Signature {
public:
    // Parses `text` and creates the default values; `qualname` prefixes error texts.
    // One body serves one member: a second member over the same body in the same
    // set-up would share (and rename) this state, so it raises SystemError instead.
    void prepare(const char *text, const char *doc, int flags, void *impl, const std::string &qualname);
    void bind(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames, Args &out) const;
    // The taking step of parameter `index` that bind() runs last (nullptr: none); set
    // after prepare(), which clears it.
    void take_with(TakeStep step, int index);
    PyMethodDef *def() noexcept { return &def_; }
    const std::string &name() const noexcept { return name_; }

private:
    struct Param {
        Ref name;
        Ref deflt;  // NULL: required
        bool kwonly = false;
    };
    [[noreturn]] void fail_too_many(Py_ssize_t nargs, const Args &out) const;
    [[noreturn]] void fail_unexpected(PyObject *key, PyObject *kwnames) const;
    [[noreturn]] void fail_missing(const Args &out) const;

    std::string name_;
    std::string qualname_;
    std::string docbuf_;
    std::vector<Param> params_;
    int npositional_ = 0;
    int nrequired_positional_ = 0;
    bool bound_ = false;  // a leading $self/$cls, counted in error texts ($module is not)
    Ref bound_name_;      // "self" or "cls": positional-only, never a keyword
    bool varargs_ = false;
    bool varkw_ = false;
    unsigned long claimed_in_ = 0;  // the set-up that bound this body (0: none yet)
    TakeStep take_ = nullptr;
    int take_index_ = 0;
    PyMethodDef def_{};
};

// The set-up now running (or last run) in this module: each attempt counts anew, so a
// re-import after a failed set-up binds every body again.
unsigned long setup_generation() noexcept;

using MethodBody = Ref (*)(PyObject *self, Args &args);
using GetterBody = Ref (*)(PyObject *self);
using FastKeywords = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
using NoArgs = PyObject *(*)(PyObject *, PyObject *);

enum class MemberKind { Method, Static, Class, Property, Function };

struct Member {
    MemberKind kind;
    const char *text;  // signature text; the bare name for a property
    const char *doc;   // nullptr: no docstring
    FastKeywords fast;
    NoArgs noargs;
    Signature &(*state)();
};

// Allocated once and never destroyed: it holds Python objects, which must not be
// released by static destructors after the interpreter has finalised.
template <auto F> Signature &state_of() {
    static Signature &s = *new Signature;
    return s;
}

// A member's body as a call of the member runs it: its nesting level, its arguments bound.
template <MethodBody F> Ref run_member(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    CallLevel level(" while calling a Python object");
    Args a;
    state_of<F>().bind(args, nargs, kwnames, a);
    return F(self, a);
}

template <MethodBody F>
PyObject *fast_trampoline(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return guard([&] { return run_member<F>(self, args, nargs, kwnames); });
}

template <GetterBody F> PyObject *getter_trampoline(PyObject *self, PyObject *) {
    return guard([&] {
        CallLevel level(" while calling a Python object");
        return F(self);
    });
}

template <MethodBody F> constexpr Member method(const char *text, const char *doc = nullptr) {
    return {MemberKind::Method, text, doc, &fast_trampoline<F>, nullptr, &state_of<F>};
}
template <MethodBody F> constexpr Member staticmethod(const char *text, const char *doc = nullptr) {
    return {MemberKind::Static, text, doc, &fast_trampoline<F>, nullptr, &state_of<F>};
}
template <MethodBody F> constexpr Member classmethod(const char *text, const char *doc = nullptr) {
    return {MemberKind::Class, text, doc, &fast_trampoline<F>, nullptr, &state_of<F>};
}
template <GetterBody F> constexpr Member property(const char *name, const char *doc = nullptr) {
    return {MemberKind::Property, name, doc, nullptr, &getter_trampoline<F>, &state_of<F>};
}
// A module function; `self` is the module.
template <MethodBody F> constexpr Member function(const char *text, const char *doc = nullptr) {
    return {MemberKind::Function, text, doc, &fast_trampoline<F>, nullptr, &state_of<F>};
}

}  // namespace tv

#endif
