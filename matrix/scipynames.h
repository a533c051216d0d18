// scipy.sparse's classes and the routines that read a matrix's index arrays, named only
// in the files that make the values scipy may be handed: scipysparse.cpp (the routines
// over such values and the package's own matrices), usersparse.cpp (the matrices of
// what a check took) and sparsemaker.cpp (the same matrices, laid out as scipy's
// constructor lays them out).  Every other file reaches scipy's sparse routines through
// scipysparse.h, whose functions take only ScipySparse values: including this header
// anywhere else defeats that rule.
#ifndef TEVANOPY_SCIPYNAMES_H
#define TEVANOPY_SCIPYNAMES_H

#include "scipysparse.h"

#define NDEXPR_SCIPY_SPARSE_ROUTINES(ENTRY) \
    ENTRY(block_diag) \
    ENTRY(bsr_array) \
    ENTRY(bsr_matrix) \
    ENTRY(coo_array) \
    ENTRY(coo_matrix) \
    ENTRY(csc_array) \
    ENTRY(csc_matrix) \
    ENTRY(csr_array) \
    ENTRY(csr_matrix) \
    ENTRY(eye) \
    ENTRY(hstack) \
    ENTRY(kron) \
    ENTRY(spdiags)

namespace ndexpr {

#define NDEXPR_DECLARE_SP_ROUTINE(attr) extern tv::LazyAttr sp_##attr;
NDEXPR_SCIPY_SPARSE_ROUTINES(NDEXPR_DECLARE_SP_ROUTINE)
#undef NDEXPR_DECLARE_SP_ROUTINE

// The one maker of ScipySparse values: for what scipy made of such values, the package
// made of its own arrays, or a check took.
class ScipySparseMaker {
public:
    static ScipySparse make(tv::Ref matrix) noexcept { return ScipySparse(std::move(matrix)); }
};

}  // namespace ndexpr

#endif
