/*
 * QuadExpr: linexpr + sum(coef_list[i] * var1_list[i] * var2_list[i]).  Layout as
 * declared in exprlayout.h; `reserved` is always None and never read.  The linear part
 * is a LinExpr object of its own, handed out live by getLinExpr(), so operations that
 * change the linear part change that object rather than replacing it.
 */
#include "core.h"

#include <unordered_map>
#include <utility>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tvcore {

namespace {

inline TVQuadExprObject *Q(PyObject *o) { return reinterpret_cast<TVQuadExprObject *>(o); }

// The new value is stored before the old one is released, so any code run by that release never
// finds the field pointing at a freed object. The function takes over the caller's reference to
// value.
void replace_field(PyObject **field, PyObject *value) {
    PyObject *old = *field;
    *field = value;
    Py_XDECREF(old);
}

void settle(PyObject *qe) { TVQuadExpr_Settle(qe, &LinExprType); }

/* Own quadratic lists, with None replaced by new empty lists (borrowed results). */
bool own_quad_lists(TVQuadExprObject *qe, PyObject **c, PyObject **a, PyObject **b, Py_ssize_t *n) {
    PyObject **const fields[3] = {&qe->coef_list, &qe->var1_list, &qe->var2_list};
    if (!ensure_lists(fields, 3)) return false;
    // The three outputs are borrowed from the fields, so they stay valid only until something
    // replaces those fields.
    return own_quad_terms(qe, c, a, b, n);
}

/* Private copies of the own quadratic lists. */
bool quad_terms_copy(TVQuadExprObject *qe, Ref &c, Ref &a, Ref &b) {
    PyObject *c0, *a0, *b0;
    Py_ssize_t n;
    if (!own_quad_terms(qe, &c0, &a0, &b0, &n)) return false;
    // Each copy is made from the count n that own_quad_terms reported, so the three lists are
    // built to the same term count. The copies are then changed or read without touching the
    // expression's own lists.
    c = Ref::steal(list_head(c0, n));
    a = Ref::steal(list_head(a0, n));
    b = Ref::steal(list_head(b0, n));
    // If one copy fails, false is returned and the Refs already filled release their lists on
    // destruction.
    return c && a && b;
}

// Builds an empty expression: a fresh linear part and three empty term lists.
PyObject *quadexpr_alloc() {
    PyObject *o = QuadExprType.tp_alloc(&QuadExprType, 0);
    if (!o) return nullptr;
    TVQuadExprObject *qe = Q(o);
    // Every field is first set to None, so if an allocation below fails, Py_DECREF(o) runs dealloc
    // on five valid references. Here fields[0] is linexpr, which is set separately.
    PyObject **fields[5] = {&qe->linexpr, &qe->coef_list, &qe->var1_list, &qe->var2_list, &qe->reserved};
    for (PyObject **f : fields) {
        Py_INCREF(Py_None);
        *f = Py_None;
    }
    PyObject *lin = linexpr_new_empty();
    if (!lin) {
        Py_DECREF(o);
        return nullptr;
    }
    replace_field(&qe->linexpr, lin);
    // Indices 1 to 3 are coef_list, var1_list and var2_list, so reserved keeps its None.
    for (int i = 1; i < 4; ++i) {
        PyObject *l = PyList_New(0);
        if (!l) {
            Py_DECREF(o);
            return nullptr;
        }
        replace_field(fields[i], l);
    }
    settle(o);
    return o;
}

// The requested type is ignored: both paths build through QuadExprType, so calling a subclass
// still yields a plain QuadExpr.
PyObject *quadexpr_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "QuadExpr() takes no keyword arguments");
        return nullptr;
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // With no argument the result is an empty expression.
    if (nargs == 0) return quadexpr_alloc();
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "QuadExpr() takes at most 1 argument (%zd given)", nargs);
        return nullptr;
    }
    Operand op;
    if (!classify(PyTuple_GET_ITEM(args, 0), &op)) return nullptr;
    if (op.kind == Kind::Other || op.kind == Kind::NL) {
        PyErr_Format(PyExc_TypeError, "QuadExpr() argument must be a number, Var, LinExpr or QuadExpr, not %.200s",
                     Py_TYPE(op.obj)->tp_name);
        return nullptr;
    }
    QuadBuf buf;
    // The argument is read into a buffer with multiplier 1.0, and a new object is built from that
    // buffer by quadexpr_from_buf.
    if (!buf.init() || !quad_append_operand(buf, op, 1.0)) return nullptr;
    return quadexpr_from_buf(buf);
}

