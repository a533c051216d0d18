"""MNLExpr: the class, its constructors, text form and hand-off to the model, the tree
coercion of matrix operands, element access and sum."""

import os
import re

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy._core import GenExpr, LinExpr, NLExpr, _ExprTree
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from testtools import count_builders, tree, trees

HAS_QUAD = hasattr(MQuadExpr, "_extract_quadexpr")
needs_quad = pytest.mark.skipif(not HAS_QUAD, reason="quadratic matrix expressions are not built yet")


def var_tree(v):
    return ("var", v)


def nl_array(items, shape=None):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr.reshape(shape) if shape is not None else arr


# ---------------------------------------------------------------------------------------
# The class


def test_class_facts(nlenv):
    n = nlenv.n
    assert MNLExpr.__bases__ == (GenExpr,) and MNLExpr.__array_priority__ == 100
    for name in ("__eq__", "__len__", "__iter__", "__array__", "__array_ufunc__", "__pos__", "copy",
                 "reshape", "T", "getValue", "tolist"):
        assert name not in MNLExpr.__dict__, name
    assert n.shape == (2, 3) and n.size == 6 and n.ndim == 2
    assert np.asarray(n).shape == ()  # no array protocol: numpy holds it as one object


def test_constructor_keeps_any_object():
    marker = object()
    m = MNLExpr(nlearr=marker)
    assert m.__dict__ == {"_nlearr": marker}
    with pytest.raises(TypeError):
        MNLExpr()


def test_shape_properties_read_the_element_array():
    class Fake:
        shape, size, ndim = "s", "z", "d"

    m = MNLExpr(Fake())
    assert (m.shape, m.size, m.ndim) == ("s", "z", "d")


def test_item_copies_the_only_element(nlenv):
    one = nlenv.n[1, 2]
    got = one.item()
    cell = one._nlearr[()]
    assert type(got) is NLExpr and got is not cell and got._root is cell._root
    got._root = _ExprTree._from_constant(1.0)
    assert tree(cell) == var_tree(nlenv.x._vararr[1, 2])
    with pytest.raises(ValueError):
        nlenv.n.item()
    with pytest.raises(ValueError):
        nlenv.n[:0].item()


# ---------------------------------------------------------------------------------------
# Constructors


def test_from_mvar(nlenv, monkeypatch):
    counts = count_builders(monkeypatch, NLExpr, ["_from_var"])
    m = MNLExpr._from_mvar(nlenv.x)
    assert type(m) is MNLExpr and m.shape == (2, 3) and counts["_from_var"] == 6
    assert trees(m).tolist() == [[var_tree(v) for v in row] for row in nlenv.x._vararr]
    assert MNLExpr._from_mvar(nlenv.y[0]).shape == ()
    empty = MNLExpr._from_mvar(nlenv.model.addMVar((0, 3)))
    assert empty.shape == (0, 3) and counts["_from_var"] == 7
    with pytest.raises(AttributeError, match="_vararr"):
        MNLExpr._from_mvar(object())


def test_from_ndarray_passes_values_as_they_come(monkeypatch):
    seen = []
    monkeypatch.setattr(NLExpr, "_from_constant",
                        staticmethod(lambda v: seen.append(v) or NLExpr(_ExprTree._from_constant(v))))
    m = MNLExpr._from_ndarray(np.array([[1, 2]]))
    assert m.shape == (1, 2) and seen == [1, 2] and all(type(v) is int for v in seen)
    assert MNLExpr._from_ndarray([True, 2.5]).shape == (2,) and type(seen[2]) is bool
    assert MNLExpr._from_ndarray(3.0).shape == ()
    assert MNLExpr._from_ndarray(np.zeros((2, 0))).shape == (2, 0) and len(seen) == 5


def test_from_ndarray_reads_a_numpy_matrix_as_its_plain_array():
    with pytest.warns(PendingDeprecationWarning):
        mat = np.matrix([[1.0, 2.0]])
    m = MNLExpr._from_ndarray(mat)
    assert type(m._nlearr) is np.ndarray and m.shape == (1, 2)


