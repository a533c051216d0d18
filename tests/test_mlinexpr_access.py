"""MLinExpr element access: indexing (views share elements, copies do not) and item
assignment (targets rewritten in place, refused values change nothing)."""

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy import _core
from tevanopy._core import LinExpr, QuadExpr
from tevanopy._ndexpr import MLinExpr, MVar
from testtools import cells, fields, holds_whole_value, terms


@pytest.fixture
def x(model):
    v = model.addMVar(4)
    model.update()
    return v


@pytest.fixture
def f(x):
    """A full (4,) expression: element k is 1.0 x[k] + k."""
    out = MLinExpr._from_mvar_full(x)
    for k, le in enumerate(out._learr):
        le += float(k)
    return out


# ---------------------------------------------------------------------------------------
# Indexing


@pytest.mark.parametrize(
    "key, shared",
    [
        (0, True),
        ((1, 2), True),
        ((slice(None), slice(None, None, -2)), True),
        (Ellipsis, True),
        ((None, 1), True),
        ((slice(None), [0, 1]), False),  # numpy sets a base here, yet nothing is shared
        ([1, 0], False),
        (np.array([[True, False, True], [False, True, False]]), False),
        ((slice(None), np.array([2])), False),
    ],
    ids=repr,
)
def test_indexing_shares_exactly_the_views(e, key, shared):
    sub = e[key]
    expected = e._learr[key]
    assert type(sub) is MLinExpr and not sub._is_compact
    expected = np.asarray(expected)
    assert sub.shape == expected.shape
    same = [a is b for a, b in zip(sub._learr.flat, expected.flat)]
    assert all(same) if shared else not any(same)
    assert cells(sub) == [terms(le) for le in expected.flat]
    before = cells(e)
    sub.clear()
    assert (cells(e) != before) == shared


def test_single_element_is_a_0d_view(f):
    first = f[0]
    assert first.shape == () and first._learr[()] is f._learr[0]
    element = f._learr[0]
    f[0] += 1.0  # the sum acts on the shared object; the write-back finds it in place
    assert f._learr[0] is element and cells(f)[0][0] == 1.0


def test_indexing_converts_for_good(x):
    g = MLinExpr._from_mvar(x)
    with pytest.raises(IndexError):
        g[10]
    assert not g._is_compact
    assert MLinExpr._from_mvar(x)[1:3].shape == (2,)


# ---------------------------------------------------------------------------------------
# Assignment: the rows of the dispatch


def test_assign_linexpr_gives_each_target_its_own_lists(f, x, model):
    v = model.addVar()
    model.update()
    le = LinExpr(2.0, v)
    le += 1.5
    f[0:2] = le
    assert cells(f)[:2] == [(1.5, [(2.0, v)])] * 2
    own = [fields(t)[:2] for t in f._learr[:2]]
    assert len({p for pair in own for p in pair} | set(fields(le)[:2])) == 6
    target = f._learr[0]
    target += x.tolist()[3]
    assert terms(f._learr[1]) == (1.5, [(2.0, v)]) and terms(le) == (1.5, [(2.0, v)])


def test_assign_var(f, model):
    v = model.addVar()
    model.update()
    f[1] = v
    assert cells(f)[1] == (0.0, [(1.0, v)])


def test_assign_deferred_linexpr_leaves_whole_values(f, model):
    v, w = model.addVar(), model.addVar()
    model.update()
    le = LinExpr([1.0, 2.0], [v, w])
    le += 3.0
    _core._make_deferred(le)
    assert not holds_whole_value(le)
    f[1:3] = le
    for t in f._learr[1:3]:
        assert holds_whole_value(t) and terms(t) == terms(le)
    assert not holds_whole_value(le)  # the caller's object is left alone


def test_assign_to_a_selection_holding_the_value_skips_it(f):
    le = f._learr[2]
    before = fields(le)
    f[1:3] = le
    assert fields(le) == before and cells(f)[1] == terms(le)


@pytest.mark.parametrize(
    "value, expected",
    [
        (3.0, [3.0, 3.0]),
        (np.int8(4), [4.0, 4.0]),
        (np.array([1.0, 2.0]), [1.0, 2.0]),
        (np.array([7]), [7.0, 7.0]),
        ([1, 2], [1.0, 2.0]),
        (sp.csr_matrix(np.array([[5.0, 6.0]]))[0].toarray().ravel(), [5.0, 6.0]),
    ],
    ids=["float", "numpy-int", "array", "broadcast", "list", "dense-row"],
)
def test_assign_numbers_removes_the_terms(f, value, expected):
    f[0:2] = value
    assert cells(f)[:2] == [(c, []) for c in expected]
    assert cells(f)[2][1] != []


