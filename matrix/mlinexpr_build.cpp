// MLinExpr constructors: the compact builder (A @ x + b, x @ A + b, b alone), the
// expressions of a matrix variable, of one scalar variable or expression, and the
// matrix-product entry points with their four full-form kernels.
//
// The kernels fill the cells' term lists directly (each cell gets lists of its own);
// they fall back to the core's LinExpr(coeffs, vars) constructor wherever its own
// checks decide the outcome (a coefficient dtype other than bool/int/uint/float, a
// variable slot that does not hold a Var, lengths that differ), so errors are the
// core's.
#include "mlinexpr.h"

#include <climits>
#include <optional>
#include <type_traits>
#include <vector>

namespace ndexpr {

namespace {

// The number of elements of a shape tuple.
Py_ssize_t shape_size(PyObject *shape) {
    tv::Ref seq = tv::own(PySequence_Tuple(shape));
    Py_ssize_t size = 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq.get()); ++i) {
        Py_ssize_t d = as_ssize(PyTuple_GET_ITEM(seq.get(), i));
        if (d != 0 && size > PY_SSIZE_T_MAX / d) tv::raise(PyExc_OverflowError, "shape too large");
        size *= d;
    }
    return size;
}

tv::Ref float_array_copy(PyObject *b) {
    return tv::call_kw(np_array.get(), {b}, {{n_copy, Py_True}, {n_dtype, np_float64.get()}});
}

// The part (M, x's variables) of a compact product A @ x (`right`) or x @ A with
// `nelem` elements: one row per element (A, or A.T for x @ A) in float64 CSR, a copy.
// scipy's conversions read a sparse matrix's index arrays unchecked: they read the
// matrix as taken (`taken`, checked here), whose shape the caller read.
ScipySparse part_matrix(PyObject *A, CheckedSparse *taken, bool right) {
    if (taken && taken->format() != SparseFormat::other && taken->shape().size() == 1) {
        // A one-dimensional sparse array is the row it stands for on the left and the
        // column on the right, whose transpose is that row again: the reader's copy.
        return taken->vector(true, true);
    }
    if (taken) {
        ScipySparse matrix = taken->matrix();
        return converted(right ? std::move(matrix) : transposed(matrix), SparseFormat::csr, true, true);
    }
    // A dense operand (anything else scipy's constructor reads as numpy reads it).
    numpy_api();
    tv::Ref dense = PyArray_Check(A) ? tv::borrow(A) : tv::call(np_asarray.get(), {A});
    if (!right) dense = tv::getattr(dense.get(), n_T);
    return csr_of_dense(dense.get(), true);
}

tv::Ref compact_part(PyObject *A, CheckedSparse *taken, PyObject *x, bool right, PyObject *xshape, Py_ssize_t nelem) {
    tv::Ref vararr = tv::getattr(x, n__vararr);
    tv::Ref minus_one = tv::integer(-1);
    tv::Ref flat = tv::call_method(vararr.get(), n_reshape, {minus_one});
    tv::Ref var = tv::call(mvar_class(), {flat});
    ScipySparse M = part_matrix(A, taken, right);
    if (!right) sort_indices(M);
    Py_ssize_t xndim = as_ssize(tv::getattr(x, n_ndim).get());
    if (xndim == 2) {
        tv::Ref wide_dim = tv::own(PySequence_GetItem(xshape, right ? 1 : 0));
        tv::Ref one = tv::integer(1);
        Py_ssize_t nvars = as_ssize(tv::getattr(flat.get(), n_size).get());
        if (nvars == 0) {
            // A contracted dimension of 0 (a (0, n) variable on the right, an (n, 0) one
            // on the left): every element is a product without terms, so the part is an
            // empty matrix with one row per element, not the diagonal matrix of a row or
            // column variable.
            tv::Ref rows = tv::own(PyLong_FromSsize_t(nelem));
            tv::Ref zero = tv::integer(0);
            M = empty_csr(rows.get(), zero.get());
        } else if (tv::check_status(PyObject_RichCompareBool(wide_dim.get(), one.get(), Py_GT))) {
            if (tv::assertions_enabled()) {
                tv::Ref mshape = tv::getattr(M.get(), n_shape);
                tv::Ref unit = tv::tuple({one, one});
                tv::bare_assert(equals(mshape.get(), unit.get()));
            }
            tv::Ref d = tv::call(np_empty.get(), {wide_dim});
            tv::Ref zero = tv::integer(0);
            tv::Ref origin = tv::tuple({zero, zero});
            tv::Ref value = tv::own(PyObject_GetItem(M.get(), origin.get()));
            tv::call_method(d.get(), n_fill, {value});
            M = diagonal_csr(d.get(), wide_dim.get());
        }
    }
    return tv::tuple({M.get(), var});
}

}  // namespace

// =====================================================================================
// The compact builder
// =====================================================================================

