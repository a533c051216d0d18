// The elements of the expression arrays, the core's scalar expressions: their list
// fields, the coefficient that sums share, their values, the text form of an array of
// them, and the float fallback of item assignment.
//
// Offered helpers (all throw tv::PyErrSet with a Python error set on failure):
//   list_of, set_field, list_copy
//                                the list fields of the core's LinExpr/QuadExpr
//   shared_one()                 the float 1.0 that sums append as a coefficient
//   float_results(arr, method, first)
//                                a float64 array holding method() of every element
//   require_one_model(x, vars)   TevanoError "Variable not in model" unless every
//                                variable of `vars` belongs to the model of handle x
//   assignable_floats(value, class_name)
//                                item assignment's last resort: `value` as float64
//   element_text(elements)       repr() under the text forms' print options
//   text_form(cls, shape, marker, elements)
//                                "<cls shape marker>\n" + the element text without
//                                numpy's dtype clause (shape nullptr: the elements'
//                                own `shape`, read after they are printed)
#ifndef TEVANOPY_NDELEMENTS_H
#define TEVANOPY_NDELEMENTS_H

#include "ndarrays.h"

namespace ndexpr {

// ---- the core's scalar expressions --------------------------------------------------

// A list field of an element; TypeError unless it is a list.
inline PyObject *list_of(PyObject *field) { return tv::core::list_field(field); }
// Replaces a field with a new reference.
inline void set_field(PyObject **field, PyObject *newref) {
    PyObject *old = *field;
    *field = newref;
    Py_XDECREF(old);
}
// A new list with the items of `list` (which must be a list).
inline tv::Ref list_copy(PyObject *list) { return tv::own(PyList_GetSlice(list, 0, PyList_GET_SIZE(list))); }

// The float 1.0 shared by every term that a sum appends (borrowed; made once).
PyObject *shared_one();

// ---- values -------------------------------------------------------------------------

// A float64 array of the element array's shape holding method() of every element, in
// row-major order; `first` is the first element's result when already computed.
tv::Ref float_results(PyArrayObject *elements, const tv::Name &method, tv::Ref first);

// TevanoError(TVX.ERROR_NOT_IN_MODEL, "Variable not in model") unless every variable of
// `vararr` belongs to the model of the handle x: no other model's values are read.
void require_one_model(PyObject *x, PyArrayObject *vararr);

// Item assignment's last resort: `value` as a float64 array (numpy's asarray), or
// ValueError "Cannot assign <type> to <class_name>" raised with the conversion's
// exception (an Exception subclass; others pass) as its context.
tv::Ref assignable_floats(PyObject *value, const char *class_name);

// ---- text forms ---------------------------------------------------------------------

// repr() of an element array with numpy's print options set for the text forms (object
// elements as " " + str(element)); the options in force before are restored also when
// printing fails.
tv::Ref element_text(PyObject *elements);

// "<" class " " str(shape) marker ">\n" + the element text cut before its last ","
// (numpy's dtype clause) and closed with ")".  With a null `shape`, the elements'
// `shape` attribute is read once the text is made, so a printing error comes first.
tv::Ref text_form(const char *class_name, PyObject *shape, const char *marker, PyObject *elements);

}  // namespace ndexpr

#endif
