"""Tests of tevanopy._helpers: quicksum and multidict."""

import re
import warnings

import pytest

try:  # _helpers imports the matrix classes when it loads
    import tevanopy._ndexpr  # noqa: F401
except ImportError:
    pytest.skip("the matrix module is not built in this tree", allow_module_level=True)

from tevanopy import _helpers
from tevanopy._core import LinExpr, QuadExpr
from tevanopy._helpers import multidict, quicksum
from tevanopy._keydict import keydict
from tevanopy._keylist import keylist
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from testtools import terms

QUICKSUM = "Calling quicksum on a keydict is deprecated, use .sum() instead."
LEGACY = "Python2 legacy behaviour for keydict is deprecated."


@pytest.fixture
def caught():
    with warnings.catch_warnings(record=True) as w:
        warnings.simplefilter("always")
        yield w


def texts(w):
    return [str(x.message) for x in w]


@pytest.fixture
def legacy():
    keydict._legacy_keydict_behavior = True
    try:
        yield
    finally:
        keydict._legacy_keydict_behavior = False


@pytest.fixture
def xs(model):
    v = [model.addVar() for _ in range(4)]
    model.update()
    return v


def test_module_namespace_and_functions():
    import warnings as w

    assert _helpers.warnings is w and _helpers.LinExpr is LinExpr
    assert (_helpers.MLinExpr, _helpers.MQuadExpr, _helpers.MVar) == (MLinExpr, MQuadExpr, MVar)
    assert _helpers.keydict is keydict and _helpers.keylist is keylist
    assert _helpers.quicksum is quicksum and _helpers.multidict is multidict
    assert quicksum.__doc__ and multidict.__doc__
    assert quicksum.__module__ == multidict.__module__ == "tevanopy._helpers"


# ---- quicksum -------------------------------------------------------------------


@pytest.mark.parametrize("empty", [[], (), iter([]), set(), {}])
def test_quicksum_of_nothing_is_an_empty_linexpr(empty):
    assert terms(quicksum(empty)) == (0.0, [])


def test_quicksum_of_terms(xs):
    e = quicksum([xs[0], 2 * xs[1], 3, LinExpr(4.0, xs[2])])
    assert terms(e) == (3.0, [(1.0, xs[0]), (2.0, xs[1]), (4.0, xs[2])])
    assert terms(quicksum(list=(xs[3],))) == (0.0, [(1.0, xs[3])])


def test_quicksum_accumulator_changes_type(xs):
    q = quicksum([xs[0], xs[0] * xs[1], 2])
    assert type(q) is QuadExpr and q.size() == 1 and q.getLinExpr().getConstant() == 2.0


def test_quicksum_consumes_a_generator_once(xs):
    seen = []

    def gen(items):
        for t in items:
            seen.append(t)
            yield t

    g = gen([xs[0], xs[1]])
    assert len(terms(quicksum(g))[1]) == 2 and seen == [xs[0], xs[1]] and list(g) == []
    seen.clear()
    g = gen([1, "bad", 2])
    with pytest.raises(TypeError):
        quicksum(g)
    assert seen == [1, "bad"] and list(g) == [2]


@pytest.mark.parametrize("bad", [5, None, 2.5])
def test_quicksum_of_a_non_iterable(bad):
    with pytest.raises(TypeError, match="not iterable"):
        quicksum(bad)


def test_quicksum_of_a_keydict_warns_and_sums_its_values(caught, xs):
    d = keydict({1: xs[1], 0: xs[0]})
    assert terms(quicksum(d)) == terms(quicksum(d.values()))
    assert texts(caught) == [QUICKSUM]
    assert caught[0].category is DeprecationWarning
    assert terms(quicksum(keydict())) == (0.0, [])


def test_quicksum_of_a_keydict_in_legacy_mode(legacy, caught, xs):
    d = keydict({1: xs[1]})
    d[0] = xs[0]
    assert terms(quicksum(d)) == (0.0, [(1.0, xs[0]), (1.0, xs[1])])  # key-list order
    assert texts(caught) == [QUICKSUM, LEGACY]


def test_quicksum_warning_as_error_comes_before_values():
    class Watched(keydict):
        def values(self):
            raise AssertionError("values() called")

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning, match=re.escape(QUICKSUM)):
            quicksum(Watched({1: 2}))


def test_quicksum_of_keydict_subclass_uses_its_values(caught):
    class Doubled(keydict):
        def values(self):
            return [2 * v for v in dict.values(self)]

    assert terms(quicksum(Doubled({1: 1.0, 2: 2.0}))) == (6.0, [])


