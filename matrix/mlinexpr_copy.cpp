// MLinExpr copies and text form.
//
// A copy shares no mutable expression state with its source: the compact copy owns its
// merged matrix and constant array (the variables are model elements and are shared),
// the full copy owns one LinExpr copy per element.  The receiver's workers and form
// changes (`_copy_full`, `_concat_matmulparts`, `_to_full`, ...) are reached through
// method lookup, so that a subclass's versions take part.
#include "mlinexpr.h"

namespace ndexpr {
tv::Ref mlinexpr_copy_compact(PyObject *self, tv::Args &) {
    tv::Ref parts = parts_of(self);
    Py_ssize_t n = tv::length(parts.get());
    tv::Ref parts_copy = tv::own(PyList_New(0));
    if (n >= 1) {
        tv::call_method(self, n__concat_matmulparts);
        parts = parts_of(self);
        tv::Ref part = tv::own(PySequence_GetItem(parts.get(), 0));
        tv::Ref A, x;
        unpack_pair(part.get(), A, x);
        // scipy's copy reads the index arrays (its constructor casts them): of the part
        // as taken, checked.
        ScipySparse a_copy = CheckedSparse::of_part(A.get(), SparseFormat::csr).copy();
        tv::Ref x_copy = tv::call_method(x.get(), n_copy);
        tv::Ref pair = tv::tuple({a_copy.get(), x_copy});
        tv::check_status(PyList_Append(parts_copy.get(), pair.get()));
    }
    tv::Ref const_copy = tv::call_method(const_of(self).get(), n_copy);
    return tv::call_kw(mlinexpr_class(), {}, {{n_matmulparts, parts_copy}, {n_b, const_copy}});
}

tv::Ref copy_full(PyObject *self) {
    tv::call_method(self, n__convert_to_full);
    tv::Ref shape = ndexpr::shape(mlinexpr_forms, self);
    tv::Ref learr_copy = new_object_array(shape.get());
    tv::Ref learr = as_array(learr_of(self).get());
    {
        // The core's copies only allocate: the elements are read where they are.
        InPlace walk;
        PyArrayObject *ops[2] = {arr(learr), arr(learr_copy)};
        npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST,
                                  NPY_ITER_WRITEONLY | NPY_ITER_NO_BROADCAST};
        // Unbuffered, so that the copies are stored straight into the new array; the
        // iterator pairs positions, whatever the source's strides.
        Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, op_flags, nullptr);
        if (NpyIter_GetIterSize(it.get()) != 0) require_object_dtype(it.operand(0));
        it.run([&](char **data, npy_intp *strides, npy_intp count) {
            char *src = data[0], *dst = data[1];
            for (npy_intp i = 0; i < count; ++i, src += strides[0], dst += strides[1]) {
                PyObject *le = walk.item(src);
                tv::core::as_linexpr_or_none(le);
                slot_put(dst, tv::call_method(le, n_copy).release());
            }
        });
    }
    return tv::call(mlinexpr_class(), {learr_copy});
}

tv::Ref mlinexpr_copy_full(PyObject *self, tv::Args &) { return copy_full(self); }

// ---- text form --------------------------------------------------------------------

tv::Ref mlinexpr_repr(PyObject *self, tv::Args &) {
    const char *auxinfo = "";
    tv::Ref target;
    if (is_compact(self)) {
        tv::Ref parts = parts_of(self);
        Py_ssize_t n = tv::length(parts.get());
        auxinfo = n == 0 ? " " : n == 1 ? "  " : "   ";
        target = tv::call_method(self, n__to_full);
    } else {
        target = tv::borrow(self);
    }
    tv::Ref shape = ndexpr::shape(mlinexpr_forms, target.get());
    return text_form("MLinExpr", shape.get(), auxinfo, tv::getattr(target.get(), n__learr).get());
}

}  // namespace ndexpr
