// The direct path of the handles' attribute access (MVar and the constraint handles).
//
// getAttr and setAttr move the values of all elements through Python lists: the index
// list is made from `_idxarr()`, `_gettypedattrlist` / `_settypedattrlist` of the
// attribute module take it and return (or take) a list of values, and a read's list
// becomes the result through numpy.array.  Those lists cannot be observed while the
// functions involved are the modules' own, so the handles then take a direct path
// with the same results, errors, error order and library calls: the index codes are
// read from the element objects into an int32 buffer, the attribute module's list
// call runs on that buffer (attributes/attrlists.h), and a read's values land in the
// result array itself.  The direct path is taken only when
//   * `_gettypedattrlist` / `_settypedattrlist` of this module's namespace are the
//     attribute module's own functions: a rebound one is called as written;
//   * the handle's `_idxarr` is this module's own member: an override in a subclass
//     or the instance is called as written;
//   * the element array is a base-class object ndarray and every element is exactly
//     the core's element type of the handle: reading their index codes and models
//     then runs no Python code, so nothing can change between the checks and the
//     library call;
//   * for reads, the attribute is of type character, integer or double (strings keep
//     the list);
//   * for writes, the attribute is of type integer or double and the value is a
//     base-class ndarray of float64 or an integer dtype in native byte order (for a
//     double attribute also a single number, which the list form repeats).  Other
//     value forms (strings, lists, iterables, other dtypes, array subclasses) keep
//     the literal path.
// `_idxarr()` itself reads the codes of such elements the same way.
#ifndef TEVANOPY_ATTRDIRECT_H
#define TEVANOPY_ATTRDIRECT_H

#include "ndutil.h"

#include <cstdint>
#include <vector>

struct AttrListCalls;

namespace attrdirect {

// The core's element type of a handle, recognised by the name of its index attribute
// ("_colno", "_rowno", "_qconstrno", "_genconstrno"): the element kind whose codes can
// be read from the element objects.
struct ElementKind {
    const char *type_name;   // the core class: "Var", "Constr", "QConstr", "GenConstr"
    const char *index_attr;  // its index attribute
};

// The core type of that kind, or nullptr when the core does not offer it in the
// expected form (then every handle keeps the literal path).
PyTypeObject *core_type(const ElementKind &kind);

// The index codes and models of a handle's elements, read from the element objects.
struct Codes {
    std::vector<int32_t> codes;   // row-major order
    PyObject *model = nullptr;    // the first element's model handle (borrowed)
    bool one_model = true;        // every element has that model handle
};

// Reads the elements of `arr` (row-major order) when it is a base-class object ndarray
// whose elements are all exactly the kind's core type; false otherwise (and nothing
// observable has happened).
bool read_codes(PyObject *arr, const ElementKind &kind, Codes &out);

// Fills the int32 array `dest` (of the shape of `arr`, any layout) with the codes of
// the elements of `arr` in row-major order, under the conditions of read_codes; false
// otherwise (dest may then hold some codes: the caller fills it afresh).
bool fill_codes(PyObject *arr, const ElementKind &kind, PyArrayObject *dest);

// The attribute module's list call table when `fn` (this module's namespace entry,
// which may be missing: nullptr) is its own list read / write; else nullptr.
const AttrListCalls *own_list_read(PyObject *fn);
const AttrListCalls *own_list_write(PyObject *fn);

// Whether `self._idxarr` resolves to the member whose body is `def`: the class uses
// object's __getattribute__, its lookup finds the method descriptor over `def`, and
// the instance dictionary does not shadow it.
bool own_member(PyObject *self, const tv::Name &name, PyMethodDef *def);

// A read through the list call table: a new one-dimensional array of `dtype` (the
// getAttr dtype of the type code) holding the value of every code.
tv::Ref read_values(const AttrListCalls *calls, PyObject *self, PyObject *attrname, PyObject *datatype,
                    PyObject *dtype, const std::vector<int32_t> &codes);

// A write through the list call table; `values` a one-dimensional array of one value
// per code.
void write_values(const AttrListCalls *calls, PyObject *self, PyObject *attrname, PyObject *datatype,
                  const std::vector<int32_t> &codes, PyObject *values);

// The values of a write as the direct path takes them: for a base-class ndarray of
// float64 or an integer dtype, a private one-dimensional copy in row-major order (the
// elements the list form would take from its flat view); else nullptr.
tv::Ref array_values(PyObject *value);

// A private float64 array of n copies of the float `number` (the list form's
// repetition of one number).
tv::Ref repeated_values(PyObject *number, npy_intp n);

}  // namespace attrdirect

#endif
