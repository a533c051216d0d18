// What differs between the interpreters we run on (see tv/versions.h).
#include "tv/versions.h"

#include <frameobject.h>

#include "tv/calls.h"
#include "tv/errors.h"
#include "tv/guard.h"
#include "tv/heaptype.h"
#include "tv/members.h"

#include <cstring>
#include <string>
#include <vector>

namespace tv {

Ref type_dict(PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x030C0000
    return own(PyType_GetDict(type));
#else
    if (type->tp_dict == nullptr) raise(PyExc_SystemError, "type has no namespace (not ready)");
    return borrow(type->tp_dict);
#endif
}

PyModuleDef_Slot interpreter_slot() {
#if PY_VERSION_HEX >= 0x030C0000
    return {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#else
    return {0, nullptr};
#endif
}

bool suggests_keywords() noexcept { return PY_VERSION_HEX >= 0x030D0000; }

unsigned listing_forms() noexcept {
    unsigned forms = 0;
#if PY_VERSION_HEX >= 0x030B0000
    forms |= listing_call_marks;
#endif
#if PY_VERSION_HEX >= 0x030C0000
    forms |= listing_inlined_comprehensions;
#endif
#if PY_VERSION_HEX >= 0x030D0000
    forms |= listing_fused_pairs;
#endif
#if PY_VERSION_HEX >= 0x030E0000
    forms |= listing_renamed_ops;
#endif
    return forms;
}

bool unpack_error_counts_builtins() noexcept { return PY_VERSION_HEX >= 0x030E0000; }

bool frame_needs_its_generator() noexcept { return PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000; }

bool attributes_kept_inline() noexcept { return PY_VERSION_HEX >= 0x030B0000; }

bool frame_locals_are_a_view() noexcept { return PY_VERSION_HEX >= 0x030D0000; }

bool ended_frame_reaches_callers() noexcept { return PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000; }

Ref frame_generator(PyObject *frame) {
#if PY_VERSION_HEX >= 0x030B0000
    if (!PyFrame_Check(frame)) return Ref();
    return Ref::steal(PyFrame_GetGenerator(reinterpret_cast<PyFrameObject *>(frame)));
#else
    (void)frame;
    return Ref();
#endif
}

namespace {
Name n_f_locals("f_locals");
Name n_gi_frame("gi_frame");
}  // namespace

bool generator_unfinished(PyObject *gen, PyObject *frame) {
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
    if (frame_generator(frame).is(gen)) return true;
#else
    (void)frame;
#endif
    return !getattr(gen, n_gi_frame).is(Py_None);
}

Ref frame_locals(PyObject *frame) {
#if PY_VERSION_HEX >= 0x030B0000
    if (PyFrame_Check(frame)) return own(PyFrame_GetLocals(reinterpret_cast<PyFrameObject *>(frame)));
#endif
    return getattr(frame, n_f_locals);
}

Ref weak_target(PyObject *ref) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    check_status(PyWeakref_GetRef(ref, &target));
    return Ref::steal(target);
#else
    PyObject *target = PyWeakref_GetObject(ref);
    if (target == nullptr) throw PyErrSet{};
    return target == Py_None ? Ref() : Ref::borrow(target);
#endif
}

Ref function_builtins(PyObject *fn) {
#if PY_VERSION_HEX >= 0x030A0000
    // A read-only member of the function type: no attribute of the function's own can
    // stand in for it.
    return own(PyObject_GetAttrString(fn, "__builtins__"));
#else
    (void)fn;
    return Ref();
#endif
}

bool allocation_may_collect() noexcept { return PY_VERSION_HEX < 0x030C0000; }

#if PY_VERSION_HEX >= 0x030A0000
CollectorPause::CollectorPause() : resume_(allocation_may_collect() && PyGC_Disable() != 0) {}

CollectorPause::~CollectorPause() noexcept(false) {
    if (resume_) PyGC_Enable();
}

void prepare_collector_pause() {}
#else
namespace {

// The interpreter's own gc.isenabled, gc.disable and gc.enable, found once and kept for
// the process.  What `import gc` would give is not asked: sys.modules may hold anything
// at that moment (None, a module of the user's), and a test double patched in then would
// be kept after the patch is gone.  The interpreter's table of built-in modules gives
// gc's own init function; 3.9's makes a new module at every call (the same collector
// state and lists, one-phase init, nothing recorded for import), which only this code
// holds, so its functions are the built-ins; each is checked to be so before it is kept.
// Making that module allocates, and an allocation may run the collector: so the module's
// set-up finds them (prepare_collector_pause), never a pause, whose caller may hold a
// view that a finaliser would invalidate.
PyObject *gc_functions[3] = {nullptr, nullptr, nullptr};

void find_gc_functions() {
    if (gc_functions[0] == nullptr) {
        PyObject *(*init)() = nullptr;
        for (const _inittab *entry = PyImport_Inittab; entry->name != nullptr; ++entry) {
            if (std::strcmp(entry->name, "gc") == 0) init = entry->initfunc;
        }
        if (init == nullptr) raise(PyExc_SystemError, "the interpreter has no built-in gc module");
        PyObject *made = init();
        if (made == nullptr) throw PyErrSet{};
        // A multi-phase init function returns its static module definition: never released.
        if (!PyModule_Check(made)) raise(PyExc_SystemError, "gc's init function made no module");
        Ref gc = own(made);
        const char *names[3] = {"isenabled", "disable", "enable"};
        Ref found[3];
        for (int i = 0; i < 3; ++i) {
            PyObject *f = PyDict_GetItemString(PyModule_GetDict(gc.get()), names[i]);
            if (f == nullptr || !PyCFunction_Check(f) || PyCFunction_GET_SELF(f) != gc.get() ||
                std::strcmp(reinterpret_cast<PyCFunctionObject *>(f)->m_ml->ml_name, names[i]) != 0) {
                raise_format(PyExc_SystemError, "gc.%s is not the interpreter's built-in function", names[i]);
            }
            found[i] = borrow(f);
        }
        for (int i = 0; i < 3; ++i) gc_functions[i] = found[i].release();
    }
}

PyObject *gc_function(int which) {
    // Found at set-up; a pause before it (none is known) finds them itself.
    if (gc_functions[which] == nullptr) find_gc_functions();
    return gc_functions[which];
}

// Calls one of them: a call of a built-in function without arguments whose result is
// None or a bool, which allocates nothing.
bool call_gc(int which) {
    Ref result = Ref::own(PyObject_CallNoArgs(gc_function(which)));
    return result.get() == Py_True;
}

}  // namespace

void prepare_collector_pause() { find_gc_functions(); }

CollectorPause::CollectorPause() {
    if (!call_gc(0)) return;
    call_gc(1);
    resume_ = true;
}

CollectorPause::~CollectorPause() noexcept(false) {
    if (!resume_ || !may_touch_objects()) return;
    // An error leaving the scope is kept; the call itself does not fail.
    PendingError pending;
    if (PyObject *result = PyObject_CallNoArgs(gc_function(2)))
        Py_DECREF(result);
    else
        PyErr_Clear();
}
#endif

bool interpreter_finalising() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

bool this_thread_holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // Both are NULL once the interpreter is gone, when nobody may touch objects.
    PyThreadState *current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

namespace {

Name n_module("__module__");
Name n_name("__name__");
Name n_qualname("__qualname__");
Name n_doc("__doc__");
Name n_set_name("__set_name__");

#if PY_VERSION_HEX < 0x030A0000
// 3.9: what 3.10's staticmethod and classmethod copy from the function they wrap.
void copy_wrapped_details(PyObject *wrapper, PyObject *wrapped) {
    for (const Name *n : {&n_module, &n_name, &n_qualname, &n_doc}) {
        PyObject *value = PyObject_GetAttr(wrapped, n->get());
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyErrSet{};
            PyErr_Clear();
            continue;
        }
        Ref v = Ref::steal(value);
        check_status(PyObject_SetAttr(wrapper, n->get(), v.get()));
    }
}

// 3.9: the object a class method's `classmethod` wraps.  3.9's classmethod.__get__
// calls its wrapped descriptor's __get__ with the class as the instance and no owner;
// this binder hands the class-method descriptor that class as the owner, so the
// member receives the class it is called on, a subclass included.  Everything else
// (name, qualified name, docstring, text signature, calls) is the descriptor's.
struct ClassBinder {
    PyObject_HEAD
    PyObject *descr;
};

PyObject *binder_descr(PyObject *self) { return reinterpret_cast<ClassBinder *>(self)->descr; }

int binder_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(binder_descr(self));
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int binder_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<ClassBinder *>(self)->descr);
    return 0;
}

