"""Shared fixtures: a fresh model, updated matrix variables, a full expression, and the
switch of MLinExpr's compact form.  A test file that needs another `x` defines its own."""

import os
import shlex

import pytest

import testtools


def tested():
    """What the run tests: the interpreter, and the build of the package it imports (an
    editable install takes precedence over PYTHONPATH)."""
    import os
    import sys

    import numpy
    import scipy
    import tevanopy._ndexpr

    build = tevanopy._ndexpr.__file__
    return [sys.executable, sys.version, os.path.realpath(build), os.path.getmtime(build), numpy.__version__,
            scipy.__version__]


def pytest_report_header(config):
    """Which build of the package the run tests, and with what: a stale build would otherwise
    pass unnoticed.  With pytest-xdist the controller prints this; each worker checks that
    it tests the same (pytest_configure)."""
    import os
    import time

    _, _, build, built, numpy_version, scipy_version = tested()
    lines = [f"tevanopy: {os.path.dirname(build)} (built {time.ctime(built)})",
             f"numpy {numpy_version}, scipy {scipy_version}"]
    workers = getattr(config.option, "numprocesses", None)
    if workers:
        lines.append(f"{workers} pytest-xdist workers, each checked to import this build with this interpreter")
    return lines


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    node.workerinput["tevanopy_tested"] = tested()


def pytest_configure(config):
    """Workers (pytest -n N) take whole files unless --dist says otherwise: a module's
    fixtures then run once, and plain pytest (one process) needs no pytest-xdist."""
    given = [*config.invocation_params.args, *shlex.split(os.environ.get("PYTEST_ADDOPTS", ""))]
    if getattr(config.option, "dist", "no") == "load" and not any(
            arg.startswith("--dist") or arg == "-d" for arg in given):
        config.option.dist = "loadfile"
    named = getattr(config, "workerinput", {}).get("tevanopy_tested")
    if named is not None and named != tested():
        raise pytest.UsageError(f"a worker tests {tested()}, not what the report header names: {named}")


def pytest_collection_modifyitems(config, items):
    """Refuses, where workers collect, ids that hold an object's address: they differ from
    one process to the next, and pytest-xdist's workers would then collect different suites."""
    if not getattr(config.option, "numprocesses", None) and not hasattr(config, "workerinput"):
        return
    varying = [item.nodeid for item in items if testtools.ADDRESS.search(item.nodeid)]
    if varying:
        raise pytest.UsageError("test ids with an object's address (use testtools.plain_repr):\n" + "\n".join(varying))


@pytest.fixture
def model():
    from tevanopy._model import Model

    m = Model("test")
    yield m
    m.dispose()


@pytest.fixture(params=[(), (0,), (3,), (2, 3), (2, 0), (2, 3, 2)], ids=repr)
def mvar(request, model):
    """An updated matrix variable of each of a few shapes."""
    x = model.addMVar(request.param)
    model.update()
    return x


@pytest.fixture
def nlenv(model):
    """Matrix variables x (2, 3) and y (3,), a variable v, and n: the nonlinear matrix
    expression of x built by hand (one NLExpr._from_var per variable)."""
    import numpy as np
    from tevanopy._core import NLExpr
    from tevanopy._ndexpr import MNLExpr

    class Env:
        pass

    e = Env()
    e.model = model
    e.x = model.addMVar((2, 3))
    e.y = model.addMVar((3,))
    e.v = model.addVar()
    model.update()
    e.n = MNLExpr(np.vectorize(NLExpr._from_var, otypes=[object])(e.x._vararr))
    return e


@pytest.fixture
def x(model):
    """An updated matrix variable of shape (3,)."""
    v = model.addMVar((3,))
    model.update()
    return v


@pytest.fixture
def y(model):
    """An updated matrix variable of shape (2, 3)."""
    v = model.addMVar((2, 3))
    model.update()
    return v


@pytest.fixture
def e(y):
    """A full (2, 3) expression: element (i, j) is 1.0 y[i, j] + (3 i + j)."""
    from tevanopy._ndexpr import MLinExpr

    out = MLinExpr._from_mvar_full(y)
    for k, le in enumerate(out._learr.flat):
        le += float(k)
    return out


@pytest.fixture
def keep_full(monkeypatch):
    """MLinExpr's constructors and operators build the full form."""
    from tevanopy._ndexpr import MLinExpr

    monkeypatch.setattr(MLinExpr, "_keep_compact", 0)


@pytest.fixture(params=[1, 0], ids=["keep_compact", "keep_full"])
def keep(request, monkeypatch):
    """Each value of MLinExpr._keep_compact in turn."""
    from tevanopy._ndexpr import MLinExpr

    monkeypatch.setattr(MLinExpr, "_keep_compact", request.param)
    return request.param