void quadexpr_dealloc(PyObject *self) {
    // The object is untracked before its fields are cleared, so the collector never visits it half
    // torn down. The trashcan macros bound the C stack depth when long chains of expressions are
    // freed.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, quadexpr_dealloc) Py_CLEAR(Q(self)->linexpr);
    Py_CLEAR(Q(self)->coef_list);
    Py_CLEAR(Q(self)->var1_list);
    Py_CLEAR(Q(self)->var2_list);
    Py_CLEAR(Q(self)->reserved);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

int quadexpr_traverse(PyObject *self, visitproc visit, void *arg) {
    // All five fields are visited, reserved included, since each may hold a reference.
    Py_VISIT(Q(self)->linexpr);
    Py_VISIT(Q(self)->coef_list);
    Py_VISIT(Q(self)->var1_list);
    Py_VISIT(Q(self)->var2_list);
    Py_VISIT(Q(self)->reserved);
    return 0;
}

// Each field is set back to None rather than NULL, so dealloc, traverse and the methods still find
// valid references after a collector clear.
int quadexpr_clear_refs(PyObject *self) {
    TVQuadExprObject *qe = Q(self);
    PyObject **fields[5] = {&qe->linexpr, &qe->coef_list, &qe->var1_list, &qe->var2_list, &qe->reserved};
    for (PyObject **f : fields) {
        Py_INCREF(Py_None);
        replace_field(f, Py_None);
    }
    return 0;
}

PyObject *quadexpr_str(PyObject *self) { return quadexpr_text(self); }

PyObject *quadexpr_repr(PyObject *self) {
    Ref text = Ref::steal(quadexpr_text(self));
    if (!text) return nullptr;
    // %U takes a str object, so the text from quadexpr_text is wrapped as it stands.
    return PyUnicode_FromFormat("<tevanopy.QuadExpr: %U>", text.get());
}

// The linear part's value is computed first. Then k*x*y is added for each quadratic term, using
// the solution values of both variables. For example, a linear value 3 and one term 2*x*y with
// x=1.5 and y=4 give 3+12=15.
bool quad_value(PyObject *self, double *out) {
    TVLinExprObject *lin = quad_linear_part(Q(self));
    if (!lin) return false;
    // The borrowed Ref keeps the linear part alive while linexpr_value runs, even if that replaces
    // the linexpr field.
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
    double total;
    if (!linexpr_value(keep.get(), &total)) return false;
    Ref c, a, b;
    if (!quad_terms_copy(Q(self), c, a, b)) return false;
    // model and ptr start null and are passed to every var_solution_value call, so whatever one
    // call stores there is seen by the next.
    PyObject *model = nullptr;
    void *ptr = nullptr;
    // The loop runs over private copies, so its indices stay in range even if the fields change
    // during the calls.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c.get()); ++i) {
        double k, x, y;
        if (!coef_value(PyList_GET_ITEM(c.get(), i), &k) ||
            !var_solution_value(PyList_GET_ITEM(a.get(), i), &model, &ptr, &x) ||
            !var_solution_value(PyList_GET_ITEM(b.get(), i), &model, &ptr, &y))
            return false;
        total += k * x * y;
    }
    *out = total;
    return true;
}

// Hashes a pointer pair for the merge map in quad_normalize. The keys there are ordered before
// lookup, so this hash does not need to be symmetric.
struct PairHash {
    size_t operator()(const std::pair<PyObject *, PyObject *> &p) const {
        size_t h1 = std::hash<PyObject *>()(p.first), h2 = std::hash<PyObject *>()(p.second);
        return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
    }
};

