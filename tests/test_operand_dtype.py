"""Numeric operands of the matrix classes: arrays and sparse matrices are read as
numbers only when their dtype is boolean, integer or floating (or complex); strings,
bytes, dates and durations are refused with TypeError before anything changes, as are
objects wherever an operation would cast them to numbers."""

import operator

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy._ndexpr import MLinExpr

REFUSED = "unsupported operand dtype"

NON_NUMERIC = {
    "str": np.array(["10"]),
    "bytes": np.array([b"1"]),
    "datetime": np.array(["2020-01-01"], dtype="datetime64[D]"),
    "timedelta": np.array([3], dtype="timedelta64[s]"),
    "object": np.array([2.0], dtype=object),
    "2-D str": np.array([["10"]]),
}

SUMS = {
    "+": operator.add, "r+": lambda e, a: a + e, "-": operator.sub, "r-": lambda e, a: a - e,
    "+=": operator.iadd, "-=": operator.isub,
}

PRODUCTS = {
    "*": operator.mul, "r*": lambda e, a: a * e, "/": operator.truediv, "r/": lambda e, a: a / e,
    "@": operator.matmul, "r@": lambda e, a: a @ e, "*=": operator.imul, "/=": operator.itruediv,
}


@pytest.fixture(params=["MLinExpr", "MQuadExpr"])
def compact(request, model):
    """A compact expression of shape (1,) of each class."""
    y = model.addMVar((1,))
    model.update()
    e = 2.0 * y + 1.0 if request.param == "MLinExpr" else y * y + 2.0 * y + 1.0
    assert type(e).__name__ == request.param and e._is_compact
    return e


@pytest.mark.parametrize("op", SUMS.values(), ids=SUMS.keys())
@pytest.mark.parametrize("operand", NON_NUMERIC.values(), ids=NON_NUMERIC.keys())
def test_sums_refuse_non_numeric_operands_and_change_nothing(compact, operand, op):
    before = repr(compact)
    with pytest.raises(TypeError, match=REFUSED):
        op(compact, operand)
    assert repr(compact) == before and compact._is_compact


@pytest.mark.parametrize("op", [operator.add, operator.matmul, operator.mul], ids=["+", "@", "*"])
def test_sparse_operands_follow_the_same_rule(compact, op):
    good = sp.csr_matrix(np.array([[3]], dtype=np.int8))
    expected = repr(op(compact, np.array([[3.0]])))
    assert repr(op(compact, good)) == expected


@pytest.mark.parametrize("dtype", [bool, np.int8, np.uint16, np.int64, np.float32, np.float64])
def test_numeric_dtypes_are_read_as_floats(compact, dtype):
    for op in (operator.add, operator.mul, operator.matmul):
        operand = np.array([1], dtype=dtype)
        assert repr(op(compact, operand)) == repr(op(compact, operand.astype(float)))


# ---- products, quotients and matrix products of every receiver ----------------------

# name: (class, compact, shape); compact None for a matrix variable.
RECEIVERS = {
    "MVar 1-D": ("MVar", None, (3,)),
    "MVar 2-D": ("MVar", None, (2, 3)),
    "MLinExpr compact 1-D": ("MLinExpr", True, (3,)),
    "MLinExpr compact 2-D": ("MLinExpr", True, (1, 3)),
    "MLinExpr full 1-D": ("MLinExpr", False, (3,)),
    "MLinExpr full 2-D": ("MLinExpr", False, (2, 3)),
    "MQuadExpr compact 1-D": ("MQuadExpr", True, (1,)),
    "MQuadExpr compact 2-D": ("MQuadExpr", True, (1, 1)),
    "MQuadExpr full 1-D": ("MQuadExpr", False, (3,)),
    "MQuadExpr full 2-D": ("MQuadExpr", False, (2, 3)),
}


@pytest.fixture(params=RECEIVERS, ids=str)
def receiver(request, model):
    cls, compact, shape = RECEIVERS[request.param]
    x = model.addMVar(shape)
    model.update()
    if cls == "MVar":
        r = x
    elif cls == "MLinExpr":
        r = (2.0 * x if compact else MLinExpr._from_mvar_full(x) * 2.0) + 1.0
    else:
        r = x * x + 2.0 * x + 1.0
    assert type(r).__name__ == cls and getattr(r, "_is_compact", None) == compact
    return r


def operand_shape(op, shape):
    """An operand shape that the operation takes from a receiver of this shape."""
    if op == "@":
        return (shape[-1], 2)
    if op == "r@":
        return (2, shape[0])
    return shape


