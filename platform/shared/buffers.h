// The views through which the stand-in's modules read the arrays and sequences they are
// given: the items of an object array (or of a sequence), and a contiguous array of
// numbers.  Each holds what it opened until it goes, and reading through it runs no
// Python code.
#ifndef TEVANOPY_STANDIN_BUFFERS_H
#define TEVANOPY_STANDIN_BUFFERS_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tv/ref.h"

namespace standin {

// The object pointer stored at p, a place in an object array's buffer (which need not
// be aligned).
inline PyObject *object_at(const char *p) {
    PyObject *o;
    std::memcpy(&o, p, sizeof o);
    return o;
}

// The items of an object array (through its buffer, any strides, C order) or of a
// sequence (through a private tuple).
class ObjectView {
public:
    // The items of an object array, or else of a sequence: false with an exception set
    // for anything else (an array of numbers included).
    bool open(PyObject *elements);
    // The items of an object array only: false, with no exception set, for anything else.
    bool open_array(PyObject *array);

    Py_ssize_t size() const { return size_; }
    // The item at C-order position p, 0 <= p < size() (borrowed; may be NULL in an array
    // that numpy has not filled).
    PyObject *at(Py_ssize_t p) const {
        if (!held_) return PyTuple_GET_ITEM(seq_.get(), p);
        const char *ptr = static_cast<const char *>(view_.buf);
        for (int d = view_.ndim - 1; d >= 0; --d) {
            ptr += (p % view_.shape[d]) * view_.strides[d];
            p /= view_.shape[d];
        }
        return object_at(ptr);
    }
    // Calls visit with every item in C order until it returns false.
    void each(const std::function<bool(PyObject *)> &visit) const;
    // The array's buffer (shape, strides and the items' places), once open_array is true.
    const Py_buffer &buffer() const { return view_; }

    ObjectView() = default;
    ObjectView(const ObjectView &) = delete;
    ObjectView &operator=(const ObjectView &) = delete;
    ~ObjectView() noexcept(false);

private:
    // Takes the buffer of obj: whether it holds object pointers (false, with no
    // exception set, also where obj exports no buffer).
    bool take_objects(PyObject *obj);

    Py_buffer view_{};
    bool held_ = false;
    tv::Ref seq_;
    Py_ssize_t size_ = 1;
};

// The numbers of a C-contiguous buffer of one item format ('d' double, 'i' int32, 'q'
// int64) and of n items (of any count where n is any_count), or a single number for n
// doubles where the format is 'd'; None gives no numbers.  A refusal raises (PyErrSet):
// TypeError for another format or for an object without a buffer, ValueError for
// another count, the buffer's own error for an array that is not contiguous.
class Numbers {
public:
    static constexpr Py_ssize_t any_count = -1;

    Numbers(PyObject *obj, char format, Py_ssize_t n, const char *what);
    ~Numbers() noexcept(false);
    Numbers(const Numbers &) = delete;
    Numbers &operator=(const Numbers &) = delete;

    const void *data() const { return data_; }
    Py_ssize_t count() const { return count_; }

private:
    Py_buffer view_{};
    bool held_ = false;
    std::vector<double> scalar_;
    const void *data_ = nullptr;
    Py_ssize_t count_ = 0;
};

}  // namespace standin

#endif
