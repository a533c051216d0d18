/*
 * Arithmetic and comparisons of Var, LinExpr and QuadExpr.
 *
 * The three types share one slot function per operator; CPython calls it with the
 * operands in their written order whichever side owns the slot, so each function
 * classifies both operands and decides from the pair.  Only whitelisted operands are
 * handled (numbers, Var, LinExpr, QuadExpr; NLExpr in comparisons): everything else,
 * the matrix classes and ndarrays in particular, gets NotImplemented, so that their
 * reflected operators (or numpy's object loops) run.
 *
 * Results are always new objects built in private lists; operands never change.
 *
 *   number*Var, Var±Var/number, -Var, Var/number        -> LinExpr
 *   number*LinExpr, LinExpr±LinExpr/Var/number          -> LinExpr
 *   Var*Var, Var*LinExpr, LinExpr*LinExpr                -> QuadExpr (always)
 *   QuadExpr±anything above, QuadExpr*number, /number    -> QuadExpr (always)
 */
#include "core.h"

#include <vector>

namespace tvcore {

namespace {

inline bool is_expr(Kind k) { return k == Kind::Var || k == Kind::Lin || k == Kind::Quad; }
inline bool is_arith(Kind k) { return k == Kind::Number || is_expr(k); }

/* mult * operand as a new expression of the operand's own degree. */
PyObject *scaled(const Operand &op, double mult) {
    if (op.kind == Kind::Quad) {
        QuadBuf buf;
        if (!buf.init() || !quad_append(buf, op.obj, mult)) return nullptr;
        return quadexpr_from_buf(buf);
    }
    LinBuf buf;
    if (!buf.init() || !lin_append_operand(buf, op, mult)) return nullptr;
    return linexpr_from_buf(buf);
}

PyObject *sum(PyObject *a, PyObject *b, double sign) {
    Operand x, y;
    if (!classify(a, &x) || !classify(b, &y)) return nullptr;
    if (!is_arith(x.kind) || !is_arith(y.kind) || (!is_expr(x.kind) && !is_expr(y.kind))) Py_RETURN_NOTIMPLEMENTED;
    if (x.kind == Kind::Quad || y.kind == Kind::Quad) {
        QuadBuf buf;
        if (!buf.init() || !quad_append_operand(buf, x, 1.0) || !quad_append_operand(buf, y, sign)) return nullptr;
        return quadexpr_from_buf(buf);
    }
    LinBuf buf;
    if (!buf.init() || !lin_append_operand(buf, x, 1.0) || !lin_append_operand(buf, y, sign)) return nullptr;
    return linexpr_from_buf(buf);
}

/* Coefficients of a private buffer as doubles (variables stay borrowed from it). */
bool doubles_of(LinBuf &buf, std::vector<double> &out) {
    Py_ssize_t n = buf.size();
    out.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!coef_value(PyList_GET_ITEM(buf.coefs.get(), i), &out[i])) return false;
    return true;
}

/* (linear or variable) times (linear or variable): always a QuadExpr. */
PyObject *product(const Operand &x, const Operand &y) {
    LinBuf bx, by;
    if (!bx.init() || !by.init() || !lin_append_operand(bx, x, 1.0) || !lin_append_operand(by, y, 1.0)) return nullptr;
    std::vector<double> ax, ay;
    if (!doubles_of(bx, ax) || !doubles_of(by, ay)) return nullptr;
    Py_ssize_t n = bx.size(), m = by.size();
    if (n > 0 && m > PY_SSIZE_T_MAX / n) return PyErr_NoMemory();
    QuadBuf res;
    if (!res.init()) return nullptr;
    const double cx = bx.constant, cy = by.constant;
    res.lin.constant = cx * cy;
    if (cy != 0.0)
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!buf_append_var(res.lin, PyList_GET_ITEM(bx.vars.get(), i), ax[i] * cy)) return nullptr;
    if (cx != 0.0)
        for (Py_ssize_t j = 0; j < m; ++j)
            if (!buf_append_var(res.lin, PyList_GET_ITEM(by.vars.get(), j), cx * ay[j])) return nullptr;
    res.coefs = Ref::steal(PyList_New(n * m));
    res.vars1 = Ref::steal(PyList_New(n * m));
    res.vars2 = Ref::steal(PyList_New(n * m));
    if (!res.coefs || !res.vars1 || !res.vars2) return nullptr;
    Py_ssize_t k = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *vi = PyList_GET_ITEM(bx.vars.get(), i);
        for (Py_ssize_t j = 0; j < m; ++j, ++k) {
            PyObject *vj = PyList_GET_ITEM(by.vars.get(), j);
            PyObject *f = PyFloat_FromDouble(ax[i] * ay[j]);
            if (!f) return nullptr;
            PyList_SET_ITEM(res.coefs.get(), k, f);
            Py_INCREF(vi);
            PyList_SET_ITEM(res.vars1.get(), k, vi);
            Py_INCREF(vj);
            PyList_SET_ITEM(res.vars2.get(), k, vj);
        }
    }
    return quadexpr_from_buf(res);
}

