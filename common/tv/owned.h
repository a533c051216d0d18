// "Is this still ours?": the one place that decides whether a fast path may stand in
// for the steps it replaces.
//
// A fast path computes what a chain of member calls and module-function calls would
// give, without making the calls.  It may do so only while each of those calls would
// run this module's own code: a subclass that overrides a member, a rebinding of a
// class member or of a module name, or an instance attribute that shadows a member
// must send the caller back to the literal steps, which then call the replacement.
// Each question has one answer here, read from the types' namespaces along their MRO
// (`tp_mro`; each namespace through tv/versions.h, since the built-in types keep theirs
// per interpreter from 3.12 on), and from the descriptor and function objects found
// there (see below):
//
//   is_own_method      a member found on an object's type is this module's method
//                      descriptor over the given body;
//   finds_own_method   the attribute lookup `obj.name` finds that descriptor (no
//                      attribute hook or instance attribute comes first);
//   shadows            an instance attribute comes before its class's member;
//   inherits           a member (a slot such as `__getattribute__`) is the one a
//                      base class defines, not overridden anywhere below it;
//   lookup             the member attribute lookup would find, or none;
//   is_member_field    a member reads a given field of the instance layout;
//   is_function        a function is the built-in function over a given method-table
//                      entry: this module's own body, or another module's function
//                      recorded at set-up (FunctionRecord, which also records a
//                      module's function written in Python, with its code and
//                      defaults, and where asked the functions of its module it calls);
//   MemberSnapshot     the listed members of a class are still those it had when the
//                      snapshot was taken.
//
// The answers compare identities only: nothing here calls Python code.
//
// What the answers read beyond the limited API.  No function of the C API gives the
// table entry a member or function was made over: it is a field of the object, which
// only the interpreter's non-limited headers declare:
//   PyMethodDescrObject::d_method  the PyMethodDef of a method descriptor (is_own_method);
//   PyMemberDescrObject::d_member  the PyMemberDef of a member descriptor, whose `type`
//                                  and `offset` is_member_field compares;
//   PyCFunctionObject::m_ml        the PyMethodDef of a built-in function (is_function,
//                                  FunctionRecord).
// Each is read only after an exact type test (PyMethodDescr_Type, PyMemberDescr_Type,
// PyCFunction_Check) and only compared with an entry of ours, never called through.  One
// more struct of those headers is used in common/: versions.cpp fills a `wrapperbase`
// (the slot-wrapper entry that PyDescr_NewWrapper takes) for `__init__` from 3.13.
// Why this holds on 3.9 to 3.15: every module is compiled for one interpreter version (a
// version-tagged build, not the stable ABI), so the offsets come from the headers of the
// version it runs on, whose bug-fix releases keep these layouts; and the headers of
// 3.9.18, 3.10.13, 3.11.7, 3.12.1, 3.13.0, 3.14.10 and 3.15.2 all declare these structs
// with the same fields in the same order: the two descriptors (after PyDescr_COMMON) and
// `wrapperbase` in Include/descrobject.h under `#ifndef Py_LIMITED_API` on 3.9 and 3.10,
// in Include/cpython/descrobject.h from 3.11; PyCFunctionObject in
// Include/cpython/methodobject.h on all seven (whose PyCFunction_GET_FUNCTION reads
// `m_ml` too); PyMemberDef (name, type, offset, flags, doc) in structmember.h up to 3.11
// and in the limited API's descrobject.h from 3.12, with the T_* type codes kept in
// structmember.h.  A version that changes any of them is a new interpreter for this
// code: check these headers first.
#ifndef TEVANOPY_TV_OWNED_H
#define TEVANOPY_TV_OWNED_H

#include "tv/calls.h"
#include "tv/members.h"
#include "tv/module.h"

#include <initializer_list>

