"""The model module stand-in, and the shared module set-up seen through it."""

import contextlib
import ctypes
import gc
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._model as _model
import tevanopy._util as _util
from tevanopy import _ndexpr, curvefns
from tevanopy._core import Constr, GenConstr, LinExpr, NLExpr, QConstr, Var
from tevanopy._core import tevano as _core_tevano
from tevanopy._exception import TevanoError
from tevanopy._model import Model
from tevanopy._relation import Relation
from tevanopy._tvx import TVX
import testtools
from testtools import PTR as _PTR
from testtools import library_qrow, library_row, set_field


def run_python(code, *flags):
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=testtools.CHILD_TIMEOUT)
    return proc.returncode, proc.stdout, proc.stderr


# ---- elements and their indices -------------------------------------------------


def test_new_elements_wait_for_update(model):
    v = model.addVar()
    c = model.addConstr(v <= 3)
    assert (v._colno, c._rowno) == (-1, -1)
    model.update()
    assert (v._colno, c._rowno) == (0, 0)
    assert model.getVars() == [v] and model.getConstrs() == [c]
    assert model.getVars()[0] is v


def test_removal_renumbers_survivors(model):
    vs = [model.addVar() for _ in range(4)]
    model.update()
    model.remove(vs[1])
    assert vs[1]._colno == 1  # takes effect at the update
    model.update()
    assert [v._colno for v in vs] == [0, -2, 1, 2]
    assert model.getAttr("NumVars") == 3


def test_scalar_constraints_give_elements_of_their_kind(model):
    x, y = model.addVar(), model.addVar()
    c = model.addConstr(x + 2 * y >= 1, name="c")
    q = model.addConstr(x * y <= 4)
    model.update()
    assert isinstance(c, Constr) and isinstance(q, QConstr)
    assert (model.getAttr("NumConstrs"), model.getAttr("NumQConstrs")) == (1, 1)


def test_elements_of_another_model_are_refused(model):
    other = Model()
    v = other.addVar()
    with pytest.raises(TevanoError) as err:
        model.addConstr(v <= 1)
    assert err.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    assert not model._owns(v) and other._owns(v)
    other.dispose()


def test_model_attributes_and_test_hooks(model):
    model.setAttr("ModelName", "abc")
    assert model.getAttr("ModelName") == "abc"
    model.addVar()
    model.addVar()
    model.update()
    model._test_set_attr("X", [1.5, 2.5])
    model._test_set_attr("VKind", ["B", 200])
    model._test_set_attr("VLabel", [None, "b"])
    for bad in ([256, 1], ["\u20ac", "C"], ["BC", "C"]):
        with pytest.raises(ValueError):
            model._test_set_attr("VKind", bad)
    model._test_set_attr("ObjVal", 7.0)
    assert model.getAttr("ObjVal") == 7.0
    model._test_optimizing(True)
    assert model.getAttr("ObjVal") == 7.0  # progress attributes still answer
    with pytest.raises(TevanoError):
        model.getAttr("ModelName")
    model._test_optimizing(False)
    assert model.getAttr("ModelName") == "abc"


def test_failure_injection_and_call_counts(model):
    before = _model._test_calls("TVXupdatemodel")
    model.update()
    assert _model._test_calls("TVXupdatemodel") == before + 1
    _model._test_fail_next("TVXupdatemodel", TVX.INTERNAL, "injected")
    with pytest.raises(TevanoError) as err:
        model.update()
    assert str(err.value) == "injected"
    with pytest.raises(ValueError, match="unknown library function"):
        _model._test_calls("TVXnoSuchFunction")
    with pytest.raises(ValueError, match="returns nothing and cannot fail"):
        _model._test_fail_next("TVXfree", TVX.INTERNAL)


def test_dispose_invalidates_the_handle():
    m = Model()
    v = m.addVar()
    m.update()
    m._test_set_attr("X", [1.0])
    with counting_frees() as freed:
        m.dispose()
        m.dispose()  # nothing left to release
        assert freed() == 1
    with pytest.raises(ValueError):
        (2 * v).getValue()
    with pytest.raises(ValueError):
        m.update()


@contextlib.contextmanager
def counting_frees():
    """Counts the library models released inside the block; no other test's garbage is
    collected meanwhile."""
    gc.collect()
    gc.disable()
    try:
        start = _model._test_calls("TVXfreemodel")
        yield lambda: _model._test_calls("TVXfreemodel") - start
    finally:
        gc.enable()


def test_library_model_lives_as_long_as_its_handle():
    with counting_frees() as freed:
        m = Model()
        v = m.addVar()
        m.update()
        m._test_set_attr("X", [4.0])
        del m
        assert (2 * v).getValue() == 8.0  # the element still holds the handle
        assert freed() == 0
        del v
        assert freed() == 1


def test_get_value_reads_the_solution(model):
    x, y = model.addVar(), model.addVar()
    model.update()
    model._test_set_attr("X", [2.0, -1.0])
    assert (3 * x - y + 0.5).getValue() == 7.5


# ---- matrix variables and constraints ----------------------------------------------


@pytest.mark.parametrize("shape,expected", [((), ()), ((0,), (0,)), ((3,), (3,)), ((2, 3), (2, 3)),
                                            ((2, 0), (2, 0)), ((0, 3), (0, 3)), (4, (4,)), (0, (0,)),
                                            ([2, 2], (2, 2)), (np.int64(2), (2,))])
def test_add_mvar_takes_every_shape(model, shape, expected):
    before = model.addVar()
    x = model.addMVar(shape)
    assert type(x) is _ndexpr.MVar and x.shape == expected
    assert all(v._colno == -1 and v._cmodel is model._cmodel for v in x._vararr.flat)
    model.update()
    n = int(np.prod(expected))
    assert [v._colno for v in x._vararr.flat] == list(range(1, n + 1))
    assert model.getAttr("NumVars") == n + 1 and before._colno == 0


