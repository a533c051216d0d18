// What the linear and the quadratic matrix expression share in their form handling.
//
// MLinExpr and MQuadExpr are one design at two levels: an expression is compact (a few
// sparse parts for at most a handful of elements) or full (one core expression object
// per element), class attribute `_keep_compact` decides whether the constructors may
// build compact forms, and `zeros`, `_zeros_full`, `_allows_compact`, the shape
// properties, `copy`, `clear`, `-=`, the signs and the comparisons follow the same
// steps in both.  The steps are written
// once here against a `Traits` record per class; what differs (the compact rule, how a
// compact zero and a full expression are built, where the shape is read, what clearing
// does to each form) is a field of the record, defined in the class's own source.
//
// Each class needs its own C++ function per member (a member table entry owns the
// function's argument binder), so the members are templates over the record:
// `m_zeros<traits>` is MQuadExpr.zeros.
#ifndef TEVANOPY_EXPRFORMS_H
#define TEVANOPY_EXPRFORMS_H

#include "ndutil.h"
#include "operands.h"

#include "tv/core.h"

#include <vector>

namespace ndexpr {

struct FormTraits {
    // _allows_compact(shape): every extent d is compared with 1 by `extent_test` (in
    // entry order, all of them, whatever the length), and a shape of at most two entries
    // is compact when `accepts(true results, entries)` holds.  The results are tested
    // for truth as each is made, or (`tests_as_all`) collected first and tested as
    // `all()` does, up to the first false one.
    int extent_test;
    bool tests_as_all;
    bool (*accepts)(Py_ssize_t hits, Py_ssize_t entries);
    // zeros: the compact all-zero instance of cls for a normalised shape tuple.
    tv::Ref (*compact_zeros)(PyObject *cls, PyObject *shape);
    // _zeros_full: the core's element type, one new instance per cell, and the
    // instance of cls over the filled element array.
    const tv::Held &cell_type;
    tv::Ref (*full_over)(PyObject *cls, PyObject *cells, PyObject *shape);
    // `_is_compact`, with the class's assertions.
    bool (*is_compact)(PyObject *self);
    // shape, ndim, size: the object whose attribute of that name the property returns;
    // `check_shape` then runs the class's checks on the shape read (nullptr: none).
    tv::Ref (*dims_holder)(PyObject *self);
    void (*check_shape)(PyObject *self, PyObject *shape);
    // copy(): a compact receiver gives `_copy_compact()` when this holds (nullptr:
    // always), else `_copy_full()`.
    bool (*copy_stays_compact)(PyObject *self);
    // clear(): `clear_first` (nullptr: nothing), then the step of the receiver's form.
    void (*clear_first)(PyObject *self);
    void (*clear_compact)(PyObject *self);
    void (*clear_full)(PyObject *self);
};

// `obj._keep_compact == 1` (the class attribute read through obj): whether the
// constructors of that class may build compact forms.
bool keep_compact_of(PyObject *obj);

tv::Ref allows_compact(const FormTraits &t, PyObject *shape);
tv::Ref zeros(const FormTraits &t, PyObject *cls, PyObject *shape);
tv::Ref zeros_full(const FormTraits &t, PyObject *cls, PyObject *shape);
tv::Ref shape(const FormTraits &t, PyObject *self);
tv::Ref ndim(const FormTraits &t, PyObject *self);
tv::Ref size(const FormTraits &t, PyObject *self);
tv::Ref copy(const FormTraits &t, PyObject *self);
void clear(const FormTraits &t, PyObject *self);
// Steps of item assignment (`__setitem__` dispatch) that both classes take:
//   assign_own_class  a value of the receiver's class goes to `member` (its
//                     `_setitem_<class>`); a compact value through a full copy, so the
//                     caller's object keeps its form
//   assign_numbers    the last case: a number (`_isscalar`) goes to `member` as it is,
//                     anything else as numpy's float64 array of it (ValueError "Cannot
//                     assign <type> to <class_name>" when numpy cannot convert it)
void assign_own_class(const FormTraits &t, PyObject *self, PyObject *key, PyObject *value, const tv::Name &member);
void assign_numbers(PyObject *self, PyObject *key, PyObject *value, const tv::Name &member, const char *class_name);
// `self.copy()`, then `+=` of the operand: the object the interpreter leaves bound.
tv::Ref copy_then_iadd(PyObject *self, PyObject *operand);
// -self: the product with the float -1.0 (the float on the right).
tv::Ref negative(PyObject *self);
// self -= other: self += (-1.0 * other); an operand that `+=` declines leaves the
// interpreter's fallback to the plain difference in force.
tv::Ref inplace_difference(PyObject *self, PyObject *other);
// self != rhs: always refused.
[[noreturn]] void refuse_inequality();

// The one-line docstrings of the shape properties, the same in both classes.
extern const char form_doc_shape[];
extern const char form_doc_ndim[];
extern const char form_doc_size[];

// One C++ function per class and member, for the member tables.
template <const FormTraits &T> tv::Ref form_allows_compact(PyObject *, tv::Args &a) { return allows_compact(T, a[0]); }
template <const FormTraits &T> tv::Ref form_zeros(PyObject *c, tv::Args &a) { return zeros(T, c, a[0]); }
template <const FormTraits &T> tv::Ref form_zeros_full(PyObject *c, tv::Args &a) { return zeros_full(T, c, a[0]); }
template <const FormTraits &T> tv::Ref form_shape(PyObject *s) { return shape(T, s); }
template <const FormTraits &T> tv::Ref form_ndim(PyObject *s) { return ndim(T, s); }
template <const FormTraits &T> tv::Ref form_size(PyObject *s) { return size(T, s); }
template <const FormTraits &T> tv::Ref form_is_compact(PyObject *s) { return tv::boolean(T.is_compact(s)); }
template <const FormTraits &T> tv::Ref form_copy(PyObject *s, tv::Args &) { return copy(T, s); }
template <const FormTraits &T> tv::Ref form_clear(PyObject *s, tv::Args &) {
    clear(T, s);
    return tv::none();
}
template <const FormTraits &T> tv::Ref form_pos(PyObject *s, tv::Args &) { return tv::call_method(s, n_copy); }
template <const FormTraits &T> tv::Ref form_neg(PyObject *s, tv::Args &) { return negative(s); }
template <const FormTraits &T> tv::Ref form_isub(PyObject *s, tv::Args &a) { return inplace_difference(s, a[0]); }
template <const FormTraits &T> tv::Ref form_le(PyObject *s, tv::Args &a) { return relation(s, n_LESS_EQUAL, a[0]); }
template <const FormTraits &T> tv::Ref form_ge(PyObject *s, tv::Args &a) { return relation(s, n_GREATER_EQUAL, a[0]); }
template <const FormTraits &T> tv::Ref form_eq(PyObject *s, tv::Args &a) { return relation(s, n_EQUAL, a[0]); }
template <const FormTraits &T> tv::Ref form_ne(PyObject *, tv::Args &) { refuse_inequality(); }

// ---- element arrays ---------------------------------------------------------------------

// A new C-ordered object array of `shape` (a tuple) holding a new `cell_type()` in every
// cell.
tv::Ref new_cells(const tv::Held &cell_type, PyObject *shape);

// TypeError "Cannot convert <dtype's scalar type> to <cell type>" unless `a` holds
// object pointers: any other array would be read as references.
void require_object_dtype(PyArrayObject *a, const tv::Held &cell_type);

// The cells of `array`, taken out in the order of a numpy iterator opened over it with
// the given flags: numpy raises what that iterator raises (zero-size operands without
// "zerosize_ok", a read-only array or anything but an array opened for writing), and
// the array must hold objects.  Code run on the cells afterwards cannot make the walk
// read freed memory, whatever it does to the array.
tv::Refs cells(PyObject *array, npy_uint32 flags, npy_uint32 op_flags, const tv::Held &cell_type);

}  // namespace ndexpr

#endif
