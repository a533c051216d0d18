// tevanopy._model (stand-in): the bridge between the Python-level Model class and the
// solver library's model-building calls, plus the library's test hooks.
//
// The module is set up like the package's own modules (layout checks of the core's
// expressions, C functions from the capsule tables, from-imports), then binds its
// low-level functions and finally the Model class of tevanopy._modelimpl.

#include "buffers.h"
#include "tevano_c.h"
#include "tv.h"
#include "tv/core.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using standin::Numbers;
using tv::Args;
using tv::Ref;

// Filled by setup from tevanopy._util: pointer_of calls it to read the raw pointer that a handle
// object wraps, and wrapptr below does the reverse, wrapping a pointer in a new handle object.
tv::CFunction<void *(*)(PyObject *)> ptr;
tv::CFunction<PyObject *(*)(void *)> wrapptr;
// Filled by setup from tevanopy._exception: each returns, as a new Python object, the last error
// text that the library recorded on a model or on an environment, and it is read after a call
// returns a nonzero code.
tv::CFunction<PyObject *(*)(void *)> model_errormsg;
tv::CFunction<PyObject *(*)(void *)> env_errormsg;

// The method that lib_freemodel calls on a model's wrapper before the library frees the model.
tv::Name n_invalidate("_invalidate");

// ptr reports failure only through the Python error indicator, so the indicator is tested and
// turned into PyErrSet; the caller then stops with the Python error already set.
void *pointer_of(PyObject *handle) {
    void *p = ptr.fn(handle);
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return p;
}

// The handle must wrap a TVXmodel, as those returned by lib_newmodel and lib_newhandle do; nothing
// here tells a model handle from an environment handle.
TVXmodel *model_of(PyObject *cmodel) { return static_cast<TVXmodel *>(pointer_of(cmodel)); }

// The text is read from the model at once, so it belongs to the call that just failed; a later
// failing call on the same model records its own text in its place.
[[noreturn]] void fail_model(int code, TVXmodel *model) {
    Ref text = tv::own(model_errormsg.fn(model));
    tv::raise_tevano_error(code, text.get());
}

// Zero is the library's success code; any other code raises with the model's current error text.
void check_model_call(int code, TVXmodel *model) {
    if (code != 0) fail_model(code, model);
}

// PyLong_AsLong gives -1 with an error set for a non-int or for a value outside long, so -1 alone
// is not taken as an error. The range check then narrows to the library's int: where long is
// 64-bit, 2**31 passes PyLong_AsLong but raises OverflowError here.
int as_int(PyObject *o) {
    long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (v < INT32_MIN || v > INT32_MAX) tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(v);
}

// The returned pointer points into storage, so it stays valid only while storage lives and is not
// assigned again. Callers therefore keep one local std::string for each argument that they pass
// on.
const char *as_cstr(PyObject *o, std::string &storage) {
    storage = tv::library_utf8(o);
    return storage.c_str();
}

// Names: None, or a list of n str.
class Names {
public:
    // None leaves both vectors empty, so data() gives no names. Otherwise the list must have
    // exactly n items. storage_ is sized in full before any pointer is taken and never grows
    // afterwards, so each pointer in ptrs_ keeps pointing at its own string's characters.
    Names(PyObject *obj, Py_ssize_t n) {
        if (obj == Py_None) return;
        if (!PyList_Check(obj) || PyList_GET_SIZE(obj) != n)
            tv::raise_value_error("names must be a list of the element count");
        storage_.resize(static_cast<size_t>(n));
        ptrs_.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) ptrs_[i] = as_cstr(PyList_GET_ITEM(obj, i), storage_[i]);
    }
    // An empty list (n == 0) also gives nullptr, so the library sees no names for None and for an
    // empty list alike.
    const char *const *data() const { return ptrs_.empty() ? nullptr : ptrs_.data(); }

private:
    std::vector<std::string> storage_;
    std::vector<const char *> ptrs_;
};

