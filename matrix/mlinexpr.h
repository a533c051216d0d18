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
#include "ndutil.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace mle {

// ---- instance state --------------------------------------------------------

tv::Ref parts_of(PyObject *self);  // `_matmulparts`
tv::Ref const_of(PyObject *self);  // `_const`
tv::Ref learr_of(PyObject *self);  // `_learr`
// Stores the full form: `_learr`, then `_matmulparts` None, then `_const` None.
void store_full(PyObject *self, PyObject *learr);

// True unless the interpreter runs optimised (bare assertions are then skipped).
bool asserts_on();

// The `_is_compact` property, with its assertions.
bool is_compact(PyObject *self);

// Python's two-target unpacking (`a, b = obj`), with the interpreter's error texts.
void unpack_pair(PyObject *obj, tv::Ref &first, tv::Ref &second);

// `obj._keep_compact == 1` (the class attribute read through obj).
bool keep_compact_of(PyObject *obj);

// The module-level class (looked up at each call).
PyObject *mlinexpr_class();
PyObject *mvar_class();

// ---- two-dimensional views -------------------------------------------------

// Element access through strides: [i, j] of a 2-D view given by its base and strides.
struct View2 {
    char *base;
    npy_intp s0, s1, d0, d1;
    char *at(npy_intp i, npy_intp j) const { return base + i * s0 + j * s1; }
};

// A 1-D or 2-D array as a 2-D view; a 1-D array is one row (as_row) or one column.
inline View2 view2(PyArrayObject *a, bool as_row) {
    View2 v{static_cast<char *>(PyArray_DATA(a)), 0, 0, 0, 0};
    if (PyArray_NDIM(a) == 2) {
        v.s0 = PyArray_STRIDE(a, 0);
        v.s1 = PyArray_STRIDE(a, 1);
        v.d0 = PyArray_DIM(a, 0);
        v.d1 = PyArray_DIM(a, 1);
    } else if (as_row) {
        v.s1 = PyArray_STRIDE(a, 0);
        v.d0 = 1;
        v.d1 = PyArray_DIM(a, 0);
    } else {
        v.s0 = PyArray_STRIDE(a, 0);
        v.d0 = PyArray_DIM(a, 0);
        v.d1 = 1;
    }
    return v;
}

// ---- numpy helpers ---------------------------------------------------------

// `o` as an ndarray (numpy's asarray for anything else); new reference.
tv::Ref as_array(PyObject *o);
// An array result of numpy arithmetic as a base-class ndarray: an ndarray subclass
// operand (numpy's matrix) would otherwise make the result an instance of that
// subclass, whose own indexing, products and broadcasting the element array must not
// take on.  Non-arrays are returned unchanged.
tv::Ref plain_array(tv::Ref o);
inline PyArrayObject *arr(const tv::Ref &r) { return reinterpret_cast<PyArrayObject *>(r.get()); }

// TypeError unless the array holds object pointers: a float array would otherwise be
// read as references.  The text names the element type, as the typed element access
// of a single element would.
void require_object_dtype(PyArrayObject *a);

// A new C-ordered object array of `shape` (a tuple) filled with None.
tv::Ref new_object_array(PyObject *shape);

// The slot contents of an object array (a NULL slot reads as None).
inline PyObject *slot_get(const char *p) noexcept {
    PyObject *o;
    std::memcpy(&o, p, sizeof(o));
    return o ? o : Py_None;
}
// Stores a new reference into a slot, releasing what it held.
inline void slot_put(char *p, PyObject *newref) noexcept {
    PyObject *old;
    std::memcpy(&old, p, sizeof(old));
    std::memcpy(p, &newref, sizeof(newref));
    Py_XDECREF(old);
}

// An owned numpy iterator released on every path; `run` walks its 1-D chunks and
// calls fn(char **data, npy_intp *strides, npy_intp count) for each.
class Iter {
public:
    Iter(int nop, PyArrayObject **ops, npy_uint32 flags, const npy_uint32 *op_flags, PyArray_Descr **dtypes,
         int oa_ndim = -1, int **op_axes = nullptr);
    Iter(const Iter &) = delete;
    Iter &operator=(const Iter &) = delete;
    ~Iter();
    NpyIter *get() const noexcept { return it_; }
    PyArrayObject *operand(int i) const noexcept { return NpyIter_GetOperandArray(it_)[i]; }

    template <class F>
    void run(F &&fn) {
        if (NpyIter_GetIterSize(it_) != 0) {
            NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it_, nullptr);
            if (next == nullptr) throw tv::PyErrSet{};
            char **data = NpyIter_GetDataPtrArray(it_);
            npy_intp *strides = NpyIter_GetInnerStrideArray(it_);
            npy_intp *count = NpyIter_GetInnerLoopSizePtr(it_);
            do {
                fn(data, strides, *count);
            } while (next(it_));
            if (PyErr_Occurred()) throw tv::PyErrSet{};
        }
        close();
    }
    void close();

private:
    NpyIter *it_;
};

// An object dtype descriptor (new reference held by the caller's Ref).
tv::Ref object_descr();

// ---- the core's LinExpr ----------------------------------------------------

// A list field of an element; TypeError unless it is a list.
inline PyObject *list_of(PyObject *field) { return tv::core::list_field(field); }
// Replaces a field with a new reference.
inline void set_field(PyObject **field, PyObject *newref) noexcept {
    PyObject *old = *field;
    *field = newref;
    Py_XDECREF(old);
}
// A new list with the items of `list` (which must be a list).
inline tv::Ref list_copy(PyObject *list) {
    return tv::own(PyList_GetSlice(list, 0, PyList_GET_SIZE(list)));
}

// ---- sparse parts ----------------------------------------------------------

// The index arrays of a CSR/CSC matrix, as int32 or int64 without narrowing.
struct IndexArray {
    tv::Ref array;
    bool wide = false;
    npy_intp size = 0;
    const void *data = nullptr;
    int64_t at(npy_intp i) const noexcept {
        return wide ? static_cast<const int64_t *>(data)[i] : static_cast<const int32_t *>(data)[i];
    }
};
IndexArray index_array(PyObject *obj, const char *what);

// The compressed arrays of a sparse matrix, validated: `indptr` has `major + 1`
// entries, starts at 0 or more, never decreases and ends within `indices`, which is as
// long as `data`; every index lies in [0, bound).  ValueError for a broken structure,
// IndexError for an index out of range.
struct Compressed {
    IndexArray indptr, indices;
    tv::Ref data_array;  // C-contiguous float64
    const double *data = nullptr;
    npy_intp major = 0;
};
Compressed compressed(PyObject *matrix, npy_intp major, npy_intp bound);

// A sparse matrix in a format whose index arrays scipy's compiled conversions read
// without bounds checks (CSR, CSC, BSR, COO), checked before any of them runs: the
// structure as above (ValueError), every index within the shape (IndexError); int32
// and int64 indices alike.  Other formats and shapes other than two-dimensional are
// left to scipy.
void check_user_sparse(PyObject *M);

// Whether `obj` has a `format` attribute (any, for `name` nullptr) equal to `name`.
bool has_format(PyObject *obj, const char *name);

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

// Evaluation helpers.
//   float_results     a float64 array of the element array's shape holding method() of
//                     every element, in row-major order (`first`: the first element's
//                     result when already computed)
//   require_one_model TevanoError "Variable not in model" unless every variable of
//                     `vararr` belongs to the model of the handle x
tv::Ref float_results(PyArrayObject *learr, const tv::Name &method, tv::Ref first);
void require_one_model(PyObject *x, PyArrayObject *vararr);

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

}  // namespace mle

#endif
