// What the source files of the quadratic matrix expression share: its fields, its form
// rule, and the declarations of its member bodies (listed in the one member table at
// the end of mquadexpr.cpp).
//
// An MQuadExpr holds its linear part `_ndle` (an MLinExpr of the expression's shape,
// compact or full on its own terms) and a quadratic part in one of two forms:
//   compact: `_quadparts` a list of bilinear parts (x, Q, y) -- x, y one-dimensional
//            MVars, Q a float64 COO matrix of shape (len(x), len(y)) whose value is
//            x^T Q y -- and `_qearr` None.  Only shapes of at most two dimensions,
//            none longer than 1, are compact, so all parts belong to the one element
//            (or there is no element and no part).
//   full:    `_qearr` an object array of the core's QuadExpr, of `_ndle`'s shape,
//            holding quadratic terms only (their own linear parts stay empty), and
//            `_quadparts` None.
// The fields are ordinary instance attributes that anyone may replace, so every loop
// that reads object pointers or QuadExpr fields checks the array's dtype, each cell's
// type and each list field first, whatever the assertions say.
//
// The members call each other through attribute lookup (`self._to_full()`,
// `self._concat_quadparts()`, `self._ndle.copy()`, ...), so subclasses and patched
// methods take part, as they would in a class statement's methods.
#ifndef TEVANOPY_MQUADEXPR_H
#define TEVANOPY_MQUADEXPR_H

#include "exprforms.h"
#include "mlinexpr.h"

#include <vector>

