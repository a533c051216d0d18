/*
 * libtevano120: the solver library's C interface, as far as this package uses it.
 *
 * This is the in-memory stand-in of the solver's library: environments, models with
 * variables, linear, quadratic and general constraints, solver attributes, and batch
 * requests held in a process-local table.  Every call takes the raw handle first and
 * NUL-terminated names, and returns 0 or an error code (numbered as the TVX error
 * constants), except the count and pointer getters.  A failed call writes no output
 * and records a last-error text on its model (model calls) or environment (environment
 * and batch calls).  Attribute names are case-insensitive.  Every element index is
 * range-checked.
 *
 * Calls whose names start with TVXtest_ are test hooks of the stand-in; the package's
 * modules never call them.
 */
#ifndef TEVANO_C_H
#define TEVANO_C_H

#include <stddef.h>

#if defined(TEVANO_BUILDING_LIBRARY)
#define TVX_API __attribute__((visibility("default")))
#else
#define TVX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _TVXenv TVXenv;
typedef struct _TVXmodel TVXmodel;
typedef struct _TVXbatch TVXbatch;

/* Error codes: positive, distinct from 0 and -1 (the modules' own codes). */
#define TVX_ERROR_OUT_OF_MEMORY            10001
#define TVX_ERROR_NULL_ARGUMENT            10002
#define TVX_ERROR_INVALID_ARGUMENT         10003
#define TVX_ERROR_UNKNOWN_ATTRIBUTE        10004
#define TVX_ERROR_DATA_NOT_AVAILABLE       10005
#define TVX_ERROR_INDEX_OUT_OF_RANGE       10006
#define TVX_ERROR_VALUE_OUT_OF_RANGE       10008
#define TVX_ERROR_FILE_WRITE               10013
#define TVX_ERROR_OPTIMIZATION_IN_PROGRESS 10017
#define TVX_ERROR_NOT_IN_MODEL             20001
#define TVX_ERROR_BATCH                    20002
#define TVX_ERROR_INTERNAL                 20003

/* Attribute type codes and element kinds. */
#define TVX_TYPE_CHAR      0
#define TVX_TYPE_INT       1
#define TVX_TYPE_DOUBLE    2
#define TVX_TYPE_STRING    3
#define TVX_KIND_VAR       1
#define TVX_KIND_CONSTR    2
#define TVX_KIND_QCONSTR   4
#define TVX_KIND_GENCONSTR 5
#define TVX_KIND_MODEL     0

/* Batch attribute flags: low 4 bits the type (1 int, 3 string), 0x10 "cannot be set". */
#define TVX_BATCH_READONLY 0x10

/* Values of the bounds and of an undefined double. */
#define TVX_INFINITY  1e100
#define TVX_UNDEFINED 1e101

/* Constraint senses as the library stores them (CKind, QKind); any byte is accepted. */
#define TVX_LESS_EQUAL    '<'
#define TVX_GREATER_EQUAL '>'
#define TVX_EQUAL         '='

/* Batch status numbers (BatchStatus).  Other values registered through the test hook
 * are kept as given and count as unfinished. */
#define TVX_BATCH_CREATED   1
#define TVX_BATCH_READY     2
#define TVX_BATCH_SUBMITTED 3
#define TVX_BATCH_ABORTED   4
#define TVX_BATCH_FAILED    5
#define TVX_BATCH_COMPLETED 6

/* ---- environments and models (construction is the stand-in's own interface) ---- */
TVX_API int TVXemptyenv(TVXenv **envP);
TVX_API void TVXfreeenv(TVXenv *env);
TVX_API const char *TVXgeterrormsg(TVXenv *env);          /* never NULL for a live env */
TVX_API const char *TVXgetmodelerrormsg(TVXmodel *model); /* never NULL for a live model */

TVX_API int TVXnewmodel(TVXenv *env, TVXmodel **modelP, const char *name);
TVX_API int TVXfreemodel(TVXmodel *model);
TVX_API TVXenv *TVXgetenv(TVXmodel *model);

