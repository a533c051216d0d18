// MQuadExpr copies, normal forms, clearing and text form.
//
// A copy shares only the model's variables with its source: the compact copy owns its
// merged part's COO arrays and new variable handles (over the same variable arrays,
// which nobody writes), the full copy one QuadExpr copy per cell; both own a copy of
// the linear part.  The walks over the quadratic cells take the cells out of the array
// first (with the numpy iterator flags that decide which arrays they accept) and then
// call the core's methods on them, so a cell's method cannot make a walk read freed
// memory.  A walk that fails midway leaves the cells already visited changed.
#include "mquadexpr.h"

namespace ndexpr {
tv::Ref mquadexpr_copy_compact(PyObject *self, tv::Args &) {
    tv::Ref parts = tv::call_method(self, n__copy_quadparts);
    tv::Ref ndle = tv::call_method(ndle_of(self).get(), n_copy);
    return new_compact_quad(parts.get(), ndle.get());
}

tv::Ref mquadexpr_copy_quadparts(PyObject *self, tv::Args &) {
    tv::Ref parts = quadparts_of(self);
    Py_ssize_t n = tv::length(parts.get());
    if (n == 0) return tv::own(PyList_New(0));
    tv::call_method(self, n__concat_quadparts);
    tv::Ref part = tv::own(PySequence_GetItem(quadparts_of(self).get(), 0));
    tv::Ref xQy[3];
    unpack(part.get(), xQy, 3);
    tv::Ref x = tv::call_method(xQy[0].get(), n_copy);
    // scipy's copy (a conversion, for another format) reads the index arrays
    // unchecked: it reads the part as taken, checked.
    ScipySparse Q =
        converted(CheckedSparse::of_part(xQy[1].get(), SparseFormat::coo).matrix(), SparseFormat::coo, false, true);
    tv::Ref y = tv::call_method(xQy[2].get(), n_copy);
    tv::Ref triple = tv::tuple({x, Q.get(), y});
    return tv::list({triple});
}

void quad_copy_cells(PyObject *source_obj, PyObject *target_obj) {
    // The first pass pairs source cells with target slots (the source opened for
    // writing, as the walk always has) and parks each cell, held, in its slot: the
    // target is new and private, so nothing else sees it meanwhile.  The second pass
    // replaces the parked cells by their copies (the core's copies only allocate).
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_ITER_WRITEONLY | NPY_ITER_NO_BROADCAST};
    tv::Ref source = iter_operand(source_obj, op_flags[0]);
    tv::Ref target = iter_operand(target_obj, op_flags[1]);
    InPlace walk;
    PyArrayObject *ops[2] = {arr(source), arr(target)};
    Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, op_flags, nullptr);
    PyArrayObject *slots = arr(target);
    if (NpyIter_GetIterSize(it.get()) != 0) {
        quad_require_object_dtype(it.operand(0));
        quad_require_object_dtype(it.operand(1));
        if (!PyArray_IS_C_CONTIGUOUS(slots)) tv::raise(PyExc_SystemError, "copies go into a new C-ordered array");
    }
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *src = data[0], *dst = data[1];
        for (npy_intp i = 0; i < count; ++i, src += strides[0], dst += strides[1])
            slot_put(dst, tv::borrow(walk.item(src)).release());
    });
    // The core's `copy`, looked up once: its type takes neither subclasses nor new
    // attributes, so a cell of exactly that type calls it through the descriptor.
    PyObject *core_type = tv::core::quadexpr_type.get();
    tv::Ref core_copy;
    char *slot = PyArray_BYTES(slots);
    for (npy_intp i = 0, n = PyArray_SIZE(slots); i < n; ++i, slot += sizeof(PyObject *)) {
        tv::Ref cell = tv::borrow(walk.item(slot));
        PyObject *c = cell.get();
        tv::core::as_quadexpr_or_none(c);
        tv::Ref copied;
        if (reinterpret_cast<PyObject *>(Py_TYPE(c)) == core_type) {
            if (!core_copy) core_copy = tv::getattr(core_type, n_copy);
            copied = tv::own(PyObject_Vectorcall(core_copy.get(), &c, 1, nullptr));
        } else {
            copied = tv::call_method(c, n_copy);
        }
        slot_put(slot, copied.release());
    }
}

tv::Ref mquadexpr_copy_full(PyObject *self, tv::Args &) {
    tv::Ref ndle = tv::call_method(ndle_of(self).get(), n_copy);
    tv::Ref shape = tv::getattr(self, n_shape);
    tv::Ref target = new_object_array(shape.get());
    quad_copy_cells(qearr_of(self).get(), target.get());
    return new_full_quad(target.get(), ndle.get());
}

tv::Ref mquadexpr_normalize(PyObject *self, tv::Args &) {
    tv::call_method(ndle_of(self).get(), n__normalize);
    if (quad_is_compact(self)) return tv::none();
    tv::Refs items = quad_cells(qearr_of(self).get(), NPY_ITER_BUFFERED | NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP,
                                NPY_ITER_READWRITE);
    for (tv::Ref &cell : items) {
        tv::core::as_quadexpr_or_none(cell.get());
        tv::call_method(cell.get(), n__normalize);
    }
    return tv::none();
}

tv::Ref mquadexpr_flatten(PyObject *self, tv::Args &) {
    if (quad_is_compact(self)) return tv::none();
    tv::Refs items = quad_cells(qearr_of(self).get(), NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                                NPY_ITER_READWRITE);
    for (tv::Ref &cell : items) tv::call_method(cell.get(), n__flatten);
    return tv::none();
}

tv::Ref mquadexpr_clear_quad_array(PyObject *, tv::Args &a) {
    tv::Refs items = quad_cells(a[0], NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, NPY_ITER_READWRITE);
    for (tv::Ref &cell : items) {
        tv::core::as_quadexpr_or_none(cell.get());
        tv::call_method(cell.get(), n_clear);
    }
    return tv::none();
}

// ---- text form ------------------------------------------------------------------

tv::Ref mquadexpr_repr(PyObject *self, tv::Args &) {
    const char *marker = "";
    tv::Ref target;
    if (quad_is_compact(self)) {
        // The marker counts the parts before `_to_full()` merges them.
        Py_ssize_t n = tv::length(quadparts_of(self).get());
        marker = n == 0 ? " " : n == 1 ? "  " : "   ";
        target = tv::call_method(self, n__to_full);
    } else {
        target = tv::borrow(self);
    }
    tv::Ref ndle = ndle_of(self);
    if (tv::truthy(tv::getattr(ndle.get(), n__is_compact).get())) ndle = tv::call_method(ndle.get(), n__to_full);
    tv::Ref qearr = tv::getattr(target.get(), n__qearr);
    tv::Ref learr = tv::getattr(ndle.get(), n__learr);
    // One QuadExpr + LinExpr per element (numpy gives the bare sum for 0-d operands).
    tv::Ref sum;
    {
        NumpyOperands ops({qearr.get(), learr.get()}, NumpyOperands::Use::Elementwise);
        sum = tv::own(PyNumber_Add(ops[0], ops[1]));
    }
    tv::Ref elements = tv::call(np_asarray.get(), {sum});
    tv::Ref shape = tv::getattr(target.get(), n_shape);
    return text_form("MQuadExpr", shape.get(), marker, elements.get());
}

}  // namespace ndexpr
