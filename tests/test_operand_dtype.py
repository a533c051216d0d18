"""Numeric operands of the matrix classes: arrays and sparse matrices are read as
numbers only when their dtype is boolean, integer or floating (or complex); strings,
bytes, dates and durations are refused with TypeError before anything changes, as are
objects wherever an operation would cast them to numbers.  Arrays of objects are taken
where every element goes to the core's own arithmetic: the matrix products and the
plain, reflected and difference sums of full receivers of every class.  The nonlinear
class makes each element of a dense array of any dtype a constant through float(): a
string or bytes holding a number is that number, and what float() refuses raises
float()'s own error; so do the reflected quotients and the nonlinear powers of the
other classes, which hand the array to it."""

import operator
import re

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy._core import NLExpr
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, concatenate, hstack, vstack
from testtools import dtype_refusal, trees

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


# ---- products, quotients, matrix products and sums of every receiver ---------------

# name: (class, form, shape); form None for a matrix variable, "view" for a basic
# index of a compact expression (a full view over the cells the expression turned into).
RECEIVERS = {
    "MVar 1-D": ("MVar", None, (3,)),
    "MVar 2-D": ("MVar", None, (2, 3)),
    "MLinExpr compact 1-D": ("MLinExpr", "compact", (3,)),
    "MLinExpr compact 2-D": ("MLinExpr", "compact", (1, 3)),
    "MLinExpr full 1-D": ("MLinExpr", "full", (3,)),
    "MLinExpr full 2-D": ("MLinExpr", "full", (2, 3)),
    "MLinExpr view of compact": ("MLinExpr", "view", (1, 3)),
    "MQuadExpr compact 1-D": ("MQuadExpr", "compact", (1,)),
    "MQuadExpr compact 2-D": ("MQuadExpr", "compact", (1, 1)),
    "MQuadExpr full 1-D": ("MQuadExpr", "full", (3,)),
    "MQuadExpr full 2-D": ("MQuadExpr", "full", (2, 3)),
    "MQuadExpr view of compact": ("MQuadExpr", "view", (1, 1)),
}


def build_receiver(model, name):
    cls, form, shape = RECEIVERS[name]
    x = model.addMVar(shape)
    model.update()
    if cls == "MVar":
        r = x
    elif cls == "MLinExpr":
        r = (MLinExpr._from_mvar_full(x) * 2.0 if form == "full" else 2.0 * x) + 1.0
    else:
        r = x * x + 2.0 * x + 1.0
    if form == "view":
        assert r._is_compact
        r = r[:]
    assert type(r).__name__ == cls
    assert getattr(r, "_is_compact", None) == (None if form is None else form == "compact")
    return r


@pytest.fixture(params=RECEIVERS, ids=str)
def receiver(request, model):
    return build_receiver(model, request.param)


@pytest.fixture(params=[name for name, (_, _, shape) in RECEIVERS.items() if len(shape) == 2], ids=str)
def receiver_2d(request, model):
    """The receivers that take a sparse matrix of their own shape in every sum."""
    return build_receiver(model, request.param)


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


def sparse(fmt, dtype, shape):
    """A sparse matrix of the format whose stored values have the dtype: scipy builds no
    matrix of objects, strings or dates, but takes such a value array afterwards."""
    M = sp.csr_matrix(dense(float, shape if len(shape) == 2 else (1,) + shape)).asformat(fmt)
    M.data = dense(dtype, M.data.shape)
    assert M.dtype == np.dtype(dtype)
    return M


# The stored values scipy cannot compute with: every path refuses them alike.
SPARSE_DATA = {"objects": object, "strings": "<U2", "dates": "datetime64[D]"}

DENSE_OPERANDS = {
    "str": lambda shape: dense("<U2", shape),
    "bytes": lambda shape: dense("S2", shape),
    "datetime": lambda shape: dense("datetime64[D]", shape),
    "timedelta": lambda shape: dense("timedelta64[s]", shape),
}

OPERANDS = {
    **DENSE_OPERANDS,
    "sparse csr of objects": lambda shape: sparse("csr", object, shape),
    "sparse coo of objects": lambda shape: sparse("coo", object, shape),
    "sparse csr of strings": lambda shape: sparse("csr", "<U2", shape),
    "sparse csc of dates": lambda shape: sparse("csc", "datetime64[D]", shape),
}


def state(r):
    """What an operation may not change: the receiver's value, form (its linear part's
    too) and element array."""
    text = repr(r)  # first: while nothing is kept compact, the text switches the linear part
    arrays = [getattr(r, name, None) for name in ("_vararr", "_learr", "_qearr", "_nlearr")]
    forms = getattr(r, "_is_compact", None), getattr(getattr(r, "_ndle", None), "_is_compact", None)
    return text, forms, [a if a is None else list(a.flat) for a in arrays]


