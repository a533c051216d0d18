"""Tests of tevanopy._buildaids: index sets, element names, generator-expression keys
and the argument conversions of the model's bulk operations."""

import gc
import inspect
import io
import math
import sys
import types
import weakref
from collections import defaultdict, namedtuple

import numpy as np
import pytest

import testtools

try:  # _buildaids imports the matrix classes when it loads
    import tevanopy._ndexpr  # noqa: F401
except ImportError:
    pytest.skip("the matrix module is not built in this tree", allow_module_level=True)

from tevanopy import _buildaids, _exception, _ndexpr, _util
from tevanopy._buildaids import (
    _convert_mle_to_predvar_predval,
    _extract_constrlike_cindex,
    _extract_varlike_cindex,
    _genexpr_key,
    _indexname,
    _listify,
    _map_coldata_to_vars,
    _nd_indexed_names,
    _simpleexpr,
)
from tevanopy._core import NLExpr, LinExpr, QuadExpr, _ExprTree
from tevanopy._exception import TevanoError
from tevanopy._keydict import keydict
from tevanopy._ndexpr import MConstr, MGenConstr, MLinExpr, MQConstr, MQuadExpr, MVar
from tevanopy._tvx import TVX

NOT_IN_MODEL = TVX.ERROR_NOT_IN_MODEL


def not_in_model(what):
    return pytest.raises(TevanoError, match=f"^{what} not in model$")


def qterms(qe):
    """(linear terms, [(coefficient, var1, var2), ...]) of a QuadExpr."""
    quad = [(qe.getCoeff(i), qe.getVar1(i), qe.getVar2(i)) for i in range(qe.size())]
    return testtools.terms(qe.getLinExpr()), quad


@pytest.fixture
def xs(model):
    v = [model.addVar() for _ in range(4)]
    model.update()
    return v


@pytest.fixture
def var_states(model):
    """A variable of each index state: valid, awaiting the next update, removed."""
    valid, removed = model.addVar(), model.addVar()
    model.update()
    model.remove(removed)
    model.update()
    pending = model.addVar()
    return {"valid": valid, "pending": pending, "removed": removed}


# ---- module -------------------------------------------------------------------------

NAMESPACE = ["dis", "itertools", "re", "sys", "Iterable", "Constr", "TevanoError", "QConstr", "Var", "_isscalar",
             "TVX", "MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar", "keydict", "_isstr", "TVXStringIO",
             "_simpleexpr", "_extract_varlike_cindex", "_extract_constrlike_cindex",
             "_convert_mle_to_predvar_predval", "_indexname", "_genexpr_key", "_nd_indexed_names",
             "_map_coldata_to_vars", "_listify"]


def test_namespace_order_in_a_fresh_interpreter():
    out = testtools.run_fresh("""
        import tevanopy._buildaids as b
        print([n for n in vars(b) if not n.startswith("__")])
    """)
    assert out.strip() == repr(NAMESPACE)


def test_namespace_sources_and_members():
    import collections.abc
    import dis
    import itertools
    import re

    from tevanopy import _core

    b = _buildaids
    assert (b.dis, b.itertools, b.re, b.sys) == (dis, itertools, re, sys)
    assert b.Iterable is collections.abc.Iterable and b.TVXStringIO is io.StringIO
    assert b.TevanoError is _core.TevanoError is _exception.TevanoError
    assert b._isscalar is _core._isscalar is _util._isscalar and b._isstr is _util._isstr
    assert (b.Var, b.Constr, b.QConstr, b.TVX, b.keydict) == (_core.Var, _core.Constr, _core.QConstr, TVX, keydict)
    for name in ["MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar"]:
        assert getattr(b, name) is getattr(_ndexpr, name)
    assert not hasattr(b, "LinExpr") and not hasattr(b, "QuadExpr")
    assert _listify.__module__ == "tevanopy._buildaids" and _listify.__bases__ == (object,)
    assert [n for n in vars(_listify) if not n.startswith("__") or n == "__init__"] == \
        ["__init__", "flatten", "listify"]
    assert _listify.flatten.__qualname__ == "_listify.flatten"
    for fn in NAMESPACE[19:27]:
        assert getattr(b, fn).__module__ == "tevanopy._buildaids"
    assert str(inspect.signature(_map_coldata_to_vars)) == "(coldata, v, dtype=None)"
    assert str(inspect.signature(_listify)) == "(*indexes, **kwargs)"


# Child code: a folder holding a module "StringIO" comes first on the path.
STRINGIO_CHILD = """
    import sys
    sys.path.insert(0, {folder!r})
    try:
        import tevanopy._buildaids as b
    except BaseException as e:
        print("failed", type(e).__name__)
    else:
        print(b.TVXStringIO.__module__)
"""


@pytest.mark.parametrize("source, outcome", [
    ("class StringIO:\n    pass\n", "StringIO"),
    ("x = 1\n", "_io"),
    ("raise ImportError('no')\n", "_io"),
    ("raise ModuleNotFoundError('no')\n", "_io"),
    ("raise RuntimeError('no')\n", "failed RuntimeError"),
], ids=["class", "no class", "ImportError", "ModuleNotFoundError", "RuntimeError"])
def test_string_buffer_class_prefers_a_top_level_module(tmp_path, source, outcome):
    (tmp_path / "StringIO.py").write_text(source)
    out = testtools.run_fresh(STRINGIO_CHILD.format(folder=str(tmp_path)))
    assert out.strip() == outcome


def test_a_missing_name_fails_the_load_which_can_be_retried():
    out = testtools.run_fresh("""
        import sys, types
        import tevanopy._ndexpr, tevanopy._keydict
        real = sys.modules["tevanopy._util"]
        sys.modules["tevanopy._util"] = types.ModuleType("tevanopy._util")
        try:
            import tevanopy._buildaids
        except ImportError as e:
            print(type(e).__name__)
        sys.modules["tevanopy._util"] = real
        sys.modules.pop("tevanopy._buildaids", None)
        import tevanopy._buildaids as b
        print(b._indexname("x", (1, 2)))
    """)
    assert out.split() == ["ImportError", "x[1,2]"]


# ---- _listify -----------------------------------------------------------------------

Pair = namedtuple("Pair", "a b")


@pytest.mark.parametrize("sets, keys", [
    ((3,), [0, 1, 2]),
    ((0,), []),
    ((-2,), []),
    ((2, 2), [(0, 0), (0, 1), (1, 0), (1, 1)]),
    ((2, 0), []),
    (([(5, 6), (7, 8)],), [(5, 6), (7, 8)]),
    ((2, [(5, 6), (7, 8)]), [(0, 5, 6), (0, 7, 8), (1, 5, 6), (1, 7, 8)]),
    (("ab", [1]), [("a", 1), ("b", 1)]),
    (({"k": 0}, range(2, 3)), [("k", 2)]),
    (((i for i in "xy"), 1), [("x", 0), ("y", 0)]),
    ((["ab"],), ["ab"]),
])
def test_listify_keys(sets, keys):
    obj = _listify(*sets)
    assert (obj.index, obj.len, obj.kwargs) == (keys, len(keys), {})
    assert type(obj.len) is int


