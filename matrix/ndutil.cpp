#define TEVANOPY_NDUTIL_DEFINES_ARRAY_API
#include "ndutil.h"

namespace ndexpr {
void numpy_api_import() {
    if (PyArray_API != nullptr) return;
    if (_import_array() < 0) {
        PyArray_API = nullptr;
        throw tv::PyErrSet{};
    }
}

PyArrayObject *object_array(PyObject *o, const char *what) {
    numpy_api();
    if (!is_object_array(o)) {
        tv::raise_format(PyExc_TypeError, "%s must be a numpy array of dtype object, not %.200s", what,
                         PyArray_Check(o) ? "an array of another dtype" : Py_TYPE(o)->tp_name);
    }
    return reinterpret_cast<PyArrayObject *>(o);
}

tv::Ref shape_tuple(PyArrayObject *arr) {
    int nd = PyArray_NDIM(arr);
    npy_intp *dims = PyArray_DIMS(arr);
    tv::Ref t = tv::own(PyTuple_New(nd));
    for (int i = 0; i < nd; ++i) PyTuple_SET_ITEM(t.get(), i, tv::own(PyLong_FromSsize_t(dims[i])).release());
    return t;
}

// ---- iterators ----------------------------------------------------------

Iter::Iter(NpyIter *it) : it_(it) {
    if (it_ == nullptr) throw tv::PyErrSet{};
}

NpyIter *new_c_order_iter(PyArrayObject *arr) {
    NpyIter *it = NpyIter_New(arr,
                              NPY_ITER_READONLY | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_REFS_OK | NPY_ITER_ZEROSIZE_OK,
                              NPY_CORDER, NPY_NO_CASTING, nullptr);
    if (it == nullptr) throw tv::PyErrSet{};
    return it;
}

tv::Refs c_order_items(PyArrayObject *arr) {
    tv::Refs items;
    if (PyArray_SIZE(arr) == 0) return items;
    items.reserve(static_cast<size_t>(PyArray_SIZE(arr)));
    Iter it(new_c_order_iter(arr));
    it.run([&](char **data, npy_intp *stride, npy_intp count) {
        char *p = data[0];
        for (npy_intp n = count; n > 0; --n, p += stride[0]) items.push_back(tv::borrow(slot_get(p)));
    });
    return items;
}

tv::Ref element_list(PyArrayObject *arr) {
    tv::Refs items = c_order_items(arr);
    tv::Ref list = tv::own(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return list;
}

NpyIter *new_reduce_iter(PyArrayObject *src, PyArrayObject *dst, std::vector<int> &axes) {
    PyArrayObject *ops[2] = {src, dst};
    npy_uint32 flags = NPY_ITER_REFS_OK | NPY_ITER_REDUCE_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_BUFFERED |
                       NPY_ITER_ZEROSIZE_OK;
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE, NPY_ITER_READWRITE};
    tv::Ref dtype = tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_OBJECT)));
    PyArray_Descr *dtypes[2] = {reinterpret_cast<PyArray_Descr *>(dtype.get()),
                                reinterpret_cast<PyArray_Descr *>(dtype.get())};
    // An empty axes list (0-d input) must still be a list, not "no op_axes".
    std::vector<int> buf(axes.begin(), axes.end());
    buf.push_back(0);
    int *op_axes[2] = {nullptr, buf.data()};
    NpyIter *it = NpyIter_AdvancedNew(2, ops, flags, NPY_KEEPORDER, NPY_SAFE_CASTING, op_flags, dtypes,
                                      static_cast<int>(axes.size()), op_axes, nullptr, 0);
    if (it == nullptr) throw tv::PyErrSet{};
    return it;
}

// ---- axes ---------------------------------------------------------------

