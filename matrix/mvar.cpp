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

namespace ndexpr {

// ---- shared helpers -----------------------------------------------------

tv::Ref vararr_of(PyObject *self) { return tv::instance_field(self, n__vararr); }

// Hands the field to object_array, whose message names it as the element array of an MVar. Callers
// keep `vararr` alive for as long as they use the pointer it returns.
PyArrayObject *checked_vararr(const tv::Ref &vararr) {
    return object_array(vararr.get(), "the element array of an MVar");
}

// Goes through the class's own constructor, so every new handle runs mvar_init. A writeable object
// array is kept as given, so views from transpose, reshape and similar members share the caller's
// elements. `_cmodel` is read again from the new array's first element.
tv::Ref new_mvar(PyObject *arr) { return tv::call(mvar_class(), {arr}); }

namespace {

// A new int32 array like the element array (numpy's empty_like: same layout and
// subclass), made before the codes are read: reading them may change the element array.
tv::Ref like_array(PyArrayObject *vararr) {
    // The codes are stored as int32, which lets fill_codes copy each int32_t with one memcpy.
    PyArray_Descr *descr = PyArray_DescrFromType(NPY_INT32);
    tv::Ref res = tv::own(PyArray_NewLikeArray(vararr, NPY_KEEPORDER, descr, 1));  // steals descr
    // fill_codes casts the result to PyArrayObject, so anything numpy hands back that is not an
    // ndarray stops here.
    if (!PyArray_Check(res.get())) tv::raise_type_error("numpy returned no array");
    return res;
}

// Fills `res` (from like_array) in row-major order from `codes`.
void fill_codes(const tv::Ref &res, const Codes &codes) {
    PyArrayObject *out = reinterpret_cast<PyArrayObject *>(res.get());
    // Both are checked again because the codes were read after the array was made. For a 2x3
    // element array, the six codes must match six int32 slots.
    if (PyArray_SIZE(out) != static_cast<npy_intp>(codes.size()) || PyArray_TYPE(out) != NPY_INT32) {
        tv::raise_value_error("the element array changed while it was read");
    }
    // NpyIter_New refuses a zero-sized array unless NPY_ITER_ZEROSIZE_OK is given, so an empty
    // result returns here unfilled.
    if (codes.empty()) return;
    // like_array keeps the element array's memory layout, which may be column-major. NPY_CORDER
    // still visits the cells in row-major order, the order in which `codes` was collected.
    Iter it(NpyIter_New(out, NPY_ITER_WRITEONLY | NPY_ITER_EXTERNAL_LOOP, NPY_CORDER, NPY_NO_CASTING, nullptr));
    size_t k = 0;
    it.run([&](char **data, npy_intp *stride, npy_intp count) {
        char *p = data[0];
        // The `k` bound keeps the copy inside `codes` even if the iterator offers more slots than
        // there are codes.
        for (npy_intp n = count; n > 0 && k < codes.size(); --n, p += stride[0]) {
            std::memcpy(p, &codes[k++], sizeof(int32_t));
        }
    });
}

// ---- construction -------------------------------------------------------

tv::Ref first_cmodel(const tv::Ref &vararr) {
    // Fast path for an object ndarray: its first element is read directly.
    if (is_object_array(vararr.get())) {
        PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(vararr.get());
        // A handle without elements has no model: `_cmodel` becomes None.
        if (PyArray_SIZE(arr) == 0) return tv::none();
        tv::Ref first = Snapshot::first(arr);
        return tv::getattr(first.get(), n__cmodel);
    }
    // numpy.require always gives an object ndarray; keep the generic reading anyway.
    tv::Ref size = tv::getattr(vararr.get(), n_size);
    tv::Ref zero = tv::integer(0);
    // The size is compared through Python, so any object with a `size` attribute works. An error
    // in the comparison propagates.
    if (!tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_GT))) return tv::none();
    tv::Ref flat = tv::getattr(vararr.get(), n_flat);
    tv::Ref first = tv::own(PyObject_GetItem(flat.get(), zero.get()));
    return tv::getattr(first.get(), n__cmodel);
}

