// Elementwise maps (see ndmaps.h).
#include "ndmaps.h"

namespace ndexpr {

// ---- elementwise maps ---------------------------------------------------------------

tv::Ref as_object_array(PyObject *o) {
    numpy_api();
    return tv::own(PyArray_FromAny(o, PyArray_DescrFromType(NPY_OBJECT), 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
}

// given_ keeps the caller's objects because first_items must tell an object-array input apart from
// one of another dtype, and the conversion hides that difference.
ElementWalk::ElementWalk(std::initializer_list<PyObject *> inputs) : given_(inputs) {
    inputs_.reserve(inputs.size());
    for (PyObject *o : inputs) inputs_.push_back(as_object_array(o));
}

void ElementWalk::refuse_empty() const {
    for (const tv::Ref &a : inputs_) {
        if (PyArray_SIZE(arr(a)) == 0) {
            tv::raise_value_error("cannot call `vectorize` on size 0 inputs unless `otypes` is set");
        }
    }
}

// numpy.vectorize's trial element, asarray(input).flat[0]: the object itself for an
// object array, a numpy scalar for any other dtype.
tv::Refs ElementWalk::first_items() const {
    tv::Refs first;
    for (size_t j = 0; j < inputs_.size(); ++j) {
        if (is_object_array(given_[j])) {
            first.push_back(Snapshot::first(arr(inputs_[j])));
        } else {
            // An input that is already an array is indexed as it stands; anything else is
            // converted first. flat[0] goes through Python item access, so a numeric array yields
            // a numpy scalar.
            tv::Ref raw = as_array(given_[j]);
            tv::Ref flat = tv::getattr(raw.get(), n_flat);
            tv::Ref zero = tv::integer(0);
            first.push_back(tv::own(PyObject_GetItem(flat.get(), zero.get())));
        }
    }
    return first;
}

void ElementWalk::take_elements() {
    const size_t nin = inputs_.size();
    std::vector<PyArrayObject *> ops;
    std::vector<npy_uint32> op_flags;
    for (const tv::Ref &a : inputs_) {
        ops.push_back(arr(a));
        op_flags.push_back(NPY_ITER_READONLY);
    }
    ops.push_back(nullptr);
    op_flags.push_back(NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE);
    // The descriptor applies only to the allocated result; the inputs keep their own object dtype.
    tv::Ref dtype = object_descr();
    std::vector<PyArray_Descr *> dtypes(nin + 1, nullptr);
    dtypes[nin] = reinterpret_cast<PyArray_Descr *>(dtype.get());
    Iter it(static_cast<int>(nin + 1), ops.data(), NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
            op_flags.data(), dtypes.data());
    // The allocated result: zero-filled (NULL slots), reachable by nobody else.
    result_ = tv::borrow(reinterpret_cast<PyObject *>(it.operand(static_cast<int>(nin))));
    // result_ is taken first so it holds the array whose slots slots_ records.
    items_ = Snapshot::steps(it, static_cast<int>(nin), &slots_).take();
}

Snapshot update_pairs(PyObject *target, PyObject *operand) {
    tv::Ref t = as_object_array(target);
    tv::Ref o = operand != nullptr ? as_object_array(operand) : tv::Ref();
    const int nop = operand != nullptr ? 2 : 1;
    PyArrayObject *ops[2] = {arr(t), arr(o)};
    // Only the operand may broadcast. The iterator is made without ZEROSIZE_OK, so numpy raises
    // its ValueError for a zero-sized operand, and with nop 1 the empty ops[1] is never read.
    npy_uint32 op_flags[2] = {NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_ITER_READONLY};
    Iter it(nop, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, op_flags, nullptr);
    return Snapshot::steps(it);
}

}  // namespace ndexpr