// Sense or variable-type characters: a one-character str for all, or bytes of length n.
std::string chars(PyObject *obj, Py_ssize_t n, const char *what) {
    // A str is repeated n times, so "<" with n = 3 gives "<<<". The length test is on the
    // converted string's bytes, not on its characters.
    if (PyUnicode_Check(obj)) {
        std::string s;
        as_cstr(obj, s);
        if (s.size() != 1) tv::raise_format(PyExc_ValueError, "%s must be one character", what);
        return std::string(static_cast<size_t>(n), s[0]);
    }
    char *buf = nullptr;
    Py_ssize_t len = 0;
    // PyBytes_AsStringAndSize accepts only bytes objects and raises TypeError for anything else,
    // bytearray included; b"<>=" with n = 3 is copied unchanged.
    if (PyBytes_AsStringAndSize(obj, &buf, &len) < 0) throw tv::PyErrSet{};
    if (len != n) tv::raise_format(PyExc_ValueError, "%s: expected %zd characters", what, n);
    return std::string(buf, static_cast<size_t>(len));
}

// ---- models ---------------------------------------------------------------

Ref lib_newmodel(PyObject *, Args &a) {
    // a[0] is an environment handle, not a model handle, so pointer_of is used directly.
    TVXenv *env = static_cast<TVXenv *>(pointer_of(a[0]));
    std::string name;
    TVXmodel *model = nullptr;
    // When creation fails no model exists, so the error text comes from the environment.
    int code = TVXnewmodel(env, &model, as_cstr(a[1], name));
    if (code != 0) {
        Ref text = tv::own(env_errormsg.fn(env));
        tv::raise_tevano_error(code, text.get());
    }
    // If the model cannot be wrapped, it is freed here so that it does not leak, and the Python
    // error from wrapptr propagates.
    Ref handle = Ref::steal(wrapptr.fn(model));
    if (!handle) {
        TVXfreemodel(model);
        throw tv::PyErrSet{};
    }
    return handle;
}

Ref lib_freemodel(PyObject *, Args &a) {
    // The pointer is read before the wrapper is invalidated and the model is freed.
    TVXmodel *model = model_of(a[0]);
    // The wrapper is invalidated first so that no element can reach a freed model.
    tv::call_method(a[0], n_invalidate);
    TVXfreemodel(model);
    return tv::none();
}

// A second handle of the same model: what releases the model once every holder of the
// model's own handle (the Model and its elements) is gone.
Ref lib_newhandle(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    // Both handles wrap the same pointer, and the model is freed only through lib_freemodel.
    return tv::own(wrapptr.fn(model));
}

Ref lib_addvars(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    // The count is converted first, because every array below is sized from it.
    int n = as_int(a[1]);
    if (n < 0) tv::raise_value_error("negative count");
    // Each of these is None (no array), a float that is repeated n times (lb = 0.0 with n = 3
    // gives 0, 0, 0), or a contiguous float64 buffer of exactly n items.
    Numbers lb(a[2], 'd', n, "lb"), ub(a[3], 'd', n, "ub"), obj(a[4], 'd', n, "obj");
    std::string vtype = chars(a[5], n, "vtype");
    Names names(a[6], n);
    // Every argument has been converted and checked before this call, so a refused argument raises
    // without adding any variables.
    check_model_call(
        TVXaddvars(model, n, static_cast<const double *>(lb.data()), static_cast<const double *>(ub.data()),
                   static_cast<const double *>(obj.data()), vtype.data(), names.data()),
        model);
    return tv::none();
}

// For a 1-D buffer, this is its number of items. A negative result means that len failed with a
// Python error set, and callers test for it.
Py_ssize_t buffer_length(PyObject *obj) {
    Ref mv = tv::own(PyMemoryView_FromObject(obj));
    return PyObject_Length(mv.get());
}

