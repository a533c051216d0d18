"""tevanopy._core (platform stand-in): elements, LinExpr/QuadExpr layouts and arithmetic,
GenExpr/NLExpr/_ExprTree, the scalar Relation, tevano and the re-exports."""

import gc
import math
import operator
import subprocess
import sys

import numpy as np
import pytest

from tevanopy import _core
from tevanopy._core import GenExpr, LinExpr, NLExpr, QuadExpr, Var, _ExprTree
from tevanopy._exception import TevanoError
from tevanopy._tvx import TVX
import testtools
from testtools import get_field, set_field

# ---------------------------------------------------------------------------------------
# Helpers and fixtures


def terms(expr):
    """{var: coefficient} and constant of a LinExpr or of a QuadExpr's linear part, and
    {(x, y): coefficient} of a QuadExpr's quadratic part (x*y and y*x merged)."""
    lin = expr.getLinExpr() if isinstance(expr, QuadExpr) else expr
    out = {}
    for i in range(lin.size()):
        out[lin.getVar(i)] = out.get(lin.getVar(i), 0.0) + lin.getCoeff(i)
    quad = {}
    if isinstance(expr, QuadExpr):
        for i in range(expr.size()):
            key = frozenset((expr.getVar1(i), expr.getVar2(i)))
            quad[key] = quad.get(key, 0.0) + expr.getCoeff(i)
    return out, lin.getConstant(), quad


@pytest.fixture
def xyz(model):
    """Three updated variables with solution values 1.5, -2.0 and 4.0."""
    vs = [model.addVar(name=n) for n in "xyz"]
    model.update()
    model._test_set_attr("X", [1.5, -2.0, 4.0])
    return vs


# ---------------------------------------------------------------------------------------
# Layouts, defaults, load names


def test_layout_sizes_and_defaults():
    assert LinExpr.__basicsize__ == 48 and QuadExpr.__basicsize__ == 56
    a, b = LinExpr(), LinExpr()
    assert get_field(a, "constant") == 0.0 and get_field(a, "cont_ref") is None
    assert get_field(a, "coef_list") == [] and get_field(a, "var_list") == []
    # Every expression owns new lists: callers append to them directly.
    lists = [get_field(e, f) for e in (a, b) for f in ("coef_list", "var_list")]
    assert len({id(x) for x in lists}) == 4
    q1, q2 = QuadExpr(), QuadExpr()
    assert get_field(q1, "reserved") is None
    assert type(get_field(q1, "linexpr")) is LinExpr
    assert get_field(q1, "linexpr") is not get_field(q2, "linexpr")
    qlists = [get_field(q, f) for q in (q1, q2) for f in ("coef_list", "var1_list", "var2_list")]
    assert all(x == [] for x in qlists) and len({id(x) for x in qlists}) == 6
    assert q1.getLinExpr() is get_field(q1, "linexpr")


def test_load_names_are_shared_objects():
    from tevanopy import _exception, _util

    assert _core.TevanoError is _exception.TevanoError
    assert _core._isscalar is _util._isscalar
    for name in ("Var", "Constr", "QConstr", "GenConstr", "LinExpr", "QuadExpr", "GenExpr",
                 "NLExpr", "_ExprTree", "Relation", "tevano"):
        assert hasattr(_core, name), name


