"""The array joining functions concatenate, hstack and vstack, their dispatcher
_apply_array_manipulation_routine and the element-array builders _copy_learr and
_copy_learr_qearr.

Results are compared with numpy's own join of the items' element arrays: the handle
classes must hold the very elements numpy's join gives, the expression classes the
values numpy's join of the items' values gives, over elements of their own.
"""

import functools

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy import _ndexpr as nd
from tevanopy._core import LinExpr, NLExpr, QuadExpr
from tevanopy._exception import TevanoError
from tevanopy._tvx import TVX
from testtools import close, run_fresh, run_optimised, value


class Items:
    """Matrix variables v, w (3,) and u (2, 3) with a solution, and items of every kind
    over them (see MAKERS)."""

    def __init__(self, model):
        self.model = model
        self.v = model.addMVar(3)
        self.w = model.addMVar(3)
        self.u = model.addMVar((2, 3))
        self.u2 = model.addMVar((2, 4))
        model.update()
        model._test_set_attr("X", np.linspace(0.5, 4.0, 20))
        self.constr = model.addConstr(self.v <= 1.0)
        self.constr2 = model.addConstr(self.w >= 0.0)
        self.qconstr = model.addConstr(self.v * self.w <= 2.0)
        self.genconstr = model.addGenConstrNL(self.w, self.v.nl * self.v.nl)
        model.update()

    def make(self, name):
        return MAKERS[name](self)


def _compact_lin(t):
    e = np.arange(9.0).reshape(3, 3) @ t.v + np.array([1.0, 2.0, 3.0])
    e._add_matmul_part(np.eye(3), t.w)
    assert e._is_compact and len(e._matmulparts) == 2
    return e


def _compact_quad(t):
    q = t.v[:1] * t.w[:1] + t.w[1:2] + 0.5
    q._add_quadpart(t.v[1:2], np.array([[2.0]]), t.v[2:])
    assert q._is_compact and len(q._quadparts) == 2
    return q


MAKERS = {
    "mvar": lambda t: t.v,
    "mvar2": lambda t: t.w,
    "array": lambda t: np.array([1.5, -2.0, 0.25]),
    "ints": lambda t: np.arange(3),
    "bools": lambda t: np.array([True, False, True]),
    "lin": lambda t: nd.MLinExpr._from_mvar(t.v, force_full=True) * 2.0 + 1.0,
    "lin_compact": _compact_lin,
    "quad": lambda t: t.v * t.w + t.v + 1.0,  # full, with a compact linear part
    "quad_compact": _compact_quad,  # shape (1,)
    "nl": lambda t: t.w.nl * t.w.nl + 1.0,
    "constr": lambda t: t.constr,
    "constr2": lambda t: t.constr2,
    "qconstr": lambda t: t.qconstr,
    "genconstr": lambda t: t.genconstr,
    # never joined
    "number": lambda t: 1.5,
    "npscalar": lambda t: np.float64(1.5),
    "list": lambda t: [1.0, 2.0, 3.0],
    "tuple": lambda t: (1.0, 2.0, 3.0),
    "csr_matrix": lambda t: sp.csr_matrix(np.ones((1, 3))),
    "csr_array": lambda t: sp.csr_array(np.ones((1, 3))),
    "var": lambda t: t.v[0].item(),
    "linexpr": lambda t: t.v[0].item() + 1.0,
    "quadexpr": lambda t: t.v[0].item() * t.w[0].item(),
    "nlexpr": lambda t: (t.v.nl + 1.0)[0].item(),
}

JOINS = {
    "hstack": (nd.hstack, np.hstack),
    "vstack": (nd.vstack, np.vstack),
    "concatenate": (nd.concatenate, np.concatenate),
    "concatenate-None": (functools.partial(nd.concatenate, axis=None), functools.partial(np.concatenate, axis=None)),
}
HANDLE_FIELDS = {nd.MVar: "_vararr", nd.MConstr: "_constrarr", nd.MQConstr: "_qconstrarr",
                 nd.MGenConstr: "_constrarr"}


@pytest.fixture
def items(model):
    return Items(model)


def held_cells(obj):
    """The scalar expression objects an expression holds."""
    if isinstance(obj, nd.MNLExpr):
        return list(obj._nlearr.flat)
    if isinstance(obj, nd.MQuadExpr):
        return ([] if obj._qearr is None else list(obj._qearr.flat)) + held_cells(obj._ndle)
    if isinstance(obj, nd.MLinExpr):
        return [] if obj._learr is None else list(obj._learr.flat)
    return []


