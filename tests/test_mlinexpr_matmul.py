"""MLinExpr matrix products: the dispatch table of `@` and reflected `@` over operand
kinds and forms, the compact products (numeric matrices, matrix variables, two compact
expressions), the full products and their agreement with numpy's object matmul, the
chained-product warning, the elementwise product of two linear operands and the split
of quadratic cells.

Results that are quadratic matrix expressions are handed to `MQuadExpr`; these tests
replace the class in the module namespace by a small recorder and check what reaches
it, and that its value is the value of the product."""

import inspect
import math
import types
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy import _core
from tevanopy._core import LinExpr, NLExpr, QuadExpr
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from testtools import COO_1D, COO_ND, CSR_1D, damage_error, damaged_sparse, rows, swapped_field

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")

CHAINED = "Chained matrix multiplications of MVars is inefficient, collect numeric terms first when building expressions"

# ---------------------------------------------------------------------------------------
# Helpers and fixtures


class Quad:
    """Stands for MQuadExpr in the module namespace: keeps what the product hands over."""

    def __init__(self, **kwargs):
        self.kw = kwargs

    @staticmethod
    def _allows_compact(shape):
        return len(shape) <= 2 and all(d <= 1 for d in shape)

    @classmethod
    def zeros(cls, shape):
        return cls(zeros=shape)

    @classmethod
    def _from_quad_expr(cls, qe):
        return cls(from_quad_expr=qe)

    @property
    def compact(self):
        return "quadparts" in self.kw

    def value(self):
        """The value under the current solution: bilinear parts plus linear part, or the
        quadratic cells plus the linear cells."""
        ndle = self.kw["ndle"]
        if self.compact:
            total = np.asarray(ndle.getValue(), dtype=float)
            for a, Q, b in self.kw["quadparts"]:
                total = total + a.X @ Q.toarray() @ b.X
            return total
        cells = np.vectorize(lambda q: q.getValue(), otypes=[float])(self.kw["qearr"])
        return cells + ndle.getValue()


@pytest.fixture
def quad(monkeypatch):
    monkeypatch.setattr(nd, "MQuadExpr", Quad)


def product_rows(R, shape, M, reflected):
    """The shape and rows of (expression of shape `shape` with rows R) @ M, or M @ it."""
    Md = M.toarray() if sp.issparse(M) else M
    R3 = R.reshape(tuple(shape) + (R.shape[1],))
    cols = [np.asarray(Md @ R3[..., c] if reflected else R3[..., c] @ Md) for c in range(R.shape[1])]
    out = np.stack(cols, axis=-1)
    return out.shape[:-1], out.reshape(-1, R.shape[1])


def _num(c):
    return "nan" if math.isnan(c) else c


def terms(le):
    """The whole content of a scalar expression, for exact comparisons (NaN equal to
    itself)."""
    if isinstance(le, QuadExpr):
        quad = [(_num(le.getCoeff(i)), le.getVar1(i), le.getVar2(i)) for i in range(le.size())]
        return quad, terms(le.getLinExpr())
    return _num(le.getConstant()), [(_num(le.getCoeff(i)), le.getVar(i)) for i in range(le.size())]


def same_cells(a, b):
    a, b = np.asarray(a, dtype=object), np.asarray(b, dtype=object)
    return a.shape == b.shape and all(terms(p) == terms(q) for p, q in zip(a.flat, b.flat))


def full_expr(cells):
    arr = np.empty(len(cells), dtype=object)
    arr[:] = cells
    return MLinExpr(arr)


class Env:
    """A model with variables x (3,), y (3,), z (3, 2), a row r (1, 3), a column c (3, 1),
    a scalar v, and solution values "X" for all of them."""

    def __init__(self, model):
        self.model = model
        self.x = model.addMVar(3)
        self.y = model.addMVar(3)
        self.z = model.addMVar((3, 2))
        self.r = model.addMVar((1, 3))
        self.c = model.addMVar((3, 1))
        self.v = model.addVar()
        model.update()
        self.vars = model.getVars()
        self.X = np.random.default_rng(7).uniform(-2.0, 3.0, len(self.vars))
        model._test_set_attr("X", self.X)

    def compact(self, shape=(3,)):
        """A compact expression of `shape` (3 elements) with two unmerged parts, one row
        without terms in the first part."""
        x = self.x
        a1 = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [3.0, 0.0, 0.0]]))
        a2 = sp.csr_matrix(np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 4.0], [0.0, 0.0, -1.0]]))
        rev = MVar(self.y._vararr[::-1])
        b = np.array([1.0, 2.0, 3.0]).reshape(shape)
        return MLinExpr(matmulparts=[(a1, x), (a2, rev)], b=b)

    def full23(self):
        """A full (2, 3) expression whose cells repeat variables and carry constants."""
        xs, ys = list(self.x._vararr), list(self.y._vararr)
        cells = []
        for i in range(6):
            le = LinExpr([1.0 + i, -2.0, 0.5], [xs[i % 3], ys[(i + 1) % 3], xs[i % 3]])
            le.add(float(i) - 2.5)
            cells.append(le)
        arr = np.empty((2, 3), dtype=object)
        arr.flat[:] = cells
        return MLinExpr(arr)


@pytest.fixture
def env(model):
    return Env(model)


# ---------------------------------------------------------------------------------------
# Dispatch: forward and reflected in one table over operand kinds