@pytest.mark.parametrize("name", ["_from_mlinexpr", "_from_mquadexpr"])
def test_conversions_wrap_the_tree_array(nlenv, name):
    conv = getattr(MNLExpr, name)
    got = conv(nlenv.n)
    assert type(got) is MNLExpr and got._nlearr is not nlenv.n._nlearr
    for new, old in zip(got._nlearr.flat, nlenv.n._nlearr.flat):
        assert new is not old and new._root is old._root
    lin = conv(MLinExpr._from_mvar(nlenv.y))
    assert trees(lin).tolist() == [("multiply", ("constant", 1.0), var_tree(v)) for v in nlenv.y._vararr]
    empty = conv(MLinExpr._from_mvar(nlenv.model.addMVar((2, 0))))
    assert empty.shape == (2, 0)
    for bad, text in [([1.0], "[1.0]"), (2.5, "2.5")]:
        with pytest.raises(TypeError, match="^" + re.escape(f"Unsupported operand '{text}'") + "$"):
            conv(bad)


def test_class_methods_build_the_class_they_are_called_on(nlenv):
    class Sub(MNLExpr):
        pass

    assert type(Sub._from_mvar(nlenv.x)) is Sub
    assert type(Sub._from_ndarray([1.0])) is Sub
    assert type(Sub._from_mlinexpr(nlenv.n)) is Sub

    calls = []

    class Recording(MNLExpr):
        @staticmethod
        def _coerce_to_exprtree_array(value):
            calls.append(value)
            return MNLExpr._coerce_to_exprtree_array(value)

    Recording._from_mquadexpr(nlenv.x)
    assert calls == [nlenv.x]


def test_add_as_constr_hands_the_expression_itself_to_the_model(nlenv):
    class FakeModel:
        def addGenConstrNL(self, *args, **kwargs):
            self.got = (args, kwargs)
            return "handle"

    fake = FakeModel()
    assert nlenv.n._addAsConstr(fake, nlenv.x, "c") == "handle"
    assert fake.got == ((nlenv.x, nlenv.n, "c"), {})
    assert fake.got[0][1] is nlenv.n


# ---------------------------------------------------------------------------------------
# Text form


def test_text_forms(nlenv):
    x = nlenv.x._vararr
    labels = [str(NLExpr._from_var(v)) for v in x[0, :2]]
    assert repr(MNLExpr._from_mvar(nlenv.x[0, :2])) == f"<MNLExpr (2,)>\narray([ {labels[0]},  {labels[1]}])"
    assert repr(MNLExpr._from_mvar(nlenv.x[0, 0])) == f"<MNLExpr ()>\narray( {labels[0]})"
    assert repr(nlenv.n[:0, 0]) == "<MNLExpr (0,)>\narray([])"
    assert repr(nlenv.n[:, :0]) == "<MNLExpr (2, 0)>\narray([], shape=(2, 0))"
    assert str(nlenv.n) == repr(nlenv.n)
    # A foreign element array without a comma: the last character goes.
    assert repr(MNLExpr(np.array(5))) == "<MNLExpr ()>\narray(5)"


def test_text_form_prints_the_elements_before_it_reads_the_shape():
    class Unprintable:  # no shape either: the printing error is the one reported
        def __repr__(self):
            raise RuntimeError("no text")

    with pytest.raises(RuntimeError, match="no text"):
        repr(MNLExpr(Unprintable()))


def test_text_form_restores_the_print_options_when_an_element_fails(nlenv):
    class Bad:
        def __str__(self):
            raise RuntimeError("no text")

    before = np.get_printoptions()
    with pytest.raises(RuntimeError, match="no text"):
        repr(MNLExpr(nl_array([Bad()])))
    assert np.get_printoptions() == before


# ---------------------------------------------------------------------------------------
# Tree coercion


def test_coercion_of_a_nonlinear_expression_gives_its_own_trees(nlenv):
    got = MNLExpr._coerce_to_exprtree_array(nlenv.n)
    assert got is not nlenv.n._nlearr and got.shape == (2, 3)
    assert all(t is e._root for t, e in zip(got.flat, nlenv.n._nlearr.flat))
    assert nlenv.n._coerce_to_exprtree_array(value=nlenv.n).shape == (2, 3)