// Normalises the linear part, then merges quadratic terms by unordered variable pair. For example,
// 2*x*y, 3*y*x and 1*x*x become 5.0*x*y and 1.0*x*x. Merged terms keep the first orientation, and
// every coefficient is rewritten as a float.
bool quad_normalize(PyObject *self) {
    TVLinExprObject *lin = quad_linear_part(Q(self));
    if (!lin) return false;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
    if (!linexpr_normalize(lin)) return false;
    Ref c, a, b;
    if (!quad_terms_copy(Q(self), c, a, b)) return false;
    std::vector<double> coefs;
    // These borrowed pointers stay valid because the copies a and b hold their items until the new
    // lists take their own references.
    std::vector<std::pair<PyObject *, PyObject *>> pairs; /* borrowed from a and b */
    std::unordered_map<std::pair<PyObject *, PyObject *>, size_t, PairHash> position;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c.get()); ++i) {
        PyObject *x = PyList_GET_ITEM(a.get(), i), *y = PyList_GET_ITEM(b.get(), i);
        // Non-Var entries stop the merge before any quadratic field changes, but the linear part
        // has already been normalised by then.
        if (!is_var(x) || !is_var(y)) {
            PyErr_Format(PyExc_TypeError, "QuadExpr variable lists must hold Var objects, not %.200s",
                         Py_TYPE(is_var(x) ? y : x)->tp_name);
            return false;
        }
        double d;
        if (!coef_value(PyList_GET_ITEM(c.get(), i), &d)) return false;
        /* x*y and y*x are one term; it keeps the orientation it first had. */
        auto key = x < y ? std::make_pair(x, y) : std::make_pair(y, x);
        auto it = position.find(key);
        if (it == position.end()) {
            position.emplace(key, coefs.size());
            coefs.push_back(d);
            pairs.emplace_back(x, y);
        } else {
            coefs[it->second] += d;
        }
    }
    Py_ssize_t m = static_cast<Py_ssize_t>(coefs.size());
    // The new lists are sized to the merged count m, and every slot is filled below.
    // PyList_SET_ITEM steals a reference, hence the increments on the borrowed variables.
    Ref nc = Ref::steal(PyList_New(m)), na = Ref::steal(PyList_New(m)), nb = Ref::steal(PyList_New(m));
    if (!nc || !na || !nb) return false;
    for (Py_ssize_t k = 0; k < m; ++k) {
        PyObject *f = PyFloat_FromDouble(coefs[k]);
        if (!f) return false;
        PyList_SET_ITEM(nc.get(), k, f);
        Py_INCREF(pairs[k].first);
        PyList_SET_ITEM(na.get(), k, pairs[k].first);
        Py_INCREF(pairs[k].second);
        PyList_SET_ITEM(nb.get(), k, pairs[k].second);
    }
    // The fields are replaced only after all three lists are complete, so a failure above leaves
    // the quadratic terms as they were.
    TVQuadExprObject *qe = Q(self);
    replace_field(&qe->coef_list, nc.release());
    replace_field(&qe->var1_list, na.release());
    replace_field(&qe->var2_list, nb.release());
    settle(self);
    return true;
}

// which picks the list: 0 for coefficients, 1 for first variables, 2 for second variables. The
// result is borrowed, so callers take their own reference.
bool quad_term(PyObject *self, PyObject *arg, int which, PyObject **out) {
    if (!PyIndex_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "term index must be an int, not %.200s", Py_TYPE(arg)->tp_name);
        return false;
    }
    // An index too large for Py_ssize_t raises IndexError instead of OverflowError.
    Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return false;
    PyObject *c, *a, *b;
    Py_ssize_t n;
    if (!own_quad_terms(Q(self), &c, &a, &b, &n)) return false;
    // Negative indices are rejected rather than counted from the end: getCoeff(-1) raises
    // IndexError.
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "term index out of range");
        return false;
    }
    // The item comes from the list own_quad_terms returned, so i is checked against its reported
    // count n.
    PyObject *list = which == 0 ? c : which == 1 ? a : b;
    *out = PyList_GET_ITEM(list, i);
    return true;
}

/* ---- methods -------------------------------------------------------------------- */

