// MVar: an n-dimensional numpy array of the core's scalar variables presented as one
// modelling object.
//
// The whole state is two instance fields: `_vararr` (a writeable object ndarray, kept
// as given when it already is one) and `_cmodel` (the model handle of the first
// element, None for a handle without elements).  No member writes into the element
// array, so handles share arrays and views freely; every member that yields a matrix
// variable builds a new handle of the module-level MVar from a numpy result.
#include "mvar.h"

#include "attrdirect.h"
#include "ndexpr.h"

namespace mvar {

// ---- names and constants ------------------------------------------------

static tv::Name n__vararr("_vararr");
static tv::Name n__cmodel("_cmodel");
static tv::Name n__colno("_colno");
static tv::Name n__typeenum("_typeenum");
static tv::Name n___setattr__("__setattr__");
static tv::Name n_MVar("MVar");
static tv::Name n_MLinExpr("MLinExpr");
static tv::Name n_Var("Var");
static tv::Name n_Iterable("Iterable");
static tv::Name n__isstr("_isstr");
static tv::Name n__isscalar("_isscalar");
static tv::Name n__getattrinfo("_getattrinfo");
static tv::Name n__gettypedattrlist("_gettypedattrlist");
static tv::Name n__settypedattrlist("_settypedattrlist");
static tv::Name n__prefetchattr("_prefetchattr");
static tv::Name n__attrlist("_attrlist");
static tv::Name n__from_mvar("_from_mvar");
static tv::Name n__zeros_full("_zeros_full");
static tv::Name n__learr("_learr");
static tv::Name n_ERROR_NOT_IN_MODEL("ERROR_NOT_IN_MODEL");
static tv::Name n_ERROR_INVALID_ARGUMENT("ERROR_INVALID_ARGUMENT");
static tv::Name n_getAttr("getAttr");
static tv::Name n_setAttr("setAttr");
static tv::Name n_transpose("transpose");
static tv::Name n_reshape("reshape");
static tv::Name n_squeeze("squeeze");
static tv::Name n_diagonal("diagonal");
static tv::Name n_item("item");
static tv::Name n_tolist("tolist");
static tv::Name n_shape("shape");
static tv::Name n_ndim("ndim");
static tv::Name n_size("size");
static tv::Name n_flat("flat");
static tv::Name n_dtype("dtype");
static tv::Name n_requirements("requirements");
static tv::Name n_count("count");
static tv::Name n_order("order");
static tv::Name n_axis("axis");
static tv::Name n_lib("lib");
static tv::Name n_NumpyVersion("NumpyVersion");
static tv::Name n___version__("__version__");
// Constant values (interned strings serve as plain str values too).
static tv::Name s_O("O");
static tv::Name s_W("W");
static tv::Name s_U1("U1");
static tv::Name s_object("object");
static tv::Name s_MVar("MVar");
static tv::Name s_1_23_0("1.23.0");
static tv::Name s_underscore("_");

// ---- shared helpers -----------------------------------------------------

tv::Ref vararr_of(PyObject *self) { return tv::instance_field(self, n__vararr); }
tv::Ref cmodel_of(PyObject *self) { return tv::instance_field(self, n__cmodel); }

PyArrayObject *checked_vararr(const tv::Ref &vararr) {
    return ndutil::object_array(vararr.get(), "the element array of an MVar");
}

tv::Ref new_mvar(PyObject *arr) { return tv::call(tv::global(n_MVar), {arr}); }

static int32_t code_of(PyObject *elem) {
    tv::Ref colno = tv::getattr(elem, n__colno);
    tv::Ref idx = tv::own(PyNumber_Index(colno.get()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        tv::raise_format(PyExc_OverflowError, "Python integer %R out of bounds for int32", idx.get());
    }
    return static_cast<int32_t>(v);
}

std::vector<int32_t> index_codes(PyArrayObject *vararr) {
    tv::Ref elems = ndutil::element_list(vararr);
    Py_ssize_t n = PyList_GET_SIZE(elems.get());
    std::vector<int32_t> codes;
    codes.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) codes.push_back(code_of(PyList_GET_ITEM(elems.get(), i)));
    return codes;
}

tv::Ref index_list(const std::vector<int32_t> &codes) {
    tv::Ref list = tv::own(PyList_New(static_cast<Py_ssize_t>(codes.size())));
    for (size_t i = 0; i < codes.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tv::integer(codes[i]).release());
    }
    return list;
}

// A new int32 array like the element array (numpy's empty_like: same layout and
// subclass), made before the codes are read: reading them may change the element array.
static tv::Ref like_array(PyArrayObject *vararr) {
    PyArray_Descr *descr = PyArray_DescrFromType(NPY_INT32);
    tv::Ref res = tv::own(PyArray_NewLikeArray(vararr, NPY_KEEPORDER, descr, 1));  // steals descr
    if (!PyArray_Check(res.get())) tv::raise_type_error("numpy returned no array");
    return res;
}

