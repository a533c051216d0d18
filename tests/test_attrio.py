"""Attribute access: tevanopy._attrio against the stand-in solver library."""

import enum
import inspect
import math

import numpy as np
import pytest

import tevanopy._attrio as attrio
from tevanopy import _model as modelmod
from tevanopy._core import NLExpr
from tevanopy._exception import TevanoError
from tevanopy._tvx import TVX
import testtools

INF = TVX.INFINITY
UNDEF = TVX.UNDEFINED

VALUE_CALLS = [
    "TVXgetintattr", "TVXgetdblattr", "TVXgetstrattr",
    "TVXsetintattr", "TVXsetdblattr", "TVXsetstrattr",
    "TVXgetcharattrelement", "TVXgetintattrelement", "TVXgetdblattrelement", "TVXgetstrattrelement",
    "TVXsetcharattrelement", "TVXsetintattrelement", "TVXsetdblattrelement", "TVXsetstrattrelement",
]
LIST_CALLS = [
    "TVXgetcharattrlist", "TVXgetintattrlist", "TVXgetdblattrlist", "TVXgetstrattrlist",
    "TVXsetcharattrlist", "TVXsetintattrlist", "TVXsetdblattrlist", "TVXsetstrattrlist",
]
OTHER_CALLS = ["TVXgetattrinfo", "TVXprefetchattr", "TVXgetnumattributes", "TVXgetattrname"]
ALL_CALLS = VALUE_CALLS + LIST_CALLS + OTHER_CALLS


# ---- fixtures and helpers -----------------------------------------------------


class CallsSince:
    """Calling it gives the library calls made since it was created (nonzero counts only)."""

    def __init__(self):
        self.before = {n: modelmod._test_calls(n) for n in ALL_CALLS}

    def __call__(self):
        counts = {n: modelmod._test_calls(n) - self.before[n] for n in ALL_CALLS}
        return {n: c for n, c in counts.items() if c}


@pytest.fixture
def calls():
    return CallsSince()


@pytest.fixture
def xs(model):
    """Three updated variables with lower bounds 0, 1, 2."""
    v = [model.addVar(lb=i, name="x%d" % i) for i in range(3)]
    model.update()
    return v


@pytest.fixture
def constr(model, xs):
    c = model.addConstr(xs[0] <= 3)
    model.update()
    return c


@pytest.fixture
def optimizing(model):
    model._test_optimizing(True)
    yield model
    model._test_optimizing(False)


class Element:
    """A duck-typed model element with a chosen index code."""

    def __init__(self, model, index, typename="Var", typeenum=1):
        self._cmodel = model._cmodel
        self._typename = typename
        self._typeenum = typeenum
        self._index = index

    def __cindex__(self):
        return self._index


def tvx_with(**constants):
    """A TVX class whose constants differ from the real ones."""
    return type("TVX", (TVX,), constants)


class IndexOnly:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class IntLike:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


class Color(enum.IntEnum):
    RED = 5


def model_error_text(model):
    return attrio._geterrormsg(model)


# ---- module namespace and function objects ---------------------------------------

FUNCTIONS = {
    "_geterrormsg": ["obj"],
    "_getattrinfo": ["obj", "attrname"],
    "_getattr": ["obj", "attrname"],
    "_gettypedattrlist": ["obj", "attrname", "attrtype", "inputlist"],
    "_setattr": ["obj", "attrname", "newval"],
    "_settypedattrlist": ["obj", "attrname", "attrtype", "indlist", "newval"],
    "_prefetchattr": ["obj", "attrname"],
    "_attrlist": ["cmodel", "type"],
    "_get_async_attr": ["model", "attrname"],
}


def test_namespace_order():
    names = [n for n in testtools.fresh_namespace("tevanopy._attrio") if not (n.startswith("__") and n.endswith("__"))]
    assert names == [
        "TevanoError", "TVX", "_bytestostring", "_isscalar", "_stringtobytes",
        "_geterrormsg", "_getattrinfo", "_getattr", "_gettypedattrlist", "_setattr",
        "_settypedattrlist", "_prefetchattr", "_attrlist",
        "ASYNC_INT_ATTRS", "ASYNC_DBL_ATTRS", "_get_async_attr",
    ]
    import tevanopy._exception as exc
    import tevanopy._util as util

    assert attrio.TevanoError is exc.TevanoError
    assert attrio._stringtobytes is util._stringtobytes
    assert not hasattr(attrio, "Model") and not hasattr(attrio, "__test__")


def test_async_name_sets():
    assert attrio.ASYNC_INT_ATTRS == frozenset({"status", "baritercount"})
    assert attrio.ASYNC_DBL_ATTRS == frozenset(
        {"objval", "objbound", "objboundc", "itercount", "nodecount", "opennodecount"})
    assert type(attrio.ASYNC_INT_ATTRS) is frozenset and type(attrio.ASYNC_DBL_ATTRS) is frozenset


@pytest.mark.parametrize("name", list(FUNCTIONS))
def test_function_objects(name):
    f = getattr(attrio, name)
    assert f.__module__ == "tevanopy._attrio"
    assert f.__name__ == name and f.__qualname__ == name
    assert f.__doc__ is None
    params = list(inspect.signature(f).parameters.values())
    assert [p.name for p in params] == FUNCTIONS[name]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD and p.default is p.empty for p in params)


def test_wrong_calls_raise_the_usual_type_errors():
    with pytest.raises(TypeError, match=r"^_getattr\(\) takes 2 positional arguments but 3 were given$"):
        attrio._getattr(1, 2, 3)
    with pytest.raises(TypeError, match=r"^_attrlist\(\) got an unexpected keyword argument 'kind'$"):
        attrio._attrlist(None, kind=1)
    with pytest.raises(TypeError, match="missing"):
        attrio._setattr(1, 2)


def test_keyword_arguments(model, xs):
    model._test_set_attr("LB", [4.0, 5.0, 6.0])
    assert attrio._gettypedattrlist(obj=model, attrname="LB", attrtype=2, inputlist=[2]) == [6.0]
    attrio._settypedattrlist(obj=model, attrname="LB", attrtype=2, indlist=[0], newval=[1.5])
    assert attrio._getattr(attrname="LB", obj=xs[0]) == 1.5
    attrio._setattr(obj=xs[0], attrname="UB", newval=9.0)
    assert attrio._getattrinfo(obj=xs[0], attrname="UB") == (2, 1, 1)
    assert "LB" in attrio._attrlist(cmodel=model._cmodel, type=1)
    assert attrio._get_async_attr(model=model, attrname="Status") == 1
    assert attrio._prefetchattr(obj=xs[0], attrname="LB") is None
    assert attrio._geterrormsg(obj=object()) == ""


# ---- _geterrormsg -------------------------------------------------------------------


class RaisingMember:
    def __init__(self, exc, cenv=None):
        self.exc = exc
        if cenv is not None:
            self._cenv = cenv

    @property
    def _cmodel(self):
        raise self.exc


def test_geterrormsg_reads_the_model_text(model, xs):
    with pytest.raises(AttributeError) as info:
        attrio._getattr(model, "LB")  # a variable attribute asked on the model
    text = info.value.args[0]
    assert text and isinstance(text, str)
    assert attrio._geterrormsg(model) == text
    assert attrio._geterrormsg(xs[0]) == text

    class Both:
        _cmodel = model._cmodel
        _cenv = None  # would raise in the pointer function if it were read

    assert attrio._geterrormsg(Both()) == text


