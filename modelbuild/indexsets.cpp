// Index sets and element names.
//
// `_listify` expands the index sets of a bulk operation into its list of keys once,
// when it is made, and then turns each keyword option into one value per key.  The
// keys of two or more sets are the elements of itertools.product over the sets, each
// made one flat tuple by splicing the members of components that are exactly tuples
// (one level only: a named tuple, or a tuple inside a component, stays one member).
//
// Element names are made in bulk for every element of a matrix object, so the texts
// are assembled here rather than through str.format: the part before the running
// indices ("x[" or "x[0,") is formatted once per call, and each name is that text
// followed by ASCII digits and punctuation, copied into a new str of the right width.
#include "buildaids.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using tv::Ref;

namespace buildaids {

namespace {

tv::Name n_itertools("itertools");
tv::Name n_Iterable("Iterable");
tv::Name n__isstr("_isstr");
tv::Name n_product("product");
tv::Name n_chain("chain");
tv::Name n_index("index");
tv::Name n_kwargs("kwargs");
tv::Name n_len("len");
tv::Name n_flatten("flatten");
tv::Name n_get("get");

tv::LazyModule builtins("builtins");
tv::LazyAttr builtin_max(builtins, "max");
tv::LazyAttr np_prod(tv::numpy, "prod");
tv::LazyAttr np_argmax(tv::numpy, "argmax");

// ---- index-set expansion --------------------------------------------------

// An index set as product() takes it: an exact int n stands for range(n).
Ref as_index_set(PyObject *set) {
    if (PyLong_CheckExact(set)) return tv::call(reinterpret_cast<PyObject *>(&PyRange_Type), {set});
    return tv::borrow(set);
}

// One flat key from a product element.
Ref flat_key(Ref element) {
    if (!PyTuple_CheckExact(element.get())) element = tv::own(PySequence_Tuple(element.get()));
    PyObject *t = element.get();
    const Py_ssize_t ncomp = PyTuple_GET_SIZE(t);
    Py_ssize_t width = 0;
    bool splice = false;
    for (Py_ssize_t i = 0; i < ncomp; ++i) {
        PyObject *c = PyTuple_GET_ITEM(t, i);
        if (PyTuple_CheckExact(c)) {
            splice = true;
            width += PyTuple_GET_SIZE(c);
        } else {
            ++width;
        }
    }
    // The product hands out a fresh tuple whenever the last one is still referenced,
    // so a key without tuple components is the element itself.
    if (!splice) return element;
    Ref key = tv::own(PyTuple_New(width));
    Py_ssize_t k = 0;
    for (Py_ssize_t i = 0; i < ncomp; ++i) {
        PyObject *c = PyTuple_GET_ITEM(t, i);
        if (PyTuple_CheckExact(c)) {
            for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(c); ++j) {
                PyObject *m = PyTuple_GET_ITEM(c, j);
                Py_INCREF(m);
                PyTuple_SET_ITEM(key.get(), k++, m);
            }
        } else {
            Py_INCREF(c);
            PyTuple_SET_ITEM(key.get(), k++, c);
        }
    }
    return key;
}

Ref product_keys(PyObject *indexes) {
    const Py_ssize_t nsets = PyTuple_GET_SIZE(indexes);
    Ref sets = tv::own(PyTuple_New(nsets));
    for (Py_ssize_t i = 0; i < nsets; ++i)
        PyTuple_SET_ITEM(sets.get(), i, as_index_set(PyTuple_GET_ITEM(indexes, i)).release());
    Ref product = tv::getattr(tv::global(n_itertools), n_product);
    Ref elements = tv::own(PyObject_Call(product.get(), sets.get(), nullptr));
    Ref it = tv::own(PyObject_GetIter(elements.get()));
    Ref keys = tv::own(PyList_New(0));
    for (;;) {
        Ref element = tv::next_item(it.get());
        if (!element) break;
        Ref key = flat_key(std::move(element));
        tv::check_status(PyList_Append(keys.get(), key.get()));
    }
    return keys;
}

// The option's value as the caller gave it, else the default.
Ref option_value(PyObject *kwargs, PyObject *arg, PyObject *deflt) {
    if (PyDict_CheckExact(kwargs)) {
        PyObject *v = PyDict_GetItemWithError(kwargs, arg);
        if (v == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
        return tv::borrow(v != nullptr ? v : deflt);
    }
    return tv::call_method(kwargs, n_get, {arg, deflt});
}

// [value] * self.len
Ref repeated(PyObject *self, PyObject *value) {
    Ref one = tv::list({value});
    Ref len = tv::getattr(self, n_len);
    return tv::own(PyNumber_Multiply(one.get(), len.get()));
}

// One value per key of a dict option: the dict's own entry (looked up in its storage,
// so a defaultdict is not filled in) or the default.
Ref per_key(PyObject *self, PyObject *options, PyObject *deflt) {
    Ref index = tv::getattr(self, n_index);
    Ref it = tv::own(PyObject_GetIter(index.get()));
    Ref out = tv::own(PyList_New(0));
    for (;;) {
        Ref key = tv::next_item(it.get());
        if (!key) break;
        PyObject *v = PyDict_GetItemWithError(options, key.get());
        if (v == nullptr && PyErr_Occurred()) throw tv::PyErrSet{};
        tv::check_status(PyList_Append(out.get(), v != nullptr ? v : deflt));
    }
    return out;
}

}  // namespace

Ref listify_init(PyObject *self, tv::Args &a) {
    PyObject *indexes = a.varargs();
    if (PyTuple_GET_SIZE(indexes) == 0) tv::raise_index_error("tuple index out of range");
    Ref index = PyTuple_GET_SIZE(indexes) == 1
                    ? tv::own(PySequence_List(as_index_set(PyTuple_GET_ITEM(indexes, 0)).get()))
                    : product_keys(indexes);
    Ref len = tv::own(PyLong_FromSsize_t(PyList_GET_SIZE(index.get())));
    tv::setattr(self, n_index, index.get());
    tv::setattr(self, n_kwargs, a.varkw());
    tv::setattr(self, n_len, len.get());
    return tv::none();
}

Ref listify_listify(PyObject *self, tv::Args &a) {
    PyObject *deflt = a[1];
    Ref kwargs = tv::getattr(self, n_kwargs);
    Ref value = option_value(kwargs.get(), a[0], deflt);
    if (PyDict_Check(value.get())) return per_key(self, value.get(), deflt);
    if (PyUnicode_Check(value.get())) return repeated(self, value.get());
    if (tv::isinstance(value.get(), tv::global(n_Iterable))) {
        Ref items = tv::own(PySequence_List(value.get()));
        return tv::call_method(self, n_flatten, {items});
    }
    return repeated(self, value.get());
}

// One level of nesting at a time, while every element is an iterable other than a
// string; a TypeError anywhere past the string test ends the flattening at this level.
// Step 4 calls `self.flatten` on the flatter list.  While that finds this very method,
// the call is the next round of the loop instead: nothing can tell the two apart (the
// method sees only the list, and a call from C code shows in no traceback), and a deep
// list then takes the stack of one level.  Every round after the first counts as the
// level its call would be (the first is the call's own), so that an endless nesting
// stops at the recursion limit all the same.
Ref listify_flatten(PyObject *self, tv::Args &a) {
    tv::RecursionLevel rounds;
    Ref x = tv::borrow(a[0]);
    for (;;) {
        {
            Ref it = tv::own(PyObject_GetIter(x.get()));
            for (;;) {
                Ref el = tv::next_item(it.get());
                if (!el) break;
                if (PyUnicode_Check(el.get())) return x;
            }
        }
        Ref flat;
        try {
            Ref members = tv::own(PySequence_Tuple(x.get()));
            Ref chain = tv::getattr(tv::global(n_itertools), n_chain);
            Ref chained = tv::own(PyObject_Call(chain.get(), members.get(), nullptr));
            flat = tv::own(PySequence_List(chained.get()));
            if (tv::check_status(PyObject_RichCompareBool(flat.get(), x.get(), Py_EQ))) return x;
            if (!tv::finds_own_method(self, n_flatten, tv::state_of<listify_flatten>()))
                return tv::call_method(self, n_flatten, {flat});
        } catch (tv::PyErrSet &) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
            PyErr_Clear();
            return x;
        }
        rounds.deeper(" while calling a Python object");
        x = std::move(flat);
    }
}

