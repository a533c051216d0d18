"""MLinExpr scaling, elementwise products, division and powers: the scaling table over
operand kinds and forms (forward, reflected and in place), the finiteness rule of the
compact form, ownership of results, the hand-offs to the quadratic and nonlinear
classes, and the guards of the element loops."""

import warnings

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy import _core
from tevanopy._core import LinExpr
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MLinExpr, MQuadExpr, MVar
from tevanopy._tvx import TVX
from testtools import (COO_1D, COO_ND, CSR_1D, SPARSE_1D_LEFT_PRODUCT, damage_error, damaged_sparse, field_address,
                       rows, swapped_field)

# ---------------------------------------------------------------------------------------
# Helpers and fixtures


def scaled_rows(R, shape, factor):
    """The rows of (expression with rows R and shape `shape`) * factor, with the shape."""
    factor = factor.toarray() if sp.issparse(factor) else np.asarray(factor, dtype=float)
    out_shape = np.broadcast_shapes(shape, factor.shape)
    src = np.broadcast_to(np.arange(R.shape[0]).reshape(shape), out_shape).ravel()
    f = np.broadcast_to(factor, out_shape).ravel()
    return out_shape, R[src] * f[:, None]


def parts(e):
    return len(e._matmulparts)


@pytest.fixture
def xs(x):
    return list(x._vararr)


def two_part_compact(x):
    """A compact (3,) expression with two unmerged parts, one row without terms in the
    first: [1 + x0 + 2 x2 + x1,  2 + 4 x0,  3 + 3 x0]."""
    a1 = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [3.0, 0.0, 0.0]]))
    a2 = sp.csr_matrix(np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 4.0], [0.0, 0.0, 0.0]]))
    rev = MVar(x._vararr[::-1])
    return MLinExpr(matmulparts=[(a1, x), (a2, rev)], b=np.array([1.0, 2.0, 3.0]))


@pytest.fixture(params=["compact", "full"])
def form(request):
    return request.param


@pytest.fixture
def e(x, form):
    c = two_part_compact(x)
    return c if form == "compact" else c._to_full()


# ---------------------------------------------------------------------------------------
# The scaling table: numbers, arrays and sparse matrices, forward, reflected, in place

with warnings.catch_warnings():
    warnings.simplefilter("ignore", PendingDeprecationWarning)
    MATRIX_123 = np.matrix([[1.0, 2.0, -3.0]])
    MATRIX_135 = np.matrix([[1.0, 3.0, 5.0]])
    MATRIX_222 = np.matrix([[2.0, 2.0, 2.0]])

MULTIPLIERS = {
    "int": 3,
    "float": -2.5,
    "np.float64": np.float64(1.5),
    "np.int64": np.int64(-4),
    "bool": True,
    "0-d array": np.array(3.0),
    "1-D array": np.array([1.0, -2.0, 0.5]),
    "int array": np.array([2, 3, -1]),
    "(1,) array": np.array([4.0]),
    "(1, 3) array": np.array([[1.0, 2.0, 3.0]]),
    "(2, 1) array": np.array([[2.0], [-1.0]]),
    "(2, 3) array": np.arange(1.0, 7.0).reshape(2, 3),
    "np.matrix": MATRIX_123,
    "csr_matrix": sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])),
    "csr_array": sp.csr_array(np.array([[0.5, 4.0, 0.0]])),
}
# One-dimensional sparse arrays came with later scipy versions than the oldest supported:
# made when the test runs, from these values (which also decide the cases).
LATER = {
    "1-D coo_array": (COO_1D, sp.coo_array, np.array([2.0, -1.0, 0.25])),
    "1-D csr_array": (CSR_1D, sp.csr_array, np.array([0.0, 3.0, 2.0])),
}


def multiplier(kind):
    if kind in LATER:
        _, make, values = LATER[kind]
        return make(values)
    return MULTIPLIERS[kind]


def _values(kind):
    return LATER[kind][2] if kind in LATER else MULTIPLIERS[kind]


def _case(kind, op, id):
    # `m * e` is scipy's product first (its __mul__), which scipy 1.13 refuses for a
    # one-dimensional array ("Cannot convert a 1d sparse array to csr format").
    marks = () if kind not in LATER else SPARSE_1D_LEFT_PRODUCT if op == "m * e" else LATER[kind][0]
    return pytest.param(kind, op, id=id, marks=marks)

OPERATORS = {
    "e * m": lambda e, m: e * m,
    "m * e": lambda e, m: m * e,
    "e / m": lambda e, m: e / m,
}


def invertible(m):
    return np.all(np.asarray(m.toarray() if sp.issparse(m) else m, dtype=float) != 0)