// Fills `res` (from like_array) in row-major order from `codes`.
static void fill_codes(const tv::Ref &res, const std::vector<int32_t> &codes) {
    PyArrayObject *out = reinterpret_cast<PyArrayObject *>(res.get());
    if (PyArray_SIZE(out) != static_cast<npy_intp>(codes.size()) || PyArray_TYPE(out) != NPY_INT32) {
        tv::raise_value_error("the element array changed while it was read");
    }
    if (codes.empty()) return;
    ndutil::IterOwner it(NpyIter_New(out, NPY_ITER_WRITEONLY | NPY_ITER_EXTERNAL_LOOP, NPY_CORDER,
                                     NPY_NO_CASTING, nullptr));
    if (it.get() == nullptr) throw tv::PyErrSet{};
    NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it.get(), nullptr);
    if (next == nullptr) throw tv::PyErrSet{};
    char **data = NpyIter_GetDataPtrArray(it.get());
    npy_intp *stride = NpyIter_GetInnerStrideArray(it.get());
    npy_intp *count = NpyIter_GetInnerLoopSizePtr(it.get());
    size_t k = 0;
    do {
        char *p = data[0];
        for (npy_intp n = *count; n > 0 && k < codes.size(); --n, p += stride[0]) {
            std::memcpy(p, &codes[k++], sizeof(int32_t));
        }
    } while (next(it.get()));
    it.close();
}

// The instance dictionary, where fields with a leading underscore live.
static tv::Ref instance_dict(PyObject *self) { return tv::own(PyObject_GenericGetDict(self, nullptr)); }

static tv::Ref shape_of(const tv::Ref &vararr) { return tv::getattr(vararr.get(), n_shape); }

// ---- construction -------------------------------------------------------

static tv::Ref first_cmodel(const tv::Ref &vararr) {
    if (ndutil::is_object_array(vararr.get())) {
        PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(vararr.get());
        if (PyArray_SIZE(arr) == 0) return tv::none();
        tv::Ref first = tv::borrow(ndutil::first_element(arr));
        return tv::getattr(first.get(), n__cmodel);
    }
    // numpy.require always gives an object ndarray; keep the generic reading anyway.
    tv::Ref size = tv::getattr(vararr.get(), n_size);
    tv::Ref zero = tv::integer(0);
    if (!tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_GT))) return tv::none();
    tv::Ref flat = tv::getattr(vararr.get(), n_flat);
    tv::Ref first = tv::own(PyObject_GetItem(flat.get(), zero.get()));
    return tv::getattr(first.get(), n__cmodel);
}

static tv::Ref mvar_setattr(PyObject *self, tv::Args &a);

// Whether attribute assignment on `self` reaches this class's own __setattr__.
static bool own_setattr(PyObject *self) {
    PyObject *d = _PyType_Lookup(Py_TYPE(self), n___setattr__.get());
    return d != nullptr && Py_IS_TYPE(d, &PyMethodDescr_Type) &&
           reinterpret_cast<PyMethodDescrObject *>(d)->d_method == tv::state_of<mvar_setattr>().def();
}

static tv::Ref mvar_init(PyObject *self, tv::Args &a) {
    PyObject *arr = a[0];
    ndutil::numpy_api();
    tv::Ref vararr;
    if (ndutil::is_object_array(arr) && PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject *>(arr))) {
        // What numpy.require(arr, "O", "W") would hand back: the array itself.
        vararr = tv::borrow(arr);
    } else {
        vararr = tv::call_kw(ndutil::np_require.get(), {arr}, {{n_dtype, s_O.get()}, {n_requirements, s_W.get()}});
    }
    tv::Ref cmodel = first_cmodel(vararr);
    // The fields are assigned as any field of the handle is, through the class's
    // __setattr__, so that an override sees both arrive.  Our own __setattr__ files
    // them into the instance dictionary, which is done here directly.
    if (own_setattr(self)) {
        tv::Ref dict = instance_dict(self);
        tv::check_status(PyDict_SetItem(dict.get(), n__vararr.get(), vararr.get()));
        tv::check_status(PyDict_SetItem(dict.get(), n__cmodel.get(), cmodel.get()));
    } else {
        tv::setattr(self, n__vararr, vararr.get());
        tv::setattr(self, n__cmodel, cmodel.get());
    }
    return tv::none();
}

// ---- new handles --------------------------------------------------------

static tv::Ref mvar_copy(PyObject *self, tv::Args &) { return new_mvar(vararr_of(self).get()); }

static tv::Ref mvar_tolist(PyObject *self, tv::Args &) { return tv::call_method(vararr_of(self).get(), n_tolist); }