namespace {

// The shape of the product x_left @ A or A @ x_right (read in the order written; A's
// as taken, `ashape`, where it was), or none for a builder without variables, which
// must then have no matrix either.
tv::Ref product_shape(PyObject *x_left, PyObject *A, PyObject *x_right, PyObject *ashape_taken) {
    if (x_left == Py_None && x_right == Py_None) {
        if (A != Py_None) tv::raise_value_error("Matmul expression has no variables");
        return tv::Ref();
    }
    if (x_left != Py_None && x_right != Py_None) tv::raise_value_error("Matmul expression has too many variables");
    auto shape_of_A = [&] { return ashape_taken ? tv::borrow(ashape_taken) : tv::getattr(A, n_shape); };
    if (x_left == Py_None) {
        // Two statements: the left operand's shape is read first, as written.
        tv::Ref ashape = shape_of_A();
        tv::Ref xshape = tv::getattr(x_right, n_shape);
        return matmul_shape(ashape.get(), xshape.get());
    }
    tv::Ref xshape = tv::getattr(x_left, n_shape);
    tv::Ref ashape = shape_of_A();
    return matmul_shape(xshape.get(), ashape.get());
}

[[noreturn]] void raise_shape_error(const char *format, PyObject *first, PyObject *second = nullptr) {
    tv::Ref t1 = tv::own(PyObject_Str(first));
    tv::Ref t2 = second ? tv::own(PyObject_Str(second)) : tv::Ref();
    tv::Ref msg = tv::own(PyUnicode_FromFormat(format, t1.get(), t2.get()));
    tv::raise_object(PyExc_ValueError, msg.get());
}

// The constant of the expression: a float64 copy of `b_arg` (0 where none is given, zeros
// of the product's shape where there is a product), broadcast to the shape it gives the
// product, which must stay compact and have no more elements than the product.
tv::Ref compact_constant(PyObject *shape_ax, PyObject *b_arg) {
    if (!shape_ax) {
        tv::Ref zero = tv::integer(0);
        return float_array_copy(b_arg == Py_None ? zero.get() : b_arg);
    }
    if (b_arg == Py_None) return tv::call_kw(np_zeros.get(), {shape_ax}, {{n_dtype, np_float64.get()}});
    tv::Ref b = float_array_copy(b_arg);
    tv::Ref bshape = tv::getattr(b.get(), n_shape);
    tv::Ref total = tv::call(tv::global(n__broadcast_shapes), {shape_ax, bshape});
    if (!class_allows_compact(mlinexpr_class().get(), total.get()))
        raise_shape_error("Compact state cannot have shape %U", total.get());
    // A constant that would give the expression more elements than the product has rows
    // cannot be held with one part row per element.  (A constant that leaves no element
    // at all gives an expression without parts.)
    if (shape_size(total.get()) > shape_size(shape_ax))
        raise_shape_error("Compact state cannot broadcast the product of shape %U to shape %U", shape_ax, total.get());
    tv::Ref view = tv::call(np_broadcast_to.get(), {b, total});
    return tv::call_method(view.get(), n_copy);
}

}  // namespace

namespace {

// The shape of a sparse operand as taken (none where there is none).
tv::Ref taken_shape(const CheckedSparse *taken) { return taken ? taken->shape_tuple() : tv::Ref(); }

// The compact builder, for a sparse A taken once where the operation began (`taken`).
tv::Ref compact_affine(PyObject *cls, PyObject *x_left, PyObject *A, CheckedSparse *taken, PyObject *x_right,
                       PyObject *b_arg) {
    tv::Ref ashape = taken_shape(taken);
    tv::Ref shape_ax = product_shape(x_left, A, x_right, ashape.get());
    // The part is a float64 copy of A: strings, dates and objects would be cast.
    if (shape_ax) check_numeric_matrix(A);
    tv::Ref b = compact_constant(shape_ax.get(), b_arg);

    tv::Ref parts = tv::own(PyList_New(0));
    if (shape_ax) {
        bool right = x_right != Py_None;
        PyObject *x = right ? x_right : x_left;
        tv::Ref xshape = tv::getattr(x, n_shape);
        if (!class_allows_compact(mlinexpr_class().get(), xshape.get())) {
            tv::Ref text = tv::own(PyObject_Str(xshape.get()));
            tv::Ref msg = tv::own(
                PyUnicode_FromFormat("%s variable's shape %U is not compact", right ? "Right" : "Left", text.get()));
            tv::raise_object(PyExc_ValueError, msg.get());
        }
        // An expression without elements carries no part.
        Py_ssize_t nelem = as_ssize(tv::getattr(b.get(), n_size).get());
        if (nelem > 0) {
            tv::Ref pair = compact_part(A, taken, x, right, xshape.get(), nelem);
            tv::check_status(PyList_Append(parts.get(), pair.get()));
        }
    }
    return tv::call_kw(cls, {}, {{n_matmulparts, parts}, {n_b, b}});
}

}  // namespace

