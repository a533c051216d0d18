"""Temporary constraints of matrix operands, and the road from `A @ x + b <= c` to the
model's constraint matrix."""

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._model as model_module
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MConstr, MLinExpr, MVar
from tevanopy._relation import Relation
from tevanopy._tvx import TVX

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")

NO_BOOL = (0, 'Constraint has no bool value (are you trying "lb <= expr <= ub"?)')


class Env:
    def __init__(self, model):
        self.model = model
        self.x = model.addMVar((3,))
        self.y = model.addMVar((4,))
        self.z = model.addMVar((2, 3))
        model.update()
        self.X = np.linspace(-1.0, 2.5, len(model.getVars()))
        model._test_set_attr("X", self.X)

    def value(self, obj):
        if isinstance(obj, MVar):
            return self.X[obj._idxarr()]
        if isinstance(obj, MLinExpr):
            return np.asarray(obj.getValue())
        if sp.issparse(obj):
            return obj.toarray()
        return np.asarray(obj, dtype=float)


@pytest.fixture
def env(model):
    return Env(model)


@pytest.fixture(params=[1, 0], ids=["compact", "full"])
def keep_compact(request, monkeypatch):
    monkeypatch.setattr(MLinExpr, "_keep_compact", request.param)
    return request.param


SIDES = {
    "x": lambda e: e.x,
    "compact": lambda e: MLinExpr._from_matmul_right(A=np.diag([1.0, 2.0, 3.0]), x=e.x) + 1.0,
    "full": lambda e: MLinExpr._from_mvar(e.x, force_full=True) * 2.0,
    "number": lambda e: 5.0,
    "np.int64": lambda e: np.int64(-2),
    "vector": lambda e: np.array([1.0, 2.0, 3.0]),
    "matrix": lambda e: np.arange(6.0).reshape(2, 3),
    "csr": lambda e: sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])),
    "csr_array": lambda e: sp.csr_array(np.array([[0.0, 4.0, 0.0]])),
    "z": lambda e: e.z,
    "np.matrix": lambda e: np.matrix([[1.0, -2.0, 0.5]]),
    "0-d array": lambda e: np.array(1.5),
    "int array": lambda e: np.array([[1], [2]]),
    "bool": lambda e: True,
}
PAIRS = [
    ("x", "number"), ("number", "x"), ("x", "vector"), ("vector", "x"), ("x", "matrix"), ("matrix", "x"),
    ("csr", "x"), ("csr_array", "compact"), ("x", "z"), ("z", "x"), ("x", "compact"), ("compact", "x"),
    ("compact", "full"), ("full", "compact"), ("full", "np.int64"), ("np.int64", "full"), ("compact", "matrix"),
    ("matrix", "full"), ("compact", "compact"), ("x", "np.matrix"), ("np.matrix", "compact"), ("full", "np.matrix"),
    ("0-d array", "x"), ("compact", "0-d array"), ("x", "int array"), ("int array", "full"), ("x", "bool"),
    ("bool", "compact"),
]


@pytest.mark.parametrize("sense", [TVX.LESS_EQUAL, TVX.GREATER_EQUAL, TVX.EQUAL, "I"])
@pytest.mark.parametrize("left, right", PAIRS, ids=["%s-%s" % p for p in PAIRS])
def test_matrix_operands_give_the_difference_and_zero(env, keep_compact, left, right, sense):
    lhs, rhs = SIDES[left](env), SIDES[right](env)
    want = env.value(lhs) - env.value(rhs)
    r = Relation(lhs, sense, rhs)
    assert isinstance(r._lhs, MLinExpr) and r._lhs.shape == want.shape
    np.testing.assert_allclose(env.value(r._lhs), want)
    assert r._sense is sense
    assert type(r._rhs) is float and r._rhs == 0.0
    # The operands keep their values.
    np.testing.assert_allclose(env.value(SIDES[left](env)), env.value(lhs))


