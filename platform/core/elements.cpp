/*
 * Model elements: Var, Constr, QConstr, GenConstr.
 *
 * An element is one object per model element for its whole life: the model stand-in
 * creates it (pending, index -1) and renumbers it in place at every update, so that
 * every array holding it sees the current index.  The index is read live through the
 * kind's attribute (_colno, _rowno, _qconstrno, _genconstrno) and __cindex__().
 *
 * Elements are deliberately plain for numpy: no sequence protocol, no __array__*, no
 * numeric conversions, so an object array stores each as one object and
 * np.asarray(x, float) refuses instead of converting.
 */
#include "buffers.h"
#include "core.h"
#include "tv/versions.h"

#include <cstring>
#include <functional>
#include <vector>

#include <structmember.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tvcore {

namespace {

using standin::Numbers;
using standin::ObjectView;

struct KindInfo {
    PyTypeObject *type;
    const char *typename_;
    int typeenum;
    const char *index_attr;
    const char *prefix;
};

KindInfo kinds[] = {
    {&VarType, "Var", 1, "_colno", "x"},
    {&ConstrType, "Constr", 2, "_rowno", "c"},
    {&QConstrType, "QConstr", 4, "_qconstrno", "qc"},
    {&GenConstrType, "GenConstr", 5, "_genconstrno", "gc"},
};

const KindInfo *kind_of(PyObject *o) {
    for (const KindInfo &k : kinds)
        if (Py_TYPE(o) == k.type) return &k;
    return nullptr;
}

const KindInfo *kind_of_enum(long e) {
    for (const KindInfo &k : kinds)
        if (k.typeenum == e) return &k;
    return nullptr;
}

inline ElementObject *E(PyObject *o) { return reinterpret_cast<ElementObject *>(o); }

PyObject *element_alloc(PyTypeObject *type, PyObject *cmodel) {
    /* What the type's generic allocation does for these fixed-size, uncollected types,
     * without its general steps: models create elements by the million. */
    PyObject *o = static_cast<PyObject *>(PyObject_Malloc(static_cast<size_t>(type->tp_basicsize)));
    if (!o) return PyErr_NoMemory();
    PyObject_Init(o, type);
    Py_INCREF(cmodel);
    E(o)->cmodel = cmodel;
    E(o)->index = -1;
    return o;
}

/* ---- slots ---------------------------------------------------------------------- */

/* Elements are not tracked by the garbage collector: their one reference is the
 * model's handle wrapper (read-only), which refers to nothing, so no cycle can pass
 * through them.  Models create them by the million; tracking would cost collections. */
void element_dealloc(PyObject *self) {
    Py_CLEAR(E(self)->cmodel);
    Py_TYPE(self)->tp_free(self);
}

PyObject *element_repr(PyObject *self) {
    const KindInfo *k = kind_of(self);
    int32_t idx = E(self)->index;
    if (idx >= 0) return PyUnicode_FromFormat("<tevanopy.%s %s%d>", k->typename_, k->prefix, (int)idx);
    if (idx == -1) return PyUnicode_FromFormat("<tevanopy.%s *Awaiting Model Update*>", k->typename_);
    return PyUnicode_FromFormat("<tevanopy.%s *Removed*>", k->typename_);
}

Py_hash_t element_hash(PyObject *self) {
    /* Identity, as object.__hash__; needed because Var defines comparisons. */
    size_t y = reinterpret_cast<size_t>(self);
    y = (y >> 4) | (y << (8 * sizeof(void *) - 4));
    Py_hash_t h = static_cast<Py_hash_t>(y);
    return h == -1 ? -2 : h;
}

PyObject *element_cindex(PyObject *self, PyObject *) { return PyLong_FromLong(E(self)->index); }

PyMethodDef element_methods[] = {
    {"__cindex__", element_cindex, METH_NOARGS,
     "__cindex__()\n--\n\nCurrent index of the element in its model: >= 0 valid, -1 awaiting "
     "the next model update, -2 or less removed."},
    {nullptr, nullptr, 0, nullptr},
};

/* The model handle and the index are plain members over the shared element layout, so
 * that readers can check their offsets and types before reading the fields directly. */
const char doc_cmodel[] = "The handle object of the element's model (shared by all its elements).";
#define CMODEL_MEMBER {"_cmodel", T_OBJECT, offsetof(ElementObject, cmodel), READONLY, doc_cmodel}
#define INDEX_MEMBER(name, doc) {name, T_INT, offsetof(ElementObject, index), READONLY, doc}
#define END_MEMBERS {nullptr, 0, 0, 0, nullptr}

PyMemberDef var_members[] = {CMODEL_MEMBER, INDEX_MEMBER("_colno", "Current column index (read live)."), END_MEMBERS};
PyMemberDef constr_members[] = {CMODEL_MEMBER, INDEX_MEMBER("_rowno", "Current row index (read live)."), END_MEMBERS};
PyMemberDef qconstr_members[] = {CMODEL_MEMBER, INDEX_MEMBER("_qconstrno", "Current index (read live)."), END_MEMBERS};
PyMemberDef genconstr_members[] = {CMODEL_MEMBER, INDEX_MEMBER("_genconstrno", "Current index (read live)."),
                                   END_MEMBERS};

PyNumberMethods var_as_number = {};

void fill_element_type(PyTypeObject *t, const char *name, const char *doc, PyMemberDef *members) {
    t->tp_name = name;
    t->tp_basicsize = sizeof(ElementObject);
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = doc;
    t->tp_dealloc = element_dealloc;
    t->tp_repr = element_repr;
    t->tp_hash = element_hash;
    t->tp_methods = element_methods;
    t->tp_members = members;
    /* tp_new stays NULL: elements come only from the model (_new_elements). */
}

bool index_from_object(PyObject *o, int32_t *out) {
    if (!PyIndex_Check(o)) {
        PyErr_Format(PyExc_TypeError, "element index must be an int, not %.200s", Py_TYPE(o)->tp_name);
        return false;
    }
    Ref num = Ref::steal(PyNumber_Index(o));
    if (!num) return false;
    long long v = PyLong_AsLongLong(num.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < INT32_MIN || v > INT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "element index does not fit 32 bits");
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

/* ---- private module functions for the model stand-in --------------------------- */

/* The slots of a writable, contiguous object array of exactly n items, or nullptr
 * with an exception set. */
class ObjectSlots {
public:
    bool open(PyObject *array, Py_ssize_t n) {
        if (PyObject_GetBuffer(array, &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) return false;
        held_ = true;
        if (!view_.format || std::strcmp(view_.format, "O") != 0 ||
            view_.itemsize != static_cast<Py_ssize_t>(sizeof(PyObject *)) || view_.len != n * view_.itemsize) {
            PyErr_SetString(PyExc_ValueError, "out must be a writable object array of n elements");
            return false;
        }
        return true;
    }
    /* Stores a new reference into slot i, releasing what it held. */
    void put(Py_ssize_t i, PyObject *o) {
        PyObject **slots = static_cast<PyObject **>(view_.buf);
        PyObject *old = slots[i];
        Py_INCREF(o);
        slots[i] = o;
        Py_XDECREF(old);
    }
    ~ObjectSlots() noexcept(false) {
        if (held_) tv::release_buffer(view_);
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

PyObject *core_new_elements(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3 && nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "_new_elements(typeenum, cmodel, n, out=None) takes 3 or 4 arguments");
        return nullptr;
    }
    long e = PyLong_AsLong(args[0]);
    if (e == -1 && PyErr_Occurred()) return nullptr;
    const KindInfo *k = kind_of_enum(e);
    if (!k) {
        PyErr_Format(PyExc_ValueError, "unknown element kind %ld", e);
        return nullptr;
    }
    Py_ssize_t n = PyNumber_AsSsize_t(args[2], PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n < 0) {
        PyErr_SetString(PyExc_ValueError, "negative element count");
        return nullptr;
    }
    ObjectSlots out;
    bool filling = nargs == 4 && args[3] != Py_None;
    if (filling && !out.open(args[3], n)) return nullptr;
    Ref list = Ref::steal(PyList_New(n));
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = element_alloc(k->type, args[1]);
        if (!o) return nullptr;
        PyList_SET_ITEM(list.get(), i, o);
        /* Releasing what the slot held may run Python code; the list keeps o alive. */
        if (filling) out.put(i, o);
    }
    return list.release();
}

PyObject *core_set_indices(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_set_indices(elements, start) takes 2 arguments");
        return nullptr;
    }
    /* A private tuple, unless the indices are a plain count from an int: converting
     * them may run Python code that changes a list. */
    bool counting = PyLong_CheckExact(args[1]) && PyList_CheckExact(args[0]);
    Ref elems = counting ? Ref::borrow(args[0]) : Ref::steal(PySequence_Tuple(args[0]));
    if (!elems) return nullptr;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(elems.get());
    PyObject **items = PySequence_Fast_ITEMS(elems.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!is_element(items[i])) {
            PyErr_Format(PyExc_TypeError, "expected a model element, got %.200s", Py_TYPE(items[i])->tp_name);
            return nullptr;
        }
    }
    /* Everything is checked before the first index changes. */
    if (PyLong_Check(args[1]) || (PyIndex_Check(args[1]) && !PySequence_Check(args[1]))) {
        Ref num = Ref::steal(PyNumber_Index(args[1]));
        if (!num) return nullptr;
        long long start = PyLong_AsLongLong(num.get());
        if (start == -1 && PyErr_Occurred()) return nullptr;
        if (n > 0 && (start < INT32_MIN || start + (long long)(n - 1) > INT32_MAX)) {
            PyErr_SetString(PyExc_OverflowError, "element index does not fit 32 bits");
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) E(items[i])->index = static_cast<int32_t>(start + i);
        Py_RETURN_NONE;
    }
    Ref idx = Ref::steal(PySequence_Tuple(args[1]));
    if (!idx) return nullptr;
    if (PyTuple_GET_SIZE(idx.get()) != n) {
        PyErr_SetString(PyExc_ValueError, "elements and indices differ in length");
        return nullptr;
    }
    std::vector<int32_t> values(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!index_from_object(PyTuple_GET_ITEM(idx.get(), i), &values[i])) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) E(items[i])->index = values[i];
    Py_RETURN_NONE;
}