def dense(dtype, shape):
    """Small positive integers (no zero divisor) as an array of the dtype."""
    return (np.arange(np.prod(shape)).reshape(shape) % 9 + 1).astype(dtype)


def sparse_objects(fmt, shape):
    """A sparse matrix of the format whose stored values are Python objects: scipy builds
    no such matrix, but takes such a value array afterwards."""
    M = sp.csr_matrix(dense(float, shape if len(shape) == 2 else (1,) + shape)).asformat(fmt)
    M.data = M.data.astype(object)
    assert M.dtype == object
    return M


OPERANDS = {
    "str": lambda shape: dense("<U2", shape),
    "bytes": lambda shape: dense("S2", shape),
    "datetime": lambda shape: dense("datetime64[D]", shape),
    "timedelta": lambda shape: dense("timedelta64[s]", shape),
    "sparse csr of objects": lambda shape: sparse_objects("csr", shape),
    "sparse coo of objects": lambda shape: sparse_objects("coo", shape),
}


def state(r):
    """What an operation may not change: the receiver's value, form and element array."""
    arrays = [getattr(r, name, None) for name in ("_vararr", "_learr", "_qearr", "_nlearr")]
    return repr(r), getattr(r, "_is_compact", None), [a if a is None else list(a.flat) for a in arrays]


def operand_state(a):
    if sp.issparse(a):
        # Read as stored: scipy converts no matrix of objects.
        names = ("data", "indices", "indptr") if a.format == "csr" else ("data", "row", "col")
        return [getattr(a, name).tolist() for name in names]
    return a.dtype, a.tolist()


@pytest.mark.parametrize("op", PRODUCTS, ids=str)
@pytest.mark.parametrize("kind", OPERANDS, ids=str)
def test_products_refuse_non_numeric_operands_and_change_nothing(receiver, kind, op):
    operand = OPERANDS[kind](operand_shape(op, receiver.shape))
    before, operand_before = state(receiver), operand_state(operand)
    with pytest.raises(TypeError, match=REFUSED):
        PRODUCTS[op](receiver, operand)
    assert state(receiver) == before
    assert operand_state(operand) == operand_before


def test_refusal_comes_before_the_switch_to_the_full_form(receiver, monkeypatch):
    # While the classes keep nothing compact, their operators switch a compact receiver
    # to the full form before they look at the operand: a refused operand comes first.
    from tevanopy._ndexpr import MQuadExpr

    monkeypatch.setattr(MLinExpr, "_keep_compact", 0)
    monkeypatch.setattr(MQuadExpr, "_keep_compact", 0)
    for op in PRODUCTS:
        before = state(receiver)
        with pytest.raises(TypeError, match=REFUSED):
            PRODUCTS[op](receiver, dense("<U2", operand_shape(op, receiver.shape)))
        assert state(receiver) == before


def object_array_taken(receiver, op):
    """Where a dense object array reaches the core's element arithmetic instead of a cast
    to float64: the full matrix products of linear expressions and variables, and the
    elementwise product of a matrix variable whose result is too large for the compact
    form.  (A quadratic expression's products involve its linear part, whose compact
    form casts: it refuses them.)"""
    cls = type(receiver).__name__
    if op in ("@", "r@"):
        return receiver.ndim == 2 if cls == "MVar" else cls == "MLinExpr" and not receiver._is_compact
    return op in ("*", "r*", "*=") and cls == "MVar" and receiver.ndim == 2


@pytest.mark.parametrize("op", PRODUCTS, ids=str)
def test_dense_object_arrays_are_refused_where_they_would_be_cast(receiver, op):
    shape = operand_shape(op, receiver.shape)
    operand = dense(object, shape)
    if object_array_taken(receiver, op):
        expected = repr(PRODUCTS[op](receiver, dense(float, shape)))
        assert repr(PRODUCTS[op](receiver, operand)) == expected
        return
    before = state(receiver)
    with pytest.raises(TypeError, match=REFUSED):
        PRODUCTS[op](receiver, operand)
    assert state(receiver) == before


@pytest.mark.parametrize("dtype", ["<U2", "datetime64[D]", "timedelta64[s]"])
def test_quadratic_forms_refuse_non_numeric_matrices(model, dtype):
    x = model.addMVar(3)
    model.update()
    b = dense(dtype, (3,))
    B = np.stack([b] * 3)
    for build in (lambda: x @ b, lambda: b @ x, lambda: B @ x, lambda: x @ B, lambda: x @ B @ x,
                  lambda: x @ np.diag(b) @ x):
        with pytest.raises(TypeError, match=REFUSED):
            build()