def test_listify_splices_exact_tuples_one_level_only():
    key, = _listify([Pair(1, 2)], [((3, 4), 5)], [6]).index
    assert key == (Pair(1, 2), (3, 4), 5, 6) and type(key[0]) is Pair and type(key[1]) is tuple


@pytest.mark.parametrize("sets, error", [
    ((), IndexError),
    ((True,), TypeError),
    ((np.int64(3),), TypeError),
    ((2.5,), TypeError),
    ((3, 1.5), TypeError),
    ((0, 1.5), TypeError),  # product takes in every set before yielding
])
def test_listify_refuses(sets, error):
    obj = _listify.__new__(_listify)
    with pytest.raises(error):
        obj.__init__(*sets)
    assert vars(obj) == {}


def test_listify_sets_attributes_in_order_through_setattr():
    seen = []

    class Recording(_listify):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    options = {"b": 1, "a": 2}
    obj = Recording(2, **options)
    assert seen == ["index", "kwargs", "len"]
    assert list(obj.kwargs) == ["b", "a"] and obj.kwargs == options and obj.kwargs is not options
    assert _listify(1).kwargs is not _listify(1).kwargs


def test_listify_expands_through_the_namespace_itertools(monkeypatch):
    # whatever iterable product() returns is walked as the product's elements
    stub = types.SimpleNamespace(product=lambda *sets: [(sets, (1, 2)), [3]])
    monkeypatch.setattr(_buildaids, "itertools", stub)
    obj = _listify(2, "a")
    assert obj.index == [(range(2), "a", 1, 2), (3,)] and obj.len == 2


KEYS = [(1, 2), (3, 4)]


@pytest.mark.parametrize("option, default, expected", [
    ("absent", 0.0, [0.0, 0.0]),
    ("absent", [[1], [2]], [1, 2]),
    ({(1, 2): 5, (9, 9): 7}, 0, [5, 0]),
    (keydict({(3, 4): 1}), None, [None, 1]),
    ("ab", 0, ["ab", "ab"]),
    ([(1, 2), (3, 4)], 0, [1, 2, 3, 4]),
    ((v for v in [[1], [2]]), 0, [1, 2]),
    (7, 0, [7, 7]),
    (None, 0, [None, None]),
    (types.MappingProxyType({(1, 2): 5}), 0, [1, 2]),  # iterated like any other iterable
], ids=["absent", "absent, default list", "dict", "keydict", "str", "pairs", "generator", "number", "None",
        "mapping proxy"])
def test_listify_values(option, default, expected):
    obj = _listify(KEYS) if option == "absent" else _listify(KEYS, opt=option)
    assert obj.listify("opt", default) == expected


@pytest.mark.parametrize("make", [lambda x: x, lambda x: x + 1, lambda x: x * x, lambda x: x.nl],
                         ids=["MVar", "MLinExpr", "MQuadExpr", "MNLExpr"])
def test_listify_repeats_values_iterable_only_by_subscript(model, make):
    x = model.addMVar((2,))
    model.update()
    value = make(x)
    result = _listify(KEYS, opt=value).listify(arg="opt", default=0)
    assert len(result) == 2 and result[0] is value and result[1] is value


def test_listify_leaves_the_option_alone_and_returns_a_new_list():
    counts = defaultdict(int, {(1, 2): 3})
    assert _listify(KEYS, opt=counts).listify("opt", -1) == [3, -1]
    assert counts == {(1, 2): 3}
    option = [1, 2]
    result = _listify(KEYS, opt=option).listify("opt", 0)
    assert result == option and result is not option


def test_listify_reads_its_attributes_at_each_call():
    obj = _listify(KEYS)
    obj.kwargs = {"opt": {"k": 1}}
    obj.index = ["k", "z"]
    assert obj.listify("opt", 0) == [1, 0]
    obj.kwargs, obj.len = {"opt": "s"}, 3
    assert obj.listify("opt", 0) == ["s"] * 3
    obj.len = -1
    assert obj.listify("opt", 0) == []
    obj.len = 2.0
    with pytest.raises(TypeError):
        obj.listify("opt", 0)
    with pytest.raises(TypeError):  # unhashable key
        _listify([[1]], opt={}).listify("opt", 0)


def test_listify_flattens_through_the_instance():
    class Tracing(_listify):
        def flatten(self, x):
            return ("flattened", x)

    assert Tracing(1, opt=(1, 2)).listify("opt", 0) == ("flattened", [1, 2])


# ---- flatten ------------------------------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    ([[1, 2], [3]], [1, 2, 3]),
    ([(1, 2), (3, 4)], [1, 2, 3, 4]),
    ([[[1], [2]], [[3]]], [1, 2, 3]),
    ([[]], []),
    (((1, 2), (3, 4)), [1, 2, 3, 4]),  # a tuple never equals the list
    ([["a", "b"], ["c"]], ["a", "b", "c"]),
])
def test_flatten(x, expected):
    assert _listify(1).flatten(x=x) == expected


@pytest.mark.parametrize("x", [[1, [2, 3]], ["a", [1]], [], [1, 2], [[1], 2]])
def test_flatten_returns_the_argument_itself(x):
    assert _listify(1).flatten(x) is x


def test_flatten_errors():
    obj = _listify(1)
    with pytest.raises(TypeError):
        obj.flatten(3)
    with pytest.raises(ValueError, match="ambiguous"):
        obj.flatten([np.ones((1, 2)), np.ones((1, 2))])
    # a column option compares equal to its scalars and keeps its one-element arrays
    values = _listify(KEYS, opt=np.ones((2, 1))).listify("opt", 0)
    assert len(values) == 2 and all(isinstance(v, np.ndarray) and v.shape == (1,) for v in values)


def test_flatten_of_endless_nesting_raises_recursion_error():
    class Endless:
        def __iter__(self):
            return iter([Endless()])

    with pytest.raises(RecursionError):
        _listify(1).flatten([Endless()])


# ---- element names ------------------------------------------------------------------

class BadText:
    def __init__(self, error):
        self.error = error

    def __str__(self):
        raise self.error

    def __repr__(self):
        return "bad"


@pytest.mark.parametrize("name, index, expected", [
    ("x", (1, 2), "x[1,2]"),
    ("x", 3, "x[3]"),
    ("x", (), "x[]"),
    ("x", ("a", 1), "x[a,1]"),
    ("x", (1, (2, 3)), "x[1,(2, 3)]"),
    ("x", "ab", "x[ab]"),
    ("x", [np.int64(3), 2.5], "x[3,2.5]"),
    ("", (1,), ""),
    (None, "anything", ""),
    (5, [1], "5[1]"),
    ("x", (BadText(TypeError()),), "x[(bad,)]"),
])
def test_indexname(name, index, expected):
    assert _indexname(name=name, index=index) == expected


