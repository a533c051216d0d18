"""MVar operators: sums, differences, quotients, signs, products, matrix products,
powers and comparisons."""

import operator

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy._core import LinExpr, NLExpr, QuadExpr, Var
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tevanopy._tvx import TVX
from testtools import tree

# np.matrix operands are among the kinds; numpy warns whenever one is made.
pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


class Env:
    """A model with matrix variables x, y of shape (3,), a (2, 3) variable w, a scalar
    variable v, and solution values "X" set for all of them."""

    def __init__(self, model):
        self.model = model
        self.x = model.addMVar((3,))
        self.y = model.addMVar((3,))
        self.w = model.addMVar((2, 3))
        self.v = model.addVar()
        model.update()
        self.X = np.linspace(1.5, 4.0, len(model.getVars()))
        model._test_set_attr("X", self.X)

    def value(self, obj):
        """The value of an operand or result under the solution values."""
        if isinstance(obj, MVar):
            return self.X[obj._idxarr()]
        if isinstance(obj, MLinExpr):
            return np.asarray(obj.getValue())
        if isinstance(obj, Var):
            return self.X[obj._colno]
        if isinstance(obj, (LinExpr, QuadExpr)):
            return obj.getValue()
        if sp.issparse(obj):
            return obj.toarray()
        return np.asarray(obj, dtype=float)


@pytest.fixture
def env(model):
    return Env(model)


@pytest.fixture(params=[1, 0], ids=["compact", "full"])
def keep_compact(request, monkeypatch):
    """Runs a test with MLinExpr._keep_compact at 1 and at 0 (restored afterwards)."""
    monkeypatch.setattr(MLinExpr, "_keep_compact", request.param)
    return request.param


# Operand kinds, each made from the environment.
OPERANDS = {
    "int": lambda e: 2,
    "float": lambda e: 2.5,
    "bool": lambda e: True,
    "np.float64": lambda e: np.float64(2.5),
    "np.int64": lambda e: np.int64(3),
    "0-d array": lambda e: np.array(1.5),
    "1-D array": lambda e: np.array([1.0, -2.0, 3.0]),
    "2-D array": lambda e: np.arange(6.0).reshape(2, 3),
    "row array": lambda e: np.array([[1.0, 0.5, 2.0]]),
    "np.matrix": lambda e: np.matrix([[1.0, 0.5, 2.0]]),
    "csr_matrix": lambda e: sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])),
    "csr_array": lambda e: sp.csr_array(np.array([[1.0, 0.0, 2.0]])),
    "Var": lambda e: e.v,
    "LinExpr": lambda e: LinExpr(2.0, e.v) + 1.0,
    "QuadExpr": lambda e: e.v * e.v,
    "NLExpr": lambda e: NLExpr._from_var(e.v),
    "MVar": lambda e: e.y,
    "compact MLinExpr": lambda e: MLinExpr._from_matmul_right(A=np.diag([2.0, 3.0, 4.0]), x=e.y),
    "full MLinExpr": lambda e: MLinExpr._from_mvar(e.y, force_full=True),
    "MQuadExpr": lambda e: MQuadExpr.zeros(3),
    "MNLExpr": lambda e: MNLExpr._from_mvar(e.y),
    "list": lambda e: [1.0, 2.0, 3.0],
    "str": lambda e: "s",
}
NUMERIC = ["int", "float", "bool", "np.float64", "np.int64", "0-d array", "1-D array", "2-D array", "row array",
           "np.matrix", "csr_matrix", "csr_array"]
LINEAR = ["Var", "LinExpr", "MVar", "compact MLinExpr", "full MLinExpr"]


def outcome(fn):
    try:
        return fn()
    except Exception as exc:  # the type is compared
        return exc


def assert_same_outcome(got, want, env):
    """`got` is what the matrix variable's operator gave, `want` what the linear
    expression's own operation gives for the same operands."""
    if isinstance(want, Exception):
        assert isinstance(got, Exception), got
        assert type(got) is type(want), (got, want)
        return
    assert not isinstance(got, Exception), got
    assert type(got) is type(want)
    if isinstance(want, (MLinExpr, MQuadExpr, MNLExpr)):
        assert got.shape == want.shape
    if isinstance(want, MLinExpr):
        np.testing.assert_allclose(env.value(got), env.value(want))


# ---------------------------------------------------------------------------------------
# Class facts


def test_class_facts(env):
    x = env.x
    assert MVar.__array_priority__ == 100 and not hasattr(MVar, "__array_ufunc__")
    with pytest.raises(TypeError):
        hash(x)
    with pytest.raises(TypeError):
        {x}
    assert bool(x) is True
    for op in (operator.lt, operator.gt):
        with pytest.raises(TypeError):
            op(x, 1)
    for name in ("__iadd__", "__isub__", "__imul__", "__itruediv__", "__imatmul__", "__ipow__"):
        assert not hasattr(MVar, name)


