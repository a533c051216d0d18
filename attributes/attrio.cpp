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
#include "tv.h"
#include "tv/owned.h"

#include "attrlists.h"
#include "tevano_c.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using tv::Ref;

// ---- C functions of the platform modules ----------------------------------

tv::CFunction<PyObject *(*)(void *)> get_env_errormsg_string;
tv::CFunction<PyObject *(*)(void *)> get_model_errormsg_string;
tv::CFunction<void *(*)(PyObject *)> ptr_of_handle;

// ---- names ----------------------------------------------------------------

// Module namespace entries read at call time.
tv::Name n_TevanoError("TevanoError");
tv::Name n_TVX("TVX");
tv::Name n_bytestostring("_bytestostring");
tv::Name n_isscalar("_isscalar");
tv::Name n_stringtobytes("_stringtobytes");
tv::Name n_ASYNC_INT_ATTRS("ASYNC_INT_ATTRS");
tv::Name n_ASYNC_DBL_ATTRS("ASYNC_DBL_ATTRS");

// Members of the objects passed in.
tv::Name n_cmodel("_cmodel");
tv::Name n_cenv("_cenv");
tv::Name n_typename("_typename");
tv::Name n_typeenum("_typeenum");
tv::Name n_cindex("__cindex__");
tv::Name n_lower("lower");
tv::Name n_copy("copy");

// TVX constants.
tv::Name n_Error("Error");
tv::Name n_OPTIMIZATION_IN_PROGRESS("OPTIMIZATION_IN_PROGRESS");
tv::Name n_INFINITY("INFINITY");
tv::Name n_UNDEFINED("UNDEFINED");
tv::Name n_ERROR_INVALID_ARGUMENT("ERROR_INVALID_ARGUMENT");

// The model class, imported at each call.
tv::Name n_Model("Model");
tv::Name n___getattribute__("__getattribute__");

// Fixed texts, joined into messages with Python concatenation.
tv::Name t_attribute("Attribute '");
tv::Name t_in_progress("' cannot be queried while optimization is in progress");
tv::Name t_tevanopy("'tevanopy.");
tv::Name t_no_attribute("' object has no attribute '");
tv::Name t_quote("'");
tv::Name t_cannot_be_set("' cannot be set");
tv::Name t_takes_char("' takes character value");
tv::Name t_takes_int("' takes integer value");
tv::Name t_takes_double("' takes double value");
tv::Name t_takes_string("' takes string value");
tv::Name t_not_yet_added(" has not yet been added to the model");
tv::Name t_removed(" was removed from the model");

// ---- small helpers --------------------------------------------------------

TVXmodel *as_model(void *p) { return static_cast<TVXmodel *>(p); }

// A namespace entry, held for as long as it is used: Python code run meanwhile (a
// converter, a __eq__, an __init__) may rebind the name and drop the namespace's
// reference.

// `a + b + ...` as Python evaluates it, left to right: a part that is not a str
// raises the interpreter's own concatenation TypeError.
Ref concat(std::initializer_list<PyObject *> parts) {
    auto it = parts.begin();
    Ref acc = tv::borrow(*it);
    for (++it; it != parts.end(); ++it) acc = tv::own(PyNumber_Add(acc.get(), *it));
    return acc;
}

bool py_compare(PyObject *a, PyObject *b, int op) {
    Ref r = tv::own(PyObject_RichCompare(a, b, op));
    return tv::truthy(r.get());
}

bool py_compare_int(PyObject *a, long b, int op) {
    Ref k = tv::own(PyLong_FromLong(b));
    return py_compare(a, k.get(), op);
}

// The raw solver pointer of a handle object.  The pointer function reports failure
// only through a pending exception, whatever it returns.
void *pointer_of(PyObject *handle) {
    void *p = ptr_of_handle.fn(handle);
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return p;
}

TVXmodel *model_of(PyObject *obj) {
    Ref cmodel = tv::getattr(obj, n_cmodel);
    return as_model(pointer_of(cmodel.get()));
}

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

[[noreturn]] void raise_unsupported_type() {
    tv::raise_tvx(n_ERROR_INVALID_ARGUMENT, "Unsupported attribute type");
}

[[noreturn]] void raise_attribute_error(std::initializer_list<PyObject *> parts) {
    Ref text = concat(parts);
    tv::raise_attribute_error_object(text.get());
}

// "'tevanopy.<_typename>' object has no attribute '<attrname>'"
[[noreturn]] void raise_no_attribute(PyObject *obj, PyObject *attrname) {
    Ref tname = tv::getattr(obj, n_typename);
    raise_attribute_error({t_tevanopy.get(), tname.get(), t_no_attribute.get(), attrname, t_quote.get()});
}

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

// Takes the converter's result (bytes or a bytearray, copied into bytes of its own).
CString checked_c_string(PyObject *converted) { return CString(tv::library_bytes(converted)); }

CString to_c_string(PyObject *converter, PyObject *s) {
    Ref converted = tv::call(converter, {s});
    return checked_c_string(converted.get());
}

CString to_c_string(PyObject *s) {
    Ref stringtobytes = tv::global(n_stringtobytes);
    return to_c_string(stringtobytes.get(), s);
}

// A C int from an int, or from any other object through its __int__ (called directly:
// since 3.10 the C API no longer falls back to it, and the index protocol would refuse
// floats).  Outside the int range: "value too large to convert to int"; beyond the
// C long range the interpreter's own OverflowError.
int to_c_int(PyObject *item) {
    long v;
    if (PyLong_Check(item)) {
        v = PyLong_AsLong(item);
    } else {
        PyNumberMethods *nb = Py_TYPE(item)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) tv::raise_type_error("an integer is required");
        Ref r = tv::own(nb->nb_int(item));
        if (!PyLong_Check(r.get())) {
            tv::raise_format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r.get())->tp_name);
        }
        v = PyLong_AsLong(r.get());
    }
    if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (v < INT_MIN || v > INT_MAX) tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(v);
}

