// Placeholder until the constraint handle class is built.
#include "ndexpr.h"

namespace ndexpr {
const ClassTable mconstr_table = {nullptr, nullptr, 0};
}  // namespace ndexpr