// Linear constraints from CSR arrays.  With a column map, the term indices are
// positions into it (a matrix's columns) and the map gives the variables' indices.
Ref lib_addconstrs(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    int n = as_int(a[1]);
    if (n < 0) tv::raise_value_error("negative count");
    // CSR row starts: n + 1 int64 values, so row r owns terms beg[r] up to beg[r+1] - 1.
    Numbers beg(a[2], 'q', n + 1, "beg");
    const long long *rows = static_cast<const long long *>(beg.data());
    // The last row start is the term count: for n = 2 and beg = [0, 2, 5], there are 5 terms, rows
    // 0 and 1 get 2 and 3 of them, and ind and val must each have exactly 5 items.
    long long nnz = n ? rows[n] : 0;
    if (n && (rows[0] != 0 || nnz < 0)) tv::raise_value_error("beg must start at 0");
    Numbers ind(a[3], 'i', nnz, "ind"), val(a[4], 'd', nnz, "val");
    std::string sense = chars(a[5], n, "sense");
    Numbers rhs(a[6], 'd', n, "rhs");
    Names names(a[7], n);
    const int *terms = static_cast<const int *>(ind.data());
    std::vector<int> mapped;
    // With a column map, each term index selects an entry of the map. For map = [7, 3], term
    // indices [1, 0, 1] become variables [3, 7, 3].
    if (a[8] != Py_None) {
        // The map may have any length, so its own length is read first and used as the count that
        // Numbers checks.
        Py_ssize_t ncols = buffer_length(a[8]);
        if (ncols < 0) throw tv::PyErrSet{};
        Numbers colmap(a[8], 'i', ncols, "colmap");
        const int *map = static_cast<const int *>(colmap.data());
        // The translated indices go into a private vector, so the caller's ind buffer is never
        // modified.
        mapped.resize(static_cast<size_t>(nnz));
        for (long long k = 0; k < nnz; ++k) {
            int c = terms[k];
            if (c < 0 || c >= ncols) tv::raise_index_error("column index out of range");
            mapped[static_cast<size_t>(k)] = map[c];
        }
        // mapped lives until the end of the function, so terms stays valid through the library
        // call.
        terms = mapped.data();
    }
    check_model_call(TVXaddconstrs(model, n, rows, terms, static_cast<const double *>(val.data()), sense.data(),
                                   static_cast<const double *>(rhs.data()), names.data()),
                     model);
    return tv::none();
}

Ref lib_addqconstr(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    // One constraint: the term counts are read from the lind and qrow buffers, and lval, qcol and
    // qval must have matching lengths.
    Py_ssize_t lnz = buffer_length(a[1]);
    Py_ssize_t qnz = buffer_length(a[3]);
    if (lnz < 0 || qnz < 0) throw tv::PyErrSet{};
    Numbers lind(a[1], 'i', lnz, "lind"), lval(a[2], 'd', lnz, "lval");
    Numbers qrow(a[3], 'i', qnz, "qrow"), qcol(a[4], 'i', qnz, "qcol"), qval(a[5], 'd', qnz, "qval");
    // The sense is a one-character str or a bytes of length 1.
    std::string sense = chars(a[6], 1, "sense");
    double rhs = PyFloat_AsDouble(a[7]);
    if (rhs == -1.0 && PyErr_Occurred()) throw tv::PyErrSet{};
    std::string name;
    // The buffer lengths are cast to the library's int.
    check_model_call(TVXaddqconstr(model, static_cast<int>(lnz), static_cast<const int *>(lind.data()),
                                   static_cast<const double *>(lval.data()), static_cast<int>(qnz),
                                   static_cast<const int *>(qrow.data()), static_cast<const int *>(qcol.data()),
                                   static_cast<const double *>(qval.data()), sense[0], rhs, as_cstr(a[8], name)),
                     model);
    return tv::none();
}

// Row starts of n rows over `total` terms: from 0, never decreasing, ending at total.
const long long *row_starts(const Numbers &beg, int n, const char *what) {
    // beg holds n + 1 row starts, as the caller's Numbers has already checked. With no rows, the
    // single entry is returned unchecked.
    const long long *b = static_cast<const long long *>(beg.data());
    if (n == 0) return b;
    if (b[0] != 0) tv::raise_format(PyExc_ValueError, "%s must start at 0", what);
    // Equal neighbours are allowed and mean an empty row: [0, 2, 2, 5] gives rows of 2, 0 and 3
    // terms.
    for (int r = 0; r < n; ++r)
        if (b[r + 1] < b[r]) tv::raise_format(PyExc_ValueError, "%s must not decrease", what);
    return b;
}

