/*
 * Constraint rows out of scalar expressions, for the model stand-in.
 *
 * A matrix constraint in the full form is an array of LinExpr objects, one row each.
 * The model hands the library CSR arrays; reading the terms here, through the shared
 * layout, costs one pass over the expressions instead of a few Python calls per term.
 * A row is read as a copy of its expression would be read: all coefficients, then all
 * variables, so that an expression with several faults is refused for the same one.
 *
 * While every coefficient is a float nothing read runs Python code, and the array is
 * read in place.  Otherwise the expressions are taken out of the array first (each with
 * a reference of its own), because converting a coefficient may run Python code: a
 * row's lists are copied before any conversion, and a quadratic term's list,
 * coefficient and variables are held while it happens and the lists' lengths read
 * again after it, so code that changes an expression meanwhile cannot make the walk
 * read freed memory.
 */
#include "core.h"

#include <cstring>
#include <vector>

#include "tevano_c.h"

namespace tvcore {

namespace {

inline ElementObject *E(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }

struct Rows {
    std::vector<long long> beg{0};
    std::vector<int32_t> cols;
    std::vector<double> vals;
    std::vector<double> consts;
    Ref pending; /* the variables awaiting the next update, in the order of their -1 columns */
};

bool not_in_model() {
    Ref text = Ref::steal(PyUnicode_FromString("Variable not in model"));
    if (text) raise_tevano_error(TVX_ERROR_NOT_IN_MODEL, text.get());
    return false;
}

/* The column of a term's variable: its index, or -1 with the variable appended to the
 * pending list; "Variable not in model" for a removed one or one of another model. */
bool column_of(PyObject *v, PyObject *cmodel, PyObject *pending, int32_t *col) {
    if (!is_var(v) || E(v)->cmodel != cmodel) return not_in_model();
    *col = E(v)->index;
    if (*col <= -2) return not_in_model();
    return *col != -1 || PyList_Append(pending, v) == 0;
}

/* A coefficient's value; converting one that is not a float may run Python code, so
 * the caller holds what it reads around the call. */
bool coefficient(PyObject *c, double *out) {
    if (PyFloat_CheckExact(c)) {
        *out = PyFloat_AS_DOUBLE(c);
        return true;
    }
    Ref hold = Ref::borrow(c);
    return coef_value(c, out);
}

/* Appends the coefficients of one list pair (a LinExpr's own, or its deferred part's).
 * With `plain` given, a coefficient that is not a float stops the walk instead (false,
 * no exception, *plain false): nothing read then runs Python code.  Without it the lists
 * are private copies, so converting a coefficient cannot change them. */
bool add_coefficients(Rows &rows, PyObject *coefs, bool *plain) {
    if (coefs == Py_None) return true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(coefs); ++i) {
        PyObject *c = PyList_GET_ITEM(coefs, i);
        double d;
        if (PyFloat_CheckExact(c)) {
            d = PyFloat_AS_DOUBLE(c);
        } else if (plain) {
            *plain = false;
            return false;
        } else if (!coefficient(c, &d)) {
            return false;
        }
        rows.vals.push_back(d);
    }
    return true;
}

bool add_columns(Rows &rows, PyObject *vars, PyObject *cmodel) {
    if (vars == Py_None) return true;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(vars); ++i) {
        int32_t col;
        if (!column_of(PyList_GET_ITEM(vars, i), cmodel, rows.pending.get(), &col)) return false;
        rows.cols.push_back(col);
    }
    return true;
}

