// Member bodies of the constraint handle classes, written once against a class's
// traits (see handles.h for the design).
#include "handles.h"

#include "attrdirect.h"
#include "ndexpr.h"
#include "tevano_c.h"

namespace handles {

// ---- names --------------------------------------------------------------

tv::Name n_Constr("Constr");
tv::Name n_QConstr("QConstr");
tv::Name n_GenConstr("GenConstr");
tv::Name n_MConstr("MConstr");
tv::Name n_MQConstr("MQConstr");
tv::Name n_MGenConstr("MGenConstr");
tv::Name n__constrarr("_constrarr");
tv::Name n__qconstrarr("_qconstrarr");
tv::Name n__rowno("_rowno");
tv::Name n__qconstrno("_qconstrno");
tv::Name n__genconstrno("_genconstrno");
tv::Name n__numrows("_numrows");
tv::Name n__numqconstrs("_numqconstrs");

static tv::Name n__cmodel("_cmodel");
static tv::Name n__typename("_typename");
static tv::Name n__typeenum("_typeenum");
static tv::Name n__idxarr("_idxarr");
static tv::Name n_getAttr("getAttr");
static tv::Name n_setAttr("setAttr");
static tv::Name n_Iterable("Iterable");
static tv::Name n__isstr("_isstr");
static tv::Name n__isscalar("_isscalar");
static tv::Name n_TevanoError("TevanoError");
static tv::Name n_TVX("TVX");
static tv::Name n_Error("Error");
static tv::Name n_NOT_IN_MODEL("NOT_IN_MODEL");
static tv::Name n_ERROR_INVALID_ARGUMENT("ERROR_INVALID_ARGUMENT");
static tv::Name n__attrlist("_attrlist");
static tv::Name n__getattrinfo("_getattrinfo");
static tv::Name n__gettypedattrlist("_gettypedattrlist");
static tv::Name n__prefetchattr("_prefetchattr");
static tv::Name n__settypedattrlist("_settypedattrlist");
static tv::Name n_shape("shape");
static tv::Name n_size("size");
static tv::Name n_ndim("ndim");
static tv::Name n_flat("flat");
static tv::Name n_item("item");
static tv::Name n_tolist("tolist");
static tv::Name n_ravel("ravel");
static tv::Name n_reshape("reshape");
static tv::Name n_dtype("dtype");
// Constant values (interned strings serve as plain str values too).
static tv::Name s_O("O");
static tv::Name s_U1("U1");
static tv::Name s_object("object");
static tv::Name s_empty("");
static tv::Name s_underscore("_");
static tv::Name s_dunder("__");

static tv::LazyAttr np_ndarray(tv::numpy, "ndarray");
static tv::LazyAttr np_empty_like(tv::numpy, "empty_like");
static tv::LazyAttr np_any(tv::numpy, "any");
static tv::LazyAttr np_asarray(tv::numpy, "asarray");

// ---- helpers ------------------------------------------------------------

static tv::Ref array_of(const Traits &t, PyObject *self) { return tv::instance_field(self, t.array_field); }
static tv::Ref cmodel_of(PyObject *self) { return tv::instance_field(self, n__cmodel); }

static bool same_name(PyObject *name, const tv::Name &key) {
    return PyUnicode_Check(name) && PyUnicode_Compare(name, key.get()) == 0;
}

// Text of a name for a message: the str itself (as concatenation would use it).
static tv::Ref text_of(PyObject *name) {
    return PyUnicode_Check(name) ? tv::borrow(name) : tv::own(PyObject_Str(name));
}

// numpy.any(lhs <op> rhs), as a truth value.
static bool any_compare(PyObject *lhs, PyObject *rhs, int op) {
    tv::Ref test = tv::own(PyObject_RichCompare(lhs, rhs, op));
    tv::Ref result = tv::call(np_any.get(), {test});
    return tv::truthy(result.get());
}

static bool any_compare(PyObject *lhs, long rhs, int op) {
    tv::Ref value = tv::integer(rhs);
    return any_compare(lhs, value.get(), op);
}

static bool equals(PyObject *a, PyObject *b) { return tv::check_status(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

static bool equals(PyObject *a, long b) {
    tv::Ref value = tv::integer(b);
    return equals(a, value.get());
}

// The current index codes of the elements, in row-major order, as a list of ints.
static tv::Ref element_indices(const Traits &t, PyObject *arr) {
    ndutil::numpy_api();
    if (ndutil::is_object_array(arr)) {
        tv::Ref codes = ndutil::element_list(reinterpret_cast<PyArrayObject *>(arr));
        Py_ssize_t n = PyList_GET_SIZE(codes.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            tv::Ref elem = tv::borrow(PyList_GET_ITEM(codes.get(), i));
            tv::Ref code = tv::getattr(elem.get(), t.index_attr);
            tv::check_status(PyList_SetItem(codes.get(), i, code.release()));
        }
        return codes;
    }
    // Not an object array (the constructor stores whatever array it is given): its
    // elements are whatever its flat view yields.
    tv::Ref flat = tv::getattr(arr, n_flat);
    tv::Ref it = tv::own(PyObject_GetIter(flat.get()));
    tv::Ref codes = tv::own(PyList_New(0));
    while (PyObject *raw = PyIter_Next(it.get())) {
        tv::Ref elem = tv::Ref::steal(raw);
        tv::Ref code = tv::getattr(elem.get(), t.index_attr);
        tv::check_status(PyList_Append(codes.get(), code.get()));
    }
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return codes;
}

// The values of an index array's flat view, in row-major order, as a list.
static tv::Ref index_list(PyObject *idx) {
    ndutil::numpy_api();
    if (PyArray_Check(idx)) {
        // Through a base-class array: an ndarray subclass such as numpy.matrix stays
        // two-dimensional under ravel().
        tv::Ref base = tv::call(np_asarray.get(), {idx});
        tv::Ref flat = tv::call_method(base.get(), n_ravel);
        return tv::call_method(flat.get(), n_tolist);
    }
    tv::Ref flat = tv::getattr(idx, n_flat);
    return tv::own(PySequence_List(flat.get()));
}

// General constraints must be in the model: pending ones (-1) are reported before
// removed ones (-2 or less).
[[noreturn]] static void raise_unplaced(const char *text);

static void refuse_unplaced(PyObject *idx) {
    if (any_compare(idx, -1, Py_EQ)) raise_unplaced("GenConstr has not yet been added to the model");
    if (any_compare(idx, -1, Py_LT)) raise_unplaced("GenConstr was removed from the model");
}

static void refuse_unplaced(const std::vector<int32_t> &codes) {
    for (int32_t c : codes) {
        if (c == -1) raise_unplaced("GenConstr has not yet been added to the model");
    }
    for (int32_t c : codes) {
        if (c < -1) raise_unplaced("GenConstr was removed from the model");
    }
}

static void raise_unplaced(const char *text) {
    tv::Ref error = tv::getattr(tv::global(n_TVX), n_Error);
    tv::Ref code = tv::getattr(error.get(), n_NOT_IN_MODEL);
    tv::Ref msg = tv::str(text);
    tv::Ref exc = tv::call(tv::global(n_TevanoError), {code, msg});
    tv::raise_object(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
}

struct AttrInfo {
    tv::Ref datatype, objtype, settable;
};

static AttrInfo attr_info(PyObject *self, PyObject *attrname) {
    tv::Ref info = tv::call(tv::global(n__getattrinfo), {self, attrname});
    tv::Ref items = tv::own(PySequence_Tuple(info.get()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n > 3) tv::raise_value_error("too many values to unpack (expected 3)");
    if (n < 3) tv::raise_format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
    return {tv::borrow(PyTuple_GET_ITEM(items.get(), 0)), tv::borrow(PyTuple_GET_ITEM(items.get(), 1)),
            tv::borrow(PyTuple_GET_ITEM(items.get(), 2))};
}

[[noreturn]] static void raise_kind_mismatch(const char *head, PyObject *attrname) {
    tv::Ref name = text_of(attrname);
    tv::Ref msg = tv::own(PyUnicode_FromFormat("%s%U'", head, name.get()));
    tv::raise_attribute_error_object(msg.get());
}

// The dtype of a read's result for an attribute type code.
static tv::Ref result_dtype(PyObject *datatype) {
    long code = -1;
    if (PyLong_Check(datatype)) {
        int overflow = 0;
        code = PyLong_AsLongAndOverflow(datatype, &overflow);
        if (code == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
        if (overflow != 0) code = -1;
    }
    switch (code) {
    case 0: return tv::borrow(s_U1.get());
    case 1: return tv::borrow(ndutil::np_int32.get());
    case 2: return tv::borrow(ndutil::np_float64.get());
    case 3: return tv::borrow(s_object.get());
    default: ndutil::raise_tvx_error(n_ERROR_INVALID_ARGUMENT, "Unsupported attribute type");
    }
}

static tv::Ref repeated(PyObject *value, PyObject *count) {
    tv::Ref one = tv::list({value});
    Py_ssize_t n = PyNumber_AsSsize_t(count, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    return tv::own(PySequence_Repeat(one.get(), n));
}

// What the direct path of a write takes instead of the value list (attrdirect.h).
struct DirectWrite {
    const AttrListCalls *calls = nullptr;
    attrdirect::Codes codes;
    tv::Ref values;  // one-dimensional array, one value per element
};

static bool direct_codes(const Traits &t, PyObject *self, attrdirect::Codes &codes);
static long plain_type_code(PyObject *datatype);

// Whether a write of these values may take the direct path; fills `direct` if so.
// `values` is made only once the path is known (it may be a copy of a large array).
template <class MakeValues>
static bool direct_write(const Traits &t, PyObject *self, PyObject *datatype, bool number, MakeValues &&make,
                         DirectWrite &direct) {
    long code = plain_type_code(datatype);
    if (code != 2 && (code != 1 || number)) return false;
    PyObject *fn = PyDict_GetItemWithError(tv::module_dict(), n__settypedattrlist.get());
    if (fn == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
    direct.calls = attrdirect::own_list_write(fn);
    if (direct.calls == nullptr) return false;
    direct.values = make();
    if (!direct.values || !direct_codes(t, self, direct.codes)) {
        direct.calls = nullptr;
        return false;
    }
    return true;
}

// The value list of a write: one value per element, in row-major order.  Where the
// direct path can take the values, `direct` is filled instead and the list is null.
static tv::Ref value_list(const Traits &t, PyObject *self, PyObject *datatype, PyObject *arr, PyObject *value,
                          DirectWrite &direct) {
    tv::Ref size = tv::getattr(arr, n_size);
    tv::Ref is_str = tv::call(tv::global(n__isstr), {value});
    if (tv::truthy(is_str.get())) return repeated(value, size.get());

    // One number for every element.
    auto repeated_number = [&](PyObject *number) {
        auto make = [&] {
            Py_ssize_t n = PyNumber_AsSsize_t(size.get(), PyExc_OverflowError);
            if (n == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
            return attrdirect::repeated_values(number, n);
        };
        if (direct_write(t, self, datatype, true, make, direct)) return tv::Ref();
        return repeated(number, size.get());
    };

    if (tv::isinstance(value, np_ndarray.get())) {
        tv::Ref vsize = tv::getattr(value, n_size);
        if (equals(vsize.get(), 1L)) {
            tv::Ref sole = tv::call_method(value, n_item);
            tv::Ref number = tv::own(PyNumber_Float(sole.get()));
            return repeated_number(number.get());
        }
        tv::Ref vshape = tv::getattr(value, n_shape);
        tv::Ref shape = tv::getattr(arr, n_shape);
        if (!equals(vshape.get(), shape.get())) tv::raise_attribute_error("Shape mismatch");
        if (direct_write(t, self, datatype, false, [&] { return attrdirect::array_values(value); }, direct)) {
            return tv::Ref();
        }
        tv::Ref flat = tv::getattr(value, n_flat);
        return tv::own(PySequence_List(flat.get()));
    }

    tv::Ref is_scalar = tv::call(tv::global(n__isscalar), {value});
    if (tv::truthy(is_scalar.get())) {
        tv::Ref number = tv::own(PyNumber_Float(value));
        return repeated_number(number.get());
    }

    if (tv::isinstance(value, tv::global(n_Iterable))) {
        tv::Ref items = tv::own(PySequence_List(value));
        Py_ssize_t n = PyList_GET_SIZE(items.get());
        // A single item: the caller's object itself is repeated (sequence repetition),
        // so an iterable that cannot be repeated by an int fails here.
        if (n == 1) return tv::own(PyNumber_Multiply(value, size.get()));
        tv::Ref ndim = tv::getattr(arr, n_ndim);
        if (equals(ndim.get(), 1L)) {
            tv::Ref shape = tv::getattr(arr, n_shape);
            tv::Ref zero = tv::integer(0);
            tv::Ref length = tv::own(PyObject_GetItem(shape.get(), zero.get()));
            if (equals(length.get(), static_cast<long>(n))) return items;
        }
        tv::raise_attribute_error("Shape mismatch");
    }
    tv::raise_attribute_error("Use scalar or ndarray to set attribute");
}

// ---- construction, lists, indexing --------------------------------------

tv::Ref construct(const Traits &t, PyObject *self, PyObject *arr) {
    tv::numpy.get();
    tv::bare_assert(tv::isinstance(arr, np_ndarray.get()));
    // Read through the array's attributes, not its buffer: with assertions off the
    // argument may be anything.
    tv::Ref size = tv::getattr(arr, n_size);
    tv::Ref zero = tv::integer(0);
    tv::Ref cmodel;
    if (tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_GT))) {
        tv::Ref flat = tv::getattr(arr, n_flat);
        tv::Ref first = tv::own(PyObject_GetItem(flat.get(), zero.get()));
        cmodel = tv::getattr(first.get(), n__cmodel);
    } else {
        cmodel = tv::none();
    }
    // Ordinary assignments, so that a subclass's __setattr__ sees them.
    tv::setattr(self, n__cmodel, cmodel.get());
    tv::setattr(self, t.array_field, arr);
    return tv::none();
}

tv::Ref fromlist(const Traits &t, PyObject *cls, PyObject *list) {
    tv::numpy.get();
    tv::Ref arr = tv::call_kw(ndutil::np_array.get(), {list}, {{n_dtype, s_O.get()}});
    PyArrayObject *a = ndutil::object_array(arr.get(), "the element array");
    // numpy may hand back an array the caller still holds (an __array__ that ignores
    // its copy argument), so the checks run on a private list of the elements.
    tv::Ref elems = ndutil::element_list(a);
    Py_ssize_t n = PyList_GET_SIZE(elems.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        tv::Ref elem = tv::borrow(PyList_GET_ITEM(elems.get(), i));
        // Looked up afresh for each element and held: a check may run Python code
        // that rebinds the name.
        tv::Ref element_cls = tv::borrow(tv::global(t.element_class));
        if (!tv::isinstance(elem.get(), element_cls.get())) {
            tv::Ref text = tv::own(PyObject_Format(elem.get(), s_empty.get()));
            tv::raise_format(PyExc_ValueError, "%s%U' is not valid input", t.fromlist_head, text.get());
        }
    }
    return tv::call(cls, {arr});
}

tv::Ref getitem(const Traits &t, PyObject *self, PyObject *key) {
    tv::numpy.get();
    tv::Ref arr = array_of(t, self);
    tv::Ref selected = tv::own(PyObject_GetItem(arr.get(), key));
    // A single element comes back bare; it is wrapped as a 0-dimensional array.
    if (tv::isinstance(selected.get(), tv::global(t.element_class))) {
        selected = tv::call(ndutil::np_array.get(), {selected});
    }
    return tv::call(tv::global(t.handle_class), {selected});
}

tv::Ref item(const Traits &t, PyObject *self) { return tv::call_method(array_of(t, self).get(), n_item); }

tv::Ref tolist(const Traits &t, PyObject *self) { return tv::call_method(array_of(t, self).get(), n_tolist); }

static attrdirect::ElementKind element_kind(const Traits &t) {
    return {t.element_class.text(), t.index_attr.text()};
}

tv::Ref idxarr(const Traits &t, PyObject *self) {
    tv::numpy.get();
    tv::Ref arr = array_of(t, self);
    // empty_like keeps the element array's memory layout; the flat assignment then
    // places each index at its element's position whatever that layout is.
    tv::Ref res = tv::call_kw(np_empty_like.get(), {arr}, {{n_dtype, ndutil::np_int32.get()}});
    if (PyArray_Check(res.get()) &&
        attrdirect::fill_codes(arr.get(), element_kind(t), reinterpret_cast<PyArrayObject *>(res.get()))) {
        return res;
    }
    tv::Ref codes = element_indices(t, arr.get());
    tv::setattr(res.get(), n_flat, codes.get());
    return res;
}

tv::Ref count(const Traits &t, PyObject *self) {
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) return tv::none();
    if (ndexpr::ptr.fn == nullptr) tv::raise(PyExc_RuntimeError, "the module is not set up");
    void *model = ndexpr::ptr.fn(cmodel.get());
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    // The count only decides a marker of the text form: a failed call reads as 0.
    int n = 0;
    (void)TVXgetintattr(static_cast<TVXmodel *>(model), t.count_attr, &n);
    return tv::integer(n);
}

// ---- text form ----------------------------------------------------------

tv::Ref repr(const Traits &t, PyObject *self) {
    tv::numpy.get();
    tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
    tv::Ref shape_text = tv::own(PyObject_Format(shape.get(), s_empty.get()));
    const char *update = "";
    const char *removed = "";
    tv::Ref cmodel = cmodel_of(self);
    if (!cmodel.is(Py_None)) {
        tv::Ref count;
        if (t.count_method != nullptr) count = tv::call_method(self, *t.count_method);
        tv::Ref idx = tv::call_method(self, n__idxarr);
        if (any_compare(idx.get(), -1, Py_EQ) || (count && any_compare(idx.get(), count.get(), Py_GT))) {
            update = " *awaiting model update*";
        }
        if (any_compare(idx.get(), -2, Py_LE)) removed = " (some removed)";
    }
    return tv::own(PyUnicode_FromFormat("<%s %U%s%s>", t.type_name, shape_text.get(), update, removed));
}

// ---- attribute protocol -------------------------------------------------

tv::Ref dir(const Traits &, PyObject *self) {
    tv::Ref cmodel = cmodel_of(self);
    tv::Ref solver_names;
    // A handle without elements has no model whose attributes could be listed.
    if (!cmodel.is(Py_None)) {
        tv::Ref kind = tv::getattr(self, n__typeenum);
        solver_names = tv::call(tv::global(n__attrlist), {cmodel, kind});
    }
    tv::Ref names = tv::own(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self))));
    tv::Ref dict = tv::own(PyObject_GenericGetDict(self, nullptr));
    tv::Ref keys = tv::own(PySequence_List(dict.get()));
    tv::Ref all = tv::own(PySequence_Concat(names.get(), keys.get()));
    if (solver_names) all = tv::own(PySequence_Concat(all.get(), solver_names.get()));
    tv::Ref unique = tv::own(PySet_New(all.get()));
    tv::Ref sorted = tv::own(PySequence_List(unique.get()));
    tv::check_status(PyList_Sort(sorted.get()));
    return sorted;
}

tv::Ref getattr_hook(const Traits &t, PyObject *self, PyObject *name) {
    // Asked for a state field only when it is absent: say so, rather than asking the
    // solver for an attribute of that name.
    if (same_name(name, n__cmodel)) return tv::instance_field(self, n__cmodel);
    if (same_name(name, t.array_field)) return tv::instance_field(self, t.array_field);
    return tv::call_method(self, n_getAttr, {name});
}

tv::Ref setattr_hook(const Traits &, PyObject *self, PyObject *name, PyObject *value) {
    tv::Ref zero = tv::integer(0);
    tv::Ref first = tv::own(PyObject_GetItem(name, zero.get()));
    if (equals(first.get(), s_underscore.get())) {
        tv::Ref dict = tv::own(PyObject_GenericGetDict(self, nullptr));
        tv::check_status(PyDict_SetItem(dict.get(), name, value));
    } else {
        tv::call_method(self, n_setAttr, {name, value});
    }
    return tv::none();
}

static bool is_dunder(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    return tv::check_status(static_cast<int>(PyUnicode_Tailmatch(name, s_dunder.get(), 0, len, -1))) &&
           tv::check_status(static_cast<int>(PyUnicode_Tailmatch(name, s_dunder.get(), 0, len, 1)));
}

// ---- the direct path (attrdirect.h) ---------------------------------------

// The index codes of the handle's elements when the attribute calls may read them
// directly: the handle's `_idxarr` is the class's own and every element is exactly the
// core's element type.
static bool direct_codes(const Traits &t, PyObject *self, attrdirect::Codes &codes) {
    if (!attrdirect::own_member(self, n__idxarr, t.idxarr_member().def())) return false;
    tv::Ref arr = array_of(t, self);
    return attrdirect::read_codes(arr.get(), element_kind(t), codes);
}

// The type code of an attribute when it is a plain int, else -1.
static long plain_type_code(PyObject *datatype) {
    if (!PyLong_CheckExact(datatype)) return -1;
    int overflow = 0;
    long code = PyLong_AsLongAndOverflow(datatype, &overflow);
    return overflow == 0 ? code : -1;
}

static tv::Ref direct_read(const Traits &t, PyObject *self, PyObject *attrname, const AttrInfo &info,
                           PyObject *dtype) {
    long code = plain_type_code(info.datatype.get());
    if (code < 0 || code > 2) return tv::Ref();
    PyObject *fn = PyDict_GetItemWithError(tv::module_dict(), n__gettypedattrlist.get());
    if (fn == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
    const AttrListCalls *calls = attrdirect::own_list_read(fn);
    attrdirect::Codes codes;
    if (calls == nullptr || !direct_codes(t, self, codes)) return tv::Ref();
    if (t.refuses_unplaced) refuse_unplaced(codes.codes);
    tv::Ref values = attrdirect::read_values(calls, self, attrname, info.datatype.get(), dtype, codes.codes);
    tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
    return tv::call_method(values.get(), n_reshape, {shape});
}

tv::Ref get_attr(const Traits &t, PyObject *self, PyObject *attrname) {
    tv::numpy.get();
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) {
        // Protocol probes (numpy's __array_interface__, copy's __deepcopy__ ...) must
        // not find an empty array under a special name.
        if (is_dunder(attrname)) {
            tv::Ref tname = tv::getattr(self, n__typename);
            tv::Ref msg = tv::own(
                PyUnicode_FromFormat("'tevanopy.%S' object has no attribute '%U'", tname.get(), attrname));
            tv::raise_attribute_error_object(msg.get());
        }
        tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
        tv::Ref nothing = tv::own(PyList_New(0));
        tv::Ref empty = tv::call(ndutil::np_array.get(), {nothing});
        return tv::call_method(empty.get(), n_reshape, {shape});
    }
    AttrInfo info = attr_info(self, attrname);
    tv::Ref kind = tv::integer(t.kind);
    if (tv::check_status(PyObject_RichCompareBool(info.objtype.get(), kind.get(), Py_NE))) {
        raise_kind_mismatch(t.get_mismatch_head, attrname);
    }
    tv::Ref dtype = result_dtype(info.datatype.get());
    if (tv::Ref direct = direct_read(t, self, attrname, info, dtype.get())) return direct;
    tv::Ref idx = tv::call_method(self, n__idxarr);
    if (t.refuses_unplaced) refuse_unplaced(idx.get());
    tv::Ref indices = index_list(idx.get());
    tv::Ref values =
        tv::call(tv::global(n__gettypedattrlist), {self, attrname, info.datatype, indices});
    tv::Ref result = tv::call_kw(ndutil::np_array.get(), {values}, {{n_dtype, dtype}});
    tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
    return tv::call_method(result.get(), n_reshape, {shape});
}

tv::Ref set_attr(const Traits &t, PyObject *self, PyObject *attrname, PyObject *value) {
    tv::numpy.get();
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) return tv::none();
    AttrInfo info = attr_info(self, attrname);
    tv::Ref kind = tv::integer(t.kind);
    if (tv::check_status(PyObject_RichCompareBool(info.objtype.get(), kind.get(), Py_NE))) {
        raise_kind_mismatch(t.set_mismatch_head, attrname);
    }
    if (equals(info.settable.get(), 0L)) {
        tv::Ref name = text_of(attrname);
        tv::Ref msg = tv::own(PyUnicode_FromFormat("Attribute '%U' cannot be set", name.get()));
        tv::raise_attribute_error_object(msg.get());
    }
    tv::Ref arr = array_of(t, self);
    DirectWrite direct;
    tv::Ref values = value_list(t, self, info.datatype.get(), arr.get(), value, direct);
    if (direct.calls != nullptr) {
        if (t.refuses_unplaced) refuse_unplaced(direct.codes.codes);
        attrdirect::write_values(direct.calls, self, attrname, info.datatype.get(), direct.codes.codes,
                                 direct.values.get());
        return tv::none();
    }
    tv::Ref idx = tv::call_method(self, n__idxarr);
    if (t.refuses_unplaced) refuse_unplaced(idx.get());
    tv::Ref indices = index_list(idx.get());
    tv::call(tv::global(n__settypedattrlist), {self, attrname, info.datatype, indices, values});
    return tv::none();
}

tv::Ref prefetch_attr(const Traits &, PyObject *self, PyObject *attrname) {
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) return tv::none();
    tv::call(tv::global(n__prefetchattr), {self, attrname});
    return tv::none();
}

// ---- properties ---------------------------------------------------------

tv::Ref shape(const Traits &t, PyObject *self) { return tv::getattr(array_of(t, self).get(), n_shape); }
tv::Ref size(const Traits &t, PyObject *self) { return tv::getattr(array_of(t, self).get(), n_size); }
tv::Ref ndim(const Traits &t, PyObject *self) { return tv::getattr(array_of(t, self).get(), n_ndim); }
tv::Ref type_name(const Traits &t) { return tv::str(t.type_name); }
tv::Ref type_enum(const Traits &t) { return tv::integer(t.kind); }

}  // namespace handles