// ---- element names --------------------------------------------------------

namespace {

// The members of an index, each as its plain text, joined by ","; the index's own
// text when it cannot be iterated or a member's text cannot be formed.
Ref index_text(PyObject *index) {
    try {
        Ref it = tv::own(PyObject_GetIter(index));
        Ref parts = tv::own(PyList_New(0));
        for (;;) {
            Ref m = tv::next_item(it.get());
            if (!m) break;
            Ref text = tv::own(PyObject_Str(m.get()));
            tv::check_status(PyList_Append(parts.get(), text.get()));
        }
        Ref comma = tv::str(",");
        return tv::own(PyUnicode_Join(comma.get(), parts.get()));
    } catch (tv::PyErrSet &) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        return tv::own(PyObject_Str(index));
    }
}

Ref concat(PyObject *a, PyObject *b) { return tv::own(PyUnicode_Concat(a, b)); }

// Names that share one leading text (any characters) and end in ASCII text.
class NameMaker {
public:
    explicit NameMaker(Ref head) : head_(std::move(head)) {
        if (PyUnicode_READY(head_.get()) < 0) throw tv::PyErrSet{};
        len_ = PyUnicode_GET_LENGTH(head_.get());
        ascii_ = PyUnicode_IS_ASCII(head_.get());
        maxchar_ = ascii_ ? 127 : PyUnicode_MAX_CHAR_VALUE(head_.get());
    }

