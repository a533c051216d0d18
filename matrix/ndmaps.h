// Elementwise maps: numpy.vectorize's map over broadcast inputs and the paired walk of
// in-place element updates, both taking every element out before element code runs.
#ifndef TEVANOPY_NDMAPS_H
#define TEVANOPY_NDMAPS_H

#include "ndwalks.h"

#include <initializer_list>
#include <utility>
#include <vector>

namespace ndexpr {

// ---- elementwise maps ---------------------------------------------------------------
//
// `vectorize(inputs, trial, fn)` is what `numpy.vectorize(fn, ...)(*inputs)` does for a
// function that returns one object per element:
//   - every input is read as numpy.asarray(input, dtype=object) (a numpy matrix as the
//     plain array it holds, a non-object array through real Python objects);
//   - with `trial` (vectorize without an output type) an input without elements is
//     refused with numpy's ValueError, and fn is called once on the first element of
//     every input (result dropped) before the inputs are broadcast; that element is
//     numpy.asarray(input).flat[0], so a numpy scalar for a numeric array;
//   - the inputs are broadcast together (numpy's ValueError when they do not fit);
//   - fn runs once per element of the broadcast shape, in the order numpy's ufuncs
//     visit it (K order), and the result is a new object array of that shape laid out
//     as a ufunc lays it out (an F-ordered input gives an F-ordered result); 0-d inputs
//     give a 0-d array.
// fn(PyObject *const *items) gets one item per input and returns the cell's value.
// Element code runs Python (builders, properties, monkeypatched functions) that may
// rebind or even reallocate a user's array, so every element is taken out, and every
// slot of the private result located, before fn first runs.
//
// `update_pairs(target, operand)` is the walk of in-place element updates: the target
// cells paired with the operand's cells broadcast to the target's shape (the target
// is never broadcast: numpy's ValueError otherwise, also for an operand with more
// dimensions), no zero-sized operands (numpy's ValueError "Iteration of zero-sized
// operands is not enabled"), K order: a snapshot of one row per cell, the target
// cell in column 0 and the operand's in column 1 (no column 1 without an operand,
// nullptr).  The caller checks and computes everything from the pairs before its first
// write.

// asarray(o, dtype=object), always a base-class ndarray.
tv::Ref as_object_array(PyObject *o);

class ElementWalk {
public:
    explicit ElementWalk(std::initializer_list<PyObject *> inputs);
    void refuse_empty() const;
    tv::Refs first_items() const;
    // Broadcasts the inputs, allocates the result and takes every element out.
    void take_elements();
    size_t cells() const noexcept { return slots_.size(); }
    PyObject *const *items(size_t cell) const noexcept {
        return reinterpret_cast<PyObject *const *>(&items_[cell * inputs_.size()]);
    }
    void put(size_t cell, tv::Ref value) { slot_put(slots_[cell], value.release()); }
    tv::Ref result() noexcept { return std::move(result_); }

private:
    std::vector<PyObject *> given_;  // the caller's inputs (borrowed for the call)
    tv::Refs inputs_;
    tv::Refs items_;             // inputs_.size() per cell, in iteration order
    std::vector<char *> slots_;  // the fresh result's slot of each cell
    tv::Ref result_;
};

template <class F> tv::Ref vectorize(std::initializer_list<PyObject *> inputs, bool trial, F &&fn) {
    ElementWalk walk(inputs);
    if (trial) {
        walk.refuse_empty();
        tv::Refs first = walk.first_items();
        std::vector<PyObject *> args;
        for (const tv::Ref &r : first) args.push_back(r.get());
        fn(args.data());
    }
    walk.take_elements();
    for (size_t i = 0, n = walk.cells(); i < n; ++i) walk.put(i, fn(walk.items(i)));
    return walk.result();
}

Snapshot update_pairs(PyObject *target, PyObject *operand);

}  // namespace ndexpr

#endif
