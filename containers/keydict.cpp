// tevanopy._keydict: the key dictionary and its accumulation helper.
//
// A `keydict` is a genuine subclass of the built-in dict, created by calling the
// metaclass as a class statement would.  It records an order of its keys (item
// assignment records, nothing else does), keeps its keys as a key list sorted by that
// order, and selects, sums and weights values through that key list's cached
// pattern indexes.  The key list is dropped by every mutator and rebuilt on demand.
//
// Because the class defines __iter__, the interpreter's dict merge (dict(kd), {**kd},
// f(**kd), other.update(kd)) reads a key dictionary through its keys(): in legacy mode
// those follow the sorted key list and warn.
//
// Private state lives in the instance __dict__ as `_keydict__pos` (the order record)
// and `_keydict__keys` (the cached key list); `wild` is a public attribute.  Built-in
// operations are called on `dict` itself, never through the instance.
#include "shared.h"

#include <algorithm>
#include <numeric>
#include <vector>

using tv::DictFields;
using tv::Ref;

namespace {

// ---- names --------------------------------------------------------------

tv::Name n_LinExpr("LinExpr");
tv::Name n_keylist("keylist");
tv::Name n_keydict("keydict");
tv::Name n_sum_terms("_sum_terms");
tv::Name n_legacy("_legacy_keydict_behavior");
tv::Name n_wild("wild");
tv::Name n_clean("clean");
tv::Name n_keys("keys");
tv::Name n_items("items");
tv::Name n_select("select");
tv::Name n_setord("setord");
tv::Name n_sort("sort");
tv::Name n_key("key");
tv::Name n_get("get");

tv::Name f_pos("_keydict__pos");
tv::Name f_keys("_keydict__keys");

const char legacy_text[] = "Python2 legacy behaviour for keydict is deprecated.";
const char iterkeys_text[] = "keydict.iterkeys() is deprecated, use .keys() instead";
const char itervalues_text[] = "keydict.itervalues() is deprecated, use .values() instead";
const char iteritems_text[] = "keydict.iteritems() is deprecated, use .items() instead";

tv::Held keylist_class;  // the key list class bound at set-up
tv::Held star;           // "*"
tv::Held dict_keys;
tv::Held dict_values;
tv::Held dict_items;
tv::Held dict_setitem;
tv::Held dict_delitem;
tv::Held dict_clear;
tv::Held dict_pop;
tv::Held dict_popitem;
tv::Held dict_update;
tv::Held dict_setdefault;
tv::Held dict_ior;
tv::Held generator_type;

void deprecation(const char *text) {
    if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) throw tv::PyErrSet{};
}

// The switch is read from the class bound as `keydict` in this module, at every
// call: setting it there switches every instance, subclass instances included.
bool legacy_mode() {
    Ref cls = tv::global(n_keydict);
    Ref flag = tv::getattr(cls.get(), n_legacy);
    return tv::truthy(flag.get());
}

void clean(PyObject *self) { tv::call_method(self, n_clean); }

// `key in container`.
bool contains(PyObject *container, PyObject *key) { return tv::check_status(PySequence_Contains(container, key)) != 0; }

// ---- the cached key list ------------------------------------------------

// The sort key of the key list's fallback sort: the recorded position, or the
// default one past the record's size.  Bound to the tuple (record, default).
PyObject *position_key(PyObject *state, PyObject *key) {
    return tv::guard([&]() -> Ref {
        if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 2) tv::raise_type_error("invalid sort key state");
        PyObject *pos = PyTuple_GET_ITEM(state, 0);
        PyObject *fallback = PyTuple_GET_ITEM(state, 1);
        if (PyDict_CheckExact(pos)) {
            PyObject *p = PyDict_GetItemWithError(pos, key);
            if (p == nullptr) {
                if (PyErr_Occurred()) throw tv::PyErrSet{};
                return tv::borrow(fallback);
            }
            return tv::borrow(p);
        }
        return tv::call_method(pos, n_get, {key, fallback});
    });
}

PyMethodDef position_key_def = {"position", reinterpret_cast<PyCFunction>(position_key), METH_O, nullptr};