def test_indexname_errors_and_call_time_lookup(monkeypatch):
    with pytest.raises(ValueError):
        _indexname("x", (BadText(ValueError()),))
    with pytest.raises(ValueError):
        _indexname(np.array([1, 2]), 1)
    monkeypatch.setattr(_buildaids, "_isstr", lambda value: False)
    assert _indexname("x", "ab") == "x[a,b]"


def oracle_names(prefix, shape):
    return [f"{prefix}[{','.join(map(str, idx))}]" for idx in np.ndindex(*shape)]


@pytest.mark.parametrize("shape", [(3,), (2, 3), (1, 4, 1), (3, 1), (1, 1), (0,), (0, 0), (2, 0), (2, 3, 2),
                                   (1, 12), (11, 1, 3)], ids=repr)
@pytest.mark.parametrize("prefix", ["x", "", "é", "€v", "😀"])
def test_nd_indexed_names(prefix, shape):
    assert _nd_indexed_names(prefix=prefix, shape=shape) == oracle_names(prefix, shape)


@pytest.mark.parametrize("prefix, shape, expected", [
    ("x", [3], ["x[0]", "x[1]", "x[2]"]),
    ("x", (np.int64(1), np.int64(2)), ["x[0,0]", "x[0,1]"]),
    ("x", (-1, 3), []),
    (5, (3,), ["5[0]", "5[1]", "5[2]"]),
    (None, (2, 1), ["None[0,0]", "None[1,0]"]),
    (5, (2, 0), []),  # no name made, so the prefix is not formatted
])
def test_nd_indexed_names_cases(prefix, shape, expected):
    assert _nd_indexed_names(prefix, shape) == expected


def test_nd_indexed_names_of_no_axes_holds_the_prefix_itself():
    prefix = object()
    result = _nd_indexed_names(prefix, ())
    assert type(result) is list and len(result) == 1 and result[0] is prefix


@pytest.mark.parametrize("prefix, shape, error", [
    ("x", [], ValueError),
    ("x", 3, TypeError),
    ("x", (2 ** 31,), OverflowError),
    ("x", (-2 ** 31 - 1,), OverflowError),
    ("x", (2.0, 3), TypeError),
    ("x", (2.0,), TypeError),
    (5, (2, 3), ValueError),
    (None, (2, 3), TypeError),
])
def test_nd_indexed_names_errors(prefix, shape, error):
    with pytest.raises(error):
        _nd_indexed_names(prefix, shape)


# ---- generator-expression keys ------------------------------------------------------

def keys_while_consuming(gen):
    key = _genexpr_key(gen)
    return [(item, key()) for item in gen]


def test_genexpr_key_of_one_loop_variable():
    assert keys_while_consuming(i * i for i in range(3)) == [(0, 0), (1, 1), (4, 2)]


def test_genexpr_key_follows_the_for_clauses():
    a = {(i, j): 10 * i + j for i in range(2) for j in range(3)}
    I, J, K = range(2), range(3), range(2)
    assert [k for _, k in keys_while_consuming(a[i, j] for i in I for j in J)] == [(i, j) for i in I for j in J]
    assert [k for _, k in keys_while_consuming(a[i, j] for j in J for i in I)] == [(j, i) for j in J for i in I]
    # j is a cell variable (the inner generator uses it): first among the candidates,
    # still placed after i
    gen = (sum(k * j for k in K) for i in I for j in J)
    assert gen.gi_frame.f_code.co_cellvars == ("j",)
    assert [k for _, k in keys_while_consuming(gen)] == [(i, j) for i in I for j in J]


def test_genexpr_key_function():
    gen = (i + j for i in range(2) for j in range(2))
    key = _genexpr_key(x=gen)
    assert key.__name__ == "<lambda>" and key.__qualname__ == "_genexpr_key.<locals>.<lambda>"
    assert key.__module__ == "tevanopy._buildaids" and not inspect.signature(key).parameters
    with pytest.raises(KeyError):
        key()  # nothing taken yet
    next(gen)
    assert key() == (0, 0)
    one = (i for i in range(2))
    with pytest.raises(KeyError):
        _genexpr_key(one)()
    # a closure over the frame and the names, and nothing else
    for g, names in [(gen, ["i", "j"]), (one, ("i",))]:
        key = _genexpr_key(g)
        assert key.__code__.co_freevars == ("f", "names")
        assert [cell.cell_contents for cell in key.__closure__] == [g.gi_frame, names]
        assert key.__defaults__ is None and key.__kwdefaults__ is None and vars(key) == {}


# Keys called after the function that made them has returned, and with it dropped the
# (started) generator: every call gives the last key, as on 3.9.  (In a fresh child: a
# key that read a freed frame could end the interpreter.)
OUTLIVED_GENERATOR = """
from tevanopy._buildaids import _genexpr_key

def keyed(many):
    I = ["i%d" % n for n in range(3)]
    J = ["j%d" % n for n in range(3)]
    gen = (i + j for i in I for j in J) if many else (i * 2 for i in I)
    next(gen)
    next(gen)
    return _genexpr_key(gen)

key = keyed(True)
print(key())
print(keyed(False)())
last = {True: ("i0", "j1"), False: "i1"}
print(sum(keyed(n % 2 == 0)() == last[n % 2 == 0] for n in range(2000)))
print(key())
"""


def test_genexpr_key_outlives_its_generator():
    assert testtools.run_fresh(OUTLIVED_GENERATOR).split() == ["('i0',", "'j1')", "i1", "2000", "('i0',", "'j1')"]


# Keys of generators that ended before the key was read, with values the ending frees
# unless the frame keeps them: a finished or failed generator's frame keeps its locals on
# every interpreter; close() of a suspended one drops them on 3.13.0 (3.13), where its key
# raises KeyError instead of reading freed memory (in a fresh child, under the debug
# allocator, which fills what is freed).  Each is read once after its generator went, and
# once while it is still held ("kept").
ENDED_GENERATOR = """
import sys
from tevanopy._buildaids import _genexpr_key

kept = []

def keyed(end, many, keep):
    if many:
        gen = (len(i) for i in [[n] * 3 for n in range(3)] for j in [str(n) * 2 for n in range(2)])
    else:
        gen = (len(i) for i in [[n] * 3 for n in range(3)])
    next(gen)
    key = _genexpr_key(gen)
    if end == "finish":
        list(gen)
    elif end == "fail":
        try:
            gen.throw(ValueError)
        except ValueError:
            pass
    else:
        gen.close()
    if keep:
        kept.append(gen)
    return key

for keep in (False, True):
    for many in (True, False):
        for end in ("finish", "fail", "close"):
            keys = set()
            for n in range(500):
                junk = [[object()] for _ in range(20)]
                try:
                    keys.add(repr(keyed(end, many, keep)()))
                except KeyError as exc:
                    keys.add("KeyError(%r)" % exc.args)
                kept.clear()
            print("kept" if keep else "gone", end, *sorted(keys))
"""