    Ref make(const char *tail, size_t n) const {
        const Py_ssize_t total = len_ + static_cast<Py_ssize_t>(n);
        Ref s = tv::own(PyUnicode_New(total, maxchar_));
        if (ascii_) {
            Py_UCS1 *out = PyUnicode_1BYTE_DATA(s.get());
            std::memcpy(out, PyUnicode_DATA(head_.get()), static_cast<size_t>(len_));
            std::memcpy(out + len_, tail, n);
        } else {
            if (PyUnicode_CopyCharacters(s.get(), 0, head_.get(), 0, len_) < 0) throw tv::PyErrSet{};
            const int kind = PyUnicode_KIND(s.get());
            void *data = PyUnicode_DATA(s.get());
            for (size_t k = 0; k < n; ++k) PyUnicode_WRITE(kind, data, len_ + static_cast<Py_ssize_t>(k), tail[k]);
        }
        return s;
    }

private:
    Ref head_;
    Py_ssize_t len_ = 0;
    bool ascii_ = true;
    Py_UCS4 maxchar_ = 127;
};

// Writes the decimal text of v at out; returns the number of characters.
size_t put_decimal(char *out, long long v) {
    char buf[24];
    size_t n = 0;
    const bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    size_t k = 0;
    if (neg) out[k++] = '-';
    while (n > 0) out[k++] = buf[--n];
    return k;
}

