// The operators of MVar (members bound in the class's list order by the frame).
#include "ndexpr.h"

namespace ndexpr {
const ClassTable mvar_ops_table = {nullptr, nullptr, 0};
}  // namespace ndexpr
