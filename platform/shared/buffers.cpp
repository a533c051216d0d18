// The views of buffers.h.
#include "buffers.h"

#include "tv/errors.h"

namespace standin {

// ---- the items of an object array or a sequence -------------------------------

ObjectView::~ObjectView() noexcept(false) {
    // The buffer is released only if one was taken. Because the destructor is noexcept(false), an
    // exception from tv::release_buffer can leave it.
    if (held_) tv::release_buffer(view_);
}

bool ObjectView::take_objects(PyObject *obj) {
    // PyBUF_RECORDS_RO asks for strides and a format. An object without a buffer clears its error,
    // so open can fall back to the sequence path.
    if (!PyObject_CheckBuffer(obj) || PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    // held_ is set even when the format test below fails, so the caller must release the buffer in
    // that case too.
    held_ = true;
    return view_.format && std::strcmp(view_.format, "O") == 0 &&
           view_.itemsize == static_cast<Py_ssize_t>(sizeof(PyObject *)) && view_.ndim >= 0 &&
           (view_.ndim == 0 || (view_.shape && view_.strides));
}

bool ObjectView::open_array(PyObject *array) {
    if (!take_objects(array)) return false;
    // size_ starts at 1, so a 0-dim array counts as one item and shape (2, 3) gives 6.
    for (int d = 0; d < view_.ndim; ++d) size_ *= view_.shape[d];
    return true;
}

bool ObjectView::open(PyObject *elements) {
    if (open_array(elements)) return true;
    // A buffer that holds no objects, such as a float array, is refused with TypeError rather than
    // read as a sequence.
    if (held_) {
        PyBuffer_Release(&view_);
        held_ = false;
        PyErr_SetString(PyExc_TypeError, "expected an object array or a sequence of elements");
        return false;
    }
    // Any other iterable is copied into a tuple, which keeps its items alive while the view
    // exists.
    seq_ = tv::Ref::steal(PySequence_Tuple(elements));
    if (!seq_) return false;
    size_ = PyTuple_GET_SIZE(seq_.get());
    return true;
}

void ObjectView::each(const std::function<bool(PyObject *)> &visit) const {
    if (!held_) {
        for (Py_ssize_t i = 0; i < size_; ++i)
            if (!visit(PyTuple_GET_ITEM(seq_.get(), i))) return;
        return;
    }
    // Odometer over the dimensions.
    const int nd = view_.ndim;
    std::vector<Py_ssize_t> index(static_cast<size_t>(nd), 0);
    const char *p = static_cast<const char *>(view_.buf);
    // The pointer moves like an odometer: with shape (2, 3), after index (0, 2) the last dimension
    // wraps back by 2 strides and dimension 0 advances by one stride.
    for (Py_ssize_t k = 0; k < size_; ++k) {
        if (!visit(object_at(p))) return;
        for (int d = nd - 1; d >= 0; --d) {
            if (++index[d] < view_.shape[d]) {
                p += view_.strides[d];
                break;
            }
            p -= view_.strides[d] * (view_.shape[d] - 1);
            index[d] = 0;
        }
    }
}

// ---- numbers ------------------------------------------------------------------

Numbers::Numbers(PyObject *obj, char format, Py_ssize_t n, const char *what) {
    // None leaves data() null and count() 0.
    if (obj == Py_None) return;
    if (PyObject_CheckBuffer(obj)) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) throw tv::PyErrSet{};
        held_ = true;
        const char *f = view_.format ? view_.format : "B";
        // The native, standard and little-endian prefixes are stripped. A big-endian '>' stays and
        // is refused.
        if (*f == '@' || *f == '=' || *f == '<') ++f;
        bool ok = (format == 'd' && std::strcmp(f, "d") == 0 && view_.itemsize == 8) ||
                  (format == 'i' && (std::strcmp(f, "i") == 0 || std::strcmp(f, "l") == 0) && view_.itemsize == 4) ||
                  (format == 'q' && (std::strcmp(f, "q") == 0 || std::strcmp(f, "l") == 0) && view_.itemsize == 8);
        if (!ok) tv::raise_format(PyExc_TypeError, "%s: unexpected buffer format '%s'", what, f);
        count_ = view_.len / view_.itemsize;
        if (n != any_count && count_ != n) tv::raise_format(PyExc_ValueError, "%s: expected %zd values", what, n);
        data_ = view_.buf;
        return;
    }
    // A plain number is accepted only for doubles of a fixed count, and it is repeated n times.
    if (format != 'd' || n == any_count) tv::raise_format(PyExc_TypeError, "%s: expected a buffer", what);
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw tv::PyErrSet{};
    scalar_.assign(static_cast<size_t>(n), v);
    data_ = scalar_.data();
    count_ = n;
}

Numbers::~Numbers() noexcept(false) {
    if (held_) tv::release_buffer(view_);
}

}  // namespace standin