@pytest.mark.parametrize("shape, result_shape", [((3,), ()), ((2, 3), (3,)), ((0, 2), (2,))])
def test_quicksum_of_a_matrix_variable(model, shape, result_shape):
    x = model.addMVar(shape)
    model.update()
    r = quicksum(x)
    assert type(r) is MLinExpr and r.shape == result_shape and not r._is_compact
    if shape == (2, 3):
        col = r[1].item()
        assert sorted(col.getVar(i)._colno for i in range(col.size())) == [1, 4]
    if shape == (0, 2):
        assert all(r[j].item().size() == 0 for j in range(2))


def test_quicksum_of_a_zero_dimensional_matrix_variable(model):
    x = model.addMVar(())
    model.update()
    from tevanopy._exception import TevanoError

    with pytest.raises(TevanoError) as e:
        quicksum(x)
    assert e.value.args == (-1, "Invalid axis specifications: 0")


def test_quicksum_of_a_linear_matrix_expression(model):
    x = model.addMVar((2, 3))
    model.update()
    le = MLinExpr._from_mvar(x)
    r = quicksum(le)
    assert type(r) is MLinExpr and r.shape == (3,) and not le._is_compact


def test_quicksum_of_a_linear_matrix_expression_adds_coefficients_and_constants(model):
    np = pytest.importorskip("numpy")
    x = model.addMVar((2, 3))
    model.update()
    le = 2 * x + np.arange(6.0).reshape(2, 3)
    r = quicksum(le)
    assert type(r) is MLinExpr and r.shape == (3,)
    for j in range(3):
        e = r[j].item()
        assert e.getConstant() == 2 * j + 3
        assert sorted((e.getCoeff(i), e.getVar(i)._colno) for i in range(e.size())) == [(2.0, j), (2.0, 3 + j)]


@pytest.mark.skipif(not (hasattr(MQuadExpr, "sum") and hasattr(MVar, "__mul__")),
                    reason="quadratic matrix expressions are not built in this tree yet")
def test_quicksum_of_a_quadratic_matrix_expression(model):
    x = model.addMVar((2, 3))
    model.update()
    q = x * x
    assert type(q) is MQuadExpr
    r = quicksum(q)
    assert type(r) is MQuadExpr and r.shape == (3,) and not q._is_compact


@pytest.mark.skipif(not hasattr(MLinExpr, "__radd__"),
                    reason="linear matrix expression operators are not built in this tree yet")
def test_quicksum_hands_a_matrix_term_to_its_reflected_operator(model):
    v = model.addVar()
    x = model.addMVar((3,))
    model.update()
    r = quicksum([v, MLinExpr._from_mvar(x), 1.0])
    assert type(r) is MLinExpr and r.shape == (3,)


@pytest.mark.parametrize("base", [MVar, MLinExpr, MQuadExpr])
def test_quicksum_hands_matrix_subclasses_to_their_sum(base):
    class Sub(base):
        def sum(self, *args, **kwargs):
            return ("summed", args, kwargs)

        def __iter__(self):
            raise AssertionError("iterated")

    assert quicksum(Sub.__new__(Sub)) == ("summed", (), {"axis": 0})


def test_quicksum_of_a_matrix_variable_gives_column_sums(model):
    x = model.addMVar((3, 2))
    model.update()
    r = quicksum(x)
    for j in range(2):
        e = r[j].item()
        assert e.getConstant() == 0.0
        assert sorted((e.getCoeff(i), e.getVar(i)._colno) for i in range(e.size())) == [
            (1.0, j), (1.0, 2 + j), (1.0, 4 + j)]