def test_coercion_of_variables_and_numbers(nlenv, monkeypatch):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_var", "_from_constant"])
    got = MNLExpr._coerce_to_exprtree_array(nlenv.x)
    assert counts["_from_var"] == 6
    assert [tree(t) for t in got.flat] == [var_tree(v) for v in nlenv.x._vararr.flat]
    assert MNLExpr._coerce_to_exprtree_array(nlenv.y[1]).shape == ()
    assert MNLExpr._coerce_to_exprtree_array(nlenv.model.addMVar((2, 0))).shape == (2, 0)
    consts = MNLExpr._coerce_to_exprtree_array(np.array([1, 2]))
    assert [t.value for t in consts] == [1.0, 2.0] and all(type(t.value) is float for t in consts)
    assert [t.value for t in MNLExpr._coerce_to_exprtree_array(np.array(["10", "2.5"]))] == [10.0, 2.5]
    assert counts["_from_constant"] == 4
    with pytest.raises(TypeError):
        MNLExpr._coerce_to_exprtree_array(np.array([1.0, None], dtype=object))


def test_coercion_of_linear_expressions_keeps_their_form(nlenv):
    y = nlenv.y
    compact = MLinExpr._from_matmul_right(A=np.diag([2.0, 3.0, 4.0]), x=y) + 1.0
    assert compact._is_compact
    got = MNLExpr._coerce_to_exprtree_array(compact)
    assert compact._is_compact
    assert [tree(t) for t in got] == [tree(_ExprTree._from_linexpr(LinExpr([c], [v]) + 1.0))
                                      for c, v in zip([2.0, 3.0, 4.0], y._vararr)]
    full = MLinExpr._from_mvar(y, force_full=True)
    assert [tree(t) for t in MNLExpr._coerce_to_exprtree_array(full)] == [
        ("multiply", ("constant", 1.0), var_tree(v)) for v in y._vararr]


@pytest.mark.parametrize("value, text", [
    (2.5, "2.5"), ([1, 2], "[1, 2]"), (None, "None"), ("s", "s"), (np.float64(1.5), "1.5")])
def test_coercion_refuses_other_operands(value, text):
    with pytest.raises(TypeError, match="^" + re.escape(f"Unsupported operand '{text}'") + "$"):
        MNLExpr._coerce_to_exprtree_array(value)


def test_coercion_refuses_scalar_expressions_and_sparse_matrices(nlenv):
    S = sp.csr_matrix(np.eye(2))
    for value in (nlenv.v, NLExpr._from_var(nlenv.v), S):
        with pytest.raises(TypeError, match="^Unsupported operand '"):
            MNLExpr._coerce_to_exprtree_array(value)


def quad_term(c, a, b):
    return ("multiply", ("constant", c), ("multiply", var_tree(a), var_tree(b)))


@needs_quad
def test_coercion_of_quadratic_expressions(nlenv, monkeypatch):
    y, v = nlenv.y._vararr, nlenv.v
    full = nlenv.y * nlenv.y
    # One term: the term's tree itself, no sum.
    assert [tree(t) for t in MNLExpr._coerce_to_exprtree_array(full)] == [quad_term(1.0, a, a) for a in y]
    zero_d = MQuadExpr._from_quad_expr(v * v + 2 * v + 3)
    assert tree(MNLExpr._coerce_to_exprtree_array(zero_d)[()]) == (
        "plus", ("multiply", ("constant", 2.0), var_tree(v)), ("constant", 3.0), quad_term(1.0, v, v))
    compact = MQuadExpr._from_quadfun(nlenv.y, sp.eye(3), nlenv.y)
    assert compact._is_compact
    got = MNLExpr._coerce_to_exprtree_array(compact)
    assert got.shape == () and tree(got[()]) == ("plus", *[quad_term(1.0, a, a) for a in y])
    assert tree(MNLExpr._coerce_to_exprtree_array(MQuadExpr.zeros((1, 1)))[0, 0]) == ("plus",)
    counts = count_builders(monkeypatch, _ExprTree, ["_linexpr_terms", "_quadexpr_terms"])
    assert trees(MNLExpr._from_mlinexpr(full)).tolist() == trees(MNLExpr._from_mquadexpr(full)).tolist()
    assert counts == {"_linexpr_terms": 8, "_quadexpr_terms": 8}  # one trial call each time