/* Bulk additions; the new elements are pending until TVXupdatemodel.  Arrays may be
 * NULL (defaults: lb 0, ub TVX_INFINITY, obj 0, vtype 'C', no name). */
TVX_API int TVXaddvars(TVXmodel *model, int numvars, const double *lb, const double *ub, const double *obj,
                       const char *vtype, const char *const *names);
/* Linear constraints from CSR arrays: row r has the terms beg[r] .. beg[r+1]-1. */
TVX_API int TVXaddconstrs(TVXmodel *model, int numconstrs, const long long *beg, const int *ind, const double *val,
                          const char *sense, const double *rhs, const char *const *names);
/* One quadratic constraint: linear terms (lnz) and quadratic terms (qnz). */
TVX_API int TVXaddqconstr(TVXmodel *model, int lnz, const int *lind, const double *lval, int qnz, const int *qrow,
                          const int *qcol, const double *qval, char sense, double rhs, const char *name);
TVX_API int TVXaddgenconstrs(TVXmodel *model, int numgenconstrs, int form, const char *const *names);
/* Removal takes current (updated) indices; it takes effect at the next update. */
TVX_API int TVXdelvars(TVXmodel *model, int num, const int *ind);
TVX_API int TVXdelconstrs(TVXmodel *model, int num, const int *ind);
TVX_API int TVXdelqconstrs(TVXmodel *model, int num, const int *ind);
TVX_API int TVXdelgenconstrs(TVXmodel *model, int num, const int *ind);
/* Drops removed elements and appends pending ones, keeping the order of each kind. */
TVX_API int TVXupdatemodel(TVXmodel *model);

/* ---- attribute information and listing ---- */
TVX_API int TVXgetattrinfo(TVXmodel *model, const char *attrname, int *datatypeP, int *kindP, int *settableP);
TVX_API int TVXgetnumattributes(TVXmodel *model);
TVX_API int TVXgetattrname(TVXmodel *model, int attrnum, char **attrnameP);
TVX_API int TVXprefetchattr(TVXmodel *model, const char *attrname);

/* ---- model attributes ---- */
TVX_API int TVXgetintattr(TVXmodel *model, const char *attrname, int *valueP);
TVX_API int TVXsetintattr(TVXmodel *model, const char *attrname, int newvalue);
TVX_API int TVXgetdblattr(TVXmodel *model, const char *attrname, double *valueP);
TVX_API int TVXsetdblattr(TVXmodel *model, const char *attrname, double newvalue);
TVX_API int TVXgetstrattr(TVXmodel *model, const char *attrname, char **valueP);
TVX_API int TVXsetstrattr(TVXmodel *model, const char *attrname, const char *newvalue);

/* ---- one element ---- */
TVX_API int TVXgetcharattrelement(TVXmodel *model, const char *attrname, int element, char *valueP);
TVX_API int TVXsetcharattrelement(TVXmodel *model, const char *attrname, int element, char newvalue);
TVX_API int TVXgetintattrelement(TVXmodel *model, const char *attrname, int element, int *valueP);
TVX_API int TVXsetintattrelement(TVXmodel *model, const char *attrname, int element, int newvalue);
TVX_API int TVXgetdblattrelement(TVXmodel *model, const char *attrname, int element, double *valueP);
TVX_API int TVXsetdblattrelement(TVXmodel *model, const char *attrname, int element, double newvalue);
TVX_API int TVXgetstrattrelement(TVXmodel *model, const char *attrname, int element, char **valueP);
TVX_API int TVXsetstrattrelement(TVXmodel *model, const char *attrname, int element, const char *newvalue);

