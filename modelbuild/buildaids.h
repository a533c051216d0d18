// tevanopy._buildaids: what the model's bulk operations use to read their arguments.
//
// The module is a set of free functions and one small class, each reading the names
// it needs from the module namespace when it runs (so a rebinding there is seen); the
// core's LinExpr and QuadExpr are the only types held since set-up, and they are not
// namespace names.  Bodies live by topic:
//   indexsets.cpp    index-set expansion (_listify) and element names
//   genexpr_key.cpp  recovery of a generator expression's loop variables
//   listing.cpp      the disassembler's listing read as 3.9 writes it
//   convert.cpp      element indices, scalar expressions and per-variable data
// and buildaids.cpp holds the set-up and the member tables.
#ifndef TEVANOPY_BUILDAIDS_H
#define TEVANOPY_BUILDAIDS_H

#include "tv.h"

namespace buildaids {

// Namespace names read at call time.
extern tv::Name n_Var;
extern tv::Name n_MVar;

// The private factory of the plain key functions that _genexpr_key returns (all of them
// before 3.13; from 3.13 those over whatever stands in for a frame).
extern tv::Held genexpr_key_factory;
// The matrix variable's class and its own gather method, as they were at set-up
// (nothing recorded when the class had no gather of its own then).
extern tv::MemberSnapshot mvar_gather;

// indexsets.cpp
tv::Ref listify_init(PyObject *self, tv::Args &a);
tv::Ref listify_flatten(PyObject *self, tv::Args &a);
tv::Ref listify_listify(PyObject *self, tv::Args &a);
tv::Ref indexname(PyObject *module, tv::Args &a);
tv::Ref nd_indexed_names(PyObject *module, tv::Args &a);

// genexpr_key.cpp
tv::Ref genexpr_key(PyObject *module, tv::Args &a);
void make_genexpr_key_factory();

// listing.cpp
// The lines of a listing (a list of str) as 3.9's disassembler writes them.
tv::Ref lines_as_39(PyObject *lines);
// The locals of `code` that only comprehensions compiled into it bind: a new set.
tv::Ref comprehension_locals(PyObject *code);

// convert.cpp
tv::Ref simpleexpr(PyObject *module, tv::Args &a);
tv::Ref extract_varlike_cindex(PyObject *module, tv::Args &a);
tv::Ref extract_constrlike_cindex(PyObject *module, tv::Args &a);
tv::Ref convert_mle_to_predvar_predval(PyObject *module, tv::Args &a);
tv::Ref map_coldata_to_vars(PyObject *module, tv::Args &a);

}  // namespace buildaids

#endif
