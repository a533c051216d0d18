// MQuadExpr: the quadratic matrix expression.  Its members are added to this table as
// they are built; the class exists from the start so that the other classes can test
// for it.
#include "ndexpr.h"

namespace ndexpr {

static const char mquadexpr_doc[] =
    "Tevano matrix quadratic expression object.  An MQuadExpr is an array of\n"
    "quadratic expressions, one per element, with a shape like a numpy ndarray.\n"
    "MQuadExprs are created by arithmetic on MVar and MLinExpr objects, for\n"
    "example the product x @ Q @ x or the elementwise product x * y of two\n"
    "matrix variables.";

// The members in binding order, each added to the table as it is built (bodies named
// mquadexpr_<member>, declared in mquadexpr.h, defined in the file of their protocol):
//   __init__, __repr__, shape, ndim, size, _is_compact, _allows_compact, item,
//   _add_quadpart, _concat_quadparts, _extract_xQy, _extract_quadexpr, _to_full,
//   _convert_to_full, zeros, _zeros_full, _from_mvar_times_mvar, _from_quad_expr,
//   _from_quadfun, _from_quadfun_compact, _from_quadfun_full, _from_mlinexpr,
//   __getitem__, __setitem__, _setitem_linear, _setitem_mquadexpr, copy,
//   _copy_compact, _copy_quadparts, _copy_full, _normalize, _flatten, sum,
//   __iadd__, _iadd_compact_mquadexpr, _iadd_full_mquadexpr, __add__,
//   _add_full_mlinexpr, _add_compact_mquadexpr, _add_full_mquadexpr,
//   _add_compact_mlinexpr, __radd__, __sub__, __rsub__, __isub__, __itruediv__,
//   __truediv__, __rtruediv__, __imul__, _imul_compact_scalar,
//   _imul_compact_ndarray, _imul_full_scalar, _imul_full_ndarray, __mul__,
//   __rmul__, _mul_compact_ndarray, _mul_full_ndarray, __matmul__,
//   _matmul_compact_ndarray_or_spmatrix, _matmul_full_ndarray_or_spmatrix,
//   __rmatmul__, _rmatmul_compact_ndarray_or_spmatrix,
//   _rmatmul_full_ndarray_or_spmatrix, getValue, _getConstant, clear,
//   _clear_quad_array, __le__, __ge__, __eq__, __ne__, __pos__, __neg__, __pow__,
//   __rpow__
const ClassTable mquadexpr_table = {mquadexpr_doc, nullptr, 0};

}  // namespace ndexpr