/* A private copy of a list field (None stays None). */
Ref list_copy(PyObject *list) {
    return list == Py_None ? Ref::borrow(Py_None) : Ref::steal(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
}

/* One row: the constant, then every coefficient (own terms, then the deferred part's),
 * then every variable, the order in which a copy of the expression is read term list
 * by term list. */
bool add_row(Rows &rows, PyObject *item, PyObject *cmodel, bool *plain = nullptr) {
    if (!is_linexpr(item)) {
        PyErr_Format(PyExc_TypeError, "expected LinExpr, got %.200s", Py_TYPE(item)->tp_name);
        return false;
    }
    TVLinExprObject *le = reinterpret_cast<TVLinExprObject *>(item);
    PyObject *c1, *v1, *c2 = Py_None, *v2 = Py_None;
    Py_ssize_t n1, n2 = 0;
    TVLinExprObject *part;
    if (!own_lin_terms(le, &c1, &v1, &n1) || !deferred_part(le, &part)) return false;
    if (part && !own_lin_terms(part, &c2, &v2, &n2)) return false;
    rows.consts.push_back(le->constant + (part ? part->constant : 0.0));
    /* Converting a coefficient that is not a float may run Python code: the careful
     * reading takes copies of the lists first, as a copy of the expression would. */
    Ref lists[4];
    if (!plain) {
        /* Held first: making a copy may run a finaliser that replaces a field. */
        Ref held[4] = {Ref::borrow(c1), Ref::borrow(v1), Ref::borrow(c2), Ref::borrow(v2)};
        for (int k = 0; k < 4; ++k)
            if (!(lists[k] = list_copy(held[k].get()))) return false;
        c1 = lists[0].get(), v1 = lists[1].get(), c2 = lists[2].get(), v2 = lists[3].get();
        auto size = [](PyObject *l) { return l == Py_None ? 0 : PyList_GET_SIZE(l); };
        if (size(c1) != size(v1) || size(c2) != size(v2)) {
            PyErr_SetString(PyExc_RuntimeError, "expression changed while it was read");
            return false;
        }
    }
    if (!add_coefficients(rows, c1, plain) || !add_coefficients(rows, c2, plain) || !add_columns(rows, v1, cmodel) ||
        !add_columns(rows, v2, cmodel))
        return false;
    rows.beg.push_back(static_cast<long long>(rows.cols.size()));
    return true;
}

/* The quadratic terms of QuadExprs: coefficient, first and second variable. */
struct QuadRows {
    std::vector<long long> beg{0};
    std::vector<int32_t> rows, cols;
    std::vector<double> vals;
    Ref pending_rows, pending_cols;
};

bool add_quad_row(Rows &linear, QuadRows &quad, PyObject *item, PyObject *cmodel) {
    if (!is_quadexpr(item)) {
        PyErr_Format(PyExc_TypeError, "expected QuadExpr, got %.200s", Py_TYPE(item)->tp_name);
        return false;
    }
    TVQuadExprObject *qe = reinterpret_cast<TVQuadExprObject *>(item);
    TVLinExprObject *lin = quad_linear_part(qe);
    if (!lin) return false;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
    if (!add_row(linear, keep.get(), cmodel)) return false;
    PyObject *c, *a, *b;
    Py_ssize_t n;
    if (!own_quad_terms(qe, &c, &a, &b, &n)) return false;
    Ref held[3] = {Ref::borrow(c), Ref::borrow(a), Ref::borrow(b)};
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PyList_GET_SIZE(c) != n || PyList_GET_SIZE(a) != n || PyList_GET_SIZE(b) != n) {
            PyErr_SetString(PyExc_RuntimeError, "expression changed while it was read");
            return false;
        }
        Ref v1 = Ref::borrow(PyList_GET_ITEM(a, i)), v2 = Ref::borrow(PyList_GET_ITEM(b, i));
        double d;
        int32_t r, k;
        if (!coefficient(PyList_GET_ITEM(c, i), &d) || !column_of(v1.get(), cmodel, quad.pending_rows.get(), &r) ||
            !column_of(v2.get(), cmodel, quad.pending_cols.get(), &k))
            return false;
        quad.rows.push_back(r);
        quad.cols.push_back(k);
        quad.vals.push_back(d);
    }
    quad.beg.push_back(static_cast<long long>(quad.vals.size()));
    return true;
}

template <class T> PyObject *bytes_of(const std::vector<T> &v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(v.data()),
                                     static_cast<Py_ssize_t>(v.size() * sizeof(T)));
}

/* The rows of linear expressions as the result tuple gives them. */
PyObject *linear_tuple(const Rows &rows) {
    return Py_BuildValue("(NNNNO)", bytes_of(rows.beg), bytes_of(rows.cols), bytes_of(rows.vals), bytes_of(rows.consts),
                         rows.pending.get());
}

