// What the source files of the nonlinear matrix expression share (mnlexpr.cpp holds
// the class's member table; the operators and the matrix products live in files of
// their own).
//
// An MNLExpr holds one field, `_nlearr`: an object array of the core's NLExpr, each
// holding an expression tree in `_root`.  The constructor keeps whatever it is given,
// so every member reads the field as a user's object: element arrays are read through
// numpy's object conversion and their elements are taken out before any element code
// runs (ndmap.h), and elements are reached through attribute access only (`_root`),
// never through a layout.
#ifndef TEVANOPY_MNLEXPR_H
#define TEVANOPY_MNLEXPR_H

#include "ndexpr.h"
#include "ndmap.h"

#include <vector>

namespace mnl {

// The module-level classes and names, read from the module namespace at each call.
PyObject *mnlexpr_class();
PyObject *nlexpr_class();
PyObject *exprtree_class();

tv::Ref nlearr_of(PyObject *self);  // `self._nlearr`
tv::Ref new_mnlexpr(PyObject *nlearr);  // MNLExpr(nlearr) of the module

// The tree array of a matrix operand, through `owner._coerce_to_exprtree_array`
// (the receiver, or the module's class).
tv::Ref tree_array(PyObject *owner, PyObject *value);

// Kinds of the operands of the elementwise operators and of item assignment.
enum class Operand { Array, Scalar, Other };
// `reflected`: the reflected operators take no MNLExpr as an array operand.
Operand classify(PyObject *other, bool reflected);
bool is_ndarray(PyObject *o);
bool is_sparse(PyObject *o);
bool is_mnlexpr(PyObject *o);
bool is_array_kind(PyObject *o, bool with_mnlexpr);  // ndarray, MVar, MLinExpr, MQuadExpr(, MNLExpr)

// The one tree of a scalar operand (`NLExpr._coerce_to_exprtree`).
tv::Ref scalar_tree(PyObject *other);

// `_isscalar(o) and o == 2.0`.
bool is_scalar_two(PyObject *o);
bool equals(PyObject *o, double v);

// The element's tree (`elem._root`) and its replacement.
tv::Ref root_of(PyObject *elem);
void set_root(PyObject *elem, PyObject *tree);

tv::Ref not_implemented();

// Sets each cell's root in order; when a write fails, the cells written so far get
// their old roots back (latest first) and the error propagates.
void commit_roots(const std::vector<PyObject *> &cells, const std::vector<tv::Ref> &new_roots,
                  const std::vector<tv::Ref> &old_roots);

// ---- member bodies defined in the protocol files -------------------------------

// mnlexpr_ops.cpp: elementwise operators, plain, reflected and in place.
tv::Ref dispatch_unary_op(PyObject *self, tv::Args &a);
tv::Ref idispatch_unary_op(PyObject *self, tv::Args &a);
tv::Ref dispatch_binary_op(PyObject *self, tv::Args &a);
tv::Ref rdispatch_binary_op(PyObject *self, tv::Args &a);
tv::Ref idispatch_binary_op(PyObject *self, tv::Args &a);
tv::Ref mnl_neg(PyObject *self, tv::Args &a);
tv::Ref mnl_add(PyObject *self, tv::Args &a);
tv::Ref mnl_radd(PyObject *self, tv::Args &a);
tv::Ref mnl_iadd(PyObject *self, tv::Args &a);
tv::Ref mnl_sub(PyObject *self, tv::Args &a);
tv::Ref mnl_rsub(PyObject *self, tv::Args &a);
tv::Ref mnl_isub(PyObject *self, tv::Args &a);
tv::Ref mnl_mul(PyObject *self, tv::Args &a);
tv::Ref mnl_rmul(PyObject *self, tv::Args &a);
tv::Ref mnl_imul(PyObject *self, tv::Args &a);
tv::Ref mnl_pow(PyObject *self, tv::Args &a);
tv::Ref mnl_rpow(PyObject *self, tv::Args &a);
tv::Ref mnl_ipow(PyObject *self, tv::Args &a);
tv::Ref mnl_truediv(PyObject *self, tv::Args &a);
tv::Ref mnl_rtruediv(PyObject *self, tv::Args &a);
tv::Ref mnl_itruediv(PyObject *self, tv::Args &a);

// mnlexpr_matmul.cpp: matrix products.
tv::Ref sum_terms(PyObject *self, tv::Args &a);
tv::Ref multiply_term_sparse_right(PyObject *self, tv::Args &a);
tv::Ref multiply_term_sparse_left(PyObject *self, tv::Args &a);
tv::Ref mnl_matmul(PyObject *self, tv::Args &a);
tv::Ref mnl_rmatmul(PyObject *self, tv::Args &a);

}  // namespace mnl

#endif
