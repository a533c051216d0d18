/*
 * Module tevanopy._core (platform stand-in): module set-up, operand classification,
 * GenExpr, and the services that reach the sibling platform modules and the library.
 *
 * The classes are static types, so every load of the module in this process binds the
 * same class objects (our modules cache them).  The parts whose speed does not matter
 * (NLExpr, _ExprTree, the scalar Relation, tevano and Env) are written in Python in
 * tevanopy._coreimpl and bound here at exec time.  Loading imports neither numpy nor
 * scipy, and never the matrix module.
 */
#include "core.h"
#include "tv.h"

#include <cstring>

#include "tevano_c.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tvcore {

// Set by core_exec from tevanopy._exception.TevanoError; raise_tevano_error raises RuntimeError
// instead while it is still null.
PyObject *g_tevano_error = nullptr;
// Both classes are stored at the end of core_exec, after every name from _install has been bound;
// until then classify cannot recognise NLExpr objects and reports them as Other.
PyObject *g_relation_cls = nullptr;
PyObject *g_nlexpr_cls = nullptr;

/* ---- numbers ---------------------------------------------------------------------- */

namespace {

/* numpy's scalar types, looked up once numpy has been imported by someone else.  The
 * numbers are those of tevanopy._util._isscalar: bool, integer and floating scalars,
 * durations excluded (their float() fails).  Complex scalars are refused rather than
 * silently losing their imaginary part. */
PyObject *np_bool = nullptr;
PyObject *np_integer = nullptr;
PyObject *np_floating = nullptr;
PyObject *np_timedelta = nullptr;

// Looks numpy up in the already-loaded modules and never imports it, so classification costs no
// numpy import; returns false while numpy is absent, and np_bool doubles as the "all four loaded"
// flag.
bool load_numpy_types() {
    if (np_bool) return true;
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *np = PyDict_GetItemString(modules, "numpy"); /* borrowed, no error set */
    if (!np) return false;
    const char *names[4] = {"bool_", "integer", "floating", "timedelta64"};
    PyObject *found[4] = {nullptr, nullptr, nullptr, nullptr};
    bool ok = true;
    // The loop stops at the first missing or non-type attribute; later slots stay null, which
    // Py_XDECREF below tolerates.
    for (int i = 0; i < 4 && ok; ++i) {
        found[i] = PyObject_GetAttrString(np, names[i]);
        ok = found[i] && PyType_Check(found[i]);
    }
    if (!ok) {
        /* A half-imported numpy: try again next time. */
        PyErr_Clear();
        for (PyObject *f : found) Py_XDECREF(f);
        return false;
    }
    np_integer = found[1];
    np_floating = found[2];
    np_timedelta = found[3];
    // np_bool is assigned last because the check at the top treats it as proof that the other
    // three are set; the four references are kept for the life of the process.
    np_bool = found[0];
    return true;
}

inline bool type_check(PyObject *o, PyObject *type) {
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(type)) != 0;
}

// numpy's timedelta64 derives from its integer type, so the integer test alone would accept
// durations; bool_ and floating need no such exclusion.
bool is_numpy_scalar_number(PyObject *o) {
    if (!load_numpy_types()) return false;
    if (type_check(o, np_bool) || type_check(o, np_floating)) return true;
    return type_check(o, np_integer) && !type_check(o, np_timedelta);
}

}  // namespace

// Python bool passes PyLong_Check, so True and False count as numbers here without any conversion.
bool is_number(PyObject *o) {
    if (PyFloat_Check(o) || PyLong_Check(o)) return true;
    return is_numpy_scalar_number(o);
}

