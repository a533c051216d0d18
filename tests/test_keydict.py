"""Tests of tevanopy._keydict: order record, cached key list, selection, sums, legacy mode."""

import contextlib
import copy
import gc
import pickle
import re
import sys
import warnings

import pytest

from tevanopy import _keydict
from tevanopy._core import LinExpr, QuadExpr
from tevanopy._keydict import _sum_terms, keydict
from tevanopy._keylist import keylist
import testtools
from testtools import terms

LEGACY = "Python2 legacy behaviour for keydict is deprecated."
ITERKEYS = "keydict.iterkeys() is deprecated, use .keys() instead"
ITERVALUES = "keydict.itervalues() is deprecated, use .values() instead"
ITERITEMS = "keydict.iteritems() is deprecated, use .items() instead"


def record(d):
    return vars(d)["_keydict__pos"]


def cached(d):
    return vars(d)["_keydict__keys"]


@pytest.fixture
def legacy():
    keydict._legacy_keydict_behavior = True
    try:
        yield
    finally:
        keydict._legacy_keydict_behavior = False


@pytest.fixture
def caught():
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        yield w


def texts(w):
    return [str(x.message) for x in w]


@pytest.fixture
def xs(model):
    v = [model.addVar(name=f"x{i}") for i in range(6)]
    model.update()
    return v


# ---- class machinery --------------------------------------------------------


def test_class_is_a_dict_subclass_made_like_a_class_statement():
    assert keydict.__mro__ == (keydict, dict, object)
    assert keydict.__module__ == "tevanopy._keydict" and type(keydict) is type
    assert keydict.__doc__ and _sum_terms.__doc__
    assert vars(keydict)["_legacy_keydict_behavior"] is False
    names = [n for n in vars(keydict) if not n.startswith("__") or n in (
        "__init__", "__iter__", "__delitem__", "__setitem__", "__ior__")]
    assert names == ["_legacy_keydict_behavior", "__init__", "clean", "setord", "iteritems", "iterkeys",
                     "itervalues", "keys", "values", "items", "__iter__", "_keys_internal",
                     "_iteritems_internal", "subset", "select", "sum", "prod", "__delitem__", "__setitem__",
                     "clear", "pop", "popitem", "update", "setdefault", "__ior__"]


def test_namespace_is_laid_out_as_a_class_statement_lays_it_out():
    # the body's entries first, the interpreter's own entries after them
    names = testtools.fresh_namespace("tevanopy._keydict", "keydict")
    assert names[:2] == ["__module__", "__doc__"] and names[-2:] == ["__dict__", "__weakref__"]


def test_module_namespace():
    import warnings as w

    assert _keydict.warnings is w
    assert _keydict.LinExpr is LinExpr and _keydict.keylist is keylist
    assert _keydict.keydict is keydict and _keydict._sum_terms is _sum_terms
    assert sorted(n for n in vars(_keydict) if not n.startswith("__")) == [
        "LinExpr", "_sum_terms", "keydict", "keylist", "warnings"]


def test_construction_records_nothing():
    d = keydict({"a": 1}, b=2)
    d2 = keydict([("x", 1)])
    assert dict(d) == {"a": 1, "b": 2} and dict(d2) == {"x": 1}
    assert vars(d) == {"wild": "*", "_keydict__pos": {}, "_keydict__keys": None}
    d.note = 1
    assert d.note == 1
    with pytest.raises(TypeError, match="dict expected at most 1 argument"):
        keydict({}, {})


# ---- order record and key list -------------------------------------------------


def test_mixed_recording():
    d = keydict({"a": 1, "b": 2})
    d["c"] = 3
    assert d.select() == [3, 1, 2]
    assert list(d.keys()) == ["a", "b", "c"]
    assert type(d._keys_internal()) is keylist and list(d._keys_internal()) == ["c", "a", "b"]


