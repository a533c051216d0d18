/*
 * Instance layouts of the core module's scalar expressions and model elements.
 *
 * The matrix module and the model-building utilities read and write the expression
 * fields directly, so the core module's types must begin with exactly this layout and
 * must not be smaller than it (the importing modules check tp_basicsize when they
 * load).  The matrix module reads the element fields for whole arrays of elements.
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
 * next model update, <= -2 removed), which the index attribute (_colno, _rowno,
 * _qconstrno, _genconstrno) and __cindex__() return.  Readers take these fields only
 * from instances of exactly the core's element types. */
typedef struct {
    PyObject_HEAD
    PyObject *cmodel;
    int32_t index;
} TVElementObject;

#ifdef __cplusplus
static_assert(sizeof(TVLinExprObject) == 48, "LinExpr layout");
static_assert(sizeof(TVQuadExprObject) == 56, "QuadExpr layout");
#endif

#endif /* TEVANOPY_EXPRLAYOUT_H */