static bool numpy_has_fromiter_objects() {
    static int known = -1;
    if (known < 0) {
        PyObject *np = tv::numpy.get();
        tv::Ref lib = tv::getattr(np, n_lib);
        tv::Ref version_cls = tv::getattr(lib.get(), n_NumpyVersion);
        tv::Ref version_text = tv::getattr(np, n___version__);
        tv::Ref version = tv::call(version_cls.get(), {version_text});
        known = tv::check_status(PyObject_RichCompareBool(version.get(), s_1_23_0.get(), Py_GE));
    }
    return known == 1;
}

static bool all_vars(PyObject *varlist, PyObject *var_cls) {
    tv::Ref iter = tv::own(PyObject_GetIter(varlist));
    while (PyObject *item = PyIter_Next(iter.get())) {
        tv::Ref hold = tv::Ref::steal(item);
        if (!tv::isinstance(item, var_cls)) return false;
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return true;
}

static tv::Ref mvar_fromlist(PyObject *, tv::Args &a) {
    PyObject *varlist = a[0];
    ndutil::numpy_api();
    // Held: the isinstance tests may run Python code that rebinds the name.
    tv::Ref var_ref = tv::borrow(tv::global(n_Var));
    PyObject *var_cls = var_ref.get();
    tv::Ref arr;
    if (numpy_has_fromiter_objects() && PyList_Check(varlist) && all_vars(varlist, var_cls)) {
        if (PyList_CheckExact(varlist)) {
            // numpy.fromiter of a plain list, without the per-item Python iteration.
            npy_intp n = PyList_GET_SIZE(varlist);
            arr = tv::own(PyArray_SimpleNew(1, &n, NPY_OBJECT));
            PyArrayObject *out = reinterpret_cast<PyArrayObject *>(arr.get());
            char *p = static_cast<char *>(PyArray_DATA(out));
            for (npy_intp i = 0; i < n; ++i, p += PyArray_STRIDE(out, 0)) {
                // The allocation may have run a collection that changed the list.
                if (i >= PyList_GET_SIZE(varlist)) {
                    tv::raise_format(PyExc_ValueError, "iterator too short: Expected %zd but iterator had only %zd items.",
                                     static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(i));
                }
                PyObject *item = PyList_GET_ITEM(varlist, i);
                Py_INCREF(item);
                std::memcpy(p, &item, sizeof(item));
            }
        } else {
            tv::Ref count = tv::own(PyLong_FromSsize_t(PyObject_Length(varlist)));
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            arr = tv::call_kw(ndutil::np_fromiter.get(), {varlist}, {{n_count, count}, {n_dtype, s_O.get()}});
        }
    } else {
        arr = tv::call_kw(ndutil::np_array.get(), {varlist}, {{n_dtype, s_O.get()}});
        PyArrayObject *checked = ndutil::object_array(arr.get(), "numpy.array(varlist, dtype='O')");
        // numpy may hand back an array the caller still holds (an __array__ that
        // ignores its copy argument), so the checks run on a private list.
        tv::Ref elems = ndutil::element_list(checked);
        Py_ssize_t n = PyList_GET_SIZE(elems.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            tv::Ref elem = tv::borrow(PyList_GET_ITEM(elems.get(), i));
            if (!tv::isinstance(elem.get(), var_cls)) {
                tv::Ref empty = tv::str("");
                tv::Ref text = tv::own(PyObject_Format(elem.get(), empty.get()));
                tv::raise_format(PyExc_ValueError, "MVar.fromlist expects a list of Vars, '%U' is not valid input",
                                 text.get());
            }
        }
    }
    return new_mvar(arr.get());
}

static tv::Ref mvar_fromvar(PyObject *, tv::Args &a) {
    tv::Ref arr = tv::call_kw(ndutil::np_array.get(), {a[0]}, {{n_dtype, s_O.get()}});
    return new_mvar(arr.get());
}

static tv::Ref mvar_transpose(PyObject *self, tv::Args &) {
    tv::Ref t = tv::call_method(vararr_of(self).get(), n_transpose);
    return new_mvar(t.get());
}

static tv::Ref mvar_T(PyObject *self) { return tv::call_method(self, n_transpose); }

static tv::Ref mvar_reshape(PyObject *self, tv::Args &a) {
    tv::Ref vararr = vararr_of(self);
    tv::Ref method = tv::getattr(vararr.get(), n_reshape);
    tv::Ref kwargs = tv::own(PyDict_New());
    tv::check_status(PyDict_SetItem(kwargs.get(), n_order.get(), a[0]));
    tv::Ref r = tv::own(PyObject_Call(method.get(), a.varargs(), kwargs.get()));
    return new_mvar(r.get());
}

static tv::Ref mvar_getitem(PyObject *self, tv::Args &a) {
    tv::Ref vararr = vararr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(vararr.get(), a[0]));
    // A single variable comes back as a 0-d handle, never bare.
    if (tv::isinstance(sub.get(), tv::global(n_Var))) sub = tv::call(ndutil::np_array.get(), {sub});
    return new_mvar(sub.get());
}

