"""What the extension modules of the package do when they are loaded: refusals of a
missing or wrong outside name, one module object, no heavy imports, no second set-up
and no second interpreter."""

import pytest

import testtools

MODULES = ["_ndexpr", "_attrio", "_relation", "_batch", "_keylist", "_keydict", "_helpers", "_buildaids",
           "curvefns"]


# The platform stand-in's extension modules share the same module frame.
PLATFORM_MODULES = ["_core", "_model", "_util", "_exception"]

# The main interpreter imports a module before or after a subinterpreter tries it; each
# side prints what it got (the main interpreter, when it got the module, what a small
# model built with every module gives).  USED is that model's line.
SECOND_INTERPRETER = """
def main_import():
    try:
        import tevanopy.{module}
    except ImportError as exc:
        return "ImportError: %s" % exc
    import numpy as np
    from tevanopy import curvefns
    from tevanopy._batch import Batch
    from tevanopy._exception import TevanoError
    from tevanopy._helpers import multidict, quicksum
    from tevanopy._keydict import keydict
    from tevanopy._keylist import keylist
    from tevanopy._model import Model, _test_add_batch
    m = Model()
    x = m.addMVar(3, lb=0.0)
    m.update()
    c = m.addConstr(2 * x + 1 <= np.array([3.0, 5.0, 7.0]))
    m.update()
    keys, cost = multidict({{("a", 1): 2.0, ("b", 1): 3.0, ("c", 2): 4.0}})
    cost = keydict(cost)
    obj = quicksum(cost[k] * x[i].item() for i, k in enumerate(keys) if k in keylist(keys).select("*", 1))
    m._test_set_attr("X", np.array([1.0, 2.0, 4.0]))
    _test_add_batch("request", 3, 0, "", None)
    with Batch("request") as b:
        status = b.BatchStatus
    try:
        m.getAttr("NoSuchAttribute")
    except TevanoError as exc:
        failed = type(exc).__name__
    return " ".join(map(str, [obj.getValue(), m.getAttr("NumConstrs"), c.Level.tolist(),
                              type(curvefns.sqrt(x)).__name__, status, failed]))

if "{first}" == "main":
    print(main_import())
    print(import_in_subinterpreter("tevanopy.{module}", "{kind}"))
else:
    print(import_in_subinterpreter("tevanopy.{module}", "{kind}"))
    print(main_import())
"""
USED = "8.0 3 [2.0, 4.0, 6.0] MNLExpr 3 TevanoError"


@pytest.mark.parametrize("module", MODULES + PLATFORM_MODULES)
@pytest.mark.parametrize("kind", testtools.SUBINTERPRETER_KINDS)
@pytest.mark.parametrize("first", ["main", "subinterpreter"])
def test_second_interpreter(module, kind, first):
    refusal = testtools.second_interpreter_refusal(kind, f"tevanopy.{module}")
    if kind == testtools.ISOLATED:
        # Refused by the interpreter before the module is created, so it never takes
        # the module from the main interpreter.
        expected = {"main": [USED, refusal], "subinterpreter": [refusal, USED]}
    else:
        # The first interpreter to create the module keeps it.
        expected = {"main": [USED, refusal], "subinterpreter": ["loaded", refusal]}
    code = testtools.SUBINTERPRETER_IMPORT + SECOND_INTERPRETER.format(module=module, kind=kind, first=first)
    assert testtools.run_fresh(code).strip().splitlines() == expected[first]


def run_checked(code):
    return testtools.run_fresh(code, "-W", "error").strip().splitlines()


# The outside modules each set-up imports from, bound for the preludes below.
HEADERS = {
    "_attrio": "import tevanopy._exception as e, tevanopy._util as u, tevanopy._tvx as t",
    "_batch": "import tevanopy._exception as e, tevanopy._util as u, tevanopy._tvx as t, tevanopy._core as c",
}

LOAD = """
{header}
{prelude}
try:
    import tevanopy.{module}
except BaseException as exc:
    print("%s: %s" % (type(exc).__name__, exc))
else:
    print("loaded")
"""


