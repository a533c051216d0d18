// Temporary stand-in for the linear matrix expression's own source file, which
// replaces this one: the class with its docstring and no members yet.
#include "ndexpr.h"

namespace ndexpr {

static const char mlinexpr_doc[] =
    "Tevano matrix linear expression object.  An MLinExpr is an array of linear\n"
    "expressions with a shape like a numpy ndarray.  MLinExprs are created by\n"
    "arithmetic on MVar objects, for example A @ x + b.";

const ClassTable mlinexpr_table = {mlinexpr_doc, nullptr, 0};

}  // namespace ndexpr