# Division by multipliers holding zeros is tested on its own below.
PRODUCT_CASES = [_case(k, op, f"{op} [{k}]") for k in [*MULTIPLIERS, *LATER] for op in OPERATORS
                 if op != "e / m" or invertible(_values(k))]


@pytest.mark.parametrize("kind, op", PRODUCT_CASES)
def test_scaling_product(e, xs, keep, kind, op):
    m = multiplier(kind)
    was_compact = e._is_compact
    before = rows(e, xs)
    factor = (1.0 / (m.toarray() if sp.issparse(m) else np.asarray(m, dtype=float))) if op == "e / m" else m
    shape, want = scaled_rows(before, (3,), factor)

    r = OPERATORS[op](e, m)

    assert type(r) is MLinExpr and r is not e
    assert r.shape == shape
    np.testing.assert_allclose(rows(r, xs), want, rtol=1e-15)
    assert r._is_compact == (was_compact and keep == 1 and MLinExpr._allows_compact(shape))
    # The receiver keeps its value; with _keep_compact off it is full for good.
    np.testing.assert_array_equal(rows(e, xs), before)
    assert e._is_compact == (was_compact and keep == 1)


INPLACE = [k for k in [*MULTIPLIERS, *LATER] if np.broadcast_shapes((3,), np.shape(_values(k))) == (3,)]
INPLACE_CASES = [_case(k, op, f"{k}-{op}") for op in ("*=", "/=") for k in INPLACE
                 if op == "*=" or invertible(_values(k))]


@pytest.mark.parametrize("kind, op", INPLACE_CASES)
def test_scaling_in_place(e, xs, kind, op):
    m = multiplier(kind)
    was_compact = e._is_compact
    before = rows(e, xs)
    target = e
    if op == "*=":
        target *= m
        factor = m
    else:
        target /= m
        factor = 1.0 / (m.toarray() if sp.issparse(m) else np.asarray(m, dtype=float))
    assert target is e
    assert e._is_compact == was_compact
    np.testing.assert_allclose(rows(e, xs), scaled_rows(before, (3,), factor)[1], rtol=1e-15)


@pytest.mark.parametrize("m", [np.ones((2, 3)), np.ones((1, 3)), np.ones(2), sp.csr_matrix(np.ones((1, 3)))],
                         ids=["(2, 3)", "(1, 3)", "(2,)", "sparse (1, 3)"])
def test_in_place_scaling_never_enlarges_the_receiver(e, xs, m):
    before = rows(e, xs)
    target = e
    with pytest.raises(ValueError):
        target *= m
    assert target is e and e.shape == (3,)
    np.testing.assert_array_equal(rows(e, xs), before)


def test_product_with_a_shape_that_does_not_broadcast(e):
    with pytest.raises(ValueError):
        e * np.ones(4)
    with pytest.raises(ValueError):
        np.ones((2, 4)) * e


@pytest.mark.parametrize("make", [lambda x: MLinExpr._from_matmul_right(np.eye(3), x), lambda x: 2.0 * x],
                         ids=["A @ x", "2 * x"])
def test_shapes_of_compact_products(x, make):
    e = make(x)
    assert e._is_compact
    r = e * np.ones((1, 3))
    assert r.shape == (1, 3) and r._is_compact
    r = e * np.ones((4, 3))
    assert r.shape == (4, 3) and not r._is_compact
    r = e * np.ones((3, 1))
    assert r.shape == (3, 3) and not r._is_compact
    assert e._is_compact


def test_zero_d_expression_and_one_element_arrays(x, xs, form):
    e = MLinExpr._from_matmul_right(np.array([2.0, 1.0, 0.0]), x)  # 0-d, compact
    assert e.shape == () and e._is_compact
    if form == "full":
        e = e._to_full()
    r = e * np.array([3.0])
    assert r.shape == (1,) and r._is_compact == e._is_compact
    np.testing.assert_array_equal(rows(r, xs), [[0.0, 6.0, 3.0, 0.0]])
    target = e
    with pytest.raises(ValueError):
        target *= np.array([3.0])
    target *= np.array(3.0)
    np.testing.assert_array_equal(rows(e, xs), [[0.0, 6.0, 3.0, 0.0]])


# ---------------------------------------------------------------------------------------
# Numbers: the factor 1.0, zero, non-finite values


def test_product_with_one_is_a_new_equal_expression(e, xs):
    r = e * 1.0
    assert r is not e and r._is_compact == e._is_compact
    np.testing.assert_array_equal(rows(r, xs), rows(e, xs))


