"""Numeric operands of compact expressions: arrays and sparse matrices are read as
numbers only when their dtype is boolean, integer or floating (or complex); strings,
bytes, dates, durations and objects are refused with TypeError before anything
changes, as the full form refuses them."""

import operator

import numpy as np
import pytest
import scipy.sparse as sp

NON_NUMERIC = {
    "str": np.array(["10"]),
    "bytes": np.array([b"1"]),
    "datetime": np.array(["2020-01-01"], dtype="datetime64[D]"),
    "timedelta": np.array([3], dtype="timedelta64[s]"),
    "object": np.array([2.0], dtype=object),
    "2-D str": np.array([["10"]]),
}

OPERATORS = {
    "+": operator.add, "r+": lambda e, a: a + e, "-": operator.sub, "r-": lambda e, a: a - e,
    "*": operator.mul, "r*": lambda e, a: a * e, "@": operator.matmul, "r@": lambda e, a: a @ e,
    "+=": operator.iadd, "-=": operator.isub, "*=": operator.imul,
}


@pytest.fixture(params=["MLinExpr", "MQuadExpr"])
def compact(request, model):
    """A compact expression of shape (1,) of each class."""
    y = model.addMVar((1,))
    model.update()
    e = 2.0 * y + 1.0 if request.param == "MLinExpr" else y * y + 2.0 * y + 1.0
    assert type(e).__name__ == request.param and e._is_compact
    return e


@pytest.mark.parametrize("op", OPERATORS.values(), ids=OPERATORS.keys())
@pytest.mark.parametrize("operand", NON_NUMERIC.values(), ids=NON_NUMERIC.keys())
def test_non_numeric_operands_are_refused_and_change_nothing(compact, operand, op):
    before = repr(compact)
    with pytest.raises(TypeError):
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
