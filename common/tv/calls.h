// Calling Python from C++: interned names, module-namespace lookups at call time,
// lazily imported modules and attributes, and vectorcall helpers.
#ifndef TEVANOPY_TV_CALLS_H
#define TEVANOPY_TV_CALLS_H

#include "tv/ref.h"

#include <initializer_list>
#include <utility>

namespace tv {

constexpr size_t kMaxArgs = 16;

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

// The object bound under `key` in the module namespace now; NameError when unbound.
// global_ref holds it, for callers that run code which may rebind the name.
PyObject *global(const Name &key);
inline Ref global_ref(const Name &key) { return borrow(global(key)); }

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

Ref call(PyObject *callable, std::initializer_list<Arg> args = {});
// Keyword arguments are given as (interned name, value) pairs.
Ref call_kw(PyObject *callable, std::initializer_list<Arg> args,
            std::initializer_list<std::pair<const Name &, Arg>> kwargs);
// obj.<name>(*args) through attribute lookup on the instance (so overrides apply).
Ref call_method(PyObject *obj, const Name &name, std::initializer_list<Arg> args = {});

inline Ref getattr(PyObject *obj, const Name &name) { return own(PyObject_GetAttr(obj, name.get())); }
inline Ref getattr(PyObject *obj, const char *name) { return own(PyObject_GetAttrString(obj, name)); }
inline void setattr(PyObject *obj, const Name &name, PyObject *value) {
    check_status(PyObject_SetAttr(obj, name.get(), value));
}

// Builders for common values.
Ref str(const char *text);
Ref integer(long long v);
Ref real(double v);
Ref tuple(std::initializer_list<Arg> items);
Ref list(std::initializer_list<Arg> items);

bool truthy(PyObject *obj);
bool isinstance(PyObject *obj, PyObject *cls);

// The instance's own field, read by generic lookup (never the __getattr__ fallback);
// AttributeError naming the field when it is absent ("'MVar' object has no attribute
// '_cmodel'").
Ref instance_field(PyObject *self, const Name &key);
// Same, but an empty Ref (no error) when the field is absent.
Ref instance_field_or_null(PyObject *self, const Name &key);
// Stores into the instance's own fields by generic assignment (no __setattr__).
void set_instance_field(PyObject *self, const Name &key, PyObject *value);

}  // namespace tv

#endif