@pytest.mark.parametrize("op", [operator.iadd, operator.isub, operator.imul, operator.itruediv],
                         ids=["+=", "-=", "*=", "/="])
def test_in_place_forms_rebind_to_a_new_expression(env, op):
    x = env.x
    before = x._vararr.tolist()
    z = x
    z = op(z, 2)
    assert isinstance(z, MLinExpr)
    assert isinstance(x, MVar) and x._vararr.tolist() == before


def test_each_operator_takes_one_operand_by_position_or_keyword(env):
    x = env.x
    assert isinstance(x.__add__(other=1.0), MLinExpr)
    assert isinstance(x.__le__(rhs=1.0), nd.Relation)
    with pytest.raises(TypeError):
        x.__add__()
    with pytest.raises(TypeError):
        x.__neg__(1)
    with pytest.raises(TypeError):
        pow(x, 2, 5)


# ---------------------------------------------------------------------------------------
# Sums, differences and quotients: one interpreter operation on a new linear expression

SUM_OPS = {
    "x + o": (lambda x, o: x + o, lambda e, o: e + o),
    "o + x": (lambda x, o: o + x, lambda e, o: o + e),
    "x - o": (lambda x, o: x - o, lambda e, o: e - o),
    "o - x": (lambda x, o: o - x, lambda e, o: o - e),
    "x / o": (lambda x, o: x / o, lambda e, o: e / o),
}


@pytest.mark.parametrize("kind", list(OPERANDS))
@pytest.mark.parametrize("opname", list(SUM_OPS))
def test_sums_differences_quotients_hand_off_to_the_linear_expression(env, opname, kind):
    mine, theirs = SUM_OPS[opname]
    other = OPERANDS[kind](env)
    got = outcome(lambda: mine(env.x, other))
    want = outcome(lambda: theirs(env.x._toexpr(), OPERANDS[kind](env)))
    assert_same_outcome(got, want, env)


VALUE_CASES = [
    ("x + o", "float", lambda X, o: X + o),
    ("o + x", "np.int64", lambda X, o: X + o),
    ("x + o", "2-D array", lambda X, o: X + o),
    ("o + x", "2-D array", lambda X, o: X + o),
    ("x + o", "csr_matrix", lambda X, o: X + o),
    ("o + x", "csr_array", lambda X, o: X + o),
    ("x - o", "MVar", lambda X, o: X - o),
    ("o - x", "int", lambda X, o: o - X),
    ("o - x", "1-D array", lambda X, o: o - X),
    ("o - x", "csr_matrix", lambda X, o: o - X),
    ("x - o", "full MLinExpr", lambda X, o: X - o),
    ("x + o", "LinExpr", lambda X, o: X + o),
    ("x / o", "int", lambda X, o: X / o),
    ("x / o", "1-D array", lambda X, o: X / o),
]


@pytest.mark.parametrize("opname, kind, expect", VALUE_CASES, ids=[f"{c[0]}-{c[1]}" for c in VALUE_CASES])
def test_sum_values(env, keep_compact, opname, kind, expect):
    other = OPERANDS[kind](env)
    got = SUM_OPS[opname][0](env.x, other)
    assert isinstance(got, MLinExpr)
    np.testing.assert_allclose(env.value(got), expect(env.value(env.x), env.value(other)))


def test_operands_nobody_handles_give_the_linear_expressions_type_error(env):
    x = env.x
    with pytest.raises(TypeError, match=r"MLinExpr.*str"):
        x + "s"
    with pytest.raises(TypeError, match=r"MLinExpr"):
        x - object()
    for fn in (lambda: "s" + x, lambda: "s" - x, lambda: object() + x, lambda: x / "s"):
        with pytest.raises(TypeError):
            fn()
    with pytest.raises(TypeError):
        x.__add__("s")
    with pytest.raises(TypeError):
        x.__rsub__("s")


def test_shapes_that_do_not_broadcast(env):
    with pytest.raises(ValueError):
        env.x + np.ones(4)
    with pytest.raises(ValueError):
        np.ones(4) - env.x


def test_the_expression_is_made_anew_for_every_operation(env, monkeypatch):
    made = []

    class Counting(MVar):
        def _toexpr(self):
            made.append(self)
            return MVar._toexpr(self)

    x = Counting(env.x._vararr)
    x + 1.0
    1.0 - x
    x / 2.0
    assert made == [x, x, x]


# ---------------------------------------------------------------------------------------
# Signs


def test_negation_scales_by_minus_one(env, keep_compact):
    x = env.x
    n = -x
    assert isinstance(n, MLinExpr) and n.shape == (3,)
    np.testing.assert_allclose(env.value(n), -env.value(x))
    learr = n._to_full()._learr if n._is_compact else n._learr
    for le, var in zip(learr.tolist(), x.tolist()):
        assert le.size() == 1 and le.getVar(0) is var and le.getCoeff(0) == -1.0 and le.getConstant() == 0.0