PyObject *core_set_index(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "_set_index(element, index) takes 2 arguments");
        return nullptr;
    }
    if (!is_element(args[0])) {
        PyErr_Format(PyExc_TypeError, "expected a model element, got %.200s", Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    int32_t v;
    if (!index_from_object(args[1], &v)) return nullptr;
    E(args[0])->index = v;
    Py_RETURN_NONE;
}

/* The current index of an element of `cmodel`; false for anything else. */
bool owned_index(PyObject *o, PyObject *cmodel, int32_t *index) {
    if (!o || !is_element(o) || E(o)->cmodel != cmodel) return false;
    *index = E(o)->index;
    return true;
}

/* Writes to `out` the indices of the items at `positions` (C order), one per position,
 * and returns whether each of them is an element of `cmodel`; false with IndexError set
 * for a position outside the items, if it comes first.  Few positions over many items
 * (a row of a wide matrix) cost their count; many positions (the terms of a constraint
 * matrix over its vector) read each item once, in order, and then look them up. */
bool owned_at(const ObjectView &items, PyObject *cmodel, const int32_t *positions, Py_ssize_t count, int32_t *out,
              bool *owned) {
    const Py_ssize_t n = items.size();
    auto outside = [&](Py_ssize_t k) {
        if (positions[k] >= 0 && positions[k] < n) return false;
        PyErr_SetString(PyExc_IndexError, "element position out of range");
        return true;
    };
    *owned = false;
    if (4 * count < n) {
        for (Py_ssize_t k = 0; k < count; ++k) {
            if (outside(k)) return false;
            if (!owned_index(items.at(positions[k]), cmodel, &out[k])) return true;
        }
        *owned = true;
        return true;
    }
    std::vector<int32_t> found(static_cast<size_t>(n));
    std::vector<unsigned char> other; /* marks the items that are not elements of cmodel, if any */
    size_t p = 0;
    items.each([&](PyObject *o) {
        if (!owned_index(o, cmodel, &found[p])) {
            if (other.empty()) other.assign(static_cast<size_t>(n), 0);
            other[p] = 1;
        }
        ++p;
        return true;
    });
    for (Py_ssize_t k = 0; k < count; ++k) {
        if (outside(k)) return false;
        size_t q = static_cast<size_t>(positions[k]);
        if (!other.empty() && other[q]) return true;
        out[k] = found[q];
    }
    *owned = true;
    return true;
}

PyObject *core_owned_indices(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 2 && nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_owned_indices(elements, cmodel, positions=None) takes 2 or 3 arguments");
        return nullptr;
    }
    try {
        bool at = nargs == 3 && args[2] != Py_None;
        Numbers positions(at ? args[2] : Py_None, 'i', Numbers::any_count, "positions");
        Ref out;
        if (at) {
            /* Written in place: a constraint matrix has terms by the million. */
            out = Ref::steal(PyBytes_FromStringAndSize(nullptr, positions.count() * 4));
            if (!out) return nullptr;
        }
        ObjectView items;
        if (!items.open(args[0])) return nullptr;
        bool owned = true;
        if (at) {
            int32_t *indices = reinterpret_cast<int32_t *>(PyBytes_AS_STRING(out.get()));
            const int32_t *wanted = static_cast<const int32_t *>(positions.data());
            if (!owned_at(items, args[1], wanted, positions.count(), indices, &owned)) return nullptr;
            if (!owned) Py_RETURN_NONE;
            return out.release();
        }
        std::vector<int32_t> indices;
        indices.reserve(static_cast<size_t>(items.size()));
        items.each([&](PyObject *o) {
            int32_t index;
            if (!owned_index(o, args[1], &index)) return owned = false;
            indices.push_back(index);
            return true;
        });
        if (!owned) Py_RETURN_NONE;
        return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(indices.data()),
                                         static_cast<Py_ssize_t>(indices.size() * sizeof(int32_t)));
    } catch (const tv::PyErrSet &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
}

