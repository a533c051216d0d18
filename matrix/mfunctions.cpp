// The module functions of tevanopy._ndexpr (array joining), created by the set-up
// between MGenConstr and MNLExpr in the order of this table.  They are added here as
// they are built.
#include "ndexpr.h"

namespace ndexpr {

const ClassTable module_functions = {nullptr, nullptr, 0};

}  // namespace ndexpr