// The largest extent, held as a C int.
int largest_extent(PyObject *shape) {
    Ref n = tv::call(builtin_max.get(), {shape});
    Ref as_int = tv::own(PyNumber_Index(n.get()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(as_int.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN)
        tv::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(v);
}

// Shapes with at most one extent above 1: "x[" + "0," * npos, the running index,
// then ",0" * (ndim - npos - 1) + "]".
Ref names_along_one_axis(PyObject *prefix, PyObject *shape, int n) {
    Ref npos_obj = tv::call(np_argmax.get(), {shape});
    Py_ssize_t npos = PyNumber_AsSsize_t(npos_obj.get(), PyExc_OverflowError);
    if (npos == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    const Py_ssize_t ndim = tv::length(shape);
    if (n < 1) return tv::own(PyList_New(0));
    std::string pre = "[";
    for (Py_ssize_t k = 0; k < npos; ++k) pre += "0,";
    std::string post;
    for (Py_ssize_t k = 0; k < ndim - npos - 1; ++k) post += ",0";
    post += "]";
    Ref empty = tv::str("");
    Ref text = tv::own(PyObject_Format(prefix, empty.get()));
    Ref bracket = tv::own(PyUnicode_FromStringAndSize(pre.data(), static_cast<Py_ssize_t>(pre.size())));
    NameMaker maker(concat(text.get(), bracket.get()));
    Ref names = tv::own(PyList_New(n));
    std::vector<char> tail(post.size() + 24);
    for (int i = 0; i < n; ++i) {
        size_t k = put_decimal(tail.data(), i);
        std::memcpy(tail.data() + k, post.data(), post.size());
        PyList_SET_ITEM(names.get(), i, maker.make(tail.data(), k + post.size()).release());
    }
    return names;
}

// Every other shape: one name per element of the product of the extents' ranges, the
// last axis varying fastest.
Ref names_of_grid(PyObject *prefix, PyObject *shape) {
    Ref seq = tv::own(PySequence_Tuple(shape));
    const Py_ssize_t ndim = PyTuple_GET_SIZE(seq.get());
    std::vector<long long> extents(static_cast<size_t>(ndim));
    for (Py_ssize_t d = 0; d < ndim; ++d) {
        Ref e = tv::own(PyNumber_Index(PyTuple_GET_ITEM(seq.get(), d)));
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(e.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
        if (overflow < 0 || v < 0) v = 0;  // an empty range
        if (overflow > 0) v = LLONG_MAX;
        extents[static_cast<size_t>(d)] = v;
    }
    long long total = 1;
    for (long long e : extents) {
        if (e == 0) {
            total = 0;
            break;
        }
    }
    for (long long e : extents) {
        if (total == 0) break;
        if (__builtin_mul_overflow(total, e, &total) || total > PY_SSIZE_T_MAX) {
            PyErr_NoMemory();
            throw tv::PyErrSet{};
        }
    }
    if (total == 0) return tv::own(PyList_New(0));
    Ref format_s = tv::str("s");
    Ref text = tv::own(PyObject_Format(prefix, format_s.get()));
    Ref bracket = tv::str("[");
    NameMaker maker(concat(text.get(), bracket.get()));
    Ref names = tv::own(PyList_New(static_cast<Py_ssize_t>(total)));
    std::vector<long long> at(static_cast<size_t>(ndim), 0);
    std::vector<char> tail(static_cast<size_t>(ndim) * 21 + 2);
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(total); ++i) {
        size_t k = 0;
        for (Py_ssize_t d = 0; d < ndim; ++d) {
            if (d > 0) tail[k++] = ',';
            k += put_decimal(tail.data() + k, at[static_cast<size_t>(d)]);
        }
        tail[k++] = ']';
        PyList_SET_ITEM(names.get(), i, maker.make(tail.data(), k).release());
        for (Py_ssize_t d = ndim - 1; d >= 0; --d) {
            if (++at[static_cast<size_t>(d)] < extents[static_cast<size_t>(d)]) break;
            at[static_cast<size_t>(d)] = 0;
        }
    }
    return names;
}

}  // namespace

Ref indexname(PyObject *, tv::Args &a) {
    PyObject *name = a[0], *index = a[1];
    if (!tv::truthy(name)) return tv::own(PyUnicode_New(0, 0));
    Ref text = tv::truthy(tv::call(tv::global(n__isstr), {index}).get()) ? tv::borrow(index) : index_text(index);
    Ref base = tv::own(PyObject_Str(name));
    if (PyUnicode_Check(text.get())) return tv::own(PyUnicode_FromFormat("%U[%U]", base.get(), text.get()));
    Ref open = concat(base.get(), tv::str("[").get());
    return concat(concat(open.get(), text.get()).get(), tv::str("]").get());
}

Ref nd_indexed_names(PyObject *, tv::Args &a) {
    PyObject *prefix = a[0], *shape = a[1];
    tv::numpy.get();
    Ref no_axes = tv::own(PyTuple_New(0));
    if (tv::check_status(PyObject_RichCompareBool(shape, no_axes.get(), Py_EQ))) return tv::list({prefix});
    const int n = largest_extent(shape);
    Ref count = tv::call(np_prod.get(), {shape});
    Ref n_obj = tv::integer(n);
    if (tv::check_status(PyObject_RichCompareBool(count.get(), n_obj.get(), Py_EQ)))
        return names_along_one_axis(prefix, shape, n);
    return names_of_grid(prefix, shape);
}

}  // namespace buildaids