@needs_quad
@pytest.mark.parametrize("shape", [(0,), (2, 0)])
def test_quadratic_expressions_without_elements_are_refused(shape):
    for conv in (MNLExpr._coerce_to_exprtree_array, MNLExpr._from_mquadexpr):
        with pytest.raises(ValueError, match="^cannot call `vectorize` on size 0 inputs unless `otypes` is set$"):
            conv(MQuadExpr.zeros(shape))


# ---------------------------------------------------------------------------------------
# Element access

def test_single_cell_is_a_zero_d_expression_sharing_the_element(nlenv):
    n = nlenv.n
    r = n[1, 0]
    assert type(r) is MNLExpr and r.shape == () and r._nlearr[()] is n._nlearr[1, 0]
    r[()] = 2.0
    assert tree(n._nlearr[1, 0]) == ("constant", 2.0)
    assert list(MNLExpr(np.empty((), dtype=object))) == []  # a 0-d expression iterates nothing
    rows = list(n)
    assert len(rows) == 2 and all(r.shape == (3,) for r in rows)


@pytest.mark.parametrize("index", [np.s_[0:2], np.s_[..., 1:], np.s_[:, None], np.s_[0], np.s_[::-1]],
                         ids=["slice", "ellipsis", "newaxis", "row", "reversed"])
def test_views_share_the_elements(nlenv, index):
    n = nlenv.n
    sub = n[index]
    assert np.shares_memory(sub._nlearr, n._nlearr)
    assert sub._nlearr.flat[0] is n._nlearr[index].flat[0]


@pytest.mark.parametrize("index", [np.s_[:, [0, 2]], np.s_[[0, 1]], np.s_[..., [0]],
                                   np.s_[np.array([[True, False, True], [False, True, False]])]],
                         ids=["columns", "rows", "ellipsis list", "mask"])
def test_selections_with_memory_of_their_own_copy_the_elements(nlenv, monkeypatch, index):
    n = nlenv.n
    calls = []
    copy = NLExpr.copy
    monkeypatch.setattr(NLExpr, "copy", lambda e: calls.append(e) or copy(e))
    sub = n[index]
    expect = n._nlearr[index]
    assert len(calls) == expect.size and sub.shape == expect.shape
    for got, old in zip(sub._nlearr.flat, expect.flat):
        assert got is not old and got._root is old._root
    sub += 1.0
    assert trees(n).tolist() == [[var_tree(v) for v in row] for row in nlenv.x._vararr]
    assert n[[]].shape == (0, 3)


def test_index_errors_pass_through(nlenv):
    with pytest.raises(IndexError):
        nlenv.n[5]
    with pytest.raises(IndexError):
        nlenv.n[5] = [1]  # the index is checked before the value


def test_assignment_through_every_kind_of_index(nlenv):
    n, v = nlenv.n, nlenv.v
    n[[0, 1], [2, 0]] = v
    assert tree(n._nlearr[0, 2]) == tree(n._nlearr[1, 0]) == var_tree(v)
    n[0:2][0, 0] = 4.0
    assert tree(n._nlearr[0, 0]) == ("constant", 4.0)
    n[[0, 0], [1, 1]] = np.array([5.0, 6.0])
    assert tree(n._nlearr[0, 1]) == ("constant", 6.0)
    n[...] = 3.0
    roots = {id(e._root) for e in n._nlearr.flat}
    assert len(roots) == 1


