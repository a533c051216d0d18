"""MLinExpr sums: +, reflected + and -, +=, -=, -, the signs and the comparisons, and the
helpers that carry them out on the compact and the full form."""

import re
import struct
import warnings

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy import _core
from tevanopy import _ndexpr as nd
from tevanopy._core import LinExpr, NLExpr, QuadExpr, Var
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MLinExpr, MQuadExpr, MVar
from tevanopy._relation import Relation
from tevanopy._tvx import TVX
from testtools import cell_terms, terms
from testtools import close as same
from testtools import (MemberCalls, damage_error, damaged_sparse, fields, get_field, holds_whole_value,
                       masked_refusal, run_optimised, set_field, value)

# ---------------------------------------------------------------------------------------
# Helpers and fixtures


class K:
    """The model's variables used by the tables: x (3,), y (2, 3), v and w scalars."""

    def __init__(self, model):
        self.x = model.addMVar(3)
        self.y = model.addMVar((2, 3))
        self.v = model.addVar()
        self.w = model.addVar()
        model.update()
        model._test_set_attr("X", np.linspace(0.5, 5.0, 11))


@pytest.fixture
def k(model):
    return K(model)


@pytest.fixture(params=["compact", "full"])
def form(request, monkeypatch):
    """The compact paths (the class default) or the full paths (`_keep_compact` 0)."""
    if request.param == "full":
        monkeypatch.setattr(MLinExpr, "_keep_compact", 0)
    return request.param


def receiver(k):
    """A compact (3,) expression with one part and a constant (full under `_keep_compact` 0)."""
    A = np.array([[1.0, 2.0, 0.0], [0.0, 1.0, 3.0], [2.0, 0.0, 1.0]])
    return A @ k.x + np.array([1.0, 2.0, 3.0])


def row_receiver(k):
    """A compact (1, 3) expression (it takes (1, 3) matrices in place)."""
    return MLinExpr._from_compact_affine_expr(A=np.diag([1.0, 2.0, 3.0]), x_right=k.x, b=np.array([[1.0, 2.0, 3.0]]))


def full_of(k):
    """A full (4,) expression whose element i is (i + 1) x[i % 3] + 10 i."""
    out = MLinExpr._zeros_full(4)
    for i, le in enumerate(out._learr):
        le.add(LinExpr(float(i + 1), k.x.tolist()[i % 3]))
        le += 10.0 * i
    return out


with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)  # numpy warns whenever one is made
    MATRIX = np.matrix([[1.0, 2.0, 3.0]])
    COLUMN = np.matrix([[1.0], [-2.0]])

# Operand kinds: (id, factory, broadcast shape with a (3,) receiver, compact result of a
# compact receiver and a (3,) receiver takes it in place)
OPERANDS = [
    ("int", lambda k: 2, (3,), True),
    ("bool", lambda k: True, (3,), True),
    ("np.float64", lambda k: np.float64(1.5), (3,), True),
    ("np.int64", lambda k: np.int64(-4), (3,), True),
    ("0-d array", lambda k: np.array(2.5), (3,), True),
    ("1-D array", lambda k: np.array([1.0, -2.0, 3.0]), (3,), True),
    ("int array", lambda k: np.array([1, 2, 3]), (3,), True),
    ("2-D array", lambda k: np.arange(6.0).reshape(2, 3), (2, 3), False),
    ("(1, 3) array", lambda k: np.array([[1.0, 0.0, -1.0]]), (1, 3), True),
    ("np.matrix", lambda k: MATRIX.copy(), (1, 3), True),
    ("csr_matrix", lambda k: sp.csr_matrix([[0.0, 2.0, 0.0]]), (1, 3), True),
    ("csr_array", lambda k: sp.csr_array([[1.0, 0.0, 4.0]]), (1, 3), True),
    ("Var", lambda k: k.v, (3,), True),
    ("LinExpr", lambda k: LinExpr([2.0, -1.0], [k.v, k.w]) + 1.5, (3,), True),
    ("MVar", lambda k: k.x, (3,), True),
    ("2-D MVar", lambda k: k.y, (2, 3), False),
    ("compact MLinExpr", lambda k: np.eye(3)[::-1] @ k.x + 1.0, (3,), True),
    ("compact (1,)", lambda k: np.array([[1.0, 1.0, 0.0]]) @ k.x - 2.0, (3,), True),
    ("compact 0-d", lambda k: np.array([0.0, 1.0, 2.0]) @ k.x, (3,), True),
    ("full MLinExpr", lambda k: MLinExpr._from_mvar_full(k.x), (3,), False),
    ("full 2-D", lambda k: MLinExpr._from_mvar_full(k.y), (2, 3), False),
]
OPERAND_IDS = [row[0] for row in OPERANDS]


# ---------------------------------------------------------------------------------------
# +, reflected +, -, reflected -: one table over operand kinds and both paths


@pytest.mark.parametrize("name, make, shape, compact", OPERANDS, ids=OPERAND_IDS)
@pytest.mark.parametrize(
    "op",
    [
        pytest.param(lambda a, b: a + b, id="e+o"),
        pytest.param(lambda a, b: b + a, id="o+e"),
        pytest.param(lambda a, b: a - b, id="e-o"),
        pytest.param(lambda a, b: b - a, id="o-e"),
    ],
)
def test_sum_and_difference_table(k, form, op, name, make, shape, compact):
    e = receiver(k)
    other = make(k)
    before_e, before_o = value(e), value(other)
    expected = op(before_e, before_o)
    if name in ("csr_matrix", "csr_array") and op(1, 0) == 1 and op(0, 1) == -1:
        # The difference declines sparse matrices, and so does scipy's reflected one.
        with pytest.raises(TypeError):
            op(e, other)
        return
    result = op(e, other)
    assert type(result) is MLinExpr and result is not e and result is not other
    assert result.shape == shape and same(result.getValue(), expected)
    assert result._is_compact is (compact and form == "compact")
    assert same(value(e), before_e) and same(value(other), before_o)
    assert e._is_compact is (form == "compact")  # the full path switches the receiver for good


@pytest.mark.parametrize("op", ["+", "-"])
@pytest.mark.parametrize("bad", [[1.0, 2.0, 3.0], "s", None, object()], ids=["list", "str", "None", "object"])
def test_unsupported_operands_of_sums_and_differences(k, form, op, bad):
    e = receiver(k)
    forward = getattr(e, "__add__" if op == "+" else "__sub__")
    assert forward(bad) is NotImplemented
    with pytest.raises(TypeError) as info:
        e + bad if op == "+" else e - bad
    assert "'MLinExpr'" in str(info.value)
    with pytest.raises(TypeError):
        bad + e if op == "+" else bad - e
    # The full path converts before it looks at the operand.
    assert e._is_compact is (form == "compact")


def test_sum_shapes_that_do_not_broadcast(k, form):
    e = receiver(k)
    for other in (np.ones(4), MLinExpr._from_mvar_full(k.y).sum(axis=0)[:2], k.y[:, :2]):
        with pytest.raises(ValueError):
            e + other
        with pytest.raises(ValueError):
            other + e


def test_difference_declines_sparse_matrices(k):
    e = receiver(k)
    S = sp.csr_matrix(np.ones((1, 3)))
    assert e.__sub__(S) is NotImplemented
    with pytest.raises(TypeError):
        e <= S
    assert same((S - e).getValue(), np.ones((1, 3)) - value(e))  # the reflected difference has a case for it


@pytest.mark.parametrize(
    "left, right, shape",
    [(lambda k: MLinExpr._from_mvar_full(k.x).sum(), lambda k: MLinExpr._from_linexpr(LinExpr(k.v)), ()),
     (lambda k: MLinExpr._from_mvar_full(k.x.reshape((3, 1))), lambda k: MLinExpr._zeros_full(4) + 1.0, (3, 4)),
     (lambda k: MLinExpr._from_mvar_full(k.y), lambda k: MATRIX, (2, 3)),
     (lambda k: MLinExpr._from_mvar_full(k.y.reshape((2, 1, 3))), lambda k: MATRIX, (2, 1, 3))],
    ids=["0-d", "(3, 1) + (4,)", "numpy matrix", "3-d + numpy matrix"],
)
def test_full_sums_broadcast_and_wrap_0d_results(k, left, right, shape):
    a, b = left(k), right(k)
    r = a + b
    assert not r._is_compact and r.shape == shape and type(r._learr) is np.ndarray and r._learr.dtype == object
    assert same(r.getValue(), value(a) + value(b))
    s = a._add_full_ndarray(np.array(2.0))
    assert s.shape == a.shape and same(s.getValue(), value(a) + 2.0)