// Stable sort of the fresh key list by recorded position.  When every position is
// a machine-size int (always, unless the record was replaced by hand) the positions
// are looked up once and the members permuted in C++; anything else goes through the
// key list's own sort with a key function.  An empty record gives every key the same
// position, so the order stays as it is (the common case of a dictionary filled by its
// constructor or by update).
void sort_by_position(PyObject *kl, PyObject *pos) {
    const Py_ssize_t record_size = tv::length(pos);
    // As a Python int: a record that claims the largest size has no C successor.
    Ref size_obj = tv::own(PyLong_FromSsize_t(record_size));
    Ref one = tv::integer(1);
    Ref fallback = tv::own(PyNumber_Add(size_obj.get(), one.get()));

    const bool own_list = Py_TYPE(kl) == reinterpret_cast<PyTypeObject *>(keylist_class.get());
    if (own_list && PyDict_CheckExact(pos) && record_size == 0) {
        // The key list's own sort drops its caches afterwards.
        tv::call_method(kl, n_clean);
        return;
    }
    if (own_list && PyDict_CheckExact(pos)) {
        const long long fallback_value = static_cast<long long>(record_size) + 1;
        tv::Refs members;
        std::vector<long long> keys;
        bool all_int = true;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kl); ++i) {
            members.push_back(tv::borrow(PyList_GET_ITEM(kl, i)));
            PyObject *p = PyDict_GetItemWithError(pos, members.back().get());
            if (p == nullptr) {
                if (PyErr_Occurred()) throw tv::PyErrSet{};
                keys.push_back(fallback_value);
                continue;
            }
            int overflow = 0;
            long long v = PyLong_CheckExact(p) ? PyLong_AsLongLongAndOverflow(p, &overflow) : 0;
            if (!PyLong_CheckExact(p) || overflow != 0) {
                if (PyErr_Occurred()) throw tv::PyErrSet{};
                all_int = false;
                break;
            }
            keys.push_back(v);
        }
        if (all_int) {
            const size_t n = members.size();
            if (!std::is_sorted(keys.begin(), keys.end())) {
                std::vector<size_t> order(n);
                std::iota(order.begin(), order.end(), size_t{0});
                std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
                Ref sorted = tv::own(PyList_New(static_cast<Py_ssize_t>(n)));
                for (size_t i = 0; i < n; ++i) {
                    PyObject *m = members[order[i]].get();
                    Py_INCREF(m);
                    PyList_SET_ITEM(sorted.get(), static_cast<Py_ssize_t>(i), m);
                }
                tv::check_status(PyList_SetSlice(kl, 0, PY_SSIZE_T_MAX, sorted.get()));
            }
            // The key list's own sort drops its caches afterwards.
            tv::call_method(kl, n_clean);
            return;
        }
    }
    Ref state = tv::tuple({pos, fallback});
    Ref keyfn = tv::own(PyCFunction_New(&position_key_def, state.get()));
    Ref sort = tv::getattr(kl, n_sort);
    tv::call_kw(sort.get(), {}, {{n_key, keyfn}});
}

Ref keys_internal(PyObject *self) {
    DictFields st(self);
    Ref cached = st.get(f_keys);
    if (tv::truthy(cached.get())) return cached;
    // The built-in key view: no legacy warning, no recursion through keys().
    Ref view = tv::call(dict_keys.get(), {self});
    Ref wild = tv::getattr(self, n_wild);
    Ref cls = tv::global(n_keylist);
    Ref kl = tv::call(cls.get(), {view, wild});
    st.set(f_keys, kl.get());
    Ref pos = st.get(f_pos);
    sort_by_position(kl.get(), pos.get());
    return kl;
}

// The keys that select(*vals) of the cached key list returns.
Ref selected_keys(PyObject *self, PyObject *vals) {
    Ref kl = keys_internal(self);
    return containers::call_method_tuple(kl.get(), n_select, vals);
}

// ---- lazy generators ----------------------------------------------------
// The deprecated generators, __iter__ and the internal item generator do nothing
// when called: their first step (warning, key list, selection) runs at the first
// request for an element, as a generator body would.  The term generators of sum and
// prod stream their terms into the accumulation without an intermediate list.

