"""MQuadExpr operators: sums and differences, products and quotients, powers, matrix
products, their in-place forms and the comparisons, on the compact and the full form.

Values are checked against numpy on the solution values the stand-in model holds.
Results that become nonlinear are handed to `MNLExpr._from_mquadexpr`; the tables check
that hand-off (its operand order in particular) with a recorder bound as `MNLExpr`.
"""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy import _ndexpr as nd
from tevanopy._core import LinExpr, NLExpr, QuadExpr, Var
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tevanopy._relation import Relation
from tevanopy._tvx import TVX
from testtools import QuadVars, close, run_optimised, value

# ---------------------------------------------------------------------------------------
# Values, receivers and operands


@pytest.fixture
def k(model):
    return QuadVars(model)


@pytest.fixture(params=[1, 0], ids=["keep compact", "keep full"])
def keep(request, monkeypatch):
    """`MQuadExpr._keep_compact` at 1 (the default) and at 0, restored afterwards."""
    monkeypatch.setattr(MQuadExpr, "_keep_compact", request.param)
    return request.param


class Promoted:
    """Stands for MNLExpr: `_from_mquadexpr` wraps the receiver, and every operator
    records its name and operand, so a test sees which operation reached it."""

    __array_ufunc__ = None

    def __init__(self, q):
        self.q = q

    @classmethod
    def _from_mquadexpr(cls, q):
        return cls(q)

    # The linear classes hand their own nonlinear cases (a quadratic divisor) over too.
    _from_mlinexpr = _from_mquadexpr
    _from_mvar = _from_mquadexpr


def _recorder(name):
    return lambda self, *args: (name, self.q, *args)


for _name in ("add", "radd", "sub", "rsub", "mul", "rmul", "truediv", "rtruediv", "matmul", "rmatmul", "pow",
              "rpow"):
    setattr(Promoted, f"__{_name}__", _recorder(_name))


@pytest.fixture
def promoted(monkeypatch):
    monkeypatch.setattr(nd, "MNLExpr", Promoted)


def coo(rows):
    return sp.coo_matrix(np.array(rows, dtype=float))


QMAT = [[1.0, 0.0, 2.0], [0.0, -1.0, 0.0], [0.5, 0.0, 3.0]]


class SubQuad(MQuadExpr):
    pass


def _full_cells(xs, ys):
    cells = np.empty(xs.shape, dtype=object)
    for i in np.ndindex(xs.shape):
        cells[i] = 2.0 * xs[i] * ys[i] + xs[i] * xs[i]
    return cells


# Receivers: (id, factory, compact).  The compact ones hold at most one element.
RECEIVERS = [
    ("compact 0-d", lambda k: MQuadExpr(quadparts=[(k.x, coo(QMAT), k.y)], ndle=np.array([1.0, -2.0, 0.5]) @ k.x + 1.5),
     True),
    ("compact (1,) two parts",
     lambda k: MQuadExpr(quadparts=[(k.x, coo(QMAT), k.y), (k.y[:2], coo([[1.0], [2.0]]), k.x[:1])],
                         ndle=np.array([[1.0, 0.0, 2.0]]) @ k.x - 1.0), True),
    ("compact (1, 1) no part", lambda k: MQuadExpr(quadparts=[], ndle=MLinExpr.zeros((1, 1)) + k.v + 2.0), True),
    ("empty (0,)", lambda k: MQuadExpr(quadparts=[], ndle=MLinExpr.zeros((0,))), True),
    ("full (3,)", lambda k: MQuadExpr(qearr=_full_cells(k.x._vararr, k.y._vararr), ndle=2.0 * k.y - 1.0), False),
    ("full (2, 3)", lambda k: MQuadExpr(qearr=_full_cells(k.z._vararr, k.u._vararr),
                                        ndle=MLinExpr._from_mvar_full(k.u) + 0.5), False),
    ("full 0-d", lambda k: MQuadExpr(qearr=np.array(3.0 * k.v * k.w), ndle=MLinExpr._zeros_full(()) + k.w), False),
    ("subclass", lambda k: SubQuad(quadparts=[(k.x, coo(QMAT), k.x)], ndle=MLinExpr.zeros(()) + k.v), True),
]

with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)
    MATRIX = np.matrix([[1.0, 2.0, 3.0]])

# Operand kinds: (id, factory, category).  Numeric operands hold no zero, so that their
# reciprocals are finite.
OPERANDS = [
    ("number", lambda k: 2.5, "num"),
    ("np.float64", lambda k: np.float64(-1.5), "num"),
    ("0-d array", lambda k: np.array(2.0), "num"),
    ("1-D array", lambda k: np.array([1.0, -2.0, 3.0]), "num"),
    ("2-D array", lambda k: np.arange(1.0, 7.0).reshape(2, 3), "num"),
    ("np.matrix", lambda k: MATRIX.copy(), "num"),
    ("csr_matrix", lambda k: sp.csr_matrix([[1.0, 2.0, 4.0]]), "sparse"),
    ("csr_array", lambda k: sp.csr_array([[3.0, 1.0, 2.0]]), "sparse"),
    ("Var", lambda k: k.v, "lin"),
    ("LinExpr", lambda k: 2.0 * k.v - k.w + 1.0, "lin"),
    ("QuadExpr", lambda k: k.v * k.w + k.v, "quad"),
    ("NLExpr", lambda k: NLExpr._from_var(k.v), "nl"),
    ("MVar", lambda k: k.x, "lin"),
    ("compact MLinExpr", lambda k: np.eye(3)[::-1] @ k.y + 1.0, "lin"),
    ("full MLinExpr", lambda k: MLinExpr._from_mvar_full(k.z) * 2.0, "lin"),
    ("compact MQuadExpr", lambda k: MQuadExpr(quadparts=[(k.y, coo(QMAT), k.y)], ndle=MLinExpr.zeros(()) - 1.0),
     "quad"),
    ("full MQuadExpr", lambda k: MQuadExpr(qearr=_full_cells(k.y._vararr, k.x._vararr), ndle=MLinExpr.zeros(3) + k.w),
     "quad"),
    ("MNLExpr", lambda k: MNLExpr._from_mvar(k.x), "mnl"),
    ("list", lambda k: [1.0, 2.0, 3.0], "junk"),
    ("str", lambda k: "a", "junk"),
    ("None", lambda k: None, "junk"),
]