static tv::Ref mvar_item(PyObject *self, tv::Args &) { return tv::call_method(vararr_of(self).get(), n_item); }

static tv::Ref mvar_typename(PyObject *) { return tv::borrow(s_MVar.get()); }
static tv::Ref mvar_typeenum(PyObject *) { return tv::integer(1); }

static tv::Ref mvar_squeeze(PyObject *self, tv::Args &a) {
    tv::Ref vararr = vararr_of(self);
    tv::Ref method = tv::getattr(vararr.get(), n_squeeze);
    tv::Ref r = tv::call_kw(method.get(), {}, {{n_axis, a[0]}});
    return new_mvar(r.get());
}

static tv::Ref mvar_toexpr(PyObject *self, tv::Args &) {
    return tv::call_method(tv::global(n_MLinExpr), n__from_mvar, {self});
}

static tv::Ref mvar_idxarr(PyObject *self, tv::Args &) {
    tv::Ref vararr = vararr_of(self);
    PyArrayObject *arr = checked_vararr(vararr);
    tv::Ref res = like_array(arr);
    static const attrdirect::ElementKind var_kind = {"Var", "_colno"};
    if (attrdirect::fill_codes(vararr.get(), var_kind, reinterpret_cast<PyArrayObject *>(res.get()))) return res;
    fill_codes(res, index_codes(arr));
    return res;
}

static tv::Ref mvar_diagonal(PyObject *self, tv::Args &a) {
    tv::Ref d = tv::call_method(vararr_of(self).get(), n_diagonal, {a[0], a[1], a[2]});
    return new_mvar(d.get());
}

static tv::Ref mvar_indexed_data(PyObject *self, tv::Args &a) {
    PyObject *dtype = a[1];
    tv::Ref values = tv::call(ndutil::np_array.get(), {a[0], dtype});
    tv::Ref vararr = vararr_of(self);
    static tv::LazyAttr np_empty_like(tv::numpy, "empty_like");
    tv::Ref res = tv::call_kw(np_empty_like.get(), {vararr}, {{n_dtype, dtype}});
    PyArrayObject *arr = checked_vararr(vararr);
    std::vector<int32_t> codes = index_codes(arr);
    // Pending (-1) and removed (<= -2) variables have no column to read from.
    for (int32_t c : codes) {
        if (c < 0) ndutil::raise_tvx_error(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    }
    npy_intp n = static_cast<npy_intp>(codes.size());
    tv::Ref flat_codes = tv::own(PyArray_SimpleNew(1, &n, NPY_INT32));
    if (n > 0) std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(flat_codes.get())), codes.data(),
                           codes.size() * sizeof(int32_t));
    tv::Ref selected = tv::own(PyObject_GetItem(values.get(), flat_codes.get()));
    tv::setattr(res.get(), n_flat, selected.get());
    return res;
}

// ---- shape properties ---------------------------------------------------

static tv::Ref mvar_shape(PyObject *self) { return tv::getattr(vararr_of(self).get(), n_shape); }
static tv::Ref mvar_ndim(PyObject *self) { return tv::getattr(vararr_of(self).get(), n_ndim); }
static tv::Ref mvar_size(PyObject *self) { return tv::getattr(vararr_of(self).get(), n_size); }

// ---- text form ----------------------------------------------------------

static tv::Ref mvar_repr(PyObject *self, tv::Args &) {
    tv::Ref vararr = vararr_of(self);
    tv::Ref shape = shape_of(vararr);
    PyArrayObject *arr = checked_vararr(vararr);
    bool awaiting = false, removed = false;
    for (int32_t c : index_codes(arr)) {
        if (c == -1) awaiting = true;
        if (c <= -2) removed = true;
    }
    tv::Ref body = tv::own(PyObject_Repr(vararr.get()));
    // numpy ends an object array's text with ", dtype=object)": cut at the last comma
    // and close the parenthesis again.
    Py_ssize_t len = PyUnicode_GET_LENGTH(body.get());
    Py_ssize_t cut = PyUnicode_FindChar(body.get(), ',', 0, len, -1);
    if (cut == -2) throw tv::PyErrSet{};
    if (cut == -1) cut = len > 0 ? len - 1 : 0;
    tv::Ref head = tv::own(PyUnicode_Substring(body.get(), 0, cut));
    return tv::own(PyUnicode_FromFormat("<MVar %S%s%s>\n%U)", shape.get(), awaiting ? " *awaiting update*" : "",
                                        removed ? " (some removed)" : "", head.get()));
}

