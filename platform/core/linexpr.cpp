/*
 * LinExpr: constant + sum(coef_list[i] * var_list[i]) (+ the deferred part, see
 * exprbuf.cpp).  The instance layout is the one declared in exprlayout.h, which the
 * matrix module and the model-building utilities read and write directly.
 */
#include "core.h"

#include <unordered_map>
#include <vector>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tvcore {

namespace {

// Reinterprets an object as the shared LinExpr layout without any type check, so every caller must
// already know that o is a LinExpr.
inline TVLinExprObject *L(PyObject *o) { return reinterpret_cast<TVLinExprObject *>(o); }

// Stores the new value before dropping the old reference, so a finaliser run by that decref that
// reads the field again finds the new value and not a freed object. The reference passed in value
// is taken over.
void replace_field(PyObject **field, PyObject *value) {
    PyObject *old = *field;
    *field = value;
    Py_XDECREF(old);
}

/* Makes the buffer the whole value of le (own fields; cont_ref None). */
void lin_assign(TVLinExprObject *le, LinBuf &buf) {
    // The constant is overwritten, not added to: any previous constant and the deferred part's
    // constant are replaced by the buffer's total.
    le->constant = buf.constant;
    // The buffer's lists are released into le, so buf holds empty Refs afterwards and must not be
    // read again.
    replace_field(&le->coef_list, buf.coefs.release());
    replace_field(&le->var_list, buf.vars.release());
    Py_INCREF(Py_None);
    replace_field(&le->cont_ref, Py_None);
    // Settle runs last, once all four fields already hold the new value.
    TVLinExpr_Settle(reinterpret_cast<PyObject *>(le));
}

// Non-integers raise TypeError, and values too large for Py_ssize_t raise IndexError through
// PyNumber_AsSsize_t. Negative indices are refused rather than counted from the end, so with n = 3
// the index -1 raises "term index out of range".
bool index_arg(PyObject *arg, Py_ssize_t n, Py_ssize_t *out) {
    if (!PyIndex_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "term index must be an int, not %.200s", Py_TYPE(arg)->tp_name);
        return false;
    }
    Py_ssize_t i = PyNumber_AsSsize_t(arg, PyExc_IndexError);
    // -1 is also an ordinary result, so only -1 together with a set error counts as failure; a
    // plain -1 falls through to the range check.
    if (i == -1 && PyErr_Occurred()) return false;
    if (i < 0 || i >= n) {
        PyErr_SetString(PyExc_IndexError, "term index out of range");
        return false;
    }
    *out = i;
    return true;
}

/* Term i of the whole value (own terms first, then the deferred part's); borrowed. */
bool lin_term(TVLinExprObject *le, PyObject *arg, PyObject **coef, PyObject **var) {
    // Without a deferred part, c2 and v2 stay null and n2 stays 0, so only the own terms can be
    // indexed.
    PyObject *c1, *v1, *c2 = nullptr, *v2 = nullptr;
    Py_ssize_t n1, n2 = 0, i;
    TVLinExprObject *part;
    if (!own_lin_terms(le, &c1, &v1, &n1) || !deferred_part(le, &part)) return false;
    if (part && !own_lin_terms(part, &c2, &v2, &n2)) return false;
    // The bound is the whole term count: with 2 own terms and 3 deferred ones, indices 0 to 4 are
    // accepted.
    if (!index_arg(arg, n1 + n2, &i)) return false;
    /* index_arg may run __index__; read the lists again before touching them. */
    if (!own_lin_terms(le, &c1, &v1, &n1) || !deferred_part(le, &part)) return false;
    // Reset because the deferred part may have gone away during __index__, in which case n2 would
    // otherwise keep its old count.
    n2 = 0;
    if (part && !own_lin_terms(part, &c2, &v2, &n2)) return false;
    // Own terms come first: with n1 = 2, index 3 reads term 1 of the deferred part.
    if (i < n1) {
        *coef = PyList_GET_ITEM(c1, i);
        *var = PyList_GET_ITEM(v1, i);
    } else if (i - n1 < n2) {
        *coef = PyList_GET_ITEM(c2, i - n1);
        *var = PyList_GET_ITEM(v2, i - n1);
    } else {
        // Reached only when the lists shrank during __index__, so an index that passed index_arg
        // no longer fits.
        PyErr_SetString(PyExc_IndexError, "term index out of range");
        return false;
    }
    return true;
}

