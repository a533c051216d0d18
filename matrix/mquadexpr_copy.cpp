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

namespace mqe {

static tv::Name n_copy("copy");
static tv::Name n_concat_quadparts("_concat_quadparts");
static tv::Name n_copy_quadparts("_copy_quadparts");
static tv::Name n_normalize("_normalize");
static tv::Name n_flatten("_flatten");
static tv::Name n_clear("clear");
static tv::Name n_shape("shape");

static tv::LazyModule scipy_sparse("scipy.sparse");
static tv::LazyAttr sp_coo_matrix(scipy_sparse, "coo_matrix");

tv::Ref copy_compact(PyObject *self, tv::Args &) {
    tv::Ref parts = tv::call_method(self, n_copy_quadparts);
    tv::Ref ndle = tv::call_method(ndle_of(self).get(), n_copy);
    return new_compact(parts.get(), ndle.get());
}

tv::Ref copy_quadparts(PyObject *self, tv::Args &) {
    tv::Ref parts = quadparts_of(self);
    Py_ssize_t n = PyObject_Length(parts.get());
    if (n < 0) throw tv::PyErrSet{};
    if (n == 0) return tv::own(PyList_New(0));
    tv::call_method(self, n_concat_quadparts);
    tv::Ref part = tv::own(PySequence_GetItem(quadparts_of(self).get(), 0));
    tv::Ref xQy[3];
    unpack(part.get(), xQy, 3);
    tv::Ref x = tv::call_method(xQy[0].get(), n_copy);
    // scipy's conversion of another format reads the index arrays unchecked.
    if (mle::has_format(xQy[1].get(), nullptr)) mle::check_user_sparse(xQy[1].get());
    tv::Ref yes = tv::boolean(true);
    tv::Ref Q = tv::call_kw(sp_coo_matrix.get(), {xQy[1]}, {{n_copy, yes}});
    tv::Ref y = tv::call_method(xQy[2].get(), n_copy);
    tv::Ref triple = tv::tuple({x, Q, y});
    return tv::list({triple});
}

tv::Ref copy_full(PyObject *self, tv::Args &) {
    tv::Ref ndle = tv::call_method(ndle_of(self).get(), n_copy);
    tv::Ref shape = tv::getattr(self, n_shape);
    tv::Ref target = mle::new_object_array(shape.get());
    // Source cells paired with target slots by the iterator (opening the source for
    // writing, as the walk always has); the copies are made once the pairs are out.
    tv::Ref source = mle::as_array(qearr_of(self).get());
    PyArrayObject *ops[2] = {mle::arr(source), mle::arr(target)};
    npy_uint32 op_flags[2] = {NPY_ITER_READWRITE | NPY_ITER_NO_BROADCAST, NPY_ITER_WRITEONLY | NPY_ITER_NO_BROADCAST};
    mle::Iter it(2, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK, op_flags, nullptr);
    std::vector<std::pair<tv::Ref, char *>> pairs;
    if (NpyIter_GetIterSize(it.get()) != 0) require_object_dtype(it.operand(0));
    it.run([&](char **data, npy_intp *strides, npy_intp count) {
        char *src = data[0], *dst = data[1];
        for (npy_intp i = 0; i < count; ++i, src += strides[0], dst += strides[1])
            pairs.emplace_back(tv::borrow(mle::slot_get(src)), dst);
    });
    for (auto &[cell, slot] : pairs) {
        tv::core::as_quadexpr_or_none(cell.get());
        mle::slot_put(slot, tv::call_method(cell.get(), n_copy).release());
    }
    return new_full(target.get(), ndle.get());
}

tv::Ref normalize(PyObject *self, tv::Args &) {
    tv::call_method(ndle_of(self).get(), n_normalize);
    if (is_compact(self)) return tv::none();
    std::vector<tv::Ref> items =
        cells(qearr_of(self).get(), NPY_ITER_BUFFERED | NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, NPY_ITER_READWRITE);
    for (tv::Ref &cell : items) {
        tv::core::as_quadexpr_or_none(cell.get());
        tv::call_method(cell.get(), n_normalize);
    }
    return tv::none();
}

tv::Ref flatten(PyObject *self, tv::Args &) {
    if (is_compact(self)) return tv::none();
    std::vector<tv::Ref> items = cells(qearr_of(self).get(),
                                       NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                                       NPY_ITER_READWRITE);
    for (tv::Ref &cell : items) tv::call_method(cell.get(), n_flatten);
    return tv::none();
}

tv::Ref clear_quad_array(PyObject *, tv::Args &a) {
    std::vector<tv::Ref> items = cells(a[0], NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, NPY_ITER_READWRITE);
    for (tv::Ref &cell : items) {
        tv::core::as_quadexpr_or_none(cell.get());
        tv::call_method(cell.get(), n_clear);
    }
    return tv::none();
}

}  // namespace mqe
