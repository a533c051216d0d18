// tevanopy._keylist: the key list.
//
// A `keylist` is a genuine subclass of the built-in list, created by calling the
// metaclass as a class statement would, whose members are either all scalars or all
// tuples of one length.  It answers pattern selections, membership tests and
// neighbour lookups from hash maps built on first use; every mutator drops them.
//
// Private state lives in the instance __dict__ under the names a class statement
// gives `self.__wild` and friends (`_keylist__wild`, ...), so copy and pickle treat a
// key list as they treat a Python-written class.  Base operations are always called
// on `list` itself (the C functions or the unbound descriptors), never through the
// instance, so an override never recurses into itself; calls that a subclass may
// redirect (`extend` from the constructor and `+=`, `select` in expansions) go
// through attribute lookup on the instance.
#include "shared.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using tv::DictFields;
using tv::Ref;

namespace {

// ---- names --------------------------------------------------------------

tv::Name n_isstr("_isstr");
tv::Name n_keylist("keylist");
tv::Name n_extend("extend");
tv::Name n_append("append");
tv::Name n_select("select");
tv::Name n_clean("clean");
tv::Name n_get("get");
tv::Name n_key("key");
tv::Name n_reverse("reverse");

tv::Name f_wild("_keylist__wild");
tv::Name f_scalar("_keylist__scalar");
tv::Name f_tuplelen("_keylist__tuplelen");
tv::Name f_index("_keylist__index");
tv::Name f_contents("_keylist__contents");
tv::Name f_prev("_keylist__prev");
tv::Name f_next("_keylist__next");
tv::Name f_prevc("_keylist__prevc");
tv::Name f_nextc("_keylist__nextc");

const char mix_text[] = "Cannot mix scalar and tuple values in a keylist";
const char length_text[] = "All tuples in a keylist must be the same length";

tv::Held keylist_class;  // the class as created by the set-up
tv::Held default_wild;   // "*", the wildcard of every key list that select creates
tv::Held list_insert;
tv::Held list_pop;
tv::Held list_remove;
tv::Held list_sort;
tv::Held list_imul;

PyTypeObject *keylist_type() { return reinterpret_cast<PyTypeObject *>(keylist_class.get()); }

// ---- kinds --------------------------------------------------------------
// Only the exact built-in tuple makes a tuple member; named tuples, lists, strings
// and numbers are all scalars.

inline bool is_tuple_member(PyObject *m) { return PyTuple_CheckExact(m); }

enum class Kind { None, Scalar, Tuple };

Kind read_kind(PyObject *scalar) {
    if (scalar == Py_None) return Kind::None;
    return tv::truthy(scalar) ? Kind::Scalar : Kind::Tuple;
}

// The recorded tuple length; -1 (matching no tuple) for a value that is not an int.
Py_ssize_t read_tuplelen(PyObject *len) {
    if (!PyLong_Check(len)) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(len);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return -1;
    }
    return n;
}

// The members about to be added: a list, or one member on its own (no list is made
// for a single append).  Sizes are read at every access.
class Batch {
public:
    static Batch of_list(PyObject *list) { return Batch(list, nullptr); }
    static Batch of_one(PyObject *member) { return Batch(nullptr, member); }
    Py_ssize_t size() const { return list_ ? PyList_GET_SIZE(list_) : 1; }
    PyObject *at(Py_ssize_t i) const { return list_ ? PyList_GET_ITEM(list_, i) : one_; }

private:
    Batch(PyObject *list, PyObject *one) : list_(list), one_(one) {}
    PyObject *list_;
    PyObject *one_;
};

// The kind check.  The whole batch is tested before anything is added; a refusal
// restores the kind fields.
void scalar_add_check(PyObject *self, const Batch &batch) {
    if (batch.size() == 0) return;
    DictFields st(self);
    Ref old_scalar = st.get(f_scalar);
    Ref old_len = st.get(f_tuplelen);
    Kind kind = read_kind(old_scalar.get());
    auto refuse = [&](const char *text) {
        st.set(f_scalar, old_scalar.get());
        st.set(f_tuplelen, old_len.get());
        tv::raise_value_error(text);
    };
    if (kind == Kind::None) {
        kind = is_tuple_member(batch.at(0)) ? Kind::Tuple : Kind::Scalar;
        st.set(f_scalar, kind == Kind::Scalar ? Py_True : Py_False);
    }
    const bool tuples = kind == Kind::Tuple;
    for (Py_ssize_t i = 0; i < batch.size(); ++i) {
        if (is_tuple_member(batch.at(i)) != tuples) refuse(mix_text);
    }
    if (!tuples) return;
    Py_ssize_t len;
    if (old_len.get() == Py_None) {
        len = PyTuple_GET_SIZE(batch.at(0));
        Ref l = tv::integer(len);
        st.set(f_tuplelen, l.get());
    } else {
        len = read_tuplelen(old_len.get());
    }
    for (Py_ssize_t i = 0; i < batch.size(); ++i) {
        PyObject *m = batch.at(i);
        if (!is_tuple_member(m)) refuse(mix_text);
        if (PyTuple_GET_SIZE(m) != len) refuse(length_text);
    }
}

