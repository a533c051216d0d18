// What the source files of the linear matrix expression share, and the routines that
// other classes of the module may call directly.
//
// An MLinExpr is in one of two forms, held in three instance fields:
//   compact: `_matmulparts` a list of (A, x) pairs (A a float64 CSR matrix with one row
//            per element, x a 1-D MVar), `_const` a float64 array of the shape, `_learr`
//            None;
//   full:    `_learr` an object array of the core's LinExpr, the other two None.
// The full-form loops read and write the LinExpr fields directly; every such access is
// preceded by a type check of the element (and of its list fields), and every array
// whose data is read as object pointers is checked to be of dtype object first.
#ifndef TEVANOPY_MLINEXPR_H
#define TEVANOPY_MLINEXPR_H

#include "exprforms.h"
#include "ndexpr.h"
#include "operands.h"
#include "usersparse.h"

#include <cstdint>
#include <cstring>

namespace ndexpr {

// x * f as the processor multiplies, as the steps do with a factor known only at run
// time (numpy and the interpreter alike): a factor the compiler can see (-1.0) would
// otherwise become a sign change, which differs from the product for a NaN.
inline double times(double x, double f) {
    volatile double factor = f;
    return x * factor;
}

// ---- instance state --------------------------------------------------------

tv::Ref parts_of(PyObject *self);       // `_matmulparts`
Py_ssize_t part_count(PyObject *self);  // len(self._matmulparts)
tv::Ref const_of(PyObject *self);       // `_const`
tv::Ref learr_of(PyObject *self);       // `_learr`
// Stores the full form: `_learr`, then `_matmulparts` None, then `_const` None.
void store_full(PyObject *self, PyObject *learr);

// The `_is_compact` property, with its assertions.
bool is_compact(PyObject *self);

// The operators' form rule: the compact path is taken when the receiver is compact and
// `MLinExpr._keep_compact == 1` (read from the module-level class at each call).
bool compact_path(PyObject *self);
// The operators' first step: true for the compact path; otherwise the receiver has been
// switched to the full form for good (also when the operand is then declined).
bool compact_or_full(PyObject *self);

// The receiver as a nonlinear matrix expression, `MNLExpr._from_mlinexpr(self)` (a
// compact one has its parts merged).
tv::Ref nonlinear(PyObject *self);

// TypeError unless the array holds object pointers: a float array would otherwise be
// read as references.  The text names the element type, as the typed element access
// of a single element would.
void require_object_dtype(PyArrayObject *a);

// A stored matmul part (A, x) of an expression of `size` elements, read as a user's
// sparse operand is read (usersparse.h), whatever a part set by hand holds: x's
// variable vector (`x._vararr`, as an array) one-dimensional and of dtype object, then
// A taken once (CheckedSparse::of_part: any of scipy's formats, one whose arrays it does
// not take, or a dense array, converted by scipy to CSR first), its shape read once,
// with `size` rows and one column per variable.  ValueError otherwise
// (require_object_dtype's TypeError for the dtype), checked in that order.  A's arrays
// are checked where they are used (`A.matrix()`, `A.csr()`, the view of
// `A.csr_arrays()`: index arrays of any integer dtype within the shape, never narrowed,
// a non-integer one refused with TypeError, as many values as indices), so an operation
// takes every part and operand it reads before it uses any.  A walk that reads the
// variables after more Python code checks them again where it starts (check, in its
// InPlace scope), with the same errors.
struct TakenPart {
    CheckedSparse A;
    tv::Ref vararr;
    Py_ssize_t rows = 0, cols = 0;
    PyArrayObject *variables() const noexcept { return arr(vararr); }
    // The variable vector one-dimensional and of dtype object, with `cols` elements, and
    // `rows` equal to `size`.
    void check(Py_ssize_t size) const;
};
TakenPart take_part(PyObject *A, PyObject *x, Py_ssize_t size);

// Whether every stored value of a float64 CSR matrix that the package made is finite.
bool finite_values(const ScipySparse &csr);

// ---- routines offered to other files ---------------------------------------

// Part merging and form changes.
void concat_parts(PyObject *self);
tv::Ref to_full(PyObject *self);
void convert_to_full(PyObject *self);
// The members MLinExpr shares in shape with MQuadExpr (zeros, _zeros_full,
// _allows_compact, shape, ndim, size, _is_compact, copy, clear): exprforms.h, called
// directly as `shape(mlinexpr_forms, e)`, `copy(mlinexpr_forms, e)`, ...
extern const FormTraits mlinexpr_forms;

// Copies (_copy_full()).
tv::Ref copy_full(PyObject *self);

// Full-form element operations.
void flatten(PyObject *self);

// The in-place sums into a full receiver (the receiver is changed and returned).
//   iadd_full_scalar   a number added to every constant (0 visits nothing)
//   iadd_full_ndarray  a numeric array, read as float64, added to the constants
//   iadd_full_mlinexpr a full MLinExpr added element by element; the operand's old
//                      values are read even where it shares elements with the receiver
//   iadd_full          the full-form dispatch of `+=`: MLinExpr (compact ones through
//                      _to_full), MVar, LinExpr, Var, ndarray, sparse matrix, number;
//                      returns NotImplemented (a new reference) for anything else
// The operand broadcasts to the receiver's shape; nothing changes when it does not.
tv::Ref iadd_full_scalar(PyObject *self, PyObject *other);
tv::Ref iadd_full_ndarray(PyObject *self, PyObject *other);
tv::Ref iadd_full_mlinexpr(PyObject *self, PyObject *other);
tv::Ref iadd_full(PyObject *self, PyObject *other);
// Appends the terms `source` holds in its own fields (and adds its constant) to the
// LinExpr `target`, tracking it when a term of a collected type comes in.
void append_terms(PyObject *target, PyObject *source);

// A full-form in-place sum whose every check (shapes, dtypes, conversions) has been
// made: `prepare` raises what the sum would raise, before the receiver changes; `run`
// then applies it.  It runs at once, or later: item assignment clears its selection
// between the two, which may run Python code (the sum then reads private copies of the
// arrays, see mlinexpr_iadd.cpp).
class PreparedIadd {
public:
    virtual ~PreparedIadd() noexcept(false) {}
    virtual void run() = 0;
};
enum class IaddRun { AtOnce, Later };
tv::OwnedPtr<PreparedIadd> prepare_iadd_full(PyObject *self, PyObject *other, IaddRun when);

// Sums of full operands in one pass (mlinexpr_fused.cpp); an empty Ref when the
// literal steps must run instead (what "the classes' own steps" are is recorded at
// set-up: record_fused_steps, ndexpr.h).
//   fused_sum           left + sign * right (sign +1 or -1) for a full MLinExpr or an
//                       MVar whose `_toexpr()` is full on the left, as `+` and `-` of the
//                       two classes compute it
//   fused_full_sum      the object sum of two element arrays, or of an element array
//                       and a numeric array, as numpy's object `+` computes it
//   fused_scale         left * number for the same left operands, as `*` of the two
//                       classes computes it (a copy, then `*=`)
//   fused_rsub          other - self for a full MLinExpr and a numeric array or number,
//                       as the reflected `-` computes it ((-1.0 * self) + other)
tv::Ref fused_sum(PyObject *left, PyObject *right, double sign);
tv::Ref fused_scale(PyObject *left, PyObject *factor);
tv::Ref fused_rsub(PyObject *self, PyObject *other);
tv::Ref fused_full_sum(PyObject *learr, PyObject *operand);

// The arithmetic of single elements (0-d and one-element matrix variables, and compact
// expressions of one element) made without scipy's constructors (mlinexpr_elements.cpp);
// an empty Ref when the steps must run instead (the members they stand for are recorded
// at set-up: record_element_steps, ndexpr.h).
//   element_sum          self + other (add), other + self (radd), self - other (sub),
//                        other - self (rsub) for self an MVar or MLinExpr, as their
//                        operators compute it, other an element, a number or (radd)
//                        the empty LinExpr a `quicksum` starts from
//   element_inplace_sum  self += other for a compact expression of one element
//   element_scale        self * number (mul, and the reflected product), self / number
//                        (div), -self (neg; the number unused)
//   join_one_row_parts   `_concat_matmulparts()` of several one-row parts, made where
//                        they are as scipy makes them; false when hstack must join them
enum class ElementSum { add, radd, sub, rsub };
enum class ElementScale { mul, div, neg };
tv::Ref element_sum(PyObject *self, PyObject *other, ElementSum op);
tv::Ref element_inplace_sum(PyObject *self, PyObject *other);
tv::Ref element_scale(PyObject *self, PyObject *factor, ElementScale op);
bool join_one_row_parts(PyObject *self);

// ---- members --------------------------------------------------------------------

// The bodies of the members, listed in binding order in the class table at the end of
// mlinexpr.cpp; each is defined in the file of its protocol.

// forms, shape properties, all-zero expressions, merging of parts (mlinexpr.cpp)
tv::Ref mlinexpr_init(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_concat_matmulparts(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_extract_Axb(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_convert_to_full(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_to_full(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_leading_adim(PyObject *self);
tv::Ref mlinexpr_item(PyObject *self, tv::Args &a);

// constructors from variables, expressions and products (mlinexpr_build.cpp)
tv::Ref mlinexpr_from_compact_affine_expr(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_matmul_right(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_matmul_left(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_matmul_right_ndarray(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_matmul_right_spmatrix(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_matmul_left_ndarray(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_matmul_left_spmatrix(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_mvar(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_mvar_compact(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_mvar_full(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_var(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_linexpr(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_from_linexprs(PyObject *cls, tv::Args &a);

// element access (mlinexpr_access.cpp)
tv::Ref mlinexpr_getitem(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_setitem(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_setitem_linexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_setitem_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_setitem_iaddable(PyObject *self, tv::Args &a);

// copies and the text form (mlinexpr_copy.cpp)
tv::Ref mlinexpr_repr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_copy_compact(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_copy_full(PyObject *self, tv::Args &a);

// clearing, reductions and evaluation (mlinexpr_reduce.cpp)
tv::Ref mlinexpr_clear_compact(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_clear_full(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_getConstant(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_flatten(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_normalize(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_sum(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_getValue(PyObject *self, tv::Args &a);

// sums and differences (mlinexpr_sum.cpp; signs and comparisons: exprforms.h)
tv::Ref mlinexpr_add_matmul_part(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_add(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_add_compact_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_add_compact_mlinexpr_compact(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_add_full_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_add_full_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_radd(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd_compact_mlinexpr_compact(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd_compact_var(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd_compact_linexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd_compact_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd_full_scalar(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd_full_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_iadd_full_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_sub(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rsub(PyObject *self, tv::Args &a);

// scaling, products, division and powers (mlinexpr_product.cpp)
tv::Ref mlinexpr_itruediv(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_truediv(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rtruediv(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_imul(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_imul_compact_scalar(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_imul_compact_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_imul_compact_spmatrix(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_imul_full_spmatrix(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_imul_scalar(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_imul_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_mul(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_mul_compact_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_mul_ndarray_numpy(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rmul(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_pow(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rpow(PyObject *self, tv::Args &a);

// matrix products of a compact receiver (mlinexpr_matmul.cpp)
tv::Ref mlinexpr_matmul(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_matmul_compact_spmatrix_or_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_matmul_compact_mvar(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_matmul_compact_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_matmul_compact_mlinexpr_compact(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rmatmul(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rmatmul_compact_spmatrix_or_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rmatmul_compact_mvar(PyObject *self, tv::Args &a);

// full-form and elementwise products (mlinexpr_matmul_full.cpp)
tv::Ref mlinexpr_mul_full_mlinexpr_mvar(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_split_lin_quad(PyObject *cls, tv::Args &a);
tv::Ref mlinexpr_matmul_full_spmatrix_or_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_matmul_full_mvar(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_matmul_full_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rmatmul_full_spmatrix_or_ndarray(PyObject *self, tv::Args &a);
tv::Ref mlinexpr_rmatmul_full_mvar(PyObject *self, tv::Args &a);

}  // namespace ndexpr

#endif
