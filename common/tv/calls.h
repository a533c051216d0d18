// Calling Python from C++: interned names, module-namespace lookups at call time,
// lazily imported modules and attributes, and vectorcall helpers.
#ifndef TEVANOPY_TV_CALLS_H
#define TEVANOPY_TV_CALLS_H

#include "tv/ref.h"

#include <initializer_list>
#include <string>
#include <utility>

namespace tv {

constexpr size_t max_args = 16;

// An interned str created once when the module is set up.  Declare at namespace
// scope: `static tv::Name n_cmodel("_cmodel");` and use `n_cmodel.get()`.
class Name {
public:
    explicit Name(const char *text);
    Name(const Name &) = delete;
    Name &operator=(const Name &) = delete;
    PyObject *get() const noexcept { return obj_; }
    const char *text() const noexcept { return text_; }

    // Interns every declared name of this module that is not interned yet.
    static void intern_all();

private:
    const char *text_;
    PyObject *obj_ = nullptr;
};

// The namespace of this module (valid once the set-up has started).
PyObject *module_dict() noexcept;

// The object bound under `key` in the module namespace now, held; NameError when
// unbound.  Held, because Python code run while it is in use (element code, an
// operand's operators, a coercion) may rebind the name and drop the namespace's
// reference: keep the Ref for as long as the object is used.
Ref global(const Name &key);
// The same, but an empty Ref (no error) when the name is unbound.
Ref global_or_null(const Name &key);

// A module imported on first use and kept for the life of the process.
class LazyModule {
public:
    explicit constexpr LazyModule(const char *name) : name_(name) {}
    PyObject *get();

private:
    const char *name_;
    PyObject *mod_ = nullptr;
};

// An attribute of a lazily imported module, fetched on first use and kept.
class LazyAttr {
public:
    constexpr LazyAttr(LazyModule &module, const char *attr) : module_(module), attr_(attr) {}
    PyObject *get();

private:
    LazyModule &module_;
    const char *attr_;
    PyObject *obj_ = nullptr;
};

extern LazyModule numpy;

// Borrowed-or-owned argument adapter for the call helpers.
struct Arg {
    PyObject *p;
    Arg(PyObject *o) : p(o) {}
    Arg(const Ref &r) : p(r.get()) {}
};

Ref call(Arg callable, std::initializer_list<Arg> args = {});
// Keyword arguments are given as (interned name, value) pairs.
Ref call_kw(Arg callable, std::initializer_list<Arg> args, std::initializer_list<std::pair<const Name &, Arg>> kwargs);
// obj.<name>(*args) through attribute lookup on the instance (so overrides apply).
Ref call_method(Arg obj, const Name &name, std::initializer_list<Arg> args = {});

inline Ref getattr(Arg obj, const Name &name) { return own(PyObject_GetAttr(obj.p, name.get())); }
inline Ref getattr(Arg obj, const char *name) { return own(PyObject_GetAttrString(obj.p, name)); }
inline void setattr(PyObject *obj, const Name &name, PyObject *value) {
    check_status(PyObject_SetAttr(obj, name.get(), value));
}

// Builders for common values.
Ref str(const char *text);
Ref integer(long long v);
Ref real(double v);
Ref tuple(std::initializer_list<Arg> items);
Ref list(std::initializer_list<Arg> items);

// Text on its way to the library, which reads NUL-terminated texts: `converted` (the
// bytes or bytearray that a converter such as `_stringtobytes` made) as a bytes object
// of its own that no Python code can resize; an embedded NUL, which would silently cut
// the text short, raises ValueError("embedded null character").
Ref library_bytes(PyObject *converted);
// The same for a str, encoded as UTF-8, as a copy.
std::string library_utf8(PyObject *text);

// The next item of an iterator; an empty Ref at its end (an error raised by the
// iterator propagates).
Ref next_item(PyObject *it);

// `a, b, ... = obj`: exactly n items into out[0], ..., out[n - 1], with the
// interpreter's errors and texts ("cannot unpack non-iterable X object", "not enough
// values to unpack (expected 2, got 1)", "too many values to unpack (expected 2)");
// out is written only when all went well.  unpack_pair for two.
void unpack(PyObject *obj, Ref *out, int n);
// The interpreter's ValueError for `obj` holding more than n items; from 3.14 it names
// the count of an exact list, tuple or dict ("(expected 2, got 3)").
[[noreturn]] void raise_too_many_values(PyObject *obj, int n);
void unpack_pair(PyObject *obj, Ref &first, Ref &second);

// `for t in items: acc += t` on `acc`, the in-place protocol in full (so an operand's
// reflected operator may take over and change the result's type); the final `acc`.
Ref add_each(Ref acc, PyObject *items);

// The C API's typed conversions, raising where the C API returns -1 with an error set.
long as_long(PyObject *o);               // PyLong_AsLong
Py_ssize_t as_ssize(PyObject *o);        // PyNumber_AsSsize_t, OverflowError beyond its range
Py_ssize_t as_exact_ssize(PyObject *o);  // PyLong_AsSsize_t (an int only)
double as_double(PyObject *o);           // PyFloat_AsDouble
Py_ssize_t length(PyObject *o);          // PyObject_Length: len(o)

bool truthy(PyObject *obj);
bool isinstance(PyObject *obj, Arg cls);

// The instance's own field, read by generic lookup (never the __getattr__ fallback);
// AttributeError naming the field when it is absent ("'MVar' object has no attribute
// '_cmodel'").
Ref instance_field(PyObject *self, const Name &key);
// Same, but an empty Ref (no error) when the field is absent.
Ref instance_field_or_null(PyObject *self, const Name &key);
// `from module import a, b, ...` at run time, the module namespace as the importer's
// globals; out[i] receives the i-th name.  A missing name raises ImportError with the
// interpreter's text ("cannot import name 'a' from 'module' (file)"), or with
// `short_text` the module set-up's ("cannot import name a").
void import_names(const char *module, std::initializer_list<const Name *> names, Ref *out, bool short_text = false);

// The instance's dictionary, and the entry under `key` in it (an empty Ref when absent),
// with no class lookup at all.
Ref instance_dict(PyObject *self);
Ref dict_field(PyObject *self, const Name &key);

// The fields an operation reads and writes in one instance's dictionary alone (a class
// attribute or property of the same name is never seen), the dictionary taken once
// when the operation starts.  Objects made without __init__ (unpickling, copy before
// the state is applied) lack the fields: `get` then raises the AttributeError that
// attribute access would ("'keylist' object has no attribute '_keylist__wild'"),
// `find` gives an empty Ref.  Values are held: Python code run later (a key's __eq__,
// say) may replace a field and free the old value.
class DictFields {
public:
    explicit DictFields(PyObject *self);
    Ref get(const Name &key) const;
    Ref find(const Name &key) const;
    void set(const Name &key, PyObject *value);

private:
    PyObject *self_;
    Ref dict_;
};

// Stores into the instance's own fields by generic assignment (no __setattr__).
void set_instance_field(PyObject *self, const Name &key, PyObject *value);

}  // namespace tv

#endif
