// How values cross between Python and the solver library in tevanopy._attrio.
//
// Everything the module hands to the library or takes from it passes through here:
// the model pointer of a handle object, names and string values (checked for an
// embedded NUL), C ints and doubles converted as the interpreter converts them, index
// lists, the infinity mappings of doubles in both directions, and the values of a
// list read or write (one library call for many elements).  The module functions
// (attrio.cpp) and the list calls (attrlistcalls.cpp) share it, so a value meets the
// same conversions, checks and errors on either road.
#ifndef TEVANOPY_ATTRVALUES_H
#define TEVANOPY_ATTRVALUES_H

#include "attrio.h"
#include "attrlists.h"
#include "tevano_c.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace attrio {

// ---- the model, comparisons -------------------------------------------------

inline TVXmodel *as_model(void *p) { return static_cast<TVXmodel *>(p); }

// The raw solver pointer of a handle object.  The pointer function reports failure
// only through a pending exception, whatever it returns.
void *pointer_of(PyObject *handle);
TVXmodel *model_of(PyObject *obj);

// The model of a single-value access.  The pointer is taken when the access reaches
// that step, so a missing or released model fails there; the C conversions that follow
// may run Python code (__int__ of an index object, __float__ of a value) that releases
// the model, so the pointer handed to the library is taken again from the same handle
// object right before the call.
class ModelHandle {
public:
    explicit ModelHandle(PyObject *obj) : cmodel_(tv::getattr(obj, n_cmodel)) { pointer_of(cmodel_.get()); }
    TVXmodel *get() const { return as_model(pointer_of(cmodel_.get())); }

private:
    Ref cmodel_;
};

// Comparisons as Python makes them (the operands' own == and <=, say).
bool py_compare(PyObject *a, PyObject *b, int op);
bool py_compare_int(PyObject *a, long b, int op);

// TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported attribute type").
[[noreturn]] void raise_unsupported_type();

// ---- names and string values ------------------------------------------------

// A name or string value on its way to the library: the bytes object that
// `_stringtobytes` made, held for as long as the library may read it.
class CString {
public:
    CString() = default;
    explicit CString(Ref bytes) : bytes_(std::move(bytes)) {}
    const char *c_str() const noexcept { return PyBytes_AS_STRING(bytes_.get()); }

private:
    Ref bytes_;
};

// A name or string value for the library, made by the converter given or by the one
// the namespace holds now under `_stringtobytes`.
CString to_c_string(PyObject *converter, PyObject *s);
CString to_c_string(PyObject *s);

// A string read from the library: copied at once; NULL reads as "" without
// consulting the converter.
Ref string_value(const char *s);

// ---- numbers, characters and index lists ------------------------------------

// A C int from an int, or from any other object through its __int__ (called directly:
// since 3.10 the C API no longer falls back to it, and the index protocol would refuse
// floats).  Outside the int range: "value too large to convert to int"; beyond the
// C long range the interpreter's own OverflowError.
int to_c_int(PyObject *item);

// The value of a single write: an int as a C int; for a char attribute the first
// character of a str (the library takes its low 8 bits).
int write_c_int(PyObject *v);
char write_c_char(PyObject *v);

// The library counts elements in C ints.
Py_ssize_t checked_count(Py_ssize_t n);
// The number of elements of an index list.
Py_ssize_t element_count(PyObject *seq);

// Buffers sized exactly to the count.  Value buffers are preset to zero; the index
// buffer is filled item by item before anything reads it, so it is left unset and
// its memory is only taken as the items arrive (a sequence may claim a length far
// beyond the items it can give).  The library is given a valid pointer even for zero
// elements.
template <class T> class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Py_ssize_t n, bool zeroed = true)
        : p_(n == 0   ? nullptr
             : zeroed ? new T[static_cast<size_t>(n)]()
                      : new T[static_cast<size_t>(n)]) {}
    T *data() noexcept { return p_ ? p_.get() : &empty_; }
    T &operator[](Py_ssize_t i) noexcept { return p_[static_cast<size_t>(i)]; }

private:
    std::unique_ptr<T[]> p_;
    T empty_{};
};

// The first count items of an index list as C ints.
Buffer<int> index_buffer(PyObject *seq, Py_ssize_t count);

// ---- doubles: the infinity mappings -----------------------------------------

// numpy's float64 scalar type: a float subclass whose == agrees with the C comparison,
// so values taken from float64 arrays are mapped in C.
PyTypeObject *numpy_float64_type();

// Whether one of the n doubles is >= hi or <= lo (NaN is neither): one branch-free
// pass, which the infinity mappings run before they rewrite anything.
bool any_beyond(const double *v, Py_ssize_t n, double hi, double lo) noexcept;

