// The arithmetic of single elements: sums, differences, negations, products and
// quotients with a number of 0-d matrix variables (and of the one-element shapes (1,)
// and (1, 1)) and of the compact expressions of one row they give, in-place sums and
// `quicksum` over them included.
//
// A model written over tuple-indexed sets sums elements one by one: `x[j, 0] + x[j, 1]`,
// `quicksum(x[j, f] for f in F)`.  The steps of such a sum are those of whole arrays:
// each element becomes the compact expression of its variables through an identity
// part that scipy's constructor makes of a dense [1.0] (a COO matrix on the way), the
// parts of two operands are joined by scipy's hstack (two more constructors), a copy of
// a part is scipy's copy (one more), and shapes are broadcast by the utility module's
// Python functions: hundreds of microseconds for two terms, against a few for the sum of
// a row of ten through `x[j].sum()`.  Where every member the steps call is the classes'
// own and every operand is of an exact type, this file gives the steps' result without
// them: the identity part of an element is made as scipy's constructor lays it out
// (sparsemaker.h), a part is copied likewise, and the join of one-row parts is the
// concatenation of their values and of their indices (each shifted by the variables
// before it) with the index pointer [0, nnz], which is how hstack lays out one-row blocks
// (sorted or not; its compiled stacking copies each row's entries in order).
//
// What the result is, is the steps' result in every observable: its class, form and
// shape; its list of parts, one tuple per part as the steps leave it (a sum joins its
// operands' parts into one, an in-place sum appends one, a copy keeps one); each part's
// scipy class, dtypes, arrays and flags; the variable vectors (a copy's shares its
// source's variable array, a join's is a new concatenation, an element's a view of the
// element's array); the constant, computed with the same floating-point operations
// (0.0 * -1.0 is -0.0; a product by -1.0 keeps a NaN's sign); and what the steps leave
// changed behind: an operand's several parts merged into one, an in-place sum's
// receiver, the scalar expression a `quicksum` starts from.
//
// The route is taken only where that can be promised: the module names the steps look
// up (MLinExpr, MVar, the classes the operators test operands against, the utility
// functions) are still the module's, the members of the two classes the steps call are
// those they were made with (record_element_steps; the table test rebinds each in turn
// and sees the steps taken), `_keep_compact` is 1, every operand is exactly one of the
// module's classes without an attribute of its own beyond its fields, the core's Var,
// LinExpr or a plain number, and every part is a csr_matrix of float64 values and int32
// indices as scipy makes one (index pointer [0, nnz], every index within its columns).
// Everything is taken and checked before anything is made or changed; anything else
// returns an empty reference and the caller takes the steps, which give or raise what
// they give or raise.  From the first read to the last no Python code runs (the walk's
// scope, ndwalks.h, pauses the collector where an allocation could run it); the one
// Python call, scipy's sort of a (1, 1) element's scaled part, which caches the flag it
// reads, comes after everything is made.
#include "mlinexpr.h"

#include <climits>
#include <vector>

