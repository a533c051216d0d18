// Member bodies of the matrix handles (the matrix variable and the three constraint
// handle classes), written once against a class's traits (see handles.h for the
// design).
#include "handles.h"

#include "ndexpr.h"
#include "tevano_c.h"

#include <cstring>
#include <initializer_list>
#include <variant>

namespace ndexpr {

// ---- helpers ------------------------------------------------------------

tv::Ref cmodel_of(PyObject *self) { return tv::instance_field(self, n__cmodel); }

namespace {

tv::Ref array_of(const HandleTraits &t, PyObject *self) { return tv::instance_field(self, t.array_field); }

bool same_name(PyObject *name, const tv::Name &key) {
    return PyUnicode_Check(name) && PyUnicode_Compare(name, key.get()) == 0;
}

// Text of a name for a message: the str itself (as concatenation would use it).
tv::Ref text_of(PyObject *name) { return PyUnicode_Check(name) ? tv::borrow(name) : tv::own(PyObject_Str(name)); }

// Whether a solver could answer for the model: there is one, and it has not been
// released (the pointer function refuses a released model's handle, or another object,
// with an ordinary exception; anything else, KeyboardInterrupt or MemoryError, passes).
bool model_answers(PyObject *cmodel) {
    if (cmodel == Py_None) return false;
    if (ndexpr::ptr.fn == nullptr) tv::raise(PyExc_RuntimeError, "the module is not set up");
    if (ndexpr::ptr.fn(cmodel) != nullptr) return true;
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError)) throw tv::PyErrSet{};
    PyErr_Clear();
    return false;
}

// numpy.any(lhs <op> rhs), as a truth value.
bool any_compare_object(PyObject *lhs, PyObject *rhs, int op) {
    tv::Ref test = tv::own(PyObject_RichCompare(lhs, rhs, op));
    tv::Ref result = tv::call(np_any.get(), {test});
    return tv::truthy(result.get());
}

}  // namespace

bool any_compare(PyObject *lhs, long rhs, int op) {
    tv::Ref value = tv::integer(rhs);
    return any_compare_object(lhs, value.get(), op);
}

namespace {

// The elements of an element array in row-major order, taken out into a new list
// before any of them is looked at.  An array that holds no object pointers (the
// constructor stores whatever array it is given) yields what its flat view yields.
tv::Ref elements_of(PyObject *arr) {
    numpy_api();
    if (is_object_array(arr)) return Snapshot::list(reinterpret_cast<PyArrayObject *>(arr));
    tv::Ref flat = tv::getattr(arr, n_flat);
    return tv::own(PySequence_List(flat.get()));
}

// An element's model handle must be the handle's own.
void check_model(PyObject *elem, PyObject *cmodel) {
    tv::Ref model = tv::getattr(elem, n__cmodel);
    if (model.get() != cmodel && !equals(model.get(), cmodel)) {
        tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    }
}

}  // namespace

void check_models(PyObject *arr, PyObject *cmodel) {
    tv::Ref elems = elements_of(arr);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elems.get()); ++i) check_model(PyList_GET_ITEM(elems.get(), i), cmodel);
}

namespace {

int32_t index_code(PyObject *elem, const tv::Name &index_attr) {
    tv::Ref attr = tv::getattr(elem, index_attr);
    tv::Ref idx = tv::own(PyNumber_Index(attr.get()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (overflow != 0 || v < INT32_MIN || v > INT32_MAX) {
        tv::raise_format(PyExc_OverflowError, "Python integer %R out of bounds for int32", idx.get());
    }
    return static_cast<int32_t>(v);
}

}  // namespace

Codes element_codes(PyArrayObject *arr, const tv::Name &index_attr, PyObject *cmodel) {
    Codes direct;
    if (direct_codes(reinterpret_cast<PyObject *>(arr), index_attr, cmodel, direct)) return direct;
    tv::Ref elems = Snapshot::list(arr);
    Py_ssize_t n = PyList_GET_SIZE(elems.get());
    Codes codes;
    codes.reserve(static_cast<size_t>(n));
    // The models first, then the indices: as a model check followed by `_idxarr()`.
    for (Py_ssize_t i = 0; cmodel != nullptr && i < n; ++i) check_model(PyList_GET_ITEM(elems.get(), i), cmodel);
    for (Py_ssize_t i = 0; i < n; ++i) codes.push_back(index_code(PyList_GET_ITEM(elems.get(), i), index_attr));
    return codes;
}

tv::Ref code_list(const Codes &codes) {
    tv::Ref list = tv::own(PyList_New(static_cast<Py_ssize_t>(codes.size())));
    for (size_t i = 0; i < codes.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), tv::integer(codes[i]).release());
    }
    return list;
}

