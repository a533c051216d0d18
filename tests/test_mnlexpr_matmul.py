"""MNLExpr matrix products with dense arrays, sparse matrices and matrix objects."""

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy._core import NLExpr, _ExprTree
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr
from testtools import count_builders, tree, trees

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


def const(v):
    return ("constant", v)


def var(v):
    return ("var", v)


@pytest.fixture
def x3(nlenv):
    """The (3,) expression of the variables y."""
    return MNLExpr._from_mvar(nlenv.y)


def test_dense_products_keep_the_operands_positions(nlenv, x3):
    y = [var(v) for v in nlenv.y._vararr]
    A = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    right = x3 @ A
    assert type(right) is MNLExpr and right.shape == (2,)
    assert trees(right).tolist() == [("plus", *[("multiply", y[k], const(A[k, j])) for k in range(3)])
                                     for j in range(2)]
    left = A.T @ x3
    assert trees(left).tolist() == [("plus", *[("multiply", const(A[k, j]), y[k]) for k in range(3)])
                                    for j in range(2)]
    one = x3[:1] @ np.array([[2.0, 0.0]])
    assert trees(one).tolist() == [("multiply", y[0], const(2.0)), ("multiply", y[0], const(0.0))]


def test_dense_products_with_matrix_objects(nlenv, x3):
    x = nlenv.x._vararr
    y = [var(v) for v in nlenv.y._vararr]
    n = nlenv.n
    got = n @ x3
    assert got.shape == (2,)
    assert tree(got._nlearr[1]) == ("plus", *[("multiply", var(x[1, k]), y[k]) for k in range(3)])
    assert tree((n @ nlenv.y)._nlearr[0]) == tree(got._nlearr[0])
    # A variable on the left declines, so the expression's reflected product runs.
    w = MNLExpr._from_mvar(nlenv.x.T)
    got = nlenv.y @ w
    assert got.shape == (2,)
    assert tree(got._nlearr[1]) == ("plus", *[("multiply", y[k], var(x[1, k])) for k in range(3)])
    lin = MLinExpr._from_mvar(nlenv.y)
    assert tree((n @ lin)._nlearr[0])[1] == ("multiply", var(x[0, 0]), ("multiply", const(1.0), y[0]))
    assert n.__rmatmul__(x3) is NotImplemented


def test_sparse_products(nlenv, x3):
    y = [var(v) for v in nlenv.y._vararr]
    S = sp.csc_matrix(np.array([[0.0, 2.5, 0.0], [1.0, 0.0, 0.0], [0.0, 1.0, 0.0]]))
    got = x3 @ S
    assert trees(got).tolist() == [y[1], ("plus", ("multiply", const(2.5), y[0]), y[2]), ("plus",)]
    assert got._nlearr[0]._root is x3._nlearr[1]._root
    left = S @ x3
    assert trees(left).tolist() == [("multiply", const(2.5), y[1]), y[0], y[1]]
    arr = sp.csr_array(np.array([[1.0, 0.0, 3.0]]))
    assert trees(arr @ x3).tolist() == [("plus", y[0], ("multiply", const(3.0), y[2]))]


def test_sparse_terms_keep_stored_zeros_and_duplicates(nlenv, x3):
    y = [var(v) for v in nlenv.y._vararr]
    S = sp.coo_matrix((np.array([0.0, 1.0, 1.0]), (np.array([0, 2, 2]), np.array([0, 0, 0]))), shape=(3, 1))
    assert trees(x3 @ S).tolist() == [("plus", ("multiply", const(0.0), y[0]), y[2], y[2])]


def test_a_unit_coefficient_builds_no_node(nlenv, x3, monkeypatch):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_constant", "_from_multiply"])
    x3 @ sp.identity(3, format="csr")
    assert counts == {"_from_constant": 0, "_from_multiply": 0}


@pytest.mark.parametrize("right, left", [(1.0, 1.0), (1, 1), (True, True), (2.0, 3)])
def test_sparse_term_builders(nlenv, right, left):
    t = _ExprTree._from_var(nlenv.v)
    r = MNLExpr._multiply_term_sparse_right(t, right)
    lft = MNLExpr._multiply_term_sparse_left(left, t)
    if right == 1:
        assert r is t
    else:
        assert tree(r) == ("multiply", const(right), var(nlenv.v))
    if left == 1:
        assert lft is t
    else:
        assert tree(lft) == ("multiply", const(left), var(nlenv.v))
    nan = MNLExpr._multiply_term_sparse_right(t, float("nan"))
    assert tree(nan)[0] == "multiply"


def test_sum_terms(nlenv):
    t = _ExprTree._from_var(nlenv.v)
    one = MNLExpr._sum_terms([t])
    assert type(one) is NLExpr and one._root is t
    assert tree(MNLExpr._sum_terms((t, t))) == ("plus", var(nlenv.v), var(nlenv.v))
    assert tree(MNLExpr._sum_terms([])) == ("plus",)
    # The length is len() and the first item terms[0], so any sized container works.
    assert MNLExpr._sum_terms({0: t})._root is t
    with pytest.raises(KeyError):
        MNLExpr._sum_terms({t: 1})


@pytest.mark.parametrize("other", [2, 2.5, [1.0, 2.0, 3.0], None, "s"], ids=["int", "float", "list", "None", "str"])
def test_other_operands_are_declined(x3, other):
    assert x3.__matmul__(other) is NotImplemented
    assert x3.__rmatmul__(other) is NotImplemented
    with pytest.raises(TypeError):
        x3 @ other
    with pytest.raises(TypeError):
        other @ x3


def test_shape_errors_come_from_the_kernel(x3):
    with pytest.raises(ValueError):
        x3 @ np.ones((2, 2))
    with pytest.raises(ValueError):
        x3 @ np.array(2.0)


def test_products_are_independent_of_the_operands_later_changes(x3):
    got = x3 @ np.ones((3, 2))
    before = trees(got)
    x3 += 1.0
    assert (trees(got) == before).all()


@pytest.mark.skipif(not hasattr(MQuadExpr, "_extract_quadexpr"), reason="quadratic matrix expressions are not built yet")
def test_quadratic_operands(nlenv, x3):
    q = nlenv.y * nlenv.y
    assert (x3 @ q).shape == ()
    assert x3.__rmatmul__(q).shape == ()