def _operands(env):
    v = env.vars[-1]
    return {
        "int": 2,
        "np.float64": np.float64(2.0),
        "0-d array": np.array(2.0),
        "1-D array": np.ones(3),
        "2-D array": np.ones((3, 3)),
        "np.matrix": np.matrix(np.ones((3, 3))),
        "csr_matrix": sp.csr_matrix(np.ones((3, 3))),
        "csr_array": sp.csr_array(np.ones((3, 3))),
        "Var": v,
        "LinExpr": LinExpr(2.0, v),
        "QuadExpr": v * v,
        "NLExpr": NLExpr._from_var(v),
        "MVar": env.y,
        "compact MLinExpr": 2.0 * env.y,
        "full MLinExpr": (2.0 * env.y)._to_full(),
        "list": [1.0, 2.0, 3.0],
        "str": "s",
    }


# (forward e @ op, reflected op @ e): the result class, "quad" for the hand-off to
# MQuadExpr, or the exception.
DISPATCH = {
    "int": (TypeError, TypeError),
    "np.float64": (TypeError, TypeError),
    "0-d array": (ValueError, ValueError),
    "1-D array": (MLinExpr, MLinExpr),
    "2-D array": (MLinExpr, MLinExpr),
    "np.matrix": (MLinExpr, MLinExpr),
    "csr_matrix": (MLinExpr, MLinExpr),
    "csr_array": (MLinExpr, MLinExpr),
    "Var": (TypeError, TypeError),
    "LinExpr": (TypeError, TypeError),
    "QuadExpr": (TypeError, TypeError),
    "NLExpr": (TypeError, TypeError),
    "MVar": ("quad", "quad"),
    "compact MLinExpr": ("quad", "quad"),
    "full MLinExpr": ("quad", "quad"),
    "list": (TypeError, TypeError),
    "str": (TypeError, TypeError),
}


@pytest.mark.parametrize("side", ["e @ op", "op @ e"])
@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("kind", DISPATCH)
def test_dispatch_table(env, quad, kind, form, side):
    e = env.compact()
    if form == "full":
        e._convert_to_full()
    op = _operands(env)[kind]
    want = DISPATCH[kind][side == "op @ e"]
    if isinstance(want, type) and issubclass(want, Exception):
        with pytest.raises(want):
            e @ op if side == "e @ op" else op @ e
        assert e._is_compact == (form == "compact")  # a refused operand leaves the form alone
        return
    got = e @ op if side == "e @ op" else op @ e
    assert isinstance(got, Quad if want == "quad" else want)


@pytest.mark.parametrize("method", ["__matmul__", "__rmatmul__"])
@pytest.mark.parametrize("form", ["compact", "full"])
def test_matrix_expressions_of_higher_degree_are_left_to_their_own_class(env, form, method):
    e = env.compact()
    if form == "full":
        e._convert_to_full()
    assert getattr(e, method)(MQuadExpr.zeros(3)) is NotImplemented
    assert getattr(e, method)(MNLExpr.__new__(MNLExpr)) is NotImplemented
    # The reflected product has no case for a linear expression: the left one's `@` has.
    assert e.__rmatmul__(2.0 * env.y) is NotImplemented
    assert e._is_compact == (form == "compact")


SIGNATURES = {
    "__matmul__": "(other)",
    "__rmatmul__": "(other)",
    "_matmul_compact_spmatrix_or_ndarray": "(spmat)",
    "_rmatmul_compact_spmatrix_or_ndarray": "(spmat)",
    "_matmul_full_spmatrix_or_ndarray": "(other)",
    "_rmatmul_full_spmatrix_or_ndarray": "(other)",
    "_matmul_compact_mvar": "(y)",
    "_rmatmul_compact_mvar": "(y)",
    "_matmul_full_mvar": "(y)",
    "_rmatmul_full_mvar": "(y)",
    "_matmul_compact_mlinexpr": "(ndle)",
    "_matmul_compact_mlinexpr_compact": "(ndle)",
    "_matmul_full_mlinexpr": "(ndle)",
    "_mul_full_mlinexpr_mvar": "(other)",
    "_split_lin_quad": "(mixarr)",
}


def test_members_take_their_operand_by_position_or_name(env, quad):
    e = env.compact()
    for name, sig in SIGNATURES.items():
        assert str(inspect.signature(getattr(e, name))) == sig
    assert isinstance(MLinExpr.__dict__["_split_lin_quad"], staticmethod)
    assert e._matmul_compact_spmatrix_or_ndarray(spmat=np.ones(3)).shape == ()
    assert e._to_full()._matmul_full_mvar(y=env.y).kw["qearr"].shape == ()
    assert MLinExpr._split_lin_quad(mixarr=np.array([QuadExpr()])).shape == (1,)


def test_operators_call_the_methods_through_attribute_lookup(env, monkeypatch):
    calls = []
    for name in ("_matmul_compact_spmatrix_or_ndarray", "_rmatmul_compact_spmatrix_or_ndarray",
                 "_matmul_full_mvar", "_rmatmul_full_mvar"):
        monkeypatch.setattr(MLinExpr, name, lambda self, m, name=name: calls.append(name) or name)
    e = env.compact()
    assert e @ sp.csr_matrix(np.ones((3, 2))) == "_matmul_compact_spmatrix_or_ndarray"
    assert np.ones((2, 3)) @ e == "_rmatmul_compact_spmatrix_or_ndarray"
    e._convert_to_full()
    assert e @ env.y == "_matmul_full_mvar"
    assert env.y @ e == "_rmatmul_full_mvar"
    assert len(calls) == 4


