// MLinExpr: scaling, elementwise products, division and powers.
//
// Scaling keeps an expression linear and works on the form it finds:
//   compact  the constant array is multiplied in place (one numpy operation) and the
//            stored values of the one merged matrix are multiplied in place, either
//            all by one factor or row by row; no object per element or per term;
//   full     every LinExpr of `_learr` is scaled (in place) or copied and scaled (for
//            a new product) by a C++ loop over numpy's iterator that reads and writes
//            the expression fields directly (the loop only allocates: it reads the
//            array in place, ndwalks.h).
// Products with variables or linear expressions become quadratic, and with quadratic
// or nonlinear scalar expressions nonlinear: those results belong to MQuadExpr and
// MNLExpr, reached through their names in the module namespace.
//
// Operands are handed on as complete operations of the interpreter (PyNumber_Multiply
// and friends), so that the other operand's reflected method gets its turn and an
// in-place scaling that declines makes the interpreter fall back to the plain product.
//
// Only the compact scaling by an array checks that its multipliers are finite.  It
// makes every check first and writes afterwards: an expression is never left with a
// scaled constant beside an unscaled matrix.
#include "mlinexpr.h"

namespace ndexpr {
// =====================================================================================
// Full form: the LinExpr fields
// =====================================================================================

namespace {

// The coefficients of `list` times f, as a new list of floats.  The core's coefficients
// are floats; any other number is converted as the core converts it.  `floats` tells
// whether every coefficient was a float (the list then holds nothing but floats).
tv::Ref scaled_coefficients(PyObject *list_field, double f, bool &floats) {
    tv::Ref list = tv::borrow(list_of(list_field));
    Py_ssize_t n = PyList_GET_SIZE(list.get());
    tv::Ref out = tv::own(PyList_New(n));
    floats = true;
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list.get()); ++i) {
        PyObject *c = PyList_GET_ITEM(list.get(), i);
        double v;
        if (PyFloat_CheckExact(c)) {
            v = PyFloat_AS_DOUBLE(c);
        } else {
            floats = false;
            tv::Ref hold = tv::borrow(c);
            v = tv::as_double(hold.get());
        }
        PyList_SET_ITEM(out.get(), i, tv::own(PyFloat_FromDouble(v * f)).release());
    }
    if (PyList_GET_SIZE(list.get()) != n) tv::raise(PyExc_RuntimeError, "LinExpr coefficient list changed size");
    return out;
}

// A LinExpr whose fields do not hold the whole value (a fourth reference other than
// None) scales itself through the core.
void scale_through_core(PyObject *cell, double f) {
    tv::Ref factor = tv::real(f);
    tv::call_method(cell, n__mul, {factor});
}

// Scales one element of an array that the walk reads in place: the constant and every
// coefficient times f.  The list replaced is released at once when it holds nothing but
// floats (nothing else can then run), otherwise once the walk is over.
void scale_cell(InPlace &walk, PyObject *cell, double f) {
    TVLinExprObject *le = tv::core::as_linexpr(cell);
    if (le->cont_ref != Py_None) return scale_through_core(cell, f);
    bool floats;
    tv::Ref coefs = scaled_coefficients(le->coef_list, f, floats);
    if (le->cont_ref != Py_None) return scale_through_core(cell, f);
    le->constant *= f;
    PyObject *old = le->coef_list;
    le->coef_list = coefs.release();
    if (floats && PyList_CheckExact(old))
        Py_DECREF(old);
    else
        walk.release_later(tv::Ref::steal(old));
}

// A new LinExpr equal to the element times f (the element is not changed).
tv::Ref scaled_copy(PyObject *cell, double f) {
    TVLinExprObject *le = tv::core::as_linexpr(cell);
    if (le->cont_ref == Py_None) {
        bool floats;
        tv::Ref coefs = scaled_coefficients(le->coef_list, f, floats);
        if (le->cont_ref == Py_None) {
            tv::Ref vars = list_copy(list_of(le->var_list));
            tv::Ref out = tv::core::new_linexpr();
            TVLinExprObject *o = tv::core::as_linexpr(out.get());
            o->constant = le->constant * f;
            set_field(&o->coef_list, coefs.release());
            set_field(&o->var_list, vars.release());
            TVLinExpr_Settle(out.get());
            return out;
        }
    }
    tv::Ref out = tv::call(tv::core::linexpr_type.get(), {cell});
    scale_through_core(out.get(), f);
    return out;
}

