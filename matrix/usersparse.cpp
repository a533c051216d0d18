#include "usersparse.h"
#include "scipynames.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ndexpr {

bool is_sparse(PyObject *o) { return tv::truthy(tv::call(sp_issparse.get(), {o}).get()); }

namespace {

// An array as a reader holds it: a plain ndarray as it is, an instance of a subclass as
// a copy of its own (a subclass's methods would be the user's code in scipy's reading of
// a checked matrix, and a view would keep pointing at the buffer that Python code may
// give the instance anew).
int plain_flags(PyObject *a) { return PyArray_CheckExact(a) ? 0 : NPY_ARRAY_ENSURECOPY | NPY_ARRAY_ENSUREARRAY; }

tv::Ref plain_held(tv::Ref a) {
    if (PyArray_CheckExact(a.get())) return a;
    return tv::own(PyArray_FromArray(arr(a), nullptr, plain_flags(a.get())));
}

// An index array converted for reading: int32 as it is, every other integer type as
// int64 (no narrowing; a uint64 beyond the int64 range turns negative and is refused
// by the range checks), one-dimensional, C-contiguous and plain (plain_held).  May run
// Python code.
tv::Ref index_array(PyObject *obj, const char *what) {
    tv::Ref a = as_array(obj);
    PyArrayObject *pa = arr(a);
    if (PyArray_NDIM(pa) != 1) tv::raise_format(PyExc_ValueError, "sparse matrix %s must be one-dimensional", what);
    char kind = PyArray_DESCR(pa)->kind;
    if (kind != 'i' && kind != 'u') tv::raise_format(PyExc_TypeError, "sparse matrix %s must hold integers", what);
    int target = kind == 'i' && PyArray_ITEMSIZE(pa) == 4 ? NPY_INT32 : NPY_INT64;
    PyArray_Descr *descr = PyArray_DescrFromType(target);  // stolen below
    return tv::own(PyArray_FromAny(a.get(), descr, 1, 1,
                                   NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST | plain_flags(a.get()), nullptr));
}

bool numeric_kind(char kind) { return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c'; }

}  // namespace

namespace {

SparseFormat format_named(PyObject *format) {
    if (!PyUnicode_Check(format)) return SparseFormat::other;
    for (auto [name, f] : {std::pair{"csr", SparseFormat::csr}, std::pair{"csc", SparseFormat::csc},
                           std::pair{"bsr", SparseFormat::bsr}, std::pair{"coo", SparseFormat::coo}})
        if (PyUnicode_CompareWithASCIIString(format, name) == 0) return f;
    return SparseFormat::other;
}

}  // namespace

// What a view finds wrong: `type` with `text` (a format for `what`), or nothing.
struct UserSparse::Fault {
    PyObject *type = nullptr;
    const char *text = nullptr;
    const char *what = nullptr;
    explicit operator bool() const noexcept { return type != nullptr; }
    [[noreturn]] void raise() const { tv::raise_format(type, text, what); }
};

namespace {

using Fault = UserSparse::Fault;

Fault changed(const char *what) { return {PyExc_ValueError, "sparse matrix %s changed while it was read", what}; }
Fault broken(const char *text) { return {PyExc_ValueError, text, nullptr}; }

// The compressed structure: `indptr` has `major + 1` entries, starts at 0 or more, never
// decreases and ends within the `stored` entries of `indices` (and of the values);
// every stored index lies in [0, bound).
// Both loops are branch-free over one index type, so the compiler can vectorise them:
// a check that reads every index should cost a fraction of the copy it protects.  Where
// the compiler can make a second version for processors with 256-bit vectors, chosen
// when the module loads, it does: that halves the cost of checking a part that an
// operation otherwise only copies.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones) && !defined(__SANITIZE_ADDRESS__)
#define TV_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef TV_WIDE_VECTORS
#define TV_WIDE_VECTORS
#endif

template <class T> bool never_decreases(const T *p, npy_intp n) {
    T down = 0;  // or-ed, not and-ed as a bool: the compiler vectorises it
    for (npy_intp i = 1; i < n; ++i) down |= static_cast<T>(p[i - 1] > p[i]);
    return down == 0;
}

template <class T> bool all_below(const T *p, npy_intp first, npy_intp last, npy_intp bound) {
    using U = std::make_unsigned_t<T>;
    // x lies in [0, bound) exactly when neither x nor bound - 1 - x (wrapping, unsigned)
    // has its top bit set: a negative x has it, and so has the difference for an x past
    // the bound.  Two ORs and a subtraction per index, which the compiler vectorises.
    const U top = static_cast<U>(bound - 1);
    U seen = 0;
    for (npy_intp k = first; k < last; ++k) {
        const U x = static_cast<U>(p[k]);
        seen |= x | static_cast<U>(top - x);
    }
    return (seen >> (sizeof(U) * 8 - 1)) == 0;
}

TV_WIDE_VECTORS bool never_decreases32(const int32_t *p, npy_intp n) { return never_decreases(p, n); }
TV_WIDE_VECTORS bool never_decreases64(const int64_t *p, npy_intp n) { return never_decreases(p, n); }
TV_WIDE_VECTORS bool all_below32(const int32_t *p, npy_intp first, npy_intp last, npy_intp bound) {
    return all_below(p, first, last, bound);
}
TV_WIDE_VECTORS bool all_below64(const int64_t *p, npy_intp first, npy_intp last, npy_intp bound) {
    return all_below(p, first, last, bound);
}

bool all_below(const IndexArray &a, npy_intp first, npy_intp last, npy_intp bound) {
    // A bound beyond the int32 range is met by every non-negative int32 index: capped at
    // 2**31, so that bound - 1 is the largest int32.
    return a.wide ? all_below64(static_cast<const int64_t *>(a.data), first, last, bound)
                  : all_below32(static_cast<const int32_t *>(a.data), first, last,
                                std::min<npy_intp>(bound, npy_intp(1) << 31));
}

Fault check_pointer(const IndexArray &indptr, npy_intp major, npy_intp stored) {
    if (major < 0 || indptr.size != major + 1) return broken("sparse matrix index pointer has the wrong length");
    const int64_t first = indptr.at(0), last = indptr.at(major);
    if (first < 0) return broken("sparse matrix index pointer is negative");
    bool monotone = indptr.wide ? never_decreases64(static_cast<const int64_t *>(indptr.data), indptr.size)
                                : never_decreases32(static_cast<const int32_t *>(indptr.data), indptr.size);
    if (!monotone) return broken("sparse matrix index pointer decreases");
    if (last > stored) return broken("sparse matrix index pointer exceeds the stored entries");
    return {};
}

// What plain_compressed takes as it is: a numpy array of one dimension, of integers
// (`index`) or of values that scipy's products read as float64.
bool plain_array(PyObject *o, bool index) {
    if (!PyArray_Check(o)) return false;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    char kind = PyArray_DESCR(a)->kind;
    if (PyArray_NDIM(a) != 1) return false;
    if (index) return kind == 'i' || kind == 'u';
    return kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && PyArray_ITEMSIZE(a) <= 8);
}

}  // namespace