def test_main_road_sum_stays_compact(k):
    A = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    b = np.array([4.0, 5.0])
    e = A @ k.x + b
    assert e._is_compact and e.shape == (2,) and len(e._matmulparts) == 1
    Am, xm = e._matmulparts[0]
    assert isinstance(Am, sp.csr_matrix) and same(Am.toarray(), A) and xm._vararr.tolist() == k.x.tolist()
    assert same(e._const, b)


def test_compact_sum_with_a_number_is_a_new_compact_copy(k):
    e = receiver(k)
    r = e + 2
    assert r._is_compact and r is not e and r._const.dtype == np.float64 and same(r._const, e._const + 2.0)
    assert r._matmulparts[0][0] is not e._matmulparts[0][0]


def test_sum_results_own_their_matrices(k):
    e = receiver(k)
    before = value(e)
    for r in (e + np.ones(3), e + 0.0, e + MLinExpr.zeros(3), MLinExpr.zeros(3) + e, e + k.x):
        r *= 3.0
        assert same(value(e), before)
        for A, _ in r._matmulparts:
            assert not np.shares_memory(A.data, e._matmulparts[0][0].data)


def test_form_rule_reads_the_module_class_by_equality(k, monkeypatch):
    class Sub(MLinExpr):
        _keep_compact = 0

    e = Sub(matmulparts=[], b=np.zeros(3))
    e += 1.0  # MLinExpr's own attribute decides, not the receiver's class
    assert e._is_compact
    monkeypatch.setattr(MLinExpr, "_keep_compact", 1.0)
    r = receiver(k) + 1
    assert r._is_compact
    monkeypatch.setattr(MLinExpr, "_keep_compact", 2)
    e = MLinExpr._from_compact_affine_expr(b=np.ones(3))
    r = e + 1
    assert not e._is_compact and not r._is_compact


# ---------------------------------------------------------------------------------------
# +=, -=


@pytest.mark.parametrize("name, make, shape, compact", OPERANDS, ids=OPERAND_IDS)
@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["+=", "-="])
def test_in_place_table(k, form, sign, name, make, shape, compact):
    e = row_receiver(k)  # (1, 3): every (3,) and (1, 3) operand fits into it
    other = make(k)
    before_e, before_o = value(e), value(other)
    target = e
    if shape == (2, 3):
        with pytest.raises(ValueError):
            if sign > 0:
                target += other
            else:
                target -= other
        assert target is e and same(value(e), before_e)
        assert e._is_compact is (form == "compact")
        return
    if sign > 0:
        target += other
    else:
        target -= other
    assert target is e
    assert same(e.getValue(), before_e + sign * before_o) and e.shape == (1, 3)
    keeps_compact = form == "compact" and compact and not name.startswith("full")
    assert e._is_compact is keeps_compact
    assert same(value(other), before_o)


@pytest.mark.parametrize(
    "other, error",
    [(np.ones(4), ValueError), (np.ones((2, 3)), ValueError), (np.ones(3, dtype=complex), TypeError),
     (np.array([1.0, 2.0, 3.0], dtype=object), TypeError), (1j, TypeError), ("s", TypeError)],
    ids=["(4,)", "(2, 3)", "complex array", "object array", "complex", "str"],
)
def test_refused_in_place_sums_change_nothing(k, form, other, error):
    e = receiver(k)
    if form == "full":
        e._convert_to_full()
    const = e._const
    before = value(e)
    with pytest.raises(error):
        e += other
    assert same(value(e), before) and e._is_compact is (form == "compact")
    if form == "compact":
        assert e._const is const


def test_in_place_sum_keeps_the_handed_out_constant(k):
    e = receiver(k)
    _, _, b = e._extract_Axb()
    e += 1
    e += np.array([0.0, 1.0, 2.0])
    e -= sp.csr_matrix(np.ones((1, 3)))[0].toarray()[0]
    assert e._const is b and same(b, [1.0, 3.0, 5.0])


def test_in_place_difference_with_sparse_and_unmultipliable_operands(k):
    e = row_receiver(k)
    before = value(e)
    e -= sp.csr_matrix([[1.0, 0.0, 2.0]])
    assert same(value(e), before - [[1.0, 0.0, 2.0]])
    with pytest.raises(TypeError, match="multiply"):
        e -= "s"


def test_in_place_sum_declines_quadratic_and_nonlinear_operands(k, form):
    e = receiver(k)
    for other in (QuadExpr(), nd.MQuadExpr.__new__(nd.MQuadExpr), nd.MNLExpr.__new__(nd.MNLExpr), [1.0]):
        assert e.__iadd__(other) is NotImplemented
        assert e._is_compact is (form == "compact")


# ---------------------------------------------------------------------------------------
# Compact in-place helpers


def test_in_place_variable_appends_a_column_of_ones(k):
    e = MLinExpr._from_compact_affine_expr(A=np.ones((4, 3)), x_right=k.x, b=np.arange(4.0))
    first = e._matmulparts[0]
    e += k.v
    assert len(e._matmulparts) == 2 and e._matmulparts[0] is first and same(e._const, np.arange(4.0))
    A, x = e._matmulparts[1]
    assert isinstance(A, sp.csr_matrix) and same(A.toarray(), np.ones((4, 1))) and x._vararr.tolist() == [k.v]


def test_in_place_linexpr_without_terms_only_moves_the_constant(k):
    e = receiver(k)
    le = LinExpr(2.5)
    _core._make_deferred(le)
    e += le
    assert len(e._matmulparts) == 1 and same(e._const, [3.5, 4.5, 5.5])
    assert holds_whole_value(le) and le.getConstant() == 2.5  # flattened, value kept


def test_in_place_linexpr_repeats_its_coefficient_row(k):
    e = MLinExpr.zeros(4)
    le = LinExpr([2.0, 3.0], [k.v, k.v]) + 1.0
    e += le
    A, x = e._matmulparts[0]
    assert same(A.toarray(), np.tile([2.0, 3.0], (4, 1))) and x._vararr.tolist() == [k.v, k.v]
    assert same(e._const, np.ones(4))


def test_in_place_linexpr_stores_what_the_dense_conversion_stores(k):
    coefs = [2.0, 0.0, np.nan, -0.0, 3.0, np.inf]
    le = LinExpr(coefs, [k.v, k.w, k.v, k.w, k.v, k.w])
    e = MLinExpr.zeros(3)
    e += le
    A, _ = e._matmulparts[0]
    ref = sp.csr_matrix(np.broadcast_to(coefs, (3, 6)).copy(), dtype=np.float64)
    assert A.shape == ref.shape
    for got, want in ((A.indptr, ref.indptr), (A.indices, ref.indices), (A.data, ref.data)):
        np.testing.assert_array_equal(got, want)


def test_in_place_linexpr_refuses_other_operands(k):
    e = receiver(k)
    for bad in (k.v, None, QuadExpr()):
        with pytest.raises(TypeError):
            e._iadd_compact_linexpr(bad)
    assert len(e._matmulparts) == 1


def test_in_place_compact_one_row_operand_is_merged_and_replicated(k):
    e = receiver(k)
    o = MLinExpr._from_compact_affine_expr(A=np.array([[1.0, 2.0, 0.0]]), x_right=k.x, b=np.array([5.0]))
    o += k.v
    before_o = value(o)
    e += o
    assert same(e._const, [6.0, 7.0, 8.0]) and len(o._matmulparts) == 1 and same(value(o), before_o)
    (Ao, xo), (A, x) = o._matmulparts[0], e._matmulparts[-1]
    assert same(A.toarray(), np.tile(Ao.toarray(), (3, 1)))
    assert x is not xo and x._vararr is xo._vararr


def test_in_place_compact_operand_of_full_length_is_copied(k):
    e = receiver(k)
    o = np.eye(3) @ k.x
    e += o
    (Ao, xo), (A, x) = o._matmulparts[0], e._matmulparts[-1]
    assert A is not Ao and not np.shares_memory(A.data, Ao.data) and x is not xo and x._vararr is xo._vararr