PyObject *quadexpr_add_method(PyObject *self, PyObject *other) {
    // Unlike +=, add() returns None rather than the expression itself.
    Operand op;
    if (!classify(other, &op)) return nullptr;
    if (op.kind == Kind::Other || op.kind == Kind::NL) {
        PyErr_Format(PyExc_TypeError, "QuadExpr.add() takes a number, Var, LinExpr or QuadExpr, not %.200s",
                     Py_TYPE(other)->tp_name);
        return nullptr;
    }
    if (!quad_inplace_add(Q(self), op, 1.0)) return nullptr;
    Py_RETURN_NONE;
}

// Multiplies every quadratic coefficient and the linear part by a number. For example,
// coefficients [2, 3] with f=0.5 become [1.0, 1.5].
PyObject *quadexpr_mul_method(PyObject *self, PyObject *arg) {
    Operand op;
    if (!classify(arg, &op)) return nullptr;
    if (op.kind != Kind::Number) {
        PyErr_Format(PyExc_TypeError, "QuadExpr._mul() takes a number, not %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    /* Scale private copies of the quadratic terms first, so that a failure leaves the
     * expression as it was. */
    Ref c, a, b;
    if (!quad_terms_copy(Q(self), c, a, b)) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(c.get()); ++i) {
        double d;
        if (!coef_value(PyList_GET_ITEM(c.get(), i), &d)) return nullptr;
        PyObject *f = PyFloat_FromDouble(d * op.number);
        if (!f || PyList_SetItem(c.get(), i, f) < 0) return nullptr;
    }
    TVLinExprObject *lin = quad_linear_part(Q(self));
    if (!lin) return nullptr;
    {
        // The block scope drops the Ref on the linear part before the fields are replaced. If
        // linexpr_scale fails, the quadratic fields are still untouched.
        Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
        if (!linexpr_scale(lin, op.number)) return nullptr;
    }
    TVQuadExprObject *qe = Q(self);
    replace_field(&qe->coef_list, c.release());
    replace_field(&qe->var1_list, a.release());
    replace_field(&qe->var2_list, b.release());
    settle(self);
    Py_RETURN_NONE;
}

/* A list field (None or an exact list) and its length, or false. */
bool plain_list(PyObject *field, Py_ssize_t *n) {
    if (field == Py_None) {
        *n = 0;
        return true;
    }
    if (!PyList_CheckExact(field)) return false;
    *n = PyList_GET_SIZE(field);
    return true;
}

/* copy() of the common case: plain list fields of matching lengths and a linear part
 * of the core's own type without a deferred part.  The result is the general path's
 * (new lists holding the same items, coefficients as stored), but each list is made
 * at its exact size in one step and the two objects start untracked, so that copies
 * by the million stay lean.  Sets *done to false, with nothing changed and no error
 * set, when the case does not apply. */
PyObject *quadexpr_copy_plain(TVQuadExprObject *qe, bool *done) {
    *done = false;
    // A linear part of any other type sends the copy to the general path.
    if (!is_linexpr(qe->linexpr)) return nullptr;
    TVLinExprObject *lin = reinterpret_cast<TVLinExprObject *>(qe->linexpr);
    PyObject *const src[5] = {lin->coef_list, lin->var_list, qe->coef_list, qe->var1_list, qe->var2_list};
    Py_ssize_t len[5];
    for (int i = 0; i < 5; ++i)
        if (!plain_list(src[i], &len[i])) return nullptr;
    // A cont_ref other than None, or list pairs of unequal length, also leave the case to the
    // general path.
    if (lin->cont_ref != Py_None || len[0] != len[1] || len[2] != len[3] || len[2] != len[4]) return nullptr;
    *done = true;
    /* As the general path sums it into a zero start (a -0.0 constant copies as 0.0). */
    double constant = 0.0 + lin->constant;
    /* An allocation may run the collector, and with it a finaliser that rewrites the
     * fields: the sources stay alive here, and each copy is checked to be whole. */
    Ref keep[5];
    for (int i = 0; i < 5; ++i) keep[i] = Ref::borrow(src[i]);
    /* The two objects first, untracked, with None in their fields until each list is
     * made; the lists follow in the order in which deallocation visits them. */
    TVQuadExprObject *nq = PyObject_GC_New(TVQuadExprObject, &QuadExprType);
    if (!nq) return nullptr;
    // As in quadexpr_alloc, None fields let a failure below free the half-built object through its
    // normal dealloc.
    PyObject **const qfields[5] = {&nq->linexpr, &nq->coef_list, &nq->var1_list, &nq->var2_list, &nq->reserved};
    for (PyObject **f : qfields) {
        Py_INCREF(Py_None);
        *f = Py_None;
    }
    // From here on result owns nq, so every early return frees it.
    Ref result = Ref::steal(reinterpret_cast<PyObject *>(nq));
    TVLinExprObject *nl = PyObject_GC_New(TVLinExprObject, &LinExprType);
    if (!nl) return nullptr;
    nl->constant = constant;
    PyObject **const lfields[3] = {&nl->coef_list, &nl->var_list, &nl->cont_ref};
    for (PyObject **f : lfields) {
        Py_INCREF(Py_None);
        *f = Py_None;
    }
    // The linear object is attached before its lists exist, so a later failure frees it together
    // with nq.
    replace_field(&nq->linexpr, reinterpret_cast<PyObject *>(nl));
    // dst[i] receives the copy of src[i]; for example, the quadratic coefficient list src[2] goes
    // to nq->coef_list.
    PyObject **const dst[5] = {&nl->coef_list, &nl->var_list, &nq->coef_list, &nq->var1_list, &nq->var2_list};
    bool uncollected = true;
    for (int i = 0; i < 5; ++i) {
        PyObject *copy = list_head(src[i], len[i]);
        if (!copy) return nullptr;
        replace_field(dst[i], copy);
        if (PyList_GET_SIZE(copy) != len[i]) {
            PyErr_SetString(PyExc_RuntimeError, "expression changed during the operation");
            return nullptr;
        }
        // A start of 0 checks every item of the copy. quad_inplace_add passes the old lengths to
        // check only appended items.
        uncollected = uncollected && TVExpr_ItemsUncollected(copy, 0);
    }
    /* New lists that only their fields reference, under two untracked objects: whether
     * the collector may skip them all depends on the items alone. */
    if (uncollected)
        for (PyObject **f : dst) PyObject_GC_UnTrack(*f);
    else
        TVQuadExpr_Track(result.get(), &LinExprType);
    return result.release();
}

// When the fast case does not apply, plain is null with no error set, and the general path builds
// the copy through a buffer. A null returned with done set carries the fast path's error.
PyObject *quadexpr_copy(PyObject *self, PyObject *) {
    bool done;
    PyObject *plain = quadexpr_copy_plain(Q(self), &done);
    if (done) return plain;
    QuadBuf buf;
    if (!buf.init() || !quad_append(buf, self, 1.0)) return nullptr;
    return quadexpr_from_buf(buf);
}

PyObject *quadexpr_clear(PyObject *self, PyObject *) {
    TVQuadExprObject *qe = Q(self);
    // All five lists are made before anything changes, so a failed allocation leaves the
    // expression as it was.
    Ref c = Ref::steal(PyList_New(0)), a = Ref::steal(PyList_New(0)), b = Ref::steal(PyList_New(0));
    Ref lc = Ref::steal(PyList_New(0)), lv = Ref::steal(PyList_New(0));
    if (!c || !a || !b || !lc || !lv) return nullptr;
    if (is_linexpr(qe->linexpr)) {
        /* The linear part is live (getLinExpr): empty that very object. */
        linexpr_clear_value(reinterpret_cast<TVLinExprObject *>(qe->linexpr), lc.release(), lv.release());
    } else {
        PyObject *lin = linexpr_new_empty();
        if (!lin) return nullptr;
        // A linear part that is not the core type is not emptied but replaced by a new empty one.
        replace_field(&qe->linexpr, lin);
    }
    replace_field(&qe->coef_list, c.release());
    replace_field(&qe->var1_list, a.release());
    replace_field(&qe->var2_list, b.release());
    settle(self);
    Py_RETURN_NONE;
}

PyObject *quadexpr_get_value(PyObject *self, PyObject *) {
    double v;
    if (!quad_value(self, &v)) return nullptr;
    return PyFloat_FromDouble(v);
}

PyObject *quadexpr_get_constant(PyObject *self, PyObject *) {
    TVLinExprObject *lin = quad_linear_part(Q(self));
    if (!lin) return nullptr;
    TVLinExprObject *part;
    if (!deferred_part(lin, &part)) return nullptr;
    // Adds the constant of the part deferred_part returns, if any. For example, 2.0 plus a part
    // constant of 1.5 gives 3.5.
    return PyFloat_FromDouble(lin->constant + (part ? part->constant : 0.0));
}

PyObject *quadexpr_flatten(PyObject *self, PyObject *) {
    TVLinExprObject *lin = quad_linear_part(Q(self));
    if (!lin) return nullptr;
    PyObject *c, *a, *b;
    Py_ssize_t n;
    // The quadratic fields are read before linexpr_flatten runs, so a failure there returns before
    // the linear part changes.
    if (!own_quad_terms(Q(self), &c, &a, &b, &n)) return nullptr;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
    if (!linexpr_flatten(lin)) return nullptr;
    // After flattening, None quadratic fields are swapped for empty lists.
    if (!own_quad_lists(Q(self), &c, &a, &b, &n)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *quadexpr_normalize(PyObject *self, PyObject *) {
    if (!quad_normalize(self)) return nullptr;
    Py_RETURN_NONE;
}

PyObject *quadexpr_size(PyObject *self, PyObject *) {
    PyObject *c, *a, *b;
    Py_ssize_t n;
    // The size is the count n from own_quad_terms, the same bound quad_term checks indices
    // against.
    if (!own_quad_terms(Q(self), &c, &a, &b, &n)) return nullptr;
    return PyLong_FromSsize_t(n);
}

PyObject *quadexpr_get_coeff(PyObject *self, PyObject *arg) {
    PyObject *c;
    if (!quad_term(self, arg, 0, &c)) return nullptr;
    // The Ref keeps the coefficient alive while coef_value runs, even if the list is changed
    // meanwhile.
    Ref keep = Ref::borrow(c);
    double d;
    if (!coef_value(keep.get(), &d)) return nullptr;
    return PyFloat_FromDouble(d);
}

PyObject *quadexpr_get_var1(PyObject *self, PyObject *arg) {
    PyObject *v;
    if (!quad_term(self, arg, 1, &v)) return nullptr;
    Py_INCREF(v);
    return v;
}

PyObject *quadexpr_get_var2(PyObject *self, PyObject *arg) {
    PyObject *v;
    if (!quad_term(self, arg, 2, &v)) return nullptr;
    Py_INCREF(v);
    return v;
}

PyObject *quadexpr_get_linexpr(PyObject *self, PyObject *) {
    TVLinExprObject *lin = quad_linear_part(Q(self));
    if (!lin) return nullptr;
    /* From here on the part can change without its holder knowing (lp += ...), so the
     * holder is tracked: an untracked holder would hide a cycle through its part. */
    TVQuadExpr_Track(self, &LinExprType);
    // The caller gets a new reference to the same object, so changes made through it show up in
    // this expression.
    Py_INCREF(lin);
    return reinterpret_cast<PyObject *>(lin);
}

PyObject *quadexpr_inplace(PyObject *self, PyObject *other, double sign) {
    Operand op;
    if (!classify(other, &op)) return nullptr;
    // NotImplemented lets Python fall back to the binary operators for these operand kinds.
    if (op.kind == Kind::Other || op.kind == Kind::NL) Py_RETURN_NOTIMPLEMENTED;
    if (!quad_inplace_add(Q(self), op, sign)) return nullptr;
    // Returning self keeps q += x bound to the same object. sign is -1.0 for -=, so the operand is
    // subtracted.
    Py_INCREF(self);
    return self;
}

PyObject *quadexpr_inplace_add(PyObject *self, PyObject *other) { return quadexpr_inplace(self, other, 1.0); }
PyObject *quadexpr_inplace_sub(PyObject *self, PyObject *other) { return quadexpr_inplace(self, other, -1.0); }

PyMethodDef quadexpr_methods[] = {
    {"add", quadexpr_add_method, METH_O,
     "add(expr)\n--\n\nAdds a number, Var, LinExpr or QuadExpr to this expression in place."},
    {"_mul", quadexpr_mul_method, METH_O,
     "_mul(f)\n--\n\nMultiplies the linear part and every quadratic coefficient by f in place."},
    {"copy", quadexpr_copy, METH_NOARGS, "copy()\n--\n\nIndependent copy, linear part included."},
    {"clear", quadexpr_clear, METH_NOARGS, "clear()\n--\n\nEmpties the expression in place, its linear part included."},
    {"getValue", quadexpr_get_value, METH_NOARGS,
     "getValue()\n--\n\nValue at the current solution (solver attribute X of each variable)."},
    {"getConstant", quadexpr_get_constant, METH_NOARGS,
     "getConstant()\n--\n\nThe constant of the linear part, a float."},
    {"_flatten", quadexpr_flatten, METH_NOARGS,
     "_flatten()\n--\n\nIn place, value unchanged: the linear part is flattened and the three\n"
     "quadratic lists hold all quadratic terms (None lists become empty lists)."},
    {"_normalize", quadexpr_normalize, METH_NOARGS,
     "_normalize()\n--\n\nIn place, value unchanged: normalises the linear part and merges the\n"
     "quadratic terms of each unordered variable pair (x*y and y*x) into one, keeping the\n"
     "first orientation; terms whose coefficients sum to zero are kept."},
    {"size", quadexpr_size, METH_NOARGS, "size()\n--\n\nNumber of quadratic terms."},
    {"getCoeff", quadexpr_get_coeff, METH_O, "getCoeff(i)\n--\n\nCoefficient of quadratic term i, a float."},
    {"getVar1", quadexpr_get_var1, METH_O, "getVar1(i)\n--\n\nFirst variable of quadratic term i."},
    {"getVar2", quadexpr_get_var2, METH_O, "getVar2(i)\n--\n\nSecond variable of quadratic term i."},
    {"getLinExpr", quadexpr_get_linexpr, METH_NOARGS, "getLinExpr()\n--\n\nThe linear part itself (live, not a copy)."},
    {nullptr, nullptr, 0, nullptr},
};

// The slots are filled in by ready_quadexpr_type.
PyNumberMethods quadexpr_as_number = {};

}  // namespace

// The remaining slots are set by ready_quadexpr_type before PyType_Ready.
PyTypeObject QuadExprType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Adds mult times the operand in place. Numbers, Vars and linear expressions go only into the
// linear part. A QuadExpr operand is buffered, then appended to all five lists at once.
bool quad_inplace_add(TVQuadExprObject *qe, const Operand &op, double mult) {
    if (op.kind != Kind::Quad) {
        TVLinExprObject *lin = quad_linear_part(qe);
        if (!lin) return false;
        Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
        if (!lin_inplace_add(lin, op, mult)) return false;
        /* Terms the collector tracks make the linear part tracked; its holder follows. */
        if (PyObject_GC_IsTracked(reinterpret_cast<PyObject *>(lin)))
            TVQuadExpr_Track(reinterpret_cast<PyObject *>(qe), &LinExprType);
        return true;
    }
    /* Read the operand completely first: q.add(q) doubles. */
    QuadBuf buf;
    if (!buf.init() || !quad_append(buf, op.obj, mult)) return false;
    TVLinExprObject *lin = quad_linear_part(qe);
    if (!lin) return false;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(lin));
    PyObject **const fields[5] = {&lin->coef_list, &lin->var_list, &qe->coef_list, &qe->var1_list, &qe->var2_list};
    // ensure_lists may allocate and so run the collector and its finalisers. That is why the part
    // and all lists are fetched again below.
    if (!ensure_lists(fields, 5)) return false;
    /* From here on nothing allocates objects: the validated lists stay valid. */
    PyObject *lc, *lv, *c, *a, *b;
    Py_ssize_t ln, n;
    // A linear part swapped out during ensure_lists is reported as a RuntimeError, not written
    // into.
    if (quad_linear_part(qe) != lin || !own_lin_terms(lin, &lc, &lv, &ln) || !own_quad_terms(qe, &c, &a, &b, &n)) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "expression changed during the operation");
        return false;
    }
    // Each slice at position len to len inserts the buffered items at the end. For example, ln=2
    // plus three buffered coefficients grows lc to 5.
    if (PyList_SetSlice(lc, ln, ln, buf.lin.coefs.get()) < 0 || PyList_SetSlice(lv, ln, ln, buf.lin.vars.get()) < 0 ||
        PyList_SetSlice(c, n, n, buf.coefs.get()) < 0 || PyList_SetSlice(a, n, n, buf.vars1.get()) < 0 ||
        PyList_SetSlice(b, n, n, buf.vars2.get()) < 0) {
        /* Only a failed reallocation gets here: undo, so the lists stay aligned. */
        PyList_SetSlice(lc, ln, PyList_GET_SIZE(lc), nullptr);
        PyList_SetSlice(lv, ln, PyList_GET_SIZE(lv), nullptr);
        PyList_SetSlice(c, n, PyList_GET_SIZE(c), nullptr);
        PyList_SetSlice(a, n, PyList_GET_SIZE(a), nullptr);
        PyList_SetSlice(b, n, PyList_GET_SIZE(b), nullptr);
        return false;
    }
    // The constant is added only once every list has grown, so a failure leaves the value as it
    // was.
    lin->constant += buf.lin.constant;
    // The old lengths as starts mean only the appended items are checked. If any of them is
    // collectable, the expression becomes tracked.
    if (!TVExpr_ItemsUncollected(lc, ln) || !TVExpr_ItemsUncollected(lv, ln) || !TVExpr_ItemsUncollected(c, n) ||
        !TVExpr_ItemsUncollected(a, n) || !TVExpr_ItemsUncollected(b, n))
        TVQuadExpr_Track(reinterpret_cast<PyObject *>(qe), &LinExprType);
    return true;
}