def test_assignment_takes_every_value_tree_first(nlenv):
    n = nlenv.n
    old = [e._root for e in n._nlearr[0]]
    n[0, 1:3] = n[0, 0:2]
    assert [e._root for e in n._nlearr[0]] == [old[0], old[0], old[1]]
    m = MNLExpr._from_mvar(nlenv.y)
    n[1] = m
    assert all(a._root is b._root for a, b in zip(n._nlearr[1], m._nlearr))
    m += 1.0
    assert [tree(e) for e in n._nlearr[1]] == [var_tree(v) for v in nlenv.y._vararr]


def test_assignment_values(nlenv):
    n, y = nlenv.n, nlenv.y
    n[0] = y
    assert [tree(e) for e in n._nlearr[0]] == [var_tree(v) for v in y._vararr]
    n[1] = np.array([1, 2, 3])
    assert [tree(e) for e in n._nlearr[1]] == [("constant", c) for c in (1.0, 2.0, 3.0)]
    n[0, 0] = LinExpr(2.0, nlenv.v)
    assert tree(n._nlearr[0, 0]) == ("multiply", ("constant", 2.0), var_tree(nlenv.v))


@pytest.mark.parametrize("value", [[1.0, 2.0], (1.0,), "s", None, 1j, sp.csr_matrix(np.eye(3))],
                         ids=["list", "tuple", "str", "None", "complex", "csr_matrix"])
def test_assignment_refuses_other_values(nlenv, value):
    before = trees(nlenv.n)
    with pytest.raises(ValueError) as info:
        nlenv.n[0] = value
    assert str(info.value) == "Cannot assign " + str(type(value)) + " to MNLExpr"
    assert (trees(nlenv.n) == before).all()


@pytest.mark.parametrize("index, value", [
    (np.s_[0], np.ones((1, 3))),      # more dimensions than the selection
    (np.s_[0], np.ones(2)),           # does not broadcast
    (np.s_[[]], 1.0),                 # empty selection
    (np.s_[0], np.ones(0)),           # empty value
], ids=["wider", "mismatch", "empty selection", "empty value"])
def test_assignment_shape_errors_change_nothing(nlenv, index, value):
    before = trees(nlenv.n)
    with pytest.raises(ValueError):
        nlenv.n[index] = value
    assert (trees(nlenv.n) == before).all()


def test_assignment_into_a_foreign_cell_changes_nothing(nlenv):
    arr = nlenv.n._nlearr.copy()
    arr[1, 2] = 7
    m = MNLExpr(arr)
    before = trees(nlenv.n)
    with pytest.raises(TypeError, match="^Cannot convert int to NLExpr$"):
        m[1] = 1.0
    assert (trees(nlenv.n) == before).all()


def test_assignment_that_fails_midway_restores_the_cells(nlenv, monkeypatch):
    n = nlenv.n
    before = trees(n)
    root = NLExpr._root
    writes = []

    def record(e, t):
        root.fset(e, t)
        writes.append(tree(t))

    monkeypatch.setattr(NLExpr, "_root", property(root.fget, record))

    class Picky(MNLExpr):
        @staticmethod
        def _coerce_to_exprtree_array(value):
            out = MNLExpr._coerce_to_exprtree_array(value)
            out[1, 1] = "not a tree"
            return out

    with pytest.raises(TypeError):
        Picky(n._nlearr)[...] = np.arange(6.0).reshape(2, 3)
    assert (trees(n) == before).all()
    # Four cells were written before the fifth failed, and were restored latest first.
    assert writes[:4] == [("constant", float(c)) for c in range(4)]
    assert writes[4:] == [var_tree(v) for v in nlenv.x._vararr.flat[3::-1]]


# ---------------------------------------------------------------------------------------
# Sums


@pytest.mark.parametrize("axis, shape, terms", [
    (None, (), [[(0, 0), (0, 1), (0, 2), (1, 0), (1, 1), (1, 2)]]),
    (0, (3,), [[(0, j), (1, j)] for j in range(3)]),
    (1, (2,), [[(i, j) for j in range(3)] for i in range(2)]),
    (-1, (2,), [[(i, j) for j in range(3)] for i in range(2)]),
])
def test_sum(nlenv, monkeypatch, axis, shape, terms):
    calls = []
    plus = NLExpr._from_plus
    monkeypatch.setattr(NLExpr, "_from_plus", staticmethod(lambda *a: calls.append(a) or plus(*a)))
    n = nlenv.n
    got = n.sum(axis)
    assert type(got) is MNLExpr and got.shape == shape
    assert calls == [tuple(n._nlearr[ij] for ij in cell) for cell in terms]
    assert len({id(e) for e in got._nlearr.flat}) == len(terms)


