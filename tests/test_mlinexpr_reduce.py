"""MLinExpr reductions, evaluation, copies and text form."""

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy import _core
from tevanopy._core import LinExpr
from tevanopy._exception import TevanoError
from tevanopy._model import Model, _test_calls
from tevanopy._ndexpr import MLinExpr, MVar
from tevanopy._tvx import TVX
from testtools import cells, holds_whole_value, terms, vec


# ---------------------------------------------------------------------------------------
# sum


def test_sum_of_everything(e, y):
    s = e.sum()
    assert type(s) is MLinExpr and s.shape == () and not s._is_compact
    assert cells(s) == [(15.0, [(1.0, v) for v in y._vararr.ravel().tolist()])]


@pytest.mark.parametrize("axis, shape, groups", [(0, (3,), [[0, 3], [1, 4], [2, 5]]), (1, (2,), [[0, 1, 2], [3, 4, 5]]),
                                                 (-1, (2,), [[0, 1, 2], [3, 4, 5]])])
def test_sum_over_one_axis(e, y, axis, shape, groups):
    s = e.sum(axis=axis)
    flat = y._vararr.ravel().tolist()
    assert s.shape == shape
    assert cells(s) == [(float(sum(g)), [(1.0, flat[k]) for k in g]) for g in groups]


@pytest.mark.parametrize(
    "view, order",
    [(lambda a: a[:, ::-1], [0, 1, 2, 3, 4, 5]), (lambda a: a.T, [0, 1, 2, 3, 4, 5]),
     (lambda a: np.asfortranarray(a), [0, 3, 1, 4, 2, 5])],
    ids=["reversed", "transposed", "fortran-copy"],
)
def test_sum_terms_follow_memory_order(e, y, view, order):
    s = MLinExpr(view(e._learr)).sum()
    flat = y._vararr.ravel().tolist()
    assert [v for _, v in cells(s)[0][1]] == [flat[k] for k in order]


def test_sum_keeps_repeated_variables_and_never_touches_source_lists(x):
    a = x.tolist()[0]
    g = MLinExpr._from_mvar_full(vec([a, a]))
    first = g.sum()
    second = g.sum()
    assert cells(first) == cells(second) == [(0.0, [(1.0, a), (1.0, a)])]
    assert cells(g) == [(0.0, [(1.0, a)])] * 2


def test_sum_of_compact_and_of_subclass(x):
    class Sub(MLinExpr):
        pass

    c = Sub._from_mvar(x)
    s = c.sum()
    assert type(s) is MLinExpr and not c._is_compact
    assert cells(s) == [(0.0, [(1.0, v) for v in x.tolist()])]


def test_sum_of_0d_gives_own_lists(x):
    g = MLinExpr._from_mvar_full(x[0])
    s = g.sum()
    assert s._learr[()] is not g._learr[()] and cells(s) == cells(g)


@pytest.mark.parametrize("axis, shape", [(0, (3,)), (1, (0,)), (None, ())])
def test_sum_without_elements(axis, shape):
    s = MLinExpr._zeros_full((0, 3)).sum(axis)
    assert s.shape == shape and cells(s) == [(0.0, [])] * int(np.prod(shape))


def test_sum_flattens_the_receiver(x):
    g = MLinExpr._from_mvar_full(x)
    le = g._learr[1]
    le += 2.0
    _core._make_deferred(le)
    s = g.sum()
    assert holds_whole_value(le) and cells(s)[0][0] == 2.0


@pytest.mark.parametrize("axis, shown", [(7, "7"), (-3, "-3"), (np.int64(5), "5")])
def test_sum_axis_error(x, axis, shown):
    g = MLinExpr._from_mvar(x)
    with pytest.raises(TevanoError) as info:
        g.sum(axis)
    assert info.value.args == (-1, "Invalid axis specifications: " + shown)
    assert isinstance(info.value.__context__, IndexError) and info.value.__cause__ is None
    assert not g._is_compact


def test_sum_axis_error_leaves_receiver_unflattened(x):
    g = MLinExpr._from_mvar_full(x)
    le = g._learr[0]
    le += 1.0
    _core._make_deferred(le)
    with pytest.raises(TevanoError):
        g.sum(4)
    assert not holds_whole_value(le)


def test_sum_other_axis_errors_propagate(x):
    with pytest.raises(TypeError):
        MLinExpr._from_mvar(x).sum("0")


WORKERS = ["_convert_to_full", "_to_full", "_concat_matmulparts", "_flatten", "_clear_compact", "_clear_full",
           "_copy_compact", "_copy_full"]


