// The member lists of the classes whose members come from several source files, in
// the order the module binds them.
#include "ndexpr.h"

namespace ndexpr {

// MVar's 47 member names, in the order the module binds them. The list holds names only: a
// member's place here, not the file it is defined in, decides when it is bound, and the four rich
// comparisons come last.
const char *const mvar_order[] = {
    "__init__", "__dir__", "__repr__", "copy", "tolist", "fromlist", "fromvar", "nl", "transpose", "T",
    "reshape", "__getitem__", "item", "_typename", "_typeenum", "__getattr__", "__setattr__", "__mul__",
    "__pow__", "__rpow__", "__matmul__", "__add__", "__radd__", "__sub__", "__rsub__", "__rmul__",
    "__rmatmul__", "__neg__", "__pos__", "__truediv__", "__rtruediv__", "_squeeze", "_toexpr", "_idxarr",
    "sum", "diagonal", "_indexed_data", "getAttr", "setAttr", "prefetchAttr", "shape", "ndim", "size",
    "__le__", "__ge__", "__eq__", "__ne__",
};
// Computed with sizeof, which gives 47 for the list above; it follows any insertion or removal
// without being edited.
const size_t mvar_order_count = sizeof(mvar_order) / sizeof(mvar_order[0]);

// MLinExpr's names. mfunctions.cpp reaches several of them by attribute name, on this class or its
// instances, when it builds full linear element arrays: _from_mvar, _zeros_full, _is_compact,
// _to_full and _copy_full.
const char *const mlinexpr_order[] = {
    "__init__", "_is_compact", "_allows_compact", "zeros", "_zeros_full", "_concat_matmulparts",
    "_extract_Axb", "_convert_to_full", "_to_full", "_from_compact_affine_expr", "_add_matmul_part",
    "_from_matmul_right", "_from_matmul_left", "_from_matmul_right_ndarray", "_from_matmul_right_spmatrix",
    "_from_matmul_left_ndarray", "_from_matmul_left_spmatrix", "_from_mvar", "_from_mvar_compact",
    "_from_mvar_full", "_from_var", "_from_linexpr", "_from_linexprs", "__repr__", "ndim", "shape", "size",
    "_leading_adim", "item", "__getitem__", "__setitem__", "_setitem_linexpr", "_setitem_mlinexpr",
    "_setitem_iaddable", "__add__", "_add_compact_mlinexpr", "_add_compact_mlinexpr_compact",
    "_add_full_mlinexpr", "_add_full_ndarray", "__radd__", "__iadd__", "_iadd_compact_mlinexpr_compact",
    "_iadd_compact_var", "_iadd_compact_linexpr", "_iadd_compact_mlinexpr", "_iadd_full_scalar",
    "_iadd_full_ndarray", "_iadd_full_mlinexpr", "__sub__", "__rsub__", "__isub__", "__itruediv__",
    "__truediv__", "__rtruediv__", "__imul__", "_imul_compact_scalar", "_imul_compact_ndarray",
    "_imul_compact_spmatrix", "_imul_full_spmatrix", "_imul_scalar", "_imul_ndarray", "__mul__",
    "_mul_compact_ndarray", "_mul_ndarray_numpy", "_mul_full_mlinexpr_mvar", "__rmul__", "_split_lin_quad",
    "__matmul__", "_matmul_compact_spmatrix_or_ndarray", "_matmul_full_spmatrix_or_ndarray",
    "_matmul_compact_mvar", "_matmul_full_mvar", "_matmul_compact_mlinexpr",
    "_matmul_compact_mlinexpr_compact", "_matmul_full_mlinexpr", "__rmatmul__",
    "_rmatmul_compact_spmatrix_or_ndarray", "_rmatmul_full_spmatrix_or_ndarray", "_rmatmul_full_mvar",
    "_rmatmul_compact_mvar", "__pos__", "__pow__", "__rpow__", "__neg__", "__le__", "__ge__", "__eq__",
    "__ne__", "clear", "_clear_compact", "_clear_full", "getConstant", "copy", "_copy_compact", "_copy_full",
    "_flatten", "_normalize", "sum", "getValue",
};
// Counted with sizeof, as mvar_order_count is, so the list and its count cannot drift apart.
const size_t mlinexpr_order_count = sizeof(mlinexpr_order) / sizeof(mlinexpr_order[0]);

// MQuadExpr's names. mfunctions.cpp's quadratic join reads _zeros_full, _is_compact, _to_full and
// _copy_full by name, and it builds the result through the constructor with the keywords qearr and
// ndle.
const char *const mquadexpr_order[] = {
    "__init__", "__repr__", "shape", "ndim", "size", "_is_compact", "_allows_compact", "item",
    "_add_quadpart", "_concat_quadparts", "_extract_xQy", "_extract_quadexpr", "_to_full", "_convert_to_full",
    "zeros", "_zeros_full", "_from_mvar_times_mvar", "_from_quad_expr", "_from_quadfun",
    "_from_quadfun_compact", "_from_quadfun_full", "_from_mlinexpr", "__getitem__", "__setitem__",
    "_setitem_linear", "_setitem_mquadexpr", "copy", "_copy_compact", "_copy_quadparts", "_copy_full",
    "_normalize", "_flatten", "sum", "__iadd__", "_iadd_compact_mquadexpr", "_iadd_full_mquadexpr", "__add__",
    "_add_full_mlinexpr", "_add_compact_mquadexpr", "_add_full_mquadexpr", "_add_compact_mlinexpr",
    "__radd__", "__sub__", "__rsub__", "__isub__", "__itruediv__", "__truediv__", "__rtruediv__", "__imul__",
    "_imul_compact_scalar", "_imul_compact_ndarray", "_imul_full_scalar", "_imul_full_ndarray", "__mul__",
    "__rmul__", "_mul_compact_ndarray", "_mul_full_ndarray", "__matmul__",
    "_matmul_compact_ndarray_or_spmatrix", "_matmul_full_ndarray_or_spmatrix", "__rmatmul__",
    "_rmatmul_compact_ndarray_or_spmatrix", "_rmatmul_full_ndarray_or_spmatrix", "getValue", "_getConstant",
    "clear", "_clear_quad_array", "__le__", "__ge__", "__eq__", "__ne__", "__pos__", "__neg__", "__pow__",
    "__rpow__",
};
// Counted with sizeof, like the other counts in this file.
const size_t mquadexpr_order_count = sizeof(mquadexpr_order) / sizeof(mquadexpr_order[0]);

// MNLExpr's 41 names. mfunctions.cpp calls _coerce_to_exprtree_array on the class itself, by name,
// to turn every item into a tree array before numpy joins those arrays.
const char *const mnlexpr_order[] = {
    "__init__", "__repr__", "_coerce_to_exprtree_array", "_from_ndarray", "_from_mvar", "_from_mlinexpr",
    "_from_mquadexpr", "_addAsConstr", "shape", "size", "ndim", "__getitem__", "__setitem__", "item",
    "_dispatch_unary_op", "_idispatch_unary_op", "_dispatch_binary_op", "_rdispatch_binary_op",
    "_idispatch_binary_op", "__neg__", "__add__", "__radd__", "__iadd__", "__sub__", "__rsub__", "__isub__",
    "__mul__", "__rmul__", "__imul__", "__pow__", "__rpow__", "__ipow__", "__truediv__", "__rtruediv__",
    "__itruediv__", "_sum_terms", "_multiply_term_sparse_right", "_multiply_term_sparse_left", "__matmul__",
    "__rmatmul__", "sum",
};
// Counted with sizeof: 41 for the list above.
const size_t mnlexpr_order_count = sizeof(mnlexpr_order) / sizeof(mnlexpr_order[0]);

}  // namespace ndexpr