// Whether attribute assignment on `self` reaches this class's own __setattr__.
bool own_setattr(PyObject *self) {
    // False when a subclass (or anything else in the type's lookup) replaces `__setattr__` with
    // something other than this module's handle_setattr for MVar.
    return tv::is_own_method(Py_TYPE(self), n___setattr__, tv::state_of<handle_setattr<mvar_traits>>());
}

}  // namespace

tv::Ref mvar_init(PyObject *self, tv::Args &a) {
    PyObject *arr = a[0];
    // Called before the first PyArray_ macro in this method.
    numpy_api();
    tv::Ref vararr;
    // Only a writeable object ndarray is kept without calling numpy. The handle then shares the
    // caller's array, and later writes to it are seen by the handle.
    if (is_object_array(arr) && PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject *>(arr))) {
        // What numpy.require(arr, "O", "W") would hand back: the array itself.
        vararr = tv::borrow(arr);
    } else {
        // Any other input is coerced by numpy.require, which copies when the dtype or writeability
        // requires it.
        vararr = tv::call_kw(np_require.get(), {arr}, {{n_dtype, n_O.get()}, {n_requirements, n_W.get()}});
    }
    // Read from the array actually stored, after any coercion, so `_cmodel` matches `_vararr`.
    tv::Ref cmodel = first_cmodel(vararr);
    // The fields are assigned as any field of the handle is, through the class's
    // __setattr__, so that an override sees both arrive.  Our own __setattr__ files
    // them into the instance dictionary, which is done here directly.
    if (own_setattr(self)) {
        // `_vararr` is filed before `_cmodel` on both branches, so an overriding `__setattr__`
        // sees the same order.
        tv::Ref dict = tv::instance_dict(self);
        tv::check_status(PyDict_SetItem(dict.get(), n__vararr.get(), vararr.get()));
        tv::check_status(PyDict_SetItem(dict.get(), n__cmodel.get(), cmodel.get()));
    } else {
        tv::setattr(self, n__vararr, vararr.get());
        tv::setattr(self, n__cmodel, cmodel.get());
    }
    return tv::none();
}

// ---- new handles --------------------------------------------------------

tv::Ref mvar_copy(PyObject *self, tv::Args &) { return new_mvar(vararr_of(self).get()); }

// numpy's tolist returns the bare Var for a 0-d array and nested lists otherwise.
tv::Ref mvar_tolist(PyObject *self, tv::Args &) { return tv::call_method(vararr_of(self).get(), n_tolist); }