// Quadratic constraints from CSR arrays of their linear and of their quadratic terms,
// one library call each, in row order.  The first refusal stops the walk: the result is
// (rows added, 0, None) or (rows added, code, the model's error text), so that the
// caller can give the added rows their elements before it raises.
Ref lib_addqconstrs(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    int n = as_int(a[1]);
    if (n < 0) tv::raise_value_error("negative count");
    // Both row-start arrays are checked by row_starts before the term arrays are sized from their
    // last entries.
    Numbers lbeg(a[2], 'q', n + 1, "lbeg"), qbeg(a[5], 'q', n + 1, "qbeg");
    const long long *lb = row_starts(lbeg, n, "lbeg"), *qb = row_starts(qbeg, n, "qbeg");
    long long lnz = n ? lb[n] : 0, qnz = n ? qb[n] : 0;
    Numbers lind(a[3], 'i', lnz, "lind"), lval(a[4], 'd', lnz, "lval");
    Numbers qrow(a[6], 'i', qnz, "qrow"), qcol(a[7], 'i', qnz, "qcol"), qval(a[8], 'd', qnz, "qval");
    std::string sense = chars(a[9], n, "sense");
    Numbers rhs(a[10], 'd', n, "rhs");
    std::string name;
    // One name is given to every constraint that this call adds.
    const char *cname = as_cstr(a[11], name);
    const int *li = static_cast<const int *>(lind.data()), *qr = static_cast<const int *>(qrow.data());
    const int *qc = static_cast<const int *>(qcol.data());
    const double *lv = static_cast<const double *>(lval.data()), *qv = static_cast<const double *>(qval.data());
    const double *r = static_cast<const double *>(rhs.data());
    // Row k passes the slice from lb[k] to lb[k+1] of the linear arrays and the slice from qb[k]
    // to qb[k+1] of the quadratic arrays. With lbeg = [0, 2, 3], row 0 gets lind[0..1] and row 1
    // gets lind[2].
    for (int k = 0; k < n; ++k) {
        int code = TVXaddqconstr(model, static_cast<int>(lb[k + 1] - lb[k]), li + lb[k], lv + lb[k],
                                 static_cast<int>(qb[k + 1] - qb[k]), qr + qb[k], qc + qb[k], qv + qb[k], sense[k],
                                 r[k], cname);
        // Rows 0 to k - 1 were added, so k is also the count of rows that the model now holds from
        // this call.
        if (code != 0) {
            Ref text = tv::own(model_errormsg.fn(model));
            return tv::tuple({tv::integer(k), tv::integer(code), text});
        }
    }
    return tv::tuple({tv::integer(n), tv::integer(0), tv::none()});
}

Ref lib_addgenconstrs(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    int n = as_int(a[1]);
    if (n < 0) tv::raise_value_error("negative count");
    Names names(a[3], n);
    // The form is passed through as an int; the names are checked against n before the call.
    check_model_call(TVXaddgenconstrs(model, n, as_int(a[2]), names.data()), model);
    return tv::none();
}

Ref lib_delete(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    // The kind selects which library delete call runs.
    int kind = as_int(a[1]);
    Py_ssize_t n = buffer_length(a[2]);
    if (n < 0) throw tv::PyErrSet{};
    // The indices may have any length: an int32 buffer, or None for no indices.
    Numbers ind(a[2], 'i', n, "indices");
    const int *p = static_cast<const int *>(ind.data());
    int code;
    switch (kind) {
        case TVX_KIND_VAR: code = TVXdelvars(model, static_cast<int>(n), p); break;
        case TVX_KIND_CONSTR: code = TVXdelconstrs(model, static_cast<int>(n), p); break;
        case TVX_KIND_QCONSTR: code = TVXdelqconstrs(model, static_cast<int>(n), p); break;
        case TVX_KIND_GENCONSTR: code = TVXdelgenconstrs(model, static_cast<int>(n), p); break;
        // An unknown kind raises before any library delete call is made.
        default: tv::raise_value_error("unknown element kind");
    }
    check_model_call(code, model);
    return tv::none();
}

Ref lib_update(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    check_model_call(TVXupdatemodel(model), model);
    return tv::none();
}

Ref lib_setoptimizing(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    // Any truthy flag sends 1 and any other value sends 0.
    check_model_call(TVXtest_setoptimizing(model, tv::truthy(a[1]) ? 1 : 0), model);
    return tv::none();
}

// ---- model attributes -----------------------------------------------------