def test_genexpr_key_of_a_generator_that_ended():
    on_313 = sys.version_info[:2] == (3, 13)
    closed = ["KeyError('i')"] * 2 if on_313 else ["([0, 0, 0], '00')", "[0, 0, 0]"]
    assert testtools.run_fresh(ENDED_GENERATOR, environ={"PYTHONMALLOC": "debug"}).splitlines() == [
        f"{held} {line}" for held in ("gone", "kept") for line in [
            "finish ([2, 2, 2], '11')", "fail ([0, 0, 0], '00')", "close " + closed[0],
            "finish [2, 2, 2]", "fail [0, 0, 0]", "close " + closed[1]]]


# A key and what it holds go by reference counting alone, however its generator ended
# and whichever goes first: they form no cycle (with the collector off, a collection
# finds nothing, even while the generator lives on).  In a fresh child, where nothing else leaves garbage.
NO_CYCLE = """
import gc
from tevanopy._buildaids import _genexpr_key

def use(end, many):
    gen = ((a, b) for a in "xy" for b in "uv") if many else (a for a in "xy")
    key = _genexpr_key(gen)
    next(gen)
    key()
    if end == "finish":
        for _ in gen:
            key()
    elif end == "close":
        gen.close()
    if end == "key first":
        return gen  # held while the collector looks
    del gen
    try:
        key()
    except KeyError:  # closed while suspended, on 3.13
        pass

gc.disable()
gc.collect()
for end in ("finish", "close", "suspended", "key first"):
    for many in (False, True):
        held = use(end, many)
        print(end, many, gc.collect())
"""


def test_genexpr_key_forms_no_cycle():
    assert testtools.run_fresh(NO_CYCLE).splitlines() == [
        f"{end} {many} 0" for end in ("finish", "close", "suspended", "key first") for many in (False, True)]


def test_genexpr_key_lets_its_generator_go_with_it():
    gen = (i + j for i in range(2) for j in range(2))
    next(gen)
    generator_alive = weakref.ref(gen)
    key = _genexpr_key(gen)
    del gen, key
    gc.collect()
    assert generator_alive() is None


@pytest.mark.parametrize("end", ["finish", "fail"])
def test_genexpr_key_lets_an_ended_generator_go_before_it(end):
    gen = ((i, j) for i in range(2) for j in range(2))
    key = _genexpr_key(gen)
    next(gen)
    if end == "finish":
        list(gen)
    else:
        with pytest.raises(ValueError):
            gen.throw(ValueError)
    last = key()
    assert last == {"finish": (1, 1), "fail": (0, 0)}[end]
    generator_alive = weakref.ref(gen)
    del gen
    gc.collect()
    assert generator_alive() is None
    assert key() == last  # the frame holds the locals now


# A function that holds a key over a generator, keeps a marker in its frame and lets the
# generator end (or drops it suspended) before it returns.  From 3.11 a generator that
# ends hands its frame the frame that ran it, so whatever holds the generator's frame
# past the function reaches the marker, the key and every other local of the function.
# With the generator's frame reaching its key as well (through the cell of `box`), only
# the collector can free them.  Nothing may be left after a collection.  (In a fresh
# child, under the debug allocator, so that a leak stays out of the test run.)
CALLER_LET_GO = """
import gc, weakref
from tevanopy._buildaids import _genexpr_key

class Marker:
    pass

def use(end, reaches_key):
    marker = Marker()
    box = []
    bs = [1, 2, 0] if end == "raise" else [1, 2]
    gen = ((a, 2 // b) for a in "xy" for b in bs if box is not None)
    key = _genexpr_key(gen)
    if reaches_key:
        box.append(key)
    if end == "comprehension":
        [key() for _ in gen]
    elif end == "for":
        for _ in gen:
            key()
    elif end == "raise":
        try:
            for _ in gen:
                key()
        except ZeroDivisionError:
            pass
    elif end == "throw":
        next(gen)
        try:
            gen.throw(ValueError)
        except ValueError:
            pass
    elif end == "close":
        next(gen)
        gen.close()
    else:
        next(gen)
    try:
        key()
    except KeyError:  # closed while suspended, on 3.13
        pass
    return weakref.ref(marker), weakref.ref(key)

for end in ("comprehension", "for", "raise", "throw", "close", "suspended"):
    for reaches_key in (False, True):
        refs = [ref for _ in range(3) for ref in use(end, reaches_key)]
        gc.collect()
        print(end, reaches_key, sum(ref() is not None for ref in refs))
"""


def test_genexpr_key_keeps_nothing_of_its_caller():
    lines = testtools.run_fresh(CALLER_LET_GO, environ={"PYTHONMALLOC": "debug"}).splitlines()
    assert lines == [f"{end} {reaches} 0" for end in ("comprehension", "for", "raise", "throw", "close", "suspended")
                     for reaches in (False, True)]


# A key kept after its generator ended or went, while the function that ran it had
# callers: it keeps the generator's values and no caller's frame (3.12 and 3.13 give the
# frame of a generator that ends the frame that ran it, and that one its own).  "kept":
# the caller keeps the finished generator too, and the key is called only afterwards.
KEPT_KEY = """
import gc, weakref
from tevanopy._buildaids import _genexpr_key

class Big:
    pass

kept = []

def outer(end):
    big = Big()                        # the generator never uses it
    return work(end), weakref.ref(big)

def work(end):
    g = (a for a in "xy"); key = _genexpr_key(g)
    if end in ("finish", "kept"):
        for _ in g: pass               # the generator ends here, while outer() runs
    elif end == "fail":
        next(g)
        try:
            g.throw(ValueError)
        except ValueError:
            pass
    else:
        next(g)                        # dropped suspended
    if end == "kept":
        kept.append(g)
    return key

for end in ("finish", "fail", "suspended", "kept"):
    key, w = outer(end); gc.collect()
    print(end, key(), w() is not None)
"""


def test_genexpr_key_kept_keeps_no_caller_of_its_generator():
    assert testtools.run_fresh(KEPT_KEY).splitlines() == [
        "finish y False", "fail x False", "suspended x False", "kept y False"]


def test_genexpr_key_names_the_first_name_without_a_value():
    # read from the generator's own second clause, before that clause has bound j
    def js(i):
        try:
            seen.append(key())
        except KeyError as exc:
            seen.append((exc.args, exc.__context__))
        return [10 * i]

    seen = []
    gen = (i + j for i in [1, 2] for j in js(i))
    key = _genexpr_key(gen)
    assert list(gen) == [11, 22]
    assert seen == [(("j",), None), (2, 10)]


