// The names of the matrix module, each written once.
//
// Interned strings.  Every attribute, member, keyword and namespace name that the
// module's C++ code passes to the interpreter is listed here and becomes one
// `tv::Name n_<text>` (interned when the module is set up): `ENTRY(_vararr)` gives
// `n__vararr`, the str "_vararr".  Add a name to this list rather than declaring a
// `tv::Name` in a source file.
//
// numpy and scipy.sparse attributes.  `np_<attr>` and `sp_<attr>` are fetched on
// first use and kept for the process (`sp_issparse`, `np_asarray`, ...); numpy and
// scipy are imported then, never when the module is loaded.
#ifndef TEVANOPY_NAMES_H
#define TEVANOPY_NAMES_H

#include "tv.h"

// Each entry is pasted after n_ and also stringized, so it must be a valid identifier tail spelled
// exactly as the interpreter-side name; anything else goes in NDEXPR_TEXTS. Leading underscores
// carry over: _ gives n__ and __dict__ gives n___dict__. The list is expanded twice, with a
// defining macro in names.cpp and a declaring one below, so adding an entry here is the whole
// change. An entry listed twice defines the same variable twice in names.cpp and the build fails.
// Order carries no meaning, since each entry becomes its own variable.
#define NDEXPR_NAMES(ENTRY) \
    ENTRY(A) \
    ENTRY(Constr) \
    ENTRY(EQUAL) \
    ENTRY(ERROR_INVALID_ARGUMENT) \
    ENTRY(ERROR_NOT_IN_MODEL) \
    ENTRY(Error) \
    ENTRY(GREATER_EQUAL) \
    ENTRY(GenConstr) \
    ENTRY(Iterable) \
    ENTRY(LESS_EQUAL) \
    ENTRY(MConstr) \
    ENTRY(MGenConstr) \
    ENTRY(MLinExpr) \
    ENTRY(MNLExpr) \
    ENTRY(MQConstr) \
    ENTRY(MQuadExpr) \
    ENTRY(MVar) \
    ENTRY(MaskedArray) \
    ENTRY(NLExpr) \
    ENTRY(NOT_IN_MODEL) \
    ENTRY(NumpyVersion) \
    ENTRY(O) \
    ENTRY(QConstr) \
    ENTRY(Relation) \
    ENTRY(T) \
    ENTRY(TVX) \
    ENTRY(TevanoError) \
    ENTRY(U1) \
    ENTRY(Var) \
    ENTRY(W) \
    ENTRY(X) \
    ENTRY(_) \
    ENTRY(_ExprTree) \
    ENTRY(__) \
    ENTRY(__dict__) \
    ENTRY(__enter__) \
    ENTRY(__exit__) \
    ENTRY(__setattr__) \
    ENTRY(__version__) \
    ENTRY(_add_compact_mlinexpr) \
    ENTRY(_add_compact_mlinexpr_compact) \
    ENTRY(_add_compact_mquadexpr) \
    ENTRY(_add_full_mlinexpr) \
    ENTRY(_add_full_mquadexpr) \
    ENTRY(_add_full_ndarray) \
    ENTRY(_add_matmul_part) \
    ENTRY(_add_quadpart) \
    ENTRY(_all_refs_match) \
    ENTRY(_apply_array_manipulation_routine) \
    ENTRY(_allows_compact) \
    ENTRY(_attrlist) \
    ENTRY(_axis_to_axeslist) \
    ENTRY(_broadcast_shapes) \
    ENTRY(_clear_compact) \
    ENTRY(_clear_full) \
    ENTRY(_clear_quad_array) \
    ENTRY(_cmodel) \
    ENTRY(_coerce_to_exprtree) \
    ENTRY(_coerce_to_exprtree_array) \
    ENTRY(_colno) \
    ENTRY(_concat_matmulparts) \
    ENTRY(_concat_quadparts) \
    ENTRY(_const) \
    ENTRY(_constrarr) \
    ENTRY(_convert_to_full) \
    ENTRY(_copy_compact) \
    ENTRY(_copy_full) \
    ENTRY(_copy_learr) \
    ENTRY(_copy_learr_qearr) \
    ENTRY(_copy_quadparts) \
    ENTRY(_dense_matmul_kernel) \
    ENTRY(_dispatch_binary_op) \
    ENTRY(_dispatch_unary_op) \
    ENTRY(_extract_Axb) \
    ENTRY(_extract_quadexpr) \
    ENTRY(_extract_xQy) \
    ENTRY(_flatten) \
    ENTRY(_from_compact_affine_expr) \
    ENTRY(_from_constant) \
    ENTRY(_from_divide) \
    ENTRY(_from_linexpr) \
    ENTRY(_from_matmul_left) \
    ENTRY(_from_matmul_left_ndarray) \
    ENTRY(_from_matmul_left_spmatrix) \
    ENTRY(_from_matmul_right) \
    ENTRY(_from_matmul_right_ndarray) \
    ENTRY(_from_matmul_right_spmatrix) \
    ENTRY(_from_minus) \
    ENTRY(_from_mlinexpr) \
    ENTRY(_from_mquadexpr) \
    ENTRY(_from_multiply) \
    ENTRY(_from_mvar) \
    ENTRY(_from_mvar_compact) \
    ENTRY(_from_mvar_full) \
    ENTRY(_from_mvar_times_mvar) \
    ENTRY(_from_plus) \
    ENTRY(_from_pow) \
    ENTRY(_from_quad_expr) \
    ENTRY(_from_quadfun_compact) \
    ENTRY(_from_quadfun_full) \
    ENTRY(_from_square) \
    ENTRY(_from_uminus) \
    ENTRY(_from_var) \
    ENTRY(_genconstrno) \
    ENTRY(_getattrinfo) \
    ENTRY(_gettypedattrlist) \
    ENTRY(_iadd_compact_linexpr) \
    ENTRY(_iadd_compact_mlinexpr) \
    ENTRY(_iadd_compact_mlinexpr_compact) \
    ENTRY(_iadd_compact_mquadexpr) \
    ENTRY(_iadd_compact_var) \
    ENTRY(_iadd_full_mlinexpr) \
    ENTRY(_iadd_full_mquadexpr) \
    ENTRY(_iadd_full_ndarray) \
    ENTRY(_iadd_full_scalar) \
    ENTRY(_idispatch_binary_op) \
    ENTRY(_idispatch_unary_op) \
    ENTRY(_idxarr) \
    ENTRY(_imul_compact_ndarray) \
    ENTRY(_imul_compact_scalar) \
    ENTRY(_imul_compact_spmatrix) \
    ENTRY(_imul_full_ndarray) \
    ENTRY(_imul_full_scalar) \
    ENTRY(_imul_full_spmatrix) \
    ENTRY(_imul_ndarray) \
    ENTRY(_imul_scalar) \
    ENTRY(_is_compact) \
    ENTRY(_isscalar) \
    ENTRY(_isstr) \
    ENTRY(_keep_compact) \
    ENTRY(_leading_adim) \
    ENTRY(_learr) \
    ENTRY(_linexpr_terms) \
    ENTRY(_mask) \
    ENTRY(_matmul_compact_mlinexpr) \
    ENTRY(_matmul_compact_mlinexpr_compact) \
    ENTRY(_matmul_compact_mvar) \
    ENTRY(_matmul_compact_ndarray_or_spmatrix) \
    ENTRY(_matmul_compact_spmatrix_or_ndarray) \
    ENTRY(_matmul_full_mlinexpr) \
    ENTRY(_matmul_full_mvar) \
    ENTRY(_matmul_full_ndarray_or_spmatrix) \
    ENTRY(_matmul_full_spmatrix_or_ndarray) \
    ENTRY(_matmul_shape) \
    ENTRY(_matmulparts) \
    ENTRY(_mul) \
    ENTRY(_mul_compact_ndarray) \
    ENTRY(_mul_full_mlinexpr_mvar) \
    ENTRY(_mul_full_ndarray) \
    ENTRY(_mul_ndarray_numpy) \
    ENTRY(_multiply_term_sparse_left) \
    ENTRY(_multiply_term_sparse_right) \
    ENTRY(_ndle) \
    ENTRY(_nlearr) \
    ENTRY(_normalize) \
    ENTRY(_numqconstrs) \
    ENTRY(_numrows) \
    ENTRY(_prefetchattr) \
    ENTRY(_qconstrarr) \
    ENTRY(_qconstrno) \
    ENTRY(_qearr) \
    ENTRY(_quadexpr_terms) \
    ENTRY(_quadparts) \
    ENTRY(_rdispatch_binary_op) \
    ENTRY(_rmatmul_compact_mvar) \
    ENTRY(_rmatmul_compact_ndarray_or_spmatrix) \
    ENTRY(_rmatmul_compact_spmatrix_or_ndarray) \
    ENTRY(_rmatmul_full_mvar) \
    ENTRY(_rmatmul_full_ndarray_or_spmatrix) \
    ENTRY(_rmatmul_full_spmatrix_or_ndarray) \
    ENTRY(_root) \
    ENTRY(_rowno) \
    ENTRY(_setitem_iaddable) \
    ENTRY(_setitem_linear) \
    ENTRY(_setitem_linexpr) \
    ENTRY(_setitem_mlinexpr) \
    ENTRY(_setitem_mquadexpr) \
    ENTRY(_settypedattrlist) \
    ENTRY(_sparse_left_matmul_kernel) \
    ENTRY(_sparse_right_matmul_kernel) \
    ENTRY(_split_lin_quad) \
    ENTRY(_sum_terms) \
    ENTRY(_to_full) \
    ENTRY(_toexpr) \
    ENTRY(_typeenum) \
    ENTRY(_typename) \
    ENTRY(_vararr) \
    ENTRY(_zeros_full) \
    ENTRY(add) \
    ENTRY(addGenConstrNL) \
    ENTRY(append) \
    ENTRY(astype) \
    ENTRY(axis) \
    ENTRY(b) \
    ENTRY(casting) \
    ENTRY(clear) \
    ENTRY(col) \
    ENTRY(concatenate) \
    ENTRY(coords) \
    ENTRY(copy) \
    ENTRY(count) \
    ENTRY(data) \
    ENTRY(diagonal) \
    ENTRY(do_raise) \
    ENTRY(dtype) \
    ENTRY(f_multiply) \
    ENTRY(f_sum) \
    ENTRY(fill) \
    ENTRY(flat) \
    ENTRY(flatten) \
    ENTRY(force_full) \
    ENTRY(csr) \
    ENTRY(format) \
    ENTRY(formatter) \
    ENTRY(fromlist) \
    ENTRY(getAttr) \
    ENTRY(getConstant) \
    ENTRY(getLinExpr) \
    ENTRY(getValue) \
    ENTRY(has_sorted_indices) \
    ENTRY(hstack) \
    ENTRY(indices) \
    ENTRY(indptr) \
    ENTRY(item) \
    ENTRY(kind) \
    ENTRY(lib) \
    ENTRY(matmulparts) \
    ENTRY(ndim) \
    ENTRY(ndle) \
    ENTRY(object) \
    ENTRY(order) \
    ENTRY(otypes) \
    ENTRY(partial) \
    ENTRY(qearr) \
    ENTRY(quadparts) \
    ENTRY(ravel) \
    ENTRY(requirements) \
    ENTRY(reshape) \
    ENTRY(row) \
    ENTRY(setAttr) \
    ENTRY(shape) \
    ENTRY(size) \
    ENTRY(sort_indices) \
    ENTRY(sorted_indices) \
    ENTRY(squeeze) \
    ENTRY(sum) \
    ENTRY(toarray) \
    ENTRY(tocoo) \
    ENTRY(tolist) \
    ENTRY(transpose) \
    ENTRY(vectorize) \
    ENTRY(vstack) \
    ENTRY(x) \
    ENTRY(x_left) \
    ENTRY(x_right) \
    ENTRY(zeros)