tv::Ref mlinexpr_from_compact_affine_expr(PyObject *cls, tv::Args &a) {
    PyObject *x_left = a[0], *A = a[1], *x_right = a[2], *b_arg = a[3];
    tv::numpy.get();
    scipy_sparse.get();
    // A sparse A is taken once, its shape read there.
    std::optional<CheckedSparse> taken;
    if ((x_left != Py_None) != (x_right != Py_None) && is_sparse(A)) taken = CheckedSparse::of(A);
    return compact_affine(cls, x_left, A, taken ? &*taken : nullptr, x_right, b_arg);
}

// =====================================================================================
// From matrix variables and scalar objects
// =====================================================================================

tv::Ref mlinexpr_from_mvar(PyObject *cls, tv::Args &a) {
    PyObject *fromobj = a[0], *force_full = a[1];
    if (keep_compact_of(cls)) {
        tv::Ref shape = tv::getattr(fromobj, n_shape);
        if (class_allows_compact(cls, shape.get()) && !tv::truthy(force_full))
            return tv::call_method(cls, n__from_mvar_compact, {fromobj});
    }
    return tv::call_method(cls, n__from_mvar_full, {fromobj});
}

namespace {

// The class's builder of compact expressions as it was made.
tv::MemberSnapshot affine_builder;

// scipy's sparse identity of size n, as `_from_mvar_compact` hands it to the builder.
// Where that is the class's own builder, which reads it only as a float64 CSR matrix, it
// is made in that format directly: the default format goes through a diagonal matrix
// whose check calls numpy's unique, whose C++ code aborts the process when the
// interpreter ends the thread inside it at exit.  The builder's result is the same.
tv::Ref sparse_identity(PyObject *cls, PyObject *n) {
    return identity(n, PyType_Check(cls) && affine_builder.inherited_by(reinterpret_cast<PyTypeObject *>(cls))).ref();
}

// The class's full-form sparse kernels as they were made.
tv::MemberSnapshot sparse_kernels;

}  // namespace

void record_affine_builder() {
    tv::Ref mlinexpr = tv::global_or_null(n_MLinExpr);
    if (mlinexpr && PyType_Check(mlinexpr.get())) {
        affine_builder.record(mlinexpr.get(), {"_from_compact_affine_expr"});
        sparse_kernels.record(mlinexpr.get(), {"_from_matmul_right_spmatrix", "_from_matmul_left_spmatrix"});
    }
}

tv::Ref mlinexpr_from_mvar_compact(PyObject *cls, tv::Args &a) {
    PyObject *x = a[0];
    tv::Ref s = tv::getattr(x, n_shape);
    tv::Ref zero = tv::integer(0);
    tv::Ref one = tv::integer(1);
    if (tv::check_status(PySequence_Contains(s.get(), zero.get())))
        return tv::call_method(mlinexpr_class(), n_zeros, {s});
    Py_ssize_t nd = tv::length(s.get());
    tv::Ref A, xv;
    const tv::Name *side = &n_x_right;
    if (nd == 0) {
        tv::Ref unit = tv::real(1.0);
        tv::Ref lst = tv::list({unit});
        A = tv::call(np_array.get(), {lst});
        xv = tv::call_method(x, n_copy);
        tv::Ref vararr = tv::getattr(xv.get(), n__vararr);
        tv::Ref shape1 = tv::tuple({one});
        tv::Ref reshaped = tv::call_method(vararr.get(), n_reshape, {shape1});
        tv::setattr(xv.get(), n__vararr, reshaped.get());
    } else if (nd == 1) {
        tv::Ref n = tv::own(PySequence_GetItem(s.get(), 0));
        A = sparse_identity(cls, n.get());
        xv = tv::borrow(x);
    } else {
        tv::Ref first = tv::own(PySequence_GetItem(s.get(), 0));
        tv::Ref second = nd == 2 ? tv::own(PySequence_GetItem(s.get(), 1)) : tv::Ref();
        if (nd == 2 && tv::check_status(PyObject_RichCompareBool(first.get(), one.get(), Py_LE))) {
            A = sparse_identity(cls, second.get());
            xv = tv::borrow(x);
            side = &n_x_left;
        } else if (nd == 2 && tv::check_status(PyObject_RichCompareBool(second.get(), one.get(), Py_LE))) {
            A = sparse_identity(cls, first.get());
            xv = tv::borrow(x);
        } else {
            tv::bare_assert(false);
            return tv::none();
        }
    }
    tv::Ref builder = tv::getattr(cls, n__from_compact_affine_expr);
    return tv::call_kw(builder.get(), {}, {{n_A, A}, {*side, xv}});
}