void scalar_add_check(PyObject *self, PyObject *list) { scalar_add_check(self, Batch::of_list(list)); }

// The emptiness check: an empty key list has no kind.
void scalar_del_check(PyObject *self) {
    if (PyList_GET_SIZE(self) != 0) return;
    DictFields st(self);
    st.set(f_scalar, Py_None);
    st.set(f_tuplelen, Py_None);
}

// ---- caches -------------------------------------------------------------
// clean() replaces the cache fields with new containers and never clears the old
// ones: a shallow copy shares them with its original until either changes, and the
// sub-lists that select has handed out must keep their members.

void set_fresh_caches(DictFields &st) {
    Ref index = tv::own(PyDict_New());
    st.set(f_index, index.get());
    st.set(f_contents, Py_None);
    const tv::Name *maps[] = {&f_prev, &f_next, &f_prevc, &f_nextc};
    for (const tv::Name *f : maps) {
        Ref d = tv::own(PyDict_New());
        st.set(*f, d.get());
    }
}

void clean_native(PyObject *self) {
    DictFields st(self);
    set_fresh_caches(st);
}

// The mutators' clean(): a subclass that overrides clean() gets its override.
void clean(PyObject *self) {
    if (Py_TYPE(self) == keylist_type()) {
        clean_native(self);
    } else {
        tv::call_method(self, n_clean);
    }
}

// Runs the base operation of an addition.  The kind check has already fixed the kind;
// when the base operation then fails on an empty key list (a bad index given to
// insert, say), the emptiness check releases that kind again, so an empty key list
// never keeps a kind it has no member for.
template <class F> void base_addition(PyObject *self, F &&op) {
    try {
        op();
    } catch (tv::PyErrSet &) {
        containers::run_keeping_error([&] { scalar_del_check(self); });
        throw;
    }
}

// ---- construction of key lists -----------------------------------------

// keylist(*args) through the module's current binding of the name.
Ref call_keylist(std::initializer_list<tv::Arg> args) {
    Ref cls = tv::global(n_keylist);
    return tv::call(cls.get(), args);
}

bool namespace_binds_own_class() { return tv::global(n_keylist).is(keylist_class.get()); }

// A new key list in the state keylist([member]) leaves: wildcard "*", the member's
// kind, no cached data.  Sub-lists dominate the cost of building an index (an index on
// every position of a million distinct keys makes a million of them), so their empty
// caches are stored as None, which every reader takes as empty, instead of five new
// dicts each; the fields are set by generic attribute assignment in the constructor's
// order, so the interpreter keeps them in shared-key storage without a dict per
// sub-list.
Ref new_sublist(PyObject *member) {
    PyTypeObject *t = keylist_type();
    Ref noargs = tv::own(PyTuple_New(0));
    Ref sub = tv::own(t->tp_new(t, noargs.get(), nullptr));
    PyObject *o = sub.get();
    auto set = [o](const tv::Name &field, PyObject *value) {
        tv::check_status(PyObject_GenericSetAttr(o, field.get(), value));
    };
    set(f_wild, default_wild.get());
    if (is_tuple_member(member)) {
        set(f_scalar, Py_False);
        Ref len = tv::integer(PyTuple_GET_SIZE(member));
        set(f_tuplelen, len.get());
    } else {
        set(f_scalar, Py_True);
        set(f_tuplelen, Py_None);
    }
    tv::check_status(PyList_Append(o, member));
    const tv::Name *caches[] = {&f_index, &f_contents, &f_prev, &f_next, &f_prevc, &f_nextc};
    for (const tv::Name *f : caches) set(*f, Py_None);
    return sub;
}

// Appends `member` to a sub-list made by new_sublist, with the kind check that its
// own append would make (members added to the parent through list.append on the base
// class can be of any kind).  The sub-list is not reachable from Python while the index
// is built, so its caches are still the fresh ones append would leave.
void sublist_append(PyObject *sub, PyObject *member) {
    if (!PyList_Check(sub) || PyList_GET_SIZE(sub) == 0) {
        tv::call_method(sub, n_append, {member});
        return;
    }
    PyObject *first = PyList_GET_ITEM(sub, 0);
    const bool tuples = is_tuple_member(first);
    if (is_tuple_member(member) != tuples) tv::raise_value_error(mix_text);
    if (tuples && PyTuple_GET_SIZE(member) != PyTuple_GET_SIZE(first)) tv::raise_value_error(length_text);
    tv::check_status(PyList_Append(sub, member));
}

