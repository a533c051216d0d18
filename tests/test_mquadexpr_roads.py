"""The roads into quadratic matrix expressions: products and sums of the variable and
linear classes that become quadratic, the temporary constraints with a quadratic side,
and the model's quadratic constraints built from them."""

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._model as _model
from tevanopy._core import LinExpr, QuadExpr
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MLinExpr, MQConstr, MQuadExpr, MVar
from tevanopy._relation import Relation
from tevanopy._tvx import TVX
from testtools import QuadVars, close, library_qrow, value

Q = np.array([[1.0, 0.0, 2.0], [0.0, -1.0, 0.0], [0.5, 0.0, 3.0]])


@pytest.fixture
def k(model):
    return QuadVars(model)


# (id, build, numpy value from the solution values, compact result)
ROADS = [
    ("x * y", lambda k: k.x * k.y, lambda X: X["x"] * X["y"], False),
    ("x[:1] * y[:1]", lambda k: k.x[:1] * k.y[:1], lambda X: X["x"][:1] * X["y"][:1], True),
    ("y * x", lambda k: k.y * k.x, lambda X: X["x"] * X["y"], False),
    ("x ** 2", lambda k: k.x ** 2, lambda X: X["x"] ** 2, False),
    ("x[:1] ** np.array([2])", lambda k: k.x[:1] ** np.array([2]), lambda X: X["x"][:1] ** 2, True),
    ("z * x", lambda k: k.z * k.x, lambda X: X["z"] * X["x"], False),
    ("x @ y", lambda k: k.x @ k.y, lambda X: X["x"] @ X["y"], True),
    ("x @ Q @ x", lambda k: k.x @ Q @ k.x, lambda X: X["x"] @ Q @ X["x"], True),
    ("x @ S @ x", lambda k: k.x @ sp.csr_matrix(Q) @ k.x, lambda X: X["x"] @ Q @ X["x"], True),
    ("(Q @ x + 1) @ (x - 2)", lambda k: (Q @ k.x + 1.0) @ (k.x - 2.0),
     lambda X: (Q @ X["x"] + 1.0) @ (X["x"] - 2.0), True),
    ("z @ x", lambda k: (k.z + 0.0) @ k.x, lambda X: X["z"] @ X["x"], False),
    ("e * x", lambda k: (2.0 * k.x + 1.0) * k.y, lambda X: (2.0 * X["x"] + 1.0) * X["y"], False),
    ("e ** 2", lambda k: (k.x - 1.0) ** 2, lambda X: (X["x"] - 1.0) ** 2, False),
    ("e[:1] * v", lambda k: (k.x[:1] + 1.0) * k.v, lambda X: (X["x"][:1] + 1.0) * X["v"], False),
    ("x @ Q @ x + c @ x + 1", lambda k: k.x @ Q @ k.x + np.array([1.0, 2.0, 3.0]) @ k.x + 1.0,
     lambda X: X["x"] @ Q @ X["x"] + np.array([1.0, 2.0, 3.0]) @ X["x"] + 1.0, True),
    ("e + qe", lambda k: (2.0 * k.x) + k.v * k.w, lambda X: 2.0 * X["x"] + X["v"] * X["w"], False),
    ("e - q", lambda k: (2.0 * k.x) - k.x * k.y, lambda X: 2.0 * X["x"] - X["x"] * X["y"], False),
    ("x - x @ Q @ x", lambda k: k.x - k.x @ Q @ k.x, lambda X: X["x"] - X["x"] @ Q @ X["x"], False),
    ("3 - x[0] ** 2", lambda k: 3.0 - k.x[0] ** 2, lambda X: 3.0 - X["x"][0] ** 2, True),
]


def solution(k):
    return {"x": k.x.X, "y": k.y.X, "z": k.z.X, "v": LinExpr(k.v).getValue(), "w": LinExpr(k.w).getValue()}


@pytest.mark.parametrize("build, want, compact", [r[1:] for r in ROADS], ids=[r[0] for r in ROADS])
def test_quadratic_results_of_the_other_classes(k, build, want, compact):
    got = build(k)
    assert type(got) is MQuadExpr and got._is_compact == compact
    assert close(value(got), want(solution(k)))
    assert close(got.getValue(), want(solution(k)))


def test_linear_sums_with_a_quadratic_operand_rebind_and_keep_q_first(k):
    e = 2.0 * k.x + 1.0
    q = k.x * k.y
    before_e = value(e)
    f = e
    f += q
    assert type(f) is MQuadExpr and f is not e and close(value(e), before_e)
    assert close(value(f), before_e + value(q))


def test_empty_products_are_all_zero_expressions(model):
    x0, m50, m05 = model.addMVar(0), model.addMVar((5, 0)), model.addMVar((0, 5))
    model.update()
    for got, shape, compact in ((x0 * x0, (0,), True), (x0 @ x0, (), True), (m50 @ m05, (5, 5), False)):
        assert type(got) is MQuadExpr and got.shape == shape and got._is_compact == compact
        assert close(value(got), np.zeros(shape))
        if compact:
            assert got._quadparts == []
        else:
            assert all(type(c) is QuadExpr and c.size() == 0 for c in got._qearr.flat)