void UserSparse::taking() {
    if (ViewMark::any_alive())
        Py_FatalError(
            "a sparse operand was taken while a view of one was alive on this thread: take every operand "
            "before viewing any (matrix/usersparse.h)");
}

UserSparse UserSparse::compressed(PyObject *matrix, Values values, bool indices, const char *owner) {
    taking();
    UserSparse s(values);
    tv::Ref indptr = tv::getattr(matrix, n_indptr);
    tv::Ref index = indices ? tv::getattr(matrix, n_indices) : tv::Ref();
    s.index_.reserve(2);
    s.take_index(indptr.get(), "indptr");
    if (indices) s.take_index(index.get(), "indices");
    s.take_values(matrix, owner);
    return s;
}

std::optional<UserSparse> UserSparse::plain_compressed(PyObject *matrix) {
    taking();
    tv::Ref indptr = tv::getattr(matrix, n_indptr);
    tv::Ref indices = tv::getattr(matrix, n_indices);
    tv::Ref data = tv::getattr(matrix, n_data);
    if (!plain_array(indptr.get(), true) || !plain_array(indices.get(), true) || !plain_array(data.get(), false))
        return std::nullopt;
    UserSparse s(Values::float64);
    s.index_.reserve(2);
    s.take_index(indptr.get(), "indptr");
    s.take_index(indices.get(), "indices");
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    s.data_ = tv::own(PyArray_FromAny(data.get(), f64, 1, 1, NPY_ARRAY_CARRAY_RO, nullptr));
    return s;
}

UserSparse UserSparse::coordinates(PyObject *matrix, Py_ssize_t ndim, Values values) {
    taking();
    UserSparse s(values);
    s.index_.reserve(static_cast<size_t>(ndim));
    if (ndim == 2) {
        tv::Ref row = tv::getattr(matrix, n_row);
        tv::Ref col = tv::getattr(matrix, n_col);
        s.take_index(row.get(), "row");
        s.take_index(col.get(), "col");
    } else {
        tv::Ref coords = tv::getattr(matrix, n_coords);
        if (tv::length(coords.get()) != ndim)
            tv::raise_value_error("sparse array coordinates differ from its dimensions");
        std::vector<tv::Ref> axes;
        for (Py_ssize_t k = 0; k < ndim; ++k) axes.push_back(tv::own(PySequence_GetItem(coords.get(), k)));
        for (const tv::Ref &axis : axes) s.take_index(axis.get(), "coords");
    }
    s.take_values(matrix, nullptr);
    return s;
}

void UserSparse::take_index(PyObject *obj, const char *what) { index_.push_back({index_array(obj, what), what}); }

void UserSparse::take_values(PyObject *matrix, const char *owner) {
    if (values_ == Values::scaled) {
        data_ = scalable_values(matrix, owner);
        return;
    }
    tv::Ref data = tv::getattr(matrix, n_data);
    switch (values_) {
        case Values::counted:
        case Values::blocks: data_ = plain_held(as_array(data.get())); break;
        case Values::numbers:
            // A plain array, so that the reader's copy runs no subclass code.
            data_ = tv::own(
                PyArray_FromAny(data.get(), nullptr, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSUREARRAY, nullptr));
            if (!numeric_kind(PyArray_DESCR(arr(data_))->kind))
                tv::raise_type_error("sparse matrix data must hold numbers");
            break;
        default: {
            PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
            data_ = tv::own(PyArray_FromAny(data.get(), f64, 1, 1, NPY_ARRAY_CARRAY_RO, nullptr));
        }
    }
}

