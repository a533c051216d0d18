"""Matrix constraint handles MConstr, MQConstr, MGenConstr: construction, lists,
indexing, index arrays, text forms and the attribute protocol.

The three classes share one table of their facts (KINDS); behaviour they share is
tested across all three from it, and their differences are tested explicitly.  The
matrix variable shares their attribute protocol: ATTR_KINDS adds its row for that.
"""

import copy
import math
import os
import pickle
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from tevanopy import _attrio as attrio
from tevanopy import _core
from tevanopy import _ndexpr as nd
from tevanopy._exception import TevanoError
from tevanopy._model import _test_calls, _test_fail_next
from tevanopy._tvx import TVX
from testtools import library_doubles, run_fresh, run_optimised, traced_memory


class Kind:
    def __init__(self, **facts):
        self.__dict__.update(facts)

    def __repr__(self):
        return self.name


def _make_constrs(model, n):
    x = model.addVar()
    return [model.addConstr(x <= i) for i in range(n)]


def _make_qconstrs(model, n):
    x = model.addVar()
    return [model.addConstr(x * x <= i) for i in range(n)]


def _make_genconstrs(model, n):
    x, y = model.addVar(), model.addVar()
    return [model.addGenConstrNL(y, x) for _ in range(n)]


MCONSTR = Kind(
    name="MConstr", element="Constr", field="_constrarr", index_attr="_rowno", typeenum=2,
    count="_numrows", make=_make_constrs,
    fromlist_head="MConstr.fromlist expects a list of Constrs, '",
    get_head="'tevanopy.Constr' object has no attribute '",
    set_head="'tevanopy.Constr' object has no attribute '",
    label="CLabel", readonly="Pi", attrs={"Level", "CKind", "CLabel", "CGroup", "Pi", "Surplus"},
)
MQCONSTR = Kind(
    name="MQConstr", element="QConstr", field="_qconstrarr", index_attr="_qconstrno", typeenum=4,
    count="_numqconstrs", make=_make_qconstrs,
    fromlist_head="MQConstr.fromlist expects a list of QConstrs, '",
    get_head="'tevanopy.MQConstr' object has no attribute '",
    set_head="'tevanopy.MQConstr' object has no attribute '",
    label="QLabel", readonly="QPi", attrs={"QLevel", "QKind", "QLabel", "QPi"},
)
MGENCONSTR = Kind(
    name="MGenConstr", element="GenConstr", field="_constrarr", index_attr="_genconstrno", typeenum=5,
    count=None, make=_make_genconstrs,
    fromlist_head="MGenConstr.fromlist expects a list of GenConstrs, '",
    get_head="'tevanopy.GenConstr' object has no attribute '",
    set_head="'tevanopy.MGenConstr' object has no attribute '",
    label="GLabel", readonly="GForm", attrs={"GLabel", "GForm"},
)
def _make_vars(model, n):
    return [model.addVar() for _ in range(n)]


MVAR = Kind(
    name="MVar", element="Var", field="_vararr", index_attr="_colno", typeenum=1,
    count=None, make=_make_vars,
    get_head="'tevanopy.Var' object has no attribute '",
    set_head="'tevanopy.Var' object has no attribute '",
    label="VLabel", readonly="X", attrs={"LB", "UB", "Cost", "VKind", "VLabel", "VPriority", "X"},
)
KINDS = [MCONSTR, MQCONSTR, MGENCONSTR]
ATTR_KINDS = KINDS + [MVAR]  # the classes sharing the attribute protocol
LINEAR_KINDS = [MCONSTR, MQCONSTR]  # the two with a count and prefetchAttr
ALL_ATTRS = MCONSTR.attrs | MQCONSTR.attrs | MGENCONSTR.attrs | MVAR.attrs


def cls_of(kind):
    return getattr(nd, kind.name)


def obj_array(elems, shape):
    arr = np.empty(len(elems), dtype=object)
    arr[:] = elems
    return arr.reshape(shape)


def handle(kind, model, shape, update=True):
    n = int(np.prod(shape, dtype=int))
    elems = kind.make(model, n)
    if update:
        model.update()
    return cls_of(kind)(obj_array(elems, shape))


@pytest.fixture(params=KINDS, ids=repr)
def kind(request):
    return request.param


@pytest.fixture(params=LINEAR_KINDS, ids=repr)
def linear_kind(request):
    return request.param


@pytest.fixture(params=ATTR_KINDS, ids=repr)
def attr_kind(request):
    return request.param


class calls:
    """Counts the library calls made inside the block."""

    def __init__(self, *names):
        self.names = names

    def __enter__(self):
        self.before = {n: _test_calls(n) for n in self.names}
        return self

    def __exit__(self, *exc):
        self.made = {n: _test_calls(n) - self.before[n] for n in self.names}
        return False


# ---- class facts ----------------------------------------------------------

MEMBERS = {
    "MConstr": ["__init__", "__dir__", "__repr__", "__getitem__", "__getattr__", "__setattr__", "item",
                "_idxarr", "_numrows", "tolist", "fromlist", "getAttr", "setAttr", "prefetchAttr", "shape",
                "size", "ndim", "_typename", "_typeenum"],
    "MQConstr": ["__init__", "__dir__", "__repr__", "__getitem__", "__getattr__", "__setattr__", "item",
                 "_idxarr", "_numqconstrs", "tolist", "fromlist", "getAttr", "setAttr", "prefetchAttr",
                 "shape", "size", "ndim", "_typename", "_typeenum"],
    "MGenConstr": ["__init__", "__dir__", "__repr__", "shape", "size", "ndim", "item", "tolist", "fromlist",
                   "_typename", "_typeenum", "__getitem__", "_idxarr", "getAttr", "setAttr", "__getattr__",
                   "__setattr__"],
}
DOCUMENTED = {
    "MConstr": {"tolist", "fromlist", "getAttr", "setAttr", "shape", "size", "ndim"},
    "MQConstr": {"tolist", "fromlist", "getAttr", "setAttr", "shape", "size", "ndim"},
    "MGenConstr": {"tolist", "fromlist", "getAttr", "setAttr", "shape", "size", "ndim", "item"},
}
PARAMS = {
    "MConstr": ("constrarr", "constrlist"),
    "MQConstr": ("qconstrarr", "qconstrlist"),
    "MGenConstr": ("constrarr", "genconstrlist"),
}


def test_class_members_kinds_and_docstrings(kind):
    import inspect

    cls = cls_of(kind)
    skip = ("__module__", "__doc__", "__dict__", "__weakref__", "__slotnames__")  # copyreg caches the last
    members = [k for k in vars(cls) if k not in skip]
    assert members == MEMBERS[kind.name]
    assert cls.__bases__ == (object,) and type(cls) is type
    assert cls.__module__ == "tevanopy._ndexpr" and cls.__qualname__ == kind.name
    for name in ("__array_priority__", "__len__", "__iter__", "__eq__", "__str__", "__slots__", "__setitem__"):
        assert name not in vars(cls)
    for name in ("shape", "size", "ndim", "_typename", "_typeenum"):
        assert isinstance(vars(cls)[name], property)
    # A class method, whichever wrapper carries it: bound to the class it is read from.
    assert isinstance(vars(cls)["fromlist"], (classmethod, types.ClassMethodDescriptorType))
    assert cls.fromlist.__self__ is cls
    documented = {k for k in members if getattr(vars(cls)[k], "__doc__", None)}
    assert documented == DOCUMENTED[kind.name]
    assert (cls.__doc__ is None) == (kind is MGENCONSTR)
    init_param, list_param = PARAMS[kind.name]
    assert list(inspect.signature(cls.__init__).parameters) == ["self", init_param]
    assert list(inspect.signature(cls.fromlist).parameters) == [list_param]
    assert cls.__dict__["getAttr"].__qualname__ == kind.name + ".getAttr"


def test_identity_semantics_and_no_length(kind, model):
    h = handle(kind, model, (2,))
    empty = cls_of(kind)(np.empty(0, dtype=object))
    assert hash(h) == hash(h) and h == h and h != copy.copy(h)
    assert bool(empty) is True
    with pytest.raises(TypeError):
        len(h)


def test_keyword_arguments(kind, model):
    cls = cls_of(kind)
    elems = kind.make(model, 2)
    init_param, list_param = PARAMS[kind.name]
    h = cls(**{init_param: obj_array(elems, (2,))})
    assert h.size == 2
    assert cls.fromlist(**{list_param: elems}).shape == (2,)
    model.update()
    assert h.__getitem__(obj=1).item() is elems[1]
    h.setAttr(attrname=kind.label, value="k")
    assert h.getAttr(attrname=kind.label).tolist() == ["k", "k"]
    h.__setattr__(name="_mark", value=1)
    assert h.__getattr__(name=kind.label).tolist() == ["k", "k"] and h._mark == 1
    if kind is not MGENCONSTR:
        assert h.prefetchAttr(attrname=kind.label) is None


# ---- construction ------------------------------------------------------------


@pytest.mark.parametrize("shape", [(3,), (2, 2), ()], ids=repr)
def test_constructor_keeps_array_and_first_model(kind, model, shape):
    elems = kind.make(model, int(np.prod(shape, dtype=int)))
    arr = obj_array(elems, shape)
    arr.flags.writeable = False
    h = cls_of(kind)(arr)
    assert getattr(h, kind.field) is arr
    assert h._cmodel is elems[0]._cmodel
    assert (h.shape, h.size, h.ndim) == (shape, arr.size, len(shape))
    assert h._typename == kind.name and h._typeenum == kind.typeenum


@pytest.mark.parametrize("shape", [(0,), (2, 0)], ids=repr)
def test_constructor_without_elements(kind, shape):
    h = cls_of(kind)(np.empty(shape, dtype=object))
    assert h._cmodel is None and h.size == 0 and h.shape == shape