def test_geterrormsg_falls_back_to_the_environment():
    from tevanopy._core import tevano
    from tevanopy._model import Model

    env = tevano._getdefaultenv()
    modelmod._test_fail_next("TVXnewmodel", 1, "environment text")
    with pytest.raises(TevanoError, match="^environment text$"):
        Model("refused")
    # a failed _cmodel read counts as absence
    assert attrio._geterrormsg(RaisingMember(RuntimeError("no"), cenv=env._cenv)) == "environment text"
    assert attrio._geterrormsg(env) == "environment text"

    class EnvNone:
        _cenv = None

    with pytest.raises(ValueError, match="handle is None"):
        attrio._geterrormsg(EnvNone())
    assert attrio._geterrormsg(object()) == ""


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_geterrormsg_lets_non_exceptions_through(exc):
    with pytest.raises(exc):
        attrio._geterrormsg(RaisingMember(exc()))


def test_geterrormsg_of_a_none_model_handle_does_not_fall_back():
    class NoneModel:
        _cmodel = None
        _cenv = "unused"

    with pytest.raises(ValueError, match="handle is None"):
        attrio._geterrormsg(NoneModel())


# ---- _getattrinfo ---------------------------------------------------------------


@pytest.mark.parametrize("name, expected", [
    ("NumVars", (1, 0, 0)),
    ("ModelName", (3, 0, 1)),
    ("LB", (2, 1, 1)),
    ("lb", (2, 1, 1)),
    ("X", (2, 1, 0)),
    ("VKind", (0, 1, 1)),
    ("VLabel", (3, 1, 1)),
    ("VPriority", (1, 1, 1)),
    ("Pi", (2, 2, 0)),
    ("QKind", (0, 4, 1)),
    ("GForm", (1, 5, 0)),
])
def test_getattrinfo(model, name, expected):
    info = attrio._getattrinfo(model, name)
    assert info == expected and type(info) is tuple


@pytest.mark.parametrize("typename", ["Var", "MVar", "Model"])
def test_getattrinfo_unknown_name_names_the_objects_typename(model, typename):
    with pytest.raises(AttributeError) as info:
        attrio._getattrinfo(Element(model, 0, typename=typename), "Nope")
    assert info.value.args == ("'tevanopy.%s' object has no attribute 'Nope'" % typename,)


def test_getattrinfo_order_and_concatenation(model):
    with pytest.raises(TypeError, match="expected str"):
        attrio._getattrinfo(object(), 5)  # the name is converted before _cmodel is read
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "int"\) to str'):
        attrio._getattrinfo(Element(model, 0, typename=5), "Nope")


@pytest.mark.parametrize("name", ["LB", "Nope", "Status"])
def test_getattrinfo_while_optimizing(optimizing, name):
    with pytest.raises(AttributeError) as info:
        attrio._getattrinfo(optimizing, name)
    assert info.value.args == ("Attribute '%s' cannot be queried while optimization is in progress" % name,)


# ---- single values: main paths -----------------------------------------------------


def element_of(kind, model, xs):
    if kind == "var":
        return xs[1]
    if kind == "constr":
        c = model.addConstr(xs[0] <= 3)
    elif kind == "qconstr":
        c = model.addConstr(xs[0] * xs[0] <= 1)
    else:
        c = model.addGenConstrNL(xs[2], NLExpr._from_var(xs[0]))
    model.update()
    return c


@pytest.mark.parametrize("kind, name, value, readback", [
    ("var", "LB", -2.5, -2.5),
    ("var", "UB", 7, 7.0),
    ("var", "VKind", "B", "B"),
    ("var", "VKind", "Int", "I"),  # the first character is written
    ("var", "VLabel", "price", "price"),
    ("var", "VPriority", 12, 12),
    ("var", "VPriority", True, 1),
    ("var", "VPriority", Color.RED, 5),
    ("var", "VPriority", 2**31 - 1, 2**31 - 1),
    ("var", "VPriority", -2**31, -2**31),
    ("var", "LB", np.float64(1.25), 1.25),
    ("var", "LB", np.int32(3), 3.0),
    ("constr", "Level", 4.5, 4.5),
    ("constr", "CKind", ">", ">"),
    ("constr", "CLabel", "cap", "cap"),
    ("constr", "CGroup", -3, -3),
    ("qconstr", "QLevel", 2.0, 2.0),
    ("qconstr", "QKind", "=", "="),
    ("qconstr", "QLabel", "q", "q"),
    ("genconstr", "GLabel", "g", "g"),
])
def test_single_value_round_trip(model, xs, calls, kind, name, value, readback):
    el = element_of(kind, model, xs)
    before = calls()
    assert attrio._setattr(el, name, value) is None
    got = attrio._getattr(el, name)
    assert got == readback and type(got) is type(readback)
    made = calls()
    assert sum(made.values()) - sum(before.values()) == 4  # info + value call, twice


def test_single_value_reads(model, xs, constr, calls):
    assert attrio._getattr(xs[2], "LB") == 2.0
    assert attrio._getattr(xs[0], "VLabel") == "x0"
    assert attrio._getattr(model, "NumVars") == 3
    assert attrio._getattr(model, "ModelName") == "test"
    assert attrio._getattr(constr, "Level") == 3.0
    assert attrio._getattr(xs[0], "UB") == math.inf
    assert attrio._getattr(xs[0], "X") == UNDEF
    made = calls()
    assert made["TVXgetattrinfo"] == 7 and sum(made.values()) == 14


def test_model_string_attribute(model):
    attrio._setattr(model, "ModelName", "renamed")
    assert attrio._getattr(model, "ModelName") == "renamed"
    attrio._setattr(model, "ModelName", "")
    assert attrio._getattr(model, "ModelName") == ""


def test_null_strings_read_as_empty(model, xs):
    model._test_set_attr("VLabel", [None, "b", None])
    assert attrio._getattr(xs[0], "VLabel") == ""
    assert attrio._gettypedattrlist(model, "VLabel", 3, [0, 1, 2]) == ["", "b", ""]
    attrio._setattr(model, "ModelName", "x")
    model._test_set_attr("ModelName", None)
    assert attrio._getattr(model, "ModelName") == ""


def test_null_strings_need_no_converter(model, xs, monkeypatch):
    model._test_set_attr("VLabel", [None, None, None])
    monkeypatch.delattr(attrio, "_bytestostring")
    assert attrio._getattr(xs[0], "VLabel") == ""
    assert attrio._gettypedattrlist(model, "VLabel", 3, [0, 2]) == ["", ""]
    assert attrio._gettypedattrlist(model, "VLabel", 3, []) == []


@pytest.mark.parametrize("written, read", [("é", "é"), ("\xff", "\xff"), ("Ł", "A"), ("\u0100", "\x00")])
def test_characters_above_127(model, xs, written, read):
    # reads take the byte as unsigned; writes keep the low 8 bits of the code point
    attrio._setattr(xs[0], "VKind", written)
    assert attrio._getattr(xs[0], "VKind") == read
    attrio._settypedattrlist(model, "VKind", 0, [1], [written])
    assert attrio._gettypedattrlist(model, "VKind", 0, [1]) == [read]


def test_char_read_set_by_library(model, xs):
    model._test_set_attr("VKind", ["é", "\x00", "Z"])
    assert [attrio._getattr(x, "VKind") for x in xs] == ["é", "\x00", "Z"]
    assert attrio._gettypedattrlist(model, "VKind", 0, [0, 1, 2]) == ["é", "\x00", "Z"]


# ---- single values: checks, their order and their texts --------------------------


def pending_var(model):
    return model.addVar()


def removed_var(model, xs):
    model.remove(xs[2])
    model.update()
    return xs[2]