enum class GenKind {
    IterKeys,            // iterkeys(): warn, then the keys of keys()
    IterValues,          // itervalues(): warn, then the values of the keys of keys()
    IterItems,           // iteritems(*vals): warn, then the selected (key, value) pairs
    Iter,                // __iter__(): the keys of keys()
    ItemsInternal,       // _iteritems_internal(*vals): the selected (key, value) pairs
    SelectedValues,      // sum: the selected values
    TermsByCoefficient,  // prod, coefficient dict smaller: c * self[k] over d.items()
    TermsBySelection,    // prod, otherwise: d[k] * v over the selected pairs
    TermsByPosition,     // prod, list form: c * self[i] over enumerate(d)
};

struct GenObject {
    PyObject_HEAD
    PyObject *owner;   // the key dictionary
    PyObject *vals;    // the pattern values (a tuple)
    PyObject *coeffs;  // the coefficients of prod
    PyObject *it;      // the iterator the steps read from
    Py_ssize_t position;
    GenKind kind;
    bool started;
    bool finished;
    bool running;
    bool plain_source;  // `it` is a built-in iterator over a list, tuple or dict
};

Ref make_generator(GenKind kind, PyObject *owner, PyObject *vals, PyObject *coeffs = nullptr, PyObject *it = nullptr) {
    PyTypeObject *t = reinterpret_cast<PyTypeObject *>(generator_type.get());
    Ref obj = tv::own(t->tp_alloc(t, 0));
    GenObject *g = reinterpret_cast<GenObject *>(obj.get());
    g->kind = kind;
    Py_XINCREF(owner);
    g->owner = owner;
    Py_XINCREF(vals);
    g->vals = vals;
    Py_XINCREF(coeffs);
    g->coeffs = coeffs;
    Py_XINCREF(it);
    g->it = it;
    return obj;
}

// Whether `it` is a built-in iterator over a list, a tuple or a dict, whose steps run
// no code but their own.
bool plain_iterator(PyObject *it) {
    PyTypeObject *t = it ? Py_TYPE(it) : nullptr;
    return t == &PyListIter_Type || t == &PyTupleIter_Type || t == &PyDictIterKey_Type || t == &PyDictIterValue_Type ||
           t == &PyDictIterItem_Type;
}

void generator_start(GenObject *g) {
    PyObject *self = g->owner;
    Ref source;
    switch (g->kind) {
        case GenKind::IterKeys:
            deprecation(iterkeys_text);
            source = tv::call_method(self, n_keys);
            break;
        case GenKind::IterValues:
            deprecation(itervalues_text);
            source = tv::call_method(self, n_keys);
            break;
        case GenKind::Iter: source = tv::call_method(self, n_keys); break;
        case GenKind::IterItems:
            deprecation(iteritems_text);
            source = selected_keys(self, g->vals);
            break;
        case GenKind::ItemsInternal:
        case GenKind::SelectedValues:
        case GenKind::TermsBySelection: source = selected_keys(self, g->vals); break;
        case GenKind::TermsByCoefficient:
        case GenKind::TermsByPosition: break;  // iterator given at creation
    }
    if (source) {
        Ref it = tv::own(PyObject_GetIter(source.get()));
        Py_XSETREF(g->it, it.release());
    }
    g->plain_source = plain_iterator(g->it);
}

Ref generator_item(GenObject *g) {
    if (g->it == nullptr || g->owner == nullptr) return Ref();
    PyObject *self = g->owner;
    Ref it = tv::borrow(g->it);
    switch (g->kind) {
        case GenKind::IterKeys:
        case GenKind::Iter: return tv::next_item(it.get());
        case GenKind::IterValues:
        case GenKind::SelectedValues: {
            Ref k = tv::next_item(it.get());
            if (!k) return Ref();
            return tv::own(PyObject_GetItem(self, k.get()));
        }
        case GenKind::IterItems:
        case GenKind::ItemsInternal: {
            Ref k = tv::next_item(it.get());
            if (!k) return Ref();
            Ref v = tv::own(PyObject_GetItem(self, k.get()));
            return tv::tuple({k, v});
        }
        case GenKind::TermsByCoefficient:
            for (;;) {
                Ref item = tv::next_item(it.get());
                if (!item) return Ref();
                Ref k, c;
                tv::unpack_pair(item.get(), k, c);
                if (!contains(self, k.get())) continue;
                Ref v = tv::own(PyObject_GetItem(self, k.get()));
                return tv::own(PyNumber_Multiply(c.get(), v.get()));
            }
        case GenKind::TermsBySelection:
            for (;;) {
                Ref k = tv::next_item(it.get());
                if (!k) return Ref();
                Ref v = tv::own(PyObject_GetItem(self, k.get()));
                if (!contains(g->coeffs, k.get())) continue;
                Ref c = tv::own(PyObject_GetItem(g->coeffs, k.get()));
                return tv::own(PyNumber_Multiply(c.get(), v.get()));
            }
        case GenKind::TermsByPosition:
            for (;;) {
                Ref c = tv::next_item(it.get());
                if (!c) return Ref();
                Ref i = tv::integer(g->position++);
                if (!contains(self, i.get())) continue;
                Ref v = tv::own(PyObject_GetItem(self, i.get()));
                return tv::own(PyNumber_Multiply(c.get(), v.get()));
            }
    }
    return Ref();
}

