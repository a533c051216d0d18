"""Reference leaks: repeating an operation must not grow the interpreter's memory.

Each case runs an operation many times after a warm-up and compares the number of
allocated memory blocks; a leaked reference per call would leave thousands behind.
"""

import gc
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy._exception import TevanoError
from testtools import get_field

REPEAT = 2000


def allocated_blocks():
    gc.collect()
    return sys.getallocatedblocks()


def growth(op):
    """The least block growth of three rounds: caches that warm up grow in the first
    rounds only, while a leak grows by at least one block per call in every round."""
    for _ in range(50):
        op()
    rounds = []
    for _ in range(3):
        before = allocated_blocks()
        for _ in range(REPEAT):
            op()
        rounds.append(allocated_blocks() - before)
    return min(rounds)


@pytest.fixture
def objects(model):
    from tevanopy._ndexpr import MConstr, MLinExpr

    x = model.addMVar((4, 3))
    v = model.addVar()
    c = model.addConstr(v <= 1)
    model.update()
    model._test_set_attr("X", np.arange(13.0))
    A = sp.random(5, 4, density=0.5, format="csr", random_state=1)
    handle = MConstr(np.array([c], dtype=object))
    return {"model": model, "x": x, "v": v, "A": A, "handle": handle, "MLinExpr": MLinExpr}


def _batch_roundtrip():
    from tevanopy._batch import Batch
    import tevanopy._model as _model

    _model._test_add_batch("leak-check", status=6, json='{"x": 1}')
    with Batch("leak-check") as b:
        b.BatchStatus
        b.getJSONSolution()


def _build_aids(o):
    from tevanopy import _buildaids as b

    b._listify(3, [(1, 2)], opt={(0, 1, 2): 1}).listify("opt", 0)
    b._nd_indexed_names("x", (2, 3)), b._indexname("x", (1, 2))
    gen = (i + j for i in range(2) for j in range(2))
    key = b._genexpr_key(gen)
    next(gen), key()
    b._simpleexpr(o["x"][0, 0]), b._convert_mle_to_predvar_predval(o["x"][0] - 1.0)
    b._map_coldata_to_vars(np.arange(13.0), {"a": o["x"], "b": o["x"][0]})
    b._map_coldata_to_vars(np.arange(13.0), [o["v"]])


OPERATIONS = {
    "mvar indexing": lambda o: o["x"][1:, ::2],
    "mvar sum": lambda o: o["x"].sum(axis=0),
    "mvar attribute read": lambda o: o["x"].getAttr("X"),
    "mvar attribute write": lambda o: o["x"].setAttr("UB", 5.0),
    "compact product": lambda o: o["MLinExpr"]._from_matmul_right(o["A"], o["x"][:, 0]),
    "full form and value": lambda o: o["MLinExpr"]._from_mvar(o["x"], force_full=True).getValue(),
    "compact value": lambda o: o["MLinExpr"]._from_matmul_right(o["A"], o["x"][:, 0]).getValue(),
    "text form": lambda o: repr(o["MLinExpr"]._from_mvar(o["x"][0])),
    "handle attribute read": lambda o: o["handle"].getAttr("CLabel"),
    "attribute error": lambda o: pytest.raises(AttributeError, o["x"].getAttr, "NoSuchAttr"),
    "scalar arithmetic": lambda o: (2 * o["v"] + 1) * o["v"] - 3,
    "batch round trip": lambda o: _batch_roundtrip(),
    "nonlinear operators": lambda o: _nonlinear_round(o["x"]),
    "nonlinear failures": lambda o: _nonlinear_failures(o["x"]),
    "model-building aids": _build_aids,
    "quadratic forms": lambda o: _quadratic_round(o["x"]),
    "quadratic failures": lambda o: _quadratic_failures(o["x"]),
    "joins": lambda o: _joins(o["x"], o["handle"]),
}