// Names that are no C identifier.
#define NDEXPR_TEXTS(ENTRY) \
    ENTRY(s_empty, "") \
    ENTRY(s_1_23_0, "1.23.0") \
    ENTRY(s_numpy_ma, "numpy.ma")

// Each entry becomes np_<attr>, a tv::LazyAttr over tv::numpy whose attribute name is the
// stringized entry, so the spelling must match numpy's own. The prefix keeps these apart from the
// interned names: concatenate and zeros sit in both lists and yield n_concatenate and
// np_concatenate, n_zeros and np_zeros, with no clash. Only top-level numpy attributes can be
// listed, since one stringized token cannot hold a dot.
#define NDEXPR_NUMPY_ATTRS(ENTRY) \
    ENTRY(all) \
    ENTRY(any) \
    ENTRY(array) \
    ENTRY(asarray) \
    ENTRY(broadcast_to) \
    ENTRY(concatenate) \
    ENTRY(empty) \
    ENTRY(empty_like) \
    ENTRY(float64) \
    ENTRY(fromiter) \
    ENTRY(generic) \
    ENTRY(int32) \
    ENTRY(integer) \
    ENTRY(isfinite) \
    ENTRY(issubdtype) \
    ENTRY(matrix) \
    ENTRY(max) \
    ENTRY(ndarray) \
    ENTRY(ones) \
    ENTRY(printoptions) \
    ENTRY(prod) \
    ENTRY(require) \
    ENTRY(zeros)