def test_relations_with_a_quadratic_side(k):
    q = k.x @ Q @ k.x
    before = value(q)
    for rel, sense, want in ((k.x <= q, TVX.LESS_EQUAL, k.x.X - before), (q >= 1, TVX.GREATER_EQUAL, before - 1.0),
                             (Relation(q, TVX.EQUAL, k.x), TVX.EQUAL, before - k.x.X)):
        assert type(rel._lhs) is MQuadExpr and rel._sense == sense and rel._rhs == 0.0
        assert close(value(rel._lhs), want)


# ---------------------------------------------------------------------------------------
# The model's quadratic constraints


@pytest.fixture
def added(monkeypatch):
    """Records what reaches the library's quadratic constraint call."""
    calls = []
    real = _model._lib_addqconstr

    def record(*args):
        calls.append(args)
        return real(*args)

    monkeypatch.setattr(_model, "_lib_addqconstr", record)
    return calls


def test_compact_quadratic_constraint_passes_its_bilinear_part_as_arrays(k, model, added):
    c = np.array([1.0, 2.0, 0.0])
    con = model.addConstr(k.x @ Q @ k.x + c @ k.x <= 5.0)
    assert type(con) is MQConstr and con.shape == ()
    (args,) = added
    _, lind, lval, qrow, qcol, qval, sense, rhs, _ = args
    for arr, dtype in ((qrow, np.int32), (qcol, np.int32), (qval, np.float64), (lind, np.int32), (lval, np.float64)):
        assert isinstance(arr, np.ndarray) and arr.dtype == dtype and arr.flags.c_contiguous
    assert qval.size == np.count_nonzero(Q)
    model.update()
    cols = [v._colno for v in k.x.tolist()]
    lin, quad, level = library_qrow(model, con._qconstrarr[()])
    assert lin == {cols[0]: 1.0, cols[1]: 2.0} and level == 5.0
    want = sorted((cols[j], cols[i], Q[i, j]) for i, j in zip(*np.nonzero(Q.T)))
    assert quad == want or quad == sorted((cols[i], cols[j], Q[i, j]) for i, j in zip(*np.nonzero(Q)))


def test_compact_constraint_keeps_duplicate_entries_and_stored_zeros(k, model, added):
    part = sp.coo_matrix(([2.0, 0.0, 1.5], ([0, 1, 0], [1, 1, 1])), shape=(2, 2))
    q = MQuadExpr(quadparts=[(k.x[:2], part, k.y[:2])], ndle=MLinExpr.zeros(()) + 3.0)
    con = model.addConstr(q <= 1.0)
    model.update()
    x0, x1 = (v._colno for v in k.x.tolist()[:2])
    y1 = k.y.tolist()[1]._colno
    assert library_qrow(model, con._qconstrarr[()]) == ({}, sorted([(x0, y1, 2.0), (x1, y1, 0.0), (x0, y1, 1.5)]),
                                                         -2.0)


def test_compact_constraint_with_a_full_linear_part(k, model):
    q = MQuadExpr(quadparts=[(k.x[:1], sp.coo_matrix([[4.0]]), k.x[:1])], ndle=MLinExpr._from_mvar_full(k.y[:1]) + 1.0)
    con = model.addConstr(q >= 0.0)
    model.update()
    x0, y0 = k.x.tolist()[0]._colno, k.y.tolist()[0]._colno
    assert con.shape == (1,) and library_qrow(model, con._qconstrarr[0]) == ({y0: 1.0}, [(x0, x0, 4.0)], -1.0)


@pytest.mark.parametrize("row, col", [([3], [0]), ([-1], [0]), ([0], [5])])
def test_bilinear_indices_outside_the_variables_are_refused(k, model, row, col):
    part = sp.coo_matrix(([1.0], ([0], [0])), shape=(3, 3))
    q = MQuadExpr(quadparts=[(k.x, part, k.y)], ndle=MLinExpr.zeros(()))
    part.row, part.col = np.array(row, dtype=np.int32), np.array(col, dtype=np.int32)
    with pytest.raises(IndexError):
        model.addConstr(q <= 1.0)
    model.update()
    assert model.getAttr("NumQConstrs") == 0


def test_full_quadratic_constraints_one_per_element(k, model):
    con = model.addConstr(k.x * k.y <= 1.0)
    assert type(con) is MQConstr and con.shape == (3,)
    model.update()
    xs, ys = [v._colno for v in k.x.tolist()], [v._colno for v in k.y.tolist()]
    assert [library_qrow(model, c) for c in con._qconstrarr] == [({}, [(xs[i], ys[i], 1.0)], 1.0) for i in range(3)]


def test_compact_constraint_without_elements_or_parts(k, model):
    assert model.addConstr(MQuadExpr.zeros(0) <= 1.0).shape == (0,)
    con = model.addConstr(MQuadExpr.zeros((1, 1)) + k.v >= 2.0)
    model.update()
    assert library_qrow(model, con._qconstrarr[0, 0]) == ({k.v._colno: 1.0}, [], 2.0)


def test_variables_of_another_model_are_refused(k, model):
    from tevanopy._model import Model

    other = Model("other")
    z = other.addMVar(3)
    other.update()
    with pytest.raises(TevanoError):
        model.addConstr(z @ Q @ z <= 1.0)
    other.dispose()