// ---- the index ----------------------------------------------------------

// How a member's key is computed: the member itself (scalar key lists), the items
// at the fixed positions (operator.itemgetter semantics: one position gives the bare
// item, several a tuple), or a caller's function.
struct KeyRule {
    bool identity = false;
    std::vector<Py_ssize_t> positions;
    PyObject *getkey = nullptr;
};

// The item of `x` at `pos`; empty when x is too short (IndexError).
Ref item_at(PyObject *x, Py_ssize_t pos) {
    if (PyTuple_CheckExact(x)) {
        if (pos < PyTuple_GET_SIZE(x)) return tv::borrow(PyTuple_GET_ITEM(x, pos));
        return Ref();
    }
    Ref index = tv::integer(pos);
    PyObject *v = PyObject_GetItem(x, index.get());
    if (v == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw tv::PyErrSet{};
        PyErr_Clear();
    }
    return Ref::steal(v);
}

// A key tuple of atomic items can never be part of a reference cycle; the collector
// would untrack it on its first pass anyway.  Untracking it at once keeps an index
// build over millions of members from triggering needless collections.
void untrack_if_atomic(PyObject *key) {
    const Py_ssize_t n = PyTuple_GET_SIZE(key);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyTuple_GET_ITEM(key, i);
        if (PyObject_IS_GC(item) && !(PyTuple_CheckExact(item) && !PyObject_GC_IsTracked(item))) return;
    }
    if (PyObject_GC_IsTracked(key)) PyObject_GC_UnTrack(key);
}

// The key of member `x`; empty when the member is left out of the index.
Ref member_key(PyObject *x, const KeyRule &rule) {
    if (rule.getkey != nullptr) {
        PyObject *k = PyObject_CallOneArg(rule.getkey, x);
        if (k == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw tv::PyErrSet{};
            PyErr_Clear();
        }
        return Ref::steal(k);
    }
    if (rule.identity) return tv::borrow(x);
    const size_t np = rule.positions.size();
    if (np == 1) return item_at(x, rule.positions[0]);
    Ref key = tv::own(PyTuple_New(static_cast<Py_ssize_t>(np)));
    for (size_t j = 0; j < np; ++j) {
        Ref item = item_at(x, rule.positions[j]);
        if (!item) return Ref();
        PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(j), item.release());
    }
    untrack_if_atomic(key.get());
    return key;
}

// The sub-lists an index build creates, kept out of the garbage collector until the
// build ends.  An index on every position of a million distinct keys creates a million
// sub-lists; while they are tracked, the collections that their allocations trigger
// traverse all of them again and again, which costs more than building them.  None of
// them can be part of a cycle before the build hands the index out, and each is tracked
// again when the build ends, normally or by an exception.
class UntrackedDuringBuild {
public:
    UntrackedDuringBuild() = default;
    UntrackedDuringBuild(const UntrackedDuringBuild &) = delete;
    UntrackedDuringBuild &operator=(const UntrackedDuringBuild &) = delete;
    ~UntrackedDuringBuild() noexcept(false) {
        if (!tv::may_touch_objects()) return;
        for (Ref &r : held_) {
            if (!PyObject_GC_IsTracked(r.get())) PyObject_GC_Track(r.get());
        }
    }
    void add(const Ref &sub) {
        held_.push_back(sub.dup());
        if (PyObject_GC_IsTracked(sub.get())) PyObject_GC_UnTrack(sub.get());
    }

private:
    tv::Refs held_;  // owned, so each is still alive when it is tracked again
};

// Maps every key to the sub-key-list of the members with that key, in list order.
Ref make_index(PyObject *self, const KeyRule &rule) {
    Ref index = tv::own(PyDict_New());
    const bool direct = namespace_binds_own_class();
    // Declared after `index`, so the sub-lists are tracked again before an index that
    // is not returned releases them.
    UntrackedDuringBuild untracked;
    Ref cls = tv::global(n_keylist);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); ++i) {
        Ref x = tv::borrow(PyList_GET_ITEM(self, i));
        Ref key = member_key(x.get(), rule);
        if (!key) continue;
        Ref sub = containers::mapping_get(index.get(), key.get());
        if (sub) {
            if (direct) {
                sublist_append(sub.get(), x.get());
            } else {
                tv::call_method(sub.get(), n_append, {x});
            }
        } else {
            Ref fresh;
            if (direct) {
                fresh = new_sublist(x.get());
                untracked.add(fresh);
            } else {
                Ref one = tv::list({x});
                fresh = tv::call(cls.get(), {one});
            }
            tv::check_status(PyDict_SetItem(index.get(), key.get(), fresh.get()));
        }
    }
    return index;
}

// ---- additions ----------------------------------------------------------

