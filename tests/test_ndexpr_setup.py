"""Set-up of tevanopy._ndexpr: namespace, classes, member tables, load-time failures."""

import inspect
import sys

import pytest

import tevanopy._ndexpr as nd
import testtools

# ---------------------------------------------------------------------------------------
# The complete member lists of the seven classes and the module functions, in binding
# order: "name(parameters) : marks" (marks: static, class, property, doc).  Members are
# bound as they are built, so a class may hold only part of its list, but always in
# this order and with these kinds, parameters and docstrings.

MVar = """
    __init__(arr)
    __dir__
    __repr__
    copy : doc
    tolist : doc
    fromlist(varlist) : static, doc
    fromvar(var) : static, doc
    nl : property, doc
    transpose : doc
    T : property, doc
    reshape(*shape, order="C") : doc
    __getitem__(obj)
    item : doc
    _typename : property
    _typeenum : property
    __getattr__(name)
    __setattr__(name, value)
    __mul__(other)
    __pow__(other)
    __rpow__(other)
    __matmul__(other)
    __add__(other)
    __radd__(other)
    __sub__(other)
    __rsub__(other)
    __rmul__(other)
    __rmatmul__(other)
    __neg__
    __pos__
    __truediv__(other)
    __rtruediv__(other)
    _squeeze(axis=None)
    _toexpr
    _idxarr
    sum(axis=None) : doc
    diagonal(offset=0, axis1=0, axis2=1) : doc
    _indexed_data(a, dtype)
    getAttr(attrname) : doc
    setAttr(attrname, value) : doc
    prefetchAttr(attrname)
    shape : property, doc
    ndim : property, doc
    size : property, doc
    __le__(rhs)
    __ge__(rhs)
    __eq__(rhs)
    __ne__(rhs)
"""
MLinExpr = """
    __init__(wraponly=None, matmulparts=None, b=None)
    _is_compact : property
    _allows_compact(shape) : static
    zeros(shape) : class, doc
    _zeros_full(shape) : class
    _concat_matmulparts
    _extract_Axb
    _convert_to_full
    _to_full
    _from_compact_affine_expr(x_left=None, A=None, x_right=None, b=None) : class
    _add_matmul_part(A, x)
    _from_matmul_right(A, x) : class
    _from_matmul_left(x, A) : class
    _from_matmul_right_ndarray(A, x) : class
    _from_matmul_right_spmatrix(A, x) : class
    _from_matmul_left_ndarray(x, A) : class
    _from_matmul_left_spmatrix(x, A) : class
    _from_mvar(fromobj, force_full=False) : class
    _from_mvar_compact(x) : class
    _from_mvar_full(fromobj) : class
    _from_var(fromobj) : class
    _from_linexpr(fromobj) : class
    _from_linexprs(les) : class
    __repr__
    ndim : property, doc
    shape : property, doc
    size : property, doc
    _leading_adim : property
    item : doc
    __getitem__(obj)
    __setitem__(obj, value)
    _setitem_linexpr(obj, value)
    _setitem_mlinexpr(obj, value)
    _setitem_iaddable(obj, value)
    __add__(other)
    _add_compact_mlinexpr(other)
    _add_compact_mlinexpr_compact(other)
    _add_full_mlinexpr(other)
    _add_full_ndarray(other)
    __radd__(other)
    __iadd__(other)
    _iadd_compact_mlinexpr_compact(other)
    _iadd_compact_var(other)
    _iadd_compact_linexpr(other)
    _iadd_compact_mlinexpr(other)
    _iadd_full_scalar(other)
    _iadd_full_ndarray(other)
    _iadd_full_mlinexpr(other)
    __sub__(other)
    __rsub__(other)
    __isub__(other)
    __itruediv__(other)
    __truediv__(other)
    __rtruediv__(other)
    __imul__(other)
    _imul_compact_scalar(value)
    _imul_compact_ndarray(arr)
    _imul_compact_spmatrix(spmat)
    _imul_full_spmatrix(spmat)
    _imul_scalar(other)
    _imul_ndarray(other)
    __mul__(other)
    _mul_compact_ndarray(other)
    _mul_ndarray_numpy(other)
    _mul_full_mlinexpr_mvar(other)
    __rmul__(other)
    _split_lin_quad(mixarr) : static
    __matmul__(other)
    _matmul_compact_spmatrix_or_ndarray(spmat)
    _matmul_full_spmatrix_or_ndarray(other)
    _matmul_compact_mvar(y)
    _matmul_full_mvar(y)
    _matmul_compact_mlinexpr(ndle)
    _matmul_compact_mlinexpr_compact(ndle)
    _matmul_full_mlinexpr(ndle)
    __rmatmul__(other)
    _rmatmul_compact_spmatrix_or_ndarray(spmat)
    _rmatmul_full_spmatrix_or_ndarray(other)
    _rmatmul_full_mvar(y)
    _rmatmul_compact_mvar(y)
    __pos__
    __pow__(other)
    __rpow__(other)
    __neg__
    __le__(rhs)
    __ge__(rhs)
    __eq__(rhs)
    __ne__(rhs)
    clear : doc
    _clear_compact
    _clear_full
    getConstant : doc
    copy : doc
    _copy_compact
    _copy_full
    _flatten
    _normalize
    sum(axis=None) : doc
    getValue : doc
"""
MQuadExpr = """
    __init__(qearr=None, quadparts=None, ndle=None)
    __repr__
    shape : property, doc
    ndim : property, doc
    size : property, doc
    _is_compact : property
    _allows_compact(shape) : static
    item : doc
    _add_quadpart(x, Q, y)
    _concat_quadparts
    _extract_xQy
    _extract_quadexpr
    _to_full
    _convert_to_full
    zeros(shape) : class, doc
    _zeros_full(shape) : class
    _from_mvar_times_mvar(mvar_left, mvar_right, force_full=False) : class
    _from_quad_expr(qe) : class
    _from_quadfun(x, Q, y, c=None, z=None, d=None) : class
    _from_quadfun_compact(x, Q, y, ndle) : class
    _from_quadfun_full(x, Q, y, ndle) : class
    _from_mlinexpr(ndle, force_full=False) : class
    __getitem__(obj)
    __setitem__(obj, value)
    _setitem_linear(obj, value)
    _setitem_mquadexpr(obj, value)
    copy : doc
    _copy_compact
    _copy_quadparts
    _copy_full
    _normalize
    _flatten
    sum(axis=None) : doc
    __iadd__(other)
    _iadd_compact_mquadexpr(other)
    _iadd_full_mquadexpr(other)
    __add__(other)
    _add_full_mlinexpr(other)
    _add_compact_mquadexpr(other)
    _add_full_mquadexpr(other)
    _add_compact_mlinexpr(other)
    __radd__(other)
    __sub__(other)
    __rsub__(other)
    __isub__(other)
    __itruediv__(other)
    __truediv__(other)
    __rtruediv__(other)
    __imul__(other)
    _imul_compact_scalar(other)
    _imul_compact_ndarray(other)
    _imul_full_scalar(other)
    _imul_full_ndarray(other)
    __mul__(other)
    __rmul__(other)
    _mul_compact_ndarray(other)
    _mul_full_ndarray(other)
    __matmul__(other)
    _matmul_compact_ndarray_or_spmatrix(other)
    _matmul_full_ndarray_or_spmatrix(other)
    __rmatmul__(other)
    _rmatmul_compact_ndarray_or_spmatrix(other)
    _rmatmul_full_ndarray_or_spmatrix(other)
    getValue : doc
    _getConstant
    clear : doc
    _clear_quad_array(qearr) : static
    __le__(rhs)
    __ge__(rhs)
    __eq__(rhs)
    __ne__(rhs)
    __pos__
    __neg__
    __pow__(exponent)
    __rpow__(other)
"""
MConstr = """
    __init__(constrarr)
    __dir__
    __repr__
    __getitem__(obj)
    __getattr__(name)
    __setattr__(name, value)
    item
    _idxarr
    _numrows
    tolist : doc
    fromlist(constrlist) : class, doc
    getAttr(attrname) : doc
    setAttr(attrname, value) : doc
    prefetchAttr(attrname)
    shape : property, doc
    size : property, doc
    ndim : property, doc
    _typename : property
    _typeenum : property
"""
MQConstr = """
    __init__(qconstrarr)
    __dir__
    __repr__
    __getitem__(obj)
    __getattr__(name)
    __setattr__(name, value)
    item
    _idxarr
    _numqconstrs
    tolist : doc
    fromlist(qconstrlist) : class, doc
    getAttr(attrname) : doc
    setAttr(attrname, value) : doc
    prefetchAttr(attrname)
    shape : property, doc
    size : property, doc
    ndim : property, doc
    _typename : property
    _typeenum : property
"""
MGenConstr = """
    __init__(constrarr)
    __dir__
    __repr__
    shape : property, doc
    size : property, doc
    ndim : property, doc
    item : doc
    tolist : doc
    fromlist(genconstrlist) : class, doc
    _typename : property
    _typeenum : property
    __getitem__(obj)
    _idxarr
    getAttr(attrname) : doc
    setAttr(attrname, value) : doc
    __getattr__(name)
    __setattr__(name, value)
"""
MODULE_FUNCTIONS = """
    _copy_learr(obj)
    _copy_learr_qearr(obj)
    _apply_array_manipulation_routine(numpyfunc, tup)
    vstack(tup) : doc
    hstack(tup) : doc
    concatenate(tup, axis=0) : doc
"""
MNLExpr = """
    __init__(nlearr)
    __repr__
    _coerce_to_exprtree_array(value) : static
    _from_ndarray(fromobj) : class
    _from_mvar(fromobj) : class
    _from_mlinexpr(fromobj) : class
    _from_mquadexpr(fromobj) : class
    _addAsConstr(model, resvar, name)
    shape : property
    size : property
    ndim : property
    __getitem__(obj)
    __setitem__(obj, value)
    item
    _dispatch_unary_op(func)
    _idispatch_unary_op(func)
    _dispatch_binary_op(other, func)
    _rdispatch_binary_op(other, func)
    _idispatch_binary_op(other, func)
    __neg__
    __add__(other)
    __radd__(other)
    __iadd__(other)
    __sub__(other)
    __rsub__(other)
    __isub__(other)
    __mul__(other)
    __rmul__(other)
    __imul__(other)
    __pow__(other)
    __rpow__(other)
    __ipow__(other)
    __truediv__(other)
    __rtruediv__(other)
    __itruediv__(other)
    _sum_terms(terms) : static
    _multiply_term_sparse_right(left_tree, right) : static
    _multiply_term_sparse_left(left, right_tree) : static
    __matmul__(other)
    __rmatmul__(other)
    sum(axis=None) : doc
"""


