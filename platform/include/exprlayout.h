/*
 * The instance layouts of the core module's scalar expressions and model elements, and
 * the collector rule for expressions: three parts of the platform contract, kept by the
 * core module and relied on by our modules.
 *
 *   - Expressions: the matrix module and the model-building utilities read and write
 *     the fields directly, so the core's LinExpr and QuadExpr types begin with exactly
 *     this layout and are not smaller than it (the importing modules check
 *     tp_basicsize when they load).
 *   - Elements: Var, Constr, QConstr and GenConstr begin with this layout and expose
 *     its two fields as plain members; the matrix module reads the fields for whole
 *     arrays of elements once it has checked those members.
 *   - The collector rule (second half of this file): which expressions the cyclic
 *     collector may leave untracked, and what whoever writes into one does about it.
 */
#ifndef TEVANOPY_EXPRLAYOUT_H
#define TEVANOPY_EXPRLAYOUT_H

#include <Python.h>
#include <stdint.h>

/* LinExpr: constant + sum(coef_list[i] * var_list[i]).  cont_ref is None when these
 * fields hold the whole expression; otherwise callers go through add(). */
typedef struct {
    PyObject_HEAD
    double constant;
    PyObject *coef_list; /* list of float */
    PyObject *var_list;  /* list of Var, as long as coef_list */
    PyObject *cont_ref;
} TVLinExprObject;

/* QuadExpr: linexpr + sum(coef_list[i] * var1_list[i] * var2_list[i]).
 * reserved is always None. */
typedef struct {
    PyObject_HEAD
    PyObject *linexpr;   /* LinExpr */
    PyObject *coef_list; /* list of float */
    PyObject *var1_list; /* list of Var */
    PyObject *var2_list; /* list of Var */
    PyObject *reserved;
} TVQuadExprObject;

/* Model elements (Var, Constr, QConstr, GenConstr): the handle object of the element's
 * model, shared by all its elements, and its current index (>= 0 valid, -1 awaiting the
 * next model update, <= -2 removed), which __cindex__() returns too.  The element types
 * expose both fields as plain read-only members: `_cmodel` (T_OBJECT) and the kind's
 * index name, _colno, _rowno, _qconstrno or _genconstrno (T_INT), as the stand-in's
 * types do (platform/core/elements.cpp).  A reader takes the fields directly only from
 * instances of exactly a type it has checked once: that the type's member descriptors
 * of those two names are plain members at exactly these offsets and of these types
 * (tv::is_member_field in common/tv/owned.h; element_type_fits in
 * matrix/attrdirect.cpp).  Any other object, and any type that fails the check, is read
 * through its attributes. */
typedef struct {
    PyObject_HEAD
    PyObject *cmodel;
    int32_t index;
} TVElementObject;

/* ---- the cyclic garbage collector ------------------------------------------------
 *
 * The rule: a LinExpr or QuadExpr whose lists hold only floats and elements is not
 * tracked by the cyclic garbage collector; whoever puts an object of a collected type
 * into one of its fields (a list item, cont_ref, the linear part) tracks the expression
 * (TVLinExpr_Track(), TVQuadExpr_Track()) before any Python code can meet it.  Every
 * writer in our modules obeys it, and the core's constructors and arithmetic do too.
 *
 * Why: models hold expressions by the million, and their lists hold floats and
 * variables, objects the cyclic collector does not track, so no reference cycle can
 * pass through such an expression.  The core leaves an expression untracked while that
 * is certain, and the collector then never visits it (nor counts it towards a full
 * collection):
 *   - a LinExpr whose two list fields are None or lists that only it references and
 *     that hold no object of a collected type, and whose cont_ref is None or a LinExpr
 *     of the same kind that only it references and that is untracked itself;
 *   - a QuadExpr whose three list fields are such lists and whose linear part is a
 *     LinExpr that only it references and that is untracked itself.
 * Writing floats and variables into the lists, directly or through the core, keeps
 * this true and needs nothing more; so does replacing a list field by a new list of
 * such items.  Code that stores anything else (an object of a collected type, a list
 * that it keeps referencing, an expression as a part) tracks the expression it wrote
 * into, as the rule says: the expression, its lists and its parts are tracked again,
 * so the collector sees every cycle through them.  The items of a variable array or of
 * another expression's lists may be of any kind (a matrix variable takes whatever its
 * array holds), so code that copies them checks what it stored.  A part handed out to
 * Python code (getLinExpr()) can change behind its holder's back: the holder is tracked
 * from then on.  The Settle functions untrack an expression again when the rule above
 * allows it; code that fills new expressions with lists of its own calls them last. */

/* Whether an object may be tracked: its type is a collected one.  (A type object can
 * say no for itself; taking its type's word is on the safe side.) */
static inline int TVExpr_MayBeCollected(PyObject *o) { return PyType_IS_GC(Py_TYPE(o)); }

static inline void TVExpr_TrackObject(PyObject *o) {
    if (o != NULL && PyObject_IS_GC(o) && !PyObject_GC_IsTracked(o)) PyObject_GC_Track(o);
}

static inline void TVExpr_UntrackObject(PyObject *o) {
    if (o != Py_None && PyObject_GC_IsTracked(o)) PyObject_GC_UnTrack(o);
}