void extend_impl(PyObject *self, PyObject *items) {
    // A non-list is turned into a list once, so the kind check and the addition see
    // the same members and a generator is consumed once.
    Ref batch = PyList_Check(items) ? tv::borrow(items) : tv::own(PySequence_List(items));
    scalar_add_check(self, batch.get());
    clean(self);
    // Slice assignment at the end is the base extend (it copies first when the
    // argument is the list itself).
    base_addition(self, [&] { tv::check_status(PyList_SetSlice(self, PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, batch.get())); });
}

void append_impl(PyObject *self, PyObject *x) {
    scalar_add_check(self, Batch::of_one(x));
    clean(self);
    base_addition(self, [&] { tv::check_status(PyList_Append(self, x)); });
}

// ---- selection ----------------------------------------------------------

// vals with item k replaced by v, as a tuple of call arguments.
Ref replaced(PyObject *vals, Py_ssize_t k, PyObject *v) {
    Py_ssize_t n = PyTuple_GET_SIZE(vals);
    Ref out = tv::own(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = i == k ? v : PyTuple_GET_ITEM(vals, i);
        Py_INCREF(item);
        PyTuple_SET_ITEM(out.get(), i, item);
    }
    return out;
}

// Tries value `v` at position k as a collection of alternatives.  Empty when the
// attempt raised IndexError or TypeError (v is not iterable, or a nested selection
// refused), which sends the caller on to the next position.
Ref expand(PyObject *self, PyObject *vals, Py_ssize_t k, PyObject *v) {
    try {
        Ref result = call_keylist({});
        const bool direct = Py_TYPE(result.get()) == keylist_type();
        Ref it = tv::own(PyObject_GetIter(v));
        for (;;) {
            PyObject *next = PyIter_Next(it.get());
            if (next == nullptr) {
                if (PyErr_Occurred()) throw tv::PyErrSet{};
                break;
            }
            Ref vv = Ref::steal(next);
            Ref sub_vals = replaced(vals, k, vv.get());
            Ref sub = containers::call_method_tuple(self, n_select, sub_vals.get());
            if (direct) {
                extend_impl(result.get(), sub.get());
            } else {
                tv::call_method(result.get(), n_extend, {sub});
            }
        }
        return result;
    } catch (tv::PyErrSet &) {
        if (PyErr_ExceptionMatches(PyExc_IndexError) || PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            return Ref();
        }
        throw;
    }
}

Ref select_impl(PyObject *self, PyObject *vals) {
    const Py_ssize_t n = PyTuple_GET_SIZE(vals);

    // 1. The first value that is not a string and iterates expands into alternatives.
    if (n > 0) {
        Ref isstr = tv::global(n_isstr);
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject *v = PyTuple_GET_ITEM(vals, k);
            Ref r = tv::call(isstr.get(), {v});
            if (tv::truthy(r.get())) continue;
            // Numbers and None cannot be iterated: the attempt would fail with
            // TypeError at once, so skip it without raising.
            if (Py_TYPE(v)->tp_iter == nullptr && !PySequence_Check(v)) continue;
            Ref result = expand(self, vals, k, v);
            if (result) return result;
        }
    }

    // 2. Fixed positions: the values that compare unequal to the wildcard.  The
    // operator decides (a NaN wildcard given as the same object stays unequal).
    DictFields st(self);
    Ref wild = st.get(f_wild);
    std::vector<Py_ssize_t> pat;
    for (Py_ssize_t k = 0; k < n; ++k) {
        Ref ne = tv::own(PyObject_RichCompare(PyTuple_GET_ITEM(vals, k), wild.get(), Py_NE));
        if (tv::truthy(ne.get())) pat.push_back(k);
    }

    // 3. The bound on the number of values.
    Ref scalar = st.get(f_scalar);
    const bool is_scalar = tv::truthy(scalar.get());
    if (is_scalar) {
        if (n > 1) tv::raise_index_error("Too many indices for keylist with scalar keys");
    } else if (PyList_GET_SIZE(self) > 0) {
        Ref first = tv::borrow(PyList_GET_ITEM(self, 0));
        Py_ssize_t first_len = tv::length(first.get());
        if (first_len < n) {
            tv::raise_format(PyExc_IndexError, "Too many indices for keylist with %zd-tuple keys", first_len);
        }
    }

    // 4. Nothing fixed: every member matches.
    if (pat.empty()) return tv::borrow(self);

    // 5. The index of this pattern, built on first use.
    Ref pat_key = tv::own(PyTuple_New(static_cast<Py_ssize_t>(pat.size())));
    for (size_t j = 0; j < pat.size(); ++j) {
        PyTuple_SET_ITEM(pat_key.get(), static_cast<Py_ssize_t>(j), tv::integer(pat[j]).release());
    }
    Ref cache = st.get(f_index);
    Ref index = cache.get() == Py_None ? Ref() : containers::mapping_get(cache.get(), pat_key.get());
    if (!index) {
        KeyRule rule;
        rule.identity = is_scalar;
        rule.positions = pat;
        index = make_index(self, rule);
        // Stored only once complete, into the cache the key list has now.
        Ref current = st.get(f_index);
        if (current.get() == Py_None) {
            current = tv::own(PyDict_New());
            st.set(f_index, current.get());
        }
        containers::mapping_set(current.get(), pat_key.get(), index.get());
    }

    // 6. The cached sub-list itself, or a new empty key list.
    Ref key;
    if (is_scalar) {
        key = tv::borrow(PyTuple_GET_ITEM(vals, 0));
    } else if (pat.size() == 1) {
        key = tv::borrow(PyTuple_GET_ITEM(vals, pat[0]));
    } else {
        key = tv::own(PyTuple_New(static_cast<Py_ssize_t>(pat.size())));
        for (size_t j = 0; j < pat.size(); ++j) {
            PyObject *item = PyTuple_GET_ITEM(vals, pat[j]);
            Py_INCREF(item);
            PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(j), item);
        }
    }
    Ref hit = containers::mapping_get(index.get(), key.get());
    if (hit) return hit;
    return call_keylist({});
}