/* Constructor helper: LinExpr(coeffs, vars) reads lists, tuples, 1-D numpy arrays
 * (through tolist(), so any dtype and any strides) and other sequences. */
Ref as_item_list(PyObject *o, const char *what) {
    // Lists and tuples come back from PySequence_Fast as themselves with a new reference, not as
    // copies.
    if (PyList_Check(o) || PyTuple_Check(o)) return Ref::steal(PySequence_Fast(o, what));
    // str and bytes are never probed for tolist and go straight to the generic sequence path.
    if (!PyUnicode_Check(o) && !PyBytes_Check(o)) {
        Ref tolist = Ref::steal(PyObject_GetAttrString(o, "tolist"));
        if (tolist) {
            Ref lst = Ref::steal(PyObject_CallNoArgs(tolist.get()));
            if (!lst) return Ref();
            // A tolist() result that is not a list, such as the scalar a zero-dimensional array
            // gives, is refused.
            if (!PyList_Check(lst.get())) {
                PyErr_Format(PyExc_TypeError, "LinExpr() %s must be one-dimensional", what);
                return Ref();
            }
            return lst;
        }
        // Only a missing attribute falls through to the generic path; any other error raised by
        // the lookup propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return Ref();
        PyErr_Clear();
    }
    // The message is the TypeError PySequence_Fast raises when o is not iterable, naming which
    // argument failed.
    char msg[120];
    PyOS_snprintf(msg, sizeof msg, "LinExpr() %s must be a sequence", what);
    return Ref::steal(PySequence_Fast(o, msg));
}

// Builds two fresh lists: every variable checked to be a Var, every coefficient converted to a
// Python float. buf is written only after every item succeeds, so a failure leaves it untouched.
bool fill_from_sequences(LinBuf &buf, PyObject *coeffs, PyObject *vars) {
    Ref cl = as_item_list(coeffs, "coefficients");
    if (!cl) return false;
    Ref vl = as_item_list(vars, "variables");
    if (!vl) return false;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(cl.get());
    // Lengths must match up front; for example, 3 coefficients and 2 variables raise ValueError.
    if (PySequence_Fast_GET_SIZE(vl.get()) != n) {
        PyErr_Format(PyExc_ValueError, "LinExpr() got %zd coefficients but %zd variables", n,
                     PySequence_Fast_GET_SIZE(vl.get()));
        return false;
    }
    Ref coefs = Ref::steal(PyList_New(n));
    Ref vs = Ref::steal(PyList_New(n));
    if (!coefs || !vs) return false;
    /* cl and vl are private (fresh lists, or tuples/lists we hold a reference to whose
     * size we re-read at every step). */
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A list argument is the caller's own list, and converting a coefficient may run Python
        // code that shrinks it, so both sizes are read again at every step.
        if (i >= PySequence_Fast_GET_SIZE(vl.get()) || i >= PySequence_Fast_GET_SIZE(cl.get())) {
            PyErr_SetString(PyExc_RuntimeError, "LinExpr() arguments changed size");
            return false;
        }
        PyObject *v = PySequence_Fast_GET_ITEM(vl.get(), i);
        // The variable is checked before its coefficient is converted, so a term bad in both
        // reports the variable.
        if (!is_var(v)) {
            PyErr_Format(PyExc_TypeError, "LinExpr() variables must be Var objects, not %.200s", Py_TYPE(v)->tp_name);
            return false;
        }
        // PyList_SET_ITEM steals a reference, and the item is still borrowed from vl, so it is
        // increfed first.
        Py_INCREF(v);
        PyList_SET_ITEM(vs.get(), i, v);
        // Held while it is converted, since coef_value may run code that removes it from its list.
        Ref c = Ref::borrow(PySequence_Fast_GET_ITEM(cl.get(), i));
        double d;
        if (!coef_value(c.get(), &d)) return false;
        PyObject *f = PyFloat_FromDouble(d);
        if (!f) return false;
        PyList_SET_ITEM(coefs.get(), i, f);
    }
    buf.coefs = std::move(coefs);
    buf.vars = std::move(vs);
    return true;
}

/* ---- slots ---------------------------------------------------------------------- */