tv::Ref mlinexpr_from_mvar_full(PyObject *cls, tv::Args &a) {
    PyObject *fromobj = a[0];
    tv::Ref shape = tv::getattr(fromobj, n_shape);
    tv::Ref out = new_object_array(shape.get());
    tv::Ref vararr_ref = as_array(tv::getattr(fromobj, n__vararr).get());
    {
        // The walk allocates the new cells between its reads of the variable array; the
        // core's constructor runs no other code (a slot that holds no variable is refused).
        InPlace walk;
        PyArrayObject *ops[2] = {arr(vararr_ref), arr(out)};
        npy_uint32 op_flags[2] = {NPY_ITER_READWRITE, NPY_ITER_WRITEONLY};
        // Unbuffered: the chunks point into both arrays, so the new cells land in `out`.
        Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, op_flags, nullptr);
        require_object_dtype(it.operand(0));
        require_object_dtype(it.operand(1));
        PyObject *type = tv::core::linexpr_type.get();
        tv::Ref unit = tv::real(1.0);
        it.run([&](char **data, npy_intp *strides, npy_intp count) {
            char *pin = data[0], *pout = data[1];
            for (npy_intp i = 0; i < count; ++i, pin += strides[0], pout += strides[1]) {
                tv::Ref le = tv::call(type, {unit, walk.item(pin)});
                slot_put(pout, le.release());
            }
        });
    }
    return tv::call(cls, {out});
}

tv::Ref mlinexpr_from_var(PyObject *cls, tv::Args &a) {
    PyObject *fromobj = a[0];
    if (!is_var(fromobj)) tv::raise(PyExc_Exception, "Wrong type");
    tv::Ref le = tv::call(tv::core::linexpr_type.get(), {fromobj});
    tv::Ref wrapped = hold_in_array(le.get());
    return tv::call(cls, {wrapped});
}

tv::Ref mlinexpr_from_linexpr(PyObject *cls, tv::Args &a) {
    PyObject *fromobj = a[0];
    if (!tv::core::is_linexpr(fromobj)) tv::raise(PyExc_Exception, "Wrong type");
    tv::Ref le = tv::call(tv::core::linexpr_type.get(), {fromobj});
    tv::Ref wrapped = hold_in_array(le.get());
    return tv::call(cls, {wrapped});
}

tv::Ref mlinexpr_from_linexprs(PyObject *cls, tv::Args &a) {
    tv::Ref items = tv::own(PySequence_List(a[0]));
    tv::Ref kind = tv::str("O");
    tv::Ref objs = tv::call_kw(np_array.get(), {items}, {{n_dtype, kind}});
    tv::Ref objs_arr = as_array(objs.get());
    if (PyArray_SIZE(arr(objs_arr)) == 0)
        tv::raise_value_error("cannot call `vectorize` on size 0 inputs unless `otypes` is set");
    require_object_dtype(arr(objs_arr));
    tv::Ref shape = shape_tuple(arr(objs_arr));
    tv::Ref out = new_object_array(shape.get());
    char *p = static_cast<char *>(PyArray_DATA(arr(out)));
    tv::Ref mlinexpr = mlinexpr_class();
    PyObject *type = tv::core::linexpr_type.get();
    // Taken out first: `item()` and the conversions may be Python code.
    for (tv::Ref &obj : Snapshot::items(arr(objs_arr))) {
        tv::Ref item = tv::isinstance(obj.get(), mlinexpr) ? tv::call_method(obj.get(), n_item) : std::move(obj);
        tv::Ref le = tv::call(type, {item});
        slot_put(p, le.release());
        p += sizeof(PyObject *);
    }
    return tv::call(cls, {out});
}

// =====================================================================================
// Matrix-product entry points
// =====================================================================================