// A step may start another of these generators through Python code (keys() of a
// subclass returning the dictionary itself starts __iter__ again), and iteration has no
// recursion check of its own: such a step is a nesting level.  Only two kinds of step
// can start one: the first (keys(), the selection, the source's __iter__), and every
// step that reads a source other than a built-in iterator over a list, tuple or dict.
// Any other step pays nothing for the count: it reads such an iterator, then looks
// values up and multiplies them, and what those run (a subclass's __getitem__, a
// value's __mul__) is a Python frame of its own, in which a generator it starts enters
// a level at its own first step.
Ref generator_step(GenObject *g) {
    if (g->started && g->plain_source) return generator_item(g);
    tv::RecursionLevel level(" while iterating a keydict");
    if (!g->started) {
        g->started = true;
        generator_start(g);
    }
    return generator_item(g);
}

PyObject *generator_next(PyObject *o) {
    GenObject *g = reinterpret_cast<GenObject *>(o);
    if (g->finished) return nullptr;
    if (g->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    g->running = true;
    PyObject *r = tv::guard([&] { return generator_step(g); });
    g->running = false;
    if (r == nullptr) {
        // Exhausted or failed: like a generator, it yields nothing more.
        g->finished = true;
        Py_CLEAR(g->it);
    }
    return r;
}

int generator_traverse(PyObject *o, visitproc visit, void *arg) {
    GenObject *g = reinterpret_cast<GenObject *>(o);
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(g->owner);
    Py_VISIT(g->vals);
    Py_VISIT(g->coeffs);
    Py_VISIT(g->it);
    return 0;
}

int generator_clear(PyObject *o) {
    GenObject *g = reinterpret_cast<GenObject *>(o);
    Py_CLEAR(g->owner);
    Py_CLEAR(g->vals);
    Py_CLEAR(g->coeffs);
    Py_CLEAR(g->it);
    return 0;
}

PyObject *generator_new(PyTypeObject *t, PyObject *, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot create '%.100s' instances", t->tp_name);
    return nullptr;
}

PyType_Slot generator_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(generator_new)},
    {Py_tp_dealloc, reinterpret_cast<void *>(tv::dealloc_collected<generator_clear>)},
    {Py_tp_traverse, reinterpret_cast<void *>(generator_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(generator_clear)},
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(generator_next)},
    {0, nullptr},
};

PyType_Spec generator_type_def = {
    "tevanopy._keydict.keydict_generator",   sizeof(GenObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, generator_slots,
};

// ---- accumulation -------------------------------------------------------

Ref sum_terms(PyObject *terms) {
    // The full in-place protocol: a matrix term makes LinExpr return NotImplemented and
    // the matrix class's reflected operator takes over.
    Ref linexpr = tv::global(n_LinExpr);
    return tv::add_each(tv::call(linexpr.get()), terms);
}

Ref accumulate(PyObject *terms) {
    Ref fn = tv::global(n_sum_terms);
    return tv::call(fn.get(), {terms});
}

// =========================================================================
// Members
// =========================================================================

Ref keydict_sum_terms(PyObject *, tv::Args &a) { return sum_terms(a[0]); }

Ref keydict_init(PyObject *self, tv::Args &a) {
    tv::check_status(PyDict_Type.tp_init(self, a.varargs(), a.varkw()));
    tv::setattr(self, n_wild, star.get());
    {
        DictFields st(self);
        Ref record = tv::own(PyDict_New());
        st.set(f_pos, record.get());
    }
    clean(self);
    return tv::none();
}

Ref keydict_clean(PyObject *self, tv::Args &) {
    DictFields st(self);
    st.set(f_keys, Py_None);
    return tv::none();
}

Ref keydict_setord(PyObject *self, tv::Args &a) {
    PyObject *ord = a[0];
    const Py_ssize_t n = tv::length(ord);
    // Built completely before it replaces the record, so a failure keeps the old one.
    Ref record = tv::own(PyDict_New());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref pos = tv::integer(i);
        Ref key = tv::own(PyObject_GetItem(ord, pos.get()));
        tv::check_status(PyDict_SetItem(record.get(), key.get(), pos.get()));
    }
    DictFields st(self);
    st.set(f_pos, record.get());
    return tv::none();
}

