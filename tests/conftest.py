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
