"""Matrix products of every class with one-dimensional scipy sparse arrays: each is the
product with the dense vector the array holds."""

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy import curvefns
from tevanopy._ndexpr import MLinExpr, MQuadExpr
from testtools import COO_1D, CSR_1D, cell_terms, damage_error, damaged_sparse, needs_scipy

DOK_1D = needs_scipy((1, 14), "one-dimensional DOK arrays")
CSR_ROW_1D = needs_scipy((1, 15), "rows of CSR arrays as one-dimensional arrays")

FORMATS = [
    pytest.param(sp.coo_array, marks=COO_1D, id="coo_array"),
    pytest.param(sp.csr_array, marks=CSR_1D, id="csr_array"),
    pytest.param(sp.dok_array, marks=DOK_1D, id="dok_array"),
    # A row of a two-dimensional array (scipy gives a COO or CSR vector).
    pytest.param(lambda d: sp.csr_array(np.vstack([3.0 * d, d]))[1], marks=CSR_ROW_1D, id="csr_array row"),
    pytest.param(lambda d: sp.coo_array(d.astype(np.int32)), marks=COO_1D, id="coo_array of int32"),
]


def vector(n):
    """A vector of length n; the sparse formats store its entries but the zero."""
    return np.array([3.0, 0.0, -2.0, 5.0][:n]) if n != 1 else np.array([2.0])


def compact_quad(x, y, shape):
    """A compact quadratic expression of `shape` (one element): x' Q y + 1.5."""
    q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(shape) + 1.5)
    q._add_quadpart(x, np.arange(9.0).reshape(3, 3), y)
    return q


def full(e):
    return e._to_full() if e._is_compact else e


# Each class in each of its forms, made in a given shape.
RECEIVERS = {
    "MVar": lambda m, shape: m.addMVar(shape),
    "MLinExpr compact": lambda m, shape: 2.0 * m.addMVar(shape) + 1.0,
    "MLinExpr full": lambda m, shape: full(2.0 * m.addMVar(shape) + 1.0),
    "MQuadExpr compact": lambda m, shape: compact_quad(m.addMVar(3), m.addMVar(3), shape),
    "MQuadExpr full": lambda m, shape: (m.addMVar(shape) + 1.0) * m.addMVar(shape),
    "MNLExpr": lambda m, shape: curvefns.exp(m.addMVar(shape)),
}

# (class, shape, side): the vector on the left contracts the receiver's axis -2 (its only
# axis when it has one), on the right its last.
CASES = [
    ("MVar", (3,), "left"), ("MVar", (3,), "right"), ("MVar", (3, 2), "left"), ("MVar", (2, 3), "right"),
    ("MVar", (1, 3), "right"), ("MVar", (3, 1), "left"),
    ("MLinExpr compact", (3,), "left"), ("MLinExpr compact", (3,), "right"),
    ("MLinExpr compact", (3, 1), "left"), ("MLinExpr compact", (1, 3), "right"),
    ("MLinExpr compact", (1, 3), "left"), ("MLinExpr compact", (3, 1), "right"),
    ("MLinExpr full", (3,), "left"), ("MLinExpr full", (3,), "right"),
    ("MLinExpr full", (3, 2), "left"), ("MLinExpr full", (2, 3), "right"),
    ("MQuadExpr compact", (1,), "left"), ("MQuadExpr compact", (1,), "right"), ("MQuadExpr compact", (1, 1), "left"),
    ("MQuadExpr full", (3,), "left"), ("MQuadExpr full", (3,), "right"),
    ("MQuadExpr full", (3, 2), "left"), ("MQuadExpr full", (2, 3), "right"),
    ("MNLExpr", (3,), "left"), ("MNLExpr", (3,), "right"), ("MNLExpr", (3, 2), "left"), ("MNLExpr", (2, 3), "right"),
    # Without stored entries or without elements.
    ("MVar", (0,), "left"), ("MVar", (2, 0), "right"), ("MLinExpr compact", (2, 0), "right"),
    ("MLinExpr full", (0, 2), "left"), ("MQuadExpr full", (2, 0), "right"),
    # Stacked by numpy's rules.
    ("MLinExpr full", (2, 3, 2), "left"), ("MQuadExpr full", (2, 2, 3), "right"),
    ("MNLExpr", (2, 3, 2), "left"), ("MNLExpr", (2, 2, 3), "right"),
]