// Item i of a sequence as `seq[i]` gives it.  Exact lists and tuples are read
// directly; a list is re-checked against its current size at every access, since the
// __int__ of an earlier item may have shrunk it.
Ref item_at(PyObject *seq, Py_ssize_t i) {
    if (PyList_CheckExact(seq)) {
        if (i >= PyList_GET_SIZE(seq)) tv::raise_index_error("list index out of range");
        return tv::borrow(PyList_GET_ITEM(seq, i));
    }
    if (PyTuple_CheckExact(seq)) {
        if (i >= PyTuple_GET_SIZE(seq)) tv::raise_index_error("tuple index out of range");
        return tv::borrow(PyTuple_GET_ITEM(seq, i));
    }
    Ref key = tv::own(PyLong_FromSsize_t(i));
    return tv::own(PyObject_GetItem(seq, key.get()));
}

// The library counts elements in C ints.
Py_ssize_t checked_count(Py_ssize_t n) {
    if (n > INT_MAX) tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return n;
}

// The number of elements of an index list.
Py_ssize_t element_count(PyObject *seq) {
    Py_ssize_t n = tv::length(seq);
    return checked_count(n);
}

// A type of the numpy module once numpy is loaded (its arrays and scalars cannot exist
// before), else nullptr; `cache` keeps it for the life of the process.  Only ever a
// speed-up: whatever stands in sys.modules, values it does not vouch for take the
// general path.
PyTypeObject *loaded_numpy_type(PyObject **cache, const char *name) {
    if (*cache == nullptr) {
        Ref numpy_name = tv::str("numpy");
        Ref numpy = Ref::steal(PyImport_GetModule(numpy_name.get()));
        if (!numpy) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            return nullptr;
        }
        PyObject *t = PyObject_GetAttrString(numpy.get(), name);
        if (t == nullptr || !PyType_Check(t)) {
            Py_XDECREF(t);
            if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception)) {
                PyErr_Clear();
                return nullptr;
            }
            throw tv::PyErrSet{};
        }
        *cache = t;
    }
    return reinterpret_cast<PyTypeObject *>(*cache);
}

// numpy's float64 scalar type: a float subclass whose == agrees with the C comparison,
// so values taken from float64 arrays are mapped in C.
PyTypeObject *numpy_float64_type() {
    static PyObject *cache = nullptr;
    return loaded_numpy_type(&cache, "float64");
}

PyTypeObject *numpy_ndarray_type() {
    static PyObject *cache = nullptr;
    return loaded_numpy_type(&cache, "ndarray");
}

// An index list or value sequence that is an exact one-dimensional numpy array of a
// plain numeric dtype (float64 or an integer type, native byte order).  Item i of such
// an array, as `seq[i]` gives it, is a numpy scalar whose conversion to a C int or
// double yields exactly the number stored, and making it runs no Python code; so the
// numbers are read from the array's buffer instead, without one scalar object per
// item.  An item that the direct read does not cover (a float that is no int in range,
// NaN, an int beyond the C int range) is taken as `seq[i]` and converted as any item
// is, which raises as it would have; the column is closed first, since from then on
// Python code may run and change the array.
class NumericColumn {
public:
    explicit NumericColumn(PyObject *seq, bool wanted = true) {
        if (wanted) open(seq);
    }
    NumericColumn(const NumericColumn &) = delete;
    NumericColumn &operator=(const NumericColumn &) = delete;
    ~NumericColumn() noexcept(false) { close(); }

    // Whether item i is read from the buffer.
    bool direct(Py_ssize_t i) const noexcept { return open_ && i < length_; }

    // Item i as `int(seq[i])` gives it, when that is a C int.
    bool int_at(Py_ssize_t i, int *out) const noexcept {
        const char *p = address(i);
        if (kind_ == 'f') {
            double d;
            std::memcpy(&d, p, sizeof d);
            if (!(d > -2147483649.0 && d < 2147483648.0)) return false;  // NaN fails too
            *out = static_cast<int>(d);
            return true;
        }
        if (kind_ == 'u') {
            unsigned long long v = unsigned_at(p);
            if (v > static_cast<unsigned long long>(INT_MAX)) return false;
            *out = static_cast<int>(v);
            return true;
        }
        long long v = signed_at(p);
        if (v < INT_MIN || v > INT_MAX) return false;
        *out = static_cast<int>(v);
        return true;
    }

    // Item i as `float(seq[i])` gives it.
    double double_at(Py_ssize_t i) const noexcept {
        const char *p = address(i);
        if (kind_ == 'f') {
            double d;
            std::memcpy(&d, p, sizeof d);
            return d;
        }
        if (kind_ == 'u') return static_cast<double>(unsigned_at(p));
        return static_cast<double>(signed_at(p));
    }

    void close() {
        if (open_) tv::release_buffer(view_);
        open_ = false;
    }

private:
    void open(PyObject *seq) {
        PyTypeObject *ndarray = numpy_ndarray_type();
        if (ndarray == nullptr || Py_TYPE(seq) != ndarray) return;
        if (PyObject_GetBuffer(seq, &view_, PyBUF_FORMAT | PyBUF_STRIDES) < 0) {
            // Arrays of objects or of structured types offer no such buffer.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw tv::PyErrSet{};
            PyErr_Clear();
            return;
        }
        open_ = true;
        const char *f = view_.format;
        if (view_.ndim != 1 || f == nullptr || f[0] == '\0' || f[1] != '\0' || !set_kind(f[0])) close();
        if (open_) length_ = view_.shape[0];
    }

    bool set_kind(char code) noexcept {
        Py_ssize_t size = 0;
        switch (code) {
            case 'd': kind_ = 'f'; size = sizeof(double); break;
            case 'b': kind_ = 'i'; size = sizeof(signed char); break;
            case 'h': kind_ = 'i'; size = sizeof(short); break;
            case 'i': kind_ = 'i'; size = sizeof(int); break;
            case 'l': kind_ = 'i'; size = sizeof(long); break;
            case 'q': kind_ = 'i'; size = sizeof(long long); break;
            case 'B': kind_ = 'u'; size = sizeof(unsigned char); break;
            case 'H': kind_ = 'u'; size = sizeof(unsigned short); break;
            case 'I': kind_ = 'u'; size = sizeof(unsigned int); break;
            case 'L': kind_ = 'u'; size = sizeof(unsigned long); break;
            case 'Q': kind_ = 'u'; size = sizeof(unsigned long long); break;
            default: return false;
        }
        return view_.itemsize == size;
    }

