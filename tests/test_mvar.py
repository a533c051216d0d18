"""MVar: construction, shape operations, indexing, text form, attributes and sum."""

import copy

import numpy as np
import pytest

import tevanopy._ndexpr as nd
from tevanopy._core import LinExpr, Var
from tevanopy._exception import TevanoError
from tevanopy._model import _test_calls
from tevanopy._ndexpr import MVar
from tevanopy._tvx import TVX


@pytest.fixture
def x(model):
    """An updated (2, 3) matrix variable."""
    v = model.addMVar((2, 3))
    model.update()
    return v


class Elem:
    """A stand-in element carrying only what the constructor and index codes read."""

    def __init__(self, cmodel, colno=0):
        self._cmodel = cmodel
        self._colno = colno

    def __repr__(self):
        return "Elem(%r)" % (self._cmodel,)


def objects(items, shape=None):
    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return arr if shape is None else arr.reshape(shape)


def shares(a, b):
    return np.shares_memory(a, b)


# ---------------------------------------------------------------------------------------
# Construction


def test_writeable_object_array_is_kept(x):
    arr = x._vararr
    assert MVar(arr)._vararr is arr
    sub = arr.view(type("Sub", (np.ndarray,), {}))
    kept = MVar(sub)._vararr
    assert kept is sub and type(kept).__name__ == "Sub"
    assert MVar(sub)[0]._idxarr().shape == (3,)


def test_read_only_and_other_inputs_get_new_writeable_arrays(x):
    ro = x._vararr.copy()
    ro.flags.writeable = False
    y = MVar(ro)
    assert y._vararr is not ro and y._vararr.flags.writeable
    assert y._vararr.tolist() == ro.tolist()
    z = MVar(x.tolist())
    assert z._vararr.dtype == object and z.shape == (2, 3)
    assert z._vararr.tolist() == x.tolist()


@pytest.mark.parametrize(
    "view",
    [lambda a: a, lambda a: a[::-1], lambda a: a.T, lambda a: a[::-1, ::-2], lambda a: np.asfortranarray(a)],
    ids=["c", "reversed", "transposed", "strided", "fortran"],
)
def test_cmodel_is_that_of_the_first_element_in_row_major_order(view):
    arr = view(objects([Elem(i) for i in range(6)], (2, 3)))
    h = MVar(arr)
    assert h._cmodel == arr.flat[0]._cmodel
    assert list(h.__dict__) == ["_vararr", "_cmodel"]


@pytest.mark.parametrize("shape", [(0,), (2, 0), (0, 0, 3)])
def test_zero_size_handles(shape):
    h = MVar(np.empty(shape, dtype=object))
    assert h._cmodel is None and h.shape == shape and h.size == 0
    assert MVar([])._cmodel is None and MVar([]).shape == (0,)


def test_failed_construction_stores_nothing():
    h = MVar.__new__(MVar)
    with pytest.raises(AttributeError):
        h.__init__([1, 2])
    assert h.__dict__ == {}


def test_fields_are_assigned_through_the_class_setattr(x, monkeypatch):
    seen = []

    class Logged(MVar):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    h = Logged(x._vararr)
    assert seen == ["_vararr", "_cmodel"] and h._vararr is x._vararr and h._cmodel is x._cmodel
    seen.clear()
    monkeypatch.setattr(MVar, "__setattr__", lambda self, name, value: seen.append(name))
    MVar(x._vararr)
    assert seen == ["_vararr", "_cmodel"]


def test_zero_d_handles(model):
    v = model.addVar()
    for h in (MVar.fromvar(v), MVar(v), MVar([[v]])[0, 0]):
        assert h.shape == () and h.ndim == 0 and h.size == 1
        assert h.item() is v and h.tolist() is v


# ---------------------------------------------------------------------------------------
# New handles: views and copies

