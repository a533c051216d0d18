// MQuadExpr: the quadratic matrix expression.  Its members are added to this table as
// they are built; the class exists from the start so that the other classes can test
// for it.
#include "ndexpr.h"
#include "mquadexpr_ops.h"

namespace ndexpr {

static const char mquadexpr_doc[] =
    "Tevano matrix quadratic expression object.  An MQuadExpr is an array of\n"
    "quadratic expressions, one per element, with a shape like a numpy ndarray.\n"
    "MQuadExprs are created by arithmetic on MVar and MLinExpr objects, for\n"
    "example the product x @ Q @ x or the elementwise product x * y of two\n"
    "matrix variables.";

static const tv::Member members[] = {
    tv::method<mqe_ops::mquadexpr_iadd>("__iadd__($self, other)"),
    tv::method<mqe_ops::mquadexpr_iadd_compact_mquadexpr>("_iadd_compact_mquadexpr($self, other)"),
    tv::method<mqe_ops::mquadexpr_iadd_full_mquadexpr>("_iadd_full_mquadexpr($self, other)"),
    tv::method<mqe_ops::mquadexpr_add>("__add__($self, other)"),
    tv::method<mqe_ops::mquadexpr_add_full_mlinexpr>("_add_full_mlinexpr($self, other)"),
    tv::method<mqe_ops::mquadexpr_add_compact_mquadexpr>("_add_compact_mquadexpr($self, other)"),
    tv::method<mqe_ops::mquadexpr_add_full_mquadexpr>("_add_full_mquadexpr($self, other)"),
    tv::method<mqe_ops::mquadexpr_add_compact_mlinexpr>("_add_compact_mlinexpr($self, other)"),
    tv::method<mqe_ops::mquadexpr_radd>("__radd__($self, other)"),
    tv::method<mqe_ops::mquadexpr_sub>("__sub__($self, other)"),
    tv::method<mqe_ops::mquadexpr_rsub>("__rsub__($self, other)"),
    tv::method<mqe_ops::mquadexpr_isub>("__isub__($self, other)"),
    tv::method<mqe_ops::mquadexpr_itruediv>("__itruediv__($self, other)"),
    tv::method<mqe_ops::mquadexpr_truediv>("__truediv__($self, other)"),
    tv::method<mqe_ops::mquadexpr_rtruediv>("__rtruediv__($self, other)"),
    tv::method<mqe_ops::mquadexpr_imul>("__imul__($self, other)"),
    tv::method<mqe_ops::mquadexpr_imul_compact_scalar>("_imul_compact_scalar($self, other)"),
    tv::method<mqe_ops::mquadexpr_imul_compact_ndarray>("_imul_compact_ndarray($self, other)"),
    tv::method<mqe_ops::mquadexpr_imul_full_scalar>("_imul_full_scalar($self, other)"),
    tv::method<mqe_ops::mquadexpr_imul_full_ndarray>("_imul_full_ndarray($self, other)"),
    tv::method<mqe_ops::mquadexpr_mul>("__mul__($self, other)"),
    tv::method<mqe_ops::mquadexpr_rmul>("__rmul__($self, other)"),
    tv::method<mqe_ops::mquadexpr_mul_compact_ndarray>("_mul_compact_ndarray($self, other)"),
    tv::method<mqe_ops::mquadexpr_mul_full_ndarray>("_mul_full_ndarray($self, other)"),
    tv::method<mqe_ops::mquadexpr_matmul>("__matmul__($self, other)"),
    tv::method<mqe_ops::mquadexpr_matmul_compact_ndarray_or_spmatrix>("_matmul_compact_ndarray_or_spmatrix($self, other)"),
    tv::method<mqe_ops::mquadexpr_matmul_full_ndarray_or_spmatrix>("_matmul_full_ndarray_or_spmatrix($self, other)"),
    tv::method<mqe_ops::mquadexpr_rmatmul>("__rmatmul__($self, other)"),
    tv::method<mqe_ops::mquadexpr_rmatmul_compact_ndarray_or_spmatrix>("_rmatmul_compact_ndarray_or_spmatrix($self, other)"),
    tv::method<mqe_ops::mquadexpr_rmatmul_full_ndarray_or_spmatrix>("_rmatmul_full_ndarray_or_spmatrix($self, other)"),
    tv::method<mqe_ops::mquadexpr_le>("__le__($self, rhs)"),
    tv::method<mqe_ops::mquadexpr_ge>("__ge__($self, rhs)"),
    tv::method<mqe_ops::mquadexpr_eq>("__eq__($self, rhs)"),
    tv::method<mqe_ops::mquadexpr_ne>("__ne__($self, rhs)"),
    tv::method<mqe_ops::mquadexpr_pos>("__pos__($self)"),
    tv::method<mqe_ops::mquadexpr_neg>("__neg__($self)"),
    tv::method<mqe_ops::mquadexpr_pow>("__pow__($self, exponent)"),
    tv::method<mqe_ops::mquadexpr_rpow>("__rpow__($self, other)"),
};
const ClassTable mquadexpr_table = {mquadexpr_doc, members, sizeof(members)/sizeof(members[0])};

}  // namespace ndexpr