Ref keydict_iteritems(PyObject *self, tv::Args &a) { return make_generator(GenKind::IterItems, self, a.varargs()); }
Ref keydict_iterkeys(PyObject *self, tv::Args &) { return make_generator(GenKind::IterKeys, self, nullptr); }
Ref keydict_itervalues(PyObject *self, tv::Args &) { return make_generator(GenKind::IterValues, self, nullptr); }

Ref keydict_keys(PyObject *self, tv::Args &) {
    if (legacy_mode()) {
        deprecation(legacy_text);
        return keys_internal(self);
    }
    return tv::call(dict_keys.get(), {self});
}

// values() / items() in legacy mode: new lists in key-list order.
Ref legacy_list(PyObject *self, bool pairs) {
    Ref kl = keys_internal(self);
    Ref out = tv::own(PyList_New(0));
    Ref it = tv::own(PyObject_GetIter(kl.get()));
    for (;;) {
        Ref k = tv::next_item(it.get());
        if (!k) break;
        Ref v = tv::own(PyObject_GetItem(self, k.get()));
        if (pairs) {
            Ref pair = tv::tuple({k, v});
            tv::check_status(PyList_Append(out.get(), pair.get()));
        } else {
            tv::check_status(PyList_Append(out.get(), v.get()));
        }
    }
    return out;
}

Ref keydict_values(PyObject *self, tv::Args &) {
    if (legacy_mode()) {
        deprecation(legacy_text);
        return legacy_list(self, false);
    }
    return tv::call(dict_values.get(), {self});
}

Ref keydict_items(PyObject *self, tv::Args &) {
    if (legacy_mode()) {
        deprecation(legacy_text);
        return legacy_list(self, true);
    }
    return tv::call(dict_items.get(), {self});
}

Ref keydict_iter(PyObject *self, tv::Args &) { return make_generator(GenKind::Iter, self, nullptr); }

Ref keydict_keys_internal(PyObject *self, tv::Args &) { return keys_internal(self); }

Ref keydict_iteritems_internal(PyObject *self, tv::Args &a) {
    return make_generator(GenKind::ItemsInternal, self, a.varargs());
}

Ref keydict_subset(PyObject *self, tv::Args &a) {
    PyObject *vals = a.varargs();
    Ref items = make_generator(GenKind::ItemsInternal, self, vals);
    Ref cls = tv::global(n_keydict);
    Ref d = tv::call(cls.get(), {items});
    Ref order = selected_keys(self, vals);
    tv::call_method(d.get(), n_setord, {order});
    Ref wild = tv::getattr(self, n_wild);
    tv::setattr(d.get(), n_wild, wild.get());
    return d;
}

Ref keydict_select(PyObject *self, tv::Args &a) {
    Ref keys = selected_keys(self, a.varargs());
    Ref out = tv::own(PyList_New(0));
    if (PyList_CheckExact(keys.get()) || Py_TYPE(keys.get()) == reinterpret_cast<PyTypeObject *>(keylist_class.get())) {
        // A key list as the selection returns it: read by position (a value lookup
        // may run code that changes it, so the length is read at every step).
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            Ref k = tv::borrow(PyList_GET_ITEM(keys.get(), i));
            Ref v = tv::own(PyObject_GetItem(self, k.get()));
            tv::check_status(PyList_Append(out.get(), v.get()));
        }
        return out;
    }
    Ref it = tv::own(PyObject_GetIter(keys.get()));
    for (;;) {
        Ref k = tv::next_item(it.get());
        if (!k) break;
        Ref v = tv::own(PyObject_GetItem(self, k.get()));
        tv::check_status(PyList_Append(out.get(), v.get()));
    }
    return out;
}