def _joins(x, handle):
    from tevanopy import _ndexpr as nd

    nd.hstack((x, x)), nd.concatenate((handle, handle), axis=None)
    nd.vstack((x, np.ones(3), x[0] + 1.0)), nd.hstack((x * x, x)), nd.concatenate((x.nl, x), axis=1)
    for op, error in ((lambda: nd.hstack((x, 1.0)), ValueError), (lambda: nd.vstack((x, np.ones(2))), ValueError),
                      (lambda: nd.hstack(()), ValueError), (lambda: nd.hstack((x, np.array(["a"]))), TypeError)):
        with pytest.raises(error):
            op()


def _quadratic_round(x):
    from tevanopy._ndexpr import MQuadExpr

    q = MQuadExpr._from_quadfun(x[:, 0], np.ones((4, 4)), x[:, 1], c=np.ones(4), z=x[:, 2], d=1.0)
    q.getValue(), q.copy(), repr(q), q.item()
    f = x * x
    f[0] = x[0, 0] * x[1, 1]
    f[1:] = f[:-1]
    f[2, 1] = 3.0
    f[[0, 1]].sum(axis=0).getValue(), repr(f), f.copy().clear()


def _quadratic_failures(x):
    from tevanopy._ndexpr import MQuadExpr

    f = x * x
    damaged = x * x
    damaged._qearr[2, 1] = 3  # the copy fails after the cells before it are copied
    for op, error in ((lambda: f.__setitem__(0, "abc"), ValueError), (lambda: f.sum(axis=5), TevanoError),
                      (lambda: f[0:2].__setitem__(0, np.ones(4)), ValueError),
                      (lambda: MQuadExpr._from_quadfun(x[:, 0], np.ones((3, 3)), x[:, 1]), ValueError),
                      (damaged.copy, TypeError)):
        with pytest.raises(error):
            op()


def _nonlinear_round(x):
    from tevanopy import curvefns

    n = x[:2, :2].nl
    n += 1.0
    n[0] = x[0, :2]
    repr((-(n ** 3) / 2.0 - curvefns.exp(n)).sum(axis=0) @ np.ones((2, 1)))
    n[[0, 1]][0:1]


def _nonlinear_failures(x):
    n = x[:2, :2].nl
    for op, error in ((lambda: n + np.ones(3), ValueError), (lambda: n.__iadd__(np.ones((3, 2))), ValueError),
                      (lambda: n.sum(axis=5), TevanoError), (lambda: n.__setitem__(0, [1]), ValueError)):
        with pytest.raises(error):
            op()


@pytest.mark.parametrize("name", list(OPERATIONS), ids=list(OPERATIONS))
def test_no_growth(objects, name):
    op = OPERATIONS[name]
    assert growth(lambda: op(objects)) < REPEAT // 4


def test_keydict_selection_and_sum(model):
    from tevanopy._keydict import keydict

    vs = [model.addVar() for _ in range(20)]
    d = keydict({(i, j): vs[i * 4 + j] for i in range(5) for j in range(4)})
    assert growth(lambda: (d.select(2, "*"), d.sum("*", 1), d.prod({(1, 1): 2.0}))) < REPEAT // 4


# ---- the cyclic collector and the scalar expressions -------------------------------
#
# Expressions whose lists hold only floats and variables cannot be part of a reference
# cycle, so the core leaves them (and their lists) untracked; an expression that holds
# an object of a collected type is tracked, so that a cycle through it is still broken.


def _untracked(e):
    """e and every list and part it holds are invisible to the collector."""
    parts = [e] + [r for r in gc.get_referents(e) if gc.is_tracked(r) or isinstance(r, list)]
    return not any(gc.is_tracked(p) for p in parts)


class Num(float):
    """A coefficient of a collected type (a float subclass instance has a __dict__)."""


def _write_coefficient(le, value):
    """Appends a term straight into the expression's lists, as code that writes the
    shared layout does (here without telling the collector)."""
    coefs, variables = get_field(le, "coef_list"), get_field(le, "var_list")
    var = le.getVar(0)
    coefs.append(value)
    variables.append(var)


def _deferred(e):
    from tevanopy import _core

    _core._make_deferred(e, 1)
    return e


def _sum_cells(x):
    return x.sum(axis=1)._learr.flat[0]


def _linexpr(*args):
    from tevanopy._core import LinExpr

    return LinExpr(*args)