/* ---- the senses of a comparison, read from tevanopy._tvx once ----------------- */

PyObject *g_senses[3]; /* LESS_EQUAL, GREATER_EQUAL, EQUAL */

bool load_senses() {
    if (g_senses[0]) return true;
    Ref mod = Ref::steal(PyImport_ImportModule("tevanopy._tvx"));
    if (!mod) return false;
    Ref tvx = Ref::steal(PyObject_GetAttrString(mod.get(), "TVX"));
    if (!tvx) return false;
    const char *names[3] = {"LESS_EQUAL", "GREATER_EQUAL", "EQUAL"};
    PyObject *values[3];
    for (int i = 0; i < 3; ++i) {
        values[i] = PyObject_GetAttrString(tvx.get(), names[i]);
        if (!values[i]) {
            for (int j = 0; j < i; ++j) Py_DECREF(values[j]);
            return false;
        }
    }
    for (int i = 0; i < 3; ++i) g_senses[i] = values[i];
    return true;
}

}  // namespace

PyObject *expr_add(PyObject *a, PyObject *b) { return sum(a, b, 1.0); }

PyObject *expr_sub(PyObject *a, PyObject *b) { return sum(a, b, -1.0); }

PyObject *expr_mul(PyObject *a, PyObject *b) {
    Operand x, y;
    if (!classify(a, &x) || !classify(b, &y)) return nullptr;
    if (!is_arith(x.kind) || !is_arith(y.kind)) Py_RETURN_NOTIMPLEMENTED;
    if (x.kind == Kind::Number && is_expr(y.kind)) return scaled(y, x.number);
    if (y.kind == Kind::Number && is_expr(x.kind)) return scaled(x, y.number);
    if (x.kind == Kind::Quad || y.kind == Kind::Quad || x.kind == Kind::Number) Py_RETURN_NOTIMPLEMENTED;
    return product(x, y);
}

PyObject *expr_truediv(PyObject *a, PyObject *b) {
    Operand x, y;
    if (!classify(a, &x) || !classify(b, &y)) return nullptr;
    if (!is_expr(x.kind) || y.kind != Kind::Number) Py_RETURN_NOTIMPLEMENTED;
    if (y.number == 0.0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        return nullptr;
    }
    return scaled(x, 1.0 / y.number);
}

PyObject *expr_neg(PyObject *a) {
    Operand x;
    if (!classify(a, &x)) return nullptr;
    return scaled(x, -1.0);
}

PyObject *expr_richcompare(PyObject *self, PyObject *other, int op) {
    int sense;
    switch (op) {
        case Py_LE: sense = 0; break;
        case Py_GE: sense = 1; break;
        case Py_EQ: sense = 2; break;
        default: Py_RETURN_NOTIMPLEMENTED;
    }
    Operand y;
    if (!classify(other, &y)) return nullptr;
    if (y.kind == Kind::Other) Py_RETURN_NOTIMPLEMENTED;
    if (!g_relation_cls) {
        PyErr_SetString(PyExc_RuntimeError, "tevanopy._core is not initialised");
        return nullptr;
    }
    if (!load_senses()) return nullptr;
    return PyObject_CallFunctionObjArgs(g_relation_cls, self, g_senses[sense], other, nullptr);
}

}  // namespace tvcore
