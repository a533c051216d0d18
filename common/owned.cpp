// "Is this still ours?" (see tv/owned.h).
#include "tv/owned.h"

#include "tv/errors.h"
#include "tv/versions.h"

#include <cstdint>
#include <cstring>

#include <structmember.h>

namespace tv {

namespace {

// The entry under `name` in a namespace (borrowed), or nullptr.
PyObject *entry_in(PyObject *dict, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(dict, name);
    if (v == nullptr && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

// The entry under `name` in one class's own namespace (borrowed), or nullptr.  The
// namespace outlives the reference dropped here: a class keeps its own, and the
// interpreter those of the built-in types.
PyObject *own_entry(PyTypeObject *type, PyObject *name) {
    Ref dict = type_dict(type);
    return entry_in(dict.get(), name);
}

}  // namespace

PyObject *lookup(PyTypeObject *type, PyObject *name) {
    PyObject *mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) return own_entry(type, name);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject *v = own_entry(reinterpret_cast<PyTypeObject *>(base), name);
        if (v != nullptr) return v;
    }
    return nullptr;
}

bool is_own_method(PyTypeObject *type, const Name &name, Signature &body) {
    PyObject *d = lookup(type, name.get());
    return d != nullptr && Py_IS_TYPE(d, &PyMethodDescr_Type) &&
           reinterpret_cast<PyMethodDescrObject *>(d)->d_method == body.def();
}

namespace {

Name n___getattribute__("__getattribute__");

}  // namespace

bool finds_own_method(PyObject *obj, const Name &name, Signature &body) {
    PyTypeObject *type = Py_TYPE(obj);
    return inherits(type, n___getattribute__, &PyBaseObject_Type) && is_own_method(type, name, body) &&
           !shadows(obj, {&name});
}

bool shadows(PyObject *obj, std::initializer_list<const Name *> names) {
    Ref dict = instance_dict(obj);
    for (const Name *name : names)
        if (check_status(PyDict_Contains(dict.get(), name->get())) != 0) return true;
    return false;
}

namespace {

Name n___add__("__add__"), n___radd__("__radd__");

// `other.<name>(self)` as the interpreter calls a special method: looked up on the type
// alone and bound there; NotImplemented when no class along the MRO has one.
Ref call_special(PyObject *other, const Name &name, PyObject *self) {
    Ref method = borrow(lookup(Py_TYPE(other), name.get()));
    if (!method) return borrow(Py_NotImplemented);
    if (descrgetfunc bind = Py_TYPE(method.get())->tp_descr_get) {
        Ref bound = own(bind(method.get(), other, reinterpret_cast<PyObject *>(Py_TYPE(other))));
        return call(bound, {self});
    }
    return call(method, {self});
}

}  // namespace

const BinaryOperator operator_add{&PyNumberMethods::nb_add, n___add__, n___radd__, "+", true, PyNumber_Add};

namespace detail {

// The interpreter's binary operator (binary_op1 in Objects/abstract.c, the same from 3.9
// to 3.15) asks the left operand's slot, then the right one's where it is another; the
// left slot of a class whose methods are members is the generic one over `__add__`, which
// itself asks `other.__radd__` (from the type) where `other`'s class has that same slot.
// So after `self`'s method declined: the reflected method where the two slots are the
// same, else `other`'s slot.
Ref operator_declined(PyObject *self, PyObject *other, const BinaryOperator &op, binaryfunc theirs) {
    Ref result;
    if (theirs != nullptr) {
        if (theirs == number_slot(Py_TYPE(self), op.slot))
            result = call_special(other, op.reflected, self);
        else
            result = own(theirs(self, other));
        if (!result.is(Py_NotImplemented)) return result;
    }
    if (op.concatenates) {
        PySequenceMethods *sequence = Py_TYPE(self)->tp_as_sequence;
        if (sequence != nullptr && sequence->sq_concat != nullptr) return own(sequence->sq_concat(self, other));
    }
    raise_format(PyExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s' and '%.100s'", op.symbol,
                 Py_TYPE(self)->tp_name, Py_TYPE(other)->tp_name);
}

}  // namespace detail

bool inherits(PyTypeObject *type, const Name &name, PyTypeObject *base) {
    PyObject *found = lookup(type, name.get());
    return found != nullptr && found == own_entry(base, name.get());
}

bool is_member_field(PyObject *descr, Field kind, Py_ssize_t offset) {
    if (descr == nullptr || !Py_IS_TYPE(descr, &PyMemberDescr_Type)) return false;
    const PyMemberDef *m = reinterpret_cast<PyMemberDescrObject *>(descr)->d_member;
    if (m == nullptr || m->offset != offset) return false;
    switch (kind) {
        case Field::Object: return m->type == T_OBJECT || m->type == T_OBJECT_EX;
        case Field::Int32: return m->type == T_INT && sizeof(int) == sizeof(int32_t);
    }
    return false;
}

bool is_function(PyObject *fn, const PyMethodDef *def) {
    return def != nullptr && fn != nullptr && PyCFunction_Check(fn) &&
           reinterpret_cast<PyCFunctionObject *>(fn)->m_ml == def;
}

void FunctionRecord::record(PyObject *fn, const char *module, bool with_callees) {
    def_ = nullptr;
    for (Held *h : {&function_, &code_, &defaults_, &kwdefaults_, &namespace_, &callees_, &callee_code_, &builtins_,
                    &from_builtins_})
        h->reset();
    if (fn != nullptr && PyFunction_Check(fn)) {
        PyObject *owner = PyFunction_GetModule(fn);
        if (owner == nullptr || !PyUnicode_Check(owner) || PyUnicode_CompareWithASCIIString(owner, module) != 0) return;
        if (with_callees && !record_callees(fn)) return;
        code_.set(borrow(PyFunction_GetCode(fn)));
        defaults_.set(borrow(PyFunction_GetDefaults(fn)));
        kwdefaults_.set(borrow(PyFunction_GetKwDefaults(fn)));
        function_.set(borrow(fn));
        return;
    }
    if (fn == nullptr || !PyCFunction_Check(fn)) return;
    PyObject *owner = PyCFunction_GET_SELF(fn);
    if (owner == nullptr || !PyModule_Check(owner)) return;
    const char *owner_name = PyModule_GetName(owner);
    if (owner_name == nullptr) throw PyErrSet{};
    if (std::strcmp(owner_name, module) == 0) def_ = reinterpret_cast<PyCFunctionObject *>(fn)->m_ml;
}

bool FunctionRecord::matches(PyObject *fn) const noexcept {
    if (def_ != nullptr) return is_function(fn, def_);
    // The same object, hence a function: its fields read without a check.
    return fn != nullptr && fn == function_.get() && PyFunction_GetCode(fn) == code_.get() &&
           PyFunction_GetDefaults(fn) == defaults_.get() && PyFunction_GetKwDefaults(fn) == kwdefaults_.get() &&
           (!callees_ || callees_as_recorded());
}

namespace {

PyObject *or_none(PyObject *o) noexcept { return o != nullptr ? o : Py_None; }

// Adds to the set `names` the names that `code` reads (its co_names: globals and
// attributes alike), and those of the code objects among its constants (the functions,
// generators and comprehensions defined in it).
void add_names_read(PyObject *code, PyObject *names) {
    Ref read = own(PyObject_GetAttrString(code, "co_names"));
    Ref iter = own(PyObject_GetIter(read.get()));
    while (PyObject *name = PyIter_Next(iter.get())) {
        Ref held = Ref::steal(name);
        check_status(PySet_Add(names, name));
    }
    if (PyErr_Occurred()) throw PyErrSet{};
    Ref consts = own(PyObject_GetAttrString(code, "co_consts"));
    if (!PyTuple_Check(consts.get())) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts.get()); ++i) {
        PyObject *c = PyTuple_GET_ITEM(consts.get(), i);
        if (PyCode_Check(c)) add_names_read(c, names);
    }
}