UserSparse::Fault UserSparse::read_index(size_t k, IndexArray &out) const {
    const Held &h = index_[k];
    PyArrayObject *a = arr(h.array);
    int width = PyArray_ITEMSIZE(a);
    if (PyArray_NDIM(a) != 1 || PyArray_DESCR(a)->kind != 'i' || (width != 4 && width != 8) ||
        !PyArray_ISCARRAY_RO(a) || !PyArray_ISNOTSWAPPED(a))
        return changed(h.what);
    out.open();
    out.array = tv::borrow(h.array.get());
    out.wide = width == 8;
    out.size = PyArray_SIZE(a);
    out.data = PyArray_DATA(a);
    return {};
}

UserSparse::Fault UserSparse::read_values(View &v) const {
    PyArrayObject *a = arr(data_);
    v.open();
    v.data_array = tv::borrow(data_.get());
    switch (values_) {
        case Values::counted: v.stored = PyArray_NDIM(a) == 1 ? PyArray_SIZE(a) : -1; return {};
        case Values::blocks: v.stored = PyArray_NDIM(a) >= 1 ? PyArray_DIM(a, 0) : -1; return {};
        case Values::numbers:
            // Any byte order: the copy casts.
            if (PyArray_NDIM(a) != 1 || !numeric_kind(PyArray_DESCR(a)->kind) ||
                !PyArray_CHKFLAGS(a, NPY_ARRAY_CARRAY_RO))
                return changed("data");
            v.stored = PyArray_SIZE(a);
            return {};
        case Values::float64:
            if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(a) ||
                !PyArray_ISCARRAY_RO(a))
                return changed("data");
            break;
        case Values::scaled:
            if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(a) ||
                !PyArray_ISCARRAY(a))
                return changed("data");
            break;
    }
    v.stored = PyArray_SIZE(a);
    v.data = static_cast<const double *>(PyArray_DATA(a));
    return {};
}

UserSparse::Fault UserSparse::read_compressed(View &v, npy_intp major, npy_intp bound) const {
    if (Fault f = read_values(v)) return f;
    if (Fault f = read_index(0, v.indptr)) return f;
    v.major = major;
    if (index_.size() < 2) return check_pointer(v.indptr, major, v.stored);
    if (Fault f = read_index(1, v.indices)) return f;
    if (v.stored != v.indices.size) return broken("sparse matrix data and indices differ in length");
    if (Fault f = check_pointer(v.indptr, major, v.stored)) return f;
    if (!all_below(v.indices, static_cast<npy_intp>(v.indptr.at(0)), static_cast<npy_intp>(v.indptr.at(major)), bound))
        return {PyExc_IndexError, "sparse matrix index out of range", nullptr};
    return {};
}

UserSparse::View UserSparse::compressed_view(npy_intp major, npy_intp bound) const {
    View v;
    if (Fault f = read_compressed(v, major, bound)) f.raise();
    return v;
}

std::optional<UserSparse::View> UserSparse::sound_view(npy_intp major, npy_intp bound) const {
    View v;
    if (read_compressed(v, major, bound)) return std::nullopt;
    return v;
}

UserSparse::View UserSparse::compressed_arrays() const {
    View v;
    if (Fault f = read_values(v)) f.raise();
    if (Fault f = read_index(0, v.indptr)) f.raise();
    v.major = v.indptr.size - 1;
    if (index_.size() < 2) return v;
    if (Fault f = read_index(1, v.indices)) f.raise();
    if (v.stored != v.indices.size) tv::raise_value_error("sparse matrix data and indices differ in length");
    return v;
}

bool UserSparse::pointer_ends(npy_intp major, int64_t &first, int64_t &last) const {
    IndexArray indptr;
    if (read_index(0, indptr) || major < 0 || indptr.size != major + 1) return false;
    first = indptr.at(0);
    last = indptr.at(major);
    return true;
}

UserSparse::View UserSparse::coordinate_view(const npy_intp *extents) const {
    View v;
    if (Fault f = read_values(v)) f.raise();
    v.coords.resize(index_.size());
    for (size_t k = 0; k < index_.size(); ++k) {
        if (Fault f = read_index(k, v.coords[k])) f.raise();
        if (v.coords[k].size != v.stored) tv::raise_value_error("sparse matrix data and indices differ in length");
    }
    for (size_t k = 0; k < index_.size(); ++k)
        if (!all_below(v.coords[k], 0, v.stored, extents[k])) tv::raise_index_error("sparse matrix index out of range");
    return v;
}

bool has_format(PyObject *obj, const char *name) {
    PyObject *f = PyObject_GetAttr(obj, n_format.get());
    if (f == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw tv::PyErrSet{};
        PyErr_Clear();
        return false;
    }
    tv::Ref held = tv::Ref::steal(f);
    if (name == nullptr) return true;
    return PyUnicode_Check(f) && PyUnicode_CompareWithASCIIString(f, name) == 0;
}

