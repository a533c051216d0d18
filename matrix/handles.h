// What the matrix handles share: the matrix variable (MVar) and the three constraint
// handle classes (MConstr, MQConstr, MGenConstr).
//
// The classes are one design: an n-dimensional numpy array of the core's model
// elements of one kind, plus the model handle of its first element.  They differ in a
// handful of names, codes and message texts, and in a few behaviours (general
// constraints have no count method and refuse pending or removed elements in the
// attribute calls; a matrix variable repeats the single item of a one-item iterable
// where the constraint handles repeat the iterable itself).  Those differences live in
// one `HandleTraits` record per class, defined in the class's own source file next to
// its docstrings and member table; every member body here is written once against it.
// The constraint handles take all their members from here; the matrix variable takes
// the attribute protocol (getAttr, setAttr, prefetchAttr, __getattr__, __setattr__,
// __dir__) and builds the rest itself.
//
// Each class needs its own C++ function per member (a member table entry owns the
// function's argument binder), so the members are templates over the class's traits:
// `handle_init<traits>` is MConstr.__init__ when instantiated with MConstr's record.
//
// Instance state is read from the instance itself, never through the `__getattr__`
// fallback: a handle made by `cls.__new__(cls)` (as copy and pickle do) has no fields,
// and a fallback read would ask the solver for an attribute named "_cmodel" and
// recurse.  Such reads raise AttributeError naming the missing field.
//
// Elements of several models.  A handle may be built over elements of different
// models (from an array, a list, a join); it then has no one model whose data it
// could read or write.  The attribute calls check every element's model in the walk
// that reads the element indices, before any call of the library, and refuse such a
// handle with TevanoError(TVX.ERROR_NOT_IN_MODEL, "Variable not in model").
//
// The element indices of the attribute calls are those of `_idxarr()`.  While the
// class's `_idxarr` is its own member, they are read in that one walk instead of
// through a new index array; an override of `_idxarr` is called as is.
#ifndef TEVANOPY_HANDLES_H
#define TEVANOPY_HANDLES_H

#include "attrdirect.h"
#include "operands.h"

#include <cstdint>
#include <vector>