def test_in_place_scaling_by_one_changes_nothing(x, xs):
    e = two_part_compact(x)
    const, matrices = e._const, [a for a, _ in e._matmulparts]
    e *= 1.0
    e *= 1
    assert parts(e) == 2 and e._const is const and [a for a, _ in e._matmulparts] == matrices

    f = two_part_compact(x)._to_full()
    fields = [field_address(le, "coef_list") for le in f._learr]
    f *= 1.0
    f *= np.float64(1.0)
    assert [field_address(le, "coef_list") for le in f._learr] == fields  # no element visited


def test_in_place_scaling_by_ones_array_merges_the_parts(x, xs):
    e = two_part_compact(x)
    before = rows(e, xs)
    e *= np.ones(3)
    assert parts(e) == 1
    np.testing.assert_array_equal(rows(e, xs), before)


@pytest.mark.parametrize("zero", [0.0, np.zeros(3)], ids=["number", "array"])
def test_scaling_by_zero_keeps_the_stored_entries(x, xs, zero):
    e = two_part_compact(x)
    const = e._const
    e *= zero
    assert e._const is const and not e._const.any()
    (A, v), = e._matmulparts
    assert A.nnz == 5 and not A.data.any()
    full = e._to_full()
    assert [le.size() for le in full._learr] == [3, 1, 1]


@pytest.mark.parametrize("zero", [0, 0.0, -0.0, np.float64(0.0), False])
@pytest.mark.parametrize("op", ["/", "/="])
def test_division_by_a_zero_number(e, xs, zero, op):
    before = rows(e, xs)
    target = e
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        if op == "/":
            e / zero
        else:
            target /= zero
    assert target is e
    np.testing.assert_array_equal(rows(e, xs), before)


def test_division_equals_multiplication_by_the_reciprocal(e, xs):
    np.testing.assert_array_equal(rows(e / 0.5, xs), rows(e * 2.0, xs))
    np.testing.assert_array_equal(rows(2.0 * e, xs), rows(e * 2.0, xs))
    target = e.copy()
    target /= 4
    np.testing.assert_array_equal(rows(target, xs), rows(e, xs) / 4)


@pytest.mark.parametrize("factor", [np.inf, -np.inf, np.nan])
def test_numbers_are_not_checked_for_finiteness(e, xs, factor):
    target = e.copy()
    target *= factor
    before = rows(e, xs)
    stored = before != 0
    got = rows(target, xs)
    np.testing.assert_array_equal(got[stored], before[stored] * factor)
    assert not got[~stored].any()


# ---------------------------------------------------------------------------------------
# Arrays: finiteness and dtype rules

NON_FINITE = {
    "inf": np.array([1.0, np.inf, 1.0]),
    "nan": np.array([np.nan, 1.0, 1.0]),
    "nan, wrong shape": np.array([np.nan, 1.0]),
    "sparse inf": sp.csr_matrix(np.array([[1.0, -np.inf, 2.0]])),
}


@pytest.mark.parametrize("kind", NON_FINITE)
def test_compact_scaling_refuses_non_finite_multipliers(x, xs, kind):
    m = NON_FINITE[kind]
    e = two_part_compact(x)
    before, const = rows(e, xs), e._const.copy()
    target = e
    # The in-place scaling checks finiteness even before the shape; the product first
    # finds the broadcast shape.
    attempts = [lambda: target.__imul__(m)]
    if kind != "nan, wrong shape":
        attempts.append(lambda: e * m)
    for attempt in attempts:
        with pytest.raises(TevanoError) as info:
            attempt()
        assert info.value.args == (TVX.ERROR_INVALID_ARGUMENT, "Multiplier is infinite or NaN")
        assert e._is_compact
        np.testing.assert_array_equal(e._const, const)
        np.testing.assert_array_equal(rows(e, xs), before)


def test_full_scaling_accepts_non_finite_multipliers(x, xs):
    e = two_part_compact(x)._to_full()
    before = rows(e, xs)
    r = e * NON_FINITE["inf"]
    e *= NON_FINITE["nan"]
    got = rows(r, xs)
    assert got[1, 0] == got[1, 1] == np.inf
    np.testing.assert_array_equal(got[[0, 2]], before[[0, 2]])
    assert np.isnan(rows(e, xs)[0]).all()
    np.testing.assert_array_equal(rows(e, xs)[1:], before[1:])


def test_compact_product_with_a_non_compact_shape_is_not_checked(x, xs):
    e = two_part_compact(x)
    r = e * np.array([[1.0], [np.inf]])
    assert r.shape == (2, 3) and not r._is_compact
    assert rows(r, xs)[4, 0] == np.inf