namespace ndexpr {
namespace {

// ---- the steps must be the classes' own ---------------------------------------------

// The members of the two classes that the steps call, and the classes the operators test
// their operands against, as the module bound them at set-up.
tv::MemberSnapshot linear_steps, variable_steps;
tv::Held var_class, nlexpr_class_bound;

bool own_steps() {
    return tv::global_or_null(n_MLinExpr).is(linear_steps.cls()) &&
           tv::global_or_null(n_MVar).is(variable_steps.cls()) && tv::global_or_null(n_Var).is(var_class.get()) &&
           tv::global_or_null(n_NLExpr).is(nlexpr_class_bound.get()) &&
           util_isscalar.matches(tv::global_or_null(n__isscalar).get()) &&
           util_broadcast_shapes.matches(tv::global_or_null(n__broadcast_shapes).get()) &&
           util_matmul_shape.matches(tv::global_or_null(n__matmul_shape).get()) && linear_steps.unchanged() &&
           variable_steps.unchanged() && keep_compact_of(linear_steps.cls());
}

bool is_exactly(PyObject *o, const tv::MemberSnapshot &steps) {
    return reinterpret_cast<PyObject *>(Py_TYPE(o)) == steps.cls();
}

// ---- operands --------------------------------------------------------------------------

// One stored part (A, x) of an expression, taken: a 1 x cols float64 CSR matrix of nnz
// entries as scipy makes one, over the variable vector x.
struct Part {
    tv::Ref matrix, variables, data, indices, vararr;
    npy_intp nnz = 0, cols = 0;
};

enum class Kind { element, row, number, linexpr };

struct Operand {
    Kind kind = Kind::number;
    PyObject *object = nullptr;
    int ndim = 0;             // element, row: 0, 1 or 2 (every extent 1)
    double value = 0.0;       // row: its constant; number: as float(); linexpr: its constant
    tv::Ref vararr;           // element: its variable array
    tv::Ref constant;         // row: `_const`
    tv::Ref parts_list;       // row: `_matmulparts`
    std::vector<Part> parts;  // row: its parts
};

// The instance dictionary of `o`, when it holds exactly the fields `names` and nothing
// that could shadow a member the steps call.
tv::Ref fields_only(PyObject *o, std::initializer_list<const tv::Name *> names) {
    tv::Ref dict = tv::instance_dict(o);
    if (!PyDict_CheckExact(dict.get()) || PyDict_GET_SIZE(dict.get()) != static_cast<Py_ssize_t>(names.size()))
        return tv::Ref();
    for (const tv::Name *name : names)
        if (PyDict_GetItemWithError(dict.get(), name->get()) == nullptr) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            return tv::Ref();
        }
    return dict;
}

PyObject *field(const tv::Ref &dict, const tv::Name &name) { return PyDict_GetItemWithError(dict.get(), name.get()); }

// The first slot of a non-empty object array (an empty slot reads as None).
PyObject *first_item(PyArrayObject *a) {
    PyObject *o;
    std::memcpy(&o, PyArray_DATA(a), sizeof(o));
    return o ? o : Py_None;
}

// A variable vector: an MVar of the module's class over a plain one-dimensional object
// array, whose first variable (the one a new vector's `_cmodel` is read from) is a core
// Var.
bool take_variables(PyObject *x, npy_intp cols, tv::Ref &vararr) {
    if (!is_exactly(x, variable_steps)) return false;
    tv::Ref dict = fields_only(x, {&n__vararr, &n__cmodel});
    if (!dict) return false;
    PyObject *a = field(dict, n__vararr);
    if (!plain_vector(a, NPY_OBJECT) || PyArray_DIM(reinterpret_cast<PyArrayObject *>(a), 0) != cols) return false;
    if (cols > 0 && !is_core_var(first_item(reinterpret_cast<PyArrayObject *>(a)))) return false;
    vararr = tv::borrow(a);
    return true;
}

bool take_row_part(PyObject *pair, Part &out) {
    if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
    PyObject *A = PyTuple_GET_ITEM(pair, 0), *x = PyTuple_GET_ITEM(pair, 1);
    std::optional<HeldArrays> held = arrays_held(A, SparseFormat::csr, false);
    if (!held) return false;
    PyObject *shape = held->shape.get();
    if (!PyTuple_CheckExact(shape) || PyTuple_GET_SIZE(shape) != 2) return false;
    PyObject *rows = PyTuple_GET_ITEM(shape, 0), *cols = PyTuple_GET_ITEM(shape, 1);
    if (!PyLong_CheckExact(rows) || !PyLong_CheckExact(cols) || PyLong_AsLong(rows) != 1) return false;
    long ncols = PyLong_AsLong(cols);
    if (ncols < 0 || ncols > INT_MAX) {
        PyErr_Clear();
        return false;
    }
    if (!plain_vector(held->data.get(), NPY_FLOAT64) || !plain_vector(held->indices.get(), NPY_INT32) ||
        !plain_vector(held->indptr.get(), NPY_INT32))
        return false;
    npy_intp nnz = PyArray_SIZE(arr(held->data));
    const int32_t *pointer = static_cast<const int32_t *>(PyArray_DATA(arr(held->indptr)));
    if (PyArray_SIZE(arr(held->indptr)) != 2 || pointer[0] != 0 || pointer[1] != nnz ||
        PyArray_SIZE(arr(held->indices)) != nnz)
        return false;
    const int32_t *index = static_cast<const int32_t *>(PyArray_DATA(arr(held->indices)));
    for (npy_intp k = 0; k < nnz; ++k)
        if (index[k] < 0 || index[k] >= ncols) return false;
    out.matrix = tv::borrow(A);
    out.variables = tv::borrow(x);
    out.data = std::move(held->data);
    out.indices = std::move(held->indices);
    out.nnz = nnz;
    out.cols = ncols;
    return take_variables(x, ncols, out.vararr);
}

// One of the element shapes: (), (1,) or (1, 1).
bool element_shaped(PyArrayObject *a) { return PyArray_NDIM(a) <= 2 && PyArray_SIZE(a) == 1; }

bool take_element(PyObject *o, Operand &out) {
    if (!is_exactly(o, variable_steps)) return false;
    tv::Ref dict = fields_only(o, {&n__vararr, &n__cmodel});
    if (!dict) return false;
    PyObject *a = field(dict, n__vararr);
    if (!PyArray_CheckExact(a) || PyArray_TYPE(reinterpret_cast<PyArrayObject *>(a)) != NPY_OBJECT) return false;
    PyArrayObject *v = reinterpret_cast<PyArrayObject *>(a);
    // Its view is the variable vector, which MVar keeps as it is only when writeable.
    if (!element_shaped(v) || !PyArray_ISWRITEABLE(v) || !is_core_var(first_item(v))) return false;
    out.kind = Kind::element;
    out.object = o;
    out.ndim = PyArray_NDIM(v);
    out.vararr = tv::borrow(a);
    return true;
}

// A compact expression of one element, its parts taken.  A receiver of an in-place sum
// (`receiver`) is only appended to: its constant must take a store, and its parts are
// neither read nor taken (its sums stay a step each, however many parts it holds).
bool take_row(PyObject *o, Operand &out, bool receiver = false) {
    if (!is_exactly(o, linear_steps)) return false;
    tv::Ref dict = fields_only(o, {&n__learr, &n__matmulparts, &n__const});
    if (!dict || field(dict, n__learr) != Py_None) return false;
    PyObject *parts = field(dict, n__matmulparts), *c = field(dict, n__const);
    if (!PyList_CheckExact(parts) || !PyArray_CheckExact(c)) return false;
    PyArrayObject *ca = reinterpret_cast<PyArrayObject *>(c);
    if (!element_shaped(ca) || PyArray_TYPE(ca) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(ca) || !PyArray_ISALIGNED(ca) ||
        (receiver && !PyArray_ISWRITEABLE(ca)))
        return false;
    out.kind = Kind::row;
    out.object = o;
    out.ndim = PyArray_NDIM(ca);
    std::memcpy(&out.value, PyArray_DATA(ca), sizeof(double));
    out.constant = tv::borrow(c);
    out.parts_list = tv::borrow(parts);
    if (receiver) return true;
    out.parts.resize(static_cast<size_t>(PyList_GET_SIZE(parts)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts); ++i)
        if (!take_row_part(PyList_GET_ITEM(parts, i), out.parts[static_cast<size_t>(i)])) return false;
    return true;
}

bool take_matrix_operand(PyObject *o, Operand &out) { return take_element(o, out) || take_row(o, out); }

// A number that the steps read with float() (and numpy with its own conversion where it
// is added in place): Python's and numpy's own real numbers, whose conversion runs no
// Python code.  `in_place`: numpy adds it to a float64 array as float() reads it (a
// Python int within 2**53, no wider float).
bool take_number(PyObject *o, Operand &out, bool in_place = false) {
    if (PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE)) return false;
    numpy_api();
    bool python = PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o);
    // numpy's timedelta64 is an integer scalar that the steps do not take as a number.
    bool numpy_real = (PyArray_IsScalar(o, Integer) && !PyArray_IsScalar(o, Timedelta)) || PyArray_IsScalar(o, Bool) ||
                      PyArray_IsScalar(o, Half) || PyArray_IsScalar(o, Float) || PyArray_IsScalar(o, Double);
    if (!python && !numpy_real) return false;
    double v = PyFloat_Check(o) ? PyFloat_AS_DOUBLE(o) : PyLong_Check(o) ? PyLong_AsDouble(o) : -1.0;
    if (!PyFloat_Check(o) && !PyLong_Check(o)) {
        tv::Ref f = tv::Ref::steal(PyNumber_Float(o));
        if (!f) {
            PyErr_Clear();
            return false;
        }
        v = PyFloat_AS_DOUBLE(f.get());
    } else if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    if (in_place && PyLong_CheckExact(o) && !(v >= -9007199254740992.0 && v <= 9007199254740992.0)) return false;
    out.kind = Kind::number;
    out.object = o;
    out.value = v;
    return true;
}

