// Operand tests of the matrix classes' operators, written once for every class.
//
// An operator looks at its operand through these predicates, in the order its class
// fixes: that order is observable (an object that is both a sparse matrix and an
// ndarray subclass, or a class that registers itself with scipy, takes the first
// branch that claims it), so the predicates never test more than their one kind.
//
// Classes are looked up in the module namespace at the time of the call, so a
// rebinding of `MVar`, `Var`, `NLExpr` ... takes effect as it would for Python code;
// the core's expression types come from their fixed set-up slots (tv::core).
//
// Numeric operands of the compact forms (constants, dense and sparse matrices) pass
// `check_numeric_operand` first, and the numeric matrices of sums, products, quotients
// and matrix products, in either form, `check_numeric_matrix`: numpy would read an
// array of strings, bytes or dates as numbers ("10" as 10.0, a date as a day count),
// and scipy refuses to compute with them.  Which operations take a dense array of
// objects is decided by the two rules at `check_numeric_matrix`.  The nonlinear class
// is the exception: it turns each element of a dense array of any dtype into a
// constant through float() (see its rule at `check_numeric_matrix`).
//
// Masked arrays.  numpy's masked array is an ndarray subclass whose masked entries hold
// no value: read as numbers it would give its data's values there, and numpy's object
// arithmetic would make an element array a masked array.  Every operator of the four
// classes, their item assignments and the nonlinear coercion the joins use therefore
// take their operand through `numeric_operand`, as the binder's taking step of those
// members (take_numeric_operands): one with a masked entry is refused there, before
// anything changes; one without is read as its data, a plain ndarray.
#ifndef TEVANOPY_OPERANDS_H
#define TEVANOPY_OPERANDS_H

#include "ndutil.h"
#include "usersparse.h"