// What a record holds for a name that was unbound: an object of its own, which nothing
// binds under a name.  Made by the first record, before any record is compared, and kept
// for the life of the process.
PyObject *unbound_marker = nullptr;

// A name as recorded: the pair (name, what was bound under it, or the marker).
Ref recorded(PyObject *name, PyObject *bound) {
    if (unbound_marker == nullptr)
        unbound_marker = check(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
    return tuple({name, bound != nullptr ? bound : unbound_marker});
}

// Whether `found(name)` (nullptr: unbound) gives every name of a tuple of records as it
// was recorded.
template <class Find> bool all_as_recorded(PyObject *records, Find &&found) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(records); ++i) {
        PyObject *record = PyTuple_GET_ITEM(records, i);
        PyObject *now = found(PyTuple_GET_ITEM(record, 0));
        if ((now != nullptr ? now : unbound_marker) != PyTuple_GET_ITEM(record, 1)) return false;
    }
    return true;
}

Name n___builtins__("__builtins__");

// The builtins namespace that code run in the module of namespace `ns` is given (from its
// `__builtins__`, tv/versions.h), where it is a dict: borrowed, held by `ns` or by the
// module `ns` holds.  nullptr where it is anything else, or the lookup fails; noexcept, so
// only compared.
PyObject *builtins_of(PyObject *ns) noexcept {
    PyObject *b = PyDict_GetItemWithError(ns, n___builtins__.get());
    if (b == nullptr) {
        if (PyErr_Occurred()) PyErr_Clear();
        return nullptr;
    }
    if (PyModule_Check(b)) b = PyModule_GetDict(b);
    return b != nullptr && PyDict_CheckExact(b) ? b : nullptr;
}

}  // namespace