OPS = {
    "+": (lambda a, b: a + b, np.add, False),
    "r+": (lambda a, b: b + a, np.add, True),
    "-": (lambda a, b: a - b, np.subtract, False),
    "r-": (lambda a, b: b - a, np.subtract, True),
    "*": (lambda a, b: a * b, np.multiply, False),
    "r*": (lambda a, b: b * a, np.multiply, True),
    "/": (lambda a, b: a / b, np.divide, False),
    "r/": (lambda a, b: b / a, np.divide, True),
}


# What every operator gives for the operand categories that no operator takes as they
# are: junk is refused, an MNLExpr decides itself, an NLExpr makes the result nonlinear.
SPECIAL = {"junk": TypeError, "mnl": "mnl", "nl": "nl"}


def expected(op, category):
    """What `op` gives for an operand category: "quad" (an MQuadExpr whose value numpy
    computes), "nl" (the nonlinear hand-off), or an exception type."""
    if category in SPECIAL:
        return SPECIAL[category]
    if op in ("+", "r+", "r-"):
        return "quad"
    if op == "-":
        return TypeError if category == "sparse" else "quad"
    if op in ("*", "r*"):
        return "quad" if category in ("num", "sparse") else "nl"
    if op == "/":
        return "quad" if category in ("num", "sparse") else "nl"
    return "nl"  # r/


FORWARD_NAMES = {"+": "add", "-": "sub", "*": "mul", "/": "truediv"}


def every_receiver_and_operand(test):
    """Runs a table test for every receiver form and operand kind."""
    test = pytest.mark.parametrize("okind, make_operand, category", OPERANDS, ids=[o[0] for o in OPERANDS])(test)
    return pytest.mark.parametrize("rkind, make_receiver, compact", RECEIVERS, ids=[r[0] for r in RECEIVERS])(test)


@pytest.mark.parametrize("op", list(OPS))
@every_receiver_and_operand
def test_operator_table(k, keep, promoted, op, okind, make_operand, category, rkind, make_receiver, compact):
    q = make_receiver(k)
    other = make_operand(k)
    apply, np_op, reflected = OPS[op]
    want = expected(op, category)
    before = value(q)
    if want == "mnl":
        # The forward operators decline an MNLExpr, whose own reflected operator decides.
        name = {"+": "__add__", "-": "__sub__", "*": "__mul__", "/": "__truediv__"}.get(op)
        if name is not None:
            assert getattr(q, name)(other) is NotImplemented
        return
    if isinstance(want, type):
        with pytest.raises(want):
            apply(q, other)
        assert close(value(q), before)
        return
    if want == "nl":
        got = apply(q, other)
        assert isinstance(got, tuple), got
        name, source, operand = got
        forward = FORWARD_NAMES[op.lstrip("r")]
        if not reflected:
            assert name == forward and source is q and operand is other
        else:
            # The operand's own operator came first; the receiver is one of the factors.
            assert name in (forward, "r" + forward) and (source is q or operand is q)
        return
    operand_value = value(other)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        try:
            want_value = np_op(operand_value, before) if reflected else np_op(before, operand_value)
        except ValueError:
            with pytest.raises(ValueError):
                apply(q, other)
            return
    got = apply(q, other)
    assert type(got) is MQuadExpr
    assert got is not q
    assert close(value(got), want_value)
    assert close(value(q), before)  # the receiver keeps its value
    if not keep or not compact or not MQuadExpr._allows_compact(got.shape):
        assert not got._is_compact
    elif okind in ("QuadExpr", "full MQuadExpr"):
        assert got._is_compact == (got.size == 0)
    else:
        assert got._is_compact
    # The receiver's form: the full path switches it for good, and so does a product
    # whose shape is not compact; sums keep it.  (In r + q with a quadratic r it is r's
    # sum that runs, reading q through a full copy.)
    if compact and not (op == "r+" and okind.endswith("MQuadExpr")):
        scaled_out = op in ("*", "r*", "/") and not got._is_compact
        assert q._is_compact == (bool(keep) and not scaled_out)


# ---------------------------------------------------------------------------------------
# In-place operators

INPLACE = {
    "+=": np.add,
    "-=": np.subtract,
    "*=": np.multiply,
    "/=": np.divide,
}


def apply_inplace(op, q, other):
    if op == "+=":
        q += other
    elif op == "-=":
        q -= other
    elif op == "*=":
        q *= other
    else:
        q /= other
    return q


def inplace_expected(op, category, okind):
    """"same" (the receiver, changed in place), "new" (the name rebound to a new
    quadratic expression), "nl" (rebound to the nonlinear hand-off), "mnl" or an
    exception type."""
    if category in SPECIAL:
        return SPECIAL[category]
    if op in ("+=", "-="):
        if okind == "MVar" and op == "+=":
            return "new"  # `+=` does not take a matrix variable: the plain sum is bound
        return "same"
    return "same" if category in ("num", "sparse") else "nl"


