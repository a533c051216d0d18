// tevanopy._attrio: the package's bridge to the attribute calls of the solver library.
//
// Reads and writes one value of a model or of one element, one attribute for a list
// of elements in a single library call, lists and prefetches attributes, and reads
// the progress attributes that the library still answers while a model optimizes.
//
// The module behaves like plain Python code in three respects that callers and tests
// can observe:
//   * names it binds (TevanoError, TVX, _bytestostring, _isscalar, _stringtobytes and
//     the two ASYNC_* sets) are looked up in the module namespace at every call, so a
//     rebinding takes effect; TVX constants are read when needed, never cached;
//   * comparisons that decide a branch (type codes, index codes, element kinds, the
//     in-progress code) are Python comparisons, so True, 2.0 or a numpy integer select
//     a branch as `==` would;
//   * `Model` is imported at every call that needs it: the model module may import the
//     matrix module, which imports this one, so nothing of it can be held at load.
//
// The library never sees a name or string value that the interpreter would cut short:
// every buffer handed over is checked for an embedded NUL first, whatever the
// utility module's converter does.  Library outputs are preset, and an output of a
// failed call is never read.
//
// The module's files, one job each:
//   attrio.cpp         the module: its functions with the checks, messages and error
//                      texts that are theirs, and its set-up;
//   attrvalues.cpp     how values cross between Python and the library (attrvalues.h),
//                      the same for the module functions and the list calls;
//   attrlistcalls.cpp  the list calls that the matrix handles take through a capsule
//                      (its table is declared in interfaces/attrlists.h).
// This header holds what the three share of the module itself: its names and the C
// functions that the set-up imports.
#ifndef TEVANOPY_ATTRIO_H
#define TEVANOPY_ATTRIO_H

#include "tv.h"

namespace attrio {

using tv::Ref;

// ---- C functions of the platform modules, imported at set-up ----------------

extern tv::CFunction<PyObject *(*)(void *)> get_env_errormsg_string;
extern tv::CFunction<PyObject *(*)(void *)> get_model_errormsg_string;
extern tv::CFunction<void *(*)(PyObject *)> ptr_of_handle;

// The utility module's converter as the set-up imported it (a C function).
extern tv::FunctionRecord util_stringtobytes;

// ---- names ------------------------------------------------------------------

// Module namespace entries read at call time.
extern tv::Name n_TVX, n_bytestostring, n_isscalar, n_stringtobytes, n_ASYNC_INT_ATTRS, n_ASYNC_DBL_ATTRS;
// Members of the objects passed in.
extern tv::Name n_cmodel, n_cenv, n_typename, n_typeenum, n_cindex, n_lower, n_copy, n___getattribute__;
// TVX constants.
extern tv::Name n_Error, n_OPTIMIZATION_IN_PROGRESS, n_INFINITY, n_UNDEFINED, n_ERROR_INVALID_ARGUMENT;
// The model class, imported at each call.
extern tv::Name n_Model;

// ---- what the other files take of the module --------------------------------

// The module functions whose work the list calls do without the lists: a handle may
// take a list call only while the function it would call is still one of these.
Ref attrio_getattrinfo(PyObject *, tv::Args &a);
Ref attrio_gettypedattrlist(PyObject *, tv::Args &a);
Ref attrio_settypedattrlist(PyObject *, tv::Args &a);

// What the library says of an attribute (its type code, element kind and settable
// flag), or the text of the AttributeError that refuses it (`refusal`): the steps of
// `_getattrinfo(obj, attrname)` up to its refusals, which the caller raises.
struct AttrInfo {
    int type = 0;
    int kind = 0;
    int settable = 0;
};
struct InfoAnswer {
    AttrInfo info;
    Ref refusal;
};
InfoAnswer ask_attribute_info(PyObject *obj, PyObject *attrname);

// AttributeError whose only argument is the last error text of obj's model.
[[noreturn]] void raise_library_error(PyObject *obj);

// Publishes the table of list calls (attrlistcalls.cpp); the set-up calls it last.
void publish_list_calls();

}  // namespace attrio

#endif