def element_arrays(obj):
    return [a for a in (getattr(obj, f, None) for f in ("_learr", "_qearr", "_nlearr")) if a is not None]


def roots_or_none(item):
    """The trees of a nonlinear item's elements, None at every position of other items."""
    shape = np.shape(value(item))
    out = np.empty(shape, dtype=object)
    if isinstance(item, nd.MNLExpr):
        for i, e in np.ndenumerate(item._nlearr):
            out[i] = e._root
    return out


def check_join(ours, theirs, items, cls):
    """ours(items) against numpy's join theirs() of the items' element arrays (handle
    classes) or values (expression classes), for the result class cls."""
    field = HANDLE_FIELDS.get(cls)
    parts = [getattr(i, field) for i in items] if field else [value(i) for i in items]
    try:
        want = theirs(parts)
    except Exception as exc:  # numpy refuses the shapes: so must the join
        with pytest.raises(type(exc)):
            ours(items)
        return None
    before = [value(i) for i in items if not field]
    result = ours(items)
    assert type(result) is cls
    if field:
        got = getattr(result, field)
        assert got.shape == want.shape and all(a is b for a, b in zip(got.flat, want.flat))
        assert not any(np.shares_memory(got, p) for p in parts)
        return result
    assert close(value(result), want)
    assert [close(value(i), b) for i, b in zip(items, before)] == [True] * len(before)
    theirs_cells = {id(c) for i in items for c in held_cells(i)}
    assert not theirs_cells & {id(c) for c in held_cells(result)}
    assert not any(np.shares_memory(a, b) for a in element_arrays(result) for i in items
                   for b in element_arrays(i) + [i] if isinstance(b, np.ndarray))
    if cls is nd.MLinExpr:
        assert result._matmulparts is None and result._const is None
        assert all(type(c) is LinExpr for c in result._learr.flat)
    elif cls is nd.MQuadExpr:
        assert result._quadparts is None and not result._ndle._is_compact
        assert result._qearr.shape == result._ndle.shape
        for qe in result._qearr.flat:
            assert type(qe) is QuadExpr
            assert qe.getLinExpr().size() == 0 and qe.getLinExpr().getConstant() == 0.0
    else:
        assert all(type(c) is NLExpr for c in result._nlearr.flat)
        shared = theirs([roots_or_none(i) for i in items])
        for got, tree in zip(result._nlearr.flat, shared.flat):
            assert tree is None or got._root is tree
    return result


DISPATCH = [
    (("mvar", "mvar2"), nd.MVar),
    (("mvar",), nd.MVar),
    (("constr", "constr2"), nd.MConstr),
    (("qconstr", "qconstr"), nd.MQConstr),
    (("genconstr", "genconstr"), nd.MGenConstr),
    (("mvar", "array"), nd.MLinExpr),
    (("array", "ints", "bools"), nd.MLinExpr),
    (("lin", "lin_compact"), nd.MLinExpr),
    (("lin_compact",), nd.MLinExpr),
    (("array", "mvar", "lin"), nd.MLinExpr),
    (("lin", "quad"), nd.MQuadExpr),
    (("mvar", "quad_compact", "array"), nd.MQuadExpr),
    (("quad", "quad_compact", "lin_compact"), nd.MQuadExpr),
    (("mvar", "nl"), nd.MNLExpr),
    (("nl", "lin_compact", "quad", "array"), nd.MNLExpr),
    (("quad_compact", "nl", "mvar2"), nd.MNLExpr),
    # refused whatever numpy would do with them
    (("constr", "qconstr"), ValueError),
    (("constr", "mvar"), ValueError),
    (("genconstr", "constr"), ValueError),
    (("lin", "constr"), ValueError),
    (("nl", "qconstr"), ValueError),
    *((("mvar", name), ValueError) for name in
      ("number", "npscalar", "list", "tuple", "csr_matrix", "csr_array", "var", "linexpr", "quadexpr", "nlexpr")),
    (("array", "number"), ValueError),
    (("nl", "nlexpr"), ValueError),
]


@pytest.mark.parametrize("join", JOINS.values(), ids=JOINS.keys())
@pytest.mark.parametrize("names, cls", DISPATCH, ids=["+".join(n) for n, _ in DISPATCH])
def test_dispatch_against_numpy(items, join, names, cls):
    tup = tuple(items.make(n) for n in names)
    ours, theirs = join
    if cls is ValueError:
        with pytest.raises(ValueError, match="^Invalid types for array manipulation routine$"):
            ours(tup)
    else:
        check_join(ours, theirs, tup, cls)