VIEWS = {
    "transpose": lambda h: h.transpose(),
    "T": lambda h: h.T,
    "reshape": lambda h: h.reshape(3, 2),
    "reshape-tuple": lambda h: h.reshape((6,)),
    "squeeze": lambda h: h[0:1]._squeeze(),
    "basic-index": lambda h: h[1],
    "slice": lambda h: h[:, ::-1],
}
COPIES = {
    "diagonal": lambda h: h.diagonal(),
    "single": lambda h: h[0, 1],
    "advanced-index": lambda h: h[[0, 1]],
    "mask": lambda h: h[np.array([[True, False, True], [False, True, False]])],
    "reshape-F-of-view": lambda h: h.T.reshape(6),
    "fromlist": lambda h: MVar.fromlist(list(h._vararr.flat)),
    "fromvar": lambda h: MVar.fromvar(h._vararr),
}


class SubVar(MVar):
    pass


@pytest.mark.parametrize("op", list(VIEWS), ids=list(VIEWS))
def test_views_share_the_element_array(x, op):
    h = VIEWS[op](SubVar(x._vararr))
    assert type(h) is MVar
    assert shares(h._vararr, x._vararr)
    assert h._vararr.flags.writeable


@pytest.mark.parametrize("op", list(COPIES), ids=list(COPIES))
def test_copies_own_new_arrays_of_the_same_variables(x, op):
    h = COPIES[op](SubVar(x._vararr))
    assert type(h) is MVar
    assert not shares(h._vararr, x._vararr)
    assert h._vararr.flags.writeable
    assert all(any(v is w for w in x._vararr.flat) for v in h._vararr.flat)


def test_copy_shares_the_very_array(x):
    assert x.copy()._vararr is x._vararr
    assert type(SubVar(x._vararr).copy()) is MVar


def test_shape_operations(x):
    v = x._vararr
    assert x.T.tolist() == v.T.tolist() == x.transpose().tolist()
    assert x.reshape(-1, order="F").tolist() == list(v.T.flat)
    assert x.reshape(-1).tolist() == list(v.flat)
    assert x.reshape(6).tolist() == x.reshape((6,)).tolist()
    with pytest.raises(TypeError):
        x.reshape(6, "F")  # an order given by position is part of the shape
    with pytest.raises(ValueError):
        x.reshape(4)
    d = MVar(objects([Elem(i) for i in range(9)], (3, 3))).diagonal
    assert x[0].T.shape == (3,)
    with pytest.raises(ValueError):
        x[0].diagonal()
    assert d(1, 0, 1).shape == (2,)
    assert x[0:1]._squeeze(axis=0).shape == (3,)
    with pytest.raises(ValueError):
        x._squeeze(axis=0)


# ---------------------------------------------------------------------------------------
# Indexing, conversions, protocol


def test_indexing_never_returns_a_bare_var(x):
    cell = x[0, 1]
    assert type(cell) is MVar and cell.shape == ()
    assert cell.item() is x._vararr[0, 1]
    assert [h.item() for h in x[1]] == list(x._vararr[1])
    assert [h.shape for h in x] == [(3,), (3,)]
    assert list(iter(cell)) == []
    with pytest.raises(IndexError):
        x[2]
    with pytest.raises(TypeError):
        x[0, 0] = 1


def test_protocol_follows_from_the_class_contents(x):
    with pytest.raises(TypeError):
        len(x)
    with pytest.raises(TypeError):
        hash(x)
    assert bool(MVar([])) is True
    assert str(x) == repr(x)
    y = x
    y += 1  # no in-place form: the name is rebound to the plain sum
    assert y is not x and type(y).__name__ == "MLinExpr"


def test_conversions(x, model):
    assert x.tolist() == x._vararr.tolist()
    assert MVar(np.empty((2, 0), dtype=object)).tolist() == [[], []]
    assert x._typename == "MVar" and x._typeenum == 1
    assert (x.shape, x.ndim, x.size) == ((2, 3), 2, 6)
    for h in (x, x[0:0]):
        with pytest.raises(ValueError):
            h.item()


# ---------------------------------------------------------------------------------------
# fromlist / fromvar


def test_fromlist(model):
    vs = [model.addVar() for _ in range(4)]
    flat = MVar.fromlist(vs)
    assert flat.shape == (4,) and flat.tolist() == vs
    assert MVar.fromlist(type("L", (list,), {})(vs)).tolist() == vs
    assert MVar.fromlist([]).shape == (0,)
    assert MVar.fromlist(tuple(vs)).tolist() == vs
    nested = MVar.fromlist([vs[:2], vs[2:]])
    assert nested.shape == (2, 2) and nested.tolist() == [vs[:2], vs[2:]]
    assert MVar.fromlist(vs[0]).shape == ()
    assert MVar.fromvar([vs[0], vs[1]]).shape == (2,)


