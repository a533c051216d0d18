/*
 * Reading the expression fields safely, and building results in private lists.
 *
 * Other modules write LinExpr/QuadExpr fields directly, so nothing here trusts them:
 * every read goes through the validators below (list or None, equal lengths, a
 * cont_ref that is None or a LinExpr holding its whole value), and no derived state
 * is cached anywhere.  Results are assembled in fresh lists (LinBuf/QuadBuf) that no
 * Python code can see until the new object is returned; converting a coefficient may
 * run Python code (__float__ of a numpy scalar), which is harmless there.
 *
 * The deferred part: when cont_ref is not None it holds a LinExpr whose constant and
 * terms belong to the value, after the fields' own ones.  Every reader merges it in;
 * _flatten() moves it into the own fields and sets cont_ref to None.
 */
#include "core.h"

namespace tvcore {

bool LinBuf::init() {
    coefs = Ref::steal(PyList_New(0));
    vars = Ref::steal(PyList_New(0));
    constant = 0.0;
    return coefs && vars;
}

bool QuadBuf::init() {
    if (!lin.init()) return false;
    coefs = Ref::steal(PyList_New(0));
    vars1 = Ref::steal(PyList_New(0));
    vars2 = Ref::steal(PyList_New(0));
    return coefs && vars1 && vars2;
}

namespace {

/* The list fields hold a list or None; the text is the one that a typed write of the
 * field gives in the modules that write it. */
bool check_list(PyObject *o) {
    if (o == Py_None || PyList_Check(o)) return true;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(o)->tp_name);
    return false;
}

inline Py_ssize_t list_len(PyObject *o) { return o == Py_None ? 0 : PyList_GET_SIZE(o); }

/* Appends the items of src (a list, or None for nothing) to the private list dst. */
bool extend(PyObject *dst, PyObject *src) {
    if (src == nullptr || src == Py_None || PyList_GET_SIZE(src) == 0) return true;
    Py_ssize_t n = PyList_GET_SIZE(dst);
    return PyList_SetSlice(dst, n, n, src) == 0;
}

/* Replaces items [start, end) of a private coefficient list by floats times mult. */
bool scale_range(PyObject *coefs, Py_ssize_t start, double mult) {
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(coefs); ++i) {
        double d;
        if (!coef_value(PyList_GET_ITEM(coefs, i), &d)) return false;
        PyObject *f = PyFloat_FromDouble(d * mult);
        if (!f) return false;
        if (PyList_SetItem(coefs, i, f) < 0) return false;
    }
    return true;
}

}  // namespace

bool coef_value(PyObject *c, double *out) {
    if (PyFloat_CheckExact(c)) {
        *out = PyFloat_AS_DOUBLE(c);
        return true;
    }
    if (!is_number(c)) {
        PyErr_Format(PyExc_TypeError, "expression coefficient must be a number, not %.200s", Py_TYPE(c)->tp_name);
        return false;
    }
    double d = PyFloat_AsDouble(c);
    if (d == -1.0 && PyErr_Occurred()) return false;
    *out = d;
    return true;
}