namespace {

// The answer is cached in a function-local static: -1 until the first call that completes, then 0
// or 1 for the rest of the process. The comparison uses numpy.lib.NumpyVersion against the
// constant s_1_23_0.
bool numpy_has_fromiter_objects() {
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

// True for an empty iterable. Returns false at the first item that is not an instance of
// `var_cls`, without reading the rest.
bool all_vars(PyObject *varlist, PyObject *var_cls) {
    tv::Ref iter = tv::own(PyObject_GetIter(varlist));
    while (PyObject *item = PyIter_Next(iter.get())) {
        // The stolen reference releases each item on every exit, the early return included.
        tv::Ref hold = tv::Ref::steal(item);
        if (!tv::isinstance(item, var_cls)) return false;
    }
    // PyIter_Next returns NULL both at the end and on an error; only PyErr_Occurred tells them
    // apart.
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return true;
}

}  // namespace

tv::Ref mvar_fromlist(PyObject *, tv::Args &a) {
    PyObject *varlist = a[0];
    numpy_api();
    // Held: the isinstance tests may run Python code that rebinds the name.
    tv::Ref var_ref = tv::global(n_Var);
    PyObject *var_cls = var_ref.get();
    tv::Ref arr;
    // Only a list whose items are all Vars takes the 1-d fast path. A nested list fails all_vars,
    // because its items are lists, and goes to numpy.array, which derives the shape from the
    // nesting.
    if (numpy_has_fromiter_objects() && PyList_Check(varlist) && all_vars(varlist, var_cls)) {
        // Only an exact list is read with the PyList_ macros; list subclasses go through
        // numpy.fromiter.
        if (PyList_CheckExact(varlist)) {
            // numpy.fromiter of a plain list, without the per-item Python iteration.
            npy_intp n = PyList_GET_SIZE(varlist);
            arr = tv::own(PyArray_SimpleNew(1, &n, NPY_OBJECT));
            PyArrayObject *out = reinterpret_cast<PyArrayObject *>(arr.get());
            char *p = static_cast<char *>(PyArray_DATA(out));
            for (npy_intp i = 0; i < n; ++i, p += PyArray_STRIDE(out, 0)) {
                // The allocation may have run a collection that changed the list.
                if (i >= PyList_GET_SIZE(varlist)) {
                    tv::raise_format(PyExc_ValueError,
                                     "iterator too short: Expected %zd but iterator had only %zd items.",
                                     static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(i));
                }
                // Each slot gets a new reference, which the array then owns. For n == 0 the loop
                // never runs and the result is an empty 1-d object array.
                PyObject *item = PyList_GET_ITEM(varlist, i);
                Py_INCREF(item);
                std::memcpy(p, &item, sizeof(item));
            }
        } else {
            // The count is taken as len() of the list, so numpy.fromiter raises if iteration
            // yields fewer items.
            tv::Ref count = tv::integer(tv::length(varlist));
            arr = tv::call_kw(np_fromiter.get(), {varlist}, {{n_count, count}, {n_dtype, n_O.get()}});
        }
    } else {
        // The general path. Nested lists give a multi-dimensional array, and every element is then
        // checked to be a Var.
        arr = tv::call_kw(np_array.get(), {varlist}, {{n_dtype, n_O.get()}});
        PyArrayObject *checked = object_array(arr.get(), "numpy.array(varlist, dtype='O')");
        // numpy may hand back an array the caller still holds (an __array__ that
        // ignores its copy argument), so the checks run on a private list.
        tv::Ref elems = Snapshot::list(checked);
        // Elements are read from the snapshot, so a change to the returned array during the checks
        // does not affect them.
        Py_ssize_t n = PyList_GET_SIZE(elems.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            tv::Ref elem = tv::borrow(PyList_GET_ITEM(elems.get(), i));
            if (!tv::isinstance(elem.get(), var_cls)) {
                // PyObject_Format with an empty spec gives the same text as str() for most
                // objects; that text is quoted in the error.
                tv::Ref empty = tv::str("");
                tv::Ref text = tv::own(PyObject_Format(elem.get(), empty.get()));
                tv::raise_format(PyExc_ValueError, "MVar.fromlist expects a list of Vars, '%U' is not valid input",
                                 text.get());
            }
        }
    }
    return new_mvar(arr.get());
}

// numpy.array of a single object with dtype O gives a 0-d array. The argument is not checked to be
// a Var here.
tv::Ref mvar_fromvar(PyObject *, tv::Args &a) {
    tv::Ref arr = tv::call_kw(np_array.get(), {a[0]}, {{n_dtype, n_O.get()}});
    return new_mvar(arr.get());
}

// The nonlinear matrix expression of the variables, made anew at every read.
tv::Ref mvar_nl(PyObject *self) { return tv::call_method(mnlexpr_class(), n__from_mvar, {self}); }

// numpy's transpose returns a view, so the new handle shares the elements of this one.
tv::Ref mvar_transpose(PyObject *self, tv::Args &) {
    tv::Ref t = tv::call_method(vararr_of(self).get(), n_transpose);
    return new_mvar(t.get());
}

// Resolved by method lookup, so a subclass's transpose is the one used.
tv::Ref mvar_T(PyObject *self) { return tv::call_method(self, n_transpose); }

// `a[0]` is the keyword `order`, and the positional arguments form the shape. Both are handed to
// numpy's reshape unchanged, so `reshape(3, 2)` and `reshape((3, 2))` behave alike.
tv::Ref mvar_reshape(PyObject *self, tv::Args &a) {
    tv::Ref vararr = vararr_of(self);
    tv::Ref method = tv::getattr(vararr.get(), n_reshape);
    tv::Ref kwargs = tv::own(PyDict_New());
    tv::check_status(PyDict_SetItem(kwargs.get(), n_order.get(), a[0]));
    tv::Ref r = tv::own(PyObject_Call(method.get(), a.varargs(), kwargs.get()));
    return new_mvar(r.get());
}

tv::Ref mvar_getitem(PyObject *self, tv::Args &a) {
    tv::Ref vararr = vararr_of(self);
    // Full indexing such as `x[0, 1]` on a 2x3 handle yields a bare Var, while partial indexing
    // yields an array.
    tv::Ref sub = tv::own(PyObject_GetItem(vararr.get(), a[0]));
    // A single variable comes back as a 0-d handle, never bare.
    if (is_var(sub.get())) sub = tv::call(np_array.get(), {sub});
    return new_mvar(sub.get());
}

// numpy's item raises unless the array holds exactly one element.
tv::Ref mvar_item(PyObject *self, tv::Args &) { return tv::call_method(vararr_of(self).get(), n_item); }

tv::Ref mvar_typename(PyObject *) { return tv::borrow(n_MVar.get()); }
// The same value as `.kind` in mvar_traits.
tv::Ref mvar_typeenum(PyObject *) { return tv::integer(1); }

tv::Ref mvar_squeeze(PyObject *self, tv::Args &a) {
    tv::Ref vararr = vararr_of(self);
    tv::Ref method = tv::getattr(vararr.get(), n_squeeze);
    // Passed as a keyword, so None squeezes every axis of length one.
    tv::Ref r = tv::call_kw(method.get(), {}, {{n_axis, a[0]}});
    return new_mvar(r.get());
}

// The conversion belongs to the linear matrix expression class, which receives this handle.
tv::Ref mvar_toexpr(PyObject *self, tv::Args &) { return tv::call_method(mlinexpr_class(), n__from_mvar, {self}); }

tv::Ref mvar_idxarr(PyObject *self, tv::Args &) {
    tv::Ref vararr = vararr_of(self);
    PyArrayObject *arr = checked_vararr(vararr);
    // The int32 result is made before any code is read, as like_array requires.
    tv::Ref res = like_array(arr);
    // When direct_fill_codes does not fill the result, the generic reader collects the codes and
    // fill_codes copies them in row-major order.
    if (!direct_fill_codes(vararr.get(), n__colno, reinterpret_cast<PyArrayObject *>(res.get()))) {
        fill_codes(res, element_codes(arr, n__colno, nullptr));
    }
    return res;
}

tv::Ref mvar_diagonal(PyObject *self, tv::Args &a) {
    // offset, axis1 and axis2 are passed to numpy in that positional order.
    tv::Ref d = tv::call_method(vararr_of(self).get(), n_diagonal, {a[0], a[1], a[2]});
    return new_mvar(d.get());
}

tv::Ref mvar_indexed_data(PyObject *self, tv::Args &a) {
    PyObject *dtype = a[1];
    // No copy of data that already has the dtype: the gather below makes the new array.
    tv::Ref values = tv::call(np_asarray.get(), {a[0], dtype});
    tv::Ref vararr = vararr_of(self);
    // Has the element array's shape and the requested dtype; its contents are all overwritten
    // through `flat` below.
    tv::Ref res = tv::call_kw(np_empty_like.get(), {vararr}, {{n_dtype, dtype}});
    PyArrayObject *arr = checked_vararr(vararr);
    tv::Ref cmodel = cmodel_of(self);
    tv::Ref flat_codes;
    // The codes are read directly only while `_idxarr` is this class's own. A replaced `_idxarr`
    // is honoured in the other branch.
    if (own_idxarr(mvar_traits, self)) {
        // One walk reads the codes and refuses elements of another model than the first's.
        Codes codes = element_codes(arr, n__colno, cmodel.get());
        // Pending (-1) and removed (<= -2) variables have no column to read from.
        for (int32_t c : codes) {
            // One negative code, pending or removed, fails the whole call before anything is
            // gathered.
            if (c < 0) tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
        }
        npy_intp n = static_cast<npy_intp>(codes.size());
        flat_codes = tv::own(PyArray_SimpleNew(1, &n, NPY_INT32));
        // Skips the copy for an empty handle; the flat array then has length zero.
        if (n > 0)
            std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject *>(flat_codes.get())), codes.data(),
                        codes.size() * sizeof(int32_t));
    } else {
        // A replaced `_idxarr` gives the codes, in the row-major order of its result.
        check_models(vararr.get(), cmodel.get());
        tv::Ref idx = tv::call_method(self, n__idxarr);
        tv::Ref flat = tv::getattr(idx.get(), n_flat);
        flat_codes = tv::call(np_asarray.get(), {flat});
        // The same rule as the direct branch, applied to the codes the replaced `_idxarr`
        // returned.
        if (any_compare(flat_codes.get(), 0, Py_LT)) tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    }
    // Fancy indexing gives one value per code, in row-major order. For a 2x2 handle with codes [4,
    // 0, 2, 1], this is values[[4, 0, 2, 1]].
    tv::Ref selected = tv::own(PyObject_GetItem(values.get(), flat_codes.get()));
    // Assigning to `flat` writes those values back in row-major order, so each cell receives its
    // own variable's entry.
    tv::setattr(res.get(), n_flat, selected.get());
    return res;
}