PyObject *binder_get(PyObject *self, PyObject *obj, PyObject *owner) {
    if (owner == nullptr || owner == Py_None) {
        if (obj == nullptr || obj == Py_None) {
            PyErr_SetString(PyExc_TypeError, "__get__(None, None) is invalid");
            return nullptr;
        }
        owner = PyType_Check(obj) ? obj : reinterpret_cast<PyObject *>(Py_TYPE(obj));
    }
    PyObject *descr = binder_descr(self);
    return Py_TYPE(descr)->tp_descr_get(descr, nullptr, owner);
}

PyObject *binder_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return PyObject_Call(binder_descr(self), args, kwargs);
}

PyObject *binder_getattro(PyObject *self, PyObject *name) {
    PyObject *v = PyObject_GetAttr(binder_descr(self), name);
    if (v != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    PyErr_Clear();
    return PyObject_GenericGetAttr(self, name);
}

PyObject *binder_repr(PyObject *self) { return PyObject_Repr(binder_descr(self)); }

PyType_Slot binder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(dealloc_collected<binder_clear>)},
    {Py_tp_traverse, reinterpret_cast<void *>(binder_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(binder_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(binder_get)},
    {Py_tp_call, reinterpret_cast<void *>(binder_call)},
    {Py_tp_getattro, reinterpret_cast<void *>(binder_getattro)},
    {Py_tp_repr, reinterpret_cast<void *>(binder_repr)},
    {0, nullptr},
};

PyType_Spec binder_definition = {"tevanopy.classmethod_binder", sizeof(ClassBinder), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, binder_slots};

// Made once per process and kept: the class methods of every class refer to it.
PyTypeObject *binder_type() {
    static PyObject *type = nullptr;
    if (type == nullptr) type = check(PyType_FromSpec(&binder_definition));
    return reinterpret_cast<PyTypeObject *>(type);
}

Ref class_binder(Ref descr) {
    PyTypeObject *type = binder_type();
    Ref binder = own(type->tp_alloc(type, 0));
    reinterpret_cast<ClassBinder *>(binder.get())->descr = descr.release();
    return binder;
}
#endif

#if PY_VERSION_HEX >= 0x030D0000
// 3.13: the `__init__` slot wrapper calls the member's body with the arguments as a
// vector and the keyword names as a tuple, as a method descriptor would.
PyObject *init_wrapper(PyObject *self, PyObject *args, void *wrapped, PyObject *kwargs) {
    auto body = reinterpret_cast<FastKeywords>(wrapped);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return body(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    return guard([&] {
        std::vector<PyObject *> stack(static_cast<size_t>(nargs + nkw));
        for (Py_ssize_t i = 0; i < nargs; ++i) stack[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
        Ref names = own(PyTuple_New(nkw));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(names.get(), k, key);
            stack[static_cast<size_t>(nargs + k)] = value;
            ++k;
        }
        return own(body(self, stack.data(), nargs, names.get()));
    });
}
#endif

}  // namespace

Ref class_method(PyTypeObject *type, PyMethodDef *def, PyObject *module_name) {
    Ref descr = own(PyDescr_NewClassMethod(type, def));
#if PY_VERSION_HEX < 0x030A0000
    Ref wrapped = class_binder(std::move(descr));
    Ref cm = call(reinterpret_cast<PyObject *>(&PyClassMethod_Type), {wrapped});
    copy_wrapped_details(cm.get(), wrapped.get());
#else
    // Made by calling the type, so that it shows the member's name, qualified name and
    // docstring.
    Ref cm = call(reinterpret_cast<PyObject *>(&PyClassMethod_Type), {descr});
#endif
    check_status(PyObject_SetAttr(cm.get(), n_module.get(), module_name));
    return cm;
}

Ref static_method(PyTypeObject *type, PyMethodDef *def, PyObject *module_name) {
    // Bound to the class (which the body ignores) so that the function's qualified
    // name reads "Class.member".
    Ref fn = own(PyCFunction_NewEx(def, reinterpret_cast<PyObject *>(type), module_name));
    Ref sm = call(reinterpret_cast<PyObject *>(&PyStaticMethod_Type), {fn});
#if PY_VERSION_HEX < 0x030A0000
    copy_wrapped_details(sm.get(), fn.get());
#endif
    return sm;
}

Ref readonly_property(PyTypeObject *type, PyMethodDef *getter, PyObject *name) {
    Ref fget = own(PyDescr_NewMethod(type, getter));
    Ref prop = call(reinterpret_cast<PyObject *>(&PyProperty_Type), {fget});
#if PY_VERSION_HEX >= 0x030A0000
    // As the class statement would: the property then names itself in the error of
    // an assignment.
    call_method(prop.get(), n_set_name, {reinterpret_cast<PyObject *>(type), name});
#else
    (void)name;
#endif
    return prop;
}

Ref init_method(PyTypeObject *type, PyMethodDef *def) {
#if PY_VERSION_HEX >= 0x030D0000
    // Kept for the life of the process, as the class that refers to it.
    auto *base = new wrapperbase{};
    base->name = "__init__";
    base->wrapper = reinterpret_cast<wrapperfunc>(reinterpret_cast<void (*)(void)>(init_wrapper));
    base->doc = def->ml_doc;
    base->flags = PyWrapperFlag_KEYWORDS;
    return own(PyDescr_NewWrapper(type, base, reinterpret_cast<void *>(def->ml_meth)));
#else
    return own(PyDescr_NewMethod(type, def));
#endif
}

void set_class_signature(PyTypeObject *type, const char *params) {
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0) raise(PyExc_SystemError, "not a class made at run time");
    // inspect reads a class's text signature from the start of its internal
    // docstring, "Name(params)\n--\n\n"; the class's __doc__ comes from its namespace.
    const char *dot = std::strrchr(type->tp_name, '.');
    std::string text = std::string(dot ? dot + 1 : type->tp_name) + params + "\n--\n\n";
    if (type->tp_doc != nullptr) text += type->tp_doc;
    // A class's internal docstring is the interpreter's allocation, freed with the class
    // by the allocator that made it: the object allocator (PyObject_Malloc) up to 3.12,
    // the memory allocator (PyMem_Malloc, not the raw one) from 3.13.  A debug allocator
    // tells the domains apart and refuses a block freed through another.
#if PY_VERSION_HEX >= 0x030D0000
    void *(*const allocate)(size_t) = PyMem_Malloc;
    void (*const release)(void *) = PyMem_Free;
#else
    void *(*const allocate)(size_t) = PyObject_Malloc;
    void (*const release)(void *) = PyObject_Free;
#endif
    char *doc = static_cast<char *>(allocate(text.size() + 1));
    if (doc == nullptr) {
        PyErr_NoMemory();
        throw PyErrSet{};
    }
    std::memcpy(doc, text.c_str(), text.size() + 1);
    release(const_cast<char *>(type->tp_doc));
    type->tp_doc = doc;
}

}  // namespace tv