SHAPES = [
    # the element arrays' own shapes decide, as numpy decides
    ("hstack", ("u", "u2"), {}, nd.MVar),
    ("concatenate", ("u", "u2"), {"axis": 1}, nd.MVar),
    ("concatenate", ("u", "u2"), {"axis": None}, nd.MVar),
    ("concatenate", ("u", "u2"), {"axis": -1}, nd.MVar),
    ("concatenate", ("u", "u2"), {}, nd.MVar),  # numpy's ValueError
    ("vstack", ("v", "w"), {}, nd.MVar),
    ("vstack", ("u", "v"), {}, nd.MVar),
    ("concatenate", ("u", "u"), {"axis": 2}, nd.MVar),  # numpy's AxisError
    ("concatenate", ("u", "u"), {"axis": 1.0}, nd.MVar),  # numpy's TypeError
    ("concatenate", ("v0", "v0"), {}, nd.MVar),  # zero-dimensional
    ("hstack", ("v0", "v0"), {}, nd.MVar),
    ("hstack", ("u", "ones22"), {}, nd.MLinExpr),
    ("vstack", ("u", "ones22"), {}, nd.MLinExpr),
    ("concatenate", ("uu", "u2"), {"axis": 1}, nd.MQuadExpr),
    ("concatenate", ("uu", "ones22"), {"axis": None}, nd.MQuadExpr),
    ("hstack", ("u", "u2nl"), {}, nd.MNLExpr),
    ("concatenate", ("ones0", "v0"), {}, nd.MLinExpr),
    ("hstack", ("ones0", "v0"), {}, nd.MLinExpr),
]
SHAPE_ITEMS = {
    "u": lambda t: t.u, "u2": lambda t: t.u2, "v": lambda t: t.v, "w": lambda t: t.w, "v0": lambda t: t.v[0],
    "ones22": lambda t: np.ones((2, 2)), "ones0": lambda t: np.array(7.0), "uu": lambda t: t.u * t.u + 1.0,
    "u2nl": lambda t: t.u2.nl + 1.0,
}


@pytest.mark.parametrize("fn, names, kwargs, cls", SHAPES,
                         ids=[f"{f}-{'+'.join(n)}-{k}" for f, n, k, _ in SHAPES])
def test_shapes_against_numpy(items, fn, names, kwargs, cls):
    tup = tuple(SHAPE_ITEMS[n](items) for n in names)
    check_join(lambda t: getattr(nd, fn)(t, **kwargs), lambda p: getattr(np, fn)(p, **kwargs), tup, cls)


def test_joined_handles_hold_the_items_elements(items):
    x, y = items.u, items.u2
    z = nd.hstack((x, y))
    assert z.shape == (2, 7) and z._vararr[0, 3] is y._vararr[0, 0] and z._vararr[1, 2] is x._vararr[1, 2]
    assert z._cmodel is x._cmodel
    c = nd.concatenate([items.constr, items.constr2, items.constr])
    assert c.shape == (9,) and c._constrarr[6] is items.constr._constrarr[0]


def test_subclass_items_give_the_namespace_class(items):
    class Sub(nd.MVar):
        pass

    class SubLin(nd.MLinExpr):
        pass

    a = Sub(items.v._vararr)
    assert type(nd.hstack((a, a))) is nd.MVar
    e = SubLin(nd.MLinExpr._from_mvar(items.v, force_full=True)._learr)
    assert type(nd.hstack((e, a))) is nd.MLinExpr


def test_a_matrix_object_as_the_sequence_is_iterated_by_index(items):
    z = nd.hstack(items.v)
    assert type(z) is nd.MVar and z.shape == (3,) and z.tolist() == items.v.tolist()
    rows = nd.vstack(items.u)
    assert rows.shape == (2, 3) and rows.tolist() == items.u.tolist()


@pytest.mark.parametrize("fn", [nd.hstack, nd.vstack, nd.concatenate])
def test_sequences_without_items(items, fn):
    with pytest.raises(ValueError):
        fn(())
    with pytest.raises(ValueError):
        fn([])
    # a generator is used up by the first test; the join then gets no element array
    with pytest.raises(ValueError):
        fn(x for x in (items.v, items.w))
    with pytest.raises(TypeError):
        fn(5)


