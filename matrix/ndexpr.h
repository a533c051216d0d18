// Shared declarations of the matrix module: each class's source file defines its
// member table and docstring; the module frame (ndexpr.cpp) creates the classes
// from them in the module's fixed order, then runs the set-up hooks declared here.
#ifndef TEVANOPY_NDEXPR_H
#define TEVANOPY_NDEXPR_H

#include "names.h"
#include "tv/core.h"

namespace ndexpr {

struct ClassTable {
    const char *doc;  // nullptr: the class has no docstring
    const tv::Member *members;
    size_t count;
};

// One per class, defined in the class's own source file.
extern const ClassTable mvar_table;
extern const ClassTable mlinexpr_table;
extern const ClassTable mquadexpr_table;
extern const ClassTable mconstr_table;
extern const ClassTable mqconstr_table;
extern const ClassTable mgenconstr_table;
extern const ClassTable mnlexpr_table;
// The module functions, in binding order.
extern const ClassTable module_functions;

// Set-up hooks, run once every class is bound, which record what the fast paths
// compare against later:
//   record_core_var        the core's Var type, bound in the namespace at set-up, whose
//                          instances run no Python code (ndwalks.cpp);
//   record_fused_steps     the members of MLinExpr and MVar that are "the classes' own
//                          steps" of the one-pass sums (mlinexpr_fused.cpp);
//   record_affine_builder  the builder that `MLinExpr._from_mvar_compact` hands its
//                          identity to (mlinexpr_build.cpp);
//   record_element_steps   the members of MLinExpr and MVar that the arithmetic of
//                          single elements calls (mlinexpr_elements.cpp).
void record_core_var();
void record_fused_steps();
void record_affine_builder();
void record_element_steps();

// The utility module's C function that turns a handle object into the solver pointer.
extern tv::CFunction<void *(*)(PyObject *)> ptr;

// The utility module's tests as the set-up imported them (C functions that run no
// Python code): a fast path that skips a call of `_isstr` or `_isscalar` may do so only
// while the namespace still holds these.
extern tv::FunctionRecord util_isstr, util_isscalar;
// Its Python functions as the set-up imported them: matmul_shape() computes the
// plainest shapes itself while the namespace still holds `_matmul_shape`, and the
// nonlinear products make the cells of a sparse row of few entries themselves while it
// holds the sparse kernels (mnlexpr_matmul.cpp).
extern tv::FunctionRecord util_matmul_shape, util_sparse_left_kernel, util_sparse_right_kernel;
// And its `_broadcast_shapes`, whose calls the arithmetic of single elements skips.
extern tv::FunctionRecord util_broadcast_shapes;

}  // namespace ndexpr

#endif