def operand_state(a):
    if sp.issparse(a):
        # Read as stored: scipy converts no matrix of objects, strings or dates.
        names = ("data", "row", "col") if a.format == "coo" else ("data", "indices", "indptr")
        return [getattr(a, name).tolist() for name in names]
    return a.dtype, a.tolist()


# A dense dividend of a reflected quotient is the nonlinear class's operand, read through
# float() (the last section); a sparse one is refused before it is made dense.
REFUSED_PRODUCTS = [(kind, op) for kind in OPERANDS for op in PRODUCTS
                    if not (op == "r/" and kind in DENSE_OPERANDS)]


@pytest.mark.parametrize("kind, op", REFUSED_PRODUCTS)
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
    monkeypatch.setattr(MLinExpr, "_keep_compact", 0)
    monkeypatch.setattr(MQuadExpr, "_keep_compact", 0)
    refused = [(op, "<U2") for op in {**PRODUCTS, **SUMS} if op != "r/"]
    if type(receiver).__name__ != "MVar":
        refused += [("+=", object), ("-=", object)]
    for op, dtype in refused:
        before = state(receiver)
        with pytest.raises(TypeError, match=dtype_refusal(dtype)):
            {**PRODUCTS, **SUMS}[op](receiver, dense(dtype, operand_shape(op, receiver.shape)))
        assert state(receiver) == before


def object_array_taken(receiver, op):
    """Where a dense object array reaches the core's element arithmetic instead of a cast
    to float64: the matrix products of every full receiver (a matrix variable's where
    the product is built in the full form, which the (2, 3) shapes here give), the
    elementwise product of a matrix variable whose result is too large for the compact
    form, and every reflected quotient, whose dividend the nonlinear class reads element
    by element.  The elementwise products of the expression classes read the array as
    float64 numbers, and compact receivers always do."""
    cls = type(receiver).__name__
    if op == "r/":
        return True
    if op in ("@", "r@"):
        return receiver.ndim == 2 if cls == "MVar" else not receiver._is_compact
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


def body(e):
    """The cells of an expression as its text shows them (the first line names the class
    and the form)."""
    return repr(e).split("\n", 1)[1]


def sum_takes_objects(receiver, op):
    """Where a dense object array is numpy's object sum with the receiver's elements
    rather than a float64 constant: the plain, reflected and difference sums of full
    receivers (a quadratic one whatever the form of its linear part), and a matrix
    variable's where its sum is built in the full form (the (2, 3) shapes here; `x += A`
    is `x + A`).  Compact receivers, and the in-place sums of the expression classes,
    read the array as float64 numbers."""
    if type(receiver).__name__ == "MVar":
        return receiver.ndim == 2
    return not receiver._is_compact and op not in ("+=", "-=")


@pytest.mark.parametrize("op", SUMS, ids=str)
@pytest.mark.parametrize("kind", [*DENSE_OPERANDS, "objects"], ids=str)
def test_sums_of_dense_arrays_follow_one_rule(receiver, kind, op):
    operand = dense(object, receiver.shape) if kind == "objects" else DENSE_OPERANDS[kind](receiver.shape)
    before, operand_before = state(receiver), operand_state(operand)
    if kind == "objects" and sum_takes_objects(receiver, op):
        expected = body(SUMS[op](receiver, dense(float, receiver.shape)))
        assert body(SUMS[op](receiver, operand)) == expected
    else:
        with pytest.raises(TypeError, match=dtype_refusal(operand.dtype)):
            SUMS[op](receiver, operand)
    assert state(receiver) == before
    assert operand_state(operand) == operand_before


def object_numbers(numbers):
    """The array as objects: integers, floats and numpy scalars of any kind, what the core
    takes as numbers."""
    return np.array([int(v) if i % 3 == 0 else np.float32(v) if i % 3 == 1 else float(v)
                     for i, v in enumerate(numbers.flat)], dtype=object).reshape(numbers.shape)