bool FunctionRecord::record_callees(PyObject *fn) {
    PyObject *ns = PyFunction_GetGlobals(fn);
    Ref callees = own(PyList_New(0)), code = own(PyList_New(0)), from_builtins = own(PyList_New(0));
    Ref seen = own(PySet_New(nullptr));
    // The builtins every step of the route reads (none that can be compared: no record).
    Ref builtins = borrow(builtins_of(ns));
    if (!builtins) return false;
    // The module's functions whose code is read, `fn` first; the list grows as they are.
    Ref functions = own(PyList_New(0));
    check_status(PyList_Append(functions.get(), fn));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions.get()); ++i) {
        PyObject *function = PyList_GET_ITEM(functions.get(), i);
        // Where a function keeps the builtins it was made with, they are the module's.
        Ref kept = function_builtins(function);
        if (kept && !kept.is(builtins.get())) return false;
        Ref names = own(PySet_New(nullptr));
        add_names_read(PyFunction_GetCode(function), names.get());
        Ref iter = own(PyObject_GetIter(names.get()));
        while (PyObject *raw = PyIter_Next(iter.get())) {
            Ref name = Ref::steal(raw);
            if (check_status(PySet_Contains(seen.get(), raw))) continue;
            check_status(PySet_Add(seen.get(), raw));
            PyObject *bound = PyDict_GetItemWithError(ns, raw);
            if (bound == nullptr && PyErr_Occurred()) throw PyErrSet{};
            if (bound != nullptr && PyFunction_Check(bound)) {
                // Python code of another module under a name the route calls: not the
                // module's own route, and nothing is recorded.
                if (PyFunction_GetGlobals(bound) != ns) return false;
                Ref fields = tuple({bound, PyFunction_GetCode(bound), or_none(PyFunction_GetDefaults(bound)),
                                    or_none(PyFunction_GetKwDefaults(bound))});
                check_status(PyList_Append(code.get(), fields.get()));
                check_status(PyList_Append(functions.get(), bound));
            } else if (bound == nullptr) {
                // A name that neither the module nor the builtins bind is an attribute's (a
                // global read of it would fail in the route itself).  A builtin: a later
                // binding in the module, or in the builtins, changes the route.
                PyObject *builtin = entry_in(builtins.get(), raw);
                if (builtin == nullptr) continue;
                Ref entry = recorded(name.get(), builtin);
                check_status(PyList_Append(from_builtins.get(), entry.get()));
            } else if (!PyCallable_Check(bound)) {
                // Data (the module's cache of a module, a module object).
                continue;
            }
            // A function of the module, a callable of another kind (a built-in function, a
            // class), or a builtin: a later binding in the module changes the route.
            Ref entry = recorded(name.get(), bound);
            check_status(PyList_Append(callees.get(), entry.get()));
        }
        if (PyErr_Occurred()) throw PyErrSet{};
    }
    namespace_.set(borrow(ns));
    callees_.set(own(PyList_AsTuple(callees.get())));
    callee_code_.set(own(PyList_AsTuple(code.get())));
    builtins_.set(std::move(builtins));
    from_builtins_.set(own(PyList_AsTuple(from_builtins.get())));
    return true;
}