@pytest.mark.parametrize(
    "build, shown",
    [
        (lambda vs: [vs[0], 5], "5"),
        (lambda vs: (vs[0], "abc"), "abc"),
        (lambda vs: [[vs[0], vs[1]], [vs[2]]], None),
    ],
    ids=["number", "string-in-tuple", "ragged"],
)
def test_fromlist_refuses_other_elements(model, build, shown):
    vs = [model.addVar() for _ in range(3)]
    arg = build(vs)
    if shown is None:
        shown = format([vs[0], vs[1]], "")
    with pytest.raises(ValueError) as info:
        MVar.fromlist(arg)
    assert str(info.value) == "MVar.fromlist expects a list of Vars, '%s' is not valid input" % shown


def test_fromlist_survives_checks_that_change_a_shared_array(model):
    v = model.addVar()
    shared = np.empty(3, dtype=object)

    class Meddler:
        @property
        def __class__(self):  # consulted by the isinstance check, which it passes
            shared[:] = None
            shared.resize(100_000, refcheck=False)
            return Var

    class Holder:  # hands numpy its own array, whatever the copy argument says
        def __array__(self, dtype=None, copy=None):
            return shared

    shared[:] = [v, Meddler(), "foreign"]
    with pytest.raises(ValueError) as info:
        MVar.fromlist(Holder())
    assert str(info.value) == "MVar.fromlist expects a list of Vars, 'foreign' is not valid input"


# ---------------------------------------------------------------------------------------
# Index codes, text form


def test_idxarr(x):
    for h in (x, x.T, x[:, ::-2], MVar(np.asfortranarray(x._vararr))):
        idx = h._idxarr()
        assert idx.dtype == np.int32 and idx.shape == h.shape
        assert idx.tolist() == np.vectorize(lambda v: v._colno, otypes=[int])(h._vararr).tolist()
        assert h._idxarr() is not idx
    assert MVar([])._idxarr().shape == (0,)


@pytest.mark.parametrize(
    "read, expected",
    [
        (lambda h: h._idxarr().tolist(), [2, 0, 1, 2]),
        (lambda h: h._indexed_data(np.arange(3.0), float).tolist(), [2.0, 0.0, 1.0, 2.0]),
        (lambda h: repr(h).split("\n")[0], "<MVar (4,)>"),
    ],
    ids=["idxarr", "indexed_data", "repr"],
)
def test_index_codes_survive_elements_that_change_the_array(model, read, expected):
    # An element's `_colno` may run any code: here it empties the array's slots and
    # reallocates its buffer while the codes are being read.
    vs = model.addMVar(3).tolist()
    model.update()
    arr = np.empty(4, dtype=object)  # owns its buffer, so it can be reallocated
    arr[1:] = vs

    class Meddler:
        _cmodel = vs[0]._cmodel

        @property
        def _colno(self):
            arr[:] = None
            arr.resize(100_000, refcheck=False)
            return 2

    arr[0] = Meddler()
    assert read(MVar(arr)) == expected


@pytest.mark.parametrize(
    "codes, read, expected",
    [
        ([-1, -5, 0], lambda h: repr(h).split("\n")[0], "<MVar (3,) *awaiting update* (some removed)>"),
        ([2, 1, 0], lambda h: h._indexed_data(np.arange(10.0, 13.0), float).tolist(), [12.0, 11.0, 10.0]),
        ([2, -1, 0], lambda h: h._indexed_data(np.arange(3.0), float), TevanoError),
    ],
    ids=["repr", "indexed_data", "indexed_data pending"],
)
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_members_read_the_codes_of_a_replaced_idxarr(model, codes, read, expected, where):
    vs = model.addMVar(3)
    model.update()
    replaced = lambda self=None: np.array(codes, dtype=np.int32)  # noqa: E731
    if where == "subclass":
        h = type("Sub", (MVar,), {"_idxarr": replaced})(vs._vararr)
    else:
        h = MVar(vs._vararr)
        h._idxarr = replaced
    if expected is TevanoError:
        with pytest.raises(TevanoError) as info:
            read(h)
        assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    else:
        assert read(h) == expected