// The empty scalar expression a `quicksum` starts from: the core's LinExpr without terms
// and without a deferred part, of any constant.
bool take_empty_linexpr(PyObject *o, Operand &out) {
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject *>(tv::core::linexpr_type.get())) return false;
    TVLinExprObject *le = reinterpret_cast<TVLinExprObject *>(o);
    if (le->cont_ref != Py_None || !PyList_CheckExact(le->coef_list) || !PyList_CheckExact(le->var_list) ||
        PyList_GET_SIZE(le->coef_list) != 0 || PyList_GET_SIZE(le->var_list) != 0)
        return false;
    out.kind = Kind::linexpr;
    out.object = o;
    out.value = le->constant;
    return true;
}

// ---- what the route makes ----------------------------------------------------------------

PyObject *no_args() {
    static PyObject *empty = nullptr;  // kept for the life of the process
    if (empty == nullptr) empty = tv::check(PyTuple_New(0));
    return empty;
}

tv::Ref vector_of(int type, npy_intp n) { return tv::own(PyArray_SimpleNew(1, &n, type)); }

// A 1 x cols csr_matrix of these entries, made as the constructor lays it out.
tv::Ref one_row(const std::vector<double> &values, const std::vector<int32_t> &indices, npy_intp cols) {
    npy_intp nnz = static_cast<npy_intp>(values.size());
    tv::Ref data = vector_of(NPY_FLOAT64, nnz), index = vector_of(NPY_INT32, nnz), pointer = vector_of(NPY_INT32, 2);
    if (nnz > 0) {
        std::memcpy(PyArray_DATA(arr(data)), values.data(), static_cast<size_t>(nnz) * sizeof(double));
        std::memcpy(PyArray_DATA(arr(index)), indices.data(), static_cast<size_t>(nnz) * sizeof(int32_t));
    }
    int32_t *p = static_cast<int32_t *>(PyArray_DATA(arr(pointer)));
    p[0] = 0;
    p[1] = static_cast<int32_t>(nnz);
    tv::Ref shape = tv::tuple({tv::integer(1), tv::own(PyLong_FromSsize_t(cols))});
    tv::Ref made = made_as_constructed(
        SparseFormat::csr, false, MatrixArrays{data.get(), pointer.get(), index.get(), nullptr, nullptr}, shape.get());
    if (!made) tv::raise(PyExc_SystemError, "scipy's layout of csr_matrix was lost");
    return made;
}

