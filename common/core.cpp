/*
 * Holds the two expression types found at set-up and casts Python objects to their C layouts.
 * check_layouts imports LinExpr and QuadExpr from tevanopy._core, checks their sizes against the C
 * structs and stores them in Held slots. The as_ functions test an object before casting it and
 * raise a TypeError naming both types, and new_linexpr and new_quadexpr call the stored type with
 * no arguments. Once a failed set-up has reset the slots, each of these raises TypeError instead.
 */
#include "tv/core.h"

#include "tv/errors.h"

namespace tv::core {

Held linexpr_type;
Held quadexpr_type;

void check_layouts(Setup &setup) {
    setup.check_layout(linexpr_type, "tevanopy._core", "LinExpr", sizeof(TVLinExprObject));
    setup.check_layout(quadexpr_type, "tevanopy._core", "QuadExpr", sizeof(TVQuadExprObject));
}

namespace {

// The type held since set-up; classes left behind by a failed set-up can still run
// and find it cleared.
PyTypeObject *type_of(const Held &h) {
    if (h.get() == nullptr) raise(PyExc_TypeError, "a name this module needs is not available (its set-up failed)");
    return reinterpret_cast<PyTypeObject *>(h.get());
}

[[noreturn]] void cannot_convert(PyObject *o, const Held &target) {
    raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(o)->tp_name, type_of(target)->tp_name);
}

}  // namespace

TVLinExprObject *as_linexpr(PyObject *o) {
    if (!is_linexpr(o)) cannot_convert(o, linexpr_type);
    return reinterpret_cast<TVLinExprObject *>(o);
}

TVQuadExprObject *as_quadexpr(PyObject *o) {
    if (!is_quadexpr(o)) cannot_convert(o, quadexpr_type);
    return reinterpret_cast<TVQuadExprObject *>(o);
}

// None maps to nullptr, so callers must test for null; any other object of the wrong type still
// raises.
TVLinExprObject *as_linexpr_or_none(PyObject *o) { return o == Py_None ? nullptr : as_linexpr(o); }
TVQuadExprObject *as_quadexpr_or_none(PyObject *o) { return o == Py_None ? nullptr : as_quadexpr(o); }

PyObject *list_field(PyObject *field) {
    // PyList_Check also accepts list subclasses; the same object is returned unchanged.
    if (!PyList_Check(field)) raise_format(PyExc_TypeError, "Expected %s, got %.200s", "list", Py_TYPE(field)->tp_name);
    return field;
}

Ref new_linexpr() { return own(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type_of(linexpr_type)))); }
Ref new_quadexpr() { return own(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(type_of(quadexpr_type)))); }

}  // namespace tv::core