def test_in_place_compact_shapes_fail_before_any_change(k):
    one = MLinExpr._from_compact_affine_expr(A=np.ones((1, 3)), x_right=k.x, b=np.zeros(1))
    three = np.eye(3) @ k.x + 1.0
    with pytest.raises(ValueError):
        one += three
    assert same(one._const, [0.0]) and len(one._matmulparts) == 1
    two = MLinExpr._from_compact_affine_expr(A=np.ones((2, 3)), x_right=k.x, b=np.zeros(2))
    with pytest.raises(ValueError):
        two._iadd_compact_mlinexpr_compact(three)
    assert same(two._const, [0.0, 0.0]) and len(two._matmulparts) == 1


def test_in_place_compact_without_parts_changes_the_constant_only(k):
    e = receiver(k)
    e += MLinExpr._from_compact_affine_expr(b=np.array([1.0, 1.0, 1.0]))
    assert len(e._matmulparts) == 1 and same(e._const, [2.0, 3.0, 4.0])


def test_compact_sum_into_itself_doubles(k):
    e = receiver(k)
    e += k.v
    before = value(e)
    e += e
    assert len(e._matmulparts) == 2 and same(value(e), 2 * before) and same(e._const, [2.0, 4.0, 6.0])


def test_compact_receiver_plus_full_operand_turns_full(k):
    e = receiver(k)
    f = MLinExpr._from_mvar_full(k.x)
    before = value(e) + value(f)
    e += f
    assert not e._is_compact and same(value(e), before)
    assert not set(map(id, e._learr)) & set(map(id, f._learr))
    assert list(e.__dict__.items())[1:] == [("_matmulparts", None), ("_const", None)]


# ---------------------------------------------------------------------------------------
# The compact sum of two compact expressions


def test_compact_sum_replicates_a_one_row_operand(k):
    a = MLinExpr._from_compact_affine_expr(A=np.array([[1.0, 2.0, 3.0]]), x_right=k.x, b=np.array([1.0]))
    b = MLinExpr._from_compact_affine_expr(A=np.arange(15.0).reshape(5, 3), x_right=k.x, b=np.arange(5.0))
    r = a._add_compact_mlinexpr_compact(b)
    assert r.shape == (5,) and same(r._const, np.arange(5.0) + 1.0) and len(r._matmulparts) == 1
    A, x = r._matmulparts[0]
    assert isinstance(A, sp.csr_matrix)
    assert same(A.toarray(), np.hstack([np.tile([1.0, 2.0, 3.0], (5, 1)), np.arange(15.0).reshape(5, 3)]))
    assert x._vararr.tolist() == k.x.tolist() * 2


def test_compact_sum_of_constants(k):
    r = MLinExpr.zeros(()) + MLinExpr._from_compact_affine_expr(b=np.array(2.0))
    assert r._is_compact and r._matmulparts == [] and type(r._const) is np.ndarray and r._const.shape == ()
    r = MLinExpr.zeros(3)._add_compact_mlinexpr_compact(MLinExpr.zeros(1))
    assert r._matmulparts == [] and r.shape == (3,)


@pytest.mark.parametrize(
    "apply",
    [lambda e, k: e + np.ones((0, 3)), lambda e, k: np.ones((0, 3)) + e, lambda e, k: MLinExpr.zeros((0, 3)) + e,
     lambda e, k: e + k.x[:0].reshape((0, 1)), lambda e, k: e - np.ones((0, 1))],
    ids=["e + (0, 3) array", "(0, 3) array + e", "empty expression + e", "e + empty MVar", "e - (0, 1) array"],
)
def test_compact_sum_with_an_empty_result(k, apply):
    e = receiver(k)
    before = value(e)
    r = apply(e, k)
    assert r._is_compact and r.shape == (0, 3) and r._matmulparts == [] and r._const.shape == (0, 3)
    assert same(value(e), before) and len(e._matmulparts) == 1


def test_compact_sum_with_a_full_operand(k):
    e = receiver(k)
    f = MLinExpr._from_mvar_full(k.x)
    r = e + f
    assert not r._is_compact and e._is_compact and same(value(r), value(e) + value(f))
    g = MLinExpr._from_mvar_full(k.y)
    r = e + g
    assert r.shape == (2, 3) and same(value(r), value(e) + value(g))


# ---------------------------------------------------------------------------------------
# Full in-place helpers


def test_full_in_place_sum_of_a_0d_operand_reaches_every_element(k):
    e = MLinExpr._zeros_full((2, 3))
    o = MLinExpr._from_linexpr(LinExpr([1.0, 2.0], [k.v, k.w]) + 3.0)
    before = value(o)
    e += o
    assert same(value(e), np.full((2, 3), before)) and same(value(o), before)
    assert [le.size() for le in e._learr.flat] == [2] * 6


def test_full_in_place_sum_keeps_list_objects_and_handles_deferred_operands(k):
    e = full_of(k)
    f = full_of(k)
    own = [fields(le)[:2] for le in e._learr]
    _core._make_deferred(f._learr[2], 0)
    before = value(e) + value(f)
    e += f
    assert [fields(le)[:2] for le in e._learr] == own and same(value(e), before)


def test_full_in_place_shapes_and_dtypes_fail_before_any_change(k):
    e = full_of(k)
    before = value(e)
    for other, error in ((MLinExpr._zeros_full((2, 4)), ValueError), (np.ones(3), ValueError),
                         (np.ones(4, dtype=complex), TypeError), (np.ones(4, dtype=np.longdouble), TypeError)):
        with pytest.raises(error):
            e += other
        assert same(value(e), before)
    ro = MLinExpr._zeros_full(4)
    ro._learr.flags.writeable = False
    with pytest.raises(ValueError):
        e += ro


@pytest.mark.parametrize("other", [np.array([1, 2, 3, 4]), np.array([True, False, True, False]), np.float32(0.5)])
def test_full_in_place_numeric_operands(k, other):
    e = full_of(k)
    before = value(e)
    e += other
    assert same(value(e), before + np.asarray(other, dtype=float))


def test_full_in_place_zero_skips_the_walk(k):
    e = full_of(k)
    e._learr[1] = None
    for zero in (0, 0.0, -0.0, False, np.float64(0)):
        assert e._iadd_full_scalar(zero) is e
    with pytest.raises(TypeError):
        e += 1.0
    with pytest.raises(TypeError):
        e._iadd_full_scalar("0")


def test_full_in_place_receiver_without_elements(k):
    e = MLinExpr._zeros_full((0, 3))
    for other in (1.0, np.ones(3), np.ones((0, 3)), MLinExpr._from_mvar_full(k.x), k.v, LinExpr(k.v)):
        e += other
    assert e.shape == (0, 3)
    with pytest.raises(ValueError):
        e += np.ones(4)


def test_full_in_place_refuses_non_expression_cells(k):
    e = MLinExpr(np.zeros(3))
    for other in (1.0, np.ones(3), MLinExpr._from_mvar_full(k.x)):
        with pytest.raises(TypeError):
            e += other
    f = MLinExpr._from_mvar_full(k.x)
    f._learr[0] = None
    with pytest.raises(TypeError):
        MLinExpr._zeros_full(3)._iadd_full_mlinexpr(f)
    # A cell refused after others were read: no cell has changed.
    for refused in (None, 3.0):
        cells = MLinExpr._from_mvar_full(k.x)._learr
        cells[-1] = refused
        e = full_of(k)[:3]
        before = value(e)
        with pytest.raises(TypeError):
            e += MLinExpr(cells)
        assert same(value(e), before)


# An in-place sum whose operand shares elements with the receiver reads the old values.
@pytest.mark.parametrize(
    "apply, expected",
    [
        (lambda e: e.__iadd__(e[::-1]), lambda old: old + old[::-1]),
        (lambda e: e.__iadd__(e[0]), lambda old: old + old[0]),
        (lambda e: e.__iadd__(e), lambda old: 2 * old),
        (lambda e: e.__isub__(e[::-1]), lambda old: old - old[::-1]),
    ],
    ids=["e += e[::-1]", "e += e[0]", "e += e", "e -= e[::-1]"],
)
def test_in_place_sum_with_shared_elements(k, apply, expected):
    e = full_of(k)
    old = value(e)
    assert apply(e) is e
    assert same(value(e), expected(old))