namespace {

// The current index codes of the elements, in row-major order, as a list of ints.
tv::Ref element_indices(const HandleTraits &t, PyObject *arr) {
    tv::Ref codes = elements_of(arr);
    Py_ssize_t n = PyList_GET_SIZE(codes.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        tv::Ref elem = tv::borrow(PyList_GET_ITEM(codes.get(), i));
        tv::Ref code = tv::getattr(elem.get(), t.index_attr);
        tv::check_status(PyList_SetItem(codes.get(), i, code.release()));
    }
    return codes;
}

// The values of an index array's flat view, in row-major order, as a list.
tv::Ref index_list(PyObject *idx) {
    numpy_api();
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
void refuse_unplaced(bool pending, bool removed) {
    const char *text = pending   ? "GenConstr has not yet been added to the model"
                       : removed ? "GenConstr was removed from the model"
                                 : nullptr;
    if (text != nullptr) tv::raise_tvx(n_Error, n_NOT_IN_MODEL, text);
}

// The elements of an attribute call: every one checked to belong to the handle's
// model, in the walk that also reads their index codes while the class's `_idxarr` is
// its own member.  The codes stand for `_idxarr()` at its later step only while no
// Python code can have run since the walk: a step that may run some (a replaced
// function, a value's own conversion) drops them, and `_idxarr()` is called then.
struct Elements {
    bool direct = false;
    Codes codes;
};

}  // namespace

bool own_idxarr(const HandleTraits &t, PyObject *self) {
    return t.own_idxarr != nullptr && tv::finds_own_method(self, n__idxarr, t.own_idxarr());
}

namespace {

Elements take_elements(const HandleTraits &t, PyObject *self, PyObject *cmodel) {
    Elements e;
    tv::Ref arr = array_of(t, self);
    // Only codes read from the core's elements in memory can stand in: an index read
    // through an element's attribute may run code, so it waits for `_idxarr()`'s step.
    e.direct = own_idxarr(t, self) && direct_codes(arr.get(), t.index_attr, cmodel, e.codes);
    if (e.direct) return e;
    check_models(arr.get(), cmodel);
    return e;
}

void refuse_unplaced(const HandleTraits &t, const Codes &codes) {
    if (!t.refuses_unplaced) return;
    bool pending = false, removed = false;
    for (int32_t c : codes) {
        pending |= c == -1;
        removed |= c < -1;
    }
    refuse_unplaced(pending, removed);
}

// The index list of the library calls: the values of `_idxarr()` in row-major order.
tv::Ref attribute_indices(const HandleTraits &t, PyObject *self, const Elements &e) {
    if (e.direct) {
        refuse_unplaced(t, e.codes);
        return code_list(e.codes);
    }
    tv::Ref idx = tv::call_method(self, n__idxarr);
    if (t.refuses_unplaced) {
        bool pending = any_compare(idx.get(), -1, Py_EQ);
        refuse_unplaced(pending, !pending && any_compare(idx.get(), -1, Py_LT));
    }
    return index_list(idx.get());
}

struct AttrInfo {
    tv::Ref datatype, objtype, settable;
};

// `_getattrinfo(self, attrname)`; where it may run Python code (a replaced function,
// or names it uses), the codes of `e` are dropped.
AttrInfo attr_info(PyObject *self, PyObject *attrname, Elements &e) {
    if (!quiet_attr_info(tv::global_or_null(n__getattrinfo).get(), self)) e.direct = false;
    tv::Ref info = tv::call(tv::global(n__getattrinfo), {self, attrname});
    tv::Ref items = tv::own(PySequence_Tuple(info.get()));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    if (n > 3) tv::raise_too_many_values(info.get(), 3);
    if (n < 3) tv::raise_format(PyExc_ValueError, "not enough values to unpack (expected 3, got %zd)", n);
    return {tv::borrow(PyTuple_GET_ITEM(items.get(), 0)), tv::borrow(PyTuple_GET_ITEM(items.get(), 1)),
            tv::borrow(PyTuple_GET_ITEM(items.get(), 2))};
}

[[noreturn]] void raise_kind_mismatch(const char *head, PyObject *attrname) {
    tv::Ref name = text_of(attrname);
    tv::Ref msg = tv::own(PyUnicode_FromFormat("%s%U'", head, name.get()));
    tv::raise_attribute_error_object(msg.get());
}

// The dtype of a read's result for an attribute type code.
tv::Ref result_dtype(PyObject *datatype) {
    long code = -1;
    if (PyLong_Check(datatype)) {
        int overflow = 0;
        code = PyLong_AsLongAndOverflow(datatype, &overflow);
        if (code == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
        if (overflow != 0) code = -1;
    }
    switch (code) {
        case 0: return tv::borrow(n_U1.get());
        case 1: return tv::borrow(np_int32.get());
        case 2: return tv::borrow(np_float64.get());
        case 3: return tv::borrow(n_object.get());
        default: tv::raise_tvx(n_ERROR_INVALID_ARGUMENT, "Unsupported attribute type");
    }
}

// The type code of an attribute when it is a plain int, else -1: the direct path
// takes the code as the list calls would compare it.
long plain_type_code(PyObject *datatype) {
    if (!PyLong_CheckExact(datatype)) return -1;
    int overflow = 0;
    long code = PyLong_AsLongAndOverflow(datatype, &overflow);
    if (code == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    return overflow == 0 ? code : -1;
}

tv::Ref repeated(PyObject *value, PyObject *count) {
    tv::Ref one = tv::list({value});
    Py_ssize_t n = tv::as_ssize(count);
    return tv::own(PySequence_Repeat(one.get(), n));
}

// The values of a write.  `list` is the value list of the literal path: one value per
// element, in row-major order.  When `direct` is requested and the value is a form
// the direct path takes, `array` holds its values instead and `list` stays null.
// `quiet` tells whether building them can have run Python code (a replaced `_isstr`
// or `_isscalar`, a value's own conversion or iteration).
struct WriteValues {
    tv::Ref list;
    DirectValues array;
    bool quiet = true;
};

// A number converted by float() runs no Python code when it is a plain int or float.
bool plain_number(PyObject *v) { return PyFloat_CheckExact(v) || PyLong_CheckExact(v); }

WriteValues value_list(const HandleTraits &t, PyObject *arr, PyObject *value, bool direct_double, bool direct_array) {
    WriteValues w;
    tv::Ref size = tv::getattr(arr, n_size);
    w.quiet = util_isstr.matches(tv::global_or_null(n__isstr).get());
    tv::Ref is_str = tv::call(tv::global(n__isstr), {value});
    if (tv::truthy(is_str.get())) {
        w.list = repeated(value, size.get());
        return w;
    }

    // One number for every element; a double attribute takes it as an array of copies.
    auto repeat_number = [&](PyObject *number) {
        if (direct_double && w.quiet) {
            w.array = direct_repeated_values(number, as_ssize(size.get()));
        } else {
            w.list = repeated(number, size.get());
        }
    };

    if (tv::isinstance(value, np_ndarray.get())) {
        w.quiet = w.quiet && plain_number_array(value);
        tv::Ref vsize = tv::getattr(value, n_size);
        if (equals(vsize.get(), 1L)) {
            tv::Ref sole = tv::call_method(value, n_item);
            tv::Ref number = tv::own(PyNumber_Float(sole.get()));
            repeat_number(number.get());
            return w;
        }
        tv::Ref vshape = tv::getattr(value, n_shape);
        tv::Ref shape = tv::getattr(arr, n_shape);
        if (!equals(vshape.get(), shape.get())) tv::raise_attribute_error("Shape mismatch");
        if (direct_array && w.quiet) {
            w.array = direct_array_values(value);
            if (w.array.array) return w;
        }
        tv::Ref flat = tv::getattr(value, n_flat);
        w.list = tv::own(PySequence_List(flat.get()));
        return w;
    }

    w.quiet = w.quiet && util_isscalar.matches(tv::global_or_null(n__isscalar).get());
    tv::Ref is_scalar = tv::call(tv::global(n__isscalar), {value});
    if (tv::truthy(is_scalar.get())) {
        w.quiet = w.quiet && plain_number(value);
        tv::Ref number = tv::own(PyNumber_Float(value));
        repeat_number(number.get());
        return w;
    }

    // Iterables run Python code (the abstract class's test, the iteration).
    w.quiet = false;
    if (tv::isinstance(value, tv::global(n_Iterable))) {
        tv::Ref items = tv::own(PySequence_List(value));
        Py_ssize_t n = PyList_GET_SIZE(items.get());
        // A single item: a matrix variable repeats the item; the constraint handles
        // repeat the caller's object itself (sequence repetition), so there an iterable
        // that cannot be repeated by an int fails.
        if (n == 1 && t.repeats_single_item) {
            w.list = repeated(PyList_GET_ITEM(items.get(), 0), size.get());
            return w;
        }
        if (n == 1) {
            w.list = tv::own(PyNumber_Multiply(value, size.get()));
            return w;
        }
        tv::Ref ndim = tv::getattr(arr, n_ndim);
        if (equals(ndim.get(), 1L)) {
            tv::Ref shape = tv::getattr(arr, n_shape);
            tv::Ref zero = tv::integer(0);
            tv::Ref length = tv::own(PyObject_GetItem(shape.get(), zero.get()));
            if (equals(length.get(), static_cast<long>(n))) {
                w.list = std::move(items);
                return w;
            }
        }
        tv::raise_attribute_error("Shape mismatch");
    }
    tv::raise_attribute_error("Use scalar or ndarray to set attribute");
}

}  // namespace

// ---- construction, lists, indexing --------------------------------------

tv::Ref construct(const HandleTraits &t, PyObject *self, PyObject *arr) {
    tv::numpy.get();
    tv::bare_assert([&] { return tv::isinstance(arr, np_ndarray.get()); });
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

tv::Ref fromlist(const HandleTraits &t, PyObject *cls, PyObject *list) {
    tv::numpy.get();
    tv::Ref arr = tv::call_kw(np_array.get(), {list}, {{n_dtype, n_O.get()}});
    PyArrayObject *a = object_array(arr.get(), "the element array");
    // numpy may hand back an array the caller still holds (an __array__ that ignores
    // its copy argument), so the checks run on a private list of the elements.
    tv::Ref elems = Snapshot::list(a);
    Py_ssize_t n = PyList_GET_SIZE(elems.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        tv::Ref elem = tv::borrow(PyList_GET_ITEM(elems.get(), i));
        // Looked up afresh for each element and held: a check may run Python code
        // that rebinds the name.
        tv::Ref element_cls = tv::global(t.element_class);
        if (!tv::isinstance(elem.get(), element_cls.get())) {
            tv::Ref text = tv::own(PyObject_Format(elem.get(), s_empty.get()));
            tv::raise_format(PyExc_ValueError, "%s%U' is not valid input", t.fromlist_head, text.get());
        }
    }
    return tv::call(cls, {arr});
}

tv::Ref getitem(const HandleTraits &t, PyObject *self, PyObject *key) {
    tv::numpy.get();
    tv::Ref arr = array_of(t, self);
    tv::Ref selected = tv::own(PyObject_GetItem(arr.get(), key));
    // A single element comes back bare; it is wrapped as a 0-dimensional array.
    if (tv::isinstance(selected.get(), tv::global(t.element_class))) {
        selected = tv::call(np_array.get(), {selected});
    }
    return tv::call(tv::global(t.handle_class), {selected});
}

tv::Ref item(const HandleTraits &t, PyObject *self) { return tv::call_method(array_of(t, self).get(), n_item); }

tv::Ref tolist(const HandleTraits &t, PyObject *self) { return tv::call_method(array_of(t, self).get(), n_tolist); }

tv::Ref idxarr(const HandleTraits &t, PyObject *self) {
    tv::numpy.get();
    numpy_api();
    tv::Ref arr = array_of(t, self);
    // empty_like keeps the element array's memory layout; the flat assignment then
    // places each index at its element's position whatever that layout is.
    tv::Ref res = tv::call_kw(np_empty_like.get(), {arr}, {{n_dtype, np_int32.get()}});
    if (PyArray_Check(res.get()) &&
        direct_fill_codes(arr.get(), t.index_attr, reinterpret_cast<PyArrayObject *>(res.get()))) {
        return res;
    }
    tv::Ref codes = element_indices(t, arr.get());
    tv::setattr(res.get(), n_flat, codes.get());
    return res;
}

tv::Ref count(const HandleTraits &t, PyObject *self) {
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

tv::Ref repr(const HandleTraits &t, PyObject *self) {
    tv::numpy.get();
    tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
    tv::Ref shape_text = tv::own(PyObject_Format(shape.get(), s_empty.get()));
    const char *update = "";
    const char *removed = "";
    tv::Ref cmodel = cmodel_of(self);
    if (!cmodel.is(Py_None)) {
        tv::Ref count;
        // A released model has no count to give; its elements still tell by their indices
        // which of them wait for an update or were removed, as an element's own text does.
        if (t.count_method != nullptr && model_answers(cmodel.get())) count = tv::call_method(self, *t.count_method);
        tv::Ref idx = tv::call_method(self, n__idxarr);
        if (any_compare(idx.get(), -1, Py_EQ) || (count && any_compare_object(idx.get(), count.get(), Py_GT))) {
            update = " *awaiting model update*";
        }
        if (any_compare(idx.get(), -2, Py_LE)) removed = " (some removed)";
    }
    return tv::own(PyUnicode_FromFormat("<%s %U%s%s>", t.type_name, shape_text.get(), update, removed));
}

// ---- attribute protocol -------------------------------------------------

tv::Ref dir(const HandleTraits &, PyObject *self) {
    tv::Ref cmodel = cmodel_of(self);
    tv::Ref solver_names;
    // A handle without elements, or of a released model, has no model whose attributes
    // could be listed: it lists its members, as an element does.
    if (model_answers(cmodel.get())) {
        tv::Ref kind = tv::getattr(self, n__typeenum);
        solver_names = tv::call(tv::global(n__attrlist), {cmodel, kind});
    }
    tv::Ref names = tv::own(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self))));
    tv::Ref dict = tv::instance_dict(self);
    tv::Ref keys = tv::own(PySequence_List(dict.get()));
    tv::Ref all = tv::own(PySequence_Concat(names.get(), keys.get()));
    if (solver_names) all = tv::own(PySequence_Concat(all.get(), solver_names.get()));
    tv::Ref unique = tv::own(PySet_New(all.get()));
    tv::Ref sorted = tv::own(PySequence_List(unique.get()));
    tv::check_status(PyList_Sort(sorted.get()));
    return sorted;
}

tv::Ref getattr_hook(const HandleTraits &t, PyObject *self, PyObject *name, tv::Signature &own_getAttr) {
    // Asked for a state field only when it is absent: say so, rather than asking the
    // solver for an attribute of that name.
    if (same_name(name, n__cmodel)) return tv::instance_field(self, n__cmodel);
    if (same_name(name, t.array_field)) return tv::instance_field(self, t.array_field);
    if (tv::finds_own_method(self, n_getAttr, own_getAttr)) return get_attr(t, self, name);
    return tv::call_method(self, n_getAttr, {name});
}

tv::Ref setattr_hook(const HandleTraits &, PyObject *self, PyObject *name, PyObject *value) {
    bool field;
    if (PyUnicode_Check(name)) {
        if (PyUnicode_GET_LENGTH(name) == 0) tv::raise_index_error("string index out of range");
        field = PyUnicode_READ_CHAR(name, 0) == '_';
    } else {
        tv::Ref zero = tv::integer(0);
        tv::Ref first = tv::own(PyObject_GetItem(name, zero.get()));
        field = equals(first.get(), n__.get());
    }
    if (field) {
        // Fields go straight into the instance dictionary, without a class lookup.
        tv::Ref dict = tv::instance_dict(self);
        tv::check_status(PyDict_SetItem(dict.get(), name, value));
    } else {
        tv::call_method(self, n_setAttr, {name, value});
    }
    return tv::none();
}

namespace {

// A protocol probe refused.  numpy asks every operand of its functions and of scipy's
// products for names no handle has (`__array_struct__`, `__array_interface__`,
// `__array__`: three in each np.asarray), and unwinding a C++ exception for each refusal
// cost a row product most of its time.  So a probe's AttributeError is set where it is
// decided, and the refusal, a type of its own that nothing takes for a value (nor for
// an empty reference, which elsewhere means "nothing done"), goes back to get_attr,
// which alone turns it into what the member's boundary reads as the error set.
struct ProbeRefused {};

// An attribute's value, or its refusal with the AttributeError set.
using Answer = std::variant<tv::Ref, ProbeRefused>;

ProbeRefused refused_probe() { return {}; }

// The display hooks that notebooks and interactive shells look for before they show a
// value ("_repr_html_", "_ipython_display_" ...).
bool is_display_hook(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    for (const char *prefix : {"_repr_", "_ipython_"}) {
        Py_ssize_t n = static_cast<Py_ssize_t>(std::strlen(prefix));
        if (PyUnicode_GET_LENGTH(name) < n) continue;
        Py_ssize_t i = 0;
        while (i < n && PyUnicode_READ_CHAR(name, i) == static_cast<Py_UCS4>(prefix[i])) ++i;
        if (i == n) return true;
    }
    return false;
}

bool is_dunder(PyObject *name) {
    if (!PyUnicode_Check(name)) return false;
    Py_ssize_t len = PyUnicode_GET_LENGTH(name);
    return tv::check_status(static_cast<int>(PyUnicode_Tailmatch(name, n___.get(), 0, len, -1))) &&
           tv::check_status(static_cast<int>(PyUnicode_Tailmatch(name, n___.get(), 0, len, 1)));
}

Answer attribute(const HandleTraits &t, PyObject *self, PyObject *attrname) {
    tv::numpy.get();
    tv::Ref cmodel = cmodel_of(self);
    // Protocol probes (numpy's __array_interface__, copy's __deepcopy__ ...) are no
    // solver attributes: where no solver can refuse them (no elements, or a released
    // model), they are refused here as on a single element, so that numpy, copy and
    // pickle go on to their other ways instead of an empty array or the release error.
    // So are the display hooks of a released model, so that a shell shows the handle's
    // text; a handle without elements keeps giving an empty array for them.
    bool probe = is_dunder(attrname);
    bool hook = !probe && !cmodel.is(Py_None) && is_display_hook(attrname);
    if ((probe || hook) && !model_answers(cmodel.get())) {
        tv::Ref tname = tv::getattr(self, n__typename);
        tv::Ref msg =
            tv::own(PyUnicode_FromFormat("'tevanopy.%S' object has no attribute '%U'", tname.get(), attrname));
        if (!tv::set_attribute_error_object(msg.get())) throw tv::PyErrSet{};
        return refused_probe();
    }
    if (cmodel.is(Py_None)) {
        tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
        tv::Ref nothing = tv::own(PyList_New(0));
        tv::Ref empty = tv::call(np_array.get(), {nothing});
        return tv::call_method(empty.get(), n_reshape, {shape});
    }
    Elements elements;
    AttrInfo info;
    if (probe) {
        // A protocol probe (numpy asks every operand of scipy's products and of its own
        // functions for __array_interface__, __array_struct__ and __array__) is no
        // solver attribute: the library refuses it at once, before the walk over every
        // element that a solver attribute needs.  The module's own `_getattrinfo` is
        // asked through the attribute module's table, which sets its refusal without
        // unwinding.
        int known[3];
        int answer = direct_attr_info(tv::global_or_null(n__getattrinfo).get(), self, attrname, known);
        if (answer < 0) return refused_probe();
        if (answer > 0) {
            info = {tv::integer(known[0]), tv::integer(known[1]), tv::integer(known[2])};
        } else {
            info = attr_info(self, attrname, elements);
        }
        elements = take_elements(t, self, cmodel.get());
    } else {
        elements = take_elements(t, self, cmodel.get());
        info = attr_info(self, attrname, elements);
    }
    tv::Ref kind = tv::integer(t.kind);
    if (tv::check_status(PyObject_RichCompareBool(info.objtype.get(), kind.get(), Py_NE))) {
        raise_kind_mismatch(t.get_mismatch_head, attrname);
    }
    tv::Ref dtype = result_dtype(info.datatype.get());
    long code = plain_type_code(info.datatype.get());
    const AttrListCalls *calls = elements.direct && code >= 0 && code <= 2
                                     ? own_list_read(tv::global_or_null(n__gettypedattrlist).get())
                                     : nullptr;
    if (calls != nullptr) {
        refuse_unplaced(t, elements.codes);
        tv::Ref values = direct_read_values(calls, self, attrname, info.datatype.get(), dtype.get(), elements.codes);
        tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
        return tv::call_method(values.get(), n_reshape, {shape});
    }
    tv::Ref indices = attribute_indices(t, self, elements);
    tv::Ref values = tv::call(tv::global(n__gettypedattrlist), {self, attrname, info.datatype, indices});
    tv::Ref result = tv::call_kw(np_array.get(), {values}, {{n_dtype, dtype}});
    tv::Ref shape = tv::getattr(array_of(t, self).get(), n_shape);
    return tv::call_method(result.get(), n_reshape, {shape});
}

}  // namespace

// The body of getAttr, and of the getattr hook while getAttr is the class's own: both hand
// its result to the member's boundary as it is.  A refused probe leaves it as no
// reference, which the boundary reads as the AttributeError set.
tv::Ref get_attr(const HandleTraits &t, PyObject *self, PyObject *attrname) {
    Answer answer = attribute(t, self, attrname);
    if (std::holds_alternative<ProbeRefused>(answer)) return tv::Ref();
    return std::get<tv::Ref>(std::move(answer));
}

tv::Ref set_attr(const HandleTraits &t, PyObject *self, PyObject *attrname, PyObject *value) {
    tv::numpy.get();
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) return tv::none();
    Elements elements = take_elements(t, self, cmodel.get());
    AttrInfo info = attr_info(self, attrname, elements);
    tv::Ref kind = tv::integer(t.kind);
    if (tv::check_status(PyObject_RichCompareBool(info.objtype.get(), kind.get(), Py_NE))) {
        raise_kind_mismatch(t.set_mismatch_head, attrname);
    }
    if (equals(info.settable.get(), 0L)) {
        tv::Ref name = text_of(attrname);
        tv::Ref msg = tv::own(PyUnicode_FromFormat("Attribute '%U' cannot be set", name.get()));
        tv::raise_attribute_error_object(msg.get());
    }
    // A type code the reads have no dtype for is refused before the value is looked at.
    result_dtype(info.datatype.get());
    tv::Ref arr = array_of(t, self);
    // Integer and double attributes may take their values from an array of numbers;
    // doubles also a single number, repeated.
    long code = plain_type_code(info.datatype.get());
    const AttrListCalls *calls = elements.direct && (code == 1 || code == 2)
                                     ? own_list_write(tv::global_or_null(n__settypedattrlist).get())
                                     : nullptr;
    WriteValues values = value_list(t, arr.get(), value, calls != nullptr && code == 2, calls != nullptr);
    if (values.array.array) {
        refuse_unplaced(t, elements.codes);
        direct_write_values(calls, self, attrname, info.datatype.get(), elements.codes, values.array);
        return tv::none();
    }
    if (!values.quiet) elements.direct = false;
    tv::Ref indices = attribute_indices(t, self, elements);
    tv::call(tv::global(n__settypedattrlist), {self, attrname, info.datatype, indices, values.list});
    return tv::none();
}

tv::Ref prefetch_attr(const HandleTraits &, PyObject *self, PyObject *attrname) {
    tv::Ref cmodel = cmodel_of(self);
    if (cmodel.is(Py_None)) return tv::none();
    tv::call(tv::global(n__prefetchattr), {self, attrname});
    return tv::none();
}

// ---- properties ---------------------------------------------------------

tv::Ref shape(const HandleTraits &t, PyObject *self) { return tv::getattr(array_of(t, self).get(), n_shape); }
tv::Ref size(const HandleTraits &t, PyObject *self) { return tv::getattr(array_of(t, self).get(), n_size); }
tv::Ref ndim(const HandleTraits &t, PyObject *self) { return tv::getattr(array_of(t, self).get(), n_ndim); }
tv::Ref type_name(const HandleTraits &t) { return tv::str(t.type_name); }
tv::Ref type_enum(const HandleTraits &t) { return tv::integer(t.kind); }

}  // namespace ndexpr