CLASS_MEMBERS = {
    "MVar": MVar,
    "MLinExpr": MLinExpr,
    "MQuadExpr": MQuadExpr,
    "MConstr": MConstr,
    "MQConstr": MQConstr,
    "MGenConstr": MGenConstr,
    "MNLExpr": MNLExpr,
}


def parse(listing):
    members = []
    for line in listing.strip().splitlines():
        sig, _, marks = line.strip().partition(" : ")
        marks = {m.strip() for m in marks.split(",") if m.strip()}
        name, paren, params = sig.partition("(")
        kind = "method"
        for k in ("static", "class", "property"):
            if k in marks:
                kind = k
        params = params[:-1].replace('"', "'") if paren else ""
        members.append((name, kind, params, "doc" in marks))
    return members


def kind_of(cls, name):
    raw = cls.__dict__[name]
    if isinstance(raw, staticmethod):
        return "static"
    if isinstance(raw, classmethod):
        return "class"
    if isinstance(raw, property):
        return "property"
    return "method"


def params_of(cls, name, kind):
    raw = cls.__dict__[name]
    if kind in ("static", "class"):
        sig = inspect.signature(getattr(cls, name))
        params = list(sig.parameters.values())
    else:
        params = list(inspect.signature(raw).parameters.values())[1:]
    return ", ".join(str(p) for p in params)