@pytest.mark.parametrize("op", ["@", "r@", "+", "r+", "-", "r-"])
@pytest.mark.parametrize("shape", [(3,), (2, 3)], ids=str)
def test_object_arrays_of_numbers_give_one_value_on_every_full_receiver(model, shape, op):
    x = model.addMVar(shape)
    model.update()
    full = MLinExpr._from_mvar_full(x)
    receivers = {
        "MVar": x,
        "MLinExpr": full,
        "MQuadExpr": MQuadExpr._from_mlinexpr(full, force_full=True),
        # The linear part as compact as the shape allows: the full receiver takes the
        # array all the same.
        "MQuadExpr, linear part of x": MQuadExpr._from_mlinexpr(MLinExpr._from_mvar(x), force_full=True),
    }
    assert not receivers["MQuadExpr"]._is_compact and not receivers["MQuadExpr"]._ndle._is_compact
    q = receivers["MQuadExpr, linear part of x"]
    assert not q._is_compact and q._ndle._is_compact == (len(shape) == 1)
    operation = {**PRODUCTS, **SUMS}[op]
    numbers = dense(float, operand_shape(op, shape))
    objects = object_numbers(numbers)
    expected = body(operation(x, numbers))
    for name, r in receivers.items():
        if name == "MVar" and len(shape) == 1:
            # Its product or sum keeps the compact form, which reads the array as float64.
            with pytest.raises(TypeError, match=dtype_refusal(object)):
                operation(r, objects)
            continue
        before = state(r)
        assert body(operation(r, objects)) == expected, name
        assert state(r) == before
    # The linear part was multiplied or summed through a full copy: the receiver's keeps
    # its form.
    assert q._ndle._is_compact == (len(shape) == 1)


def test_object_arrays_reach_the_core_which_refuses_what_is_no_number(model):
    x = model.addMVar((2, 3))
    model.update()
    for r in (x, MLinExpr._from_mvar_full(x), MQuadExpr._from_mlinexpr(2.0 * x, force_full=True)):
        for element in ("10", b"1", None):
            A = np.ones((3, 2), dtype=object)
            A[2, 1] = element
            with pytest.raises(TypeError) as refused:
                r @ A
            assert REFUSED not in str(refused.value)


# `e - S` and a matrix variable's `x -= S` (which is `x - S`) decline every sparse
# matrix, whatever its values: the interpreter's TypeError.
def sum_declines_sparse(receiver, op):
    return op == "-" or op == "-=" and type(receiver).__name__ == "MVar"


@pytest.mark.parametrize("op", SUMS, ids=str)
@pytest.mark.parametrize("fmt", ["csr", "coo"])
@pytest.mark.parametrize("data", SPARSE_DATA, ids=str)
def test_sums_refuse_non_numeric_sparse_data_and_change_nothing(receiver_2d, data, fmt, op):
    r = receiver_2d
    bad = sparse(fmt, SPARSE_DATA[data], r.shape)
    good = sparse(fmt, float, r.shape)
    before, operand_before = state(r), operand_state(bad)
    if sum_declines_sparse(r, op):
        for operand in (good, bad):
            with pytest.raises(TypeError, match="unsupported operand type"):
                SUMS[op](r, operand)
    else:
        # The same sum of numbers is taken (on a copy: the in-place sums change it).
        SUMS[op](r.copy(), good)
        with pytest.raises(TypeError, match=dtype_refusal(SPARSE_DATA[data])):
            SUMS[op](r, bad)
    assert state(r) == before
    assert operand_state(bad) == operand_before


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


# ---- the nonlinear class ------------------------------------------------------------

# Every operation that makes the elements of an array operand constants of the trees:
# the operators plain, reflected and in place, item assignment, the joins (the array
# last and first) and the matrix products.
NL_OPS = {
    **SUMS, **PRODUCTS,
    "**": operator.pow, "r**": lambda e, a: a ** e, "**=": operator.ipow,
    "[]=": lambda e, a: e.__setitem__(..., a),
    "hstack": lambda e, a: hstack((e, a)),
    "vstack": lambda e, a: vstack((e, a)),
    "concatenate": lambda e, a: concatenate((a, e)),
}

# The numbers 1, 2 and 3 written as text: float() reads each element.
NUMBER_TEXTS = {
    "str": np.array(["1", "2", "3"]),
    "bytes": np.array([b"1", b"2", b"3"]),
    "object str": np.array(["1", " 2 ", "3e0"], dtype=object),
    "object bytes": np.array([b"1", b"2.0", b"3"], dtype=object),
}
if hasattr(np, "dtypes") and hasattr(np.dtypes, "StringDType"):
    NUMBER_TEXTS["StringDType"] = np.array(["1", "2", "3"], dtype=np.dtypes.StringDType())

# An element that float() refuses, after a number.
UNREADABLE = {
    "str": np.array(["1", "a", "3"]),
    "bytes": np.array([b"1", b"a", b"3"]),
    "object": np.array([1.0, "a", 3], dtype=object),
    "date": np.array(["2020-01-01", "2020-01-02", "2020-01-03"], dtype="datetime64[D]"),
    "duration": np.array([1, 2, 3], dtype="timedelta64[s]"),
}