def test_constructor_refuses_non_arrays(kind):
    cls = cls_of(kind)
    with pytest.raises(AssertionError) as info:
        cls([1, 2])
    assert info.value.args == ()
    # An array of another dtype passes the check; its first element has no model.
    h = cls.__new__(cls)
    with pytest.raises(AttributeError, match="_cmodel"):
        h.__init__(np.zeros(3))
    assert "_cmodel" not in vars(h) and kind.field not in vars(h)


def test_constructor_stores_through_setattr(kind, model):
    seen = []

    class Sub(cls_of(kind)):
        def __setattr__(self, name, value):
            seen.append(name)
            super().__setattr__(name, value)

    Sub(obj_array(kind.make(model, 1), (1,)))
    assert seen == ["_cmodel", kind.field]


def test_optimised_constructor_fails_on_missing_size():
    code = textwrap.dedent(
        """
        from tevanopy import _ndexpr as nd
        for cls in (nd.MConstr, nd.MQConstr, nd.MGenConstr):
            try:
                cls([1, 2])
            except AttributeError as e:
                assert "size" in str(e), e
            else:
                raise SystemExit("no error")
        """
    )
    subprocess.run([sys.executable, "-O", "-c", code], check=True)


def test_optimised_constructor_runs_no_code_of_its_assertion():
    # isinstance() reads __class__ of the argument: user code that a skipped assert
    # statement would not run.
    out = run_optimised(
        """
        from tevanopy import _ndexpr as nd
        seen = []
        class Probe:
            size = 0
            @property
            def __class__(self):
                seen.append(1)
                return Probe
        for cls in (nd.MConstr, nd.MQConstr, nd.MGenConstr):
            cls(Probe())
        print(len(seen))
        """
    )
    assert out.split() == ["0"]


# ---- fromlist ------------------------------------------------------------------


def test_fromlist_shapes(kind, model):
    cls = cls_of(kind)
    c = kind.make(model, 4)
    h = cls.fromlist([[c[0], c[1]], [c[2], c[3]]])
    assert type(h) is cls and h.shape == (2, 2)
    assert getattr(h, kind.field)[1, 0] is c[2]
    assert h._cmodel is c[0]._cmodel
    empty = cls.fromlist([])
    assert empty.shape == (0,) and empty._cmodel is None
    single = cls.fromlist(c[1])
    assert single.shape == () and single.item() is c[1]


@pytest.mark.parametrize(
    "bad, text",
    [(7, "7"), (np.float64(1.5), "1.5"), ("a b", "a b"), (None, "None")],
    ids=["int", "numpy-scalar", "str", "None"],
)
def test_fromlist_refuses_foreign_elements(kind, model, bad, text):
    c = kind.make(model, 2)
    with pytest.raises(ValueError) as info:
        cls_of(kind).fromlist([c[0], bad, c[1]])
    assert str(info.value) == kind.fromlist_head + text + "' is not valid input"


def test_fromlist_reports_first_offender_in_row_major_order(kind, model):
    other = MCONSTR if kind is not MCONSTR else MQCONSTR
    c = kind.make(model, 2)
    foreign = other.make(model, 1)[0]
    with pytest.raises(ValueError) as info:
        cls_of(kind).fromlist([[c[0], foreign], [3, c[1]]])
    assert str(info.value) == kind.fromlist_head + format(foreign, "") + "' is not valid input"


def test_fromlist_ragged_nesting_names_the_inner_list(kind, model):
    c = kind.make(model, 3)
    with pytest.raises(ValueError) as info:
        cls_of(kind).fromlist([[c[0], c[1]], [c[2]]])
    assert str(info.value) == kind.fromlist_head + str([c[0], c[1]]) + "' is not valid input"


def test_fromlist_survives_checks_that_change_a_shared_array(kind, model):
    elems = kind.make(model, 2)
    shared = np.empty(3, dtype=object)
    element_class = getattr(_core, kind.element)

    class Meddler:
        @property
        def __class__(self):  # consulted by the isinstance check, which it passes
            shared[:] = None
            shared.resize(100_000, refcheck=False)
            return element_class

    class Foreign:
        def __format__(self, format_spec):
            return "foreign"

    class Holder:  # hands numpy its own array, whatever the copy argument says
        def __array__(self, dtype=None, copy=None):
            return shared

    shared[:] = [elems[0], Meddler(), Foreign()]
    with pytest.raises(ValueError) as info:
        cls_of(kind).fromlist(Holder())
    assert str(info.value) == kind.fromlist_head + "foreign' is not valid input"


def test_fromlist_on_subclass_returns_subclass(kind, model):
    class Sub(cls_of(kind)):
        pass

    c = kind.make(model, 2)
    h = Sub.fromlist(c)
    assert type(h) is Sub and h.tolist() == c


def test_fromlist_and_indexing_look_names_up_at_call_time(kind, model, monkeypatch):
    other = MQCONSTR if kind is MCONSTR else MCONSTR
    foreign = other.make(model, 2)
    monkeypatch.setattr(nd, kind.element, getattr(_core, other.element))
    h = cls_of(kind).fromlist(foreign)
    # Indexing now wraps the other kind's element, and builds whatever the module
    # namespace holds under the handle's name.
    monkeypatch.setattr(nd, kind.name, lambda arr: ("built", arr))
    built, arr = h[1]
    assert built == "built" and arr.shape == () and arr.item() is foreign[1]


# ---- indexing, item, tolist ------------------------------------------------


def test_integer_indexing_gives_0d_handles(kind, model):
    cls = cls_of(kind)
    h = handle(kind, model, (2, 3))
    elems = getattr(h, kind.field)
    sub = h[1, 2]
    assert type(sub) is cls and sub.shape == () and sub.item() is elems[1, 2]
    row = h[1]
    assert row.shape == (3,) and np.shares_memory(getattr(row, kind.field), elems)
    zero_d = h[0, 0]
    again = zero_d[()]
    assert again is not zero_d and again.shape == () and again.item() is elems[0, 0]
    with pytest.raises(IndexError):
        zero_d[0]
    assert list(zero_d) == []


@pytest.mark.parametrize(
    "key, shares",
    [(slice(1, None), True), (Ellipsis, True), ((None, 0), True), ([0, 2], False),
     (np.array([True, False, True]), False)],
    ids=["slice", "ellipsis", "newaxis", "list", "mask"],
)
def test_views_and_copies(kind, model, key, shares):
    h = handle(kind, model, (3,))
    arr = getattr(h, kind.field)
    sub = h[key]
    sub_arr = getattr(sub, kind.field)
    assert np.shares_memory(sub_arr, arr) is shares
    assert type(sub) is cls_of(kind)
    assert all(e is arr[np.arange(3)[key]].flat[i] for i, e in enumerate(sub_arr.flat))


def test_iteration_indexes_until_index_error(kind, model):
    h = handle(kind, model, (3, 2))
    rows = list(h)
    assert [r.shape for r in rows] == [(2,)] * 3
    assert [r.tolist() for r in rows] == h.tolist()


def test_indexing_numpy_errors_propagate(kind, model):
    h = handle(kind, model, (2,))
    with pytest.raises(IndexError):
        h[5]
    with pytest.raises(IndexError):
        h[0, 0]


def test_indexing_subclass_gives_module_class(kind, model):
    class Sub(cls_of(kind)):
        def __repr__(self):
            return "sub"

    h = Sub(obj_array(kind.make(model, 2), (2,)))
    assert type(h[0]) is cls_of(kind) and type(h[:1]) is cls_of(kind)


def test_selection_of_foreign_element_fails_the_assertion(model):
    c = MCONSTR.make(model, 1)
    h = nd.MQConstr(obj_array(c, (1,)))
    with pytest.raises(AssertionError):
        h[0]


def test_item_and_tolist(kind, model):
    h = handle(kind, model, (1, 1))
    elem = getattr(h, kind.field)[0, 0]
    assert h.item() is elem and h.tolist() == [[elem]] and h.tolist()[0][0] is elem
    assert h[0, 0].tolist() is elem
    with pytest.raises(ValueError):
        handle(kind, model, (2,)).item()
    empty = cls_of(kind)(np.empty((2, 0), dtype=object))
    assert empty.tolist() == [[], []]
    with pytest.raises(ValueError):
        empty.item()


# ---- index arrays and counts ------------------------------------------------


def test_idxarr_follows_the_model(kind, model):
    h = handle(kind, model, (3,), update=False)
    idx = h._idxarr()
    assert idx.dtype == np.int32 and idx.tolist() == [-1, -1, -1]
    model.update()
    first = h._idxarr()
    assert first.tolist() == [e.__cindex__() for e in h.tolist()]
    assert first is not h._idxarr()


def test_idxarr_keeps_the_element_layout(kind, model):
    h = handle(kind, model, (2, 3))
    transposed = cls_of(kind)(getattr(h, kind.field).T)
    idx = transposed._idxarr()
    assert idx.shape == (3, 2) and idx.flags.f_contiguous and not idx.flags.c_contiguous
    expected = [[getattr(e, kind.index_attr) for e in row] for row in transposed.tolist()]
    assert idx.tolist() == expected


@pytest.mark.parametrize("shape", [(0,), (2, 0)], ids=repr)
def test_idxarr_of_empty_handle(kind, shape):
    idx = cls_of(kind)(np.empty(shape, dtype=object))._idxarr()
    assert idx.dtype == np.int32 and idx.shape == shape


def test_idxarr_of_non_object_array_fails_cleanly(kind):
    h = cls_of(kind).__new__(cls_of(kind))
    h._cmodel = None
    setattr(h, kind.field, np.zeros(2))
    with pytest.raises(AttributeError, match=kind.index_attr):
        h._idxarr()


def test_idxarr_survives_elements_that_change_the_array(kind, model):
    # The index attribute of an element may run any code: here it empties the
    # array's slots and reallocates its buffer while the indices are being read.
    elems = kind.make(model, 4)
    model.update()
    arr = np.empty(4, dtype=object)  # owns its buffer, so it can be reallocated
    arr[:] = elems

    class Meddler:
        _cmodel = elems[0]._cmodel

        def __getattr__(self, name):
            arr[:] = None
            arr.resize(100_000, refcheck=False)
            return 7

    arr[0] = Meddler()
    idx = cls_of(kind)(arr)._idxarr()
    assert idx.tolist() == [7] + [getattr(e, kind.index_attr) for e in elems[1:]]


