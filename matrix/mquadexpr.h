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
// Stores the three fields in the constructor's order: `_qearr`, `_quadparts`, `_ndle`.
void quad_store(PyObject *self, PyObject *qearr, PyObject *quadparts, PyObject *ndle);

// The `_is_compact` property, with its assertions.
bool quad_is_compact(PyObject *self);
// The operators' form rule: the compact path is taken when the receiver is compact and
// `MQuadExpr._keep_compact == 1` (read from the module-level class at each call).
bool quad_compact_path(PyObject *self);
// `MQuadExpr._allows_compact(shape)` of the module-level class, truth-tested.
bool quad_class_allows_compact(PyObject *shape);

// New instances of the module-level class, built with keywords as the Parts call it.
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
std::vector<tv::Ref> quad_cells(PyObject *array, npy_uint32 flags, npy_uint32 op_flags);

// Stores a copy (`copy()`) of every cell of `source` at the same position of `target`, a
// new object array of the same shape that nobody else holds.
void quad_copy_cells(PyObject *source, PyObject *target);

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

}  // namespace ndexpr

#endif