@pytest.mark.parametrize("op", list(INPLACE))
@every_receiver_and_operand
def test_inplace_table(k, keep, promoted, op, okind, make_operand, category, rkind, make_receiver, compact):
    q = make_receiver(k)
    other = make_operand(k)
    want = inplace_expected(op, category, okind)
    before = value(q)
    shape = q.shape
    if want == "mnl":
        name = {"+=": "__iadd__", "*=": "__imul__", "/=": "__itruediv__"}.get(op)
        if name is not None:
            assert getattr(q, name)(other) is NotImplemented
        return
    if isinstance(want, type):
        with pytest.raises(want):
            apply_inplace(op, q, other)
        assert close(value(q), before)
        return
    if want == "nl":
        got = apply_inplace(op, q, other)
        assert isinstance(got, tuple) and got[1] is q
        assert close(value(q), before)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        try:
            want_value = INPLACE[op](before, value(other))
        except ValueError:
            want_value = None
    if want == "new" and want_value is not None:
        got = apply_inplace(op, q, other)
        assert got is not q and type(got) is MQuadExpr
        assert close(value(got), want_value) and close(value(q), before)
        return
    if want_value is None or want_value.shape != shape:
        # An in-place operator never changes the receiver's shape; a refused operand
        # changes nothing.
        with pytest.raises(ValueError):
            apply_inplace(op, q, other)
        assert close(value(q), before) and q.shape == shape
        return
    got = apply_inplace(op, q, other)
    assert got is q and close(value(q), want_value)
    keeps_compact = keep and compact and (okind not in ("QuadExpr", "full MQuadExpr") or q.size == 0)
    assert q._is_compact == bool(keeps_compact)


# ---------------------------------------------------------------------------------------
# Matrix products

A23 = np.array([[1.0, 0.0, -1.0], [2.0, 1.0, 0.5]])
A34 = np.arange(12.0).reshape(3, 4) - 5.0

# (receiver id, operand factory, side): side "@" is q @ A, "r@" is A @ q.
MATMUL_CASES = [
    ("compact (1,) two parts", lambda k: np.array([3.0]), "@"),
    ("compact (1,) two parts", lambda k: np.array([[0.0]]), "@"),
    ("compact (1,) two parts", lambda k: sp.csr_matrix([[2.0]]), "@"),
    ("compact (1,) two parts", lambda k: np.array([[2.0]]), "r@"),
    ("compact (1,) two parts", lambda k: np.array([[1.0, -2.0, 3.0]]), "@"),
    ("compact (1,) two parts", lambda k: np.array([[1.0], [-2.0]]), "r@"),
    ("compact (1,) two parts", lambda k: sp.csr_array([[1.0, 0.0, 3.0]]), "@"),
    ("compact (1,) two parts", lambda k: np.array([[[2.0]]]), "@"),  # stacked: (1, 1)
    ("compact (1, 1) no part", lambda k: np.array([[5.0]]), "@"),
    ("compact (1, 1) no part", lambda k: np.array([[5.0, 1.0]]), "@"),
    ("compact 0-d", lambda k: np.array([1.0]), "@"),  # a 0-d operand of a product
    ("empty (0,)", lambda k: np.ones((0, 3)), "@"),
    ("empty (0,)", lambda k: np.ones((0,)), "@"),
    ("empty (0,)", lambda k: np.ones((2, 0)), "r@"),
    ("full (3,)", lambda k: np.array([1.0, 2.0, -1.0]), "@"),
    ("full (3,)", lambda k: A34, "@"),
    ("full (3,)", lambda k: sp.csr_matrix(A34), "@"),
    ("full (3,)", lambda k: A23, "r@"),
    ("full (3,)", lambda k: sp.csr_matrix(A23), "r@"),
    ("full (3,)", lambda k: np.ones((3, 0)), "@"),
    ("full (3,)", lambda k: np.ones((2, 2)), "@"),  # shapes that do not multiply
    ("full (2, 3)", lambda k: A34, "@"),
    ("full (2, 3)", lambda k: np.array([[1.0, 2.0]]), "r@"),
    ("full (2, 3)", lambda k: MATRIX.T.copy(), "@"),
    # numpy's matrix is read as a plain array: (1, 3) @ (3,) has shape (1,)
    ("full (3,)", lambda k: MATRIX.copy(), "r@"),
    ("full (3,)", lambda k: MATRIX.T.copy(), "@"),
    ("compact (1,) two parts", lambda k: MATRIX[:, :1] * 2.0, "r@"),
    ("full (2, 3)", lambda k: np.arange(8.0).reshape(2, 2, 2), "r@"),
    ("full 0-d", lambda k: np.array([1.0]), "@"),
    ("subclass", lambda k: np.array([[4.0]]), "r@"),
]
RECEIVER_BY_ID = {r[0]: r for r in RECEIVERS}


@pytest.mark.parametrize("rkind, make_operand, side", MATMUL_CASES,
                         ids=[f"{c[0]} {c[2]} {i}" for i, c in enumerate(MATMUL_CASES)])