@pytest.mark.parametrize("shape,exc", [((-1, -1), ValueError), ((2, -1), ValueError), (-3, ValueError),
                                       ((2.0,), TypeError), ("3", TypeError)])
def test_refused_shapes_add_nothing(model, shape, exc):
    with pytest.raises(exc):
        model.addMVar(shape)
    model.update()
    assert model.getAttr("NumVars") == 0


def test_add_mvar_types_bounds_and_names(model):
    x = model.addMVar((2, 2), lb=[1.0, 2.0], vtype=["B", "I"], name="x")
    z = model.addMVar((), ub=5, name="z")
    model.update()
    assert x.VKind.tolist() == [["B", "I"], ["B", "I"]]
    assert x.LB.tolist() == [[1.0, 2.0], [1.0, 2.0]]
    assert x.VLabel.tolist() == [["x[0,0]", "x[0,1]"], ["x[1,0]", "x[1,1]"]]
    assert (z.VLabel, z.UB) == ("z", 5.0)
    with pytest.raises(ValueError):
        model.addMVar(2, vtype=["BB", "C"])


def _scalar_cases():
    return {
        "var <= number": (lambda v, w: v <= 3, Constr),
        "number <= var": (lambda v, w: 3 <= v, Constr),
        "linexpr >= var": (lambda v, w: LinExpr(v) + 1 >= w, Constr),
        "var == var": (lambda v, w: v == w, Constr),
        "quadratic": (lambda v, w: v * w + v <= 4, QConstr),
        "matrix-module relation of scalars": (lambda v, w: Relation(2 * v, TVX.EQUAL, w), Constr),
        "var == nonlinear": (lambda v, w: v == NLExpr._from_var(w) * 2, GenConstr),
        "nonlinear == var": (lambda v, w: NLExpr._from_var(w) == v, GenConstr),
    }


@pytest.mark.parametrize("case", list(_scalar_cases()))
def test_scalar_relations_give_the_element_of_their_kind(model, case):
    build, cls = _scalar_cases()[case]
    v, w = model.addVar(), model.addVar()
    element = model.addConstr(build(v, w))
    assert type(element) is cls and element.__cindex__() == -1
    model.update()
    assert element.__cindex__() == 0


@pytest.mark.parametrize("build", [lambda v, w: v <= NLExpr._from_var(w),
                                   lambda v, w: LinExpr(v) == NLExpr._from_var(w),
                                   lambda v, w: Relation(v, TVX.EQUAL, "a"),
                                   lambda v, w: Relation(v <= 1, "I", w >= 0),
                                   lambda v, w: True])
def test_unsupported_relations_are_refused(model, build):
    v, w = model.addVar(), model.addVar()
    with pytest.raises(TevanoError) as err:
        model.addConstr(build(v, w))
    assert err.value.args[0] == TVX.ERROR_INVALID_ARGUMENT


@pytest.mark.parametrize("shape", [(), (0,), (3,), (2, 3), (2, 0)])
@pytest.mark.parametrize("build", [lambda x: x <= 1,
                                   lambda x: 2 * x + 1 >= np.ones(x.shape),
                                   lambda x: (x + 1)[...] == 0])
def test_matrix_relations_give_constraint_handles_of_their_shape(model, shape, build):
    x = model.addMVar(shape)
    c = model.addConstr(build(x))
    assert type(c) is _ndexpr.MConstr and c.shape == x.shape
    model.update()
    n = int(np.prod(shape))
    assert model.getAttr("NumConstrs") == n
    assert [k._rowno for k in c._constrarr.flat] == list(range(n))


# The library's copy of a constraint, read through its test interface.
_LIB = ctypes.CDLL(os.path.join(os.path.dirname(_util.__file__), ".libs", "libtevano120.so"))
_LIB.TVXgetbatch.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_LIB.TVXgetbatchintattr.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
_LIB.TVXgetbatchjsonsolution.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
_LIB.TVXfreebatch.argtypes = [ctypes.c_void_p]
_LIB.TVXfree.argtypes = [ctypes.c_void_p]


def _relation(lhs, sense, rhs):
    """A temporary constraint holding its sides as given."""
    rel = Relation.__new__(Relation)
    rel._lhs, rel._sense, rel._rhs = lhs, sense, rhs
    return rel


def _quadratic(ndle, quadparts, qearr):
    """A quadratic matrix expression from its three fields."""
    mqe = _ndexpr.MQuadExpr.__new__(_ndexpr.MQuadExpr)
    mqe._ndle, mqe._quadparts, mqe._qearr = ndle, quadparts, qearr
    if quadparts is not None:
        mqe._extract_xQy = lambda: quadparts[0] if quadparts else (None, None, None)
    return mqe


def test_quadratic_matrix_relations_read_both_forms(model):
    x = model.addMVar(2)
    model.update()
    v = x._vararr
    full = _quadratic(2 * x + 1, None, np.array([v[0] * v[1], 3 * v[1] * v[1]], dtype=object))
    c = model.addConstr(_relation(full, TVX.LESS_EQUAL, np.array([5.0, 6.0])))
    Q = sp.coo_matrix(([2.0, 1.0], ([0, 1], [1, 1])), shape=(2, 2))
    compact = _quadratic(np.ones((1, 2)) @ x + 4, [(x, Q, x)], None)
    c2 = model.addConstr(_relation(compact, TVX.GREATER_EQUAL, 0.0))
    assert type(c) is type(c2) is _ndexpr.MQConstr and (c.shape, c2.shape) == ((2,), (1,))
    model.update()
    assert [library_qrow(model, k) for k in c._qconstrarr] == [({0: 2.0}, [(0, 1, 1.0)], 4.0),
                                                              ({1: 2.0}, [(1, 1, 3.0)], 5.0)]
    assert [library_qrow(model, k) for k in c2._qconstrarr] == [({0: 1.0, 1: 1.0},
                                                               [(0, 1, 2.0), (1, 1, 1.0)], -4.0)]


