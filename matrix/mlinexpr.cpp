// MLinExpr: the linear matrix expression.  This file holds the class's member table,
// the shared helpers of its source files and the two forms with their conversions
// (constructor, shape properties, all-zero expressions, merging of the compact parts,
// conversion to the full form).  Constructors from variables and products live in
// mlinexpr_build.cpp, element access in mlinexpr_access.cpp, reductions and
// evaluation in mlinexpr_reduce.cpp, copies and the text form in mlinexpr_copy.cpp,
// the full-form in-place sums in mlinexpr_iadd.cpp.
#include "mlinexpr.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

namespace ndexpr {
// =====================================================================================
// Shared helpers
// =====================================================================================

tv::Ref parts_of(PyObject *self) { return tv::instance_field(self, n__matmulparts); }
tv::Ref const_of(PyObject *self) { return tv::instance_field(self, n__const); }
tv::Ref learr_of(PyObject *self) { return tv::instance_field(self, n__learr); }

void store_full(PyObject *self, PyObject *learr) {
    tv::set_instance_field(self, n__learr, learr);
    tv::set_instance_field(self, n__matmulparts, Py_None);
    tv::set_instance_field(self, n__const, Py_None);
}

bool asserts_on() {
    static int level = -1;
    if (level < 0) {
        PyObject *flags = PySys_GetObject("flags");  // borrowed
        if (flags == nullptr) tv::raise(PyExc_RuntimeError, "lost sys.flags");
        tv::Ref opt = tv::getattr(flags, "optimize");
        long v = PyLong_AsLong(opt.get());
        if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
        level = v > 0 ? 1 : 0;
    }
    return level == 0;
}


tv::Ref as_array(PyObject *o) {
    numpy_api();
    if (PyArray_Check(o)) return tv::borrow(o);
    return tv::own(PyArray_FROM_O(o));
}

tv::Ref plain_array(tv::Ref o) {
    numpy_api();
    if (!PyArray_Check(o.get()) || PyArray_CheckExact(o.get())) return o;
    return tv::own(PyArray_View(arr(o), nullptr, &PyArray_Type));
}

void require_object_dtype(PyArrayObject *a) {
    if (PyArray_TYPE(a) == NPY_OBJECT) return;
    PyTypeObject *scalar = PyArray_DESCR(a)->typeobj;
    tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", scalar->tp_name,
                     reinterpret_cast<PyTypeObject *>(tv::core::linexpr_type.get())->tp_name);
}

tv::Ref object_descr() {
    numpy_api();
    return tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_OBJECT)));
}

tv::Ref new_object_array(PyObject *shape) {
    tv::Ref kind = tv::str("object");
    tv::Ref out = tv::call_kw(np_empty.get(), {shape}, {{n_dtype, kind}});
    numpy_api();
    // numpy.empty gives a fresh C-ordered array of None; the fill loops rely on it.
    if (!is_object_array(out.get()) ||
        !PyArray_IS_C_CONTIGUOUS(reinterpret_cast<PyArrayObject *>(out.get())))
        tv::raise(PyExc_SystemError, "numpy.empty did not return a C-ordered object array");
    return out;
}

Iter::Iter(int nop, PyArrayObject **ops, npy_uint32 flags, const npy_uint32 *op_flags, PyArray_Descr **dtypes,
           int oa_ndim, int **op_axes) {
    numpy_api();
    it_ = NpyIter_AdvancedNew(nop, ops, flags, NPY_KEEPORDER, NPY_SAFE_CASTING, const_cast<npy_uint32 *>(op_flags),
                              dtypes, oa_ndim, op_axes, nullptr, 0);
    if (it_ == nullptr) throw tv::PyErrSet{};
}

Iter::~Iter() {
    NpyIter *it = it_;
    it_ = nullptr;
    if (it == nullptr) return;
    // Keep the error that is leaving the loop; a write-back error on top is dropped.
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    NpyIter_Deallocate(it);
    if (t != nullptr) {
        PyErr_Clear();
        PyErr_Restore(t, v, tb);
    }
}

void Iter::close() {
    NpyIter *it = it_;
    it_ = nullptr;
    if (it != nullptr && NpyIter_Deallocate(it) != NPY_SUCCEED) throw tv::PyErrSet{};
}

// ---- sparse index arrays ---------------------------------------------------------

static void unpack2(PyObject *obj, tv::Ref &first, tv::Ref &second);