def test_assign_repeated_targets_accumulates(f):
    f[[0, 0]] = [1.0, 2.0]
    assert cells(f)[0] == (3.0, [])


def test_assign_mvar(e, y, model):
    z = model.addMVar(3)
    model.update()
    e[:, :] = z
    assert cells(e) == [(0.0, [(1.0, var)]) for var in z.tolist() * 2]
    e[0] = y[1]
    assert cells(e)[:3] == [(0.0, [(1.0, var)]) for var in y.tolist()[1]]


def test_assign_full_expression(f, x):
    source = MLinExpr._from_mvar_full(x[::-1])
    f[:] = source
    assert cells(f) == cells(source)
    assert not any(a is b for a, b in zip(f._learr, source._learr))
    assert all(holds_whole_value(t) for t in f._learr)


def test_assign_compact_expression_merges_its_parts(f, x):
    value = MLinExpr._from_mvar(x[:2])
    value._matmulparts.append(value._matmulparts[0])
    f[0:2] = value
    assert value._is_compact and len(value._matmulparts) == 1
    first, second = x.tolist()[:2]
    assert cells(f)[:2] == [(0.0, [(1.0, first), (1.0, first)]), (0.0, [(1.0, second), (1.0, second)])]
    assert cells(value._to_full()) == cells(f)[:2]


def test_assign_broadcast_expression_and_repeated_targets(f, x):
    one = MLinExpr._from_mvar_full(x[3:])  # shape (1,)
    f[0:3] = one
    assert cells(f)[:3] == [(0.0, [(1.0, x.tolist()[3])])] * 3
    two = MLinExpr._from_mvar_full(x[:2])
    f[[1, 1]] = two
    assert cells(f)[1] == (0.0, [(1.0, x.tolist()[1])])  # the last write wins


def test_assign_deferred_source_elements_leave_whole_values(f, x):
    source = MLinExpr._from_mvar_full(x[:2])
    for le in source._learr:
        le += 1.0
        _core._make_deferred(le)
    f[2:] = source
    assert all(holds_whole_value(t) for t in f._learr[2:])
    assert cells(f)[2:] == cells(source)


def test_assign_the_selection_itself_changes_nothing(f):
    before = cells(f)
    objects = list(f._learr)
    f[:] = f
    f[1:3] = f[1:3]
    f._setitem_mlinexpr(slice(2, 2), f[2:2])  # empty, and already matching
    assert cells(f) == before and all(a is b for a, b in zip(objects, f._learr))


def test_assign_shifted_overlap_reads_the_old_values(f):
    before = cells(f)
    f[1:] = f[:-1]
    assert cells(f) == before[:1] + before[:-1]


@pytest.mark.parametrize(
    "key, value",
    [(Ellipsis, 0.0), ((Ellipsis, 0), 2.0), ((0, Ellipsis), np.array([1.0, 2.0, 3.0]))],
    ids=["ellipsis", "ellipsis-first", "ellipsis-last"],
)
def test_assign_with_an_ellipsis_key(e, key, value):
    e[key] = value
    expected = np.zeros((2, 3))
    expected[...] = np.arange(6).reshape(2, 3)
    expected[key] = value
    consts = [c for c, _ in cells(e)]
    assert consts == expected.ravel().tolist()


def recording(names):
    """A subclass of MLinExpr that records the calls of the named members (in order) and
    the type of their last argument, then runs the member itself."""
    calls = []

    def wrap(name):
        member = getattr(MLinExpr, name)

        def spy(self, *args):
            calls.append((name, type(args[-1]) if args else None))
            return member(self, *args)

        return spy

    cls = type("Recording", (MLinExpr,), {name: wrap(name) for name in names})
    cls.calls = calls
    return cls


SETITEM_ROUTINES = ["_convert_to_full", "_setitem_linexpr", "_setitem_mlinexpr", "_setitem_iaddable"]