def test_the_dispatcher_passes_what_the_routine_accepts_for_no_items(items):
    seen = []

    def routine(arrays):
        seen.append(arrays)
        return np.empty((0, 2), dtype=object)

    # the generator of a mixture is used up by the first test; the second then holds
    for tup, cls in (((), nd.MVar), ((x for x in (items.v, items.w)), nd.MVar),
                     ((x for x in (items.v, np.ones(3))), nd.MConstr)):
        z = nd._apply_array_manipulation_routine(routine, tup)
        assert type(z) is cls and z.shape == (0, 2) and z._cmodel is None
    assert seen == [[], [], []] and all(type(s) is list for s in seen)


def test_each_rule_traverses_the_sequence_afresh(items):
    class Counting:
        def __init__(self, seq):
            self.seq, self.passes = seq, 0

        def __iter__(self):
            self.passes += 1
            return iter(self.seq)

    for seq, passes in (((items.v, items.w), 2), ((items.v, np.ones(3)), 6), ((items.v, 1.0), 7)):
        counting = Counting(seq)
        try:
            nd.hstack(counting)
        except ValueError:
            pass
        assert counting.passes == passes


def test_routines_are_fetched_at_each_call(items, monkeypatch):
    calls = []
    for name in ("hstack", "vstack", "concatenate"):
        original = getattr(np, name)
        monkeypatch.setattr(np, name, lambda arrays, _f=original, _n=name, **kw: calls.append((_n, kw)) or _f(
            arrays, **kw))
    nd.hstack((items.v, items.w))
    nd.vstack((items.v, items.w))
    nd.concatenate((items.v, items.w), axis=None)
    assert calls == [("hstack", {}), ("vstack", {}), ("concatenate", {"axis": None})]


def test_public_functions_find_the_dispatcher_by_name(items, monkeypatch):
    seen = []
    monkeypatch.setattr(nd, "_apply_array_manipulation_routine", lambda f, t: seen.append((f, t)) or "joined")
    tup = (items.v,)
    assert nd.hstack(tup) == "joined" and nd.vstack(tup) == "joined"
    assert nd.concatenate(tup, axis="anything") == "joined"
    assert seen[0] == (np.hstack, tup) and seen[1] == (np.vstack, tup)
    f, t = seen[2]
    assert type(f) is functools.partial and f.func is np.concatenate and f.args == ()
    assert f.keywords == {"axis": "anything"} and t is tup


def test_conversions_and_joins_in_order(items, monkeypatch):
    events = []

    def spy(name):
        original = getattr(nd, name)

        def convert(obj):
            events.append((name, obj))
            return original(obj)

        monkeypatch.setattr(nd, name, convert)

    spy("_copy_learr")
    spy("_copy_learr_qearr")

    def routine(arrays):
        events.append(("join", type(arrays), [type(a.flat[0]).__name__ for a in arrays]))
        return np.concatenate(arrays)

    v, lin, q, a = items.v, items.make("lin"), items.make("quad"), np.ones(3)
    nd._apply_array_manipulation_routine(routine, [v, a, lin])
    assert events == [("_copy_learr", v), ("_copy_learr", a), ("_copy_learr", lin),
                      ("join", list, ["LinExpr"] * 3)]
    events.clear()
    r = nd._apply_array_manipulation_routine(routine, [lin, q, v])
    assert events == [("_copy_learr_qearr", lin), ("_copy_learr_qearr", q), ("_copy_learr_qearr", v),
                      ("join", tuple, ["QuadExpr"] * 3), ("join", tuple, ["LinExpr"] * 3)]
    assert type(r) is nd.MQuadExpr and r.shape == (9,)


def test_constructors_of_the_namespace_classes(items, monkeypatch):
    calls = []
    for cls in (nd.MLinExpr, nd.MQuadExpr, nd.MNLExpr):
        original = cls.__init__

        def init(self, *args, _orig=original, _cls=cls.__name__, **kwargs):
            calls.append((_cls, len(args), sorted(kwargs)))
            _orig(self, *args, **kwargs)

        monkeypatch.setattr(cls, "__init__", init)
    nd.hstack((items.v, np.ones(3)))
    assert calls[-1] == ("MLinExpr", 1, [])
    calls.clear()
    nd.hstack((items.v, items.make("quad")))
    assert calls[-2:] == [("MLinExpr", 1, []), ("MQuadExpr", 0, ["ndle", "qearr"])]
    calls.clear()
    nd.hstack((items.v, items.make("nl")))
    assert calls[-1] == ("MNLExpr", 1, [])