@pytest.mark.parametrize("make, call, exc, args", [
    # an unknown name beats a pending index
    (lambda m, xs: pending_var(m), lambda o: attrio._getattr(o, "Nope"),
     AttributeError, ("'tevanopy.Var' object has no attribute 'Nope'",)),
    # a pending index beats a kind mismatch
    (lambda m, xs: pending_var(m), lambda o: attrio._getattr(o, "Pi"),
     TevanoError, (0, "Var has not yet been added to the model")),
    (lambda m, xs: pending_var(m), lambda o: attrio._setattr(o, "LB", 1.0),
     TevanoError, (0, "Var has not yet been added to the model")),
    (lambda m, xs: removed_var(m, xs), lambda o: attrio._setattr(o, "Pi", 1.0),
     TevanoError, (0, "Var was removed from the model")),
    (lambda m, xs: removed_var(m, xs), lambda o: attrio._getattr(o, "LB"),
     TevanoError, (0, "Var was removed from the model")),
    # an index below the 64-bit range is a removed element, not an overflow
    (lambda m, xs: Element(m, -2**70, typename="Constr", typeenum=2), lambda o: attrio._getattr(o, "Level"),
     TevanoError, (0, "Constr was removed from the model")),
    # a kind mismatch beats the settable check
    (lambda m, xs: xs[0], lambda o: attrio._setattr(o, "Pi", 1.0),
     AttributeError, ("'tevanopy.Var' object has no attribute 'Pi'",)),
    (lambda m, xs: m.addConstr(xs[0] <= 1), lambda o: attrio._getattr(o, "LB"),
     TevanoError, (0, "Constr has not yet been added to the model")),
    # settable beats the value kind
    (lambda m, xs: xs[0], lambda o: attrio._setattr(o, "X", "text"),
     AttributeError, ("Attribute 'X' cannot be set",)),
    # the unsupported type beats the value kind
    (lambda m, xs: xs[0], lambda o: attrio._setattr(o, "VOpaque", object()),
     TevanoError, (TVX.ERROR_INVALID_ARGUMENT, "Unsupported attribute type")),
    # the value kind beats the index conversion
    (lambda m, xs: Element(m, 2**31), lambda o: attrio._setattr(o, "VPriority", 2.5),
     AttributeError, ("Attribute 'VPriority' takes integer value",)),
    # a NUL in a string value beats the index conversion
    (lambda m, xs: Element(m, 2**31), lambda o: attrio._setattr(o, "VLabel", "a\0b"),
     ValueError, ("embedded null character",)),
    (lambda m, xs: Element(m, 2**31), lambda o: attrio._setattr(o, "VLabel", "ab"),
     OverflowError, ("value too large to convert to int",)),
    (lambda m, xs: Element(m, 2**64), lambda o: attrio._getattr(o, "LB"),
     OverflowError, ("Python int too large to convert to C long",)),
    # the element's kind code is compared with Python !=
    (lambda m, xs: Element(m, 0, typeenum=1.0), lambda o: attrio._getattr(o, "Pi"),
     AttributeError, ("'tevanopy.Var' object has no attribute 'Pi'",)),
])
def test_single_value_order_of_checks(model, xs, calls, make, call, exc, args):
    obj = make(model, xs)
    before = calls()
    with pytest.raises(exc) as info:
        call(obj)
    assert info.value.args == args
    assert type(info.value) is exc
    made = calls()
    assert not any(made.get(n, 0) - before.get(n, 0) for n in VALUE_CALLS)


@pytest.mark.parametrize("name, value, exc, text", [
    ("VPriority", 3.0, AttributeError, "Attribute 'VPriority' takes integer value"),
    ("VPriority", np.int64(3), AttributeError, "Attribute 'VPriority' takes integer value"),
    ("VPriority", np.bool_(True), AttributeError, "Attribute 'VPriority' takes integer value"),
    ("VPriority", "3", AttributeError, "Attribute 'VPriority' takes integer value"),
    ("VPriority", 2**31, OverflowError, "value too large to convert to int"),
    ("VPriority", -2**31 - 1, OverflowError, "value too large to convert to int"),
    ("VPriority", 2**64, OverflowError, "Python int too large to convert to C long"),
    ("LB", "1.0", AttributeError, "Attribute 'LB' takes double value"),
    ("LB", None, AttributeError, "Attribute 'LB' takes double value"),
    ("LB", np.array([1.0]), AttributeError, "Attribute 'LB' takes double value"),
    ("LB", 10**400, OverflowError, "int too large to convert to float"),
    ("VKind", 66, AttributeError, "Attribute 'VKind' takes character value"),
    ("VKind", b"B", AttributeError, "Attribute 'VKind' takes character value"),
    ("VKind", "", IndexError, "string index out of range"),
    ("VLabel", 5, AttributeError, "Attribute 'VLabel' takes string value"),
    ("VLabel", b"abc", AttributeError, "Attribute 'VLabel' takes string value"),
    ("VLabel", "a\0", ValueError, "embedded null character"),
])
def test_single_value_write_refusals(model, xs, calls, name, value, exc, text):
    before = calls()
    with pytest.raises(exc) as info:
        attrio._setattr(xs[0], name, value)
    assert type(info.value) is exc and info.value.args == (text,)
    made = calls()
    assert not any(made.get(n, 0) - before.get(n, 0) for n in VALUE_CALLS)


@pytest.mark.parametrize("name, value, text", [
    ("NumVars", 2.5, "Attribute 'NumVars' takes integer value"),
    ("ObjVal", "x", "Attribute 'ObjVal' takes double value"),
    ("ModelName", 3, "Attribute 'ModelName' takes string value"),
])
def test_model_write_value_kinds(model, name, value, text):
    with pytest.raises(AttributeError) as info:
        attrio._setattr(model, name, value)
    assert info.value.args == (text,)


@pytest.mark.parametrize("call, function", [
    # no settable check on the model branch: the library refuses read-only attributes
    (lambda m: attrio._setattr(m, "NumVars", 5), "TVXsetintattr"),
    (lambda m: attrio._setattr(m, "ObjVal", 1.0), "TVXsetdblattr"),
    # element attributes of the types the model calls serve are asked at model level
    (lambda m: attrio._getattr(m, "VPriority"), "TVXgetintattr"),
    (lambda m: attrio._getattr(m, "LB"), "TVXgetdblattr"),
    (lambda m: attrio._getattr(m, "VLabel"), "TVXgetstrattr"),
    (lambda m: attrio._setattr(m, "CGroup", 1), "TVXsetintattr"),
    (lambda m: attrio._setattr(m, "Pi", 1.0), "TVXsetdblattr"),
    (lambda m: attrio._setattr(m, "QLabel", "q"), "TVXsetstrattr"),
])
def test_model_branch_reaches_the_library(model, calls, call, function):
    with pytest.raises(AttributeError) as info:
        call(model)
    assert info.value.args == (model_error_text(model),) and info.value.args[0]
    assert calls() == {"TVXgetattrinfo": 1, function: 1}


def test_element_index_is_converted_through_int(model, xs):
    assert attrio._getattr(Element(model, np.int64(1)), "LB") == 1.0
    assert attrio._getattr(Element(model, 2.0), "LB") == 2.0
    with pytest.raises(TypeError, match="'<' not supported"):  # compared with Python <
        attrio._getattr(Element(model, "1"), "LB")

    class Comparable:
        __eq__ = __lt__ = lambda self, other: False
        __hash__ = None

    with pytest.raises(TypeError, match="^an integer is required$"):
        attrio._getattr(Element(model, Comparable()), "LB")


class Releasing:
    """An index or value whose conversion to C disposes of the model first."""

    def __init__(self, model, value):
        self.model, self.value = model, value

    def __int__(self):
        self.model.dispose()
        return self.value

    __eq__ = __lt__ = lambda self, other: False
    __hash__ = None


class ReleasingFloat(int):
    @classmethod
    def with_model(cls, model):
        v = cls(3)
        v.model = model
        return v

    def __float__(self):
        self.model.dispose()
        return 1.0