// Exact-type tests run first for the common operands; a subclass of Var, LinExpr or QuadExpr fails
// them and ends up Other. obj is filled in even when conversion fails. Example: True gives Number
// 1.0, while an int such as 10**400 makes PyFloat_AsDouble raise OverflowError, so the result is
// false.
bool classify(PyObject *o, Operand *out) {
    out->obj = o;
    PyTypeObject *t = Py_TYPE(o);
    if (t == &PyFloat_Type) {
        out->kind = Kind::Number;
        out->number = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (t == &VarType) {
        out->kind = Kind::Var;
        return true;
    }
    if (t == &LinExprType) {
        out->kind = Kind::Lin;
        return true;
    }
    if (t == &QuadExprType) {
        out->kind = Kind::Quad;
        return true;
    }
    if (PyFloat_Check(o) || PyLong_Check(o) || is_numpy_scalar_number(o)) {
        double d = PyFloat_AsDouble(o);
        // -1.0 is a legitimate value, so only a pending exception marks failure.
        if (d == -1.0 && PyErr_Occurred()) return false;
        out->kind = Kind::Number;
        out->number = d;
        return true;
    }
    // PyObject_TypeCheck also accepts subclasses of NLExpr.
    if (g_nlexpr_cls && PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(g_nlexpr_cls))) {
        out->kind = Kind::NL;
        return true;
    }
    out->kind = Kind::Other;
    return true;
}

/* ---- errors and the C functions of tevanopy._util ------------------------------ */

PyObject *raise_tevano_error(int code, PyObject *text) {
    if (!g_tevano_error) {
        PyErr_SetString(PyExc_RuntimeError, "tevanopy._core is not initialised");
        return nullptr;
    }
    // Builds TevanoError(code, text) and raises that instance under its own type; if the
    // construction itself fails, that error is left set instead.
    Ref exc = Ref::steal(PyObject_CallFunction(g_tevano_error, "iO", code, text));
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

namespace {

// Fetched once from tevanopy._util's __capi__ table and kept for the process; both are assigned
// together at the end of load_util_capi.
void *(*g_ptr_fn)(PyObject *) = nullptr;
PyObject *(*g_wrapptr_fn)(void *) = nullptr;

/* Fetched on first use: the capsules are only needed by getValue and environments. */
bool load_util_capi() {
    if (g_ptr_fn && g_wrapptr_fn) return true;
    Ref util = Ref::steal(PyImport_ImportModule("tevanopy._util"));
    if (!util) return false;
    Ref table = Ref::steal(PyObject_GetAttrString(util.get(), "__capi__"));
    if (!table) return false;
    // PyMapping_GetItemString returns a new reference, taken into a Ref right after the null
    // check; each early return leaves Python's exception set.
    PyObject *p = PyMapping_GetItemString(table.get(), "_ptr");
    if (!p) return false;
    Ref pc = Ref::steal(p);
    PyObject *w = PyMapping_GetItemString(table.get(), "_wrapptr");
    if (!w) return false;
    Ref wc = Ref::steal(w);
    // The capsule names must match these signature strings exactly, or PyCapsule_GetPointer fails
    // with an exception.
    void *pf = PyCapsule_GetPointer(pc.get(), "void *(PyObject *)");
    if (!pf) return false;
    void *wf = PyCapsule_GetPointer(wc.get(), "PyObject *(void *)");
    if (!wf) return false;
    g_ptr_fn = reinterpret_cast<void *(*)(PyObject *)>(pf);
    g_wrapptr_fn = reinterpret_cast<PyObject *(*)(void *)>(wf);
    return true;
}

// A null message reads as empty text, and bytes that are not UTF-8 are replaced rather than making
// the decode fail.
PyObject *text_of(const char *s) {
    if (!s) s = "";
    return PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(std::strlen(s)), "replace");
}

}  // namespace

// Guarantees that a null result always has an exception set, even if _ptr returned null silently.
void *handle_pointer(PyObject *handle) {
    if (!load_util_capi()) return nullptr;
    void *p = g_ptr_fn(handle);
    if (!p && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "handle holds no solver pointer");
    return p;
}

PyObject *wrap_pointer(void *ptr) {
    if (!load_util_capi()) return nullptr;
    PyObject *o = g_wrapptr_fn(ptr);
    if (!o && !PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "cannot wrap the solver pointer");
    return o;
}