namespace ndexpr {

struct HandleTraits {
    const char *type_name;          // "MConstr": _typename, the head of the text form
    const tv::Name &handle_class;   // module-namespace name of the class indexing builds
    const tv::Name &element_class;  // module-namespace name of the element class
    const tv::Name &array_field;    // instance field holding the element array
    const tv::Name &index_attr;     // element attribute holding its current index
    long kind;                      // object-kind code: _typeenum, accepted attribute kind
    const char *count_attr;         // model attribute counting the elements; nullptr: none
    const tv::Name *count_method;   // the count member's name; nullptr: none
    const char *fromlist_head;      // ValueError text of fromlist, before the element text
    const char *get_mismatch_head;  // AttributeError text of getAttr for another kind
    const char *set_mismatch_head;  // AttributeError text of setAttr for another kind
    // General constraints: elements waiting for the model's update, or removed, are
    // refused by the attribute calls instead of being passed to the library.
    bool refuses_unplaced;
    // setAttr with a one-item iterable: the item is repeated for every element (matrix
    // variables) rather than the iterable itself (constraint handles).
    bool repeats_single_item;
    // The binder state of the class's own `_idxarr` body: a class whose `_idxarr` is
    // still that member has its indices read directly.
    tv::Signature &(*own_idxarr)();
};

// The model handle of the handle's first element (`_cmodel`), None without elements.
tv::Ref cmodel_of(PyObject *self);

// The index codes of the elements of an object array, in row-major order, read from
// `index_attr` of each element after the elements are taken out.  With `cmodel` not
// NULL, every element must belong to that model: TevanoError "Variable not in model"
// otherwise, before any index is read.
Codes element_codes(PyArrayObject *arr, const tv::Name &index_attr, PyObject *cmodel);

// Every element of an element array (of any kind) checked to belong to `cmodel`, as
// element_codes does, without reading the indices.
void check_models(PyObject *arr, PyObject *cmodel);

// Whether `self._idxarr` finds the class's own member (no override in a subclass or in
// the instance's fields, and the class looks attributes up with object's own
// __getattribute__): its codes may then be read in another walk.
bool own_idxarr(const HandleTraits &t, PyObject *self);

// numpy.any(lhs <op> rhs) of an index array, as a truth value.
bool any_compare(PyObject *lhs, long rhs, int op);

// The codes as a list of Python ints, the index list of the attribute calls.
tv::Ref code_list(const Codes &codes);

// Member bodies (a[0], a[1]: the parameters after self/cls).
tv::Ref construct(const HandleTraits &t, PyObject *self, PyObject *arr);
tv::Ref fromlist(const HandleTraits &t, PyObject *cls, PyObject *list);
tv::Ref getitem(const HandleTraits &t, PyObject *self, PyObject *key);
tv::Ref item(const HandleTraits &t, PyObject *self);
tv::Ref tolist(const HandleTraits &t, PyObject *self);
tv::Ref idxarr(const HandleTraits &t, PyObject *self);
tv::Ref count(const HandleTraits &t, PyObject *self);
tv::Ref repr(const HandleTraits &t, PyObject *self);
tv::Ref dir(const HandleTraits &t, PyObject *self);
// `own_getAttr`: the binder state of the class's own getAttr, which the hook calls
// directly (a protocol probe then refused without unwinding) while `self.getAttr` finds it.
tv::Ref getattr_hook(const HandleTraits &t, PyObject *self, PyObject *name, tv::Signature &own_getAttr);
tv::Ref setattr_hook(const HandleTraits &t, PyObject *self, PyObject *name, PyObject *value);
tv::Ref get_attr(const HandleTraits &t, PyObject *self, PyObject *attrname);
tv::Ref set_attr(const HandleTraits &t, PyObject *self, PyObject *attrname, PyObject *value);
tv::Ref prefetch_attr(const HandleTraits &t, PyObject *self, PyObject *attrname);
tv::Ref shape(const HandleTraits &t, PyObject *self);
tv::Ref size(const HandleTraits &t, PyObject *self);
tv::Ref ndim(const HandleTraits &t, PyObject *self);
tv::Ref type_name(const HandleTraits &t);
tv::Ref type_enum(const HandleTraits &t);

// One C++ function per class and member, for the member tables.
template <const HandleTraits &T> tv::Ref handle_init(PyObject *s, tv::Args &a) { return construct(T, s, a[0]); }
template <const HandleTraits &T> tv::Ref handle_fromlist(PyObject *c, tv::Args &a) { return fromlist(T, c, a[0]); }
template <const HandleTraits &T> tv::Ref handle_getitem(PyObject *s, tv::Args &a) { return getitem(T, s, a[0]); }
template <const HandleTraits &T> tv::Ref handle_item(PyObject *s, tv::Args &) { return item(T, s); }
template <const HandleTraits &T> tv::Ref handle_tolist(PyObject *s, tv::Args &) { return tolist(T, s); }
template <const HandleTraits &T> tv::Ref handle_idxarr(PyObject *s, tv::Args &) { return idxarr(T, s); }
template <const HandleTraits &T> tv::Ref handle_count(PyObject *s, tv::Args &) { return count(T, s); }
template <const HandleTraits &T> tv::Ref handle_repr(PyObject *s, tv::Args &) { return repr(T, s); }
template <const HandleTraits &T> tv::Ref handle_dir(PyObject *s, tv::Args &) { return dir(T, s); }
template <const HandleTraits &T> tv::Ref handle_getAttr(PyObject *s, tv::Args &a);
template <const HandleTraits &T> tv::Ref handle_getattr(PyObject *s, tv::Args &a) {
    return getattr_hook(T, s, a[0], tv::state_of<handle_getAttr<T>>());
}
template <const HandleTraits &T> tv::Ref handle_setattr(PyObject *s, tv::Args &a) {
    return setattr_hook(T, s, a[0], a[1]);
}
template <const HandleTraits &T> tv::Ref handle_getAttr(PyObject *s, tv::Args &a) { return get_attr(T, s, a[0]); }
template <const HandleTraits &T> tv::Ref handle_setAttr(PyObject *s, tv::Args &a) { return set_attr(T, s, a[0], a[1]); }
template <const HandleTraits &T> tv::Ref handle_prefetchAttr(PyObject *s, tv::Args &a) {
    return prefetch_attr(T, s, a[0]);
}
template <const HandleTraits &T> tv::Ref handle_shape(PyObject *s) { return shape(T, s); }
template <const HandleTraits &T> tv::Ref handle_size(PyObject *s) { return size(T, s); }
template <const HandleTraits &T> tv::Ref handle_ndim(PyObject *s) { return ndim(T, s); }
template <const HandleTraits &T> tv::Ref handle_typename(PyObject *) { return type_name(T); }
template <const HandleTraits &T> tv::Ref handle_typeenum(PyObject *) { return type_enum(T); }

}  // namespace ndexpr

#endif