def doc_of(cls, name, kind):
    return cls.__dict__[name].__doc__


def qualname_of(cls, name, kind):
    raw = cls.__dict__[name]
    if kind == "property":
        return raw.fget.__qualname__
    if kind in ("static", "class"):
        # The wrappers show their member's names and module, as for a function.
        assert raw.__name__ == name and raw.__module__ == "tevanopy._ndexpr"
    return raw.__qualname__


# What this module's matrix variable must already offer.
MVAR_BUILT = (
    "__init__ __dir__ __repr__ copy tolist fromlist fromvar nl transpose T reshape __getitem__ item "
    "_typename _typeenum __getattr__ __setattr__ _squeeze _toexpr _idxarr sum diagonal _indexed_data "
    "getAttr setAttr prefetchAttr shape ndim size"
).split()

# (copyreg caches "__slotnames__" on a class the first time one of its instances is copied)
CLASS_ATTRS = {"__module__", "__qualname__", "__doc__", "__dict__", "__weakref__", "__array_priority__",
               "_keep_compact", "__hash__", "__slotnames__"}


@pytest.mark.parametrize("clsname", list(CLASS_MEMBERS))
def test_member_tables(clsname):
    cls = getattr(nd, clsname)
    listed = parse(CLASS_MEMBERS[clsname])
    names = [m[0] for m in listed]
    own = list(cls.__dict__)
    assert set(own) - set(names) <= CLASS_ATTRS
    present = [n for n in own if n in names]
    assert present == [n for n in names if n in present]
    for name, kind, params, has_doc in listed:
        if name not in cls.__dict__:
            continue
        got = kind_of(cls, name)
        assert got == kind, name
        if kind != "property":
            assert params_of(cls, name, kind) == params, name
        assert (doc_of(cls, name, kind) is not None) == has_doc, name
        assert qualname_of(cls, name, kind) == clsname + "." + name
    if "__eq__" in cls.__dict__:
        assert cls.__dict__["__hash__"] is None
    else:
        assert "__hash__" not in cls.__dict__