// The cached_model/cached_ptr pair lets a caller reading many variables of one model resolve the
// handle once. The cache compares handles by identity and takes no reference, so the caller's pair
// must start with cached_model null.
bool var_solution_value(PyObject *var, PyObject **cached_model, void **cached_ptr, double *out) {
    if (!is_var(var)) {
        PyErr_Format(PyExc_TypeError, "expression variables must be Var objects, not %.200s", Py_TYPE(var)->tp_name);
        return false;
    }
    ElementObject *e = reinterpret_cast<ElementObject *>(var);
    void *ptr;
    if (*cached_model && e->cmodel == *cached_model) {
        ptr = *cached_ptr;
    } else {
        ptr = handle_pointer(e->cmodel);
        if (!ptr) return false;
        *cached_model = e->cmodel;
        *cached_ptr = ptr;
    }
    TVXmodel *model = static_cast<TVXmodel *>(ptr);
    double v = 0.0;
    // Reads the double attribute "X" of the variable's column e->index; a non-zero code turns the
    // model's error message into a TevanoError.
    int rc = TVXgetdblattrelement(model, "X", e->index, &v);
    if (rc != 0) {
        Ref text = Ref::steal(text_of(TVXgetmodelerrormsg(model)));
        if (!text) return false;
        raise_tevano_error(rc, text.get());
        return false;
    }
    *out = v;
    return true;
}

/* ---- GenExpr ---------------------------------------------------------------------- */