@pytest.mark.parametrize("call", [
    lambda m, x: attrio._getattr(Element(m, Releasing(m, 0)), "LB"),
    lambda m, x: attrio._setattr(Element(m, Releasing(m, 0)), "LB", 1.0),
    lambda m, x: attrio._setattr(x, "LB", ReleasingFloat.with_model(m)),
    lambda m, x: attrio._setattr(m, "Pi", ReleasingFloat.with_model(m)),
], ids=["read-index", "write-index", "element-value", "model-value"])
def test_model_released_during_conversion_is_not_called(calls, call):
    from tevanopy._model import Model

    m = Model("released")
    x = m.addVar()
    m.update()
    before = CallsSince()
    with pytest.raises(ValueError, match="released"):
        call(m, x)
    assert set(before()) == {"TVXgetattrinfo"}


def test_in_progress_refuses_reads_and_writes(xs, optimizing, calls):
    for call in (lambda: attrio._getattr(xs[0], "LB"), lambda: attrio._setattr(xs[0], "LB", 1.0),
                 lambda: attrio._getattr(optimizing, "NumVars"), lambda: attrio._prefetchattr(xs[0], "Nope")):
        with pytest.raises(AttributeError, match="cannot be queried while optimization is in progress"):
            call()
    assert set(calls()) == {"TVXgetattrinfo"}


# ---- unsupported attribute types -----------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda m, x: attrio._getattr(m, "VKind"),
    lambda m, x: attrio._setattr(m, "VKind", "B"),
    lambda m, x: attrio._getattr(m, "ModelTag"),
    lambda m, x: attrio._setattr(m, "ModelTag", "B"),
    lambda m, x: attrio._getattr(x, "VOpaque"),
    lambda m, x: attrio._setattr(x, "VOpaque", 1),
    lambda m, x: attrio._gettypedattrlist(m, "LB", 7, [0]),
    lambda m, x: attrio._gettypedattrlist(m, "LB", "2", [0]),
    lambda m, x: attrio._gettypedattrlist(m, "LB", None, []),
    lambda m, x: attrio._settypedattrlist(m, "LB", 7, [0], [1.0]),
    lambda m, x: attrio._settypedattrlist(m, "LB", -1, [], []),
], ids=["get-model-char", "set-model-char", "get-model-tag", "set-model-tag", "get-opaque", "set-opaque",
        "list-7", "list-str", "list-none", "setlist-7", "setlist-neg"])
def test_unsupported_attribute_type(model, xs, calls, call):
    with pytest.raises(TevanoError) as info:
        call(model, xs[0])
    assert info.value.args == (TVX.ERROR_INVALID_ARGUMENT, "Unsupported attribute type")
    assert not set(calls()) & set(VALUE_CALLS + LIST_CALLS)


@pytest.mark.parametrize("attrtype, name, expected", [
    (True, "VPriority", [0, 0]),
    (2.0, "LB", [0.0, 1.0]),
    (np.int32(2), "LB", [0.0, 1.0]),
    (np.float64(3.0), "VLabel", ["x0", "x1"]),
    (0, "VKind", ["C", "C"]),
])
def test_type_code_is_compared_with_python_equality(model, xs, attrtype, name, expected):
    assert attrio._gettypedattrlist(model, name, attrtype, [0, 1]) == expected


def test_index_errors_come_before_the_type_code(model, calls):
    with pytest.raises(TypeError, match="^an integer is required$"):
        attrio._gettypedattrlist(model, "LB", 7, ["x"])
    assert not calls()


# ---- double mappings -------------------------------------------------------------

STORED = [UNDEF, INF, -INF, math.nextafter(INF, 0), 2 * INF, -2 * INF, math.nan, 1.5]
MAPPED = [UNDEF, math.inf, -math.inf, math.nextafter(INF, 0), math.inf, -math.inf, math.nan, 1.5]


def same_floats(a, b):
    return len(a) == len(b) and all(
        type(x) is float and (x == y or (math.isnan(x) and math.isnan(y))) for x, y in zip(a, b))


@pytest.fixture
def stored_x(model):
    v = [model.addVar() for _ in STORED]
    model.update()
    model._test_set_attr("X", STORED)
    return v


def test_read_mapping(model, stored_x):
    assert same_floats([attrio._getattr(v, "X") for v in stored_x], MAPPED)
    assert same_floats(attrio._gettypedattrlist(model, "X", 2, list(range(len(STORED)))), MAPPED)
    got = []
    for value in STORED:
        model._test_set_attr("ObjVal", value)
        got.append(attrio._getattr(model, "ObjVal"))
    assert same_floats(got, MAPPED)


def test_progress_read_is_unmapped(model):
    got = []
    for value in STORED:
        model._test_set_attr("ObjVal", value)
        got.append(attrio._get_async_attr(model, "ObjVal"))
    assert same_floats(got, STORED)


def test_read_mapping_reads_tvx_at_call_time(model, stored_x, monkeypatch):
    monkeypatch.setattr(attrio, "TVX", tvx_with(INFINITY=1.0, UNDEFINED=1e300))
    assert attrio._gettypedattrlist(model, "X", 2, [7, 0]) == [math.inf, math.inf]
    # int constants compare exactly, as Python does: 2.0**53 is below 2**53 + 1
    monkeypatch.setattr(attrio, "TVX", tvx_with(INFINITY=2**53 + 1, UNDEFINED=2**60))
    model._test_set_attr("X", [2.0**53, 2.0**54, -2.0**53, -2.0**54, 2.0**60, 0.0, 0.0, 0.0])
    expected = [2.0**53, math.inf, -2.0**53, -math.inf, 2.0**60]
    assert attrio._gettypedattrlist(model, "X", 2, [0, 1, 2, 3, 4]) == expected
    assert [attrio._getattr(v, "X") for v in stored_x[:5]] == expected


class EqualsEverything(float):
    # a float subclass whose == differs from the value's: the mapping uses Python ==
    __eq__ = lambda self, other: True
    __hash__ = float.__hash__


WRITTEN = [math.inf, -math.inf, np.float64(math.inf), np.float64(-math.inf), math.nan, np.float64(math.nan),
           2e100, -3.0, np.float64(2.5), EqualsEverything(1.0)]
# with INFINITY 7.0 at write time, read back where INFINITY maps nothing
STORED_AFTER_WRITE = [7.0, -7.0, 7.0, -7.0, math.nan, math.nan, 2e100, -3.0, 2.5, 7.0]


def test_write_mapping(model, monkeypatch):
    v = [model.addVar() for _ in WRITTEN]
    model.update()
    idx = list(range(len(WRITTEN)))
    unmapped = tvx_with(INFINITY=1e300, UNDEFINED=1e301)

    monkeypatch.setattr(attrio, "TVX", tvx_with(INFINITY=7.0))
    attrio._settypedattrlist(model, "LB", 2, idx, WRITTEN)
    monkeypatch.setattr(attrio, "TVX", unmapped)
    assert same_floats(attrio._gettypedattrlist(model, "LB", 2, idx), STORED_AFTER_WRITE)

    for var, value in zip(v, reversed(WRITTEN)):
        monkeypatch.setattr(attrio, "TVX", tvx_with(INFINITY=7.0))
        attrio._setattr(var, "UB", value)
    monkeypatch.setattr(attrio, "TVX", unmapped)
    assert same_floats([attrio._getattr(x, "UB") for x in reversed(v)], STORED_AFTER_WRITE)


def test_write_mapping_with_the_real_constants(model, xs):
    attrio._settypedattrlist(model, "UB", 2, [0, 1], [math.inf, -math.inf])
    attrio._setattr(xs[2], "UB", np.inf)
    assert attrio._gettypedattrlist(model, "UB", 2, [0, 1, 2]) == [math.inf, -math.inf, math.inf]


# ---- index lists: indices ------------------------------------------------------------