// The axis as the message shows it: format(axis), except that the entries of a tuple
// or list that are numpy scalars print as their str (numpy 2's repr would show
// "np.int64(1)").
static tv::Ref axis_text(PyObject *axis) {
    bool is_tuple = PyTuple_Check(axis), is_list = PyList_Check(axis);
    if (!is_tuple && !is_list) {
        tv::Ref empty = tv::str("");
        return tv::own(PyObject_Format(axis, empty.get()));
    }
    tv::Ref items = tv::own(PySequence_Tuple(axis));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    tv::Ref parts = tv::own(PyList_New(n));
    PyObject *generic = np_generic.get();
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *e = PyTuple_GET_ITEM(items.get(), i);
        tv::Ref t = tv::isinstance(e, generic) ? tv::own(PyObject_Str(e)) : tv::own(PyObject_Repr(e));
        PyList_SET_ITEM(parts.get(), i, t.release());
    }
    tv::Ref sep = tv::str(", ");
    tv::Ref body = tv::own(PyUnicode_Join(sep.get(), parts.get()));
    if (is_tuple) {
        return tv::own(n == 1 ? PyUnicode_FromFormat("(%U,)", body.get()) : PyUnicode_FromFormat("(%U)", body.get()));
    }
    return tv::own(PyUnicode_FromFormat("[%U]", body.get()));
}

std::vector<int> axes_list(PyObject *axis, int ndim) {
    tv::Ref fn = tv::global(n__axis_to_axeslist);
    tv::Ref nd = tv::integer(ndim);
    PyObject *res = PyObject_CallFunctionObjArgs(fn.get(), axis, nd.get(), nullptr);
    if (res == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw tv::PyErrSet{};
        tv::Ref context = tv::pending_exception();
        tv::Ref text = axis_text(axis);
        tv::Ref msg = tv::own(PyUnicode_FromFormat("Invalid axis specifications: %U", text.get()));
        tv::Ref code = tv::integer(-1);
        tv::raise_tevano_error_code(code.get(), msg.get(), std::move(context));
    }
    tv::Ref list = tv::Ref::steal(res);
    // A tuple of the entries: converting one may run code that changes a list.
    tv::Ref seq = tv::own(PySequence_Tuple(list.get()));
    Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    if (n != ndim) tv::raise_value_error("the axes list does not match the operand's dimensions");
    std::vector<int> axes(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        long v = tv::as_long(PyTuple_GET_ITEM(seq.get(), i));
        if (v < -1 || v >= ndim) tv::raise_value_error("the axes list does not match the operand's dimensions");
        axes[static_cast<size_t>(i)] = static_cast<int>(v);
    }
    return axes;
}

std::vector<npy_intp> reduced_dims(PyArrayObject *src, const std::vector<int> &axes) {
    std::vector<npy_intp> kept;
    for (size_t d = 0; d < axes.size(); ++d)
        if (axes[d] != -1) kept.push_back(PyArray_DIM(src, static_cast<int>(d)));
    return kept;
}

tv::Ref reduced_shape(PyArrayObject *src, const std::vector<int> &axes) {
    std::vector<npy_intp> kept = reduced_dims(src, axes);
    tv::Ref shape = tv::own(PyTuple_New(static_cast<Py_ssize_t>(kept.size())));
    for (size_t k = 0; k < kept.size(); ++k)
        PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(k), tv::own(PyLong_FromSsize_t(kept[k])).release());
    return shape;
}

PyObject *shared_one() {
    static PyObject *one = nullptr;  // kept for the life of the process
    if (one == nullptr) one = tv::check(PyFloat_FromDouble(1.0));
    return one;
}

// ---- arrays ------------------------------------------------------------

tv::Ref as_array(PyObject *o) {
    numpy_api();
    if (PyArray_Check(o)) return tv::borrow(o);
    return tv::own(PyArray_FROM_O(o));
}

tv::Ref iter_operand(PyObject *o, npy_uint32 op_flags) {
    numpy_api();
    if (!PyArray_Check(o) && (op_flags & (NPY_ITER_READWRITE | NPY_ITER_WRITEONLY)) != 0)
        tv::raise_type_error(
            "Iterator operand is flagged as writeable, but is an object which cannot be written back to via "
            "WRITEBACKIFCOPY");
    return as_array(o);
}

tv::Ref plain_array(tv::Ref o) {
    numpy_api();
    if (!PyArray_Check(o.get()) || PyArray_CheckExact(o.get())) return o;
    return tv::own(PyArray_View(arr(o), nullptr, &PyArray_Type));
}