def test_full_quadratic_relations_read_every_cell(model):
    from tevanopy import _core

    x, y = model.addMVar((2, 2)), model.addMVar((2, 2))  # pending until the update
    xv, yv = x._vararr, y._vararr
    cells = np.array([[xv[i, j] * yv[i, j] + 3 * xv[i, j] + i - j for j in range(2)] for i in range(2)],
                     dtype=object)
    _core._make_deferred(cells[0, 1].getLinExpr(), 1)
    ndle = 2 * y - 1.5 + np.array([[0.0, 1.0], [2.0, 3.0]])
    rhs = np.array([[5.0, 6.0], [7.0, 8.0]])
    c = model.addConstr(_relation(_quadratic(ndle, None, cells), TVX.LESS_EQUAL, rhs))
    model.update()
    col = {id(v): v._colno for v in (*xv.flat, *yv.flat)}
    for k, (qe, le, r) in enumerate(zip(cells.flat, ndle._learr.flat, rhs.flat)):
        q = qe + le - r
        lin = q.getLinExpr()
        expected = ({col[id(lin.getVar(t))]: lin.getCoeff(t) for t in range(lin.size())},
                    sorted((col[id(q.getVar1(t))], col[id(q.getVar2(t))], q.getCoeff(t)) for t in range(q.size())),
                    -lin.getConstant())
        assert library_qrow(model, c._qconstrarr.flat[k]) == expected


def test_failed_quadratic_row_keeps_elements_and_library_in_step(model):
    x = model.addMVar(3)
    v = x._vararr
    full = _quadratic(x + 0, None, np.array([v[0] * v[0], v[1] * v[1], v[2] * v[2]], dtype=object))
    _model._test_fail_next("TVXaddqconstr", TVX.INTERNAL, "refused", after=1)  # the second row
    with pytest.raises(TevanoError, match="refused") as err:
        model.addConstr(_relation(full, TVX.LESS_EQUAL, 1.0))
    assert err.value.args == (TVX.INTERNAL, "refused")
    model.addConstr(_relation(full, TVX.LESS_EQUAL, 1.0))
    model.update()
    assert model.getAttr("NumQConstrs") == len(model.getQConstrs()) == 4
    assert [k._qconstrno for k in model.getQConstrs()] == [0, 1, 2, 3]


def test_full_matrix_relations_read_every_cell(model):
    from tevanopy import _core

    gone, b = model.addVar(), model.addVar()
    model.update()
    model.remove(gone)
    x = model.addMVar((2, 2))  # pending: numbered after the update, past `gone`
    relation = 2 * x - b + np.array([[1, 2], [3, 4]]) <= 10
    cells = relation._lhs._learr
    _core._make_deferred(cells[1, 0], 1)  # terms and constant partly in the deferred part
    # A coefficient of another number type (written as code writing the layout would):
    # the rows are then read holding what they read.
    coefs = ctypes.py_object.from_address(id(cells[1, 1]) + object.__basicsize__ + 8).value
    coefs[0] = np.float64(coefs[0])
    c = model.addConstr(relation)
    model.update()
    assert [v._colno for v in x._vararr.flat] == [1, 2, 3, 4]
    assert [library_row(model, k) for k in c._constrarr.flat] == [{1 + k: 2.0, 0: -1.0} for k in range(4)]
    assert c.getAttr("Level").tolist() == [[9.0, 8.0], [7.0, 6.0]]


def _text_after_other_model(x, other):
    """One cell: a term of another model's variable, then a coefficient that is not a
    number (written as code writing the layout would).  A copy of the cell fails on the
    coefficients before it reaches the variables, as the scalar constraint does."""
    le = LinExpr([1.0, 1.0], [other, x._vararr[0, 0]])
    set_field(le, "coef_list", [1.0, "a"])
    return _ndexpr.MLinExpr(np.array([[le]], dtype=object))


@pytest.mark.parametrize("build, error", [
    (lambda x, gone, other: x - gone, TevanoError),
    (lambda x, gone, other: x + other, TevanoError),
    (lambda x, gone, other: _ndexpr.MLinExpr(np.array([[x[0, 0] + 1, 2]], dtype=object)), TypeError),
    (lambda x, gone, other: _text_after_other_model(x, other), TypeError),
], ids=["removed", "other model", "not an expression", "coefficients before variables"])
def test_full_matrix_relations_refuse_cells_before_adding(model, build, error):
    other = Model()
    x, gone = model.addMVar((1, 2)), model.addVar()
    model.update()
    model.remove(gone)
    model.update()
    with pytest.raises(error) as err:
        model.addConstr(build(x, gone, other.addVar()) <= 0)
    if error is TevanoError:
        assert err.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    model.update()
    assert model.getAttr("NumConstrs") == 0
    other.dispose()


def test_one_variable_resultant_with_scalar_nonlinear_expression(model):
    z, w = model.addMVar((1, 1)), model.addVar()
    g = model.addConstr(Relation(z, TVX.EQUAL, NLExpr._from_var(w)))
    assert type(g) is _ndexpr.MGenConstr and g.shape == (1, 1)
    with pytest.raises(TevanoError):
        model.addConstr(Relation(model.addMVar(2), TVX.EQUAL, NLExpr._from_var(w)))


@pytest.mark.parametrize("shape, labels", [((), ["g"]), ((2,), ["g[0]", "g[1]"]),
                                           ((2, 1), ["g[0,0]", "g[1,0]"])])
