// The sums, differences, signs and comparisons of MLinExpr (members bound in the class's list order by the frame).
#include "ndexpr.h"

namespace ndexpr {
const ClassTable mlinexpr_sum_table = {nullptr, nullptr, 0};
}  // namespace ndexpr
