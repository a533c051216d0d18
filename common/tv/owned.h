// "Is this still ours?": the one place that decides whether a fast path may stand in
// for the steps it replaces.
//
// A fast path computes what a chain of member calls and module-function calls would
// give, without making the calls.  It may do so only while each of those calls would
// run this module's own code: a subclass that overrides a member, a rebinding of a
// class member or of a module name, or an instance attribute that shadows a member
// must send the caller back to the literal steps, which then call the replacement.
// Each question has one answer here, read from the types' namespaces along their MRO
// with the public C API (the built-in types keep their namespaces per interpreter
// from 3.12 on; tv/versions.h gives them):
//
//   is_own_method      a member found on an object's type is this module's method
//                      descriptor over the given body;
//   inherits           a member (a slot such as `__getattribute__`) is the one a
//                      base class defines, not overridden anywhere below it;
//   lookup             the member attribute lookup would find, or none;
//   is_member_field    a member reads a given field of the instance layout;
//   is_function        a function is the built-in function over a given method-table
//                      entry: this module's own body, or another module's function
//                      recorded at set-up (FunctionRecord);
//   MemberSnapshot     the listed members of a class are still those it had when the
//                      snapshot was taken.
//
// The answers compare identities only: nothing here calls Python code.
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

// Another module's C function as this module imported it: its method-table entry,
// recorded at set-up when the object bound under that name is a built-in function of
// the named module (anything else records nothing, and no fast path relies on it).
class FunctionRecord {
public:
    void record(PyObject *fn, const char *module);
    bool matches(PyObject *fn) const noexcept { return is_function(fn, def_); }

private:
    const PyMethodDef *def_ = nullptr;
};

// The members `names` of a class as they stand when recorded (absent ones as absent);
// `unchanged()` tells whether every one is still the same object.
class MemberSnapshot {
public:
    void record(PyObject *cls, std::initializer_list<const char *> names);
    bool unchanged() const;
    PyObject *cls() const noexcept { return cls_.get(); }

private:
    Held cls_;
    Held pairs_;  // tuple of (name, member or None)
};

}  // namespace tv

#endif