tv::Ref object_descr() {
    numpy_api();
    return tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_OBJECT)));
}

tv::Ref float64_descr() {
    numpy_api();
    return tv::own(reinterpret_cast<PyObject *>(PyArray_DescrFromType(NPY_FLOAT64)));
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

tv::Ref scalable_values(PyObject *matrix, const char *what) {
    tv::Ref values = tv::getattr(matrix, n_data);
    numpy_api();
    if (!PyArray_Check(values.get())) tv::raise_format(PyExc_TypeError, "%s values must be a numpy array", what);
    PyArrayObject *va = arr(values);
    if (PyArray_TYPE(va) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(va))
        tv::raise_format(PyExc_TypeError, "%s values must be float64", what);
    if (PyArray_NDIM(va) != 1 || !PyArray_ISCARRAY(va))
        tv::raise_format(PyExc_ValueError, "%s values must be a writeable contiguous array", what);
    return values;
}

Iter::Iter(int nop, PyArrayObject **ops, npy_uint32 flags, const npy_uint32 *op_flags, PyArray_Descr **dtypes,
           int oa_ndim, int **op_axes) {
    numpy_api();
    it_ = NpyIter_AdvancedNew(nop, ops, flags, NPY_KEEPORDER, NPY_SAFE_CASTING, const_cast<npy_uint32 *>(op_flags),
                              dtypes, oa_ndim, op_axes, nullptr, 0);
    if (it_ == nullptr) throw tv::PyErrSet{};
}

Iter::~Iter() noexcept(false) {
    NpyIter *it = it_;
    it_ = nullptr;
    if (it == nullptr || !tv::may_touch_objects()) return;
    // Keep the error that is leaving the loop; a write-back error on top is dropped.
    tv::PendingError pending;
    NpyIter_Deallocate(it);
}

void Iter::close() {
    NpyIter *it = it_;
    it_ = nullptr;
    if (it != nullptr && NpyIter_Deallocate(it) != NPY_SUCCEED) throw tv::PyErrSet{};
}

tv::Ref hold_in_array(PyObject *obj) {
    numpy_api();
    tv::Ref a = tv::own(PyArray_SimpleNew(0, nullptr, NPY_OBJECT));
    Py_INCREF(obj);
    slot_put(static_cast<char *>(PyArray_DATA(arr(a))), obj);
    return a;
}

// Python's unpacking (`a, b, ... = obj`), with its error texts.
// ---- views, text forms, values --------------------------------------------------

// The byte range an array's elements occupy; empty for an array without elements.
static bool byte_range(PyArrayObject *a, char *&low, char *&high) {
    if (PyArray_SIZE(a) == 0) return false;
    char *base = static_cast<char *>(PyArray_DATA(a));
    npy_intp lo = 0, hi = 0;
    for (int d = 0; d < PyArray_NDIM(a); ++d) {
        npy_intp extent = PyArray_STRIDE(a, d) * (PyArray_DIM(a, d) - 1);
        if (extent < 0) lo += extent; else hi += extent;
    }
    low = base + lo;
    high = base + hi + PyArray_ITEMSIZE(a);
    return true;
}

// Whether the memory of two arrays may overlap (numpy's bounds test).  Advanced
// indexing always gives fresh buffers, so overlapping bounds mean a view.
bool shares_memory(PyObject *a, PyObject *b) {
    numpy_api();
    if (!PyArray_Check(a) || !PyArray_Check(b)) return false;
    char *alo, *ahi, *blo, *bhi;
    if (!byte_range(reinterpret_cast<PyArrayObject *>(a), alo, ahi)) return false;
    if (!byte_range(reinterpret_cast<PyArrayObject *>(b), blo, bhi)) return false;
    return alo < bhi && blo < ahi;
}

// numpy's element formatter for the text form: " " + str(o).
static PyObject *format_element(PyObject *, PyObject *o) {
    PyObject *text = PyObject_Str(o);
    if (text == nullptr) return nullptr;
    PyObject *out = PyUnicode_FromFormat(" %U", text);
    Py_DECREF(text);
    return out;
}

static PyMethodDef format_element_def = {"<lambda>", format_element, METH_O, nullptr};

static PyObject *element_formatter() {
    static PyObject *fn = nullptr;
    if (fn == nullptr) fn = tv::check(PyCFunction_New(&format_element_def, nullptr));
    return fn;
}

// repr() of the element array with numpy's print options set for the text form; the
// options in force before are restored also when printing fails.
tv::Ref element_text(PyObject *elements) {
    tv::Ref formatter = tv::own(PyDict_New());
    tv::check_status(PyDict_SetItemString(formatter.get(), "object", element_formatter()));
    tv::Ref manager = tv::call_kw(np_printoptions.get(), {}, {{n_formatter, formatter}});
    tv::Ref exit = tv::getattr(manager.get(), n___exit__);
    tv::call_method(manager.get(), n___enter__);
    PyObject *text = PyObject_Repr(elements);
    if (text == nullptr) {
        {
            // The options are restored as the `with` statement would, handing the
            // printing error to __exit__; that error then leaves.
            tv::PendingError pending;
            PyObject *tb_arg = pending.traceback() ? pending.traceback() : Py_None;
            tv::own(PyObject_CallFunctionObjArgs(exit.get(), pending.type(), pending.value(), tb_arg, nullptr));
        }
        throw tv::PyErrSet{};
    }
    tv::Ref result = tv::Ref::steal(text);
    tv::call(exit.get(), {Py_None, Py_None, Py_None});
    return result;
}

// The text form of a matrix expression: the element text cut before its last ","
// (numpy's dtype clause, as Python's text[:text.rfind(",")] cuts it) and closed with ")".
tv::Ref text_form(const char *class_name, PyObject *shape, const char *marker, PyObject *elements) {
    tv::Ref info = element_text(elements);
    Py_ssize_t len = PyUnicode_GetLength(info.get());
    if (len < 0) throw tv::PyErrSet{};
    Py_ssize_t comma = PyUnicode_FindChar(info.get(), ',', 0, len, -1);
    if (comma == -2) throw tv::PyErrSet{};
    // text[:comma] as Python slices it (-1, no comma, drops the last character).
    Py_ssize_t cut = comma >= 0 ? comma : (len > 0 ? len - 1 : 0);
    tv::Ref head = tv::own(PyUnicode_Substring(info.get(), 0, cut));
    tv::Ref own_shape;
    if (shape == nullptr) {
        own_shape = tv::getattr(elements, n_shape);
        shape = own_shape.get();
    }
    tv::Ref empty = tv::str("");
    tv::Ref shape_text = tv::own(PyObject_Format(shape, empty.get()));
    return tv::own(PyUnicode_FromFormat("<%s %U%s>\n%U)", class_name, shape_text.get(), marker, head.get()));
}

// A float64 array of the element array's shape, holding method() of every element, in
// row-major order.  `first` is the first element's result when already computed.
tv::Ref float_results(PyArrayObject *learr, const tv::Name &method, tv::Ref first) {
    tv::Ref out = tv::own(PyArray_SimpleNew(PyArray_NDIM(learr), PyArray_DIMS(learr), NPY_FLOAT64));
    double *dst = static_cast<double *>(PyArray_DATA(arr(out)));
    bool use_first = bool(first);
    for_each_c_order(learr, [&](PyObject *elem) {
        tv::Ref r = use_first ? std::move(first) : tv::call_method(elem, method);
        use_first = false;
        double v = tv::as_double(r.get());
        *dst++ = v;
    });
    return out;
}

// The variables of the merged part must belong to the part's own model: no value of
// another model's solution is read.
void require_one_model(PyObject *x, PyArrayObject *vararr) {
    if (PyArray_SIZE(vararr) == 0) return;
    tv::Ref model = tv::instance_field(x, n__cmodel);
    for_each_c_order(vararr, [&](PyObject *var) {
        tv::Ref m = tv::getattr(var, n__cmodel);
        if (m.get() != model.get()) tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    });
}


// ---- elementwise maps ---------------------------------------------------------------

tv::Ref as_object_array(PyObject *o) {
    numpy_api();
    return tv::own(PyArray_FromAny(o, PyArray_DescrFromType(NPY_OBJECT), 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
}

ElementWalk::ElementWalk(std::initializer_list<PyObject *> inputs) : given_(inputs) {
    inputs_.reserve(inputs.size());
    for (PyObject *o : inputs) inputs_.push_back(as_object_array(o));
}

void ElementWalk::refuse_empty() const {
    for (const tv::Ref &a : inputs_) {
        if (PyArray_SIZE(arr(a)) == 0) {
            tv::raise_value_error("cannot call `vectorize` on size 0 inputs unless `otypes` is set");
        }
    }
}

// numpy.vectorize's trial element, asarray(input).flat[0]: the object itself for an
// object array, a numpy scalar for any other dtype.
tv::Refs ElementWalk::first_items() const {
    tv::Refs first;
    for (size_t j = 0; j < inputs_.size(); ++j) {
        if (is_object_array(given_[j])) {
            first.push_back(tv::borrow(first_element(arr(inputs_[j]))));
        } else {
            tv::Ref raw = as_array(given_[j]);
            tv::Ref flat = tv::getattr(raw.get(), n_flat);
            tv::Ref zero = tv::integer(0);
            first.push_back(tv::own(PyObject_GetItem(flat.get(), zero.get())));
        }
    }
    return first;
}

void ElementWalk::take_elements() {
    const size_t nin = inputs_.size();
    std::vector<PyArrayObject *> ops;
    std::vector<npy_uint32> op_flags;
    for (const tv::Ref &a : inputs_) {
        ops.push_back(arr(a));
        op_flags.push_back(NPY_ITER_READONLY);
    }
    ops.push_back(nullptr);
    op_flags.push_back(NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE);
    tv::Ref dtype = object_descr();
    std::vector<PyArray_Descr *> dtypes(nin + 1, nullptr);
    dtypes[nin] = reinterpret_cast<PyArray_Descr *>(dtype.get());
    Iter it(static_cast<int>(nin + 1), ops.data(), NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
            op_flags.data(), dtypes.data());
    // The allocated result: zero-filled (NULL slots), reachable by nobody else.
    result_ = tv::borrow(reinterpret_cast<PyObject *>(it.operand(static_cast<int>(nin))));
    const npy_intp size = NpyIter_GetIterSize(it.get());
    items_.reserve(static_cast<size_t>(size) * nin);
    slots_.reserve(static_cast<size_t>(size));
    it.run([&](char **data, npy_intp *stride, npy_intp count) {
        for (npy_intp k = 0; k < count; ++k) {
            for (size_t j = 0; j < nin; ++j) items_.push_back(tv::borrow(slot_get(data[j] + k * stride[j])));
            slots_.push_back(data[nin] + k * stride[nin]);
        }
    });
}

tv::OwnedVector<std::pair<tv::Ref, tv::Ref>> update_pairs(PyObject *target, PyObject *operand) {
    tv::Ref t = as_object_array(target);
    tv::Ref o = operand != nullptr ? as_object_array(operand) : tv::Ref();
    const int nop = operand != nullptr ? 2 : 1;
    PyArrayObject *ops[2] = {arr(t), arr(o)};
    npy_uint32 op_flags[2] = {NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_ITER_READONLY};
    Iter it(nop, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, op_flags, nullptr);
    tv::OwnedVector<std::pair<tv::Ref, tv::Ref>> pairs;
    pairs.reserve(static_cast<size_t>(NpyIter_GetIterSize(it.get())));
    it.run([&](char **data, npy_intp *stride, npy_intp count) {
        for (npy_intp k = 0; k < count; ++k) {
            tv::Ref cell = tv::borrow(slot_get(data[0] + k * stride[0]));
            tv::Ref value = nop == 2 ? tv::borrow(slot_get(data[1] + k * stride[1])) : tv::Ref();
            pairs.emplace_back(std::move(cell), std::move(value));
        }
    });
    return pairs;
}

// ---- matrix products of object arrays ------------------------------------------

// A plain ndarray (not a subclass) of one or two dimensions, which a kernel may read.
PyArrayObject *kernel_operand(PyObject *o) {
    numpy_api();
    if (!PyArray_CheckExact(o)) return nullptr;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    int nd = PyArray_NDIM(a);
    return nd == 1 || nd == 2 ? a : nullptr;
}

// The C-ordered object array of the product's cells: (m, n) without the axes that a
// one-dimensional operand added (the same layout, so cells are filled in (i, j) order).
tv::Ref product_cells(npy_intp m, npy_intp n, bool drop_rows, bool drop_cols) {
    tv::Ref rows = tv::own(PyLong_FromSsize_t(m));
    tv::Ref cols = tv::own(PyLong_FromSsize_t(n));
    tv::Ref shape = drop_rows && drop_cols ? tv::tuple({})
                    : drop_rows            ? tv::tuple({cols})
                    : drop_cols            ? tv::tuple({rows})
                                           : tv::tuple({rows, cols});
    return new_object_array(shape.get());
}

// The product of two object arrays through the core's cell arithmetic, the running sum
// kept in place.  An empty Ref when the operands are outside what the kernel reads.
static tv::Ref object_kernel(PyObject *left_obj, PyObject *right_obj) {
    PyArrayObject *pl = kernel_operand(left_obj);
    PyArrayObject *pr = kernel_operand(right_obj);
    if (pl == nullptr || pr == nullptr || PyArray_TYPE(pl) != NPY_OBJECT || PyArray_TYPE(pr) != NPY_OBJECT)
        return tv::Ref();
    tv::Ref left_hold = tv::borrow(left_obj), right_hold = tv::borrow(right_obj);
    View2 L = view2(pl, true);
    View2 R = view2(pr, false);
    npy_intp m = L.d0, n = R.d1, k = L.d1;
    if (k != R.d0 || k == 0) return tv::Ref();
    tv::Ref out = product_cells(m, n, PyArray_NDIM(pl) == 1, PyArray_NDIM(pr) == 1);
    char *cell = static_cast<char *>(PyArray_DATA(arr(out)));
    for (npy_intp i = 0; i < m; ++i) {
        for (npy_intp j = 0; j < n; ++j, cell += sizeof(PyObject *)) {
            tv::Ref acc;
            for (npy_intp t = 0; t < k; ++t) {
                tv::Ref a = tv::borrow(slot_get(L.at(i, t)));
                tv::Ref b = tv::borrow(slot_get(R.at(t, j)));
                tv::Ref product = tv::own(PyNumber_Multiply(a.get(), b.get()));
                if (!acc) {
                    acc = std::move(product);
                } else if (Py_REFCNT(acc.get()) == 1) {
                    acc = tv::own(PyNumber_InPlaceAdd(acc.get(), product.get()));
                } else {
                    // A product the core handed out elsewhere too is never changed.
                    acc = tv::own(PyNumber_Add(acc.get(), product.get()));
                }
            }
            slot_put(cell, acc.release());
        }
    }
    return out;
}

// `np.asarray(left @ right)` for two object arrays.
tv::Ref object_product(PyObject *left, PyObject *right) {
    tv::Ref out = object_kernel(left, right);
    if (out) return out;
    tv::Ref product = tv::own(PyNumber_MatrixMultiply(left, right));
    return plain_array(as_array(product.get()));
}

tv::Ref assignable_floats(PyObject *value, const char *class_name) {
    PyObject *asarray = np_asarray.get();
    PyObject *float64 = np_float64.get();
    try {
        return tv::call_kw(asarray, {value}, {{n_dtype, float64}});
    } catch (tv::PyErrSet &) {
        if (!tv::pending_is_exception()) throw;
        tv::Ref context = tv::pending_exception();
        tv::Ref type_text = tv::own(PyObject_Str(reinterpret_cast<PyObject *>(Py_TYPE(value))));
        tv::Ref msg = tv::own(PyUnicode_FromFormat("Cannot assign %U to %s", type_text.get(), class_name));
        tv::raise_with_context(PyExc_ValueError, msg.get(), std::move(context));
    }
}

}  // namespace ndexpr