# A stand-in for a generator that holds only its frame and counts the reads of it: the
# key reads it once, when it is made, and watches the generator that owns the frame, so
# that the key still gives the last key once that generator has gone while suspended
# (which on 3.13.0 frees the locals under the frame).  In a fresh child, under the debug
# allocator, which fills what is freed.
STAND_IN_OF_A_GENERATOR = """
import gc
from tevanopy._buildaids import _genexpr_key

class Counting:
    def __init__(self, frame):
        self.frame, self.reads = frame, 0

    @property
    def gi_frame(self):
        self.reads += 1
        return self.frame

gen = ((i, j, k) for i in ["i"] for j in ["j"] for k in [[3], [4]])
counting = Counting(gen.gi_frame)
key = _genexpr_key(counting)
next(gen)
print(key(), counting.reads)
del gen
junk = [[object()] for _ in range(100)]
gc.collect()
print(key(), counting.reads)
"""


def test_genexpr_key_of_a_stand_in_watches_the_generator_of_its_frame():
    assert testtools.run_fresh(STAND_IN_OF_A_GENERATOR, environ={"PYTHONMALLOC": "debug"}).splitlines() == [
        "('i', 'j', [3]) 1", "('i', 'j', [3]) 1"]


def test_genexpr_key_reads_a_stand_in_frame_anew():
    frame = types.SimpleNamespace(f_code=(i for i in ()).gi_code, f_locals={"i": 1})
    key = _genexpr_key(types.SimpleNamespace(gi_frame=frame))
    assert key() == 1
    frame.f_locals = {"i": 2}
    assert key() == 2


def test_genexpr_key_refusals():
    def no_locals():
        yield 1

    with pytest.raises(IndexError):
        _genexpr_key(no_locals())()
    finished = (i for i in range(1))
    list(finished)
    with pytest.raises(AttributeError):
        _genexpr_key(finished)
    with pytest.raises(AttributeError):
        _genexpr_key([1, 2])


class Untouchable:
    def __getattr__(self, name):
        raise AssertionError(f"touched {name}")


def test_genexpr_key_of_one_candidate_makes_no_listing(monkeypatch):
    for name in ["dis", "re", "TVXStringIO"]:
        monkeypatch.setattr(_buildaids, name, Untouchable())
    assert keys_while_consuming(i for i in range(2)) == [(0, 0), (1, 1)]


class Listing:
    """A disassembler stand-in writing a fixed listing to its file argument."""

    def __init__(self, text):
        self.text = text

    def disassemble(self, code, *, file):
        file.write(self.text)


@pytest.mark.parametrize("listing, key", [
    ("STORE (i)\nSTORE (j)\n", (10, 20)),
    ("STORE (j)\nLOAD (i)\nSTORE (i)", (20, 10)),
    ("MAKE_CELL (i)\nSTORE (j)\nSTORE (i)\n", (20, 10)),
    ("STORE (i)\rSTORE (j)\nSTORE (i)\n", (20, 10)),  # lines end only at "\n"
    ("(i) STORE\nSTORE (j)\n", (20,)),  # never placed: left out
    ("nothing\n", ()),
])
def test_genexpr_key_reads_the_listing(monkeypatch, listing, key):
    monkeypatch.setattr(_buildaids, "dis", Listing(listing))
    gen = (i + j for i in [10] for j in [20])
    get = _genexpr_key(gen)
    next(gen)
    assert get() == key


class FileRefusing:
    """A disassembler that takes no file argument; its second call may fail."""

    def __init__(self, fail=None):
        self.fail = fail

    def disassemble(self, code, **kwargs):
        if kwargs:
            raise TypeError("no file argument")
        if self.fail:
            print("STORE (j)")
            raise self.fail
        import dis
        dis.disassemble(code)


def test_genexpr_key_falls_back_on_stdout_and_restores_it(monkeypatch):
    monkeypatch.setattr(_buildaids, "dis", FileRefusing())
    before = sys.stdout
    gen = (10 * i + j for i in range(2) for j in range(2))
    key = _genexpr_key(gen)
    assert sys.stdout is before
    assert [k for _, k in [(v, key()) for v in gen]] == [(0, 0), (0, 1), (1, 0), (1, 1)]


def test_genexpr_key_restores_stdout_when_the_fallback_fails(monkeypatch):
    monkeypatch.setattr(_buildaids, "dis", FileRefusing(fail=RuntimeError("broken")))
    before = sys.stdout
    with pytest.raises(RuntimeError, match="broken") as caught:
        _genexpr_key(i + j for i in range(2) for j in range(2))
    assert sys.stdout is before
    assert isinstance(caught.value.__context__, TypeError)

    class Sys:  # takes the buffer, refuses the stream back
        stdout = None

        def __setattr__(self, name, value):
            if value is None:
                raise OSError("cannot restore")
            object.__setattr__(self, name, value)

    monkeypatch.setattr(_buildaids, "sys", Sys())
    with pytest.raises(OSError, match="cannot restore") as caught:
        _genexpr_key(i + j for i in range(2) for j in range(2))
    assert isinstance(caught.value.__context__, RuntimeError)
    assert isinstance(caught.value.__context__.__context__, TypeError)


def test_genexpr_key_leaves_stdout_alone_when_the_file_argument_works(monkeypatch):
    monkeypatch.setattr(_buildaids, "sys", Untouchable())
    assert keys_while_consuming(i + j for i in range(1) for j in range(2)) == [(0, (0, 0)), (1, (0, 1))]


def test_genexpr_key_other_errors_of_the_disassembler_propagate(monkeypatch):
    class Failing:
        def disassemble(self, code, **kwargs):
            raise ValueError("no listing")

    monkeypatch.setattr(_buildaids, "dis", Failing())
    with pytest.raises(ValueError, match="no listing"):
        _genexpr_key(i + j for i in range(2) for j in range(2))


I, J, K, L = [1, 2], [10, 20], [1], [5, 6]
ROWS = [(1, 2, 3), (4, 5, 6)]


class Calls:
    def j(self):  # a method named like a loop variable
        return [7, 8]


calls = Calls()