def test_matmul_table(k, keep, rkind, make_operand, side):
    _, make_receiver, compact = RECEIVER_BY_ID[rkind]
    q = make_receiver(k)
    A = make_operand(k)
    before = value(q)
    dense_a = np.asarray(A.toarray() if sp.issparse(A) else A)
    try:
        want = np.matmul(before, dense_a) if side == "@" else np.matmul(dense_a, before)
    except ValueError:
        with pytest.raises(ValueError):
            q @ A if side == "@" else A @ q
        assert close(value(q), before)
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        got = q @ A if side == "@" else A @ q
    assert type(got) is MQuadExpr
    assert close(value(got), want)
    assert close(value(q), before)
    stays = bool(keep) and compact and MQuadExpr._allows_compact(got.shape)
    if got.size:
        assert got._is_compact == stays
    # A product whose shape is not compact switches a compact receiver to the full form.
    assert q._is_compact == (stays or (bool(keep) and compact and got.size == 0))


def test_matmul_hands_expressions_to_the_nonlinear_class(k, keep, promoted):
    q = RECEIVER_BY_ID["full (3,)"][1](k)
    e = np.eye(3) @ k.x
    for other in (k.x, e, q):
        name, source, operand = q @ other
        assert name == "matmul" and source is q and operand is other
    for other in (k.x, e):
        name, source, operand = other @ q
        assert name == "rmatmul" and source is q


@pytest.mark.parametrize("other", [2.0, np.float64(2.0), [1.0, 2.0, 3.0], "a", None, k_var := "Var"])
def test_matmul_refuses_other_operands(k, keep, other):
    q = RECEIVER_BY_ID["full (3,)"][1](k)
    if other == "Var":
        other = k.v
    assert q.__matmul__(other) is NotImplemented and q.__rmatmul__(other) is NotImplemented
    with pytest.raises(TypeError):
        q @ other
    assert q.__matmul__(MNLExpr.__new__(MNLExpr)) is NotImplemented


# ---------------------------------------------------------------------------------------
# Compact parts: merging, copies and sharing


def parts_of(q):
    return [(x, Q, y) for x, Q, y in q._quadparts]


def one_part(k, rows=QMAT, ndle=None):
    return MQuadExpr(quadparts=[(k.x, coo(rows), k.y)], ndle=MLinExpr.zeros(()) + 1.0 if ndle is None else ndle)


def test_sum_of_two_compact_expressions_merges_into_a_new_part(k):
    q, r = one_part(k), one_part(k, [[2.0, 0.0, 0.0]] * 3)
    s = q + r
    assert s._is_compact and len(s._quadparts) == 1
    x, Q, y = s._quadparts[0]
    assert list(x._vararr) == list(k.x._vararr) * 2 and list(y._vararr) == list(k.y._vararr) * 2
    assert np.array_equal(Q.toarray(), sp.block_diag([coo(QMAT), coo([[2.0, 0.0, 0.0]] * 3)]).toarray())
    assert len(q._quadparts) == len(r._quadparts) == 1  # neither operand is merged
    assert close(value(s), value(q) + value(r))


def test_sum_with_one_part_copies_it(k):
    q = one_part(k)
    s = q + (MLinExpr.zeros(()) + k.v)
    (x, Q, y), = s._quadparts
    (qx, qQ, qy), = q._quadparts
    assert Q is not qQ and x is not qx and y is not qy and x._vararr is qx._vararr
    s *= 2.0
    assert np.array_equal(qQ.toarray(), np.array(QMAT))  # the receiver's matrix is its own


def test_inplace_sum_merges_the_operand_and_appends_one_part(k):
    q = one_part(k)
    r = MQuadExpr(quadparts=[(k.x, coo(QMAT), k.y), (k.y, coo(QMAT), k.x), (k.x[:1], coo([[4.0]]), k.x[:1])],
                  ndle=MLinExpr.zeros(()))
    before_q, before_r = value(q), value(r)
    q += r
    assert len(r._quadparts) == 1 and close(value(r), before_r)
    assert len(q._quadparts) == 2 and q._quadparts[1][1] is not r._quadparts[0][1]
    assert np.array_equal(q._quadparts[1][1].toarray(), r._quadparts[0][1].toarray())
    assert close(value(q), before_q + before_r)
    empty = MQuadExpr.zeros(())
    q += empty  # a compact operand without parts adds its linear part only
    assert len(q._quadparts) == 2


def test_inplace_sum_of_a_scalar_quadratic_expression_turns_a_compact_receiver_full(k):
    q = one_part(k)
    before = value(q)
    q += k.v * k.w
    assert not q._is_compact and close(value(q), before + value(k.v * k.w))
    assert q._qearr.shape == () and q._qearr[()].size() == len(coo(QMAT).data) + 1


def test_compact_scaling_merges_and_scales_the_stored_values(k):
    q = MQuadExpr(quadparts=[(k.x, coo(QMAT), k.y), (k.y, coo(QMAT), k.x), (k.x[:1], coo([[4.0]]), k.y[:1])],
                  ndle=MLinExpr.zeros((1,)) + k.v + 1.0)
    before = value(q)
    held = q._quadparts[:]
    p = q * 2.0
    assert len(q._quadparts) == 1 and close(value(q), before)  # merged, same value
    merged = q._quadparts[0][1]
    assert len(p._quadparts) == 1 and p._quadparts[0][1] is not merged and close(value(p), 2.0 * before)
    q *= 2
    assert q._quadparts[0][1] is merged and close(value(q), 2.0 * before)
    assert np.array_equal(held[0][1].toarray(), np.array(QMAT))  # the old parts are not touched


@pytest.mark.parametrize("factor", [0.0, 0, np.array([0.0]), sp.csr_matrix([[0.0]])])
def test_scaling_by_zero_keeps_every_stored_entry(k, factor):
    q = one_part(k, ndle=MLinExpr.zeros((1, 1)) + k.v)
    nnz = q._quadparts[0][1].nnz
    p = q * factor
    assert p._quadparts[0][1].nnz == nnz and not p._quadparts[0][1].data.any()
    q *= factor
    assert q._quadparts[0][1].nnz == nnz and close(value(q), [[0.0]])