namespace {

// "Cannot construct MLinExpr from " + format(obj).
tv::Ref cannot_construct_text(PyObject *obj) {
    tv::Ref empty = tv::str("");
    tv::Ref text = tv::own(PyObject_Format(obj, empty.get()));
    return tv::own(PyUnicode_FromFormat("Cannot construct MLinExpr from %U", text.get()));
}

[[noreturn]] void cannot_construct(PyObject *obj) {
    tv::Ref msg = cannot_construct_text(obj);
    tv::raise_object(PyExc_ValueError, msg.get());
}

// A.shape, any Exception while reading it becoming the ValueError (with it as context).
tv::Ref shape_of_operand(PyObject *A) {
    PyObject *shape = PyObject_GetAttr(A, n_shape.get());
    if (shape != nullptr) return tv::Ref::steal(shape);
    if (!tv::pending_is_exception()) throw tv::PyErrSet{};
    tv::Ref context = tv::pending_exception();
    tv::Ref msg = cannot_construct_text(A);
    tv::raise_with_context(PyExc_ValueError, msg.get(), std::move(context));
}

tv::Ref sparse_kernel(PyObject *A_in, CheckedSparse *taken, PyObject *x, bool right);

// A sparse A is taken once, here: its shape is read there, and every step reads it as
// taken.  The class's own builder and kernels are handed what was taken; a replaced one
// the matrix of what was taken, whose shape is the one read.
tv::Ref matmul_entry(PyObject *cls, PyObject *A, PyObject *x, bool right) {
    if (!is_mvar(x)) cannot_construct(x);
    tv::Ref xshape = tv::getattr(x, n_shape);
    std::optional<CheckedSparse> taken;
    if (is_sparse(A)) taken = CheckedSparse::of(A);
    tv::Ref ashape = taken_shape(taken ? &*taken : nullptr);
    if (!ashape) ashape = shape_of_operand(A);
    check_numeric_matrix(A, true);
    tv::Ref shape = right ? matmul_shape(ashape.get(), xshape.get()) : matmul_shape(xshape.get(), ashape.get());
    // x @ A: the operands' shapes are read again for the test, as each is needed (A's
    // as taken).
    bool empty = right ? contains_zero(shape.get())
                       : axis_is_zero(tv::getattr(x, n_shape).get(), -1) || axis_is_zero(ashape.get(), 0) ||
                             contains_zero(shape.get());
    if (empty) return tv::call_method(cls, n_zeros, {shape});
    PyTypeObject *type = PyType_Check(cls) ? reinterpret_cast<PyTypeObject *>(cls) : nullptr;
    auto operand = [&] { return taken ? taken->matrix().ref() : tv::borrow(A); };
    if (keep_compact_of(cls) && class_allows_compact(cls, shape.get()) && class_allows_compact(cls, xshape.get())) {
        if (type && affine_builder.inherited_by(type))
            return compact_affine(cls, right ? Py_None : x, A, taken ? &*taken : nullptr, right ? x : Py_None, Py_None);
        tv::Ref builder = tv::getattr(cls, n__from_compact_affine_expr);
        tv::Ref matrix = operand();
        if (right) return tv::call_kw(builder.get(), {}, {{n_A, matrix}, {n_x_right, x}});
        return tv::call_kw(builder.get(), {}, {{n_x_left, x}, {n_A, matrix}});
    }
    numpy_api();
    if (PyArray_Check(A)) {
        return right ? tv::call_method(cls, n__from_matmul_right_ndarray, {A, x})
                     : tv::call_method(cls, n__from_matmul_left_ndarray, {x, A});
    }
    if (taken) {
        if (type && sparse_kernels.inherited_by(type)) return sparse_kernel(A, &*taken, x, right);
        tv::Ref matrix = operand();
        return right ? tv::call_method(cls, n__from_matmul_right_spmatrix, {matrix, x})
                     : tv::call_method(cls, n__from_matmul_left_spmatrix, {x, matrix});
    }
    cannot_construct(A);
}

}  // namespace

tv::Ref mlinexpr_from_matmul_right(PyObject *cls, tv::Args &a) { return matmul_entry(cls, a[0], a[1], true); }
tv::Ref mlinexpr_from_matmul_left(PyObject *cls, tv::Args &a) { return matmul_entry(cls, a[1], a[0], false); }

// =====================================================================================
// Kernels
// =====================================================================================