def test_nonlinear_rule_makes_one_nlexpr_per_tree(items, monkeypatch):
    coerced, made = [], []
    n, v = items.make("nl"), items.v
    empty = (v[:0], n[:0])
    coerce = nd.MNLExpr._coerce_to_exprtree_array
    monkeypatch.setattr(nd.MNLExpr, "_coerce_to_exprtree_array",
                        staticmethod(lambda value: coerced.append(value) or coerce(value)))
    monkeypatch.setattr(nd, "NLExpr", lambda *args: made.append(args) or NLExpr(*args))
    r = nd.hstack((v, n))
    assert coerced == [v, n] and len(made) == 6 and all(len(a) == 1 for a in made)
    assert all(a[0] is e._root for a, e in zip(made, r._nlearr))
    made.clear()
    r = nd.hstack(empty)
    assert type(r) is nd.MNLExpr and r.shape == (0,) and r._nlearr.dtype == object and made == []


def test_nonlinear_rule_refuses_a_quadratic_item_without_elements(items):
    with pytest.raises(ValueError):
        nd.hstack((items.make("nl")[:0], items.make("quad")[:0]))


def test_an_array_of_variables_is_taken_as_constants(items):
    with pytest.raises(TypeError):
        nd.hstack((items.v, items.v._vararr))


@pytest.mark.parametrize("partner", ["array", "quad", "nl"])
def test_compact_items_have_their_parts_merged_and_keep_their_form(items, partner):
    lin, quad = items.make("lin_compact"), items.make("quad_compact")
    before = value(lin), value(quad)
    nd.hstack((lin, items.make(partner)))
    nd.hstack((quad, items.make(partner))) if partner != "array" else None
    assert lin._is_compact and len(lin._matmulparts) == 1 and close(value(lin), before[0])
    if partner != "array":
        assert quad._is_compact and len(quad._quadparts) == 1 and close(value(quad), before[1])
        assert quad._ndle._is_compact


@pytest.mark.parametrize("keep, compact_after", [(1, True), (0, False)])
def test_quadratic_rule_keeps_a_compact_linear_part_only_while_compact_forms_are_kept(
        items, monkeypatch, keep, compact_after):
    q = items.make("quad")
    assert q._ndle._is_compact
    monkeypatch.setattr(nd.MLinExpr, "_keep_compact", keep)
    before = value(q)
    r = nd.hstack((q, items.v))
    assert q._ndle._is_compact is compact_after and close(value(q), before)
    assert close(value(r), np.hstack((before, value(items.v))))


@pytest.mark.parametrize("name", ["lin", "lin_compact", "quad", "quad_compact"])
def test_results_and_items_change_independently(items, name):
    e = items.make(name)
    r = nd.hstack((e, e))
    item_before, result_before = value(e), value(r)
    r += np.arange(float(r.size))
    assert close(value(e), item_before)
    r_after = value(r)
    e += 10.0
    assert close(value(r), r_after) and close(r_after, result_before + np.arange(float(r.size)))
    cells = held_cells(r)
    assert len({id(c) for c in cells}) == len(cells)


# ---- the element-array builders -------------------------------------------------------


@pytest.mark.parametrize("arr", [np.array([True, False]), np.arange(4).reshape(2, 2), np.float32(2.5) * np.ones(3),
                                 np.array(7.0)], ids=["bool", "int", "float32", "0-d"])
def test_copy_learr_of_numeric_arrays(arr):
    learr = nd._copy_learr(arr)
    assert learr.shape == arr.shape and learr.dtype == object
    assert [(le.size(), le.getConstant()) for le in learr.flat] == [(0, float(v)) for v in arr.flat]


@pytest.mark.parametrize("arr", [np.array([1 + 2j]), np.array(["1.5"]), np.array([None], dtype=object)],
                         ids=["complex", "str", "object"])
def test_copy_learr_refuses_arrays_that_do_not_cast_safely_to_float(arr):
    with pytest.raises(TypeError):
        nd._copy_learr(arr)
    with pytest.raises(TypeError):
        nd.hstack((np.ones(1), arr))


@pytest.mark.parametrize("name", ["mvar", "lin", "lin_compact"])
def test_copy_learr_gives_new_elements_of_the_items_value(items, name):
    obj = items.make(name)
    learr = nd._copy_learr(obj)
    assert learr.shape == obj.shape and all(type(le) is LinExpr for le in learr.flat)
    assert close([le.getValue() for le in learr], value(obj))
    assert not {id(c) for c in learr.flat} & {id(c) for c in held_cells(obj)}


