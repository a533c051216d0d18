"""Reference leaks: repeating an operation must not grow the interpreter's memory.

Each case runs an operation many times after a warm-up and compares the number of
allocated memory blocks; a leaked reference per call would leave thousands behind.
"""

import gc
import sys

import numpy as np
import pytest
import scipy.sparse as sp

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
}


def _nonlinear_round(x):
    from tevanopy import curvefns

    n = x[:2, :2].nl
    n += 1.0
    n[0] = x[0, :2]
    repr((-(n ** 3) / 2.0 - curvefns.exp(n)).sum(axis=0) @ np.ones((2, 1)))
    n[[0, 1]][0:1]


def _nonlinear_failures(x):
    n = x[:2, :2].nl
    for op in (lambda: n + np.ones(3), lambda: n.__iadd__(np.ones((3, 2))), lambda: n.sum(axis=5),
               lambda: n.__setitem__(0, [1])):
        with pytest.raises(Exception):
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