@pytest.mark.parametrize("clsname", list(CLASS_MEMBERS))
def test_class_dict_laid_out_as_a_class_statement(clsname):
    # A class statement with the same names (placeholders as values) gives the
    # reference order, including where the interpreter puts its own entries.
    cls = getattr(nd, clsname)
    own = [k for k in cls.__dict__ if k != "__slotnames__"]
    ns = {"__module__": cls.__module__, "__qualname__": clsname}
    if "__doc__" in own[:2]:
        ns["__doc__"] = cls.__doc__
    for k in own:
        if k not in ("__module__", "__doc__", "__dict__", "__weakref__", "__hash__"):
            ns[k] = cls.__dict__[k] if k in ("__array_priority__", "_keep_compact") else (lambda self: None)
    reference = type(cls)(clsname, cls.__bases__, ns)
    assert own == list(reference.__dict__)


@pytest.mark.parametrize("clsname", list(CLASS_MEMBERS))
def test_class_methods_bind_the_class_they_are_read_from(clsname):
    cls = getattr(nd, clsname)
    sub = type("Sub", (cls,), {})
    for name, kind, _, _ in parse(CLASS_MEMBERS[clsname]):
        if kind == "class" and name in cls.__dict__:
            assert getattr(sub, name).__self__ is sub
            assert getattr(cls, name).__self__ is cls


@pytest.mark.parametrize("clsname, prop", [("MLinExpr", "shape"), ("MLinExpr", "_is_compact"),
                                           ("MLinExpr", "size")])
def test_read_only_property_refuses_assignment(model, clsname, prop):
    x = model.addMVar(2)
    model.update()
    e = x + 1.0
    assert type(e).__name__ == clsname
    # The interpreter's own text: from 3.10 on a property knows its name and says it.
    text = "can't set attribute" if sys.version_info < (3, 10) else f"'{prop}'"
    with pytest.raises(AttributeError, match=text):
        setattr(e, prop, (2,))


def test_matrix_variable_members_are_built():
    assert [n for n in MVAR_BUILT if n not in nd.MVar.__dict__] == []


def test_module_functions_table():
    listed = parse(MODULE_FUNCTIONS)
    names = [m[0] for m in listed]
    assert [n for n in names if n in vars(nd)] == names
    for name, _, params, has_doc in listed:
        fn = vars(nd)[name]
        assert fn.__qualname__ == name
        assert str(inspect.signature(fn))[1:-1] == params
        assert (fn.__doc__ is not None) == has_doc


# ---------------------------------------------------------------------------------------
# Namespace and classes