@pytest.mark.parametrize("assignments, order", [
    ("aba", ["b", "a"]),
    ("abcba", ["c", "a", "b"]),   # b and a both at 3: the tie keeps dictionary order
    ("abc", ["a", "b", "c"]),
])
def test_reassignment_moves_a_key_back(assignments, order):
    d = keydict()
    for i, key in enumerate(assignments):
        d[key] = i
    assert list(d._keys_internal()) == order
    assert len(record(d)) == len(set(assignments))


def test_record_survives_deletions_and_clear():
    d = keydict()
    d["a"] = 1
    d["b"] = 2
    del d["a"]
    d.clear()
    d["c"] = 1
    assert record(d) == {"a": 0, "b": 1, "c": 2}


def test_setord():
    d = keydict({"a": 1, "b": 2, "c": 3})
    assert d.select() == [1, 2, 3]
    d.setord(["c", "b", "a"])
    assert d.select() == [1, 2, 3]     # the key list is not dropped
    d.clean()
    assert d.select() == [3, 2, 1]
    d.setord(ord=["a", "b", "a"])
    assert record(d) == {"a": 2, "b": 1}
    before = record(d)
    for bad, exc in [((k for k in "ab"), TypeError), (5, TypeError), (["x", []], TypeError)]:
        with pytest.raises(exc):
            d.setord(bad)
        assert record(d) is before


def test_key_list_is_cached_until_a_change():
    d = keydict({(1, 2): "a", (1, 3): "b"})
    kl = d._keys_internal()
    assert d._keys_internal() is kl and cached(d) is kl
    sub = kl.select(1, "*")
    assert d.select(1, "*") == ["a", "b"] and kl.select(1, "*") is sub
    d[(2, 2)] = "c"
    assert cached(d) is None and d._keys_internal() is not kl


def test_empty_dictionary_rebuilds_its_empty_key_list():
    d = keydict()
    a = d._keys_internal()
    assert list(a) == [] and d._keys_internal() is not a


def test_wild_takes_effect_when_the_key_list_is_rebuilt():
    d = keydict({(1, "x"): 1, (2, "y"): 2})
    assert d.select("*", "y") == [2]
    d.wild = None
    assert d.select("*", "y") == [2]
    d.clean()
    assert d.select("*", "y") == [] and d.select(None, "y") == [2]
    assert d.subset(None, "y").wild is None


def test_mixed_keys():
    d = keydict({1: "a", (1, 2): "b"})
    assert d[1] == "a" and len(d) == 2 and list(d.keys()) == [1, (1, 2)]
    for call in (d.select, d.sum, d.subset, d._keys_internal, lambda: d.prod({1: 1, 2: 2, 3: 3})):
        with pytest.raises(ValueError, match="^Cannot mix scalar and tuple values in a keylist$"):
            call()
        assert cached(d) is None
    it = d._iteritems_internal()
    with pytest.raises(ValueError):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(IndexError, match="with 2-tuple keys"):
        keydict({(1, 2): 0}).select(1, 2, 3)


# ---- selection, sums, subsets -------------------------------------------------


def test_select_sum_subset(xs):
    d = keydict({(i, j): xs[3 * i + j] for i in range(2) for j in range(3)})
    assert d.select(1, "*") == xs[3:6]
    assert d.select("*", [2, 0]) == [xs[2], xs[5], xs[0], xs[3]]
    assert terms(d.sum(0, "*")) == (0.0, [(1.0, xs[0]), (1.0, xs[1]), (1.0, xs[2])])
    assert terms(d.sum("*", 7)) == (0.0, [])
    s = d.subset("*", [2, 1])
    assert type(s) is keydict and list(s) == [(0, 2), (1, 2), (0, 1), (1, 1)]
    assert record(s) == {(0, 2): 0, (1, 2): 1, (0, 1): 2, (1, 1): 3} and cached(s) is None
    e = d.subset("*", 7)
    assert e == {} and record(e) == {} and e.wild == "*"