Ref keydict_sum(PyObject *self, tv::Args &a) {
    Ref values = make_generator(GenKind::SelectedValues, self, a.varargs());
    return accumulate(values.get());
}

Ref keydict_prod(PyObject *self, tv::Args &a) {
    PyObject *d = a[0];
    PyObject *vals = a.varargs();
    const bool no_pattern = PyTuple_GET_SIZE(vals) == 0;
    if (PyDict_Check(d)) {
        bool coefficients_first = false;
        if (no_pattern) {
            const Py_ssize_t nd = tv::length(d);
            const Py_ssize_t nself = tv::length(self);
            coefficients_first = nd < nself;
        }
        Ref terms;
        if (coefficients_first) {
            // Iterate the smaller side; d.items() is a method call, so a key
            // dictionary in legacy mode warns and gives its list.
            Ref items = tv::call_method(d, n_items);
            Ref it = tv::own(PyObject_GetIter(items.get()));
            terms = make_generator(GenKind::TermsByCoefficient, self, vals, d, it.get());
        } else {
            terms = make_generator(GenKind::TermsBySelection, self, vals, d);
        }
        return accumulate(terms.get());
    }
    if (PyList_Check(d) && no_pattern) {
        try {
            Ref it = tv::own(PyObject_GetIter(d));
            Ref terms = make_generator(GenKind::TermsByPosition, self, vals, d, it.get());
            return accumulate(terms.get());
        } catch (tv::PyErrSet &) {
            // Exception subclasses only: KeyboardInterrupt and SystemExit pass.
            if (!tv::pending_is_exception()) throw;
            Ref original = tv::pending_exception();
            Ref text = tv::str("Invalid keydict.prod argument");
            tv::raise_with_context(PyExc_TypeError, text.get(), std::move(original));
        }
    }
    tv::raise_type_error("keydict.prod requires a dictionary");
}

// ---- mutators: the built-in operation first, then record or drop --------

Ref keydict_delitem(PyObject *self, tv::Args &a) {
    PyObject *args = a.varargs();
    if (PyTuple_GET_SIZE(args) == 1 && PyDict_GET_SIZE(a.varkw()) == 0) {
        tv::check_status(PyDict_DelItem(self, PyTuple_GET_ITEM(args, 0)));
    } else {
        containers::call_unbound(dict_delitem.get(), self, args, a.varkw());
    }
    clean(self);
    return tv::none();
}

Ref keydict_setitem(PyObject *self, tv::Args &a) {
    PyObject *args = a.varargs();
    if (PyTuple_GET_SIZE(args) == 2 && PyDict_GET_SIZE(a.varkw()) == 0) {
        tv::check_status(PyDict_SetItem(self, PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1)));
    } else {
        containers::call_unbound(dict_setitem.get(), self, args, a.varkw());
    }
    if (PyTuple_GET_SIZE(args) < 1) tv::raise_type_error("__setitem__ expected a key");
    Ref key = tv::borrow(PyTuple_GET_ITEM(args, 0));
    DictFields st(self);
    Ref record = st.get(f_pos);
    const Py_ssize_t n = tv::length(record.get());
    Ref pos = tv::integer(n);
    containers::mapping_set(record.get(), key.get(), pos.get());
    clean(self);
    return tv::none();
}

Ref keydict_clear(PyObject *self, tv::Args &a) {
    containers::call_unbound(dict_clear.get(), self, a.varargs(), a.varkw());
    clean(self);
    return tv::none();
}

Ref keydict_pop(PyObject *self, tv::Args &a) {
    Ref r = containers::call_unbound(dict_pop.get(), self, a.varargs(), nullptr);
    clean(self);
    return r;
}

Ref keydict_popitem(PyObject *self, tv::Args &a) {
    Ref r = containers::call_unbound(dict_popitem.get(), self, a.varargs(), nullptr);
    clean(self);
    return r;
}

Ref keydict_update(PyObject *self, tv::Args &a) {
    Ref r = containers::call_unbound(dict_update.get(), self, a.varargs(), nullptr);
    clean(self);
    return r;
}

// Inherited operations that add keys: overridden so the cached key list never goes
// stale.  Like update, they record no position.
Ref keydict_setdefault(PyObject *self, tv::Args &a) {
    Ref r = tv::call(dict_setdefault.get(), {self, a[0], a[1]});
    clean(self);
    return r;
}

