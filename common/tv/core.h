// Typed access to the core module's scalar expressions.  Direct field access is
// always preceded by a type check: a cell that is not the core's LinExpr/QuadExpr,
// or a list field that is not a list, raises TypeError instead of being read.
#ifndef TEVANOPY_TV_CORE_H
#define TEVANOPY_TV_CORE_H

#include "exprlayout.h"
#include "tv/module.h"

namespace tv::core {

extern Held linexpr_type;
extern Held quadexpr_type;

// Set-up step: fetch LinExpr, then QuadExpr, from tevanopy._core with their size checks.
void check_layouts(Setup &setup);

inline bool is_linexpr(PyObject *o) noexcept {
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(linexpr_type.get()));
}
inline bool is_quadexpr(PyObject *o) noexcept {
    return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject *>(quadexpr_type.get()));
}

// TypeError "Cannot convert <cell type> to <core type>" for anything else.
TVLinExprObject *as_linexpr(PyObject *o);
TVQuadExprObject *as_quadexpr(PyObject *o);
// As above, but None gives nullptr (the caller then fails at its method call).
TVLinExprObject *as_linexpr_or_none(PyObject *o);
TVQuadExprObject *as_quadexpr_or_none(PyObject *o);

// A list field of an expression; TypeError "Expected list, got <type>" otherwise.
PyObject *list_field(PyObject *field);

// New empty expressions, made through the type call.
Ref new_linexpr();
Ref new_quadexpr();

}  // namespace tv::core

#endif