@pytest.fixture
def coded(model):
    """Variables with the codes 0, 1 (valid), -1 (awaiting) and <= -2 (removed)."""
    a, b, c = model.addVar(), model.addVar(), model.addVar()
    model.update()
    model.remove(c)
    model.update()
    d = model.addVar()
    assert (a._colno, b._colno, d._colno) == (0, 1, -1) and c._colno <= -2
    return a, b, c, d


def test_indexed_data(coded):
    a, b, c, d = coded
    h = MVar.fromlist([[b, a], [a, b]])
    res = h._indexed_data([10, 20, 30], np.float64)
    assert res.dtype == np.float64 and res.tolist() == [[20.0, 10.0], [10.0, 20.0]]
    assert h.T._indexed_data(np.array([1, 2]), "i").tolist() == [[2, 1], [1, 2]]
    for bad in ([a, d], [c, a]):
        with pytest.raises(TevanoError) as info:
            MVar.fromlist(bad)._indexed_data([1.0, 2.0, 3.0], float)
        assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    with pytest.raises(IndexError):
        MVar.fromlist([b])._indexed_data([1.0], float)


@pytest.mark.parametrize("dtype", [None, np.float64, np.int64])
def test_indexed_data_is_a_new_array(coded, dtype):
    a, b, _, _ = coded
    data = np.array([1.5, 2.5])
    res = MVar.fromlist([b, a, b])._indexed_data(data, dtype)
    assert res.tolist() == [2, 1, 2] if dtype is np.int64 else res.tolist() == [2.5, 1.5, 2.5]
    res[...] = 0
    assert data.tolist() == [1.5, 2.5] and not np.shares_memory(res, data)


@pytest.mark.parametrize(
    "pick, marks",
    [
        (lambda a, b, c, d: [a, b], ""),
        (lambda a, b, c, d: [a, d, c], " *awaiting update* (some removed)"),
        (lambda a, b, c, d: [c, a], " (some removed)"),
        (lambda a, b, c, d: [d], " *awaiting update*"),
    ],
    ids=["updated", "both", "removed", "awaiting"],
)
def test_repr_markers(coded, pick, marks):
    vs = pick(*coded)
    h = MVar.fromlist(vs)
    body = repr(h._vararr)
    assert repr(h) == "<MVar (%d,)%s>\n%s)" % (len(vs), marks, body[: body.rfind(",")])


def test_repr_of_empty_and_0d_handles(model):
    assert repr(MVar([])) == "<MVar (0,)>\narray([])"
    v = model.addVar()
    model.update()
    assert repr(MVar.fromvar(v)) == "<MVar ()>\narray(%r)" % (v,)
    wide = MVar(np.array([model.addVar() for _ in range(40)], dtype=object))
    body = repr(wide._vararr)
    assert repr(wide).endswith(body[: body.rfind(",")] + ")")


@pytest.mark.parametrize(
    "member",
    ["copy", "tolist", "fromlist", "fromvar", "transpose", "T", "reshape", "item", "sum", "diagonal", "getAttr",
     "setAttr"],
)
def test_docstring_layout(member):
    doc = getattr(MVar, member).__doc__
    assert doc.startswith("PROPERTY:\n" if member == "T" else "ROUTINE:\n")
    for label in ("PURPOSE:", "RETURN VALUE:", "EXAMPLE:"):
        assert "\n%s\n" % label in doc
    assert ("NOTES:" in doc) == (member in ("getAttr", "setAttr"))


def test_toexpr_hands_over_to_the_linear_matrix_expression(x, monkeypatch):
    calls = []

    class Recorder:
        @classmethod
        def _from_mvar(cls, fromobj):
            calls.append(fromobj)
            return "expr"

    monkeypatch.setattr(nd, "MLinExpr", Recorder)
    assert x._toexpr() == "expr" and calls == [x]


# ---------------------------------------------------------------------------------------
# Attribute protocol


