// MNLExpr: the nonlinear matrix expression, a subclass of the core's GenExpr.  Its
// members are added to this table as they are built; the class exists from the start
// because the temporary constraint tests for it.
#include "ndexpr.h"

namespace ndexpr {

static const char mnlexpr_doc[] =
    "Tevano matrix nonlinear expression object.  An MNLExpr is an array of\n"
    "nonlinear expressions (expression trees), one per element, with a shape like\n"
    "a numpy ndarray.  MNLExprs are created by applying nonlinear functions or\n"
    "operations to matrix variables and expressions, for example x.nl or\n"
    "curvefns.exp(x).";

// The members in binding order, each added to the table as it is built (bodies named
// mnlexpr_<member>, declared in mnlexpr.h, defined in the file of their protocol):
//   __init__, __repr__, _coerce_to_exprtree_array, _from_ndarray, _from_mvar,
//   _from_mlinexpr, _from_mquadexpr, _addAsConstr, shape, size, ndim, __getitem__,
//   __setitem__, item, _dispatch_unary_op, _idispatch_unary_op,
//   _dispatch_binary_op, _rdispatch_binary_op, _idispatch_binary_op, __neg__,
//   __add__, __radd__, __iadd__, __sub__, __rsub__, __isub__, __mul__, __rmul__,
//   __imul__, __pow__, __rpow__, __ipow__, __truediv__, __rtruediv__, __itruediv__,
//   _sum_terms, _multiply_term_sparse_right, _multiply_term_sparse_left,
//   __matmul__, __rmatmul__, sum
const ClassTable mnlexpr_table = {mnlexpr_doc, nullptr, 0};

}  // namespace ndexpr