Ref keydict_ior(PyObject *self, tv::Args &a) {
    Ref r = tv::call(dict_ior.get(), {self, a[0]});
    if (r.get() == Py_NotImplemented) return r;
    clean(self);
    return r;
}

// ---- class and module ---------------------------------------------------

const char doc_keydict[] =
    "A dictionary keyed by scalars or by tuples of one length, with pattern selection.\n\n"
    "select, sum, prod and subset pick values through a key list of the keys, sorted\n"
    "by the order in which item assignment recorded them; the key list and its\n"
    "pattern indexes are cached until the dictionary changes.  sum and prod\n"
    "accumulate into a linear expression.";

const char doc_sum_terms[] =
    "Add up the terms into a new LinExpr with in-place addition and return the result\n"
    "(its type follows the last addition).";

const tv::Member sum_terms_member = tv::function<keydict_sum_terms>("_sum_terms(terms)", doc_sum_terms);

const tv::Member keydict_members[] = {
    tv::method<keydict_init>("__init__($self, *args, **kwargs)"),
    tv::method<keydict_clean>("clean($self)"),
    tv::method<keydict_setord>("setord($self, ord)"),
    tv::method<keydict_iteritems>("iteritems($self, *vals)"),
    tv::method<keydict_iterkeys>("iterkeys($self)"),
    tv::method<keydict_itervalues>("itervalues($self)"),
    tv::method<keydict_keys>("keys($self)"),
    tv::method<keydict_values>("values($self)"),
    tv::method<keydict_items>("items($self)"),
    tv::method<keydict_iter>("__iter__($self)"),
    tv::method<keydict_keys_internal>("_keys_internal($self)"),
    tv::method<keydict_iteritems_internal>("_iteritems_internal($self, *vals)"),
    tv::method<keydict_subset>("subset($self, *vals)"),
    tv::method<keydict_select>("select($self, *vals)"),
    tv::method<keydict_sum>("sum($self, *vals)"),
    tv::method<keydict_prod>("prod($self, d, *vals)"),
    tv::method<keydict_delitem>("__delitem__($self, *args, **kwargs)"),
    tv::method<keydict_setitem>("__setitem__($self, *args, **kwargs)"),
    tv::method<keydict_clear>("clear($self, *args, **kwargs)"),
    tv::method<keydict_pop>("pop($self, *args)"),
    tv::method<keydict_popitem>("popitem($self, *args)"),
    tv::method<keydict_update>("update($self, *args)"),
    // Inherited operations that would add keys behind the cached key list's back.
    tv::method<keydict_setdefault>("setdefault($self, key, default=None)"),
    tv::method<keydict_ior>("__ior__($self, other)"),
};

void setup(tv::Setup &s) {
    using containers::base_member;

    s.import_module("warnings");
    s.from_import("tevanopy._core", {"LinExpr"});
    s.from_import("tevanopy._keylist", {"keylist"});
    keylist_class.set(tv::global(n_keylist));

    star.set(tv::str("*"));
    PyTypeObject *dict = &PyDict_Type;
    dict_keys.set(base_member(dict, "keys"));
    dict_values.set(base_member(dict, "values"));
    dict_items.set(base_member(dict, "items"));
    dict_setitem.set(base_member(dict, "__setitem__"));
    dict_delitem.set(base_member(dict, "__delitem__"));
    dict_clear.set(base_member(dict, "clear"));
    dict_pop.set(base_member(dict, "pop"));
    dict_popitem.set(base_member(dict, "popitem"));
    dict_update.set(base_member(dict, "update"));
    dict_setdefault.set(base_member(dict, "setdefault"));
    dict_ior.set(base_member(dict, "__ior__"));
    generator_type.set(tv::own(PyType_FromSpec(&generator_type_def)));

    s.add_function(sum_terms_member);

    Ref bases = tv::tuple({reinterpret_cast<PyObject *>(&PyDict_Type)});
    Ref cls =
        s.make_class("keydict", bases.get(), doc_keydict, {{"_legacy_keydict_behavior", Py_False}}, keydict_members);
    s.bind("keydict", cls.get());
}

tv::ModuleFrame frame("_keydict", "tevanopy._keydict", setup);

}  // namespace

PyMODINIT_FUNC PyInit__keydict(void) { return frame.init(); }