UNTRACKED_BUILDS = {
    "empty": lambda v, w, x: _linexpr(),
    "arithmetic": lambda v, w, x: 2 * v - w + 1,
    "from lists": lambda v, w, x: _linexpr([1, 2.5], [v, w]),
    "in-place sum": lambda v, w, x: _iadd(v, w),
    "copy": lambda v, w, x: (v + w).copy(),
    "deferred part": lambda v, w, x: _deferred(v + w + 3),
    "quadratic": lambda v, w, x: v * w + 2 * v,
    "quadratic scaled": lambda v, w, x: _scaled(v * w + v),
    "full element": lambda v, w, x: (x - 2 * x)._learr.flat[1],
    "matrix sum": lambda v, w, x: _sum_cells(x),
    "quadratic matrix cell": lambda v, w, x: (x * x)._qearr.flat[4],
    "quadratic matrix sum": lambda v, w, x: (x * x).sum(axis=0)._qearr.flat[1],
    "quadratic part extracted": lambda v, w, x: (x[0] @ np.ones((3, 3)) @ x[1])._extract_quadexpr(),
    "quadratic matrix assignment": lambda v, w, x: _assigned_cell(x),
}


def _assigned_cell(x):
    q = x * x
    q[0] = x[1] * x[1]
    return q._qearr.flat[1]


def _iadd(v, w):
    e = _linexpr(v)
    for _ in range(5):
        e += w
        e += 2 * v
    return e


def _scaled(q):
    q._mul(3.0)
    return q


@pytest.mark.parametrize("build", list(UNTRACKED_BUILDS), ids=list(UNTRACKED_BUILDS))
def test_expressions_of_floats_and_variables_are_untracked(model, build):
    v, w = model.addVar(), model.addVar()
    x = model.addMVar((2, 3))
    model.update()
    assert _untracked(UNTRACKED_BUILDS[build](v, w, x))


def test_collected_coefficient_keeps_cycles_collectable(model):
    """An expression holding an object of a collected type is tracked by whatever the
    core builds from it, and a cycle through it is broken by the collector."""
    import weakref

    v = model.addVar()
    seed = 1.0 * v
    coef = Num(2.0)
    _write_coefficient(seed, coef)
    copied, summed = seed.copy(), 0.5 * v
    summed += seed
    quad = v * v
    quad += seed
    quad = quad.copy()
    from tevanopy._ndexpr import MLinExpr

    matrix = MLinExpr(np.array([[seed, 2 * v]], dtype=object))
    matrix = matrix - matrix  # the one-pass difference copies the coefficient
    cell = matrix._learr[0, 0]
    assert all(gc.is_tracked(e) for e in (copied, summed, quad, cell))
    assert not gc.is_tracked(matrix._learr[0, 1])
    # coef -> its dict -> the expressions -> their lists -> coef (numpy's object arrays
    # take no part in the collection, so the cell goes in on its own)
    coef.cycle = (copied, summed, quad, cell)
    ref = weakref.ref(coef)
    del coef, copied, summed, quad, seed, matrix, cell
    gc.collect()
    assert ref() is None


class Box:
    """An object of a collected type among the elements of a matrix variable (an MVar
    takes whatever its array holds)."""


def _boxed(v, box, shape=(2,)):
    from tevanopy._ndexpr import MVar

    arr = np.full(shape, v, dtype=object)
    arr.flat[-1] = box
    return MVar(arr)


def _boxed_cells(v, box):
    """A full (2, 2) expression whose every cell holds the box in its variable list."""
    from tevanopy._ndexpr import MLinExpr

    le = _boxed(v, box).sum()._learr[()]
    return MLinExpr(np.array([[le, le.copy()], [le.copy(), le.copy()]], dtype=object))


def _assigned(x, value, key):
    e = 1.0 * x
    cell = e._learr[0, 0]
    e[key] = value
    return cell


def _added_in_place(x, value):
    e = 1.0 * x
    cell = e._learr[0, 0]
    e += value
    return cell