@pytest.mark.parametrize("side", ["e @ op", "op @ e"])
@pytest.mark.parametrize("op", [np.ones((3, 3)), "s", 2], ids=["array", "str", "int"])
def test_keep_full_converts_the_receiver_before_looking_at_the_operand(env, monkeypatch, side, op):
    monkeypatch.setattr(MLinExpr, "_keep_compact", 0)
    e = env.compact()
    before = e.getValue()
    if isinstance(op, np.ndarray):
        e @ op if side == "e @ op" else op @ e
    else:
        with pytest.raises(TypeError):
            e @ op if side == "e @ op" else op @ e
    assert not e._is_compact
    np.testing.assert_allclose(e.getValue(), before)


def test_keep_compact_is_read_from_the_module_class(env, monkeypatch):
    class Sub(MLinExpr):
        _keep_compact = 0

    e = env.compact()
    e.__class__ = Sub
    r = np.ones((2, 3)) @ e
    assert e._is_compact and r._is_compact
    monkeypatch.setattr(MLinExpr, "_keep_compact", 1.0)  # compared by equality
    assert (e @ np.ones(3))._is_compact


# ---------------------------------------------------------------------------------------
# Products with numeric matrices: values and forms, compact and full, both sides

RECEIVERS = {  # receiver shape: (forward operand shapes, reflected operand shapes)
    (3,): ([(3, 2), (3,), (3, 1)], [(2, 3), (3,), (1, 3)]),
    (1, 3): ([(3, 2), (3,)], [(1, 1), (1,), (2, 1)]),
    (3, 1): ([(1, 1), (1,), (1, 2)], [(4, 3), (3,), (1, 3)]),
}

KINDS = {
    "float": lambda a: a,
    "int": lambda a: a.astype(np.int64),
    "np.matrix": lambda a: np.matrix(a) if a.ndim == 2 else a,
    "csr_matrix": lambda a: sp.csr_matrix(a) if a.ndim == 2 else a,
    "csr_array": lambda a: sp.csr_array(a) if a.ndim == 2 else a,
    "csc int64": lambda a: _csc_int64(a) if a.ndim == 2 else a,
}


def _csc_int64(a):
    m = sp.csc_matrix(a)
    m.indices = m.indices.astype(np.int64)
    m.indptr = m.indptr.astype(np.int64)
    return m


def _operand(shape, kind, seed):
    a = np.random.default_rng(seed).integers(-3, 4, shape).astype(float)
    a.flat[0] = 0.0
    return KINDS[kind](a)


CASES = [
    (shape, reflected, oshape)
    for shape, (fwd, rev) in RECEIVERS.items()
    for reflected, shapes in ((False, fwd), (True, rev))
    for oshape in shapes
]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape, reflected, oshape", CASES, ids=[f"{s}{'r' if r else ''}{o}" for s, r, o in CASES])
def test_numeric_product(env, keep, form, kind, shape, reflected, oshape):
    e = env.compact(shape)
    if form == "full":
        e._convert_to_full()
    R = rows(e, env.vars)
    M = _operand(oshape, kind, seed=len(CASES))
    got = M @ e if reflected else e @ M
    want_shape, want_rows = product_rows(R, shape, M, reflected)
    assert isinstance(got, MLinExpr)
    assert got.shape == want_shape
    np.testing.assert_allclose(rows(got, env.vars), want_rows)
    compact = form == "compact" and keep == 1 and MLinExpr._allows_compact(got.shape)
    assert got._is_compact == compact
    # The receiver keeps its value; a compact one stays compact unless keep is off.
    assert e._is_compact == (form == "compact" and keep == 1)
    np.testing.assert_allclose(rows(e, env.vars), R)
    if compact:
        assert len(got._matmulparts) == 1


@pytest.mark.parametrize("reflected", [False, True])
def test_compact_result_owns_its_constant_and_matrix(env, reflected):
    e = env.compact()
    M = np.arange(6.0).reshape((2, 3) if reflected else (3, 2))
    got = M @ e if reflected else e @ M
    A, x, b = e._extract_Axb()
    A2, x2, b2 = got._extract_Axb()
    assert x2 is not x and x2._vararr is x._vararr  # a new handle over the same variables
    assert not np.shares_memory(b2, b) and A2 is not A
    before = rows(e, env.vars)
    got *= 3.0
    np.testing.assert_allclose(rows(e, env.vars), before)


def test_compact_structure_for_the_examples(env):
    x = env.x
    A0 = np.array([[1.0, 2.0, 0.0], [0.0, -1.0, 3.0], [4.0, 0.0, 0.0]])
    b0 = np.array([1.0, -1.0, 2.0])
    e = A0 @ x + b0
    M = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, -1.0]])
    for Mk in (M, sp.csr_matrix(M)):
        e2 = Mk @ e
        assert e2._is_compact and e2.shape == (2,) and len(e2._matmulparts) == 1
        np.testing.assert_allclose(e2._const, M @ b0)
        A, xv, _ = e2._extract_Axb()
        np.testing.assert_allclose(A.toarray(), M @ A0)
        assert list(xv._vararr) == list(x._vararr)
    e0 = np.array([1.0, 2.0, 3.0]) @ e  # 1-D matrix: 0-d result with one single-row part
    assert e0._is_compact and e0.shape == () and e0._matmulparts[0][0].shape == (1, 3)
    # No parts: a constant-only result of the constant product.
    c = MLinExpr.zeros(3) + b0
    c2 = M @ c
    assert c2._is_compact and c2._matmulparts == [] and np.allclose(c2._const, M @ b0)
    # No rows: no part.
    e_none = np.zeros((0, 3)) @ e
    assert e_none._is_compact and e_none.shape == (0,) and e_none._matmulparts == []
    e_none = e @ np.zeros((3, 0))
    assert e_none._is_compact and e_none.shape == (0,) and e_none._matmulparts == []


