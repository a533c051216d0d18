// The form handling that the linear and quadratic matrix expressions share (see
// exprforms.h).  Every call into the class goes through attribute lookup on the class
// or instance it was given, as a method written in Python would make it, so subclasses
// and patched members take part.
#include "exprforms.h"

namespace ndexpr {
const char form_doc_shape[] = "The shape of the expression, as a tuple of ints";
const char form_doc_ndim[] = "The number of dimensions of this expression";
const char form_doc_size[] = "The number of elements in this expression";

// Reads `_keep_compact` by ordinary attribute lookup on obj, so a value set on a subclass or on
// the instance itself takes part; the comparison with 1 goes through `equals`.
bool keep_compact_of(PyObject *obj) {
    tv::Ref v = tv::getattr(obj, n__keep_compact);
    return equals(v.get(), 1L);
}

tv::Ref allows_compact(const FormTraits &t, PyObject *shape) {
    // The length is read before any extent is compared, and `n` only limits the result at the end;
    // `entries` counts what the iteration actually yields.
    Py_ssize_t n = tv::length(shape);
    // Every comparison is made, in entry order, also when the length alone decides.
    tv::Ref one = tv::integer(1);
    tv::Refs results;
    Py_ssize_t entries = 0, hits = 0;
    tv::Ref iter = tv::own(PyObject_GetIter(shape));
    while (PyObject *raw = PyIter_Next(iter.get())) {
        tv::Ref d = tv::Ref::steal(raw);
        tv::Ref r = tv::own(PyObject_RichCompare(d.get(), one.get(), t.extent_test));
        ++entries;
        if (t.tests_as_all)
            results.push_back(std::move(r));
        else if (tv::truthy(r.get()))
            ++hits;
    }
    // PyIter_Next gives null both at the end of the shape and on failure; a pending error marks
    // the failure.
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    // `all` of the collected comparisons: tested in order up to the first false one.
    for (tv::Ref &r : results) {
        if (!tv::truthy(r.get())) break;
        ++hits;
    }
    // With tests_as_all, hits counts only the leading true results: for results (True, False,
    // True) hits is 1, not 2. A shape of three or more entries is refused even when accepts would
    // hold, but only after all its comparisons have run.
    return tv::boolean(n <= 2 && t.accepts(hits, entries));
}

tv::Ref zeros(const FormTraits &t, PyObject *cls, PyObject *shape_arg) {
    // The shape is normalised through the module's `_broadcast_shapes`, looked up at each call.
    // The class's compact test runs only when keep_compact_of is true; otherwise `_zeros_full` is
    // called on cls, so a subclass's override is used.
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {shape_arg});
    if (keep_compact_of(cls) && class_allows_compact(cls, shape.get())) return t.compact_zeros(cls, shape.get());
    return tv::call_method(cls, n__zeros_full, {shape});
}

tv::Ref new_cells(const tv::Held &cell_type, PyObject *shape) {
    tv::Ref cells = new_object_array(shape);
    PyArrayObject *pa = reinterpret_cast<PyArrayObject *>(cells.get());
    PyObject *type = cell_type.get();
    // This check runs after the array is made; the raise drops the array through its Ref.
    if (type == nullptr) tv::raise_type_error("a name this module needs is not available (its set-up failed)");
    // A fresh C-ordered array: its slots are visited in memory order.
    char *p = static_cast<char *>(PyArray_DATA(pa));
    npy_intp n = PyArray_SIZE(pa);
    // Each new cell's reference moves into its slot. A failing constructor throws through tv::own,
    // and the partly filled array is released with `cells`.
    for (npy_intp k = 0; k < n; ++k, p += sizeof(PyObject *)) slot_put(p, tv::own(PyObject_CallNoArgs(type)).release());
    return cells;
}

tv::Ref zeros_full(const FormTraits &t, PyObject *cls, PyObject *shape_arg) {
    tv::Ref shape = tv::call(tv::global(n__broadcast_shapes), {shape_arg});
    tv::Ref cells = new_cells(t.cell_type, shape.get());
    return t.full_over(cls, cells.get(), shape.get());
}

tv::Ref shape(const FormTraits &t, PyObject *self) {
    tv::Ref s = tv::getattr(t.dims_holder(self).get(), n_shape);
    // check_shape may raise, so a shape the class rejects is never returned.
    if (t.check_shape) t.check_shape(self, s.get());
    return s;
}