NAMESPACE_ORDER = [
    "itertools", "Iterable",
    "_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr", "_settypedattrlist",
    "Constr", "GenConstr", "QConstr", "Relation", "Var", "GenExpr", "NLExpr", "_ExprTree",
    "TevanoError", "TVX",
    "_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar", "_isstr", "_matmul_shape",
    "_dense_matmul_kernel", "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel",
    "MVar", "MLinExpr", "MQuadExpr", "MConstr", "MQConstr", "MGenConstr",
    "MNLExpr", "__test__",
]
IMPORT_DUNDERS = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                  "__builtins__"}


def test_namespace_in_binding_order():
    # A fresh interpreter: tests that rebind module names change the dict's order.
    functions = [m[0] for m in parse(MODULE_FUNCTIONS)]
    keys = [k for k in run_python("import tevanopy._ndexpr as nd; print(*vars(nd), sep=chr(10))")
            if k not in IMPORT_DUNDERS]
    assert [k for k in keys if k not in functions] == NAMESPACE_ORDER
    bound = [k for k in keys if k in functions]
    assert bound == [f for f in functions if f in bound]
    if bound:
        assert keys.index("MGenConstr") < keys.index(bound[0]) and keys.index(bound[-1]) < keys.index("MNLExpr")


def test_namespace_bindings():
    import collections.abc
    import itertools

    import tevanopy._attrio
    import tevanopy._core
    import tevanopy._exception
    import tevanopy._relation
    import tevanopy._tvx
    import tevanopy._util

    assert nd.itertools is itertools and nd.Iterable is collections.abc.Iterable
    assert nd.Relation is tevanopy._relation.Relation
    assert nd.Relation is not tevanopy._core.Relation
    assert nd.TevanoError is tevanopy._exception.TevanoError
    assert nd.TVX is tevanopy._tvx.TVX
    assert nd._isscalar is tevanopy._util._isscalar
    assert nd._getattrinfo is tevanopy._attrio._getattrinfo
    assert nd.GenExpr is tevanopy._core.GenExpr
    for name in ("LinExpr", "QuadExpr", "_ptr"):
        assert not hasattr(nd, name)
    assert nd.__test__ == {} and type(nd.__test__) is dict


def test_classes():
    for name in ("MVar", "MLinExpr", "MQuadExpr", "MConstr", "MQConstr", "MGenConstr", "MNLExpr"):
        cls = getattr(nd, name)
        assert cls.__module__ == "tevanopy._ndexpr" and cls.__qualname__ == name
        assert (cls.__doc__ is None) == (name == "MGenConstr")
        for absent in ("__array_ufunc__", "__slots__", "__len__", "__iter__", "__contains__", "__bool__",
                       "__array__"):
            assert absent not in cls.__dict__
        assert type(cls) is type(cls.__mro__[1])
    for name in ("MVar", "MLinExpr", "MQuadExpr", "MNLExpr"):
        attr = getattr(nd, name).__dict__["__array_priority__"]
        assert attr == 100 and type(attr) is int
    for name in ("MConstr", "MQConstr", "MGenConstr"):
        assert not hasattr(getattr(nd, name), "__array_priority__")
        assert getattr(nd, name).__bases__ == (object,)
    for name in ("MLinExpr", "MQuadExpr"):
        cls = getattr(nd, name)
        assert cls.__dict__["_keep_compact"] == 1 and type(cls.__dict__["_keep_compact"]) is int
        own = list(cls.__dict__)
        members = [k for k in own if k not in CLASS_ATTRS]
        assert own.index("__array_priority__") < own.index("_keep_compact")
        assert all(own.index("_keep_compact") < own.index(k) for k in members)
    assert nd.MNLExpr.__bases__ == (nd.GenExpr,)
    assert type(nd.MNLExpr) is type(nd.GenExpr)


def test_rebound_axis_helper_whose_list_changes_while_read(model, monkeypatch):
    # The members look the helper up at each call; converting an entry of what it
    # returns may run code that empties that list.
    returned = []

    class Index:
        def __index__(self):
            returned.clear()
            return 0

    def axes(axis, ndim):
        returned[:] = [Index(), -1]
        return returned

    x = model.addMVar((2, 3))
    model.update()
    monkeypatch.setattr(nd, "_axis_to_axeslist", axes)
    assert x.sum(axis=1).shape == (2,)


