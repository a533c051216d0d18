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

#include "ndexpr.h"
#include "operands.h"
#include "usersparse.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace ndexpr {

// ---- instance state --------------------------------------------------------

tv::Ref parts_of(PyObject *self);  // `_matmulparts`
tv::Ref const_of(PyObject *self);  // `_const`
tv::Ref learr_of(PyObject *self);  // `_learr`
// Stores the full form: `_learr`, then `_matmulparts` None, then `_const` None.
void store_full(PyObject *self, PyObject *learr);

// The `_is_compact` property, with its assertions.
bool is_compact(PyObject *self);

// `obj._keep_compact == 1` (the class attribute read through obj).
bool keep_compact_of(PyObject *obj);


// TypeError unless the array holds object pointers: a float array would otherwise be
// read as references.  The text names the element type, as the typed element access
// of a single element would.
void require_object_dtype(PyArrayObject *a);

// ---- routines offered to other files ---------------------------------------

// Part merging and form changes.
void concat_parts(PyObject *self);
tv::Ref to_full(PyObject *self);
void convert_to_full(PyObject *self);
// `cls._zeros_full(shape)` done directly for the module-level class.
tv::Ref zeros_full(PyObject *cls, PyObject *shape);

// Copies (copy(), _copy_full()).
tv::Ref copy(PyObject *self);
tv::Ref copy_full(PyObject *self);

// Full-form element operations.
void flatten(PyObject *self);
void clear(PyObject *self);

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

// A full-form in-place sum whose every check (shapes, dtypes, conversions) has been
// made: `prepare` raises what the sum would raise, before the receiver changes; `run`
// then applies it.  Item assignment clears its selection between the two.
class PreparedIadd {
public:
    virtual ~PreparedIadd() = default;
    virtual void run() = 0;
};
std::unique_ptr<PreparedIadd> prepare_iadd_full(PyObject *self, PyObject *other);

// ---- members (listed in the class table in mlinexpr.cpp) -------------------

// forms
tv::Ref init(PyObject *self, tv::Args &a);
tv::Ref get_is_compact(PyObject *self);
tv::Ref allows_compact(PyObject *, tv::Args &a);
tv::Ref zeros(PyObject *cls, tv::Args &a);
tv::Ref zeros_full_member(PyObject *cls, tv::Args &a);
tv::Ref concat_matmulparts(PyObject *self, tv::Args &a);
tv::Ref extract_Axb(PyObject *self, tv::Args &a);
tv::Ref convert_to_full_member(PyObject *self, tv::Args &a);
tv::Ref to_full_member(PyObject *self, tv::Args &a);
tv::Ref get_ndim(PyObject *self);
tv::Ref get_shape(PyObject *self);
tv::Ref get_size(PyObject *self);
tv::Ref get_leading_adim(PyObject *self);
tv::Ref item(PyObject *self, tv::Args &a);
// constructors
tv::Ref from_compact_affine_expr(PyObject *cls, tv::Args &a);
tv::Ref from_matmul_right(PyObject *cls, tv::Args &a);
tv::Ref from_matmul_left(PyObject *cls, tv::Args &a);
tv::Ref from_matmul_right_ndarray(PyObject *cls, tv::Args &a);
tv::Ref from_matmul_right_spmatrix(PyObject *cls, tv::Args &a);
tv::Ref from_matmul_left_ndarray(PyObject *cls, tv::Args &a);
tv::Ref from_matmul_left_spmatrix(PyObject *cls, tv::Args &a);
tv::Ref from_mvar(PyObject *cls, tv::Args &a);
tv::Ref from_mvar_compact(PyObject *cls, tv::Args &a);
tv::Ref from_mvar_full(PyObject *cls, tv::Args &a);
tv::Ref from_var(PyObject *cls, tv::Args &a);
tv::Ref from_linexpr(PyObject *cls, tv::Args &a);
tv::Ref from_linexprs(PyObject *cls, tv::Args &a);
// text form
tv::Ref repr(PyObject *self, tv::Args &a);
// element access
tv::Ref getitem(PyObject *self, tv::Args &a);
tv::Ref setitem(PyObject *self, tv::Args &a);
tv::Ref setitem_linexpr(PyObject *self, tv::Args &a);
tv::Ref setitem_mlinexpr(PyObject *self, tv::Args &a);
tv::Ref setitem_iaddable(PyObject *self, tv::Args &a);
// reductions, evaluation, copies
tv::Ref clear_member(PyObject *self, tv::Args &a);
tv::Ref clear_compact(PyObject *self, tv::Args &a);
tv::Ref clear_full(PyObject *self, tv::Args &a);
tv::Ref get_constant(PyObject *self, tv::Args &a);
tv::Ref copy_member(PyObject *self, tv::Args &a);
tv::Ref copy_compact(PyObject *self, tv::Args &a);
tv::Ref copy_full_member(PyObject *self, tv::Args &a);
tv::Ref flatten_member(PyObject *self, tv::Args &a);
tv::Ref normalize(PyObject *self, tv::Args &a);
tv::Ref sum(PyObject *self, tv::Args &a);
tv::Ref get_value(PyObject *self, tv::Args &a);

}  // namespace ndexpr

#endif