namespace mqe {

// ---- instance state and form ---------------------------------------------------

tv::Ref ndle_of(PyObject *self);       // `_ndle`
tv::Ref quadparts_of(PyObject *self);  // `_quadparts`
tv::Ref qearr_of(PyObject *self);      // `_qearr`
// Stores the three fields in the constructor's order: `_qearr`, `_quadparts`, `_ndle`.
void store(PyObject *self, PyObject *qearr, PyObject *quadparts, PyObject *ndle);

// The module-level class, looked up at each call.
PyObject *mquadexpr_class();

// The `_is_compact` property, with its assertions.
bool is_compact(PyObject *self);
// The operators' form rule: the compact path is taken when the receiver is compact and
// `MQuadExpr._keep_compact == 1` (read from the module-level class at each call).
bool compact_path(PyObject *self);
// `MQuadExpr._allows_compact(shape)` of the module-level class, truth-tested.
bool class_allows_compact(PyObject *shape);

// New instances of the module-level class, built with keywords as the Parts call it.
tv::Ref new_full(PyObject *qearr, PyObject *ndle);
tv::Ref new_compact(PyObject *quadparts, PyObject *ndle);

// `self._convert_to_full()` through attribute lookup.
void convert_to_full(PyObject *self);

// ---- element walks ---------------------------------------------------------------

// The cells of an array, taken out in the order of a numpy iterator opened with the
// given flags over the one operand (so numpy raises what that iterator would raise:
// zero-size operands without "zerosize_ok", read-only arrays opened for writing);
// checked to hold object pointers before any is read.  Code that runs on the cells
// afterwards cannot make the walk read freed memory.
std::vector<tv::Ref> cells(PyObject *array, npy_uint32 flags, npy_uint32 op_flags);

// TypeError "Cannot convert <dtype> to QuadExpr" unless the array holds objects.
void require_object_dtype(PyArrayObject *a);

// A 0-d object array holding `obj`.
tv::Ref hold_in_array(PyObject *obj);

// Unpacks `obj` into exactly n values as Python's `a, b, c = obj` does (same errors).
void unpack(PyObject *obj, tv::Ref *out, int n);

// ---- the members shaped like MLinExpr's ---------------------------------------------

extern const exprforms::Traits traits;

// ---- member bodies (table in mquadexpr.cpp) -------------------------------------------

// forms (mquadexpr.cpp)
tv::Ref init(PyObject *self, tv::Args &a);
tv::Ref repr(PyObject *self, tv::Args &a);
tv::Ref item(PyObject *self, tv::Args &a);
tv::Ref add_quadpart(PyObject *self, tv::Args &a);
tv::Ref concat_quadparts(PyObject *self, tv::Args &a);
tv::Ref extract_xQy(PyObject *self, tv::Args &a);
tv::Ref extract_quadexpr(PyObject *self, tv::Args &a);
tv::Ref to_full(PyObject *self, tv::Args &a);
tv::Ref convert_to_full_member(PyObject *self, tv::Args &a);
// constructors (mquadexpr_build.cpp)
tv::Ref from_mvar_times_mvar(PyObject *cls, tv::Args &a);
tv::Ref from_quad_expr(PyObject *cls, tv::Args &a);
tv::Ref from_quadfun(PyObject *cls, tv::Args &a);
tv::Ref from_quadfun_compact(PyObject *cls, tv::Args &a);
tv::Ref from_quadfun_full(PyObject *cls, tv::Args &a);
tv::Ref from_mlinexpr(PyObject *cls, tv::Args &a);
// element access (mquadexpr_access.cpp)
tv::Ref getitem(PyObject *self, tv::Args &a);
tv::Ref setitem(PyObject *self, tv::Args &a);
tv::Ref setitem_linear(PyObject *self, tv::Args &a);
tv::Ref setitem_mquadexpr(PyObject *self, tv::Args &a);
// copies, normal forms, clearing (mquadexpr_copy.cpp)
tv::Ref copy_compact(PyObject *self, tv::Args &a);
tv::Ref copy_quadparts(PyObject *self, tv::Args &a);
tv::Ref copy_full(PyObject *self, tv::Args &a);
tv::Ref normalize(PyObject *self, tv::Args &a);
tv::Ref flatten(PyObject *self, tv::Args &a);
tv::Ref clear_quad_array(PyObject *, tv::Args &a);
// reduction and evaluation (mquadexpr_reduce.cpp)
tv::Ref sum(PyObject *self, tv::Args &a);
tv::Ref get_value(PyObject *self, tv::Args &a);
tv::Ref get_constant(PyObject *self, tv::Args &a);

// ---- the operators (mquadexpr_sum.cpp, mquadexpr_product.cpp, mquadexpr_matmul.cpp) ----
//
// Steps the operator files share (mquadexpr_ops.cpp).  Operand kinds are tested the way
// the operators specify them: the core's LinExpr and QuadExpr as subtypes of the core
// types, Var, NLExpr and the matrix classes with isinstance against the names bound in
// the module at the time of the call, arrays with PyArray_Check (numpy's matrix counts),
// sparse matrices with scipy's issparse and numbers with `_isscalar`.
//
// Cell walks take the cells out of the arrays first, in row-major order, each held and
// checked to be a QuadExpr, and only then run code on them: what a cell's method does
// cannot reallocate the arrays under the walk, and the same pass is the validation that
// lets an in-place operator refuse an operand before it changes anything.


// ---- operand kinds and classes ------------------------------------------------------

tv::Ref not_implemented();
void import_numpy_and_scipy();
bool is_ndarray(PyObject *o);
bool is_sparse(PyObject *o);
bool is_scalar(PyObject *o);
bool is_var(PyObject *o);
bool is_nlexpr(PyObject *o);
bool is_mvar(PyObject *o);
bool is_mlinexpr(PyObject *o);
bool is_mquadexpr(PyObject *o);
// One of Var, LinExpr, QuadExpr, NLExpr, MVar, MLinExpr, MQuadExpr.
bool is_expression(PyObject *o);

// ---- hand-offs ----------------------------------------------------------------------

// `MNLExpr._from_mquadexpr(self)`.
tv::Ref nonlinear(PyObject *self);

void set_ndle(PyObject *self, PyObject *ndle);
// `self._ndle = PyNumber_InPlace<op>(self._ndle, operand)`.
void ndle_iadd(PyObject *self, PyObject *operand);
void ndle_imul(PyObject *self, PyObject *operand);

// ---- numbers and arrays -------------------------------------------------------------

Py_ssize_t as_ssize(PyObject *o);
Py_ssize_t size_of(PyObject *o);
tv::Ref shape_of(PyObject *o);
Py_ssize_t length_of(PyObject *o);
// The dense array of a user's sparse matrix, its structure validated first.
tv::Ref dense(PyObject *sparse);
// An ndarray subclass (numpy's matrix) viewed as a plain array of the same shape;
// anything else unchanged.
tv::Ref plain_operand(PyObject *o);
// float(arr.item()): the single value of a one-element array.
double single_value(PyObject *array);

// ---- bilinear parts -----------------------------------------------------------------

// The stored values of a part's matrix Q, checked to be scaled where they are (a
// writeable contiguous float64 array).
tv::Ref scalable_values(PyObject *Q);
// `Q.data *= factor` through numpy, the product stored back into `data`.
void scale_values(PyObject *Q, PyObject *factor);

// ---- cells of the full form ---------------------------------------------------------

// `_qearr` of a full expression as an object array (TypeError otherwise).
PyArrayObject *checked_qearr(const tv::Ref &qearr);
// The cells of an object array in row-major order, each held and checked to be a
// QuadExpr.
std::vector<tv::Ref> quad_cells(PyArrayObject *qearr);
// A new C-ordered object array of `shape`; `fill(i)` gives the new reference for cell
// i in row-major order.
template <class F>
tv::Ref filled_array(PyObject *shape, F &&fill) {
    tv::Ref out = mle::new_object_array(shape);
    PyArrayObject *a = mle::arr(out);
    char *p = static_cast<char *>(PyArray_DATA(a));
    npy_intp n = PyArray_SIZE(a);
    for (npy_intp i = 0; i < n; ++i) mle::slot_put(p + i * static_cast<npy_intp>(sizeof(PyObject *)), fill(i).release());
    return out;
}
// The cells of `qearr` repeated to `shape` by numpy's broadcasting, in row-major order
// of the broadcast (each held and checked); ValueError when it does not broadcast.
std::vector<tv::Ref> broadcast_cells(PyArrayObject *qearr, PyObject *shape);
// A numeric multiplier read as float64 (numpy's "safe" casting: TypeError for
// complex, object and string arrays) and repeated to `shape` by numpy's broadcasting,
// in row-major order of the broadcast; ValueError when it does not broadcast.
std::vector<double> broadcast_factors(PyObject *multiplier, PyObject *shape);

// ---- members (rows of the MQuadExpr table) ------------------------------------------

// sums, differences, signs, comparisons (mquadexpr_sum.cpp)
tv::Ref iadd(PyObject *self, tv::Args &a);
tv::Ref iadd_compact_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref iadd_full_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref add(PyObject *self, tv::Args &a);
tv::Ref add_full_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref add_compact_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref add_full_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref add_compact_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref radd(PyObject *self, tv::Args &a);
tv::Ref sub(PyObject *self, tv::Args &a);
tv::Ref rsub(PyObject *self, tv::Args &a);
tv::Ref isub(PyObject *self, tv::Args &a);
tv::Ref le(PyObject *self, tv::Args &a);
tv::Ref ge(PyObject *self, tv::Args &a);
tv::Ref eq(PyObject *self, tv::Args &a);
tv::Ref ne(PyObject *self, tv::Args &a);
tv::Ref pos(PyObject *self, tv::Args &a);
tv::Ref neg(PyObject *self, tv::Args &a);
// scaling, products, division, powers (mquadexpr_product.cpp)
tv::Ref itruediv(PyObject *self, tv::Args &a);
tv::Ref truediv(PyObject *self, tv::Args &a);
tv::Ref rtruediv(PyObject *self, tv::Args &a);
tv::Ref imul(PyObject *self, tv::Args &a);
tv::Ref imul_compact_scalar(PyObject *self, tv::Args &a);
tv::Ref imul_compact_ndarray(PyObject *self, tv::Args &a);
tv::Ref imul_full_scalar(PyObject *self, tv::Args &a);
tv::Ref imul_full_ndarray(PyObject *self, tv::Args &a);
tv::Ref mul(PyObject *self, tv::Args &a);
tv::Ref rmul(PyObject *self, tv::Args &a);
tv::Ref mul_compact_ndarray(PyObject *self, tv::Args &a);
tv::Ref mul_full_ndarray(PyObject *self, tv::Args &a);
tv::Ref pow(PyObject *self, tv::Args &a);
tv::Ref rpow(PyObject *self, tv::Args &a);
// matrix products (mquadexpr_matmul.cpp)
tv::Ref matmul(PyObject *self, tv::Args &a);
tv::Ref matmul_compact_ndarray_or_spmatrix(PyObject *self, tv::Args &a);
tv::Ref matmul_full_ndarray_or_spmatrix(PyObject *self, tv::Args &a);
tv::Ref rmatmul(PyObject *self, tv::Args &a);
tv::Ref rmatmul_compact_ndarray_or_spmatrix(PyObject *self, tv::Args &a);
tv::Ref rmatmul_full_ndarray_or_spmatrix(PyObject *self, tv::Args &a);


}  // namespace mqe

#endif