// Doubles read from the library: a value equal to TVX.UNDEFINED stays as it is, one at
// or above TVX.INFINITY reads as inf and one at or below its negation as -inf.  The
// constants are fetched once per call; when they are floats the comparisons run in C
// (same results, NaN included), otherwise through Python, where an int constant
// compares exactly.
class ReadMapping {
public:
    ReadMapping() {
        Ref tvx = tv::global(n_TVX);
        undefined_ = tv::getattr(tvx.get(), n_UNDEFINED);
        infinity_ = tv::getattr(tvx.get(), n_INFINITY);
        neg_infinity_ = tv::own(PyNumber_Negative(infinity_.get()));
        in_c_ = PyFloat_CheckExact(undefined_.get()) && PyFloat_CheckExact(infinity_.get()) &&
                PyFloat_CheckExact(neg_infinity_.get());
        if (in_c_) {
            undefined_d_ = PyFloat_AS_DOUBLE(undefined_.get());
            infinity_d_ = PyFloat_AS_DOUBLE(infinity_.get());
            neg_infinity_d_ = PyFloat_AS_DOUBLE(neg_infinity_.get());
        }
    }

    Ref value(double v) const {
        if (in_c_) return tv::real(mapped_in_c(v));
        Ref f = tv::real(v);
        if (py_compare(f.get(), undefined_.get(), Py_EQ)) return f;
        if (py_compare(f.get(), infinity_.get(), Py_GE)) return tv::real(HUGE_VAL);
        if (py_compare(f.get(), neg_infinity_.get(), Py_LE)) return tv::real(-HUGE_VAL);
        return f;
    }

    // The same for n doubles in place, each replaced by the double that float of its
    // value holds.
    void map_in_place(double *v, Py_ssize_t n) const {
        if (!in_c_) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref f = value(v[i]);
                v[i] = PyFloat_AS_DOUBLE(f.get());
            }
            return;
        }
        // Block by block: a branch-free scan finds the blocks with a value at or beyond
        // an infinity, and only those are rewritten (with selections in the reverse
        // order of mapped_in_c's tests, so the same test decides; the loop vectorises).
        constexpr Py_ssize_t block = 512;
        const double undefined = undefined_d_, infinity = infinity_d_, neg_infinity = neg_infinity_d_;
        for (Py_ssize_t lo = 0; lo < n; lo += block) {
            const Py_ssize_t hi = std::min(n, lo + block);
            if (!any_beyond(v + lo, hi - lo, infinity, neg_infinity)) continue;
            for (Py_ssize_t i = lo; i < hi; ++i) {
                const double x = v[i];
                double r = x <= neg_infinity ? -HUGE_VAL : x;
                r = x >= infinity ? HUGE_VAL : r;
                v[i] = x == undefined ? x : r;
            }
        }
    }

private:
    double mapped_in_c(double v) const noexcept {
        if (v == undefined_d_) return v;
        if (v >= infinity_d_) return HUGE_VAL;
        if (v <= neg_infinity_d_) return -HUGE_VAL;
        return v;
    }

    Ref undefined_, infinity_, neg_infinity_;
    bool in_c_ = false;
    double undefined_d_ = 0, infinity_d_ = 0, neg_infinity_d_ = 0;
};

// Doubles written to the library: a value equal to inf (by Python ==) is replaced by
// TVX.INFINITY, one equal to -inf by its negation; everything else passes as it is,
// NaN and finite values beyond TVX.INFINITY included.
class WriteMapping {
public:
    WriteMapping() {
        infinity_ = tv::getattr(tv::global(n_TVX).get(), n_INFINITY);
        neg_infinity_ = tv::own(PyNumber_Negative(infinity_.get()));
        pos_inf_ = tv::real(HUGE_VAL);
        neg_inf_ = tv::real(-HUGE_VAL);
        in_c_ = PyFloat_Check(infinity_.get()) && PyFloat_Check(neg_infinity_.get());
        if (in_c_) {
            infinity_d_ = PyFloat_AS_DOUBLE(infinity_.get());
            neg_infinity_d_ = PyFloat_AS_DOUBLE(neg_infinity_.get());
        }
    }

    // Whether both replacements are floats, whose C double the conversion reads
    // without running Python code: then a plain double is mapped in C.
    bool in_c() const noexcept { return in_c_; }
    double mapped_in_c(double d) const noexcept {
        if (d == HUGE_VAL) return infinity_d_;
        if (d == -HUGE_VAL) return neg_infinity_d_;
        return d;
    }
    // mapped_in_c of n doubles in place (branch-free: the loop vectorises).
    void map_in_place(double *v, Py_ssize_t n) const noexcept {
        const double infinity = infinity_d_, neg_infinity = neg_infinity_d_;
        for (Py_ssize_t i = 0; i < n; ++i) {
            const double x = v[i];
            const double r = x == -HUGE_VAL ? neg_infinity : x;
            v[i] = x == HUGE_VAL ? infinity : r;
        }
    }

    // The object that stands for `v` after the mapping (borrowed from v or from this).
    PyObject *mapped(PyObject *v) const {
        if (PyFloat_CheckExact(v) || (PyFloat_Check(v) && Py_TYPE(v) == numpy_float64_type())) {
            double d = PyFloat_AS_DOUBLE(v);
            if (d == HUGE_VAL) return infinity_.get();
            if (d == -HUGE_VAL) return neg_infinity_.get();
            return v;
        }
        if (PyLong_CheckExact(v)) return v;  // an int never equals an infinity
        if (py_compare(v, pos_inf_.get(), Py_EQ)) return infinity_.get();
        if (py_compare(v, neg_inf_.get(), Py_EQ)) return neg_infinity_.get();
        return v;
    }