SparseFormat sparse_format(PyObject *obj) {
    // scipy's own classes name their format themselves (a class property): no call.
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(obj));
    for (SparseFormat f : {SparseFormat::csr, SparseFormat::csc, SparseFormat::coo, SparseFormat::bsr})
        if (type == scipy_class(f, false) || type == scipy_class(f, true)) return f;
    PyObject *f = PyObject_GetAttr(obj, n_format.get());
    if (f == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw tv::PyErrSet{};
        PyErr_Clear();
        return SparseFormat::other;
    }
    tv::Ref held = tv::Ref::steal(f);
    return format_named(f);
}

Compressed compressed(PyObject *matrix, npy_intp major, npy_intp bound) {
    return UserSparse::compressed(matrix, UserSparse::Values::float64).compressed_view(major, bound);
}

namespace {

npy_intp as_dim(PyObject *o) {
    Py_ssize_t v = tv::as_ssize(o);
    if (v < 0) tv::raise_value_error("sparse matrix dimensions must not be negative");
    return v;
}

}  // namespace

namespace {

std::vector<npy_intp> extents_of(PyObject *shape) {
    Py_ssize_t nd = tv::length(shape);
    std::vector<npy_intp> extents(static_cast<size_t>(nd));
    for (Py_ssize_t k = 0; k < nd; ++k) {
        tv::Ref extent = tv::own(PySequence_GetItem(shape, k));
        extents[static_cast<size_t>(k)] = as_dim(extent.get());
    }
    return extents;
}

}  // namespace

CheckedSparse CheckedSparse::of(PyObject *M) {
    tv::Ref format = tv::getattr(M, n_format);
    SparseFormat f = format_named(format.get());
    tv::Ref shape = tv::getattr(M, n_shape);
    if (f == SparseFormat::other && tv::length(shape.get()) == 1) {
        // A one-dimensional array of another format (DOK) through its own conversion to
        // COO, which is taken.
        tv::Ref coo = tv::call_method(M, n_tocoo);
        tv::Ref coo_shape = tv::getattr(coo.get(), n_shape);
        return taken(coo.get(), SparseFormat::coo, coo_shape.get());
    }
    return taken(M, f, shape.get());
}

CheckedSparse CheckedSparse::taken(PyObject *M, SparseFormat format, PyObject *shape_obj) {
    using Values = UserSparse::Values;
    tv::Ref shape = tv::borrow(shape_obj);
    CheckedSparse c;
    c.format_ = format;
    if (c.format_ == SparseFormat::other) {
        c.shape_ = extents_of(shape.get());
        c.matrix_ = tv::borrow(M);
        return c;
    }
    const bool coo = c.format_ == SparseFormat::coo;
    const bool vector = c.format_ == SparseFormat::csr && tv::length(shape.get()) == 1;
    if (coo || vector) {
        // Sparse arrays of any dimension: their conversions read the coordinates just as
        // unchecked.
        c.shape_ = extents_of(shape.get());
    } else {
        tv::Ref rows_obj, cols_obj;
        if (tv::length(shape.get()) != 2) {
            c.format_ = SparseFormat::other;
            c.shape_ = extents_of(shape.get());
            c.matrix_ = tv::borrow(M);
            return c;
        }
        unpack_pair(shape.get(), rows_obj, cols_obj);
        c.shape_ = {as_dim(rows_obj.get()), as_dim(cols_obj.get())};
    }
    c.array_ = is_sparse_array(M);
    if (coo)
        c.held_ = UserSparse::coordinates(M, static_cast<Py_ssize_t>(c.shape_.size()), Values::counted);
    else
        c.held_ = UserSparse::compressed(M, c.format_ == SparseFormat::bsr ? Values::blocks : Values::counted);
    if (c.format_ == SparseFormat::bsr) {
        npy_intp R, C;
        c.block_size(R, C);
    }
    return c;
}

CheckedSparse CheckedSparse::of_part(PyObject *part, SparseFormat to) {
    SparseFormat format = sparse_format(part);
    if (format != SparseFormat::other) {
        tv::Ref shape = tv::getattr(part, n_shape);
        return taken(part, format, shape.get());
    }
    // A format (or a dense array) that scipy's conversion reads with checks of its own.
    tv::Ref converted = tv::call(scipy_class(to, false), {part});
    tv::Ref shape = tv::getattr(converted.get(), n_shape);
    return taken(converted.get(), to, shape.get());
}

tv::Ref CheckedSparse::shape_tuple() const {
    tv::Ref t = tv::own(PyTuple_New(static_cast<Py_ssize_t>(shape_.size())));
    for (size_t k = 0; k < shape_.size(); ++k)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(k), tv::own(PyLong_FromSsize_t(shape_[k])).release());
    return t;
}

void CheckedSparse::block_size(npy_intp &R, npy_intp &C) const {
    // Block rows and block columns, of the blocks the value array holds, one per index:
    // the blocks scipy's reading of the taken arrays finds.
    PyArrayObject *blocks = arr(held_->data_);
    if (PyArray_NDIM(blocks) != 3) tv::raise_value_error("sparse matrix blocks must have two dimensions");
    R = PyArray_DIM(blocks, 1);
    C = PyArray_DIM(blocks, 2);
    if (R == 0 || C == 0 || shape_[0] % R != 0 || shape_[1] % C != 0)
        tv::raise_value_error("sparse matrix block size does not divide its shape");
}