def test_subset_collapses_repeated_alternatives():
    d = keydict({1: "a", 2: "b"})
    s = d.subset([1, 2, 1])
    assert dict(s) == {1: "a", 2: "b"} and record(s) == {1: 2, 2: 1}
    assert s.select() == ["b", "a"]


def test_values_are_read_by_item_lookup():
    class Loud(keydict):
        def __getitem__(self, k):
            return ("seen", dict.__getitem__(self, k))

    d = Loud({1: "a"})
    assert d.select(1) == [("seen", "a")]
    assert type(d.subset(1)) is keydict  # the module's class, not the subclass


def test_sum_accumulates_in_place_and_changes_type(xs):
    d = keydict({0: xs[0], 1: xs[0] * xs[1], 2: 3})
    q = d.sum()
    assert type(q) is QuadExpr and q.size() == 1 and q.getLinExpr().getConstant() == 3.0


def test_sum_terms():
    consumed = []

    def gen():
        for v in (1, 2.5):
            consumed.append(v)
            yield v

    e = _sum_terms(gen())
    assert terms(e) == (3.5, []) and consumed == [1, 2.5]
    assert terms(_sum_terms(terms=[])) == (0.0, [])
    with pytest.raises(TypeError):
        _sum_terms(5)


def test_sum_terms_looks_up_linexpr_at_call_time(monkeypatch):
    class Acc:
        def __init__(self):
            self.items = []

        def __iadd__(self, other):
            self.items.append(other)
            return self

    monkeypatch.setattr(_keydict, "LinExpr", Acc)
    assert _sum_terms([1, 2]).items == [1, 2]
    assert keydict({1: "x"}).sum().items == ["x"]


# ---- prod ------------------------------------------------------------------------


@pytest.mark.parametrize("coeffs, vals, expected", [
    ({0: 2.0}, (), [(2.0, 0)]),                            # coefficient dict smaller: its own order
    ({5: 1.0, 1: 3.0, 0: 2.0}, (), [(3.0, 1), (2.0, 0)]),  # same size: key-list order
    ({5: 1.0, 1: 3.0}, (), [(3.0, 1)]),                    # smaller, coefficient order, 5 has no key
    ({0: 2.0, 1: 3.0, 2: 4.0}, (1,), [(3.0, 1)]),          # a pattern: selected keys only
    ({}, (), []),
])
def test_prod_with_dict(xs, coeffs, vals, expected):
    d = keydict()
    d[1] = xs[1]
    d[0] = xs[0]
    d[2] = xs[2]
    assert terms(d.prod(coeffs, *vals)) == (0.0, [(c, xs[i]) for c, i in expected])


def test_prod_of_two_empty_dicts():
    assert terms(keydict().prod({})) == (0.0, [])


def test_prod_coefficient_is_the_left_operand():
    class V:
        def __rmul__(self, c):
            return ("r", c)

        def __mul__(self, c):
            raise AssertionError("value on the left")

    class Acc:
        def __init__(self):
            self.items = []

        def __iadd__(self, x):
            self.items.append(x)
            return self

    d = keydict({1: V(), 2: V()})
    old = _keydict.LinExpr
    _keydict.LinExpr = Acc
    try:
        assert d.prod({1: 5}).items == [("r", 5)]
        assert d.prod({1: 5, 2: 6, 3: 7}).items == [("r", 5), ("r", 6)]
        assert d.prod([4, 5]).items == [("r", 5)]
    finally:
        _keydict.LinExpr = old


def test_prod_with_list(xs):
    d = keydict({0: xs[0], 1: xs[1], 5: xs[5]})
    assert terms(d.prod([2, 3])) == (0.0, [(2.0, xs[0]), (3.0, xs[1])])
    assert terms(keydict({(0, 1): xs[0]}).prod([2, 3])) == (0.0, [])
    assert terms(keydict({0: xs[0]}).prod(keylist([4]))) == (0.0, [(4.0, xs[0])])