tv::Ref ndim(const FormTraits &t, PyObject *self) { return tv::getattr(t.dims_holder(self).get(), n_ndim); }
tv::Ref size(const FormTraits &t, PyObject *self) { return tv::getattr(t.dims_holder(self).get(), n_size); }

tv::Ref copy(const FormTraits &t, PyObject *self) {
    // A null copy_stays_compact means every compact receiver keeps its form in the copy.
    if (t.is_compact(self) && (t.copy_stays_compact == nullptr || t.copy_stays_compact(self)))
        return tv::call_method(self, n__copy_compact);
    return tv::call_method(self, n__copy_full);
}

void clear(const FormTraits &t, PyObject *self) {
    // clear_first runs before is_compact is asked, so the form-specific step that follows fits the
    // form as it is after clear_first.
    if (t.clear_first) t.clear_first(self);
    if (t.is_compact(self))
        t.clear_compact(self);
    else
        t.clear_full(self);
}

void assign_own_class(const FormTraits &t, PyObject *self, PyObject *key, PyObject *value, const tv::Name &member) {
    tv::Ref source = tv::borrow(value);
    if (t.is_compact(value)) {
        // The conversion to full is applied to the copy only; `source` then owns that copy, while
        // `value` stays borrowed and keeps its compact form.
        source = tv::call_method(value, n_copy);
        tv::call_method(source.get(), n__convert_to_full);
    }
    tv::call_method(self, member, {key, source});
}

void assign_numbers(PyObject *self, PyObject *key, PyObject *value, const tv::Name &member, const char *class_name) {
    if (is_scalar(value)) {
        tv::call_method(self, member, {key, value});
        return;
    }
    // Non-scalars go through assignable_floats, which converts them or raises the ValueError that
    // names class_name.
    tv::Ref converted = assignable_floats(value, class_name);
    tv::call_method(self, member, {key, converted});
}

tv::Ref copy_then_iadd(PyObject *self, PyObject *operand) {
    // The result is whatever `+=` returns, which need not be the copy itself.
    tv::Ref result = tv::call_method(self, n_copy);
    return tv::own(PyNumber_InPlaceAdd(result.get(), operand));
}

tv::Ref negative(PyObject *self) {
    // The float stands on the right, so self's own multiplication is tried first.
    tv::Ref minus_one = tv::real(-1.0);
    return tv::own(PyNumber_Multiply(self, minus_one.get()));
}

tv::Ref inplace_difference(PyObject *self, PyObject *other) {
    // The in-place sum's rule (object arrays refused too), before the operand is negated.
    check_numeric_matrix(other);
    tv::Ref negated = minus_one_times(other);
    return tv::own(PyNumber_InPlaceAdd(self, negated.get()));
}

void refuse_inequality() { tv::raise_tevano_error(0, "Inequality constraints not supported"); }

// ---- element walks ------------------------------------------------------------------

void require_object_dtype(PyArrayObject *a, const tv::Held &cell_type) {
    if (PyArray_TYPE(a) == NPY_OBJECT) return;
    PyObject *type = cell_type.get();
    // Example: a float64 array gives "Cannot convert numpy.float64 to …", followed by the cell
    // type's name or "an expression" when the type is not available.
    const char *target = type ? reinterpret_cast<PyTypeObject *>(type)->tp_name : "an expression";
    tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", PyArray_DESCR(a)->typeobj->tp_name, target);
}

tv::Refs cells(PyObject *array, npy_uint32 flags, npy_uint32 op_flags, const tv::Held &cell_type) {
    tv::Ref held = iter_operand(array, op_flags);
    PyArrayObject *ops[1] = {reinterpret_cast<PyArrayObject *>(held.get())};
    npy_uint32 op_flags_arr[1] = {op_flags};
    Iter it(1, ops, flags, op_flags_arr, nullptr);
    // An empty operand returns an empty list before the dtype check, so a zero-size array of any
    // dtype passes.
    if (NpyIter_GetIterSize(it.get()) == 0) {
        it.close();
        return tv::Refs();
    }
    // The dtype is checked before any slot is read as an object pointer.
    require_object_dtype(it.operand(0), cell_type);
    return Snapshot::steps(it).take();
}

}  // namespace ndexpr