// ---- neighbours ---------------------------------------------------------

enum class Side { Prev, Next };

Ref neighbour(PyObject *self, PyObject *v, Side side, bool cyclic, const tv::Name &field) {
    DictFields st(self);
    Ref map = st.get(field);
    if (!tv::truthy(map.get())) {
        const Py_ssize_t n = PyList_GET_SIZE(self);
        const Py_ssize_t required = cyclic ? n : n - 1;
        Ref built = tv::own(PyDict_New());
        // Members are re-read at each step: a member's __eq__ may change the list.
        auto put = [&](Py_ssize_t from, Py_ssize_t to) {
            Py_ssize_t size = PyList_GET_SIZE(self);
            if (from < 0 || to < 0 || from >= size || to >= size) return;
            Ref key = tv::borrow(PyList_GET_ITEM(self, from));
            Ref value = tv::borrow(PyList_GET_ITEM(self, to));
            tv::check_status(PyDict_SetItem(built.get(), key.get(), value.get()));
        };
        if (side == Side::Prev) {
            if (cyclic && n > 0) put(0, n - 1);
            for (Py_ssize_t p = 0; p + 1 < n; ++p) put(p + 1, p);
        } else {
            for (Py_ssize_t p = 0; p + 1 < n; ++p) put(p, p + 1);
            if (cyclic && n > 0) put(n - 1, 0);
        }
        if (PyDict_GET_SIZE(built.get()) < required) tv::raise(PyExc_KeyError, "Duplicate values in keydict");
        st.set(field, built.get());
        map = std::move(built);
    }
    // Subscription raises KeyError with v as its single argument, tuples included.
    return tv::own(PyObject_GetItem(map.get(), v));
}

// ---- text form ----------------------------------------------------------

Ref spaces(Py_ssize_t count) {
    Ref s = tv::own(PyUnicode_New(count, 127));
    if (count > 0) std::memset(PyUnicode_1BYTE_DATA(s.get()), ' ', static_cast<size_t>(count));
    return s;
}

Ref tuple_list_text(PyObject *self, PyObject *tuplelen) {
    Ref len_index = tv::own(PyNumber_Index(tuplelen));
    const Py_ssize_t width_count = tv::as_exact_ssize(len_index.get());
    const Py_ssize_t ncols = width_count > 0 ? width_count : 0;

    // A snapshot of the members: str() of an item may run arbitrary code.
    const Py_ssize_t n = PyList_GET_SIZE(self);
    tv::Refs members;
    members.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(self); ++i) {
        members.push_back(tv::borrow(PyList_GET_ITEM(self, i)));
    }

    tv::OwnedVector<tv::Refs> texts(members.size());
    std::vector<Py_ssize_t> widths(static_cast<size_t>(ncols), 0);
    for (size_t i = 0; i < members.size(); ++i) {
        texts[i].reserve(static_cast<size_t>(ncols));
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            Ref pos = tv::integer(j);
            Ref item = tv::own(PyObject_GetItem(members[i].get(), pos.get()));
            Ref text = tv::own(PyObject_Str(item.get()));
            Py_ssize_t len = PyUnicode_GET_LENGTH(text.get());
            if (len > widths[static_cast<size_t>(j)]) widths[static_cast<size_t>(j)] = len;
            texts[i].push_back(std::move(text));
        }
    }

    Ref pieces = tv::own(PyList_New(0));
    auto add = [&](PyObject *piece) { tv::check_status(PyList_Append(pieces.get(), piece)); };
    Ref header = tv::own(PyUnicode_FromFormat("<tevano.keylist (%zd tuples, %S values each):\n",
                                              static_cast<Py_ssize_t>(members.size()), len_index.get()));
    add(header.get());
    Ref open = tv::str(" ( ");
    Ref sep = tv::str(", ");
    Ref close = tv::str(")\n");
    for (size_t i = 0; i < members.size(); ++i) {
        add(open.get());
        for (Py_ssize_t j = 0; j < ncols; ++j) {
            if (j > 0) add(sep.get());
            PyObject *text = texts[i][static_cast<size_t>(j)].get();
            // "%-<w>s" % (text,) with w = 1 + the column's widest text.
            const Py_ssize_t width = widths[static_cast<size_t>(j)] + 1;
            add(text);
            Ref pad = spaces(width - PyUnicode_GET_LENGTH(text));
            add(pad.get());
        }
        add(close.get());
    }
    Ref end = tv::str(">");
    add(end.get());
    Ref empty = tv::str("");
    return tv::own(PyUnicode_Join(empty.get(), pieces.get()));
}