@pytest.mark.parametrize("add", [lambda m, y, e: m.addConstr(y == e, name="g"),
                                 lambda m, y, e: m.addConstr(e == y, name="g"),
                                 lambda m, y, e: m.addGenConstrNL(y, e, name="g")])
def test_matrix_nonlinear_constraints_are_named_as_linear_ones(model, shape, labels, add):
    x, y = model.addMVar(shape), model.addMVar(shape)
    model.update()
    g = add(model, y, curvefns.exp(x))
    lin = model.addConstr(x <= 1, name="g")
    model.update()
    assert g.GLabel.ravel().tolist() == labels == lin.CLabel.ravel().tolist()
    plain = model.addGenConstrNL(model.addMVar(shape), curvefns.exp(x))
    model.update()
    assert plain.GLabel.ravel().tolist() == [""] * len(labels)


def test_scalar_nonlinear_constraint_keeps_its_name(model):
    v, w = model.addVar(), model.addVar()
    model.update()
    g = model.addGenConstrNL(v, NLExpr._from_var(w), name="g")
    model.update()
    assert _ndexpr.MGenConstr.fromlist([g]).GLabel.tolist() == ["g"]


ADD_NAMED = {
    "addVar": lambda m, x, y, v, name: m.addVar(name=name),
    "addMVar": lambda m, x, y, v, name: m.addMVar((2, 2), name=name),
    "matrix linear": lambda m, x, y, v, name: m.addConstr(x <= 1, name=name),
    "scalar linear": lambda m, x, y, v, name: m.addConstr(v <= 1, name=name),
    "matrix quadratic": lambda m, x, y, v, name: m.addConstr(x * x <= 1, name=name),
    "compact quadratic": lambda m, x, y, v, name: m.addConstr(x @ x <= 1, name=name),
    "scalar quadratic": lambda m, x, y, v, name: m.addConstr(v * v <= 1, name=name),
    "matrix nonlinear": lambda m, x, y, v, name: m.addConstr(y == curvefns.exp(x), name=name),
    "addGenConstrNL": lambda m, x, y, v, name: m.addGenConstrNL(y, curvefns.exp(x), name=name),
    "scalar addGenConstrNL": lambda m, x, y, v, name: m.addGenConstrNL(v, NLExpr._from_var(v), name=name),
}
ELEMENT_COUNTS = ("NumVars", "NumConstrs", "NumQConstrs", "NumGenConstrs")
LABELS = {_ndexpr.MVar: "VLabel", _ndexpr.MConstr: "CLabel", _ndexpr.MQConstr: "QLabel", _ndexpr.MGenConstr: "GLabel"}
SCALAR_HANDLES = {Var: _ndexpr.MVar, Constr: _ndexpr.MConstr, QConstr: _ndexpr.MQConstr, GenConstr: _ndexpr.MGenConstr}


NOT_STR_NAMES = [["c0", "c1", "c2"], np.array(["c0", "c1", "c2"]), ["c"], b"c", 7]


@pytest.mark.parametrize("add", ADD_NAMED.values(), ids=ADD_NAMED.keys())
@pytest.mark.parametrize("name", NOT_STR_NAMES)
def test_names_other_than_str_are_refused_before_anything_is_added(model, x, add, name):
    y, v = model.addMVar(3), model.addVar()
    model.update()
    before = [model.getAttr(n) for n in ELEMENT_COUNTS]
    with pytest.raises(TypeError, match=f"^name must be a str, not {type(name).__name__}$"):
        add(model, x, y, v, name)
    model.update()
    assert [model.getAttr(n) for n in ELEMENT_COUNTS] == before


@pytest.mark.parametrize("name", NOT_STR_NAMES)
def test_a_models_name_follows_the_add_methods_rule(name):
    with pytest.raises(TypeError, match=f"^name must be a str, not {type(name).__name__}$"):
        Model(name)


@pytest.mark.parametrize("name", ["", None])
def test_a_model_without_a_name_is_unnamed(name):
    m = Model(name)
    assert m.getAttr("ModelName") == ""
    m.dispose()


@pytest.mark.parametrize("add", ADD_NAMED.values(), ids=ADD_NAMED.keys())
@pytest.mark.parametrize("name", ["", None])
def test_no_name_leaves_elements_unnamed(model, x, add, name):
    y, v = model.addMVar(3), model.addVar()
    model.update()
    added = add(model, x, y, v, name)
    model.update()
    handle = added if type(added) in LABELS else SCALAR_HANDLES[type(added)].fromlist([added])
    assert set(handle.getAttr(LABELS[type(handle)]).ravel().tolist()) == {""}


def test_pending_variables_are_numbered_past_variables_marked_for_removal(model):
    a, b = model.addVar(), model.addVar()
    model.update()
    model.remove(a)
    c = model.addVar()
    x = model.addMVar((2,))
    scalar = model.addConstr(c <= 1)
    matrix = model.addConstr(sp.csr_matrix([[1.0, 2.0]]) @ x - 3 * b >= 0)
    model.update()
    assert [v._colno for v in (a, b, c, *x._vararr)] == [-2, 0, 1, 2, 3]
    assert library_row(model, scalar) == {1: 1.0}
    assert library_row(model, matrix._constrarr[0]) == {2: 1.0, 3: 2.0, 0: -3.0}


def test_removal_of_pending_elements_takes_effect_at_their_update(model):
    x = model.addMVar((3,))
    c = model.addConstr(x >= 0)
    model.remove([x[0], c._constrarr[2]])
    assert [v._colno for v in x._vararr] == [-1, -1, -1]  # no update behind the caller's back
    model.update()
    assert [v._colno for v in x._vararr] == [-2, 0, 1]
    assert [k._rowno for k in c._constrarr] == [0, 1, -2]
    assert library_row(model, c._constrarr[0]) == {}  # its variable went with it
    assert (model.getAttr("NumVars"), model.getAttr("NumConstrs")) == (2, 2)
    assert model.getVars() == list(x._vararr[1:])


