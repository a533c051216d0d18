// MQuadExpr: the quadratic matrix expression.  Its members are added to this table as
// they are built; the class exists from the start so that the other classes can test
// for it.
#include "ndexpr.h"

namespace ndexpr {

static const char mquadexpr_doc[] =
    "Tevano matrix quadratic expression object.  An MQuadExpr is an array of\n"
    "quadratic expressions, one per element, with a shape like a numpy ndarray.\n"
    "MQuadExprs are created by arithmetic on MVar and MLinExpr objects, for\n"
    "example the product x @ Q @ x or the elementwise product x * y of two\n"
    "matrix variables.";

const ClassTable mquadexpr_table = {mquadexpr_doc, nullptr, 0};

}  // namespace ndexpr
