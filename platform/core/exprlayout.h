/*
 * Instance layouts of the core module's scalar expressions.
 *
 * The matrix module and the model-building utilities read and write these fields
 * directly, so the core module's types must begin with exactly this layout and must
 * not be smaller than it (the importing modules check tp_basicsize when they load).
 */
#ifndef TEVANOPY_EXPRLAYOUT_H
#define TEVANOPY_EXPRLAYOUT_H

#include <Python.h>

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

#ifdef __cplusplus
static_assert(sizeof(TVLinExprObject) == 48, "LinExpr layout");
static_assert(sizeof(TVQuadExprObject) == 56, "QuadExpr layout");
#endif

#endif /* TEVANOPY_EXPRLAYOUT_H */
