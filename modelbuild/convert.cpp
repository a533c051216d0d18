// Argument conversion for the model's bulk operations.
//
// Each function reads the classes it tests against from the module namespace when it
// runs and talks to the core's scalar expressions through their methods only.  Element
// indices are read live through __cindex__(): 0 or more is a column or row of the
// model, -1 an element awaiting the model's next update, -2 or less a removed one.
// Anything gathered from model-wide data by index refuses the negative codes, which
// would otherwise silently read from the end of the data.
#include "buildaids.h"

#include "tv/core.h"

#include <cmath>

using tv::Ref;

namespace buildaids {

namespace {

tv::Name n__isscalar("_isscalar");
tv::Name n_Constr("Constr");
tv::Name n_QConstr("QConstr");
tv::Name n_MLinExpr("MLinExpr");
tv::Name n_MQuadExpr("MQuadExpr");
tv::Name n_MConstr("MConstr");
tv::Name n_MQConstr("MQConstr");
tv::Name n_keydict("keydict");
tv::Name n_ERROR_NOT_IN_MODEL("ERROR_NOT_IN_MODEL");
tv::Name n_item("item");
tv::Name n__normalize("_normalize");
tv::Name n__is_compact("_is_compact");
tv::Name n_size("size");
tv::Name n_getLinExpr("getLinExpr");
tv::Name n___cindex__("__cindex__");
tv::Name n__owns("_owns");
tv::Name n__to_full("_to_full");
tv::Name n__learr("_learr");
tv::Name n_getCoeff("getCoeff");
tv::Name n_getVar("getVar");
tv::Name n_getConstant("getConstant");
tv::Name n_flat("flat");
tv::Name n_shape("shape");
tv::Name n_reshape("reshape");
tv::Name n_values("values");
tv::Name n_keys("keys");
tv::Name n__indexed_data("_indexed_data");
tv::Name n_count("count");

tv::Name n_vectorize("vectorize");
tv::Name n_otypes("otypes");
tv::Name n___module__("__module__");
tv::Name n___qualname__("__qualname__");

tv::LazyModule operator_module("operator");
tv::LazyAttr operator_methodcaller(operator_module, "methodcaller");
tv::LazyAttr np_fromiter(tv::numpy, "fromiter");
tv::LazyAttr np_asarray(tv::numpy, "asarray");

bool is_a(PyObject *obj, const tv::Name &cls) { return tv::isinstance(obj, tv::global(cls)); }

bool is_negative(PyObject *index) {
    if (PyLong_CheckExact(index)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
        return overflow < 0 || (overflow == 0 && v < 0);
    }
    Ref zero = tv::integer(0);
    return tv::check_status(PyObject_RichCompareBool(index, zero.get(), Py_LT)) != 0;
}

// "<text of obj> is not a variable" and the like.
[[noreturn]] void raise_not_a(PyObject *obj, const char *what) {
    Ref empty = tv::str("");
    Ref text = tv::own(PyObject_Format(obj, empty.get()));
    Ref message = tv::own(PyUnicode_FromFormat("%U is not a %s", text.get(), what));
    tv::raise_object(PyExc_TypeError, message.get());
}

Ref normalized(Ref expr) {
    tv::call_method(expr.get(), n__normalize);
    return expr;
}

bool has_no_quadratic_terms(PyObject *qe) {
    Ref size = tv::call_method(qe, n_size);
    Ref zero = tv::integer(0);
    return tv::check_status(PyObject_RichCompareBool(size.get(), zero.get(), Py_EQ)) != 0;
}

// The index of a variable; the pending and removed codes have no entry to read.
Ref column_of(PyObject *var) {
    Ref idx = tv::call_method(var, n___cindex__);
    if (is_negative(idx.get())) tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    return idx;
}

}  // namespace

// ---- scalar expressions ---------------------------------------------------

Ref simpleexpr(PyObject *, tv::Args &a) {
    PyObject *arg = a[0];
    PyObject *linexpr = tv::core::linexpr_type.get();
    PyObject *quadexpr = tv::core::quadexpr_type.get();
    if (linexpr == nullptr || quadexpr == nullptr)
        tv::raise_type_error("a name this module needs is not available (its set-up failed)");
    const bool scalar = tv::truthy(tv::call(tv::global(n__isscalar), {arg}).get());
    if (scalar || is_a(arg, n_Var) || tv::core::is_linexpr(arg)) return normalized(tv::call(linexpr, {arg}));
    if (is_a(arg, n_MVar) || is_a(arg, n_MLinExpr)) {
        Ref sole = tv::call_method(arg, n_item);
        return tv::call(linexpr, {sole});
    }
    if (is_a(arg, n_MQuadExpr)) {
        tv::bare_assert([&] { return !tv::truthy(tv::getattr(arg, n__is_compact).get()); });
        Ref qe = tv::call_method(arg, n_item);
        if (has_no_quadratic_terms(qe.get())) return normalized(tv::call_method(qe.get(), n_getLinExpr));
        return normalized(std::move(qe));
    }
    if (tv::core::is_quadexpr(arg)) {
        if (has_no_quadratic_terms(arg)) {
            Ref part = tv::call_method(arg, n_getLinExpr);
            return normalized(tv::call(linexpr, {part}));
        }
        return normalized(tv::call(quadexpr, {arg}));
    }
    tv::raise_tevano_error(-1, "Unable to convert argument to an expression");
}

// ---- element indices ------------------------------------------------------

Ref extract_varlike_cindex(PyObject *, tv::Args &a) {
    PyObject *source = a[0], *model = a[1];
    Ref var;
    if (is_a(source, n_Var))
        var = tv::borrow(source);
    else if (is_a(source, n_MVar))
        var = tv::call_method(source, n_item);
    else
        raise_not_a(source, "variable");
    Ref cindex = tv::call_method(var.get(), n___cindex__);
    // The model is asked first, even about a variable that has no index.
    if (model != Py_None && !tv::truthy(tv::call_method(model, n__owns, {var}).get()))
        tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    if (is_negative(cindex.get())) tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    return cindex;
}

Ref extract_constrlike_cindex(PyObject *, tv::Args &a) {
    PyObject *source = a[0], *model = a[1];
    Ref constr;
    if (is_a(source, n_Constr) || is_a(source, n_QConstr))
        constr = tv::borrow(source);
    else if (is_a(source, n_MConstr) || is_a(source, n_MQConstr))
        constr = tv::call_method(source, n_item);
    else
        raise_not_a(source, "constraint");
    Ref cindex = tv::call_method(constr.get(), n___cindex__);
    // A constraint without an index is refused before the model is asked.
    if (is_negative(cindex.get())) tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Constraint not in model");
    if (model != Py_None && !tv::truthy(tv::call_method(model, n__owns, {constr}).get()))
        tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Constraint not in model");
    return cindex;
}

// ---- x - b ----------------------------------------------------------------

namespace {

// Whether `obj` is the class numpy itself defines as numpy.vectorize.
bool is_numpy_vectorize(PyObject *obj) {
    if (!PyType_Check(obj)) return false;
    Ref module = tv::getattr(obj, n___module__);
    Ref qualname = tv::getattr(obj, n___qualname__);
    return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
           PyUnicode_Check(qualname.get()) && PyUnicode_CompareWithASCIIString(qualname.get(), "vectorize") == 0;
}

// One variable with coefficient 1 (within 1e-6; NaN is not).
bool is_unit_term(PyObject *le) {
    Ref size = tv::call_method(le, n_size);
    Ref one = tv::integer(1);
    if (tv::check_status(PyObject_RichCompareBool(size.get(), one.get(), Py_NE))) return false;
    Ref zero = tv::integer(0);
    Ref coeff = tv::call_method(le, n_getCoeff, {zero});
    const double c = PyFloat_AsDouble(coeff.get());
    if (c == -1.0 && PyErr_Occurred()) throw tv::PyErrSet{};
    return std::fabs(c - 1.0) < 1e-6;
}

// numpy.vectorize(lambda le: le.getVar(0), otypes=[object]) applied to `learr`, whose
// elements in row-major order are `cells`.  numpy's own vectorize gives exactly the
// object array that one pass over `cells` fills; a vectorize rebound in numpy is
// called as such.
Ref variables_of(PyObject *learr, PyObject *cells) {
    Ref vectorize = tv::getattr(tv::numpy.get(), n_vectorize);
    if (!is_numpy_vectorize(vectorize.get())) {
        Ref get_var = tv::call(operator_methodcaller.get(), {n_getVar.get(), tv::integer(0).get()});
        Ref object_type = tv::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
        Ref f = tv::call_kw(vectorize.get(), {get_var}, {{n_otypes, tv::list({object_type.get()})}});
        return tv::call(f.get(), {learr});
    }
    const Py_ssize_t n = PyList_GET_SIZE(cells);
    Ref vars = tv::own(PyList_New(n));
    Ref zero = tv::integer(0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *le = PyList_GET_ITEM(cells, i);
        PyList_SET_ITEM(vars.get(), i, tv::call_method(le, n_getVar, {zero}).release());
    }
    Ref object_dtype = tv::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
    Ref count = tv::own(PyLong_FromSsize_t(n));
    Ref flat = tv::call_kw(np_fromiter.get(), {vars, object_dtype}, {{n_count, count}});
    Ref shape = tv::getattr(learr, n_shape);
    return tv::call_method(flat.get(), n_reshape, {shape});
}

}  // namespace

Ref convert_mle_to_predvar_predval(PyObject *, tv::Args &a) {
    tv::numpy.get();
    Ref mle = tv::borrow(a[0]);
    if (tv::truthy(tv::getattr(mle.get(), n__is_compact).get())) mle = tv::call_method(mle.get(), n__to_full);
    Ref learr = tv::getattr(mle.get(), n__learr);
    // Row-major order, whatever the element array's memory layout.
    Ref cells = tv::own(PySequence_List(tv::getattr(learr.get(), n_flat).get()));
    const Py_ssize_t n = PyList_GET_SIZE(cells.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref le = tv::borrow(PyList_GET_ITEM(cells.get(), i));
        if (!is_unit_term(le.get())) return tv::tuple({Py_None, Py_None});
    }
    Ref x = tv::call(tv::global(n_MVar), {variables_of(learr.get(), cells.get())});
    Ref constant = tv::call_method(mle.get(), n_getConstant);
    Ref b = tv::own(PyNumber_Negative(constant.get()));
    return tv::tuple({x, b});
}

// ---- per-variable data ----------------------------------------------------

namespace {

// Whether every element runs the matrix variable's own gather: exactly the class the
// namespace held at set-up, whose method is still the one it had then, not shadowed on
// the instance.
bool all_plain_mvars(PyObject *elements) {
    Ref cls = tv::global(n_MVar);
    if (!cls.is(mvar_gather.cls()) || !mvar_gather.unchanged()) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(elements); ++i) {
        Ref e = tv::borrow(PyList_GET_ITEM(elements, i));
        if (Py_TYPE(e.get()) != reinterpret_cast<PyTypeObject *>(cls.get())) return false;
        Ref own = tv::own(PyObject_GenericGetDict(e.get(), nullptr));
        if (!PyDict_Check(own.get())) return false;
        PyObject *shadow = PyDict_GetItemWithError(own.get(), n__indexed_data.get());
        if (shadow == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
        if (shadow != nullptr) return false;
    }
    return true;
}

// `elements` is a private list of the elements, taken out before any element code runs.
Ref gather_each(PyObject *coldata, PyObject *first, PyObject *elements, PyObject *dtype) {
    const Py_ssize_t n = PyList_GET_SIZE(elements);
    if (first == nullptr) return tv::own(PyList_New(0));
    if (is_a(first, n_Var)) {
        Ref out = tv::own(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref idx = column_of(PyList_GET_ITEM(elements, i));
            PyList_SET_ITEM(out.get(), i, tv::own(PyObject_GetItem(coldata, idx.get())).release());
        }
        return out;
    }
    Ref out = tv::own(PyList_New(0));
    // Each gather converts the data with numpy.asarray; converting once up front gives
    // every element the same array (the conversion is idempotent) without a pass over
    // the whole data per matrix variable.
    Ref data = tv::borrow(coldata);
    if (all_plain_mvars(elements)) data = tv::call(np_asarray.get(), {coldata, dtype});
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref e = tv::borrow(PyList_GET_ITEM(elements, i));
        Ref value = tv::call_method(e.get(), n__indexed_data, {data, dtype});
        tv::check_status(PyList_Append(out.get(), value.get()));
    }
    return out;
}

}  // namespace