@pytest.mark.parametrize("d, vals", [([2, 3], (0,)), ((2, 3), ()), ("ab", ()), (5, ())])
def test_prod_requires_a_dictionary(d, vals):
    with pytest.raises(TypeError) as e:
        keydict({0: 1}).prod(d, *vals)
    assert e.value.args == ("keydict.prod requires a dictionary",)


def test_prod_requires_a_dictionary_for_arrays():
    np = pytest.importorskip("numpy")
    with pytest.raises(TypeError, match="^keydict.prod requires a dictionary$"):
        keydict({0: 1}).prod(np.array([1.0]))


def test_prod_list_form_replaces_ordinary_errors(xs):
    with pytest.raises(TypeError) as e:
        keydict({0: xs[0]}).prod(["y"])
    assert e.value.args == ("Invalid keydict.prod argument",)
    assert isinstance(e.value.__context__, TypeError) and e.value.__cause__ is None

    class Interrupting:
        def __rmul__(self, c):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        keydict({0: Interrupting()}).prod([1])


def test_prod_reads_the_coefficient_mapping_through_its_protocol(xs):
    class Scaled(dict):
        # items() serves the smaller side; membership and lookup serve the selection
        def items(self):
            return [(k, 10 * c) for k, c in dict.items(self)]

        def __contains__(self, k):
            return k != 2 and dict.__contains__(self, k)

        def __getitem__(self, k):
            return 100 * dict.__getitem__(self, k)

    d = keydict({0: xs[0], 1: xs[1], 2: xs[2]})
    assert terms(d.prod(Scaled({1: 2.0}))) == (0.0, [(20.0, xs[1])])
    assert terms(d.prod(Scaled({0: 1.0, 1: 2.0, 2: 3.0}))) == (0.0, [(100.0, xs[0]), (200.0, xs[1])])


def test_prod_with_a_legacy_coefficient_keydict_uses_its_item_list(legacy, caught, xs):
    coeffs = keydict({1: 3.0})
    d = keydict({0: xs[0], 1: xs[1]})
    assert terms(d.prod(coeffs)) == (0.0, [(3.0, xs[1])])
    assert texts(caught) == [LEGACY]


def test_prod_dict_form_lets_errors_through():
    with pytest.raises(TypeError, match="can't multiply sequence"):
        keydict({0: "x", 1: "y"}).prod({0: "z"})


# ---- mutators ----------------------------------------------------------------------


@pytest.mark.parametrize("mutate, recorded, content", [
    (lambda d: d.__setitem__("c", 3), {"a": 0, "c": 1}, {"a": 1, "b": 2, "c": 3}),
    (lambda d: d.__delitem__("b"), {"a": 0}, {"a": 1}),
    (lambda d: d.clear(), {"a": 0}, {}),
    (lambda d: d.pop("b"), {"a": 0}, {"a": 1}),
    (lambda d: d.pop("z", None), {"a": 0}, {"a": 1, "b": 2}),
    (lambda d: d.popitem(), {"a": 0}, {"b": 2}),
    (lambda d: d.update({"c": 3}), {"a": 0}, {"a": 1, "b": 2, "c": 3}),
    (lambda d: d.update([("c", 3)]), {"a": 0}, {"a": 1, "b": 2, "c": 3}),
    (lambda d: d.setdefault("c", 3), {"a": 0}, {"a": 1, "b": 2, "c": 3}),
    (lambda d: d.setdefault("a", 9), {"a": 0}, {"a": 1, "b": 2}),
    (lambda d: d.__ior__({"c": 3}), {"a": 0}, {"a": 1, "b": 2, "c": 3}),
    (lambda d: d.clean(), {"a": 0}, {"a": 1, "b": 2}),
])
def test_mutators_record_and_drop(mutate, recorded, content):
    d = keydict({"b": 2})
    d["a"] = 1
    assert d.select() == [1, 2]
    mutate(d)
    assert record(d) == recorded and dict(d) == content and cached(d) is None
    assert d.select() == [d[k] for k in sorted(d, key=lambda k: recorded.get(k, len(recorded) + 1))]