def test_row_and_column_receivers_use_the_kronecker_product_on_opposite_sides(env):
    row, col = env.compact((1, 3)), env.compact((3, 1))
    r = np.array([[2.0]]) @ row
    assert r._is_compact and r.shape == (1, 3)
    np.testing.assert_allclose(r._extract_Axb()[0].toarray(), 2.0 * row._extract_Axb()[0].toarray())
    c = col @ np.array([[-1.0]])
    assert c._is_compact and c.shape == (3, 1)
    np.testing.assert_allclose(c._extract_Axb()[0].toarray(), -col._extract_Axb()[0].toarray())
    c = np.arange(12.0).reshape(4, 3) @ col
    assert c._is_compact and c.shape == (4, 1)


@pytest.mark.parametrize("reflected", [False, True])
def test_non_compact_result_is_the_full_product_and_the_receiver_stays_compact(env, reflected):
    e = env.compact((1, 3) if reflected else (3, 1))
    assert len(e._matmulparts) == 2
    M = np.array([[1.0], [2.0]]) if reflected else np.array([[1.0, 2.0]])
    got = M @ e if reflected else e @ M
    assert not got._is_compact and got.shape == ((2, 3) if reflected else (3, 2))
    assert e._is_compact and len(e._matmulparts) == 1  # parts merged, form kept


@pytest.mark.parametrize("form", ["compact", "full"])
def test_numpy_matrix_operand_keeps_its_row_shape(env, form):
    e = env.compact() if form == "compact" else env.compact()._to_full()
    M = np.matrix(np.arange(6.0).reshape(2, 3))
    for got in (M @ e, e @ M.T):
        assert got._is_compact == (form == "compact") and got.shape == (1, 2)
        np.testing.assert_allclose(got.getValue().ravel(), np.asarray(M) @ e.getValue())
        if form == "full":
            # the element array is a plain array: a row of it is a row, not a 1 x 2 matrix
            assert type(got._learr) is np.ndarray and got[0].shape == (2,)


@pytest.mark.parametrize("make", [pytest.param(sp.csr_array, marks=CSR_1D), pytest.param(sp.coo_array, marks=COO_1D)],
                         ids=["csr_array", "coo_array"])
@pytest.mark.parametrize(
    "shape, reflected, n",
    [((3,), True, 3), ((3,), False, 3), ((1, 3), True, 1), ((1, 3), False, 3), ((3, 1), True, 3), ((3, 1), False, 1)],
)
def test_one_dimensional_sparse_array_operand_acts_as_its_dense_vector(env, make, shape, reflected, n):
    e = env.compact(shape)
    v = np.arange(1.0, n + 1.0)
    got = make(v) @ e if reflected else e @ make(v)
    want = v @ e if reflected else e @ v
    assert got._is_compact and got.shape == want.shape
    np.testing.assert_allclose(rows(got, env.vars), rows(want, env.vars))


@pytest.mark.parametrize("reflected", [False, True])
def test_compact_product_with_non_finite_coefficients_matches_the_full_one(env, reflected):
    # A zero of the matrix times an infinite coefficient is NaN, as in the full product.
    e = env.compact()
    e *= np.inf
    M = np.array([[1.0, 0.0, 0.0], [0.0, 0.0, 2.0]])
    M = M if reflected else M.T
    with np.errstate(invalid="ignore"):
        got = M @ e if reflected else e @ M
        want = M @ e._to_full() if reflected else e._to_full() @ M
    assert got._is_compact
    np.testing.assert_array_equal(rows(got, env.vars), rows(want, env.vars))


@pytest.mark.parametrize("form", ["compact", "full"])
def test_shape_mismatch(env, form):
    e = env.compact()
    if form == "full":
        e._convert_to_full()
    with pytest.raises(ValueError):
        np.ones((2, 4)) @ e
    with pytest.raises(ValueError):
        e @ np.ones((4, 2))
    with pytest.raises(ValueError):
        e @ env.model.addMVar((4,))


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("reflected", [False, True])
def test_stacked_operands_take_the_full_product(env, form, reflected):
    e = env.compact()
    if form == "full":
        e._convert_to_full()
    M = np.arange(6.0).reshape((1, 2, 3) if reflected else (1, 3, 2))
    got = M @ e if reflected else e @ M
    assert not got._is_compact and got.shape == (1, 2)
    R = rows(e, env.vars)
    np.testing.assert_allclose(rows(got, env.vars), product_rows(R, (3,), M, reflected)[1])


def test_zero_sized_contraction_gives_zeros(env, keep):
    e = MLinExpr(np.empty((3, 0), dtype=object))
    got = e @ np.ones((0, 4))
    assert got.shape == (3, 4) and not got._is_compact and np.all(got.getValue() == 0)
    got = np.ones((4, 3)) @ MLinExpr(np.empty((3, 0), dtype=object))
    assert got.shape == (4, 0)
    got = env.compact()._to_full() @ np.ones((3, 0))
    assert got.shape == (0,) and got._is_compact == (keep == 1)