def test_reimport_keeps_classes_and_loads_no_numpy():
    code = (
        "import sys\n"
        "import tevanopy._core as a\n"
        "assert 'numpy' not in sys.modules and 'scipy' not in sys.modules\n"
        "assert 'tevanopy._ndexpr' not in sys.modules\n"
        "classes = [getattr(a, n) for n in ('Var', 'LinExpr', 'QuadExpr', 'GenExpr', 'NLExpr', "
        "'_ExprTree', 'Relation', 'tevano')]\n"
        "env = a.tevano._getdefaultenv()\n"
        "del sys.modules['tevanopy._core']\n"
        "import tevanopy._core as b\n"
        "assert [getattr(b, c.__name__) for c in classes] == classes\n"
        "assert b.tevano._getdefaultenv() is env\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)


def test_default_environment_is_one_object():
    env = _core.tevano._getdefaultenv()
    assert _core.tevano._getdefaultenv() is env
    other = _core.Env()
    assert type(other._cenv) is type(env._cenv) and other._cenv is not env._cenv


def test_genexpr_is_a_plain_subclassable_base():
    class Sub(GenExpr):
        def __init__(self, arr):
            self._nlearr = arr

    s = Sub([1, 2])
    assert s._nlearr == [1, 2] and s.__dict__ == {"_nlearr": [1, 2]}
    assert isinstance(GenExpr(1, 2, k=3), GenExpr)  # arguments are ignored
    assert issubclass(NLExpr, GenExpr)
    for cls in (Var, _core.Constr, _core.QConstr, _core.GenConstr, LinExpr, QuadExpr):
        assert not issubclass(cls, GenExpr)


# ---------------------------------------------------------------------------------------
# Elements


def test_elements_of_every_kind():
    cm = object()
    for enum, cls, attr, name in [(1, Var, "_colno", "Var"), (2, _core.Constr, "_rowno", "Constr"),
                                  (4, _core.QConstr, "_qconstrno", "QConstr"),
                                  (5, _core.GenConstr, "_genconstrno", "GenConstr")]:
        elems = _core._new_elements(enum, cm, 3)
        assert [type(e) for e in elems] == [cls] * 3
        assert all(e._cmodel is cm for e in elems)
        assert cls._typename == name and cls._typeenum == enum
        assert [getattr(e, attr) for e in elems] == [-1, -1, -1]
        assert repr(elems[0]) == "<tevanopy.%s *Awaiting Model Update*>" % name
        _core._set_indices(elems, 7)
        assert [e.__cindex__() for e in elems] == [7, 8, 9] == [getattr(e, attr) for e in elems]
        _core._set_indices(elems, [0, -2, 5])
        assert [e.__cindex__() for e in elems] == [0, -2, 5]
        assert repr(elems[1]) == "<tevanopy.%s *Removed*>" % name
        _core._set_index(elems[1], 4)
        assert elems[1].__cindex__() == 4
        assert hash(elems[0]) == object.__hash__(elems[0])


@pytest.mark.parametrize("call, exc", [
    (lambda e: _core._set_indices(e + [1], 0), TypeError),
    (lambda e: _core._set_indices(e, [1, 2]), ValueError),
    (lambda e: _core._set_indices(e, [1, 2, 2 ** 31]), OverflowError),
    (lambda e: _core._set_indices(e, 2 ** 31 - 2), OverflowError),
    (lambda e: _core._set_index(e[0], "1"), TypeError),
    (lambda e: _core._new_elements(3, None, 1), ValueError),
    (lambda e: _core._new_elements(1, None, -1), ValueError),
    (lambda e: _core._new_elements(1, None, 2, np.empty(3, dtype=object)), ValueError),
    (lambda e: _core._new_elements(1, None, 3, np.empty(3)), ValueError),
    (lambda e: _core._new_elements(1, None, 3, np.empty(6, dtype=object)[::2]), ValueError),
    (lambda e: Var(), TypeError),
])
def test_element_private_api_refusals_change_nothing(call, exc):
    elems = _core._new_elements(1, None, 3)
    _core._set_indices(elems, 10)
    with pytest.raises(exc):
        call(elems)
    assert [e._colno for e in elems] == [10, 11, 12]


def test_new_elements_fill_an_object_array_too():
    out = np.array([object(), None, "x"], dtype=object)
    elems = _core._new_elements(2, None, 3, out)
    assert list(out) == elems and all(type(e) is _core.Constr for e in elems)


def _element_containers(elems):
    """The same elements in C order as a contiguous array, a strided one, a transposed
    two-dimensional one and a list."""
    strided = np.empty(2 * len(elems), dtype=object)
    strided[::2] = elems
    transposed = np.empty((3, len(elems) // 3), dtype=object)
    transposed.T.flat[:] = elems
    return {"contiguous": np.array(elems, dtype=object), "strided": strided[::2],
            "transposed": transposed.T, "list": list(elems)}


# Positions in 24 items: few of them (each looked up) and many (every item read once),
# naming position 4 or not.
OWNED_POSITIONS = {"few": [5, 23, 5], "few, naming 4": [5, 4, 22], "none": [],
                   "many": [11, 0, 3, 3, 7, 22, 23, 9, 9, 10, 6, 8, 0],
                   "many, naming 4": [11, 0, 3, 3, 7, 22, 23, 9, 9, 10, 6, 8, 4]}


@pytest.mark.parametrize("positions", OWNED_POSITIONS.values(), ids=OWNED_POSITIONS.keys())
@pytest.mark.parametrize("container", ["contiguous", "strided", "transposed", "list"])
@pytest.mark.parametrize("damage", [None, "other model", "not an element"])
def test_owned_indices_at_positions_read_only_the_items_named(container, positions, damage):
    cm = object()
    elems = _core._new_elements(1, cm, 24)
    _core._set_indices(elems, [100 + k for k in range(22)] + [-1, -2])  # pending, removed
    items = _element_containers(elems)[container]
    if damage is not None:
        # Position 4 in C order holds something that is not an element of the model.
        at4 = 4 if container == "list" else np.unravel_index(4, items.shape)
        items[at4] = _core._new_elements(1, object(), 1)[0] if damage == "other model" else 3.5
    raw = _core._owned_indices(items, cm, np.array(positions, dtype=np.int32))
    if damage is not None and 4 in positions:
        assert raw is None
    else:
        assert np.frombuffer(raw, dtype=np.int32).tolist() == [(100 + p if p < 22 else 21 - p) for p in positions]
    whole = _core._owned_indices(items, cm)
    assert (whole is None) == (damage is not None)
    assert _core._owned_indices(items, cm, None) == whole


@pytest.mark.parametrize("positions, exc", [
    (np.array([0, 24], dtype=np.int32), IndexError),
    (np.array([-1], dtype=np.int32), IndexError),
    (np.array([3] * 12 + [24], dtype=np.int32), IndexError),
    (np.array([3] * 12 + [-1], dtype=np.int32), IndexError),
    (np.array([0, 1], dtype=np.int64), TypeError),
    (np.array([0, 1], dtype=np.float32), TypeError),
    (np.array([0, 1, 2, 3], dtype=np.int32)[::2], ValueError),
    ([0, 1], TypeError),
], ids=["few past the end", "few negative", "many past the end", "many negative", "int64", "float32",
        "strided", "list"])
def test_owned_indices_refuse_positions_outside_or_of_another_type(positions, exc):
    cm = object()
    items = np.array(_core._new_elements(1, cm, 24), dtype=object)
    with pytest.raises(exc):
        _core._owned_indices(items, cm, positions)


def test_set_indices_takes_numpy_integers_and_survives_changing_arguments():
    elems = _core._new_elements(1, None, 3)
    _core._set_indices(elems, np.int64(5))
    assert [e._colno for e in elems] == [5, 6, 7]
    _core._set_indices(elems, np.array([3, 2, 1], dtype=np.int32))
    assert [e._colno for e in elems] == [3, 2, 1]
    target = list(elems)

    class Shrinking:
        def __index__(self):
            target.clear()
            return 9

    _core._set_indices(target, [Shrinking(), Shrinking(), Shrinking()])
    assert [e._colno for e in elems] == [9, 9, 9]


# ---------------------------------------------------------------------------------------
# numpy sees every core object as one object


def _samples():
    v = _core._new_elements(1, None, 1)[0]
    return {
        "Var": v,
        "Constr": _core._new_elements(2, None, 1)[0],
        "LinExpr": 2 * v + 1,
        "QuadExpr": v * v,
        "NLExpr": NLExpr._from_var(v),
        "tree": _ExprTree._from_var(v),
        "GenExpr": GenExpr(),
    }


@pytest.mark.parametrize("name", list(_samples()))
def test_numpy_stores_core_objects_as_single_objects(name):
    obj = _samples()[name]
    arr = np.array(obj)
    assert arr.shape == () and arr.dtype == object and arr.item() is obj
    assert np.array([obj, obj]).shape == (2,)
    for attr in ("__len__", "__getitem__", "__array__", "__array_priority__", "__array_ufunc__",
                 "__array_interface__", "__float__", "__int__", "__index__", "__complex__"):
        assert not hasattr(obj, attr), attr
    if name != "GenExpr":
        with pytest.raises(TypeError):
            np.asarray(obj, dtype=np.float64)


# ---------------------------------------------------------------------------------------
# Operand whitelist: everything else gets NotImplemented


class Other:
    """Stands for MVar/MLinExpr/...: records which of its reflected methods ran."""

    def _r(name):
        return lambda self, other: ("reflected", name)

    __radd__, __rsub__, __rmul__ = _r("add"), _r("sub"), _r("mul")
    __rtruediv__, __rpow__, __rmatmul__ = _r("div"), _r("pow"), _r("matmul")
    __ge__, __le__, __eq__ = _r("le"), _r("ge"), _r("eq")  # reflections of <=, >=, ==
    __hash__ = object.__hash__


class OtherGen(GenExpr, Other):
    """Like MNLExpr: a GenExpr subclass that is not an NLExpr."""


BINOPS = [(operator.add, "add"), (operator.sub, "sub"), (operator.mul, "mul"),
          (operator.truediv, "div"), (operator.pow, "pow"), (operator.matmul, "matmul"),
          (operator.le, "le"), (operator.ge, "ge"), (operator.eq, "eq")]


@pytest.mark.parametrize("name", ["Var", "LinExpr", "QuadExpr", "NLExpr"])
@pytest.mark.parametrize("other_cls", [Other, OtherGen])
@pytest.mark.parametrize("op, tag", BINOPS, ids=[t for _, t in BINOPS])
def test_unknown_operands_reach_their_reflected_operator(name, other_cls, op, tag):
    obj = _samples()[name]
    assert op(obj, other_cls()) == ("reflected", tag)


@pytest.mark.parametrize("name", ["Var", "LinExpr", "QuadExpr"])
def test_in_place_sum_with_unknown_operand_falls_back(name):
    obj = _samples()[name]
    obj += Other()
    assert obj == ("reflected", "add")


@pytest.mark.parametrize("bad", [[1.0], (1.0,), "1", None, 1j, np.complex128(1), np.array(2.0),
                                 np.array([1.0, 2.0]), np.timedelta64(1, "s"),
                                 np.datetime64("2020-01-01")], ids=repr)
@pytest.mark.parametrize("name", ["Var", "LinExpr", "QuadExpr"])
def test_non_whitelisted_values_are_refused_by_the_core(name, bad):
    obj = _samples()[name]
    for method in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__rmul__",
                   "__truediv__", "__le__", "__ge__", "__eq__"):
        assert getattr(type(obj), method)(obj, bad) is NotImplemented, method


@pytest.mark.parametrize("value", [3, True, 2.5, np.float32(2), np.int8(-1), np.uint64(7), np.bool_(False),
                                   np.longdouble(1.5), np.float16(0.5), np.timedelta64(2, "s"), np.complex64(1),
                                   np.datetime64("2020-01-01"), np.array(1.0), 1j], ids=repr)
def test_numbers_are_the_utility_module_scalars(value):
    from tevanopy._util import _isscalar

    v = _samples()["Var"]
    handled = type(v).__mul__(v, value) is not NotImplemented
    assert handled is _isscalar(value)
    if handled:
        assert LinExpr(value).getConstant() == float(value)
    else:
        with pytest.raises(TypeError):
            LinExpr(value)


def test_numpy_arrays_combine_elementwise(xyz):
    x = xyz[0]
    left = np.array([1.0, 2.0]) * x
    right = x * np.array([1, 2])
    for arr in (left, right):
        assert arr.shape == (2,) and all(type(e) is LinExpr for e in arr)
        assert [terms(e)[0] for e in arr] == [{x: 1.0}, {x: 2.0}]
    assert type(np.float64(2.0) * x) is LinExpr and type(np.int32(3) * x) is LinExpr
    assert terms(np.int64(3) * x)[0] == {x: 3.0}
    assert terms(x * True)[0] == {x: 1.0}


# ---------------------------------------------------------------------------------------
# Arithmetic: result types, values, operands untouched


def _exprs(x, y):
    le = 2.0 * x + 3.0 * y + 1.0
    qe = x * y + le
    nl = NLExpr._from_var(x)
    return x, y, le, qe, nl


# (expression, result type, value at x=1.5, y=-2.0 as a function of x, y)
ARITH = [
    ("x + 1", LinExpr, lambda x, y: x + 1),
    ("1 + x", LinExpr, lambda x, y: 1 + x),
    ("x - y", LinExpr, lambda x, y: x - y),
    ("2 - x", LinExpr, lambda x, y: 2 - x),
    ("-x", LinExpr, lambda x, y: -x),
    ("x * 2", LinExpr, lambda x, y: 2 * x),
    ("x / 4", LinExpr, lambda x, y: x / 4),
    ("x + le", LinExpr, lambda x, y: x + (2 * x + 3 * y + 1)),
    ("le - x", LinExpr, lambda x, y: (2 * x + 3 * y + 1) - x),
    ("le * 2", LinExpr, lambda x, y: 2 * (2 * x + 3 * y + 1)),
    ("0.5 * le", LinExpr, lambda x, y: 0.5 * (2 * x + 3 * y + 1)),
    ("le / 2", LinExpr, lambda x, y: (2 * x + 3 * y + 1) / 2),
    ("-le", LinExpr, lambda x, y: -(2 * x + 3 * y + 1)),
    ("le + le", LinExpr, lambda x, y: 2 * (2 * x + 3 * y + 1)),
    ("x * y", QuadExpr, lambda x, y: x * y),
    ("x * x", QuadExpr, lambda x, y: x * x),
    ("x * le", QuadExpr, lambda x, y: x * (2 * x + 3 * y + 1)),
    ("le * y", QuadExpr, lambda x, y: (2 * x + 3 * y + 1) * y),
    ("le * le", QuadExpr, lambda x, y: (2 * x + 3 * y + 1) ** 2),
    ("LinExpr(3.0) * x", QuadExpr, lambda x, y: 3 * x),
    ("LinExpr(3.0) * LinExpr(2.0)", QuadExpr, lambda x, y: 6.0),
    ("qe + 1", QuadExpr, lambda x, y: x * y + 2 * x + 3 * y + 2),
    ("2 - qe", QuadExpr, lambda x, y: 2 - (x * y + 2 * x + 3 * y + 1)),
    ("qe - x", QuadExpr, lambda x, y: x * y + x + 3 * y + 1),
    ("le + qe", QuadExpr, lambda x, y: x * y + 4 * x + 6 * y + 2),
    ("qe - qe", QuadExpr, lambda x, y: 0.0),
    ("qe * 0", QuadExpr, lambda x, y: 0.0),
    ("3 * qe", QuadExpr, lambda x, y: 3 * (x * y + 2 * x + 3 * y + 1)),
    ("qe / 2", QuadExpr, lambda x, y: (x * y + 2 * x + 3 * y + 1) / 2),
    ("-qe", QuadExpr, lambda x, y: -(x * y + 2 * x + 3 * y + 1)),
    ("QuadExpr() + 0", QuadExpr, lambda x, y: 0.0),
    ("x + nl", NLExpr, None),
    ("nl * le", NLExpr, None),
    ("qe / nl", NLExpr, None),
    ("2 ** nl", NLExpr, None),
    ("nl ** 2", NLExpr, None),
    ("-nl", NLExpr, None),
]


@pytest.mark.parametrize("text, cls, value", ARITH, ids=[t for t, _, _ in ARITH])
def test_arithmetic_result_types_values_and_untouched_operands(xyz, text, cls, value):
    x, y, le, qe, nl = _exprs(*xyz[:2])

    def state():
        fields = [get_field(le, "coef_list"), get_field(qe, "coef_list"), get_field(qe, "linexpr")]
        return str(le), str(qe), [id(f) for f in fields], [list(f) for f in fields[:2]]

    before = state()
    result = eval(text)
    assert type(result) is cls
    assert all(result is not o for o in (x, y, le, qe, nl))
    assert state() == before
    if value is not None:
        assert result.getValue() == pytest.approx(value(1.5, -2.0))


@pytest.mark.parametrize("text", ["x * qe", "qe * le", "qe * qe", "x / y", "le / le", "3 / x",
                                  "x ** 2", "le @ le", "x < y", "le > 1"])
def test_unsupported_scalar_combinations_raise_type_error(xyz, text):
    x, y, le, qe, nl = _exprs(*xyz[:2])
    with pytest.raises(TypeError):
        eval(text)


def test_division_by_zero(xyz):
    with pytest.raises(ZeroDivisionError):
        xyz[0] / 0
    with pytest.raises(ZeroDivisionError):
        (xyz[0] * xyz[1]) / 0.0


def test_quadratic_sum_with_a_number_is_a_new_object(xyz):
    qe = xyz[0] * xyz[1]
    for r in (qe + 0.0, 0.0 + qe, qe - 0, qe * 1, qe / 1):
        assert type(r) is QuadExpr and r is not qe and r.getLinExpr() is not qe.getLinExpr()


def test_products_keep_factor_order_and_cross_terms(xyz):
    x, y, z = xyz
    q = (x + 2 * y + 1) * (3 * z + 2)
    lin, const, quad = terms(q)
    assert lin == {x: 2.0, y: 4.0, z: 3.0} and const == 2.0
    assert quad == {frozenset((x, z)): 3.0, frozenset((y, z)): 6.0}
    assert [(q.getVar1(i), q.getVar2(i)) for i in range(q.size())] == [(x, z), (y, z)]


# ---------------------------------------------------------------------------------------
# In-place sums and add()


def test_in_place_sum_keeps_the_object_and_add_doubles(xyz):
    x, y, _ = xyz
    e = LinExpr()
    coefs = get_field(e, "coef_list")
    same = e
    for term in (x, 2 * y, 3.0, np.float64(1.0)):
        e += term
    assert e is same and get_field(e, "coef_list") is coefs
    e -= x
    assert e is same
    assert terms(e)[0] == {x: 0.0, y: 2.0} and e.getConstant() == 4.0
    e.add(e)
    assert terms(e)[0] == {x: 0.0, y: 4.0} and e.getConstant() == 8.0 and e.size() == 6
    q = x * y + x
    q.add(q)
    assert terms(q) == ({x: 2.0}, 0.0, {frozenset((x, y)): 2.0})
    qs = q
    q += q
    assert q is qs and terms(q)[2] == {frozenset((x, y)): 4.0}


def test_in_place_sum_with_quadratic_gives_new_quadexpr(xyz):
    x, y, _ = xyz
    e = LinExpr(x)
    res = e
    res += x * y
    assert type(res) is QuadExpr and res is not e
    assert terms(e)[0] == {x: 1.0}  # the receiver keeps its value
    assert terms(res) == ({x: 1.0}, 0.0, {frozenset((x, y)): 1.0})


def test_in_place_sum_appends_to_the_receivers_own_terms():
    # Each += appends to the receiver's own term lists, amortised O(1) however many terms
    # it holds: the lists stay the same objects, and no step copies the terms.  Appending
    # only ever grows the traced memory, while a copy of the terms at any of the last
    # seven eighths of the steps would hold 8 bytes a term above what the expression
    # holds at the end.
    v = _core._new_elements(1, None, 1)[0]
    two = 2.0 * v
    n = 10 ** 5
    e = LinExpr(v)
    coefs, variables = get_field(e, "coef_list"), get_field(e, "var_list")

    def add_terms():
        nonlocal e
        for _ in range(n):
            e += v
        e += two

    held, peak = testtools.traced_memory(add_terms)
    assert get_field(e, "coef_list") is coefs and get_field(e, "var_list") is variables
    assert e.size() == n + 2 and e.getVar(n + 1) is v and e.getCoeff(n + 1) == 2.0
    assert peak - held < n, (held, peak)


@pytest.mark.parametrize("call", [lambda e, q: e.add(q), lambda e, q: e.add([1]),
                                  lambda e, q: q.add(NLExpr._from_constant(1)),
                                  lambda e, q: e._mul(e), lambda e, q: q._mul("2")])
def test_add_and_mul_refuse_other_kinds(xyz, call):
    e, q = 2 * xyz[0], xyz[0] * xyz[1]
    with pytest.raises(TypeError):
        call(e, q)


# ---------------------------------------------------------------------------------------
# Constructors and methods


def test_linexpr_constructors(xyz):
    x, y, z = xyz
    assert terms(LinExpr(2.5)) == ({}, 2.5, {})
    assert terms(LinExpr(np.int16(3))) == ({}, 3.0, {})
    assert terms(LinExpr(True)) == ({}, 1.0, {})
    assert terms(LinExpr(x)) == ({x: 1.0}, 0.0, {})
    assert terms(LinExpr(1.0, x)) == ({x: 1.0}, 0.0, {})
    le = 2 * x + 1
    copy = LinExpr(le)
    copy += y
    assert terms(le) == ({x: 2.0}, 1.0, {})
    # Sequences: lists, or non-contiguous numpy slices of any numeric dtype; zeros kept;
    # coefficients become Python floats in fresh lists.
    A = np.array([[1, 0], [2, 5], [3, 7]], dtype=np.int64)
    varr = np.array([x, y, z, x], dtype=object)
    built = LinExpr(A[:, 0], varr[:3])
    assert [built.getCoeff(i) for i in range(3)] == [1.0, 2.0, 3.0]
    zeros = LinExpr(A[::2, 1], varr[1::2])
    coefs = get_field(zeros, "coef_list")
    assert coefs == [0.0, 7.0] and all(type(c) is float for c in coefs)
    assert [zeros.getVar(i) for i in range(2)] == [y, x]
    shared = [1.0, 2.0]
    a, b = LinExpr(shared, [x, y]), LinExpr(shared, [y, z])
    assert get_field(a, "coef_list") is not shared and get_field(a, "coef_list") is not get_field(b, "coef_list")


@pytest.mark.parametrize("args, exc", [
    (lambda v: ("1",), TypeError), (lambda v: (None,), TypeError), (lambda v: ([1.0],), TypeError),
    (lambda v: (np.array(1.0),), TypeError), (lambda v: (1j,), TypeError),
    (lambda v: (_core._new_elements(2, None, 1)[0],), TypeError), (lambda v: ("a", v), TypeError),
    (lambda v: ([1.0, 2.0], [v]), ValueError), (lambda v: ([1.0], [1.0]), TypeError),
    (lambda v: (["a"], [v]), TypeError), (lambda v: (np.ones((1, 1)), [v]), TypeError),
    (lambda v: (1.0, v, 3.0), TypeError),
])
def test_linexpr_constructor_refusals(args, exc):
    v = _core._new_elements(1, None, 1)[0]
    with pytest.raises(exc):
        LinExpr(*args(v))
    with pytest.raises(TypeError):
        LinExpr(1.0, var=v)


def test_quadexpr_copy_constructor_is_independent(xyz):
    x, y, _ = xyz
    q = x * y + 2 * x + 1
    c = QuadExpr(q)
    c.getLinExpr().add(y)
    c += x * x
    assert terms(q) == ({x: 2.0}, 1.0, {frozenset((x, y)): 1.0})
    d = q.copy()
    assert d.getLinExpr() is not q.getLinExpr() and terms(d) == terms(q)
    with pytest.raises(TypeError):
        QuadExpr([1])


class _ListSub(list):
    pass


class _Coef(float):
    """A coefficient of a collected type (an instance of a float subclass has a __dict__)."""


def _quad_source(kind, x, y):
    q = x * y + 2 * x + 1
    lin = q.getLinExpr()
    if kind == "negative zero constant":
        set_field(lin, "constant", -0.0)
    elif kind == "None linear lists":
        set_field(lin, "coef_list", None)
        set_field(lin, "var_list", None)
    elif kind == "deferred linear part":
        lin.add(3 * y - 2)
        _core._make_deferred(lin, 1)
    elif kind == "list subclass":
        set_field(q, "var2_list", _ListSub(get_field(q, "var2_list")))
    elif kind == "collected coefficient":
        get_field(q, "coef_list")[0] = _Coef(4.0)
    return q


def _lin_items(lin):
    """Constant and the (coefficient, variable) objects of a LinExpr's whole value."""
    own = list(zip(get_field(lin, "coef_list") or [], get_field(lin, "var_list") or []))
    part = get_field(lin, "cont_ref")
    if part is None:
        return get_field(lin, "constant"), own
    return get_field(lin, "constant") + get_field(part, "constant"), own + _lin_items(part)[1]


@pytest.mark.parametrize("kind", ["plain", "negative zero constant", "None linear lists", "deferred linear part",
                                  "list subclass", "collected coefficient"])
def test_quadexpr_copy_owns_new_lists_of_the_same_items(xyz, kind):
    x, y, _ = xyz
    q = _quad_source(kind, x, y)
    lin = q.getLinExpr()
    constant, lin_items = _lin_items(lin)
    quad_fields = ("coef_list", "var1_list", "var2_list")
    c = q.copy()
    clin = get_field(c, "linexpr")
    assert type(clin) is LinExpr and clin is not lin
    assert get_field(clin, "cont_ref") is None and get_field(c, "reserved") is None
    # The constant is summed into a zero start (so -0.0 copies as 0.0).
    assert repr(get_field(clin, "constant")) == repr(0.0 + constant)
    sources = [get_field(lin, f) for f in ("coef_list", "var_list")] + [get_field(q, f) for f in quad_fields]
    copies = [get_field(clin, f) for f in ("coef_list", "var_list")] + [get_field(c, f) for f in quad_fields]
    assert all(type(l) is list for l in copies) and not {id(l) for l in copies} & {id(l) for l in sources}
    # Coefficients and variables are the stored objects themselves.
    expected = [[k for k, _ in lin_items], [v for _, v in lin_items]] + sources[2:]
    assert all(len(l) == len(e) and all(a is b for a, b in zip(l, e)) for l, e in zip(copies, expected))
    tracked = [gc.is_tracked(o) for o in [c, clin] + copies]
    assert tracked == [kind == "collected coefficient"] * 7


def test_clear_copy_mul_constant(xyz):
    x, y, _ = xyz
    e = 2 * x + 3
    c = e.copy()
    e._mul(float("inf"))
    assert math.isinf(e.getConstant()) and terms(c) == ({x: 2.0}, 3.0, {})
    assert type(c.getConstant()) is float
    e.clear()
    assert (e.size(), e.getConstant(), get_field(e, "cont_ref")) == (0, 0.0, None)
    q = x * y + 2 * x + 5
    lin = q.getLinExpr()
    q._mul(2.0)
    assert q.getLinExpr() is lin and terms(q) == ({x: 4.0}, 10.0, {frozenset((x, y)): 2.0})
    q.clear()
    assert q.getLinExpr() is lin and lin.size() == 0 and lin.getConstant() == 0.0 and q.size() == 0


def test_normalize_merges_terms_in_place(xyz):
    x, y, _ = xyz
    e = LinExpr([1.0, 2.0, 3.0, -1.0], [x, y, x, y])
    value = e.getValue()
    e._normalize()
    assert get_field(e, "coef_list") == [4.0, 1.0] and get_field(e, "var_list") == [x, y]
    assert e.getValue() == value
    q = QuadExpr()
    q += 2 * x * y
    q += y * x
    q += x * x
    q += LinExpr([1.0, 1.0], [y, y])
    q._normalize()
    assert (q.size(), q.getCoeff(0), q.getVar1(0), q.getVar2(0)) == (2, 3.0, x, y)
    assert get_field(q.getLinExpr(), "coef_list") == [2.0]


def test_get_coeff_and_var_bounds(xyz):
    e = 2 * xyz[0]
    with pytest.raises(IndexError):
        e.getCoeff(1)
    with pytest.raises(IndexError):
        e.getVar(-1)
    with pytest.raises(TypeError):
        e.getVar(0.0)
    with pytest.raises(IndexError):
        (xyz[0] * xyz[1]).getVar2(1)


def test_texts_make_no_library_call(model, xyz):
    from tevanopy import _model

    x, y, _ = xyz
    before = _model._test_calls("TVXgetstrattrelement")
    assert str(2 * x - 1.5 * y + 1) == "2.0 x0 - 1.5 x1 + 1.0"
    assert str(LinExpr()) == "0.0" and str(LinExpr(-2)) == "-2.0"
    assert str(x * y - x + 2) == "-1.0 x0 + 1.0 x0 * x1 + 2.0"
    assert repr(2 * x) == "<tevanopy.LinExpr: 2.0 x0>" and repr(x) == "<tevanopy.Var x0>"
    assert repr(QuadExpr()) == "<tevanopy.QuadExpr: 0.0>"
    assert _model._test_calls("TVXgetstrattrelement") == before


# ---------------------------------------------------------------------------------------
# getValue


def test_get_value_reads_x_of_each_model(xyz):
    from tevanopy._model import Model

    x, y, z = xyz
    assert (2 * x - y + 1).getValue() == 6.0
    assert (x * z - y * y).getValue() == 2.0
    assert type(LinExpr(3).getValue()) is float
    m2 = Model("other")
    w = m2.addVar()
    m2.update()
    m2._test_set_attr("X", [10.0])
    assert (x + w).getValue() == 11.5
    m2.dispose()
    with pytest.raises(ValueError):  # the released handle, refused by _util._ptr
        (x + w).getValue()


def test_get_value_of_pending_variable_raises_library_error(model):
    v = model.addVar()
    with pytest.raises(TevanoError) as info:
        (2 * v).getValue()
    code, text = info.value.args
    assert code == TVX.ERROR_INDEX_OUT_OF_RANGE and isinstance(text, str)


# ---------------------------------------------------------------------------------------
# cont_ref: every method honours a deferred part


DEFERRED_CHECKS = [
    ("size", lambda e: e.size()),
    ("getConstant", lambda e: e.getConstant()),
    ("terms", lambda e: [(e.getCoeff(i), e.getVar(i)) for i in range(e.size())]),
    ("getValue", lambda e: e.getValue()),
    ("str", str),
    ("copy", lambda e: str(e.copy())),
    ("LinExpr(e)", lambda e: str(LinExpr(e))),
    ("sum", lambda e: str(e + 1)),
    ("product", lambda e: str(e * e)),
    ("scaled", lambda e: str(2 * e)),
    ("into add", lambda e: str(_added(e))),
    ("quad linear part", lambda e: _quad_with_linear(e).getValue()),
    ("tree", lambda e: str(_ExprTree._from_linexpr(e))),
]


def _added(e):
    t = LinExpr()
    t.add(e)
    return t


def _quad_with_linear(e):
    q = QuadExpr()
    set_field(q, "linexpr", e)
    return q


@pytest.mark.parametrize("keep", [0, 1])
@pytest.mark.parametrize("name, check", DEFERRED_CHECKS, ids=[n for n, _ in DEFERRED_CHECKS])
def test_deferred_part_is_part_of_the_value(xyz, keep, name, check):
    x, y, z = xyz
    plain = 2 * x + 3 * y - z + 5
    deferred = plain.copy()
    _core._make_deferred(deferred, keep)
    assert get_field(deferred, "cont_ref") is not None
    assert len(get_field(deferred, "coef_list")) == keep
    assert check(deferred) == check(plain)


def test_deferred_part_is_merged_by_flatten_and_in_place_operations(xyz):
    x, y, _ = xyz
    for op in (lambda e: e._flatten(), lambda e: e._normalize(), lambda e: e._mul(1.0)):
        e = 2 * x + 3 * y + 1
        _core._make_deferred(e, 1)
        op(e)
        assert get_field(e, "cont_ref") is None
        assert get_field(e, "coef_list") == [2.0, 3.0] and get_field(e, "constant") == 1.0
    e = 2 * x + 1
    _core._make_deferred(e)
    e += y
    assert e.getValue() == 2 * 1.5 + 1 - 2.0
    e.add(e)
    assert e.getValue() == 2 * (2 * 1.5 + 1 - 2.0)
    q = x * y
    _core._make_deferred(q.getLinExpr())
    q += 2 * x + 1
    q._flatten()
    assert get_field(q.getLinExpr(), "cont_ref") is None and terms(q)[:2] == ({x: 2.0}, 1.0)


# ---------------------------------------------------------------------------------------
# Fields written with anything: errors, never a crash


# (field, value, what the methods that read it raise; None: the field is never read).
LIN_JUNK = [("coef_list", None, ValueError), ("var_list", None, ValueError), ("coef_list", (1.0,), TypeError),
            ("var_list", "xy", TypeError), ("coef_list", [1.0, 2.0], ValueError), ("coef_list", ["a"], ValueError),
            ("var_list", [3], ValueError), ("cont_ref", 5, TypeError), ("cont_ref", "SELF", ValueError),
            ("cont_ref", "CHAIN", ValueError)]
QUAD_JUNK = [("linexpr", None, TypeError), ("linexpr", 3.0, TypeError), ("coef_list", None, ValueError),
             ("var1_list", [1, 2], ValueError), ("var2_list", (), TypeError),
             ("coef_list", [object()], (TypeError, ValueError)), ("reserved", [1], None)]
METHODS = [
    lambda e: e.size(), lambda e: e.getConstant(), lambda e: e.getValue(), lambda e: str(e),
    lambda e: repr(e), lambda e: e.copy(), lambda e: e._flatten(), lambda e: e._normalize(),
    lambda e: e._mul(2.0), lambda e: e.clear(), lambda e: e.add(1.0), lambda e: e.getCoeff(0),
    lambda e: e + 1, lambda e: e * 2, lambda e: -e, lambda e: e <= 1, lambda e: type(e)(e),
    lambda e: e.add(e), lambda e: _iadd(e), lambda e: NLExpr._coerce_to_exprtree(e),
]


def _iadd(e):
    e += e
    return e


def _junk_value(target, value):
    if value == "SELF":
        return target
    if value == "CHAIN":
        inner = LinExpr()
        _core._make_deferred(inner)
        return inner
    return value


@pytest.mark.parametrize("field, value, error", LIN_JUNK + QUAD_JUNK, ids=testtools.plain_repr)
def test_junk_fields_raise_instead_of_crashing(xyz, field, value, error):
    x, y, _ = xyz
    expected = error if isinstance(error, tuple) else (error,) if error else ()
    raised = []
    for method in METHODS:
        expr = (2 * x + y + 1) if (field, value, error) in LIN_JUNK else (x * y + x)
        set_field(expr, field, _junk_value(expr, value))
        try:
            method(expr)
        except Exception as exc:  # the kind's own error, never another one
            assert type(exc) in expected, (field, value, exc)
            raised.append(type(exc))
    # Every method either works around the field or raises the kind's error; a junk
    # value that some method reads is noticed.
    assert set(raised) == set(expected)
    gc.collect()  # cycles through cont_ref are collectable


@pytest.mark.parametrize("field", ["coef_list", "var_list", "var1_list", "var2_list"])
@pytest.mark.parametrize("value, name", [((1.0,), "tuple"), (3, "int"), ("xy", "str")])
def test_list_field_of_another_type_names_it(xyz, field, value, name):
    x, y, _ = xyz
    expr = (x * y + x) if field.startswith("var") and field != "var_list" else (2 * x + 1)
    set_field(expr, field, value)
    for method in (lambda e: e.size(), lambda e: e.copy(), lambda e: e + 1):
        with pytest.raises(TypeError, match=f"^Expected list, got {name}$"):
            method(expr)


def test_none_lists_read_as_empty(xyz):
    e = LinExpr()
    set_field(e, "coef_list", None)
    set_field(e, "var_list", None)
    assert e.size() == 0 and str(e) == "0.0"
    e += xyz[0]
    assert terms(e)[0] == {xyz[0]: 1.0}


# ---------------------------------------------------------------------------------------
# Scalar Relation


def test_comparisons_build_the_scalar_relation(xyz):
    x, y, _ = xyz
    le = 2 * x
    nl = NLExpr._from_var(y)
    for rel, lhs, sense, rhs in [(x <= 3, x, TVX.LESS_EQUAL, 3), (le >= y, le, TVX.GREATER_EQUAL, y),
                                 (x == le, x, TVX.EQUAL, le), (3 >= x, x, TVX.LESS_EQUAL, 3),
                                 (x * y <= le, None, TVX.LESS_EQUAL, le), (x == nl, x, TVX.EQUAL, nl)]:
        assert type(rel) is _core.Relation and rel._sense == sense and rel._rhs is rhs
        assert lhs is None or rel._lhs is lhs
    with pytest.raises(TevanoError) as info:
        1 <= x <= 2
    assert info.value.args[0] == 0
    assert x in [y, x] and (x == y) is not True and bool(x == x)
    assert x != y and not (x != x)
    assert "<=" in repr(x <= 3)


# ---------------------------------------------------------------------------------------
# Expression trees and NLExpr


def test_tree_builders_are_pure_and_introspectable(xyz):
    x, y, _ = xyz
    a, b = _ExprTree._from_var(x), _ExprTree._from_constant(2)
    for name in ("plus", "minus", "multiply", "divide", "pow"):
        t = getattr(_ExprTree, "_from_" + name)(a, b)
        assert (t.op, t.children) == (name, (a, b))
    for name in ("uminus", "square", "sqrt", "exp", "log", "log2", "log10", "logistic",
                 "sin", "cos", "tan"):
        t = getattr(_ExprTree, "_from_" + name)(a)
        assert (t.op, t.children) == (name, (a,))
    assert (a.op, a.var, b.op, b.value) == ("var", x, "constant", 2)
    assert a.children == () and b.children == ()
    empty = _ExprTree._from_plus()
    assert (empty.op, empty.children) == ("plus", ())
    assert _ExprTree._from_plus(a, b, a).children == (a, b, a)
    with pytest.raises(AttributeError):
        a._op = "plus"
    with pytest.raises(AttributeError):
        a.children = ()
    with pytest.raises(TypeError):
        _ExprTree._from_plus(a, 1.0)
    with pytest.raises(TypeError):
        _ExprTree._from_var(2 * x)
    with pytest.raises(TypeError):
        _ExprTree()


def test_term_trees_of_scalar_expressions(xyz):
    x, y, _ = xyz
    le = 2 * x + 3
    t = _ExprTree._linexpr_terms(le)
    assert [n.op for n in t] == ["multiply", "constant"]
    assert (t[0].children[0].value, t[0].children[1].var, t[1].value) == (2.0, x, 3.0)
    assert _ExprTree._linexpr_terms(LinExpr()) == []
    q = 4 * x * y + le
    (qt,) = _ExprTree._quadexpr_terms(q)
    assert qt.children[0].value == 4.0 and [c.var for c in qt.children[1].children] == [x, y]
    assert _ExprTree._from_linexpr(LinExpr()).op == "constant"
    assert _ExprTree._from_linexpr(LinExpr(x)).op == "multiply"
    assert str(le) == "2.0 x0 + 3.0"  # reading terms leaves the expression as it was


def test_nlexpr_api(xyz):
    x, y, _ = xyz
    e = NLExpr._from_var(x)
    c = NLExpr._from_constant(3)
    assert c._root.value == 3 and type(c._root.value) is int
    s = NLExpr._from_plus(e, c)
    assert s._root.children == (e._root, c._root)
    assert NLExpr._from_plus()._root.children == ()
    assert NLExpr._from_plus(e)._root.children == (e._root,)
    with pytest.raises(TypeError):
        NLExpr._from_plus(e._root)
    d = NLExpr.copy(e)
    assert type(d) is NLExpr and d is not e and d._root is e._root
    d._root = c._root
    assert e._root.var is x
    with pytest.raises(TypeError):
        d._root = 5
    assert str(e + 2) == "(x0 + 2)" and str(2 * x * e) == "((2.0 * x0) * x0)"
    r = NLExpr(_ExprTree._from_sin(e._root))
    assert str(r) == "sin(x0)"
    for value, op in [(x, "var"), (2.5, "constant"), (np.float32(2), "constant"), (e, "var"),
                      (2 * x, "multiply"), (x * y, "multiply"), (x * y + 1, "plus")]:
        assert NLExpr._coerce_to_exprtree(value).op == op
    assert NLExpr._coerce_to_exprtree(e) is e._root


@pytest.mark.parametrize("value", [np.array(1.0), np.array([1.0]), [1.0], (1,), "1", None,
                                   _core._new_elements(2, None, 1)[0], object()], ids=testtools.plain_repr)
def test_coerce_refuses_other_values(value):
    with pytest.raises(TypeError):
        NLExpr._coerce_to_exprtree(value)