def test_setdefault_and_inplace_union_are_seen_by_the_next_selection():
    d = keydict({(1, 1): 10})
    assert d.sum(1, "*").getConstant() == 10.0
    assert d.setdefault((1, 2), 5) == 5
    assert d.sum(1, "*").getConstant() == 15.0
    d |= {(1, 3): 1}
    assert d.sum(1, "*").getConstant() == 16.0
    assert record(d) == {}
    before = d
    d |= [((2, 2), 0)]
    assert d is before and type(d) is keydict


@pytest.mark.parametrize("call, exc", [
    (lambda d: d.__delitem__("zz"), KeyError),
    (lambda d: d.pop("zz"), KeyError),
    (lambda d: d.__setitem__([], 1), TypeError),
    (lambda d: d.__setitem__("k"), TypeError),
    (lambda d: d.__setitem__("k", 1, x=2), TypeError),
    (lambda d: d.clear(1), TypeError),
    (lambda d: d.popitem(1), TypeError),
    (lambda d: d.pop(x=1), TypeError),
    (lambda d: d.update(c=3), TypeError),
    (lambda d: d.update({}, {}), TypeError),
    (lambda d: d.setdefault([], 1), TypeError),
    (lambda d: d.__ior__(5), TypeError),
    (lambda d: keydict().popitem(), KeyError),
])
def test_failed_builtin_records_and_drops_nothing(call, exc):
    d = keydict({"b": 2})
    d["a"] = 1
    kl = d._keys_internal()
    with pytest.raises(exc):
        call(d)
    assert record(d) == {"a": 0} and cached(d) is kl and dict(d) == {"a": 1, "b": 2}


def test_update_keeps_items_inserted_before_a_bad_element():
    d = keydict()
    with pytest.raises(TypeError):
        d.update([("a", 1), 5])
    assert dict(d) == {"a": 1} and record(d) == {}
    with pytest.raises(TypeError, match="update expected at most 1 argument, got 2"):
        d.update({}, {})


def test_builtin_constructors_and_copies():
    d = keydict.fromkeys(["x", "y"], 0)
    assert type(d) is keydict and record(d) == {"x": 0, "y": 1}
    assert type(d.copy()) is dict and type(d | {"z": 1}) is dict


def test_shallow_copy_shares_the_order_record():
    d = keydict({"x": 1})
    d["b"] = 1
    d["a"] = 2
    c = copy.copy(d)
    assert type(c) is keydict and dict(c) == dict(d) and c.wild == "*"
    # the copy re-records every key into the record it shares with the original
    assert record(c) is record(d)
    assert record(d) == {"b": 3, "a": 3, "x": 2}
    d.clean()
    assert list(d._keys_internal()) == ["x", "b", "a"]


def test_deepcopy_leaves_the_original_alone():
    d = keydict()
    d["b"] = 1
    d["a"] = 2
    dc = copy.deepcopy(d)
    assert record(d) == {"b": 0, "a": 1} and dict(dc) == dict(d) and record(dc) is not record(d)


def test_pickle():
    with pytest.raises(AttributeError, match="'keydict' object has no attribute '_keydict__pos'"):
        pickle.loads(pickle.dumps(keydict({"a": 1})))
    e = pickle.loads(pickle.dumps(keydict()))
    assert type(e) is keydict and e.wild == "*" and record(e) == {}


def test_objects_without_state_raise_attribute_errors():
    d = keydict.__new__(keydict)
    with pytest.raises(AttributeError, match="_keydict__pos"):
        d["a"] = 1
    assert d == {"a": 1}
    with pytest.raises(AttributeError, match="_keydict__keys"):
        d.select()