def recording():
    """A subclass of MLinExpr that records, in order, the calls of its form workers."""
    calls = []

    def wrap(name):
        member = getattr(MLinExpr, name)

        def spy(self, *args):
            calls.append(name)
            return member(self, *args)

        return spy

    cls = type("Recording", (MLinExpr,), {name: wrap(name) for name in WORKERS})
    cls.calls = calls
    return cls


@pytest.mark.parametrize(
    "compact, operation, expected",
    [
        (True, "clear", ["_clear_compact"]),
        (False, "clear", ["_clear_full"]),
        (True, "copy", ["_copy_compact", "_concat_matmulparts"]),
        (False, "copy", ["_copy_full", "_convert_to_full"]),
        (True, "sum", ["_convert_to_full", "_flatten"]),
        (True, "getValue", ["_concat_matmulparts"]),
        (True, "__repr__", ["_to_full"]),
        (False, "__repr__", []),
    ],
)
def test_members_reach_the_workers_of_the_receiver(x, compact, operation, expected):
    cls = recording()
    g = cls._from_mvar(x) if compact else cls._from_mvar_full(x)
    assert g._is_compact == compact
    del cls.calls[:]
    getattr(g, operation)()
    # The workers may call one another in turn; the member's own calls come in order.
    rest = iter(cls.calls)
    assert all(name in rest for name in expected) and bool(cls.calls) == bool(expected)


# ---------------------------------------------------------------------------------------
# clear, _flatten, _normalize


def test_clear_compact_keeps_the_constant_array(x, model):
    g = MLinExpr._from_compact_affine_expr(A=np.eye(3), x_right=x, b=np.array([1.0, 2.0, 3.0]))
    parts, const = g._matmulparts, g._const
    assert g.clear() is None
    assert g._is_compact and g._matmulparts == [] and g._matmulparts is not parts
    assert g._const is const and const.tolist() == [0.0, 0.0, 0.0]
    calls = _test_calls("TVXgetdblattrlist")
    assert g.getValue().tolist() == [0.0, 0.0, 0.0] and _test_calls("TVXgetdblattrlist") == calls
    assert g.getConstant().tolist() == [0.0, 0.0, 0.0]


def test_clear_full_through_a_view(e):
    objects = list(e._learr.flat)
    e[0, 1:].clear()
    assert cells(e)[:3] == [terms(objects[0]), (0.0, []), (0.0, [])]
    assert all(a is b for a, b in zip(objects, e._learr.flat))


def test_flatten_and_normalize_leave_compact_alone(x):
    g = MLinExpr._from_mvar(x)
    g._matmulparts.append(g._matmulparts[0])
    assert g._flatten() is None and g._normalize() is None and len(g._matmulparts) == 2


def test_normalize_keeps_values(x):
    a = x.tolist()[0]
    g = MLinExpr._from_mvar_full(vec([a, a])).sum(None)
    g._normalize()
    assert cells(g) == [(0.0, [(2.0, a)])]


@pytest.mark.parametrize("method", ["clear", "_normalize", "getConstant"])
def test_zero_size_full_refusals(method):
    with pytest.raises(ValueError):
        getattr(MLinExpr._zeros_full((2, 0)), method)()


def test_zero_size_full_acceptances():
    z = MLinExpr._zeros_full((2, 0))
    assert z._flatten() is None and z.sum().shape == ()
    v = z.getValue()
    assert v.shape == (2, 0) and v.dtype == np.float64
    c = MLinExpr.zeros(0)
    assert c.clear() is None and c.getConstant().shape == (0,) and c.getValue().shape == (0,)


@pytest.mark.parametrize(
    "method, exc",
    [("clear", AttributeError), ("_flatten", AttributeError), ("_normalize", AttributeError),
     ("_copy_full", AttributeError), ("sum", AttributeError)],
)
def test_none_elements_fail_at_the_method_call(method, exc):
    g = MLinExpr(np.array([LinExpr(), None], dtype=object))
    with pytest.raises(exc):
        getattr(g, method)()


@pytest.mark.parametrize("method", ["clear", "_flatten", "_normalize", "_copy_full", "sum", "getValue", "getConstant"])
@pytest.mark.parametrize("learr", [lambda: np.array([LinExpr(), 5], dtype=object), lambda: np.zeros(2)],
                         ids=["int-element", "float-array"])
def test_other_elements_raise_type_error(method, learr):
    g = MLinExpr(learr())
    if method in ("getValue", "getConstant") and learr().dtype == object:
        with pytest.raises(AttributeError):
            getattr(g, method)()
        return
    with pytest.raises(TypeError, match="Cannot convert"):
        getattr(g, method)()


def test_read_only_element_array_is_refused(e):
    e._learr.flags.writeable = False
    with pytest.raises(ValueError):
        e.clear()