def test_in_place_slice_sum_with_shared_elements(k):
    e = full_of(k)
    old = value(e)
    e[1:] += e[:-1]
    assert same(value(e), np.concatenate([old[:1], old[1:] + old[:-1]]))
    g = MLinExpr._from_mvar_full(k.x.reshape((3, 1))) + MLinExpr._from_mvar_full(k.x)
    old = value(g)
    g += MLinExpr(g._learr.T)  # a transposed view of the same elements
    assert same(value(g), old + old.T)


# ---------------------------------------------------------------------------------------
# Expressions without elements never carry a part


@pytest.mark.parametrize(
    "operand",
    [lambda k: k.v, lambda k: LinExpr([1.0], [k.v]) + 2.0,
     lambda k: MLinExpr._from_compact_affine_expr(A=np.ones((1, 3)), x_right=k.x, b=np.ones(1)),
     lambda k: np.ones((1, 3)) @ k.x, lambda k: k.x[:0]],
    ids=["Var", "LinExpr", "compact (1,)", "compact 0-d", "empty MVar"],
)
def test_empty_receivers_get_no_parts(k, operand):
    e = MLinExpr.zeros(0)
    o = operand(k)
    e += o
    assert e._is_compact and e._matmulparts == [] and e.shape == (0,)
    r = MLinExpr.zeros(0) + o
    assert r.shape == (0,) and (not r._is_compact or r._matmulparts == [])
    r = o + MLinExpr.zeros(0)
    assert r.shape == (0,) and (not r._is_compact or r._matmulparts == [])


def test_empty_receivers_get_no_parts_when_optimised():
    out = run_optimised(
        """
        import numpy as np
        from tevanopy._model import Model
        from tevanopy._ndexpr import MLinExpr
        m = Model("t"); x = m.addMVar(3); v = m.addVar(); m.update()
        e = MLinExpr.zeros(0)
        e += v
        e += np.ones((1, 3)) @ x
        print(e._matmulparts)
        f = MLinExpr.zeros(0)
        f._add_matmul_part(np.ones((0, 2)), x[:2])  # no assertion stops it here
        print(len(f._matmulparts))
        """
    )
    assert out.split() == ["[]", "1"]


# ---------------------------------------------------------------------------------------
# _add_matmul_part


@pytest.mark.parametrize(
    "A",
    [np.ones((3, 2)), sp.coo_matrix(np.array([[1, 0], [0, 2], [3, 0]])), sp.csr_array(np.ones((3, 2))),
     sp.csc_matrix(np.ones((3, 2), dtype=np.float32))],
    ids=["dense", "coo int", "csr_array", "csc float32"],
)
def test_add_matmul_part_stores_a_float64_csr_matrix(k, A):
    e = MLinExpr.zeros(3)
    x = k.x[:2]
    assert e._add_matmul_part(A, x) is None
    stored, xs = e._matmulparts[-1]
    assert type(stored) is sp.csr_matrix and stored.dtype == np.float64 and xs is x
    assert same(stored.toarray(), A.toarray() if sp.issparse(A) else A)


def test_add_matmul_part_shares_a_float64_csr_matrix(k):
    e = MLinExpr.zeros(3)
    A = sp.csr_matrix(np.ones((3, 3)))
    e._add_matmul_part(A=A, x=k.x)
    assert np.shares_memory(e._matmulparts[0][0].data, A.data)


def csr_with(**arrays):
    # A 3 x 3 float64 CSR matrix of ones whose arrays are then rebound as given (functions
    # of the arrays scipy made).
    A = sp.csr_matrix(np.ones((3, 3)))
    for name, change in arrays.items():
        setattr(A, name, change(getattr(A, name)))
    return A


class CSRSubclass(sp.csr_matrix):
    pass


# The float64 CSR matrices that _add_matmul_part wraps without scipy's constructor
# (exactly csr_matrix, arrays as scipy makes them), and those it reads through the
# checked reader and hands scipy's conversion as taken.
WRAPPED = {
    "as scipy makes it": lambda: sp.csr_matrix(np.ones((3, 3))),
    "empty rows": lambda: sp.csr_matrix(np.diag([1.0, 0.0, 2.0])),
}
READ = {
    "int64 indices": lambda: csr_with(indices=lambda a: a.astype(np.int64), indptr=lambda a: a.astype(np.int64)),
    "a subclass": lambda: CSRSubclass(np.ones((3, 3))),
    "float32 values": lambda: sp.csr_matrix(np.ones((3, 3), dtype=np.float32)),
    "values beyond the pointer": lambda: csr_with(data=lambda a: np.append(a, 7.0),
                                                  indices=lambda a: np.append(a, 0).astype(a.dtype)),
    "strided values": lambda: csr_with(data=lambda a: np.repeat(a, 2)[::2]),
}
# Index arrays that scipy's conversion would cast, or whose structure it refuses: refused
# by the reader.  (An index past the columns of a matrix the wrap takes is stored as it
# is, and refused by every reader of the part.)
REFUSED = {
    "pointer not from 0": (lambda: csr_with(indptr=lambda a: a + 1), ValueError),
    "pointer too short": (lambda: csr_with(indptr=lambda a: a[:-1]), ValueError),
    "float indices": (lambda: csr_with(indices=lambda a: a + 0.25), TypeError),
    "bool indices": (lambda: csr_with(indices=lambda a: a.astype(bool)), TypeError),
}


@pytest.mark.parametrize("kind", list(WRAPPED) + list(READ))
def test_add_matmul_part_wraps_a_csr_matrix_as_scipy_does(k, kind):
    # What scipy's csr_matrix(A, dtype=float64, copy=False) gives, whichever route makes
    # it: the same matrix in a new object; where it is wrapped, over the same memory,
    # laid out as scipy lays it out.
    A = {**WRAPPED, **READ}[kind]()
    want = sp.csr_matrix(A, dtype=np.float64, copy=False)
    e = MLinExpr.zeros(3)
    e._add_matmul_part(A, k.x)
    got = e._matmulparts[0][0]
    assert type(got) is sp.csr_matrix and got is not A
    assert got.shape == want.shape and got.dtype == want.dtype and same(got.toarray(), want.toarray())
    for name in ("data", "indices", "indptr"):
        assert np.array_equal(getattr(got, name), getattr(want, name))
    if kind in WRAPPED:
        assert list(vars(got)) == list(vars(want))
        for name in ("data", "indices", "indptr"):
            assert np.shares_memory(getattr(got, name), getattr(A, name))


@pytest.mark.parametrize("kind", list(REFUSED))
def test_add_matmul_part_refuses_index_arrays_it_cannot_read(k, kind):
    make, error = REFUSED[kind]
    e = MLinExpr.zeros(3)
    with pytest.raises(error):
        e._add_matmul_part(make(), k.x)
    assert e._matmulparts == []


@pytest.mark.parametrize(
    "shape, A, x",
    [(0, lambda k: np.ones((0, 3)), lambda k: k.x), (3, lambda k: np.ones(3), lambda k: k.x),
     (3, lambda k: np.ones((3, 3)), lambda k: k.y), (3, lambda k: np.ones((2, 3)), lambda k: k.x),
     (3, lambda k: np.ones((3, 2)), lambda k: k.x)],
    ids=["no elements", "1-D matrix", "2-D variables", "row count", "column count"],
)
def test_add_matmul_part_assertions(k, shape, A, x):
    e = MLinExpr.zeros(shape)
    with pytest.raises(AssertionError) as info:
        e._add_matmul_part(A(k), x(k))
    assert info.value.args == () and e._matmulparts == []


# ---------------------------------------------------------------------------------------
# Sparse matrices with a damaged structure are refused before scipy reads them


# The damage of each kind, as testtools.damaged_sparse names it.
DAMAGE = {"csr column": "csr index", "csr row pointer": "csr indptr past end", "coo row": "coo index"}


def damaged(kind):
    """A (1, 3) sparse matrix whose index arrays point outside its stored entries."""
    return damaged_sparse(DAMAGE[kind])


SPARSE_SUMS = {
    "e + S": lambda e, S: e + S,
    "S + e": lambda e, S: e.__radd__(S),
    "S - e": lambda e, S: e.__rsub__(S),
    "e += S": lambda e, S: e.__iadd__(S),
    "e -= S": lambda e, S: e.__isub__(S),
}


@pytest.mark.parametrize("kind", list(DAMAGE))
@pytest.mark.parametrize("apply", list(SPARSE_SUMS))
def test_damaged_sparse_operands_are_refused(k, form, kind, apply):
    e = receiver(k)
    before = value(e)
    # `e -= S` is `e += -1.0 * S`: scipy's own check of the COO matrix it scales refuses
    # the row out of range first, with ValueError.
    error = ValueError if (apply, kind) == ("e -= S", "coo row") else damage_error(DAMAGE[kind])
    with pytest.raises(error):
        SPARSE_SUMS[apply](e, damaged(kind))
    assert same(value(e), before)


