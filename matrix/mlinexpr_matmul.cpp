// The matrix products of MLinExpr (members bound in the class's list order by the frame).
#include "ndexpr.h"

namespace ndexpr {
const ClassTable mlinexpr_matmul_table = {nullptr, nullptr, 0};
}  // namespace ndexpr
