/*
 * Calls scipy.sparse's routines and wraps each sparse result through ScipySparseMaker, so every
 * value scipy returns stays a ScipySparse that later routines can take. Dense operands go through
 * dense(), which raises SystemError for anything but a numpy array before scipy is called.
 * Routines taking a format call scipy without the keyword when it is nullptr, leaving scipy's
 * default, and otherwise pass it as a str. The only shared state is the lazily looked-up
 * scipy.sparse attributes defined below.
 */
#include "scipynames.h"

namespace ndexpr {

// Each name in the routine list becomes sp_<name>, a lazy attribute of scipy.sparse, matching the
// extern declarations in scipynames.h.
#define NDEXPR_DEFINE_SP_ROUTINE(attr) tv::LazyAttr sp_##attr(scipy_sparse, #attr);
NDEXPR_SCIPY_SPARSE_ROUTINES(NDEXPR_DEFINE_SP_ROUTINE)
#undef NDEXPR_DEFINE_SP_ROUTINE

namespace {

ScipySparse made(tv::Ref m) { return ScipySparseMaker::make(std::move(m)); }

// A dense operand: a numpy array, which scipy reads through numpy.
PyObject *dense(PyObject *o) {
    numpy_api();
    if (!PyArray_Check(o)) tv::raise(PyExc_SystemError, "a dense operand of scipy's sparse routines is not an array");
    return o;
}

ScipySparse product(PyObject *left, PyObject *right) { return made(tv::own(PyNumber_MatrixMultiply(left, right))); }

// `first` is the routine's only positional argument, here the list of blocks.
ScipySparse call_format(PyObject *routine, tv::Ref first, const char *format) {
    if (!format) return made(tv::call(routine, {first}));
    tv::Ref f = tv::str(format);
    return made(tv::call_kw(routine, {first}, {{n_format, f}}));
}

ScipySparse kron_of(PyObject *left, PyObject *right, const char *format) {
    if (!format) return made(tv::call(sp_kron.get(), {left, right}));
    tv::Ref f = tv::str(format);
    return made(tv::call_kw(sp_kron.get(), {left, right}, {{n_format, f}}));
}

tv::Ref block_list(const std::vector<ScipySparse> &blocks) {
    // PyList_SET_ITEM takes over a reference, so each block hands over a new one through
    // ref().release(), and every slot is filled before the list is used.
    tv::Ref list = tv::own(PyList_New(static_cast<Py_ssize_t>(blocks.size())));
    for (size_t k = 0; k < blocks.size(); ++k)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), blocks[k].ref().release());
    return list;
}

// false picks scipy's sparse matrix class, not its sparse array class.
PyObject *matrix_class(SparseFormat format) { return scipy_class(format, false); }

}  // namespace

ScipySparse matmul(const ScipySparse &left, const ScipySparse &right) { return product(left.get(), right.get()); }

tv::Ref matmul(PyObject *dense_left, const ScipySparse &right) {
    return tv::own(PyNumber_MatrixMultiply(dense(dense_left), right.get()));
}

tv::Ref matmul(const ScipySparse &left, PyObject *dense_right) {
    return tv::own(PyNumber_MatrixMultiply(left.get(), dense(dense_right)));
}

ScipySparse kron(PyObject *dense_left, const ScipySparse &right, const char *format) {
    return kron_of(dense(dense_left), right.get(), format);
}

ScipySparse kron(const ScipySparse &left, const ScipySparse &right, const char *format) {
    return kron_of(left.get(), right.get(), format);
}

ScipySparse hstack(const std::vector<ScipySparse> &blocks, const char *format) {
    return call_format(sp_hstack.get(), block_list(blocks), format);
}

ScipySparse block_diag(const std::vector<ScipySparse> &blocks, const char *format) {
    return call_format(sp_block_diag.get(), block_list(blocks), format);
}