# ---------------------------------------------------------------------------------------
# getConstant, getValue


def test_get_constant_copies(e, x):
    c = e.getConstant()
    assert c.dtype == np.float64 and c.tolist() == [[0, 1, 2], [3, 4, 5]]
    c[0, 0] = 9
    assert e.getConstant()[0, 0] == 0
    g = MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0]))
    d = g.getConstant()
    assert d is not g._const and d.tolist() == [1.0, 2.0]
    assert MLinExpr._from_mvar_full(x[0]).getConstant().shape == ()


def test_get_value_compact(model):
    x = model.addMVar(3)
    model.update()
    model._test_set_attr("X", [1.0, 2.0, 2 * TVX.INFINITY])
    A = np.array([[1.0, 1.0, 0.0], [0.0, 2.0, 0.0], [0.0, 0.0, -1.0]])
    g = MLinExpr._from_compact_affine_expr(A=A, x_right=x, b=np.array([0.5, 0.5, 0.5]))
    g._matmulparts.append(g._matmulparts[0])
    calls = _test_calls("TVXgetdblattrlist")
    value = g.getValue()
    assert _test_calls("TVXgetdblattrlist") == calls + 1
    assert value.tolist() == [6.5, 8.5, -np.inf] and len(g._matmulparts) == 1 and g._is_compact
    h = MLinExpr._from_matmul_right(A=np.array([1.0, 1.0, 0.0]), x=x)
    assert h.getValue().shape == () and h.getValue() == 3.0


@pytest.mark.parametrize(
    "kind",
    [sp.csr_matrix, sp.csc_matrix, sp.coo_matrix, sp.csr_array, sp.csc_array, np.asarray],
    ids=["csr", "csc", "coo", "csr-array", "csc-array", "dense"],
)
def test_get_value_of_a_part_of_any_kind(model, kind):
    x = model.addMVar(2)
    model.update()
    model._test_set_attr("X", [1.0, 10.0])
    A = np.array([[1.0, 2.0], [0.0, 3.0]])
    g = MLinExpr._from_mvar(x)
    g._matmulparts = [(kind(A), x)]
    g._const[:] = 0.5
    assert g.getValue().tolist() == [21.5, 30.5]


@pytest.mark.parametrize("kind", [sp.csr_matrix, sp.csc_matrix], ids=["csr", "csc"])
def test_get_value_refuses_a_damaged_part(model, kind):
    x = model.addMVar(2)
    model.update()
    A = kind(np.array([[1.0, 2.0], [0.0, 3.0]]))
    A.indices[-1] = 1000
    g = MLinExpr._from_mvar(x)
    g._matmulparts = [(A, x)]
    with pytest.raises(IndexError):
        g.getValue()


def test_get_value_reads_the_part_as_it_is_after_the_solution_values(model):
    # Reading X may run code (a property of a handle subclass) that resizes the part's
    # arrays in place: the product reads what they hold afterwards.
    x = model.addMVar(3)
    model.update()
    A = sp.csr_matrix(np.arange(1.0, 13.0).reshape(4, 3))
    A.data, A.indices, A.indptr = A.data.copy(), A.indices.copy(), A.indptr.copy()

    class Empties(MVar):
        @property
        def X(self):
            for a in (A.data, A.indices, A.indptr):
                a.resize(0, refcheck=False)
            return np.ones(3)

    g = MLinExpr(matmulparts=[(A, Empties(x._vararr))], b=np.zeros(4))
    with pytest.raises(ValueError, match="index pointer"):
        g.getValue()


def test_get_value_full(model):
    x = model.addMVar((2, 1))
    model.update()
    model._test_set_attr("X", [3.0, 4.0])
    g = MLinExpr._from_mvar_full(x)
    g[1] = 7.0
    v = g.getValue()
    assert v.dtype == np.float64 and v.tolist() == [[3.0], [7.0]] and not g._is_compact


def test_get_value_refuses_variables_of_another_model(model):
    other = Model("other")
    try:
        a = model.addMVar(2)
        b = other.addMVar(2)
        model.update()
        other.update()
        mixed = vec(a.tolist() + b.tolist())
        g = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((1, 4))), mixed)], b=np.zeros(1))
        calls = _test_calls("TVXgetdblattrlist")
        with pytest.raises(TevanoError) as info:
            g.getValue()
        assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
        assert _test_calls("TVXgetdblattrlist") == calls
    finally:
        other.dispose()


# ---------------------------------------------------------------------------------------
# copies


