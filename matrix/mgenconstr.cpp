// MGenConstr: the matrix handle of general constraints (no class docstring).  Its
// members are added to this table as they are built.
#include "ndexpr.h"

namespace ndexpr {
const ClassTable mgenconstr_table = {nullptr, nullptr, 0};
}  // namespace ndexpr