    const char *address(Py_ssize_t i) const noexcept {
        return static_cast<const char *>(view_.buf) + i * view_.strides[0];
    }

    long long signed_at(const char *p) const noexcept {
        switch (view_.itemsize) {
            case 1: { signed char v; std::memcpy(&v, p, 1); return v; }
            case 2: { short v; std::memcpy(&v, p, 2); return v; }
            case 4: { int32_t v; std::memcpy(&v, p, 4); return v; }
            default: { int64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }

    unsigned long long unsigned_at(const char *p) const noexcept {
        switch (view_.itemsize) {
            case 1: { unsigned char v; std::memcpy(&v, p, 1); return v; }
            case 2: { unsigned short v; std::memcpy(&v, p, 2); return v; }
            case 4: { uint32_t v; std::memcpy(&v, p, 4); return v; }
            default: { uint64_t v; std::memcpy(&v, p, 8); return v; }
        }
    }

    Py_buffer view_{};
    bool open_ = false;
    char kind_ = 0;  // 'f' float64, 'i' signed, 'u' unsigned integers
    Py_ssize_t length_ = 0;
};

// Buffers sized exactly to the count.  Value buffers are preset to zero; the index
// buffer is filled item by item before anything reads it, so it is left unset and
// its memory is only taken as the items arrive (a sequence may claim a length far
// beyond the items it can give).  The library is given a valid pointer even for zero
// elements.
template <class T>
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(Py_ssize_t n, bool zeroed = true)
        : p_(n == 0 ? nullptr : zeroed ? new T[static_cast<size_t>(n)]() : new T[static_cast<size_t>(n)]) {}
    T *data() noexcept { return p_ ? p_.get() : &empty_; }
    T &operator[](Py_ssize_t i) noexcept { return p_[static_cast<size_t>(i)]; }

private:
    std::unique_ptr<T[]> p_;
    T empty_{};
};

// Items 0 to count - 1 of a sequence converted to C ints as indices are.
void convert_ints(PyObject *seq, Py_ssize_t count, int *out) {
    NumericColumn column(seq);
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (column.direct(i) && column.int_at(i, &out[i])) continue;
        column.close();
        Ref item = item_at(seq, i);
        out[i] = to_c_int(item.get());
    }
}

Buffer<int> index_buffer(PyObject *seq, Py_ssize_t count) {
    Buffer<int> ind(count, false);
    convert_ints(seq, count, ind.data());
    return ind;
}

// The branch that `attrtype == 0`, `== 1`, `== 2`, `== 3` selects, tested in this
// order; -1 when none matches.
int type_branch(PyObject *attrtype) {
    for (int code = TVX_TYPE_CHAR; code <= TVX_TYPE_STRING; ++code) {
        if (py_compare_int(attrtype, code, Py_EQ)) return code;
    }
    return -1;
}

// Whether one of the n doubles is >= hi or <= lo (NaN is neither): one branch-free
// pass, which the infinity mappings run before they rewrite anything.
bool any_beyond(const double *v, Py_ssize_t n, double hi, double lo) noexcept {
    Py_ssize_t i = 0;
    int beyond = 0;
#if defined(__SSE2__)
    const __m128d vhi = _mm_set1_pd(hi), vlo = _mm_set1_pd(lo);
    __m128d acc = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2) {
        const __m128d x = _mm_loadu_pd(v + i);
        acc = _mm_or_pd(acc, _mm_or_pd(_mm_cmpge_pd(x, vhi), _mm_cmple_pd(x, vlo)));
    }
    beyond = _mm_movemask_pd(acc);
#endif
    for (; i < n; ++i) beyond |= (v[i] >= hi) | (v[i] <= lo);
    return beyond != 0;
}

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

// Items 0 to count - 1 of a sequence converted to C doubles, after the infinity write
// mapping.  A number read from a numeric column is mapped as its float64 or integer
// scalar would be (an integer never equals an infinity).
void convert_doubles(PyObject *seq, Py_ssize_t count, const WriteMapping &mapping, double *out) {
    NumericColumn column(seq, mapping.in_c());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (column.direct(i)) {
            out[i] = mapping.mapped_in_c(column.double_at(i));
            continue;
        }
        column.close();
        Ref v = item_at(seq, i);
        out[i] = mapping.value(v.get());
    }
}

// The values of a matrix handle's write given as a base-class contiguous
// one-dimensional float64 array of at least count numbers (attrlists.h): they go to
// the library from where they are, after the infinity mapping, instead of being
// converted one by one into a buffer of their own.  A scan finds the blocks that hold
// an infinity; only those are mapped, in place when the array is handed over
// (scratch), else into a copy of the values; an array without infinities is read as
// it is.  The view is held until the call has returned.
class GivenDoubles {
public:
    GivenDoubles(PyObject *seq, Py_ssize_t count, const WriteMapping &mapping, bool scratch) {
        PyTypeObject *ndarray = numpy_ndarray_type();
        if (!mapping.in_c() || ndarray == nullptr || Py_TYPE(seq) != ndarray) return;
        const int flags = PyBUF_FORMAT | PyBUF_C_CONTIGUOUS | (scratch ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(seq, &view_, flags) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw tv::PyErrSet{};
            PyErr_Clear();
            return;
        }
        held_ = true;
        const char *f = view_.format;
        if (view_.ndim != 1 || f == nullptr || std::strcmp(f, "d") != 0 || view_.itemsize != sizeof(double) ||
            view_.shape[0] < count || reinterpret_cast<uintptr_t>(view_.buf) % alignof(double) != 0) {
            return;
        }
        double *p = static_cast<double *>(view_.buf);
        bool writable = scratch;
        constexpr Py_ssize_t block = 512;
        for (Py_ssize_t lo = 0; lo < count; lo += block) {
            const Py_ssize_t n = std::min(count - lo, block);
            if (!any_beyond(p + lo, n, HUGE_VAL, -HUGE_VAL)) continue;
            if (!writable) {
                writable = true;
                copy_ = Buffer<double>(count, false);
                std::memcpy(copy_.data(), p, static_cast<size_t>(count) * sizeof(double));
                p = copy_.data();
            }
            mapping.map_in_place(p + lo, n);
        }
        data_ = p;
    }
    GivenDoubles(const GivenDoubles &) = delete;
    GivenDoubles &operator=(const GivenDoubles &) = delete;
    ~GivenDoubles() noexcept(false) {
        if (held_) tv::release_buffer(view_);
    }

