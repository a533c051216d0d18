/*
 * Runs the module's import life-cycle and gives set-up steps for building its namespace. A single
 * ModuleFrame, recorded in g_frame by its constructor, supplies a multi-phase module definition.
 * create makes or reuses the module object, and exec binds it as g_module and runs the frame's
 * setup callback through a Setup that wraps the module dict. A failed exec resets every Held slot
 * and drops the module. A successful one blocks any later exec of a different module object. Setup
 * imports modules, names and capsule C functions, and builds classes by the class-statement
 * protocol, and add_members and finish_class attach Signature-described members and reorder the
 * class dict.
 */
#include "tv/module.h"

#include "tv/errors.h"
#include "tv/guard.h"
#include "tv/nesting.h"
#include "tv/versions.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tv {

// ---- process-wide state of this module ----------------------------------
// Every extension module links its own copy of this library, so these are the
// module's own globals.

namespace {

// Set by the ModuleFrame constructor; exec reads the short name and setup callback from it, so
// only the last frame constructed is used.
ModuleFrame *g_frame = nullptr;
PyObject *g_module = nullptr;  // strong reference; the one module object
PyObject *g_dict = nullptr;    // borrowed from g_module
// True only after a successful exec; drop_module_state clears it again.
bool g_setup_done = false;
// Incremented at the start of every exec, so the first set-up is generation 1. Signature::prepare
// compares it to refuse two members sharing one body within a single set-up, and a stored 0
// therefore means "never claimed".
unsigned long g_setup_generation = 0;
// The interpreter the module belongs to, claimed by the first create step; every
// other interpreter is refused before it touches anything else here.  From 3.12 on an
// isolated subinterpreter never gets here (the module declares no support for
// subinterpreters, see tv/versions.h); one that does may still run under a GIL of its
// own when its configuration skips that check, hence the atomic claim.
std::atomic<int64_t> g_interp_id{-1};

// A function-local static is built on first use, so Held objects defined at namespace scope in any
// file can register during static initialisation whatever the order.
std::vector<Held *> &held_registry() {
    static std::vector<Held *> held;
    return held;
}

void drop_module_state() {
    for (Held *h : held_registry()) h->reset();
    g_setup_done = false;
    g_dict = nullptr;
    // g_module is nulled before its reference is released, so anything running during the release
    // finds no module.
    PyObject *m = g_module;
    g_module = nullptr;
    Py_XDECREF(m);
}

}  // namespace

unsigned long setup_generation() noexcept { return g_setup_generation; }

PyObject *module_dict() noexcept { return g_dict; }

// Reads only the module dict, not builtins. A missing name, or no module yet, gives a null Ref; a
// failing lookup throws.
Ref global_or_null(const Name &key) {
    PyObject *d = g_dict;
    PyObject *v = d ? PyDict_GetItemWithError(d, key.get()) : nullptr;
    if (v == nullptr && PyErr_Occurred()) throw PyErrSet{};
    return borrow(v);
}

Ref global(const Name &key) {
    Ref v = global_or_null(key);
    if (!v) raise_format(PyExc_NameError, "name '%U' is not defined", key.get());
    return v;
}

// Each Held adds itself and is never removed, so drop_module_state reaches every one of them.
Held::Held() { held_registry().push_back(this); }

// ---- the frame ----------------------------------------------------------

ModuleFrame::ModuleFrame(const char *short_name, const char *full_name, void (*setup)(Setup &))
    : short_name_(short_name), full_name_(full_name), setup_(setup) {
    slots_[0] = {Py_mod_create, reinterpret_cast<void *>(&ModuleFrame::create)};
    slots_[1] = {Py_mod_exec, reinterpret_cast<void *>(&ModuleFrame::exec)};
    slots_[2] = interpreter_slot();
    // The zero entry ends the slot array, as PyModuleDef requires.
    slots_[3] = {0, nullptr};
    // m_size 0: the module keeps no per-module state; its state is the globals above.
    def_ = {PyModuleDef_HEAD_INIT, short_name_, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr};
    g_frame = this;
}

PyObject *ModuleFrame::init() { return PyModuleDef_Init(&def_); }