@pytest.mark.parametrize("op", ["/", "/="])
def test_division_by_an_array_holding_zero(e, xs, op):
    before = rows(e, xs)
    divisor = np.array([1.0, 0.0, 2.0])

    def divide():
        target = e
        if op == "/":
            return e / divisor
        target /= divisor
        assert target is e
        return target

    if e._is_compact:
        # numpy's warning first, then the refused infinite multiplier; nothing changes.
        with pytest.warns(RuntimeWarning, match="divide by zero"):
            with pytest.raises(TevanoError, match="^Multiplier is infinite or NaN$"):
                divide()
        np.testing.assert_array_equal(rows(e, xs), before)
    else:
        with pytest.warns(RuntimeWarning, match="divide by zero"):
            got = rows(divide(), xs)
        assert got[1, 0] == got[1, 1] == np.inf
        np.testing.assert_array_equal(got[[0, 2]], before[[0, 2]] / [[1.0], [2.0]])


def test_division_by_a_sparse_matrix_densifies_it(x, xs):
    e = two_part_compact(x)._to_full()
    with pytest.warns(RuntimeWarning, match="divide by zero"):
        r = e / sp.csr_matrix(np.array([[2.0, 0.0, 4.0]]))
    got = rows(r, xs)
    assert r.shape == (1, 3) and got[1, 0] == got[1, 1] == np.inf  # an unstored entry acts as 0
    np.testing.assert_array_equal(got[[0, 2]], rows(e, xs)[[0, 2]] / [[2.0], [4.0]])


@pytest.mark.parametrize("dtype", [object, complex, "U1"])
def test_non_numeric_arrays_are_refused(e, xs, dtype):
    before = rows(e, xs)
    m = np.array([1, 2, 3]).astype(dtype)
    target = e
    with pytest.raises(TypeError):
        target *= m
    with pytest.raises(TypeError):
        e * m
    np.testing.assert_array_equal(rows(e, xs), before)


# ---------------------------------------------------------------------------------------
# Compact products: replicated rows, empty results, ownership


@pytest.fixture
def single(x):
    """A compact one-element expression with terms: [1 + 1 x0 + 2 x1]."""
    return MLinExpr._from_compact_affine_expr(A=sp.csr_matrix(np.array([[1.0, 2.0, 0.0]])), x_right=x,
                                              b=np.array([1.0]))


def test_one_element_times_array_repeats_the_row(single, xs):
    r = single * np.array([1.0, 2.0, -1.0, 0.0])
    assert r.shape == (4,) and r._is_compact and parts(r) == 1
    np.testing.assert_array_equal(rows(r, xs), np.outer([1.0, 2.0, -1.0, 0.0], [1.0, 1.0, 2.0, 0.0]))
    r = single * np.array([[3.0], [4.0]])
    assert r.shape == (2, 1) and r._is_compact
    np.testing.assert_array_equal(rows(r, xs), np.outer([3.0, 4.0], [1.0, 1.0, 2.0, 0.0]))


def test_one_element_times_empty_array(single):
    r = single * np.ones(0)
    assert r.shape == (0,) and r._is_compact and parts(r) == 0


@pytest.mark.parametrize("m", [2.0, np.array([1.0, 2.0, 3.0]), np.array(2.0), np.ones((1, 3))],
                         ids=["number", "array", "0-d", "(1, 3)"])
def test_scaling_a_product_leaves_its_operand_alone(e, xs, m):
    before = rows(e, xs)
    r = e * m
    r *= 10.0
    r *= np.full(r.shape, 3.0)
    np.testing.assert_array_equal(rows(e, xs), before)


def test_scaling_a_replicated_product_leaves_its_operand_alone(single, xs):
    before = rows(single, xs)
    r = single * np.arange(1.0, 5.0)
    r *= 7.0
    np.testing.assert_array_equal(rows(single, xs), before)


# ---------------------------------------------------------------------------------------
# Zero-size expressions


@pytest.fixture
def empty(model):
    y = model.addMVar((2, 0))
    model.update()
    return y


def test_zero_size_full_expression(empty):
    e = MLinExpr._from_mvar(empty, force_full=True)
    e *= 2.0
    with pytest.raises(ValueError):
        e *= np.ones(0)
    with pytest.raises(ValueError):
        e * np.ones(0)
    assert (e * 3.0).shape == (2, 0)


def test_zero_size_compact_expression():
    e = MLinExpr.zeros((2, 0))
    assert e._is_compact
    e *= np.ones(0)
    r = e * np.ones((1, 0))
    assert r.shape == (2, 0) and r._is_compact


@pytest.mark.parametrize("m", [np.ones((3, 1)), np.arange(3.0).reshape(3, 1), sp.coo_array(np.ones((3, 1)))],
                         ids=["ones", "arange", "sparse"])
def test_empty_compact_expression_times_a_column(m):
    # The multiplier has more elements than the (empty) expression and the result.
    r = MLinExpr.zeros(0) * m
    assert r.shape == (3, 0) and r._is_compact and parts(r) == 0
    e = MLinExpr.zeros((3, 0))
    target = e
    target *= m
    target /= (m.toarray() if sp.issparse(m) else m) + 1.0
    assert target is e and e.shape == (3, 0) and e._is_compact