namespace {

// A 1-D or 2-D operand of a kernel; more dimensions (a batched product) are refused,
// since every cell pairs one row with one column.
PyArrayObject *matmul_operand(const tv::Ref &a, const char *what) {
    int nd = PyArray_NDIM(arr(a));
    if (nd != 1 && nd != 2)
        tv::raise_format(PyExc_ValueError,
                         "matrix product with MLinExpr needs a one- or two-dimensional %s, got %d dimensions", what,
                         nd);
    return arr(a);
}

int as_loop_bound(npy_intp v) {
    if (v > INT_MAX) tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(v);
}

// True when every element of the variables is exactly the core's Var, so the cells can
// take them unchecked.
bool all_vars(const InPlace::Matrix &X) {
    PyObject *var_type = core_var_type();
    for (npy_intp i = 0; i < X.rows(); ++i)
        for (npy_intp j = 0; j < X.cols(); ++j)
            if (reinterpret_cast<PyObject *>(Py_TYPE(X.at(i, j))) != var_type) return false;
    return true;
}

// A new LinExpr whose lists are the given new lists, which hold floats and the core's
// variables only: like the core's own expression, it stays untracked, its lists too
// (the collector rule of exprlayout.h).
tv::Ref cell_from_lists(tv::Ref coefs, tv::Ref vars) {
    tv::Ref le = tv::core::new_linexpr();
    TVLinExprObject *p = tv::core::as_linexpr(le.get());
    PyObject_GC_UnTrack(coefs.get());
    PyObject_GC_UnTrack(vars.get());
    set_field(&p->coef_list, coefs.release());
    set_field(&p->var_list, vars.release());
    return le;
}

// The kernel's result: the (m, n) array squeezed on the added axes, wrapped by `cls`.
tv::Ref finish(PyObject *cls, tv::Ref out, bool added0, bool added1) {
    if (added0 || added1) {
        tv::Ref zero = tv::integer(0), one = tv::integer(1);
        tv::Ref axes = added0 && added1 ? tv::tuple({zero, one}) : added0 ? tv::tuple({zero}) : tv::tuple({one});
        out = tv::call_kw(tv::getattr(out.get(), n_squeeze).get(), {}, {{n_axis, axes}});
    }
    return tv::call(cls, {out});
}

tv::Ref new_cells(npy_intp m, npy_intp n) {
    tv::Ref rows = tv::own(PyLong_FromSsize_t(m));
    tv::Ref cols = tv::own(PyLong_FromSsize_t(n));
    tv::Ref shape = tv::tuple({rows, cols});
    return new_object_array(shape.get());
}

// The cells of a dense product with a numeric A of `a_ndim` dimensions (see
// dense_kernel), read from a float64 copy of A, whose extents are the ones that count,
// and from the variables where they are: building the cells only allocates.  An empty
// Ref when a variable slot holds anything but a core Var, or the extents do not fit
// (the core's constructor decides).
tv::Ref numeric_cells(PyObject *A, int a_ndim, PyArrayObject *px, bool right) {
    // right: A as a row (axis 0), X as a column (axis 1); left: X as a row (axis 0), A
    // as a column (axis 1).
    Snapshot::Numbers numbers(A, right);
    InPlace walk;
    if (numbers.ndim() != a_ndim) return tv::Ref();
    const Snapshot::Numbers::Matrix F = numbers.matrix();
    if (PyArray_NDIM(px) != 1 && PyArray_NDIM(px) != 2) return tv::Ref();
    const InPlace::Matrix xv = walk.matrix(px, !right);
    npy_intp m = right ? F.rows() : xv.rows();
    npy_intp n = right ? xv.cols() : F.cols();
    npy_intp k = right ? F.cols() : F.rows();
    if (k != (right ? xv.rows() : xv.cols()) || !all_vars(xv)) return tv::Ref();
    int mi = as_loop_bound(m), ni = as_loop_bound(n);
    tv::Ref out = new_cells(m, n);
    char *cell = static_cast<char *>(PyArray_DATA(arr(out)));
    // One loop per side, so that the side is known where the terms are read.
    auto fill = [&](auto side) {
        constexpr bool on_right = decltype(side)::value;
        for (int i = 0; i < mi; ++i) {
            for (int j = 0; j < ni; ++j, cell += sizeof(PyObject *)) {
                // Coefficients as the core stores them: Python floats of A's values.
                tv::Ref coefs = tv::own(PyList_New(k));
                tv::Ref vars = tv::own(PyList_New(k));
                for (npy_intp t = 0; t < k; ++t) {
                    double c = on_right ? F.at(i, t) : F.at(t, j);
                    PyList_SET_ITEM(coefs.get(), t, tv::own(PyFloat_FromDouble(c)).release());
                    PyObject *v = on_right ? xv.at(t, j) : xv.at(i, t);
                    Py_INCREF(v);
                    PyList_SET_ITEM(vars.get(), t, v);
                }
                slot_put(cell, cell_from_lists(std::move(coefs), std::move(vars)).release());
            }
        }
    };
    if (right)
        fill(std::true_type());
    else
        fill(std::false_type());
    return out;
}

// Dense product; `right` is A @ X (cell (i, j) pairs A[i, t] with X[t, j]), otherwise
// X @ A (cell (i, j) pairs A[t, j] with X[i, t]).  t runs over the whole contracted
// dimension, zeros included.  With a numeric A the cells are numeric_cells'; otherwise
// the core's constructor decides each cell from slices of private copies of both arrays
// (it converts A's objects, which may run Python code).
tv::Ref dense_kernel(PyObject *cls, PyObject *A_in, PyObject *x, bool right) {
    tv::Ref A = as_array(A_in);
    tv::Ref X = as_array(tv::getattr(x, n__vararr).get());
    PyArrayObject *pa = matmul_operand(A, "matrix");
    PyArrayObject *px = matmul_operand(X, "variable array");
    bool a1 = PyArray_NDIM(pa) == 1, x1 = PyArray_NDIM(px) == 1;
    bool added0 = right ? a1 : x1, added1 = right ? x1 : a1;
    char kind = PyArray_DESCR(pa)->kind;
    if ((kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f') && PyArray_TYPE(px) == NPY_OBJECT) {
        if (tv::Ref out = numeric_cells(A.get(), PyArray_NDIM(pa), px, right))
            return finish(cls, std::move(out), added0, added1);
    }
    // The core decides: one LinExpr(coefficient slice, variable slice) per cell, sliced
    // from private copies, whose extents are the ones that count.
    tv::Ref Av = Snapshot::layout_copy(A.get()), Xv = Snapshot::layout_copy(X.get());
    Extent2 ae = extent2(matmul_operand(Av, "matrix"), right);
    Extent2 xe = extent2(matmul_operand(Xv, "variable array"), !right);
    npy_intp m = right ? ae.d0 : xe.d0;
    npy_intp n = right ? xe.d1 : ae.d1;
    int mi = as_loop_bound(m), ni = as_loop_bound(n);
    tv::Ref out = new_cells(m, n);
    char *cell = static_cast<char *>(PyArray_DATA(arr(out)));
    tv::Ref all = tv::own(PySlice_New(nullptr, nullptr, nullptr));
    if (right) {
        if (a1) Av = tv::call(tv::getattr(tv::numpy.get(), "expand_dims").get(), {Av, tv::integer(0)});
        if (x1) Xv = tv::call(tv::getattr(tv::numpy.get(), "expand_dims").get(), {Xv, tv::integer(1)});
    } else {
        if (x1) Xv = tv::call(tv::getattr(tv::numpy.get(), "expand_dims").get(), {Xv, tv::integer(0)});
        if (a1) Av = tv::call(tv::getattr(tv::numpy.get(), "expand_dims").get(), {Av, tv::integer(1)});
    }
    PyObject *type = tv::core::linexpr_type.get();
    for (int i = 0; i < mi; ++i) {
        tv::Ref iobj = tv::integer(i);
        for (int j = 0; j < ni; ++j, cell += sizeof(PyObject *)) {
            tv::Ref jobj = tv::integer(j);
            tv::Ref le;
            if (right) {
                tv::Ref row = tv::own(PyObject_GetItem(Av.get(), iobj.get()));
                tv::Ref key = tv::tuple({all, jobj});
                tv::Ref col = tv::own(PyObject_GetItem(Xv.get(), key.get()));
                le = tv::call(type, {row, col});
            } else {
                tv::Ref key = tv::tuple({all, jobj});
                tv::Ref col = tv::own(PyObject_GetItem(Av.get(), key.get()));
                tv::Ref row = tv::own(PyObject_GetItem(Xv.get(), iobj.get()));
                le = tv::call(type, {col, row});
            }
            slot_put(cell, le.release());
        }
    }
    return finish(cls, std::move(out), added0, added1);
}

}  // namespace

tv::Ref mlinexpr_from_matmul_right_ndarray(PyObject *cls, tv::Args &a) { return dense_kernel(cls, a[0], a[1], true); }
tv::Ref mlinexpr_from_matmul_left_ndarray(PyObject *cls, tv::Args &a) { return dense_kernel(cls, a[1], a[0], false); }

namespace {

// The matrix sparse_kernel reads: A in float64 CSR (right) or CSC with sorted row
// indices (left), its arrays taken and its extents.  A sparse A is checked, and what was
// taken is read: where that is the matrix the kernel reads already, its arrays as taken;
// otherwise scipy's conversion of the checked matrix.  Anything else is scipy's to
// convert.  A one-dimensional sparse array (`vector`) is the row (column) it stands for,
// whose axis the result drops: the reader's private copy.
struct KernelMatrix {
    std::optional<UserSparse> held;
    npy_intp rows = 0, cols = 0;
};

// The arrays of a float64 CSR (CSC) matrix made by scipy or the reader, and its extents.
// scipy's shape is a property: Python code, read before the arrays are viewed.
KernelMatrix take_kernel_matrix(PyObject *M) {
    KernelMatrix k;
    tv::Ref mshape = tv::getattr(M, n_shape);
    tv::Ref r_obj, c_obj;
    unpack_pair(mshape.get(), r_obj, c_obj);
    k.rows = as_ssize(r_obj.get());
    k.cols = as_ssize(c_obj.get());
    k.held = UserSparse::compressed(M, UserSparse::Values::float64);
    return k;
}

// Whether every column of a CSC matrix taken lists its rows in order (scipy's
// has_sorted_indices: equal rows may follow each other).
bool sorted_columns(const UserSparse &held, npy_intp cols, npy_intp rows) {
    Compressed c = held.compressed_view(cols, rows);
    for (npy_intp j = 0; j < cols; ++j)
        for (int64_t p = c.indptr.at(j) + 1; p < c.indptr.at(j + 1); ++p)
            if (c.indices.at(static_cast<npy_intp>(p - 1)) > c.indices.at(static_cast<npy_intp>(p))) return false;
    return true;
}

KernelMatrix kernel_matrix(CheckedSparse &checked, bool right, bool &vector) {
    vector = checked.format() != SparseFormat::other && checked.shape().size() == 1;
    if (vector) return take_kernel_matrix(checked.vector(right, true).get());
    if (std::optional<UserSparse> held = checked.float64_compressed(right)) {
        const std::vector<npy_intp> &shape = checked.shape();
        if (right || sorted_columns(*held, shape[1], shape[0])) return {std::move(held), shape[0], shape[1]};
    }
    ScipySparse M = converted(checked.matrix(), right ? SparseFormat::csr : SparseFormat::csc, true, false);
    if (!right && !tv::truthy(tv::getattr(M.get(), n_has_sorted_indices).get())) M = sorted_indices(M);
    return take_kernel_matrix(M.get());
}

// Sparse product.  right: A in CSR, cell (i, j) takes row i's stored entries in stored
// order with the variables X[index, j]; left: A in CSC with sorted row indices, cell
// (i, j) takes column j's entries with X[i, index].  One coefficient list per row
// (column), copied into every cell of it.
tv::Ref sparse_kernel(PyObject *A_in, CheckedSparse *taken, PyObject *x, bool right) {
    // The conversion to float64 below would read strings and dates as numbers.
    check_numeric_operand(A_in);
    std::optional<CheckedSparse> own;
    // Anything else than a sparse matrix is scipy's to convert (a dense array, a list).
    if (!taken) taken = &own.emplace(CheckedSparse::of_part(A_in, right ? SparseFormat::csr : SparseFormat::csc));
    tv::Ref X = as_array(tv::getattr(x, n__vararr).get());
    PyArrayObject *px = matmul_operand(X, "variable array");
    require_object_dtype(px);
    bool a1 = false;
    // A's arrays are taken (the Python code runs there) before the walk's scope opens;
    // the scope opens before they are viewed, so that no finaliser runs from the view to
    // the last read.  Their indices are checked against X's extents as they are now;
    // the scope reads the extents again where it reads X and refuses a change.
    KernelMatrix k = kernel_matrix(*taken, right, a1);
    npy_intp mrows = k.rows, mcols = k.cols;
    Extent2 xe = extent2(matmul_operand(X, "variable array"), !right);
    npy_intp bound = right ? xe.d0 : xe.d1;
    tv::Ref out;
    bool x1;
    {
        // Building the cells only allocates: X's extents and the variables are read
        // where they are.
        InPlace walk;
        Compressed c = k.held->compressed_view(right ? mrows : mcols, bound);
        px = matmul_operand(X, "variable array");
        x1 = PyArray_NDIM(px) == 1;
        InPlace::Matrix xv = walk.matrix(px, !right);  // right: X as a column; left: X as a row
        if ((right ? xv.rows() : xv.cols()) != bound)
            tv::raise_value_error("the variable array changed while the product was built");
        npy_intp m = right ? mrows : xv.rows();
        npy_intp n = right ? xv.cols() : mcols;
        int mi = as_loop_bound(m), ni = as_loop_bound(n);
        int outer = right ? mi : ni, inner = right ? ni : mi;
        out = new_cells(m, n);
        char *base = static_cast<char *>(PyArray_DATA(arr(out)));
        npy_intp row_stride = static_cast<npy_intp>(n) * static_cast<npy_intp>(sizeof(PyObject *));
        PyObject *var_type = core_var_type();
        PyObject *type = tv::core::linexpr_type.get();
        for (int o = 0; o < outer; ++o) {
            npy_intp p0 = static_cast<npy_intp>(c.indptr.at(o)), p1 = static_cast<npy_intp>(c.indptr.at(o + 1));
            tv::Ref coefs = tv::own(PyList_New(p1 - p0));
            for (npy_intp p = p0; p < p1; ++p)
                PyList_SET_ITEM(coefs.get(), p - p0, tv::own(PyFloat_FromDouble(c.data[p])).release());
            for (int q = 0; q < inner; ++q) {
                int i = right ? o : q, j = right ? q : o;
                tv::Ref vars = tv::own(PyList_New(p1 - p0));
                bool checked = true;
                for (npy_intp p = p0; p < p1; ++p) {
                    npy_intp idx = static_cast<npy_intp>(c.indices.at(p));
                    PyObject *v = right ? xv.at(idx, q) : xv.at(q, idx);
                    if (reinterpret_cast<PyObject *>(Py_TYPE(v)) != var_type) checked = false;
                    Py_INCREF(v);
                    PyList_SET_ITEM(vars.get(), p - p0, v);
                }
                // Anything but a core Var is the core constructor's to refuse.
                tv::Ref le =
                    checked ? cell_from_lists(list_copy(coefs.get()), std::move(vars)) : tv::call(type, {coefs, vars});
                slot_put(base + i * row_stride + j * static_cast<npy_intp>(sizeof(PyObject *)), le.release());
            }
        }
    }
    return finish(mlinexpr_class().get(), std::move(out), right ? a1 : x1, right ? x1 : a1);
}

}  // namespace

tv::Ref mlinexpr_from_matmul_right_spmatrix(PyObject *, tv::Args &a) {
    return sparse_kernel(a[0], nullptr, a[1], true);
}
tv::Ref mlinexpr_from_matmul_left_spmatrix(PyObject *, tv::Args &a) {
    return sparse_kernel(a[1], nullptr, a[0], false);
}

}  // namespace ndexpr
