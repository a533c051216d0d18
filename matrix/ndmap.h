// Elementwise maps over object arrays, with the observable rules of numpy.vectorize,
// and the pair walk of the in-place element updates.
//
// `vectorize(inputs, trial, fn)` is what `numpy.vectorize(fn, ...)(*inputs)` does for
// a function that returns one object per element:
//   - every input is read as numpy.asarray(input, dtype=object) (a numpy matrix as
//     the plain array it holds, a non-object array through real Python objects);
//   - with `trial` (vectorize without an output type) an input without elements is
//     refused with numpy's ValueError, and fn is called once on the first element
//     of every input (result dropped) before the inputs are broadcast;
//   - the inputs are broadcast together (numpy's ValueError when they do not fit);
//   - fn runs once per element of the broadcast shape, in the order numpy's ufuncs
//     visit it (K order), and the result is a new object array of that shape laid
//     out as a ufunc lays it out (an F-ordered input gives an F-ordered result);
//     0-d inputs give a 0-d array.
// Element code runs Python (builders, properties, monkeypatched functions) that may
// rebind or even reallocate a user's array, so the elements are taken out first:
// the walk holds one reference per input element and one slot of the private result
// array per cell before fn first runs.
//
// `update_pairs(target, operand)` is the walk of item assignment and of the in-place
// operators: target cells paired with operand cells broadcast to the target's shape
// (the target is never broadcast: numpy's ValueError otherwise, also for an operand
// with more dimensions), no zero-sized operands (numpy's ValueError "Iteration of
// zero-sized operands is not enabled"), K order.  It returns the pairs as references,
// so the caller can check and compute everything before its first write.
#ifndef TEVANOPY_NDMAP_H
#define TEVANOPY_NDMAP_H

#include "ndutil.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace ndmap {

// asarray(o, dtype=object), always a plain ndarray (new reference).
tv::Ref object_array_of(PyObject *o);

class Walk {
public:
    explicit Walk(std::initializer_list<PyObject *> inputs);

    // The vectorize refusal of inputs without elements.
    void refuse_empty() const;
    // Element [0, ..., 0] of every input, held (the trial call's arguments).
    std::vector<tv::Ref> first_items() const;
    // Broadcasts the inputs, allocates the result and takes every element out.
    void take_elements();

    size_t cells() const noexcept { return slots_.size(); }
    PyObject *const *items(size_t cell) const noexcept {
        return reinterpret_cast<PyObject *const *>(&items_[cell * inputs_.size()]);
    }
    // Stores the result of one cell (each cell once).
    void put(size_t cell, tv::Ref value) noexcept;
    tv::Ref result() noexcept { return std::move(result_); }

private:
    std::vector<tv::Ref> inputs_;
    std::vector<tv::Ref> items_;  // inputs_.size() per cell, in iteration order
    std::vector<char *> slots_;   // the result cell of each cell
    tv::Ref result_;
};

template <class F>
tv::Ref vectorize(std::initializer_list<PyObject *> inputs, bool trial, F &&fn) {
    Walk walk(inputs);
    if (trial) {
        walk.refuse_empty();
        std::vector<tv::Ref> first = walk.first_items();
        std::vector<PyObject *> args;
        for (const tv::Ref &r : first) args.push_back(r.get());
        fn(args.data());
    }
    walk.take_elements();
    for (size_t i = 0, n = walk.cells(); i < n; ++i) walk.put(i, fn(walk.items(i)));
    return walk.result();
}

// (target cell, operand cell) pairs, NULL slots read as None; without an operand
// (nullptr) the target cells alone, each with an empty second reference.
std::vector<std::pair<tv::Ref, tv::Ref>> update_pairs(PyObject *target, PyObject *operand);

}  // namespace ndmap

#endif
