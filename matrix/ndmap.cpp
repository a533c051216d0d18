/*
 * Converts every input to an object array and takes all of its elements out as held references
 * before any element code runs. A Walk keeps the converted inputs. refuse_empty and first_items
 * serve the trial call. take_elements runs one multi-operand numpy iterator that broadcasts the
 * inputs and allocates the object result, recording for each cell one reference per input and the
 * address of that cell's result slot. put then fills those slots by cell index. update_pairs walks
 * a target alone, or with an operand broadcast to it, and returns the cells as references.
 */
#include "ndmap.h"

namespace ndmap {

static PyArray_Descr *object_descr() { return PyArray_DescrFromType(NPY_OBJECT); }

tv::Ref object_array_of(PyObject *o) {
    ndutil::numpy_api();
    // NPY_ARRAY_ENSUREARRAY turns a subclass such as a numpy matrix into a base-class ndarray, and
    // the object dtype boxes numeric elements as Python objects.
    return tv::own(PyArray_FromAny(o, object_descr(), 0, 0, NPY_ARRAY_ENSUREARRAY, nullptr));
}

// A NULL slot, as in a freshly allocated object array, reads as None; the pointer returned is
// borrowed.
static PyObject *read_slot(const char *p) noexcept {
    PyObject *item;
    std::memcpy(&item, p, sizeof(item));
    return item ? item : Py_None;
}

Walk::Walk(std::initializer_list<PyObject *> inputs) {
    inputs_.reserve(inputs.size());
    for (PyObject *o : inputs) inputs_.push_back(object_array_of(o));
}

// This runs before the trial call, because first_items reads element 0 of every input and an empty
// input has none.
void Walk::refuse_empty() const {
    for (const tv::Ref &a : inputs_) {
        if (PyArray_SIZE(reinterpret_cast<PyArrayObject *>(a.get())) == 0) {
            tv::raise_value_error("cannot call `vectorize` on size 0 inputs unless `otypes` is set");
        }
    }
}

std::vector<tv::Ref> Walk::first_items() const {
    std::vector<tv::Ref> first;
    // Each item gets its own reference, so the trial arguments stay alive even if fn rebinds or
    // frees the input array.
    for (const tv::Ref &a : inputs_) first.push_back(tv::borrow(ndutil::first_element(reinterpret_cast<PyArrayObject *>(a.get()))));
    return first;
}

void Walk::take_elements() {
    const size_t nin = inputs_.size();
    std::vector<PyArrayObject *> ops;
    std::vector<npy_uint32> op_flags;
    for (const tv::Ref &a : inputs_) {
        ops.push_back(reinterpret_cast<PyArrayObject *>(a.get()));
        op_flags.push_back(NPY_ITER_READONLY);
    }
    ops.push_back(nullptr);
    op_flags.push_back(NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE);
    tv::Ref dtype = tv::own(reinterpret_cast<PyObject *>(object_descr()));
    // The inputs take nullptr so they keep their own object dtype; only the allocated result is
    // given the object descriptor.
    std::vector<PyArray_Descr *> dtypes(nin + 1, nullptr);
    dtypes[nin] = reinterpret_cast<PyArray_Descr *>(dtype.get());
    // REFS_OK is required for object operands. ZEROSIZE_OK lets an empty broadcast shape through,
    // and then cells() is 0.
    ndutil::IterOwner it(NpyIter_MultiNew(static_cast<int>(nin + 1), ops.data(),
                                          NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                                          NPY_KEEPORDER, NPY_NO_CASTING, op_flags.data(), dtypes.data()));
    if (it.get() == nullptr) throw tv::PyErrSet{};
    // result_ holds its own reference, so the array that the raw slot pointers point into outlives
    // the iterator.
    result_ = tv::borrow(reinterpret_cast<PyObject *>(NpyIter_GetOperandArray(it.get())[nin]));
    const npy_intp size = NpyIter_GetIterSize(it.get());
    // For example, two inputs broadcast to (2, 3) give a size of 6, so 12 items and 6 slots.
    items_.reserve(static_cast<size_t>(size) * nin);
    slots_.reserve(static_cast<size_t>(size));
    // A zero-size iteration is skipped, since the do-while body would otherwise run once.
    if (size != 0) {
        NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it.get(), nullptr);
        if (next == nullptr) throw tv::PyErrSet{};
        char **data = NpyIter_GetDataPtrArray(it.get());
        npy_intp *stride = NpyIter_GetInnerStrideArray(it.get());
        npy_intp *count = NpyIter_GetInnerLoopSizePtr(it.get());
        do {
            for (npy_intp k = 0; k < *count; ++k) {
                // The item of input j for cell c lands at items_[c * nin + j], the layout that
                // items() indexes.
                for (size_t j = 0; j < nin; ++j) items_.push_back(tv::borrow(read_slot(data[j] + k * stride[j])));
                slots_.push_back(data[nin] + k * stride[nin]);
            }
        } while (next(it.get()));
    }
    it.close();
}

// The new reference is stored before the old one is released, so a finaliser run by that release
// already sees the new value.
void Walk::put(size_t cell, tv::Ref value) noexcept {
    char *slot = slots_[cell];
    PyObject *old;
    std::memcpy(&old, slot, sizeof(old));
    PyObject *v = value.release();
    std::memcpy(slot, &v, sizeof(v));
    Py_XDECREF(old);
}

std::vector<std::pair<tv::Ref, tv::Ref>> update_pairs(PyObject *target, PyObject *operand) {
    tv::Ref t = object_array_of(target);
    tv::Ref o = operand != nullptr ? object_array_of(operand) : tv::Ref();
    const int nop = operand != nullptr ? 2 : 1;
    PyArrayObject *ops[2] = {reinterpret_cast<PyArrayObject *>(t.get()), reinterpret_cast<PyArrayObject *>(o.get())};
    // NO_BROADCAST on the target means only the operand may be stretched to fit it. Omitting
    // ZEROSIZE_OK makes numpy refuse zero-sized operands when the iterator is made, so the loop
    // below needs no size check.
    npy_uint32 op_flags[2] = {NPY_ITER_READONLY | NPY_ITER_NO_BROADCAST, NPY_ITER_READONLY};
    ndutil::IterOwner it(NpyIter_MultiNew(nop, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP, NPY_KEEPORDER,
                                          NPY_NO_CASTING, op_flags, nullptr));
    if (it.get() == nullptr) throw tv::PyErrSet{};
    std::vector<std::pair<tv::Ref, tv::Ref>> pairs;
    pairs.reserve(static_cast<size_t>(NpyIter_GetIterSize(it.get())));
    NpyIter_IterNextFunc *next = NpyIter_GetIterNext(it.get(), nullptr);
    if (next == nullptr) throw tv::PyErrSet{};
    char **data = NpyIter_GetDataPtrArray(it.get());
    npy_intp *stride = NpyIter_GetInnerStrideArray(it.get());
    npy_intp *count = NpyIter_GetInnerLoopSizePtr(it.get());
    do {
        for (npy_intp k = 0; k < *count; ++k) {
            tv::Ref cell = tv::borrow(read_slot(data[0] + k * stride[0]));
            tv::Ref value = nop == 2 ? tv::borrow(read_slot(data[1] + k * stride[1])) : tv::Ref();
            pairs.emplace_back(std::move(cell), std::move(value));
        }
    } while (next(it.get()));
    it.close();
    return pairs;
}

}  // namespace ndmap