void CheckedSparse::check() const {
    if (format_ == SparseFormat::other) return;
    const UserSparse &held = *held_;
    UserSparse::View v;
    if (format_ == SparseFormat::coo) {
        v = held.coordinate_view(shape_.data());
    } else if (shape_.size() == 1) {
        v = held.compressed_view(1, shape_[0]);
    } else {
        npy_intp rows = shape_[0], cols = shape_[1];
        npy_intp major = format_ == SparseFormat::csc ? cols : rows, bound = format_ == SparseFormat::csc ? rows : cols;
        if (format_ == SparseFormat::bsr) {
            npy_intp R, C;
            block_size(R, C);
            major = rows / R;
            bound = cols / C;
        }
        v = held.compressed_view(major, bound);
    }
    // The values scipy computes with: numbers (numpy would parse strings, scipy refuses
    // objects with a text of its own).
    PyArray_Descr *values = PyArray_DESCR(arr(v.data_array));
    if (!numeric_kind(values->kind)) refuse_operand_dtype(reinterpret_cast<PyObject *>(values));
}

ScipySparse CheckedSparse::matrix() {
    // No finaliser runs between the check and the matrix made (tv::CollectorPause: the
    // making allocates); a matrix already made holds the arrays checked now.
    tv::CollectorPause pause;
    check();
    if (format_ == SparseFormat::other) return ScipySparseMaker::make(matrix_.dup());
    if (!matrix_) matrix_ = held_->matrix(format_, array_, shape_).ref();
    return ScipySparseMaker::make(matrix_.dup());
}

namespace {

// toarray()'s sum of a stored value into a cell: booleans are or-ed, integers wrap
// around (in unsigned arithmetic, which defines it), floats and complex numbers add
// in their own precision, as scipy's compiled loops do.
template <class T> void add_into(T &cell, const T &value) {
    if constexpr (std::is_same_v<T, npy_bool>)
        cell = static_cast<npy_bool>(cell || value);
    else if constexpr (std::is_integral_v<T>)
        cell = static_cast<T>(static_cast<std::make_unsigned_t<T>>(cell) + static_cast<std::make_unsigned_t<T>>(value));
    else
        cell += value;
}

template <class R> struct Complex {
    R re, im;
    Complex &operator+=(const Complex &o) {
        re += o.re;
        im += o.im;
        return *this;
    }
};

// Calls `fill` with a value of the C type of numpy's `type` (one of the dtypes whose
// values scipy keeps), or returns false.
template <class Fill> bool with_type(int type, Fill fill) {
    switch (type) {
        case NPY_BOOL: fill(npy_bool()); return true;
        case NPY_BYTE: fill(npy_byte()); return true;
        case NPY_UBYTE: fill(npy_ubyte()); return true;
        case NPY_SHORT: fill(npy_short()); return true;
        case NPY_USHORT: fill(npy_ushort()); return true;
        case NPY_INT: fill(npy_int()); return true;
        case NPY_UINT: fill(npy_uint()); return true;
        case NPY_LONG: fill(npy_long()); return true;
        case NPY_ULONG: fill(npy_ulong()); return true;
        case NPY_LONGLONG: fill(npy_longlong()); return true;
        case NPY_ULONGLONG: fill(npy_ulonglong()); return true;
        case NPY_FLOAT: fill(npy_float()); return true;
        case NPY_DOUBLE: fill(npy_double()); return true;
        case NPY_LONGDOUBLE: fill(npy_longdouble()); return true;
        case NPY_CFLOAT: fill(Complex<npy_float>()); return true;
        case NPY_CDOUBLE: fill(Complex<npy_double>()); return true;
        case NPY_CLONGDOUBLE: fill(Complex<npy_longdouble>()); return true;
        default: return false;
    }
}

}  // namespace