PyTypeObject GenExprType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// The type is static, so a second exec of the module finds it ready and skips PyType_Ready.
bool ready_genexpr_type() {
    if (GenExprType.tp_flags & Py_TPFLAGS_READY) return true;
    PyTypeObject &t = GenExprType;
    t.tp_name = "tevanopy._core.GenExpr";
    // Instances carry nothing beyond the object header.
    t.tp_basicsize = sizeof(PyObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc = "Base class of general (nonlinear) expressions.";
    /* Arguments are ignored: subclasses (NLExpr, the matrix module's MNLExpr) are
     * constructed with their own arguments and never run a GenExpr initialiser. */
    t.tp_new = PyType_GenericNew;
    return PyType_Ready(&t) == 0;
}

/* ---- private module functions ------------------------------------------------------ */

namespace {

// Example: with 5 terms after flattening and keep=2, terms 0–1 stay in le's own lists, while terms
// 2–4 and le's constant go into a new LinExpr stored in cont_ref. A keep above the term count is
// clamped, so every term stays and the new part holds only the constant.
PyObject *core_make_deferred(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_SetString(PyExc_TypeError, "_make_deferred(le, keep=0) takes 1 or 2 arguments");
        return nullptr;
    }
    PyObject *obj = args[0];
    if (!is_linexpr(obj)) {
        PyErr_Format(PyExc_TypeError, "expected LinExpr, got %.200s", Py_TYPE(obj)->tp_name);
        return nullptr;
    }
    Py_ssize_t keep = 0;
    if (nargs == 2) {
        keep = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
        if (keep == -1 && PyErr_Occurred()) return nullptr;
        if (keep < 0) {
            PyErr_SetString(PyExc_ValueError, "keep must not be negative");
            return nullptr;
        }
    }
    TVLinExprObject *le = reinterpret_cast<TVLinExprObject *>(obj);
    if (!linexpr_flatten(le)) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(le->coef_list);
    if (keep > n) keep = n;
    LinBuf rest;
    rest.constant = le->constant;
    rest.coefs = Ref::steal(PyList_GetSlice(le->coef_list, keep, n));
    rest.vars = Ref::steal(PyList_GetSlice(le->var_list, keep, n));
    Ref own_c = Ref::steal(PyList_GetSlice(le->coef_list, 0, keep));
    Ref own_v = Ref::steal(PyList_GetSlice(le->var_list, 0, keep));
    // All four slices exist before le is touched, so an allocation failure leaves le unchanged.
    if (!rest.coefs || !rest.vars || !own_c || !own_v) return nullptr;
    PyObject *part = linexpr_from_buf(rest);
    if (!part) return nullptr;
    // release() hands the two slices over to le, so the Refs no longer drop them.
    linexpr_clear_value(le, own_c.release(), own_v.release());
    // cont_ref is repointed before the old value is released, because the decref can run arbitrary
    // code that might read le.
    PyObject *old = le->cont_ref;
    le->cont_ref = part;
    Py_DECREF(old);
    TVLinExpr_Settle(reinterpret_cast<PyObject *>(le));
    Py_RETURN_NONE;
}

// lin_append with multiplier 1.0 keeps the stored coefficient objects as they are, but in lists
// owned by the result.
PyObject *core_linexpr_parts(PyObject *, PyObject *arg) {
    LinBuf buf;
    if (!buf.init() || !lin_append(buf, arg, 1.0)) return nullptr;
    return Py_BuildValue("(dOO)", buf.constant, buf.coefs.get(), buf.vars.get());
}

PyObject *core_quadexpr_parts(PyObject *, PyObject *arg) {
    if (!is_quadexpr(arg)) {
        PyErr_Format(PyExc_TypeError, "expected QuadExpr, got %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    TVQuadExprObject *qe = reinterpret_cast<TVQuadExprObject *>(arg);
    PyObject *c, *a, *b;
    Py_ssize_t n;
    // own_quad_terms validates the three lists and their common length n; list_head copies the
    // first n items, or gives a new empty list for None.
    if (!own_quad_terms(qe, &c, &a, &b, &n)) return nullptr;
    Ref lc = Ref::steal(list_head(c, n)), la = Ref::steal(list_head(a, n)), lb = Ref::steal(list_head(b, n));
    if (!lc || !la || !lb) return nullptr;
    return PyTuple_Pack(3, lc.get(), la.get(), lb.get());
}

// On failure the message comes from the environment if one was allocated, otherwise from fixed
// text; the environment is freed before the error is raised. If wrapping fails it is freed too, so
// no environment leaks.
PyObject *core_new_env_handle(PyObject *, PyObject *) {
    if (!load_util_capi()) return nullptr;
    TVXenv *env = nullptr;
    int rc = TVXemptyenv(&env);
    if (rc != 0) {
        Ref text = Ref::steal(text_of(env ? TVXgeterrormsg(env) : "Unable to create the environment"));
        if (env) TVXfreeenv(env);
        if (!text) return nullptr;
        return raise_tevano_error(rc, text.get());
    }
    PyObject *handle = wrap_pointer(env);
    if (!handle) TVXfreeenv(env);
    return handle;
}

// The fastcall function is cast through a plain function pointer so it fits the PyCFunction slot
// without an incompatible-cast warning.
PyMethodDef core_functions[] = {
    {"_make_deferred", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_make_deferred)), METH_FASTCALL,
     "_make_deferred(le, keep=0)\n--\n\n"
     "Stand-in test hook: keeps the first `keep` terms of le in its own lists (constant 0.0)\n"
     "and moves the other terms and the constant into a new LinExpr held by cont_ref.  The\n"
     "value is unchanged; afterwards cont_ref is not None."},
    {"_linexpr_parts", core_linexpr_parts, METH_O,
     "_linexpr_parts(le)\n--\n\n(constant, coefficients, variables) of the whole value of le, in new lists."},
    {"_quadexpr_parts", core_quadexpr_parts, METH_O,
     "_quadexpr_parts(qe)\n--\n\n(coefficients, first variables, second variables) of the quadratic\n"
     "terms of qe, in new lists (the linear part is qe.getLinExpr())."},
    {"_new_env_handle", core_new_env_handle, METH_NOARGS,
     "_new_env_handle()\n--\n\nA handle object (tevanopy._util wrapper) of a new library environment;\n"
     "the environment lives as long as the process."},
    {nullptr, nullptr, 0, nullptr},
};

/* ---- module set-up ---------------------------------------------------------------- */

int add_type(PyObject *m, const char *name, PyTypeObject *t) {
    // PyModule_AddObject steals the reference only on success, hence the INCREF before and the
    // DECREF on failure.
    Py_INCREF(t);
    if (PyModule_AddObject(m, name, reinterpret_cast<PyObject *>(t)) < 0) {
        Py_DECREF(t);
        return -1;
    }
    return 0;
}

// When keep is given, it receives its own reference, dropping whatever an earlier load stored
// there, so it outlives the module attribute.
int add_from(PyObject *m, const char *module, const char *name, PyObject **keep) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) return -1;
    PyObject *v = PyObject_GetAttrString(mod.get(), name);
    if (!v) return -1;
    if (keep) {
        Py_INCREF(v);
        PyObject *old = *keep;
        *keep = v;
        Py_XDECREF(old);
    }
    if (PyModule_AddObject(m, name, v) < 0) {
        Py_DECREF(v);
        return -1;
    }
    return 0;
}