def test_idxarr_as_the_first_array_call_of_a_process(kind):
    # The module takes numpy's C API on its first use, which may be this one.
    out = run_fresh(f"""
        from tevanopy._model import Model
        from test_handles import KINDS, handle
        h = handle(KINDS[{KINDS.index(kind)}], Model("fresh"), (2,))
        print(h._idxarr().tolist())
    """)
    assert out.split() == ["[0,", "1]"]


def test_count_methods(linear_kind, model):
    h = handle(linear_kind, model, (3,))
    count = getattr(h, linear_kind.count)
    assert count() == 3
    handle(linear_kind, model, (2,))
    assert count() == 5
    assert getattr(cls_of(linear_kind)(np.empty(0, dtype=object)), linear_kind.count)() is None
    # A failed library call is not reported: the count reads as 0.
    _test_fail_next("TVXgetintattr", TVX.ERROR_INVALID_ARGUMENT, "no count")
    assert count() == 0


def test_general_constraint_handle_has_no_count_or_prefetch(model):
    assert "_numrows" not in vars(nd.MGenConstr) and "prefetchAttr" not in vars(nd.MGenConstr)
    h = handle(MGENCONSTR, model, (2,))
    with calls("TVXgetattrinfo") as c, pytest.raises(AttributeError) as info:
        h.prefetchAttr
    assert str(info.value) == "'tevanopy.MGenConstr' object has no attribute 'prefetchAttr'"
    assert c.made["TVXgetattrinfo"] == 1
    empty = nd.MGenConstr(np.empty(0, dtype=object))
    assert empty.prefetchAttr.dtype == np.float64 and empty.prefetchAttr.shape == (0,)


# ---- text form -----------------------------------------------------------------


@pytest.mark.parametrize(
    "codes, linear, general",
    [
        ([0, 1, 2], "", ""),
        ([0, 1, 3], "", ""),
        ([0, 1, 4], " *awaiting model update*", ""),
        ([0, -1, 2], " *awaiting model update*", " *awaiting model update*"),
        ([0, -2, 2], " (some removed)", " (some removed)"),
        ([0, 1, -5], " (some removed)", " (some removed)"),
        ([-1, -2, 4], " *awaiting model update* (some removed)", " *awaiting model update* (some removed)"),
        ([4, -2, 2], " *awaiting model update* (some removed)", " (some removed)"),
    ],
)
def test_text_form_markers(kind, model, codes, linear, general):
    h = handle(kind, model, (3,))  # the model counts 3 elements of the kind
    for e, code in zip(h.tolist(), codes):
        _core._set_index(e, code)
    marker = general if kind is MGENCONSTR else linear
    with calls("TVXgetintattr") as c:
        text = repr(h)
    assert text == "<" + kind.name + " (3,)" + marker + ">"
    assert str(h) == text
    assert c.made["TVXgetintattr"] == (0 if kind is MGENCONSTR else 1)


@pytest.mark.parametrize("shape, head", [((0,), "(0,)"), ((2, 0), "(2, 0)")])
def test_text_form_of_empty_handle_makes_no_call(kind, shape, head):
    h = cls_of(kind)(np.empty(shape, dtype=object))
    with calls("TVXgetintattr") as c:
        assert repr(h) == "<" + kind.name + " " + head + ">"
    assert c.made["TVXgetintattr"] == 0


def test_text_form_head_is_the_class_own(kind, model):
    class Sub(cls_of(kind)):
        pass

    h = Sub(obj_array(kind.make(model, 6), (2, 3)))
    model.update()
    assert repr(h) == "<" + kind.name + " (2, 3)>"
    assert repr(h[0, 1]) == "<" + kind.name + " ()>"


def test_text_form_uses_the_instance_members(linear_kind, model):
    class Sub(cls_of(linear_kind)):
        def _idxarr(self):
            return np.array([-3], dtype=np.int32)

    setattr(Sub, linear_kind.count, lambda self: 0)
    h = Sub(obj_array(linear_kind.make(model, 1), (1,)))
    model.update()
    assert repr(h) == "<" + linear_kind.name + " (1,) (some removed)>"


# ---- state fields (copy, bare instances) --------------------------------------


def test_copy_shares_state(kind, model):
    for h in (handle(kind, model, (2,)), cls_of(kind)(np.empty(0, dtype=object))):
        c = copy.copy(h)
        assert type(c) is type(h) and c is not h
        assert getattr(c, kind.field) is getattr(h, kind.field) and c._cmodel is h._cmodel


def test_deepcopy_and_pickle_fail_cleanly_on_model_handles(kind, model):
    h = handle(kind, model, (2,))
    with pytest.raises(TypeError):
        copy.deepcopy(h)
    with pytest.raises(TypeError):
        pickle.dumps(h)
    empty = copy.deepcopy(cls_of(kind)(np.empty(0, dtype=object)))
    assert empty.shape == (0,) and empty._cmodel is None


@pytest.mark.parametrize(
    "action, field",
    [
        (lambda h: h.shape, "_cmodel"),
        (lambda h: h.size, "_cmodel"),
        (lambda h: h._cmodel, "_cmodel"),
        (lambda h: h.getAttr("X"), "_cmodel"),
        (lambda h: h.setAttr("X", 1), "_cmodel"),
        (lambda h: h.whatever, "_cmodel"),
        (lambda h: dir(h), "_cmodel"),
        (lambda h: h.item(), "field"),
        (lambda h: h._idxarr(), "field"),
        (lambda h: h[0], "field"),
        (lambda h: repr(h), "field"),
    ],
    ids=["shape", "size", "_cmodel", "getAttr", "setAttr", "fallback", "dir", "item", "_idxarr", "index",
         "repr"],
)
def test_bare_instance_names_the_missing_field(kind, action, field):
    cls = cls_of(kind)
    h = cls.__new__(cls)
    name = kind.field if field == "field" else field
    with calls("TVXgetattrinfo") as c, pytest.raises(AttributeError) as info:
        action(h)
    assert str(info.value) == "'" + kind.name + "' object has no attribute '" + name + "'"
    assert c.made["TVXgetattrinfo"] == 0


def test_getattr_hook_answers_state_fields_itself(kind):
    cls = cls_of(kind)
    h = cls.__new__(cls)
    h._cmodel = None
    with pytest.raises(AttributeError, match=kind.field):
        getattr(h, kind.field)
    assert h.__getattr__("_cmodel") is None


# ---- attribute protocol: reads ------------------------------------------------


def _set_all(model, name, values):
    model._test_set_attr(name, values)


@pytest.mark.parametrize(
    "attr, values, dtype",
    [
        ("Level", [1.5, -2.0, 1e100, 7.0, 0.0, 3.0], np.float64),
        ("CGroup", [1, 2, 3, 4, 5, 6], np.int32),
        ("CKind", ["<", ">", "=", "<", chr(200), "="], np.dtype("U1")),
        ("CLabel", ["a", "b", "", "d", "e", "f"], object),
    ],
)
def test_getattr_types_and_row_major_order(model, attr, values, dtype):
    h = handle(MCONSTR, model, (2, 3))
    _set_all(model, attr, values)
    t = nd.MConstr(getattr(h, "_constrarr").T)  # elements in another order and layout
    res = t.getAttr(attr)
    assert res.dtype == dtype and res.shape == (3, 2)
    expected = np.array(values, dtype=object)[t._idxarr()]
    if attr == "Level":
        expected[expected == 1e100] = np.inf
    assert res.tolist() == expected.tolist()
    assert getattr(t, attr).tolist() == res.tolist()


def test_getattr_of_each_kind(kind, model):
    h = handle(kind, model, (2,))
    _set_all(model, kind.label, ["p", "q"])
    assert h.getAttr(kind.label).tolist() == ["p", "q"]
    assert getattr(h[1], kind.label).shape == ()
    assert getattr(h[1], kind.label).item() == "q"


def test_getattr_of_0d_handle(kind, model):
    h = handle(kind, model, ())
    _set_all(model, kind.label, ["only"])
    res = h.getAttr(kind.label)
    assert res.shape == () and res.item() == "only"


def test_empty_handle_reads_and_writes_nothing(kind):
    h = cls_of(kind)(np.empty((2, 0), dtype=object))
    names = ("TVXgetattrinfo", "TVXgetintattr", "TVXgetnumattributes", "TVXprefetchattr")
    with calls(*names) as c:
        for name in ("Level", "anything", "_x", "x\0y"):
            res = h.getAttr(name)
            assert res.dtype == np.float64 and res.shape == (2, 0)
        assert h.Level.shape == (2, 0)
        assert h.setAttr("anything", object()) is None
        h.Level = 3
        if kind is not MGENCONSTR:
            assert h.prefetchAttr("Level") is None
        assert not set(dir(h)) & ALL_ATTRS
        repr(h)
    assert set(c.made.values()) == {0}


@pytest.mark.parametrize("name", ["__array_interface__", "__array_struct__", "__deepcopy__", "__x__", "__"])
def test_empty_handle_refuses_special_names(kind, name):
    h = cls_of(kind)(np.empty(0, dtype=object))
    with pytest.raises(AttributeError) as info:
        getattr(h, name)
    assert str(info.value) == "'tevanopy." + kind.name + "' object has no attribute '" + name + "'"
    assert not hasattr(h, name)
    assert np.asarray(h).dtype == object  # numpy's probes find no array interface


def test_non_empty_handle_probes_cost_one_call(kind, model):
    h = handle(kind, model, (2,))
    with calls("TVXgetattrinfo") as c:
        assert not hasattr(h, "_never_set")
    assert c.made["TVXgetattrinfo"] == 1