def test_inplace_scaling_reaches_holders_of_the_merged_part(k):
    q = one_part(k)
    x, Q, y = q._extract_xQy()
    q /= 4
    assert np.allclose(Q.toarray(), np.array(QMAT) / 4)


def test_product_by_one_is_a_new_equal_expression(k):
    for q in (one_part(k), RECEIVER_BY_ID["full (2, 3)"][1](k)):
        p = q * 1
        assert p is not q and close(value(p), value(q))
        if not q._is_compact:
            assert all(a is not b for a, b in zip(p._qearr.flat, q._qearr.flat))


# ---------------------------------------------------------------------------------------
# Full form: cells


def test_full_scaling_scales_the_cells_in_place(k):
    q = RECEIVER_BY_ID["full (2, 3)"][1](k)
    cells = list(q._qearr.flat)
    before = value(q)
    q *= 2
    q._imul_full_ndarray(np.array([1, 3, -1]))
    assert all(a is b for a, b in zip(cells, q._qearr.flat))
    assert close(value(q), before * 2 * np.array([1.0, 3.0, -1.0]))
    empty = MQuadExpr._zeros_full((2, 0))
    assert empty._imul_full_scalar(3) is empty and empty.shape == (2, 0)


def test_full_products_take_every_real_multiplier(k):
    # A new product multiplies each cell by the number as numpy's object product would;
    # only the in-place product reads the multiplier as float64 by the safe rule.
    q = RECEIVER_BY_ID["full (3,)"][1](k)
    before = value(q)
    wide = np.array([2.0, -1.0, 0.5], dtype=np.longdouble)
    assert close(value(q * wide), before * np.array([2.0, -1.0, 0.5]))
    assert close(value(q / wide), before / np.array([2.0, -1.0, 0.5]))
    with pytest.raises(TypeError):
        q *= wide
    assert close(value(q), before)


def test_full_inplace_sum_broadcasts_the_operand_over_the_receiver(k):
    q = RECEIVER_BY_ID["full (2, 3)"][1](k)
    r = RECEIVER_BY_ID["full (3,)"][1](k)
    before_q, before_r = value(q), value(r)
    cells = list(q._qearr.flat)
    q += r
    assert close(value(q), before_q + before_r) and close(value(r), before_r)
    assert all(a is b for a, b in zip(cells, q._qearr.flat))
    with pytest.raises(ValueError):
        r += RECEIVER_BY_ID["full (2, 3)"][1](k)
    assert close(value(r), before_r)
    compact = one_part(k)
    q += compact  # every cell receives the compact operand's form; it stays compact
    assert compact._is_compact and close(value(q), before_q + before_r + value(compact))


def view(q, index):
    """The expression over a view of q's cells and linear elements."""
    return MQuadExpr(qearr=q._qearr[index], ndle=q._ndle[index])


@pytest.mark.parametrize("target, source", [
    (slice(None), slice(None)),  # q += q
    (slice(1, None), slice(None, -1)),  # q[1:] += q[:-1]
    (slice(None), slice(0, 1)),  # q += q[0:1]
    (slice(None), slice(None, None, -1)),  # q += q[::-1]
], ids=["q += q", "q[1:] += q[:-1]", "q += q[0:1]", "q += q[::-1]"])
def test_inplace_sum_reads_the_old_cells_of_an_overlapping_operand(k, target, source):
    q = MQuadExpr(qearr=_full_cells(k.x._vararr, k.y._vararr), ndle=MLinExpr._from_mvar_full(k.x) + 1.0)
    before = value(q)
    lhs, rhs = (q, q) if target == source == slice(None) else (view(q, target), view(q, source))
    lhs += rhs
    want = before.copy()
    want[target] = before[target] + before[source]
    assert close(value(q), want)


def test_inplace_sums_through_indexing_read_old_values(k):
    q = MQuadExpr(qearr=_full_cells(k.x._vararr, k.y._vararr), ndle=MLinExpr._from_mvar_full(k.x) + 1.0)
    before = value(q)
    q[1:] += q[:-1]
    want = before.copy()
    want[1:] += before[:-1]
    assert close(value(q), want)
    c = one_part(k)
    before = value(c)
    c += c
    assert close(value(c), 2 * before) and len(c._quadparts) == 2


def test_read_only_operands_are_read(k):
    q = RECEIVER_BY_ID["full (2, 3)"][1](k)
    r = RECEIVER_BY_ID["full (3,)"][1](k)
    r._qearr.flags.writeable = False
    factors = np.array([1.0, 2.0, 3.0])
    factors.flags.writeable = False
    before = value(q)
    q += r
    q *= factors
    assert close(value(q), (before + value(r)) * factors)


def test_full_inplace_sum_of_a_full_operand_into_a_compact_receiver(k):
    q = one_part(k)
    before = value(q)
    r = MQuadExpr._from_quad_expr(k.v * k.w + 2.0 * k.v)
    q += r
    assert not q._is_compact and close(value(q), before + value(r))


# ---------------------------------------------------------------------------------------
# Refused operands change nothing


def bad_cells(k):
    """A full (2,) expression whose second cell is not a QuadExpr."""
    return MQuadExpr(qearr=np.array([k.v * k.w, 1.5], dtype=object), ndle=MLinExpr.zeros(2))