# Generators of every shape a model is written with, the keys read after each item and
# the name that has no value before the first: the same on every interpreter, whatever
# its compiler makes of the expression (fused loads and stores, comprehensions compiled
# into the generator, call marks in the listing).
GENERATOR_SHAPES = [
    pytest.param(lambda: (i + j for i in I for j in J), [(i, j) for i in I for j in J], "i", id="i-j"),
    pytest.param(lambda: (i + j for j in J for i in I), [(j, i) for j in J for i in I], "j", id="j-i"),
    pytest.param(lambda: (p + q for p, q in zip(I, J)), list(zip(I, J)), "p", id="tuple-target"),
    pytest.param(lambda: (p + q + r for p, (q, r) in zip(I, zip(J, L))),
                 [(p, q, r) for p, (q, r) in zip(I, zip(J, L))], "p", id="nested-target"),
    pytest.param(lambda: (p + sum(q) for p, *q in ROWS), [(1, [2, 3]), (4, [5, 6])], "p", id="starred-target"),
    pytest.param(lambda: (i + j + k for k in K for j in J for i in I),
                 [(k, j, i) for k in K for j in J for i in I], "k", id="k-j-i"),
    pytest.param(lambda: ((i, j, k) for i in I for j in J for k in L),
                 [(i, j, k) for i in I for j in J for k in L], "i", id="three-tuple-body"),
    pytest.param(lambda: (k + i + j for i in I for j in J for k in L),
                 [(i, j, k) for i in I for j in J for k in L], "i", id="three-sum-body"),
    pytest.param(lambda: (i + j + k + m for i in I for j in J for k in K for m in L),
                 [(i, j, k, m) for i in I for j in J for k in K for m in L], "i", id="four"),
    pytest.param(lambda: (m + k + j + i for m in L for k in K for j in J for i in I),
                 [(m, k, j, i) for m in L for k in K for j in J for i in I], "m", id="four-reversed"),
    pytest.param(lambda: (j for i in I if i for j in J if j), [(i, j) for i in I for j in J], "i",
                 id="load-after-store"),
    pytest.param(lambda: (i for i in I for j in J for k in L if k + j),
                 [(i, j, k) for i in I for j in J for k in L], "i", id="condition-loads"),
    pytest.param(lambda: ((lambda: i) for i in I for j in J), [(i, j) for i in I for j in J], "i", id="cell"),
    pytest.param(lambda: (sum(j * x for x in K) for i in I for j in J), [(i, j) for i in I for j in J], "i",
                 id="cell-of-inner-generator"),
    pytest.param(lambda: (sum([k * i for k in K]) for i in I), I, "i", id="list-comprehension-one"),
    pytest.param(lambda: (sum([k * i + j for k in K]) for i in I for j in J), [(i, j) for i in I for j in J], "i",
                 id="list-comprehension"),
    pytest.param(lambda: (j for i in I for j in [k + i for k in K]), [(1, 2), (2, 3)], "i",
                 id="list-comprehension-iterated"),
    pytest.param(lambda: (i for i in I if [i for i in J]), I, "i", id="comprehension-shadows"),
    pytest.param(lambda: (i + j + k for i in I for j in [k for k in K] for k in L),
                 [(i, j, k) for i in I for j in K for k in L], "i", id="comprehension-shadows-later"),
    pytest.param(lambda: (i + j for i in I if [k for k in K] for j in J), [(i, j) for i in I for j in J], "i",
                 id="comprehension-in-condition"),
    pytest.param(lambda: (len({k: v for k, v in zip(K, K)}) + i for i in I), I, "i", id="dict-comprehension"),
    pytest.param(lambda: (sum([sum([u * w for w in K]) for u in K]) + i for i in I for j in J),
                 [(i, j) for i in I for j in J], "i", id="nested-comprehensions"),
    pytest.param(lambda: (len([lambda: k for k in K]) + i for i in I for j in J),
                 [(i, j) for i in I for j in J], "i", id="comprehension-cell"),
    pytest.param(lambda: (len({sum(b for a in K): 1 for b in J}) + b for b in J), J, "b",
                 id="comprehension-cell-and-local"),
    pytest.param(lambda: (m + j for i in I for m in [len(calls.j()) for k in K] for j in J),
                 [(i, m, j) for i in I for m in [2] for j in J], "i", id="method-inside-comprehension"),
    # the listing names the method j before the store of k: j is placed second
    pytest.param(lambda: (1 for i in I for k in calls.j() for j in J),
                 [(i, j, k) for i in I for k in calls.j() for j in J], "i", id="method-named-like-a-variable"),
]


@pytest.mark.parametrize("route", ["file", "stdout"])
@pytest.mark.parametrize("make, keys, first", GENERATOR_SHAPES)
def test_genexpr_keys_of_every_shape(monkeypatch, route, make, keys, first):
    if route == "stdout":
        monkeypatch.setattr(_buildaids, "dis", FileRefusing())
    gen = make()
    key = _genexpr_key(gen)
    with pytest.raises(KeyError) as caught:
        key()
    assert caught.value.args == (first,)
    assert [key() for _ in gen] == keys


# ---- _simpleexpr --------------------------------------------------------------------

def full(e):
    return e._to_full() if e._is_compact else e


@pytest.mark.parametrize("make, expected", [
    (lambda v: 3, (3.0, [])),
    (lambda v: np.float64(2), (2.0, [])),
    (lambda v: True, (1.0, [])),
    (lambda v: v[0], (0.0, [(1.0, 0)])),
    (lambda v: v[0] + v[1] + v[0] + 1, (1.0, [(2.0, 0), (1.0, 1)])),  # normalised
    (lambda v: QuadExpr(v[0] + v[0]), (0.0, [(2.0, 0)])),  # no quadratic terms: its linear part
], ids=["int", "numpy float", "bool", "Var", "LinExpr", "QuadExpr without quadratic terms"])
def test_simpleexpr_to_linexpr(xs, make, expected):
    arg = make(xs)
    before = testtools.terms(arg) if isinstance(arg, LinExpr) else None
    result = _simpleexpr(arg=arg)
    assert type(result) is LinExpr and result is not arg
    const, terms = testtools.terms(result)
    assert (const, [(c, xs.index(v)) for c, v in terms]) == expected
    if before is not None:
        assert testtools.terms(arg) == before


@pytest.mark.parametrize("make", [
    lambda v: testtools.vec([v[0]]),
    lambda v: testtools.vec([v[0]]) + testtools.vec([v[0]]),
    lambda v: full(MLinExpr._from_linexprs(np.array([v[0] + v[0]]))),
], ids=["MVar", "compact MLinExpr", "full MLinExpr"])
def test_simpleexpr_of_one_element_matrix_is_not_normalised(xs, make):
    result = _simpleexpr(make(xs))
    assert type(result) is LinExpr
    assert testtools.terms(result)[1] in ([(1.0, xs[0])], [(1.0, xs[0]), (1.0, xs[0])])
    if not isinstance(make(xs), MVar):
        assert result.size() == 2


def test_simpleexpr_of_quadexpr_is_a_normalised_copy(xs):
    x, y = xs[:2]
    q = x * y + x * y + x
    before = qterms(q)
    result = _simpleexpr(q)
    assert type(result) is QuadExpr and result is not q and qterms(q) == before
    assert qterms(result) == ((0.0, [(1.0, x)]), [(2.0, x, y)])


@pytest.mark.parametrize("make, error", [
    (lambda v, m: testtools.vec(v[:2]), ValueError),
    (lambda v, m: np.array(2.0), TevanoError),
    (lambda v, m: [v[0]], TevanoError),
    (lambda v, m: m.addConstr(v[0] <= 1), TevanoError),
    (lambda v, m: "3", TevanoError),
    (lambda v, m: testtools.vec([v[0]]).nl, TevanoError),
    (lambda v, m: testtools.vec([v[0]]).nl[0], TevanoError),
    (lambda v, m: (testtools.vec(v[:2]) * testtools.vec(v[:2]))[0:2], ValueError),
])
def test_simpleexpr_refuses(model, xs, make, error):
    with pytest.raises(error) as caught:
        _simpleexpr(make(xs, model))
    if error is TevanoError:
        assert caught.value.args == (-1, "Unable to convert argument to an expression")