def test_negation_goes_through_the_product_with_the_integer_minus_one(env):
    seen = []

    class Probe(MVar):
        def __mul__(self, other):
            seen.append(other)
            return "product"

    assert -Probe(env.x._vararr) == "product"
    assert seen == [-1] and type(seen[0]) is int


def test_unary_plus_is_the_receiver(env):
    assert +env.x is env.x


# ---------------------------------------------------------------------------------------
# Elementwise products


@pytest.mark.parametrize("kind", ["int", "float", "bool", "np.float64", "np.int64"])
@pytest.mark.parametrize("reflected", [False, True], ids=["x*c", "c*x"])
def test_product_with_a_number(env, keep_compact, kind, reflected):
    c = OPERANDS[kind](env)
    r = c * env.x if reflected else env.x * c
    assert isinstance(r, MLinExpr) and r.shape == (3,)
    assert r._is_compact == bool(keep_compact)
    np.testing.assert_allclose(env.value(r), env.value(env.x) * float(c))


def test_product_with_one_keeps_unit_coefficients(env):
    r = env.x * 1.0
    A, xs, b = r._extract_Axb()
    np.testing.assert_array_equal(A.toarray(), np.eye(3))
    assert xs._vararr.tolist() == env.x._vararr.tolist()
    np.testing.assert_array_equal(b, 0.0)


# (operand, shape of the result, compact when _keep_compact is 1)
ARRAY_PRODUCTS = [
    ("1-D array", (3,), True),
    ("row array", (1, 3), True),
    ("0-d array", (3,), True),
    ("np.matrix", (1, 3), True),
    ("2-D array", (2, 3), False),
]


@pytest.mark.parametrize("kind, shape, compact", ARRAY_PRODUCTS, ids=[c[0] for c in ARRAY_PRODUCTS])
@pytest.mark.parametrize("reflected", [False, True], ids=["x*A", "A*x"])
def test_product_with_an_array(env, keep_compact, kind, shape, compact, reflected):
    A = OPERANDS[kind](env)
    A_before = np.array(A)
    r = A * env.x if reflected else env.x * A
    assert isinstance(r, MLinExpr) and r.shape == shape
    assert r._is_compact == (compact and keep_compact == 1)
    np.testing.assert_allclose(env.value(r), np.asarray(A_before) * env.value(env.x))
    np.testing.assert_array_equal(np.asarray(A), A_before)


@pytest.mark.parametrize("reflected", [False, True], ids=["x*A", "A*x"])
def test_product_with_a_large_array_wraps_numpys_object_product(env, reflected):
    A = np.arange(6.0).reshape(2, 3)
    r = A * env.x if reflected else env.x * A
    assert not r._is_compact and r._learr.shape == (2, 3)
    cells = r._learr.ravel().tolist()
    assert all(type(c) is LinExpr for c in cells) and len({id(c) for c in cells}) == 6
    for (i, j), le in np.ndenumerate(r._learr):
        assert le.size() == 1 and le.getVar(0) is env.x._vararr[j] and le.getCoeff(0) == A[i, j]


MATRIX_PRODUCTS = {
    "x*M": lambda w, M: w * M,
    "M*x": lambda w, M: M * w,
    "held-in-matrix*A": lambda w, M: MVar(np.asmatrix(w._vararr)) * np.asarray(M),
    "A*held-in-matrix": lambda w, M: np.asarray(M) * MVar(np.asmatrix(w._vararr)),
    "held-in-matrix*M": lambda w, M: MVar(np.asmatrix(w._vararr)) * M,
}


@pytest.mark.parametrize("product", list(MATRIX_PRODUCTS))
def test_product_with_a_large_numpy_matrix_is_elementwise(env, product):
    w = env.w[:, :2].reshape(2, 2)
    M = np.matrix([[1.0, 2.0], [3.0, 4.0]])
    r = MATRIX_PRODUCTS[product](w, M)
    assert type(r._learr) is np.ndarray and r.shape == (2, 2)
    np.testing.assert_allclose(env.value(r), np.asarray(M) * env.value(w))


@pytest.mark.parametrize("reflected", [False, True], ids=["x*A", "A*x"])
def test_product_with_an_array_that_does_not_broadcast(env, reflected):
    with pytest.raises(ValueError):
        np.ones(4) * env.x if reflected else env.x * np.ones(4)


def test_broadcast_error_comes_before_the_compact_test(env, monkeypatch):
    def refuse(shape):
        raise AssertionError("not reached")

    monkeypatch.setattr(MLinExpr, "_allows_compact", staticmethod(refuse))
    with pytest.raises(ValueError):
        env.x * np.ones(4)


@pytest.mark.parametrize("kind", [k for k in OPERANDS if k not in
                                  ("int", "float", "bool", "np.float64", "np.int64", "MVar")
                                  and "array" not in k and k != "np.matrix"])