def one_row_with_damaged_part(k, kind):
    f = np.array([[1.0, 2.0, 3.0]]) @ k.x + 1.0
    A = f._matmulparts[0][0]
    if kind == "csr column":
        A.indices[0] = 10**6
    elif kind == "csr row pointer":
        A.indptr[1] = 10**6
    else:
        f._matmulparts[0] = (sp.coo_matrix(A), f._matmulparts[0][1])
        f._matmulparts[0][0].row[0] = 7
    return f


@pytest.mark.parametrize("kind", list(DAMAGE))
@pytest.mark.parametrize(
    "apply",
    [lambda e, f: e.__iadd__(f), lambda e, f: e._add_compact_mlinexpr_compact(f),
     lambda e, f: f._add_compact_mlinexpr_compact(e)],
    ids=["e += f", "e + f", "f + e"],
)
def test_damaged_parts_are_refused_before_they_are_widened_or_joined(k, kind, apply):
    e = receiver(k)
    A = e._matmulparts[0][0].toarray()
    f = one_row_with_damaged_part(k, kind)
    with pytest.raises(damage_error(DAMAGE[kind])):
        apply(e, f)
    # No part was appended (an in-place sum has already added the constant by then).
    assert len(e._matmulparts) == 1 and same(e._matmulparts[0][0].toarray(), A)


@pytest.mark.parametrize("kind", ["coo row", "csc"])
def test_add_matmul_part_refuses_a_damaged_matrix_it_converts(k, kind):
    e = MLinExpr.zeros(1)
    S = damaged("coo row") if kind == "coo row" else sp.csc_matrix(np.array([[1.0, 0.0, 2.0]]))
    if kind == "csc":
        S.indices[0] = 5
    with pytest.raises(IndexError):
        e._add_matmul_part(S, k.x)
    assert e._matmulparts == []


# ---------------------------------------------------------------------------------------
# Signs


def test_negation_is_a_scaled_copy(k, form):
    e = receiver(k)
    before = value(e)
    n = -e
    assert type(n) is MLinExpr and n is not e and same(value(n), -before) and same(value(e), before)
    assert n._is_compact is (form == "compact")


def test_unary_plus_is_an_independent_copy(k, form):
    e = receiver(k)
    before = value(e)
    p = +e
    assert p is not e and same(value(p), before)
    p += 1.0
    assert same(value(e), before)
    assert e._is_compact is (form == "compact")  # copy() switches the receiver while not compact


# ---------------------------------------------------------------------------------------
# Comparisons


@pytest.mark.parametrize(
    "compare, sense",
    [(lambda a, b: a <= b, "LESS_EQUAL"), (lambda a, b: a >= b, "GREATER_EQUAL"), (lambda a, b: a == b, "EQUAL")],
    ids=["<=", ">=", "=="],
)
@pytest.mark.parametrize(
    "rhs",
    [lambda k: 3, lambda k: np.float64(2.0), lambda k: np.array([1.0, 2.0, 3.0]), lambda k: np.eye(3) @ k.x,
     lambda k: MLinExpr._from_mvar_full(k.y), lambda k: k.x, lambda k: k.v],
    ids=["int", "np.float64", "array", "MLinExpr", "full 2-D", "MVar", "Var"],
)
def test_comparisons_give_relations(k, compare, sense, rhs):
    e = receiver(k)
    c = rhs(k)
    rel = compare(e, c)
    assert type(rel) is Relation and rel._sense == getattr(TVX, sense) and rel._rhs == 0.0
    assert same(value(rel._lhs), value(e) - value(c))


# A left operand that declines the comparison hands it to the mirrored one.
@pytest.mark.parametrize(
    "compare, sense",
    [(lambda a, b: b >= a, "LESS_EQUAL"), (lambda a, b: b <= a, "GREATER_EQUAL"), (lambda a, b: b == a, "EQUAL")],
    ids=["c>=e", "c<=e", "c==e"],
)
@pytest.mark.parametrize(
    "lhs", [lambda k: 3, lambda k: np.float64(2.0), lambda k: np.array([1.0, 2.0, 3.0]), lambda k: k.v],
    ids=["int", "np.float64", "array", "Var"],
)
def test_reflected_comparisons(k, compare, sense, lhs):
    e = receiver(k)
    c = lhs(k)
    rel = compare(e, c)
    assert type(rel) is Relation and rel._sense == getattr(TVX, sense) and rel._rhs == 0.0
    assert same(value(rel._lhs), value(e) - value(c))


def test_inequality_and_strict_comparisons_are_refused(k):
    e = receiver(k)
    for rhs in (e, 1, None, np.ones(3)):
        with pytest.raises(TevanoError) as info:
            e != rhs
        assert info.value.args == (0, "Inequality constraints not supported")
    for strict in (lambda: e < 1, lambda: e > 1):
        with pytest.raises(TypeError):
            strict()
    with pytest.raises(TypeError):
        e == None  # noqa: E711 - the difference with None is refused
    with pytest.raises(TevanoError) as info:
        0 <= e <= 1
    assert info.value.args[0] == 0
    with pytest.raises(TypeError):
        hash(e)
    assert MLinExpr.__hash__ is None


# ---------------------------------------------------------------------------------------
# Hand-offs to the quadratic and nonlinear classes


class Recorder:
    """Stands in for MQuadExpr / MNLExpr: records the conversions and the operators."""

    def __init__(self, tag=None):
        self.tag = tag

    @classmethod
    def _from_mlinexpr(cls, e):
        return cls(("from", e))

    def __add__(self, o):
        return ("add", self.tag, o)

    def __radd__(self, o):
        return ("radd", self.tag, o)

    def __sub__(self, o):
        return ("sub", self.tag, o)

    def __rsub__(self, o):
        return ("rsub", self.tag, o)

    def __iadd__(self, o):
        return ("iadd", self.tag, o)

    def __rmul__(self, o):
        return type(self)(("scaled", o, self.tag))


@pytest.fixture
def nl(k):
    return NLExpr._from_var(k.v)


def test_nonlinear_operands_convert_the_receiver(k, form, nl, monkeypatch):
    monkeypatch.setattr(nd, "MNLExpr", Recorder)
    e = row_receiver(k)
    assert e + nl == ("add", ("from", e), nl)
    assert nl + e == ("radd", ("from", e), nl)
    assert e - nl == ("sub", ("from", e), nl)
    assert nl - e == ("rsub", ("from", e), nl)
    assert e.__radd__(nl) == ("radd", ("from", e), nl)
    assert e._is_compact  # the conversion is tested before the form rule


def test_quadratic_operands_convert_the_receiver(k, form, monkeypatch):
    monkeypatch.setattr(nd, "MQuadExpr", Recorder)
    e = receiver(k)
    q = QuadExpr()
    q += k.v
    assert e + q == ("iadd", ("from", e), q)
    assert q + e == ("iadd", ("from", e), q)
    kind, tag, negated = e - q
    assert (kind, tag) == ("iadd", ("from", e)) and isinstance(negated, QuadExpr)
    target = e
    target += q
    assert target == ("iadd", ("from", e), q)


def test_quadratic_matrix_operands_take_their_reflected_sum(k, form, monkeypatch):
    monkeypatch.setattr(nd, "MQuadExpr", Recorder)
    e = receiver(k)
    q = Recorder("q")
    assert e.__add__(q) is NotImplemented
    assert e + q == ("radd", "q", e)
    assert e - q == ("radd", ("scaled", -1.0, "q"), e)


def test_nonlinear_matrix_operands_are_declined(k, form):
    e = receiver(k)
    m = nd.MNLExpr.__new__(nd.MNLExpr)
    assert e.__add__(m) is NotImplemented and e.__sub__(m) is NotImplemented and e.__iadd__(m) is NotImplemented


# ---------------------------------------------------------------------------------------
# Sums of full operands in one pass: the same elements as the literal steps


class LiteralLin(MLinExpr):
    """A subclass: its operators keep the literal steps."""


class LiteralVar(MVar):
    pass


def _bits(number):
    """A stored number with its type and, for a float, its bits (-0.0 and a NaN's sign
    count)."""
    return type(number), struct.pack("<d", number) if isinstance(number, float) else number