// toarray() of the matrix as checked, filled here from the arrays taken, without a scipy
// matrix: zeros of the values' dtype and the matrix's shape (in Fortran order for CSC,
// whose toarray() scipy lays out so), every stored entry within the index pointer's
// bounds added into its cell in stored order, duplicates summed.  For the two-dimensional
// CSR, CSC, BSR (its blocks as scipy's conversion through COO reads them: from the first,
// one per index) and the COO of any dimensions, of values scipy keeps; anything else
// (other formats, one-dimensional CSR, values the constructor converts or refuses, a BSR
// whose pointer leaves blocks out) is scipy's toarray() of matrix().
tv::Ref CheckedSparse::dense() {
    const bool compressed = format_ == SparseFormat::csr || format_ == SparseFormat::csc,
               bsr = format_ == SparseFormat::bsr, coo = format_ == SparseFormat::coo;
    PyArrayObject *values = held_ ? arr(held_->data_) : nullptr;
    if (!values || !(compressed || bsr || coo) || (!coo && shape_.size() != 2) || !kept_values(values) ||
        PyArray_NDIM(values) != (bsr ? 3 : 1))
        return tv::call_method(matrix().get(), n_toarray);
    const bool by_columns = format_ == SparseFormat::csc;
    PyArray_Descr *descr = PyArray_DESCR(values);
    Py_INCREF(descr);  // stolen below
    // Made before the arrays are viewed: from the view to the last write nothing runs.
    tv::Ref out = tv::own(PyArray_Zeros(static_cast<int>(shape_.size()), const_cast<npy_intp *>(shape_.data()), descr,
                                        by_columns ? 1 : 0));
    char *cells = static_cast<char *>(PyArray_DATA(arr(out)));
    const char *stored = static_cast<const char *>(PyArray_DATA(values));
    const npy_intp step = PyArray_STRIDE(values, 0);
    bool filled = true;
    with_type(PyArray_TYPE(values), [&](auto zero) {
        using T = decltype(zero);
        auto cell = [&](npy_intp offset) -> T & { return reinterpret_cast<T *>(cells)[offset]; };
        auto value = [&](const char *p) {
            T v;
            std::memcpy(&v, p, sizeof(T));
            return v;
        };
        if (coo) {
            UserSparse::View v = held_->coordinate_view(shape_.data());
            for (npy_intp k = 0; k < v.stored; ++k) {
                npy_intp offset = 0;
                for (size_t axis = 0; axis < shape_.size(); ++axis)
                    offset = offset * shape_[axis] + static_cast<npy_intp>(v.coords[axis].at(k));
                add_into(cell(offset), value(stored + k * step));
            }
            return;
        }
        const npy_intp rows = shape_[0], cols = shape_[1];
        if (compressed) {
            // CSC's column j is row j of its transpose, which the Fortran-ordered cells
            // hold in C order.
            const npy_intp major = by_columns ? cols : rows, minor = by_columns ? rows : cols;
            UserSparse::View v = held_->compressed_view(major, minor);
            for (npy_intp i = 0; i < major; ++i)
                for (int64_t p = v.indptr.at(i); p < v.indptr.at(i + 1); ++p)
                    add_into(cell(i * minor + static_cast<npy_intp>(v.indices.at(static_cast<npy_intp>(p)))),
                             value(stored + static_cast<npy_intp>(p) * step));
            return;
        }
        const npy_intp R = PyArray_DIM(values, 1), C = PyArray_DIM(values, 2);
        UserSparse::View v = held_->compressed_view(rows / R, cols / C);
        if (v.indptr.at(0) != 0 || v.indptr.at(rows / R) != v.stored) {
            filled = false;
            return;
        }
        const npy_intp s1 = PyArray_STRIDE(values, 1), s2 = PyArray_STRIDE(values, 2);
        for (npy_intp i = 0; i < rows / R; ++i)
            for (int64_t p = v.indptr.at(i); p < v.indptr.at(i + 1); ++p) {
                const npy_intp j = static_cast<npy_intp>(v.indices.at(static_cast<npy_intp>(p)));
                for (npy_intp r = 0; r < R; ++r)
                    for (npy_intp c = 0; c < C; ++c)
                        add_into(cell((i * R + r) * cols + j * C + c),
                                 value(stored + static_cast<npy_intp>(p) * step + r * s1 + c * s2));
            }
    });
    if (!filled) return tv::call_method(matrix().get(), n_toarray);
    return out;
}