@pytest.mark.parametrize("left, right", [("x", "csr"), ("compact", "csr"), ("full", "csr_array")])
def test_sparse_right_side_is_the_subtraction_of_the_operators(env, left, right):
    lhs, rhs = SIDES[left](env), SIDES[right](env)
    try:
        diff = lhs - rhs
    except TypeError:
        with pytest.raises(TypeError):
            Relation(lhs, TVX.EQUAL, rhs)
        return
    r = Relation(lhs, TVX.EQUAL, rhs)
    np.testing.assert_allclose(env.value(r._lhs), env.value(diff))


def test_shapes_that_do_not_broadcast_fail_the_constructor(env):
    with pytest.raises(ValueError):
        Relation(env.x, TVX.EQUAL, env.y)
    with pytest.raises(ValueError):
        Relation(np.ones(4), TVX.EQUAL, env.x)


OPERATORS = [
    ("x <= b", lambda e, b: e.x <= b, TVX.LESS_EQUAL, lambda X, b: X - b),
    ("x >= b", lambda e, b: e.x >= b, TVX.GREATER_EQUAL, lambda X, b: X - b),
    ("x == b", lambda e, b: e.x == b, TVX.EQUAL, lambda X, b: X - b),
    ("b <= x", lambda e, b: b <= e.x, TVX.GREATER_EQUAL, lambda X, b: X - b),
    ("b >= x", lambda e, b: b >= e.x, TVX.LESS_EQUAL, lambda X, b: X - b),
    ("b == x", lambda e, b: b == e.x, TVX.EQUAL, lambda X, b: X - b),
    ("-x <= b", lambda e, b: -e.x <= b, TVX.LESS_EQUAL, lambda X, b: -X - b),
    ("2x + 1 >= b", lambda e, b: 2 * e.x + 1 >= b, TVX.GREATER_EQUAL, lambda X, b: 2 * X + 1 - b),
    ("b == x - 1", lambda e, b: b == e.x - 1, TVX.EQUAL, lambda X, b: X - 1 - b),
]


@pytest.mark.parametrize("b", [2.0, np.float64(2.0), np.array([1.0, -1.0, 0.5]), np.array([[1.0], [2.0]])],
                         ids=["float", "np.float64", "vector", "column"])
@pytest.mark.parametrize("name, op, sense, value", OPERATORS, ids=[o[0] for o in OPERATORS])
def test_comparison_operators_give_normalised_relations(env, keep_compact, name, op, sense, value, b):
    r = op(env, b)
    assert type(r) is Relation and r._sense == sense and r._rhs == 0.0
    np.testing.assert_allclose(env.value(r._lhs), value(env.value(env.x), np.asarray(b)))


@pytest.mark.parametrize("chain", [
    lambda e: 0 <= e.x <= 1,
    lambda e: np.zeros(3) <= e.x <= np.ones(3),
    lambda e: -1.0 <= np.ones((2, 3)) @ e.x <= 1.0,
    lambda e: 0 <= e.x + 1 <= 2,
], ids=["numbers", "arrays", "matmul", "expression"])
def test_chained_comparisons_fail_in_the_truth_test(env, chain):
    with pytest.raises(TevanoError) as info:
        chain(env)
    assert info.value.args == NO_BOOL


def test_inequality_of_matrix_operands_is_refused(env):
    with pytest.raises(TevanoError) as info:
        env.x != 1
    assert info.value.args[0] == -1
    with pytest.raises(TevanoError) as info:
        env.x + 1 != 1
    assert info.value.args[0] == 0


# ---------------------------------------------------------------------------------------
# Chains of matrix products stay compact