    double value(PyObject *v) const { return to_c_double(mapped(v)); }

    static double to_c_double(PyObject *v) {
        if (PyFloat_Check(v)) return PyFloat_AS_DOUBLE(v);  // what float() of a subclass reads too
        double d = tv::as_double(v);
        return d;
    }

private:
    Ref infinity_, neg_infinity_, pos_inf_, neg_inf_;
    bool in_c_ = false;
    double infinity_d_ = 0, neg_infinity_d_ = 0;
};

// ---- index lists ------------------------------------------------------------
//
// A list read or write runs in two halves.  The first turns the attribute name and
// the index list into C values; the second takes the type branch, makes the one
// library call and hands the values out (reads) or converts them (writes).  The
// module functions take the index list as a Python sequence.  The matrix handles
// enter at the second half through the list calls (attrlistcalls.cpp), with the index
// codes they read from their elements, and take the values of a read straight into
// their result array: the same calls and checks, without the lists.

// Values of a list read as the module function returns them: a new list.
class ListSink {
public:
    explicit ListSink(Py_ssize_t count) : count_(count) {}
    static bool takes(int) noexcept { return true; }

    // The buffer the library fills.
    template <class T> T *values(Buffer<T> &own) {
        own = Buffer<T>(count_);
        return own.data();
    }

    void chars(const char *vals) {
        fill([&](Py_ssize_t i) { return tv::own(PyUnicode_FromOrdinal(static_cast<unsigned char>(vals[i]))); });
    }
    void ints(const int *vals) {
        fill([&](Py_ssize_t i) { return tv::own(PyLong_FromLong(vals[i])); });
    }
    void doubles(const double *vals, const ReadMapping &mapping) {
        fill([&](Py_ssize_t i) { return mapping.value(vals[i]); });
    }
    void strings(char *const *vals) {
        // Copy every library-owned string before any Python code runs.
        std::vector<Ref> copies(static_cast<size_t>(count_));
        for (Py_ssize_t i = 0; i < count_; ++i) {
            if (vals[i] != nullptr) copies[static_cast<size_t>(i)] = tv::own(PyBytes_FromString(vals[i]));
        }
        // The converter is looked up once, when the first string needs it.
        Ref bytestostring;
        fill([&](Py_ssize_t i) {
            const Ref &b = copies[static_cast<size_t>(i)];
            if (!b) return tv::own(PyUnicode_FromStringAndSize("", 0));
            if (!bytestostring) bytestostring = tv::global(n_bytestostring);
            return tv::call(bytestostring.get(), {b});
        });
    }

    Ref take() { return std::move(list_); }

private:
    template <class F> void fill(F &&item) {
        list_ = tv::own(PyList_New(count_));
        for (Py_ssize_t i = 0; i < count_; ++i) PyList_SET_ITEM(list_.get(), i, item(i).release());
    }

    Py_ssize_t count_;
    Ref list_;
};

// Values of a list read stored into a caller's array: code points (UCS4), int32 or
// doubles, each the value the list would hold at that position.
class ArraySink {
public:
    // `out` holds count values, preset to zero.
    ArraySink(Py_ssize_t count, void *out) : count_(count), out_(out) {}
    static bool takes(int type) noexcept { return type != TVX_TYPE_STRING; }

    // The library fills ints and doubles in place; characters are widened afterwards.
    int *values(Buffer<int> &) { return static_cast<int *>(out_); }
    double *values(Buffer<double> &) { return static_cast<double *>(out_); }
    template <class T> T *values(Buffer<T> &own) {
        own = Buffer<T>(count_);
        return own.data();
    }

    void chars(const char *vals) {
        auto *out = static_cast<Py_UCS4 *>(out_);
        for (Py_ssize_t i = 0; i < count_; ++i) out[i] = static_cast<unsigned char>(vals[i]);
    }
    void ints(const int *) {}
    // The library filled the array in place; the mapping rewrites it there.
    void doubles(const double *, const ReadMapping &mapping) {
        mapping.map_in_place(static_cast<double *>(out_), count_);
    }
    void strings(char *const *) { tv::raise(PyExc_SystemError, "string values need a list"); }

private:
    Py_ssize_t count_;
    void *out_;
};

// The second half of `_gettypedattrlist`, into either sink.
template <class Sink>
void read_values(PyObject *obj, const CString &name, PyObject *attrtype, Py_ssize_t count, const int *ind, Sink &sink);

// The second half of `_settypedattrlist`.  Every value is converted before the library
// is called, so a refused value leaves the model untouched.  `given` tells how newval
// is given (attrlists.h); a borrowed array has been made safe to read at any step.
void write_values(PyObject *obj, const CString &name, PyObject *attrtype, Py_ssize_t count, const int *ind,
                  PyObject *newval, int given = attr_values_sequence);

}  // namespace attrio

#endif