def _stored(le):
    """An element's fields as stored: constant, coefficients, variables, and whether it
    holds its whole value."""
    coefs, variables = get_field(le, "coef_list"), get_field(le, "var_list")
    return (_bits(get_field(le, "constant")), [_bits(c) for c in coefs], [id(v) for v in variables],
            holds_whole_value(le))


def _terms_of(e):
    """Every element's fields as stored."""
    return e._learr.shape, [_stored(le) for le in e._learr.flat]


def _literal(obj):
    if type(obj) is MLinExpr:
        return LiteralLin(obj._learr)
    if type(obj) is MVar:
        return LiteralVar(obj._vararr)
    return obj


@pytest.fixture
def fused(model):
    """Operands of the one-pass sums: 2-D variables, a full expression whose elements
    mix deferred parts, odd coefficients and constants, and numeric operands."""
    x, y = model.addMVar((2, 3)), model.addMVar((2, 3))
    col, vec = model.addMVar((2, 1)), model.addMVar(3)
    model.update()
    e = 3 * x - 2.5 * y + np.arange(6.0).reshape(2, 3)
    _core._make_deferred(e._learr[0, 1], 1)
    _core._make_deferred(e._learr[1, 2])
    cells = e._learr.copy()
    cells[1, 0] = LinExpr([2, True], [x._vararr[0, 0], y._vararr[1, 1]]) + (-0.0)
    e = MLinExpr(cells)
    f = MLinExpr._from_mvar(col, force_full=True) * np.array([[-1.5], [0.0]])
    return {"x": x, "y": y, "col": col, "vec": vec, "e": e, "f": f}


RIGHT = {
    "2-D variable": lambda o: o["y"],
    "broadcast column": lambda o: o["col"],
    "1-D variable": lambda o: o["vec"],
    "full expression": lambda o: o["e"],
    "broadcast expression": lambda o: o["f"],
    "float array": lambda o: np.array([[1.5, -0.0, 2.0]]),
    "int array": lambda o: np.arange(6).reshape(2, 3) - 3,
    "bool array": lambda o: np.array([True, False, True]),
    "float32 0-d": lambda o: np.array(0.1, dtype=np.float32),
    "matrix": lambda o: COLUMN,
    "int": lambda o: 4,
    "zero": lambda o: 0.0,
    "numpy float32": lambda o: np.float32(0.1),
    "bool": lambda o: True,
}


@pytest.mark.parametrize("left", ["x", "e", "f"])
@pytest.mark.parametrize("right", list(RIGHT), ids=list(RIGHT))
@pytest.mark.parametrize("op", [lambda a, b: a + b, lambda a, b: a - b, lambda a, b: b - a],
                         ids=["+", "-", "reflected -"])
def test_one_pass_sums_equal_the_literal_steps(fused, left, right, op):
    a, b = fused[left], RIGHT[right](fused)
    result = op(a, b)
    expected = op(_literal(a), _literal(b))
    assert type(result) is type(expected) is MLinExpr and not result._is_compact
    assert _terms_of(result) == _terms_of(expected)
    assert result._learr.flags.c_contiguous
    # Every element is a new expression of its own.
    mine = {id(le) for le in result._learr.flat}
    assert len(mine) == result.size and not mine & {id(le) for le in fused["e"]._learr.flat}


# Object arrays of numbers: those laid out in C order take the one pass as the float64
# array of their numbers.
OBJECT_NUMBERS = {
    "numbers": lambda: np.array([[1.5, 2, True], [np.float64(-0.0), np.int64(3), np.float32(0.1)]], dtype=object),
    "broadcast row": lambda: np.array([[2**60, -0.5, np.bool_(False)]], dtype=object),
    "fortran order": lambda: np.asfortranarray(np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], dtype=object)),
}


@pytest.mark.parametrize("left", ["e", "f"])
@pytest.mark.parametrize("right", list(OBJECT_NUMBERS))
@pytest.mark.parametrize("op", [lambda a, b: a + b, lambda a, b: a - b, lambda a, b: b - a],
                         ids=["+", "-", "reflected -"])
def test_sums_with_object_arrays_of_numbers_equal_the_literal_steps(fused, left, right, op):
    a, b = fused[left], OBJECT_NUMBERS[right]()
    result, expected = op(a, b), op(_literal(a), _literal(b))
    assert _terms_of(result) == _terms_of(expected)
    assert result._learr.strides == expected._learr.strides


@pytest.mark.parametrize("left", ["x", "e"])
@pytest.mark.parametrize("factor", [2.5, -1.0, 1.0, 0, -0.0, np.float32(0.1), True, float("nan")], ids=repr)
@pytest.mark.parametrize("op", [lambda a, f: a * f, lambda a, f: f * a, lambda a, f: a / f if f else -a],
                         ids=["*", "reflected *", "/ or -"])
def test_one_pass_scalings_equal_the_literal_steps(fused, left, factor, op):
    a = fused[left]
    result, expected = op(a, factor), op(_literal(a), factor)
    assert type(result) is type(expected) is MLinExpr
    assert _terms_of(result) == _terms_of(expected)


class SelfConverting(float):
    """A number that converts itself: the literal steps take its float()."""

    def __float__(self):
        return 5.0


class CountingArray(np.ndarray):
    """An array class whose own arithmetic (run by the literal difference) is counted."""

    made = 0

    def __array_finalize__(self, obj):
        CountingArray.made += 1


def _badly_scaled(fused):
    """A one-element expression whose coefficient cannot be scaled."""
    f = fused["e"][0, :1].copy()
    set_field(f._learr[0], "coef_list", ["a"] * len(get_field(f._learr[0], "coef_list")))
    return f


# Operands where the one pass once differed from the literal steps.
EDGE_OPERATIONS = {
    "scaled zero constant": lambda o: o["x"] * -1.0,
    "negated zero constant": lambda o: -o["e"],
    "difference with NaN": lambda o: o["e"] - np.full(3, np.nan),
    "self-converting factor": lambda o: o["e"] * SelfConverting(2.0),
    "empty result": lambda o: type(o["e"])(np.empty((2, 0), dtype=object)) - _badly_scaled(o),
    "array class's own negation": lambda o: o["e"] - np.ones((2, 3)).view(CountingArray),
}


@pytest.mark.parametrize("name", list(EDGE_OPERATIONS), ids=list(EDGE_OPERATIONS))
def test_one_pass_edge_operands_equal_the_literal_steps(fused, name):
    def outcome(operands):
        CountingArray.made = 0
        try:
            return _terms_of(EDGE_OPERATIONS[name](operands)), CountingArray.made
        except Exception as exc:  # noqa: BLE001 - both roads must fail alike
            return type(exc), str(exc), CountingArray.made

    literal = {k: _literal(v) for k, v in fused.items()}
    assert outcome(fused) == outcome(literal)


@pytest.mark.parametrize("op", [lambda a, b: a + b, lambda a, b: a - b, lambda a, b: b - a],
                         ids=["+", "-", "reflected -"])
def test_one_pass_sums_with_wider_floats(fused, op):
    """A float wider than float64 is converted element by element, as numpy's object
    arithmetic converts it."""
    wide = np.array([1.5, -2.0, 0.25], dtype=np.longdouble)
    assert _terms_of(op(fused["e"], wide)) == _terms_of(op(fused["e"], wide.astype(float)))


@pytest.mark.parametrize("right", [lambda o: o["vec"][:2], lambda o: np.ones((3, 3)), lambda o: o["e"][0, :2]],
                         ids=["variable", "array", "expression"])
def test_one_pass_sums_of_shapes_that_do_not_broadcast(fused, right):
    for left in (fused["x"], fused["e"]):
        with pytest.raises(ValueError) as mine:
            left - right(fused)
        with pytest.raises(ValueError) as literal:
            _literal(left) - right(fused)
        assert str(mine.value) == str(literal.value)


def test_one_pass_sums_leave_other_elements_to_the_literal_steps(fused):
    """Elements that are not the core's LinExpr (here a number and a variable) go
    through numpy's object arithmetic as before."""
    v = fused["x"]._vararr[0, 0]
    cells = np.array([[LinExpr(v), 2.0], [v, LinExpr()]], dtype=object)
    result = fused["e"][:, :2] + MLinExpr(cells)
    assert _terms_of(result) == _terms_of(MLinExpr(fused["e"][:, :2]._learr + cells))
    difference = MLinExpr(cells) - fused["e"][:, :2]
    assert _terms_of(difference) == _terms_of(LiteralLin(cells) - fused["e"][:, :2])