PyObject *core_element_label(PyObject *, PyObject *arg) {
    if (!is_element(arg)) {
        PyErr_Format(PyExc_TypeError, "expected a model element, got %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    return element_label(arg);
}

}  // namespace

PyTypeObject VarType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ConstrType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject QConstrType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject GenConstrType = {PyVarObject_HEAD_INIT(nullptr, 0)};

bool walk_objects(PyObject *elements, const std::function<bool(PyObject *)> &visit) {
    try {
        ObjectView items;
        if (!items.open(elements)) return false;
        items.each(visit);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return false;
    }
    return true;
}

bool is_element(PyObject *o) { return kind_of(o) != nullptr; }

PyObject *element_label(PyObject *elem) {
    const KindInfo *k = kind_of(elem);
    int32_t idx = E(elem)->index;
    if (idx >= 0) return PyUnicode_FromFormat("%s%d", k->prefix, (int)idx);
    return PyUnicode_FromFormat(idx == -1 ? "%s(pending)" : "%s(removed)", k->prefix);
}

PyMethodDef element_functions[] = {
    {"_new_elements", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_new_elements)), METH_FASTCALL,
     "_new_elements(typeenum, cmodel, n, out=None)\n--\n\n"
     "Model stand-in only: a list of n new elements of kind typeenum (1 Var, 2 Constr,\n"
     "4 QConstr, 5 GenConstr), all holding cmodel as _cmodel, each with index -1; with out,\n"
     "a writable contiguous object array of n elements, they are stored in it too."},
    {"_set_indices", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_set_indices)), METH_FASTCALL,
     "_set_indices(elements, start)\n--\n\n"
     "Model stand-in only: element i of the sequence gets index start + i (start an int), or\n"
     "start[i] (start a sequence of ints of the same length, e.g. an int array).  Every element and index is\n"
     "checked before anything changes; indices must fit 32 bits."},
    {"_set_index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_set_index)), METH_FASTCALL,
     "_set_index(element, index)\n--\n\nModel stand-in only: sets one element's index."},
    {"_owned_indices", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(core_owned_indices)), METH_FASTCALL,
     "_owned_indices(elements, cmodel, positions=None)\n--\n\n"
     "Model stand-in only: the current indices of the items of an object array (any shape\n"
     "and strides, in C order) or sequence, as native int32 bytes; None when an item is not\n"
     "a model element whose _cmodel is cmodel.  With positions, a contiguous int32 array of\n"
     "C-order positions (IndexError outside the items), only the items at them count: one\n"
     "index per position."},
    {"_element_label", core_element_label, METH_O,
     "_element_label(element)\n--\n\nShort text of an element as used in expression texts."},
    {nullptr, nullptr, 0, nullptr},
};