// ---- sum ----------------------------------------------------------------

static tv::Ref mvar_sum(PyObject *self, tv::Args &a) {
    ndutil::numpy_api();
    tv::Ref vararr = vararr_of(self);
    PyArrayObject *src = checked_vararr(vararr);
    int ndim = PyArray_NDIM(src);
    std::vector<int> axes = ndutil::axes_list(a[0], ndim);
    tv::Ref shape = tv::own(PyList_New(0));
    for (int i = 0; i < ndim; ++i) {
        if (axes[static_cast<size_t>(i)] == -1) continue;
        tv::check_status(PyList_Append(shape.get(), tv::own(PyLong_FromSsize_t(PyArray_DIM(src, i))).get()));
    }
    tv::Ref shape_t = tv::own(PyList_AsTuple(shape.get()));
    tv::Ref out = tv::call_method(tv::global(n_MLinExpr), n__zeros_full, {shape_t});
    tv::Ref learr = tv::getattr(out.get(), n__learr);
    PyArrayObject *dst = ndutil::object_array(learr.get(), "the element array of the sum");
    PyObject *one = ndutil::shared_one();
    ndutil::reduce_pairs(src, dst, std::move(axes), [&](PyObject *x, PyObject *y) {
        TVLinExprObject *le = tv::core::as_linexpr(y);
        PyObject *coefs = tv::core::list_field(le->coef_list);
        PyObject *vars = tv::core::list_field(le->var_list);
        tv::check_status(PyList_Append(coefs, one));
        tv::check_status(PyList_Append(vars, x));
    });
    return out;
}

// ---- attribute protocol -------------------------------------------------

static bool is_dunder(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(name);
    return n >= 2 && PyUnicode_READ_CHAR(name, 0) == '_' && PyUnicode_READ_CHAR(name, 1) == '_' &&
           PyUnicode_READ_CHAR(name, n - 1) == '_' && PyUnicode_READ_CHAR(name, n - 2) == '_';
}

struct AttrInfo {
    tv::Ref type, kind, settable;
};

static AttrInfo attr_info(PyObject *self, PyObject *attrname) {
    tv::Ref info = tv::call(tv::global(n__getattrinfo), {self, attrname});
    tv::Ref seq = tv::own(PySequence_Fast(info.get(), "cannot unpack non-iterable attribute information"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n < 3) tv::raise_format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
    if (n > 3) tv::raise_value_error("too many values to unpack (expected 3)");
    PyObject **items = PySequence_Fast_ITEMS(seq.get());
    return {tv::borrow(items[0]), tv::borrow(items[1]), tv::borrow(items[2])};
}

static void check_variable_kind(const AttrInfo &info, PyObject *attrname) {
    tv::Ref one = tv::integer(1);
    if (tv::check_status(PyObject_RichCompareBool(info.kind.get(), one.get(), Py_NE))) {
        tv::Ref text = tv::own(PyUnicode_FromFormat("'tevanopy.Var' object has no attribute '%S'", attrname));
        tv::raise_attribute_error_object(text.get());
    }
}

// The attribute's type code 0 (char), 1 (int), 2 (double) or 3 (string).
static int type_code(const AttrInfo &info) {
    if (PyLong_Check(info.type.get())) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(info.type.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
        if (overflow == 0 && v >= 0 && v <= 3) return static_cast<int>(v);
    }
    ndutil::raise_tvx_error(n_ERROR_INVALID_ARGUMENT, "Unsupported attribute type");
}

static tv::Ref mvar_getAttr(PyObject *self, tv::Args &a) {
    PyObject *attrname = a[0];
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) {
        // Probes of special names (numpy, copy, pickle) must not read as attributes.
        if (is_dunder(attrname)) {
            tv::Ref text = tv::own(PyUnicode_FromFormat("'tevanopy.MVar' object has no attribute '%U'", attrname));
            tv::raise_attribute_error_object(text.get());
        }
        tv::Ref empty = tv::own(PyList_New(0));
        tv::Ref arr = tv::call(ndutil::np_array.get(), {empty});
        return tv::call_method(arr.get(), n_reshape, {shape_of(vararr_of(self))});
    }
    AttrInfo info = attr_info(self, attrname);
    check_variable_kind(info, attrname);
    int code = type_code(info);
    tv::Ref vararr = vararr_of(self);
    PyArrayObject *arr = checked_vararr(vararr);
    tv::Ref indices = index_list(index_codes(arr));
    tv::Ref values = tv::call(tv::global(n__gettypedattrlist), {self, attrname, info.type, indices});
    PyObject *dtype = nullptr;
    switch (code) {
        case 0: dtype = s_U1.get(); break;
        case 1: dtype = ndutil::np_int32.get(); break;
        case 2: dtype = ndutil::np_float64.get(); break;
        default: dtype = s_object.get(); break;
    }
    tv::Ref result = tv::call(ndutil::np_array.get(), {values, dtype});
    return tv::call_method(result.get(), n_reshape, {shape_of(vararr)});
}