namespace ndexpr {

// ---- classes of the module namespace ----------------------------------------------
// Held: code that runs while an operation uses a class may rebind its name.

tv::Ref mvar_class();
tv::Ref mlinexpr_class();
tv::Ref mquadexpr_class();
tv::Ref mnlexpr_class();
// The core's NLExpr and _ExprTree as the namespace binds them.
tv::Ref nlexpr_class();
tv::Ref exprtree_class();

// isinstance(o, <the object bound under `cls` now>)
bool is_instance_of(PyObject *o, const tv::Name &cls);
inline bool is_var(PyObject *o) { return is_instance_of(o, n_Var); }
inline bool is_nlexpr(PyObject *o) { return is_instance_of(o, n_NLExpr); }
inline bool is_mvar(PyObject *o) { return is_instance_of(o, n_MVar); }
inline bool is_mlinexpr(PyObject *o) { return is_instance_of(o, n_MLinExpr); }
inline bool is_mquadexpr(PyObject *o) { return is_instance_of(o, n_MQuadExpr); }
inline bool is_mnlexpr(PyObject *o) { return is_instance_of(o, n_MNLExpr); }

// ---- numeric operands -------------------------------------------------------------

// An ndarray, subclasses (np.matrix) and 0-d arrays included.
bool is_ndarray(PyObject *o);
// A dense operand as the compact products take it: an ndarray or numpy's own matrix as
// it is, an instance of another subclass as a view of its data as an ndarray (made
// without its code), anything else as it is.  A subclass's methods and properties (its
// `T`, the `transpose` scipy's products call) would otherwise run after the parts the
// product reads were checked, and could move their arrays.
tv::Ref plain_dense(PyObject *o);
// is_sparse(o), scipy's test: usersparse.h.
// `_isscalar(o)` of the module namespace: Python and numpy numbers.
bool is_scalar(PyObject *o);

// The operand an operator reads: a masked array without a masked entry as the plain
// ndarray of its data (kept in `held`), anything else as it is.  A masked array with a
// masked entry raises ValueError naming those entries (where, how many) and
// `a.filled(value)`.  A mask of fields (an array of records) is not looked at: the
// dtype rule refuses such data.  An exact ndarray costs one type test.
PyObject *numeric_operand(PyObject *o, tv::Ref &held);

// Makes numeric_operand the taking step of every member among `members` that reads an
// operand as numbers (by name, the list at its definition), so that the binder takes
// that argument through it at every call of the member, a direct call from C++
// included.  Run once the class's members are made.
void take_numeric_operands(const tv::Member *members, size_t count);

// TypeError unless an ndarray, sparse matrix or numpy scalar operand has a boolean,
// integer, floating or complex dtype; other operands pass unchecked.
void check_numeric_operand(PyObject *o);

// The same test for the operand of a product, quotient or matrix product, made first
// thing by those operators: an ndarray (0-d included) or sparse matrix operand is read
// as numbers in either form, so its dtype is checked before anything changes.  Numbers
// and expressions pass (and a non-numeric numpy scalar is left to the operator, which
// declines it).  With `objects_ok` a dense object array passes too.
//
// One rule decides where: a product takes a dense object array exactly where each of
// its elements goes to the core's own arithmetic, which takes numbers and refuses the
// rest, and refuses it wherever the array would be read as float64 numbers (float()
// would parse "10").  So the matrix products of every full receiver take it -- a full
// MLinExpr, a full MQuadExpr (its linear part multiplied in the full form too, also
// where that part is compact), and a matrix variable whose product is built in the full
// form -- and so does a matrix variable's elementwise product built in the full form
// (numpy's object product).  Compact receivers on their compact path, products whose
// result is built compact, and the elementwise products, quotients and in-place
// scalings of the expression classes, which read their operand as float64, refuse it.
// A sparse matrix of objects is refused always: every sparse path makes it float64 or
// dense first.
//
// Sums follow the same rule.  Every sum, difference and in-place sum checks its operand
// first, before a switch to the full form or any other change: strings, bytes, dates and
// durations, dense or sparse, and sparse matrices of objects are refused.  A dense
// object array is taken exactly where the sum is numpy's object `+` of the receiver's
// elements with the array's, one core addition per element: the plain, reflected and
// difference sums of every full receiver -- a full MLinExpr, a full MQuadExpr (its linear
// part summed in the full form too, on a full equal where that part is compact; the
// receiver's own part keeps its form), and a matrix variable whose sum is built in the
// full form.  It is refused where the array would be read as float64 numbers: compact
// receivers on their compact path and matrix variables whose sum is built compact (a
// float64 constant), and every `+=` and `-=` of the two expression classes, which add
// the array, read as float64, into the constants on either path (a matrix variable has
// no in-place sum: `x += A` is `x + A`).
//
// The nonlinear class turns each element of a dense array operand, of any dtype, into a
// constant through float(): its operators, item assignment, joins and matrix products
// take strings and bytes that hold numbers, and what float() refuses (a date, "a")
// raises float()'s own error; none of them checks the dtype.  The operators of the
// other classes whose result is nonlinear (reflected quotients, powers) hand a dense
// array to it unchecked.  A sparse matrix of anything but numbers is refused by its
// matrix products and by the reflected quotients (before it is made dense), as the sums
// refuse it.
void check_numeric_matrix(PyObject *o, bool objects_ok = false);

// ---- small steps ------------------------------------------------------------------

// `a == b` as a truth value (the comparison may run Python code).
bool equals(PyObject *a, PyObject *b);
bool equals(PyObject *a, long b);
bool equals(PyObject *a, double b);

// An index-sized integer (OverflowError beyond the range).
using tv::as_ssize;

// The attributes most operators read of their operands.
inline tv::Ref shape_of(PyObject *o) { return tv::getattr(o, n_shape); }
inline Py_ssize_t ndim_of(PyObject *o) { return as_ssize(tv::getattr(o, n_ndim).get()); }
inline Py_ssize_t size_of(PyObject *o) { return as_ssize(tv::getattr(o, n_size).get()); }

// ---- shapes of matrix products ----------------------------------------------------

// `_matmul_shape(left, right, do_raise=True)` of the module namespace.
tv::Ref matmul_shape(PyObject *left, PyObject *right);
// shape[index] == 0 (a negative index counts from the end).
bool axis_is_zero(PyObject *shape, Py_ssize_t index);
// 0 in shape.
bool contains_zero(PyObject *shape);
// The zero shortcut of a product left @ right: an empty contraction (the left
// operand's last axis or the right one's first) or a result without elements.
bool empty_product(PyObject *left_shape, PyObject *right_shape, PyObject *res_shape);
// cls._allows_compact(shape), looked up on the class it is given.
bool class_allows_compact(PyObject *cls, PyObject *shape);

// What an operator returns for an operand it does not take (a new reference).
inline tv::Ref not_implemented() { return tv::borrow(Py_NotImplemented); }

// `self.<member>(other)` for an ndarray operand and `self.<member>(dense)` for a sparse
// matrix (checked, made dense); an empty Ref for any other operand.
tv::Ref call_with_array(PyObject *self, PyObject *other, const tv::Name &member);

// Division of the expression classes by numbers and numeric matrices is the product with
// the reciprocal:
//   reciprocal_array   1.0 / array by numpy's rules (zeros give infinities and numpy's
//                      own warning)
//   reciprocal_number  1.0 / float(number); a zero (-0.0 too) raises ZeroDivisionError
//                      "float division by zero" before anything changes
//   reciprocal_of      the reciprocal of an array, a sparse matrix (made dense, checked)
//                      or a number, tested in that order; an empty Ref for anything else
//   inplace_quotient   `self /= other`: self *= reciprocal_of(other); NotImplemented (a
//                      new reference) for anything else, so the interpreter rebinds the
//                      name to the plain quotient
tv::Ref reciprocal_array(PyObject *array);
tv::Ref reciprocal_number(PyObject *number);
tv::Ref reciprocal_of(PyObject *other);
tv::Ref inplace_quotient(PyObject *self, PyObject *other);

// The reflected quotient and power of the expression classes, whose results are always
// nonlinear: `to_nonlinear(self)` (the class's conversion to MNLExpr) with the operand as
// the dividend or base, through the interpreter's operator.  The quotient takes numbers,
// arrays (of any dtype: the nonlinear class reads them), Var, LinExpr, QuadExpr and
// NLExpr, and a sparse matrix of numbers (its dtype checked first; the receiver is
// converted before the dividend is made dense); the power the same without sparse
// matrices; NotImplemented (a new reference) for anything else.
using ToNonlinear = tv::Ref (*)(PyObject *self);
tv::Ref nonlinear_rtruediv(PyObject *self, PyObject *other, ToNonlinear to_nonlinear);
tv::Ref nonlinear_rpow(PyObject *self, PyObject *other, ToNonlinear to_nonlinear);

// -1.0 * x through the interpreter, the float on the left: a matrix operand negates
// itself by its reflected product.
tv::Ref minus_one_times(PyObject *x);

// The reflected sum and difference of the linear and quadratic expression classes: an
// NLExpr operand takes `to_nonlinear(self)`; anything else is `self + other` (the sums
// commute in value, so the forward sum does the work and names the class in its
// TypeError) or `(-1.0 * self) + other`, through the interpreter.
tv::Ref reflected_sum(PyObject *self, PyObject *other, ToNonlinear to_nonlinear);
tv::Ref reflected_difference(PyObject *self, PyObject *other, ToNonlinear to_nonlinear);

// The operands that `self - other` of those classes takes (with numbers, tested after
// these): Var, LinExpr, QuadExpr, ndarray, MVar, MLinExpr, MQuadExpr; a sparse matrix is
// none of them.
bool is_difference_operand(PyObject *o);

// The comparison operators of the matrix classes: Relation(self, TVX.<sense>, rhs),
// both names looked up at the call.
tv::Ref relation(PyObject *self, const tv::Name &sense, PyObject *rhs);

}  // namespace ndexpr

#endif