class Seq:
    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("indices, expected", [
    ([0.0, 2.9], [10.0, 12.0]),
    ([-0.9, 1.2], [10.0, 11.0]),
    ([np.float64(1.7), np.int32(2), np.int64(0)], [11.0, 12.0, 10.0]),
    ((2, 0), [12.0, 10.0]),
    (np.array([2, 1]), [12.0, 11.0]),
    (np.array([2.5, 0.1]), [12.0, 10.0]),
    ([True, False], [11.0, 10.0]),
    ([IntLike(2), Color.RED - 4], [12.0, 11.0]),
    (Seq([1, 1, 1]), [11.0, 11.0, 11.0]),
    ([], []),
])
def test_index_conversion(model, xs, calls, indices, expected):
    model._test_set_attr("LB", [10.0, 11.0, 12.0])
    before = calls()
    assert attrio._gettypedattrlist(model, "LB", 2, indices) == expected
    made = calls()
    assert made["TVXgetdblattrlist"] - before.get("TVXgetdblattrlist", 0) == 1


@pytest.mark.parametrize("indices, exc, text", [
    (["1"], TypeError, "an integer is required"),
    ([None], TypeError, "an integer is required"),
    ([b"\x01"], TypeError, "an integer is required"),
    ([IndexOnly(1)], TypeError, "an integer is required"),
    ([IntLike("1")], TypeError, "__int__ returned non-int (type str)"),
    ([math.nan], ValueError, "cannot convert float NaN to integer"),
    ([math.inf], OverflowError, "cannot convert float infinity to integer"),
    ([0, 2**31], OverflowError, "value too large to convert to int"),
    ([-2**31 - 1], OverflowError, "value too large to convert to int"),
    ([2.0**31], OverflowError, "value too large to convert to int"),
    ([2**64], OverflowError, "Python int too large to convert to C long"),
    ([-2**64], OverflowError, "Python int too large to convert to C long"),
])
@pytest.mark.parametrize("write", [False, True])
def test_index_conversion_errors(model, xs, calls, indices, exc, text, write):
    with pytest.raises(exc) as info:
        if write:
            attrio._settypedattrlist(model, "LB", 2, indices, [1.0] * len(indices))
        else:
            attrio._gettypedattrlist(model, "LB", 2, indices)
    assert type(info.value) is exc and info.value.args == (text,)
    assert not calls()


def test_index_extremes_reach_the_library(model, xs):
    # in range for a C int: the library's range check refuses them
    for index in (2**31 - 1, -2**31, -1, 3):
        with pytest.raises(TevanoError) as info:
            attrio._gettypedattrlist(model, "LB", 2, [0, index])
        assert info.value.args == (TVX.ERROR_INDEX_OUT_OF_RANGE, model)
        assert info.value.args[1] is model


def test_count_above_int_range_is_refused_before_allocating(model, calls):
    class Huge:
        def __len__(self):
            return 2**31

        def __getitem__(self, i):
            raise AssertionError("indexed")

    for call in (lambda: attrio._gettypedattrlist(model, "LB", 2, Huge()),
                 lambda: attrio._settypedattrlist(model, "LB", 2, Huge(), Huge())):
        with pytest.raises(OverflowError, match="^value too large to convert to int$"):
            call()
    assert not calls()


def test_claimed_length_takes_no_memory_before_the_items():
    # a sequence that claims a long length but fails at its first item costs nothing
    out = run_fresh("""
        import resource
        import tevanopy._attrio as a
        from tevanopy._model import Model

        class Claims:
            def __len__(self):
                return 2**29

            def __getitem__(self, i):
                raise LookupError("item %d" % i)

        m = Model("m")
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        for call in (lambda: a._gettypedattrlist(m, "LB", 2, Claims()),
                     lambda: a._settypedattrlist(m, "LB", 2, Claims(), [])):
            try:
                call()
            except LookupError as exc:
                print(exc)
        print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) // 1024 < 256)
    """)
    assert out == ["item 0", "item 0", "True"]


def test_index_list_shrinking_during_conversion(model, xs, calls):
    class Shrinker:
        def __init__(self, items):
            self.items = items

        def __int__(self):
            self.items.clear()
            return 0

    indices = [None, 1, 2]
    indices[0] = Shrinker(indices)
    with pytest.raises(IndexError, match="^list index out of range$"):
        attrio._gettypedattrlist(model, "LB", 2, indices)
    values = [1.0, 2.0, 3.0]
    values[0] = type("F", (), {"__float__": lambda self: (values.clear(), 1.0)[1]})()
    with pytest.raises(IndexError, match="^list index out of range$"):
        attrio._settypedattrlist(model, "LB", 2, [0, 1, 2], values)
    assert not calls()


def test_two_dimensional_index_array_fails_at_int(model, xs):
    with pytest.raises(TypeError):
        attrio._gettypedattrlist(model, "LB", 2, np.zeros((2, 2), dtype=np.int32))


# ---- index lists: reads ------------------------------------------------------------


@pytest.mark.parametrize("name, attrtype, values", [
    ("VKind", 0, ["B", "I", "="]),
    ("VPriority", 1, [-(2**31), 0, 2**31 - 1]),
    ("LB", 2, [-1.5, 0.0, 3.25]),
    ("VLabel", 3, ["a", "", "ccc"]),
])
def test_list_read(model, xs, calls, name, attrtype, values):
    model._test_set_attr(name, values)
    calls = CallsSince()
    got = attrio._gettypedattrlist(model, name, attrtype, [2, 0, 1, 2])
    assert got == [values[2], values[0], values[1], values[2]]
    assert type(got) is list and all(type(g) is type(values[0]) for g in got)
    assert calls() == {LIST_CALLS[attrtype]: 1}
    assert attrio._gettypedattrlist(model, name, attrtype, []) == []
    assert calls() == {LIST_CALLS[attrtype]: 2}


def test_list_read_of_a_handle_like_object(model, xs):
    # the object is any holder of _cmodel; the detail of a failure is that object
    holder = Element(model, 0, typename="MVar")
    assert attrio._gettypedattrlist(holder, "LB", 2, [1]) == [1.0]
    with pytest.raises(TevanoError) as info:
        attrio._gettypedattrlist(holder, "LB", 2, [-1])
    assert info.value.args[1] is holder


def test_list_read_calls_bytestostring_per_string(model, xs, monkeypatch):
    seen = []

    def bytestostring(b):
        seen.append(b)
        return b.decode().upper()

    model._test_set_attr("VLabel", ["a", None, "c"])
    monkeypatch.setattr(attrio, "_bytestostring", bytestostring)
    assert attrio._gettypedattrlist(model, "VLabel", 3, [0, 1, 2]) == ["A", "", "C"]
    assert seen == [b"a", b"c"]
    assert attrio._getattr(xs[0], "VLabel") == "A"


# ---- index lists: numeric arrays ---------------------------------------------------
# One-dimensional numeric arrays are read from their buffers: each must give what the
# same array gives item by item (numpy scalars, converted one by one), as it does when
# it is of a subclass.


class ItemByItem(np.ndarray):
    pass


def outcome(call):
    """A call's result, or its error's type and arguments, with the library calls made."""
    since = CallsSince()
    try:
        result = call()
    except Exception as exc:
        result = (type(exc), exc.args)
    return result, since()


NUMERIC_INDICES = {
    "int8": np.array([2, 0, 1], dtype=np.int8),
    "uint16": np.array([2, 0, 1], dtype=np.uint16),
    "int32": np.array([2, 0, 1, 2], dtype=np.int32),
    "int64": np.array([1, 2]),
    "uint64": np.array([0, 1], dtype=np.uint64),
    "float64": np.array([2.9, 0.0, -0.5, 1.999]),
    "strided": np.arange(6, dtype=np.int64)[::-2] - 3,
    "big-endian": np.array([2, 1], dtype=">i4"),
    "float32": np.array([1.5, 0.5], dtype=np.float32),
    "bool": np.array([True, False]),
    "empty": np.array([], dtype=np.int32),
    "int64 beyond int": np.array([0, 2**31]),
    "uint64 beyond int": np.array([0, 2**63], dtype=np.uint64),
    "nan": np.array([0.0, math.nan]),
    "inf": np.array([0.0, -math.inf]),
    "float beyond int": np.array([0.0, 2147483648.0]),
    "float at the int floor": np.array([-2147483648.9]),
    "float below the int floor": np.array([-2147483649.0]),
    "out of the model": np.array([0, 3], dtype=np.int32),
}