@pytest.mark.parametrize("reflected", [False, True], ids=["x*o", "o*x"])
def test_other_products_hand_off_to_the_linear_expression(env, kind, reflected):
    other = OPERANDS[kind](env)
    if reflected:
        got = outcome(lambda: other * env.x)
        want = outcome(lambda: OPERANDS[kind](env) * env.x._toexpr())
    else:
        got = outcome(lambda: env.x * other)
        want = outcome(lambda: env.x._toexpr() * OPERANDS[kind](env))
    assert_same_outcome(got, want, env)


@pytest.mark.parametrize("reflected", [False, True], ids=["x*S", "S*x"])
@pytest.mark.parametrize("kind", ["csr_matrix", "csr_array"])
def test_product_with_a_sparse_matrix_is_elementwise_with_its_dense_array(env, kind, reflected):
    S = sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])) if kind == "csr_matrix" else sp.csr_array([[1.0, 0.0, 2.0]])
    r = outcome(lambda: S * env.x if reflected else env.x * S)
    want = outcome(lambda: S * env.x._toexpr() if reflected else env.x._toexpr() * S)
    assert_same_outcome(r, want, env)
    if isinstance(r, MLinExpr):
        np.testing.assert_allclose(env.value(r), S.toarray() * env.value(env.x))


def test_product_with_a_string_names_the_linear_expression(env):
    with pytest.raises(TypeError, match="MLinExpr"):
        env.x * "s"
    with pytest.raises(TypeError):
        "s" * env.x
    with pytest.raises(TypeError):
        env.x.__mul__(object())
    with pytest.raises(TypeError):
        env.x.__rmul__(object())


class QuadRecorder:
    """Stands for MQuadExpr in the module namespace: records the hand-off."""

    calls = []

    @classmethod
    def _from_mvar_times_mvar(cls, *args, **kwargs):
        cls.calls.append((args, kwargs))
        return ("quad", args)


@pytest.fixture
def quad(monkeypatch):
    QuadRecorder.calls = []
    monkeypatch.setattr(nd, "MQuadExpr", QuadRecorder)
    return QuadRecorder.calls


def test_product_of_two_matrix_variables(env, quad):
    x, y = env.x, env.y
    assert x * y == ("quad", (x, y))
    assert y * x == ("quad", (y, x))
    assert x.__rmul__(y) == ("quad", (y, x))
    assert [kw for _, kw in quad] == [{}, {}, {}]


def test_product_of_two_matrix_variables_reaches_the_quadratic_expression(env):
    x, y = env.x, env.y
    q = y * x
    assert type(q) is MQuadExpr and q.shape == (3,)
    terms = [(c.getVar1(0), c.getVar2(0)) for c in q._qearr]
    assert terms == list(zip(y.tolist(), x.tolist()))


# ---------------------------------------------------------------------------------------
# Matrix products

MATRICES = {
    "ndarray": lambda: np.arange(6.0).reshape(2, 3),
    "np.matrix": lambda: np.matrix(np.arange(6.0).reshape(2, 3)),
    "csr_matrix": lambda: sp.csr_matrix(np.arange(6.0).reshape(2, 3)),
    "csr_array": lambda: sp.csr_array(np.arange(6.0).reshape(2, 3)),
    "coo_matrix": lambda: sp.coo_matrix(np.arange(6.0).reshape(2, 3)),
}


@pytest.mark.parametrize("kind", list(MATRICES))
@pytest.mark.parametrize("reflected", [False, True], ids=["x@A", "A@x"])
def test_matrix_product_with_a_matrix(env, keep_compact, kind, reflected):
    A = MATRICES[kind]()
    dense = np.asarray(A.toarray() if sp.issparse(A) else A)
    if reflected:
        r = A @ env.x
        want = dense @ env.value(env.x)
    else:
        r = env.x @ A.T
        want = env.value(env.x) @ dense.T
    assert isinstance(r, MLinExpr)
    np.testing.assert_allclose(np.ravel(env.value(r)), np.ravel(want))


def test_matrix_product_with_a_matrix_passes_keywords(env, monkeypatch):
    calls = []

    class KeywordsOnly(MLinExpr):
        @classmethod
        def _from_matmul_left(cls, *, x, A):
            calls.append(("left", x, A))
            return "left"

        @classmethod
        def _from_matmul_right(cls, *, A, x):
            calls.append(("right", A, x))
            return "right"

    monkeypatch.setattr(nd, "MLinExpr", KeywordsOnly)
    A = np.ones((3, 2))
    S = sp.csr_matrix(A.T)
    assert env.x @ A == "left" and S @ env.x == "right" and env.x.__rmatmul__(A.T) == "right"
    assert calls == [("left", env.x, A), ("right", S, env.x), ("right", calls[2][1], env.x)]