@pytest.mark.parametrize("case", [
    ("*= too long", lambda q, k: q.__imul__(np.ones(4)), ValueError),
    ("*= (2, 1, 3)", lambda q, k: q.__imul__(np.ones((2, 1, 3))), ValueError),
    ("*= complex", lambda q, k: q.__imul__(np.array([1j, 1.0, 1.0])), TypeError),
    ("*= long double", lambda q, k: q.__imul__(np.ones(3, dtype=np.longdouble)), TypeError),
    ("*= str", lambda q, k: q._imul_full_scalar("x"), ValueError),
    ("*= strings", lambda q, k: q.__imul__(np.array(["1", "2", "3"])), TypeError),
    ("/= 0", lambda q, k: q.__itruediv__(0), ZeroDivisionError),
    ("/= -0.0", lambda q, k: q.__itruediv__(-0.0), ZeroDivisionError),
    ("+= too long", lambda q, k: q.__iadd__(RECEIVER_BY_ID["full (2, 3)"][1](k)), ValueError),
    ("+= bad cells", lambda q, k: q.__iadd__(MQuadExpr(qearr=np.array([None] * 3, dtype=object),
                                                       ndle=MLinExpr.zeros(3))), TypeError),
    ("+= float cells", lambda q, k: q.__iadd__(MQuadExpr(qearr=np.zeros(3), ndle=MLinExpr.zeros(3))), TypeError),
    ("-= too long", lambda q, k: q.__isub__(np.ones((2, 3))), ValueError),
], ids=lambda c: c[0])
def test_refused_inplace_operands_change_nothing(k, case):
    q = RECEIVER_BY_ID["full (3,)"][1](k)
    before = value(q)
    cells = [c.size() for c in q._qearr.flat]
    with pytest.raises(case[2]):
        case[1](q, k)
    assert close(value(q), before) and [c.size() for c in q._qearr.flat] == cells


@pytest.mark.parametrize("case", [
    ("*= inf", lambda q: q.__imul__(np.array([np.inf])), TevanoError),
    ("*= two values", lambda q: q.__imul__(np.ones(2)), ValueError),
    ("*= complex", lambda q: q.__imul__(np.array([1j])), TypeError),
    ("/= 0", lambda q: q.__itruediv__(0.0), ZeroDivisionError),
    ("/= zero array", lambda q: q.__itruediv__(np.array([0.0])), TevanoError),
    ("+= bad full", lambda q: q.__iadd__(MQuadExpr(qearr=np.array(None), ndle=MLinExpr.zeros(()))), TypeError),
    ("+= too long", lambda q: q.__iadd__(np.ones(2)), ValueError),
], ids=lambda c: c[0])
def test_refused_operands_leave_a_compact_receiver_as_it_was(k, case):
    # Two parts: a refused operand leaves them as they were, not even merged.
    q = MQuadExpr(quadparts=[(k.x, coo(QMAT), k.y), (k.y, coo(QMAT), k.x)], ndle=MLinExpr.zeros((1,)) + k.v)
    before = value(q)
    parts = list(q._quadparts)
    data = [Q.data.copy() for _, Q, _ in parts]
    with np.errstate(divide="ignore"), pytest.raises(case[2]):
        case[1](q)
    assert q._is_compact and close(value(q), before)
    assert len(q._quadparts) == 2 and all(a is b for a, b in zip(q._quadparts, parts))
    assert all(np.array_equal(Q.data, d) for (_, Q, _), d in zip(q._quadparts, data))


@pytest.mark.parametrize("operation", [
    lambda q, o: q + o, lambda q, o: o + q, lambda q, o: q * np.ones(2), lambda q, o: q @ np.ones(2),
    lambda q, o: q.__iadd__(o), lambda q, o: o.__iadd__(q), lambda q, o: q.__imul__(2.0),
    lambda q, o: q.__imul__(np.ones(2)),
], ids=["+", "r+", "* array", "@", "+= into it", "+= from it", "*= number", "*= array"])
def test_cells_that_are_not_quadratic_expressions_are_refused(k, operation):
    q = bad_cells(k)
    other = MQuadExpr._zeros_full(2)
    with pytest.raises(TypeError):
        operation(q, other)
    q._qearr = np.zeros(2)
    with pytest.raises(TypeError):
        operation(q, other)
    q._qearr = None  # the form's assertions refuse it first
    with pytest.raises(AssertionError):
        operation(q, other)


def test_damaged_sparse_operands_are_refused_before_anything_changes(k, promoted):
    S = sp.csr_matrix(np.ones((1, 1)))
    S.indptr = np.array([0, 5], dtype=np.int32)
    q = one_part(k, ndle=MLinExpr.zeros((1,)) + k.v)
    before = value(q)
    for operation in (lambda: q * S, lambda: q / S, lambda: S * q, lambda: q.__imul__(S), lambda: q.__itruediv__(S),
                      lambda: q @ S, lambda: S / q):
        with pytest.raises(ValueError):
            operation()
        assert close(value(q), before)


# ---------------------------------------------------------------------------------------
# Results without elements


def test_empty_results_carry_no_part(k):
    q = one_part(k, ndle=MLinExpr.zeros((1,)) + k.v)
    for result in (q * np.ones(0), q @ np.ones((1, 0)), np.ones((0, 1)) @ q, q + np.ones(0), q + MQuadExpr.zeros(0),
                   q._add_compact_mquadexpr(MQuadExpr(quadparts=[], ndle=MLinExpr.zeros((1, 0))))):
        assert result._is_compact and result.size == 0 and result._quadparts == []
    empty = MQuadExpr.zeros(0)
    empty *= np.ones(0)
    empty *= np.array([2.0])
    empty /= 4
    for operand in (np.ones(0), q, MQuadExpr._from_quad_expr(k.v * k.w), k.v * k.w):
        empty += operand
        assert empty._is_compact and empty._quadparts == [] and empty.shape == (0,)