def test_compact_copy_without_parts():
    g = MLinExpr._from_compact_affine_expr(b=np.array([1.0, 2.0]))
    c = g.copy()
    assert type(c) is MLinExpr and c._is_compact and c._matmulparts == [] and c._matmulparts is not g._matmulparts
    assert c._const is not g._const and c._const.tolist() == [1.0, 2.0]
    c._const += 2.0
    assert g._const.tolist() == [1.0, 2.0]


def test_compact_copy_merges_parts(x):
    class Sub(MLinExpr):
        pass

    g = Sub._from_mvar(x)
    g._matmulparts.extend([g._matmulparts[0]] * 2)
    c = g.copy()
    assert type(c) is MLinExpr and len(g._matmulparts) == 1 and len(c._matmulparts) == 1
    (A, xv), (B, xc) = g._matmulparts[0], c._matmulparts[0]
    assert B is not A and xc is not xv and xc._vararr is xv._vararr
    assert not np.shares_memory(A.data, B.data) and not np.shares_memory(A.indices, B.indices)
    assert cells(c._to_full()) == cells(g._to_full())
    B.data[:] = 0
    assert A.data.all()


def test_full_copy(e):
    c = e.copy()
    assert type(c) is MLinExpr and cells(c) == cells(e)
    assert not any(a is b for a, b in zip(c._learr.flat, e._learr.flat))
    c.clear()
    assert cells(e)[5][0] == 5.0


@pytest.mark.parametrize("shape", [(0,), (2, 0), ()])
def test_full_copy_of_small_shapes(shape):
    z = MLinExpr._zeros_full(shape)
    c = z._copy_full()
    assert c.shape == shape and cells(c) == cells(z)


def test_full_copy_of_a_strided_view(e):
    view = MLinExpr(e._learr[:, ::-2])
    c = view.copy()
    assert cells(c) == [terms(le) for le in e._learr[:, ::-2].flat]


def test_copy_without_keep_compact_converts_the_receiver(x, keep_full):
    g = MLinExpr._from_compact_affine_expr(A=np.eye(3), x_right=x)
    c = g.copy()
    assert not g._is_compact and not c._is_compact and cells(c) == cells(g)


def test_copy_compact_needs_the_compact_form(e):
    with pytest.raises(TypeError):
        e._copy_compact()


def test_copy_reads_keep_compact_through_the_instance(x):
    g = MLinExpr._from_compact_affine_expr(A=np.eye(3), x_right=x)
    g._keep_compact = 0
    g.copy()
    assert not g._is_compact


# ---------------------------------------------------------------------------------------
# text form


def test_text_of_a_full_expression():
    z = MLinExpr._zeros_full(2)
    assert repr(z) == str(z) == "<MLinExpr (2,)>\narray([ 0.0,  0.0])"
    assert repr(MLinExpr._zeros_full(0)) == "<MLinExpr (0,)>\narray([])"
    assert repr(MLinExpr._zeros_full(())) == "<MLinExpr ()>\narray( 0.0)"


def test_text_markers_of_compact_expressions(x):
    assert repr(MLinExpr.zeros(3)).startswith("<MLinExpr (3,) >\n")
    g = MLinExpr._from_mvar(x)
    assert repr(g).startswith("<MLinExpr (3,)  >\n")
    g._matmulparts.extend([g._matmulparts[0]] * 2)
    first, second = repr(g), repr(g)
    assert first.startswith("<MLinExpr (3,)   >\n") and second.startswith("<MLinExpr (3,)  >\n")
    assert first.split("\n", 1)[1] == second.split("\n", 1)[1]
    assert g._is_compact


def test_text_restores_print_options_on_failure():
    class Unprintable:
        def __str__(self):
            raise RuntimeError("no text")

    before = np.get_printoptions()
    with pytest.raises(RuntimeError, match="no text"):
        repr(MLinExpr(np.array([Unprintable()], dtype=object)))
    assert np.get_printoptions() == before


def test_text_keeps_the_callers_print_options(model):
    x = model.addMVar(50)
    model.update()
    with np.printoptions(threshold=5, edgeitems=1):
        text = repr(MLinExpr._from_mvar_full(x))
    assert "..." in text and "dtype" not in text and text.endswith(")")


def test_get_constant_survives_elements_that_reallocate_the_array(model):
    # Element code may resize the array being walked; the walk reads elements taken out
    # beforehand, never the freed memory.
    x = model.addMVar(3)
    model.update()
    e = MLinExpr._from_mvar_full(x)
    cells = np.empty(3, dtype=object)

    class Cell:
        def getConstant(self):
            return 1.0

    class Resizing(Cell):
        def getConstant(self):
            cells.resize(100000, refcheck=False)
            return 2.0

    cells[:] = [Cell(), Resizing(), Cell()]
    e.__dict__["_learr"] = cells
    assert e.getConstant().tolist() == [1.0, 2.0, 1.0]