@pytest.fixture
def recorded_writes(monkeypatch):
    """The list writes that reach attribute access, recorded instead of made."""
    writes = []

    def record(obj, attrname, attrtype, indlist, newval):
        writes.append((attrname, attrtype, list(indlist), list(newval)))

    monkeypatch.setattr(nd, "_settypedattrlist", record)
    return writes


SET_FORMS = [
    ("int", (2, 3), 1, [1.0] * 6),
    ("float", (3,), 2.5, [2.5] * 3),
    ("bool", (2,), True, [1.0] * 2),
    ("numpy-scalar", (2,), np.int64(3), [3.0] * 2),
    ("string", (2,), "abc", ["abc"] * 2),
    ("one-element-array", (2, 3), np.array([[5]]), [5.0] * 6),
    ("full-array", (2, 2), np.array([[1, 2], [3, 4]]), [1, 2, 3, 4]),
    ("non-contiguous-array", (2, 2), np.array([[1, 2], [3, 4]]).T, [1, 3, 2, 4]),
    ("list", (3,), [1, 2, 3], [1, 2, 3]),
    ("one-item-list", (2, 2), [7], [7] * 4),
    ("generator", (3,), (i for i in "xyz"), ["x", "y", "z"]),
    ("set-of-one", (2,), {4}, [4, 4]),
    ("dict", (2,), {"a": 1, "b": 2}, ["a", "b"]),
    ("0d-number", (), 3, [3.0]),
    ("0d-one-item-list", (), [9], [9]),
    ("0d-array", (), np.array(2.0), [2.0]),
]


@pytest.mark.parametrize("shape, value, expected", [f[1:] for f in SET_FORMS], ids=[f[0] for f in SET_FORMS])
def test_setattr_value_forms(model, recorded_writes, shape, value, expected):
    h = model.addMVar(shape)
    model.update()
    h.setAttr("LB", value)
    ((name, attrtype, indices, values),) = recorded_writes
    assert (name, attrtype) == ("LB", 2)
    assert indices == h._idxarr().ravel().tolist()
    assert values == expected
    assert [type(v) for v in values] == [type(e) for e in expected] or isinstance(value, np.ndarray)
    if isinstance(value, np.ndarray) and value.size > 1:
        assert all(isinstance(v, np.generic) for v in values)


@pytest.mark.parametrize(
    "shape, value, exc, text",
    [
        ((2, 3), np.ones((3, 2)), AttributeError, "Shape mismatch"),
        ((1, 3), [1, 2, 3], AttributeError, "Shape mismatch"),
        ((3,), [1, 2], AttributeError, "Shape mismatch"),
        ((2,), [], AttributeError, "Shape mismatch"),
        ((2,), None, AttributeError, "Use scalar or ndarray to set attribute"),
        ((2,), object(), AttributeError, "Use scalar or ndarray to set attribute"),
        ((2,), np.array(["abc"]), ValueError, None),
    ],
    ids=["array-shape", "list-on-2d", "list-length", "empty-list", "none", "object", "string-array"],
)
def test_setattr_refusals_write_nothing(model, recorded_writes, shape, value, exc, text):
    h = model.addMVar(shape)
    model.update()
    with pytest.raises(exc) as info:
        h.setAttr("LB", value)
    if text is not None:
        assert info.value.args == (text,)
    assert recorded_writes == []


def test_attribute_round_trip_in_row_major_order(x):
    values = np.arange(6.0).reshape(3, 2)
    x.T.LB = values
    assert np.array_equal(x.T.LB, values) and np.array_equal(x.LB, values.T)
    x.UB = 5
    lb = x.getAttr("LB")
    assert lb.dtype == np.float64 and lb.shape == (2, 3)
    assert np.array_equal(x.UB, np.full((2, 3), 5.0))
    x[0].VLabel = ["a", "b", "c"]
    assert x.VLabel.dtype == object and x.VLabel[0].tolist() == ["a", "b", "c"]
    x.VKind = "I"
    assert x.VKind.dtype == np.dtype("U1") and set(x.VKind.flat) == {"I"}
    x.VPriority = np.array([[1, 2, 3], [4, 5, 6]])
    assert x.VPriority.dtype == np.int32 and x.VPriority.tolist() == [[1, 2, 3], [4, 5, 6]]
    x.UB = float("inf")
    assert np.isinf(x.UB).all()
    assert x[0, 0].LB.shape == ()