# Every member the literal steps of the one-pass sums and scalings look up on the two
# classes (beyond the operator the interpreter calls for the operation itself).  While
# any of them is rebound the steps run as written; the two tests below prove both
# directions, so that the one-pass code cannot drift from the steps.
LITERAL_STEPS = {
    MLinExpr: {"__init__", "__add__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__", "__imul__",
               "__iadd__", "copy", "_copy_full", "_convert_to_full", "_is_compact", "_to_full",
               "_add_compact_mlinexpr", "_add_full_mlinexpr", "_add_full_ndarray", "_iadd_full_scalar",
               "_iadd_full_mlinexpr", "_imul_scalar", "_imul_compact_scalar", "_from_compact_affine_expr",
               "_from_mvar", "_from_mvar_full", "_from_mvar_compact", "_allows_compact", "_concat_matmulparts",
               "_zeros_full", "shape"},
    MVar: {"__init__", "__setattr__", "__rmul__", "_toexpr", "shape", "ndim"},
}

# Operations that take the one pass on the fixture's operands.
ONE_PASS_OPERATIONS = [
    *(lambda o, left=left, right=right, op=op: op(o[left], RIGHT[right](o))
      for left in ("x", "e", "f") for right in RIGHT
      for op in (lambda a, b: a + b, lambda a, b: a - b, lambda a, b: b - a)),
    *(lambda o, left=left, factor=factor, op=op: op(o[left], factor)
      for left in ("x", "e") for factor in (2.5, -1.0, True)
      for op in (lambda a, f: a * f, lambda a, f: f * a, lambda a, f: a / f)),
]


def _inner_steps(fused, monkeypatch):
    """For each operation, with every member of both classes rebound (so that no one pass
    runs): the members its steps call, and the operator the interpreter called."""
    calls = MemberCalls(monkeypatch)
    calls.rebind_all(MLinExpr)
    calls.rebind_all(MVar)
    steps = []
    for operation in ONE_PASS_OPERATIONS:
        noted = calls.run(operation, fused)
        steps.append(({(cls, name) for cls, name, depth in noted if depth > 0},
                      {(cls, name) for cls, name, depth in noted if depth == 0}))
    monkeypatch.undo()
    return steps


def test_literal_steps_call_only_the_listed_members(fused, monkeypatch):
    called = set().union(*(inner for inner, _ in _inner_steps(fused, monkeypatch)))
    assert called == {(cls, name) for cls, names in LITERAL_STEPS.items() for name in names}


def test_rebinding_a_listed_member_takes_the_literal_steps(fused, monkeypatch):
    """Each listed member, rebound alone, is called by every operation whose steps call
    it: the one pass gives way to the steps."""
    steps = _inner_steps(fused, monkeypatch)
    for cls, names in LITERAL_STEPS.items():
        for name in names:
            operations = [op for op, (inner, outer) in zip(ONE_PASS_OPERATIONS, steps)
                          if (cls, name) in inner and (cls, name) not in outer]
            assert operations, name
            calls = MemberCalls(monkeypatch)
            calls.rebind(cls, name)
            missed = [op for op in operations if not calls.run(op, fused)]
            monkeypatch.undo()
            assert not missed, (cls.__name__, name, len(missed))


@pytest.mark.parametrize("member, cls", [("_add_full_mlinexpr", MLinExpr), ("_imul_scalar", MLinExpr),
                                         ("_toexpr", MVar), ("__rmul__", MVar)])
def test_rebound_steps_give_what_the_steps_give(fused, monkeypatch, member, cls):
    MemberCalls(monkeypatch).rebind(cls, member)
    result = fused["x"] - fused["y"]
    assert _terms_of(result) == _terms_of(_literal(fused["x"]) - _literal(fused["y"]))


def test_rebound_module_class_is_taken(fused, monkeypatch):
    monkeypatch.setattr(nd, "MLinExpr", LiteralLin)
    result = fused["x"] + fused["y"]
    assert type(result) is LiteralLin


def test_one_pass_sums_keep_numpys_array_classes(fused):
    """A variable array of numpy's matrix class gives a plain element array, as its full
    form does; an element array of that class keeps numpy's own sum."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        xm = MVar(np.asmatrix(fused["x"]._vararr))
        em = MLinExpr(np.asmatrix(fused["e"]._learr))
    for a, b in ((xm, fused["y"]), (fused["y"], xm), (em, np.ones((2, 3))), (em, fused["x"])):
        result, expected = a - b, _literal(a) - _literal(b)
        assert type(result._learr) is type(expected._learr)
        assert _terms_of(result) == _terms_of(expected)


class CalledThrough(MLinExpr):
    """Its sum's steps are Python functions over the class's own: every step is a call
    through the interpreter, where the class's own members take the next step straight."""

    def __add__(self, other):
        return MLinExpr.__add__(self, other)

    def _add_full_ndarray(self, other):
        return MLinExpr._add_full_ndarray(self, other)


# Named as the class it stands for, so that the interpreter's TypeError reads alike.
CalledThrough.__name__ = "MLinExpr"


class RaddRaises:
    def __radd__(self, other):
        raise ZeroDivisionError("an element's own error")


# Operands handed to an expression's sum as arrays: numbers, elements numpy's object
# arithmetic adds one by one, and damaged ones.
ARRAY_OPERANDS = {
    "float array": lambda o: np.array([[1.5, -0.0, 2.0]]),
    "int array": lambda o: np.arange(6).reshape(2, 3) - 3,
    "np.matrix": lambda o: np.asmatrix(np.ones((2, 3))),
    "objects: numbers and elements": lambda o: np.array([2.0, o["x"]._vararr[0, 0], LinExpr(3.0)], dtype=object),
    "objects: an element's error": lambda o: np.array([RaddRaises(), 1.0, 2.0], dtype=object),
    "strings": lambda o: np.array(["1", "2", "3"]),
    "shape that does not broadcast": lambda o: np.ones((3, 3)),
    "sparse": lambda o: sp.csr_matrix(np.eye(2, 3)),
}


@pytest.mark.parametrize("operand", list(ARRAY_OPERANDS))
@pytest.mark.parametrize("left", ["x", "e", "compact"])
@pytest.mark.parametrize("op", [lambda a, b: a + b, lambda a, b: b + a], ids=["e + A", "A + e"])
def test_an_array_sum_straight_through_own_members_equals_the_calls(fused, operand, left, op):
    # `A + e` takes the class's own __add__ straight, and __add__ its own
    # _add_full_ndarray: what the calls through the interpreter give, errors included.
    receiver = {"x": 1.0 * fused["x"], "e": fused["e"], "compact": 2.0 * fused["x"] + 1.0}[left]

    def outcome(e):
        try:
            result = op(e, ARRAY_OPERANDS[operand](fused))
        except Exception as exc:  # noqa: BLE001 - both routes must fail alike
            return type(exc), str(exc)
        return type(result).__name__, result._is_compact, cell_terms(result)

    called = receiver.copy()
    called.__class__ = CalledThrough
    assert outcome(receiver) == outcome(called)


class Reflected(np.ndarray):
    """An array class whose own reflected sum is written in Python: `e + A` shares the
    interpreter's slot of such methods with the expression.  It declines, or answers."""

    answer = NotImplemented
    calls = 0

    def __radd__(self, other):
        Reflected.calls += 1
        return Reflected.answer


def described(result):
    """A result, an array of results (numpy's sum of each number with the expression)
    or an expression over any cells, by the terms of its cells."""
    if isinstance(result, np.ndarray):
        return type(result).__name__, [described(r) for r in result.flat]
    if isinstance(result, MLinExpr):
        return type(result).__name__, described(result._learr)
    return terms(result) if type(result) is LinExpr else result


# The replaced `_add_full_ndarray` of the table below: it declines every time, only the
# first time, or never (then it is the class's own).
STEP_ANSWERS = {
    "declines": lambda calls: True,
    "declines once": lambda calls: calls == 1,
    "answers": lambda calls: False,
}