PyObject *ModuleFrame::create(PyObject *load_info, PyModuleDef *) {
    return guard([&]() -> Ref {
        int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) throw PyErrSet{};
        int64_t first = -1;
        // The first create stores its interpreter id. A later call with the same id passes, but
        // one from another id fails. For example, interpreter 0 claims, and interpreter 1 then
        // gets ImportError. The claim is never reset, even by a failed exec.
        if (!g_interp_id.compare_exchange_strong(first, id) && first != id) {
            raise(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        }
        // Reusing the bound module makes exec see module == g_module and return 0. After a failed
        // exec g_module is null, so a retry builds a fresh module.
        if (g_module != nullptr) return borrow(g_module);
        Ref name = getattr(load_info, "name");
        return own(PyModule_NewObject(name.get()));
    });
}

int ModuleFrame::exec(PyObject *module) {
    if (g_setup_done) {
        // A repeat exec on the same object is a no-op; any other object is refused.
        if (module == g_module) return 0;
        PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                     g_frame->short_name_);
        return -1;
    }
    // Registered before the rest of the set-up: members may look names up while the
    // set-up is still binding them.
    Py_INCREF(module);
    // Incrementing before decrementing keeps the object alive when module is already g_module.
    Py_XDECREF(g_module);
    g_module = module;
    g_dict = PyModule_GetDict(module);
    // Each attempt, including a retry after failure, starts a new generation.
    ++g_setup_generation;
    int rc = guard_status([&] {
        watch_for_exit();
        share_nesting();
        prepare_collector_pause();
        // Names are interned before the callback, because set-up steps such as make_class's
        // __prepare__ lookup use Name keys.
        Name::intern_all();
        Setup setup(module, *g_frame);
        g_frame->setup_(setup);
    });
    if (rc < 0) {
        // guard_status has already set the Python error; the state is dropped so a later import
        // starts clean.
        drop_module_state();
        return -1;
    }
    g_setup_done = true;
    return 0;
}

// ---- set-up steps -------------------------------------------------------

Setup::Setup(PyObject *module, const ModuleFrame &frame)
    : module_(module), dict_(PyModule_GetDict(module)), frame_(frame) {}

void Setup::warn_version_mismatch() {
    int major = 0, minor = 0;
    // A version string that does not start with major.minor skips the check; "3.12.1 (...)" gives
    // 3 and 12.
    if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, frame_.full_name(), "does not match", major, minor) < 0) {
        // Under a warnings filter set to error, the warning becomes an import failure.
        throw PyErrSet{};
    }
}

void Setup::check_layout(Held &slot, const char *module, const char *cls, Py_ssize_t declared) {
    Ref mod = own(PyImport_ImportModule(module));
    Ref type = own(PyObject_GetAttrString(mod.get(), cls));
    if (!PyType_Check(type.get())) raise_format(PyExc_TypeError, "%.200s.%.200s is not a type object", module, cls);
    Py_ssize_t actual = reinterpret_cast<PyTypeObject *>(type.get())->tp_basicsize;
    // With declared 48: an actual 40 raises ValueError, and an actual 56 only warns. In both
    // passing cases the type is stored in the slot.
    if (actual < declared) {
        raise_format(PyExc_ValueError,
                     "%.200s.%.200s size changed, may indicate binary incompatibility. Expected %zd from C "
                     "header, got %zd from PyObject",
                     module, cls, declared, actual);
    }
    if (actual > declared) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                             "%s.%s size changed, may indicate binary incompatibility. Expected %zd from C "
                             "header, got %zd from PyObject",
                             module, cls, declared, actual) < 0) {
            throw PyErrSet{};
        }
    }
    slot.set(std::move(type));
}

