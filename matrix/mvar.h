// What the matrix variable's source files share (mvar.cpp holds the class's member
// table; further protocols of the class may live in files of their own).
#ifndef TEVANOPY_MVAR_H
#define TEVANOPY_MVAR_H

#include "operands.h"

#include <cstdint>
#include <vector>

namespace ndexpr {

// The handle's own fields, read from the instance (never through the __getattr__
// fallback): AttributeError "'MVar' object has no attribute '_vararr'" when absent.
tv::Ref vararr_of(PyObject *self);
tv::Ref cmodel_of(PyObject *self);

// The element array as a numpy object array (TypeError when it is something else).
// numpy_api() has run when this returns.
PyArrayObject *checked_vararr(const tv::Ref &vararr);

// A new handle of the module-level MVar over `arr` (the constructor's rules apply).
tv::Ref new_mvar(PyObject *arr);

// The element index codes (`_colno`) of the elements in row-major order.
std::vector<int32_t> index_codes(PyArrayObject *vararr);

// The codes as a list of Python ints, the index list of the attribute calls.
tv::Ref index_list(const std::vector<int32_t> &codes);

}  // namespace ndexpr

#endif