PyObject *linexpr_alloc() {
    // Builds the value of LinExpr(): constant 0.0, two empty lists and cont_ref None.
    PyObject *o = LinExprType.tp_alloc(&LinExprType, 0);
    if (!o) return nullptr;
    TVLinExprObject *le = L(o);
    le->constant = 0.0;
    le->coef_list = PyList_New(0);
    le->var_list = PyList_New(0);
    Py_INCREF(Py_None);
    le->cont_ref = Py_None;
    // On a failed list allocation, NULL fields are replaced by None before the object is released,
    // so dealloc and traverse never meet NULL.
    if (!le->coef_list || !le->var_list) {
        /* Fields are never NULL, not even on the way out. */
        if (!le->coef_list) {
            Py_INCREF(Py_None);
            le->coef_list = Py_None;
        }
        if (!le->var_list) {
            Py_INCREF(Py_None);
            le->var_list = Py_None;
        }
        // Releasing o runs linexpr_dealloc, which clears whatever fields were set.
        Py_DECREF(o);
        return nullptr;
    }
    /* Two new empty lists: nothing here can lead to a cycle (see exprlayout.h). */
    PyObject_GC_UnTrack(le->coef_list);
    PyObject_GC_UnTrack(le->var_list);
    PyObject_GC_UnTrack(o);
    return o;
}

// Dispatches on the argument count: none gives an empty expression, one copies a number, Var or
// LinExpr, and two gives a single term or a pair of sequences. The type argument is ignored, so
// the result is always a LinExprType instance.
PyObject *linexpr_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    // An empty keyword dict is accepted; only actual keywords are refused.
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "LinExpr() takes no keyword arguments");
        return nullptr;
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs == 0) return linexpr_alloc();
    LinBuf buf;
    if (nargs == 1) {
        Operand op;
        if (!classify(PyTuple_GET_ITEM(args, 0), &op)) return nullptr;
        if (op.kind != Kind::Number && op.kind != Kind::Var && op.kind != Kind::Lin) {
            PyErr_Format(PyExc_TypeError, "LinExpr() argument must be a number, Var or LinExpr, not %.200s",
                         Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_name);
            return nullptr;
        }
        if (!buf.init() || !lin_append_operand(buf, op, 1.0)) return nullptr;
        return linexpr_from_buf(buf);
    }
    if (nargs == 2) {
        PyObject *a = PyTuple_GET_ITEM(args, 0), *b = PyTuple_GET_ITEM(args, 1);
        // Only a Var as the second argument selects the single-term form: LinExpr(2, x) is 2.0 x,
        // while LinExpr([2], [x]) takes the sequence path.
        if (is_var(b)) {
            Operand op;
            if (!classify(a, &op)) return nullptr;
            if (op.kind != Kind::Number) {
                PyErr_Format(PyExc_TypeError, "LinExpr() coefficient must be a number, not %.200s",
                             Py_TYPE(a)->tp_name);
                return nullptr;
            }
            if (!buf.init() || !buf_append_var(buf, b, op.number)) return nullptr;
            return linexpr_from_buf(buf);
        }
        // Anything else for b, including a list of Vars, is read as a pair of sequences.
        if (!fill_from_sequences(buf, a, b)) return nullptr;
        return linexpr_from_buf(buf);
    }
    PyErr_Format(PyExc_TypeError, "LinExpr() takes at most 2 arguments (%zd given)", nargs);
    return nullptr;
}

// Untracked before the fields are cleared so the collector never sees a half-torn object; the
// trashcan bounds recursion when freeing one expression frees a long chain of others through
// cont_ref.
void linexpr_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, linexpr_dealloc) Py_CLEAR(L(self)->coef_list);
    Py_CLEAR(L(self)->var_list);
    Py_CLEAR(L(self)->cont_ref);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

// None fields are visited like any other object, which Py_VISIT allows.
int linexpr_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(L(self)->coef_list);
    Py_VISIT(L(self)->var_list);
    Py_VISIT(L(self)->cont_ref);
    return 0;
}

// Fields become None rather than NULL, so code reaching the object after a collector clear still
// finds valid objects.
int linexpr_clear_refs(PyObject *self) {
    /* Never NULL: None reads as an empty list everywhere. */
    Py_INCREF(Py_None);
    replace_field(&L(self)->coef_list, Py_None);
    Py_INCREF(Py_None);
    replace_field(&L(self)->var_list, Py_None);
    Py_INCREF(Py_None);
    replace_field(&L(self)->cont_ref, Py_None);
    return 0;
}

PyObject *linexpr_str(PyObject *self) { return linexpr_text(self); }