// MVar(vararr) of the module's own class and members: the array kept, `_cmodel` its
// first variable's model (None without variables).
tv::Ref variables_over(PyObject *vararr) {
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(vararr);
    tv::Ref first = PyArray_SIZE(a) == 0 ? tv::Ref() : tv::borrow(first_item(a));
    tv::Ref cmodel = first ? tv::getattr(first.get(), n__cmodel) : tv::none();
    PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(variable_steps.cls());
    tv::Ref made = tv::own(PyBaseObject_Type.tp_new(cls, no_args(), nullptr));
    tv::Ref dict = tv::instance_dict(made.get());
    tv::check_status(PyDict_SetItem(dict.get(), n__vararr.get(), vararr));
    tv::check_status(PyDict_SetItem(dict.get(), n__cmodel.get(), cmodel.get()));
    return made;
}

// MLinExpr(matmulparts=parts, b=constant) of the module's own class and members.
tv::Ref expression_of(tv::Ref parts, tv::Ref constant) {
    PyTypeObject *cls = reinterpret_cast<PyTypeObject *>(linear_steps.cls());
    tv::Ref made = tv::own(PyBaseObject_Type.tp_new(cls, no_args(), nullptr));
    tv::set_instance_field(made.get(), n__learr, Py_None);
    tv::set_instance_field(made.get(), n__matmulparts, parts.get());
    tv::set_instance_field(made.get(), n__const, constant.get());
    return made;
}

// A new float64 array of the element shape of `ndim` dimensions holding `value`.
tv::Ref constant_of(int ndim, double value) {
    npy_intp dims[2] = {1, 1};
    tv::Ref c = tv::own(PyArray_SimpleNew(ndim, dims, NPY_FLOAT64));
    std::memcpy(PyArray_DATA(arr(c)), &value, sizeof(double));
    return c;
}