@pytest.mark.parametrize("name", ["mvar", "array", "lin", "lin_compact", "quad", "quad_compact"])
def test_copy_learr_qearr_splits_new_elements(items, name):
    obj = items.make(name)
    pair = nd._copy_learr_qearr(obj)
    assert type(pair) is tuple and len(pair) == 2
    qearr, learr = pair
    assert qearr.shape == learr.shape == np.shape(value(obj))
    assert all(type(qe) is QuadExpr and qe.getLinExpr().size() == 0 for qe in qearr.flat)
    assert all(type(le) is LinExpr for le in learr.flat)
    got = [qe.getValue() + le.getValue() for qe, le in zip(qearr.flat, learr.flat)]
    assert close(np.reshape(got, qearr.shape), value(obj))
    assert not {id(c) for c in [*qearr.flat, *learr.flat]} & {id(c) for c in held_cells(obj)}


def test_element_builders_assert_the_class_they_convert(items):
    class Fake:
        _is_compact = True

    for fn, obj in ((nd._copy_learr, items.make("quad")), (nd._copy_learr, items.make("quad_compact")),
                    (nd._copy_learr_qearr, Fake())):
        with pytest.raises(AssertionError) as info:
            fn(obj)
        assert info.value.args == ()
    for fn in (nd._copy_learr, nd._copy_learr_qearr):
        with pytest.raises(AttributeError, match="_is_compact"):
            fn(5)


def test_element_builders_without_assertions():
    out = run_optimised("""
        import numpy as np
        from tevanopy._model import Model
        from tevanopy import _ndexpr as nd
        m = Model("t"); v = m.addMVar(3); m.update()
        class Fake:
            _is_compact = True
            def _to_full(self):
                return "full"
        for fn, obj in ((nd._copy_learr, v * v), (nd._copy_learr_qearr, Fake())):
            try:
                fn(obj)
            except AttributeError as exc:
                print(type(exc).__name__)
    """)
    assert out.split() == ["AttributeError", "AttributeError"]


# ---- handles joined from several models ------------------------------------------------


def test_handles_joined_from_several_models_refuse_model_data(items):
    from tevanopy._model import Model

    other = Model("other")
    try:
        y = other.addMVar(2)
        other.update()
        c = other.addConstr(y <= 1.0)
        other.update()
        x = nd.hstack((items.v, y))
        cons = nd.hstack((items.constr, c))
        assert x.shape == (5,) and x._cmodel is items.v._cmodel and cons._cmodel is items.constr._cmodel
        lb = items.v.LB.copy()
        for access in (lambda: x.X, lambda: x.setAttr("LB", 2.0), lambda: x._indexed_data(np.arange(5.0), float),
                       lambda: cons.getAttr("CLabel"), lambda: setattr(cons, "CLabel", "a")):
            with pytest.raises(TevanoError) as info:
                access()
            assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
        assert (items.v.LB == lb).all()
    finally:
        other.dispose()


# ---- names rebound while a join runs ---------------------------------------------------


def test_classes_rebound_and_collected_while_a_join_runs():
    # The only reference to a namespace class is dropped (and the class collected) by
    # user code that runs while the join still needs that class.
    out = run_fresh("""
        import gc
        from tevanopy import _ndexpr as nd
        from tevanopy._model import Model

        def drop(name, other):
            setattr(nd, name, other)
            gc.collect()
            global junk
            junk = [bytes([0x41]) * n for n in range(800, 1200) for _ in range(4)]

        class Rebinding:
            # the second traversal (the constraint rule's) rebinds MConstr at its first item
            def __init__(self):
                self.passes = 0
            def __iter__(self):
                self.passes += 1
                return self.rebind() if self.passes == 2 else iter([1])
            def rebind(self):
                drop("MConstr", type("Other", (), {}))
                yield 1

        nd.MConstr = type("Gone", (), {})
        try:
            nd.hstack(Rebinding())
        except ValueError as exc:
            print(exc)

        m = Model("t"); v = m.addMVar(3); m.update()

        # reading the item's form binds its own class, which the check of its class sees
        class Lin(nd.MLinExpr):
            @property
            def _is_compact(self):
                drop("MLinExpr", Lin)
                return False

        item = Lin(nd.MLinExpr._from_mvar(v, force_full=True)._learr)
        nd.MLinExpr = type("Gone", (), {})
        learr = nd._copy_learr(item)
        print(learr.shape, learr[0] is not item._learr[0])
    """)
    assert out.splitlines() == ["Invalid types for array manipulation routine", "(3,) True"]