def test_attribute_messages(x, model):
    with pytest.raises(AttributeError) as info:
        x.Level  # a constraint attribute
    assert info.value.args == ("'tevanopy.Var' object has no attribute 'Level'",)
    with pytest.raises(AttributeError) as info:
        x.setAttr("Pi", 1.0)
    assert info.value.args == ("'tevanopy.Var' object has no attribute 'Pi'",)
    with pytest.raises(AttributeError) as info:
        x.NoSuchAttr
    assert info.value.args == ("'tevanopy.MVar' object has no attribute 'NoSuchAttr'",)
    with pytest.raises(AttributeError) as info:
        x.X = 1.0
    assert info.value.args == ("Attribute 'X' cannot be set",)
    with pytest.raises(AttributeError) as info:
        x.shape = (3, 2)
    assert info.value.args == ("'tevanopy.MVar' object has no attribute 'shape'",)
    with pytest.raises(AttributeError) as info:
        x._never_set
    assert info.value.args == ("'tevanopy.MVar' object has no attribute '_never_set'",)
    model._test_optimizing(True)
    try:
        with pytest.raises(AttributeError) as info:
            x.LB
        assert info.value.args == ("Attribute 'LB' cannot be queried while optimization is in progress",)
    finally:
        model._test_optimizing(False)


def test_pending_variables_reach_the_library_as_negative_indices(model):
    h = model.addMVar((2,))
    with pytest.raises(TevanoError) as info:
        h.LB  # the list read reports the library's code with the handle
    assert info.value.args[1] is h and info.value.args[0] != 0
    with pytest.raises(AttributeError):
        h.UB = 3.0  # the list write reports the library's error text


def test_private_names_are_instance_fields(x):
    x._typename = "other"
    assert x.__dict__["_typename"] == "other" and x._typename == "MVar"
    x._note = 1
    assert x._note == 1
    with pytest.raises(IndexError):
        setattr(x, "", 1)
    x.__setattr__("_cmodel", x._cmodel)


def test_empty_handle_attribute_protocol(model, recorded_writes):
    h = MVar(np.empty((2, 0), dtype=object))
    calls = _test_calls("TVXgetattrinfo")
    for got in (h.getAttr("LB"), h.NoSuchAttr, h.Level):
        assert got.dtype == np.float64 and got.shape == (2, 0)
    h.LB = [1, 2]
    h.setAttr("anything", None)
    assert h.prefetchAttr("LB") is None
    assert recorded_writes == [] and _test_calls("TVXgetattrinfo") == calls
    for dunder in ("__array_interface__", "__setstate__", "__"):
        with pytest.raises(AttributeError) as info:
            h.getAttr(dunder)
        assert info.value.args == ("'tevanopy.MVar' object has no attribute '%s'" % dunder,)
    assert not hasattr(h, "__array_struct__")
    assert np.asarray([h], dtype=object).shape == (1,)
    assert "_vararr" in dir(h) and "LB" not in dir(h)


def test_handle_without_fields_never_recurses():
    bare = MVar.__new__(MVar)
    with pytest.raises(AttributeError) as info:
        bare.LB
    assert info.value.args == ("'MVar' object has no attribute '_cmodel'",)
    for member in (bare.getAttr, bare.prefetchAttr, lambda n: bare.setAttr(n, 1)):
        with pytest.raises(AttributeError, match="_cmodel"):
            member("LB")
    with pytest.raises(AttributeError, match="_vararr"):
        bare._idxarr()
    with pytest.raises(AttributeError, match="_cmodel"):
        dir(bare)


def test_copy_module_and_dir(x):
    y = copy.copy(x)
    assert type(y) is MVar and y._vararr is x._vararr and y._cmodel is x._cmodel
    # The listing is tested with the other handles' (test_handles.py); MVar's own members:
    assert {"sum", "LB", "UB", "X", "VLabel"} <= set(dir(x))


def test_prefetch(x):
    assert x.prefetchAttr("LB") is None
    with pytest.raises(AttributeError) as info:
        x.prefetchAttr("Level")
    assert "tevanopy.MVar" in str(info.value)


# ---------------------------------------------------------------------------------------
# sum