// The expression's element array, checked to hold object pointers.
tv::Ref checked_learr(PyObject *self) {
    tv::Ref learr = as_array(learr_of(self).get());
    require_object_dtype(arr(learr));
    return learr;
}

}  // namespace

// =====================================================================================
// Full-form scalings and product
// =====================================================================================

tv::Ref mlinexpr_imul_scalar(PyObject *self, tv::Args &a) {
    double f = tv::as_double(a[0]);
    if (f == 1.0) return tv::borrow(self);
    tv::Ref learr = as_array(learr_of(self).get());
    // The scaling only allocates: the elements are read where they are.
    InPlace walk;
    PyArrayObject *ops[1] = {arr(learr)};
    npy_uint32 op_flags[1] = {NPY_ITER_READWRITE};
    Iter it(1, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, op_flags, nullptr);
    if (NpyIter_GetIterSize(it.get()) != 0) require_object_dtype(it.operand(0));
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *p = data[0];
        for (npy_intp i = 0; i < count; ++i, p += strides[0]) scale_cell(walk, walk.item(p), f);
    });
    return tv::borrow(self);
}

// The iterators below are unbuffered: the multiplier is cast to float64 by one
// temporary copy ("copy", safe casting: complex, object and string arrays are
// refused), and the element slots are read and written where they are (the scalings
// only allocate).  Without "zerosize_ok" numpy refuses an empty iteration with its
// ValueError.
tv::Ref mlinexpr_imul_ndarray(PyObject *self, tv::Args &a) {
    check_numeric_operand(a[0]);
    tv::Ref learr = checked_learr(self);
    tv::Ref other = as_array(a[0]);
    tv::Ref obj = object_descr(), f64 = float64_descr();
    InPlace walk;
    PyArrayObject *ops[2] = {arr(learr), arr(other)};
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_ITER_READONLY | NPY_ITER_COPY};
    PyArray_Descr *dtypes[2] = {descr(obj), descr(f64)};
    Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, op_flags, dtypes);
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *pl = data[0], *pm = data[1];
        for (npy_intp i = 0; i < count; ++i, pl += strides[0], pm += strides[1]) {
            double f;
            std::memcpy(&f, pm, sizeof(f));
            scale_cell(walk, walk.item(pl), f);
        }
    });
    return tv::borrow(self);
}

tv::Ref mlinexpr_imul_full_spmatrix(PyObject *self, tv::Args &a) {
    check_numeric_operand(a[0]);
    tv::Ref d = dense_of_sparse(a[0]);
    return tv::call_method(self, n__imul_ndarray, {d});
}

tv::Ref mlinexpr_mul_ndarray_numpy(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_operand(other);
    tv::Ref self_shape = shape(mlinexpr_forms, self);
    tv::Ref other_shape = tv::getattr(other, n_shape);
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {self_shape, other_shape});
    tv::Ref out = new_object_array(shape.get());
    tv::Ref learr = checked_learr(self);
    tv::Ref multiplier = as_array(other);
    tv::Ref obj = object_descr(), f64 = float64_descr(), obj_out = object_descr();
    {
        InPlace walk;
        // Both operands broadcast to the result; the receiver's array is opened
        // read-write (a read-only one is refused) but its slots are only read.
        PyArrayObject *ops[3] = {arr(learr), arr(multiplier), arr(out)};
        npy_uint32 op_flags[3] = {NPY_ITER_READWRITE, NPY_ITER_READONLY | NPY_ITER_COPY, NPY_ITER_WRITEONLY};
        PyArray_Descr *dtypes[3] = {descr(obj), descr(f64), descr(obj_out)};
        Iter it(3, ops, NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK | NPY_ITER_REDUCE_OK, op_flags, dtypes);
        it.run([&](char **data, npy_intp *strides, npy_intp count) {
            char *pl = data[0], *pm = data[1], *po = data[2];
            for (npy_intp i = 0; i < count; ++i, pl += strides[0], pm += strides[1], po += strides[2]) {
                double f;
                std::memcpy(&f, pm, sizeof(f));
                // A new LinExpr for every output position, also where one receiver
                // element feeds several of them.
                slot_put(po, scaled_copy(walk.item(pl), f).release());
            }
        });
    }
    return tv::call(mlinexpr_class(), {out});
}