    // The mapped values, or nullptr when the sequence is not of that kind.
    const double *data() const noexcept { return data_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    Buffer<double> copy_;
    const double *data_ = nullptr;
};

// One character of a list write, with the rules of ord(): a str of length 1 gives its
// code point (the library keeps the low 8 bits), a bytes or bytearray of length 1 its
// byte.
char char_code(PyObject *v) {
    if (PyUnicode_Check(v)) {
        Py_ssize_t n = PyUnicode_GetLength(v);
        if (n < 0) throw tv::PyErrSet{};
        if (n != 1) {
            tv::raise_format(PyExc_ValueError,
                             "only single character unicode strings can be converted to Py_UCS4, got length %zd", n);
        }
        Py_UCS4 ch = PyUnicode_ReadChar(v, 0);
        if (ch == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw tv::PyErrSet{};
        return static_cast<char>(ch & 0xFF);
    }
    if (PyBytes_Check(v) || PyByteArray_Check(v)) {
        Py_ssize_t n = PyBytes_Check(v) ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v);
        if (n != 1) tv::raise_format(PyExc_TypeError, "ord() expected a character, but string of length %zd found", n);
        return PyBytes_Check(v) ? PyBytes_AS_STRING(v)[0] : PyByteArray_AS_STRING(v)[0];
    }
    tv::raise_format(PyExc_TypeError, "ord() expected string of length 1, but %.200s found", Py_TYPE(v)->tp_name);
}

// A string read from the library: copied at once; NULL reads as "" without
// consulting the converter.
Ref string_value(const char *s) {
    if (s == nullptr) return tv::own(PyUnicode_FromStringAndSize("", 0));
    Ref copy = tv::own(PyBytes_FromString(s));
    Ref bytestostring = tv::global(n_bytestostring);
    return tv::call(bytestostring.get(), {copy});
}

// `from tevanopy._model import Model`, served from the module cache after the first
// call.
Ref import_model_class() {
    Ref cls;
    tv::import_names("tevanopy._model", {&n_Model}, &cls, true);
    return cls;
}

// ---- attribute information and error texts ----------------------------------

// Reads a member of obj; an Exception raised by the read counts as its absence.
Ref member_or_null(PyObject *obj, const tv::Name &name) {
    PyObject *v = PyObject_GetAttr(obj, name.get());
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw tv::PyErrSet{};
        PyErr_Clear();
    }
    return Ref::steal(v);
}

Ref error_message(PyObject *obj) {
    Ref cmodel = member_or_null(obj, n_cmodel);
    if (cmodel) {
        void *model = pointer_of(cmodel.get());
        return tv::own(get_model_errormsg_string.fn(model));
    }
    Ref cenv = member_or_null(obj, n_cenv);
    if (cenv) {
        void *env = pointer_of(cenv.get());
        return tv::own(get_env_errormsg_string.fn(env));
    }
    return tv::own(PyUnicode_FromStringAndSize("", 0));
}

// AttributeError whose only argument is the last error text of obj's model.
[[noreturn]] void raise_library_error(PyObject *obj) {
    Ref text = error_message(obj);
    tv::raise_attribute_error_object(text.get());
}

struct AttrInfo {
    int type = 0;
    int kind = 0;
    int settable = 0;
};

AttrInfo attribute_info(PyObject *obj, PyObject *attrname) {
    CString name = to_c_string(attrname);
    TVXmodel *model = model_of(obj);
    AttrInfo info;
    int rc = TVXgetattrinfo(model, name.c_str(), &info.type, &info.kind, &info.settable);
    Ref code = tv::own(PyLong_FromLong(rc));
    Ref in_progress = tv::getattr(tv::getattr(tv::global(n_TVX).get(), n_Error).get(), n_OPTIMIZATION_IN_PROGRESS);
    if (py_compare(code.get(), in_progress.get(), Py_EQ)) {
        Ref shown = tv::own(PyObject_Format(attrname, nullptr));
        raise_attribute_error({t_attribute.get(), shown.get(), t_in_progress.get()});
    }
    if (rc != 0) raise_no_attribute(obj, attrname);
    return info;
}

// ---- single values -------------------------------------------------------

// What the element branch of a read or write checks before it looks at the value:
// the element's index code and its kind.  Returns the index object.
Ref checked_element_index(PyObject *obj, PyObject *attrname, const AttrInfo &info) {
    Ref cindex = tv::call_method(obj, n_cindex);
    if (py_compare_int(cindex.get(), -1, Py_EQ)) {
        Ref tname = tv::getattr(obj, n_typename);
        Ref text = concat({tname.get(), t_not_yet_added.get()});
        tv::raise_tevano_error(0, text.get());
    }
    if (py_compare_int(cindex.get(), -1, Py_LT)) {
        Ref tname = tv::getattr(obj, n_typename);
        Ref text = concat({tname.get(), t_removed.get()});
        tv::raise_tevano_error(0, text.get());
    }
    Ref kind = tv::own(PyLong_FromLong(info.kind));
    Ref typeenum = tv::getattr(obj, n_typeenum);
    if (py_compare(kind.get(), typeenum.get(), Py_NE)) raise_no_attribute(obj, attrname);
    return cindex;
}

// The first steps of `_getattr` and `_setattr`: the name for the library, what the
// library says of the attribute, and whether obj is a model (else one of its elements).
struct AttrRequest {
    CString name;
    AttrInfo info;
    bool is_model;
};