# ---------------------------------------------------------------------------------------
# The row loop of the compact scaling: index types and broken structures


def test_wide_index_arrays_are_read_without_narrowing(x, xs):
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [0.0, 5.0, 0.0]]))
    A.indptr = A.indptr.astype(np.int64)
    A.indices = A.indices.astype(np.int64)
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(3))
    e *= np.array([2.0, 3.0, -1.0])
    np.testing.assert_array_equal(rows(e, xs)[:, 1:], [[2.0, 0.0, 4.0], [0.0, 0.0, 0.0], [0.0, -5.0, 0.0]])


@pytest.mark.parametrize("corrupt", [
    lambda A: A.indptr.__setitem__(1, 3),             # decreasing
    lambda A: A.indptr.__setitem__(3, 9),             # beyond the stored values
    lambda A: A.indptr.__setitem__(0, -1),            # negative
    lambda A: setattr(A, "indptr", A.indptr[:-1]),    # too short
], ids=["decreasing", "past end", "negative", "short"])
def test_broken_row_structure_changes_nothing(x, corrupt):
    A = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 0.0, 0.0], [0.0, 5.0, 0.0]]))
    e = MLinExpr(matmulparts=[(A, x)], b=np.array([1.0, 2.0, 3.0]))
    corrupt(A)
    data = A.data.copy()
    with pytest.raises(ValueError):
        e *= np.array([2.0, 3.0, 4.0])
    np.testing.assert_array_equal(e._const, [1.0, 2.0, 3.0])
    np.testing.assert_array_equal(A.data, data)


@pytest.mark.parametrize("kind", ["csr index", "csr indptr past end", "coo index",
                                  pytest.param("1-D coo negative index", marks=COO_1D),
                                  pytest.param("3-D coo index", marks=COO_ND), pytest.param("1-D csr index", marks=CSR_1D),
                                  pytest.param("1-D csr indptr past end", marks=CSR_1D)])
@pytest.mark.parametrize("apply", [
    lambda e, S: e * S, lambda e, S: e.__rmul__(S), lambda e, S: e / S, lambda e, S: e.__itruediv__(S),
    lambda e, S: e.__imul__(S), lambda e, S: e.__rtruediv__(S),
], ids=["e * S", "S * e", "e / S", "e /= S", "e *= S", "S / e"])
def test_damaged_sparse_multipliers_are_refused(e, xs, nonlinear, kind, apply):
    before = rows(e, xs)
    with pytest.raises(damage_error(kind)):
        apply(e, damaged_sparse(kind))
    np.testing.assert_array_equal(rows(e, xs), before)


def test_damaged_one_row_part_is_refused_before_it_is_repeated(x, xs):
    single = MLinExpr(matmulparts=[(sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])), x)], b=np.array([1.0]))
    single._matmulparts[0][0].indices[0] = 10**6
    with pytest.raises(IndexError):
        single * np.array([1.0, 2.0, 3.0])


def test_read_only_matrix_values_are_refused_before_any_change(x):
    A = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0]]))
    A.data.flags.writeable = False
    e = MLinExpr(matmulparts=[(A, MVar(x._vararr[:2]))], b=np.array([1.0, 2.0]))
    for m in (np.array([2.0, 3.0]), np.array(2.0), 2.0):
        with pytest.raises(ValueError):
            e *= m
        np.testing.assert_array_equal(e._const, [1.0, 2.0])


def read_only(a):
    a.flags.writeable = False
    return a


@pytest.mark.parametrize("make", [
    lambda: np.arange(1.0, 7.0)[::2],
    lambda: read_only(np.array([1.0, 3.0, 5.0])),
    lambda: np.array([1, 3, 5], dtype=np.int8),
    lambda: np.array([1.0, 3.0, 5.0], dtype=np.float32),
    lambda: np.array([1.0, 3.0, 5.0], dtype=">f8"),
], ids=["strided", "read-only", "int8", "float32", "big-endian"])
def test_multiplier_layouts(x, xs, make):
    m = make()
    e = MLinExpr._from_matmul_right(np.diag([1.0, 2.0, 3.0]), x)
    e *= m
    np.testing.assert_array_equal(rows(e, xs)[:, 1:], np.diag([1.0, 6.0, 15.0]))


def test_matrix_multiplier_on_a_row(x, xs):
    e = MLinExpr._from_matmul_right(np.diag([1.0, 2.0, 3.0]), x) * np.ones((1, 3))  # (1, 3), compact
    e *= MATRIX_135
    assert e.shape == (1, 3) and e._is_compact
    np.testing.assert_array_equal(rows(e, xs)[:, 1:], np.diag([1.0, 6.0, 15.0]))


