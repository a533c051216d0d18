/*
 * Text of LinExpr and QuadExpr, e.g. "2.0 x0 - 1.0 x3 + 1.0 x0 * x1 + 5.0".
 *
 * Built from the fields alone: no library call, so printing never touches the model
 * (variables show their index, see element_label).  Coefficients print as Python
 * floats would; stored objects that are not numbers print through str().
 */
#include "core.h"

#include <string>

namespace tvcore {

namespace {

bool append_str(std::string &out, PyObject *s) {
    Py_ssize_t len;
    const char *u = PyUnicode_AsUTF8AndSize(s, &len);
    if (!u) return false;
    out.append(u, static_cast<size_t>(len));
    return true;
}

bool append_double(std::string &out, double d) {
    char *s = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) return false;
    out.append(s);
    PyMem_Free(s);
    return true;
}

bool append_name(std::string &out, PyObject *v) {
    Ref s = Ref::steal(is_var(v) ? element_label(v) : PyObject_Str(v));
    return s && append_str(out, s.get());
}

/* Appends " + c" / " - |c|" (or "c" for the first piece) and returns whether it did. */
bool append_coef(std::string &out, PyObject *c, bool first) {
    double d;
    if (PyFloat_Check(c) || is_number(c)) {
        if (!coef_value(c, &d)) return false;
        if (d < 0 && !first) {
            out.append(" - ");
            return append_double(out, -d);
        }
        if (!first) out.append(" + ");
        return append_double(out, d);
    }
    if (!first) out.append(" + ");
    Ref s = Ref::steal(PyObject_Str(c));
    return s && append_str(out, s.get());
}

bool append_linear(std::string &out, LinBuf &buf, bool *first) {
    for (Py_ssize_t i = 0; i < buf.size(); ++i) {
        if (!append_coef(out, PyList_GET_ITEM(buf.coefs.get(), i), *first)) return false;
        out.push_back(' ');
        if (!append_name(out, PyList_GET_ITEM(buf.vars.get(), i))) return false;
        *first = false;
    }
    return true;
}

bool append_constant(std::string &out, double c, bool first) {
    if (!first && c == 0.0) return true;
    if (first) return append_double(out, c);
    if (c < 0) {
        out.append(" - ");
        return append_double(out, -c);
    }
    out.append(" + ");
    return append_double(out, c);
}

}  // namespace

PyObject *linexpr_text(PyObject *le) {
    LinBuf buf;
    if (!buf.init() || !lin_append(buf, le, 1.0)) return nullptr;
    std::string out;
    bool first = true;
    if (!append_linear(out, buf, &first) || !append_constant(out, buf.constant, first)) return nullptr;
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject *quadexpr_text(PyObject *qe) {
    QuadBuf buf;
    if (!buf.init() || !quad_append(buf, qe, 1.0)) return nullptr;
    std::string out;
    bool first = true;
    if (!append_linear(out, buf.lin, &first)) return nullptr;
    for (Py_ssize_t i = 0; i < buf.size(); ++i) {
        if (!append_coef(out, PyList_GET_ITEM(buf.coefs.get(), i), first)) return nullptr;
        out.push_back(' ');
        if (!append_name(out, PyList_GET_ITEM(buf.vars1.get(), i))) return nullptr;
        out.append(" * ");
        if (!append_name(out, PyList_GET_ITEM(buf.vars2.get(), i))) return nullptr;
        first = false;
    }
    if (!append_constant(out, buf.lin.constant, first)) return nullptr;
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

}  // namespace tvcore