Ref map_coldata_to_vars(PyObject *, tv::Args &a) {
    PyObject *coldata = a[0], *v = a[1], *dtype = a[2];
    if (is_a(v, n_Var)) {
        Ref idx = column_of(v);
        return tv::own(PyObject_GetItem(coldata, idx.get()));
    }
    if (is_a(v, n_MVar)) return tv::call_method(v, n__indexed_data, {coldata, dtype});
    const bool is_dict = PyDict_Check(v);
    Ref objlist = is_dict ? tv::own(PySequence_List(tv::call_method(v, n_values).get())) : tv::borrow(v);
    const Py_ssize_t count = tv::length(objlist.get());
    Ref elements = tv::own(PyList_New(0));
    Ref first;
    if (count > 0) {
        // The first element decides the kind of all; it is read by subscript, so a
        // set (sized but not subscriptable) is refused here.
        Ref zero = tv::integer(0);
        first = tv::own(PyObject_GetItem(objlist.get(), zero.get()));
        elements = tv::own(PySequence_List(objlist.get()));
    }
    Ref retvals = gather_each(coldata, first.get(), elements.get(), dtype);
    if (!is_dict) return retvals;
    Ref keys = tv::call_method(v, n_keys);
    Ref pairs = tv::call(reinterpret_cast<PyObject *>(&PyZip_Type), {keys, retvals});
    return tv::call(tv::global(n_keydict), {pairs});
}

}  // namespace buildaids
