// Shared declarations of the matrix module: each class's source file defines its
// member table and docstring; the module frame (ndexpr.cpp) creates the classes
// from them in the module's fixed order.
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

// Further parts of a class's members, each defined in its own source file (the
// operators of MLinExpr and MVar).  The frame binds the members of all parts of a
// class in the order of the class's member list (member_order.cpp).
extern const ClassTable mlinexpr_sum_table;      // sums, differences, signs, comparisons
extern const ClassTable mlinexpr_product_table;  // scaling, products, division, powers
extern const ClassTable mlinexpr_matmul_table;   // matrix products
extern const ClassTable mvar_ops_table;          // the operators of MVar

extern const char *const mvar_order[];
extern const size_t mvar_order_count;
extern const char *const mlinexpr_order[];
extern const size_t mlinexpr_order_count;
extern const char *const mquadexpr_order[];
extern const size_t mquadexpr_order_count;
extern const char *const mnlexpr_order[];
extern const size_t mnlexpr_order_count;

// The utility module's C function that turns a handle object into the solver pointer.
extern tv::CFunction<void *(*)(PyObject *)> ptr;

}  // namespace ndexpr

#endif