void *Setup::import_c_function(const char *module, const char *name, const char *signature) {
    Ref mod = own(PyImport_ImportModule(module));
    Ref table = own(PyObject_GetAttrString(mod.get(), "__capi__"));
    // As the table is a dict, anything else exports nothing.
    PyObject *capsule = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
    if (capsule == nullptr) {
        raise_format(PyExc_ImportError, "%.200s does not export expected C function %.200s", module, name);
    }
    const char *found = nullptr;
    if (PyCapsule_CheckExact(capsule)) {
        found = PyCapsule_GetName(capsule);
        if (found == nullptr && PyErr_Occurred()) throw PyErrSet{};
    }
    // The capsule's name must equal the signature text exactly. A non-capsule value leaves found
    // null and reports an empty "got".
    if (found == nullptr || std::strcmp(found, signature) != 0) {
        raise_format(PyExc_TypeError, "C function %.200s.%.200s has wrong signature (expected %.500s, got %.500s)",
                     module, name, signature, found ? found : "");
    }
    void *fn = PyCapsule_GetPointer(capsule, found);
    if (fn == nullptr) throw PyErrSet{};
    return fn;
}

namespace {

Ref import_level0(const char *module, PyObject *globals, PyObject *fromlist) {
    Ref name = str(module);
    // Level 0 is an absolute import, with the module dict as globals.
    return own(PyImport_ImportModuleLevelObject(name.get(), globals, nullptr, fromlist, 0));
}

}  // namespace

Ref Setup::import_module(const char *module, const char *bind_as) {
    Ref mod = import_level0(module, dict_, nullptr);
    // A dotted name without a fromlist yields the top package; take the leaf.
    if (std::strchr(module, '.') != nullptr) mod = own(PyImport_ImportModule(module));
    bind(bind_as ? bind_as : module, mod.get());
    return mod;
}

void Setup::from_import_pairs(const char *module, const std::vector<std::pair<const char *, const char *>> &names) {
    Ref fromlist = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    // SET_ITEM steals the reference that release hands over.
    for (const auto &n : names) PyTuple_SET_ITEM(fromlist.get(), i++, str(n.first).release());
    // The fromlist makes a package also import listed submodules before the attributes are read.
    Ref mod = import_level0(module, dict_, fromlist.get());
    for (const auto &n : names) {
        Ref attrname = str(n.first);
        PyObject *value = PyObject_GetAttr(mod.get(), attrname.get());
        if (value == nullptr) {
            // Only a missing attribute becomes the from-statement's ImportError; other errors
            // propagate.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
            PyErr_Clear();
            raise_format(PyExc_ImportError, "cannot import name %S", attrname.get());
        }
        Ref v = Ref::steal(value);
        bind(n.second, v.get());
    }
}

void Setup::from_import_as(const char *module, std::initializer_list<std::pair<const char *, const char *>> names) {
    from_import_pairs(module, std::vector<std::pair<const char *, const char *>>(names));
}

void Setup::from_import(const char *module, std::initializer_list<const char *> names) {
    std::vector<std::pair<const char *, const char *>> pairs;
    for (const char *n : names) pairs.emplace_back(n, n);
    from_import_pairs(module, pairs);
}

Ref Setup::lookup_global_or_builtin(const char *name) {
    Ref key = str(name);
    PyObject *v = PyDict_GetItemWithError(dict_, key.get());
    if (v == nullptr) {
        if (PyErr_Occurred()) throw PyErrSet{};
        // Falls back to the builtins of the current frame, then raises NameError with the
        // interpreter's wording.
        v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key.get());
        if (v == nullptr) {
            if (PyErr_Occurred()) throw PyErrSet{};
            raise_format(PyExc_NameError, "name '%U' is not defined", key.get());
        }
    }
    return borrow(v);
}

// Overwrites any existing binding of the name.
void Setup::bind(const char *name, PyObject *value) { check_status(PyDict_SetItemString(dict_, name, value)); }

// ---- classes ------------------------------------------------------------

