"""Tests of tevanopy._keylist: kinds, selection, caches, neighbours, text form."""

import contextlib
import copy
import gc
import inspect
import pickle
from collections import namedtuple

import numpy as np
import pytest

from tevanopy import _keylist
from tevanopy._keylist import keylist
import testtools

MIX = "Cannot mix scalar and tuple values in a keylist"
LENGTH = "All tuples in a keylist must be the same length"


def state(k, name):
    return vars(k)["_keylist__" + name]


def kind(k):
    return state(k, "scalar"), state(k, "tuplelen")


@pytest.fixture
def k():
    return keylist([("a", 1), ("a", 2), ("b", 2)])


# ---- class machinery --------------------------------------------------------


def test_class_is_a_list_subclass_made_like_a_class_statement():
    assert keylist.__mro__ == (keylist, list, object)
    assert keylist.__module__ == "tevanopy._keylist"
    assert type(keylist) is type
    assert keylist.__doc__ and keylist.clean.__doc__ and keylist.select.__doc__
    assert keylist.__contains__.__doc__
    names = [n for n in testtools.fresh_namespace("tevanopy._keylist", "keylist")
             if n not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    listed = ["_keylist__repl", "__init__", "prev", "prevc", "next", "nextc", "_keylist__scalardelcheck",
              "_keylist__scalaraddcheck", "__repr__", "clean", "select", "__contains__", "_keylist__makeindex",
              "append", "extend", "insert", "pop", "remove", "__delitem__", "__delslice__", "__add__",
              "__iadd__", "__getslice__"]
    assert names[:len(listed)] == listed
    assert set(names[len(listed):]) == {"__setitem__", "sort", "reverse", "clear", "__imul__"}
    params = list(inspect.signature(keylist.__init__).parameters.values())[1:]
    assert [(p.name, p.default) for p in params] == [("data", []), ("wild", "*")]
    assert keylist._keylist__repl([1, 2, 3], 1, 9) == [1, 9, 3]


def test_namespace_is_laid_out_as_a_class_statement_lays_it_out():
    # the body's entries first, the interpreter's own entries after them
    names = testtools.fresh_namespace("tevanopy._keylist", "keylist")
    assert names[:2] == ["__module__", "__doc__"] and names[-2:] == ["__dict__", "__weakref__"]


def test_instances_have_a_dict_and_the_class_stays_mutable():
    k = keylist([1])
    k.note = "x"
    assert k.note == "x"
    keylist.extra = 5
    try:
        assert k.extra == 5
    finally:
        del keylist.extra
    assert sorted(vars(keylist([1]))) == sorted("_keylist__" + n for n in (
        "wild", "scalar", "tuplelen", "index", "contents", "prev", "next", "prevc", "nextc"))


def test_module_namespace():
    import operator

    from tevanopy._util import _isstr

    assert _keylist.operator is operator
    assert _keylist._isstr is _isstr
    assert _keylist.keylist is keylist
    assert sorted(n for n in vars(_keylist) if not n.startswith("__")) == ["_isstr", "keylist", "operator"]


# ---- kinds -----------------------------------------------------------------


def test_empty_key_list():
    k = keylist()
    assert len(k) == 0 and repr(k) == "[]" and str(k) == "[]"
    assert kind(k) == (None, None)
    assert state(k, "wild") == "*"
    assert state(k, "index") == {} and state(k, "contents") is None


@pytest.mark.parametrize("first, expected", [(5, (True, None)), ((1, 2), (False, 2)), ((), (False, 0))])
def test_first_member_fixes_the_kind(first, expected):
    k = keylist()
    k.append(first)
    assert kind(k) == expected


@pytest.mark.parametrize("data, message", [
    ([1, (1, 2)], MIX),
    ([(1, 2), 1], MIX),
    ([(1, 2), (1, 2, 3)], LENGTH),
    # the kind test runs over the whole batch before the lengths
    ([(1, 2), (1, 2, 3), 4], MIX),
])
def test_constructor_refuses_mixed_data(data, message):
    with pytest.raises(ValueError) as e:
        keylist(data)
    assert e.value.args == (message,)


@pytest.mark.parametrize("add", [
    lambda k: k.append((1, 2)),
    lambda k: k.extend([5, (1, 2)]),
    lambda k: k.insert(0, (3,)),
    lambda k: k.__iadd__([(1,)]),
    lambda k: k.__setitem__(0, (1, 2)),
    lambda k: k.__setitem__(slice(0, 1), [(1, 2)]),
])
def test_refused_addition_changes_nothing(add):
    k = keylist([1, 2])
    sub = k.select(1)
    assert 1 in k
    before = (list(k), kind(k), state(k, "index"), state(k, "contents"))
    with pytest.raises(ValueError, match="Cannot mix"):
        add(k)
    assert (list(k), kind(k)) == before[:2]
    assert state(k, "index") is before[2] and state(k, "contents") is before[3]
    assert k.select(1) is sub


def test_failed_extend_of_empty_list_keeps_it_without_kind():
    k = keylist()
    with pytest.raises(ValueError):
        k.extend([(1, 2), 3])
    assert list(k) == [] and kind(k) == (None, None)
    k.append(5)
    assert kind(k) == (True, None)


def test_refused_tuple_length_restores_fields():
    k = keylist()
    with pytest.raises(ValueError, match=LENGTH):
        k.extend([(1, 2), (1,)])
    assert kind(k) == (None, None)
    k = keylist([(1, 2)])
    with pytest.raises(ValueError, match=LENGTH):
        k.append((1, 2, 3))
    assert kind(k) == (False, 2)


@pytest.mark.parametrize("remove", [
    lambda k: k.pop(),
    lambda k: k.remove(1),
    lambda k: k.__delitem__(0),
    lambda k: k.__delitem__(slice(None)),
])
def test_removing_the_last_member_releases_the_kind(remove):
    k = keylist([1])
    remove(k)
    assert kind(k) == (None, None)
    k.append((1, 2))
    assert list(k) == [(1, 2)]


def test_failed_base_addition_on_empty_list_releases_the_kind():
    # The kind check passes, the base insert then refuses the index.
    k = keylist()
    with pytest.raises(TypeError):
        k.insert("x", 5)
    assert list(k) == [] and kind(k) == (None, None)
    k.append((1, 2))
    assert kind(k) == (False, 2)
    k2 = keylist()
    with pytest.raises(IndexError):
        k2[0] = (1, 2)
    assert kind(k2) == (None, None)


@pytest.mark.parametrize("data, members", [
    ("ab", ["a", "b"]),
    ((x for x in [3, 4]), [3, 4]),
    ({7: 0}, [7]),
])
def test_constructor_iterates_any_iterable(data, members):
    k = keylist(data)
    assert list(k) == members and kind(k) == (True, None)


def test_constructor_never_changes_its_default_and_reinit_empties():
    k = keylist()
    k.append(1)
    assert list(keylist()) == []
    k = keylist([1, 2])
    k.__init__([(1, 2)])
    assert list(k) == [(1, 2)] and kind(k) == (False, 2)


def test_named_tuples_and_lists_are_scalars():
    P = namedtuple("P", "a b")
    k = keylist([P(1, 2), P(3, 4)])
    assert kind(k) == (True, None)
    assert repr(k) == "[P(a=1, b=2), P(a=3, b=4)]"
    with pytest.raises(IndexError, match="^Too many indices for keylist with scalar keys$"):
        k.select(1, 2)
    kl = keylist([[1], [2]])
    assert kind(kl) == (True, None)
    with pytest.raises(TypeError):
        [1] in kl
    assert state(kl, "contents") is None


# ---- selection ---------------------------------------------------------------


@pytest.mark.parametrize("vals, expected", [
    (("a", "*"), [("a", 1), ("a", 2)]),
    (("*", 2), [("a", 2), ("b", 2)]),
    ((["b", "a"], 2), [("b", 2), ("a", 2)]),
    ((["a", "a"], 2), [("a", 2), ("a", 2)]),
    ((("b", "a"), 2), [("b", 2), ("a", 2)]),          # a tuple is a set of alternatives
    ((["a", ["b"]], [2, 1]), [("a", 2), ("a", 1), ("b", 2)]),  # nested lists expand in turn
    ((["*", "b"], 1), [("a", 1)]),                     # an alternative equal to the wildcard is open
    ((["a", "b"], ["*"]), [("a", 1), ("a", 2), ("b", 2)]),
    (("a",), [("a", 1), ("a", 2)]),
    (("c", 1), []),
    (([], 1, 0), []),                                  # empty alternatives end before the bound test
    (({"b": 0}, 2), [("b", 2)]),
])
def test_select_table(k, vals, expected):
    result = k.select(*vals)
    assert type(result) is keylist
    assert list(result) == expected
    assert state(result, "wild") == "*"


def test_select_results_identity(k):
    sub = k.select("a", "*")
    assert k.select("a", "*") is sub
    assert k.select("a") is sub
    assert k.select("*", "*") is k and k.select() is k and k.select("*") is k
    miss = k.select("c", 1)
    assert k.select("c", 1) is not miss
    assert list(k.select(["a"], 1)) == [("a", 1)]
    assert k.select(["a"], 1) is not k.select(["a"], 1)
    assert list(state(k, "index")) == [(0,), (0, 1)]
    k.append(("a", 3))
    fresh = k.select("a", "*")
    assert fresh is not sub and len(fresh) == 3 and len(sub) == 2


def test_cached_sub_list_is_shared_with_the_cache(k):
    sub = k.select("b")
    sub.append(("b", 9))
    assert list(k.select("b")) == [("b", 2), ("b", 9)]
    k.clean()
    assert list(k.select("b")) == [("b", 2)]
    assert list(sub) == [("b", 2), ("b", 9)]


@pytest.mark.parametrize("data, vals, text", [
    ([5, 6], ("*", "*"), "Too many indices for keylist with scalar keys"),
    ([5, 6], (5, 6), "Too many indices for keylist with scalar keys"),
    ([("a", 1)], ("a", 1, 0), "Too many indices for keylist with 2-tuple keys"),
    ([("a", 1)], ("*", "*", "*"), "Too many indices for keylist with 2-tuple keys"),
    ([("a", 1)], (["a"], 1, 0), "Too many indices for keylist with 2-tuple keys"),
])
def test_select_bounds(data, vals, text):
    with pytest.raises(IndexError) as e:
        keylist(data).select(*vals)
    assert e.value.args == (text,)


def test_select_on_list_without_kind_accepts_any_number_of_values():
    k = keylist()
    assert list(k.select(1, 2, 3, 4)) == []
    assert k.select("*", "*") is k


def test_scalar_selection():
    k = keylist([3, 1, 3])
    assert list(k.select(3)) == [3, 3]
    assert k.select("*") is k
    assert list(k.select(None)) == []
    assert list(k.select([1, 3])) == [1, 3, 3]


def test_custom_wildcard():
    k = keylist([(1, "x"), (2, "y")], None)
    assert list(k.select(None, "y")) == [(2, "y")]
    assert list(k.select("*", "y")) == []
    assert state(k.select(None, "y"), "wild") == "*"
    assert (1, "x") in k and (1, "y") not in k
    with pytest.raises(TypeError):
        [1, "x"] in k


@pytest.mark.parametrize("vals, expected", [
    ((np.array([3, 1]),), [(3, "x"), (1, "x")]),        # an array is a set of alternatives, in its order
    ((np.array([[2, 1]]),), [(2, "y"), (1, "x")]),      # rows expand in turn
    ((np.array([]),), []),
    ((np.int64(2),), [(2, "y")]),                       # a numpy scalar is one value
    (("*", np.str_("x")), [(1, "x"), (3, "x")]),
    ((True,), [(1, "x")]),                              # by hash and equality: True is 1
])
def test_numpy_and_bool_pattern_values(vals, expected):
    k = keylist([(1, "x"), (2, "y"), (3, "x")])
    assert list(k.select(*vals)) == expected


def test_zero_dimensional_array_is_one_unhashable_value():
    # It cannot be iterated, so it fixes its position and the lookup refuses it.
    with pytest.raises(TypeError, match="unhashable"):
        keylist([(1, "x")]).select(np.array(1))


def test_nan_wildcard_follows_the_operator():
    nan = float("nan")
    k = keylist([1, 2], nan)
    # nan != nan: the wildcard given as the same object still fixes its position
    assert list(k.select(nan)) == []
    assert list(k.select(1)) == [1]


def test_pattern_values_use_the_operator_for_the_wildcard():
    class Odd:
        def __ne__(self, other):
            raise RuntimeError("no comparison")

    with pytest.raises(RuntimeError):
        keylist([1]).select(Odd())


def test_isstr_is_looked_up_at_call_time(monkeypatch):
    k = keylist([(("a", "b"), 1), ("a", 1)])
    assert list(k.select(("a", "b"), 1)) == [("a", 1)]
    monkeypatch.setattr(_keylist, "_isstr", lambda v: True)
    assert list(k.select(("a", "b"), 1)) == [(("a", "b"), 1)]
    monkeypatch.delattr(_keylist, "_isstr")
    with pytest.raises(NameError):
        k.select(1)


def test_expansion_swallows_only_index_and_type_errors():
    class Bad:
        def __iter__(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        keylist([(1, 2)]).select(Bad(), 2)

    class Refusing:
        def __iter__(self):
            raise TypeError("no")

        def __hash__(self):
            return 0

        def __ne__(self, other):
            return True

    # the attempt fails with TypeError, so the value is matched as one value
    assert list(keylist([(1, 2)]).select(Refusing(), 2)) == []


def test_subclass_select_and_extend_overrides_apply():
    calls = []

    class Sub(keylist):
        def select(self, *vals):
            calls.append(vals)
            return super().select(*vals)

        def extend(self, L):
            calls.append("extend")
            super().extend(L)

    s = Sub([(1, 2), (3, 4)])
    assert calls == ["extend"]
    result = s.select([1, 3], "*")
    assert type(result) is keylist and list(result) == [(1, 2), (3, 4)]
    assert ((1, "*") in calls) and ((3, "*") in calls)
    s += [(5, 6)]
    assert calls[-1] == "extend"
    assert type(s.select(5)) is keylist


def test_makeindex_skips_short_members_and_propagates_other_errors():
    k = keylist([(1, 2), (3, 4)])
    list.append(k, (1,))          # the base append bypasses every check
    assert list(k.select("*", 2)) == [(1, 2)]
    k2 = keylist([(1, 2)])
    list.append(k2, ([1], 5))
    with pytest.raises(TypeError, match="unhashable"):
        k2.select(1, "*")
    assert (0,) not in state(k2, "index")  # stored only once complete
    k3 = keylist([(1, 2)])
    list.append(k3, 7)
    with pytest.raises(TypeError):
        k3.select(1)
    index = k._keylist__makeindex(lambda x: x[1])
    assert {key: list(v) for key, v in index.items()} == {2: [(1, 2)], 4: [(3, 4)]}
    assert all(type(v) is keylist and state(v, "wild") == "*" for v in index.values())
    with pytest.raises(ValueError, match=LENGTH):
        k._keylist__makeindex(lambda x: x[0])  # the sub-list's own kind check


# ---- membership and neighbours ---------------------------------------------


def test_membership_is_by_hash_and_equality():
    k = keylist([1.0, 2])
    assert 1 in k and 3 not in k
    assert k.__contains__(1) is True and k.__contains__(3) is False
    assert state(k, "contents") == {1.0: True, 2: True}
    with pytest.raises(TypeError):
        [1] in k


@pytest.mark.parametrize("method, v, expected", [
    ("prev", 20, 10), ("next", 20, 30), ("prevc", 10, 30), ("nextc", 30, 10),
    ("prevc", 20, 10), ("nextc", 10, 20),
])
def test_neighbours(method, v, expected):
    assert getattr(keylist([10, 20, 30]), method)(v) == expected


@pytest.mark.parametrize("data, method, v", [
    ([10, 20, 30], "prev", 10),
    ([10, 20, 30], "next", 30),
    ([10, 20, 30], "prevc", 99),
    ([], "prev", 1), ([], "next", 1), ([], "prevc", 1), ([], "nextc", 1),
    ([(1, 2), (3, 4)], "prev", (1, 2)),
    ([(1, 2), (3, 4)], "nextc", (5, 6)),
])
def test_neighbour_key_error_carries_the_value(data, method, v):
    with pytest.raises(KeyError) as e:
        getattr(keylist(data), method)(v)
    assert e.value.args == (v,)


def test_duplicate_members_in_neighbour_maps():
    k = keylist([10, 20, 10])
    assert k.prev(10) == 20 and k.next(10) == 20
    for method in ("prevc", "nextc"):
        with pytest.raises(KeyError) as e:
            getattr(k, method)(10)
        assert e.value.args == ("Duplicate values in keydict",)
        assert str(e.value) == "'Duplicate values in keydict'"
        assert state(k, method) == {}


def test_single_member_maps():
    k = keylist([5])
    assert k.prevc(5) == 5 and k.nextc(5) == 5
    with pytest.raises(KeyError):
        k.prev(5)
    assert state(k, "prev") == {}  # rebuilt at every call, never a stale cache
    k.append(6)
    assert k.prev(6) == 5


# ---- text form ----------------------------------------------------------------


def test_text_form_of_tuple_list():
    k = keylist([("a", 1), ("bb", 22)])
    assert repr(k) == str(k) == (
        "<tevano.keylist (2 tuples, 2 values each):\n"
        " ( a  , 1  )\n"
        " ( bb , 22 )\n"
        ">")


@pytest.mark.parametrize("data, text", [
    ([(1, (2, 3)), (4, 5)],
     "<tevano.keylist (2 tuples, 2 values each):\n ( 1 , (2, 3) )\n ( 4 , 5      )\n>"),
    ([("é", "ab"), ("日本", "c")],
     "<tevano.keylist (2 tuples, 2 values each):\n ( é  , ab )\n ( 日本 , c  )\n>"),
    ([(), ()], "<tevano.keylist (2 tuples, 0 values each):\n ( )\n ( )\n>"),
    ([1, "x"], "[1, 'x']"),
])
def test_text_forms(data, text):
    assert repr(keylist(data)) == text


def test_scalar_text_handles_self_reference():
    k = keylist([1])
    list.append(k, k)
    assert repr(k) == "[1, [...]]"


def test_print_of_tuple_list(capsys):
    print(keylist([(1, 2)]))
    assert capsys.readouterr().out == "<tevano.keylist (1 tuples, 2 values each):\n ( 1 , 2 )\n>\n"


# ---- operators -----------------------------------------------------------------


def test_concatenation(k):
    k2 = keylist([(1, 2)], None)
    r = k2 + [(3, 4)]
    assert type(r) is keylist and list(r) == [(1, 2), (3, 4)]
    assert state(r, "wild") is None and list(k2) == [(1, 2)]
    r = k + (x for x in [("c", 1)])
    assert len(r) == 4 and len(k) == 3
    with pytest.raises(ValueError, match=MIX):
        k + [5]
    with pytest.raises(TypeError):
        k + 5

    class Other:
        def __radd__(self, other):
            return "radd"

    with pytest.raises(TypeError):
        keylist([1]) + Other()


@pytest.mark.parametrize("expr", [
    lambda k: [(0, 0)] + k, lambda k: k * 2, lambda k: 2 * k, lambda k: k[:], lambda k: k.copy(),
])
def test_base_results_are_plain_lists(k, expr):
    assert type(expr(k)) is list


def test_inplace_addition(k):
    consumed = []

    def gen():
        for x in [("c", 1), ("d", 2)]:
            consumed.append(x)
            yield x

    g = gen()
    before = k
    k += g
    assert k is before and len(k) == 5 and consumed == [("c", 1), ("d", 2)]
    assert list(g) == []
    with pytest.raises(TypeError):
        k += 5
    k2 = keylist([1, 2])
    k2.extend(k2)
    assert list(k2) == [1, 2, 1, 2]


def test_slice_hooks_fail_without_change(k):
    sub = k.select("a")
    for call in (lambda: k.__getslice__(0, 1), lambda: k.__delslice__(0, 1)):
        with pytest.raises(AttributeError, match="has no attribute '__(get|del)slice__'"):
            call()
    assert len(k) == 3 and k.select("a") is sub


# ---- cache invalidation --------------------------------------------------------


@pytest.mark.parametrize("mutate, members, kind_after", [
    (lambda k: k.append(4), [3, 1, 2, 4], (True, None)),
    (lambda k: k.extend([5]), [3, 1, 2, 5], (True, None)),
    (lambda k: k.insert(0, 0), [0, 3, 1, 2], (True, None)),
    (lambda k: k.pop(), [3, 1], (True, None)),
    (lambda k: k.remove(1), [3, 2], (True, None)),
    (lambda k: k.__delitem__(0), [1, 2], (True, None)),
    (lambda k: k.__iadd__([4]), [3, 1, 2, 4], (True, None)),
    (lambda k: k.__setitem__(0, 4), [4, 1, 2], (True, None)),
    (lambda k: k.__setitem__(slice(0, 2), iter([7, 8, 9])), [7, 8, 9, 2], (True, None)),
    (lambda k: k.__setitem__(slice(None), []), [], (None, None)),
    (lambda k: k.sort(), [1, 2, 3], (True, None)),
    (lambda k: k.sort(key=lambda x: -x, reverse=True), [1, 2, 3], (True, None)),
    (lambda k: k.reverse(), [2, 1, 3], (True, None)),
    (lambda k: k.clear(), [], (None, None)),
    (lambda k: k.__imul__(0), [], (None, None)),
    (lambda k: k.__imul__(2), [3, 1, 2, 3, 1, 2], (True, None)),
    (lambda k: k.clean(), [3, 1, 2], (True, None)),
])
def test_every_mutator_drops_the_caches(mutate, members, kind_after):
    k = keylist([3, 1, 2])
    sub = k.select(3)
    assert 3 in k and k.prev(1) == 3 and k.nextc(2) == 3
    mutate(k)
    assert list(k) == members and kind(k) == kind_after
    assert state(k, "index") == {} and state(k, "contents") is None
    assert all(state(k, m) == {} for m in ("prev", "next", "prevc", "nextc"))
    assert k.select(3) is not sub
    assert list(k.select(3)) == [m for m in members if m == 3]
    assert (3 in k) == (3 in members)
    if kind_after == (None, None):
        k.append((1, 2))  # the kind was released
        assert kind(k) == (False, 2)


def test_operators_reach_the_overrides():
    k = keylist([3, 1, 2])
    sub = k.select(1)
    k[1] = 5
    assert list(k.select(5)) == [5] and k.select(1) is not sub
    k *= 1
    k[0:1] = [7]
    del k[-1]
    assert list(k) == [7, 5]
    with pytest.raises(ValueError, match=MIX):
        k[0] = (1, 2)
    with pytest.raises(ValueError, match=MIX):
        k[:] = [(1, 2)]


def test_sort_with_raising_key_still_drops_the_caches():
    k = keylist([3, 1, 2])
    sub = k.select(3)

    def key(x):
        if x == 2:
            raise RuntimeError("bad key")
        return x

    with pytest.raises(RuntimeError, match="bad key"):
        k.sort(key=key)
    assert state(k, "index") == {} and k.select(3) is not sub
    with pytest.raises(TypeError):
        k.sort(lambda x: x)  # keyword-only, as list.sort


def test_failed_base_operations_change_nothing():
    k = keylist([1, 2])
    sub = k.select(1)
    contents_before = (1 in k) and state(k, "contents")
    for call, exc, text in [
        (lambda: k.pop(5), IndexError, "pop index out of range"),
        (lambda: k.remove(9), ValueError, None),
        (lambda: k.__delitem__(7), IndexError, None),
        (lambda: k.__imul__("x"), TypeError, None),
        (lambda: keylist().pop(), IndexError, "pop from empty list"),
    ]:
        with pytest.raises(exc) as e:
            call()
        if text:
            assert str(e.value) == text
    assert list(k) == [1, 2] and k.select(1) is sub and state(k, "contents") is contents_before


def test_clean_replaces_the_caches_of_a_shallow_copy_independently():
    k = keylist([(1, 2), (3, 4)])
    sub = k.select(1)
    c = copy.copy(k)
    assert type(c) is keylist and c == k and kind(c) == kind(k)
    assert state(c, "wild") == "*"
    c.append((1, 5))
    assert k.select(1) is sub and list(sub) == [(1, 2)]
    assert list(c.select(1)) == [(1, 2), (1, 5)]
    k.append((1, 6))
    assert list(c.select(1)) == [(1, 2), (1, 5)]


def test_copy_keeps_wildcard_and_deepcopy_works():
    k = keylist([(1, 2)], None)
    assert state(copy.copy(k), "wild") is None
    d = copy.deepcopy(k)
    assert list(d) == [(1, 2)] and list(d.select(1, None)) == [(1, 2)]


def test_pickle():
    with pytest.raises(AttributeError, match="_keylist__scalar"):
        pickle.loads(pickle.dumps(keylist([1, 2])))
    empty = pickle.loads(pickle.dumps(keylist(wild=None)))
    assert type(empty) is keylist and state(empty, "wild") is None


def test_objects_without_state_raise_attribute_errors():
    k = keylist.__new__(keylist)
    for call in (lambda: k.append(1), lambda: k.select(1), lambda: 1 in k, lambda: k.prev(1),
                 lambda: k + [1]):
        with pytest.raises(AttributeError, match="'keylist' object has no attribute '_keylist__"):
            call()
    assert repr(k) == "[]"


def test_repeated_selection_does_not_leak():
    k = keylist([(i, j) for i in range(20) for j in range(5)])
    for _ in range(3):
        k.select(3, "*"), k.select([1, 2], "*"), k.select("*", 9), 3 in k
    gc.collect()
    before = len(gc.get_objects())
    for _ in range(2000):
        k.select(3, "*")
        k.select([1, 2], "*")
        k.select("*", 9)
    gc.collect()
    assert len(gc.get_objects()) - before < 50


def test_sub_lists_are_complete_key_lists(k):
    sub = k.select("a")
    assert state(sub, "wild") == "*" and kind(sub) == (False, 2)
    assert list(sub.select("*", 2)) == [("a", 2)] and sub.select("*", 2) is sub.select("*", 2)
    assert ("a", 1) in sub and sub.next(("a", 1)) == ("a", 2) and sub.prevc(("a", 1)) == ("a", 2)
    with pytest.raises(ValueError, match=MIX):
        sub.append(5)
    sub.append(("a", 9))
    assert len(k.select("a")) == 3 and state(sub, "index") == {}
    scalar_sub = keylist([1, 2, 1]).select(1)
    assert kind(scalar_sub) == (True, None) and repr(scalar_sub) == "[1, 1]"


def test_error_paths_release_their_references():
    import sys

    class Token:
        pass

    t = Token()
    k = keylist([(t, 1), (2, t)])
    base = sys.getrefcount(t)
    calls = ((lambda: k.select(t, 1, 0), IndexError), (lambda: k.prev((t, 1)), KeyError),
             (lambda: k.prevc((3, 3)), KeyError), (lambda: k.select([t, [t]], [1, t], "*"), IndexError),
             (lambda: k.append(t), ValueError), (lambda: k.select([[t]], 1), None))
    for _ in range(200):
        for call, error in calls:
            with pytest.raises(error) if error else contextlib.nullcontext():
                call()
        k.select(t, "*"), k.select("*", [t, 1]), (t, 1) in k, repr(k), k + [(t, t)]
        k.clean()
    gc.collect()
    assert sys.getrefcount(t) == base


def test_mutators_of_a_subclass_call_its_clean():
    calls = []

    class Sub(keylist):
        def clean(self):
            calls.append(len(self))
            super().clean()

    s = Sub([1])
    s.append(2)
    s.pop()
    s.sort()
    assert calls == [0, 1, 1, 1]


def test_sub_lists_are_tracked_by_the_collector_after_an_index_build():
    import weakref

    k = keylist([(i, j) for i in range(30) for j in range(3)])
    sub = k.select(4, 1)
    assert all(gc.is_tracked(s) for s in state(k, "index")[(0, 1)].values())
    sub.append((sub, 1))          # a cycle through a cached sub-list
    alive = weakref.ref(sub)
    del k, sub
    gc.collect()
    assert alive() is None
    # a build that fails part-way releases what it made
    k = keylist([(1, 2), (3, 4)])
    list.append(k, ([5], 6))
    with pytest.raises(TypeError, match="unhashable"):
        k.select(1, "*")
    assert state(k, "index") == {}
