// MNLExpr: the nonlinear matrix expression, a subclass of the core's GenExpr.  Its
// members are added to this table as they are built; the class exists from the start
// because the temporary constraint tests for it.
#include "ndexpr.h"

namespace ndexpr {

static const char mnlexpr_doc[] =
    "Tevano matrix nonlinear expression object.  An MNLExpr is an array of\n"
    "nonlinear expressions (expression trees), one per element, with a shape like\n"
    "a numpy ndarray.  MNLExprs are created by applying nonlinear functions or\n"
    "operations to matrix variables and expressions, for example x.nl or\n"
    "curvefns.exp(x).";

const ClassTable mnlexpr_table = {mnlexpr_doc, nullptr, 0};

}  // namespace ndexpr