def test_full_one_dimensional_products_are_zero_d(env):
    e = env.compact()._to_full()
    got = e @ np.array([1.0, 2.0, 3.0])
    assert got.shape == () and not got._is_compact
    np.testing.assert_allclose(got.getValue(), e.getValue() @ [1.0, 2.0, 3.0])
    got = np.array([1.0, 2.0, 3.0]) @ e
    assert got.shape == () and not got._is_compact


def test_full_numeric_product_owns_new_cells(env):
    e = env.full23()
    got = e @ np.ones((3, 1))
    got2 = np.ones((1, 2)) @ e
    cells = {id(c) for c in e._learr.flat}
    assert not cells & {id(c) for c in got._learr.flat}
    assert not cells & {id(c) for c in got2._learr.flat}


# ---------------------------------------------------------------------------------------
# Full numeric products agree cell for cell with numpy's object matmul + _normalize()


def _reference(learr, M, reflected):
    M = M.toarray() if sp.issparse(M) else M
    out = M @ learr if reflected else learr @ M
    if isinstance(out, LinExpr):
        out = np.array(out)
    ref = MLinExpr(out)
    ref._normalize()
    return ref._learr


NUMERIC_OPERANDS = {
    "float": lambda: np.array([[1.5, 0.0], [-2.0, 0.25], [0.0, 3.0]]),
    "int": lambda: np.array([[1, 0], [2, -1], [0, 3]]),
    "bool": lambda: np.array([[True, False], [False, True], [True, True]]),
    "float32": lambda: np.array([[0.1, 2.0], [3.0, -0.7], [1.0, 1.0]], dtype=np.float32),
    "1-D": lambda: np.array([0.5, -1.0, 2.0]),
    "column": lambda: np.array([[0.5], [-1.0], [2.0]]),
    "strided": lambda: np.arange(12.0).reshape(3, 4)[:, ::2],
    "fortran": lambda: np.asfortranarray(np.arange(6.0).reshape(3, 2)),
    "inf and nan": lambda: np.array([[np.inf, 1.0], [np.nan, 0.0], [-0.0, 2.0]]),
    "csr_matrix": lambda: sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0], [3.0, 0.0]])),
    "np.matrix": lambda: np.matrix([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]),
    "object": lambda: np.array([[1, 2.5], [3, 4], [5, 6]], dtype=object),
    # Objects that are numbers go through the numeric kernel, others through numpy.
    "object, numpy scalars": lambda: np.array(
        [[np.float64(1.5), np.int64(-2)], [np.float32(0.1), np.bool_(True)], [np.uint8(3), np.float16(-2.5)]],
        dtype=object),
    "object, bools and large ints": lambda: np.array([[True, 10**20], [False, -3], [2**53 + 1, 1]], dtype=object),
    "object, a float subclass": lambda: np.array([[Half(1.5), 2.0], [3.0, Half(-4.0)], [0.5, 1.0]], dtype=object),
}


class Half(float):
    """A float of a class of its own, which the core reads as a number."""


@pytest.mark.parametrize("reflected", [False, True])
@pytest.mark.parametrize("kind", NUMERIC_OPERANDS)
def test_full_numeric_product_matches_object_matmul(env, kind, reflected):
    e = env.full23()
    learr = e._learr if not reflected else e._learr.T.copy()
    e = MLinExpr(learr)
    M = NUMERIC_OPERANDS[kind]()
    if reflected:
        M = M.T
    got = M @ e if reflected else e @ M
    assert same_cells(got._learr, _reference(learr, M, reflected))


def test_full_numeric_product_of_deferred_cells_matches_object_matmul(env):
    xs = list(env.x._vararr)
    cells = [LinExpr([1.0, 2.0, 3.0], xs) + 1.0 for _ in range(3)]
    _core._make_deferred(cells[1], 1)
    e = full_expr(cells)
    M = np.array([[1.0, 2.0], [0.0, -1.0], [4.0, 0.5]])
    assert same_cells((e @ M)._learr, _reference(e._learr, M, False))
    assert same_cells((M.T @ e)._learr, _reference(e._learr, M.T, True))


def test_full_numeric_product_with_a_complex_matrix_is_the_core_error(env):
    e = env.full23()
    with pytest.raises(TypeError):
        e @ np.ones((3, 2), dtype=complex)


# ---------------------------------------------------------------------------------------
# The chained-product warning


def _no_warning(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return fn()


def _expr(model, n):
    x = model.addMVar(n)
    model.update()
    return MLinExpr._from_mvar(x, force_full=True)


@pytest.mark.parametrize("n, warns", [(25, False), (26, True)])
@pytest.mark.parametrize(
    "call",
    ["e @ M", "M @ e", "e @ e'"],
)
def test_chained_product_warning_threshold(model, quad, n, warns, call):
    e = _expr(model, n)
    f = _expr(model, n)
    M = np.ones((n, 2)) if call == "e @ M" else np.ones((2, n))
    run = {"e @ M": lambda: e @ M, "M @ e": lambda: M @ e, "e @ e'": lambda: e @ f}[call]
    if warns:
        with pytest.warns(RuntimeWarning, match=CHAINED) as record:
            run()
        assert len(record) == 1
    else:
        _no_warning(run)


def test_warning_before_the_shape_check_and_zero_shortcut_of_the_forward_numeric_product(model):
    e = _expr(model, 30)
    with pytest.warns(RuntimeWarning, match=CHAINED), pytest.raises(ValueError):
        e @ np.ones((4, 2))
    z = MLinExpr(np.empty((30, 0), dtype=object))
    with pytest.warns(RuntimeWarning, match=CHAINED):
        got = z @ np.ones((0, 30))
    assert got.shape == (30, 30)


def test_no_warning_for_refused_or_zero_products_of_the_other_methods(model, quad):
    e = _expr(model, 30)
    with pytest.raises(ValueError):
        _no_warning(lambda: np.ones((2, 4)) @ e)
    z = MLinExpr(np.empty((0, 30), dtype=object))
    assert _no_warning(lambda: np.ones((30, 0)) @ z).shape == (30, 30)
    with pytest.raises(ValueError):
        _no_warning(lambda: e @ _expr(model, 4))
    assert _no_warning(lambda: MLinExpr(np.empty((30, 0), dtype=object)) @ MLinExpr(np.empty((0, 30), dtype=object))).kw == {
        "zeros": (30, 30)
    }


def test_zero_d_operands_raise_without_warning(env):
    e = MLinExpr(np.array(LinExpr(2.0, env.vars[0])))
    with pytest.raises(ValueError):
        _no_warning(lambda: e._matmul_full_spmatrix_or_ndarray(np.array(3.0)))


def test_warning_filter_that_raises_stops_the_product(model):
    e = _expr(model, 26)
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match=CHAINED):
            e @ np.ones((26, 1))