namespace {

// What `ns` binds to `name`, or nullptr; a lookup that fails (only a key of another
// kind, whose comparison raised, could make it) reads as unbound, hence as changed.
PyObject *bound_in(PyObject *ns, PyObject *name) noexcept {
    PyObject *v = PyDict_GetItemWithError(ns, name);
    if (v == nullptr && PyErr_Occurred()) PyErr_Clear();
    return v;
}

}  // namespace

bool FunctionRecord::callees_as_recorded() const noexcept {
    PyObject *ns = namespace_.get(), *builtins = builtins_.get();
    if (!all_as_recorded(callees_.get(), [ns](PyObject *name) { return bound_in(ns, name); })) return false;
    // The module still hands its code the builtins recorded (the functions made at a call
    // take them then), and they bind what they bound.
    if (builtins_of(ns) != builtins ||
        !all_as_recorded(from_builtins_.get(), [builtins](PyObject *name) { return bound_in(builtins, name); }))
        return false;
    // Each function is still bound, hence held by the namespace: its fields read without
    // a check.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(callee_code_.get()); ++i) {
        PyObject *fields = PyTuple_GET_ITEM(callee_code_.get(), i), *fn = PyTuple_GET_ITEM(fields, 0);
        if (PyFunction_GetCode(fn) != PyTuple_GET_ITEM(fields, 1) ||
            or_none(PyFunction_GetDefaults(fn)) != PyTuple_GET_ITEM(fields, 2) ||
            or_none(PyFunction_GetKwDefaults(fn)) != PyTuple_GET_ITEM(fields, 3))
            return false;
    }
    return true;
}

void MemberSnapshot::record(PyObject *cls, std::initializer_list<const char *> names) {
    if (!PyType_Check(cls)) raise(PyExc_SystemError, "member snapshot of something that is not a class");
    Ref dict = type_dict(reinterpret_cast<PyTypeObject *>(cls));
    Ref pairs = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const char *text : names) {
        Ref name = own(PyUnicode_InternFromString(text));
        PyObject *member = entry_in(dict.get(), name.get());
        PyTuple_SET_ITEM(pairs.get(), i++, recorded(name.get(), member).release());
    }
    cls_.set(borrow(cls));
    pairs_.set(std::move(pairs));
}

bool MemberSnapshot::unchanged() const {
    if (!cls_ || !pairs_) return false;
    // The namespace taken once: the lookups run no code that could replace it.
    Ref dict = type_dict(reinterpret_cast<PyTypeObject *>(cls_.get()));
    return all_as_recorded(pairs_.get(), [&](PyObject *name) { return entry_in(dict.get(), name); });
}

bool MemberSnapshot::inherited_by(PyTypeObject *type) const {
    if (!cls_ || !pairs_) return false;
    return all_as_recorded(pairs_.get(), [&](PyObject *name) { return lookup(type, name); });
}

}  // namespace tv