# ---- legacy mode and the deprecated generators -------------------------------------


def test_normal_mode_returns_live_views(caught):
    d = keydict()
    d["b"] = 1
    d["a"] = 2
    k, v, i = d.keys(), d.values(), d.items()
    assert type(k).__name__ == "dict_keys" and list(k) == ["b", "a"]
    d["c"] = 3
    assert list(k) == ["b", "a", "c"] and list(v) == [1, 2, 3] and len(i) == 3
    assert list(iter(d)) == ["b", "a", "c"]
    assert caught == []


def test_legacy_mode(legacy, caught):
    d = keydict({"x": 0})
    d["b"] = 1
    d["a"] = 2
    assert caught == []
    k = d.keys()
    assert d.keys() is k and type(k) is keylist and list(k) == ["b", "a", "x"]
    assert d.values() == [1, 2, 0] and d.items() == [("b", 1), ("a", 2), ("x", 0)]
    assert d.values() is not d.values()
    assert texts(caught) == [LEGACY] * 6
    assert all(w.category is DeprecationWarning for w in caught)


def test_legacy_flag_is_read_from_the_module_class(legacy, caught):
    class Sub(keydict):
        _legacy_keydict_behavior = False

    s = Sub({1: 2})
    assert type(s.keys()) is keylist
    keydict._legacy_keydict_behavior = False
    Sub._legacy_keydict_behavior = True
    s._legacy_keydict_behavior = True
    assert type(s.keys()).__name__ == "dict_keys"


def test_legacy_flag_is_read_at_every_call(caught):
    d = keydict({1: 2})
    assert type(d.keys()).__name__ == "dict_keys"
    keydict._legacy_keydict_behavior = 1
    try:
        assert type(d.keys()) is keylist
    finally:
        keydict._legacy_keydict_behavior = False
    assert type(d.keys()).__name__ == "dict_keys"


def test_legacy_warning_as_error_changes_nothing(legacy):
    d = keydict({1: 2})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for call in (d.keys, d.values, d.items):
            with pytest.raises(DeprecationWarning, match="^Python2 legacy behaviour for keydict is deprecated.$"):
                call()
    assert cached(d) is None


SORTED_ITEMS = [("b", 1), ("x", 0)]


@pytest.mark.parametrize("legacy_mode", [False, True], ids=["normal", "legacy"])
@pytest.mark.parametrize("make, normal, legacy", [
    (lambda d: d.iterkeys(), ([ITERKEYS], ["x", "b"]), ([ITERKEYS, LEGACY], ["b", "x"])),
    (lambda d: d.itervalues(), ([ITERVALUES], [0, 1]), ([ITERVALUES, LEGACY], [1, 0])),
    (lambda d: d.iteritems(), ([ITERITEMS], SORTED_ITEMS), ([ITERITEMS], SORTED_ITEMS)),
    (lambda d: iter(d), ([], ["x", "b"]), ([LEGACY], ["b", "x"])),
    (lambda d: d._iteritems_internal(), ([], SORTED_ITEMS), ([], SORTED_ITEMS)),
], ids=["iterkeys", "itervalues", "iteritems", "iter", "_iteritems_internal"])
def test_generators_are_lazy(legacy_mode, make, normal, legacy, caught):
    d = keydict({"x": 0})
    d["b"] = 1
    keydict._legacy_keydict_behavior = legacy_mode
    try:
        g = make(d)
        assert caught == []          # nothing runs at the call
        items = list(g)
    finally:
        keydict._legacy_keydict_behavior = False
    warned, expected = legacy if legacy_mode else normal
    assert texts(caught) == warned and items == expected


def test_iteritems_takes_a_pattern_and_raises_at_first_next(caught):
    d = keydict({(1, 2): "a", (2, 2): "b"})
    assert list(d.iteritems(2, "*")) == [((2, 2), "b")]
    g = d.iteritems(1, 2, 3)
    with pytest.raises(IndexError):
        next(g)
    with pytest.raises(StopIteration):
        next(g)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        g = d.iterkeys()
        with pytest.raises(DeprecationWarning, match=f"^{re.escape(ITERKEYS)}$"):
            next(g)