tv::Ref parts_of_one(PyObject *matrix, PyObject *variables) {
    tv::Ref pair = tv::tuple({matrix, variables});
    return tv::list({pair});
}

// The variable vector of an element's expression: a view of its array as one dimension.
tv::Ref element_vararr(const Operand &e) {
    npy_intp one = 1;
    PyArray_Dims dims = {&one, 1};
    return tv::own(PyArray_Newshape(arr(e.vararr), &dims, NPY_CORDER));
}

// ---- an operand as one part ------------------------------------------------------------

// What the steps read of an operand once it is the compact expression of one element
// with its parts merged: its single part's entries over its variables (none for an
// expression without parts), and its constant.
struct Merged {
    bool has_part = false;
    std::vector<double> values;
    std::vector<int32_t> indices;
    npy_intp cols = 0;
    tv::Ref vararr;  // the part's variable array (an element's: the view)
    double constant = 0.0;
};

// The entries of parts, side by side: the columns of each after those before it.
void append_entries(Merged &m, const double *values, const int32_t *indices, npy_intp nnz, npy_intp cols) {
    for (npy_intp k = 0; k < nnz; ++k) {
        m.values.push_back(values[k]);
        m.indices.push_back(static_cast<int32_t>(indices[k] + m.cols));
    }
    m.cols += cols;
}

// A new object array of the variables of `arrays`, one after the other (np.concatenate).
tv::Ref joined_variables(const std::vector<PyObject *> &arrays) {
    npy_intp n = 0;
    for (PyObject *a : arrays) n += PyArray_SIZE(reinterpret_cast<PyArrayObject *>(a));
    tv::Ref out = vector_of(NPY_OBJECT, n);
    PyObject **slot = static_cast<PyObject **>(PyArray_DATA(arr(out)));
    for (PyObject *a : arrays) {
        PyArrayObject *v = reinterpret_cast<PyArrayObject *>(a);
        const char *p = static_cast<const char *>(PyArray_DATA(v));
        for (npy_intp k = 0; k < PyArray_SIZE(v); ++k, p += PyArray_STRIDE(v, 0)) {
            PyObject *item;
            std::memcpy(&item, p, sizeof(item));
            if (item == nullptr) item = Py_None;  // an empty slot reads as None
            Py_INCREF(item);
            Py_XSETREF(*slot, item);
            ++slot;
        }
    }
    return out;
}

// The entries and columns of an operand's parts (an element's: one of each).
void count_entries(const Operand &o, npy_intp &nnz, npy_intp &cols) {
    if (o.kind == Kind::element) {
        ++nnz;
        ++cols;
    }
    for (const Part &p : o.parts) {
        nnz += p.nnz;
        cols += p.cols;
    }
}

// Whether a join of the parts of these operands stays within hstack's int32 indices.
bool joinable(const Operand &a, const Operand *b = nullptr) {
    npy_intp nnz = 0, cols = 0;
    count_entries(a, nnz, cols);
    if (b != nullptr && b->object != a.object) count_entries(*b, nnz, cols);
    return nnz <= INT_MAX && cols <= INT_MAX;
}

// `_concat_matmulparts()` of an expression taken: several parts are joined into one,
// which replaces them (a new list of the one part); one part or none stays as it is.
// Returns what the steps read of it then.
Merged merge(Operand &o) {
    Merged m;
    m.constant = o.value;
    if (o.kind == Kind::element) {
        m.has_part = true;
        m.values = {1.0};
        m.indices = {0};
        m.cols = 1;
        m.vararr = element_vararr(o);
        return m;
    }
    if (o.parts.empty()) return m;
    m.has_part = true;
    if (o.parts.size() == 1) {
        const Part &p = o.parts.front();
        append_entries(m, static_cast<const double *>(PyArray_DATA(arr(p.data))),
                       static_cast<const int32_t *>(PyArray_DATA(arr(p.indices))), p.nnz, p.cols);
        m.vararr = tv::borrow(p.vararr.get());
        return m;
    }
    std::vector<PyObject *> arrays;
    for (const Part &p : o.parts) {
        append_entries(m, static_cast<const double *>(PyArray_DATA(arr(p.data))),
                       static_cast<const int32_t *>(PyArray_DATA(arr(p.indices))), p.nnz, p.cols);
        arrays.push_back(p.vararr.get());
    }
    m.vararr = joined_variables(arrays);
    tv::Ref matrix = one_row(m.values, m.indices, m.cols);
    tv::Ref variables = variables_over(m.vararr.get());
    tv::Ref merged = parts_of_one(matrix.get(), variables.get());
    tv::set_instance_field(o.object, n__matmulparts, merged.get());
    // The operand now holds the merged part alone.
    Part whole;
    whole.matrix = std::move(matrix);
    whole.variables = std::move(variables);
    whole.vararr = tv::borrow(m.vararr.get());
    whole.nnz = static_cast<npy_intp>(m.values.size());
    whole.cols = m.cols;
    o.parts.clear();
    o.parts.push_back(std::move(whole));
    return m;
}