// Same text as str(), wrapped in the type name.
PyObject *linexpr_repr(PyObject *self) {
    Ref text = Ref::steal(linexpr_text(self));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("<tevanopy.LinExpr: %U>", text.get());
}

/* ---- in-place sums -------------------------------------------------------------- */

}  // namespace

/* Appends the private buffer to le's own fields. */
bool lin_extend_buf(TVLinExprObject *le, LinBuf &buf) {
    // An empty buffer adds only its constant and leaves the lists as they are, even if they are
    // None.
    if (buf.size() > 0) {
        PyObject **const fields[2] = {&le->coef_list, &le->var_list};
        // The fields may be None after linexpr_clear_refs, so ensure_lists is called on both
        // before any slice is taken.
        if (!ensure_lists(fields, 2)) return false;
        PyObject *c, *v;
        Py_ssize_t n;
        if (!own_lin_terms(le, &c, &v, &n)) return false;
        // Inserting at slice n..n appends the buffer's terms after le's existing n own terms.
        if (PyList_SetSlice(c, n, n, buf.coefs.get()) < 0) return false;
        if (PyList_SetSlice(v, n, n, buf.vars.get()) < 0) {
            // Undoes the coefficient append, so the two lists keep the same length.
            PyList_SetSlice(c, n, PyList_GET_SIZE(c), nullptr);
            return false;
        }
        // Only the items appended from position n are checked; when either check fails, le is
        // passed to TVLinExpr_Track.
        if (!TVExpr_ItemsUncollected(c, n) || !TVExpr_ItemsUncollected(v, n))
            TVLinExpr_Track(reinterpret_cast<PyObject *>(le));
    }
    // The constant is added whether or not there were terms.
    le->constant += buf.constant;
    return true;
}

/* In place: le += mult * operand, for a number, Var or LinExpr operand.  The operand is
 * read completely before le changes, so le.add(le) doubles. */
bool lin_inplace_add(TVLinExprObject *le, const Operand &op, double mult) {
    // A number changes only the constant: with mult -1.0, subtracting 3 lowers it by 3.0.
    if (op.kind == Kind::Number) {
        le->constant += op.number * mult;
        return true;
    }
    // The fast path needs both own lists to exist; if either is None, the general path below runs
    // instead.
    if (op.kind == Kind::Var) {
        PyObject *c, *v;
        Py_ssize_t n;
        if (!own_lin_terms(le, &c, &v, &n)) return false;
        if (c != Py_None && v != Py_None) {
            /* The common quicksum path: two appends, amortised O(1). */
            Ref f = Ref::steal(PyFloat_FromDouble(mult));
            if (!f) return false;
            if (PyList_Append(c, f.get()) < 0) return false;
            if (PyList_Append(v, op.obj) < 0) {
                // Drops the coefficient just appended, so the lists stay the same length.
                PyList_SetSlice(c, n, PyList_GET_SIZE(c), nullptr);
                return false;
            }
            return true;
        }
    }
    // The operand is first copied whole into a private buffer, and only then appended, which is
    // what lets le.add(le) read le before it changes.
    LinBuf buf;
    if (!buf.init() || !lin_append_operand(buf, op, mult)) return false;
    return lin_extend_buf(le, buf);
}

// Takes over the buffer's lists without copying them; the new object has no deferred part.
PyObject *linexpr_from_buf(LinBuf &buf) {
    PyObject *o = LinExprType.tp_alloc(&LinExprType, 0);
    if (!o) return nullptr;
    TVLinExprObject *le = L(o);
    le->constant = buf.constant;
    le->coef_list = buf.coefs.release();
    le->var_list = buf.vars.release();
    Py_INCREF(Py_None);
    le->cont_ref = Py_None;
    TVLinExpr_Settle(o);
    return o;
}

PyObject *linexpr_new_empty() { return linexpr_alloc(); }

// Already flat when cont_ref is None and both lists exist; then nothing is rebuilt.
bool linexpr_flatten(TVLinExprObject *le) {
    PyObject *c, *v;
    Py_ssize_t n;
    if (!own_lin_terms(le, &c, &v, &n)) return false;
    if (le->cont_ref == Py_None && c != Py_None && v != Py_None) return true;
    LinBuf buf;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(le));
    // The whole value, deferred terms included, is copied into a fresh buffer and then swapped in
    // as le's own fields.
    if (!buf.init() || !lin_append(buf, keep.get(), 1.0)) return false;
    lin_assign(le, buf);
    return true;
}