@pytest.mark.parametrize("scalar", [3, 2.5, np.float64(2.0), np.int64(1)], ids=repr)
def test_matrix_product_with_a_number(env, scalar):
    for fn in (lambda: env.x @ scalar, lambda: scalar @ env.x):
        with pytest.raises(ValueError, match="^Input operand does not have enough dimensions$"):
            fn()


def test_matrix_product_with_a_zero_dimensional_array_is_refused_by_the_shape_rule(env):
    for fn in (lambda: env.x @ np.array(2.0), lambda: np.array(2.0) @ env.x):
        with pytest.raises(ValueError):
            fn()


@pytest.mark.parametrize("other", [[1.0, 2.0, 3.0], "s", None, object()], ids=["list", "str", "None", "object"])
def test_matrix_product_with_unsupported_operands(env, other):
    assert env.x.__matmul__(other) is NotImplemented
    assert env.x.__rmatmul__(other) is NotImplemented
    with pytest.raises(TypeError):
        env.x @ other
    with pytest.raises(TypeError):
        other @ env.x


@pytest.mark.parametrize("kind", ["compact MLinExpr", "full MLinExpr", "Var", "LinExpr", "QuadExpr",
                                  "MQuadExpr", "MNLExpr"])
def test_matrix_product_with_an_expression_declines(env, kind):
    other = OPERANDS[kind](env)
    assert env.x.__matmul__(other) is NotImplemented
    assert env.x.__rmatmul__(other) is NotImplemented


def test_matrix_product_of_two_matrix_variables_hands_off(env):
    got = outcome(lambda: env.x @ env.y)
    want = outcome(lambda: env.x._toexpr() @ env.y)
    assert_same_outcome(got, want, env)
    assert env.y.__rmatmul__(env.x) is NotImplemented


def test_matrix_product_shape_mismatch(env):
    for fn in (lambda: env.x @ np.ones((2, 3)), lambda: np.ones((3, 2)) @ env.x,
               lambda: sp.csr_matrix(np.ones((3, 2))) @ env.x):
        with pytest.raises(ValueError):
            fn()


# ---------------------------------------------------------------------------------------
# Powers


SQUARES = [
    (2, (3,)),
    (2.0, (3,)),
    (True + True, (3,)),
    (np.int64(2), (3,)),
    (np.float32(2.0), (3,)),
    (np.array(2.0), (3,)),
    (np.array([2]), (3,)),
    (np.array([[2.0]]), (1, 3)),
    (np.array([2 + 0j]), (3,)),
]


@pytest.mark.parametrize("exponent, shape", SQUARES, ids=[repr(c[0]) for c in SQUARES])
def test_square_is_the_product_of_the_variables(env, quad, exponent, shape):
    r = env.x ** exponent
    (args, kwargs), = quad
    left, right = args
    assert r == ("quad", (left, right)) and kwargs == {}
    assert left is right and isinstance(left, MVar) and left.shape == shape
    assert left._vararr.ravel().tolist() == env.x._vararr.tolist()
    if not isinstance(exponent, np.ndarray):
        assert left is env.x


class NLRecorder:
    """Stands for MNLExpr in the module namespace: records the hand-off."""

    calls = []

    @classmethod
    def _from_mvar(cls, x):
        cls.calls.append(("from", x))
        return NLRecorder.Power(x)

    class Power:
        # numpy arrays on the left give way to it, as to the nonlinear matrix expression.
        __array_ufunc__ = None

        def __init__(self, x):
            self.x = x

        def __pow__(self, exponent):
            NLRecorder.calls.append(("pow", exponent))
            return ("nl", self.x, exponent)

        def __rpow__(self, base):
            NLRecorder.calls.append(("rpow", base))
            return ("nl-rpow", self.x, base)

        def __rtruediv__(self, numerator):
            NLRecorder.calls.append(("rtruediv", numerator))
            return ("nl-rtruediv", self.x, numerator)


@pytest.fixture
def nonlinear(monkeypatch):
    NLRecorder.calls = []
    monkeypatch.setattr(nd, "MNLExpr", NLRecorder)
    return NLRecorder.calls


NL_EXPONENTS = {
    "3": lambda e: 3,
    "0": lambda e: 0,
    "1": lambda e: 1,
    "2.5": lambda e: 2.5,
    "np.float64(3)": lambda e: np.float64(3.0),
    "[2.0, 2.0]": lambda e: np.array([2.0, 2.0, 2.0]),
    "[3.0]": lambda e: np.array([3.0]),
    "empty array": lambda e: np.zeros(0),
    "Var": OPERANDS["Var"],
    "LinExpr": OPERANDS["LinExpr"],
    "QuadExpr": OPERANDS["QuadExpr"],
    "NLExpr": OPERANDS["NLExpr"],
    "MVar": OPERANDS["MVar"],
    "MLinExpr": OPERANDS["compact MLinExpr"],
    "MQuadExpr": OPERANDS["MQuadExpr"],
}