# What numpy, copy and pickle ask of a handle, and what a probe answers: the probes find
# no attribute under a special name, so each goes on to its other ways.
PROBES = {
    "asarray": lambda h: np.asarray(h),
    "hasattr": lambda h: hasattr(h, "__array_interface__"),
    "getattr": lambda h: getattr(h, "__array_struct__"),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle": pickle.dumps,
}


def _probe_answer(probe, h, probes=PROBES):
    try:
        got = probes[probe](h)
    except Exception as e:
        return type(e), str(e)
    if isinstance(got, np.ndarray):
        return "array", got.dtype, got.shape, got.size == 1 and got.item() is h
    if type(got) is type(h):
        return "handle", vars(got) == vars(h)
    return got


@pytest.mark.parametrize("route", ["own", "rebound"])
@pytest.mark.parametrize("probe", PROBES)
def test_probes_of_a_released_model_answer_as_before_its_release(attr_kind, model, monkeypatch, probe, route):
    h = handle(attr_kind, model, (2,))
    if route == "rebound":  # the attribute information asked through Python code
        monkeypatch.setattr(nd, "_getattrinfo", lambda obj, name: attrio._getattrinfo(obj, name))
    live = _probe_answer(probe, h)
    model.dispose()
    assert _probe_answer(probe, h) == live
    name = cls_of(attr_kind).__name__
    expected = {
        "asarray": ("array", np.dtype(object), (), True),
        "hasattr": False,
        "getattr": (AttributeError, "'tevanopy." + name + "' object has no attribute '__array_struct__'"),
        "copy": ("handle", True),
    }
    if probe in expected:
        assert live == expected[probe]
    else:
        assert live[0] is TypeError  # the elements and the model handle are not copied


@pytest.mark.parametrize("name", ["LB", "NoSuchAttr", "_never_set", "__x", "x__", "_x_"])
@pytest.mark.parametrize("access", [getattr, lambda h, name: h.getAttr(name)], ids=["read", "getAttr"])
def test_other_names_of_a_released_model_keep_the_release_error(attr_kind, model, access, name):
    h = handle(attr_kind, model, (2,))
    model.dispose()
    with pytest.raises(ValueError, match="^solver handle has been released$"):
        access(h, name)


# What a shell or a notebook asks of a value before it shows it, and two names a user
# may read.  A handle of a released model answers the first as its elements do (its
# text, its members without the solver's attribute names, no display hooks) and keeps
# the release error for the others; a handle without elements has no model, and answers
# each as before.
SHELL_PROBES = {
    "dir": dir,
    "repr": repr,
    "str": str,
    "hasattr _repr_html_": lambda h: hasattr(h, "_repr_html_"),
    "hasattr _ipython_display_": lambda h: hasattr(h, "_ipython_display_"),
    "hasattr _repr_markdown_": lambda h: hasattr(h, "_repr_markdown_"),
    "getattr _repr_html_": lambda h: getattr(h, "_repr_html_"),
    "getattr of an attribute": lambda h: getattr(h, h._kind.label),
    "getattr of an unknown name": lambda h: getattr(h, "NoSuchAttr"),
}


@pytest.mark.parametrize("shape", [(2,), (), (0,)], ids=repr)
@pytest.mark.parametrize("probe", SHELL_PROBES)
def test_a_released_model_handle_answers_a_shell_as_its_elements_do(attr_kind, model, shape, probe):
    h = handle(attr_kind, model, shape)
    h._kind = attr_kind
    live = _probe_answer(probe, h, SHELL_PROBES)
    model.dispose()
    got = _probe_answer(probe, h, SHELL_PROBES)
    if not h.size:
        assert got == live
    elif probe == "dir":
        assert got == sorted(set(dir(type(h))) | set(vars(h))) and not set(got) & ALL_ATTRS
        assert attr_kind.attrs <= set(live) - set(got)
    elif probe.startswith("getattr of"):
        assert got == (ValueError, "solver handle has been released")
    else:
        assert got == live
        if probe.startswith("hasattr"):
            assert got is False
        elif probe == "getattr _repr_html_":
            assert got == (AttributeError, "'tevanopy." + attr_kind.name + "' object has no attribute '_repr_html_'")


def test_a_released_model_handle_text_keeps_its_markers(kind, model):
    h = handle(kind, model, (3,))
    model.remove(h[0].item())
    model.update()
    pending = kind.make(model, 1)[0]  # awaits the update
    h = cls_of(kind)(obj_array([h[0].item(), h[1].item(), pending], (3,)))
    text = "<" + kind.name + " (3,) *awaiting model update* (some removed)>"
    assert repr(h) == text
    model.dispose()
    assert repr(h) == str(h) == text


# ---- attribute protocol: messages and order of checks -------------------------


@pytest.mark.parametrize(
    "method, name, which",
    [
        ("getAttr", "LB", "get"),
        ("setAttr", "LB", "set"),
        ("getAttr", "NoSuchAttr", "unknown"),
        ("setAttr", "NoSuchAttr", "unknown"),
    ],
)
def test_refusal_messages(kind, model, method, name, which):
    h = handle(kind, model, (2,))
    args = (name, 1.0) if method == "setAttr" else (name,)
    with pytest.raises(AttributeError) as info:
        getattr(h, method)(*args)
    head = {"get": kind.get_head, "set": kind.set_head,
            "unknown": "'tevanopy." + kind.name + "' object has no attribute '"}[which]
    assert str(info.value) == head + name + "'"


@pytest.mark.parametrize("name", ["NoSuchAttr", "LB"])
def test_prefetch_refusals_name_the_handle_class(linear_kind, model, name):
    # Unlike getAttr and setAttr, the kind test of prefetchAttr names the handle class.
    h = handle(linear_kind, model, (2,))
    with pytest.raises(AttributeError) as info:
        h.prefetchAttr(name)
    assert str(info.value) == "'tevanopy." + linear_kind.name + "' object has no attribute '" + name + "'"


def test_refusal_messages_through_attribute_syntax(kind, model):
    h = handle(kind, model, (2,))
    with pytest.raises(AttributeError) as info:
        h.UB
    assert str(info.value) == kind.get_head + "UB'"
    with pytest.raises(AttributeError) as info:
        h.UB = 1.0
    assert str(info.value) == kind.set_head + "UB'"
    with pytest.raises(AttributeError) as info:
        h.shape = (1,)
    assert str(info.value) == "'tevanopy." + kind.name + "' object has no attribute 'shape'"


def test_read_only_attribute(kind, model):
    h = handle(kind, model, (2,))
    with pytest.raises(AttributeError) as info:
        h.setAttr(kind.readonly, object())
    assert str(info.value) == "Attribute '" + kind.readonly + "' cannot be set"
    assert h.getAttr(kind.readonly).shape == (2,)


def test_optimization_in_progress(kind, model):
    h = handle(kind, model, (2,))
    model._test_optimizing(True)
    try:
        actions = [lambda: h.getAttr(kind.label), lambda: h.setAttr(kind.label, None), lambda: h.LB]
        if kind is not MGENCONSTR:
            actions.append(lambda: h.prefetchAttr(kind.label))
        for action in actions:
            with pytest.raises(AttributeError) as info:
                action()
            assert str(info.value).endswith("' cannot be queried while optimization is in progress")
    finally:
        model._test_optimizing(False)


@pytest.mark.parametrize(
    "case, error, text",
    [
        ("unknown+badvalue", AttributeError, "'tevanopy.{name}' object has no attribute 'Nope'"),
        ("readonly+badvalue", AttributeError, "Attribute '{readonly}' cannot be set"),
        ("pending+badvalue", AttributeError, "Use scalar or ndarray to set attribute"),
        ("pending+goodvalue", TevanoError, "GenConstr has not yet been added to the model"),
        ("removed+goodvalue", TevanoError, "GenConstr was removed from the model"),
    ],
)
def test_order_of_checks_in_general_constraint_writes(model, case, error, text):
    kind = MGENCONSTR
    h = handle(kind, model, (2,), update=not case.startswith("pending"))
    if case.startswith("removed"):
        model.remove(h.tolist()[0])
        model.update()
    name = {"unknown": "Nope", "readonly": kind.readonly}.get(case.split("+")[0], kind.label)
    value = None if case.endswith("badvalue") else "v"
    with calls("TVXsetstrattrlist") as c, pytest.raises(error) as info:
        h.setAttr(name, value)
    assert str(info.value) == text.format(name=kind.name, readonly=kind.readonly)
    if error is TevanoError:
        assert info.value.args[0] == TVX.Error.NOT_IN_MODEL
    assert c.made["TVXsetstrattrlist"] == 0


@pytest.mark.parametrize("state", ["pending", "removed", "both"])
def test_general_constraint_reads_refuse_unplaced_elements(model, state):
    h = handle(MGENCONSTR, model, (3,), update=state == "removed")
    if state == "removed":
        model.remove(h.tolist()[1])
        model.update()
    elif state == "both":
        _core._set_index(h.tolist()[0], -4)
    with calls("TVXgetstrattrlist") as c, pytest.raises(TevanoError) as info:
        h.GLabel
    expected = ("GenConstr was removed from the model" if state == "removed"
                else "GenConstr has not yet been added to the model")
    assert info.value.args == (TVX.Error.NOT_IN_MODEL, expected)
    assert c.made["TVXgetstrattrlist"] == 0


def test_general_constraint_nested_error_code_is_read_at_raise_time(model, monkeypatch):
    h = handle(MGENCONSTR, model, (1,), update=False)
    monkeypatch.setattr(TVX.Error, "NOT_IN_MODEL", 424242)
    with pytest.raises(TevanoError) as info:
        h.getAttr("GLabel")
    assert info.value.args[0] == 424242


def test_pending_linear_elements_go_to_the_library(linear_kind, model):
    h = handle(linear_kind, model, (2,), update=False)
    with pytest.raises(TevanoError) as info:
        h.getAttr(linear_kind.label)
    assert info.value.args[1] is h
    with pytest.raises(AttributeError):
        h.setAttr(linear_kind.label, "x")


