"""The module curvefns: ten nonlinear functions of scalar and matrix objects."""

import inspect

import numpy as np
import pytest

import testtools
from tevanopy import curvefns
from tevanopy._core import LinExpr, NLExpr, _ExprTree
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr
from testtools import count_builders, tree, trees

FUNCTIONS = ["sqrt", "sin", "cos", "tan", "exp", "log", "log2", "log10", "logistic", "square"]


def test_module_layout():
    names = [k for k in testtools.fresh_namespace("tevanopy.curvefns") if not k.startswith("__")]
    assert names == ["NLExpr", "_ExprTree", "MVar", "MLinExpr", "MQuadExpr", "MNLExpr", "_apply_curvefns",
                     *FUNCTIONS]
    assert curvefns.__doc__
    for name in FUNCTIONS:
        fn = getattr(curvefns, name)
        assert fn.__doc__ and fn.__qualname__ == name and fn.__module__ == "tevanopy.curvefns"
        assert str(inspect.signature(fn)) == "(expr)"
    assert str(inspect.signature(curvefns._apply_curvefns)) == "(arg, nl_func)"


def test_loading_imports_no_numpy_and_happens_once():
    out = testtools.run_fresh("""
        import importlib.util, sys, warnings
        warnings.simplefilter("error")
        found = importlib.util.find_spec("tevanopy.curvefns")
        first = importlib.util.module_from_spec(found)
        second = importlib.util.module_from_spec(found)
        found.loader.exec_module(first)
        print("numpy" in sys.modules)
        try:
            found.loader.exec_module(second)
        except RuntimeError as exc:
            print(exc)
    """).splitlines()
    assert out == ["False", "Module 'curvefns' has already been imported. Re-initialisation is not supported."]


SCALARS = {
    "float": lambda e: 4.0,
    "int": lambda e: 2,
    "Var": lambda e: e.v,
    "LinExpr": lambda e: LinExpr(2.0, e.v) + 1.0,
    "QuadExpr": lambda e: e.v * e.v,
    "NLExpr": lambda e: NLExpr._from_var(e.v),
}


@pytest.mark.parametrize("kind", list(SCALARS))
@pytest.mark.parametrize("name", FUNCTIONS)
def test_scalar_arguments(nlenv, name, kind):
    arg = SCALARS[kind](nlenv)
    got = getattr(curvefns, name)(arg)
    assert type(got) is NLExpr
    root = NLExpr._coerce_to_exprtree(arg)
    assert tree(got) == (name, tree(root))
    if kind == "NLExpr":
        assert got is not arg and got._root.children[0] is arg._root


def _var_trees(vararr):
    # Filled cell by cell: numpy 1.x's vectorize would unpack the tuple of a 0-d result.
    out = np.empty(vararr.shape, dtype=object)
    for idx, v in np.ndenumerate(vararr):
        out[idx] = ("var", v)
    return out


MATRICES = {
    "MVar": (lambda e: e.x, lambda e, a: _var_trees(a._vararr)),
    "0-d MVar": (lambda e: e.x[1, 2], lambda e, a: _var_trees(a._vararr)),
    "compact MLinExpr": (lambda e: MLinExpr._from_matmul_right(A=np.diag([2.0, 3.0, 4.0]), x=e.y),
                         lambda e, a: np.array([("multiply", ("constant", c), ("var", v)) for c, v in
                                                zip([2.0, 3.0, 4.0], e.y._vararr)] + [None], dtype=object)[:3]),
    "full MLinExpr": (lambda e: MLinExpr._from_mvar(e.y, force_full=True),
                      lambda e, a: np.array([("multiply", ("constant", 1.0), ("var", v)) for v in e.y._vararr]
                                            + [None], dtype=object)[:3]),
    "MNLExpr": (lambda e: e.n, lambda e, a: trees(a)),
}
if hasattr(MQuadExpr, "_extract_quadexpr"):
    MATRICES["MQuadExpr"] = (lambda e: e.y * e.y, lambda e, a: np.array(
        [tree(NLExpr._coerce_to_exprtree(v * v)) for v in e.y._vararr] + [None], dtype=object)[:3])