def test_products_with_variables_never_warn(model, quad):
    e = _expr(model, 30)
    y = model.addMVar(30)
    model.update()
    _no_warning(lambda: e @ y)
    _no_warning(lambda: y @ e)
    _no_warning(lambda: e._mul_full_mlinexpr_mvar(y))


# ---------------------------------------------------------------------------------------
# Products with matrix variables and linear expressions: the hand-off to MQuadExpr


def _value(obj):
    return obj.value() if isinstance(obj, Quad) else np.asarray(obj.getValue())


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("case", ["e @ y", "y @ e", "e @ z", "z.T @ e", "e @ f", "e @ e", "e @ full f"])
def test_linear_by_linear_products(env, quad, keep, form, case):
    e = env.compact()
    if form == "full":
        e._convert_to_full()
    E = e.getValue()
    f = 2.0 * env.y + np.array([1.0, -1.0, 0.5])
    left, right = {
        "e @ y": (e, env.y),
        "y @ e": (env.y, e),
        "e @ z": (e, env.z),
        "z.T @ e": (env.z.T, e),
        "e @ f": (e, f),
        "e @ e": (e, e),
        "e @ full f": (e, f._to_full() if f._is_compact else f),
    }[case]
    value = {True: lambda o: o.X, False: lambda o: np.asarray(o.getValue())}
    want = (E if left is e else value[isinstance(left, MVar)](left)) @ (
        E if right is e else value[isinstance(right, MVar)](right)
    )
    got = left @ right
    assert isinstance(got, Quad)
    np.testing.assert_allclose(got.value(), want)
    # Compact only for a compact receiver (and operand) and a result of one element.
    compact = form == "compact" and keep == 1 and case in ("e @ y", "y @ e", "e @ f", "e @ e")
    assert got.compact == compact
    np.testing.assert_allclose(e.getValue(), E)


def test_compact_product_with_a_variable_has_one_bilinear_part(env, quad):
    e, y = env.compact(), env.y
    ey, ye = e @ y, y @ e
    A, x, b = e._extract_Axb()
    for q in (ey, ye):
        (first, Q, second), = q.kw["quadparts"]
        assert list(first._vararr) == list(y._vararr)
        assert second is not x and list(second._vararr) == list(x._vararr)
        assert sp.isspmatrix_coo(Q) and not np.shares_memory(Q.data, A.data)
        np.testing.assert_allclose(Q.toarray(), A.toarray())
    np.testing.assert_allclose(ey.kw["ndle"].getValue(), b @ y.X)
    np.testing.assert_allclose(ye.kw["ndle"].getValue(), y.X @ b)
    assert e._is_compact and len(e._matmulparts) == 1


def test_quadratic_form_of_a_variable(env, quad):
    x = env.x
    Q = np.array([[1.0, 2.0, 0.0], [0.0, 3.0, 0.0], [4.0, 0.0, 5.0]])
    q = x @ Q @ x
    (a, Qp, b), = q.kw["quadparts"]
    assert list(a._vararr) == list(x._vararr) and list(b._vararr) == list(x._vararr)
    np.testing.assert_allclose(Qp.toarray(), Q.T)
    np.testing.assert_allclose(q.value(), x.X @ Q @ x.X)
    assert q.kw["ndle"].shape == () and q.kw["ndle"].getValue() == 0.0


def test_product_of_two_compact_expressions(env, quad):
    e = env.compact()
    A, x, b = e._extract_Axb()
    q = e @ e
    (u, Q, w), = q.kw["quadparts"]
    assert u is x and w is x  # the merged handles themselves
    np.testing.assert_allclose(Q.toarray(), (A.T @ A).toarray())
    ndle = q.kw["ndle"]
    assert ndle._const == pytest.approx(b @ b)
    (m1, v1), (m2, v2) = ndle._matmulparts
    assert v1 is x and v2 is x
    np.testing.assert_allclose(m1.toarray(), m2.toarray())
    np.testing.assert_allclose(m1.toarray(), (b @ A).reshape(1, -1))


def test_product_without_elements_has_no_parts(env, quad):
    e = env.compact()
    w = env.model.addMVar((3, 0))
    env.model.update()
    q = e @ w
    assert q.kw["quadparts"] == [] and q.kw["ndle"].shape == (0,) and q.kw["ndle"]._matmulparts == []
    empty = MLinExpr.zeros((1, 0)) + 0.0
    q = empty @ MLinExpr.zeros((0, 0))
    assert q.kw["quadparts"] == [] and q.kw["ndle"].shape == (1, 0)