// Rebuilds le as f times its whole value: 2 x + 1 scaled by 3 becomes 6.0 x + 3.0, with cont_ref
// reset to None.
bool linexpr_scale(TVLinExprObject *le, double f) {
    LinBuf buf;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(le));
    if (!buf.init() || !lin_append(buf, keep.get(), f)) return false;
    lin_assign(le, buf);
    return true;
}

// Takes over the references in coefs and vars, and drops the constant and any deferred part.
void linexpr_clear_value(TVLinExprObject *le, PyObject *coefs, PyObject *vars) {
    le->constant = 0.0;
    replace_field(&le->coef_list, coefs);
    replace_field(&le->var_list, vars);
    Py_INCREF(Py_None);
    replace_field(&le->cont_ref, Py_None);
    TVLinExpr_Settle(reinterpret_cast<PyObject *>(le));
}

// Merges terms by identity of the Var object, keeping the order of first appearance: 2 x + 1 y + 3
// x becomes 5.0 x + 1.0 y. A pair that sums to zero stays as a term with coefficient 0.0.
bool linexpr_normalize(TVLinExprObject *le) {
    LinBuf buf;
    Ref keep = Ref::borrow(reinterpret_cast<PyObject *>(le));
    if (!buf.init() || !lin_append(buf, keep.get(), 1.0)) return false;
    Py_ssize_t n = buf.size();
    std::vector<double> coefs;
    // These pointers stay alive because buf.vars holds them until they are increfed into the new
    // list.
    std::vector<PyObject *> vars; /* borrowed from buf.vars */
    std::unordered_map<PyObject *, size_t> position;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = PyList_GET_ITEM(buf.vars.get(), i);
        // Checked here because other modules write the shared layout directly, so the lists are
        // not guaranteed to hold only Vars.
        if (!is_var(v)) {
            PyErr_Format(PyExc_TypeError, "LinExpr variable list must hold Var objects, not %.200s",
                         Py_TYPE(v)->tp_name);
            return false;
        }
        double d;
        if (!coef_value(PyList_GET_ITEM(buf.coefs.get(), i), &d)) return false;
        auto it = position.find(v);
        if (it == position.end()) {
            position.emplace(v, coefs.size());
            coefs.push_back(d);
            vars.push_back(v);
        } else {
            coefs[it->second] += d;
        }
    }
    // Both new lists are sized to the number of distinct variables.
    Ref nc = Ref::steal(PyList_New(static_cast<Py_ssize_t>(coefs.size())));
    Ref nv = Ref::steal(PyList_New(static_cast<Py_ssize_t>(vars.size())));
    if (!nc || !nv) return false;
    for (size_t k = 0; k < coefs.size(); ++k) {
        PyObject *f = PyFloat_FromDouble(coefs[k]);
        if (!f) return false;
        PyList_SET_ITEM(nc.get(), k, f);
        Py_INCREF(vars[k]);
        PyList_SET_ITEM(nv.get(), k, vars[k]);
    }
    buf.coefs = std::move(nc);
    buf.vars = std::move(nv);
    lin_assign(le, buf);
    return true;
}

// Adds each coefficient times its variable's solution value to the constant. model and ptr start
// null and are passed to every call, so anything var_solution_value stores in them carries over to
// the next variable.
bool linexpr_value(PyObject *obj, double *out) {
    LinBuf buf;
    if (!buf.init() || !lin_append(buf, obj, 1.0)) return false;
    double total = buf.constant;
    PyObject *model = nullptr;
    void *ptr = nullptr;
    for (Py_ssize_t i = 0; i < buf.size(); ++i) {
        double c, x;
        if (!coef_value(PyList_GET_ITEM(buf.coefs.get(), i), &c)) return false;
        if (!var_solution_value(PyList_GET_ITEM(buf.vars.get(), i), &model, &ptr, &x)) return false;
        total += c * x;
    }
    *out = total;
    return true;
}