// ---- shape properties ---------------------------------------------------

tv::Ref mvar_shape(PyObject *self) { return tv::getattr(vararr_of(self).get(), n_shape); }
tv::Ref mvar_ndim(PyObject *self) { return tv::getattr(vararr_of(self).get(), n_ndim); }
tv::Ref mvar_size(PyObject *self) { return tv::getattr(vararr_of(self).get(), n_size); }

// ---- text form ----------------------------------------------------------

tv::Ref mvar_repr(PyObject *self, tv::Args &) {
    tv::Ref vararr = vararr_of(self);
    tv::Ref shape = shape_of(vararr.get());
    PyArrayObject *arr = checked_vararr(vararr);
    bool awaiting = false, removed = false;
    // Code -1 marks a variable awaiting update, and any code at or below -2 marks a removed one.
    if (own_idxarr(mvar_traits, self)) {
        for (int32_t c : element_codes(arr, n__colno, nullptr)) {
            if (c == -1) awaiting = true;
            if (c <= -2) removed = true;
        }
    } else {
        // With a replaced `_idxarr`, the same two tests run on whatever array it returns.
        tv::Ref idx = tv::call_method(self, n__idxarr);
        awaiting = any_compare(idx.get(), -1, Py_EQ);
        removed = any_compare(idx.get(), -2, Py_LE);
    }
    tv::Ref body = tv::own(PyObject_Repr(vararr.get()));
    // numpy ends an object array's text with ", dtype=object)": cut at the last comma
    // and close the parenthesis again.
    Py_ssize_t len = PyUnicode_GET_LENGTH(body.get());
    // Direction -1 searches backwards for the last comma. -2 means an error is set, and -1 means
    // no comma was found.
    Py_ssize_t cut = PyUnicode_FindChar(body.get(), ',', 0, len, -1);
    if (cut == -2) throw tv::PyErrSet{};
    // Without a comma, only the last character is dropped. With one, "array([<x>], dtype=object)"
    // is cut to "array([<x>]", and the format below adds the closing parenthesis back.
    if (cut == -1) cut = len > 0 ? len - 1 : 0;
    tv::Ref head = tv::own(PyUnicode_Substring(body.get(), 0, cut));
    // The header shows the shape tuple and the flags; the array text follows on the next line.
    return tv::own(PyUnicode_FromFormat("<MVar %S%s%s>\n%U)", shape.get(), awaiting ? " *awaiting update*" : "",
                                        removed ? " (some removed)" : "", head.get()));
}