@pytest.mark.parametrize("key", list(NUMERIC_INDICES))
def test_numeric_index_arrays_read_as_their_items(model, xs, key):
    indices = NUMERIC_INDICES[key]
    for attrtype, name in enumerate(["VKind", "VPriority", "LB"]):
        items = indices.view(ItemByItem)
        assert outcome(lambda: attrio._gettypedattrlist(model, name, attrtype, indices)) == \
            outcome(lambda: attrio._gettypedattrlist(model, name, attrtype, items))
        values = [1, 2, 3, 4]
        if attrtype == 0:
            values = "ABCD"
        assert outcome(lambda: attrio._settypedattrlist(model, name, attrtype, indices, values)) == \
            outcome(lambda: attrio._settypedattrlist(model, name, attrtype, items, values))


NUMERIC_VALUES = {
    "float64": np.array([1.5, -math.inf, math.inf, math.nan]),
    "int64": np.array([2**53 + 1, -(2**63), 2**31 - 1, -5]),
    "uint64": np.array([2**64 - 1, 0, 7, 2**31], dtype=np.uint64),
    "int16": np.array([-3, 4, 5, 6], dtype=np.int16),
    "strided": np.linspace(-3.5, 3.5, 8)[::-2],
    "truncated": np.array([2.9, -2.9, -2147483648.5, 2147483647.5]),
    "float32": np.array([1.5, 0.5, 2.5, 3.5], dtype=np.float32),
    "big-endian": np.array([1.5, 0.5, 2.5, 3.5], dtype=">f8"),
    "short": np.array([1.0, 2.0]),
    "nan for an int": np.array([1.0, 2.0, math.nan, 4.0]),
    "beyond int": np.array([1, 2, 3, 2**40]),
}


@pytest.mark.parametrize("key", list(NUMERIC_VALUES))
def test_numeric_value_arrays_write_as_their_items(model, xs, key):
    values = NUMERIC_VALUES[key]
    for attrtype, name in [(1, "VPriority"), (2, "LB")]:
        results = []
        for given in (values, values.view(ItemByItem)):
            model._test_set_attr(name, [0, 0, 0])
            result = outcome(lambda: attrio._settypedattrlist(model, name, attrtype, [2, 0, 1], given))
            # what the library holds afterwards, before the read's mapping of infinities
            held = testtools.library_doubles(model, name, 3).tobytes() if attrtype == 2 else \
                attrio._gettypedattrlist(model, name, attrtype, [0, 1, 2])
            results.append((result, held))
        assert results[0] == results[1]


# ---- index lists: writes -------------------------------------------------------------


@pytest.mark.parametrize("name, attrtype, newval, expected", [
    ("VKind", 0, ["=", "B", "I"], ["=", "B", "I"]),
    ("VKind", 0, "BIC", ["B", "I", "C"]),
    ("VKind", 0, [b"B", bytearray(b"I"), np.str_("C")], ["B", "I", "C"]),
    ("VKind", 0, ("S", "N", "B", "extra ignored"), ["S", "N", "B"]),
    ("VPriority", 1, [2.9, np.float64(-3.5), np.int64(4)], [2, -3, 4]),
    ("VPriority", 1, [True, np.bool_(False), IntLike(7)], [1, 0, 7]),
    ("VPriority", 1, np.array([2**31 - 1, -2**31, 0]), [2**31 - 1, -2**31, 0]),
    ("LB", 2, [1, 2.5, np.float64(3.5)], [1.0, 2.5, 3.5]),
    ("LB", 2, [IndexOnly(4), np.float32(0.5), True], [4.0, 0.5, 1.0]),
    ("LB", 2, (1.0, 2.0, 3.0, "extra ignored"), [1.0, 2.0, 3.0]),
    ("VLabel", 3, ["a", "bb", ""], ["a", "bb", ""]),
    ("VLabel", 3, (s for s in ["g", "e", "n"]), ["g", "e", "n"]),
    ("VLabel", 3, np.array(["u", "v", "w"]), ["u", "v", "w"]),
])
def test_list_write(model, xs, calls, name, attrtype, newval, expected):
    assert attrio._settypedattrlist(model, name, attrtype, [0, 1, 2], newval) is None
    assert calls() == {LIST_CALLS[4 + attrtype]: 1}
    assert attrio._gettypedattrlist(model, name, attrtype, [0, 1, 2]) == expected


def test_list_write_of_a_set_and_of_nothing(model, xs, calls):
    attrio._settypedattrlist(model, "VLabel", 3, [1], {"only"})
    assert attrio._gettypedattrlist(model, "VLabel", 3, [1]) == ["only"]
    for attrtype, name in enumerate(["VKind", "VPriority", "LB", "VLabel"]):
        assert attrio._settypedattrlist(model, name, attrtype, [], []) is None
    assert calls() == {"TVXsetstrattrlist": 2, "TVXsetcharattrlist": 1, "TVXsetintattrlist": 1,
                       "TVXsetdblattrlist": 1, "TVXgetstrattrlist": 1}