// =========================================================================
// Members
// =========================================================================

Ref keylist_repl(PyObject *, tv::Args &a) {
    Ref out = tv::own(PySequence_List(a[0]));
    tv::check_status(PyObject_SetItem(out.get(), a[1], a[2]));
    return out;
}

Ref keylist_init(PyObject *self, tv::Args &a) {
    // The base initialiser without argument empties a list that is initialised again.
    Ref noargs = tv::own(PyTuple_New(0));
    tv::check_status(PyList_Type.tp_init(self, noargs.get(), nullptr));
    {
        DictFields st(self);
        st.set(f_wild, a[1]);
    }
    scalar_del_check(self);
    tv::call_method(self, n_extend, {a[0]});
    return tv::none();
}

Ref keylist_prev(PyObject *self, tv::Args &a) { return neighbour(self, a[0], Side::Prev, false, f_prev); }
Ref keylist_prevc(PyObject *self, tv::Args &a) { return neighbour(self, a[0], Side::Prev, true, f_prevc); }
Ref keylist_next(PyObject *self, tv::Args &a) { return neighbour(self, a[0], Side::Next, false, f_next); }
Ref keylist_nextc(PyObject *self, tv::Args &a) { return neighbour(self, a[0], Side::Next, true, f_nextc); }

Ref keylist_scalardelcheck(PyObject *self, tv::Args &) {
    scalar_del_check(self);
    return tv::none();
}

Ref keylist_scalaraddcheck(PyObject *self, tv::Args &a) {
    Ref batch = PyList_Check(a[0]) ? tv::borrow(a[0]) : tv::own(PySequence_List(a[0]));
    scalar_add_check(self, batch.get());
    return tv::none();
}

Ref keylist_repr(PyObject *self, tv::Args &) {
    if (PyList_GET_SIZE(self) == 0) return tv::own(PyList_Type.tp_repr(self));
    DictFields st(self);
    Ref scalar = st.get(f_scalar);
    if (scalar.get() != Py_False) return tv::own(PyList_Type.tp_repr(self));
    Ref tuplelen = st.get(f_tuplelen);
    return tuple_list_text(self, tuplelen.get());
}

Ref keylist_clean(PyObject *self, tv::Args &) {
    clean_native(self);
    return tv::none();
}

Ref keylist_select(PyObject *self, tv::Args &a) { return select_impl(self, a.varargs()); }

Ref keylist_contains(PyObject *self, tv::Args &a) {
    PyObject *val = a[0];
    DictFields st(self);
    Ref contents = st.get(f_contents);
    if (contents.get() == Py_None) {
        Ref built = tv::own(PyDict_New());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(self); ++i) {
            Ref m = tv::borrow(PyList_GET_ITEM(self, i));
            tv::check_status(PyDict_SetItem(built.get(), m.get(), Py_True));
        }
        st.set(f_contents, built.get());
        contents = std::move(built);
    }
    if (PyDict_Check(contents.get())) {
        PyObject *r = PyDict_GetItemWithError(contents.get(), val);
        if (r == nullptr) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            return tv::boolean(false);
        }
        return tv::borrow(r);
    }
    return tv::call_method(contents.get(), n_get, {val, Py_False});
}

Ref keylist_makeindex(PyObject *self, tv::Args &a) {
    KeyRule rule;
    rule.getkey = a[0];
    return make_index(self, rule);
}

Ref keylist_append(PyObject *self, tv::Args &a) {
    append_impl(self, a[0]);
    return tv::none();
}

Ref keylist_extend(PyObject *self, tv::Args &a) {
    extend_impl(self, a[0]);
    return tv::none();
}