def contracted(shape, side):
    return shape[-1] if side == "right" or len(shape) == 1 else shape[-2]


def product(e, v, side):
    return v @ e if side == "left" else e @ v


@pytest.mark.parametrize("make", FORMATS)
@pytest.mark.parametrize("cls, shape, side", CASES, ids=[f"{c} {s} {d}" for c, s, d in CASES])
def test_product_is_the_product_with_the_dense_vector(model, make, cls, shape, side):
    e = RECEIVERS[cls](model, shape)
    model.update()
    v = make(vector(contracted(shape, side)))
    assert v.ndim == 1
    want = product(e, v.toarray(), side)
    got = product(e, v, side)
    assert type(got) is type(want) and got.shape == want.shape
    assert getattr(got, "_is_compact", None) == getattr(want, "_is_compact", None)
    assert cell_terms(got) == cell_terms(want)


@pytest.mark.parametrize("make", FORMATS[:2])
@pytest.mark.parametrize("cls, shape", [("MVar", (3,)), ("MVar", (2, 3)), ("MLinExpr compact", (3,)),
                                        ("MLinExpr full", (2, 3)), ("MQuadExpr full", (3,)), ("MNLExpr", (2, 3))])
@pytest.mark.parametrize("side", ["left", "right"])
def test_a_vector_of_the_wrong_length_is_refused_as_the_dense_one(model, make, cls, shape, side):
    e = RECEIVERS[cls](model, shape)
    model.update()
    d = np.arange(1.0, 6.0)
    with pytest.raises(Exception) as dense:
        product(e, d, side)
    with pytest.raises(dense.type) as sparse:
        product(e, make(d), side)
    assert str(sparse.value) == str(dense.value)


@pytest.mark.parametrize("make", FORMATS[:2])
@pytest.mark.parametrize("cls, shape", [("MVar", (4,)), ("MVar", (2, 4)), ("MLinExpr compact", (4,)),
                                        ("MNLExpr", (4,))])
@pytest.mark.parametrize("side", ["left", "right"])
def test_the_sparse_paths_never_make_the_vector_dense(model, monkeypatch, make, cls, shape, side):
    e = RECEIVERS[cls](model, shape if side == "right" else shape[::-1])
    model.update()
    d = vector(4)
    v = make(d)
    want = product(e, d, side)

    def refuse(*args, **kwargs):
        raise AssertionError("made dense")

    monkeypatch.setattr(type(v), "toarray", refuse)
    monkeypatch.setattr(type(v), "todense", refuse)
    assert cell_terms(product(e, v, side)) == cell_terms(want)


@pytest.mark.parametrize("kind", [pytest.param("1-D csr index", marks=CSR_1D),
                                  pytest.param("1-D csr indptr past end", marks=CSR_1D),
                                  pytest.param("1-D coo negative index", marks=COO_1D)])
@pytest.mark.parametrize("cls, shape", [("MVar", (3,)), ("MVar", (2, 3)), ("MLinExpr compact", (3,)),
                                        ("MLinExpr full", (3,)), ("MNLExpr", (3,))])
@pytest.mark.parametrize("side", ["left", "right"])
def test_damaged_vectors_are_refused_before_they_are_read(model, kind, cls, shape, side):
    e = RECEIVERS[cls](model, shape if side == "right" else shape[::-1])
    model.update()
    with pytest.raises(damage_error(kind)):
        product(e, damaged_sparse(kind), side)


@pytest.mark.parametrize("make", FORMATS[:2])
@pytest.mark.parametrize("dtype", [">f8", np.float16, np.float32, np.longdouble, np.uint64, ">i4", np.int8, bool])
@pytest.mark.parametrize("cls", ["MVar", "MLinExpr compact", "MNLExpr"])
@pytest.mark.parametrize("side", ["left", "right"])
def test_stored_values_of_any_real_dtype_and_byte_order_are_read_as_floats(model, make, dtype, cls, side):
    # The values as the vector holds them, set after it was built (scipy builds none in
    # another byte order).
    e = RECEIVERS[cls](model, (4,))
    model.update()
    v = make(vector(4))
    v.data = v.data.astype(dtype)
    want = product(e, vector(4).astype(dtype).astype(float), side)
    assert cell_terms(product(e, v, side)) == cell_terms(want)