PyObject *quadexpr_from_buf(QuadBuf &buf) {
    // The linear part is built first and released again if the allocation fails, so no partial
    // object escapes.
    PyObject *lin = linexpr_from_buf(buf.lin);
    if (!lin) return nullptr;
    PyObject *o = QuadExprType.tp_alloc(&QuadExprType, 0);
    if (!o) {
        Py_DECREF(lin);
        return nullptr;
    }
    TVQuadExprObject *qe = Q(o);
    qe->linexpr = lin;
    // The buffer's lists move into the fields, and buf no longer owns them after release().
    qe->coef_list = buf.coefs.release();
    qe->var1_list = buf.vars1.release();
    qe->var2_list = buf.vars2.release();
    Py_INCREF(Py_None);
    qe->reserved = Py_None;
    settle(o);
    return o;
}

bool ready_quadexpr_type() {
    // A second call returns at once, so the slots are set only once.
    if (QuadExprType.tp_flags & Py_TPFLAGS_READY) return true;
    // The number slots are filled here at run time rather than in the static initialiser.
    quadexpr_as_number.nb_add = expr_add;
    quadexpr_as_number.nb_subtract = expr_sub;
    quadexpr_as_number.nb_multiply = expr_mul;
    quadexpr_as_number.nb_true_divide = expr_truediv;
    quadexpr_as_number.nb_negative = expr_neg;
    quadexpr_as_number.nb_inplace_add = quadexpr_inplace_add;
    quadexpr_as_number.nb_inplace_subtract = quadexpr_inplace_sub;
    PyTypeObject &t = QuadExprType;
    t.tp_name = "tevanopy._core.QuadExpr";
    t.tp_basicsize = sizeof(TVQuadExprObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc =
        "QuadExpr(), QuadExpr(expr)\n\n"
        "Scalar quadratic expression: a linear part plus coefficient times variable-pair terms.";
    t.tp_new = quadexpr_new;
    t.tp_dealloc = quadexpr_dealloc;
    t.tp_traverse = quadexpr_traverse;
    t.tp_clear = quadexpr_clear_refs;
    t.tp_repr = quadexpr_repr;
    t.tp_str = quadexpr_str;
    // Instances are unhashable, so they cannot serve as dict keys or set members.
    t.tp_hash = PyObject_HashNotImplemented;
    t.tp_richcompare = expr_richcompare;
    t.tp_as_number = &quadexpr_as_number;
    t.tp_methods = quadexpr_methods;
    return PyType_Ready(&t) == 0;
}

}  // namespace tvcore
