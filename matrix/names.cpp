// The definitions of the names listed in names.h.
#include "names.h"

namespace ndexpr {

// Pasting and stringizing the one argument keeps identifier and text alike: ENTRY(_vararr) gives
// tv::Name n__vararr("_vararr");.
#define NDEXPR_DEFINE_NAME(text) tv::Name n_##text(#text);
#define NDEXPR_DEFINE_TEXT(ident, text) tv::Name ident(text);
#define NDEXPR_DEFINE_NP(attr) tv::LazyAttr np_##attr(tv::numpy, #attr);
#define NDEXPR_DEFINE_SP(attr) tv::LazyAttr sp_##attr(scipy_sparse, #attr);

// Defined above the sp_ attributes that are built from it.
tv::LazyModule scipy_sparse("scipy.sparse");

NDEXPR_NAMES(NDEXPR_DEFINE_NAME)
NDEXPR_TEXTS(NDEXPR_DEFINE_TEXT)
NDEXPR_NUMPY_ATTRS(NDEXPR_DEFINE_NP)
NDEXPR_SCIPY_SPARSE_ATTRS(NDEXPR_DEFINE_SP)

}  // namespace ndexpr
