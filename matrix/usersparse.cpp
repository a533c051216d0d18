#include "usersparse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ndexpr {

bool is_sparse(PyObject *o) { return tv::truthy(tv::call(sp_issparse.get(), {o}).get()); }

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

namespace {

// The compressed structure: `indptr` has `major + 1` entries, starts at 0 or more, never
// decreases and ends within the `stored` entries of `indices` (and of the values);
// every stored index lies in [0, bound).
// Both loops are branch-free over one index type, so the compiler can vectorise them:
// a check that reads every index should cost a fraction of the copy it protects.
template <class T> bool never_decreases(const T *p, npy_intp n) {
    bool ok = true;
    for (npy_intp i = 1; i < n; ++i) ok &= p[i - 1] <= p[i];
    return ok;
}

template <class T> bool all_below(const T *p, npy_intp first, npy_intp last, npy_intp bound) {
    using U = std::make_unsigned_t<T>;
    // Negative indices turn into huge unsigned ones and fail the same comparison.
    const U limit = static_cast<U>(bound);
    bool ok = true;
    for (npy_intp k = first; k < last; ++k) ok &= static_cast<U>(p[k]) < limit;
    return ok;
}

void check_structure(const IndexArray &indptr, const IndexArray &indices, npy_intp stored, npy_intp major,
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

}  // namespace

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
    // Converting the indices and the values may have run Python code (an object's
    // __array__, float() of objects) that changed the index arrays taken before: their
    // extents are read again from the arrays held, which runs no Python code.
    c.indptr = index_array(c.indptr.array.get(), "indptr");
    c.indices = index_array(c.indices.array.get(), "indices");
    c.data = static_cast<const double *>(PyArray_DATA(arr(c.data_array)));
    c.major = major;
    check_structure(c.indptr, c.indices, PyArray_SIZE(arr(c.data_array)), major, bound);
    return c;
}

namespace {

npy_intp as_dim(PyObject *o) {
    Py_ssize_t v = tv::as_ssize(o);
    if (v < 0) tv::raise_value_error("sparse matrix dimensions must not be negative");
    return v;
}

// The length of the first axis of a value array (its element count when `flat`).
npy_intp stored_values(PyObject *matrix, bool flat) {
    tv::Ref data = as_array(tv::getattr(matrix, n_data).get());
    PyArrayObject *d = arr(data);
    if (flat) return PyArray_NDIM(d) == 1 ? PyArray_SIZE(d) : -1;
    return PyArray_NDIM(d) >= 1 ? PyArray_DIM(d, 0) : -1;
}

}  // namespace

void check_user_sparse(PyObject *M) {
    tv::Ref format = tv::getattr(M, n_format);
    auto is = [&](const char *name) {
        return PyUnicode_Check(format.get()) && PyUnicode_CompareWithASCIIString(format.get(), name) == 0;
    };
    bool csr = is("csr"), csc = is("csc"), bsr = is("bsr"), coo = is("coo");
    if (!csr && !csc && !bsr && !coo) return;
    tv::Ref shape = tv::getattr(M, n_shape);
    Py_ssize_t nd = tv::length(shape.get());
    if (nd != 2) {
        // Sparse arrays of one dimension (COO, CSR) or of more (COO): their conversions
        // read the index arrays just as unchecked.
        if (coo) {
            tv::Ref coords = tv::getattr(M, n_coords);
            Py_ssize_t nc = tv::length(coords.get());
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
    unpack_pair(shape.get(), rows_obj, cols_obj);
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
        unpack_pair(blocksize.get(), br, bc);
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

void check_if_sparse(PyObject *A) {
    if (is_sparse(A)) check_user_sparse(A);
}

tv::Ref dense_of_sparse(PyObject *sparse) {
    check_user_sparse(sparse);
    return tv::call_method(sparse, n_toarray);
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

}  // namespace

tv::Ref vector_matrix(PyObject *vector, bool on_left) {
    numpy_api();
    bool csr = has_format(vector, "csr");
    tv::Ref source = csr || has_format(vector, "coo") ? tv::borrow(vector) : tv::call_method(vector, n_tocoo);
    tv::Ref shape = tv::getattr(source.get(), n_shape);
    if (tv::length(shape.get()) != 1) tv::raise_value_error("sparse vector must be one-dimensional");
    tv::Ref extent = tv::own(PySequence_GetItem(shape.get(), 0));
    npy_intp n = as_dim(extent.get());
    // A plain array, so that slicing it below runs no subclass code.  Converting the
    // index arrays after it may run Python code, which cannot resize the arrays held.
    tv::Ref values = tv::own(PyArray_FromAny(tv::getattr(source.get(), n_data).get(), nullptr, 1, 1,
                                             NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSUREARRAY, nullptr));
    npy_intp stored = PyArray_SIZE(arr(values));
    IndexArray indices;
    npy_intp first = 0, last = 0;
    if (csr) {
        IndexArray indptr = index_array(tv::getattr(source.get(), n_indptr).get(), "indptr");
        indices = index_array(tv::getattr(source.get(), n_indices).get(), "indices");
        check_structure(indptr, indices, stored, 1, n);
        first = static_cast<npy_intp>(indptr.at(0));
        last = static_cast<npy_intp>(indptr.at(1));
    } else {
        tv::Ref coords = tv::getattr(source.get(), n_coords);
        if (tv::length(coords.get()) != 1) tv::raise_value_error("sparse array coordinates differ from its dimensions");
        tv::Ref axis = tv::own(PySequence_GetItem(coords.get(), 0));
        indices = index_array(axis.get(), "coords");
        if (indices.size != stored) tv::raise_value_error("sparse matrix data and indices differ in length");
        last = indices.size;
        bool ok = indices.wide ? all_below(static_cast<const int64_t *>(indices.data), 0, last, n)
                               : all_below(static_cast<const int32_t *>(indices.data), 0, last,
                                           std::min<npy_intp>(n, npy_intp(1) << 31));
        if (!ok) tv::raise_index_error("sparse matrix index out of range");
    }
    npy_intp count = last - first;
    int type = indices.wide || count > std::numeric_limits<int32_t>::max() ? NPY_INT64 : NPY_INT32;
    tv::Ref index = index_slice(indices, first, last, type);
    tv::Ref pointer = new_vector(type, 2);
    if (type == NPY_INT64) {
        static_cast<int64_t *>(PyArray_DATA(arr(pointer)))[0] = 0;
        static_cast<int64_t *>(PyArray_DATA(arr(pointer)))[1] = count;
    } else {
        static_cast<int32_t *>(PyArray_DATA(arr(pointer)))[0] = 0;
        static_cast<int32_t *>(PyArray_DATA(arr(pointer)))[1] = static_cast<int32_t>(count);
    }
    if (first != 0 || last != stored) values = tv::own(PySequence_GetSlice(values.get(), first, last));
    values = tv::own(PyArray_NewCopy(arr(values), NPY_CORDER));
    tv::Ref one = tv::integer(1), length = tv::own(PyLong_FromSsize_t(n));
    tv::Ref matrix_shape = on_left ? tv::tuple({one, length}) : tv::tuple({length, one});
    tv::Ref triple = tv::tuple({values, index, pointer});
    return tv::call_kw((on_left ? sp_csr_matrix : sp_csc_matrix).get(), {triple}, {{n_shape, matrix_shape}});
}

}  // namespace ndexpr