def test_unrecorded_keys_follow_a_record_of_the_largest_size():
    class HugeRecord:
        def __len__(self):
            return sys.maxsize

        def get(self, key, default):
            self.default = default
            return 0 if key == "b" else default

    d = keydict({"a": 1, "b": 2})
    d._keydict__pos = record = HugeRecord()
    assert d.select() == [2, 1]
    assert record.default == sys.maxsize + 1


class KeysAreSelf(keydict):
    def keys(self):
        return self


@pytest.mark.parametrize("consume", [list, lambda d: list(d.iterkeys()), lambda d: list(d.itervalues())],
                         ids=["iter", "iterkeys", "itervalues"])
def test_generator_nesting_without_end_raises_recursion_error(consume, caught):
    with pytest.raises(RecursionError):
        consume(KeysAreSelf({1: 2}))


def test_iteration_warns_once_per_iteration_in_legacy_mode(legacy, caught):
    d = keydict({2: "a", 1: "b"})
    assert list(d) == [2, 1]
    assert [k for k in d] == [2, 1]
    assert texts(caught) == [LEGACY, LEGACY]


def f_kwargs(**kw):
    return list(kw)


@pytest.mark.parametrize("merge", [
    dict, lambda d: {**d}, lambda d: f_kwargs(**d), lambda d: {}.update(d) or None, keydict,
])
def test_dict_merges_go_through_keys_in_legacy_mode(legacy, caught, merge):
    d = keydict({"x": 0})
    d["b"] = 1
    result = merge(d)
    assert texts(caught)[:1] == [LEGACY]
    if isinstance(result, dict):
        assert list(result) == ["b", "x"]
    elif isinstance(result, list):
        assert result == ["b", "x"]


def test_module_keydict_name_is_the_class_consulted(monkeypatch, caught):
    class Switched(keydict):
        _legacy_keydict_behavior = True

    d = keydict({1: 2})
    monkeypatch.setattr(_keydict, "keydict", Switched)
    assert type(d.keys()) is keylist
    assert type(d.subset(1)) is Switched


def test_repeated_sums_do_not_leak(xs):
    d = keydict({(i, j): xs[(i + j) % 6] for i in range(10) for j in range(10)})
    for _ in range(3):
        d.sum(3, "*"), d.select("*", [1, 2]), d.prod({(3, 3): 2.0}, 3, "*")
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(1000):
        d.sum(3, "*")
        d.select("*", [1, 2])
        d.prod({(3, 3): 2.0}, 3, "*")
        list(d._iteritems_internal(1))
    gc.collect()
    assert len(gc.get_objects()) - before < 50


def test_error_paths_release_their_references(caught):
    import sys

    class Token:
        def __rmul__(self, c):
            raise ValueError("no product")

    t = Token()
    d = keydict({(1, 2): t, (2, 2): t})
    base = sys.getrefcount(t)
    calls = ((lambda: d.prod([1, 2]), None), (lambda: d.prod({(1, 2): 2}), ValueError),
             (lambda: d.prod({(1, 2): 1}, 1, "*"), ValueError), (lambda: d.select(1, 2, 3), IndexError),
             (lambda: next(d.iteritems(1, 2, 3)), IndexError), (lambda: d.sum(), TypeError),
             (lambda: d.prod(t), TypeError), (lambda: d.update([((3, 3), t), 5]), TypeError))
    for _ in range(200):
        for call, error in calls:
            with pytest.raises(error) if error else contextlib.nullcontext():
                call()
        d.select(1, "*"), d.subset("*", 2), list(d.iteritems()), list(d.itervalues())
        d.pop((3, 3), None)
    gc.collect()
    assert sys.getrefcount(t) == base