@pytest.mark.parametrize("kind", list(MATRICES))
@pytest.mark.parametrize("name", FUNCTIONS)
def test_matrix_arguments(nlenv, name, kind):
    make, expected = MATRICES[kind]
    arg = make(nlenv)
    want = expected(nlenv, arg)
    got = getattr(curvefns, name)(arg)
    assert type(got) is MNLExpr and got.shape == arg.shape
    assert [tree(e) for e in got._nlearr.flat] == [(name, t) for t in want.flat]
    if kind == "MNLExpr":
        assert all(g is not e and g._root.children[0] is e._root for g, e in zip(got._nlearr.flat, arg._nlearr.flat))
        assert [tree(e) for e in arg._nlearr.flat] == list(want.flat)  # the argument is unchanged


def test_a_compact_linear_argument_gives_the_same_as_its_full_form(nlenv):
    compact = MLinExpr._from_matmul_right(A=np.eye(3), x=nlenv.y) + 1.0
    got = curvefns.log(compact)
    assert compact._is_compact
    assert (trees(got) == trees(curvefns.log(compact._to_full()))).all()


def test_element_calls(nlenv, monkeypatch):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_exp", "_from_var"])
    curvefns.exp(nlenv.x)
    assert counts == {"_from_exp": 7, "_from_var": 6}  # one trial call on the first tree


def test_arguments_without_elements_raise(nlenv, monkeypatch):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_sin"])
    empty = nlenv.model.addMVar((0, 2))
    for arg in (empty, MNLExpr._from_mvar(empty), MLinExpr._from_mvar(empty)):
        with pytest.raises(ValueError, match="size 0"):
            curvefns.sin(arg)
    assert counts["_from_sin"] == 0


@pytest.mark.parametrize("arg", [np.array([1.0, 2.0]), [1.0], "s", None], ids=["ndarray", "list", "str", "None"])
def test_other_arguments_take_the_scalar_road(arg):
    with pytest.raises(TypeError, match="to an expression tree"):
        curvefns.exp(arg)


def test_keyword_and_namespace_lookups(nlenv, monkeypatch):
    assert tree(curvefns.sqrt(expr=nlenv.v)) == ("sqrt", ("var", nlenv.v))
    assert tree(curvefns._apply_curvefns(nl_func=_ExprTree._from_cos, arg=1.0)) == ("cos", ("constant", 1.0))
    seen = []
    monkeypatch.setattr(curvefns, "_apply_curvefns", lambda arg, f: seen.append((arg, f)) or "rebound")
    assert curvefns.tan(3) == "rebound" and seen == [(3, _ExprTree._from_tan)]
    monkeypatch.undo()
    monkeypatch.setattr(_ExprTree, "_from_log2", staticmethod(lambda t: _ExprTree._from_log10(t)))
    assert tree(curvefns.log2(1.0))[0] == "log10"


def test_names_are_read_in_call_order(monkeypatch):
    # `_apply_curvefns(expr, _ExprTree._from_exp)`: the dispatcher's name comes first.
    monkeypatch.delattr(_ExprTree, "_from_exp")
    monkeypatch.delattr(curvefns, "_apply_curvefns")
    with pytest.raises(NameError, match="_apply_curvefns"):
        curvefns.exp(1.0)
    monkeypatch.undo()

    # `NLExpr(nl_func(root))`: the class is read before the builder runs.
    class Other:
        def __init__(self, tree):
            pass

    def rebinding_builder(tree):
        monkeypatch.setattr(curvefns, "NLExpr", Other)
        return tree

    assert type(curvefns._apply_curvefns(1.0, rebinding_builder)) is NLExpr


def test_matrix_constraint_road(nlenv):
    m = nlenv.model
    z = m.addMVar((2, 3))
    m.update()
    c = m.addConstr(z == curvefns.sin(nlenv.x + nlenv.x))
    m.update()
    assert c.shape == (2, 3) and (c.getAttr("GForm") == 8).all()
