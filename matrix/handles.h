// What the three constraint handle classes (MConstr, MQConstr, MGenConstr) share.
//
// The classes are one design: an n-dimensional numpy array of the core's constraint
// objects of one kind, plus the model handle of its first element.  They differ in a
// handful of names, codes and message texts, and in two behaviours (general
// constraints have no count method and refuse pending or removed elements in the
// attribute calls).  Those differences live in one `Traits` record per class, defined
// in the class's own source file next to its docstrings and member table; every
// member body here is written once against a `Traits`.
//
// Each class needs its own C++ function per member (a member table entry owns the
// function's argument binder), so the members are templates over the class's traits:
// `handles::init<traits>` is MConstr.__init__ when instantiated with MConstr's record.
//
// Instance state is read from the instance itself, never through the `__getattr__`
// fallback: a handle made by `cls.__new__(cls)` (as copy and pickle do) has no fields,
// and a fallback read would ask the solver for an attribute named "_cmodel" and
// recurse.  Such reads raise AttributeError naming the missing field.
#ifndef TEVANOPY_HANDLES_H
#define TEVANOPY_HANDLES_H

#include "ndutil.h"

namespace handles {

struct Traits {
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
    // The class's own `_idxarr` member: while a handle's `_idxarr` is this one, the
    // attribute calls read the index codes directly (attrdirect.h).
    tv::Signature &(*idxarr_member)();
};

// Member bodies (a[0], a[1]: the parameters after self/cls).
tv::Ref construct(const Traits &t, PyObject *self, PyObject *arr);
tv::Ref fromlist(const Traits &t, PyObject *cls, PyObject *list);
tv::Ref getitem(const Traits &t, PyObject *self, PyObject *key);
tv::Ref item(const Traits &t, PyObject *self);
tv::Ref tolist(const Traits &t, PyObject *self);
tv::Ref idxarr(const Traits &t, PyObject *self);
tv::Ref count(const Traits &t, PyObject *self);
tv::Ref repr(const Traits &t, PyObject *self);
tv::Ref dir(const Traits &t, PyObject *self);
tv::Ref getattr_hook(const Traits &t, PyObject *self, PyObject *name);
tv::Ref setattr_hook(const Traits &t, PyObject *self, PyObject *name, PyObject *value);
tv::Ref get_attr(const Traits &t, PyObject *self, PyObject *attrname);
tv::Ref set_attr(const Traits &t, PyObject *self, PyObject *attrname, PyObject *value);
tv::Ref prefetch_attr(const Traits &t, PyObject *self, PyObject *attrname);
tv::Ref shape(const Traits &t, PyObject *self);
tv::Ref size(const Traits &t, PyObject *self);
tv::Ref ndim(const Traits &t, PyObject *self);
tv::Ref type_name(const Traits &t);
tv::Ref type_enum(const Traits &t);

// One C++ function per class and member, for the member tables.
template <const Traits &T> tv::Ref m_init(PyObject *s, tv::Args &a) { return construct(T, s, a[0]); }
template <const Traits &T> tv::Ref m_fromlist(PyObject *c, tv::Args &a) { return fromlist(T, c, a[0]); }
template <const Traits &T> tv::Ref m_getitem(PyObject *s, tv::Args &a) { return getitem(T, s, a[0]); }
template <const Traits &T> tv::Ref m_item(PyObject *s, tv::Args &) { return item(T, s); }
template <const Traits &T> tv::Ref m_tolist(PyObject *s, tv::Args &) { return tolist(T, s); }
template <const Traits &T> tv::Ref m_idxarr(PyObject *s, tv::Args &) { return idxarr(T, s); }
template <const Traits &T> tv::Ref m_count(PyObject *s, tv::Args &) { return count(T, s); }
template <const Traits &T> tv::Ref m_repr(PyObject *s, tv::Args &) { return repr(T, s); }
template <const Traits &T> tv::Ref m_dir(PyObject *s, tv::Args &) { return dir(T, s); }
template <const Traits &T> tv::Ref m_getattr(PyObject *s, tv::Args &a) { return getattr_hook(T, s, a[0]); }
template <const Traits &T> tv::Ref m_setattr(PyObject *s, tv::Args &a) { return setattr_hook(T, s, a[0], a[1]); }
template <const Traits &T> tv::Ref m_getAttr(PyObject *s, tv::Args &a) { return get_attr(T, s, a[0]); }
template <const Traits &T> tv::Ref m_setAttr(PyObject *s, tv::Args &a) { return set_attr(T, s, a[0], a[1]); }
template <const Traits &T> tv::Ref m_prefetchAttr(PyObject *s, tv::Args &a) { return prefetch_attr(T, s, a[0]); }
template <const Traits &T> tv::Ref p_shape(PyObject *s) { return shape(T, s); }
template <const Traits &T> tv::Ref p_size(PyObject *s) { return size(T, s); }
template <const Traits &T> tv::Ref p_ndim(PyObject *s) { return ndim(T, s); }
template <const Traits &T> tv::Ref p_typename(PyObject *) { return type_name(T); }
template <const Traits &T> tv::Ref p_typeenum(PyObject *) { return type_enum(T); }

// Names the class files' traits refer to.
extern tv::Name n_Constr, n_QConstr, n_GenConstr;
extern tv::Name n_MConstr, n_MQConstr, n_MGenConstr;
extern tv::Name n__constrarr, n__qconstrarr;
extern tv::Name n__rowno, n__qconstrno, n__genconstrno;
extern tv::Name n__numrows, n__numqconstrs;

}  // namespace handles

#endif