// =====================================================================================
// Compact-form scalings
// =====================================================================================

namespace {

// The stored values of a merged matmul part, checked to be scaled where they are.
tv::Ref writable_values(PyObject *A) { return scalable_values(A, "matmul part"); }

// The single part of a compact expression with parts, merged first.
tv::Ref merged_matrix(PyObject *self) {
    tv::call_method(self, n__concat_matmulparts);
    tv::Ref parts = parts_of(self);
    tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
    tv::Ref A, x;
    unpack_pair(part.get(), A, x);
    return A;
}

// The merged part's CSR copy, made of the part as checked, stored in its place; the
// value does not change.
tv::Ref csr_in_place_of(PyObject *self, PyObject *A) {
    CheckedSparse taken = CheckedSparse::of_part(A, SparseFormat::csr);
    ScipySparse csr = taken.csr(true);
    tv::Ref parts = parts_of(self);
    tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
    tv::Ref old_A, x;
    unpack_pair(part.get(), old_A, x);
    tv::Ref pair = tv::tuple({csr.get(), x});
    tv::Ref zero = tv::integer(0);
    tv::check_status(PyObject_SetItem(parts.get(), zero.get(), pair.get()));
    return csr.ref();
}

}  // namespace

tv::Ref mlinexpr_imul_compact_scalar(PyObject *self, tv::Args &a) {
    PyObject *value = a[0];
    tv::Ref one = tv::real(1.0);
    if (tv::check_status(PyObject_RichCompareBool(value, one.get(), Py_EQ))) return tv::borrow(self);
    // The matrix is merged and its values checked before the constant changes, so that
    // the two are scaled together or not at all.
    tv::Ref values;
    if (part_count(self) > 0) {
        tv::Ref A = merged_matrix(self);
        // A part of another format (set by hand) is replaced by its CSR copy, as the row
        // scaling does.
        if (sparse_format(A.get()) != SparseFormat::csr) A = csr_in_place_of(self, A.get());
        values = writable_values(A.get());
    }
    tv::Ref c = const_of(self);
    tv::Ref scaled = tv::own(PyNumber_InPlaceMultiply(c.get(), value));
    tv::set_instance_field(self, n__const, scaled.get());
    if (values) tv::own(PyNumber_InPlaceMultiply(values.get(), value));
    return tv::borrow(self);
}

namespace {
// The row structure and stored values of a merged matmul part, read through a view:
// `indptr` (int32 or int64) has m + 1 entries, starts at 0 or more, never decreases and
// ends within the values (see writable_values for the values), checked where the part
// is taken.  The constant's scaling runs Python code between that check and the row
// loop, which reads a view taken after it (`now`), checked again.
struct ScalableRows {
    UserSparse held;
    npy_intp m;

    ScalableRows(PyObject *A, npy_intp rows)
        : held(UserSparse::compressed(A, UserSparse::Values::scaled, false, "matmul part")), m(rows) {
        now();
    }
    UserSparse::View now() const { return held.compressed_view(m, 0); }
};

}  // namespace