def float_error(array):
    """The type and text of what float() raises for the first element of the array it
    refuses, the elements taken out as Python objects (numpy gives dates and durations of
    day or second units as datetime objects)."""
    for v in array.astype(object).flat:
        try:
            float(v)
        except Exception as error:
            return type(error), f"^{re.escape(str(error))}$"
    raise AssertionError("float() reads every element")


def roots(n):
    return [cell._root for cell in n._nlearr.flat]


def outcome(operation, e, a):
    """The result of an operation; the receiver itself for item assignment."""
    result = operation(e, a)
    return e if result is None else result


def constants(m):
    """The values of the constant leaves of every element, in order."""
    def leaves(t):
        if t[0] == "constant":
            return [t[1]]
        return [] if t[0] == "var" else [v for child in t[1:] for v in leaves(child)]
    return [v for t in trees(m).flat for v in leaves(t)]


@pytest.mark.parametrize("kind", NUMBER_TEXTS, ids=str)
def test_numbers_written_as_text_are_those_numbers_to_the_nonlinear_class(x, kind):
    result = x.nl + NUMBER_TEXTS[kind]
    assert type(result) is MNLExpr and result.shape == (3,)
    assert constants(result) == [1.0, 2.0, 3.0]
    assert all(type(v) is float for v in constants(result))
    assert trees(result).tolist() == trees(x.nl + np.array([1.0, 2.0, 3.0])).tolist()


@pytest.mark.parametrize("op", NL_OPS, ids=str)
@pytest.mark.parametrize("kind", NUMBER_TEXTS, ids=str)
def test_nonlinear_operations_read_numbers_written_as_text(x, kind, op):
    expected = outcome(NL_OPS[op], x.nl, np.array([1.0, 2.0, 3.0]))
    result = outcome(NL_OPS[op], x.nl, NUMBER_TEXTS[kind])
    assert type(result) is MNLExpr
    assert trees(result).tolist() == trees(expected).tolist()


@pytest.mark.parametrize("op", NL_OPS, ids=str)
@pytest.mark.parametrize("kind", UNREADABLE, ids=str)
def test_nonlinear_operations_raise_what_float_raises_and_change_nothing(x, kind, op):
    n = x.nl
    operand = UNREADABLE[kind]
    cells, before = list(n._nlearr.flat), roots(n)
    error, message = float_error(operand)
    with pytest.raises(error, match=message):
        NL_OPS[op](n, operand)
    assert list(n._nlearr.flat) == cells
    assert all(a is b for a, b in zip(roots(n), before))


# The operators of the other classes whose result is nonlinear hand a dense array to the
# nonlinear class as it is: the reflected quotient (the array is the dividend) and the
# powers (the square of a matrix variable or linear expression stays quadratic, but no
# array of text equals 2).
HAND_OFFS = {"r/": lambda e, a: a / e, "**": operator.pow, "r**": lambda e, a: a ** e}


@pytest.mark.parametrize("op", HAND_OFFS, ids=str)
def test_nonlinear_results_of_the_other_classes_read_arrays_through_float(receiver, op):
    operation = HAND_OFFS[op]
    numbers = dense(float, receiver.shape)
    expected = trees(operation(receiver, numbers)).tolist()
    texts = numbers.astype(int).astype(str)
    for operand in (texts, texts.astype("S"), texts.astype(object)):
        result = operation(receiver, operand)
        assert type(result) is MNLExpr
        assert trees(result).tolist() == expected
    for operand in (np.full(receiver.shape, "a"), dense("datetime64[D]", receiver.shape)):
        before = state(receiver)
        error, message = float_error(operand)
        with pytest.raises(error, match=message):
            operation(receiver, operand)
        assert state(receiver) == before


@pytest.mark.parametrize("op", ["@", "r@"])
@pytest.mark.parametrize("fmt", ["csr", "coo"])
@pytest.mark.parametrize("data", SPARSE_DATA, ids=str)
def test_nonlinear_matrix_products_refuse_non_numeric_sparse_data(model, data, fmt, op):
    x = model.addMVar((2, 3))
    model.update()
    n = MNLExpr._from_mvar(x)
    shape = operand_shape(op, n.shape)
    bad, good = sparse(fmt, SPARSE_DATA[data], shape), sparse(fmt, float, shape)
    operand_before, trees = operand_state(bad), roots(n)
    assert NL_OPS[op](n, good).shape == NL_OPS[op](n, dense(float, shape)).shape
    with pytest.raises(TypeError, match=dtype_refusal(SPARSE_DATA[data])):
        NL_OPS[op](n, bad)
    assert all(a is b for a, b in zip(roots(n), trees))
    assert operand_state(bad) == operand_before