def nditer_terms(varr, axis):
    """The variables that sum into each result cell, in numpy's reducing-iterator order."""
    axes = nd._axis_to_axeslist(axis, varr.ndim)
    shape = tuple(varr.shape[i] for i in range(varr.ndim) if axes[i] != -1)
    out = np.empty(shape, dtype=object)
    for i in np.ndindex(shape):
        out[i] = []
    with np.nditer(
        [varr, out],
        flags=["refs_ok", "reduce_ok", "external_loop", "buffered", "zerosize_ok"],
        op_flags=[["readwrite"], ["readwrite"]],
        op_axes=[None, axes],
        op_dtypes=["object", "object"],
    ) as it:
        for xs, ys in it:
            for v, cell in zip(xs, ys):
                cell.append(v)
    return out


def cell_terms(le):
    return [(le.getCoeff(k), le.getVar(k)) for k in range(le.size())]


SUM_HANDLES = {
    "c-order": lambda x: x,
    "transposed": lambda x: x.T,
    "reversed": lambda x: x[:, ::-1],
    "strided-3d": lambda x: x.reshape(2, 3, 1)[::-1, ::2],
    "fortran": lambda x: MVar(np.asfortranarray(x._vararr)),
    "0d": lambda x: x[1, 2],
}


@pytest.mark.parametrize("handle", list(SUM_HANDLES), ids=list(SUM_HANDLES))
def test_sum_terms_follow_the_reducing_iterator(x, handle):
    h = SUM_HANDLES[handle](x)
    before = h._vararr.copy()
    for axis in [None] + list(range(-h.ndim, h.ndim)):
        res = h.sum(axis)
        assert type(res) is nd.MLinExpr and res._learr is not None
        expected = nditer_terms(h._vararr, axis)
        assert res._learr.shape == expected.shape
        for i in np.ndindex(expected.shape):
            le = res._learr[i]
            assert type(le) is LinExpr and le.getConstant() == 0.0
            got = cell_terms(le)
            assert [c for c, _ in got] == [1.0] * len(expected[i])
            assert all(v is w for (_, v), w in zip(got, expected[i])) and len(got) == len(expected[i])
    assert all(a is b for a, b in zip(h._vararr.flat, before.flat))


def test_sum_over_the_memory_order_of_a_transposed_handle(x):
    # All axes of x.T: terms in x's memory order, not in x.T's logical order.
    assert [v for _, v in cell_terms(x.T.sum()._learr[()])] == list(x._vararr.flat)


def test_sum_keeps_repeated_variables(model):
    v, w = model.addVar(), model.addVar()
    h = MVar.fromlist([[v, v], [w, v]])
    cells = h.sum(axis=1)._learr
    assert [[u for _, u in cell_terms(c)] for c in cells] == [[v, v], [w, v]]


@pytest.mark.parametrize(
    "shape, axis, result_shape",
    [((0, 3), 0, (3,)), ((0, 3), 1, (0,)), ((0, 3), None, ()), ((2, 3, 4), 1, (2, 4)), ((), None, ())],
)
def test_sum_shapes(model, shape, axis, result_shape):
    h = model.addMVar(shape)
    res = h.sum(axis=axis)
    assert res._learr.shape == result_shape
    sizes = {c.size() for c in res._learr.flat}
    assert sizes <= {h.size // max(res._learr.size, 1)} or h.size == 0


def test_sum_axis_errors(x, monkeypatch):
    with pytest.raises(TevanoError) as info:
        x.sum(axis=2)
    assert info.value.args == (-1, "Invalid axis specifications: 2")
    assert isinstance(info.value.__context__, IndexError) and info.value.__cause__ is None
    with pytest.raises(TypeError):
        x.sum(axis="a")

    def refuse(axis, ndim):
        raise IndexError("bad axis")

    monkeypatch.setattr(nd, "_axis_to_axeslist", refuse)
    for axis, shown in [((np.int64(1), 2), "(1, 2)"), ([np.int32(0)], "[0]"), ((1,), "(1,)"), (np.int64(5), "5")]:
        with pytest.raises(TevanoError) as info:
            x.sum(axis)
        assert info.value.args == (-1, "Invalid axis specifications: " + shown)