// Order matters: the C types must be ready before they are added, and TevanoError must be bound
// before anything can raise through it. _coreimpl._install receives the module with its C types
// and functions already present, and every name in the dict it returns is copied onto the module.
int core_exec(PyObject *m) {
    if (!ready_element_types() || !ready_linexpr_type() || !ready_quadexpr_type() || !ready_genexpr_type()) return -1;
    const struct {
        const char *name;
        PyTypeObject *type;
    } types[] = {
        {"Var", &VarType},         {"Constr", &ConstrType},
        {"QConstr", &QConstrType}, {"GenConstr", &GenConstrType},
        {"LinExpr", &LinExprType}, {"QuadExpr", &QuadExprType},
        {"GenExpr", &GenExprType},
    };
    for (const auto &t : types)
        if (add_type(m, t.name, t.type) < 0) return -1;
    if (PyModule_AddFunctions(m, element_functions) < 0 || PyModule_AddFunctions(m, expr_row_functions) < 0 ||
        PyModule_AddFunctions(m, core_functions) < 0)
        return -1;
    /* One exception class and one scalar test for the whole package. */
    if (add_from(m, "tevanopy._exception", "TevanoError", &g_tevano_error) < 0 ||
        add_from(m, "tevanopy._util", "_isscalar", nullptr) < 0)
        return -1;
    Ref impl = Ref::steal(PyImport_ImportModule("tevanopy._coreimpl"));
    if (!impl) return -1;
    Ref names = Ref::steal(PyObject_CallMethod(impl.get(), "_install", "O", m));
    if (!names) return -1;
    if (!PyDict_Check(names.get())) {
        PyErr_SetString(PyExc_TypeError, "tevanopy._coreimpl._install must return a dict");
        return -1;
    }
    // Borrowed from the names dict; the INCREFs below keep both classes alive after that dict is
    // released.
    PyObject *relation = PyDict_GetItemString(names.get(), "Relation");
    PyObject *nlexpr = PyDict_GetItemString(names.get(), "NLExpr");
    if (!relation || !nlexpr || !PyType_Check(nlexpr)) {
        PyErr_SetString(PyExc_ImportError, "tevanopy._coreimpl did not provide Relation and NLExpr");
        return -1;
    }
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(names.get(), &pos, &key, &value))
        if (PyObject_SetAttr(m, key, value) < 0) return -1;
    Py_INCREF(relation);
    // Py_XSETREF drops any class stored by an earlier exec of the module.
    Py_XSETREF(g_relation_cls, relation);
    Py_INCREF(nlexpr);
    Py_XSETREF(g_nlexpr_cls, nlexpr);
    return 0;
}

void setup(tv::Setup &s) {
    Ref doc = tv::str("Scalar variables, constraints and expressions (platform stand-in).");
    s.bind("__doc__", doc.get());
    tv::check_status(core_exec(s.module()));
}

// One module object per process and one interpreter: the types are static and shared.
tv::ModuleFrame frame("_core", "tevanopy._core", setup);

}  // namespace

}  // namespace tvcore

// The entry point's name must match the module's last component, _core, for the import system to
// find it.
PyMODINIT_FUNC PyInit__core(void) { return tvcore::frame.init(); }