// scipy.sparse's classes and routines that read a matrix's index arrays (the
// constructors, kron, hstack, ...) are not here: scipynames.h names them, for the few
// files that make the values scipy may be handed (scipysparse.h).
#define NDEXPR_SCIPY_SPARSE_ATTRS(ENTRY) \
    ENTRY(issparse) \
    ENTRY(sparray)

namespace ndexpr {

// The declaring macros paste the same prefixes as the defining ones in names.cpp, so each extern
// here names exactly one definition there; a prefix changed on one side only leaves the
// declaration without a definition, and linking fails once it is used. They are undefined again
// right after use, so files that include this header cannot pick them up.
#define NDEXPR_DECLARE_NAME(text) extern tv::Name n_##text;
// The text argument is dropped: only the identifier is declared, as in extern tv::Name
// s_numpy_ma;, and the string lives solely in the definition in names.cpp.
#define NDEXPR_DECLARE_TEXT(ident, text) extern tv::Name ident;
// Being extern with one definition, each np_ and sp_ variable is a single object shared by every
// file, so an attribute is fetched and kept once for the process rather than once per file.
#define NDEXPR_DECLARE_NP(attr) extern tv::LazyAttr np_##attr;
// sp_ entries are bound to scipy_sparse, which is declared only after these lines; declaring them
// does not need it, while their definitions in names.cpp do and come after its definition there.
#define NDEXPR_DECLARE_SP(attr) extern tv::LazyAttr sp_##attr;
// All four expansions sit inside namespace ndexpr, so the variables are ndexpr::n_...,
// ndexpr::s_..., ndexpr::np_... and ndexpr::sp_..., matching the namespace that names.cpp defines
// them in; the two must stay in the same namespace or the declarations go unmet.
NDEXPR_NAMES(NDEXPR_DECLARE_NAME)
NDEXPR_TEXTS(NDEXPR_DECLARE_TEXT)
NDEXPR_NUMPY_ATTRS(NDEXPR_DECLARE_NP)
NDEXPR_SCIPY_SPARSE_ATTRS(NDEXPR_DECLARE_SP)
#undef NDEXPR_DECLARE_NAME
#undef NDEXPR_DECLARE_TEXT
#undef NDEXPR_DECLARE_NP
#undef NDEXPR_DECLARE_SP

extern tv::LazyModule scipy_sparse;

}  // namespace ndexpr

#endif