// With copy false, scipy may share m's arrays with the result where no conversion is needed.
ScipySparse converted(const ScipySparse &m, SparseFormat to, bool float64, bool copy) {
    PyObject *cls = matrix_class(to);
    PyObject *copy_flag = copy ? Py_True : Py_False;
    if (float64) return made(tv::call_kw(cls, {m.get()}, {{n_dtype, np_float64.get()}, {n_copy, copy_flag}}));
    return made(tv::call_kw(cls, {m.get()}, {{n_copy, copy_flag}}));
}

ScipySparse transposed(const ScipySparse &m) { return made(tv::getattr(m.get(), n_T)); }
ScipySparse copied(const ScipySparse &m) { return made(tv::call_method(m.get(), n_copy)); }
tv::Ref toarray(const ScipySparse &m) { return tv::call_method(m.get(), n_toarray); }
ScipySparse sorted_indices(const ScipySparse &m) { return made(tv::call_method(m.get(), n_sorted_indices)); }
// The method's return value is dropped: the call sorts m's indices in place.
void sort_indices(const ScipySparse &m) { tv::call_method(m.get(), n_sort_indices); }

ScipySparse csr_of_dense(PyObject *d, bool float64) {
    if (float64) return made(tv::call_kw(sp_csr_matrix.get(), {dense(d)}, {{n_dtype, np_float64.get()}}));
    return made(tv::call(sp_csr_matrix.get(), {dense(d)}));
}

// The triple is (data, indices, indptr) in scipy's constructor order, and the explicit shape keeps
// trailing empty rows and columns that inference from the indices would drop.
ScipySparse csr_of_arrays(PyObject *data, PyObject *indices, PyObject *indptr, PyObject *rows, PyObject *cols) {
    tv::Ref shape = tv::tuple({rows, cols});
    tv::Ref triple = tv::tuple({data, indices, indptr});
    return made(tv::call_kw(sp_csr_matrix.get(), {triple}, {{n_shape, shape}}));
}

ScipySparse identity(PyObject *n, bool csr) {
    if (csr) return made(tv::call_kw(sp_eye.get(), {n}, {{n_format, n_csr.get()}}));
    return made(tv::call(sp_eye.get(), {n}));
}

ScipySparse empty_csr(PyObject *rows, PyObject *cols) {
    tv::Ref shape = tv::tuple({rows, cols});
    // A shape tuple as the constructor's only argument makes a matrix with no stored entries.
    return made(tv::call_kw(sp_csr_matrix.get(), {shape}, {{n_dtype, np_float64.get()}}));
}

ScipySparse diagonal_csr(PyObject *d, PyObject *n) {
    tv::Ref zero = tv::integer(0);
    // Offset 0 puts d on the main diagonal, with d[k] at (k, k): d = [1, 2] and n = 2 give [[1,
    // 0], [0, 2]].
    return made(tv::call_kw(sp_spdiags.get(), {dense(d), zero.get(), n, n}, {{n_format, n_csr.get()}}));
}

ScipySparse unit_coo() {
    tv::Ref data = tv::list({tv::real(1.0)});
    tv::Ref rows = tv::list({tv::integer(0)});
    tv::Ref cols = tv::list({tv::integer(0)});
    tv::Ref index = tv::tuple({rows, cols});
    tv::Ref data_index = tv::tuple({data, index});
    // A single entry 1.0 at row 0, column 0; scipy infers the 1 x 1 shape from the largest
    // indices.
    return made(tv::call(sp_coo_matrix.get(), {data_index}));
}

bool is_scipy_matrix(PyObject *o, SparseFormat format, bool exact) {
    PyObject *cls = matrix_class(format);
    // The exact test compares types, so subclasses are refused; otherwise isinstance accepts them.
    if (exact) return Py_TYPE(o) == reinterpret_cast<PyTypeObject *>(cls);
    return tv::isinstance(o, cls);
}

}  // namespace ndexpr
