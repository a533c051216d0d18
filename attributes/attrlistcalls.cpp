// The list calls of tevanopy._attrio as C functions, for the matrix handles: the table
// that interfaces/attrlists.h declares, and its publication when the module loads.
// Each call takes the second half of a module function's list read or write
// (attrvalues.h) with the index codes the handle gives, after the same first steps.
#include "attrlists.h"

#include "attrio.h"
#include "attrvalues.h"

namespace attrio {

namespace {

// Whether this module's `_getattrinfo(obj, name)` runs no Python code unless it raises:
// the converter it calls is the utility module's own, `TVX` and `TVX.Error` are plain
// classes (their attributes are read from class dictionaries) holding the in-progress
// code as an int, and `obj._cmodel` comes from the instance dictionary (object's own
// attribute lookup, no class attribute of that name).  The list calls take the same
// steps.  Gives the plain class `TVX` (borrowed from the module dictionary, read there
// once) when they do, nullptr when they do not; a failed read of the dictionary raises.
PyTypeObject *quiet_steps_tvx(PyObject *obj) {
    PyObject *tvx = PyDict_GetItemWithError(tv::module_dict(), n_TVX.get());
    if (tvx == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
    if (tvx == nullptr || !PyType_CheckExact(tvx) ||
        !util_stringtobytes.matches(tv::global_or_null(n_stringtobytes).get()))
        return nullptr;
    PyTypeObject *plain = reinterpret_cast<PyTypeObject *>(tvx);
    // The library's code is compared with TVX.Error.OPTIMIZATION_IN_PROGRESS: plain
    // classes down to an int, whose reads and comparison run no Python code.
    PyObject *codes = tv::lookup(plain, n_Error.get());
    if (codes == nullptr || !PyType_CheckExact(codes)) return nullptr;
    PyObject *in_progress = tv::lookup(reinterpret_cast<PyTypeObject *>(codes), n_OPTIMIZATION_IN_PROGRESS.get());
    if (in_progress == nullptr || !PyLong_CheckExact(in_progress)) return nullptr;
    PyTypeObject *type = Py_TYPE(obj);
    bool plain_lookup =
        tv::inherits(type, n___getattribute__, &PyBaseObject_Type) && tv::lookup(type, n_cmodel.get()) == nullptr;
    return plain_lookup ? plain : nullptr;
}
int list_calls_is_quiet_info(PyObject *fn, PyObject *obj) {
    // Called from another module, which then takes the steps: an error means "no".
    try {
        return tv::is_function(fn, tv::state_of<attrio_getattrinfo>()) && quiet_steps_tvx(obj) != nullptr ? 1 : 0;
    } catch (const tv::PyErrSet &) {
        PyErr_Clear();
        return 0;
    }
}

// Whether the steps of a write before its library call run no Python code: those of
// `_getattrinfo`, a type code that is an int, and a `TVX.INFINITY` that is a float in
// the plain class's dictionary (the write mapping reads and negates it).
bool quiet_write_steps(PyObject *obj, PyObject *attrtype) {
    if (!PyLong_CheckExact(attrtype)) return false;
    PyTypeObject *tvx = quiet_steps_tvx(obj);
    if (tvx == nullptr) return false;
    PyObject *infinity = tv::lookup(tvx, n_INFINITY.get());
    return infinity != nullptr && PyFloat_CheckExact(infinity);
}
int list_calls_is_read(PyObject *fn) { return tv::is_function(fn, tv::state_of<attrio_gettypedattrlist>()) ? 1 : 0; }
int list_calls_is_write(PyObject *fn) { return tv::is_function(fn, tv::state_of<attrio_settypedattrlist>()) ? 1 : 0; }

// The library is given a valid index pointer even for zero elements.
const int no_index = 0;

int list_calls_read_into(PyObject *obj, PyObject *attrname, PyObject *attrtype, Py_ssize_t count, const int *codes,
                         void *out) {
    return tv::guard_status([&] {
        CString name = to_c_string(attrname);
        checked_count(count);
        ArraySink sink(count, out);
        read_values(obj, name, attrtype, count, count > 0 ? codes : &no_index, sink);
    });
}

int list_calls_write_from(PyObject *obj, PyObject *attrname, PyObject *attrtype, Py_ssize_t count, const int *codes,
                          PyObject *values, int given) {
    return tv::guard_status([&] {
        // A borrowed array is read where it is only while nothing can change it before
        // the library has read it; else its values are taken now, as a copy handed over.
        Ref own;
        if (given == attr_values_borrowed && !quiet_write_steps(obj, attrtype)) {
            own = tv::call_method(values, n_copy);
            values = own.get();
            given = attr_values_scratch;
        }
        CString name = to_c_string(attrname);
        checked_count(count);
        write_values(obj, name, attrtype, count, count > 0 ? codes : &no_index, values, given);
    });
}

int list_calls_attr_info(PyObject *obj, PyObject *attrname, int info[3]) {
    Ref refusal;
    int status = tv::guard_status([&] {
        InfoAnswer answer = ask_attribute_info(obj, attrname);
        refusal = std::move(answer.refusal);
        info[0] = answer.info.type;
        info[1] = answer.info.kind;
        info[2] = answer.info.settable;
    });
    if (status < 0) return -1;
    if (!refusal) return 0;
    tv::set_attribute_error_object(refusal.get());
    return -1;
}

const AttrListCalls list_calls_table = {
    attr_list_calls_version, list_calls_is_quiet_info, list_calls_is_read,   list_calls_is_write,
    list_calls_read_into,    list_calls_write_from,    list_calls_attr_info,
};

}  // namespace

// Publishes the table in the interpreter's dictionary (see attrlists.h).  Without that
// dictionary the handles simply keep to the module functions.
void publish_list_calls() {
    PyObject *interp_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (interp_dict == nullptr) return;
    Ref capsule =
        tv::own(PyCapsule_New(const_cast<AttrListCalls *>(&list_calls_table), TEVANOPY_ATTRLISTS_NAME, nullptr));
    tv::check_status(PyDict_SetItemString(interp_dict, TEVANOPY_ATTRLISTS_NAME, capsule.get()));
}

}  // namespace attrio
