"""Shared fixtures: a fresh model and updated matrix variables."""

import pytest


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