AttrRequest attr_request(PyObject *obj, PyObject *attrname) {
    Ref model_cls = import_model_class();
    CString name = to_c_string(attrname);
    AttrInfo info = attribute_info(obj, attrname);
    bool is_model = tv::isinstance(obj, model_cls.get());
    return {std::move(name), info, is_model};
}

Ref attrio_getattr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1];
    auto [name, info, is_model] = attr_request(obj, attrname);

    if (is_model) {
        if (info.type < TVX_TYPE_INT || info.type > TVX_TYPE_STRING) raise_unsupported_type();
        TVXmodel *model = model_of(obj);
        switch (info.type) {
            case TVX_TYPE_INT: {
                int v = 0;
                if (TVXgetintattr(model, name.c_str(), &v) != 0) raise_library_error(obj);
                return tv::own(PyLong_FromLong(v));
            }
            case TVX_TYPE_DOUBLE: {
                double v = 0.0;
                if (TVXgetdblattr(model, name.c_str(), &v) != 0) raise_library_error(obj);
                return ReadMapping().value(v);
            }
            default: {
                char *v = nullptr;
                if (TVXgetstrattr(model, name.c_str(), &v) != 0) raise_library_error(obj);
                return string_value(v);
            }
        }
    }

    Ref cindex = checked_element_index(obj, attrname, info);
    if (info.type < TVX_TYPE_CHAR || info.type > TVX_TYPE_STRING) raise_unsupported_type();
    ModelHandle handle(obj);
    int index = to_c_int(cindex.get());
    TVXmodel *model = handle.get();
    switch (info.type) {
        case TVX_TYPE_CHAR: {
            char v = 0;
            if (TVXgetcharattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            return tv::own(PyUnicode_FromOrdinal(static_cast<unsigned char>(v)));
        }
        case TVX_TYPE_INT: {
            int v = 0;
            if (TVXgetintattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            return tv::own(PyLong_FromLong(v));
        }
        case TVX_TYPE_DOUBLE: {
            double v = 0.0;
            if (TVXgetdblattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            return ReadMapping().value(v);
        }
        default: {
            char *v = nullptr;
            if (TVXgetstrattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            return string_value(v);
        }
    }
}

// A value accepted for a write, ready for its C conversion after the model pointer is
// fetched.
struct WriteValue {
    PyObject *obj = nullptr;  // borrowed: newval, or a TVX constant held by `mapped`
    Ref mapped;               // the infinity write mapping's replacement, if any
    CString text;             // string values
};

WriteValue checked_write_value(int type, PyObject *attrname, PyObject *newval) {
    WriteValue w;
    w.obj = newval;
    switch (type) {
        case TVX_TYPE_CHAR:
            if (!PyUnicode_Check(newval)) raise_attribute_error({t_attribute.get(), attrname, t_takes_char.get()});
            break;
        case TVX_TYPE_INT:
            if (!PyLong_Check(newval)) raise_attribute_error({t_attribute.get(), attrname, t_takes_int.get()});
            break;
        case TVX_TYPE_DOUBLE: {
            Ref isscalar = tv::global(n_isscalar);
            Ref scalar = tv::call(isscalar.get(), {newval});
            if (!tv::truthy(scalar.get())) {
                raise_attribute_error({t_attribute.get(), attrname, t_takes_double.get()});
            }
            WriteMapping mapping;
            PyObject *m = mapping.mapped(newval);
            w.mapped = tv::borrow(m);
            w.obj = m;
            break;
        }
        default:
            if (!PyUnicode_Check(newval)) raise_attribute_error({t_attribute.get(), attrname, t_takes_string.get()});
            w.text = to_c_string(newval);
            break;
    }
    return w;
}

int write_c_int(PyObject *v) {
    long x = tv::as_long(v);
    if (x < INT_MIN || x > INT_MAX) tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(x);
}

// The first character of a str; the library takes its low 8 bits.
char write_c_char(PyObject *v) {
    Py_ssize_t n = PyUnicode_GetLength(v);
    if (n < 0) throw tv::PyErrSet{};
    if (n == 0) tv::raise_index_error("string index out of range");
    Py_UCS4 ch = PyUnicode_ReadChar(v, 0);
    if (ch == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw tv::PyErrSet{};
    return static_cast<char>(ch & 0xFF);
}

Ref attrio_setattr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *newval = a[2];
    auto [name, info, is_model] = attr_request(obj, attrname);

    if (is_model) {
        // No index, kind or settable check: the library refuses read-only attributes.
        if (info.type < TVX_TYPE_INT || info.type > TVX_TYPE_STRING) raise_unsupported_type();
        WriteValue w = checked_write_value(info.type, attrname, newval);
        ModelHandle handle(obj);
        int ivalue = 0;
        double dvalue = 0.0;
        if (info.type == TVX_TYPE_INT) ivalue = write_c_int(w.obj);
        if (info.type == TVX_TYPE_DOUBLE) dvalue = WriteMapping::to_c_double(w.obj);
        TVXmodel *model = handle.get();
        int rc;
        switch (info.type) {
            case TVX_TYPE_INT: rc = TVXsetintattr(model, name.c_str(), ivalue); break;
            case TVX_TYPE_DOUBLE: rc = TVXsetdblattr(model, name.c_str(), dvalue); break;
            default: rc = TVXsetstrattr(model, name.c_str(), w.text.c_str()); break;
        }
        if (rc != 0) raise_library_error(obj);
        return tv::none();
    }

    Ref cindex = checked_element_index(obj, attrname, info);
    if (info.settable == 0) raise_attribute_error({t_attribute.get(), attrname, t_cannot_be_set.get()});
    if (info.type < TVX_TYPE_CHAR || info.type > TVX_TYPE_STRING) raise_unsupported_type();
    WriteValue w = checked_write_value(info.type, attrname, newval);
    ModelHandle handle(obj);
    int index = to_c_int(cindex.get());
    char cvalue = 0;
    int ivalue = 0;
    double dvalue = 0.0;
    if (info.type == TVX_TYPE_CHAR) cvalue = write_c_char(w.obj);
    if (info.type == TVX_TYPE_INT) ivalue = write_c_int(w.obj);
    if (info.type == TVX_TYPE_DOUBLE) dvalue = WriteMapping::to_c_double(w.obj);
    TVXmodel *model = handle.get();
    int rc;
    switch (info.type) {
        case TVX_TYPE_CHAR: rc = TVXsetcharattrelement(model, name.c_str(), index, cvalue); break;
        case TVX_TYPE_INT: rc = TVXsetintattrelement(model, name.c_str(), index, ivalue); break;
        case TVX_TYPE_DOUBLE: rc = TVXsetdblattrelement(model, name.c_str(), index, dvalue); break;
        default: rc = TVXsetstrattrelement(model, name.c_str(), index, w.text.c_str()); break;
    }
    if (rc != 0) raise_library_error(obj);
    return tv::none();
}

// ---- module functions: information ------------------------------------------

Ref attrio_geterrormsg(PyObject *, tv::Args &a) { return error_message(a[0]); }

Ref attrio_getattrinfo(PyObject *, tv::Args &a) {
    AttrInfo info = attribute_info(a[0], a[1]);
    Ref type = tv::own(PyLong_FromLong(info.type));
    Ref kind = tv::own(PyLong_FromLong(info.kind));
    Ref settable = tv::own(PyLong_FromLong(info.settable));
    return tv::tuple({type, kind, settable});
}

// ---- index lists -----------------------------------------------------------
//
// A list read or write runs in two halves.  The first turns the attribute name and
// the index list into C values; the second takes the type branch, makes the one
// library call and hands the values out (reads) or converts them (writes).  The
// module functions take the index list as a Python sequence.  The matrix handles
// enter at the second half through the C interface at the end of this file, with
// the index codes they read from their elements, and take the values of a read
// straight into their result array: the same calls and checks, without the lists.

// Values of a list read as the module function returns them: a new list.
class ListSink {
public:
    explicit ListSink(Py_ssize_t count) : count_(count) {}
    static bool takes(int) noexcept { return true; }

    // The buffer the library fills.
    template <class T>
    T *values(Buffer<T> &own) {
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
    template <class F>
    void fill(F &&item) {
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
    template <class T>
    T *values(Buffer<T> &own) {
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

// One typed list read: the library fills the sink's buffer of values of type T (the
// sink's own array, or `own`), and `take` hands the filled values to the sink.
template <class T, class Sink, class Take>
void read_list(int (*get)(TVXmodel *, const char *, int, const int *, T *), PyObject *obj, const CString &name,
               int n, const int *ind, Sink &sink, Take &&take) {
    Buffer<T> own;
    T *vals = sink.values(own);
    int rc = get(model_of(obj), name.c_str(), n, ind, vals);
    if (rc != 0) tv::raise_tevano_error(rc, obj);
    take(vals);
}

// The second half of `_gettypedattrlist`.
template <class Sink>
void read_values(PyObject *obj, const CString &name, PyObject *attrtype, Py_ssize_t count, const int *ind,
                 Sink &sink) {
    int type = type_branch(attrtype);
    if (type < 0) raise_unsupported_type();
    if (!sink.takes(type)) tv::raise(PyExc_SystemError, "attribute type not readable into an array");
    const int n = static_cast<int>(count);

    switch (type) {
        case TVX_TYPE_CHAR:
            return read_list(TVXgetcharattrlist, obj, name, n, ind, sink, [&](char *vals) { sink.chars(vals); });
        case TVX_TYPE_INT:
            return read_list(TVXgetintattrlist, obj, name, n, ind, sink, [&](int *vals) { sink.ints(vals); });
        case TVX_TYPE_DOUBLE:
            return read_list(TVXgetdblattrlist, obj, name, n, ind, sink, [&](double *vals) {
                ReadMapping mapping;
                sink.doubles(vals, mapping);
            });
        default:
            return read_list(TVXgetstrattrlist, obj, name, n, ind, sink, [&](char **vals) { sink.strings(vals); });
    }
}

// The second half of `_settypedattrlist`.  Every value is converted before the library
// is called, so a refused value leaves the model untouched.  `given` tells how newval
// is given (attrlists.h); a borrowed array has been made safe to read at any step.
void write_values(PyObject *obj, const CString &name, PyObject *attrtype, Py_ssize_t count, const int *ind,
                  PyObject *newval, int given = attr_values_sequence) {
    int type = type_branch(attrtype);
    if (type < 0) raise_unsupported_type();
    const int n = static_cast<int>(count);

    int rc;
    switch (type) {
        case TVX_TYPE_CHAR: {
            Buffer<char> vals(count);
            for (Py_ssize_t i = 0; i < count; ++i) {
                Ref v = item_at(newval, i);
                vals[i] = char_code(v.get());
            }
            rc = TVXsetcharattrlist(model_of(obj), name.c_str(), n, ind, vals.data());
            break;
        }
        case TVX_TYPE_INT: {
            Buffer<int> vals(count, false);  // every value is set before the call
            convert_ints(newval, count, vals.data());
            rc = TVXsetintattrlist(model_of(obj), name.c_str(), n, ind, vals.data());
            break;
        }
        case TVX_TYPE_DOUBLE: {
            WriteMapping mapping;
            Buffer<double> own;
            tv::OwnedPtr<GivenDoubles> array;
            if (given != attr_values_sequence) {
                array = tv::OwnedPtr<GivenDoubles>::make(newval, count, mapping, given == attr_values_scratch);
            }
            const double *vals = array ? array->data() : nullptr;
            if (vals == nullptr) {
                own = Buffer<double>(count, false);  // every value is set before the call
                convert_doubles(newval, count, mapping, own.data());
                vals = own.data();
            }
            rc = TVXsetdblattrlist(model_of(obj), name.c_str(), n, ind, vals);
            break;
        }
        default: {
            // All of newval is converted, also items beyond the index count.
            Ref stringtobytes = tv::global(n_stringtobytes);
            std::vector<CString> strings;
            Ref it = tv::own(PyObject_GetIter(newval));
            while (PyObject *item = PyIter_Next(it.get())) {
                Ref v = Ref::steal(item);
                strings.push_back(to_c_string(stringtobytes.get(), v.get()));
            }
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            if (static_cast<Py_ssize_t>(strings.size()) < count) tv::raise_index_error("list index out of range");
            Buffer<const char *> vals(count);
            for (Py_ssize_t i = 0; i < count; ++i) vals[i] = strings[static_cast<size_t>(i)].c_str();
            rc = TVXsetstrattrlist(model_of(obj), name.c_str(), n, ind, vals.data());
            break;
        }
    }
    if (rc != 0) raise_library_error(obj);
}

Ref attrio_gettypedattrlist(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *attrtype = a[2], *inputlist = a[3];
    CString name = to_c_string(attrname);
    Py_ssize_t count = element_count(inputlist);
    Buffer<int> ind = index_buffer(inputlist, count);
    ListSink sink(count);
    read_values(obj, name, attrtype, count, ind.data(), sink);
    return sink.take();
}

Ref attrio_settypedattrlist(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *attrtype = a[2], *indlist = a[3], *newval = a[4];
    CString name = to_c_string(attrname);
    Py_ssize_t count = element_count(indlist);
    Buffer<int> ind = index_buffer(indlist, count);
    write_values(obj, name, attrtype, count, ind.data(), newval);
    return tv::none();
}

// ---- prefetch, listing, progress reads -----------------------------------------

Ref attrio_prefetchattr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1];
    Ref model_cls = import_model_class();
    CString name = to_c_string(attrname);
    AttrInfo info = attribute_info(obj, attrname);
    if (!tv::isinstance(obj, model_cls.get())) {
        Ref kind = tv::own(PyLong_FromLong(info.kind));
        Ref typeenum = tv::getattr(obj, n_typeenum);
        if (py_compare(kind.get(), typeenum.get(), Py_NE)) raise_no_attribute(obj, attrname);
    }
    if (TVXprefetchattr(model_of(obj), name.c_str()) != 0) raise_library_error(obj);
    return tv::none();
}

// Entries whose name or kind the library does not report are left out of the listing.
Ref attrio_attrlist(PyObject *, tv::Args &a) {
    PyObject *cmodel = a[0], *type = a[1];
    int n = TVXgetnumattributes(as_model(pointer_of(cmodel)));
    Ref result = tv::own(PyList_New(0));
    Ref bytestostring;  // looked up once, when the first name needs it
    for (int i = 0; i < n; ++i) {
        char *raw = nullptr;
        if (TVXgetattrname(as_model(pointer_of(cmodel)), i, &raw) != 0 || raw == nullptr) continue;
        // The converter runs Python code before the next call: hand the library our copy.
        Ref name = tv::own(PyBytes_FromString(raw));
        if (!bytestostring) bytestostring = tv::global(n_bytestostring);
        Ref s = tv::call(bytestostring.get(), {name});
        int kind = 0;
        if (TVXgetattrinfo(as_model(pointer_of(cmodel)), PyBytes_AS_STRING(name.get()), nullptr, &kind, nullptr) !=
            0) {
            continue;
        }
        Ref kindobj = tv::own(PyLong_FromLong(kind));
        if (py_compare(kindobj.get(), type, Py_EQ)) tv::check_status(PyList_Append(result.get(), s.get()));
    }
    return result;
}

Ref attrio_get_async_attr(PyObject *, tv::Args &a) {
    PyObject *model = a[0], *attrname = a[1];
    CString name = to_c_string(attrname);
    Ref lowered = tv::call_method(attrname, n_lower);
    if (tv::check_status(PySequence_Contains(tv::global(n_ASYNC_INT_ATTRS).get(), lowered.get()))) {
        int v = 0;
        int rc = TVXgetintattr(model_of(model), name.c_str(), &v);
        if (rc != 0) tv::raise_tevano_error(rc, model);
        return tv::own(PyLong_FromLong(v));
    }
    if (tv::check_status(PySequence_Contains(tv::global(n_ASYNC_DBL_ATTRS).get(), lowered.get()))) {
        double v = 0.0;
        int rc = TVXgetdblattr(model_of(model), name.c_str(), &v);
        if (rc != 0) tv::raise_tevano_error(rc, model);
        return tv::real(v);
    }
    Ref shown = tv::own(PyObject_Str(attrname));
    raise_attribute_error({t_attribute.get(), shown.get(), t_in_progress.get()});
}

// ---- the list calls as C functions (attrlists.h) ---------------------------------

// The utility module's converter as the set-up imported it (a C function).
tv::FunctionRecord util_stringtobytes;

// Whether this module's `_getattrinfo(obj, name)` runs no Python code unless it raises:
// the converter it calls is the utility module's own, `TVX` and `TVX.Error` are plain
// classes (their attributes are read from class dictionaries) holding the in-progress
// code as an int, and `obj._cmodel` comes from the instance dictionary (object's own
// attribute lookup, no class attribute of that name).  The list calls take the same
// steps.
bool quiet_steps(PyObject *obj) {
    PyObject *tvx = PyDict_GetItemWithError(tv::module_dict(), n_TVX.get());
    if (tvx == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
    if (tvx == nullptr || !PyType_CheckExact(tvx) ||
        !util_stringtobytes.matches(tv::global_or_null(n_stringtobytes).get()))
        return false;
    // The library's code is compared with TVX.Error.OPTIMIZATION_IN_PROGRESS: plain
    // classes down to an int, whose reads and comparison run no Python code.
    PyObject *codes = tv::lookup(reinterpret_cast<PyTypeObject *>(tvx), n_Error.get());
    if (codes == nullptr || !PyType_CheckExact(codes)) return false;
    PyObject *in_progress = tv::lookup(reinterpret_cast<PyTypeObject *>(codes), n_OPTIMIZATION_IN_PROGRESS.get());
    if (in_progress == nullptr || !PyLong_CheckExact(in_progress)) return false;
    PyTypeObject *type = Py_TYPE(obj);
    return tv::inherits(type, n___getattribute__, &PyBaseObject_Type) && tv::lookup(type, n_cmodel.get()) == nullptr;
}
int list_calls_is_quiet_info(PyObject *fn, PyObject *obj) {
    // Called from another module, which then takes the steps: an error means "no".
    try {
        return tv::is_function(fn, tv::state_of<attrio_getattrinfo>()) && quiet_steps(obj) ? 1 : 0;
    } catch (const tv::PyErrSet &) {
        PyErr_Clear();
        return 0;
    }
}

// Whether the steps of a write before its library call run no Python code: those of
// `_getattrinfo`, a type code that is an int, and a `TVX.INFINITY` that is a float in
// the plain class's dictionary (the write mapping reads and negates it).
bool quiet_write_steps(PyObject *obj, PyObject *attrtype) {
    if (!PyLong_CheckExact(attrtype) || !quiet_steps(obj)) return false;
    PyObject *tvx = PyDict_GetItemWithError(tv::module_dict(), n_TVX.get());
    if (tvx == nullptr) {
        PyErr_Clear();
        return false;
    }
    PyObject *infinity = tv::lookup(reinterpret_cast<PyTypeObject *>(tvx), n_INFINITY.get());
    return infinity != nullptr && PyFloat_CheckExact(infinity);
}
int list_calls_is_read(PyObject *fn) { return tv::is_function(fn, tv::state_of<attrio_gettypedattrlist>()) ? 1 : 0; }
int list_calls_is_write(PyObject *fn) { return tv::is_function(fn, tv::state_of<attrio_settypedattrlist>()) ? 1 : 0; }

// The library is given a valid index pointer even for zero elements.
const int no_index = 0;

int list_calls_read_into(PyObject *obj, PyObject *attrname, PyObject *attrtype, Py_ssize_t count, const int *codes,
                         void *out) {
    return tv::guard_status([&] {
        CString name = to_c_string(attrname);
        checked_count(count);
        ArraySink sink(count, out);
        read_values(obj, name, attrtype, count, count > 0 ? codes : &no_index, sink);
    });
}

int list_calls_write_from(PyObject *obj, PyObject *attrname, PyObject *attrtype, Py_ssize_t count, const int *codes,
                          PyObject *values, int given) {
    return tv::guard_status([&] {
        // A borrowed array is read where it is only while nothing can change it before
        // the library has read it; else its values are taken now, as a copy handed over.
        Ref own;
        if (given == attr_values_borrowed && !quiet_write_steps(obj, attrtype)) {
            own = tv::call_method(values, n_copy);
            values = own.get();
            given = attr_values_scratch;
        }
        CString name = to_c_string(attrname);
        checked_count(count);
        write_values(obj, name, attrtype, count, count > 0 ? codes : &no_index, values, given);
    });
}

const AttrListCalls list_calls_table = {
    attr_list_calls_version, list_calls_is_quiet_info, list_calls_is_read,
    list_calls_is_write,   list_calls_read_into, list_calls_write_from,
};

// Publishes the table in the interpreter's dictionary (see attrlists.h).  Without that
// dictionary the handles simply keep to the module functions.
void publish_list_calls() {
    PyObject *interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interp_dict == nullptr) return;
    Ref capsule = tv::own(
        PyCapsule_New(const_cast<AttrListCalls *>(&list_calls_table), TEVANOPY_ATTRLISTS_NAME, nullptr));
    tv::check_status(PyDict_SetItemString(interp_dict, TEVANOPY_ATTRLISTS_NAME, capsule.get()));
}

// ---- module set-up -----------------------------------------------------------

const tv::Member attrio_functions[] = {
    tv::function<attrio_geterrormsg>("_geterrormsg(obj)"),
    tv::function<attrio_getattrinfo>("_getattrinfo(obj, attrname)"),
    tv::function<attrio_getattr>("_getattr(obj, attrname)"),
    tv::function<attrio_gettypedattrlist>("_gettypedattrlist(obj, attrname, attrtype, inputlist)"),
    tv::function<attrio_setattr>("_setattr(obj, attrname, newval)"),
    tv::function<attrio_settypedattrlist>("_settypedattrlist(obj, attrname, attrtype, indlist, newval)"),
    tv::function<attrio_prefetchattr>("_prefetchattr(obj, attrname)"),
    tv::function<attrio_attrlist>("_attrlist(cmodel, type)"),
};
const tv::Member get_async_attr_member = tv::function<attrio_get_async_attr>("_get_async_attr(model, attrname)");

Ref frozenset_of(std::initializer_list<const char *> names) {
    Ref items = tv::own(PyList_New(0));
    for (const char *n : names) {
        Ref s = tv::str(n);
        tv::check_status(PyList_Append(items.get(), s.get()));
    }
    return tv::own(PyFrozenSet_New(items.get()));
}

void setup(tv::Setup &s) {
    s.warn_version_mismatch();

    s.import_c_function(get_env_errormsg_string, "tevanopy._exception", "_get_env_errormsg_string",
                        "PyObject *(void *)");
    s.import_c_function(get_model_errormsg_string, "tevanopy._exception", "_get_model_errormsg_string",
                        "PyObject *(void *)");
    s.import_c_function(ptr_of_handle, "tevanopy._util", "_ptr", "void *(PyObject *)");

    s.from_import("tevanopy._exception", {"TevanoError"});
    s.from_import("tevanopy._tvx", {"TVX"});
    s.from_import("tevanopy._util", {"_bytestostring", "_isscalar", "_stringtobytes"});
    util_stringtobytes.record(tv::global_or_null(n_stringtobytes).get(), "tevanopy._util");

    for (const tv::Member &m : attrio_functions) s.add_function(m);
    Ref int_attrs = frozenset_of({"status", "baritercount"});
    s.bind("ASYNC_INT_ATTRS", int_attrs.get());
    Ref dbl_attrs = frozenset_of({"objval", "objbound", "objboundc", "itercount", "nodecount", "opennodecount"});
    s.bind("ASYNC_DBL_ATTRS", dbl_attrs.get());
    s.add_function(get_async_attr_member);
    publish_list_calls();
}

tv::ModuleFrame frame("_attrio", "tevanopy._attrio", setup);

}  // namespace

PyMODINIT_FUNC PyInit__attrio(void) { return frame.init(); }
