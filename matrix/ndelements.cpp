// The elements of the expression arrays (see ndelements.h).
#include "ndelements.h"

#include "ndwalks.h"

namespace ndexpr {

// ---- the core's scalar expressions --------------------------------------------------

PyObject *shared_one() {
    static PyObject *one = nullptr;  // kept for the life of the process
    if (one == nullptr) one = tv::check(PyFloat_FromDouble(1.0));
    return one;
}

// ---- values -------------------------------------------------------------------------

// A float64 array of the element array's shape, holding method() of every element, in
// row-major order.  `first` is the first element's result when already computed.
tv::Ref float_results(PyArrayObject *learr, const tv::Name &method, tv::Ref first) {
    tv::Ref out = tv::own(PyArray_SimpleNew(PyArray_NDIM(learr), PyArray_DIMS(learr), NPY_FLOAT64));
    double *dst = static_cast<double *>(PyArray_DATA(arr(out)));
    bool use_first = bool(first);
    // The elements are taken out first: method() may be Python code.
    for (tv::Ref &elem : Snapshot::items(learr)) {
        tv::Ref r = use_first ? std::move(first) : tv::call_method(elem.get(), method);
        use_first = false;
        *dst++ = tv::as_double(r.get());
    }
    return out;
}

// The variables of the merged part must belong to the part's own model: no value of
// another model's solution is read.
void require_one_model(PyObject *x, PyArrayObject *vararr) {
    if (PyArray_SIZE(vararr) == 0) return;
    tv::Ref model = tv::instance_field(x, n__cmodel);
    for (tv::Ref &var : Snapshot::items(vararr)) {
        tv::Ref m = tv::getattr(var.get(), n__cmodel);
        if (m.get() != model.get()) tv::raise_tvx(n_ERROR_NOT_IN_MODEL, "Variable not in model");
    }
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

// ---- text forms ---------------------------------------------------------------------

namespace {

// numpy's element formatter for the text form: " " + str(o).
PyObject *format_element(PyObject *, PyObject *o) {
    PyObject *text = PyObject_Str(o);
    if (text == nullptr) return nullptr;
    PyObject *out = PyUnicode_FromFormat(" %U", text);
    Py_DECREF(text);
    return out;
}

PyMethodDef format_element_def = {"<lambda>", format_element, METH_O, nullptr};

PyObject *element_formatter() {
    static PyObject *fn = nullptr;
    if (fn == nullptr) fn = tv::check(PyCFunction_New(&format_element_def, nullptr));
    return fn;
}

}  // namespace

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

}  // namespace ndexpr