def test_unsupported_type_code(attr_kind, model, monkeypatch):
    h = handle(attr_kind, model, (2,))
    monkeypatch.setattr(nd, "_getattrinfo", lambda obj, name: (7, attr_kind.typeenum, 1))
    lists = ("TVXgetstrattrlist", "TVXsetstrattrlist", "TVXgetdblattrlist", "TVXsetdblattrlist")
    with calls("TVXgetattrinfo", *lists) as c:
        for value in ("v", 1.0):
            with pytest.raises(TevanoError) as info:
                h.getAttr("Anything")
            assert info.value.args == (TVX.ERROR_INVALID_ARGUMENT, "Unsupported attribute type")
            with pytest.raises(TevanoError) as info:
                h.setAttr("Anything", value)
            assert info.value.args == (TVX.ERROR_INVALID_ARGUMENT, "Unsupported attribute type")
    assert c.made == dict.fromkeys(("TVXgetattrinfo", *lists), 0)


def test_embedded_nul_in_name(kind, model):
    h = handle(kind, model, (2,))
    with calls("TVXgetattrinfo") as c:
        for action in (lambda: h.getAttr("Le\0vel"), lambda: h.setAttr("Le\0vel", 1.0)):
            with pytest.raises(ValueError, match="embedded null character"):
                action()
    assert c.made["TVXgetattrinfo"] == 0


# ---- attribute protocol: writes ------------------------------------------------

V = 2.5


def _gen(n):
    return (V for _ in range(n))