def test_chain_of_matrix_products_and_a_vector_is_one_compact_part(env):
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [3.0, 4.0, 0.0], [0.0, 5.0, 0.0], [6.0, 0.0, 7.0]]))
    B = np.arange(20.0).reshape(5, 4) - 7.0
    b = np.arange(5.0)
    ax = A @ env.x
    by = B @ env.y
    e = ax + by - b
    assert e._is_compact and e.shape == (5,)
    assert len(e._matmulparts) == 1
    M, xs, const = e._extract_Axb()
    np.testing.assert_allclose(M.toarray(), np.hstack([A.toarray(), B]))
    assert xs._vararr.tolist() == env.x._vararr.tolist() + env.y._vararr.tolist()
    np.testing.assert_allclose(const, -b)
    np.testing.assert_allclose(env.value(e), A @ env.value(env.x) + B @ env.value(env.y) - b)
    # The result owns its matrix: scaling it changes neither operand.
    e *= 3.0
    np.testing.assert_allclose(env.value(ax), A @ env.value(env.x))
    np.testing.assert_allclose(env.value(by), B @ env.value(env.y))


def test_in_place_chain_keeps_one_part_per_product(env):
    A = np.ones((2, 3))
    B = np.full((2, 4), 2.0)
    e = A @ env.x
    e += B @ env.y
    e -= np.array([1.0, 2.0])
    assert e._is_compact and len(e._matmulparts) == 2
    np.testing.assert_allclose(env.value(e), A @ env.value(env.x) + B @ env.value(env.y) - [1, 2])


def test_large_chain_stays_compact_with_exactly_the_operands_entries(model):
    m, n = 20000, 5000
    x = model.addMVar((n,))
    y = model.addMVar((n,))
    model.update()
    rng = np.random.default_rng(2)
    A, B = (sp.csr_matrix((rng.standard_normal(10**5), (rng.integers(0, m, 10**5), rng.integers(0, n, 10**5))),
                          shape=(m, n)) for _ in range(2))
    b = np.ones(m)
    e = A @ x + B @ y - b
    assert e._is_compact and len(e._matmulparts) == 1
    M, xs, const = e._extract_Axb()
    assert M.shape == (m, 2 * n) and M.nnz == A.nnz + B.nnz
    assert abs(M - sp.hstack([A, B], format="csr")).max() == 0.0
    r = e <= 0.0
    assert r._lhs._is_compact and r._lhs._extract_Axb()[0].nnz == A.nnz + B.nnz


# ---------------------------------------------------------------------------------------
# The model's constraint-adding operation


class Recorder:
    def __init__(self, monkeypatch):
        self.calls = []
        original = model_module._lib_addconstrs

        def record(cmodel, n, beg, ind, val, sense, rhs, names, colmap=None):
            # Terms as variable indices (a column map turns matrix columns into them).
            terms = np.array(ind) if colmap is None else np.asarray(colmap)[np.asarray(ind)]
            self.calls.append(dict(n=n, beg=np.array(beg), ind=terms, val=np.array(val), sense=sense,
                                   rhs=np.array(rhs), names=names))
            return original(cmodel, n, beg, ind, val, sense, rhs, names, colmap)

        monkeypatch.setattr(model_module, "_lib_addconstrs", record)

    def matrix(self, call, ncols):
        return sp.csr_matrix((call["val"], call["ind"], call["beg"]), shape=(call["n"], ncols)).toarray()


@pytest.fixture
def lib(monkeypatch):
    return Recorder(monkeypatch)


def column_matrix(env, coeffs_by_var):
    """A dense row block over all model variables from (MVar, coefficient matrix) pairs."""
    rows = next(iter(coeffs_by_var))[1].shape[0]
    out = np.zeros((rows, len(env.X)))
    for mv, coeffs in coeffs_by_var:
        out[:, mv._idxarr().ravel()] += coeffs
    return out


ROAD_MATRICES = {
    "dense": lambda: np.array([[1.0, 0.0, -2.0], [0.5, 3.0, 0.0]]),
    "csr_matrix": lambda: sp.csr_matrix(np.array([[1.0, 0.0, -2.0], [0.5, 3.0, 0.0]])),
    "csc_matrix": lambda: sp.csc_matrix(np.array([[1.0, 0.0, -2.0], [0.5, 3.0, 0.0]])),
    "csr_array": lambda: sp.csr_array(np.array([[1.0, 0.0, -2.0], [0.5, 3.0, 0.0]])),
    "np.matrix": lambda: np.matrix([[1.0, 0.0, -2.0], [0.5, 3.0, 0.0]]),
}