# ---------------------------------------------------------------------------------------
# The full-form loops: one new LinExpr per output, deferred elements, guards


def test_full_product_makes_a_new_element_for_every_output(x, xs):
    e = MLinExpr._from_mvar(x, force_full=True)
    r = e * np.array([[1.0], [2.0]])
    cells = list(r._learr.flat)
    assert len({id(c) for c in cells}) == 6
    assert not {id(c) for c in cells} & {id(c) for c in e._learr}
    np.testing.assert_array_equal(rows(r, xs), np.vstack([np.eye(3, 4, 1), 2 * np.eye(3, 4, 1)]))


def test_deferred_elements_scale_through_the_core(x, xs):
    e = two_part_compact(x)._to_full()
    for le in e._learr:
        _core._make_deferred(le)
    before = rows(e, xs)
    r = e * np.array([1.0, 2.0, 3.0])
    np.testing.assert_array_equal(rows(r, xs), before * [[1.0], [2.0], [3.0]])
    e *= 2.0
    e *= np.array([1.0, -1.0, 0.5])
    np.testing.assert_array_equal(rows(e, xs), before * 2.0 * [[1.0], [-1.0], [0.5]])


def test_in_place_scaling_is_seen_through_views(x, xs):
    e = MLinExpr._from_mvar(x, force_full=True)
    view = e[1:]
    view *= 3.0
    view *= np.array([1.0, 2.0])
    np.testing.assert_array_equal(rows(e, xs)[:, 1:], np.diag([1.0, 3.0, 6.0]))


def full_from(cells):
    arr = np.empty(len(cells), dtype=object)
    arr[:] = cells
    return MLinExpr(arr)


GUARDED = {
    "_imul_scalar": lambda e: e._imul_scalar(2.0),
    "_imul_ndarray": lambda e: e._imul_ndarray(np.ones(3)),
    "_mul_ndarray_numpy": lambda e: e._mul_ndarray_numpy(np.ones(3)),
}


@pytest.mark.parametrize("call", GUARDED)
def test_float_element_array_is_refused(x, call):
    e = MLinExpr(np.zeros(3))
    with pytest.raises(TypeError, match="Cannot convert"):
        GUARDED[call](e)


@pytest.mark.parametrize("call", GUARDED)
def test_foreign_cells_are_refused(x, call):
    e = full_from([LinExpr(1.0, x._vararr[0]), None, LinExpr(2.0)])
    with pytest.raises(TypeError, match="Cannot convert"):
        GUARDED[call](e)


@pytest.mark.parametrize("call", GUARDED)
def test_read_only_element_array_is_refused(x, call):
    e = MLinExpr._from_mvar(x, force_full=True)
    e._learr.flags.writeable = False
    with pytest.raises(ValueError):
        GUARDED[call](e)


@pytest.mark.parametrize("call", GUARDED)
def test_coefficient_field_that_is_not_a_list(x, call):
    le = LinExpr(2.0, x._vararr[0])
    e = full_from([LinExpr(), le, LinExpr()])
    with swapped_field(le, "coef_list", (2.0,)), pytest.raises(TypeError):
        GUARDED[call](e)
    assert le.getCoeff(0) == 2.0


def test_scalar_conversion_fails_before_any_change(x, xs):
    e = MLinExpr._from_mvar(x, force_full=True)
    with pytest.raises(TypeError):
        e._imul_scalar("2")
    np.testing.assert_array_equal(rows(e, xs)[:, 1:], np.eye(3))


# ---------------------------------------------------------------------------------------
# Operands that the operators decline


class Other:
    """An operand type that none of the operators handles."""


def instance(cls):
    return cls.__new__(cls)


DECLINED = {
    "list": lambda: [1.0, 2.0, 3.0],
    "str": lambda: "2",
    "None": lambda: None,
    "object": Other,
    "MQuadExpr": lambda: instance(nd.MQuadExpr),
    "MNLExpr": lambda: instance(nd.MNLExpr),
}
# The quotient and the power hand an MQuadExpr to the nonlinear class.  A sparse base of
# the reflected power is declined too (scipy's own power decides before it gets there).
DECLINED = dict(DECLINED, sparse=lambda: sp.csr_matrix(np.ones((1, 3))))
DECLINED_CASES = [(k, m) for k in DECLINED
                  for m in ("__mul__", "__rmul__", "__imul__", "__truediv__", "__itruediv__", "__pow__",
                            "__rtruediv__", "__rpow__")
                  if not (k == "MQuadExpr" and m in ("__truediv__", "__pow__"))
                  and (k != "sparse" or m == "__rpow__")]


