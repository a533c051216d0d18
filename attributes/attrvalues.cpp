// How values cross between Python and the solver library: the bodies of attrvalues.h,
// and the readers of numeric arrays that only they use.
#include "attrvalues.h"

#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace attrio {

// ---- the model, comparisons -------------------------------------------------

void *pointer_of(PyObject *handle) {
    void *p = ptr_of_handle.fn(handle);
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return p;
}

TVXmodel *model_of(PyObject *obj) {
    Ref cmodel = tv::getattr(obj, n_cmodel);
    return as_model(pointer_of(cmodel.get()));
}

bool py_compare(PyObject *a, PyObject *b, int op) {
    Ref r = tv::own(PyObject_RichCompare(a, b, op));
    return tv::truthy(r.get());
}

bool py_compare_int(PyObject *a, long b, int op) {
    Ref k = tv::own(PyLong_FromLong(b));
    return py_compare(a, k.get(), op);
}

[[noreturn]] void raise_unsupported_type() { tv::raise_tvx(n_ERROR_INVALID_ARGUMENT, "Unsupported attribute type"); }

// ---- names and string values ------------------------------------------------

namespace {

// Takes the converter's result (bytes or a bytearray, copied into bytes of its own).
CString checked_c_string(PyObject *converted) { return CString(tv::library_bytes(converted)); }

}  // namespace

CString to_c_string(PyObject *converter, PyObject *s) {
    Ref converted = tv::call(converter, {s});
    return checked_c_string(converted.get());
}

CString to_c_string(PyObject *s) {
    Ref stringtobytes = tv::global(n_stringtobytes);
    return to_c_string(stringtobytes.get(), s);
}

Ref string_value(const char *s) {
    if (s == nullptr) return tv::own(PyUnicode_FromStringAndSize("", 0));
    Ref copy = tv::own(PyBytes_FromString(s));
    Ref bytestostring = tv::global(n_bytestostring);
    return tv::call(bytestostring.get(), {copy});
}

// ---- numbers, characters and index lists ------------------------------------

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

int write_c_int(PyObject *v) {
    long x = tv::as_long(v);
    if (x < INT_MIN || x > INT_MAX) tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(x);
}

char write_c_char(PyObject *v) {
    Py_ssize_t n = PyUnicode_GetLength(v);
    if (n < 0) throw tv::PyErrSet{};
    if (n == 0) tv::raise_index_error("string index out of range");
    Py_UCS4 ch = PyUnicode_ReadChar(v, 0);
    if (ch == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) throw tv::PyErrSet{};
    return static_cast<char>(ch & 0xFF);
}

namespace {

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

}  // namespace

Py_ssize_t checked_count(Py_ssize_t n) {
    if (n > INT_MAX) tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return n;
}

Py_ssize_t element_count(PyObject *seq) {
    Py_ssize_t n = tv::length(seq);
    return checked_count(n);
}

// ---- numpy arrays read where they are ---------------------------------------

// A type of the numpy module once numpy is loaded (its arrays and scalars cannot exist
// before), else nullptr; `cache` keeps it for the life of the process.  Only ever a
// speed-up: whatever stands in sys.modules, values it does not vouch for take the
// general path.
namespace {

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

}  // namespace

PyTypeObject *numpy_float64_type() {
    static PyObject *cache = nullptr;
    return loaded_numpy_type(&cache, "float64");
}

namespace {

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

    // clang-format off: one line per item kind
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
    // clang-format on

    Py_buffer view_{};
    bool open_ = false;
    char kind_ = 0;  // 'f' float64, 'i' signed, 'u' unsigned integers
    Py_ssize_t length_ = 0;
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

}  // namespace

Buffer<int> index_buffer(PyObject *seq, Py_ssize_t count) {
    Buffer<int> ind(count, false);
    convert_ints(seq, count, ind.data());
    return ind;
}

// ---- doubles ----------------------------------------------------------------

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

namespace {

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

}  // namespace

// ---- index lists ------------------------------------------------------------

namespace {

// The branch that `attrtype == 0`, `== 1`, `== 2`, `== 3` selects, tested in this
// order; -1 when none matches.
int type_branch(PyObject *attrtype) {
    for (int code = TVX_TYPE_CHAR; code <= TVX_TYPE_STRING; ++code) {
        if (py_compare_int(attrtype, code, Py_EQ)) return code;
    }
    return -1;
}

// One typed list read: the library fills the sink's buffer of values of type T (the
// sink's own array, or `own`), and `take` hands the filled values to the sink.
template <class T, class Sink, class Take>
void read_list(int (*get)(TVXmodel *, const char *, int, const int *, T *), PyObject *obj, const CString &name, int n,
               const int *ind, Sink &sink, Take &&take) {
    Buffer<T> own;
    T *vals = sink.values(own);
    int rc = get(model_of(obj), name.c_str(), n, ind, vals);
    if (rc != 0) tv::raise_tevano_error(rc, obj);
    take(vals);
}

}  // namespace

template <class Sink>
void read_values(PyObject *obj, const CString &name, PyObject *attrtype, Py_ssize_t count, const int *ind, Sink &sink) {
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
        default: return read_list(TVXgetstrattrlist, obj, name, n, ind, sink, [&](char **vals) { sink.strings(vals); });
    }
}

template void read_values<ListSink>(PyObject *, const CString &, PyObject *, Py_ssize_t, const int *, ListSink &);
template void read_values<ArraySink>(PyObject *, const CString &, PyObject *, Py_ssize_t, const int *, ArraySink &);

void write_values(PyObject *obj, const CString &name, PyObject *attrtype, Py_ssize_t count, const int *ind,
                  PyObject *newval, int given) {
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

}  // namespace attrio