def test_simpleexpr_reads_its_names_at_call_time(monkeypatch, xs):
    monkeypatch.setattr(_buildaids, "_isscalar", lambda value: False)
    with pytest.raises(TevanoError):
        _simpleexpr(3)


def test_simpleexpr_of_one_element_mquadexpr(xs):
    x = xs[0]
    q = MQuadExpr._from_quad_expr(x * x + x + x)
    assert not q._is_compact
    result = _simpleexpr(q)
    assert type(result) is QuadExpr and qterms(result) == ((0.0, [(2.0, x)]), [(1.0, x, x)])
    assert q.item().size() == 1 and q.item().getLinExpr().size() == 2  # the argument is left as it was
    # without quadratic terms: the (normalised) linear part
    cells = np.empty(1, dtype=object)
    cells[0] = QuadExpr()
    linear = MLinExpr._from_linexprs(np.array([x + x + 1], dtype=object))
    result = _simpleexpr(MQuadExpr(qearr=cells, ndle=linear))
    assert type(result) is LinExpr and testtools.terms(result) == (1.0, [(2.0, x)])
    with pytest.raises(ValueError):
        _simpleexpr(MQuadExpr._from_mvar_times_mvar(testtools.vec(xs[:2]), testtools.vec(xs[:2]), force_full=True))


@pytest.mark.parametrize("make", [lambda x: (x * x + x)[0:1], lambda x: (x * x + x).sum()], ids=["slice", "sum"])
def test_simpleexpr_of_full_mquadexpr_from_the_operators(xs, make):
    x = testtools.vec(xs[:1])
    q = make(x)
    assert isinstance(q, MQuadExpr) and not q._is_compact
    result = _simpleexpr(q)
    assert type(result) is QuadExpr and qterms(result) == ((0.0, [(1.0, xs[0])]), [(1.0, xs[0], xs[0])])


def test_simpleexpr_asserts_on_a_compact_mquadexpr():
    code = """
        import numpy as np
        from tevanopy._model import Model
        from tevanopy._buildaids import _simpleexpr
        m = Model()
        x = m.addMVar((1,))
        m.update()
        q = x @ np.eye(1) @ x
        assert q._is_compact
        try:
            print(type(_simpleexpr(q)).__name__)
        except AssertionError as e:
            print("AssertionError", e.args)
    """
    assert testtools.run_fresh(code).strip() == "AssertionError ()"
    assert testtools.run_optimised(code).strip() == "QuadExpr"


# ---- element indices ----------------------------------------------------------------

class SpyModel:
    def __init__(self, owns):
        self.owns, self.asked = owns, []

    def _owns(self, element):
        self.asked.append(element)
        return self.owns


@pytest.mark.parametrize("owner", [None, "own", "other"])
@pytest.mark.parametrize("state", ["valid", "pending", "removed"])
def test_extract_varlike_cindex(var_states, state, owner):
    var = var_states[state]
    spy = None if owner is None else SpyModel(owner == "own")
    if state == "valid" and owner != "other":
        assert _extract_varlike_cindex(source=var, model=spy) == var.__cindex__()
    else:
        with not_in_model("Variable") as caught:
            _extract_varlike_cindex(var, spy)
        assert caught.value.args[0] == NOT_IN_MODEL
    # the model is asked first, whatever the index
    assert spy is None or spy.asked == [var]


@pytest.fixture
def constr_states(model):
    x = model.addVar()
    valid, removed = model.addConstr(x <= 1), model.addConstr(x <= 2)
    model.update()
    model.remove(removed)
    model.update()
    return {"valid": valid, "pending": model.addConstr(x <= 3), "removed": removed}


@pytest.mark.parametrize("owner", [None, "own", "other"])
@pytest.mark.parametrize("state", ["valid", "pending", "removed"])
def test_extract_constrlike_cindex(constr_states, state, owner):
    constr = constr_states[state]
    spy = None if owner is None else SpyModel(owner == "own")
    if state == "valid" and owner != "other":
        assert _extract_constrlike_cindex(source=constr, model=spy) == constr.__cindex__()
    else:
        with not_in_model("Constraint") as caught:
            _extract_constrlike_cindex(constr, spy)
        assert caught.value.args[0] == NOT_IN_MODEL
    # a constraint without an index is refused before the model is asked
    assert spy is None or spy.asked == ([constr] if state == "valid" else [])


def test_extract_cindex_of_handles_and_real_models(model, xs):
    other = type(model)("other")
    try:
        c, q = model.addConstr(xs[0] <= 1), model.addConstr(xs[0] * xs[0] <= 1)
        model.update()
        assert _extract_varlike_cindex(testtools.vec([xs[2]]), model) == 2
        assert _extract_constrlike_cindex(MConstr.fromlist([c]), model) == 0
        assert _extract_constrlike_cindex(q, model) == _extract_constrlike_cindex(MQConstr.fromlist([q])) == 0
        with not_in_model("Variable"):
            _extract_varlike_cindex(xs[0], other)
        with not_in_model("Constraint"):
            _extract_constrlike_cindex(c, other)
        with pytest.raises(ValueError):
            _extract_varlike_cindex(testtools.vec(xs[:2]))
    finally:
        other.dispose()


def test_extract_cindex_refuses_other_kinds(model, xs):
    g = model.addGenConstrNL(xs[0], NLExpr(_ExprTree._from_var(xs[1])))
    model.update()
    c = model.addConstr(xs[0] <= 1)
    cases = [(_extract_varlike_cindex, 5, "variable"), (_extract_varlike_cindex, c, "variable"),
             (_extract_varlike_cindex, xs[0] + 1, "variable"), (_extract_constrlike_cindex, g, "constraint"),
             (_extract_varlike_cindex, testtools.vec(xs[:1]) + 1, "variable"),
             (_extract_varlike_cindex, testtools.vec(xs[:1]) * testtools.vec(xs[:1]), "variable"),
             (_extract_constrlike_cindex, testtools.vec(xs[:1]).nl, "constraint"),
             (_extract_constrlike_cindex, MGenConstr.fromlist([g]), "constraint"),
             (_extract_constrlike_cindex, xs[0], "constraint")]
    for fn, source, what in cases:
        with pytest.raises(TypeError) as caught:
            fn(source)
        assert str(caught.value) == format(source) + f" is not a {what}"


# ---- _convert_mle_to_predvar_predval ------------------------------------------------

def vars_of(x):
    return list(x._vararr.flat)


@pytest.mark.parametrize("form", ["compact", "full"])
def test_convert_x_minus_b(model, form):
    x = model.addMVar((3,))
    model.update()
    b = np.array([1.0, -2.0, 0.5])
    e = x - b
    assert e._is_compact
    if form == "full":
        e = e._to_full()
    xv, bv = _convert_mle_to_predvar_predval(mle=e)
    assert type(xv) is MVar and xv.shape == (3,)
    assert all(p is q for p, q in zip(vars_of(xv), vars_of(x)))
    assert bv.dtype == np.float64 and np.array_equal(bv, b)
    assert e._is_compact == (form == "compact")


