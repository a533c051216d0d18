// "Is this still ours?" (see tv/owned.h).
#include "tv/owned.h"

#include "tv/errors.h"
#include "tv/versions.h"

#include <cstdint>
#include <cstring>

#include <structmember.h>

namespace tv {

namespace {

// The entry under `name` in one class's own namespace (borrowed), or nullptr.  The
// namespace outlives the reference dropped here: a class keeps its own, and the
// interpreter those of the built-in types.
PyObject *own_entry(PyTypeObject *type, PyObject *name) {
    Ref dict = type_dict(type);
    PyObject *v = PyDict_GetItemWithError(dict.get(), name);
    if (v == nullptr && PyErr_Occurred()) throw PyErrSet{};
    return v;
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
    if (!inherits(type, n___getattribute__, &PyBaseObject_Type) || !is_own_method(type, name, body)) return false;
    Ref dict = instance_dict(obj);
    return check_status(PyDict_Contains(dict.get(), name.get())) == 0;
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
    for (Held *h : {&function_, &code_, &defaults_, &kwdefaults_, &namespace_, &callees_}) h->reset();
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

// A name as recorded, and what is bound under it now (nullptr: nothing).  The record is
// a tuple: (name,) for a name that was unbound, which must stay so; (name, object) for
// an object that must stay bound; (name, function, code, defaults, keyword defaults)
// for a Python function that must also keep its code and defaults.
Ref recorded(PyObject *name, PyObject *bound) { return bound ? tuple({name, bound}) : tuple({name}); }

bool as_recorded(PyObject *record, PyObject *now) noexcept {
    switch (PyTuple_GET_SIZE(record)) {
        case 1: return now == nullptr;
        case 2: return now == PyTuple_GET_ITEM(record, 1);
        default:
            // The same object, hence a function: its fields read without a check.
            return now == PyTuple_GET_ITEM(record, 1) && PyFunction_GetCode(now) == PyTuple_GET_ITEM(record, 2) &&
                   or_none(PyFunction_GetDefaults(now)) == PyTuple_GET_ITEM(record, 3) &&
                   or_none(PyFunction_GetKwDefaults(now)) == PyTuple_GET_ITEM(record, 4);
    }
}

// Whether `found(name)` gives every name of a tuple of records as it was recorded.
template <class Find> bool all_as_recorded(PyObject *records, Find &&found) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(records); ++i) {
        PyObject *record = PyTuple_GET_ITEM(records, i);
        if (!as_recorded(record, found(PyTuple_GET_ITEM(record, 0)))) return false;
    }
    return true;
}

}  // namespace

bool FunctionRecord::record_callees(PyObject *fn) {
    PyObject *ns = PyFunction_GetGlobals(fn);
    Ref callees = own(PyList_New(0));
    Ref seen = own(PySet_New(nullptr));
    // The module's functions whose code is read, `fn` first; the list grows as they are.
    Ref functions = own(PyList_New(0));
    check_status(PyList_Append(functions.get(), fn));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(functions.get()); ++i) {
        Ref names = own(PySet_New(nullptr));
        add_names_read(PyFunction_GetCode(PyList_GET_ITEM(functions.get(), i)), names.get());
        Ref iter = own(PyObject_GetIter(names.get()));
        while (PyObject *raw = PyIter_Next(iter.get())) {
            Ref name = Ref::steal(raw);
            if (check_status(PySet_Contains(seen.get(), raw))) continue;
            check_status(PySet_Add(seen.get(), raw));
            PyObject *bound = PyDict_GetItemWithError(ns, raw);
            if (bound == nullptr && PyErr_Occurred()) throw PyErrSet{};
            Ref entry;
            if (bound != nullptr && PyFunction_Check(bound)) {
                // Python code of another module under a name the route calls: not the
                // module's own route, and nothing is recorded.
                if (PyFunction_GetGlobals(bound) != ns) return false;
                entry = tuple({name.get(), bound, PyFunction_GetCode(bound), or_none(PyFunction_GetDefaults(bound)),
                               or_none(PyFunction_GetKwDefaults(bound))});
                check_status(PyList_Append(functions.get(), bound));
            } else if (bound == nullptr || PyCallable_Check(bound)) {
                // Unbound (a builtin, or an attribute's name), or a callable of another
                // kind (a built-in function, a class): a later binding changes the route.
                entry = recorded(name.get(), bound);
            } else {
                // Data: the module's cache of a module, or a module object.
                continue;
            }
            check_status(PyList_Append(callees.get(), entry.get()));
        }
        if (PyErr_Occurred()) throw PyErrSet{};
    }
    namespace_.set(borrow(ns));
    callees_.set(own(PyList_AsTuple(callees.get())));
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
    PyObject *ns = namespace_.get();
    return all_as_recorded(callees_.get(), [ns](PyObject *name) { return bound_in(ns, name); });
}

void MemberSnapshot::record(PyObject *cls, std::initializer_list<const char *> names) {
    if (!PyType_Check(cls)) raise(PyExc_SystemError, "member snapshot of something that is not a class");
    Ref dict = type_dict(reinterpret_cast<PyTypeObject *>(cls));
    Ref pairs = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Ref known = own(PyFrozenSet_New(nullptr));
    Py_ssize_t i = 0;
    for (const char *text : names) {
        Ref name = own(PyUnicode_InternFromString(text));
        PyObject *member = PyDict_GetItemWithError(dict.get(), name.get());
        if (member == nullptr && PyErr_Occurred()) throw PyErrSet{};
        PyTuple_SET_ITEM(pairs.get(), i++, recorded(name.get(), member).release());
        check_status(PySet_Add(known.get(), name.get()));
    }
    cls_.set(borrow(cls));
    pairs_.set(std::move(pairs));
    names_.set(std::move(known));
}

bool MemberSnapshot::unchanged() const {
    if (!cls_ || !pairs_) return false;
    auto *cls = reinterpret_cast<PyTypeObject *>(cls_.get());
    return all_as_recorded(pairs_.get(), [&](PyObject *name) { return own_entry(cls, name); });
}

bool MemberSnapshot::inherited_by(PyTypeObject *type) const {
    if (!cls_ || !pairs_) return false;
    return all_as_recorded(pairs_.get(), [&](PyObject *name) { return lookup(type, name); });
}

bool MemberSnapshot::unshadowed_on(PyObject *obj) const {
    if (!names_) return false;
    Ref dict = instance_dict(obj);
    if (!PyDict_Check(dict.get())) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) {
        // An exact str hashes and compares without running code.
        if (!PyUnicode_CheckExact(key) || check_status(PySet_Contains(names_.get(), key)) != 0) return false;
    }
    return true;
}

}  // namespace tv