IndexArray index_array(PyObject *obj, const char *what) {
    tv::Ref a = as_array(obj);
    PyArrayObject *pa = arr(a);
    if (PyArray_NDIM(pa) != 1) tv::raise_format(PyExc_ValueError, "sparse matrix %s must be one-dimensional", what);
    char kind = PyArray_DESCR(pa)->kind;
    if (kind != 'i' && kind != 'u') tv::raise_format(PyExc_TypeError, "sparse matrix %s must hold integers", what);
    IndexArray out;
    int target;
    if (kind == 'i' && PyArray_ITEMSIZE(pa) == 4) {
        target = NPY_INT32;
    } else {
        // Every other integer type is read as int64: no narrowing; a uint64 beyond the
        // int64 range turns negative and is refused by the range checks.
        target = NPY_INT64;
        out.wide = true;
    }
    PyArray_Descr *descr = PyArray_DescrFromType(target);  // stolen below
    out.array = tv::own(PyArray_FromAny(a.get(), descr, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    out.size = PyArray_SIZE(arr(out.array));
    out.data = PyArray_DATA(arr(out.array));
    return out;
}

// The compressed structure: `indptr` has `major + 1` entries, starts at 0 or more, never
// decreases and ends within the `stored` entries of `indices` (and of the values);
// every stored index lies in [0, bound).
// Both loops are branch-free over one index type, so the compiler can vectorise them:
// a check that reads every index should cost a fraction of the copy it protects.
template <class T>
static bool never_decreases(const T *p, npy_intp n) {
    bool ok = true;
    for (npy_intp i = 1; i < n; ++i) ok &= p[i - 1] <= p[i];
    return ok;
}

template <class T>
static bool all_below(const T *p, npy_intp first, npy_intp last, npy_intp bound) {
    using U = std::make_unsigned_t<T>;
    // Negative indices turn into huge unsigned ones and fail the same comparison.
    const U limit = static_cast<U>(bound);
    bool ok = true;
    for (npy_intp k = first; k < last; ++k) ok &= static_cast<U>(p[k]) < limit;
    return ok;
}

static void check_structure(const IndexArray &indptr, const IndexArray &indices, npy_intp stored, npy_intp major,
                            npy_intp bound) {
    if (stored != indices.size) tv::raise_value_error("sparse matrix data and indices differ in length");
    if (major < 0 || indptr.size != major + 1)
        tv::raise_value_error("sparse matrix index pointer has the wrong length");
    const int64_t first = indptr.at(0), last = indptr.at(major);
    if (first < 0) tv::raise_value_error("sparse matrix index pointer is negative");
    bool monotone = indptr.wide ? never_decreases(static_cast<const int64_t *>(indptr.data), indptr.size)
                                : never_decreases(static_cast<const int32_t *>(indptr.data), indptr.size);
    if (!monotone) tv::raise_value_error("sparse matrix index pointer decreases");
    if (last > indices.size) tv::raise_value_error("sparse matrix index pointer exceeds the stored entries");
    const npy_intp from = static_cast<npy_intp>(first), to = static_cast<npy_intp>(last);
    // A bound beyond the int32 range is met by every non-negative int32 index; capping
    // it at 2**31 keeps the negative ones (2**31 and up as unsigned) out.
    bool ok = indices.wide ? all_below(static_cast<const int64_t *>(indices.data), from, to, bound)
                           : all_below(static_cast<const int32_t *>(indices.data), from, to,
                                       std::min<npy_intp>(bound, npy_intp(1) << 31));
    if (!ok) tv::raise_index_error("sparse matrix index out of range");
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

Compressed compressed(PyObject *matrix, npy_intp major, npy_intp bound) {
    Compressed c;
    tv::Ref indptr = tv::getattr(matrix, n_indptr);
    tv::Ref indices = tv::getattr(matrix, n_indices);
    tv::Ref data = tv::getattr(matrix, n_data);
    c.indptr = index_array(indptr.get(), "indptr");
    c.indices = index_array(indices.get(), "indices");
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    c.data_array = tv::own(PyArray_FromAny(data.get(), f64, 1, 1, NPY_ARRAY_CARRAY_RO, nullptr));
    c.data = static_cast<const double *>(PyArray_DATA(arr(c.data_array)));
    c.major = major;
    check_structure(c.indptr, c.indices, PyArray_SIZE(arr(c.data_array)), major, bound);
    return c;
}

static npy_intp as_dim(PyObject *o) {
    Py_ssize_t v = PyNumber_AsSsize_t(o, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (v < 0) tv::raise_value_error("sparse matrix dimensions must not be negative");
    return v;
}

// The length of the first axis of a value array (its element count when `flat`).
static npy_intp stored_values(PyObject *matrix, bool flat) {
    tv::Ref data = as_array(tv::getattr(matrix, n_data).get());
    PyArrayObject *d = arr(data);
    if (flat) return PyArray_NDIM(d) == 1 ? PyArray_SIZE(d) : -1;
    return PyArray_NDIM(d) >= 1 ? PyArray_DIM(d, 0) : -1;
}

void check_user_sparse(PyObject *M) {
    tv::Ref format = tv::getattr(M, n_format);
    auto is = [&](const char *name) {
        return PyUnicode_Check(format.get()) && PyUnicode_CompareWithASCIIString(format.get(), name) == 0;
    };
    bool csr = is("csr"), csc = is("csc"), bsr = is("bsr"), coo = is("coo");
    if (!csr && !csc && !bsr && !coo) return;
    tv::Ref shape = tv::getattr(M, n_shape);
    Py_ssize_t nd = PyObject_Length(shape.get());
    if (nd < 0) throw tv::PyErrSet{};
    if (nd != 2) {
        // Sparse arrays of one dimension (COO, CSR) or of more (COO): their conversions
        // read the index arrays just as unchecked.
        if (coo) {
            tv::Ref coords = tv::getattr(M, n_coords);
            Py_ssize_t nc = PyObject_Length(coords.get());
            if (nc < 0) throw tv::PyErrSet{};
            if (nc != nd) tv::raise_value_error("sparse array coordinates differ from its dimensions");
            npy_intp stored = stored_values(M, true);
            for (Py_ssize_t k = 0; k < nd; ++k) {
                tv::Ref axis = tv::own(PySequence_GetItem(coords.get(), k));
                tv::Ref extent = tv::own(PySequence_GetItem(shape.get(), k));
                npy_intp bound = as_dim(extent.get());
                IndexArray c = index_array(axis.get(), "coords");
                if (c.size != stored) tv::raise_value_error("sparse matrix data and indices differ in length");
                for (npy_intp i = 0; i < c.size; ++i) {
                    int64_t j = c.at(i);
                    if (j < 0 || j >= bound) tv::raise_index_error("sparse matrix index out of range");
                }
            }
        } else if (csr && nd == 1) {
            tv::Ref extent = tv::own(PySequence_GetItem(shape.get(), 0));
            npy_intp bound = as_dim(extent.get());
            IndexArray indptr = index_array(tv::getattr(M, n_indptr).get(), "indptr");
            IndexArray indices = index_array(tv::getattr(M, n_indices).get(), "indices");
            check_structure(indptr, indices, stored_values(M, true), 1, bound);
        }
        return;
    }
    tv::Ref rows_obj, cols_obj;
    unpack2(shape.get(), rows_obj, cols_obj);
    npy_intp rows = as_dim(rows_obj.get()), cols = as_dim(cols_obj.get());
    if (coo) {
        IndexArray r = index_array(tv::getattr(M, n_row).get(), "row");
        IndexArray c = index_array(tv::getattr(M, n_col).get(), "col");
        if (r.size != c.size || stored_values(M, true) != r.size)
            tv::raise_value_error("sparse matrix data and indices differ in length");
        for (npy_intp k = 0; k < r.size; ++k) {
            int64_t i = r.at(k), j = c.at(k);
            if (i < 0 || i >= rows || j < 0 || j >= cols) tv::raise_index_error("sparse matrix index out of range");
        }
        return;
    }
    npy_intp major = csc ? cols : rows, bound = csc ? rows : cols;
    if (bsr) {
        // Block rows and block columns; the value array holds one block per index.
        tv::Ref blocksize = tv::getattr(M, n_blocksize);
        tv::Ref br, bc;
        unpack2(blocksize.get(), br, bc);
        npy_intp R = as_dim(br.get()), C = as_dim(bc.get());
        if (R == 0 || C == 0 || rows % R != 0 || cols % C != 0)
            tv::raise_value_error("sparse matrix block size does not divide its shape");
        major = rows / R;
        bound = cols / C;
    }
    IndexArray indptr = index_array(tv::getattr(M, n_indptr).get(), "indptr");
    IndexArray indices = index_array(tv::getattr(M, n_indices).get(), "indices");
    check_structure(indptr, indices, stored_values(M, !bsr), major, bound);
}

// Python's two-target unpacking (`a, b = obj`), with its error texts.
static void unpack2(PyObject *obj, tv::Ref &first, tv::Ref &second) {
    PyObject *it = PyObject_GetIter(obj);
    if (it == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !PySequence_Check(obj)) {
            PyErr_Clear();
            tv::raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        throw tv::PyErrSet{};
    }
    tv::Ref iter = tv::Ref::steal(it);
    tv::Ref got[2];
    for (int i = 0; i < 2; ++i) {
        PyObject *item = PyIter_Next(iter.get());
        if (item == nullptr) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            tv::raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
        got[i] = tv::Ref::steal(item);
    }
    PyObject *extra = PyIter_Next(iter.get());
    if (extra != nullptr) {
        Py_DECREF(extra);
        tv::raise_value_error("too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    first = std::move(got[0]);
    second = std::move(got[1]);
}

void unpack_pair(PyObject *obj, tv::Ref &first, tv::Ref &second) { unpack2(obj, first, second); }

static bool equals_one(PyObject *v) {
    tv::Ref one = tv::integer(1);
    return tv::check_status(PyObject_RichCompareBool(v, one.get(), Py_EQ)) != 0;
}

bool keep_compact_of(PyObject *obj) {
    tv::Ref v = tv::getattr(obj, n__keep_compact);
    return equals_one(v.get());
}

// =====================================================================================
// Forms
// =====================================================================================

tv::Ref init(PyObject *self, tv::Args &a) {
    PyObject *wraponly = a[0], *matmulparts = a[1], *b = a[2];
    if (wraponly != Py_None) {
        if (asserts_on()) {
            tv::bare_assert(matmulparts == Py_None);
            tv::bare_assert(b == Py_None);
            numpy_api();
            tv::bare_assert(PyArray_Check(wraponly));
        }
        store_full(self, wraponly);
        return tv::none();
    }
    if (asserts_on()) {
        tv::bare_assert(matmulparts != Py_None);
        tv::bare_assert(b != Py_None);
        numpy_api();
        tv::bare_assert(PyArray_Check(b));
        bool has_elements = PyArray_SIZE(reinterpret_cast<PyArrayObject *>(b)) > 0;
        tv::bare_assert(has_elements || tv::check_status(PyObject_Not(matmulparts)) != 0);
    }
    tv::Ref iter = tv::own(PyObject_GetIter(matmulparts));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref part = tv::Ref::steal(raw);
        tv::Ref A, x;
        unpack2(part.get(), A, x);
        if (asserts_on()) {
            tv::bare_assert(tv::isinstance(A.get(), sp_csr_matrix.get()));
            tv::Ref data = tv::getattr(A.get(), n_data);
            tv::Ref dtype = tv::getattr(data.get(), n_dtype);
            tv::Ref f64 = tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_FLOAT64)));
            tv::bare_assert(tv::check_status(PyObject_RichCompareBool(dtype.get(), f64.get(), Py_EQ)) != 0);
            for (const tv::Name *field : {&n_indptr, &n_indices}) {
                tv::Ref ix = tv::getattr(A.get(), *field);
                tv::Ref ixtype = tv::getattr(ix.get(), n_dtype);
                tv::bare_assert(tv::truthy(tv::call(np_issubdtype.get(), {ixtype, np_integer.get()}).get()));
            }
        }
        tv::Ref shape = tv::getattr(A.get(), n_shape);
        tv::Ref rows, columns;
        unpack2(shape.get(), rows, columns);
        if (asserts_on()) {
            tv::bare_assert(tv::isinstance(x.get(), mvar_class()));
            tv::Ref xshape = tv::getattr(x.get(), n_shape);
            tv::Ref expected = tv::tuple({columns});
            tv::bare_assert(tv::check_status(PyObject_RichCompareBool(xshape.get(), expected.get(), Py_EQ)) != 0);
        }
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    tv::set_instance_field(self, n__learr, Py_None);
    tv::set_instance_field(self, n__matmulparts, matmulparts);
    tv::set_instance_field(self, n__const, b);
    return tv::none();
}

bool is_compact(PyObject *self) {
    tv::Ref parts = parts_of(self);
    bool compact = parts.get() != Py_None;
    if (asserts_on()) {
        if (compact) {
            tv::bare_assert(const_of(self).get() != Py_None);
            tv::bare_assert(learr_of(self).get() == Py_None);
        } else {
            tv::bare_assert(const_of(self).get() == Py_None);
            tv::bare_assert(learr_of(self).get() != Py_None);
        }
    }
    return compact;
}

tv::Ref get_is_compact(PyObject *self) { return tv::boolean(is_compact(self)); }

tv::Ref allows_compact(PyObject *, tv::Args &a) {
    PyObject *shape = a[0];
    Py_ssize_t n = PyObject_Length(shape);
    if (n < 0) throw tv::PyErrSet{};
    bool ndim_ok = n <= 2;
    tv::Ref one = tv::integer(1);
    Py_ssize_t longer = 0;
    tv::Ref iter = tv::own(PyObject_GetIter(shape));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref d = tv::Ref::steal(raw);
        if (tv::check_status(PyObject_RichCompareBool(d.get(), one.get(), Py_GT))) ++longer;
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return tv::boolean(ndim_ok && longer < 2);
}

tv::Ref zeros(PyObject *cls, tv::Args &a) {
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {a[0]});
    if (keep_compact_of(cls) && tv::truthy(tv::call_method(cls, n__allows_compact, {shape}).get())) {
        tv::Ref parts = tv::own(PyList_New(0));
        tv::Ref b = tv::call(np_zeros.get(), {shape});
        return tv::call_kw(cls, {}, {{n_matmulparts, parts}, {n_b, b}});
    }
    return tv::call_method(cls, n__zeros_full, {shape});
}

tv::Ref zeros_full(PyObject *cls, PyObject *shape_arg) {
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {shape_arg});
    tv::Ref out = new_object_array(shape.get());
    PyArrayObject *pa = arr(out);
    PyObject *type = tv::core::linexpr_type.get();
    char *p = static_cast<char *>(PyArray_DATA(pa));
    npy_intp n = PyArray_SIZE(pa);
    for (npy_intp k = 0; k < n; ++k, p += sizeof(PyObject *)) slot_put(p, tv::own(PyObject_CallNoArgs(type)).release());
    return tv::call(cls, {out});
}

tv::Ref zeros_full_member(PyObject *cls, tv::Args &a) { return zeros_full(cls, a[0]); }

void concat_parts(PyObject *self) {
    tv::Ref parts = parts_of(self);
    Py_ssize_t n = PyObject_Length(parts.get());
    if (n < 0) throw tv::PyErrSet{};
    if (n < 2) return;
    tv::Ref a_parts = tv::own(PyList_New(0));
    tv::Ref x_parts = tv::own(PyList_New(0));
    tv::Ref iter = tv::own(PyObject_GetIter(parts.get()));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref part = tv::Ref::steal(raw);
        tv::Ref A, x;
        unpack2(part.get(), A, x);
        // scipy's stacking reads the index arrays unchecked.
        if (tv::truthy(tv::call(sp_issparse.get(), {A}).get())) check_user_sparse(A.get());
        tv::check_status(PyList_Append(a_parts.get(), A.get()));
        tv::Ref vars = tv::getattr(x.get(), n__vararr);
        tv::check_status(PyList_Append(x_parts.get(), vars.get()));
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    tv::Ref csr = tv::str("csr");
    tv::Ref a_all = tv::call_kw(sp_hstack.get(), {a_parts}, {{n_format, csr}});
    tv::Ref joined = tv::call(np_concatenate.get(), {x_parts});
    tv::Ref x_all = tv::call(mvar_class(), {joined});
    tv::Ref pair = tv::tuple({a_all, x_all});
    tv::Ref merged = tv::list({pair});
    tv::set_instance_field(self, n__matmulparts, merged.get());
}

tv::Ref concat_matmulparts(PyObject *self, tv::Args &) {
    concat_parts(self);
    return tv::none();
}

// The single part of a merged, non-empty compact expression.
static void first_part(PyObject *self, tv::Ref &A, tv::Ref &x) {
    tv::Ref parts = parts_of(self);
    tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
    unpack2(part.get(), A, x);
}

static Py_ssize_t part_count(PyObject *self) {
    tv::Ref parts = parts_of(self);
    Py_ssize_t n = PyObject_Length(parts.get());
    if (n < 0) throw tv::PyErrSet{};
    return n;
}

tv::Ref extract_Axb(PyObject *self, tv::Args &) {
    if (asserts_on()) tv::bare_assert(is_compact(self));
    tv::Ref A = tv::none(), x = tv::none();
    if (part_count(self) > 0) {
        concat_parts(self);
        first_part(self, A, x);
    }
    tv::Ref b = const_of(self);
    return tv::tuple({A, x, b});
}

static bool fresh_list(PyObject *list) noexcept {
    return PyList_CheckExact(list) && PyList_GET_SIZE(list) == 0 && Py_REFCNT(list) == 1;
}

tv::Ref to_full(PyObject *self) {
    tv::Ref shape = get_shape(self);
    tv::Ref ret = tv::call_method(mlinexpr_class(), n__zeros_full, {shape});
    tv::Ref constant = const_of(self);
    tv::Ref added = iadd_full(ret.get(), constant.get());
    if (added.get() == Py_NotImplemented)
        tv::raise_format(PyExc_TypeError, "unsupported operand type(s) for +=: '%.200s' and '%.200s'",
                         Py_TYPE(ret.get())->tp_name, Py_TYPE(constant.get())->tp_name);
    if (part_count(self) == 0) return ret;
    concat_parts(self);
    tv::Ref A, x;
    first_part(self, A, x);

    // Everything the loop dereferences is checked first.
    tv::Ref vararr_ref = as_array(tv::getattr(x.get(), n__vararr).get());
    PyArrayObject *vararr = arr(vararr_ref);
    if (PyArray_NDIM(vararr) != 1) tv::raise_value_error("the variable vector of a matmul part must be one-dimensional");
    require_object_dtype(vararr);
    tv::Ref learr_ref = as_array(learr_of(ret.get()).get());
    PyArrayObject *learr = arr(learr_ref);
    require_object_dtype(learr);
    tv::Ref ashape = tv::getattr(A.get(), n_shape);
    tv::Ref rows_obj, cols_obj;
    unpack2(ashape.get(), rows_obj, cols_obj);
    Py_ssize_t rows = PyNumber_AsSsize_t(rows_obj.get(), PyExc_OverflowError);
    if (rows == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (rows != PyArray_SIZE(learr)) tv::raise_value_error("the matmul part's row count differs from the expression's size");
    // The merged part is a CSR matrix; a part of another kind (set by hand) is read
    // through its CSR form, its index arrays checked first.
    if (!has_format(A.get(), "csr")) {
        if (has_format(A.get(), nullptr)) check_user_sparse(A.get());
        A = tv::call(sp_csr_matrix.get(), {A});
    }
    Compressed c = compressed(A.get(), rows, PyArray_DIM(vararr, 0));
    const char *vdata = static_cast<const char *>(PyArray_DATA(vararr));
    npy_intp vstride = PyArray_STRIDE(vararr, 0);

    npy_intp k = 0;
    for_each_c_order(learr, [&](PyObject *elem) {
        TVLinExprObject *le = tv::core::as_linexpr(elem);
        npy_intp p0 = static_cast<npy_intp>(c.indptr.at(k)), p1 = static_cast<npy_intp>(c.indptr.at(k + 1));
        // A fresh element's lists are empty and referenced by it alone: filling them is
        // the same as storing new lists, and spares two allocations per element.
        if (fresh_list(le->coef_list) && fresh_list(le->var_list)) {
            for (npy_intp p = p0; p < p1; ++p) {
                tv::Ref coef = tv::own(PyFloat_FromDouble(c.data[p]));
                tv::check_status(PyList_Append(le->coef_list, coef.get()));
                PyObject *v = slot_get(vdata + static_cast<npy_intp>(c.indices.at(p)) * vstride);
                tv::check_status(PyList_Append(le->var_list, v));
            }
        } else {
            tv::Ref coefs = tv::own(PyList_New(p1 - p0));
            tv::Ref vars = tv::own(PyList_New(p1 - p0));
            for (npy_intp p = p0; p < p1; ++p) {
                PyList_SET_ITEM(coefs.get(), p - p0, tv::own(PyFloat_FromDouble(c.data[p])).release());
                PyObject *v = slot_get(vdata + static_cast<npy_intp>(c.indices.at(p)) * vstride);
                Py_INCREF(v);
                PyList_SET_ITEM(vars.get(), p - p0, v);
            }
            set_field(&le->coef_list, coefs.release());
            set_field(&le->var_list, vars.release());
        }
        ++k;
    });
    return ret;
}

tv::Ref to_full_member(PyObject *self, tv::Args &) { return to_full(self); }

void convert_to_full(PyObject *self) {
    if (!is_compact(self)) return;
    tv::Ref full = to_full(self);
    tv::Ref learr = tv::getattr(full.get(), n__learr);
    store_full(self, learr.get());
}

tv::Ref convert_to_full_member(PyObject *self, tv::Args &) {
    convert_to_full(self);
    return tv::none();
}

tv::Ref get_shape(PyObject *self) {
    if (is_compact(self)) {
        tv::Ref c = const_of(self);
        if (asserts_on()) tv::bare_assert(!tv::isinstance(c.get(), np_matrix.get()));
        return tv::getattr(c.get(), n_shape);
    }
    return tv::getattr(learr_of(self).get(), n_shape);
}

tv::Ref get_size(PyObject *self) {
    tv::Ref holder = is_compact(self) ? const_of(self) : learr_of(self);
    return tv::getattr(holder.get(), n_size);
}

tv::Ref get_ndim(PyObject *self) {
    tv::Ref holder = is_compact(self) ? const_of(self) : learr_of(self);
    return tv::getattr(holder.get(), n_ndim);
}

tv::Ref get_leading_adim(PyObject *self) { return tv::getattr(const_of(self).get(), n_size); }

static tv::Ref item_of_full(PyObject *full) {
    tv::Ref learr = tv::getattr(full, n__learr);
    tv::Ref elem = tv::call_method(learr.get(), n_item);
    return tv::call_method(elem.get(), n_copy);
}

tv::Ref item(PyObject *self, tv::Args &) {
    if (is_compact(self)) {
        tv::Ref full = to_full(self);
        return tv::call_method(full.get(), n_item);
    }
    return item_of_full(self);
}

}  // namespace ndexpr

// =====================================================================================
// Member table
// =====================================================================================

namespace ndexpr {

namespace {

const char doc_class[] =
    "Tevano matrix linear expression object.  An MLinExpr is an array of any number\n"
    "of dimensions whose every element is a linear expression (a LinExpr) in the\n"
    "model's variables.  It acts like a numpy ndarray of linear expressions: it has a\n"
    "shape, can be indexed and sliced, and takes part in arithmetic with numpy's\n"
    "broadcasting rules.  You usually get one as the result of arithmetic on matrix\n"
    "variables (MVar objects), for example A @ x + b with a numeric matrix A and a\n"
    "vector b, or from MLinExpr.zeros().";

const char doc_zeros[] =
    "ROUTINE:\n"
    "  zeros(shape)\n"
    "\n"
    "PURPOSE:\n"
    "  Construct an all-zero MLinExpr object of given shape.\n"
    "\n"
    "ARGUMENTS:\n"
    "  shape: An int, or tuple of int, giving the shape of the expression.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MLinExpr object, filled with zeros.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = MLinExpr.zeros(3)\n"
    "  expr += x  # x an MVar of shape (3,) made by model.addMVar(3)\n";

const char doc_item[] =
    "ROUTINE:\n"
    "  item()\n"
    "\n"
    "PURPOSE:\n"
    "  Return a copy of the sole element of this matrix linear expression as a\n"
    "  LinExpr object.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar(3)\n"
    "  le = (2.0 * x)[0].item()\n"
    "\n"
    "NOTES:\n"
    "  The expression must have exactly one element (size 1); for any other size\n"
    "  a ValueError is raised.\n";

const char doc_ndim[] = "The number of dimensions of this expression";
const char doc_shape[] = "The shape of the expression, as a tuple of ints";
const char doc_size[] = "The number of elements in this expression";

const char doc_clear[] =
    "ROUTINE:\n"
    "  clear()\n"
    "\n"
    "PURPOSE:\n"
    "  Reset this expression to all-zero.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  expr.clear()\n";

const char doc_get_constant[] =
    "ROUTINE:\n"
    "  getConstant()\n"
    "\n"
    "PURPOSE:\n"
    "  Return the constant term from this matrix linear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A numpy ndarray of float64 values with the shape of the expression.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr = A @ x + b\n"
    "  constants = expr.getConstant()  # equal to b\n";

const char doc_copy[] =
    "ROUTINE:\n"
    "  copy()\n"
    "\n"
    "PURPOSE:\n"
    "  Return a copy of this matrix linear expression.  Later changes to either\n"
    "  expression leave the other one unchanged.\n"
    "\n"
    "EXAMPLE:\n"
    "  expr2 = expr.copy()\n";

const char doc_sum[] =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this matrix linear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (optional): The axis to sum over, an int; None (the default) sums over\n"
    "  all axes.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MLinExpr object holding the sums.  sum() without an axis gives a 0-d\n"
    "  result.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  (2.0 * x).sum(axis=0)  # shape (2,)\n"
    "  (2.0 * x).sum()        # shape ()\n";

const char doc_get_value[] =
    "ROUTINE:\n"
    "  getValue()\n"
    "\n"
    "PURPOSE:\n"
    "  Compute the value of this expression, using the current solution.\n"
    "\n"
    "ARGUMENTS:\n"
    "  None.\n"
    "\n"
    "RETURN VALUE:\n"
    "  A numpy ndarray of float64 values with the shape of the expression.\n"
    "\n"
    "EXAMPLE:\n"
    "  model.optimize()\n"
    "  values = (A @ x + b).getValue()\n";

const tv::Member members[] = {
    tv::method<init>("__init__($self, wraponly=None, matmulparts=None, b=None)"),
    tv::property<get_is_compact>("_is_compact"),
    tv::staticmethod<allows_compact>("_allows_compact(shape)"),
    tv::classmethod<zeros>("zeros($cls, shape)", doc_zeros),
    tv::classmethod<zeros_full_member>("_zeros_full($cls, shape)"),
    tv::method<concat_matmulparts>("_concat_matmulparts($self)"),
    tv::method<extract_Axb>("_extract_Axb($self)"),
    tv::method<convert_to_full_member>("_convert_to_full($self)"),
    tv::method<to_full_member>("_to_full($self)"),
    tv::classmethod<from_compact_affine_expr>("_from_compact_affine_expr($cls, x_left=None, A=None, x_right=None, b=None)"),
    tv::classmethod<from_matmul_right>("_from_matmul_right($cls, A, x)"),
    tv::classmethod<from_matmul_left>("_from_matmul_left($cls, x, A)"),
    tv::classmethod<from_matmul_right_ndarray>("_from_matmul_right_ndarray($cls, A, x)"),
    tv::classmethod<from_matmul_right_spmatrix>("_from_matmul_right_spmatrix($cls, A, x)"),
    tv::classmethod<from_matmul_left_ndarray>("_from_matmul_left_ndarray($cls, x, A)"),
    tv::classmethod<from_matmul_left_spmatrix>("_from_matmul_left_spmatrix($cls, x, A)"),
    tv::classmethod<from_mvar>("_from_mvar($cls, fromobj, force_full=False)"),
    tv::classmethod<from_mvar_compact>("_from_mvar_compact($cls, x)"),
    tv::classmethod<from_mvar_full>("_from_mvar_full($cls, fromobj)"),
    tv::classmethod<from_var>("_from_var($cls, fromobj)"),
    tv::classmethod<from_linexpr>("_from_linexpr($cls, fromobj)"),
    tv::classmethod<from_linexprs>("_from_linexprs($cls, les)"),
    tv::method<repr>("__repr__($self)"),
    tv::property<get_ndim>("ndim", doc_ndim),
    tv::property<get_shape>("shape", doc_shape),
    tv::property<get_size>("size", doc_size),
    tv::property<get_leading_adim>("_leading_adim"),
    tv::method<item>("item($self)", doc_item),
    tv::method<getitem>("__getitem__($self, obj)"),
    tv::method<setitem>("__setitem__($self, obj, value)"),
    tv::method<setitem_linexpr>("_setitem_linexpr($self, obj, value)"),
    tv::method<setitem_mlinexpr>("_setitem_mlinexpr($self, obj, value)"),
    tv::method<setitem_iaddable>("_setitem_iaddable($self, obj, value)"),
    tv::method<clear_member>("clear($self)", doc_clear),
    tv::method<clear_compact>("_clear_compact($self)"),
    tv::method<clear_full>("_clear_full($self)"),
    tv::method<get_constant>("getConstant($self)", doc_get_constant),
    tv::method<copy_member>("copy($self)", doc_copy),
    tv::method<copy_compact>("_copy_compact($self)"),
    tv::method<copy_full_member>("_copy_full($self)"),
    tv::method<flatten_member>("_flatten($self)"),
    tv::method<normalize>("_normalize($self)"),
    tv::method<sum>("sum($self, axis=None)", doc_sum),
    tv::method<get_value>("getValue($self)", doc_get_value),
};

}  // namespace

const ClassTable mlinexpr_table = {doc_class, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