def test_convert_reads_elements_in_row_major_order(model):
    x = model.addMVar((2, 3))
    model.update()
    b = np.arange(6.0).reshape(2, 3)
    view = full(x - b)[:, ::-1]
    assert not view._learr.flags.c_contiguous
    xv, bv = _convert_mle_to_predvar_predval(view)
    assert all(p is q for p, q in zip(vars_of(xv), vars_of(x[:, ::-1])))
    assert np.array_equal(bv, b[:, ::-1])


def test_convert_calls_a_rebound_vectorize(model, monkeypatch):
    x = model.addMVar((2, 2))
    model.update()
    calls = []
    real = np.vectorize

    def spy(pyfunc, **kwargs):
        calls.append(kwargs)
        return real(pyfunc, **kwargs)

    monkeypatch.setattr(np, "vectorize", spy)
    view = full(x - 1)[::-1]
    xv, bv = _convert_mle_to_predvar_predval(view)
    assert calls == [{"otypes": [object]}]
    assert all(p is q for p, q in zip(vars_of(xv), vars_of(x[::-1]))) and bv.tolist() == [[1.0] * 2] * 2


@pytest.mark.parametrize("make", [lambda x, y: 2 * x, lambda x, y: x + y, lambda x, y: x - x])
def test_convert_rejects(model, make):
    x, y = model.addMVar((2,)), model.addMVar((2,))
    model.update()
    assert _convert_mle_to_predvar_predval(make(x, y)) == (None, None)


@pytest.mark.parametrize("coeff, accepted", [(1.0000005, True), (0.9999995, True), (1.000002, False),
                                             (0.999998, False), (math.nan, False), (math.inf, False)])
def test_convert_coefficient_tolerance(xs, coeff, accepted):
    cells = np.empty(2, dtype=object)
    cells[:] = [LinExpr(1.0, xs[0]) + 4, LinExpr(coeff, xs[1])]
    xv, bv = _convert_mle_to_predvar_predval(MLinExpr._from_linexprs(cells))
    if accepted:
        assert vars_of(xv) == xs[:2] and list(bv) == [-4.0, 0.0]
    else:
        assert xv is None and bv is None


def test_convert_of_an_empty_expression_fails_in_get_constant(model):
    x = model.addMVar((0,))
    model.update()
    for e in (x - np.zeros(0), full(x - np.zeros(0))):
        with pytest.raises(ValueError):
            _convert_mle_to_predvar_predval(e)


# ---- _map_coldata_to_vars -----------------------------------------------------------

class Recorder(list):
    """Per-variable data that records its subscripts."""

    def __init__(self, *args):
        super().__init__(*args)
        self.read = []

    def __getitem__(self, i):
        self.read.append(i)
        return super().__getitem__(i)


def test_map_coldata_to_vars_of_variables(xs):
    v, w = xs[1], xs[2]
    data = [10, 20, 30]
    assert _map_coldata_to_vars(data, v) == 20
    assert _map_coldata_to_vars(coldata=data, v=[v, w]) == [20, 30]
    assert _map_coldata_to_vars(data, (w, v)) == [30, 20]
    result = _map_coldata_to_vars(data, {"b": w, "a": v})
    assert type(result) is keydict and list(result.items()) == [("b", 30), ("a", 20)]
    assert _map_coldata_to_vars(data, []) == [] and _map_coldata_to_vars(data, ()) == []
    empty = _map_coldata_to_vars(data, {})
    assert type(empty) is keydict and len(empty) == 0
    scalar = _map_coldata_to_vars(np.array([1.5, 2.5]), v)
    assert type(scalar) is np.float64 and scalar == 2.5
    with pytest.raises(IndexError):
        _map_coldata_to_vars([1], v)
    with pytest.raises(KeyError):
        _map_coldata_to_vars({}, v)


@pytest.mark.parametrize("state", ["pending", "removed"])
@pytest.mark.parametrize("wrap", [lambda v, ok: v, lambda v, ok: [ok, v], lambda v, ok: {"a": ok, "b": v}],
                         ids=["alone", "list", "dict"])
def test_map_coldata_to_vars_refuses_variables_without_index(var_states, state, wrap):
    data = Recorder([1.0, 2.0, 3.0])
    with not_in_model("Variable"):
        _map_coldata_to_vars(data, wrap(var_states[state], var_states["valid"]))
    assert all(i >= 0 for i in data.read)
    x = testtools.vec([var_states["valid"], var_states[state]])
    with not_in_model("Variable"):
        _map_coldata_to_vars(data, x)


def test_map_coldata_to_vars_of_matrix_variables(model):
    x, y = model.addMVar((2, 2)), model.addMVar((3,))
    model.update()
    data = [float(i) for i in range(7)]
    gathered = _map_coldata_to_vars(data, x, dtype=np.int32)
    assert gathered.dtype == np.int32 and gathered.tolist() == [[0, 1], [2, 3]]
    for dtype in (None, float):
        for v in ([x, y, x[1]], {"x": x, "y": y}):
            result = _map_coldata_to_vars(data, v, dtype)
            items = v if isinstance(v, list) else list(v.values())
            expected = [m._indexed_data(data, dtype) for m in items]
            got = result if isinstance(v, list) else list(result.values())
            assert [(r.dtype, r.tolist()) for r in got] == [(e.dtype, e.tolist()) for e in expected]


def test_map_coldata_to_vars_hands_the_data_as_given_to_replaced_gathers(model, monkeypatch):
    x, y = model.addMVar((2,)), model.addMVar((2,))
    model.update()
    seen = []

    class Spying(MVar):
        def _indexed_data(self, a, dtype):
            seen.append(a)
            return super()._indexed_data(a, dtype)

    data = [1.0, 2.0, 3.0, 4.0]
    _map_coldata_to_vars(data, [x, Spying(y._vararr)])
    assert seen == [data] and seen[0] is data
    original = MVar._indexed_data
    monkeypatch.setattr(MVar, "_indexed_data", lambda self, a, dtype: seen.append(a) or original(self, a, dtype))
    _map_coldata_to_vars(data, [x, y])
    assert len(seen) == 3 and all(a is data for a in seen)


def test_map_coldata_to_vars_refuses(xs, model):
    x = testtools.vec(xs[:2])
    data = [1, 2, 3, 4]
    with pytest.raises(AttributeError, match="_indexed_data"):
        _map_coldata_to_vars(data, [x, xs[0]])
    with pytest.raises(AttributeError, match="__cindex__"):
        _map_coldata_to_vars(data, [xs[0], x])
    for other in (x * x, x.nl):
        with pytest.raises(AttributeError, match="_indexed_data"):
            _map_coldata_to_vars(data, {"x": x, "e": other})
    with pytest.raises(TypeError):
        _map_coldata_to_vars(data, {xs[0]})
    with pytest.raises(TypeError):
        _map_coldata_to_vars(data, (v for v in xs))