def _into_live_linear_part(v, box):
    q = v * v + v
    part = q.getLinExpr()
    part += _boxed(v, box).sum()._learr[()]
    return q


# Matrix code that writes objects of a collected type into scalar expressions; each
# returns an expression holding the box in its lists and nothing else holding the box.
COLLECTED_WRITES = {
    "variable sum": lambda v, x, box: _boxed(v, box).sum()._learr[()],
    "variable sum along an axis": lambda v, x, box: _boxed(v, box, (2, 2)).sum(axis=0)._learr[1],
    "compact form made full": lambda v, x, box: (np.eye(2) @ _boxed(v, box))[1]._learr[()],
    "assignment of a LinExpr": lambda v, x, box: _assigned(x, _boxed_cells(v, box)._learr[0, 0], (0, 0)),
    "assignment of an MLinExpr": lambda v, x, box: _assigned(x, _boxed_cells(v, box), slice(None)),
    "in-place sum": lambda v, x, box: _added_in_place(x, _boxed_cells(v, box)),
    "expression sum": lambda v, x, box: _boxed_cells(v, box).sum(axis=0)._learr[0],
    "product with an array": lambda v, x, box: (_boxed_cells(v, box) * np.array([3.0, 2.0]))._learr[0, 0],
    "quadratic product": lambda v, x, box: (_boxed(v, box, (2, 2)) * x)._qearr[1, 1],
    "quadratic sum": lambda v, x, box: (_boxed(v, box, (2, 2)) * x).sum(axis=0)._qearr[1],
    "live linear part": lambda v, x, box: _into_live_linear_part(v, box),
}


@pytest.mark.parametrize("write", list(COLLECTED_WRITES), ids=list(COLLECTED_WRITES))
def test_collected_object_written_by_matrix_code_keeps_cycles_collectable(model, write):
    import weakref

    v = model.addVar()
    x = model.addMVar((2, 2))
    model.update()
    box = Box()
    holder = COLLECTED_WRITES[write](v, x, box)
    box.cycle = holder  # box -> its dict -> holder -> a list of holder -> box
    ref = weakref.ref(box)
    del box, holder
    gc.collect()
    assert ref() is None


def test_term_list_handed_to_python_code_stays_collectable(model, monkeypatch):
    """A compact sum with a LinExpr gives the expression's own variable list to
    MVar.fromlist; code standing in for it may keep the list and make a cycle through it."""
    import weakref

    import tevanopy._ndexpr as nd

    x, v = model.addMVar(3), model.addVar()
    model.update()
    e = nd.MLinExpr._from_matmul_right(np.eye(3), x)
    kept, MVar = [], nd.MVar

    class Keeper(MVar):
        @staticmethod
        def fromlist(varlist):
            kept.append(varlist)
            return MVar.fromlist(varlist)

    le = 2 * v + 1
    monkeypatch.setattr(nd, "MVar", Keeper)
    e += le
    monkeypatch.undo()
    box = Box()
    box.terms = kept.pop()
    box.terms.append(box)
    ref = weakref.ref(box)
    del box, le
    gc.collect()
    assert ref() is None


def test_model_dropped_while_its_expressions_live(model):
    """Expressions keep their variables' model handle; the library model goes when the
    last of them goes, and a cycle holding the model does not keep it."""
    from tevanopy._model import Model

    m = Model("dropped")
    x, y = m.addMVar((3, 4)), m.addMVar((3, 4))
    m.update()
    release = m._release
    diff = x - y
    relation = x + y >= 1
    del m, x, y
    gc.collect()
    assert release.alive
    assert str(diff._learr[2, 3]).count("x") == 2  # the elements still read their variables
    del diff
    gc.collect()
    assert release.alive
    relation.cycle = relation  # a cycle through the relation, its expression and the model
    del relation
    gc.collect()
    assert not release.alive


def test_model_in_a_cycle_with_its_full_expressions():
    from tevanopy._model import Model

    m = Model("cycle")
    x = m.addMVar((2, 2))
    m.update()
    e = 2 * x + x
    e.model, m.expr = m, e
    release = m._release
    del m, x, e
    gc.collect()
    assert not release.alive