namespace {

Ref most_derived_metaclass(PyObject *bases) {
    PyTypeObject *winner = &PyType_Type;
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // Example: bases (A of metaclass M, B of type). The winner starts as type, becomes M at A
        // because M subclasses type, and stays M at B. Neither side subclassing the other is a
        // conflict; empty bases give type.
        if (PyType_IsSubtype(winner, t)) continue;
        if (PyType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return borrow(reinterpret_cast<PyObject *>(winner));
}

Name n_prepare("__prepare__");
Name n_module("__module__");
Name n_qualname("__qualname__");
Name n_doc("__doc__");
Name n_hash("__hash__");

}  // namespace

Ref Setup::make_class(const char *name, PyObject *bases, const char *doc, std::initializer_list<ClassAttr> attrs,
                      const Member *members, size_t nmembers) {
    Ref basetuple = bases ? borrow(bases) : own(PyTuple_New(0));
    Ref meta = most_derived_metaclass(basetuple.get());
    Ref clsname = str(name);
    Ref ns;
    // Only an AttributeError means "no __prepare__"; any other error propagates.
    PyObject *prepare = PyObject_GetAttr(meta.get(), n_prepare.get());
    if (prepare == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
        PyErr_Clear();
        ns = own(PyDict_New());
    } else {
        Ref p = Ref::steal(prepare);
        ns = call(p.get(), {clsname, basetuple});
    }
    Ref modname = str(frame_.full_name());
    check_status(PyObject_SetItem(ns.get(), n_module.get(), modname.get()));
    // __qualname__ is the bare name, as at module level.
    check_status(PyObject_SetItem(ns.get(), n_qualname.get(), clsname.get()));
    if (doc != nullptr) {
        Ref d = str(doc);
        check_status(PyObject_SetItem(ns.get(), n_doc.get(), d.get()));
    }
    for (const ClassAttr &a : attrs) {
        Ref k = str(a.name);
        check_status(PyObject_SetItem(ns.get(), k.get(), a.value));
    }
    // Members are added only after the metaclass has created the class.
    Ref cls = call(meta.get(), {clsname, basetuple, ns});
    if (!PyType_Check(cls.get())) {
        // A metaclass may return anything; only a class can take members.
        if (nmembers > 0)
            raise_format(PyExc_TypeError, "the metaclass of %U returned %.200s, not a class", clsname.get(),
                         Py_TYPE(cls.get())->tp_name);
        // A non-class result with no members is returned as is, without finish_class.
        return cls;
    }
    add_members(cls.get(), frame_.full_name(), members, nmembers);
    finish_class(cls.get());
    return cls;
}

namespace {

// The name a member text gives its function ("name(args)" or a bare name).
std::string function_name(const char *text) {
    const char *paren = std::strchr(text, '(');
    return paren ? std::string(text, paren) : std::string(text);
}

}  // namespace

Ref Setup::make_function(const Member &m) {
    Signature &sig = m.state();
    // Each member owns its Signature state; prepare fills its PyMethodDef, which the function then
    // points at.
    sig.prepare(m.text, m.doc, METH_FASTCALL | METH_KEYWORDS, reinterpret_cast<void *>(m.fast), function_name(m.text));
    Ref modname = str(frame_.full_name());
    // The module object is the function's self; the full name becomes its __module__.
    return own(PyCFunction_NewEx(sig.def(), module_, modname.get()));
}

void Setup::add_function(const Member &m) {
    Ref fn = make_function(m);
    bind(function_name(m.text).c_str(), fn.get());
}

namespace {

// The parameters of a member text without its bound first one: "($self, a, b=1)" gives
// "(a, b=1)".
std::string unbound_params(const char *text) {
    const char *paren = std::strchr(text, '(');
    if (paren == nullptr) return "()";
    std::string params(paren + 1);
    // Example: "($self, a, b=1)" gives "(a, b=1)", and "($self)" finds no comma and gives "()". A
    // text without a leading $ keeps all its parameters.
    if (!params.empty() && params[0] == '$') {
        size_t comma = params.find(',');
        params = comma == std::string::npos ? std::string(")") : params.substr(comma + 1);
        size_t start = params.find_first_not_of(' ');
        params = params.substr(start == std::string::npos ? params.size() : start);
    }
    return "(" + params;
}

}  // namespace

void add_members(PyObject *cls, const char *module_name, const Member *members, size_t n) {
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    Ref qualname = getattr(cls, n_qualname);
    const char *clsq = PyUnicode_AsUTF8(qualname.get());
    if (clsq == nullptr) throw PyErrSet{};
    Ref modname = str(module_name);
    bool has_eq = false, has_hash = false;
    for (size_t i = 0; i < n; ++i) {
        const Member &m = members[i];
        Signature &sig = m.state();
        std::string name = function_name(m.text);
        std::string q = std::string(clsq) + "." + name;
        Ref key = own(PyUnicode_InternFromString(name.c_str()));
        Ref obj;
        switch (m.kind) {
            case MemberKind::Method:
                sig.prepare(m.text, m.doc, METH_FASTCALL | METH_KEYWORDS, reinterpret_cast<void *>(m.fast), q);
                // __init__ gets init_method rather than a plain method descriptor.
                obj = name == "__init__" ? init_method(type, sig.def()) : own(PyDescr_NewMethod(type, sig.def()));
                break;
            case MemberKind::Class:
                // A `classmethod` object, as a class statement holds, over the method
                // descriptor (which hands the actual class, a subclass included, to
                // the member).
                sig.prepare(m.text, m.doc, METH_FASTCALL | METH_KEYWORDS | METH_CLASS, reinterpret_cast<void *>(m.fast),
                            q);
                obj = class_method(type, sig.def(), modname.get());
                break;
            case MemberKind::Static:
                sig.prepare(m.text, m.doc, METH_FASTCALL | METH_KEYWORDS, reinterpret_cast<void *>(m.fast), q);
                obj = static_method(type, sig.def(), modname.get());
                break;
            case MemberKind::Property:
                sig.prepare(m.text, m.doc, METH_NOARGS, reinterpret_cast<void *>(m.noargs), q);
                obj = readonly_property(type, sig.def(), key.get());
                break;
            // Module functions belong in add_function; listing one here is a set-up error.
            case MemberKind::Function: raise(PyExc_SystemError, "module function listed as a class member");
        }
        // Setting through the type, not its dict, lets the type update its slots for dunder names
        // such as __init__ or __eq__.
        check_status(PyObject_SetAttr(cls, key.get(), obj.get()));
        // Gives the class a text signature without the bound first parameter.
        if (name == "__init__") set_class_signature(type, unbound_params(m.text).c_str());
        if (name == "__eq__") has_eq = true;
        if (name == "__hash__") has_hash = true;
    }
    // A class statement that defines __eq__ without __hash__ makes instances
    // unhashable; members added after creation would not, so say it explicitly.
    if (has_eq && !has_hash) {
        Ref dict = type_dict(type);
        PyObject *own_hash = PyDict_GetItemWithError(dict.get(), n_hash.get());
        if (own_hash == nullptr && PyErr_Occurred()) throw PyErrSet{};
        // A __hash__ already in the class's own dict is left alone.
        if (own_hash == nullptr) check_status(PyObject_SetAttr(cls, n_hash.get(), Py_None));
    }
}

void finish_class(PyObject *cls) {
    if (!PyType_Check(cls)) return;
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(cls);
    // Deleting and reinserting a key moves it to the end of the dict's order. __dict__,
    // __weakref__, __hash__, and __doc__ when it is None therefore follow the members, in that
    // order.
    Ref namespace_ = type_dict(type);
    PyObject *dict = namespace_.get();
    // A class without a docstring gets `__doc__` None from the interpreter; one with a
    // docstring has it in the namespace, ahead of the members.
    PyObject *doc = PyDict_GetItemWithError(dict, n_doc.get());
    if (doc == nullptr && PyErr_Occurred()) throw PyErrSet{};
    // A real docstring stays where the namespace put it, ahead of the members.
    const bool doc_is_trailing = doc == Py_None;
    for (const char *name : {"__dict__", "__weakref__", doc_is_trailing ? "__doc__" : nullptr, "__hash__"}) {
        if (name == nullptr) continue;
        PyObject *found = PyDict_GetItemString(dict, name);
        if (found == nullptr) continue;
        // Held in a Ref before deletion, because the dict's borrowed value could die when its key
        // is removed.
        Ref value = borrow(found);
        check_status(PyDict_DelItemString(dict, name));
        check_status(PyDict_SetItemString(dict, name, value.get()));
    }
    // The type dict was changed directly, so the type's attribute caches must be invalidated.
    PyType_Modified(type);
}

}  // namespace tv
