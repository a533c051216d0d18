"""What every extension module of the package does when it is loaded a second time."""

import pytest

import testtools

MODULES = ["_ndexpr", "_attrio", "_relation", "_batch", "_keylist", "_keydict", "_helpers", "_buildaids",
           "curvefns"]


@pytest.mark.parametrize("module", MODULES)
def test_second_interpreter_is_refused(module):
    out = testtools.run_fresh(f"""
        import tevanopy.{module}
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import tevanopy.{module}")
        except Exception as exc:
            print(exc)
    """).strip().splitlines()
    assert len(out) == 1 and "ImportError" in out[0]
    assert out[0].endswith(
        "Interpreter change detected - this module can only be loaded into one interpreter per process.")