def test_sum_of_one_term_and_of_a_zero_d_expression_are_new(nlenv):
    row = nlenv.n[0:1]
    got = row.sum(axis=0)
    assert all(a is not b and tree(a) == ("plus", tree(b)) for a, b in zip(got._nlearr, row._nlearr[0]))
    zero_d = nlenv.n[0, 0].sum()
    assert zero_d.shape == () and tree(zero_d._nlearr[()]) == ("plus", var_tree(nlenv.x._vararr[0, 0]))


def test_sum_without_elements(nlenv, monkeypatch):
    counts = count_builders(monkeypatch, NLExpr, ["_from_plus"])
    empty = MNLExpr._from_mvar(nlenv.model.addMVar((0, 3)))
    assert tree(empty.sum()._nlearr[()]) == ("plus",)
    assert empty.sum(axis=0).shape == (3,) and counts["_from_plus"] == 4
    assert empty.sum(axis=1).shape == (0,) and counts["_from_plus"] == 4


def test_sum_follows_the_memory_order(nlenv):
    n = MNLExpr(np.asfortranarray(nlenv.n._nlearr))
    got = n.sum()
    order = [e._root for e in nlenv.n._nlearr.T.flat]
    assert list(got._nlearr[()]._root.children) == order


@pytest.mark.parametrize("axis", [2, -3])
def test_sum_refuses_bad_axes(nlenv, axis):
    with pytest.raises(TevanoError) as info:
        nlenv.n.sum(axis)
    assert info.value.args == (-1, "Invalid axis specifications: " + str(axis))
    assert isinstance(info.value.__context__, IndexError)


def test_sum_refuses_a_read_only_element_array(nlenv):
    arr = nlenv.n._nlearr.copy()
    arr.flags.writeable = False
    with pytest.raises(ValueError):
        MNLExpr(arr).sum()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's allocator aborts on requests this large")
def test_sum_of_a_huge_kept_shape_is_refused(nlenv):
    arr = np.empty((0, 2**29, 2**29), dtype=object)
    with pytest.raises(MemoryError):
        MNLExpr(arr).sum(axis=0)


# ---------------------------------------------------------------------------------------
# Matrix variables and the model


def test_matrix_variable_nl(nlenv, monkeypatch):
    got = nlenv.x.nl
    assert type(got) is MNLExpr and got is not nlenv.x.nl
    assert trees(got).tolist() == [[var_tree(v) for v in row] for row in nlenv.x._vararr]
    assert MVar.__dict__["nl"].__doc__.startswith("PROPERTY:")
    monkeypatch.setattr(nd, "MNLExpr", type("Other", (MNLExpr,), {}))
    assert type(nlenv.x.nl).__name__ == "Other"


def test_nonlinear_constraints_through_the_model(nlenv):
    from tevanopy import curvefns
    from tevanopy._model import Model

    m, x = nlenv.model, nlenv.x
    z = m.addMVar((2, 3))
    m.update()
    before = m.getAttr("NumGenConstrs")
    c = m.addConstr(z == curvefns.exp(x))
    assert type(c) is nd.MGenConstr and c.shape == (2, 3)
    m.update()
    assert m.getAttr("NumGenConstrs") == before + 6
    assert (c.getAttr("GForm") == 8).all()
    for rel in (x <= nlenv.n, nlenv.n <= x, x >= nlenv.n):
        with pytest.raises(TevanoError, match="^A nonlinear constraint must have the form var == expression$"):
            m.addConstr(rel)
    m.update()
    assert m.getAttr("NumGenConstrs") == before + 6
    assert isinstance(Model, type)