/* True when items [start, len) of a list hold no object of a collected type. */
static inline int TVExpr_ItemsUncollected(PyObject *list, Py_ssize_t start) {
    Py_ssize_t i, n = PyList_GET_SIZE(list);
    for (i = start; i < n; ++i)
        if (TVExpr_MayBeCollected(PyList_GET_ITEM(list, i))) return 0;
    return 1;
}

/* A list field that cannot lead to a cycle: None, or an exact list that only the field
 * references and whose items are all of uncollected types. */
static inline int TVExpr_FieldUncollected(PyObject *field) {
    return field == Py_None || (PyList_CheckExact(field) && Py_REFCNT(field) == 1 && TVExpr_ItemsUncollected(field, 0));
}

/* Whether a LinExpr may go untracked.  A part (a cont_ref, a QuadExpr's linear part)
 * must also be of the given type and referenced by its holder alone; it may hold a
 * part of its own only where `nested` allows one more level. */
static inline int TVLinExpr_Untrackable(PyObject *expr, PyTypeObject *lintype, int is_part, int nested) {
    TVLinExprObject *le = (TVLinExprObject *)expr;
    if (is_part && (Py_TYPE(expr) != lintype || Py_REFCNT(expr) != 1)) return 0;
    if (!TVExpr_FieldUncollected(le->coef_list) || !TVExpr_FieldUncollected(le->var_list)) return 0;
    if (le->cont_ref == Py_None) return 1;
    return nested && le->cont_ref != expr && TVLinExpr_Untrackable(le->cont_ref, lintype, 1, 0);
}

/* Untracks a LinExpr found untrackable, its lists and its part. */
static inline void TVLinExpr_Untrack(PyObject *expr) {
    TVLinExprObject *le = (TVLinExprObject *)expr;
    TVExpr_UntrackObject(le->coef_list);
    TVExpr_UntrackObject(le->var_list);
    if (le->cont_ref != Py_None) TVLinExpr_Untrack(le->cont_ref);
    TVExpr_UntrackObject(expr);
}

/* Tracks a LinExpr, its lists, and the chain of parts behind it. */
static inline void TVLinExpr_Track(PyObject *expr) {
    PyObject *cur = expr;
    for (;;) {
        TVLinExprObject *le = (TVLinExprObject *)cur;
        TVExpr_TrackObject(le->coef_list);
        TVExpr_TrackObject(le->var_list);
        TVExpr_TrackObject(cur);
        PyObject *next = le->cont_ref;
        if (next == NULL || next == Py_None) return;
        if (Py_TYPE(next) != Py_TYPE(expr)) {
            TVExpr_TrackObject(next);
            return;
        }
        /* A chain that comes back to a part done already ends here. */
        TVLinExprObject *n = (TVLinExprObject *)next;
        if (PyObject_GC_IsTracked(next) &&
            (n->coef_list == NULL || !PyObject_IS_GC(n->coef_list) || PyObject_GC_IsTracked(n->coef_list)) &&
            (n->var_list == NULL || !PyObject_IS_GC(n->var_list) || PyObject_GC_IsTracked(n->var_list)))
            return;
        cur = next;
    }
}

/* Untracks the LinExpr (lists and part included) when the rule allows it, else tracks. */
static inline void TVLinExpr_Settle(PyObject *expr) {
    if (TVLinExpr_Untrackable(expr, Py_TYPE(expr), 0, 1))
        TVLinExpr_Untrack(expr);
    else
        TVLinExpr_Track(expr);
}

/* The QuadExpr functions take the core's LinExpr type, which their linear part has. */
static inline void TVQuadExpr_Track(PyObject *expr, PyTypeObject *lintype) {
    TVQuadExprObject *qe = (TVQuadExprObject *)expr;
    TVExpr_TrackObject(qe->coef_list);
    TVExpr_TrackObject(qe->var1_list);
    TVExpr_TrackObject(qe->var2_list);
    TVExpr_TrackObject(qe->reserved);
    if (qe->linexpr != NULL && Py_TYPE(qe->linexpr) == lintype)
        TVLinExpr_Track(qe->linexpr);
    else
        TVExpr_TrackObject(qe->linexpr);
    TVExpr_TrackObject(expr);
}

static inline void TVQuadExpr_Settle(PyObject *expr, PyTypeObject *lintype) {
    TVQuadExprObject *qe = (TVQuadExprObject *)expr;
    if (TVExpr_FieldUncollected(qe->coef_list) && TVExpr_FieldUncollected(qe->var1_list) &&
        TVExpr_FieldUncollected(qe->var2_list) && !TVExpr_MayBeCollected(qe->reserved) &&
        TVLinExpr_Untrackable(qe->linexpr, lintype, 1, 1)) {
        TVExpr_UntrackObject(qe->coef_list);
        TVExpr_UntrackObject(qe->var1_list);
        TVExpr_UntrackObject(qe->var2_list);
        TVLinExpr_Untrack(qe->linexpr);
        TVExpr_UntrackObject(expr);
    } else {
        TVQuadExpr_Track(expr, lintype);
    }
}

#ifdef __cplusplus
static_assert(sizeof(TVLinExprObject) == 48, "LinExpr layout");
static_assert(sizeof(TVQuadExprObject) == 56, "QuadExpr layout");
#endif

#endif /* TEVANOPY_EXPRLAYOUT_H */