static tv::Ref repeated(PyObject *value, Py_ssize_t n) {
    tv::Ref list = tv::own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_INCREF(value);
        PyList_SET_ITEM(list.get(), i, value);
    }
    return list;
}

[[noreturn]] static void shape_mismatch() { tv::raise_attribute_error("Shape mismatch"); }

static tv::Ref mvar_setAttr(PyObject *self, tv::Args &a) {
    PyObject *attrname = a[0];
    PyObject *value = a[1];
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) return tv::none();
    AttrInfo info = attr_info(self, attrname);
    check_variable_kind(info, attrname);
    tv::Ref zero = tv::integer(0);
    if (tv::check_status(PyObject_RichCompareBool(info.settable.get(), zero.get(), Py_EQ))) {
        tv::Ref text = tv::own(PyUnicode_FromFormat("Attribute '%S' cannot be set", attrname));
        tv::raise_attribute_error_object(text.get());
    }
    type_code(info);

    tv::Ref vararr = vararr_of(self);
    PyArrayObject *arr = checked_vararr(vararr);
    Py_ssize_t n = PyArray_SIZE(arr);
    tv::Ref values;
    if (tv::truthy(tv::call(tv::global(n__isstr), {value}).get())) {
        values = repeated(value, n);
    } else if (PyArray_Check(value)) {
        PyArrayObject *v = reinterpret_cast<PyArrayObject *>(value);
        if (PyArray_SIZE(v) == 1) {
            tv::Ref item = tv::call_method(value, n_item);
            tv::Ref f = tv::own(PyNumber_Float(item.get()));
            values = repeated(f.get(), n);
        } else {
            tv::Ref vshape = tv::getattr(value, n_shape);
            tv::Ref myshape = shape_of(vararr);
            if (!tv::check_status(PyObject_RichCompareBool(vshape.get(), myshape.get(), Py_EQ))) shape_mismatch();
            tv::Ref flat = tv::getattr(value, n_flat);
            values = tv::own(PySequence_List(flat.get()));
        }
    } else if (tv::truthy(tv::call(tv::global(n__isscalar), {value}).get())) {
        tv::Ref f = tv::own(PyNumber_Float(value));
        values = repeated(f.get(), n);
    } else if (tv::isinstance(value, tv::global(n_Iterable))) {
        tv::Ref items = tv::own(PySequence_List(value));
        Py_ssize_t k = PyList_GET_SIZE(items.get());
        if (k == 1) {
            tv::Ref only = tv::borrow(PyList_GET_ITEM(items.get(), 0));
            values = repeated(only.get(), n);
        } else {
            if (PyArray_NDIM(arr) != 1 || PyArray_DIM(arr, 0) != k) shape_mismatch();
            values = std::move(items);
        }
    } else {
        tv::raise_attribute_error("Use scalar or ndarray to set attribute");
    }
    tv::Ref indices = index_list(index_codes(arr));
    tv::call(tv::global(n__settypedattrlist), {self, attrname, info.type, indices, values});
    return tv::none();
}

static tv::Ref mvar_prefetchAttr(PyObject *self, tv::Args &a) {
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) return tv::none();
    tv::call(tv::global(n__prefetchattr), {self, a[0]});
    return tv::none();
}

static tv::Ref mvar_getattr(PyObject *self, tv::Args &a) { return tv::call_method(self, n_getAttr, {a[0]}); }

static tv::Ref mvar_setattr(PyObject *self, tv::Args &a) {
    PyObject *name = a[0];
    PyObject *value = a[1];
    bool private_name;
    if (PyUnicode_Check(name)) {
        if (PyUnicode_GET_LENGTH(name) == 0) tv::raise_index_error("string index out of range");
        private_name = PyUnicode_READ_CHAR(name, 0) == '_';
    } else {
        tv::Ref zero = tv::integer(0);
        tv::Ref first = tv::own(PyObject_GetItem(name, zero.get()));
        private_name = tv::check_status(PyObject_RichCompareBool(first.get(), s_underscore.get(), Py_EQ));
    }
    if (private_name) {
        // Fields go straight into the instance dictionary, without a class lookup.
        tv::Ref dict = instance_dict(self);
        tv::check_status(PyDict_SetItem(dict.get(), name, value));
    } else {
        tv::call_method(self, n_setAttr, {name, value});
    }
    return tv::none();
}