def test_classes_are_ordinary_mutable_classes():
    import weakref

    x = nd.MVar([])
    weakref.ref(x)
    x.__dict__["_extra"] = 1

    class Sub(nd.MVar):
        pass

    assert isinstance(Sub([]), nd.MVar)
    saved = nd.MLinExpr._keep_compact
    try:
        nd.MLinExpr._keep_compact = 0
        assert nd.MLinExpr._keep_compact == 0
    finally:
        nd.MLinExpr._keep_compact = saved
    assert isinstance(nd.MNLExpr.__new__(nd.MNLExpr), nd.GenExpr)


# ---------------------------------------------------------------------------------------
# Loading, in a fresh interpreter each time

def run_python(code):
    return testtools.run_fresh(code).strip().splitlines()


def test_import_loads_neither_numpy_nor_scipy():
    out = run_python(
        """
        import sys
        import tevanopy._ndexpr
        print(sorted(m for m in ("numpy", "scipy", "scipy.sparse") if m in sys.modules))
        """
    )
    assert out == ["[]"]


def test_reimport_gives_the_same_module_object():
    out = run_python(
        """
        import importlib, sys
        import tevanopy._ndexpr as first
        cls = first.MVar
        del sys.modules["tevanopy._ndexpr"]
        second = importlib.import_module("tevanopy._ndexpr")
        print(second is first, second.MVar is cls)
        """
    )
    assert out == ["True True"]


FAILED_SETUPS = [
    pytest.param(
        "del tevanopy._core.Relation", "ImportError", "cannot import name Relation", id="core-without-Relation"
    ),
    pytest.param(
        "del tevanopy._attrio._prefetchattr", "ImportError", "cannot import name _prefetchattr",
        id="attrio-name-missing",
    ),
    pytest.param(
        "tevanopy._core.LinExpr = type('LinExpr', (), {})",
        "ValueError",
        "tevanopy._core.LinExpr size changed, may indicate binary incompatibility. Expected 48 from C header, "
        "got {size} from PyObject",
        id="LinExpr-too-small",
    ),
    pytest.param(
        "tevanopy._core.QuadExpr = 5", "TypeError", "tevanopy._core.QuadExpr is not a type object",
        id="QuadExpr-no-type",
    ),
    pytest.param(
        "tevanopy._util.__capi__ = dict(tevanopy._util.__capi__, _ptr=tevanopy._util.__capi__['_wrapptr'])",
        "TypeError",
        "C function tevanopy._util._ptr has wrong signature (expected void *(PyObject *), got PyObject *(void *))",
        id="ptr-wrong-signature",
    ),
    pytest.param(
        "tevanopy._util.__capi__ = {}", "ImportError", "tevanopy._util does not export expected C function _ptr",
        id="ptr-missing",
    ),
    pytest.param(
        "del tevanopy._core.LinExpr", "AttributeError", "module 'tevanopy._core' has no attribute 'LinExpr'",
        id="core-without-LinExpr",
    ),
    pytest.param(
        "del tevanopy._util._sparse_left_matmul_kernel", "ImportError",
        "cannot import name _sparse_left_matmul_kernel", id="util-name-missing",
    ),
    pytest.param(
        "sys.modules['tevanopy._relation'] = None", "ModuleNotFoundError",
        "import of tevanopy._relation halted; None in sys.modules", id="relation-not-importable",
    ),
    pytest.param(
        "tevanopy._core.GenExpr = bool", "TypeError", "type 'bool' is not an acceptable base type",
        id="GenExpr-refuses-subclasses",
    ),
    # The first failing step decides the error.
    pytest.param(
        "tevanopy._core.QuadExpr = 5; tevanopy._util.__capi__ = {}", "TypeError",
        "tevanopy._core.QuadExpr is not a type object", id="layout-before-C-function",
    ),
    pytest.param(
        "tevanopy._util.__capi__ = {}; del tevanopy._attrio._attrlist", "ImportError",
        "tevanopy._util does not export expected C function _ptr", id="C-function-before-names",
    ),
    pytest.param(
        "del tevanopy._attrio._attrlist; del tevanopy._core.Constr", "ImportError", "cannot import name _attrlist",
        id="attrio-names-before-core-names",
    ),
]