@pytest.mark.parametrize("kind", list(NL_EXPONENTS))
def test_other_powers_are_nonlinear(env, nonlinear, kind):
    exponent = NL_EXPONENTS[kind](env)
    r = env.x ** exponent
    assert r[0] == "nl" and r[1] is env.x and r[2] is exponent
    assert nonlinear == [("from", env.x), ("pow", exponent)]


@pytest.mark.parametrize("other", [[2], "s", None, object()], ids=["list", "str", "None", "object"])
def test_power_with_unsupported_operands(env, nonlinear, other):
    assert env.x.__pow__(other) is NotImplemented
    with pytest.raises(TypeError):
        env.x ** other
    assert nonlinear == []


def test_power_with_a_nonlinear_matrix_exponent_declines(env):
    n = MNLExpr._from_mvar(env.y)
    assert env.x.__pow__(n) is NotImplemented
    r = env.x ** n
    assert isinstance(r, MNLExpr)
    assert tree(r._nlearr[1]) == ("pow", ("var", env.x[1].item()), ("var", env.y[1].item()))


@pytest.mark.parametrize("op, want", [
    (lambda x: x ** 3, lambda v: ("pow", ("var", v), ("constant", 3))),
    (lambda x: 2 / x, lambda v: ("divide", ("constant", 2), ("var", v))),
    (lambda x: 2 ** x, lambda v: ("pow", ("constant", 2), ("var", v))),
], ids=["x ** 3", "2 / x", "2 ** x"])
def test_other_powers_reach_the_nonlinear_expression(env, op, want):
    r = op(env.x)
    assert type(r) is MNLExpr and r.shape == (3,)
    assert [tree(e) for e in r._nlearr] == [want(v) for v in env.x._vararr]


def test_reflected_power_is_left_to_the_nonlinear_expression(env):
    with pytest.raises(TypeError):
        "s" ** env.x


# Operands that the reflected quotient and the reflected power hand to the nonlinear
# expression of the variables, the operand staying on the left.
NL_LEFT_OPERANDS = ["int", "float", "bool", "np.float64", "np.int64", "0-d array", "1-D array", "2-D array",
                    "np.matrix", "Var", "LinExpr", "QuadExpr", "NLExpr"]
NL_DECLINED = ["MVar", "compact MLinExpr", "full MLinExpr", "MQuadExpr", "MNLExpr", "list", "str"]
REFLECTED_NL = {
    "o / x": ("__rtruediv__", lambda x, o: o / x, "rtruediv"),
    "o ** x": ("__rpow__", lambda x, o: o ** x, "rpow"),
}


# (numpy's matrix takes ** as its own matrix power, so it never reaches the variable's.)
NL_LEFT_CASES = [(op, kind) for op in REFLECTED_NL for kind in NL_LEFT_OPERANDS
                 if (op, kind) != ("o ** x", "np.matrix")]


@pytest.mark.parametrize("opname, kind", NL_LEFT_CASES, ids=[f"{c[0]}-{c[1]}" for c in NL_LEFT_CASES])
def test_reflected_quotient_and_power_are_nonlinear(env, nonlinear, opname, kind):
    method, op, tag = REFLECTED_NL[opname]
    other = OPERANDS[kind](env)
    for r in (op(env.x, other), getattr(env.x, method)(other)):
        assert r[0] == "nl-" + tag and r[1] is env.x and r[2] is other
    assert nonlinear == [("from", env.x), (tag, other)] * 2


@pytest.mark.parametrize("kind", ["csr_matrix", "csr_array"])
def test_reflected_quotient_of_a_sparse_matrix_divides_its_dense_array(env, nonlinear, kind):
    class Recorded:
        # The matrix's values, whose conversion is the one take of the matrix that its
        # dense array is made of.
        def __init__(self, values):
            self.values, self.dtype, self.shape, self.ndim = values, values.dtype, values.shape, 1

        def __array__(self, dtype=None, copy=None):
            nonlinear.append(("taken",))
            return self.values

    S = (sp.csr_matrix if kind == "csr_matrix" else sp.csr_array)(np.array([[1.0, 0.0, 2.0]]))
    S.data = Recorded(S.data)
    for r in (S / env.x, env.x.__rtruediv__(S)):
        assert r[0] == "nl-rtruediv" and r[1] is env.x
        assert type(r[2]) is np.ndarray
        np.testing.assert_array_equal(r[2], [[1.0, 0.0, 2.0]])
    # The nonlinear expression is made before the dense array, of the matrix taken once.
    assert [c[0] for c in nonlinear] == ["from", "taken", "rtruediv"] * 2


