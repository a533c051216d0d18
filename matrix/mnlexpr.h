// What the source files of the nonlinear matrix expression share (mnlexpr.cpp holds
// the class's member table; the operators and the matrix products live in files of
// their own).
//
// An MNLExpr holds one field, `_nlearr`: an object array of the core's NLExpr, each
// holding an expression tree in `_root`.  The constructor keeps whatever it is given,
// so every member reads the field as a user's object: element arrays are read through
// numpy's object conversion with their elements taken out before any element code
// runs (`vectorize`, `update_pairs` of ndmaps.h), and elements are reached through
// attribute access only (`_root`), never through a layout.
#ifndef TEVANOPY_MNLEXPR_H
#define TEVANOPY_MNLEXPR_H

#include "ndexpr.h"
#include "operands.h"

#include <vector>

namespace ndexpr {

tv::Ref nlearr_of(PyObject *self);      // `self._nlearr`
tv::Ref new_mnlexpr(PyObject *nlearr);  // MNLExpr(nlearr) of the module namespace

// The tree array of a matrix operand, through `owner._coerce_to_exprtree_array`
// (the receiver, or the module's class).
tv::Ref tree_array_of(PyObject *owner, PyObject *value);

// Kinds of the operands of the elementwise operators and of item assignment: an array
// (ndarray, MVar, MLinExpr, MQuadExpr and, unless reflected, MNLExpr: one tree per
// element), a scalar (Var, LinExpr, QuadExpr, NLExpr or a number: one tree), or of no
// kind handled here.  An ndarray of any dtype is an array: the coercion makes each of
// its elements a constant through float(), so "10" is 10.0 and what float() refuses
// raises float()'s own error.
enum class NLOperand { Array, Scalar, Other };
NLOperand nl_operand_kind(PyObject *other, bool reflected);
bool is_tree_array_kind(PyObject *o, bool with_mnlexpr);

// The one tree of a scalar operand (`NLExpr._coerce_to_exprtree`).
tv::Ref scalar_tree(PyObject *other);

// `_isscalar(o) and o == 2.0`.
bool is_scalar_two(PyObject *o);

// An element's tree (`elem._root`).
tv::Ref root_of(PyObject *elem);

// Sets each cell's root in order; when a write fails, the cells written so far get
// their old roots back (latest first) and the error propagates.
void commit_roots(const std::vector<PyObject *> &cells, const tv::Refs &new_roots, const tv::Refs &old_roots);

// ---- members ----------------------------------------------------------------------

// The bodies of the members, listed in binding order in the class table at the end of
// mnlexpr.cpp.

// construction, text form, tree arrays, element access, sum (mnlexpr.cpp)
tv::Ref mnlexpr_init(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_repr(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_coerce_to_exprtree_array(PyObject *, tv::Args &a);
tv::Ref mnlexpr_from_ndarray(PyObject *cls, tv::Args &a);
tv::Ref mnlexpr_from_mvar(PyObject *cls, tv::Args &a);
tv::Ref mnlexpr_from_mlinexpr(PyObject *cls, tv::Args &a);
tv::Ref mnlexpr_from_mquadexpr(PyObject *cls, tv::Args &a);
tv::Ref mnlexpr_addAsConstr(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_shape(PyObject *self);
tv::Ref mnlexpr_size(PyObject *self);
tv::Ref mnlexpr_ndim(PyObject *self);
tv::Ref mnlexpr_getitem(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_setitem(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_item(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_sum(PyObject *self, tv::Args &a);

// elementwise operators, plain, reflected and in place (mnlexpr_ops.cpp)
tv::Ref mnlexpr_dispatch_unary_op(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_idispatch_unary_op(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_dispatch_binary_op(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_rdispatch_binary_op(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_idispatch_binary_op(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_neg(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_add(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_radd(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_iadd(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_sub(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_rsub(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_isub(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_mul(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_rmul(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_imul(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_pow(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_rpow(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_ipow(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_truediv(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_rtruediv(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_itruediv(PyObject *self, tv::Args &a);

// matrix products (mnlexpr_matmul.cpp)
tv::Ref mnlexpr_sum_terms(PyObject *, tv::Args &a);
tv::Ref mnlexpr_multiply_term_sparse_right(PyObject *, tv::Args &a);
tv::Ref mnlexpr_multiply_term_sparse_left(PyObject *, tv::Args &a);
tv::Ref mnlexpr_matmul(PyObject *self, tv::Args &a);
tv::Ref mnlexpr_rmatmul(PyObject *self, tv::Args &a);

}  // namespace ndexpr

#endif