def test_compact_fallbacks_differ_in_what_they_do_to_the_receiver(env, quad):
    e = env.compact()
    e @ env.z  # variable product: through a full copy
    assert e._is_compact
    e @ (2.0 * env.y)._to_full()  # full operand: the receiver itself becomes full
    assert not e._is_compact
    e, f = env.compact((3, 1)), 2.0 * env.r
    e @ f  # (3, 3) cannot be a compact quadratic expression
    assert not e._is_compact and f._is_compact is False  # the full product converts f too


def test_full_product_with_a_compact_operand_converts_it_for_good(env, quad):
    e = env.compact()._to_full()
    f = 2.0 * env.y + 1.0
    value = f.getValue()
    e._matmul_full_mlinexpr(f)
    assert not f._is_compact
    np.testing.assert_allclose(f.getValue(), value)


def test_zero_shortcuts_of_the_quadratic_products(env, quad):
    e = MLinExpr(np.empty((2, 0), dtype=object))
    w = env.model.addMVar((0, 4))
    env.model.update()
    assert e._matmul_full_mvar(w).kw == {"zeros": (2, 4)}
    assert MLinExpr(np.empty((0, 3), dtype=object))._rmatmul_full_mvar(w.T).kw == {"zeros": (4, 3)}
    assert e._matmul_full_mlinexpr(MLinExpr(np.empty((0, 4), dtype=object))).kw == {"zeros": (2, 4)}
    assert env.compact()._to_full()._matmul_full_mvar(env.model.addMVar((3, 0))).kw == {"zeros": (0,)}


def test_full_quadratic_products_are_zero_d_for_vectors(env, quad):
    e = env.compact()._to_full()
    for q in (e @ env.y, env.y @ e, e @ e):
        assert q.kw["qearr"].shape == () and q.kw["ndle"].shape == ()


@pytest.mark.parametrize("case", ["e @ y", "y @ e", "e @ f"])
def test_full_quadratic_products_match_object_matmul(env, quad, case):
    e = env.full23()
    f = MLinExpr(env.full23()._learr.T.copy())
    left, right = {"e @ y": (e, env.z), "y @ e": (env.z.T, f), "e @ f": (e, f)}[case]
    la = left._vararr if isinstance(left, MVar) else left._learr
    ra = right._vararr if isinstance(right, MVar) else right._learr
    mix = np.asarray(la @ ra)
    lin = MLinExpr._split_lin_quad(mix)
    got = left @ right
    assert same_cells(got.kw["qearr"], mix)
    assert same_cells(got.kw["ndle"]._learr, lin)


# ---------------------------------------------------------------------------------------
# Elementwise product of two linear operands


def test_elementwise_product(env, quad):
    e = env.compact()._to_full()
    f = 2.0 * env.y + 1.0
    for other, value in ((env.y, env.y.X), (f, f.getValue()), (f._to_full(), f.getValue())):
        q = e._mul_full_mlinexpr_mvar(other)
        np.testing.assert_allclose(q.value(), e.getValue() * value)
    assert f._is_compact  # read through a full copy
    q = e._mul_full_mlinexpr_mvar(env.z[:, :1])  # broadcasting (3,) * (3, 1)
    assert q.kw["qearr"].shape == (3, 3)
    np.testing.assert_allclose(q.value(), e.getValue() * env.z.X[:, :1])
    with pytest.raises(ValueError):
        e._mul_full_mlinexpr_mvar(env.model.addMVar(4))


def test_elementwise_product_of_zero_d_operands(env, quad):
    e = MLinExpr(np.array(LinExpr(2.0, env.vars[0]) + 1.0))
    q = e._mul_full_mlinexpr_mvar(MVar(np.array(env.vars[1])))
    assert isinstance(q.kw["from_quad_expr"], QuadExpr)


def test_elementwise_product_of_zero_size_operands_is_empty(env, quad):
    e = MLinExpr(np.empty((0,), dtype=object))
    q = e._mul_full_mlinexpr_mvar(env.model.addMVar((2, 0)))
    assert q.kw["qearr"].shape == (2, 0) and q.kw["ndle"].shape == (2, 0)


def test_elementwise_product_with_another_operand_is_a_type_error(env):
    with pytest.raises(TypeError):
        env.compact()._to_full()._mul_full_mlinexpr_mvar(np.ones(3))


# ---------------------------------------------------------------------------------------
# _split_lin_quad


def test_split_moves_the_linear_parts(env):
    v = env.vars
    q = LinExpr(2.0, v[0]) * v[1] + LinExpr([3.0, 1.0], [v[2], v[2]]) + 4.0
    linear = q.getLinExpr()
    le = LinExpr([1.0, 2.0], [v[3], v[3]]) + 5.0
    mix = np.empty(2, dtype=object)
    mix[:] = [q, le]
    out = MLinExpr._split_lin_quad(mix)
    assert out.dtype == object and out.shape == (2,)
    assert mix[0] is q and out[0] is linear
    assert terms(q.getLinExpr()) == (0.0, []) and q.getLinExpr() is not linear
    assert terms(linear) == (4.0, [(4.0, v[2])])  # normalised
    assert out[1] is le and terms(le) == (5.0, [(3.0, v[3])])
    assert isinstance(mix[1], QuadExpr) and terms(mix[1]) == ([], (0.0, []))