tv::Ref mlinexpr_imul_compact_ndarray(PyObject *self, tv::Args &a) {
    PyObject *multiplier = a[0];
    check_numeric_operand(multiplier);
    tv::Ref finite = tv::call(np_isfinite.get(), {multiplier});
    if (!tv::truthy(tv::call(np_all.get(), {finite}).get()))
        tv::raise_tvx(n_ERROR_INVALID_ARGUMENT, "Multiplier is infinite or NaN");

    // numpy's own errors for a multiplier that would enlarge the constant or cannot be
    // cast into it, raised on a scratch copy before anything changes.
    tv::Ref c = const_of(self);
    {
        tv::Ref scratch = tv::call_method(c.get(), n_copy);
        tv::own(PyNumber_InPlaceMultiply(scratch.get(), multiplier));
    }
    tv::Ref m_arr = as_array(multiplier);
    npy_intp msize = PyArray_SIZE(arr(m_arr));
    npy_intp m = as_ssize(mlinexpr_leading_adim(self).get());
    // An expression without elements has nothing to scale row by row, whatever the
    // multiplier's size (an empty (0,) expression times a (3, 1) array is (3, 0)).
    if (tv::assertions_enabled() && m > 0) tv::bare_assert(msize == 1 || msize == m);

    if (part_count(self) == 0) {
        tv::Ref scaled = tv::own(PyNumber_InPlaceMultiply(c.get(), multiplier));
        tv::set_instance_field(self, n__const, scaled.get());
        return tv::borrow(self);
    }

    tv::Ref A = merged_matrix(self);
    // Rows are scaled where a CSR part holds them; a part of another format (set by hand)
    // is replaced by its CSR copy, made by the one reader, whose rows are then scaled.
    if (sparse_format(A.get()) != SparseFormat::csr) A = csr_in_place_of(self, A.get());
    ScalableRows rows(A.get(), m);
    // Row multipliers in row-major order; read-only, strided and np.matrix multipliers
    // are read through a float64 C-ordered copy where needed.
    PyArray_Descr *f64 = PyArray_DescrFromType(NPY_FLOAT64);  // stolen below
    tv::Ref factors_array =
        tv::own(PyArray_FromAny(m_arr.get(), f64, 0, 0, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST, nullptr));
    const double *factors = static_cast<const double *>(PyArray_DATA(arr(factors_array)));
    npy_intp nfactors = PyArray_SIZE(arr(factors_array));
    if (nfactors != 1 && nfactors != m) tv::raise_value_error("multiplier size differs from the expression's size");

    // Everything that can fail has run; the constant is written first, then the values.
    tv::Ref scaled = tv::own(PyNumber_InPlaceMultiply(c.get(), multiplier));
    tv::set_instance_field(self, n__const, scaled.get());
    const UserSparse::View part = rows.now();
    double *values = part.scaled();
    if (nfactors == 1) {
        double f = factors[0];
        for (npy_intp p = 0; p < part.stored; ++p) values[p] *= f;
    } else {
        for (npy_intp i = 0; i < m; ++i) {
            double f = factors[i];
            npy_intp end = static_cast<npy_intp>(part.indptr.at(i + 1));
            for (npy_intp p = static_cast<npy_intp>(part.indptr.at(i)); p < end; ++p) values[p] *= f;
        }
    }
    return tv::borrow(self);
}

tv::Ref mlinexpr_imul_compact_spmatrix(PyObject *self, tv::Args &a) {
    check_numeric_operand(a[0]);
    tv::Ref d = dense_of_sparse(a[0]);
    return tv::call_method(self, n__imul_compact_ndarray, {d});
}

// =====================================================================================
// Compact product with an array
// =====================================================================================

tv::Ref mlinexpr_mul_compact_ndarray(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_operand(other);
    tv::Ref self_shape = shape(mlinexpr_forms, self);
    tv::Ref other_shape = tv::getattr(other, n_shape);
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {self_shape, other_shape});
    tv::Ref mlinexpr = mlinexpr_class();
    if (!class_allows_compact(mlinexpr.get(), shape.get())) {
        // The full product of a new full copy: the receiver stays compact.
        tv::Ref full = tv::call_method(self, n__to_full);
        return tv::own(PyNumber_Multiply(full.get(), other));
    }
    tv::Ref c = const_of(self);
    tv::Ref broadcast = Snapshot::broadcast(c.get(), shape.get());
    tv::Ref b = tv::call(np_array.get(), {broadcast});
    tv::Ref no_parts = tv::own(PyList_New(0));
    tv::Ref result = tv::call_kw(mlinexpr, {}, {{n_matmulparts, no_parts}, {n_b, b}});

    Py_ssize_t result_size = size_of(b.get());
    // A result without elements carries no part (one element with terms times an
    // empty array among them).
    if (part_count(self) > 0 && result_size > 0) {
        tv::call_method(self, n__concat_matmulparts);
        tv::Ref parts = parts_of(self);
        tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
        tv::Ref A, x;
        unpack_pair(part.get(), A, x);
        // The part as the one reader takes it: a copy of it in CSR (scipy's conversion of
        // another format, of the part as checked), or its one row repeated for every
        // element of the result (scipy's Kronecker product of the row as checked).
        CheckedSparse taken = CheckedSparse::of_part(A.get(), SparseFormat::csr);
        Py_ssize_t other_size = size_of(other);
        Py_ssize_t rows = as_ssize(mlinexpr_leading_adim(self).get());
        bool repeated = other_size != 1 && other_size != rows;
        if (repeated && tv::assertions_enabled()) tv::bare_assert(rows == 1 && other_size > 1);
        tv::Ref column_shape = tv::tuple({tv::integer(result_size), tv::integer(1)});
        tv::Ref ones = repeated ? tv::call(np_ones.get(), {column_shape}) : tv::Ref();
        ScipySparse matrix = repeated ? kron(ones.get(), taken.matrix(), nullptr) : taken.csr(true);
        tv::Ref vars = tv::getattr(x.get(), n__vararr);
        tv::Ref handle = tv::call(mvar_class(), {vars});
        tv::call_method(result.get(), n__add_matmul_part, {matrix.get(), handle});
    }
    // The scaling checks that every multiplier is finite.
    tv::own(PyNumber_InPlaceMultiply(result.get(), other));
    return result;
}