// The same operand read again (an object on both sides of an operation).
Merged again(const Merged &m) {
    Merged out;
    out.has_part = m.has_part;
    out.values = m.values;
    out.indices = m.indices;
    out.cols = m.cols;
    out.vararr = m.vararr ? m.vararr.dup() : tv::Ref();
    out.constant = m.constant;
    return out;
}

// Its values times f (a negated copy's: f -1.0), its constant likewise.
void scale(Merged &m, double f) {
    for (double &v : m.values) v = times(v, f);
    m.constant = times(m.constant, f);
}

// ---- the results -------------------------------------------------------------------------

// `_add_compact_mlinexpr_compact` of two merged operands: their constants summed (left
// first), their parts joined into one new part over a new concatenation of their
// variables; an expression without parts where neither has one.
tv::Ref joined(const Merged &left, const Merged &right, int ndim) {
    tv::Ref constant = constant_of(ndim, left.constant + right.constant);
    tv::Ref parts = tv::own(PyList_New(0));
    if (!left.has_part && !right.has_part) return expression_of(std::move(parts), std::move(constant));
    Merged all;
    std::vector<PyObject *> arrays;
    for (const Merged *m : {&left, &right}) {
        if (!m->has_part) continue;
        append_entries(all, m->values.data(), m->indices.data(), static_cast<npy_intp>(m->values.size()), m->cols);
        arrays.push_back(m->vararr.get());
    }
    tv::Ref matrix = one_row(all.values, all.indices, all.cols);
    tv::Ref vararr = joined_variables(arrays);
    tv::Ref variables = variables_over(vararr.get());
    return expression_of(parts_of_one(matrix.get(), variables.get()), std::move(constant));
}

// `copy()` of a merged operand, then its `+= addend` (a number, 0.0 for none): a copy of
// its part over a new handle of the same variable array, its constant plus the addend.
tv::Ref copied(const Merged &m, int ndim, double constant) {
    tv::Ref c = constant_of(ndim, constant);
    if (!m.has_part) return expression_of(tv::own(PyList_New(0)), std::move(c));
    tv::Ref matrix = one_row(m.values, m.indices, m.cols);
    tv::Ref variables = variables_over(m.vararr.get());
    return expression_of(parts_of_one(matrix.get(), variables.get()), std::move(c));
}

// The expression of an element scaled where it is (`x._toexpr()`, then `*= f`): its own
// identity part over a view of its variable.
tv::Ref element_scaled(const Operand &e, double f) {
    Merged m = merge(const_cast<Operand &>(e));
    if (f != 1.0) scale(m, f);
    tv::Ref matrix = one_row(m.values, m.indices, m.cols);
    tv::Ref variables = variables_over(m.vararr.get());
    return expression_of(parts_of_one(matrix.get(), variables.get()), constant_of(e.ndim, m.constant));
}

int joint_ndim(const Operand &a, const Operand &b) { return std::max(a.ndim, b.ndim); }

// A first look that every operation of the two classes pays: whether `o` is of one of
// the classes exactly, its element or constant array of an element's shape (read as
// attribute lookup reads it, which makes no dictionary of inline attributes).
bool element_candidate(PyObject *o) {
    const tv::Name *field;
    if (is_exactly(o, variable_steps))
        field = &n__vararr;
    else if (is_exactly(o, linear_steps))
        field = &n__const;
    else
        return false;
    numpy_api();
    tv::Ref a = tv::instance_field_or_null(o, *field);
    return a && PyArray_CheckExact(a.get()) && element_shaped(arr(a));
}