def test_split_writes_through_strided_views(env):
    v = env.vars
    base = np.empty((2, 4), dtype=object)
    for i in range(8):
        base.flat[i] = LinExpr(1.0, v[i]) * v[i] + float(i)
    view = base[:, ::2]
    out = MLinExpr._split_lin_quad(view)
    assert out.shape == (2, 2)
    assert [terms(c.getLinExpr()) for c in view.flat] == [(0.0, [])] * 4
    assert [c.getConstant() for c in out.flat] == [0.0, 2.0, 4.0, 6.0]
    assert base[0, 1].getConstant() == 1.0  # untouched


@pytest.mark.parametrize(
    "mixarr, error",
    [
        (np.zeros(3), TypeError),
        (np.array([None, None], dtype=object), TypeError),
        (np.empty(0, dtype=object), ValueError),
        ([QuadExpr()], AttributeError),  # it has no shape
        (types.SimpleNamespace(shape=(1,)), TypeError),
    ],
    ids=["float array", "None cells", "empty", "list", "not an array"],
)
def test_split_refuses_bad_arrays(mixarr, error):
    with pytest.raises(error):
        MLinExpr._split_lin_quad(mixarr)


def test_split_refuses_a_read_only_array():
    mix = np.array([QuadExpr()], dtype=object)
    mix.flags.writeable = False
    with pytest.raises(ValueError):
        MLinExpr._split_lin_quad(mix)
    assert terms(mix[0]) == ([], (0.0, []))


def test_split_stops_at_a_foreign_cell_leaving_earlier_cells_split(env):
    q = LinExpr(2.0, env.vars[0]) * env.vars[1] + 1.0
    mix = np.array([q, "s"], dtype=object)
    with pytest.raises(TypeError, match="Cannot convert str"):
        MLinExpr._split_lin_quad(mix)
    assert q.getLinExpr().getConstant() == 0.0


def test_split_is_callable_on_an_instance(env):
    mix = np.array([QuadExpr()], dtype=object)
    assert env.compact()._split_lin_quad(mix).shape == (1,)


# ---------------------------------------------------------------------------------------
# Damaged sparse structures are refused before scipy reads them


def test_operand_with_out_of_range_indices_is_refused(env):
    e = env.compact()
    M = sp.csr_matrix(np.ones((2, 3)))
    M.indices[1] = 7
    for form in ("compact", "full"):
        with pytest.raises(IndexError):
            M @ e
        e._convert_to_full()


def test_damaged_merged_part_is_refused_and_the_receiver_keeps_its_part(env):
    e = env.compact()
    e._concat_matmulparts()
    A = e._matmulparts[0][0]
    A.indptr = A.indptr.copy()
    A.indptr[1] = A.indptr[-1] + 5
    with pytest.raises(ValueError):
        np.ones((2, 3)) @ e
    assert e._is_compact and e._matmulparts[0][0] is A


def test_wide_index_arrays_in_the_merged_part(env):
    e = env.compact()
    e._concat_matmulparts()
    A = e._matmulparts[0][0]
    A.indices = A.indices.astype(np.int64)
    A.indptr = A.indptr.astype(np.int64)
    R = rows(e, env.vars)
    M = np.arange(6.0).reshape(2, 3)
    np.testing.assert_allclose(rows(M @ e, env.vars), product_rows(R, (3,), M, True)[1])


DAMAGED = ["coo column", "csc indptr past end", pytest.param("1-D csr index", marks=CSR_1D),
           pytest.param("3-D coo index", marks=COO_ND)]


@pytest.mark.parametrize("form", ["compact", "full"])
@pytest.mark.parametrize("fmt", DAMAGED)
def test_damaged_operands_of_other_formats_are_refused(env, fmt, form):
    e = env.compact()
    if form == "full":
        e._convert_to_full()
    with pytest.raises(damage_error(fmt)):
        damaged_sparse(fmt, (2, 3)) @ e


# ---------------------------------------------------------------------------------------
# Element arrays that are not what they should be are refused, never read as pointers

FULL_PRODUCTS = {
    "e @ M": lambda e, env: e @ np.ones((3, 2)),
    "M @ e": lambda e, env: np.ones((2, 3)) @ e,
    "e @ y": lambda e, env: e @ env.y,
    "y @ e": lambda e, env: env.y @ e,
    "e @ e": lambda e, env: e @ e,
    "e * y": lambda e, env: e._mul_full_mlinexpr_mvar(env.y),
}


@pytest.mark.parametrize("call", FULL_PRODUCTS)
def test_foreign_cells_are_refused(env, quad, call):
    e = full_expr([LinExpr(1.0, env.vars[0]), None, LinExpr(2.0)])
    with pytest.raises(TypeError):
        FULL_PRODUCTS[call](e, env)


@pytest.mark.parametrize("call", ["e @ M", "M @ e", "e @ e"])
def test_float_element_array_is_refused(env, quad, call):
    # (Numbers times variables are still the core's arithmetic: those products pass.)
    e = MLinExpr(np.zeros(3))
    with pytest.raises(TypeError):
        FULL_PRODUCTS[call](e, env)


@pytest.mark.parametrize("call", FULL_PRODUCTS)
def test_coefficient_field_that_is_not_a_list(env, quad, call):
    le = LinExpr(2.0, env.vars[0])
    e = full_expr([LinExpr(), le, LinExpr(1.0)])
    with swapped_field(le, "coef_list", (2.0,)), pytest.raises(TypeError):
        FULL_PRODUCTS[call](e, env)
    assert le.getCoeff(0) == 2.0