// ---- sum ----------------------------------------------------------------

tv::Ref mvar_sum(PyObject *self, tv::Args &a) {
    numpy_api();
    tv::Ref vararr = vararr_of(self);
    PyArrayObject *src = checked_vararr(vararr);
    int ndim = PyArray_NDIM(src);
    // None means every axis; an integer selects one axis, validated against `ndim`.
    std::vector<int> axes = axes_list(a[0], ndim);
    tv::Ref shape_t = reduced_shape(src, axes);
    // The result starts as an MLinExpr of zero expressions with the reduced shape. Terms are
    // appended to its elements in place.
    tv::Ref out = tv::call_method(mlinexpr_class(), n__zeros_full, {shape_t});
    tv::Ref learr = tv::getattr(out.get(), n__learr);
    PyArrayObject *dst = object_array(learr.get(), "the element array of the sum");
    // One coefficient object, appended to every term.
    PyObject *one = shared_one();
    InPlace walk;
    // Each source variable `x` becomes one term of the destination expression `y` it reduces into.
    // A 2x2 handle summed over axis 0 gives two expressions of two terms each; summed over all
    // axes it gives one expression of four terms.
    walk.reduce(src, dst, std::move(axes), [&](PyObject *x, PyObject *y) {
        TVLinExprObject *le = tv::core::as_linexpr(y);
        PyObject *coefs = tv::core::list_field(le->coef_list);
        PyObject *vars = tv::core::list_field(le->var_list);
        tv::check_status(PyList_Append(coefs, one));
        tv::check_status(PyList_Append(vars, x));
        // A variable array may hold objects of any kind (exprlayout.h's collector rule).
        if (TVExpr_MayBeCollected(x)) TVLinExpr_Track(y);
    });
    return out;
}