namespace tv {

// The entry under `name` of the first class along the type's MRO that has one, as
// attribute lookup finds it before calling descriptors; nullptr when none has.
// Borrowed from that class's namespace: compare it, do not keep it.
PyObject *lookup(PyTypeObject *type, PyObject *name);

// Whether `type`'s member `name` is this module's method descriptor over `body`.
bool is_own_method(PyTypeObject *type, const Name &name, Signature &body);

// Whether `obj.name` finds it: the type's is, the type looks attributes up with
// object's own __getattribute__, and the instance has no attribute of that name.
bool finds_own_method(PyObject *obj, const Name &name, Signature &body);

// Whether `obj` itself has an attribute (an entry of its own dictionary) under one of
// `names`, which attribute lookup finds before its class's member of that name.
bool shadows(PyObject *obj, std::initializer_list<const Name *> names);

// `obj.name(*args)` where the lookup finds this module's own method over F: its body,
// bound and nested as the call would bind and nest it, without the interpreter's call
// (which from 3.12 counts every call of a method descriptor against its limit of C
// levels, so that a chain of a module's own members would cost a level each).  Anything
// else is called.
template <MethodBody F> Ref call_member(PyObject *obj, const Name &name, std::initializer_list<Arg> args) {
    if (!finds_own_method(obj, name, state_of<F>())) return call_method(obj, name, args);
    PyObject *stack[max_args];
    Py_ssize_t n = 0;
    for (const Arg &arg : args) {
        if (n == static_cast<Py_ssize_t>(max_args)) raise(PyExc_SystemError, "too many arguments in call");
        stack[n++] = arg.p;
    }
    return run_member<F>(obj, stack, n, nullptr);
}

// A binary operator as the interpreter runs it (PyNumber_Add and the like): its slot of
// the number protocol, its two methods, its symbol in the TypeError of an unsupported
// pair, and whether the left operand's sequence concatenation comes last (`+` only).
struct BinaryOperator {
    binaryfunc PyNumberMethods::*slot;
    const Name &method, &reflected;
    const char *symbol;
    bool concatenates;
    binaryfunc run;  // the whole operator
};
extern const BinaryOperator operator_add;

namespace detail {
inline binaryfunc number_slot(PyTypeObject *type, binaryfunc PyNumberMethods::*slot) {
    return type->tp_as_number != nullptr ? type->tp_as_number->*slot : nullptr;
}
// What the operator does once `self`'s own method answered NotImplemented; `theirs` is
// `other`'s slot as the operator read it before that call (nullptr: none to ask).
Ref operator_declined(PyObject *self, PyObject *other, const BinaryOperator &op, binaryfunc theirs);
}  // namespace detail

// `self <op> other` where the operator would call `self`'s own method over F first
// (`other` being of no subclass of `self`'s class): that method as call_member calls it,
// and where it answers NotImplemented, the rest of the operator as the interpreter runs
// it, without asking the method again: `other`'s slot (its reflected method where its
// class, like `self`'s, has the interpreter's generic slot over special methods), then
// for `+` the sequence concatenation of `self`, then the interpreter's TypeError.  Not
// for in-place operators, whose own slot the interpreter asks first.
template <MethodBody F> Ref call_operator(PyObject *self, PyObject *other, const BinaryOperator &op) {
    PyTypeObject *type = Py_TYPE(self);
    if ((Py_TYPE(other) != type && PyType_IsSubtype(Py_TYPE(other), type)) ||
        !is_own_method(type, op.method, state_of<F>()))
        return own(op.run(self, other));
    binaryfunc theirs = Py_TYPE(other) != type ? detail::number_slot(Py_TYPE(other), op.slot) : nullptr;
    Ref result = run_member<F>(self, &other, 1, nullptr);
    if (result.is(Py_NotImplemented)) return detail::operator_declined(self, other, op, theirs);
    return result;
}

// Whether `type` takes `base`'s own member `name` unchanged (no class between them
// defines one).
bool inherits(PyTypeObject *type, const Name &name, PyTypeObject *base);

// Whether `descr` is a plain member descriptor (a C struct member, as PyMemberDef
// declares one) over a field of that kind at `offset` of the instance.
enum class Field { Object, Int32 };
bool is_member_field(PyObject *descr, Field kind, Py_ssize_t offset);

// Whether `fn` is a built-in function over the method-table entry `def` (nullptr:
// never).
bool is_function(PyObject *fn, const PyMethodDef *def);
inline bool is_function(PyObject *fn, Signature &body) { return is_function(fn, body.def()); }

// Another module's function as this module imported it, recorded at set-up when the
// object bound under that name is the named module's: a built-in function (its
// method-table entry), or a function written in Python whose `__module__` names the
// module (the function object itself, its code and its defaults; one given another body
// or other defaults through its attributes is no longer the one recorded).  Anything
// else records nothing, and no fast path relies on it.
//
// What a Python function calls in turn is its own, unless it is recorded `with_callees`,
// for a fast path that stands in for the function's whole route: then the record also
// answers for every name that its code (or the code of the functions and generators it
// defines) reads, and that the code of the module's functions bound under those names
// reads in turn: such a function must still be bound under that name, with the code and
// defaults it had; a name bound to a callable of another kind (a built-in function, a
// class) must still be bound to that object; a builtin's name unbound in the module must
// still be unbound there, and the builtins must still bind it to the same object.  The
// builtins are those the module hands its code (its `__builtins__`, read at every
// comparison: a module given other builtins no longer matches), and every recorded
// function that keeps the builtins it was made with must have been made with those.
// Names bound to data (a cached module, a module object) and names bound nowhere (an
// attribute's) are not recorded; a name bound at set-up to a Python function of another
// module (one rebound before the set-up), or a module whose builtins are not a dict,
// records nothing at all.
class FunctionRecord {
public:
    void record(PyObject *fn, const char *module, bool with_callees = false);
    bool matches(PyObject *fn) const noexcept;

private:
    bool record_callees(PyObject *fn);
    bool callees_as_recorded() const noexcept;

    const PyMethodDef *def_ = nullptr;
    // The recorded Python function and what it had; held, so that no other object
    // takes their addresses while the record lasts.
    Held function_, code_, defaults_, kwdefaults_;
    // with_callees: the module's namespace, a tuple of the names the route reads as
    // recorded (owned.cpp), and one of (function, code, defaults, keyword defaults) of
    // the module's functions among them; the builtins namespace, and a tuple of the
    // builtins' names the route reads as the builtins bound them.
    Held namespace_, callees_, callee_code_, builtins_, from_builtins_;
};

// The members `names` of a class as they stand when recorded (absent ones as absent);
// `unchanged()` tells whether every one is still the same object.
class MemberSnapshot {
public:
    void record(PyObject *cls, std::initializer_list<const char *> names);
    bool unchanged() const;
    // Whether `type` (the class or a subclass) finds every recorded member, along its MRO,
    // as it was recorded.
    bool inherited_by(PyTypeObject *type) const;
    PyObject *cls() const noexcept { return cls_.get(); }

private:
    Held cls_;
    Held pairs_;  // tuple of the members as recorded (owned.cpp)
};

}  // namespace tv

#endif
