/*
 * Wraps the Python C API in helpers for names, lazy imports, calls, value building, conversions,
 * unpacking, imports and instance state; failures detected here throw PyErrSet with the Python
 * error left pending. Each Name registers itself when constructed, and intern_all later creates
 * all their string objects in one pass. Lazy modules and attributes fetch on first get() and cache
 * the result. Calls are built as vectorcall stacks on the C stack. Instance fields are read by
 * generic lookup or straight from the instance dict, so no class __getattr__ ever runs.
 */
#include "tv/calls.h"

#include <cstring>

#include "tv/errors.h"
#include "tv/versions.h"

#include <vector>

namespace tv {

// ---- names --------------------------------------------------------------

namespace {

// A function-local static exists before the first Name registers, whatever order the
// namespace-scope Names across files are constructed in.
std::vector<Name *> &name_registry() {
    static std::vector<Name *> names;
    return names;
}

}  // namespace

// Only the text is kept here; the string object is created by intern_all.
Name::Name(const char *text) : text_(text) { name_registry().push_back(this); }

// Names that already hold an object are skipped, so a repeated call interns only those still
// unset.
void Name::intern_all() {
    for (Name *n : name_registry()) {
        if (n->obj_ == nullptr) n->obj_ = check(PyUnicode_InternFromString(n->text_));
    }
}

// ---- lazy imports -------------------------------------------------------

LazyModule numpy("numpy");

// mod_ is assigned only after the import returns, so after a failed import a later get() tries
// again.
PyObject *LazyModule::get() {
    if (mod_ == nullptr) mod_ = check(PyImport_ImportModule(name_));
    return mod_;
}

// Getting the attribute imports its module first, through the module's own cache.
PyObject *LazyAttr::get() {
    if (obj_ == nullptr) obj_ = check(PyObject_GetAttrString(module_.get(), attr_));
    return obj_;
}

// ---- calls --------------------------------------------------------------

namespace {

// Objects held since a module's set-up are cleared when that set-up fails, while
// classes it had already made stay reachable; their members then meet no callable.
void require_callable(PyObject *callable) {
    if (callable == nullptr) raise(PyExc_TypeError, "a name this module needs is not available (its set-up failed)");
}

}  // namespace

Ref call(Arg callable, std::initializer_list<Arg> args) { return call_kw(callable, args, {}); }

Ref call_kw(Arg callable_arg, std::initializer_list<Arg> args,
            std::initializer_list<std::pair<const Name &, Arg>> kwargs) {
    PyObject *callable = callable_arg.p;
    require_callable(callable);
    // stack[0] is left free so the PY_VECTORCALL_ARGUMENTS_OFFSET flag lets the callee use that
    // slot, for example to prepend a bound method's self without copying.
    PyObject *stack[max_args + 1];
    size_t n = 0;
    stack[0] = nullptr;
    for (const Arg &a : args) {
        // The bound is checked before each write, so at most max_args values follow the spare
        // slot.
        if (n >= max_args) raise(PyExc_SystemError, "too many arguments in call");
        stack[1 + n++] = a.p;
    }
    // npos is the positional count; keyword values go after it, and vectorcall takes their count
    // from the length of kwnames.
    size_t npos = n;
    if (kwargs.size() == 0) {
        return own(PyObject_Vectorcall(callable, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    Ref kwnames = own(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (const auto &kv : kwargs) {
        // Positional and keyword values share the one max_args limit.
        if (n >= max_args) raise(PyExc_SystemError, "too many arguments in call");
        // PyTuple_SET_ITEM steals a reference, so one is added first; the Name keeps its own.
        Py_INCREF(kv.first.get());
        PyTuple_SET_ITEM(kwnames.get(), k++, kv.first.get());
        stack[1 + n++] = kv.second.p;
    }
    return own(PyObject_Vectorcall(callable, stack + 1, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

Ref call_method(Arg obj, const Name &name, std::initializer_list<Arg> args) {
    PyObject *stack[max_args + 1];
    size_t n = 1;
    stack[0] = obj.p;
    for (const Arg &a : args) {
        // n starts at 1 for the receiver, so up to max_args arguments fit beside it in the
        // max_args + 1 slots.
        if (n > max_args) raise(PyExc_SystemError, "too many arguments in call");
        stack[n++] = a.p;
    }
    return own(PyObject_VectorcallMethod(name.get(), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- values -------------------------------------------------------------

Ref str(const char *text) { return own(PyUnicode_FromString(text)); }
Ref integer(long long v) { return own(PyLong_FromLongLong(v)); }
Ref real(double v) { return own(PyFloat_FromDouble(v)); }

Ref tuple(std::initializer_list<Arg> items) {
    Ref t = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Arg &a : items) {
        // PyTuple_SET_ITEM steals, so each item gets a new reference and the caller keeps its own.
        Py_INCREF(a.p);
        PyTuple_SET_ITEM(t.get(), i++, a.p);
    }
    return t;
}

Ref list(std::initializer_list<Arg> items) {
    Ref t = tuple(items);
    return own(PySequence_List(t.get()));
}

// Bytes are taken as they are, a bytearray is copied into new bytes, anything else is a TypeError.
// A NUL anywhere is refused because a C reader would stop there: b"ab\0c" gives ValueError rather
// than "ab".
Ref library_bytes(PyObject *converted) {
    Ref bytes;
    if (PyBytes_Check(converted)) {
        bytes = borrow(converted);
    } else if (PyByteArray_Check(converted)) {
        bytes = own(PyBytes_FromStringAndSize(PyByteArray_AS_STRING(converted), PyByteArray_GET_SIZE(converted)));
    } else {
        raise_format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(converted)->tp_name);
    }
    if (std::memchr(PyBytes_AS_STRING(bytes.get()), '\0', static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))) !=
        nullptr) {
        raise_value_error("embedded null character");
    }
    return bytes;
}

std::string library_utf8(PyObject *text) {
    Py_ssize_t n = 0;
    // The UTF-8 buffer belongs to the str object; it is copied into the std::string so the result
    // does not depend on the str living on.
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (s == nullptr) throw PyErrSet{};
    if (std::memchr(s, '\0', static_cast<size_t>(n)) != nullptr) raise_value_error("embedded null character");
    return std::string(s, static_cast<size_t>(n));
}

long as_long(PyObject *o) {
    // -1 is also a real value, so only a pending error marks failure.
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

Py_ssize_t as_ssize(PyObject *o) {
    // Accepts any object with __index__ and raises OverflowError when the value does not fit,
    // while as_exact_ssize below goes through PyLong_AsSsize_t.
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

Py_ssize_t as_exact_ssize(PyObject *o) {
    Py_ssize_t v = PyLong_AsSsize_t(o);
    if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

double as_double(PyObject *o) {
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) throw PyErrSet{};
    return v;
}

Py_ssize_t length(PyObject *o) {
    Py_ssize_t n = PyObject_Length(o);
    if (n < 0) throw PyErrSet{};
    return n;
}

// A null without a pending error means the iterator is exhausted; the result is then an empty Ref.
Ref next_item(PyObject *it) {
    PyObject *v = PyIter_Next(it);
    if (v == nullptr && PyErr_Occurred()) throw PyErrSet{};
    return Ref::steal(v);
}

void raise_too_many_values(PyObject *obj, int n) {
    // The count is named only for exact list, tuple and dict, where the size is known without
    // running code, and only when unpack_error_counts_builtins says so; otherwise the shorter
    // message is used.
    if (unpack_error_counts_builtins() &&
        (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj))) {
        const Py_ssize_t size = PyDict_CheckExact(obj) ? PyDict_GET_SIZE(obj) : Py_SIZE(obj);
        if (size > n) raise_format(PyExc_ValueError, "too many values to unpack (expected %d, got %zd)", n, size);
    }
    raise_format(PyExc_ValueError, "too many values to unpack (expected %d)", n);
}

void unpack(PyObject *obj, Ref *out, int n) {
    // An exact tuple runs no code when iterated: its items are taken as they are.
    if (PyTuple_CheckExact(obj) && PyTuple_GET_SIZE(obj) == n) {
        for (int i = 0; i < n; ++i) out[i] = borrow(PyTuple_GET_ITEM(obj, i));
        return;
    }
    PyObject *it = PyObject_GetIter(obj);
    if (it == nullptr) {
        // The unpack wording replaces the TypeError only when the type offers neither __iter__ nor
        // the sequence protocol; other errors pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        throw PyErrSet{};
    }
    Ref iter = Ref::steal(it);
    Refs got;
    for (int i = 0; i < n; ++i) {
        Ref item = next_item(iter.get());
        if (!item) raise_format(PyExc_ValueError, "not enough values to unpack (expected %d, got %d)", n, i);
        got.push_back(std::move(item));
    }
    if (next_item(iter.get())) raise_too_many_values(obj, n);
    for (int i = 0; i < n; ++i) out[i] = std::move(got[static_cast<size_t>(i)]);
}

void unpack_pair(PyObject *obj, Ref &first, Ref &second) {
    Ref got[2];
    unpack(obj, got, 2);
    first = std::move(got[0]);
    second = std::move(got[1]);
}

Ref add_each(Ref acc, PyObject *items) {
    Ref it = own(PyObject_GetIter(items));
    while (Ref item = next_item(it.get())) {
        // Only this reference to the accumulator is held, so the core can add in place.
        acc = own(PyNumber_InPlaceAdd(acc.get(), item.get()));
    }
    return acc;
}

bool truthy(PyObject *obj) { return check_status(PyObject_IsTrue(obj)) != 0; }
bool isinstance(PyObject *obj, Arg cls) { return check_status(PyObject_IsInstance(obj, cls.p)) != 0; }

// ---- instance state -----------------------------------------------------
// Generic lookup finds the instance's own fields without ever consulting a class's
// __getattr__, so a missing field cannot recurse into the attribute fallback.

Ref instance_field(PyObject *self, const Name &key) { return own(PyObject_GenericGetAttr(self, key.get())); }

Ref instance_field_or_null(PyObject *self, const Name &key) {
    // Only AttributeError is turned into an empty Ref; any other error propagates.
    PyObject *v = PyObject_GenericGetAttr(self, key.get());
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
    }
    return Ref::steal(v);
}

namespace {

Name n___file__("__file__");

}  // namespace

// Imports module with level 0 and the names as fromlist, then fetches each name in order into out.
// A missing name raises ImportError in the interpreter's wording; short_text gives only the name,
// otherwise the module and its __file__ are added.
void import_names(const char *module, std::initializer_list<const Name *> names, Ref *out, bool short_text) {
    Ref modname = str(module);
    Ref fromlist = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const Name *n : names) {
        Py_INCREF(n->get());
        PyTuple_SET_ITEM(fromlist.get(), i++, n->get());
    }
    Ref mod = own(PyImport_ImportModuleLevelObject(modname.get(), module_dict(), nullptr, fromlist.get(), 0));
    i = 0;
    for (const Name *n : names) {
        PyObject *v = PyObject_GetAttr(mod.get(), n->get());
        if (v == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
            PyErr_Clear();
            if (short_text) raise_format(PyExc_ImportError, "cannot import name %S", n->get());
            // A missing or non-str __file__ gives the unknown-location message.
            Ref held = instance_field_or_null(mod.get(), n___file__);
            if (held && PyUnicode_Check(held.get())) {
                raise_format(PyExc_ImportError, "cannot import name %R from %R (%U)", n->get(), modname.get(),
                             held.get());
            }
            raise_format(PyExc_ImportError, "cannot import name %R from %R (unknown location)", n->get(),
                         modname.get());
        }
        out[i++] = Ref::steal(v);
    }
}

Ref instance_dict(PyObject *self) { return own(PyObject_GenericGetDict(self, nullptr)); }

// A fresh DictFields per call; an absent key yields an empty Ref, not an error.
Ref dict_field(PyObject *self, const Name &key) { return DictFields(self).find(key); }

DictFields::DictFields(PyObject *self) : self_(self), dict_(instance_dict(self)) {
    // A __dict__ that is not a dict is refused before any PyDict call is made on it.
    if (!PyDict_Check(dict_.get())) raise_type_error("instance __dict__ is not a dictionary");
}

Ref DictFields::find(const Name &key) const {
    PyObject *v = PyDict_GetItemWithError(dict_.get(), key.get());
    // A null result without a pending error means the key is absent.
    if (v == nullptr && PyErr_Occurred()) throw PyErrSet{};
    return borrow(v);
}

// Unlike find, an absent key raises AttributeError worded like the interpreter's own.
Ref DictFields::get(const Name &key) const {
    Ref v = find(key);
    if (!v)
        raise_format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(self_)->tp_name, key.get());
    return v;
}

void DictFields::set(const Name &key, PyObject *value) { check_status(PyDict_SetItem(dict_.get(), key.get(), value)); }

void set_instance_field(PyObject *self, const Name &key, PyObject *value) {
    // Generic assignment stores without calling a class's __setattr__.
    check_status(PyObject_GenericSetAttr(self, key.get(), value));
}

}  // namespace tv