// ---- attribute protocol -------------------------------------------------
// Written once for the matrix handles (handles.cpp), over this record.

const HandleTraits mvar_traits = {
    /* .type_name = */ "MVar",
    /* .handle_class = */ n_MVar,
    /* .element_class = */ n_Var,
    /* .array_field = */ n__vararr,
    /* .index_attr = */ n__colno,
    /* .kind = */ 1,
    /* .count_attr = */ nullptr,
    /* .count_method = */ nullptr,
    /* .fromlist_head = */ nullptr,
    /* .get_mismatch_head = */ "'tevanopy.Var' object has no attribute '",
    /* .set_mismatch_head = */ "'tevanopy.Var' object has no attribute '",
    /* .refuses_unplaced = */ false,
    /* .repeats_single_item = */ true,
    /* .own_idxarr = */ &tv::state_of<mvar_idxarr>,
};

// ---- docstrings ---------------------------------------------------------

namespace {

const char doc_class[] =
    "Tevano matrix variable object.  An MVar is an array of Var objects: it has a\n"
    "shape, can be indexed, reshaped and transposed, and takes part in matrix\n"
    "expressions as one object.  MVars are usually created by Model.addMVar(), or\n"
    "from Var objects with MVar.fromlist().  Shape, dimensions and broadcasting\n"
    "follow numpy's ndarray; see the numpy documentation for these concepts.";

// Matches new_mvar: a writeable object element array is passed on as is, so the copy shares it.
const char doc_copy[] =
    "ROUTINE:\n"
    "  copy()\n\n"
    "PURPOSE:\n"
    "  Create a copy of this MVar.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar over the same variables (and the same element array).\n\n"
    "EXAMPLE:\n"
    "  x_copy = x.copy()";

const char doc_tolist[] =
    "ROUTINE:\n"
    "  tolist()\n\n"
    "PURPOSE:\n"
    "  Return the variables of this MVar as (nested) lists of Var objects.\n\n"
    "RETURN VALUE:\n"
    "  Nested lists, one level per dimension, in row-major order; the Var\n"
    "  itself for a 0-dimensional MVar.\n\n"
    "EXAMPLE:\n"
    "  varlist = x.tolist()";

const char doc_fromlist[] =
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

const char doc_fromvar[] =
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

const char doc_nl[] =
    "PROPERTY:\n"
    "  nl\n\n"
    "PURPOSE:\n"
    "  The variables as a nonlinear matrix expression, for building nonlinear\n"
    "  expressions from them.\n\n"
    "RETURN VALUE:\n"
    "  A new MNLExpr of the same shape; each element is the nonlinear expression\n"
    "  of the variable at its position.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  e = x.nl * x.nl.sum()";

const char doc_transpose[] =
    "ROUTINE:\n"
    "  transpose()\n\n"
    "PURPOSE:\n"
    "  Return the transposed MVar: its axes in reverse order.\n\n"
    "RETURN VALUE:\n"
    "  A new MVar over a view of the same element array.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.transpose()  # shape (3, 2)";

const char doc_T[] =
    "PROPERTY:\n"
    "  T\n\n"
    "PURPOSE:\n"
    "  The transposed MVar, the same as transpose().\n\n"
    "RETURN VALUE:\n"
    "  A new MVar over a view of the same element array.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = x.T  # shape (3, 2)";

// The positional arguments become numpy's shape and `order` is the only keyword, as mvar_reshape
// passes them.
const char doc_reshape[] =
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

const char doc_item[] =
    "ROUTINE:\n"
    "  item()\n\n"
    "PURPOSE:\n"
    "  Return the single Var object of an MVar that holds exactly one variable.\n\n"
    "RETURN VALUE:\n"
    "  The Var object itself.\n\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  v = x[0, 1].item()";

// The docstring names one axis, while the argument is handed to axes_list.
const char doc_sum[] =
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

const char doc_diagonal[] =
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

const char doc_getAttr[] =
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

const char doc_setAttr[] =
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

const char doc_shape[] = "Tuple of the MVar's dimensions.";
const char doc_ndim[] = "Number of dimensions of the MVar.";
const char doc_size[] = "Number of variables in the MVar.";

// ---- member table -------------------------------------------------------

const tv::Member members[] = {
    tv::method<mvar_init>("__init__($self, arr)"),
    tv::method<handle_dir<mvar_traits>>("__dir__($self)"),
    tv::method<mvar_repr>("__repr__($self)"),
    tv::method<mvar_copy>("copy($self)", doc_copy),
    tv::method<mvar_tolist>("tolist($self)", doc_tolist),
    tv::staticmethod<mvar_fromlist>("fromlist(varlist)", doc_fromlist),
    tv::staticmethod<mvar_fromvar>("fromvar(var)", doc_fromvar),
    tv::property<mvar_nl>("nl", doc_nl),
    tv::method<mvar_transpose>("transpose($self)", doc_transpose),
    tv::property<mvar_T>("T", doc_T),
    tv::method<mvar_reshape>("reshape($self, *shape, order='C')", doc_reshape),
    tv::method<mvar_getitem>("__getitem__($self, obj)"),
    tv::method<mvar_item>("item($self)", doc_item),
    tv::property<mvar_typename>("_typename"),
    tv::property<mvar_typeenum>("_typeenum"),
    tv::method<handle_getattr<mvar_traits>>("__getattr__($self, name)"),
    tv::method<handle_setattr<mvar_traits>>("__setattr__($self, name, value)"),
    tv::method<mvar_mul>("__mul__($self, other)"),
    tv::method<mvar_pow>("__pow__($self, other)"),
    tv::method<mvar_rpow>("__rpow__($self, other)"),
    tv::method<mvar_matmul>("__matmul__($self, other)"),
    tv::method<mvar_add>("__add__($self, other)"),
    tv::method<mvar_radd>("__radd__($self, other)"),
    tv::method<mvar_sub>("__sub__($self, other)"),
    tv::method<mvar_rsub>("__rsub__($self, other)"),
    tv::method<mvar_rmul>("__rmul__($self, other)"),
    tv::method<mvar_rmatmul>("__rmatmul__($self, other)"),
    tv::method<mvar_neg>("__neg__($self)"),
    tv::method<mvar_pos>("__pos__($self)"),
    tv::method<mvar_truediv>("__truediv__($self, other)"),
    tv::method<mvar_rtruediv>("__rtruediv__($self, other)"),
    tv::method<mvar_squeeze>("_squeeze($self, axis=None)"),
    tv::method<mvar_toexpr>("_toexpr($self)"),
    tv::method<mvar_idxarr>("_idxarr($self)"),
    tv::method<mvar_sum>("sum($self, axis=None)", doc_sum),
    tv::method<mvar_diagonal>("diagonal($self, offset=0, axis1=0, axis2=1)", doc_diagonal),
    tv::method<mvar_indexed_data>("_indexed_data($self, a, dtype)"),
    tv::method<handle_getAttr<mvar_traits>>("getAttr($self, attrname)", doc_getAttr),
    tv::method<handle_setAttr<mvar_traits>>("setAttr($self, attrname, value)", doc_setAttr),
    tv::method<handle_prefetchAttr<mvar_traits>>("prefetchAttr($self, attrname)"),
    tv::property<mvar_shape>("shape", doc_shape),
    tv::property<mvar_ndim>("ndim", doc_ndim),
    tv::property<mvar_size>("size", doc_size),
    tv::method<mvar_le>("__le__($self, rhs)"),
    tv::method<mvar_ge>("__ge__($self, rhs)"),
    tv::method<mvar_eq>("__eq__($self, rhs)"),
    tv::method<mvar_ne>("__ne__($self, rhs)"),
};

}  // namespace

}  // namespace ndexpr

namespace ndexpr {
// The count is computed from the array's size, so members added to the table are counted without
// further changes.
const ClassTable mvar_table = {doc_class, members, sizeof(members) / sizeof(members[0])};
}  // namespace ndexpr