@pytest.mark.parametrize(
    "shape, value, expected",
    [
        ((2, 3), 4, [4.0] * 6),
        ((2, 3), np.float64(1.5), [1.5] * 6),
        ((2, 3), np.array(3.0), [3.0] * 6),
        ((2, 3), np.array([[5.0]]), [5.0] * 6),
        ((2, 3), np.arange(6.0).reshape(2, 3), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        ((2, 3), np.arange(6.0).reshape(3, 2), AttributeError("Shape mismatch")),
        ((2, 3), np.arange(6.0), AttributeError("Shape mismatch")),
        ((2, 3), np.array([1.0, 2.0]), AttributeError("Shape mismatch")),
        ((2, 3), np.array(["x"]), ValueError),
        ((3,), [V], [V] * 3),
        ((1,), [V], [V]),
        ((1, 3), [V], [V] * 3),
        ((), [V], [V]),
        ((2, 3), [V], [V] * 6),
        ((2, 3), (V,), [V] * 6),
        ((3,), [1.0, 2.0, 3.0], [1.0, 2.0, 3.0]),
        ((3,), (1.0, 2.0, 3.0), [1.0, 2.0, 3.0]),
        ((3,), lambda: iter([1.0, 2.0, 3.0]), [1.0, 2.0, 3.0]),
        ((3,), {V}, TypeError("unsupported operand type(s) for *: 'set' and 'int'")),
        ((3,), {V: 0}, TypeError),
        ((3,), range(1), TypeError),
        ((3,), lambda: _gen(1), TypeError),
        ((1, 3), [1.0, 2.0, 3.0], AttributeError("Shape mismatch")),
        ((), [1.0, 2.0], AttributeError("Shape mismatch")),
        ((2, 3), [1.0] * 6, AttributeError("Shape mismatch")),
        ((3,), [1.0, 2.0], AttributeError("Shape mismatch")),
        ((3,), [], AttributeError("Shape mismatch")),
        ((3,), None, AttributeError("Use scalar or ndarray to set attribute")),
        ((3,), object(), AttributeError("Use scalar or ndarray to set attribute")),
    ],
)
def test_value_forms(linear_kind, model, shape, value, expected):
    attr = "Level" if linear_kind is MCONSTR else "QLevel"
    if callable(value) and getattr(value, "__name__", "") == "<lambda>":
        value = value()  # an iterator, made afresh for each run
    h = handle(linear_kind, model, shape)
    before = h.getAttr(attr).tolist()
    if isinstance(expected, list):
        h.setAttr(attr, value)
        assert h.getAttr(attr).ravel().tolist() == expected
        return
    etype = expected if isinstance(expected, type) else type(expected)
    with calls("TVXsetdblattrlist") as c, pytest.raises(etype) as info:
        h.setAttr(attr, value)
    if not isinstance(expected, type):
        assert str(info.value) == str(expected)
    assert c.made["TVXsetdblattrlist"] == 0
    assert h.getAttr(attr).tolist() == before


def test_value_forms_on_other_types(kind, model):
    h = handle(kind, model, (3,))
    h.setAttr(kind.label, "same")
    assert h.getAttr(kind.label).tolist() == ["same"] * 3
    h.setAttr(kind.label, ["a", "b", "c"])
    assert getattr(h, kind.label).tolist() == ["a", "b", "c"]
    setattr(h, kind.label, ("z",))
    assert getattr(h, kind.label).tolist() == ["z"] * 3
    # One item of a sequence is the sequence repeated: a one-character str list works.
    h.setAttr(kind.label, np.array(["p", "q", "r"], dtype=object))
    assert h.getAttr(kind.label).tolist() == ["p", "q", "r"]


def test_int_attribute_receives_truncated_floats(model):
    h = handle(MCONSTR, model, (2,))
    h.setAttr("CGroup", 3.9)
    assert h.CGroup.tolist() == [3, 3]
    h.CGroup = np.array([-1.7, 2.2])
    assert h.CGroup.tolist() == [-1, 2]


def test_char_attribute(model):
    h = handle(MCONSTR, model, (2,))
    with pytest.raises(ValueError, match="got length 2"):
        h.setAttr("CKind", "<=")
    h.CKind = chr(200)
    assert h.CKind.tolist() == [chr(200)] * 2
    with pytest.raises(TypeError):
        h.CKind = 1.0


def test_write_order_of_elements(linear_kind, model):
    attr = "Level" if linear_kind is MCONSTR else "QLevel"
    h = handle(linear_kind, model, (2, 3))
    t = cls_of(linear_kind)(getattr(h, linear_kind.field).T)
    t.setAttr(attr, np.arange(6.0).reshape(3, 2))
    assert h.getAttr(attr).tolist() == np.arange(6.0).reshape(3, 2).T.tolist()


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_element_array_keeps_row_major_order(model):
    h = handle(MCONSTR, model, (2, 3))
    m = nd.MConstr(np.asmatrix(h._constrarr).T)
    m.Level = np.matrix(np.arange(6.0).reshape(3, 2))
    assert m.Level.tolist() == np.arange(6.0).reshape(3, 2).tolist()
    assert h.Level.tolist() == np.arange(6.0).reshape(3, 2).T.tolist()


def test_one_attribute_call_and_one_list_call_per_access(attr_kind, model):
    kind = attr_kind
    h = handle(kind, model, (10, 5))
    names = ("TVXgetattrinfo", "TVXgetstrattrlist", "TVXsetstrattrlist", "TVXgetstrattrelement",
             "TVXsetstrattrelement")
    with calls(*names) as c:
        h.getAttr(kind.label)
    assert c.made == {"TVXgetattrinfo": 1, "TVXgetstrattrlist": 1, "TVXsetstrattrlist": 0,
                      "TVXgetstrattrelement": 0, "TVXsetstrattrelement": 0}
    for value in ("x", np.full((10, 5), "y", dtype=object)):
        with calls(*names) as c:
            setattr(h, kind.label, value)
        assert c.made == {"TVXgetattrinfo": 1, "TVXgetstrattrlist": 0, "TVXsetstrattrlist": 1,
                          "TVXgetstrattrelement": 0, "TVXsetstrattrelement": 0}


def test_library_failures(linear_kind, model):
    attr = "Level" if linear_kind is MCONSTR else "QLevel"
    h = handle(linear_kind, model, (2,))
    _test_fail_next("TVXgetdblattrlist", TVX.ERROR_INVALID_ARGUMENT, "read went wrong")
    with pytest.raises(TevanoError) as info:
        h.getAttr(attr)
    assert info.value.args[0] == TVX.ERROR_INVALID_ARGUMENT and info.value.args[1] is h
    assert str(info.value) == "read went wrong"
    _test_fail_next("TVXsetdblattrlist", TVX.ERROR_INVALID_ARGUMENT, "write went wrong")
    with pytest.raises(AttributeError, match="^write went wrong$"):
        h.setAttr(attr, 1.0)
    _test_fail_next("TVXprefetchattr", TVX.ERROR_INVALID_ARGUMENT, "prefetch went wrong")
    with pytest.raises(AttributeError, match="^prefetch went wrong$"):
        h.prefetchAttr(attr)


def test_prefetch(linear_kind, model):
    h = handle(linear_kind, model, (2,))
    with calls("TVXprefetchattr") as c:
        assert h.prefetchAttr(linear_kind.label) is None
    assert c.made["TVXprefetchattr"] == 1


# ---- attribute protocol: hooks and dir -------------------------------------------


def test_private_names_are_instance_fields(kind, model):
    h = handle(kind, model, (2,))
    with calls("TVXgetattrinfo") as c:
        h._note = 5
        h._typeenum = 99
        h._shape = 1
    assert c.made["TVXgetattrinfo"] == 0
    assert vars(h)["_note"] == 5 and h._note == 5
    assert vars(h)["_typeenum"] == 99 and h._typeenum == kind.typeenum
    del h._note
    assert "_note" not in vars(h)
    with pytest.raises(IndexError, match="string index out of range"):
        setattr(h, "", 1)


def test_empty_handle_ignores_public_assignments(kind):
    h = cls_of(kind)(np.empty(0, dtype=object))
    h.shape = (5,)
    h.anything = 1
    assert h.shape == (0,) and "anything" not in vars(h)


def test_hooks_use_the_instance_methods(kind, model):
    seen = []

    class Sub(cls_of(kind)):
        def getAttr(self, name):
            seen.append(("get", name))
            return 42

        def setAttr(self, name, value):
            seen.append(("set", name, value))

    h = Sub(obj_array(kind.make(model, 1), (1,)))
    assert h.Whatever == 42
    h.Other = 7
    assert seen == [("get", "Whatever"), ("set", "Other", 7)]


def test_dir_lists_the_kinds_attributes(attr_kind, model):
    kind = attr_kind
    h = handle(kind, model, (2,))
    h._mine = 1
    names = dir(h)
    assert names == sorted(set(names))
    assert set(names) & ALL_ATTRS == kind.attrs
    assert {"_mine", "_cmodel", kind.field, "getAttr", "__init__"} <= set(names)

    class Sub(cls_of(kind)):
        def extra(self):
            pass

    assert "extra" in dir(Sub(getattr(h, kind.field)))


# ---- handles handed back by the model -------------------------------------------


def test_handle_from_matrix_constraint_follows_the_model(model):
    x = model.addMVar((3,))
    model.update()
    A = np.arange(12.0).reshape(4, 3)
    b = np.array([1.0, 2.0, 3.0, 4.0])
    h = model.addConstr(A @ x <= b, name="row")
    assert type(h) is nd.MConstr and h.shape == (4,)
    assert repr(h) == "<MConstr (4,) *awaiting model update*>"
    with pytest.raises(TevanoError) as info:  # pending rows go to the library
        h.Level
    assert info.value.args[1] is h
    model.update()
    assert repr(h) == "<MConstr (4,)>" and h._idxarr().tolist() == [0, 1, 2, 3]
    assert h.Level.tolist() == b.tolist() and h.CKind.tolist() == ["<"] * 4
    assert h.getAttr("CLabel").tolist() == ["row[0]", "row[1]", "row[2]", "row[3]"]
    h.Level = [4.0, 3.0, 2.0, 1.0]
    h[1:3].setAttr("CLabel", "mid")
    assert h.Level.tolist() == [4.0, 3.0, 2.0, 1.0]
    assert h.CLabel.tolist() == ["row[0]", "mid", "mid", "row[3]"]
    later = model.addConstr(A @ x >= 0.0)
    assert repr(later) == "<MConstr (4,) *awaiting model update*>" and repr(h) == "<MConstr (4,)>"
    model.remove(h[1])
    model.update()
    assert repr(h) == "<MConstr (4,) (some removed)>" and repr(h[1]) == "<MConstr () (some removed)>"
    assert h._idxarr().tolist() == [0, -2, 1, 2] and repr(later) == "<MConstr (4,)>"
    assert h[[0, 2, 3]].Level.tolist() == [4.0, 2.0, 1.0]
    with pytest.raises(TevanoError) as info:
        h.Level
    assert info.value.args[1] is h
    with pytest.raises(AttributeError):
        h.Level = 0.0


def test_handle_from_general_constraints_follows_the_model(model):
    x, y = model.addMVar((2,)), model.addMVar((2,))
    model.update()
    g = model.addGenConstrNL(y, x)
    assert type(g) is nd.MGenConstr and repr(g) == "<MGenConstr (2,) *awaiting model update*>"
    with pytest.raises(TevanoError, match="has not yet been added"):
        g.GLabel
    model.update()
    assert repr(g) == "<MGenConstr (2,)>"
    g.GLabel = ["a", "b"]
    assert g.GLabel.tolist() == ["a", "b"]
    model.remove(g[0])
    model.update()
    assert repr(g) == "<MGenConstr (2,) (some removed)>"
    with pytest.raises(TevanoError, match="was removed"):
        g.GLabel = "c"


# ---- elements of several models ----------------------------------------------

ATTR_LIBRARY_CALLS = ("TVXgetattrinfo", "TVXgetstrattrlist", "TVXsetstrattrlist")


@pytest.fixture
def two_model_handle(attr_kind, model):
    from tevanopy._model import Model

    other = Model("other")
    elems = attr_kind.make(model, 2) + attr_kind.make(other, 1)
    model.update()
    other.update()
    yield cls_of(attr_kind)(obj_array(elems, (3,)))
    other.dispose()


@pytest.mark.parametrize("access", [
    lambda h, name: h.getAttr(name),
    lambda h, name: h.setAttr(name, "a"),
    lambda h, name: getattr(h, name),
    lambda h, name: setattr(h, name, ["a", "b", "c"]),
], ids=["getAttr", "setAttr", "read", "assign"])
def test_elements_of_several_models_are_refused_before_any_library_call(attr_kind, two_model_handle, access):
    with calls(*ATTR_LIBRARY_CALLS) as c, pytest.raises(TevanoError) as info:
        access(two_model_handle, attr_kind.label)
    assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    assert c.made == dict.fromkeys(ATTR_LIBRARY_CALLS, 0)


@pytest.mark.parametrize("name", ["__array_interface__", "__array_struct__", "__array__"])
def test_protocol_probes_are_refused_before_the_walk_over_the_elements(attr_kind, two_model_handle, name):
    # numpy probes every operand of scipy's products for these; the library refuses a
    # special name at once, so a probe never walks the elements (which would refuse
    # this handle for its models).
    with calls("TVXgetattrinfo") as c, pytest.raises(AttributeError) as info:
        getattr(two_model_handle, name)
    assert str(info.value) == "'tevanopy." + cls_of(attr_kind).__name__ + "' object has no attribute '" + name + "'"
    assert c.made["TVXgetattrinfo"] == 1
    assert np.asarray(two_model_handle).dtype == object


def test_indexed_data_refuses_variables_of_several_models(model):
    x = cls_of(MVAR)(obj_array(_make_vars(model, 2), (2,)))
    model.update()
    assert x._indexed_data(np.array([5.0, 6.0]), float).tolist() == [5.0, 6.0]
    from tevanopy._model import Model

    other = Model("other")
    mixed = cls_of(MVAR)(obj_array(x.tolist() + _make_vars(other, 1), (3,)))
    other.update()
    with pytest.raises(TevanoError) as info:
        mixed._indexed_data(np.arange(3.0), float)
    assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    # The models are checked before any index is read, also through elements' attributes.
    unreadable = type("Element", (), {"_cmodel": model._cmodel, "_colno": property(lambda e: 1 / 0)})()
    mixed = cls_of(MVAR)(obj_array([unreadable] + _make_vars(other, 1), (2,)))
    with pytest.raises(TevanoError) as info:
        mixed._indexed_data(np.arange(3.0), float)
    assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    other.dispose()


def test_attribute_calls_take_the_indices_of_an_overridden_idxarr(attr_kind, model):
    h = handle(attr_kind, model, (3,))
    h.setAttr(attr_kind.label, ["a", "b", "c"])

    class Reversed(cls_of(attr_kind)):
        def _idxarr(self):
            return super()._idxarr()[::-1]

    r = Reversed(getattr(h, attr_kind.field))
    assert r.getAttr(attr_kind.label).tolist() == ["c", "b", "a"]
    r.setAttr(attr_kind.label, ["x", "y", "z"])
    assert h.getAttr(attr_kind.label).tolist() == ["z", "y", "x"]
    # An instance field of that name takes precedence as well.
    h._idxarr = lambda: np.array([0, 0, 0], dtype=np.int32)
    assert h.getAttr(attr_kind.label).tolist() == ["z", "z", "z"]


# ---- the direct path ------------------------------------------------------------
# While nobody has replaced the functions involved, getAttr and setAttr skip the index
# and value lists: the literal path (through `_gettypedattrlist` / `_settypedattrlist`
# with lists) and the direct one must agree on every result, error and library call.

# The attributes of the types the direct path covers, by kind.
DIRECT_ATTRS = [
    (MVAR, "LB", "double"), (MVAR, "VPriority", "int"), (MVAR, "VKind", "char"), (MVAR, "X", "double"),
    (MCONSTR, "Level", "double"), (MCONSTR, "CGroup", "int"), (MCONSTR, "CKind", "char"),
    (MCONSTR, "Pi", "double"), (MQCONSTR, "QLevel", "double"), (MQCONSTR, "QKind", "char"),
    (MQCONSTR, "QPi", "double"), (MGENCONSTR, "GForm", "int"),
]
SETTABLE_ATTRS = [(k, name, t) for k, name, t in DIRECT_ATTRS if t != "char" and name not in ("X", "Pi", "QPi", "GForm")]
READ_SAMPLES = {  # values a model holds, cycled over its elements
    "double": [1.5, TVX.INFINITY, -TVX.INFINITY, TVX.UNDEFINED, -0.0, 1e300, math.nan],
    "int": [-(2**31), 7, 2**31 - 1],
    "char": ["=", "\xe9", "B"],
}
LIST_LIBRARY_CALLS = ("TVXgetattrinfo", "TVXgetcharattrlist", "TVXgetintattrlist", "TVXgetdblattrlist",
                      "TVXgetstrattrlist", "TVXsetcharattrlist", "TVXsetintattrlist", "TVXsetdblattrlist",
                      "TVXsetstrattrlist")


def attr_id(case):
    return "%s.%s" % (case[0].name, case[1])


class World:
    """Models and one handle over their elements, built the same way for each path: the
    elements all updated, awaiting the update ("pending"), one of them removed, or the
    last one of another model ("two models"); "transposed" is a view of shape (3, 2)
    whose elements are not in memory order."""

    def __init__(self, kind, shape, state="updated"):
        from tevanopy._model import Model

        self.kind = kind
        self.models = [Model("w")]
        dims = (3, 2) if shape == "transposed" else shape
        n = int(np.prod(dims, dtype=int))
        elems = kind.make(self.models[0], n)
        if state == "two models":
            self.models.append(Model("other"))
            elems[-1:] = kind.make(self.models[1], 1)
        if state != "pending":
            for m in self.models:
                m.update()
        if state == "removed":
            self.models[0].remove(elems[n // 2])
            self.models[0].update()
        arr = obj_array(elems, dims)
        self.handle = cls_of(kind)(arr.T if shape == "transposed" else arr)

    def count(self):
        """The number of elements of the handle's kind in the first model."""
        return self.models[0].getAttr("Num" + {"Var": "Vars", "Constr": "Constrs", "QConstr": "QConstrs",
                                               "GenConstr": "GenConstrs"}[self.kind.element])

    def fill(self, name, samples):
        """Gives the attribute of every element of the first model a value of `samples`."""
        self.models[0]._test_set_attr(name, [samples[i % len(samples)] for i in range(self.count())])

    def dispose(self):
        for m in self.models:
            m.dispose()


def outcome(access):
    """What an access gives (the array's dtype, shape, bytes and layout, or the error's
    type, code and text) and the library calls it makes."""
    with calls(*LIST_LIBRARY_CALLS) as c:
        try:
            r = access()
        except Exception as exc:
            got = (type(exc), str(exc), exc.args[0] if isinstance(exc, TevanoError) else None)
        else:
            got = r if not isinstance(r, np.ndarray) else (
                r.dtype.str, r.shape, r.tobytes(), r.flags.c_contiguous, r.flags.owndata)
    return got, c.made


@pytest.fixture
def literal_path():
    """A context that runs the handles on the literal path: the matrix module's attribute
    functions are replaced by Python functions that call them (and record the calls)."""
    import contextlib

    seen = []

    @contextlib.contextmanager
    def use():
        with pytest.MonkeyPatch.context() as mp:
            for name in ("_getattrinfo", "_gettypedattrlist", "_settypedattrlist"):
                fn = getattr(nd, name)
                mp.setattr(nd, name, lambda *a, _fn=fn, _name=name: (seen.append(_name), _fn(*a))[1])
            yield seen

    return use


READ_WORLDS = [((), "updated"), ((2, 3), "updated"), ("transposed", "updated"), ((5,), "updated"),
               ((5,), "pending"), ((5,), "removed"), ((5,), "two models")]


@pytest.mark.parametrize("shape, state", READ_WORLDS, ids=lambda v: str(v))
@pytest.mark.parametrize("case", DIRECT_ATTRS, ids=attr_id)
def test_direct_and_literal_reads_agree(case, shape, state, literal_path):
    kind, name, attrtype = case
    w = World(kind, shape, state)
    if state != "pending":
        w.fill(name, READ_SAMPLES[attrtype])
    direct = outcome(lambda: w.handle.getAttr(name))
    with literal_path() as seen:
        assert outcome(lambda: getattr(w.handle, name)) == direct
    assert seen or state == "two models"  # the literal path ran
    w.dispose()


WRITE_VALUES = {  # value forms: (double attribute, integer attribute)
    "float64": np.array([1.5, math.inf, -math.inf, math.nan, 1e300, -0.0]),
    "int64": np.array([2**53 + 1, -5, 0, 2**62, -(2**31), 7]),
    "uint64": np.array([2**64 - 1, 1, 2, 3, 4, 5], dtype=np.uint64),
    "int8": np.array([-128, 127, 0, 1, 2, 3], dtype=np.int8),
    "truncated": np.array([2.9, -3.5, 0.5, -0.5, 1e9, -2147483648.5]),
    "int range": np.array([0, 1, 2, 3, 4, 2**31]),
    "nan": np.array([0.0, 1.0, 2.0, 3.0, 4.0, math.nan]),
    "inf": np.array([0.0, 1.0, 2.0, 3.0, math.inf, 5.0]),
    "float32": np.array([1.5, 2.5, 3.5, 4.5, 5.5, 6.5], dtype=np.float32),
    "bool": np.array([True, False, True, False, True, False]),
    "objects": np.array([1.5, 2, 3.5, 4, 5.5, 6], dtype=object),
    "big-endian": np.array([1.5, 2.5, 3.5, 4.5, 5.5, 6.5], dtype=">f8"),
    "one element": np.array([[5.25]]),
    "other shape": np.zeros(7),
    "float": 2.75,
    "int": 7,
    "infinity": math.inf,
    "numpy float": np.float64(3.5),
    "list": [1, 2, 3, 4, 5, 6],
}


def value_for(key, shape):
    v = WRITE_VALUES[key]
    if isinstance(v, np.ndarray) and v.size == 6:
        dims = (3, 2) if shape == "transposed" else shape
        v = np.resize(v, int(np.prod(dims, dtype=int))).reshape(dims)
        return v.T.copy().T if shape == "transposed" else v  # not C-contiguous either
    return v


# Every value form on a one-dimensional handle; the array and number forms also on the
# other shapes and with elements that the library refuses or that are refused first.
WRITE_WORLDS = [(key, (6,), "updated") for key in WRITE_VALUES] + [
    (key, shape, state) for key in ("float64", "int64", "one element", "float", "list")
    for shape, state in [((), "updated"), ("transposed", "updated"), ((6,), "pending"), ((6,), "removed"),
                         ((6,), "two models")]]


@pytest.mark.parametrize("key, shape, state", WRITE_WORLDS, ids=lambda v: str(v))
@pytest.mark.parametrize("case", SETTABLE_ATTRS, ids=attr_id)
def test_direct_and_literal_writes_agree(case, key, shape, state, literal_path):
    kind, name, attrtype = case
    value = value_for(key, shape)
    worlds = [World(kind, shape, state) for _ in range(2)]
    direct = outcome(lambda: worlds[0].handle.setAttr(name, value))
    with literal_path():
        literal = outcome(lambda: setattr(worlds[1].handle, name, value))
    assert literal == direct
    if state != "pending":  # what the model holds afterwards, also before the read's mapping
        assert outcome(lambda: worlds[1].handle.getAttr(name)) == outcome(lambda: worlds[0].handle.getAttr(name))
        if attrtype == "double":
            raw = [library_doubles(w.models[0], name, w.count()).tobytes() for w in worlds]
            assert raw[0] == raw[1]
    for w in worlds:
        w.dispose()


@pytest.mark.parametrize("access", [
    lambda h: h.getAttr("GForm"),
    lambda h: h.setAttr("GLabel", np.zeros(3)),
    lambda h: h.setAttr("GLabel", None),
], ids=["getAttr", "setAttr", "bad value"])
@pytest.mark.parametrize("state", ["pending", "removed"])
def test_general_constraints_refused_alike_on_both_paths(access, state, literal_path):
    w = World(MGENCONSTR, (3,), state)
    direct = outcome(lambda: access(w.handle))
    with literal_path():
        assert outcome(lambda: access(w.handle)) == direct
    w.dispose()


@pytest.mark.parametrize("access", [
    lambda h, name, values: h.getAttr(name),
    lambda h, name, values: h.setAttr(name, values),
    lambda h, name, values: h.setAttr(name, 1.0),
], ids=["getAttr", "setAttr array", "setAttr number"])
def test_direct_path_moves_no_lists(model, access, literal_path):
    import scipy.sparse as sp

    n = 20000
    x = model.addMVar((n,))
    model.update()
    c = model.addConstr(sp.identity(n, format="csr") @ x <= np.ones(n))
    model.update()
    values = np.linspace(0.0, 1.0, n)
    for h, name in ((x, "LB"), (c, "Level")):
        # the values' array is all the direct path allocates; lists take a Python
        # object per element
        assert traced_memory(lambda: access(h, name, values))[1] < 12 * n
        with literal_path():
            assert traced_memory(lambda: access(h, name, values))[1] > 40 * n


def usable_cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else 1


needs_threads_view = pytest.mark.skipif(not hasattr(os, "fork") or not os.path.isdir("/proc/self/task"),
                                        reason="needs fork and /proc")


@needs_threads_view
@pytest.mark.skipif(usable_cpus() < 2, reason="needs more than one usable processor")
def test_helper_threads_of_long_walks_are_kept_and_restarted_after_fork():
    # Long walks share their pieces with helper threads started once; a forked child,
    # which has none of them, starts its own and reads as the parent does.
    out = run_fresh(
        """
        import os
        import numpy as np
        from tevanopy._model import Model

        threads = lambda: set(os.listdir("/proc/self/task"))
        n = 2**18
        m = Model("f")
        x = m.addMVar((n,))
        m.update()
        m._test_set_attr("LB", np.arange(n, dtype=float))
        before = threads()
        assert np.array_equal(x.LB, np.arange(n))
        kept = threads()
        assert kept > before
        assert np.array_equal(x[::-1]._idxarr(), np.arange(n)[::-1]) and threads() == kept
        pid = os.fork()
        if pid == 0:
            alone = threads()
            ok = np.array_equal(x[::-1].LB, np.arange(n)[::-1]) and threads() > alone
            os._exit(0 if ok else 1)
        print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        """,
        environ={"TEVANOPY_NUM_THREADS": None},
    )
    assert out.split() == ["0"]


@needs_threads_view
@pytest.mark.parametrize("cpus, setting, helpers", [
    (1, None, (0, 0)),
    (None, "1", (0, 0)),
    (None, "2", (1, 1)),
    (2, None, (1, 1)),
    # values that are not a whole number of 1 or more are ignored; none raises the
    # count above the CPUs
    (2, "0", (1, 1)),
    (2, "-2", (1, 1)),
    (2, "two", (1, 1)),
    (2, "64", (1, 1)),
    (None, None, (1, None)),
], ids=["one CPU", "setting 1", "setting 2", "two CPUs", "setting 0", "negative", "junk", "setting above CPUs",
        "all CPUs"])
def test_helper_threads_follow_usable_cpus_and_setting(cpus, setting, helpers):
    # A long read starts helpers only where the process may run more than one thread:
    # as many as its CPUs (capped by TEVANOPY_NUM_THREADS) allow, at most; a forked child
    # starts as many of its own (and where there is no helper, forking raises no warning
    # about threads); both are settled by the first long read, and the process ends
    # normally with its helpers alive.  numpy's own threads are kept off, so that the
    # process has no other thread.
    if usable_cpus() < (cpus or (1 if setting == "1" else 2)):
        pytest.skip("needs more usable processors")
    out = run_fresh(
        """
        import os, sys, warnings
        if %r:
            os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:%r])
        import numpy as np
        from tevanopy._model import Model

        n = 2**18
        m = Model("t")
        x = m.addMVar((n,))
        m.update()
        m._test_set_attr("LB", np.arange(n, dtype=float))

        def started():
            before = len(os.listdir("/proc/self/task"))
            assert np.array_equal(x[::-1].LB, np.arange(n)[::-1])
            return len(os.listdir("/proc/self/task")) - before

        assert len(os.listdir("/proc/self/task")) == 1
        first = started()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            pid = os.fork()
            if pid == 0:
                code = 99
                try:
                    code = started()
                finally:
                    os._exit(code)
        child = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        os.environ.pop("TEVANOPY_NUM_THREADS", None)
        warned = any(issubclass(w.category, DeprecationWarning) for w in caught)
        print(first, child, warned, started())
        """ % (cpus, cpus),
        environ={"TEVANOPY_NUM_THREADS": setting, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
                 "MKL_NUM_THREADS": "1"},
    )
    first, child, warned, later = out.split()
    low, high = helpers
    high = usable_cpus() - 1 if high is None else high
    assert low <= int(first) <= high and child == first and later == "0"
    assert warned == str(int(first) > 0 and sys.version_info >= (3, 12))


def test_infinities_deep_in_long_arrays(model, literal_path):
    # Values are mapped in blocks: infinities far into a long handle (and in its last,
    # odd element) are mapped on both paths, and a value array is never written.
    n = 1601
    x, y = model.addMVar((n,)), model.addMVar((n,))
    model.update()
    raw = np.linspace(-1.0, 1.0, 2 * n)
    raw[[700, 1100, 1300, n - 1]] = [TVX.INFINITY, -2 * TVX.INFINITY, TVX.UNDEFINED, math.nan]
    model._test_set_attr("X", raw)
    expected = np.where(raw >= TVX.INFINITY, math.inf, np.where(raw <= -TVX.INFINITY, -math.inf, raw))
    expected[1300] = TVX.UNDEFINED
    with literal_path():
        literal = x.X
    assert x.X.tobytes() == literal.tobytes() == expected[:n].tobytes()

    values = np.linspace(0.0, 1.0, n)
    values[[900, n - 1]] = [math.inf, -math.inf]
    given = values.copy()
    x.LB = values
    with literal_path():
        y.LB = values
    assert values.tobytes() == given.tobytes()
    stored = library_doubles(model, "LB", 2 * n)
    assert stored[:n].tobytes() == stored[n:].tobytes()
    assert stored[[900, n - 1]].tolist() == [TVX.INFINITY, -TVX.INFINITY]


def test_values_are_taken_before_python_code_can_change_them(model, monkeypatch):
    # The write mapping negates TVX.INFINITY: where that runs Python code, the values of
    # the caller's array are the ones it held before, as the list form took them.
    values = np.array([1.0, 2.0, 3.0])

    class Infinity(float):
        def __neg__(self):
            values[:] = 7.0
            return float.__neg__(self)

    monkeypatch.setattr(TVX, "INFINITY", Infinity(TVX.INFINITY))
    x = model.addMVar((3,))
    model.update()
    x.LB = values
    assert library_doubles(model, "LB", 3).tolist() == [1.0, 2.0, 3.0]


def _calling(original, update):
    def updating(*args):
        update()
        return original(*args)

    return updating


def _comparing(original, update):
    class Code:
        def __eq__(self, other):
            update()
            return original == other

        __hash__ = None

    return Code()


def _looking_up(original, update):
    class Codes:
        def __getattr__(self, attr):
            update()
            return getattr(original, attr)

    return Codes()


@pytest.mark.parametrize("kind, name, access", [
    (MVAR, "LB", "getAttr"), (MVAR, "LB", "setAttr"), (MCONSTR, "Pi", "getAttr"), (MCONSTR, "Level", "setAttr"),
    (MQCONSTR, "QLevel", "setAttr"), (MGENCONSTR, "GForm", "getAttr"),
], ids=str)
@pytest.mark.parametrize("owner, replaced, stand_in", [
    (nd, "_getattrinfo", _calling), (attrio, "_stringtobytes", _calling),
    (TVX.Error, "OPTIMIZATION_IN_PROGRESS", _comparing), (TVX, "Error", _looking_up),
], ids=["_getattrinfo", "its converter", "its in-progress code", "its error codes"])
def test_codes_read_before_a_replaced_function_are_not_used(kind, name, access, owner, replaced, stand_in, model,
                                                           monkeypatch):
    # The replaced function (the attribute query, or a function or constant it uses)
    # updates the model: the index list of the call is what _idxarr() gives after it,
    # as on the literal path.
    h = handle(kind, model, (3,), update=False)
    monkeypatch.setattr(owner, replaced, stand_in(getattr(owner, replaced), model.update))
    if access == "getAttr":
        assert h.getAttr(name).shape == (3,)
    else:
        h.setAttr(name, np.array([1.0, 2.0, 3.0]))
        assert h.getAttr(name).tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("case", [c for c in SETTABLE_ATTRS if c[2] == "double"], ids=attr_id)
def test_codes_read_before_a_replaced_value_test_are_not_used(case, model, monkeypatch):
    kind, name, _ = case
    h = handle(kind, model, (3,), update=False)
    original = nd._isstr

    def updating(value):
        model.update()
        return original(value)

    monkeypatch.setattr(nd, "_isstr", updating)
    h.setAttr(name, np.array([1.0, 2.0, 3.0]))
    assert h.getAttr(name).tolist() == [1.0, 2.0, 3.0]


def test_a_replaced_getattribute_takes_the_literal_path(attr_kind, model):
    looked_up = []

    class Watched(cls_of(attr_kind)):
        def __getattribute__(self, name):
            looked_up.append(name)
            return super().__getattribute__(name)

    h = Watched(getattr(handle(attr_kind, model, (3,)), attr_kind.field))
    h.setAttr(attr_kind.label, ["a", "b", "c"])
    assert h.getAttr(attr_kind.label).tolist() == ["a", "b", "c"]
    assert looked_up.count("_idxarr") == 2


@pytest.mark.parametrize("access, name, message", [
    ("getAttr", "NoSuchAttr", "'tevanopy.{kind}' object has no attribute 'NoSuchAttr'"),
    ("getAttr", "{other}", "{get_head}{other}'"),
    ("setAttr", "{readonly}", "Attribute '{readonly}' cannot be set"),
], ids=["unknown name", "other kind", "read-only"])
def test_indices_of_other_elements_are_read_after_the_attribute_query(attr_kind, model, access, name, message):
    # Elements other than the core's own give their index through their attribute, which
    # may run code: it is read where _idxarr() reads it, after the attribute query and
    # the checks of its answer, whose errors come first.
    elems = attr_kind.make(model, 2)
    model.update()
    read = []

    def index(self):
        read.append(self)
        raise RuntimeError("index read")

    Element = type("Element", (), {"_cmodel": elems[0]._cmodel, attr_kind.index_attr: property(index)})
    h = cls_of(attr_kind)(obj_array([elems[0], Element()], (2,)))
    other = "Level" if attr_kind is MVAR else "LB"
    name = name.format(other=other, readonly=attr_kind.readonly)
    with calls("TVXgetattrinfo") as c, pytest.raises(AttributeError) as info:
        getattr(h, access)(name, *([np.zeros(2)] if access == "setAttr" else []))
    assert str(info.value) == message.format(kind=attr_kind.name, other=other, readonly=attr_kind.readonly,
                                             get_head=attr_kind.get_head)
    assert read == [] and c.made == {"TVXgetattrinfo": 1}


def test_a_rebound_list_read_receives_the_index_list(attr_kind, model, monkeypatch):
    h = handle(attr_kind, model, (2, 2))
    seen = []
    original = nd._gettypedattrlist
    monkeypatch.setattr(nd, "_gettypedattrlist", lambda *a: (seen.append(a[3]), original(*a))[1])
    h.getAttr(attr_kind.label)
    assert seen == [h._idxarr().ravel().tolist()] and type(seen[0]) is list


@pytest.mark.parametrize("layout", ["C", "F", "strided", "3-d slice"])
def test_idxarr_of_every_layout(attr_kind, model, layout):
    h = handle(attr_kind, model, (4, 6))
    arr = getattr(h, attr_kind.field)
    arr = {"C": arr, "F": np.asfortranarray(arr), "strided": arr[::2, ::-3],
           "3-d slice": arr.reshape(2, 3, 4)[:, ::-1, 1:]}[layout]
    idx = cls_of(attr_kind)(arr)._idxarr()
    expected = np.vectorize(lambda e: getattr(e, attr_kind.index_attr), otypes=[np.int32])(arr)
    assert idx.dtype == np.int32 and idx.shape == arr.shape and np.array_equal(idx, expected)
    assert idx.strides == np.empty_like(arr, dtype=np.int32).strides


def test_large_handles(model):
    # Handles this large have their elements read in parts; each part must hold.
    from tevanopy._model import Model

    n = 2**17 + 3
    x = model.addMVar((n,))
    y = model.addMVar((367, 359))  # the parts start inside rows
    model.update()
    model._test_set_attr("LB", np.arange(n + y.size, dtype=float))
    assert np.array_equal(x.LB, np.arange(n, dtype=float))
    assert np.array_equal(x[::-1]._idxarr(), np.arange(n, dtype=np.int32)[::-1])
    codes = np.arange(n, n + y.size, dtype=np.int32).reshape(y.shape)
    assert np.array_equal(y.T._idxarr(), codes.T) and np.array_equal(y[:, ::-1].LB, codes[:, ::-1])
    other = Model("other")
    mixed = cls_of(MVAR)(obj_array(x.tolist() + [other.addVar()], (n + 1,)))
    other.update()
    with calls(*LIST_LIBRARY_CALLS) as c, pytest.raises(TevanoError) as info:
        mixed.getAttr("LB")
    assert info.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    assert c.made == dict.fromkeys(LIST_LIBRARY_CALLS, 0)
    other.dispose()