@pytest.mark.parametrize("kind", NL_DECLINED + ["None", "csr_matrix"])
@pytest.mark.parametrize("opname", list(REFLECTED_NL))
def test_reflected_quotient_and_power_decline_other_operands(env, nonlinear, opname, kind):
    method = REFLECTED_NL[opname][0]
    other = None if kind == "None" else OPERANDS[kind](env)
    if opname == "o / x" and kind == "csr_matrix":
        return  # a sparse numerator is divided in its dense form
    assert getattr(env.x, method)(other) is NotImplemented
    assert nonlinear == []


@pytest.mark.parametrize("other", ["s", None, [1.0, 2.0, 3.0]], ids=["str", "None", "list"])
def test_dividing_by_a_matrix_variable_without_a_handler(env, other):
    with pytest.raises(TypeError):
        other / env.x
    with pytest.raises(TypeError):
        other ** env.x


# Whether the number test is consulted for an operand: it comes first in the reflected
# quotient, and after the array and expression tests in the other operators.
NUMBER_TEST = [
    ("o / x", lambda x, o: x.__rtruediv__(o), "1-D array", True),
    ("o / x", lambda x, o: x.__rtruediv__(o), "Var", True),
    ("o ** x", lambda x, o: x.__rpow__(o), "1-D array", False),
    ("o ** x", lambda x, o: x.__rpow__(o), "NLExpr", False),
    ("o ** x", lambda x, o: x.__rpow__(o), "int", True),
    ("x ** o", lambda x, o: x.__pow__(o), "1-D array", False),
    ("x ** o", lambda x, o: x.__pow__(o), "Var", True),
    ("x * o", lambda x, o: x.__mul__(o), "1-D array", False),
    ("o * x", lambda x, o: x.__rmul__(o), "row array", False),
    ("x @ o", lambda x, o: x.__matmul__(o), "3x2 array", False),
    ("x @ o", lambda x, o: x.__matmul__(o), "3x2 csr_matrix", False),
    ("o @ x", lambda x, o: x.__rmatmul__(o), "2-D array", False),
    ("o @ x", lambda x, o: x.__rmatmul__(o), "csr_matrix", False),
]
EXTRA = {"3x2 array": lambda e: np.ones((3, 2)), "3x2 csr_matrix": lambda e: sp.csr_matrix(np.ones((3, 2)))}


@pytest.mark.parametrize("opname, op, kind, consulted", NUMBER_TEST, ids=[f"{c[0]}-{c[2]}" for c in NUMBER_TEST])
def test_order_of_the_operand_tests(env, nonlinear, monkeypatch, opname, op, kind, consulted):
    asked = []
    isscalar = nd._isscalar

    def spy(obj):
        asked.append(obj)
        return isscalar(obj)

    monkeypatch.setattr(nd, "_isscalar", spy)
    other = (EXTRA.get(kind) or OPERANDS[kind])(env)
    op(env.x, other)
    assert any(o is other for o in asked) == consulted


# ---------------------------------------------------------------------------------------
# Comparisons


class RelationRecorder:
    calls = []

    def __init__(self, *args, **kwargs):
        RelationRecorder.calls.append((args, kwargs))


@pytest.fixture
def relation(monkeypatch):
    RelationRecorder.calls = []
    monkeypatch.setattr(nd, "Relation", RelationRecorder)
    return RelationRecorder.calls


COMPARISONS = [
    ("x <= o", lambda x, o: x <= o, "LESS_EQUAL"),
    ("x >= o", lambda x, o: x >= o, "GREATER_EQUAL"),
    ("x == o", lambda x, o: x == o, "EQUAL"),
    ("o <= x", lambda x, o: o <= x, "GREATER_EQUAL"),
    ("o >= x", lambda x, o: o >= x, "LESS_EQUAL"),
    ("o == x", lambda x, o: o == x, "EQUAL"),
]


@pytest.mark.parametrize("kind", ["int", "np.float64", "0-d array", "1-D array", "np.matrix", "csr_matrix",
                                  "csr_array", "list", "str"])
@pytest.mark.parametrize("name, op, sense", COMPARISONS, ids=[c[0] for c in COMPARISONS])
def test_comparisons_build_a_temporary_constraint_with_the_variable_on_the_left(env, relation, kind, name, op,
                                                                               sense):
    other = OPERANDS[kind](env)
    r = op(env.x, other)
    assert isinstance(r, RelationRecorder)
    (args, kwargs), = relation
    assert kwargs == {} and len(args) == 3
    assert args[0] is env.x and args[1] == getattr(TVX, sense) and args[2] is other


def test_comparison_reads_the_constants_at_each_call(env, relation, monkeypatch):
    class Senses:
        LESS_EQUAL, GREATER_EQUAL, EQUAL = "le", "ge", "eq"

    monkeypatch.setattr(nd, "TVX", Senses)
    env.x <= 1
    env.x >= 1
    env.x == 1
    assert [c[0][1] for c in relation] == ["le", "ge", "eq"]


def test_comparison_of_two_matrix_variables(env, relation):
    env.x == env.y
    env.y <= env.x
    assert [c[0] for c in relation] == [(env.x, TVX.EQUAL, env.y), (env.y, TVX.LESS_EQUAL, env.x)]