def test_compact_receiver_plus_an_empty_linear_shape_that_is_not_compact(k):
    with pytest.raises(ValueError, match="Iteration of zero-sized operands is not enabled"):
        one_part(k) + np.ones((0, 2))
    full = MQuadExpr._zeros_full(()) + np.ones((0, 2))
    assert full.shape == (0, 2) and not full._is_compact


def test_sum_helpers_called_on_the_wrong_form_raise(k):
    q = one_part(k)
    with pytest.raises(TypeError):
        q._add_full_mquadexpr(q)
    with pytest.raises(TypeError):
        q._add_full_mlinexpr(np.ones(1))


# ---------------------------------------------------------------------------------------
# Signs, powers, comparisons


def test_signs(k, keep):
    q = one_part(k)
    before = value(q)
    n = -q
    assert type(n) is MQuadExpr and close(value(n), -before) and n._is_compact == bool(keep)
    assert q._is_compact == bool(keep)  # negation goes through the product's form rule
    q = one_part(k)
    p = +q
    assert p is not q and p._is_compact and close(value(p), before)


def test_powers_are_nonlinear(k, promoted):
    q = one_part(k)
    assert (q ** 2)[:2] == ("pow", q) and pow(q, 2, None)[:2] == ("pow", q)
    with pytest.raises(TypeError):
        pow(q, 2, 5)
    for base in (2, np.float64(2.0), np.array([1.0, 2.0]), k.v, 2.0 * k.v, k.v * k.v, NLExpr._from_var(k.v)):
        got = base ** q
        assert got[0] == "rpow" and got[1] is q
    for base in (sp.csr_matrix([[1.0]]), k.x, np.eye(3) @ k.x, q, MNLExpr.__new__(MNLExpr), "s", None):
        assert q.__rpow__(base) is NotImplemented


def test_comparisons_give_relations(k):
    q = one_part(k, ndle=MLinExpr.zeros((1,)) + k.v)
    before = value(q)
    for rel, sense, rhs in ((q <= 3, TVX.LESS_EQUAL, 3.0), (3 >= q, TVX.LESS_EQUAL, 3.0),
                            (q >= np.array([1.0]), TVX.GREATER_EQUAL, np.array([1.0])),
                            (np.array([2.0]) <= q, TVX.GREATER_EQUAL, np.array([2.0])),
                            (q == 0, TVX.EQUAL, 0.0)):
        assert type(rel) is Relation and rel._sense == sense and rel._rhs == 0.0
        assert type(rel._lhs) is MQuadExpr and close(value(rel._lhs), before - rhs)
    for rel in (k.x[:1] <= q, (np.eye(1) @ k.x[:1]) == q):
        assert type(rel._lhs) is MQuadExpr and close(value(rel._lhs), k.x.X[:1] - before)
    with pytest.raises(TevanoError) as err:
        q != 0
    assert err.value.args == (0, "Inequality constraints not supported")
    with pytest.raises(TypeError):
        hash(q)
    for refused in (lambda: q - sp.csr_matrix([[1.0]]), lambda: q <= sp.csr_matrix([[1.0]]), lambda: q == None):
        with pytest.raises(TypeError):
            refused()
    assert close(value(q), before)


@pytest.mark.parametrize("operand", [np.array(["2"]), np.array([np.datetime64("2020-01-01")]),
                                     np.array([b"2"]), np.array([np.timedelta64(2, "D")])],
                         ids=["str", "datetime", "bytes", "timedelta"])
@pytest.mark.parametrize("operation", [
    lambda q, o: q + o, lambda q, o: o + q, lambda q, o: q * o, lambda q, o: q.__iadd__(o), lambda q, o: q.__imul__(o),
    lambda q, o: q @ o.reshape(1, 1), lambda q, o: o.reshape(1, 1) @ q, lambda q, o: q._mul_compact_ndarray(o),
    lambda q, o: q._imul_compact_ndarray(o),
], ids=["+", "r+", "*", "+=", "*=", "@", "r@", "_mul_compact_ndarray", "_imul_compact_ndarray"])
def test_compact_forms_refuse_arrays_that_are_not_numbers(k, operation, operand):
    q = one_part(k, ndle=MLinExpr.zeros((1,)) + k.v)
    before = value(q)
    with pytest.raises(TypeError):
        operation(q, operand)
    assert q._is_compact and close(value(q), before) and len(q._quadparts) == 1


def test_nonlinear_results_are_nonlinear_matrix_expressions(k):
    q = RECEIVER_BY_ID["full (3,)"][1](k)
    nl = NLExpr._from_var(k.v)
    m = MNLExpr._from_mquadexpr(RECEIVER_BY_ID["full (3,)"][1](k))
    for got in (q * k.x, k.x * q, q * k.v, k.v * q, q / k.x, 2.0 / q, np.ones(3) / q, q ** 2, 2 ** q, q + nl,
                nl + q, q - nl, nl - q, q @ k.x, k.x @ q, q * m, m * q, q + m, q - m, m - q):
        assert type(got) is MNLExpr and got.shape in ((3,), ())
    r = q
    r *= k.v
    assert type(r) is MNLExpr and type(q) is MQuadExpr


