"""What the extension modules of the package do when they are loaded: refusals of a
missing or wrong outside name, one module object, no heavy imports, no second set-up
and no second interpreter."""

import pytest

import testtools

MODULES = ["_ndexpr", "_attrio", "_relation", "_batch", "_keylist", "_keydict", "_helpers", "_buildaids",
           "curvefns"]


@pytest.mark.parametrize("module", MODULES)
def test_second_interpreter_is_refused(module):
    out = testtools.run_fresh(testtools.SUBINTERPRETER_IMPORT + f"""
import tevanopy.{module}
print(import_in_subinterpreter("tevanopy.{module}"))
""").strip().splitlines()
    assert out == [testtools.SECOND_INTERPRETER_REFUSAL]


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