@pytest.mark.parametrize("other", [0, "y", None, "A", "x"])
def test_inequality_is_refused(env, other):
    o = {"y": env.y, "A": np.ones(3), "x": env.x}.get(other, other)
    with pytest.raises(TevanoError) as info:
        env.x != o
    assert info.value.args == (-1, "Inequality constraints not supported")


def test_comparisons_give_relations(env):
    r = env.x <= 5.0
    assert type(r) is nd.Relation and r._sense == TVX.LESS_EQUAL and r._rhs == 0.0
    assert isinstance(r._lhs, MLinExpr)
    np.testing.assert_allclose(env.value(r._lhs), env.value(env.x) - 5.0)


def test_chained_comparison_fails_in_the_truth_test(env):
    with pytest.raises(TevanoError) as info:
        0 <= env.x <= 1
    assert info.value.args == (0, 'Constraint has no bool value (are you trying "lb <= expr <= ub"?)')


# ---------------------------------------------------------------------------------------
# Foreign left operands reach the reflected operators


LEFT_OPERATORS = [
    ("+", operator.add, "__radd__"),
    ("-", operator.sub, "__rsub__"),
    ("*", operator.mul, "__rmul__"),
    ("@", operator.matmul, "__rmatmul__"),
    ("<=", operator.le, "__ge__"),
    (">=", operator.ge, "__le__"),
    ("==", operator.eq, "__eq__"),
]
LEFT_ARRAYS = {
    "ndarray": lambda: np.ones((2, 3)),
    "0-d array": lambda: np.array(2.0),
    "np.matrix": lambda: np.matrix(np.ones((2, 3))),
    "np.float64": lambda: np.float64(2.0),
    "csr_matrix": lambda: sp.csr_matrix(np.ones((2, 3))),
    "csr_array": lambda: sp.csr_array(np.ones((2, 3))),
    "coo_matrix": lambda: sp.coo_matrix(np.ones((2, 3))),
}


@pytest.mark.parametrize("kind", list(LEFT_ARRAYS))
@pytest.mark.parametrize("symbol, op, reflected", LEFT_OPERATORS, ids=[o[0] for o in LEFT_OPERATORS])
def test_numpy_and_scipy_on_the_left_give_way_to_the_matrix_variable(env, kind, symbol, op, reflected):
    seen = []

    def spy(name):
        def method(self, other):
            seen.append((name, other))
            return name

        return method

    Spy = type("Spy", (MVar,), {name: spy(name) for _, _, name in LEFT_OPERATORS})
    left = LEFT_ARRAYS[kind]()
    assert op(left, Spy(env.x._vararr)) == reflected
    assert len(seen) == 1 and seen[0][0] == reflected and seen[0][1] is left


def test_numpy_scalars_on_the_left(env):
    x = env.x
    for r, want in ((np.float64(2) * x, 2 * env.value(x)), (np.int64(3) + x, 3 + env.value(x)),
                    (np.float32(1) - x, 1 - env.value(x))):
        assert isinstance(r, MLinExpr)
        np.testing.assert_allclose(env.value(r), want)


def test_operators_never_change_the_operands(env):
    x, A = env.x, np.arange(3.0)
    vararr, variables, A_before = x._vararr, x._vararr.tolist(), A.copy()
    for fn in (lambda: x + A, lambda: A - x, lambda: x * A, lambda: A * x, lambda: x / (A + 1),
               lambda: np.ones((2, 3)) @ x, lambda: x @ np.ones(3), lambda: -x, lambda: x * 2):
        outcome(fn)
        assert x._vararr is vararr and x._vararr.tolist() == variables
        np.testing.assert_array_equal(A, A_before)


MAKERS = {
    "S @ x": lambda e, S, A: S @ e.x,
    "x @ S.T": lambda e, S, A: e.x @ S.T,
    "x * a": lambda e, S, A: e.x * A,
    "a * x": lambda e, S, A: A * e.x,
    "x * 2": lambda e, S, A: e.x * 2.0,
    "x + y": lambda e, S, A: e.x + e.y,
    "-x": lambda e, S, A: -e.x,
}


@pytest.mark.parametrize("make", list(MAKERS))
def test_scaling_a_result_in_place_changes_no_operand(env, make):
    S = sp.csr_matrix(np.arange(6.0).reshape(2, 3))
    A = np.arange(3.0)
    S_before, A_before = S.toarray(), A.copy()
    r = MAKERS[make](env, S, A)
    want = env.value(r)
    r *= 3.0
    np.testing.assert_allclose(env.value(r), 3.0 * want)
    np.testing.assert_array_equal(S.toarray(), S_before)
    np.testing.assert_array_equal(A, A_before)
    np.testing.assert_allclose(env.value(MAKERS[make](env, S, A)), want)