ScipySparse CheckedSparse::float64_matrix() {
    if (!held_) return matrix();
    PyArrayObject *values = arr(held_->data_);
    char kind = PyArray_DESCR(values)->kind;
    bool real = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f';
    if (!real || (PyArray_TYPE(values) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(values))) return matrix();
    tv::CollectorPause pause;
    check();
    UserSparse cast(held_->values_);
    for (const UserSparse::Held &h : held_->index_) cast.index_.push_back({tv::borrow(h.array.get()), h.what});
    // A cast of numbers: no Python code runs.
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    cast.data_ = tv::own(PyArray_FromArray(values, f64, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
    return cast.matrix(format_, array_, shape_);
}

std::optional<UserSparse> CheckedSparse::float64_compressed(bool rows) const {
    if (format_ != (rows ? SparseFormat::csr : SparseFormat::csc) || shape_.size() != 2) return std::nullopt;
    PyArrayObject *values = arr(held_->data_);
    if (PyArray_NDIM(values) != 1 || PyArray_TYPE(values) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(values) ||
        !PyArray_ISCARRAY_RO(values))
        return std::nullopt;
    UserSparse s(UserSparse::Values::float64);
    for (const UserSparse::Held &h : held_->index_) s.index_.push_back({tv::borrow(h.array.get()), h.what});
    s.data_ = tv::borrow(held_->data_.get());
    return s;
}

ScipySparse CheckedSparse::copy() {
    if (!held_) return copied(matrix());
    tv::Ref made;
    {
        // Copies of the arrays as checked, made into the matrix scipy's copy() makes:
        // scipy's constructor of the copies, as UserSparse::matrix makes it.
        tv::CollectorPause pause;
        check();
        auto copy = [](const tv::Ref &a) { return tv::own(PyArray_NewCopy(arr(a), NPY_CORDER)); };
        UserSparse copies(held_->values_);
        for (const UserSparse::Held &h : held_->index_) copies.index_.push_back({copy(h.array), h.what});
        copies.data_ = copy(held_->data_);
        made = copies.matrix(format_, array_, shape_).ref();
    }
    return ScipySparseMaker::make(std::move(made));
}

UserSparse CheckedSparse::csr_arrays() {
    if (std::optional<UserSparse> held = float64_compressed(true)) return std::move(*held);
    ScipySparse m = csr();
    return UserSparse::compressed(m.get(), UserSparse::Values::float64);
}

ScipySparse CheckedSparse::csr(bool copy) {
    if (float64_compressed(true) && !array_) return copy ? this->copy() : matrix();
    return converted(matrix(), SparseFormat::csr, true, copy);
}

bool is_sparse_array(PyObject *M) {
    return tv::check_status(PyObject_IsSubclass(reinterpret_cast<PyObject *>(Py_TYPE(M)), sp_sparray.get())) != 0;
}

tv::Ref dense_of_sparse(PyObject *sparse) { return CheckedSparse::of(sparse).dense(); }

void refuse_operand_dtype(PyObject *dtype) {
    tv::raise_format(PyExc_TypeError,
                     "unsupported operand dtype %R: expected a boolean, integer or floating-point array", dtype);
}

// ---- a scipy matrix of the arrays taken ----------------------------------------------

ScipySparse UserSparse::matrix(SparseFormat format, bool array, const std::vector<npy_intp> &shape) const {
    numpy_api();
    PyObject *cls = scipy_class(format, array);
    std::vector<tv::Ref> extents;
    for (npy_intp e : shape) extents.push_back(tv::own(PyLong_FromSsize_t(e)));
    tv::Ref shape_tuple = tv::own(PyTuple_New(static_cast<Py_ssize_t>(extents.size())));
    for (size_t k = 0; k < extents.size(); ++k)
        PyTuple_SET_ITEM(shape_tuple.get(), static_cast<Py_ssize_t>(k), extents[k].release());
    const bool coo = format == SparseFormat::coo;

    // The arrays as the constructor keeps them: int32 indices within a shape int32
    // indexes, values of a dtype it keeps, an index pointer from 0 to the last value.
    bool as_they_are = shape.size() == 2 && kept_values(arr(data_)) &&
                       std::max(shape[0], shape[1]) <= std::numeric_limits<int32_t>::max();
    for (const Held &h : index_) as_they_are = as_they_are && PyArray_TYPE(arr(h.array)) == NPY_INT32;
    if (as_they_are && !coo) {
        View v = compressed_arrays();
        as_they_are = v.indptr.at(0) == 0 && v.indptr.at(v.major) == v.stored;
    }
    if (as_they_are) {
        PyObject *first = index_[0].array.get(), *second = index_[1].array.get();
        MatrixArrays arrays = coo ? MatrixArrays{data_.get(), nullptr, nullptr, first, second}
                                  : MatrixArrays{data_.get(), first, second, nullptr, nullptr};
        tv::Ref made = made_as_constructed(format, array, arrays, shape_tuple.get());
        if (made) return ScipySparseMaker::make(std::move(made));
    }
    // Given copies: the constructor keeps views of what it is given (its pruning
    // slices the values), which a move of the user's arrays by Python code that runs
    // later would leave pointing at freed memory; the arrays themselves it reads
    // where they are whenever it reads them.
    auto copy = [](const tv::Ref &a) { return tv::own(PyArray_NewCopy(arr(a), NPY_CORDER)); };
    std::vector<tv::Ref> index;
    for (const Held &h : index_) index.push_back(copy(h.array));
    tv::Ref arrays;
    if (coo) {
        tv::Ref axes = tv::own(PyTuple_New(static_cast<Py_ssize_t>(index.size())));
        for (size_t k = 0; k < index.size(); ++k)
            PyTuple_SET_ITEM(axes.get(), static_cast<Py_ssize_t>(k), index[k].release());
        arrays = tv::tuple({copy(data_), axes});
    } else {
        arrays = tv::tuple({copy(data_), index[1], index[0]});
    }
    return ScipySparseMaker::make(tv::call_kw(cls, {arrays}, {{n_shape, shape_tuple}, {n_copy, Py_False}}));
}

ScipySparse UserSparse::fresh_csr(tv::Ref data, tv::Ref indices, tv::Ref indptr, npy_intp rows, npy_intp cols) {
    UserSparse s(Values::counted);
    s.index_.push_back({std::move(indptr), "indptr"});
    s.index_.push_back({std::move(indices), "indices"});
    s.data_ = std::move(data);
    return s.matrix(SparseFormat::csr, false, {rows, cols});
}

bool is_sparse_vector(PyObject *sparse) {
    tv::Ref shape = tv::getattr(sparse, n_shape);
    return tv::length(shape.get()) == 1;
}

namespace {

tv::Ref new_vector(int type, npy_intp count) {
    npy_intp dims[1] = {count};
    return tv::own(PyArray_SimpleNew(1, dims, type));
}

// Entries [first, last) of a checked index array, as a new array of `type` (int32 or
// int64, at least as wide as the source).
tv::Ref index_slice(const IndexArray &source, npy_intp first, npy_intp last, int type) {
    tv::Ref out = new_vector(type, last - first);
    void *to = PyArray_DATA(arr(out));
    if (type == NPY_INT64 && !source.wide) {
        int64_t *p = static_cast<int64_t *>(to);
        for (npy_intp k = first; k < last; ++k) *p++ = source.at(k);
    } else {
        size_t width = source.wide ? sizeof(int64_t) : sizeof(int32_t);
        if (last > first)
            std::memcpy(to, static_cast<const char *>(source.data) + first * width, (last - first) * width);
    }
    return out;
}

// Entries [first, last) of the values of a view (one dimension, numbers: of any
// stride), as a new array: float64 for
// real values (numpy's cast of a plain array of numbers runs no Python code), complex
// values as they are, for the reader to refuse or convert.
tv::Ref values_slice(const tv::Ref &values, npy_intp first, npy_intp last) {
    PyArrayObject *a = arr(values);
    int type = PyArray_DESCR(a)->kind == 'c' ? PyArray_TYPE(a) : NPY_FLOAT64;
    tv::Ref copy = new_vector(type, last - first);
    if (last == first) return copy;
    npy_intp width = PyArray_ITEMSIZE(a), stride = PyArray_STRIDE(a, 0);
    char *from = static_cast<char *>(PyArray_DATA(a)) + first * stride;
    if (PyArray_TYPE(a) == type && PyArray_ISNOTSWAPPED(a) && stride == width) {
        std::memcpy(PyArray_DATA(arr(copy)), from, static_cast<size_t>((last - first) * width));
        return copy;
    }
    // A view of the entries, which numpy casts into the copy.
    PyArray_Descr *d = PyArray_DESCR(a);
    Py_INCREF(d);  // stolen below
    npy_intp dims[1] = {last - first}, strides[1] = {stride};
    tv::Ref part = tv::own(PyArray_NewFromDescr(&PyArray_Type, d, 1, dims, strides, from, 0, nullptr));
    tv::check_status(PyArray_CopyInto(arr(copy), arr(part)));
    return copy;
}

}  // namespace

ScipySparse CheckedSparse::vector(bool on_left, bool real) {
    if (shape_.size() != 1 || (format_ != SparseFormat::csr && format_ != SparseFormat::coo))
        tv::raise_value_error("sparse vector must be one-dimensional");
    tv::CollectorPause pause;
    check();
    const bool csr = format_ == SparseFormat::csr;
    const npy_intp n = shape_[0];
    tv::Ref index, pointer, values;
    {
        // From the view to the last copy only arrays are made: no Python code runs.
        UserSparse::View v = csr ? held_->compressed_view(1, n) : held_->coordinate_view(&n);
        const IndexArray &indices = csr ? v.indices : v.coords[0];
        npy_intp first = csr ? static_cast<npy_intp>(v.indptr.at(0)) : 0;
        npy_intp last = csr ? static_cast<npy_intp>(v.indptr.at(1)) : v.stored;
        npy_intp count = last - first;
        int type = indices.wide || count > std::numeric_limits<int32_t>::max() ? NPY_INT64 : NPY_INT32;
        index = index_slice(indices, first, last, type);
        pointer = new_vector(type, 2);
        if (type == NPY_INT64) {
            static_cast<int64_t *>(PyArray_DATA(arr(pointer)))[0] = 0;
            static_cast<int64_t *>(PyArray_DATA(arr(pointer)))[1] = count;
        } else {
            static_cast<int32_t *>(PyArray_DATA(arr(pointer)))[0] = 0;
            static_cast<int32_t *>(PyArray_DATA(arr(pointer)))[1] = static_cast<int32_t>(count);
        }
        values = values_slice(v.data_array, first, last);
    }
    tv::Ref one = tv::integer(1), length = tv::own(PyLong_FromSsize_t(n));
    tv::Ref matrix_shape = on_left ? tv::tuple({one, length}) : tv::tuple({length, one});
    tv::Ref triple = tv::tuple({values, index, pointer});
    PyObject *cls = (on_left ? sp_csr_matrix : sp_csc_matrix).get();
    tv::Ref M = tv::call_kw(cls, {triple}, {{n_shape, matrix_shape}});
    // The linear products read a complex vector's real part, as scipy's conversion of a
    // complex matrix does.
    if (real && PyArray_TYPE(arr(values)) != NPY_FLOAT64) M = tv::call_kw(cls, {M}, {{n_dtype, np_float64.get()}});
    return ScipySparseMaker::make(std::move(M));
}

namespace {

CheckedSparse vector_operand(PyObject *vector) {
    numpy_api();
    return CheckedSparse::of(vector);
}

}  // namespace

ScipySparse sparse_vector(PyObject *vector, bool on_left) { return vector_operand(vector).vector(on_left, false); }

std::optional<CoordinateEntries> coo_entries(PyObject *matrix) {
    numpy_api();
    if (!has_format(matrix, "coo")) return std::nullopt;
    tv::Ref shape = tv::getattr(matrix, n_shape);
    if (tv::length(shape.get()) != 2) return std::nullopt;
    npy_intp extents[2];
    for (Py_ssize_t k = 0; k < 2; ++k) {
        tv::Ref extent = tv::own(PySequence_GetItem(shape.get(), k));
        extents[k] = as_dim(extent.get());
    }
    UserSparse held = UserSparse::coordinates(matrix, 2, UserSparse::Values::numbers);
    // From the view to the last copy only arrays are made: no Python code runs.
    UserSparse::View v = held.coordinate_view(extents);
    CoordinateEntries out;
    out.rows = index_slice(v.coords[0], 0, v.stored, NPY_INT64);
    out.cols = index_slice(v.coords[1], 0, v.stored, NPY_INT64);
    out.values = values_slice(v.data_array, 0, v.stored);
    return out;
}

}  // namespace ndexpr
