/*
 * Shared declarations of the core module's C part: the scalar modelling objects
 * (elements, LinExpr, QuadExpr, GenExpr), the operand classification used by their
 * arithmetic, and the few services that talk to the sibling platform modules.
 */
#ifndef TEVANOPY_CORE_H
#define TEVANOPY_CORE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "exprlayout.h"
#include "tv/ref.h"

namespace tvcore {

using tv::Ref;

/* ---- element objects ---------------------------------------------------------- */

/* The layout shared with the matrix module (exprlayout.h). */
using ElementObject = TVElementObject;

extern PyTypeObject VarType;
extern PyTypeObject ConstrType;
extern PyTypeObject QConstrType;
extern PyTypeObject GenConstrType;
extern PyTypeObject LinExprType;
extern PyTypeObject QuadExprType;
extern PyTypeObject GenExprType;

inline bool is_var(PyObject *o) { return Py_TYPE(o) == &VarType; }
inline bool is_linexpr(PyObject *o) { return Py_TYPE(o) == &LinExprType; }
inline bool is_quadexpr(PyObject *o) { return Py_TYPE(o) == &QuadExprType; }
bool is_element(PyObject *o);

/* Calls visit with every item of an object array (through its buffer, any strides, in
 * C order) or of a sequence, until visit returns false; nothing else runs Python code
 * between the items.  False with an exception set when elements is neither. */
bool walk_objects(PyObject *elements, const std::function<bool(PyObject *)> &visit);

/* Short text of an element inside expression texts ("x3", "x(pending)"); new str. */
PyObject *element_label(PyObject *elem);

/* ---- operands of the scalar arithmetic ---------------------------------------- */

enum class Kind { Number, Var, Lin, Quad, NL, Other };

struct Operand {
    Kind kind = Kind::Other;
    double number = 0.0; /* the value when kind == Number */
    PyObject *obj = nullptr;
};

/* The whitelist: int, float, bool and numpy real/bool scalars are numbers; Var,
 * LinExpr, QuadExpr and NLExpr are expressions; everything else (matrix classes,
 * ndarrays, sequences, ...) is Other.  Returns false with an exception set only when a
 * number cannot be converted (e.g. an int too large for a double). */
bool classify(PyObject *o, Operand *out);
bool is_number(PyObject *o);

/* ---- fresh term lists (results under construction) ---------------------------- */

/* A linear expression being built: private lists nobody else can see yet. */
struct LinBuf {
    double constant = 0.0;
    Ref coefs;
    Ref vars;
    bool init();
    Py_ssize_t size() const { return PyList_GET_SIZE(coefs.get()); }
};

struct QuadBuf {
    LinBuf lin;
    Ref coefs;
    Ref vars1;
    Ref vars2;
    bool init();
    Py_ssize_t size() const { return PyList_GET_SIZE(coefs.get()); }
};

/* Validated view of a LinExpr's own term lists: None reads as empty; anything but a
 * list, or lists of unequal length, raise TypeError / ValueError. */
bool own_lin_terms(TVLinExprObject *le, PyObject **coefs, PyObject **vars, Py_ssize_t *n);
/* The deferred part (cont_ref): NULL for None, else a LinExpr whose own fields hold
 * its whole value.  Anything else raises. */
bool deferred_part(TVLinExprObject *le, TVLinExprObject **part);
/* Validated quadratic lists of a QuadExpr (None reads as empty). */
bool own_quad_terms(TVQuadExprObject *qe, PyObject **coefs, PyObject **v1, PyObject **v2, Py_ssize_t *n);
/* A new list of the first n items of a validated list field (None: a new empty list). */
PyObject *list_head(PyObject *field, Py_ssize_t n);
/* Replaces None in the given list fields (at most 5) by new empty lists.  Validate
 * the fields afterwards: nothing is allocated between that validation and their use. */
bool ensure_lists(PyObject **const *fields, int count);
/* The linear part of a QuadExpr, checked to be a LinExpr (borrowed). */
TVLinExprObject *quad_linear_part(TVQuadExprObject *qe);

/* Appends mult * (whole value of le) to buf.  Coefficients of scaled terms become
 * Python floats; with mult == 1.0 they are taken over as stored. */
bool lin_append(LinBuf &buf, PyObject *le, double mult);
bool quad_append(QuadBuf &buf, PyObject *qe, double mult);
bool buf_append_var(LinBuf &buf, PyObject *var, double coef);
/* Appends an operand of kind Number, Var or Lin (and Quad for QuadBuf). */
bool lin_append_operand(LinBuf &buf, const Operand &op, double mult);
bool quad_append_operand(QuadBuf &buf, const Operand &op, double mult);

/* In place on a LinExpr's own fields: le += mult * operand (number, Var, LinExpr). */
bool lin_inplace_add(TVLinExprObject *le, const Operand &op, double mult);
/* Appends a private buffer to le's own fields (None lists are replaced). */
bool lin_extend_buf(TVLinExprObject *le, LinBuf &buf);
/* In place on a QuadExpr: qe += mult * operand (number, Var, LinExpr, QuadExpr). */
bool quad_inplace_add(TVQuadExprObject *qe, const Operand &op, double mult);
bool linexpr_flatten(TVLinExprObject *le);
bool linexpr_scale(TVLinExprObject *le, double f);
bool linexpr_normalize(TVLinExprObject *le);
bool linexpr_value(PyObject *le, double *out);
/* Empties le, taking the two given (new, empty) lists. */
void linexpr_clear_value(TVLinExprObject *le, PyObject *coefs, PyObject *vars);

PyObject *linexpr_from_buf(LinBuf &buf);   /* new LinExpr taking the lists */
PyObject *quadexpr_from_buf(QuadBuf &buf); /* new QuadExpr taking the lists */
PyObject *linexpr_new_empty();

/* Coefficient of a stored term as a double (TypeError for non-numbers). */
bool coef_value(PyObject *c, double *out);

/* ---- shared number-protocol and comparison slots of Var, LinExpr, QuadExpr ---- */

PyObject *expr_add(PyObject *a, PyObject *b);
PyObject *expr_sub(PyObject *a, PyObject *b);
PyObject *expr_mul(PyObject *a, PyObject *b);
PyObject *expr_truediv(PyObject *a, PyObject *b);
PyObject *expr_neg(PyObject *a);
PyObject *expr_richcompare(PyObject *self, PyObject *other, int op);

/* Text of an expression's terms; used by str() of LinExpr and QuadExpr. */
PyObject *linexpr_text(PyObject *le);
PyObject *quadexpr_text(PyObject *qe);

/* ---- services of the sibling platform modules ---------------------------------- */

extern PyObject *g_tevano_error; /* tevanopy._exception.TevanoError */
extern PyObject *g_relation_cls; /* the core's scalar Relation */
extern PyObject *g_nlexpr_cls;   /* NLExpr (Python class) */

/* Raises TevanoError(code, text). Always returns NULL. */
PyObject *raise_tevano_error(int code, PyObject *text);
/* `_ptr` of tevanopy._util: raw solver pointer of a handle object, NULL + exception. */
void *handle_pointer(PyObject *handle);
/* `_wrapptr` of tevanopy._util: handle object of a raw pointer. */
PyObject *wrap_pointer(void *ptr);

/* Value of the solver attribute "X" of a variable (TevanoError on failure). */
bool var_solution_value(PyObject *var, PyObject **cached_model, void **cached_ptr, double *out);

/* Module-level functions offered to the model stand-in (elements.cpp, exprrows.cpp). */
extern PyMethodDef element_functions[];
extern PyMethodDef expr_row_functions[];

bool ready_element_types();
bool ready_linexpr_type();
bool ready_quadexpr_type();
bool ready_genexpr_type();

}  // namespace tvcore

#endif /* TEVANOPY_CORE_H */