@pytest.mark.parametrize(
    "value, routine, passed",
    [
        ("linexpr", "_setitem_linexpr", LinExpr),
        ("var", "_setitem_linexpr", LinExpr),
        ("mvar", "_setitem_iaddable", MVar),
        (np.array([1, 2]), "_setitem_iaddable", np.ndarray),
        ("compact", "_setitem_mlinexpr", MLinExpr),
        ("full", "_setitem_mlinexpr", MLinExpr),
        (2.0, "_setitem_iaddable", float),
        (np.float32(2.0), "_setitem_iaddable", np.float32),
        ([1.0, 2.0], "_setitem_iaddable", np.ndarray),
    ],
    ids=["linexpr", "var", "mvar", "int-array", "compact", "full", "float", "numpy-float", "list"],
)
def test_assignment_dispatches_through_the_routines(x, value, routine, passed):
    value = {
        "linexpr": LinExpr(2.0, x.tolist()[0]),
        "var": x.tolist()[0],
        "mvar": x[:2],
        "compact": MLinExpr._from_mvar(x[:2]),
        "full": MLinExpr._from_mvar_full(x[:2]),
    }.get(value, value) if isinstance(value, str) else value
    cls = recording(SETITEM_ROUTINES)
    g = cls._from_mvar(x)
    assert g._is_compact
    g[0:2] = value
    assert cls.calls == [("_convert_to_full", None), (routine, passed)]


# ---------------------------------------------------------------------------------------
# Assignment: refusals


@pytest.mark.parametrize(
    "value, shown",
    [("abc", "<class 'str'>"), (object(), "<class 'object'>"), ({1: 2}, "<class 'dict'>")],
)
def test_assign_unconvertible_value(f, value, shown):
    before = cells(f)
    with pytest.raises(ValueError) as info:
        f[0] = value
    assert str(info.value) == "Cannot assign %s to MLinExpr" % shown
    assert isinstance(info.value.__context__, Exception) and info.value.__cause__ is None
    assert cells(f) == before


def test_assign_lets_base_exceptions_through(f):
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        f[0] = Interrupting()


def test_assign_quadratic_expression_is_refused(f, x):
    q = QuadExpr()
    with pytest.raises(ValueError, match="Cannot assign <class 'tevanopy._core.QuadExpr'> to MLinExpr"):
        f[0] = q


@pytest.mark.parametrize(
    "key, value, exc",
    [
        (slice(0, 2), np.ones(3), ValueError),
        (slice(0, 2), np.array([1j, 2j]), TypeError),
        (slice(0, 2), np.array(["a", "b"]), TypeError),
        (slice(0, 2), "mvar3", ValueError),
        (0, "full2", ValueError),
        (slice(0, 2), 10 ** 400, OverflowError),
    ],
    ids=["shape", "complex", "strings", "mvar-shape", "stretched-selection", "huge-int"],
)
def test_failed_assignment_changes_nothing(f, model, key, value, exc):
    z = model.addMVar(3)
    model.update()
    if isinstance(value, str):
        value = {"mvar3": z, "full2": MLinExpr._from_mvar_full(z[:2])}[value]
    before = cells(f)
    objects = list(f._learr)
    with pytest.raises(exc):
        f[key] = value
    assert cells(f) == before and all(a is b for a, b in zip(objects, f._learr))


@pytest.mark.parametrize("value", [1.0, np.ones(0), LinExpr(), "mvar"], ids=["number", "array", "linexpr", "mvar"])
def test_assign_to_an_empty_selection(x, value, model):
    g = MLinExpr._from_mvar(x)
    if isinstance(value, str):
        value = model.addMVar(0)
        model.update()
    with pytest.raises(ValueError, match="zero-sized"):
        g[2:2] = value
    assert not g._is_compact


def test_assign_keeps_numpy_index_errors(f):
    with pytest.raises(IndexError):
        f[7] = 1.0
    with pytest.raises(IndexError):
        f[7] = LinExpr()
    with pytest.raises(IndexError):
        f[0, 0] = 1.0


def test_assign_through_an_earlier_view(f):
    view = f[1:3]
    f[1:3] = 9.0
    assert [c for c, _ in cells(view)] == [9.0, 9.0]


def test_assign_to_compact_receiver_converts_it(x):
    g = MLinExpr._from_mvar(x)
    with pytest.raises(ValueError):
        g[0] = "text"
    assert not g._is_compact
    g[0] = 4.0
    assert cells(g)[0] == (4.0, [])