@pytest.mark.parametrize("breakage, exc, text", FAILED_SETUPS)
def test_failed_setup_then_a_fresh_import_succeeds(breakage, exc, text):
    out = run_python(
        f"""
        import importlib, sys
        import tevanopy._core, tevanopy._util, tevanopy._attrio
        saved_core = dict(vars(tevanopy._core))
        saved_util = dict(vars(tevanopy._util))
        saved_attrio = dict(vars(tevanopy._attrio))
        saved_modules = dict(sys.modules)
        size = type('LinExpr', (), {{}}).__basicsize__
        {breakage}
        try:
            import tevanopy._ndexpr
        except Exception as e:
            print(type(e).__name__)
            print(str(e) == {text!r}.format(size=size) or str(e))
        vars(tevanopy._core).update(saved_core)
        vars(tevanopy._util).update(saved_util)
        vars(tevanopy._attrio).update(saved_attrio)
        for name in [name for name in sys.modules if name not in saved_modules]:
            del sys.modules[name]
        sys.modules.update(saved_modules)
        nd = importlib.import_module("tevanopy._ndexpr")
        print(nd.MVar.__name__, nd.Relation.__module__)
        """
    )
    assert out == [exc, "True", "MVar tevanopy._relation"]


def test_larger_core_type_only_warns():
    out = run_python(
        """
        import warnings
        import tevanopy._core
        class Bigger:
            __slots__ = tuple("abcdefgh")
        tevanopy._core.QuadExpr = Bigger
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tevanopy._ndexpr
        print([str(w.message) for w in caught if w.category is RuntimeWarning])
        print(hasattr(tevanopy._ndexpr, "MNLExpr"))
        """
    )
    assert out == [
        "['tevanopy._core.QuadExpr size changed, may indicate binary incompatibility. Expected 56 from C header, "
        "got 80 from PyObject']",
        "True",
    ]


def test_metaclass_that_returns_no_class():
    # A class statement binds whatever the metaclass returns; members cannot be added
    # to such an object, so a refusal is as good.  Never a crash.
    out = run_python(
        """
        import tevanopy._core
        class Meta(type):
            def __new__(mcls, name, bases, ns):
                if name == "MNLExpr":
                    return lambda: None
                return super().__new__(mcls, name, bases, ns)
        class Base(metaclass=Meta):
            pass
        tevanopy._core.GenExpr = Base
        try:
            import tevanopy._ndexpr as nd
        except TypeError:
            print("refused")
        else:
            print(callable(nd.MNLExpr) and not isinstance(nd.MNLExpr, type), nd.__test__)
        """
    )
    assert out in (["True {}"], ["refused"])


def test_execute_step_again():
    out = run_python(
        """
        import importlib.util
        found = importlib.util.find_spec("tevanopy._ndexpr")
        first = importlib.util.module_from_spec(found)
        second = importlib.util.module_from_spec(found)
        found.loader.exec_module(first)
        cls = first.MVar
        found.loader.exec_module(first)
        print(first.MVar is cls)
        try:
            found.loader.exec_module(second)
        except RuntimeError as exc:
            print(exc)
        """
    )
    assert out == ["True", "Module '_ndexpr' has already been imported. Re-initialisation is not supported."]


def test_classes_left_by_a_failed_set_up_raise_instead_of_crashing():
    # The classes made before the failing step stay reachable; the names their members
    # need were cleared with the failed set-up.
    out = run_python(
        """
        import numpy as np
        import tevanopy._core as core
        real = core.GenExpr
        class Refuse:
            def __init_subclass__(cls, **kw):
                raise RuntimeError("no subclasses")
        core.GenExpr = Refuse
        try:
            import tevanopy._ndexpr
        except RuntimeError:
            pass
        core.GenExpr = real
        (cls,) = [c for c in object.__subclasses__() if c.__name__ == "MLinExpr"]
        e = cls(np.array([1, 2], dtype=object))
        for name in ("_flatten", "copy", "_to_full", "sum"):
            try:
                getattr(e, name)()
            except (TypeError, NameError) as exc:
                print(type(exc).__name__)
        """
    )
    assert out == ["TypeError", "TypeError", "NameError", "NameError"]