namespace {

/* ---- methods -------------------------------------------------------------------- */

PyObject *linexpr_add_method(PyObject *self, PyObject *other) {
    // Unlike +=, add() refuses a QuadExpr, since the result must stay in this LinExpr.
    Operand op;
    if (!classify(other, &op)) return nullptr;
    if (op.kind != Kind::Number && op.kind != Kind::Var && op.kind != Kind::Lin) {
        PyErr_Format(PyExc_TypeError, "LinExpr.add() takes a number, Var or LinExpr, not %.200s",
                     Py_TYPE(other)->tp_name);
        return nullptr;
    }
    if (!lin_inplace_add(L(self), op, 1.0)) return nullptr;
    Py_RETURN_NONE;
}

// Only a number is accepted; the whole value, deferred part included, is rebuilt scaled.
PyObject *linexpr_mul_method(PyObject *self, PyObject *arg) {
    Operand op;
    if (!classify(arg, &op)) return nullptr;
    if (op.kind != Kind::Number) {
        PyErr_Format(PyExc_TypeError, "LinExpr._mul() takes a number, not %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    if (!linexpr_scale(L(self), op.number)) return nullptr;
    Py_RETURN_NONE;
}

// The copy gets fresh lists, with the deferred part folded into its own terms.
PyObject *linexpr_copy(PyObject *self, PyObject *) {
    LinBuf buf;
    if (!buf.init() || !lin_append(buf, self, 1.0)) return nullptr;
    return linexpr_from_buf(buf);
}

// Both lists are created before anything changes, so an allocation failure leaves the expression
// as it was.
PyObject *linexpr_clear(PyObject *self, PyObject *) {
    PyObject *c = PyList_New(0);
    if (!c) return nullptr;
    PyObject *v = PyList_New(0);
    if (!v) {
        Py_DECREF(c);
        return nullptr;
    }
    linexpr_clear_value(L(self), c, v);
    Py_RETURN_NONE;
}

PyObject *linexpr_get_value(PyObject *self, PyObject *) {
    double v;
    if (!linexpr_value(self, &v)) return nullptr;
    return PyFloat_FromDouble(v);
}

// Includes the deferred part's constant without flattening the expression.
PyObject *linexpr_get_constant(PyObject *self, PyObject *) {
    TVLinExprObject *part;
    if (!deferred_part(L(self), &part)) return nullptr;
    return PyFloat_FromDouble(L(self)->constant + (part ? part->constant : 0.0));
}

PyObject *linexpr_flatten_method(PyObject *self, PyObject *) {
    if (!linexpr_flatten(L(self))) return nullptr;
    Py_RETURN_NONE;
}

PyObject *linexpr_normalize_method(PyObject *self, PyObject *) {
    if (!linexpr_normalize(L(self))) return nullptr;
    Py_RETURN_NONE;
}

// c and v are only scratch outputs here; the result is n1 plus the deferred part's n2.
PyObject *linexpr_size(PyObject *self, PyObject *) {
    PyObject *c, *v;
    Py_ssize_t n1, n2 = 0;
    TVLinExprObject *part;
    if (!own_lin_terms(L(self), &c, &v, &n1) || !deferred_part(L(self), &part)) return nullptr;
    if (part && !own_lin_terms(part, &c, &v, &n2)) return nullptr;
    return PyLong_FromSsize_t(n1 + n2);
}

// The coefficient is held while it is converted, because conversion may run code that drops it
// from its list.
PyObject *linexpr_get_coeff(PyObject *self, PyObject *arg) {
    PyObject *c, *v;
    if (!lin_term(L(self), arg, &c, &v)) return nullptr;
    Ref keep = Ref::borrow(c);
    double d;
    if (!coef_value(keep.get(), &d)) return nullptr;
    return PyFloat_FromDouble(d);
}

PyObject *linexpr_get_var(PyObject *self, PyObject *arg) {
    PyObject *c, *v;
    if (!lin_term(L(self), arg, &c, &v)) return nullptr;
    // lin_term returns borrowed objects, so a new reference is made for the caller.
    Py_INCREF(v);
    return v;
}

PyObject *linexpr_inplace_add(PyObject *self, PyObject *other);
PyObject *linexpr_inplace_sub(PyObject *self, PyObject *other);

// Linear operands are added in place and self is returned. A QuadExpr operand yields a new
// QuadExpr, so le += q rebinds the name while le itself stays unchanged. Other kinds return
// NotImplemented, which lets Python fall back to the binary and reflected operators.
PyObject *linexpr_inplace(PyObject *self, PyObject *other, double sign) {
    Operand op;
    if (!classify(other, &op)) return nullptr;
    switch (op.kind) {
        case Kind::Number:
        case Kind::Var:
        case Kind::Lin:
            if (!lin_inplace_add(L(self), op, sign)) return nullptr;
            Py_INCREF(self);
            return self;
        case Kind::Quad:
            /* A quadratic sum cannot live in a LinExpr: the caller keeps the new QuadExpr. */
            return sign > 0 ? expr_add(self, other) : expr_sub(self, other);
        default: Py_RETURN_NOTIMPLEMENTED;
    }
}

PyObject *linexpr_inplace_add(PyObject *self, PyObject *other) { return linexpr_inplace(self, other, 1.0); }
PyObject *linexpr_inplace_sub(PyObject *self, PyObject *other) { return linexpr_inplace(self, other, -1.0); }

PyMethodDef linexpr_methods[] = {
    {"add", linexpr_add_method, METH_O, "add(expr)\n--\n\nAdds a number, Var or LinExpr to this expression in place."},
    {"_mul", linexpr_mul_method, METH_O,
     "_mul(f)\n--\n\nMultiplies the constant and every coefficient by the number f in place."},
    {"copy", linexpr_copy, METH_NOARGS, "copy()\n--\n\nIndependent copy (sharing only the Var objects)."},
    {"clear", linexpr_clear, METH_NOARGS, "clear()\n--\n\nEmpties the expression in place."},
    {"getValue", linexpr_get_value, METH_NOARGS,
     "getValue()\n--\n\nValue at the current solution (solver attribute X of each variable)."},
    {"getConstant", linexpr_get_constant, METH_NOARGS, "getConstant()\n--\n\nThe constant, a float."},
    {"_flatten", linexpr_flatten_method, METH_NOARGS,
     "_flatten()\n--\n\nIn place, value unchanged: afterwards the constant and the two lists hold\n"
     "the whole expression and cont_ref is None (None lists become empty lists)."},
    {"_normalize", linexpr_normalize_method, METH_NOARGS,
     "_normalize()\n--\n\nIn place, value unchanged: flattens, then merges the terms of each\n"
     "variable into one (in order of first appearance) with a float coefficient.  Terms\n"
     "whose coefficients sum to zero are kept."},
    {"size", linexpr_size, METH_NOARGS, "size()\n--\n\nNumber of terms."},
    {"getCoeff", linexpr_get_coeff, METH_O, "getCoeff(i)\n--\n\nCoefficient of term i, a float."},
    {"getVar", linexpr_get_var, METH_O, "getVar(i)\n--\n\nVariable of term i."},
    {nullptr, nullptr, 0, nullptr},
};

// Zero-initialised here; ready_linexpr_type fills the slots.
PyNumberMethods linexpr_as_number = {};

}  // namespace

PyTypeObject LinExprType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// Returns early once the type is ready, so the slots are filled and PyType_Ready is called only
// once.
bool ready_linexpr_type() {
    if (LinExprType.tp_flags & Py_TPFLAGS_READY) return true;
    linexpr_as_number.nb_add = expr_add;
    linexpr_as_number.nb_subtract = expr_sub;
    linexpr_as_number.nb_multiply = expr_mul;
    linexpr_as_number.nb_true_divide = expr_truediv;
    linexpr_as_number.nb_negative = expr_neg;
    linexpr_as_number.nb_inplace_add = linexpr_inplace_add;
    linexpr_as_number.nb_inplace_subtract = linexpr_inplace_sub;
    PyTypeObject &t = LinExprType;
    t.tp_name = "tevanopy._core.LinExpr";
    t.tp_basicsize = sizeof(TVLinExprObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_doc =
        "LinExpr(), LinExpr(x), LinExpr(coeff, var), LinExpr(coeffs, vars)\n\n"
        "Scalar linear expression: constant plus coefficient times variable terms.";
    t.tp_new = linexpr_new;
    t.tp_dealloc = linexpr_dealloc;
    t.tp_traverse = linexpr_traverse;
    t.tp_clear = linexpr_clear_refs;
    t.tp_repr = linexpr_repr;
    t.tp_str = linexpr_str;
    // Unhashable, since == builds a relation rather than a bool.
    t.tp_hash = PyObject_HashNotImplemented;
    // <=, >= and == build relation objects through expr_richcompare; the other comparisons return
    // NotImplemented.
    t.tp_richcompare = expr_richcompare;
    t.tp_as_number = &linexpr_as_number;
    t.tp_methods = linexpr_methods;
    return PyType_Ready(&t) == 0;
}

}  // namespace tvcore