// The same first look at the other operand, by its type alone: one of the two classes
// exactly, the core's LinExpr, or a number of Python's or numpy's (arrays, the operand of
// most other sums and products, are told apart here).
bool operand_candidate(PyObject *o) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(o));
    if (type == variable_steps.cls() || type == linear_steps.cls() || type == tv::core::linexpr_type.get() ||
        PyFloat_Check(o) || PyLong_Check(o))
        return true;
    numpy_api();
    return PyArray_IsScalar(o, Number);
}

// What every route asks after that first look.
bool route_open() { return core_var_type() && own_steps() && made_as_ready(SparseFormat::csr, false); }

}  // namespace

// =====================================================================================
// Entry points
// =====================================================================================

namespace {

// The members `names` of the class the module binds under `cls`, recorded.
void record_members(tv::MemberSnapshot &steps, const tv::Name &cls, std::initializer_list<const char *> names) {
    tv::Ref bound = tv::global_or_null(cls);
    if (bound && PyType_Check(bound.get())) steps.record(bound.get(), names);
}

}  // namespace

void record_element_steps() {
    // Each member the steps call (the table test proves the list both ways), and those
    // whose addition would change how the steps make and read the objects (__new__,
    // __getattribute__, __setattr__), recorded as absent.
    // clang-format off: the member names, packed
    record_members(linear_steps, n_MLinExpr,
                   {"__new__", "__getattribute__", "__setattr__", "__init__", "__add__", "__radd__", "__sub__",
                    "__rsub__", "__iadd__", "__mul__", "__rmul__", "__imul__", "__truediv__", "_is_compact",
                    "_allows_compact", "_leading_adim", "shape", "size", "copy", "_copy_compact",
                    "_concat_matmulparts", "_from_mvar", "_from_mvar_compact", "_from_compact_affine_expr",
                    "_add_compact_mlinexpr", "_add_compact_mlinexpr_compact", "_iadd_compact_mlinexpr",
                    "_iadd_compact_mlinexpr_compact", "_iadd_compact_linexpr", "_imul_compact_scalar",
                    "_add_matmul_part"});
    record_members(variable_steps, n_MVar, {"__new__", "__getattribute__", "__init__", "__setattr__", "__add__",
                                            "__sub__", "__mul__", "__rmul__", "_toexpr", "copy", "fromlist", "shape",
                                            "ndim"});
    // clang-format on
    var_class.set(tv::global_or_null(n_Var));
    nlexpr_class_bound.set(tv::global_or_null(n_NLExpr));
}

tv::Ref element_sum(PyObject *self, PyObject *other, ElementSum op) {
    if (!operand_candidate(other) || !element_candidate(self) || !route_open()) return tv::Ref();
    Operand s, o;
    // From the first read to the last, nothing runs Python code: no finaliser either.
    InPlace walk;
    if (!take_matrix_operand(self, s)) return tv::Ref();
    const bool reflected = op == ElementSum::radd || op == ElementSum::rsub;
    const bool subtract = op == ElementSum::sub || op == ElementSum::rsub;
    if (!(take_matrix_operand(other, o) || take_number(other, o) ||
          (op == ElementSum::radd && take_empty_linexpr(other, o))))
        return tv::Ref();
    if (!joinable(s, &o)) return tv::Ref();
    const bool by_variable = s.kind == Kind::element;

    if (o.kind == Kind::number || o.kind == Kind::linexpr) {
        // self + n, n + self, self - n: a copy of self plus float(n) (-1.0 * n for the
        // difference); n - self: a copy of the negated copy of self plus float(n).
        if (o.kind == Kind::linexpr) tv::call_method(other, n__flatten);
        Merged m = merge(s);
        double addend = o.value;
        if (op == ElementSum::sub) addend = times(addend, -1.0);
        if (op == ElementSum::rsub) scale(m, -1.0);
        tv::Ref result = copied(m, s.ndim, m.constant + addend);
        // The scalar expression's own lists went to MVar.fromlist (Python code may keep
        // them): the collector tracks it from then on, as the steps leave it.
        if (o.kind == Kind::linexpr) TVLinExpr_Track(other);
        return result;
    }

    // Two matrix operands.  Which one is on the left of the join, and which is negated,
    // is the steps': a variable's reflected operators hand its expression to the other
    // operand's forward operator, an expression's reflected sum is its own forward sum.
    const int ndim = joint_ndim(s, o);
    if (!reflected) {
        Merged left = merge(s);
        // A difference negates a copy of its right operand first (merging it), then
        // joins; the same object on both sides is merged once.
        Merged right = o.object == s.object ? again(left) : merge(o);
        if (subtract) scale(right, -1.0);
        return joined(left, right, ndim);
    }
    if (by_variable) {
        // other + x is other + x._toexpr(); other - x is other + (-1.0 * x._toexpr()).
        Merged left = merge(o);
        Merged right = o.object == s.object ? again(left) : merge(s);
        if (subtract) scale(right, -1.0);
        return joined(left, right, ndim);
    }
    // e.__radd__(other) is e + other; e.__rsub__(other) is (-1.0 * e) + other.
    Merged left = merge(s);
    Merged right = o.object == s.object ? again(left) : merge(o);
    if (subtract) scale(left, -1.0);
    return joined(left, right, ndim);
}

