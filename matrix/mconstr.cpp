// MConstr: the matrix handle of linear constraints.  Its members are added to this
// table as they are built.
#include "ndexpr.h"

namespace ndexpr {

static const char mconstr_doc[] =
    "Tevano matrix constraint object.  An MConstr is an array of linear\n"
    "constraints (Constr objects) with a shape like a numpy ndarray.  MConstrs are\n"
    "returned by Model.addConstr() for a constraint built from matrix variables\n"
    "or matrix expressions, for example A @ x <= b.";

const ClassTable mconstr_table = {mconstr_doc, nullptr, 0};

}  // namespace ndexpr