@pytest.mark.parametrize("cls_name", ["MVar", "MLinExpr", "MQuadExpr"])
def test_quicksum_dispatches_matrix_classes_by_name_at_call_time(monkeypatch, cls_name):
    calls = []

    class Fake:
        def sum(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "summed"

        def __iter__(self):
            raise AssertionError("iterated")

    monkeypatch.setattr(_helpers, cls_name, Fake)
    assert quicksum(Fake()) == "summed"
    assert calls == [((), {"axis": 0})]


def test_quicksum_tests_keydict_before_matrix_classes(monkeypatch, caught):
    monkeypatch.setattr(_helpers, "MVar", keydict)
    assert terms(quicksum(keydict({1: 2.0}))) == (2.0, [])
    assert texts(caught) == [QUICKSUM]


def test_quicksum_iterates_a_nonlinear_matrix_expression():
    class Nonlinear(MNLExpr):
        def __init__(self):
            pass

        def __iter__(self):
            return iter([1.0, 2.0])

        def sum(self, axis=None):
            raise AssertionError("sum called")

    assert terms(quicksum(Nonlinear())) == (3.0, [])


def test_quicksum_returns_what_the_last_addition_gave():
    class Sink:
        def __radd__(self, other):
            return "taken over"

    class Tail:
        def __radd__(self, other):
            return NotImplemented

    assert quicksum([1, Sink()]) == "taken over"
    with pytest.raises(TypeError):
        quicksum([Tail()])


# ---- multidict -------------------------------------------------------------------


def as_plain(result):
    head, *rest = result
    return type(head), list(head), [(type(d), dict(d)) for d in rest]


@pytest.mark.parametrize("data, keys, dicts", [
    ({"a": [1, 2], "b": [3, 4]}, ["a", "b"], [{"a": 1, "b": 3}, {"a": 2, "b": 4}]),
    ({"a": 1, "b": 2}, ["a", "b"], [{"a": 1, "b": 2}]),
    ({"a": [1, 2], "b": 3}, ["a", "b"], [{"a": [1, 2], "b": 3}]),
    ({}, [], []),
    ({"a": []}, ["a"], []),
    ({"a": [1, 2, 3], "b": [4, 5]}, ["a", "b"], [{"a": 1, "b": 4}, {"a": 2, "b": 5}]),
    ({"a": "xy", "b": "zw"}, ["a", "b"], [{"a": "x", "b": "z"}, {"a": "y", "b": "w"}]),
    ({(1, 2): [5, 6], (3, 4): [7, 8]}, [(1, 2), (3, 4)], [{(1, 2): 5, (3, 4): 7}, {(1, 2): 6, (3, 4): 8}]),
    ([("a", [1]), ("b", [2])], ["a", "b"], [{"a": 1, "b": 2}]),
])
def test_multidict_table(data, keys, dicts):
    result = multidict(data)
    assert type(result) is list
    head_type, head, rest = as_plain(result)
    assert head_type is keylist and head == keys
    assert rest == [(keydict, d) for d in dicts]


def test_multidict_fallback_returns_the_keydict_itself():
    result = multidict(data={"a": 1})
    assert len(result) == 2 and type(result[1]) is keydict and result[1].wild == "*"
    assert vars(result[0])["_keylist__wild"] == "*"


def test_multidict_consumes_generator_values():
    g = (v for v in [1, 2])
    _, _, rest = as_plain(multidict({"a": g, "b": [3, 4]}))
    assert rest == [(keydict, {"a": 1, "b": 3}), (keydict, {"a": 2, "b": 4})]


@pytest.mark.parametrize("data, exc", [
    ({1: [1], (1, 2): [2]}, ValueError),    # the key list refuses mixed keys
    (5, TypeError),                         # the keydict constructor refuses
])
def test_multidict_errors_before_splitting_propagate(data, exc):
    with pytest.raises(exc):
        multidict(data)


def test_multidict_lets_non_type_errors_through():
    class Interrupting:
        def __iter__(self):
            raise KeyboardInterrupt

    class Failing:
        def __iter__(self):
            raise RuntimeError("no")

    with pytest.raises(KeyboardInterrupt):
        multidict({"a": Interrupting()})
    with pytest.raises(RuntimeError):
        multidict({"a": Failing()})


def test_multidict_in_legacy_mode(legacy, caught):
    d = keydict({"x": [1, 2]})
    d["b"] = [3, 4]
    result = multidict(d)
    # the merge in keydict(d) reads d.keys(); then keys() and values() of the new one
    assert texts(caught) == [LEGACY] * 3
    assert list(result[0]) == ["b", "x"]
    assert [dict.items(r) for r in result[1:]] == [{"b": 3, "x": 1}.items(), {"b": 4, "x": 2}.items()]


LOADING = """
import sys, types
import tevanopy._ndexpr as real
fake = types.ModuleType("tevanopy._ndexpr")
fake.MLinExpr = real.MLinExpr
fake.MVar = real.MVar
sys.modules["tevanopy._ndexpr"] = fake
try:
    import tevanopy._helpers
except ImportError as e:
    print(repr(e))
sys.modules["tevanopy._ndexpr"] = real
sys.modules.pop("tevanopy._helpers", None)
import tevanopy._helpers as h
print(h.quicksum([1, 2]).getConstant(), sorted(n for n in vars(h) if not n.startswith("__")))
"""


def test_loading_needs_every_matrix_name_and_can_be_retried():
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", LOADING], capture_output=True, text=True, check=True).stdout
    assert out.splitlines() == [
        "ImportError('cannot import name MQuadExpr')",
        "3.0 ['LinExpr', 'MLinExpr', 'MQuadExpr', 'MVar', 'keydict', 'keylist', 'multidict', 'quicksum', "
        "'warnings']",
    ]


EXIT = """
import tevanopy._keylist, tevanopy._keydict, tevanopy._helpers
from tevanopy._keydict import keydict
from tevanopy._keylist import keylist
k = keylist([(1, 2), (1, 3)])
sub = k.select(1, "*")
d = keydict({(1, 2): 1.0})
pending = d.iteritems()
total = tevanopy._helpers.quicksum([1, 2])
"""


@pytest.mark.parametrize("code", ["import tevanopy._keylist, tevanopy._keydict, tevanopy._helpers", EXIT],
                         ids=["import", "objects alive at exit"])
def test_interpreter_exits_cleanly(code):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert (done.returncode, done.stderr) == (0, "")