@pytest.mark.parametrize("kind, method", DECLINED_CASES, ids=[f"{m} [{k}]" for k, m in DECLINED_CASES])
def test_unhandled_operands_give_not_implemented(e, kind, method):
    before = e._is_compact
    assert getattr(e, method)(DECLINED[kind]()) is NotImplemented
    assert e._is_compact == before


@pytest.mark.parametrize("expr", [lambda e: e * "a", lambda e: "a" * e, lambda e: e / [1], lambda e: [1] / e,
                                  lambda e: e ** "a", lambda e: "a" ** e, lambda e: None * e])
def test_interpreter_raises_type_error_for_unhandled_pairs(e, expr):
    with pytest.raises(TypeError):
        expr(e)


def test_in_place_product_declined_after_conversion(x, monkeypatch):
    monkeypatch.setattr(MLinExpr, "_keep_compact", 0)
    e = two_part_compact(x)
    assert e.__imul__("a") is NotImplemented
    assert not e._is_compact  # converted before the operand was looked at
    e = two_part_compact(x)
    assert e.__mul__("a") is NotImplemented and not e._is_compact


def test_power_takes_no_modulus(e):
    with pytest.raises(TypeError):
        pow(e, 2, 5)


# ---------------------------------------------------------------------------------------
# Hand-offs: nonlinear results (MNLExpr) and quadratic products


class NonlinearRecorder:
    """Stands in for MNLExpr: records the conversion and the operation applied to it."""

    __array_priority__ = 100  # numpy operands on the left hand over, as to MNLExpr

    @classmethod
    def _from_mlinexpr(cls, fromobj):
        out = cls()
        out.source = fromobj
        return out

    def __mul__(self, other):
        return ("*", self.source, other)

    def __rmul__(self, other):
        return ("r*", other, self.source)

    def __truediv__(self, other):
        return ("/", self.source, other)

    def __pow__(self, other):
        return ("**", self.source, other)

    def __rtruediv__(self, other):
        return ("r/", other, self.source)

    def __rpow__(self, other):
        return ("r**", other, self.source)


@pytest.fixture
def nonlinear(monkeypatch):
    monkeypatch.setattr(nd, "MNLExpr", NonlinearRecorder)


@pytest.fixture
def operands(model, x):
    v = model.addVar()
    model.update()
    return {
        "number": 2,
        "np.float64": np.float64(2.0),
        "0-d array": np.array(2.0),
        "1-D array": np.array([1.0, 2.0, 4.0]),
        "Var": v,
        "LinExpr": LinExpr(2.0, v),
        "QuadExpr": v * v,
        "NLExpr": _core.NLExpr._from_var(v),
        "MVar": x,
        "MLinExpr": MLinExpr._from_mvar(x),
        "MQuadExpr": instance(MQuadExpr),
    }


NONLINEAR = [
    ("e * q", "QuadExpr", lambda e, o: e * o, "*"),
    ("e * n", "NLExpr", lambda e, o: e * o, "*"),
    ("q * e", "QuadExpr", lambda e, o: o * e, "r*"),
    ("e.__rmul__(n)", "NLExpr", lambda e, o: e.__rmul__(o), "r*"),
] + [(f"{k} / e", k, lambda e, o: o / e, "r/")
     for k in ("number", "np.float64", "0-d array", "1-D array", "Var", "LinExpr", "QuadExpr", "NLExpr")] + [
    (f"{k} ** e", k, lambda e, o: o ** e, "r**")
    for k in ("number", "np.float64", "0-d array", "1-D array", "Var", "LinExpr", "QuadExpr", "NLExpr")
] + [(f"e / {k}", k, lambda e, o: e / o, "/")
     for k in ("Var", "LinExpr", "QuadExpr", "NLExpr", "MVar", "MLinExpr", "MQuadExpr")] + [
    (f"e ** {k}", k, lambda e, o: e ** o, "**")
    for k in ("Var", "LinExpr", "QuadExpr", "NLExpr", "MVar", "MLinExpr", "MQuadExpr")
]


@pytest.mark.parametrize("name, kind, expr, op", NONLINEAR, ids=[n[0] for n in NONLINEAR])
def test_nonlinear_hand_off(x, nonlinear, operands, keep, name, kind, expr, op):
    e = two_part_compact(x)
    o = operands[kind]
    got = expr(e, o)
    assert got[0] == op
    reflected = op.startswith("r")
    assert (got[2] if reflected else got[1]) is e
    assert (got[1] if reflected else got[2]) is o
    if op == "*" or op == "r*":
        assert e._is_compact  # the product tests these operands before the form rule


@pytest.mark.parametrize("left", [sp.csr_matrix(np.array([[1.0, 0.0, 2.0]])), sp.csr_array(np.array([[0.0, 3.0, 1.0]]))],
                         ids=["csr_matrix", "csr_array"])
