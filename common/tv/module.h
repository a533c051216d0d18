// Module frame and set-up context shared by every extension module.
//
// A module declares its frame and set-up once:
//
//     static void setup(tv::Setup &s) {
//         s.warn_version_mismatch();
//         s.from_import("tevanopy._exception", {"TevanoError"});
//         ...
//     }
//     static tv::ModuleFrame frame("_attrio", "tevanopy._attrio", setup);
//     PyMODINIT_FUNC PyInit__attrio(void) { return frame.init(); }
//
// The frame gives multi-phase initialisation with the rules every module shares:
// one interpreter per process (the first to create the module; from 3.12 on the
// module also declares that it does not support subinterpreters, so an isolated one
// is refused by the interpreter itself), one module object per process (a re-import
// after `del sys.modules[...]` returns the same object), no second set-up on another
// module object, and on a failed set-up a rollback that lets a later import start
// afresh with a new module object.
#ifndef TEVANOPY_TV_MODULE_H
#define TEVANOPY_TV_MODULE_H

#include "tv/calls.h"
#include "tv/members.h"
#include "tv/ref.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace tv {

class Setup;

// A process-wide reference that the set-up fills (a fetched type, a class, a
// constant).  A failed set-up drops every one of them.
// It is never released by a static destructor (the interpreter is gone by then).
class Held {
public:
    Held();
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    PyObject *get() const noexcept { return obj_; }
    void set(Ref r) {
        PyObject *old = obj_;
        obj_ = r.release();
        Py_XDECREF(old);
    }
    void reset() { set(Ref()); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject *obj_ = nullptr;
};

class ModuleFrame {
public:
    ModuleFrame(const char *short_name, const char *full_name, void (*setup)(Setup &));
    PyObject *init();

    const char *short_name() const noexcept { return short_name_; }
    const char *full_name() const noexcept { return full_name_; }

private:
    static PyObject *create(PyObject *load_info, PyModuleDef *def);
    static int exec(PyObject *module);

    const char *short_name_;
    const char *full_name_;
    void (*setup_)(Setup &);
    PyModuleDef_Slot slots_[4];
    PyModuleDef def_;
};

// A C function exported by another module through its `__capi__` table.
template <class Fn> struct CFunction {
    Fn fn = nullptr;
};

// A class attribute; the value is borrowed for the duration of the make_class call
// (temporaries such as `tv::integer(100)` live until the end of that statement).
struct ClassAttr {
    const char *name;
    PyObject *value;
    ClassAttr(const char *n, PyObject *v) : name(n), value(v) {}
    ClassAttr(const char *n, const Ref &v) : name(n), value(v.get()) {}
};

class Setup {
public:
    explicit Setup(PyObject *module, const ModuleFrame &frame);

    PyObject *module() const noexcept { return module_; }
    PyObject *dict() const noexcept { return dict_; }

    // RuntimeWarning when the running interpreter is not the version this module was
    // built for.
    void warn_version_mismatch();

    // Imports `module` and checks that `cls` is a type whose instances are at least
    // `declared` bytes (ValueError when smaller, RuntimeWarning when larger); keeps it.
    void check_layout(Held &slot, const char *module, const char *cls, Py_ssize_t declared);

    // Fetches a C function from `module.__capi__`, checking its signature text.
    void *import_c_function(const char *module, const char *name, const char *signature);
    template <class Fn>
    void import_c_function(CFunction<Fn> &slot, const char *module, const char *name, const char *signature) {
        slot.fn = reinterpret_cast<Fn>(import_c_function(module, name, signature));
    }

    // `import module` bound as `bind_as` (default: the module's own name).
    Ref import_module(const char *module, const char *bind_as = nullptr);
    // `from module import a, b, ...`: each name bound before the next is taken.
    void from_import(const char *module, std::initializer_list<const char *> names);
    // As from_import, but binds each name under an alias: {{"name", "alias"}, ...}.
    void from_import_as(const char *module, std::initializer_list<std::pair<const char *, const char *>> names);
    // The object the namespace holds under `name` now, else the builtin; NameError.
    Ref lookup_global_or_builtin(const char *name);

    void bind(const char *name, PyObject *value);

    // Creates a class as a class statement does (metaclass of the bases, its
    // __prepare__, namespace with __module__, __qualname__, __doc__ and the class
    // attributes), then adds the members in table order.  `bases` may be NULL (object).
    Ref make_class(const char *name, PyObject *bases, const char *doc, std::initializer_list<ClassAttr> attrs,
                   const Member *members, size_t nmembers);
    template <size_t N>
    Ref make_class(const char *name, PyObject *bases, const char *doc, std::initializer_list<ClassAttr> attrs,
                   const Member (&members)[N]) {
        return make_class(name, bases, doc, attrs, members, N);
    }
    // A module function (Member made with tv::function).
    Ref make_function(const Member &member);
    // The same, bound in the namespace under the function's name.
    void add_function(const Member &member);

private:
    void from_import_pairs(const char *module, const std::vector<std::pair<const char *, const char *>> &names);

    PyObject *module_;
    PyObject *dict_;
    const ModuleFrame &frame_;
};

// Adds members to an existing class (used by make_class; also for classes created
// elsewhere).
void add_members(PyObject *cls, const char *module_name, const Member *members, size_t n);

// Lays the class namespace out as a class statement would once all members are in:
// the entries the interpreter adds itself (`__dict__`, `__weakref__`, a missing
// docstring's None, the `__hash__` None that `__eq__` brings) follow the members.
// make_class does this; a class whose members are added afterwards calls it last.
void finish_class(PyObject *cls);

}  // namespace tv

#endif