static tv::Ref mvar_dir(PyObject *self, tv::Args &) {
    tv::Ref names = tv::own(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self))));
    tv::Ref dict = instance_dict(self);
    tv::Ref keys = tv::own(PySequence_List(dict.get()));
    tv::Ref all = tv::own(PySequence_Concat(names.get(), keys.get()));
    tv::Ref cmodel = cmodel_of(self);
    // A handle without elements has no model to list attributes of.
    if (!cmodel.is(Py_None)) {
        tv::Ref kind = tv::getattr(self, n__typeenum);
        tv::Ref attrs = tv::call(tv::global(n__attrlist), {cmodel, kind});
        all = tv::own(PySequence_Concat(all.get(), attrs.get()));
    }
    tv::Ref unique = tv::own(PySet_New(all.get()));
    tv::Ref sorted = tv::own(PySequence_List(unique.get()));
    tv::check_status(PyList_Sort(sorted.get()));
    return sorted;
}

// ---- docstrings ---------------------------------------------------------

static const char doc_class[] =
    "Tevano matrix variable object.  An MVar is an array of Var objects: it has a\n"
    "shape, can be indexed, reshaped and transposed, and takes part in matrix\n"
    "expressions as one object.  MVars are usually created by Model.addMVar(), or\n"
    "from Var objects with MVar.fromlist().  Shape, dimensions and broadcasting\n"
    "follow numpy's ndarray; see the numpy documentation for these concepts.";

static const char doc_copy[] =
    "ROUTINE:\n"
    "  copy()\n\n"
    "PURPOSE:\n"
    "  Create a copy of this MVar.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar over the same variables (and the same element array).\n\n"
    "EXAMPLE:\n"
    "  x_copy = x.copy()";

static const char doc_tolist[] =
    "ROUTINE:\n"
    "  tolist()\n\n"
    "PURPOSE:\n"
    "  Return the variables of this MVar as (nested) lists of Var objects.\n\n"
    "RETURN VALUE:\n"
    "  Nested lists, one level per dimension, in row-major order; the Var\n"
    "  itself for a 0-dimensional MVar.\n\n"
    "EXAMPLE:\n"
    "  varlist = x.tolist()";

static const char doc_fromlist[] =
    "ROUTINE:\n"
    "  fromlist(varlist)\n\n"
    "PURPOSE:\n"
    "  Create an MVar from a list of Var objects.\n\n"
    "ARGUMENTS:\n"
    "  varlist: A list of Var objects, or nested lists of them; the nesting\n"
    "    gives the shape.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar holding the given variables.\n\n"
    "EXAMPLE:\n"
    "  x0 = model.addVar()\n"
    "  x1 = model.addVar()\n"
    "  x = MVar.fromlist([x0, x1])";

static const char doc_fromvar[] =
    "ROUTINE:\n"
    "  fromvar(var)\n\n"
    "PURPOSE:\n"
    "  Create a 0-dimensional MVar from a single Var object.\n\n"
    "ARGUMENTS:\n"
    "  var: The Var object.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar of shape () holding the variable.\n\n"
    "EXAMPLE:\n"
    "  v = model.addVar()\n"
    "  x = MVar.fromvar(v)";

static const char doc_transpose[] =
    "ROUTINE:\n"
    "  transpose()\n\n"
    "PURPOSE:\n"
    "  Return the transposed MVar: its axes in reverse order.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar over a view of the same element array.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.transpose()  # shape (3, 2)";

static const char doc_T[] =
    "PROPERTY:\n"
    "  T\n\n"
    "PURPOSE:\n"
    "  The transposed MVar, the same as transpose().\n\n"
    "RETURN VALUE:\n"
    "  A new MVar over a view of the same element array.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.T  # shape (3, 2)";

static const char doc_reshape[] =
    "ROUTINE:\n"
    "  reshape(*shape, order='C')\n\n"
    "PURPOSE:\n"
    "  Return an MVar with the same variables arranged in a new shape.\n\n"
    "ARGUMENTS:\n"
    "  shape: The new shape, as separate integers or as one tuple; one\n"
    "    dimension may be -1 and is then inferred.\n"
    "  order: Keyword only.  'C' reads and places the variables in row-major\n"
    "    order, 'F' in column-major order.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar of the given shape; it shares the element array of this MVar\n"
    "  wherever numpy can reshape without copying.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.reshape(3, 2)\n"
    "  z = x.reshape(-1, order='F')";

static const char doc_item[] =
    "ROUTINE:\n"
    "  item()\n\n"
    "PURPOSE:\n"
    "  Return the single Var object of an MVar that holds exactly one variable.\n\n"
    "RETURN VALUE:\n"
    "  The Var object itself.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  v = x[0, 1].item()";

