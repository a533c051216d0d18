"""The model module stand-in, and the shared module set-up seen through it."""

import subprocess
import sys
import textwrap

import pytest

import tevanopy._model as _model
from tevanopy._core import Constr, QConstr, Var
from tevanopy._exception import TevanoError
from tevanopy._model import Model
from tevanopy._tvx import TVX


def run_python(code, *flags):
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=120)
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
    with pytest.raises(ValueError):
        _model._test_calls("TVXnoSuchFunction")


def test_dispose_invalidates_the_handle():
    m = Model()
    v = m.addVar()
    m.update()
    m._test_set_attr("X", [1.0])
    m.dispose()
    with pytest.raises(ValueError):
        (2 * v).getValue()


def test_get_value_reads_the_solution(model):
    x, y = model.addVar(), model.addVar()
    model.update()
    model._test_set_attr("X", [2.0, -1.0])
    assert (3 * x - y + 0.5).getValue() == 7.5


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
    code = """
        import sys, _xxsubinterpreters as si
        import tevanopy._model as first
        del sys.modules["tevanopy._model"]
        import tevanopy._model as second
        print(first is second)
        interp = si.create()
        try:
            si.run_string(interp, "import tevanopy._model")
        except Exception as e:
            print(e)
    """
    rc, out, err = run_python(code)
    assert rc == 0, err
    lines = out.strip().splitlines()
    assert lines[0] == "True"
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." in lines[1]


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