@pytest.mark.parametrize("bad", [None, 3, "x"])
def test_remove_checks_everything_before_removing(model, bad):
    other = Model()
    v = model.addVar()
    model.update()
    for item in ([v, other.addVar()], [v, bad]):
        with pytest.raises(TevanoError):
            model.remove(item)
    model.update()
    assert v._colno == 0
    other.dispose()


def test_matrix_variable_mixing_models_is_refused(model):
    other = Model()
    v, w = model.addVar(), other.addVar()
    model.update()
    other.update()
    mixed = _ndexpr.MVar(np.array([v, w], dtype=object))
    with pytest.raises(TevanoError) as err:
        model.addConstr(np.ones((1, 2)) @ mixed <= 1)
    assert err.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    other.dispose()


# ---- the variables a constraint checks -----------------------------------------------

# Where a vector of 40 variables is damaged (position 7), and the stored entries of the
# constraints over it: the entries name position 7, or only other positions.
DAMAGED_AT = 7
ENTRIES = {"named": [(0, 3, 1.5), (0, DAMAGED_AT, -2.0), (0, 20, 4.0)],
           "not named": [(0, 3, 1.5), (0, 9, -2.0), (0, 20, 4.0)]}
# Many entries over the 40 columns (more than a quarter of them): the check reads every
# variable once instead of looking each term up.
MANY = [(r, c, 1.0 + r + c) for r in (1, 2, 3) for c in range(0, 40, 3) if c != DAMAGED_AT]


def _damaged_vector(model, other, damage):
    """40 variables of the model, updated but for position 7, which holds a variable of
    another model, one awaiting the update, or one removed."""
    x = model.addMVar(40)
    model.update()
    items = x._vararr.copy()
    if damage == "other model":
        items[DAMAGED_AT] = other.addVar()
    elif damage == "pending":
        items[DAMAGED_AT] = model.addVar()
    elif damage == "removed":
        model.remove(items[DAMAGED_AT])
        model.update()
    return _ndexpr.MVar(items)


def _entries_matrix(entries, rows):
    r, c, v = zip(*entries)
    return sp.csr_matrix((v, (r, c)), shape=(rows, 40))


# Each road takes the terms to the model its own way: a row of few entries (each term's
# variable looked up), rows of many entries (every variable read once), the same rows in
# the full form (each cell's terms), and the bilinear part of a compact quadratic
# expression.  Each gives the added constraints' library rows as {column: value}.
CHECK_ROADS = {
    "row of few entries": lambda m, x, entries: m.addConstr(_entries_matrix(entries, 1) @ x <= 1),
    "rows of many entries": lambda m, x, entries: m.addConstr(_entries_matrix(entries + MANY, 4) @ x <= 1),
    "full form": lambda m, x, entries: m.addConstr((_entries_matrix(entries + MANY, 4) @ x)._to_full() <= 1),
    "compact quadratic": lambda m, x, entries: m.addConstr(x @ _entries_matrix(entries, 40) @ x <= 1),
}


@pytest.mark.parametrize("damage", ["other model", "pending", "removed"])
@pytest.mark.parametrize("named", ENTRIES, ids=ENTRIES.keys())
@pytest.mark.parametrize("road", CHECK_ROADS, ids=CHECK_ROADS.keys())
def test_a_constraint_checks_the_variables_its_terms_name(model, road, named, damage):
    other = Model()
    x = _damaged_vector(model, other, damage)
    entries = ENTRIES[named] + (MANY if road in ("rows of many entries", "full form") else [])
    refused = named == "named" and damage != "pending"
    if refused:
        with pytest.raises(TevanoError) as err:
            CHECK_ROADS[road](model, x, ENTRIES[named])
        assert err.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    else:
        handle = CHECK_ROADS[road](model, x, ENTRIES[named])
    model.update()
    counts = (model.getAttr("NumConstrs"), model.getAttr("NumQConstrs"))
    if refused:
        assert counts == (0, 0)
        other.dispose()
        return
    column = [v._colno for v in x._vararr]
    if road == "compact quadratic":
        (lin, quad, level), = [library_qrow(model, k) for k in handle._qconstrarr.flat]
        pairs = sorted((*sorted((i, j)), v) for i, j, v in quad)  # x_i x_j is x_j x_i
        assert (lin, pairs, level) == ({}, sorted((*sorted((column[r], column[c])), v) for r, c, v in entries), 1.0)
    else:
        rows = [{} for _ in range(4 if len(entries) > 3 else 1)]
        for r, c, v in entries:
            rows[r][column[c]] = v
        assert [library_row(model, k) for k in handle._constrarr.flat] == rows
    other.dispose()