static const char doc_sum[] =
    "ROUTINE:\n"
    "  sum(axis=None)\n\n"
    "PURPOSE:\n"
    "  Sum the variables of this MVar over all axes or over one axis.\n\n"
    "ARGUMENTS:\n"
    "  axis (optional): The axis to sum over (an integer), or None to sum\n"
    "    over all axes.\n\n"
    "RETURN VALUE:\n"
    "  An MLinExpr holding the sums.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  col_sums = x.sum(axis=0)\n"
    "  row_sums = x.sum(axis=1)\n"
    "  total = x.sum()";

static const char doc_diagonal[] =
    "ROUTINE:\n"
    "  diagonal(offset=0, axis1=0, axis2=1)\n\n"
    "PURPOSE:\n"
    "  Return the variables on a diagonal of this MVar, as numpy's\n"
    "  ndarray.diagonal() selects them.\n\n"
    "ARGUMENTS:\n"
    "  offset (optional): Offset of the diagonal from the main diagonal.\n"
    "  axis1 (optional): First axis of the two-dimensional sub-arrays.\n"
    "  axis2 (optional): Second axis of the two-dimensional sub-arrays.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar holding the diagonal's variables.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((3, 3))\n"
    "  d = x.diagonal()";

static const char doc_getAttr[] =
    "ROUTINE:\n"
    "  getAttr(attrname)\n\n"
    "PURPOSE:\n"
    "  Read an attribute of all variables of this MVar.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the variable attribute.\n\n"
    "RETURN VALUE:\n"
    "  A numpy array of the MVar's shape holding the attribute values.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  lb = x.getAttr(\"LB\")\n"
    "  ub = x.UB\n\n"
    "NOTES:\n"
    "  dir() of an MVar lists the names of all variable attributes.";

static const char doc_setAttr[] =
    "ROUTINE:\n"
    "  setAttr(attrname, value)\n\n"
    "PURPOSE:\n"
    "  Set an attribute of all variables of this MVar.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the variable attribute.\n"
    "  value: A scalar or string (the same value for every variable), or an\n"
    "    ndarray of the MVar's shape.\n\n"
    "RETURN VALUE:\n"
    "  None.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  x.setAttr(\"LB\", 0.0)\n"
    "  x.UB = numpy.full((2, 3), 10.0)\n\n"
    "NOTES:\n"
    "  dir() of an MVar lists the names of all variable attributes.  Changes\n"
    "  take effect at the model's next update or optimization.";

static const char doc_shape[] = "Tuple of the MVar's dimensions.";
static const char doc_ndim[] = "Number of dimensions of the MVar.";
static const char doc_size[] = "Number of variables in the MVar.";

// ---- member table -------------------------------------------------------

static const tv::Member members[] = {
    tv::method<mvar_init>("__init__($self, arr)"),
    tv::method<mvar_dir>("__dir__($self)"),
    tv::method<mvar_repr>("__repr__($self)"),
    tv::method<mvar_copy>("copy($self)", doc_copy),
    tv::method<mvar_tolist>("tolist($self)", doc_tolist),
    tv::staticmethod<mvar_fromlist>("fromlist(varlist)", doc_fromlist),
    tv::staticmethod<mvar_fromvar>("fromvar(var)", doc_fromvar),
    tv::method<mvar_transpose>("transpose($self)", doc_transpose),
    tv::property<mvar_T>("T", doc_T),
    tv::method<mvar_reshape>("reshape($self, *shape, order='C')", doc_reshape),
    tv::method<mvar_getitem>("__getitem__($self, obj)"),
    tv::method<mvar_item>("item($self)", doc_item),
    tv::property<mvar_typename>("_typename"),
    tv::property<mvar_typeenum>("_typeenum"),
    tv::method<mvar_getattr>("__getattr__($self, name)"),
    tv::method<mvar_setattr>("__setattr__($self, name, value)"),
    tv::method<mvar_squeeze>("_squeeze($self, axis=None)"),
    tv::method<mvar_toexpr>("_toexpr($self)"),
    tv::method<mvar_idxarr>("_idxarr($self)"),
    tv::method<mvar_sum>("sum($self, axis=None)", doc_sum),
    tv::method<mvar_diagonal>("diagonal($self, offset=0, axis1=0, axis2=1)", doc_diagonal),
    tv::method<mvar_indexed_data>("_indexed_data($self, a, dtype)"),
    tv::method<mvar_getAttr>("getAttr($self, attrname)", doc_getAttr),
    tv::method<mvar_setAttr>("setAttr($self, attrname, value)", doc_setAttr),
    tv::method<mvar_prefetchAttr>("prefetchAttr($self, attrname)"),
    tv::property<mvar_shape>("shape", doc_shape),
    tv::property<mvar_ndim>("ndim", doc_ndim),
    tv::property<mvar_size>("size", doc_size),
};

}  // namespace mvar

namespace ndexpr {
const ClassTable mvar_table = {mvar::doc_class, mvar::members, sizeof(mvar::members) / sizeof(mvar::members[0])};
}  // namespace ndexpr