// =====================================================================================
// Operators
// =====================================================================================

namespace {

// The product of the receiver (a full-form expression equal to it) and a variable or
// linear operand: a quadratic matrix expression.
tv::Ref quadratic_product(PyObject *full, PyObject *other) {
    tv::Ref operand;
    if (is_mvar(other)) {
        operand = tv::borrow(other);
    } else if (is_var(other)) {
        operand = tv::call_method(mvar_class(), n_fromlist, {other});
    } else if (tv::core::is_linexpr(other)) {
        operand = tv::call_method(mlinexpr_class(), n__from_linexpr, {other});
    } else {
        operand = tv::borrow(other);  // an MLinExpr, read through its _to_full() there
    }
    return tv::call_method(full, n__mul_full_mlinexpr_mvar, {operand});
}

bool is_linear_factor(PyObject *o) { return is_mvar(o) || is_var(o) || tv::core::is_linexpr(o) || is_mlinexpr(o); }

}  // namespace

tv::Ref mlinexpr_mul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (tv::Ref element = element_scale(self, other, ElementScale::mul)) return element;
    check_numeric_matrix(other);
    if (tv::core::is_quadexpr(other) || is_nlexpr(other)) {
        tv::Ref n = nonlinear(self);
        return tv::own(PyNumber_Multiply(n.get(), other));
    }
    bool compact = compact_or_full(self);
    if (tv::Ref r = call_with_array(self, other, compact ? n__mul_compact_ndarray : n__mul_ndarray_numpy)) return r;
    if (is_linear_factor(other)) {
        if (compact) {
            tv::Ref full = tv::call_method(self, n__to_full);
            return quadratic_product(full.get(), other);
        }
        return quadratic_product(self, other);
    }
    if (is_scalar(other)) {
        if (tv::Ref fused = fused_scale(self, other)) return fused;
        // A new object also for the factor 1.0.
        tv::Ref result = tv::call_method(self, n_copy);
        tv::Ref f = tv::own(PyNumber_Float(other));
        tv::own(PyNumber_InPlaceMultiply(result.get(), f.get()));
        return result;
    }
    return not_implemented();
}

tv::Ref mlinexpr_imul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    check_numeric_matrix(other);
    if (compact_path(self)) {
        if (is_ndarray(other)) return tv::call_method(self, n__imul_compact_ndarray, {other});
        if (is_sparse(other)) return tv::call_method(self, n__imul_compact_spmatrix, {other});
        if (is_scalar(other)) {
            tv::Ref f = tv::own(PyNumber_Float(other));
            return tv::call_method(self, n__imul_compact_scalar, {f});
        }
        return not_implemented();
    }
    tv::call_method(self, n__convert_to_full);
    if (is_ndarray(other)) return tv::call_method(self, n__imul_ndarray, {other});
    if (is_sparse(other)) return tv::call_method(self, n__imul_full_spmatrix, {other});
    if (is_scalar(other)) return tv::call_method(self, n__imul_scalar, {other});
    return not_implemented();
}