@pytest.mark.parametrize("attrtype, newval, exc, text", [
    (0, ["ab", "B", "I"], ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 2"),
    (0, ["B", np.str_(""), "I"], ValueError,
     "only single character unicode strings can be converted to Py_UCS4, got length 0"),
    (0, ["B", "I", b"ab"], TypeError, "ord() expected a character, but string of length 2 found"),
    (0, [bytearray(), "B", "I"], TypeError, "ord() expected a character, but string of length 0 found"),
    (0, [66, "B", "I"], TypeError, "ord() expected string of length 1, but int found"),
    (0, [np.float64(1.0), "B", "I"], TypeError, "ord() expected string of length 1, but numpy.float64 found"),
    (0, b"BIC", TypeError, "ord() expected string of length 1, but int found"),
    (0, ["B"], IndexError, "list index out of range"),
    (1, ["1", 0, 0], TypeError, "an integer is required"),
    (1, [0, None, 0], TypeError, "an integer is required"),
    (1, [0, 0, 2**31], OverflowError, "value too large to convert to int"),
    (1, [0, 0, math.nan], ValueError, "cannot convert float NaN to integer"),
    (1, (0, 0), IndexError, "tuple index out of range"),
    (2, ["1.0", 0, 0], TypeError, "must be real number, not str"),
    (2, [0, None, 0], TypeError, "must be real number, not NoneType"),
    (2, [0, 0, 10**400], OverflowError, "int too large to convert to float"),
    (2, 5.0, TypeError, "'float' object is not subscriptable"),
    (3, ["a", 5, "c"], TypeError, "expected str, got 'int' object"),
    (3, ["a", "b"], IndexError, "list index out of range"),
    (3, ["a", "b", "c", "d\0"], ValueError, "embedded null character"),
])
def test_list_write_refusals_make_no_call(model, xs, calls, attrtype, newval, exc, text):
    name = ["VKind", "VPriority", "LB", "VLabel"][attrtype]
    with pytest.raises(exc) as info:
        attrio._settypedattrlist(model, name, attrtype, [0, 1, 2], newval)
    assert type(info.value) is exc and info.value.args == (text,)
    assert not calls()


def test_string_list_converts_all_of_newval(model, xs, calls):
    with pytest.raises(ValueError, match="^embedded null character$"):
        attrio._settypedattrlist(model, "VLabel", 3, [], ["\0"])
    assert not calls()


def test_list_write_failure_is_an_attribute_error(model, xs, calls):
    with pytest.raises(AttributeError) as info:
        attrio._settypedattrlist(xs[0], "LB", 2, [0, -1], [1.0, 2.0])
    assert info.value.args == (model_error_text(model),) and info.value.args[0]
    assert calls() == {"TVXsetdblattrlist": 1}


def test_list_write_reads_tvx_and_converters_at_call_time(model, xs, monkeypatch):
    # names pass unchanged, values are reversed
    monkeypatch.setattr(attrio, "_stringtobytes",
                        lambda s: bytearray(s.encode() if s[0] == "V" else s.encode()[::-1]))
    attrio._settypedattrlist(model, "VLabel", 3, [0], ["abc"])
    attrio._setattr(xs[1], "VLabel", "xyz")
    monkeypatch.undo()
    assert attrio._gettypedattrlist(model, "VLabel", 3, [0, 1]) == ["cba", "zyx"]
    monkeypatch.setattr(attrio, "_stringtobytes", lambda s: s)
    with pytest.raises(TypeError):
        attrio._getattrinfo(model, "LB")


# ---- library failures: error kinds per function ---------------------------------------


@pytest.mark.parametrize("function, call, kind", [
    ("TVXgetcharattrelement", lambda m, x: attrio._getattr(x, "VKind"), "attr"),
    ("TVXgetintattrelement", lambda m, x: attrio._getattr(x, "VPriority"), "attr"),
    ("TVXgetdblattrelement", lambda m, x: attrio._getattr(x, "LB"), "attr"),
    ("TVXgetstrattrelement", lambda m, x: attrio._getattr(x, "VLabel"), "attr"),
    ("TVXsetcharattrelement", lambda m, x: attrio._setattr(x, "VKind", "B"), "attr"),
    ("TVXsetintattrelement", lambda m, x: attrio._setattr(x, "VPriority", 1), "attr"),
    ("TVXsetdblattrelement", lambda m, x: attrio._setattr(x, "LB", 1.0), "attr"),
    ("TVXsetstrattrelement", lambda m, x: attrio._setattr(x, "VLabel", "v"), "attr"),
    ("TVXgetintattr", lambda m, x: attrio._getattr(m, "NumVars"), "attr"),
    ("TVXgetdblattr", lambda m, x: attrio._getattr(m, "ObjVal"), "attr"),
    ("TVXgetstrattr", lambda m, x: attrio._getattr(m, "ModelName"), "attr"),
    ("TVXsetintattr", lambda m, x: attrio._setattr(m, "NumVars", 1), "attr"),
    ("TVXsetdblattr", lambda m, x: attrio._setattr(m, "ObjVal", 1.0), "attr"),
    ("TVXsetstrattr", lambda m, x: attrio._setattr(m, "ModelName", "n"), "attr"),
    ("TVXsetcharattrlist", lambda m, x: attrio._settypedattrlist(x, "VKind", 0, [0], "B"), "attr"),
    ("TVXsetintattrlist", lambda m, x: attrio._settypedattrlist(x, "VPriority", 1, [0], [1]), "attr"),
    ("TVXsetdblattrlist", lambda m, x: attrio._settypedattrlist(x, "LB", 2, [], []), "attr"),
    ("TVXsetstrattrlist", lambda m, x: attrio._settypedattrlist(x, "VLabel", 3, [0], ["s"]), "attr"),
    ("TVXprefetchattr", lambda m, x: attrio._prefetchattr(x, "LB"), "attr"),
    ("TVXprefetchattr", lambda m, x: attrio._prefetchattr(m, "NumVars"), "attr"),
    ("TVXgetcharattrlist", lambda m, x: attrio._gettypedattrlist(x, "VKind", 0, [0]), "tevano-obj"),
    ("TVXgetintattrlist", lambda m, x: attrio._gettypedattrlist(x, "VPriority", 1, [0]), "tevano-obj"),
    ("TVXgetdblattrlist", lambda m, x: attrio._gettypedattrlist(x, "LB", 2, []), "tevano-obj"),
    ("TVXgetstrattrlist", lambda m, x: attrio._gettypedattrlist(x, "VLabel", 3, [0]), "tevano-obj"),
    ("TVXgetintattr", lambda m, x: attrio._get_async_attr(m, "Status"), "tevano-model"),
    ("TVXgetdblattr", lambda m, x: attrio._get_async_attr(m, "NodeCount"), "tevano-model"),
    ("TVXgetattrinfo", lambda m, x: attrio._getattrinfo(x, "LB"), "noattr"),
    ("TVXgetattrinfo", lambda m, x: attrio._getattr(m, "NumVars"), "noattr-model"),
])
def test_library_failures(model, xs, function, call, kind):
    modelmod._test_fail_next(function, 12345, "injected failure")
    exc = TevanoError if kind.startswith("tevano") else AttributeError
    with pytest.raises(exc) as info:
        call(model, xs[0])
    args = info.value.args
    if kind == "attr":
        assert type(info.value) is AttributeError and args == ("injected failure",)
    elif kind == "tevano-obj":
        assert args == (12345, xs[0]) and args[1] is xs[0]
    elif kind == "tevano-model":
        assert args == (12345, model) and args[1] is model
    elif kind == "noattr":
        assert args == ("'tevanopy.Var' object has no attribute 'LB'",)
    else:
        assert args == ("'tevanopy.Model' object has no attribute 'NumVars'",)


def test_failure_message_errors_propagate(model, xs, monkeypatch):
    class Broken:
        _typename = "Var"
        _typeenum = 1

        def __init__(self):
            self.reads = 0

        def __cindex__(self):
            return 0

        @property
        def _cmodel(self):
            self.reads += 1
            if self.reads >= 3:  # info, value pointer, then the message's own read
                return None
            return model._cmodel

    modelmod._test_fail_next("TVXgetdblattrelement", 1, "x")
    with pytest.raises(ValueError, match="handle is None"):
        attrio._getattr(Broken(), "LB")


def test_list_failure_with_a_rebound_tevano_error(model, xs, monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(attrio, "TevanoError", Other)
    with pytest.raises(Other) as info:
        attrio._gettypedattrlist(model, "LB", 2, [5])
    assert info.value.args == (TVX.ERROR_INDEX_OUT_OF_RANGE, model)
    # a name bound to something that makes no exception fails as raising it would
    monkeypatch.setattr(attrio, "TevanoError", lambda code, detail: code)
    for call in (lambda: attrio._gettypedattrlist(model, "LB", 2, [5]),
                 lambda: attrio._getattr(Element(model, -1), "LB")):
        with pytest.raises(TypeError, match="^exceptions must derive from BaseException$"):
            call()


# ---- names with an embedded NUL -------------------------------------------------------


@pytest.mark.parametrize("call", [
    lambda m, x: attrio._getattrinfo(x, "L\0B"),
    lambda m, x: attrio._getattr(x, "LB\0"),
    lambda m, x: attrio._setattr(x, "LB\0", 1.0),
    lambda m, x: attrio._gettypedattrlist(m, "LB\0", 2, [0]),
    lambda m, x: attrio._settypedattrlist(m, "LB\0", 2, [0], [1.0]),
    lambda m, x: attrio._prefetchattr(x, "\0LB"),
    lambda m, x: attrio._get_async_attr(m, "Status\0"),
])
def test_embedded_nul_never_reaches_the_library(model, xs, calls, call):
    with pytest.raises(ValueError) as info:
        call(model, xs[0])
    assert info.value.args == ("embedded null character",)
    assert not calls()


def test_nul_check_does_not_depend_on_the_converter(model, xs, calls, monkeypatch):
    monkeypatch.setattr(attrio, "_stringtobytes", lambda s: s.encode())
    for call in (lambda: attrio._getattrinfo(xs[0], "LB\0x"),
                 lambda: attrio._settypedattrlist(model, "VLabel", 3, [0], ["a\0"]),
                 lambda: attrio._setattr(xs[0], "VLabel", "b\0"),
                 lambda: attrio._setattr(model, "ModelName", "c\0")):
        with pytest.raises(ValueError, match="^embedded null character$"):
            call()
    # only the two writes asked for the attribute information; nothing was written
    assert calls() == {"TVXgetattrinfo": 2}


# ---- the model class --------------------------------------------------------------


def test_model_class_is_imported_at_every_call(model, xs, monkeypatch):
    class Other:
        pass

    monkeypatch.setattr(modelmod, "Model", Other)
    # the model is now an element and has no index
    for call in (lambda: attrio._getattr(model, "NumVars"), lambda: attrio._setattr(model, "ModelName", "m")):
        with pytest.raises(AttributeError, match="__cindex__"):
            call()
    with pytest.raises(AttributeError, match="_typeenum"):
        attrio._prefetchattr(model, "NumVars")
    monkeypatch.delattr(modelmod, "Model")
    for call in (lambda: attrio._getattr(object(), 5), lambda: attrio._setattr(xs[0], "LB", 1.0),
                 lambda: attrio._prefetchattr(xs[0], "LB")):
        with pytest.raises(ImportError) as info:
            call()
        assert info.value.args == ("cannot import name Model",)


# ---- prefetch -------------------------------------------------------------------


@pytest.mark.parametrize("target, name", [("model", "NumVars"), ("model", "LB"), ("model", "Pi"),
                                          ("var", "LB"), ("var", "X"), ("pending", "VLabel")])
def test_prefetch(model, xs, calls, target, name):
    obj = {"model": model, "var": xs[0], "pending": model.addVar() if target == "pending" else None}[target]
    assert attrio._prefetchattr(obj, name) is None
    assert calls() == {"TVXgetattrinfo": 1, "TVXprefetchattr": 1}


@pytest.mark.parametrize("typename, name, text", [
    ("Var", "Pi", "'tevanopy.Var' object has no attribute 'Pi'"),
    ("MVar", "Pi", "'tevanopy.MVar' object has no attribute 'Pi'"),
    ("MVar", "Nope", "'tevanopy.MVar' object has no attribute 'Nope'"),
    ("MConstr", "NumVars", "'tevanopy.MConstr' object has no attribute 'NumVars'"),
])
def test_prefetch_refusals(model, calls, typename, name, text):
    with pytest.raises(AttributeError) as info:
        attrio._prefetchattr(Element(model, -5, typename=typename, typeenum=1 if "Var" in typename else 2), name)
    assert info.value.args == (text,)
    assert "TVXprefetchattr" not in calls()


# ---- listing ---------------------------------------------------------------------

KINDS = [0, 1, 2, 4, 5]


def test_attrlist_by_kind(model, calls):
    cmodel = model._cmodel
    lists = {k: attrio._attrlist(cmodel, k) for k in KINDS}
    n = len(sum(lists.values(), []))
    assert calls() == {"TVXgetnumattributes": 5, "TVXgetattrname": 5 * n, "TVXgetattrinfo": 5 * n}
    assert {"LB", "UB", "X", "VKind", "VLabel", "VPriority"} <= set(lists[1])
    assert {"Level", "CKind", "Pi"} <= set(lists[2]) and {"NumVars", "ObjVal"} <= set(lists[0])
    for kind, names in lists.items():
        assert all(attrio._getattrinfo(model, name)[1] == kind for name in names)
        assert all(type(name) is str for name in names)
    assert len(set(sum(lists.values(), []))) == n
    assert attrio._attrlist(cmodel, type=1.0) == lists[1]
    assert attrio._attrlist(cmodel, "1") == [] and attrio._attrlist(cmodel, 99) == []


def test_attrlist_while_optimizing_is_empty(optimizing):
    assert attrio._attrlist(optimizing._cmodel, 1) == []


@pytest.mark.parametrize("function", ["TVXgetattrname", "TVXgetattrinfo"])
def test_attrlist_skips_entries_the_library_does_not_report(model, function):
    full = attrio._attrlist(model._cmodel, 0)
    assert full[0] == "NumVars"  # the library's first attribute
    modelmod._test_fail_next(function, 1, "")
    assert attrio._attrlist(model._cmodel, 0) == full[1:]


def test_attrlist_pointer_errors_propagate():
    with pytest.raises(ValueError, match="handle is None"):
        attrio._attrlist(None, 1)
    with pytest.raises(TypeError):
        attrio._attrlist(object(), 1)


# ---- progress reads ---------------------------------------------------------------


@pytest.mark.parametrize("name, kind", [
    ("Status", int), ("STATUS", int), ("baritercount", int),
    ("ObjVal", float), ("objbound", float), ("ObjBoundC", float),
    ("ITERCOUNT", float), ("NodeCount", float), ("OpenNodeCount", float),
])
@pytest.mark.parametrize("running", [False, True])
def test_progress_reads(model, calls, name, kind, running):
    model._test_optimizing(running)
    value = attrio._get_async_attr(model, name)
    assert type(value) is kind
    assert calls() == {"TVXgetintattr" if kind is int else "TVXgetdblattr": 1}
    model._test_optimizing(False)


def test_progress_read_values(model):
    model._test_set_attr("Status", 9)
    model._test_set_attr("NodeCount", 2 * INF)
    model._test_optimizing(True)
    assert attrio._get_async_attr(model, "status") == 9
    assert attrio._get_async_attr(model, "NodeCount") == 2 * INF
    model._test_optimizing(False)


@pytest.mark.parametrize("obj, name", [(None, "X"), (None, "NumVars"), (object(), "X"), (object(), "ObjVal ")])
def test_progress_read_refuses_other_names(model, calls, obj, name):
    with pytest.raises(AttributeError) as info:
        attrio._get_async_attr(model if obj is None else obj, name)
    assert info.value.args == ("Attribute '%s' cannot be queried while optimization is in progress" % name,)
    assert not calls()


def test_progress_read_name_sets_are_read_at_call_time(model, monkeypatch):
    monkeypatch.setattr(attrio, "ASYNC_DBL_ATTRS", frozenset({"lb"}))
    with pytest.raises(TevanoError) as info:  # the library refuses a variable attribute
        attrio._get_async_attr(model, "LB")
    assert info.value.args[1] is model
    with pytest.raises(AttributeError, match="cannot be queried"):
        attrio._get_async_attr(model, "ObjVal")


def test_progress_read_lowers_through_the_str_method(model):
    class Shout(str):
        def lower(self):
            return "status"

    assert attrio._get_async_attr(model, Shout("Status")) == 1
    with pytest.raises(TypeError, match="expected str"):
        attrio._get_async_attr(model, b"Status")


# ---- module loading (fresh interpreters) --------------------------------------------


def run_fresh(code):
    return testtools.run_fresh(code, "-W", "error").strip().splitlines()


def test_failed_load_can_be_retried():
    out = run_fresh("""
        import sys
        import tevanopy._util as u
        saved = u._isscalar
        del u._isscalar
        try:
            import tevanopy._attrio
        except ImportError as exc:
            print(exc)
        u._isscalar = saved
        import tevanopy._attrio as a
        print(a._isscalar is saved, a._getattrinfo.__module__)
    """)
    assert out == ["cannot import name _isscalar", "True tevanopy._attrio"]


def test_float_writes_need_no_working_numpy():
    # the fast path for numpy's float64 is only a speed-up: a blocked numpy costs nothing
    out = run_fresh("""
        import sys
        sys.modules["numpy"] = None
        import tevanopy._attrio as a
        from tevanopy._model import Model

        class F(float):
            pass

        m = Model("m")
        x = m.addVar()
        m.update()
        a._settypedattrlist(m, "LB", 2, [0], [F(2.5)])
        a._setattr(x, "UB", F("inf"))
        print(a._gettypedattrlist(m, "LB", 2, [0]), a._getattr(x, "UB"))
    """)
    assert out == ["[2.5] inf"]
