// MQConstr: the matrix handle of quadratic constraints.  Its members are added to this
// table as they are built.
#include "ndexpr.h"

namespace ndexpr {

static const char mqconstr_doc[] =
    "Tevano matrix quadratic constraint object.  An MQConstr is an array of\n"
    "quadratic constraints (QConstr objects) with a shape like a numpy ndarray.\n"
    "MQConstrs are returned by Model.addConstr() for a constraint built from\n"
    "matrix quadratic expressions, for example x @ Q @ x <= 1.";

const ClassTable mqconstr_table = {mqconstr_doc, nullptr, 0};

}  // namespace ndexpr