Ref lib_getmodelattr(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    std::string name;
    const char *cname = as_cstr(a[1], name);
    int type = -1, kind = -1;
    // While the model is optimizing, TVXgetattrinfo refuses every name, so the type is unknown at
    // this point.
    int code = TVXgetattrinfo(model, cname, &type, &kind, nullptr);
    // In that case each typed getter is tried in turn. They let through the progress attributes
    // only. If neither answers, the in-progress code is raised below, with the error text that the
    // last getter recorded.
    if (code == TVX_ERROR_OPTIMIZATION_IN_PROGRESS) {
        // Only the progress attributes answer now, through their typed getters.
        int iv = 0;
        if (TVXgetintattr(model, cname, &iv) == 0) return tv::integer(iv);
        double dv = 0;
        if (TVXgetdblattr(model, cname, &dv) == 0) return tv::real(dv);
    }
    check_model_call(code, model);
    // An element attribute's name is refused here, because only model values are read.
    if (kind != TVX_KIND_MODEL) tv::raise_format(PyExc_AttributeError, "'%s' is not a model attribute", cname);
    switch (type) {
        case TVX_TYPE_INT: {
            int v = 0;
            check_model_call(TVXgetintattr(model, cname, &v), model);
            return tv::integer(v);
        }
        case TVX_TYPE_DOUBLE: {
            double v = 0;
            check_model_call(TVXgetdblattr(model, cname, &v), model);
            return tv::real(v);
        }
        case TVX_TYPE_STRING: {
            char *v = nullptr;
            check_model_call(TVXgetstrattr(model, cname, &v), model);
            // A string that was never set comes back from the library as NULL and is returned as
            // "".
            return tv::str(v ? v : "");
        }
        // Char attributes and unusual type codes are not read through this path.
        default: tv::raise_tevano_error(TVX_ERROR_INVALID_ARGUMENT, "Unsupported attribute type");
    }
}

Ref lib_setmodelattr(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    std::string name, value;
    const char *cname = as_cstr(a[1], name);
    int type = -1, kind = -1;
    // There is no in-progress fallback here: while the model is optimizing, the info lookup fails
    // and this call raises.
    check_model_call(TVXgetattrinfo(model, cname, &type, &kind, nullptr), model);
    if (kind != TVX_KIND_MODEL) tv::raise_format(PyExc_AttributeError, "'%s' is not a model attribute", cname);
    int code;
    switch (type) {
        case TVX_TYPE_INT: code = TVXsetintattr(model, cname, as_int(a[2])); break;
        case TVX_TYPE_DOUBLE: {
            double v = PyFloat_AsDouble(a[2]);
            if (v == -1.0 && PyErr_Occurred()) throw tv::PyErrSet{};
            code = TVXsetdblattr(model, cname, v);
            break;
        }
        // value is declared at function scope, so the converted string outlives the library call.
        case TVX_TYPE_STRING: code = TVXsetstrattr(model, cname, as_cstr(a[2], value)); break;
        default: tv::raise_tevano_error(TVX_ERROR_INVALID_ARGUMENT, "Unsupported attribute type");
    }
    check_model_call(code, model);
    return tv::none();
}

