// MLinExpr copies and text form.
//
// A copy shares no mutable expression state with its source: the compact copy owns its
// merged matrix and constant array (the variables are model elements and are shared),
// the full copy owns one LinExpr copy per element.  The receiver's workers and form
// changes (`_copy_full`, `_concat_matmulparts`, `_to_full`, ...) are reached through
// method lookup, so that a subclass's versions take part.
#include "mlinexpr.h"

namespace ndexpr {
tv::Ref copy(PyObject *self) {
    if (is_compact(self) && keep_compact_of(self)) return tv::call_method(self, n__copy_compact);
    return tv::call_method(self, n__copy_full);
}

tv::Ref mlinexpr_copy(PyObject *self, tv::Args &) { return copy(self); }

tv::Ref mlinexpr_copy_compact(PyObject *self, tv::Args &) {
    tv::Ref parts = parts_of(self);
    Py_ssize_t n = PyObject_Length(parts.get());
    if (n < 0) throw tv::PyErrSet{};
    tv::Ref parts_copy = tv::own(PyList_New(0));
    if (n >= 1) {
        tv::call_method(self, n__concat_matmulparts);
        parts = parts_of(self);
        tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
        tv::Ref A, x;
        unpack_pair(part.get(), A, x);
        tv::Ref a_copy = tv::call_method(A.get(), n_copy);
        tv::Ref x_copy = tv::call_method(x.get(), n_copy);
        tv::Ref pair = tv::tuple({a_copy, x_copy});
        tv::check_status(PyList_Append(parts_copy.get(), pair.get()));
    }
    tv::Ref const_copy = tv::call_method(const_of(self).get(), n_copy);
    return tv::call_kw(mlinexpr_class(), {}, {{n_matmulparts, parts_copy}, {n_b, const_copy}});
}

tv::Ref copy_full(PyObject *self) {
    tv::call_method(self, n__convert_to_full);
    tv::Ref shape = mlinexpr_shape(self);
    tv::Ref learr_copy = new_object_array(shape.get());
    tv::Ref learr = as_array(learr_of(self).get());
    PyArrayObject *ops[2] = {arr(learr), arr(learr_copy)};
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_ITER_WRITEONLY | NPY_ITER_NO_BROADCAST};
    // Unbuffered, so that the copies are stored straight into the new array; the
    // iterator pairs positions, whatever the source's strides.
    Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, op_flags, nullptr);
    if (NpyIter_GetIterSize(it.get()) != 0) require_object_dtype(it.operand(0));
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *src = data[0], *dst = data[1];
        for (npy_intp i = 0; i < count; ++i, src += strides[0], dst += strides[1]) {
            tv::Ref le = tv::borrow(slot_get(src));
            tv::core::as_linexpr_or_none(le.get());
            slot_put(dst, tv::call_method(le.get(), n_copy).release());
        }
    });
    return tv::call(mlinexpr_class(), {learr_copy});
}

tv::Ref mlinexpr_copy_full(PyObject *self, tv::Args &) { return copy_full(self); }

// ---- text form --------------------------------------------------------------------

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
static tv::Ref element_text(PyObject *learr) {
    tv::Ref formatter = tv::own(PyDict_New());
    tv::check_status(PyDict_SetItemString(formatter.get(), "object", element_formatter()));
    tv::Ref manager = tv::call_kw(np_printoptions.get(), {}, {{n_formatter, formatter}});
    tv::Ref exit = tv::getattr(manager.get(), n___exit__);
    tv::call_method(manager.get(), n___enter__);
    PyObject *text = PyObject_Repr(learr);
    if (text == nullptr) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
        tv::Ref type = tv::Ref::steal(t), value = tv::Ref::steal(v), trace = tv::Ref::steal(tb);
        PyObject *tb_arg = trace ? trace.get() : Py_None;
        PyObject *suppressed = PyObject_CallFunctionObjArgs(exit.get(), type.get(), value.get(), tb_arg, nullptr);
        if (suppressed == nullptr) throw tv::PyErrSet{};
        Py_DECREF(suppressed);
        PyErr_Restore(type.release(), value.release(), trace.release());
        throw tv::PyErrSet{};
    }
    tv::Ref result = tv::Ref::steal(text);
    tv::call(exit.get(), {Py_None, Py_None, Py_None});
    return result;
}

tv::Ref mlinexpr_repr(PyObject *self, tv::Args &) {
    const char *auxinfo = "";
    tv::Ref target;
    if (is_compact(self)) {
        tv::Ref parts = parts_of(self);
        Py_ssize_t n = PyObject_Length(parts.get());
        if (n < 0) throw tv::PyErrSet{};
        auxinfo = n == 0 ? " " : n == 1 ? "  " : "   ";
        target = tv::call_method(self, n__to_full);
    } else {
        target = tv::borrow(self);
    }
    tv::Ref leinfo = element_text(tv::getattr(target.get(), n__learr).get());
    Py_ssize_t len = PyUnicode_GetLength(leinfo.get());
    if (len < 0) throw tv::PyErrSet{};
    Py_ssize_t comma = PyUnicode_FindChar(leinfo.get(), ',', 0, len, -1);
    if (comma == -2) throw tv::PyErrSet{};
    // text[:comma] as Python slices it (-1, no comma, drops the last character).
    Py_ssize_t cut = comma >= 0 ? comma : (len > 0 ? len - 1 : 0);
    tv::Ref head = tv::own(PyUnicode_Substring(leinfo.get(), 0, cut));
    tv::Ref shape = mlinexpr_shape(target.get());
    tv::Ref empty = tv::str("");
    tv::Ref shape_text = tv::own(PyObject_Format(shape.get(), empty.get()));
    return tv::own(PyUnicode_FromFormat("<MLinExpr %U%s>\n%U)", shape_text.get(), auxinfo, head.get()));
}

}  // namespace ndexpr