/* ---- index lists (len may be 0; buffers may then be NULL) ---- */
TVX_API int TVXgetcharattrlist(TVXmodel *model, const char *attrname, int len, const int *ind, char *values);
TVX_API int TVXsetcharattrlist(TVXmodel *model, const char *attrname, int len, const int *ind, const char *values);
TVX_API int TVXgetintattrlist(TVXmodel *model, const char *attrname, int len, const int *ind, int *values);
TVX_API int TVXsetintattrlist(TVXmodel *model, const char *attrname, int len, const int *ind, const int *values);
TVX_API int TVXgetdblattrlist(TVXmodel *model, const char *attrname, int len, const int *ind, double *values);
TVX_API int TVXsetdblattrlist(TVXmodel *model, const char *attrname, int len, const int *ind, const double *values);
TVX_API int TVXgetstrattrlist(TVXmodel *model, const char *attrname, int len, const int *ind, char **values);
TVX_API int TVXsetstrattrlist(TVXmodel *model, const char *attrname, int len, const int *ind,
                              const char *const *values);

/* ---- batches ---- */
TVX_API int TVXgetbatch(TVXenv *env, const char *batchID, TVXbatch **batchP);
TVX_API TVXenv *TVXgetbatchenv(TVXbatch *batch);
TVX_API int TVXfreebatch(TVXbatch *batch);
TVX_API int TVXabortbatch(TVXbatch *batch);
TVX_API int TVXretrybatch(TVXbatch *batch);
TVX_API int TVXdiscardbatch(TVXbatch *batch);
TVX_API int TVXupdatebatch(TVXbatch *batch);
TVX_API int TVXgetbatchattrflags(TVXbatch *batch, const char *attrname, int *flagsP);
TVX_API int TVXgetbatchintattr(TVXbatch *batch, const char *attrname, int *valueP);
TVX_API int TVXgetbatchstrattr(TVXbatch *batch, const char *attrname, char **valueP);
TVX_API int TVXgetnumbatchattributes(TVXenv *env);
TVX_API int TVXgetbatchattrname(TVXenv *env, int attrnum, char **attrnameP);
TVX_API int TVXgetbatchjsonsolution(TVXbatch *batch, char **jsonP);
TVX_API int TVXwritebatchjsonsolution(TVXbatch *batch, const char *filename);
TVX_API void TVXfree(void *ptr);

/* ---- test hooks of the stand-in ---- */
/* The next call of `function` returns `code`, records `message` as the last error of
 * its model or environment and writes no output (count getters return -1, pointer
 * getters NULL). */
TVX_API int TVXtest_failnext(const char *function, int code, const char *message);
/* The same for the call that follows the next `calls` calls of `function`. */
TVX_API int TVXtest_failafter(const char *function, int calls, int code, const char *message);
/* How many times `function` was called since the library was loaded (-1: unknown name). */
TVX_API long long TVXtest_calls(const char *function);
TVX_API int TVXtest_setoptimizing(TVXmodel *model, int flag);
/* Writes ignoring the settable flag: element attributes take values in index order for
 * all `len` elements of their kind (len must equal the element count); a NULL string
 * value stores "no string" (read back as NULL). */
TVX_API int TVXtest_setcharattrall(TVXmodel *model, const char *attrname, int len, const char *values);
TVX_API int TVXtest_setintattrall(TVXmodel *model, const char *attrname, int len, const int *values);
TVX_API int TVXtest_setdblattrall(TVXmodel *model, const char *attrname, int len, const double *values);
TVX_API int TVXtest_setstrattrall(TVXmodel *model, const char *attrname, int len, const char *const *values);
/* Registers a batch in the in-process table; json == NULL means no solution. */
TVX_API int TVXtest_addbatch(const char *batchID, int status, int errorcode, const char *errormessage, const char *json,
                             size_t jsonlen);
/* The terms the library holds for updated constraint `constr` (linear) or `qconstr`
 * (quadratic), variables numbered as after the last update.  With NULL term buffers
 * only the counts are written; with buffers, a capacity (in elements) below the count
 * gives a code and nothing is written. */
TVX_API int TVXtest_getconstrrow(TVXmodel *model, int constr, int capacity, int *nnzP, int *ind, double *val);
TVX_API int TVXtest_getqconstrterms(TVXmodel *model, int qconstr, int lcapacity, int *lnzP, int *lind, double *lval,
                                    int qcapacity, int *qnzP, int *qrow, int *qcol, double *qval);

#ifdef __cplusplus
}
#endif

#endif /* TEVANO_C_H */