@pytest.mark.parametrize("columns", [[2, DAMAGED_AT, 9], list(range(15))], ids=["few entries", "many entries"])
@pytest.mark.parametrize("bad", [40, -1], ids=["past the end", "negative"])
@pytest.mark.parametrize("damage", [None, "other model"])
def test_a_part_index_outside_the_vector_is_refused_after_the_variables(model, columns, bad, damage):
    other = Model()
    x = _damaged_vector(model, other, damage)
    e = sp.csr_matrix((np.ones(len(columns)), ([0] * len(columns), columns)), shape=(1, 40)) @ x
    constraint = e <= 1
    # The part's own matrix, damaged once the comparison (which reads it) is made.
    constraint._lhs._matmulparts[0][0].indices[0] = bad
    with pytest.raises((TevanoError, IndexError)) as err:
        model.addConstr(constraint)
    if damage:
        assert err.value.args == (TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
    else:
        assert type(err.value) is IndexError and str(err.value) == "column index out of range"
    model.update()
    assert model.getAttr("NumConstrs") == 0
    other.dispose()


# Each road of a compact part to the library, as (expression over 40 variables, the
# part's matrix whose index arrays a user may damage, the name of its positions array,
# the refusal of a position outside the variables).  The first position names column 2.
def _row(columns):
    return sp.csr_matrix((np.arange(1.0, len(columns) + 1), ([0] * len(columns), columns)), shape=(1, 40))


def _bilinear():
    return sp.coo_matrix(([1.5, -2.0], ([2, 9], [5, 6])), shape=(40, 40))


def _linear_road(columns):
    def build(x):
        e = _row(columns) @ x
        return e, e._matmulparts[0][0], "indices"
    return build


def _bilinear_road(x):
    q = x @ _bilinear() @ x
    return q, q._quadparts[0][1], "row"


def _compact_quadratic_linear_road(x):
    q = x @ _bilinear() @ x + _row([2, 7, 9]) @ x
    return q, q._ndle._matmulparts[0][0], "indices"


def _full_quadratic_linear_road(x):
    q = (x[:1] * x[1:2])._to_full() + _row([2, 7, 9]) @ x
    assert not q._is_compact and q._ndle._is_compact
    return q, q._ndle._matmulparts[0][0], "indices"


PART_ROADS = {
    "row of few entries": (_linear_road([2, 7, 9]), "column index out of range"),
    "row of many entries": (_linear_road([2] + list(range(20, 35))), "column index out of range"),
    "bilinear part": (_bilinear_road, "part index out of range"),
    "linear part of a compact quadratic": (_compact_quadratic_linear_road, "part index out of range"),
    "linear part of a full quadratic": (_full_quadratic_linear_road, "part index out of range"),
}
NOT_INTEGERS = "must be a one-dimensional integer array"
# What a user may leave in a part's positions (the first one) or row starts (the last
# one), and the refusal: None where the part names column 3 instead of 2, "range" for
# the road's own refusal of a position outside the variables ("end": the first past
# them, 40 but where the part spans the variables twice).  Narrowed to int32 or
# truncated, each refused one would name column 3 or a row of other terms.
PART_DAMAGE = {
    "int64 3": ("positions", np.int64, 3, None),
    "uint16 3": ("positions", np.uint16, 3, None),
    "int64 past the end": ("positions", np.int64, "end", "range"),
    "int64 2**32 + 3": ("positions", np.int64, 2**32 + 3, "range"),
    "int64 -2**32 + 3": ("positions", np.int64, -2**32 + 3, "range"),
    "uint64 2**32 + 3": ("positions", np.uint64, 2**32 + 3, "range"),
    "float 3.7": ("positions", np.float64, 3.7, (ValueError, "part indices " + NOT_INTEGERS)),
    "float 3.0": ("positions", np.float64, 3.0, (ValueError, "part indices " + NOT_INTEGERS)),
    "row starts float": ("row starts", np.float64, None, (ValueError, "part row starts " + NOT_INTEGERS)),
    "row starts 2**64 - 1": ("row starts", np.uint64, 2**64 - 1, (IndexError, "part row start out of range")),
    "row starts 2**32 + 3": ("row starts", np.int64, 2**32 + 3, (IndexError, "part row start out of range")),
}


def _added_rows(model, handle):
    if isinstance(handle, _ndexpr.MQConstr):
        return [library_qrow(model, k) for k in handle._qconstrarr.flat]
    return [library_row(model, k) for k in handle._constrarr.flat]


def _rebind(matrix, name, arr):
    """Binds a part's index array anew.  From scipy 1.13 the rows of a COO matrix are its
    `coords[0]`, and assigning `row` casts to the stored dtype."""
    if name == "row" and "coords" in vars(matrix):
        matrix.coords = (arr,) + tuple(matrix.coords[1:])
    else:
        setattr(matrix, name, arr)


# A bilinear part (COO) has no row starts.
PART_CASES = [(road, damage) for road in PART_ROADS for damage in PART_DAMAGE
              if road != "bilinear part" or PART_DAMAGE[damage][0] != "row starts"]


@pytest.mark.parametrize("road, damage", PART_CASES, ids=["-".join(case) for case in PART_CASES])
def test_a_damaged_part_index_array_is_refused_never_narrowed(model, road, damage):
    build, out_of_range = PART_ROADS[road]
    target, dtype, value, refusal = PART_DAMAGE[damage]
    x = model.addMVar(40)
    model.update()
    # The same part with column 3 written into its own int32 positions: what a valid
    # damage gives.
    expected, matrix, positions = build(x)
    getattr(matrix, positions)[0] = 3
    expected = model.addConstr(_relation(expected, TVX.LESS_EQUAL, 1.0))
    model.update()
    counts = (model.getAttr("NumConstrs"), model.getAttr("NumQConstrs"))
    expr, matrix, positions = build(x)
    name = positions if target == "positions" else "indptr"
    arr = getattr(matrix, name).astype(dtype)
    if value == "end":
        value = matrix.shape[name == "indices"]
    if value is not None:
        arr[0 if target == "positions" else -1] = value
    _rebind(matrix, name, arr)
    rel = _relation(expr, TVX.LESS_EQUAL, 1.0)  # held as given: no copy of the part on the way
    if refusal is None:
        handle = model.addConstr(rel)
        model.update()
        assert _added_rows(model, handle) == _added_rows(model, expected)
        return
    error, text = (IndexError, out_of_range) if refusal == "range" else refusal
    with pytest.raises(error) as err:
        model.addConstr(rel)
    assert type(err.value) is error and str(err.value) == text
    model.update()
    assert (model.getAttr("NumConstrs"), model.getAttr("NumQConstrs")) == counts


# ---- numbers the model reads ---------------------------------------------------------

# Arrays numpy would read as numbers, "1e3" as 1000.0 and a date as its count of days.
NOT_NUMBER_ARRAYS = {
    "str": np.array(["1e3", "2"]),
    "bytes": np.array([b"1", b"2"]),
    "datetime64": np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[D]"),
    "timedelta64": np.array([3, 4], dtype="timedelta64[s]"),
    "object str": np.array(["1", "2"], dtype=object),
    "list of str": ["1e3", "2"],
}

# Single values numpy or float() would read as numbers, each with the dtype it is
# refused as, or the type that is refused as an attribute write refuses it.
NOT_NUMBER_SCALARS = {
    "str": ("1e3", str),
    "bytes": (b"1", bytes),
    "numpy str": (np.str_("1"), "<U1"),
    "0-d str array": (np.array("1e3"), "<U3"),
    "datetime64": (np.datetime64("2024-01-01"), "<M8[D]"),
    "timedelta64": (np.timedelta64(3, "s"), "<m8[s]"),
}

ADD_VARIABLES = {"addVar": lambda m, **kw: m.addVar(**kw), "addMVar": lambda m, **kw: m.addMVar((3, 2), **kw)}


def _adds_nothing(model, count, refusal, add):
    calls = _model._test_calls("TVXaddvars")
    with pytest.raises(TypeError, match=refusal):
        add()
    model.update()
    assert model.getAttr("NumVars") == count and _model._test_calls("TVXaddvars") == calls


@pytest.mark.parametrize("arg", ["lb", "ub", "obj"])
@pytest.mark.parametrize("value", NOT_NUMBER_ARRAYS.values(), ids=NOT_NUMBER_ARRAYS.keys())
def test_bound_and_objective_arrays_numpy_would_parse_add_nothing(model, x, arg, value):
    refusal = testtools.dtype_refusal(np.asarray(value).dtype)
    _adds_nothing(model, x.size, refusal, lambda: model.addMVar((3, 2), **{arg: value}))


@pytest.mark.parametrize("arg", ["lb", "ub", "obj"])
@pytest.mark.parametrize("add", ADD_VARIABLES.values(), ids=ADD_VARIABLES.keys())
@pytest.mark.parametrize("value, refused_as", NOT_NUMBER_SCALARS.values(), ids=NOT_NUMBER_SCALARS.keys())
def test_single_values_numpy_or_float_would_parse_add_nothing(model, x, add, arg, value, refused_as):
    if isinstance(refused_as, type):
        refusal = "must be real number, not " + refused_as.__name__
    else:
        refusal = testtools.dtype_refusal(refused_as)
    _adds_nothing(model, x.size, refusal, lambda: add(model, **{arg: value}))


@pytest.mark.parametrize("dtype", [bool, np.int8, np.uint16, np.int64, np.float32, np.float64])
def test_numeric_dtypes_are_read_as_floats(model, dtype):
    columns = {"lb": [1, 0], "ub": [1, 1], "obj": [0, 1]}
    x = model.addMVar((3, 2), **{k: np.array(c, dtype=dtype) for k, c in columns.items()})
    v = model.addVar(**{k: np.array(c, dtype=dtype)[0] for k, c in columns.items()})  # numpy scalars
    w = model.addVar(**{k: np.array(c[1], dtype=dtype) for k, c in columns.items()})  # 0-d arrays
    model.update()
    vw = testtools.vec([v, w])
    assert [x.LB.tolist(), x.UB.tolist(), x.Cost.tolist()] == [[c] * 3 for c in columns.values()]
    assert [vw.LB.tolist(), vw.UB.tolist(), vw.Cost.tolist()] == list(columns.values())


def test_complex_bounds_keep_numpy_conversion(model):
    with pytest.warns(getattr(np, "exceptions", np).ComplexWarning):
        x = model.addMVar(2, lb=np.array([1 + 2j, 3]))
    model.update()
    assert x.LB.tolist() == [1.0, 3.0]


@pytest.mark.parametrize("rhs", [*NOT_NUMBER_ARRAYS.values(), "1e3", np.datetime64("2024-01-01")],
                         ids=[*NOT_NUMBER_ARRAYS.keys(), "str", "datetime64"])
def test_right_hand_sides_numpy_would_parse_add_nothing(model, x, rhs):
    refusal = "must be real number, not str" if isinstance(rhs, str) else testtools.dtype_refusal(np.asarray(rhs).dtype)
    for lhs in (x[:2], 1.0 * x[:2], x[:2] * x[:2]):
        with pytest.raises(TypeError, match=refusal):
            model.addConstr(_relation(lhs, TVX.LESS_EQUAL, rhs))
    model.update()
    assert (model.getAttr("NumConstrs"), model.getAttr("NumQConstrs")) == (0, 0)


@pytest.mark.parametrize("name, values", [("X", np.array([3, 4, 5], dtype="timedelta64[ns]")),
                                          ("X", np.array([3, 4, 5], dtype="datetime64[ns]")),
                                          ("X", np.array(["1", "2", "3"])), ("ObjVal", np.array("7"))])
def test_hooks_refuse_numbers_numpy_would_parse(model, x, name, values):
    model._test_set_attr("X", np.arange(3.0))
    model._test_set_attr("ObjVal", 1.0)
    with pytest.raises(TypeError, match=testtools.dtype_refusal(values.dtype)):
        model._test_set_attr(name, values)
    assert (x.X.tolist(), model.getAttr("ObjVal")) == ([0.0, 1.0, 2.0], 1.0)
    model._test_set_attr("VKind", np.array(["B", "I", "C"]))  # characters are given as str
    assert x.VKind.tolist() == ["B", "I", "C"]


# ---- the shared module set-up, provoked through the model module ----------------

SETUP_CASES = {
    "not a type": ("import tevanopy._core as c; c.LinExpr = 5",
                   "TypeError: tevanopy._core.LinExpr is not a type object"),
    "too small": ("import tevanopy._core as c\nclass LinExpr: __slots__ = ()\nc.LinExpr = LinExpr",
                  "ValueError: tevanopy._core.LinExpr size changed, may indicate binary incompatibility. "
                  "Expected 48 from C header, got 16 from PyObject"),
    "too large": ("import tevanopy._core as c\nclass QuadExpr: __slots__ = tuple('abcdefgh')\nc.QuadExpr = QuadExpr",
                  "RuntimeWarning: tevanopy._core.QuadExpr size changed, may indicate binary incompatibility. "
                  "Expected 56 from C header, got 80 from PyObject"),
    "no table": ("import tevanopy._util as u; del u.__capi__", "AttributeError"),
    "no entry": ("import tevanopy._util as u; u.__capi__ = {}",
                 "ImportError: tevanopy._util does not export expected C function _ptr"),
    "wrong signature": ("import ctypes, tevanopy._util as u\n"
                        "new = ctypes.pythonapi.PyCapsule_New\n"
                        "new.restype = ctypes.py_object\n"
                        "new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]\n"
                        "u.__capi__ = dict(u.__capi__, _ptr=new(1, b'int (int)', None))",
                        "TypeError: C function tevanopy._util._ptr has wrong signature "
                        "(expected void *(PyObject *), got int (int))"),
    "missing name": ("import tevanopy._tvx as t; del t.TVX", "ImportError: cannot import name TVX"),
}


@pytest.mark.parametrize("case", list(SETUP_CASES), ids=list(SETUP_CASES))
def test_setup_refusals_and_recovery(case):
    sabotage, expected = SETUP_CASES[case]
    code = f"""
        import importlib, sys, warnings
        warnings.simplefilter("error")
        import tevanopy._core, tevanopy._util, tevanopy._tvx
        saved = {{m: dict(vars(sys.modules[m])) for m in ("tevanopy._core", "tevanopy._util", "tevanopy._tvx")}}
{textwrap.indent(sabotage, " " * 8)}
        try:
            import tevanopy._model
        except BaseException as e:
            print(type(e).__name__ + ": " + str(e))
        else:
            print("imported")
        assert "tevanopy._model" not in sys.modules
        for m, d in saved.items():
            vars(sys.modules[m]).clear(); vars(sys.modules[m]).update(d)
        import tevanopy._model as again
        print("recovered", again.Model().addVar() is not None)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    first, second = out.strip().splitlines()
    assert first.startswith(expected)
    assert second == "recovered True"


def test_larger_layout_only_warns():
    code = """
        import warnings
        import tevanopy._core as c
        class QuadExpr: __slots__ = tuple('abcdefgh')
        real, c.QuadExpr = c.QuadExpr, QuadExpr
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tevanopy._model
        print(len(caught), caught[0].category.__name__)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    assert out.split() == ["1", "RuntimeWarning"]


def test_one_module_object_per_process_and_interpreter():
    code = testtools.SUBINTERPRETER_IMPORT + """
import sys
import tevanopy._model as first
del sys.modules["tevanopy._model"]
import tevanopy._model as second
print(first is second)
print(import_in_subinterpreter("tevanopy._model", "legacy"))
"""
    lines = testtools.run_fresh(code).strip().splitlines()
    assert lines == ["True", testtools.SECOND_INTERPRETER_REFUSAL]


def test_platform_modules_load_without_numpy():
    code = """
        import sys
        import tevanopy._core, tevanopy._model, tevanopy._util, tevanopy._exception, tevanopy._tvx
        from tevanopy._model import Model
        m = Model(); v = m.addVar(); m.update()
        print("numpy" in sys.modules, "scipy" in sys.modules)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    assert out.split() == ["False", "False"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs binutils' nm")
def test_extension_modules_export_only_their_init_function():
    folder = os.path.dirname(_util.__file__)
    modules = sorted(f for f in os.listdir(folder) if f.endswith(".so"))
    assert len(modules) >= 11
    for filename in modules:
        out = subprocess.run(["nm", "-D", "--defined-only", os.path.join(folder, filename)], capture_output=True,
                             text=True, check=True).stdout
        assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_" + filename.split(".")[0]]


def _open_batch(batch_id):
    env = ctypes.c_void_p(_PTR(_core_tevano._getdefaultenv()._cenv))
    batch = ctypes.c_void_p()
    rc = _LIB.TVXgetbatch(env, batch_id.encode(), ctypes.byref(batch))
    return rc, batch


def _batch_json(batch):
    text = ctypes.c_void_p()
    rc = _LIB.TVXgetbatchjsonsolution(batch, ctypes.byref(text))
    if rc:
        return rc
    value = ctypes.string_at(text.value)
    _LIB.TVXfree(text)
    return value


@pytest.mark.parametrize("json,expected", [('{"x": "\u00e9"}', '{"x": "\u00e9"}'.encode()),
                                           (b"\xff\xfe{}", b"\xff\xfe{}"),
                                           (None, TVX.ERROR_DATA_NOT_AVAILABLE)])
def test_registered_batches_open_through_the_library(json, expected):
    _model._test_add_batch("hook-batch", status=5, error_code=7, error_message="failed", json=json)
    rc, batch = _open_batch("hook-batch")
    assert rc == 0
    status, code = ctypes.c_int(), ctypes.c_int()
    _LIB.TVXgetbatchintattr(batch, b"BatchStatus", ctypes.byref(status))
    _LIB.TVXgetbatchintattr(batch, b"BatchErrorCode", ctypes.byref(code))
    assert (status.value, code.value) == (5, 7)
    assert _batch_json(batch) == expected
    assert _LIB.TVXfreebatch(batch) == 0
    assert _open_batch("hook-batch-unknown")[0] != 0