def test_sparse_dividend_is_made_dense(x, nonlinear, keep, left):
    e = two_part_compact(x)
    got = left / e
    assert got[0] == "r/" and got[2] is e
    assert type(got[1]) is np.ndarray and np.array_equal(got[1], left.toarray())


@pytest.mark.parametrize("exponent", [3, 0.5, 1, 0, 2.5, np.array([2.0, 2.0]), np.array(3.0), np.array([[1.0]])],
                         ids=["3", "0.5", "1", "0", "2.5", "[2, 2]", "0-d 3", "[[1]]"])
def test_powers_other_than_two_are_nonlinear(e, nonlinear, exponent):
    got = e ** exponent
    assert got[0] == "**" and got[1] is e and got[2] is exponent


def test_in_place_division_by_an_expression_rebinds(x, nonlinear, operands):
    e = two_part_compact(x)
    target = e
    target /= operands["MVar"]
    assert target == ("/", e, operands["MVar"])
    assert e._is_compact and parts(e) == 2


class QuadRecorder:
    def __init__(self, receiver, other):
        self.receiver, self.other = receiver, other


@pytest.fixture
def quadratic(monkeypatch):
    monkeypatch.setattr(MLinExpr, "_mul_full_mlinexpr_mvar", lambda self, other: QuadRecorder(self, other),
                        raising=False)


def check_full_copy(full, e, xs):
    assert not full._is_compact
    np.testing.assert_array_equal(rows(full, xs), rows(e, xs))


def test_products_with_variables_are_quadratic(x, xs, e, quadratic, operands):
    compact = e._is_compact
    v, le = operands["Var"], operands["LinExpr"]
    for other in (x, v, le, operands["MLinExpr"], e):
        # Only the core's operands decline and leave the product to the reflected one,
        # which keeps the receiver on the left.
        for got in (e * other, other * e) if other is v or other is le else (e * other,):
            assert isinstance(got, QuadRecorder)
            if compact:
                assert got.receiver is not e and e._is_compact
                check_full_copy(got.receiver, e, xs)
            else:
                assert got.receiver is e
            if other is v:
                assert isinstance(got.other, MVar) and got.other.shape == () and got.other._vararr.item() is v
            elif other is le:
                assert type(got.other) is MLinExpr and got.other.shape == ()
                cell = got.other._learr.item()
                assert cell is not le and cell.getConstant() == 0.0 and cell.getCoeff(0) == 2.0
            else:
                assert got.other is other


def test_in_place_product_with_a_variable_rebinds(x, quadratic):
    e = two_part_compact(x)
    target = e
    target *= x
    assert isinstance(target, QuadRecorder) and target.other is x
    assert e._is_compact


@pytest.mark.parametrize("exponent", [2, 2.0, np.int64(2), np.float64(2.0), np.array(2.0), np.array([2.0]),
                                      np.array([[2]])],
                         ids=["2", "2.0", "np.int64", "np.float64", "0-d", "(1,)", "(1, 1) int"])
def test_square_is_the_product_with_itself(e, xs, quadratic, exponent):
    got = e ** exponent
    assert isinstance(got, QuadRecorder)
    base = got.other
    if np.shape(exponent) == (1, 1):
        assert type(base) is MLinExpr and base.shape == (1, 3) and base is not e
        np.testing.assert_array_equal(rows(base, xs), rows(e, xs))
    else:
        assert base is e
    if base._is_compact:
        assert got.receiver is not base
        check_full_copy(got.receiver, base, xs)
    else:
        assert got.receiver is base


def test_square_of_zero_d_expression_with_one_element_exponent(x, xs, quadratic):
    e = MLinExpr._from_matmul_right(np.array([2.0, 1.0, 0.0]), x)
    got = e ** np.array([2.0])
    assert got.other.shape == (1,)


# ---------------------------------------------------------------------------------------
# Left operands that reach the reflected product


@pytest.mark.parametrize("left", [2, 2.0, np.float64(2.0), np.int64(2), np.array(2.0), np.array([2.0, 2.0, 2.0]),
                                  MATRIX_222, sp.csr_matrix(np.full((1, 3), 2.0)),
                                  sp.csr_array(np.full((1, 3), 2.0))],
                         ids=["int", "float", "np.float64", "np.int64", "0-d", "1-D", "np.matrix", "csr_matrix",
                              "csr_array"])
def test_left_operands_reach_the_reflected_product(e, xs, left):
    r = left * e
    assert type(r) is MLinExpr
    want = rows(e, xs) * 2.0
    np.testing.assert_array_equal(rows(r, xs), want)
    assert r.shape == np.broadcast_shapes((3,), np.shape(left.toarray() if sp.issparse(left) else left))