bool ensure_lists(PyObject **const *fields, int count) {
    /* Allocate first (an allocation may run the collector and with it any finaliser),
     * then swap in without allocating; callers validate the fields after this. */
    Ref fresh[5];
    for (int i = 0; i < count; ++i) {
        if (*fields[i] == Py_None) {
            fresh[i] = Ref::steal(PyList_New(0));
            if (!fresh[i]) return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (*fields[i] != Py_None) continue;
        if (!fresh[i]) {
            PyErr_SetString(PyExc_RuntimeError, "expression changed during the operation");
            return false;
        }
        PyObject *old = *fields[i];
        *fields[i] = fresh[i].release();
        Py_DECREF(old);
    }
    return true;
}

bool own_lin_terms(TVLinExprObject *le, PyObject **coefs, PyObject **vars, Py_ssize_t *n) {
    PyObject *c = le->coef_list, *v = le->var_list;
    if (!check_list(c) || !check_list(v)) return false;
    Py_ssize_t nc = list_len(c), nv = list_len(v);
    if (nc != nv) {
        PyErr_Format(PyExc_ValueError, "LinExpr has %zd coefficients but %zd variables", nc, nv);
        return false;
    }
    *coefs = c;
    *vars = v;
    *n = nc;
    return true;
}

bool deferred_part(TVLinExprObject *le, TVLinExprObject **part) {
    PyObject *d = le->cont_ref;
    *part = nullptr;
    if (d == Py_None) return true;
    if (!is_linexpr(d)) {
        PyErr_Format(PyExc_TypeError, "LinExpr deferred part must be a LinExpr or None, not %.200s",
                     Py_TYPE(d)->tp_name);
        return false;
    }
    TVLinExprObject *p = reinterpret_cast<TVLinExprObject *>(d);
    if (p == le || p->cont_ref != Py_None) {
        PyErr_SetString(PyExc_ValueError, "LinExpr deferred part must hold its whole value in its own fields");
        return false;
    }
    *part = p;
    return true;
}

bool own_quad_terms(TVQuadExprObject *qe, PyObject **coefs, PyObject **v1, PyObject **v2, Py_ssize_t *n) {
    PyObject *c = qe->coef_list, *a = qe->var1_list, *b = qe->var2_list;
    if (!check_list(c) || !check_list(a) || !check_list(b)) return false;
    Py_ssize_t nc = list_len(c), na = list_len(a), nb = list_len(b);
    if (nc != na || nc != nb) {
        PyErr_Format(PyExc_ValueError, "QuadExpr has %zd coefficients but %zd and %zd variables", nc, na, nb);
        return false;
    }
    *coefs = c;
    *v1 = a;
    *v2 = b;
    *n = nc;
    return true;
}

PyObject *list_head(PyObject *field, Py_ssize_t n) {
    return field == Py_None ? PyList_New(0) : PyList_GetSlice(field, 0, n);
}

TVLinExprObject *quad_linear_part(TVQuadExprObject *qe) {
    if (!is_linexpr(qe->linexpr)) {
        PyErr_Format(PyExc_TypeError, "QuadExpr linear part must be a LinExpr, not %.200s",
                     Py_TYPE(qe->linexpr)->tp_name);
        return nullptr;
    }
    return reinterpret_cast<TVLinExprObject *>(qe->linexpr);
}

bool lin_append(LinBuf &buf, PyObject *obj, double mult) {
    if (!is_linexpr(obj)) {
        PyErr_Format(PyExc_TypeError, "expected LinExpr, got %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    TVLinExprObject *le = reinterpret_cast<TVLinExprObject *>(obj);
    PyObject *c1, *v1, *c2 = nullptr, *v2 = nullptr;
    Py_ssize_t n1, n2 = 0;
    TVLinExprObject *part;
    if (!own_lin_terms(le, &c1, &v1, &n1) || !deferred_part(le, &part)) return false;
    if (part && !own_lin_terms(part, &c2, &v2, &n2)) return false;
    /* Validation and copying run without any Python code in between. */
    double constant = le->constant + (part ? part->constant : 0.0);
    Py_ssize_t start = buf.size();
    if (!extend(buf.coefs.get(), c1) || !extend(buf.vars.get(), v1) || !extend(buf.coefs.get(), c2) ||
        !extend(buf.vars.get(), v2))
        return false;
    buf.constant += constant * mult;
    if (mult != 1.0) return scale_range(buf.coefs.get(), start, mult);
    return true;
}

bool buf_append_var(LinBuf &buf, PyObject *var, double coef) {
    Ref f = Ref::steal(PyFloat_FromDouble(coef));
    if (!f) return false;
    if (PyList_Append(buf.coefs.get(), f.get()) < 0) return false;
    if (PyList_Append(buf.vars.get(), var) < 0) {
        Py_ssize_t n = buf.size();
        PyList_SetSlice(buf.coefs.get(), n - 1, n, nullptr);
        return false;
    }
    return true;
}

bool lin_append_operand(LinBuf &buf, const Operand &op, double mult) {
    switch (op.kind) {
        case Kind::Number: buf.constant += op.number * mult; return true;
        case Kind::Var: return buf_append_var(buf, op.obj, mult);
        case Kind::Lin: return lin_append(buf, op.obj, mult);
        default:
            PyErr_Format(PyExc_TypeError, "expected a number, Var or LinExpr, got %.200s", Py_TYPE(op.obj)->tp_name);
            return false;
    }
}

bool quad_append(QuadBuf &buf, PyObject *obj, double mult) {
    if (!is_quadexpr(obj)) {
        PyErr_Format(PyExc_TypeError, "expected QuadExpr, got %.200s", Py_TYPE(obj)->tp_name);
        return false;
    }
    TVQuadExprObject *qe = reinterpret_cast<TVQuadExprObject *>(obj);
    TVLinExprObject *lin = quad_linear_part(qe);
    if (!lin) return false;
    /* Keep the linear part alive: converting its coefficients may run Python code. */
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
    if (!lin_append(buf.lin, keep.get(), mult)) return false;
    PyObject *c, *a, *b;
    Py_ssize_t n;
    if (!own_quad_terms(qe, &c, &a, &b, &n)) return false;
    Py_ssize_t start = buf.size();
    if (!extend(buf.coefs.get(), c) || !extend(buf.vars1.get(), a) || !extend(buf.vars2.get(), b)) return false;
    if (mult != 1.0) return scale_range(buf.coefs.get(), start, mult);
    return true;
}

bool quad_append_operand(QuadBuf &buf, const Operand &op, double mult) {
    if (op.kind == Kind::Quad) return quad_append(buf, op.obj, mult);
    return lin_append_operand(buf.lin, op, mult);
}

}  // namespace tvcore