tv::Ref mlinexpr_rmul(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    scipy_sparse.get();
    if (tv::core::is_quadexpr(other) || is_nlexpr(other)) {
        // The operand stays the left factor of the nonlinear product.
        tv::Ref n = nonlinear(self);
        return tv::own(PyNumber_Multiply(other, n.get()));
    }
    if (is_var(other) || tv::core::is_linexpr(other) || is_mvar(other) || is_mlinexpr(other) || is_ndarray(other) ||
        is_sparse(other) || is_scalar(other)) {
        // Every linear or numeric case is the forward product, the receiver on the left.
        return tv::own(PyNumber_Multiply(self, other));
    }
    return not_implemented();
}

tv::Ref mlinexpr_truediv(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (tv::Ref element = element_scale(self, other, ElementScale::div)) return element;
    check_numeric_matrix(other);
    tv::numpy.get();
    scipy_sparse.get();
    if (is_ndarray(other)) {
        tv::Ref r = reciprocal_array(other);
        return tv::own(PyNumber_Multiply(self, r.get()));
    }
    if (is_sparse(other)) {
        tv::Ref d = dense_of_sparse(other);
        tv::Ref r = reciprocal_array(d.get());
        return tv::own(PyNumber_Multiply(self, r.get()));
    }
    if (is_var(other) || tv::core::is_linexpr(other) || tv::core::is_quadexpr(other) || is_nlexpr(other) ||
        is_mvar(other) || is_mlinexpr(other) || is_mquadexpr(other)) {
        tv::Ref n = nonlinear(self);
        return tv::own(PyNumber_TrueDivide(n.get(), other));
    }
    if (is_scalar(other)) {
        tv::Ref r = reciprocal_number(other);
        return tv::own(PyNumber_Multiply(self, r.get()));
    }
    return not_implemented();
}

tv::Ref mlinexpr_itruediv(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    scipy_sparse.get();
    check_numeric_matrix(a[0]);
    return inplace_quotient(self, a[0]);
}

tv::Ref mlinexpr_pow(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    tv::numpy.get();
    if (is_ndarray(other)) {
        // Only a one-element exponent equal to 2 is the square; its shape may still
        // enlarge the result (a (1, 1) exponent turns an (n,) base into (1, n)).
        if (PyArray_SIZE(reinterpret_cast<PyArrayObject *>(other)) == 1 &&
            equals(tv::call_method(other, n_item).get(), 2.0)) {
            tv::Ref self_shape = shape(mlinexpr_forms, self);
            tv::Ref other_shape = tv::getattr(other, n_shape);
            tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {self_shape, other_shape});
            tv::Ref base;
            if (tv::check_status(PyObject_RichCompareBool(shape.get(), self_shape.get(), Py_EQ))) {
                base = tv::borrow(self);
            } else {
                tv::Ref ones = tv::call(np_ones.get(), {other_shape});
                base = tv::own(PyNumber_Multiply(self, ones.get()));
            }
            return tv::own(PyNumber_Multiply(base.get(), base.get()));
        }
    } else if (is_scalar(other)) {
        if (equals(other, 2.0)) return tv::own(PyNumber_Multiply(self, self));
    } else if (!(is_var(other) || tv::core::is_linexpr(other) || tv::core::is_quadexpr(other) || is_nlexpr(other) ||
                 is_mvar(other) || is_mlinexpr(other) || is_mquadexpr(other))) {
        // An MNLExpr exponent among them: its reflected power decides.
        return not_implemented();
    }
    tv::Ref n = nonlinear(self);
    return tv::own(PyNumber_Power(n.get(), other, Py_None));
}

// other / self: the expression as a divisor makes the quotient nonlinear.  The
// nonlinear expression's reflected quotient builds it, the operand as the dividend.
tv::Ref mlinexpr_rtruediv(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    scipy_sparse.get();
    return nonlinear_rtruediv(self, a[0], nonlinear);
}

// other ** self: every such power is nonlinear.  A sparse base is declined (scipy's own
// power decides before this is reached).
tv::Ref mlinexpr_rpow(PyObject *self, tv::Args &a) {
    tv::numpy.get();
    return nonlinear_rpow(self, a[0], nonlinear);
}

}  // namespace ndexpr