def test_full_products_with_long_axes_warn_through_the_linear_part(k, model):
    x = model.addMVar(30)
    model.update()
    q = MQuadExpr(qearr=np.array([xi * xi for xi in x.tolist()], dtype=object), ndle=MLinExpr._from_mvar_full(x))
    with pytest.warns(RuntimeWarning, match="Chained matrix multiplications"):
        got = q @ np.ones((30, 2))
    assert got.shape == (2,) and not got._is_compact
    c = MQuadExpr(quadparts=[], ndle=MLinExpr._from_mvar_full(x[:1]))
    with pytest.warns(RuntimeWarning, match="Chained matrix multiplications"):
        got = c @ np.ones((1, 30))  # the compact product falls back to the full one
    assert got.shape == (30,) and not c._is_compact


def test_refusals_do_not_rest_on_assertions():
    out = run_optimised("""
        import numpy as np
        from tevanopy._model import Model
        from tevanopy._ndexpr import MLinExpr, MQuadExpr
        m = Model(); x = m.addMVar(2); m.update()
        q = x[:1] * x[:1]
        for call in (lambda: q._add_full_mquadexpr(q), lambda: q._imul_full_scalar(2.0),
                     lambda: q._mul_full_ndarray(np.ones(1)), lambda: q._matmul_full_ndarray_or_spmatrix(np.ones(1))):
            try:
                call()
            except TypeError:
                print("TypeError")
        full = x * x
        full._qearr = np.array([1.0, None], dtype=object)
        try:
            full *= 2.0
        except TypeError:
            print("TypeError")
    """)
    assert out.split() == ["TypeError"] * 5


def cell_terms(qe):
    qe._normalize()
    return [(qe.getVar1(i), qe.getVar2(i), qe.getCoeff(i)) for i in range(qe.size())]


@pytest.mark.parametrize("side, matrix", [
    ("@", np.arange(1.0, 13.0).reshape(3, 4)), ("@", np.array([1, 0, -2])), ("@", np.array([[True], [False], [True]])),
    ("r@", np.arange(4.0).reshape(2, 2) - 2.0), ("r@", np.array([0.5, 1.5])),
], ids=["(2, 3) @ (3, 4)", "(2, 3) @ (3,) ints", "(2, 3) @ (3, 1) bools", "(2, 2) @ (2, 3)", "(2,) @ (2, 3)"])
def test_full_product_cells_are_numpys_object_product(k, side, matrix):
    q = RECEIVER_BY_ID["full (2, 3)"][1](k)
    got = q @ matrix if side == "@" else matrix @ q
    want = np.asarray(np.matmul(q._qearr, matrix) if side == "@" else np.matmul(matrix, q._qearr), dtype=object)
    assert got._qearr.shape == want.shape
    for a, b in zip(got._qearr.flat, want.flat):
        got_terms, want_terms = cell_terms(a), cell_terms(b)
        assert len(got_terms) == len(want_terms) > 0
        assert all(x is y and u is w and c == d for (x, u, c), (y, w, d) in zip(got_terms, want_terms))


COMPARISONS = {
    "<=": (lambda a, b: a <= b, TVX.LESS_EQUAL),
    ">=": (lambda a, b: a >= b, TVX.GREATER_EQUAL),
    "==": (lambda a, b: a == b, TVX.EQUAL),
}
FLIPPED = {TVX.LESS_EQUAL: TVX.GREATER_EQUAL, TVX.GREATER_EQUAL: TVX.LESS_EQUAL, TVX.EQUAL: TVX.EQUAL}


@pytest.mark.parametrize("reflected", [False, True], ids=["q op w", "w op q"])
@pytest.mark.parametrize("op", list(COMPARISONS))
@pytest.mark.parametrize("okind, make_operand, category", OPERANDS, ids=[o[0] for o in OPERANDS])
@pytest.mark.parametrize("rkind", ["compact (1,) two parts", "full (3,)"])
def test_comparison_table(k, op, okind, make_operand, category, rkind, reflected):
    q = RECEIVER_BY_ID[rkind][1](k)
    other = make_operand(k)
    compare, sense = COMPARISONS[op]
    before = value(q)
    if category in ("nl", "mnl") and reflected:
        return  # the nonlinear classes' own comparisons decide
    if category in ("junk", "sparse") or (category == "nl" and op == "==" and reflected):
        with pytest.raises(TypeError):
            compare(other, q) if reflected else compare(q, other)
        assert close(value(q), before)
        return
    rel = compare(other, q) if reflected else compare(q, other)
    assert type(rel) is Relation and rel._rhs == 0.0
    if category in ("nl", "mnl"):
        assert type(rel._lhs) is MNLExpr and rel._sense == sense
        return
    assert type(rel._lhs) is MQuadExpr
    got = value(rel._lhs)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        difference = np.asarray(before - value(other))
    # q op w is q - w op 0; w op q is either w - q op 0 or q - w with the sense flipped.
    want_sense = FLIPPED[sense] if reflected else sense
    assert (close(got, difference) and rel._sense == want_sense) or \
        (reflected and close(got, -difference) and rel._sense == sense)
    assert close(value(q), before)


def test_zero_divisors(k):
    q = one_part(k, ndle=MLinExpr.zeros((1,)) + k.v)
    for divide in (lambda: q / 0, lambda: q / 0.0, lambda: q.__itruediv__(-0.0), lambda: q / np.float64(0.0)):
        with pytest.raises(ZeroDivisionError, match="float division by zero"):
            divide()
    with np.errstate(divide="ignore", invalid="ignore"):
        p = q / np.array(0.0)  # a 0-d divisor's reciprocal is a number: no check, no error
        assert p._is_compact and np.isinf(p._quadparts[0][1].data).any()
        with pytest.raises(TevanoError, match="Multiplier is infinite or NaN"):
            q / np.array([0.0])  # an array multiplier of a compact linear part is checked