Ref keylist_insert(PyObject *self, tv::Args &a) {
    scalar_add_check(self, Batch::of_one(a[1]));
    clean(self);
    base_addition(self, [&] { tv::call(list_insert.get(), {self, a[0], a[1]}); });
    return tv::none();
}

Ref keylist_pop(PyObject *self, tv::Args &a) {
    Ref removed = tv::call(list_pop.get(), {self, a[0]});
    scalar_del_check(self);
    clean(self);
    return removed;
}

Ref keylist_remove(PyObject *self, tv::Args &a) {
    tv::call(list_remove.get(), {self, a[0]});
    scalar_del_check(self);
    clean(self);
    return tv::none();
}

Ref keylist_delitem(PyObject *self, tv::Args &a) {
    tv::check_status(PyList_Type.tp_as_mapping->mp_ass_subscript(self, a[0], nullptr));
    scalar_del_check(self);
    clean(self);
    return tv::none();
}

// The slice hooks of older interpreters delegate to members the base list does not
// have, so a direct call fails with the interpreter's AttributeError and changes nothing.
Ref keylist_delslice(PyObject *self, tv::Args &a) {
    Ref base = tv::getattr(reinterpret_cast<PyObject *>(&PyList_Type), "__delslice__");
    tv::call(base.get(), {self, a[0], a[1]});
    scalar_del_check(self);
    clean(self);
    return tv::none();
}

Ref keylist_getslice(PyObject *self, tv::Args &a) {
    Ref cls = tv::global(n_keylist);
    Ref base = tv::getattr(reinterpret_cast<PyObject *>(&PyList_Type), "__getslice__");
    Ref part = tv::call(base.get(), {self, a[0], a[1]});
    DictFields st(self);
    Ref wild = st.get(f_wild);
    return tv::call(cls.get(), {part, wild});
}

// Always a new key list with the receiver's wildcard; never NotImplemented, so the
// other operand's reflected operator is not tried.
Ref keylist_add(PyObject *self, tv::Args &a) {
    Ref cls = tv::global(n_keylist);
    Ref mine = tv::own(PySequence_List(self));
    Ref theirs = tv::own(PySequence_List(a[0]));
    Ref data = tv::own(PySequence_Concat(mine.get(), theirs.get()));
    DictFields st(self);
    Ref wild = st.get(f_wild);
    return tv::call(cls.get(), {data, wild});
}

Ref keylist_iadd(PyObject *self, tv::Args &a) {
    tv::call_method(self, n_extend, {a[0]});
    return tv::borrow(self);
}

// ---- base mutators that would otherwise leave the caches stale ----------

Ref keylist_setitem(PyObject *self, tv::Args &a) {
    PyObject *index = a[0];
    Ref value;
    if (PySlice_Check(index)) {
        value = tv::own(PySequence_List(a[1]));
        scalar_add_check(self, value.get());
    } else {
        value = tv::borrow(a[1]);
        scalar_add_check(self, Batch::of_one(a[1]));
    }
    base_addition(self,
                  [&] { tv::check_status(PyList_Type.tp_as_mapping->mp_ass_subscript(self, index, value.get())); });
    scalar_del_check(self);
    clean(self);
    return tv::none();
}

Ref keylist_sort(PyObject *self, tv::Args &a) {
    try {
        tv::call_kw(list_sort.get(), {self}, {{n_key, a[0]}, {n_reverse, a[1]}});
    } catch (tv::PyErrSet &) {
        // A failed sort may leave the members partly permuted.
        containers::run_keeping_error([&] { clean(self); });
        throw;
    }
    clean(self);
    return tv::none();
}

Ref keylist_reverse(PyObject *self, tv::Args &) {
    tv::check_status(PyList_Reverse(self));
    clean(self);
    return tv::none();
}

Ref keylist_clear(PyObject *self, tv::Args &) {
    tv::check_status(PyList_SetSlice(self, 0, PY_SSIZE_T_MAX, nullptr));
    scalar_del_check(self);
    clean(self);
    return tv::none();
}

Ref keylist_imul(PyObject *self, tv::Args &a) {
    tv::call(list_imul.get(), {self, a[0]});
    scalar_del_check(self);
    clean(self);
    return tv::borrow(self);
}

// ---- class and module ---------------------------------------------------

const char doc_keylist[] =
    "A list of keys that are either all scalars or all tuples of one length.\n\n"
    "select() picks the members that match a pattern: one value per tuple position,\n"
    "where the wildcard matches anything and a non-string collection stands for its\n"
    "items.  Selections, membership tests and the neighbour lookups prev, next,\n"
    "prevc and nextc are answered from indexes built on first use and dropped\n"
    "whenever the members change.";

const char doc_clean[] =
    "Drop the cached indexes, membership table and neighbour maps; they are rebuilt\n"
    "when next needed.";

