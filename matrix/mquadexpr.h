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

namespace ndexpr {

// ---- instance state and form ---------------------------------------------------

tv::Ref ndle_of(PyObject *self);       // `_ndle`
tv::Ref quadparts_of(PyObject *self);  // `_quadparts`
tv::Ref qearr_of(PyObject *self);      // `_qearr`
// The linear part as a full product or sum with `operand` takes it: where `operand` is a
// dense object array and the part would take the linear class's compact path (which
// reads the array as float64 numbers), a full equal of the part; else the part itself.
// The receiver's own part keeps its form.
tv::Ref ndle_for_operand(PyObject *self, PyObject *operand);
// Stores the three fields in the constructor's order: `_qearr`, `_quadparts`, `_ndle`.
void quad_store(PyObject *self, PyObject *qearr, PyObject *quadparts, PyObject *ndle);

// The `_is_compact` property, with its assertions.
bool quad_is_compact(PyObject *self);
// The operators' form rule: the compact path is taken when the receiver is compact and
// `MQuadExpr._keep_compact == 1` (read from the module-level class at each call).
bool quad_compact_path(PyObject *self);
// The operators' first step: true for the compact path; otherwise the receiver has been
// switched to the full form for good (also when the operand is then declined).
bool quad_compact_or_full(PyObject *self);
// `MQuadExpr._allows_compact(shape)` of the module-level class, truth-tested.
bool quad_class_allows_compact(PyObject *shape);

// New instances of the class bound in the module namespace now, called by keyword
// (`MQuadExpr(qearr=..., ndle=...)`, `MQuadExpr(quadparts=..., ndle=...)`), so a class
// bound in its place receives the arguments as Python code passes them.
tv::Ref new_full_quad(PyObject *qearr, PyObject *ndle);
tv::Ref new_compact_quad(PyObject *quadparts, PyObject *ndle);

// `self._convert_to_full()` through attribute lookup.
void quad_convert_to_full(PyObject *self);

// ---- element walks ---------------------------------------------------------------

// The cells of an array, taken out in the order of a numpy iterator opened with the
// given flags over the one operand (so numpy raises what that iterator would raise:
// zero-size operands without "zerosize_ok", read-only arrays opened for writing);
// checked to hold object pointers before any is read.  Code that runs on the cells
// afterwards cannot make the walk read freed memory.
tv::Refs quad_cells(PyObject *array, npy_uint32 flags, npy_uint32 op_flags);

// Stores a copy (`copy()`) of every cell of `source` at the same position of `target`, a
// new object array of the same shape that nobody else holds.
void quad_copy_cells(PyObject *source, PyObject *target);

// Lets the collector skip a QuadExpr whose new lists hold only floats and variables
// (tracks it again otherwise), as code that fills expressions with lists of its own does.
void quad_settle(PyObject *qe);
// Tracks a QuadExpr that a writer gave an object of a collected type, with what it holds.
void quad_track(PyObject *qe);

// TypeError "Cannot convert <dtype> to QuadExpr" unless the array holds objects.
void quad_require_object_dtype(PyArrayObject *a);

// ---- the members shaped like MLinExpr's ---------------------------------------------

extern const FormTraits mquadexpr_forms;

// ---- member bodies (table in mquadexpr.cpp) -------------------------------------------

// forms (mquadexpr.cpp)
tv::Ref mquadexpr_init(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_repr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_item(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_add_quadpart(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_concat_quadparts(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_extract_xQy(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_extract_quadexpr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_to_full(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_convert_to_full(PyObject *self, tv::Args &a);
// constructors (mquadexpr_build.cpp)
tv::Ref mquadexpr_from_mvar_times_mvar(PyObject *cls, tv::Args &a);
tv::Ref mquadexpr_from_quad_expr(PyObject *cls, tv::Args &a);
tv::Ref mquadexpr_from_quadfun(PyObject *cls, tv::Args &a);
tv::Ref mquadexpr_from_quadfun_compact(PyObject *cls, tv::Args &a);
tv::Ref mquadexpr_from_quadfun_full(PyObject *cls, tv::Args &a);
tv::Ref mquadexpr_from_mlinexpr(PyObject *cls, tv::Args &a);
// element access (mquadexpr_access.cpp)
tv::Ref mquadexpr_getitem(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_setitem(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_setitem_linear(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_setitem_mquadexpr(PyObject *self, tv::Args &a);
// copies, normal forms, clearing (mquadexpr_copy.cpp)
tv::Ref mquadexpr_copy_compact(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_copy_quadparts(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_copy_full(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_normalize(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_flatten(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_clear_quad_array(PyObject *, tv::Args &a);
// reduction and evaluation (mquadexpr_reduce.cpp)
tv::Ref mquadexpr_sum(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_getValue(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_getConstant(PyObject *self, tv::Args &a);

// ---- the operators (mquadexpr_sum.cpp, mquadexpr_product.cpp, mquadexpr_matmul.cpp) ----
//
// Steps the operator files share (mquadexpr_ops.cpp).  Cell walks take the cells out of
// the arrays first, in row-major order, each held and checked to be a QuadExpr, and only
// then run code on them: what a cell's method does cannot reallocate the arrays under
// the walk, and the same pass is the validation that lets an in-place operator refuse
// an operand before it changes anything.

// One of Var, LinExpr, QuadExpr, NLExpr, MVar, MLinExpr, MQuadExpr: an operand whose
// product with a quadratic expression is nonlinear.
bool is_quad_factor(PyObject *o);
// `MNLExpr._from_mquadexpr(self)`.
tv::Ref quad_nonlinear(PyObject *self);
// `self._ndle = ...`, and `self._ndle = PyNumber_InPlace<op>(self._ndle, operand)`.
void quad_set_ndle(PyObject *self, PyObject *ndle);
void quad_ndle_iadd(PyObject *self, PyObject *operand);
void quad_ndle_imul(PyObject *self, PyObject *operand);
// float(arr.item()): the single value of a one-element array.
double quad_single_value(PyObject *array);

// `Q.data *= factor` through numpy, the product stored back into `data`.
void quad_scale_values(PyObject *Q, PyObject *factor);

// `_copy_quadparts()` of a compact receiver (its parts merged into one, copied) with the
// copy's stored values multiplied by `factor`.
tv::Ref quad_scaled_parts(PyObject *self, double factor);

// `_qearr` of a full expression as an object array (TypeError otherwise).
PyArrayObject *quad_checked_qearr(const tv::Ref &qearr);
// The cells of an object array in row-major order, each held and checked to be a
// QuadExpr; with `shape`, also the array's shape as the cells were taken (what a walk
// over the cells pairs them with).
tv::Refs quad_checked_cells(PyArrayObject *qearr, tv::Ref *shape = nullptr);
// The cells of `qearr` repeated to `shape` by numpy's broadcasting, in row-major order
// of the broadcast (each held and checked), taken from a private copy; ValueError when
// it does not broadcast.
tv::Refs quad_broadcast_cells(PyArrayObject *qearr, PyObject *shape);
// A numeric multiplier read as float64 under numpy's `casting` rule ("safe": TypeError
// for long double, complex, object and string arrays; "same_kind" takes long double as
// the core's product with each number would) and repeated to `shape` by numpy's
// broadcasting, in row-major order of the broadcast; ValueError when it does not
// broadcast.
std::vector<double> quad_broadcast_factors(PyObject *multiplier, PyObject *shape, const char *casting);
// A new C-ordered object array of `shape`; `fill(i)` gives the new reference for cell i
// in row-major order.
template <class F> tv::Ref quad_filled_array(PyObject *shape, F &&fill) {
    tv::Ref out = new_object_array(shape);
    PyArrayObject *a = arr(out);
    char *p = static_cast<char *>(PyArray_DATA(a));
    npy_intp n = PyArray_SIZE(a);
    for (npy_intp i = 0; i < n; ++i) slot_put(p + i * static_cast<npy_intp>(sizeof(PyObject *)), fill(i).release());
    return out;
}

// sums and differences (mquadexpr_sum.cpp; signs and comparisons: exprforms.h)
tv::Ref mquadexpr_iadd(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_iadd_compact_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_iadd_full_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_add(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_add_full_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_add_compact_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_add_full_mquadexpr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_add_compact_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_radd(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_sub(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_rsub(PyObject *self, tv::Args &a);
// scaling, products, division, powers (mquadexpr_product.cpp)
tv::Ref mquadexpr_itruediv(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_truediv(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_rtruediv(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_imul(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_imul_compact_scalar(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_imul_compact_ndarray(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_imul_full_scalar(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_imul_full_ndarray(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_mul(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_rmul(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_mul_compact_ndarray(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_mul_full_ndarray(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_pow(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_rpow(PyObject *self, tv::Args &a);
// matrix products (mquadexpr_matmul.cpp)
tv::Ref mquadexpr_matmul(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_matmul_compact_ndarray_or_spmatrix(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_matmul_full_ndarray_or_spmatrix(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_rmatmul(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_rmatmul_compact_ndarray_or_spmatrix(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_rmatmul_full_ndarray_or_spmatrix(PyObject *self, tv::Args &a);

}  // namespace ndexpr

#endif