@pytest.mark.parametrize("kind", list(ROAD_MATRICES))
@pytest.mark.parametrize("sense, op, char", [
    (TVX.LESS_EQUAL, lambda l, r: l <= r, "<"),
    (TVX.GREATER_EQUAL, lambda l, r: l >= r, ">"),
    (TVX.EQUAL, lambda l, r: l == r, "="),
], ids=["<=", ">=", "=="])
def test_matrix_product_plus_vector_against_vector_gives_one_merged_matrix(env, lib, keep_compact, kind, sense, op,
                                                                          char):
    A = ROAD_MATRICES[kind]()
    dense = np.asarray(A.toarray() if sp.issparse(A) else A)
    b = np.array([1.0, -1.0])
    c = np.array([4.0, 5.0])
    constrs = env.model.addConstr(op(A @ env.x + b, c), name="road")
    assert type(constrs) is MConstr and constrs.shape == (2,)
    call, = lib.calls
    assert call["n"] == 2 and call["sense"] == char
    np.testing.assert_allclose(lib.matrix(call, len(env.X)), column_matrix(env, [(env.x, dense)]))
    np.testing.assert_allclose(call["rhs"], c - b)
    env.model.update()
    np.testing.assert_allclose(constrs.getAttr("Level"), c - b)
    assert constrs.getAttr("CKind").tolist() == [char, char]
    assert constrs.getAttr("CLabel").tolist() == ["road[0]", "road[1]"]


def test_two_products_and_two_variables(env, lib, keep_compact):
    A = np.arange(6.0).reshape(2, 3)
    B = sp.csr_matrix(np.array([[0.0, 1.0, 0.0, 2.0], [3.0, 0.0, 0.0, 0.0]]))
    b = np.array([0.5, 1.5])
    constrs = env.model.addConstr(A @ env.x + B @ env.y - b >= np.zeros(2))
    assert constrs.shape == (2,)
    call, = lib.calls
    want = column_matrix(env, [(env.x, A), (env.y, B.toarray())])
    np.testing.assert_allclose(lib.matrix(call, len(env.X)), want)
    np.testing.assert_allclose(call["rhs"], b)


def test_variables_on_both_sides_with_a_broadcast_shape(env, lib, keep_compact):
    constrs = env.model.addConstr(env.z <= env.x)
    assert constrs.shape == (2, 3)
    call, = lib.calls
    got = lib.matrix(call, len(env.X))
    want = np.zeros((6, len(env.X)))
    for k, (i, j) in enumerate(np.ndindex(2, 3)):
        want[k, env.z._idxarr()[i, j]] += 1.0
        want[k, env.x._idxarr()[j]] -= 1.0
    np.testing.assert_allclose(got, want)
    np.testing.assert_allclose(call["rhs"], 0.0)


def test_reflected_comparison_with_a_numpy_bound(env, lib):
    ub = np.array([1.0, 2.0, 3.0])
    constrs = env.model.addConstr(ub >= 2.0 * env.x)
    call, = lib.calls
    np.testing.assert_allclose(lib.matrix(call, len(env.X)), column_matrix(env, [(env.x, 2.0 * np.eye(3))]))
    np.testing.assert_allclose(call["rhs"], ub)
    assert constrs.shape == (3,)


def test_single_matrix_variable_against_a_number(env, lib):
    constrs = env.model.addConstr(env.x >= 1)
    call, = lib.calls
    np.testing.assert_allclose(lib.matrix(call, len(env.X)), column_matrix(env, [(env.x, np.eye(3))]))
    np.testing.assert_allclose(call["rhs"], 1.0)
    assert constrs.shape == (3,)


def test_pending_variables_are_accepted(model, lib):
    x = model.addMVar((3,))
    constrs = model.addConstr(np.ones((2, 3)) @ x <= 1.0)
    call, = lib.calls
    assert sorted(call["ind"].tolist()) == [0, 0, 1, 1, 2, 2]
    assert constrs.shape == (2,)
