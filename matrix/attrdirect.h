// The direct path of the handles' attribute access (MVar and the constraint handles).
//
// getAttr and setAttr move the values of all elements through Python lists: the index
// list is made from `_idxarr()`, `_gettypedattrlist` / `_settypedattrlist` of the
// attribute module take it and return (or take) a list of values, and a read's list
// becomes the result through numpy.array.  Those lists cannot be observed while the
// functions involved are the modules' own, so the handles then take a direct path
// with the same results, errors, error order and library calls: the index codes are
// read from the element objects into an int32 buffer, the attribute module's list
// call runs on that buffer (interfaces/attrlists.h), and a read's values land in the
// result array itself.  handles.cpp decides when (its head comment says so); this
// file offers the pieces:
//
//   * reading the index codes (and checking the models) of elements that are exactly
//     the core's element type of a handle, straight from their shared layout
//     (exprlayout.h).  Nothing else qualifies: for any other element the attribute
//     read may run Python code, and the callers keep their element walk.  The reads
//     run no Python code at all, so the array and its elements cannot change under
//     them;
//   * the attribute module's list calls, recognised by the function objects that this
//     module's namespace holds (a rebound name is called as written);
//   * the value arrays of the two calls.
#ifndef TEVANOPY_ATTRDIRECT_H
#define TEVANOPY_ATTRDIRECT_H

#include "ndarrays.h"

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

struct AttrListCalls;

namespace ndexpr {

// An allocator whose resize leaves new items unset: the element walks write every code
// they make room for, so zeroing them first would be a wasted pass over the memory.
template <class T> struct UnsetItems : std::allocator<T> {
    template <class U> struct rebind {
        using other = UnsetItems<U>;
    };
    UnsetItems() = default;
    template <class U> UnsetItems(const UnsetItems<U> &) noexcept {}
    template <class U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <class U, class... Args> void construct(U *p, Args &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
    }
};

// The index codes of a handle's elements, in row-major order.
using Codes = std::vector<int32_t, UnsetItems<int32_t>>;

// The index codes of the elements of `arr` in row-major order, read from the element
// objects, when `arr` is a base-class object ndarray whose elements are all exactly
// the core's element type that has `index_attr` ("_colno", "_rowno", "_qconstrno",
// "_genconstrno") and, with `cmodel` not NULL, all have that very model handle
// object.  False otherwise: nothing observable has happened, and the caller reads the
// elements through their attributes.
bool direct_codes(PyObject *arr, const tv::Name &index_attr, PyObject *cmodel, Codes &codes);

// The same codes written into the int32 array `dest` (of the shape of `arr`, any
// layout) at the positions of their elements; false as above (dest may then hold some
// codes: the caller fills it afresh).
bool direct_fill_codes(PyObject *arr, const tv::Name &index_attr, PyArrayObject *dest);

// Whether `fn` is the attribute module's `_getattrinfo` and calling it for `obj` runs
// no Python code unless it raises (nullptr for a missing name is accepted).
bool quiet_attr_info(PyObject *fn, PyObject *obj);

// `fn(obj, attrname)` through the attribute module's table when `fn` is its quiet
// `_getattrinfo` for obj (quiet_attr_info): 1 with info[] = (type, kind, settable), -1
// with the error set (its refusals without unwinding); 0, nothing done, otherwise.
int direct_attr_info(PyObject *fn, PyObject *obj, PyObject *attrname, int info[3]);

// The attribute module's list call table when `fn` is its `_gettypedattrlist` or
// `_settypedattrlist` respectively (nullptr for a missing name is accepted); else
// nullptr.
const AttrListCalls *own_list_read(PyObject *fn);
const AttrListCalls *own_list_write(PyObject *fn);

// A read through the table: a new one-dimensional array of `dtype` (the dtype of the
// type code `datatype`, an int 0, 1 or 2) holding the value of every code.
tv::Ref direct_read_values(const AttrListCalls *calls, PyObject *self, PyObject *attrname, PyObject *datatype,
                           PyObject *dtype, const Codes &codes);

// The values of a direct write: a one-dimensional array of one value per element,
// either private to the write or lent by the caller (`borrowed`: never written, see
// attrlists.h).  Null when the value is not of a form the direct path takes.
struct DirectValues {
    tv::Ref array;
    bool borrowed = false;
};

// A write through the table.
void direct_write_values(const AttrListCalls *calls, PyObject *self, PyObject *attrname, PyObject *datatype,
                         const Codes &codes, const DirectValues &values);

// Whether `value` is a base-class ndarray of booleans, integers or floats: its
// attributes, items and their conversion to a number run no Python code.
bool plain_number_array(PyObject *value);

// The values of a write from a base-class ndarray of float64 or an integer dtype in
// native byte order: its numbers in row-major order (the numbers the list form takes
// from the array's flat view), lent; else null.
DirectValues direct_array_values(PyObject *value);

// A private float64 array of n copies of the float `number` (the list form's
// repetition of one number).
DirectValues direct_repeated_values(PyObject *number, npy_intp n);

}  // namespace ndexpr

#endif