/* The frame of both functions: (exprs, cmodel), the items taken out of exprs (each
 * held) before `read` runs on them, and memory errors reported as MemoryError. */
template <class F> PyObject *read_items(const char *signature, PyObject *const *args, Py_ssize_t nargs, F read) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s takes 2 arguments", signature);
        return nullptr;
    }
    try {
        tv::Refs items;
        if (!walk_objects(args[0], [&](PyObject *o) {
                items.push_back(Ref::borrow(o));
                return true;
            }))
            return nullptr;
        return read(items, args[1]);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

/* Rows read straight from the array, nothing held: only while every coefficient is a
 * float, when nothing read can run Python code.  Otherwise an empty Ref, with an
 * exception set (an error of the rows) or without (the careful reading must run). */
Ref plain_rows(PyObject *exprs, PyObject *cmodel) {
    Rows rows;
    rows.pending = Ref::steal(PyList_New(0));
    if (!rows.pending) return Ref();
    bool plain = true, ok = true;
    if (!walk_objects(exprs, [&](PyObject *o) { return ok = add_row(rows, o, cmodel, &plain); })) return Ref();
    if (!ok) return Ref();
    return Ref::steal(linear_tuple(rows));
}

PyObject *core_linexpr_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs == 2) {
        try {
            Ref rows = plain_rows(args[0], args[1]);
            if (rows || PyErr_Occurred()) return rows.release();
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
    }
    return read_items("_linexpr_rows(exprs, cmodel)", args, nargs,
                      [](const tv::Refs &items, PyObject *cmodel) -> PyObject * {
                          Rows rows;
                          rows.pending = Ref::steal(PyList_New(0));
                          if (!rows.pending) return nullptr;
                          rows.beg.reserve(items.size() + 1);
                          rows.consts.reserve(items.size());
                          for (const Ref &item : items)
                              if (!add_row(rows, item.get(), cmodel)) return nullptr;
                          return linear_tuple(rows);
                      });
}

/* _quadexpr_rows(exprs, cmodel) -> (linear rows as _linexpr_rows gives them,
 * (qbeg, qrows, qcols, qvals, pending rows, pending cols)) */
PyObject *core_quadexpr_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return read_items(
        "_quadexpr_rows(exprs, cmodel)", args, nargs, [](const tv::Refs &items, PyObject *cmodel) -> PyObject * {
            Rows linear;
            QuadRows quad;
            linear.pending = Ref::steal(PyList_New(0));
            quad.pending_rows = Ref::steal(PyList_New(0));
            quad.pending_cols = Ref::steal(PyList_New(0));
            if (!linear.pending || !quad.pending_rows || !quad.pending_cols) return nullptr;
            for (const Ref &item : items)
                if (!add_quad_row(linear, quad, item.get(), cmodel)) return nullptr;
            Ref lin = Ref::steal(linear_tuple(linear));
            if (!lin) return nullptr;
            return Py_BuildValue("(O(NNNNOO))", lin.get(), bytes_of(quad.beg), bytes_of(quad.rows), bytes_of(quad.cols),
                                 bytes_of(quad.vals), quad.pending_rows.get(), quad.pending_cols.get());
        });
}

}  // namespace

PyMethodDef expr_row_functions[] = {
    {"_linexpr_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_linexpr_rows)), METH_FASTCALL,
     "_linexpr_rows(exprs, cmodel)\n--\n\n"
     "Model stand-in only: the rows of the LinExpr items of an object array (any shape and\n"
     "strides, in C order) or sequence, as a tuple of native bytes (beg int64, one more than\n"
     "the rows; cols int32; vals float64; consts float64) and the list of the variables\n"
     "awaiting the next update, one per column -1, in order.  Every variable must belong to\n"
     "cmodel and not be removed (TevanoError \"Variable not in model\")."},
    {"_quadexpr_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_quadexpr_rows)), METH_FASTCALL,
     "_quadexpr_rows(exprs, cmodel)\n--\n\n"
     "Model stand-in only: the rows of the QuadExpr items of an object array or sequence:\n"
     "their linear parts as _linexpr_rows gives them, and their quadratic terms as\n"
     "(beg int64, first columns int32, second columns int32, vals float64, pending first\n"
     "variables, pending second variables)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace tvcore
