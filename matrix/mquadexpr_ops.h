// What the operator files of the quadratic matrix expression share: operand kinds,
// the form rule, field access and the cell walks of the full form.
//
// Operand kinds are tested the way the class's operators specify them: the core's
// LinExpr and QuadExpr as subtypes of the core types, Var, NLExpr and the matrix
// classes with isinstance against the names bound in the module at the time of the
// call, arrays with PyArray_Check (numpy's matrix counts), sparse matrices with
// scipy's issparse and numbers with `_isscalar`.
//
// Cell walks.  A full expression keeps one core QuadExpr per element in the object
// array `_qearr`.  Every walk first takes the cells out of the arrays (each one held
// and checked to be a QuadExpr, so that no field or method of anything else is ever
// reached), and only then runs code on them: what a cell's method does cannot
// reallocate the arrays under the walk.  The same first pass is the validation that
// lets an in-place operator refuse an operand before it changes anything.
#ifndef TEVANOPY_MQUADEXPR_OPS_H
#define TEVANOPY_MQUADEXPR_OPS_H

#include "mlinexpr.h"

#include <vector>

namespace mqe_ops {

// ---- operand kinds and classes ------------------------------------------------------

tv::Ref not_implemented();
void import_numpy_and_scipy();
PyObject *mquadexpr_class();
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

// ---- form rule and hand-offs --------------------------------------------------------

// The `_is_compact` property (with its assertions).
bool is_compact(PyObject *self);
// The compact path: a compact receiver while `MQuadExpr._keep_compact == 1`, the
// attribute read from the module-level class at every call.
bool compact_path(PyObject *self);
// `MQuadExpr._allows_compact(shape)` of the module-level class.
bool allows_compact(PyObject *shape);
// `MNLExpr._from_mquadexpr(self)`.
tv::Ref nonlinear(PyObject *self);
// New expressions of the module-level class, built with keywords only.
tv::Ref new_compact(PyObject *quadparts, PyObject *ndle);
tv::Ref new_full(PyObject *qearr, PyObject *ndle);

// ---- fields -------------------------------------------------------------------------

tv::Ref ndle_of(PyObject *self);
tv::Ref qearr_of(PyObject *self);
tv::Ref quadparts_of(PyObject *self);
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
// A 0-d object array holding obj.
tv::Ref zero_d(PyObject *obj);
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
tv::Ref mquadexpr_isub(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_le(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_ge(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_eq(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_ne(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_pos(PyObject *self, tv::Args &a);
tv::Ref mquadexpr_neg(PyObject *self, tv::Args &a);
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

}  // namespace mqe_ops

#endif