tv::Ref element_inplace_sum(PyObject *self, PyObject *other) {
    if (!operand_candidate(other) || !element_candidate(self) || !route_open()) return tv::Ref();
    Operand s, o;
    InPlace walk;
    if (!take_row(self, s, true) || other == self) return tv::Ref();
    if (!take_matrix_operand(other, o) && !take_number(other, o, true)) return tv::Ref();
    if (o.kind == Kind::number) {
        // numpy adds n into the constant as it reads it.
        double value = s.value + o.value;
        std::memcpy(PyArray_DATA(arr(s.constant)), &value, sizeof(double));
        return tv::borrow(self);
    }
    // The receiver's constant takes the operand's in place: its shape cannot grow, and
    // the operand's must not be the receiver's own array.
    if (o.ndim > s.ndim || (o.kind == Kind::row && o.constant.get() == s.constant.get()) || !joinable(o))
        return tv::Ref();
    Merged m = merge(o);
    double value = s.value + m.constant;
    std::memcpy(PyArray_DATA(arr(s.constant)), &value, sizeof(double));
    if (m.has_part) {
        // A copy of the operand's part over a new handle of its variables, appended.
        tv::Ref matrix = one_row(m.values, m.indices, m.cols);
        tv::Ref variables = variables_over(m.vararr.get());
        tv::Ref pair = tv::tuple({matrix, variables});
        tv::check_status(PyList_Append(s.parts_list.get(), pair.get()));
    }
    return tv::borrow(self);
}

tv::Ref element_scale(PyObject *self, PyObject *factor, ElementScale op) {
    if ((op != ElementScale::neg && !operand_candidate(factor)) || !element_candidate(self) || !route_open())
        return tv::Ref();
    tv::Ref result, sorted;
    {
        Operand s, n;
        InPlace walk;
        if (!take_matrix_operand(self, s) || !joinable(s)) return tv::Ref();
        double f = -1.0;
        if (op != ElementScale::neg) {
            if (!take_number(factor, n)) return tv::Ref();
            f = n.value;
            if (op == ElementScale::div) {
                // The steps' reciprocal raises for 0: theirs to raise.
                if (f == 0.0) return tv::Ref();
                f = 1.0 / f;
            }
        }
        // A variable's product scales its new expression where it is; everything else
        // scales a copy (the quotient of a variable a copy of its expression).
        if (s.kind == Kind::element && op != ElementScale::div) {
            result = element_scaled(s, f);
            // The identity part that `_from_mvar_compact` sorts where the element is (1, 1).
            if (s.ndim == 2) sorted = tv::own(PySequence_GetItem(PyList_GET_ITEM(parts_of(result.get()).get(), 0), 0));
        } else {
            Merged m = merge(s);
            if (f != 1.0) scale(m, f);
            result = copied(m, s.ndim, m.constant);
        }
    }
    // scipy's sort, which caches the flag it reads: Python code, run once all is made.
    if (sorted) tv::call_method(sorted.get(), n_sort_indices);
    return result;
}

bool join_one_row_parts(PyObject *self) {
    if (!element_candidate(self) || !route_open()) return false;
    Operand s;
    InPlace walk;
    if (!take_row(self, s) || s.parts.size() < 2 || !joinable(s)) return false;
    merge(s);
    return true;
}

}  // namespace ndexpr