@pytest.mark.parametrize("module, prelude, expected", [
    ("_attrio", "e.__capi__ = {}",
     "ImportError: tevanopy._exception does not export expected C function _get_env_errormsg_string"),
    ("_attrio", "del e.__capi__['_get_model_errormsg_string']; del u.__capi__['_ptr']",
     "ImportError: tevanopy._exception does not export expected C function _get_model_errormsg_string"),
    ("_attrio", "e.__capi__['_get_model_errormsg_string'] = u.__capi__['_ptr']",
     "TypeError: C function tevanopy._exception._get_model_errormsg_string has wrong signature "
     "(expected PyObject *(void *), got void *(PyObject *))"),
    ("_attrio", "u.__capi__['_ptr'] = e.__capi__['_get_env_errormsg_string']; del e.TevanoError",
     "TypeError: C function tevanopy._util._ptr has wrong signature "
     "(expected void *(PyObject *), got PyObject *(void *))"),
    ("_attrio", "del u.__capi__['_ptr']", "ImportError: tevanopy._util does not export expected C function _ptr"),
    ("_attrio", "del u.__capi__", "AttributeError: module 'tevanopy._util' has no attribute '__capi__'"),
    ("_attrio", "del e.TevanoError; del t.TVX", "ImportError: cannot import name TevanoError"),
    ("_attrio", "del t.TVX; del u._bytestostring", "ImportError: cannot import name TVX"),
    ("_attrio", "del u._isscalar", "ImportError: cannot import name _isscalar"),
    ("_attrio", "del u._stringtobytes", "ImportError: cannot import name _stringtobytes"),
    ("_attrio", "", "loaded"),
    ("_batch", "del u.__capi__['_wrapptr']", "ImportError: tevanopy._util does not export expected C function _wrapptr"),
    ("_batch", "e.__capi__['_get_env_errormsg_string'] = u.__capi__['_ptr']",
     "TypeError: C function tevanopy._exception._get_env_errormsg_string has wrong signature "
     "(expected PyObject *(void *), got void *(PyObject *))"),
    ("_batch", "del e.__capi__['_get_model_errormsg_string']", "loaded"),  # not one of the module's functions
    ("_batch", "del c.tevano", "ImportError: cannot import name tevano"),
    ("_batch", "del t.TVX", "ImportError: cannot import name TVX"),
    ("_batch", "del u._stringtobytes", "ImportError: cannot import name _stringtobytes"),
])
def test_load_refusals(module, prelude, expected):
    code = LOAD.format(header=HEADERS[module], prelude=prelude, module=module)
    assert run_checked(code) == [expected]


@pytest.mark.parametrize("module, unwanted", [
    ("_attrio", ("numpy", "scipy", "tevanopy._core", "tevanopy._model", "tevanopy._ndexpr", "tevanopy._relation")),
    ("_batch", ("numpy", "scipy", "tevanopy._ndexpr", "tevanopy._attrio", "tevanopy._relation")),
])
def test_load_imports_nothing_heavy_and_stays_one_object(module, unwanted):
    out = run_checked(f"""
        import sys, importlib
        before = set(sys.modules)
        import tevanopy.{module} as first
        new = set(sys.modules) - before
        print(sorted(n for n in new if n.startswith({unwanted!r})))
        del sys.modules["tevanopy.{module}"]
        again = importlib.import_module("tevanopy.{module}")
        print(again is first)
    """)
    assert out == ["[]", "True"]


@pytest.mark.parametrize("module", MODULES)
def test_reinitialisation_is_refused(module):
    out = run_checked(f"""
        import importlib.util
        found = importlib.util.find_spec("tevanopy.{module}")
        first = importlib.util.module_from_spec(found)
        second = importlib.util.module_from_spec(found)
        found.loader.exec_module(first)
        try:
            found.loader.exec_module(second)
        except RuntimeError as exc:
            print(exc)
    """)
    assert out == [f"Module '{module}' has already been imported. Re-initialisation is not supported."]


def test_modules_load_and_unload_under_the_debug_allocator():
    # The interpreter's debug hooks check that every block is freed by the allocator
    # family that made it, as a class's internal docstring must be when a class gets
    # its text signature.
    imports = "; ".join(f"import tevanopy.{module}" for module in MODULES + PLATFORM_MODULES)
    out = testtools.run_fresh(f"""
        {imports}
        import inspect
        from tevanopy._ndexpr import MVar
        print(inspect.signature(MVar))
    """, environ={"PYTHONMALLOC": "debug"})
    assert out.split() == ["(arr)"]