// Writes an attribute ignoring its settable flag: all elements of its kind in index
// order, or the single value of a model attribute.  Chars are given as ints 0-255 or
// one-character str; a None string stores "no string".
Ref lib_test_setattr(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    std::string name;
    const char *cname = as_cstr(a[1], name);
    // The type comes from the caller. The library compares it with the attribute's own type and
    // refuses a mismatch.
    int type = as_int(a[2]);
    // PySequence_Fast accepts any iterable as a list or tuple. The items are borrowed from seq,
    // which holds them until the function returns.
    Ref seq = tv::own(PySequence_Fast(a[3], "values must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    PyObject **items = PySequence_Fast_ITEMS(seq.get());
    int code;
    switch (type) {
        case TVX_TYPE_CHAR: {
            std::string v(static_cast<size_t>(n), '\0');
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject *o = items[i];
                long b;
                if (PyUnicode_Check(o)) {
                    if (PyUnicode_GetLength(o) != 1) tv::raise_value_error("one character expected");
                    // The character's code point is taken, so '<' gives 60, and a code point above
                    // 255 fails the byte check below.
                    b = static_cast<long>(PyUnicode_READ_CHAR(o, 0));
                } else {
                    b = as_int(o);
                }
                // Any byte, and nothing that would have to be cut to one.
                if (b < 0 || b > 255) tv::raise_value_error("a char value must be a byte (0 to 255)");
                v[i] = static_cast<char>(static_cast<unsigned char>(b));
            }
            code = TVXtest_setcharattrall(model, cname, static_cast<int>(n), v.data());
            break;
        }
        case TVX_TYPE_INT: {
            std::vector<int> v(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) v[i] = as_int(items[i]);
            code = TVXtest_setintattrall(model, cname, static_cast<int>(n), v.data());
            break;
        }
        case TVX_TYPE_DOUBLE: {
            std::vector<double> v(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                v[i] = PyFloat_AsDouble(items[i]);
                if (v[i] == -1.0 && PyErr_Occurred()) throw tv::PyErrSet{};
            }
            code = TVXtest_setdblattrall(model, cname, static_cast<int>(n), v.data());
            break;
        }
        case TVX_TYPE_STRING: {
            std::vector<std::string> storage(static_cast<size_t>(n));
            std::vector<const char *> v(static_cast<size_t>(n));
            // None becomes a NULL pointer. The library then stores it as a never-set string, which
            // reads back as NULL.
            for (Py_ssize_t i = 0; i < n; ++i) v[i] = items[i] == Py_None ? nullptr : as_cstr(items[i], storage[i]);
            code = TVXtest_setstrattrall(model, cname, static_cast<int>(n), v.data());
            break;
        }
        default: {
            // An attribute of an unusual type code holds ints.
            std::vector<int> v(static_cast<size_t>(n));
            for (Py_ssize_t i = 0; i < n; ++i) v[i] = as_int(items[i]);
            code = TVXtest_setintattrall(model, cname, static_cast<int>(n), v.data());
        }
    }
    check_model_call(code, model);
    return tv::none();
}

// Attribute information as (type, kind, settable), raising on an unknown name.
Ref lib_attrinfo(PyObject *, Args &a) {
    TVXmodel *model = model_of(a[0]);
    std::string name;
    int type = -1, kind = -1, settable = -1;
    // An unknown name raises through the model's error. settable comes back as 0 or 1.
    check_model_call(TVXgetattrinfo(model, as_cstr(a[1], name), &type, &kind, &settable), model);
    return tv::tuple({tv::integer(type), tv::integer(kind), tv::integer(settable)});
}

// ---- test hooks -------------------------------------------------------------

Ref test_fail_next(PyObject *, Args &a) {
    std::string fn, msg;
    // after is checked before any library call, so a negative value never reaches the library.
    int after = as_int(a[3]);
    if (after < 0) tv::raise_value_error("after must not be negative");
    // The arguments are passed in the library's order: name, after, code, message.
    int rc = TVXtest_failafter(as_cstr(a[0], fn), after, as_int(a[1]), as_cstr(a[2], msg));
    if (rc != 0) {
        // A known name refused here is a function without a result to fail with.
        if (TVXtest_calls(fn.c_str()) >= 0)
            tv::raise_format(PyExc_ValueError, "library function '%s' returns nothing and cannot fail", fn.c_str());
        tv::raise_format(PyExc_ValueError, "unknown library function '%s'", fn.c_str());
    }
    return tv::none();
}

Ref test_calls(PyObject *, Args &a) {
    std::string fn;
    // The count is 64-bit, so a long-running process does not wrap it.
    long long n = TVXtest_calls(as_cstr(a[0], fn));
    if (n < 0) tv::raise_format(PyExc_ValueError, "unknown library function '%s'", fn.c_str());
    return tv::integer(n);
}

Ref test_add_batch(PyObject *, Args &a) {
    std::string id, message;
    // The batch id goes through str(), so an int id is also accepted.
    Ref idtext = tv::own(PyObject_Str(a[0]));
    const char *json = nullptr;
    Py_ssize_t jsonlen = 0;
    Ref jsonbytes;
    // A str json is encoded to UTF-8, and any other object goes through bytes(). The length is
    // passed explicitly, so zero bytes inside the text are kept. None passes a null pointer and a
    // length of 0.
    if (a[4] != Py_None) {
        if (PyUnicode_Check(a[4])) {
            jsonbytes = tv::own(PyUnicode_AsUTF8String(a[4]));
        } else {
            jsonbytes = tv::own(PyBytes_FromObject(a[4]));
        }
        json = PyBytes_AS_STRING(jsonbytes.get());
        jsonlen = PyBytes_GET_SIZE(jsonbytes.get());
    }
    int rc = TVXtest_addbatch(as_cstr(idtext.get(), id), as_int(a[1]), as_int(a[2]), as_cstr(a[3], message), json,
                              static_cast<size_t>(jsonlen));
    if (rc != 0) tv::raise_format(PyExc_ValueError, "cannot register batch '%s'", id.c_str());
    return tv::none();
}

// Each entry carries a text signature. setup binds it under the name that the signature gives.
const tv::Member functions[] = {
    tv::function<lib_newmodel>("_lib_newmodel($module, cenv, name)"),
    tv::function<lib_freemodel>("_lib_freemodel($module, cmodel)"),
    tv::function<lib_newhandle>("_lib_newhandle($module, cmodel)"),
    tv::function<lib_addvars>("_lib_addvars($module, cmodel, n, lb, ub, obj, vtype, names)"),
    tv::function<lib_addconstrs>("_lib_addconstrs($module, cmodel, n, beg, ind, val, sense, rhs, names, colmap=None)"),
    tv::function<lib_addqconstr>("_lib_addqconstr($module, cmodel, lind, lval, qrow, qcol, qval, sense, rhs, name)"),
    tv::function<lib_addqconstrs>(
        "_lib_addqconstrs($module, cmodel, n, lbeg, lind, lval, qbeg, qrow, qcol, qval, sense, rhs, name)"),
    tv::function<lib_addgenconstrs>("_lib_addgenconstrs($module, cmodel, n, form, names)"),
    tv::function<lib_delete>("_lib_delete($module, cmodel, kind, indices)"),
    tv::function<lib_update>("_lib_update($module, cmodel)"),
    tv::function<lib_setoptimizing>("_lib_setoptimizing($module, cmodel, flag)"),
    tv::function<lib_getmodelattr>("_lib_getmodelattr($module, cmodel, name)"),
    tv::function<lib_setmodelattr>("_lib_setmodelattr($module, cmodel, name, value)"),
    tv::function<lib_test_setattr>("_lib_test_setattr($module, cmodel, name, type, values)"),
    tv::function<lib_attrinfo>("_lib_attrinfo($module, cmodel, name)"),
    tv::function<test_fail_next>(
        "_test_fail_next($module, function_name, code, message='', after=0)",
        "Make the next call of a library function (after `after` more calls) fail with `code` and `message`."),
    tv::function<test_calls>("_test_calls($module, function_name)",
                             "How many times a library function has been called in this process."),
    tv::function<test_add_batch>(
        "_test_add_batch($module, batch_id, status=0, error_code=0, error_message='', json=None)",
        "Register a batch request in the library's in-process table."),
};

// The layouts are checked first. Then the C functions are imported, then TevanoError and TVX, then
// every function is bound. Model is imported last, after all of these are in the module.
void setup(tv::Setup &s) {
    tv::core::check_layouts(s);
    s.import_c_function(ptr, "tevanopy._util", "_ptr", "void *(PyObject *)");
    s.import_c_function(wrapptr, "tevanopy._util", "_wrapptr", "PyObject *(void *)");
    s.import_c_function(model_errormsg, "tevanopy._exception", "_get_model_errormsg_string", "PyObject *(void *)");
    s.import_c_function(env_errormsg, "tevanopy._exception", "_get_env_errormsg_string", "PyObject *(void *)");
    s.from_import("tevanopy._exception", {"TevanoError"});
    s.from_import("tevanopy._tvx", {"TVX"});
    for (const tv::Member &m : functions) {
        Ref f = s.make_function(m);
        s.bind(m.state().name().c_str(), f.get());
    }
    s.from_import("tevanopy._modelimpl", {"Model"});
}

// The module frame that runs setup when the module is first initialized.
tv::ModuleFrame frame("_model", "tevanopy._model", setup);

}  // namespace

// Python finds this entry point by the module's name, so the name must stay PyInit__model to match
// "_model".
PyMODINIT_FUNC PyInit__model(void) { return frame.init(); }