bool ready_element_types() {
    if (VarType.tp_flags & Py_TPFLAGS_READY) return true;
    fill_element_type(&VarType, "tevanopy._core.Var", "Scalar variable of a model.", var_members);
    fill_element_type(&ConstrType, "tevanopy._core.Constr", "Linear constraint of a model.", constr_members);
    fill_element_type(&QConstrType, "tevanopy._core.QConstr", "Quadratic constraint of a model.", qconstr_members);
    fill_element_type(&GenConstrType, "tevanopy._core.GenConstr", "General constraint of a model.", genconstr_members);
    var_as_number.nb_add = expr_add;
    var_as_number.nb_subtract = expr_sub;
    var_as_number.nb_multiply = expr_mul;
    var_as_number.nb_true_divide = expr_truediv;
    var_as_number.nb_negative = expr_neg;
    VarType.tp_as_number = &var_as_number;
    VarType.tp_richcompare = expr_richcompare;
    for (const KindInfo &k : kinds) {
        if (PyType_Ready(k.type) < 0) return false;
        Ref name = Ref::steal(PyUnicode_FromString(k.typename_));
        Ref num = Ref::steal(PyLong_FromLong(k.typeenum));
        if (!name || !num) return false;
        // Class attributes of an immutable type go into its namespace directly.
        Ref dict;
        try {
            dict = tv::type_dict(k.type);
        } catch (const tv::PyErrSet &) {
            return false;
        }
        if (PyDict_SetItemString(dict.get(), "_typename", name.get()) < 0 ||
            PyDict_SetItemString(dict.get(), "_typeenum", num.get()) < 0)
            return false;
        PyType_Modified(k.type);
    }
    return true;
}

}  // namespace tvcore