const char doc_select[] =
    "Return the key list of the members matching the pattern values.\n\n"
    "The wildcard leaves its position open; a list, tuple or other non-string\n"
    "collection matches any of its items.  Repeated selections by the same fixed\n"
    "positions reuse a cached index and return the cached sub-list.";

const char doc_contains[] = "Membership by hash and equality, from a table built on first use.";

const tv::Member keylist_members[] = {
    tv::staticmethod<keylist_repl>("__repl(x, k, v)"),
    tv::method<keylist_init>("__init__($self, data=[], wild='*')"),
    tv::method<keylist_prev>("prev($self, v)"),
    tv::method<keylist_prevc>("prevc($self, v)"),
    tv::method<keylist_next>("next($self, v)"),
    tv::method<keylist_nextc>("nextc($self, v)"),
    tv::method<keylist_scalardelcheck>("__scalardelcheck($self)"),
    tv::method<keylist_scalaraddcheck>("__scalaraddcheck($self, x)"),
    tv::method<keylist_repr>("__repr__($self)"),
    tv::method<keylist_clean>("clean($self)", doc_clean),
    tv::method<keylist_select>("select($self, *vals)", doc_select),
    tv::method<keylist_contains>("__contains__($self, val)", doc_contains),
    tv::method<keylist_makeindex>("__makeindex($self, getkey)"),
    tv::method<keylist_append>("append($self, x)"),
    tv::method<keylist_extend>("extend($self, L)"),
    tv::method<keylist_insert>("insert($self, i, x)"),
    tv::method<keylist_pop>("pop($self, i=-1)"),
    tv::method<keylist_remove>("remove($self, x)"),
    tv::method<keylist_delitem>("__delitem__($self, i)"),
    tv::method<keylist_delslice>("__delslice__($self, i, j)"),
    tv::method<keylist_add>("__add__($self, other)"),
    tv::method<keylist_iadd>("__iadd__($self, other)"),
    tv::method<keylist_getslice>("__getslice__($self, b, c)"),
    // Base mutators overridden so that they check what they add and drop the caches.
    tv::method<keylist_setitem>("__setitem__($self, i, x)"),
    tv::method<keylist_sort>("sort($self, *, key=None, reverse=False)"),
    tv::method<keylist_reverse>("reverse($self)"),
    tv::method<keylist_clear>("clear($self)"),
    tv::method<keylist_imul>("__imul__($self, n)"),
};

// Adds the members in table order.  A private member (two leading underscores, no
// trailing ones) is stored under its mangled name "_keylist__name", as a class
// statement stores it, while its function keeps the name it was written with.
void add_members_mangled(PyObject *cls, const char *class_name, const char *module_name, const tv::Member *members,
                         size_t n) {
    Ref type_dict = tv::type_dict(reinterpret_cast<PyTypeObject *>(cls));
    for (size_t i = 0; i < n; ++i) {
        tv::add_members(cls, module_name, &members[i], 1);
        const char *text = members[i].text;
        const char *paren = std::strchr(text, '(');
        std::string name = paren ? std::string(text, paren) : std::string(text);
        const bool is_private =
            name.size() > 2 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") != 0;
        if (!is_private) continue;
        std::string mangled = std::string("_") + class_name + name;
        Ref obj = tv::borrow(PyDict_GetItemString(type_dict.get(), name.c_str()));
        if (!obj) tv::raise_format(PyExc_SystemError, "member %s was not added", name.c_str());
        tv::check_status(PyObject_SetAttrString(cls, mangled.c_str(), obj.get()));
        tv::check_status(PyObject_DelAttrString(cls, name.c_str()));
    }
}

void setup(tv::Setup &s) {
    s.import_module("operator");
    s.from_import("tevanopy._util", {"_isstr"});

    default_wild.set(tv::str("*"));
    list_insert.set(containers::base_member(&PyList_Type, "insert"));
    list_pop.set(containers::base_member(&PyList_Type, "pop"));
    list_remove.set(containers::base_member(&PyList_Type, "remove"));
    list_sort.set(containers::base_member(&PyList_Type, "sort"));
    list_imul.set(containers::base_member(&PyList_Type, "__imul__"));

    Ref bases = tv::tuple({reinterpret_cast<PyObject *>(&PyList_Type)});
    Ref cls = s.make_class("keylist", bases.get(), doc_keylist, {}, nullptr, 0);
    add_members_mangled(cls.get(), "keylist", "tevanopy._keylist", keylist_members,
                        sizeof(keylist_members) / sizeof(keylist_members[0]));
    tv::finish_class(cls.get());
    keylist_class.set(cls.dup());
    s.bind("keylist", cls.get());
}

tv::ModuleFrame frame("_keylist", "tevanopy._keylist", setup);

}  // namespace

PyMODINIT_FUNC PyInit__keylist(void) { return frame.init(); }