@pytest.mark.parametrize("answer", list(STEP_ANSWERS))
@pytest.mark.parametrize("operand", ["float array", "reflected declines", "reflected answers"])
@pytest.mark.parametrize("op", [lambda a, b: a + b, lambda a, b: b + a], ids=["e + A", "A + e"])
def test_a_declining_step_is_asked_once_and_the_operator_goes_on(fused, monkeypatch, answer, operand, op):
    # An array's sum takes the own __add__ straight; where the step it calls answers
    # NotImplemented, the operator goes on as the interpreter's does (the array's slot or
    # reflected method, then TypeError): what the chain through the interpreter gives,
    # with every method asked as often.
    own, asked = MLinExpr._add_full_ndarray, []

    def step(self, other):
        asked.append(1)
        return NotImplemented if STEP_ANSWERS[answer](len(asked)) else own(self, other)

    monkeypatch.setattr(MLinExpr, "_add_full_ndarray", step)
    monkeypatch.setattr(Reflected, "answer", "reflected" if operand == "reflected answers" else NotImplemented)

    def outcome(e):
        asked.clear()
        Reflected.calls = 0
        A = np.array([[1.5, -0.0, 2.0]])
        try:
            result = op(e, A if operand == "float array" else A.view(Reflected))
        except Exception as exc:  # noqa: BLE001 - both routes must fail alike
            result = (type(exc), str(exc))
        return described(result), len(asked), Reflected.calls

    called = fused["e"].copy()
    called.__class__ = CalledThrough
    mine, chain = outcome(fused["e"]), outcome(called)
    assert mine == chain
    assert mine[1] == 1


# ---- what the one pass reads as plain numbers ---------------------------------------

class OwnUfunc(np.ndarray):
    """Its ufuncs see its values doubled."""

    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        inputs = [np.asarray(i) * 2 if isinstance(i, OwnUfunc) else i for i in inputs]
        return getattr(ufunc, method)(*inputs, **kwargs)


class NoUfunc(np.ndarray):
    __array_ufunc__ = None


class UfuncRaises(np.ndarray):
    def __array_ufunc__(self, *args, **kwargs):
        raise ZeroDivisionError("no ufunc of this array")


class PlainSubclass(np.ndarray):
    pass


_VALUES = np.array([[1.5, -2.0, 0.25], [3.0, 0.5, -1.0]])
ARRAY_CLASSES = {
    "ndarray": lambda: _VALUES.copy(),
    "np.matrix": lambda: np.asmatrix(_VALUES),
    "masked array": lambda: np.ma.masked_array(_VALUES),
    "masked cells": lambda: np.ma.masked_array(_VALUES, mask=[[0, 1, 0], [0, 0, 1]]),
    "own __array_ufunc__": lambda: _VALUES.view(OwnUfunc),
    "__array_ufunc__ = None": lambda: _VALUES.view(NoUfunc),
    "ufuncs raise": lambda: _VALUES.view(UfuncRaises),
    "plain subclass": lambda: _VALUES.view(PlainSubclass),
}


def _linear_described(e):
    """A full MLinExpr by its element array's class, mask and cells' fields as stored."""
    learr = e._learr
    mask = np.ma.getmaskarray(learr).tolist() if isinstance(learr, np.ma.MaskedArray) else None
    return type(learr).__name__, mask, [_stored(le) for le in np.asarray(learr).flat]


def _sum_described(result):
    if isinstance(result, MQuadExpr):
        return ("MQuadExpr", _linear_described(result._ndle),
                [(_stored(qe.getLinExpr()), [(qe.getCoeff(i), id(qe.getVar1(i)), id(qe.getVar2(i)))
                                             for i in range(qe.size())]) for qe in result._qearr.flat])
    return type(result).__name__, _linear_described(result)


def _linear_part(receiver):
    if isinstance(receiver, MVar):
        return MLinExpr._from_mvar(receiver, force_full=True)
    return receiver._ndle if isinstance(receiver, MQuadExpr) else receiver


def _sum_by_hand(receiver, a, op):
    """The steps, numpy applied to the element arrays with the operand's own class: each
    element plus the operand (numpy's matrix read as its plain array), the negated operand
    for a difference, the operand plus the negated receiver for a reflected one; an
    in-place sum adds the values numpy's iterator reads (float64) to the elements'
    constants."""
    if isinstance(a, np.ma.MaskedArray):
        # Every operator reads a masked array as its data, or refuses its masked entries.
        if np.ma.getmaskarray(a).any():
            raise ValueError(masked_refusal(a))
        a = np.asarray(a)
    if op == "a - e":
        return _sum_by_hand(-1.0 * receiver, a, "e + a")
    if op == "e += a" and not isinstance(receiver, MVar):
        values = np.broadcast_to(np.asarray(a, dtype=float), receiver.shape)
        for le, v in zip(_linear_part(receiver)._learr.flat, values.flat):
            set_field(le, "constant", v + get_field(le, "constant"))
        return receiver
    operand = -1.0 * a if op == "e - a" else a
    linear = MLinExpr(_linear_part(receiver)._learr + (np.asarray(operand) if isinstance(operand, np.matrix)
                                                       else operand))
    if isinstance(receiver, MQuadExpr):
        return MQuadExpr(qearr=receiver._qearr + np.zeros(linear.shape), ndle=linear)
    return linear


def _in_place(e, a):
    e += a
    return e


SUM_OPERATIONS = {"e + a": lambda e, a: e + a, "a + e": lambda e, a: a + e, "e += a": _in_place,
                  "e - a": lambda e, a: e - a, "a - e": lambda e, a: a - e}


@pytest.mark.parametrize("array", list(ARRAY_CLASSES))
@pytest.mark.parametrize("receiver", ["MLinExpr", "MVar", "MQuadExpr"])
@pytest.mark.parametrize("op", list(SUM_OPERATIONS))
def test_one_pass_sums_read_only_numpys_own_arrays_as_numbers(fused, array, receiver, op):
    # An array of another class is summed by the steps, which numpy evaluates by that
    # class's rules: the same result, or the same error.  A masked array is first read as
    # its data (its masked entries refused), as every operator reads it.
    def made():
        return {"MLinExpr": lambda: fused["e"].copy(), "MVar": lambda: fused["x"],
                "MQuadExpr": lambda: fused["x"] * fused["y"] + fused["e"]}[receiver]()

    def outcome(run):
        try:
            return _sum_described(run())
        except Exception as exc:  # noqa: BLE001 - both routes must fail alike
            return type(exc), str(exc)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        mine = outcome(lambda: SUM_OPERATIONS[op](made(), ARRAY_CLASSES[array]()))
        steps = outcome(lambda: _sum_by_hand(made(), ARRAY_CLASSES[array](), op))
    assert mine == steps


# Every member that the literal steps could look up on an operand itself, where an
# instance attribute of that name comes first (the special methods the interpreter looks
# up on the class, and properties, cannot be shadowed so).
SHADOWABLE = sorted(((cls, name) for cls, names in LITERAL_STEPS.items() for name in names
                     if not name.startswith("__") and not isinstance(vars(cls)[name], property)),
                    key=lambda shadowable: (shadowable[0].__name__, shadowable[1]))


def test_an_instance_attribute_that_shadows_a_step_takes_the_steps(fused):
    # On every operand of every one-pass operation, an instance attribute shadowing a
    # member is called as often as when the same operands, of subclasses, take the
    # literal steps, and the result is theirs.
    def outcome(operation, cls, name, convert):
        operands, calls = {}, []
        for key, obj in fused.items():
            operands[key] = made = convert(obj.copy())
            if isinstance(made, cls):
                member = getattr(made, name)
                made.__dict__[name] = lambda *a, key=key, member=member, **k: calls.append(key) or member(*a, **k)
        return _terms_of(operation(operands)), calls

    reflected_sums = [lambda o, left=left, right=right: RIGHT[right](o) + o[left]
                      for left in ("x", "e", "f") for right in RIGHT]
    called = set()
    for cls, name in SHADOWABLE:
        for operation in ONE_PASS_OPERATIONS + reflected_sums:
            mine, literal = outcome(operation, cls, name, lambda o: o), outcome(operation, cls, name, _literal)
            assert mine == literal, (cls.__name__, name, operation.__defaults__[:2])
            called.update((cls, name) for _ in literal[1])
    assert called == {(MLinExpr, "_add_full_ndarray"), (MLinExpr, "_add_full_mlinexpr"), (MLinExpr, "_convert_to_full"),
                      (MLinExpr, "copy"), (MLinExpr, "_copy_full"), (MVar, "_toexpr")}
