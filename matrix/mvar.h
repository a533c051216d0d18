// What the matrix variable's source files share (mvar.cpp holds the class's member
// table; further protocols of the class may live in files of their own).
#ifndef TEVANOPY_MVAR_H
#define TEVANOPY_MVAR_H

#include "handles.h"

#include <cstdint>
#include <vector>

namespace ndexpr {

// The handle's own fields, read from the instance (never through the __getattr__
// fallback): AttributeError "'MVar' object has no attribute '_vararr'" when absent.
tv::Ref vararr_of(PyObject *self);

// The element array as a numpy object array (TypeError when it is something else).
// numpy_api() has run when this returns.
PyArrayObject *checked_vararr(const tv::Ref &vararr);

// A new handle of the module-level MVar over `arr` (the constructor's rules apply).
tv::Ref new_mvar(PyObject *arr);

// The class's record of the handle members (attribute protocol).
extern const HandleTraits mvar_traits;

// ---- members ----------------------------------------------------------------------

// The bodies of the members, listed in binding order in the class table at the end of
// mvar.cpp.

// construction, shape, element access, attributes (mvar.cpp)
tv::Ref mvar_init(PyObject *self, tv::Args &a);
tv::Ref mvar_repr(PyObject *self, tv::Args &a);
tv::Ref mvar_copy(PyObject *self, tv::Args &a);
tv::Ref mvar_tolist(PyObject *self, tv::Args &a);
tv::Ref mvar_fromlist(PyObject *cls, tv::Args &a);
tv::Ref mvar_fromvar(PyObject *cls, tv::Args &a);
tv::Ref mvar_nl(PyObject *self);
tv::Ref mvar_transpose(PyObject *self, tv::Args &a);
tv::Ref mvar_T(PyObject *self);
tv::Ref mvar_reshape(PyObject *self, tv::Args &a);
tv::Ref mvar_getitem(PyObject *self, tv::Args &a);
tv::Ref mvar_item(PyObject *self, tv::Args &a);
tv::Ref mvar_typename(PyObject *self);
tv::Ref mvar_typeenum(PyObject *self);
tv::Ref mvar_squeeze(PyObject *self, tv::Args &a);
tv::Ref mvar_toexpr(PyObject *self, tv::Args &a);
tv::Ref mvar_idxarr(PyObject *self, tv::Args &a);
tv::Ref mvar_sum(PyObject *self, tv::Args &a);
tv::Ref mvar_diagonal(PyObject *self, tv::Args &a);
tv::Ref mvar_indexed_data(PyObject *self, tv::Args &a);
tv::Ref mvar_shape(PyObject *self);
tv::Ref mvar_ndim(PyObject *self);
tv::Ref mvar_size(PyObject *self);

// arithmetic and comparison operators (mvar_ops.cpp)
tv::Ref mvar_mul(PyObject *self, tv::Args &a);
tv::Ref mvar_pow(PyObject *self, tv::Args &a);
tv::Ref mvar_rpow(PyObject *self, tv::Args &a);
tv::Ref mvar_matmul(PyObject *self, tv::Args &a);
tv::Ref mvar_add(PyObject *self, tv::Args &a);
tv::Ref mvar_radd(PyObject *self, tv::Args &a);
tv::Ref mvar_sub(PyObject *self, tv::Args &a);
tv::Ref mvar_rsub(PyObject *self, tv::Args &a);
tv::Ref mvar_rmul(PyObject *self, tv::Args &a);
tv::Ref mvar_rmatmul(PyObject *self, tv::Args &a);
tv::Ref mvar_neg(PyObject *self, tv::Args &a);
tv::Ref mvar_pos(PyObject *self, tv::Args &a);
tv::Ref mvar_truediv(PyObject *self, tv::Args &a);
tv::Ref mvar_rtruediv(PyObject *self, tv::Args &a);
tv::Ref mvar_le(PyObject *self, tv::Args &a);
tv::Ref mvar_ge(PyObject *self, tv::Args &a);
tv::Ref mvar_eq(PyObject *self, tv::Args &a);
tv::Ref mvar_ne(PyObject *self, tv::Args &a);

}  // namespace ndexpr

#endif
