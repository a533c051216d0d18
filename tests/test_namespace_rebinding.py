"""A class that an operation reads from the module namespace stays usable while code the
operation runs (a class member, an operand's own attributes) binds the name anew."""

import gc

import numpy as np
import pytest

import tevanopy._ndexpr as nd
from tevanopy._ndexpr import MLinExpr, MVar
from testtools import fresh_subclass, posing_as, rows


def compact_product(x, churn):
    # Reads MLinExpr, asks it whether the product may stay compact, then builds with it.
    return MLinExpr._from_mvar(x) * np.ones(3)


def add_variables(x, churn):
    # Reads MLinExpr, tests the operand's kind, then converts the operand with it.
    e = MLinExpr._from_mvar_full(x)
    e += posing_as(MVar, churn)(x._vararr)
    return e


def from_elements(x, churn):
    # Reads MLinExpr once and tests every element against it.
    return MLinExpr._from_linexprs([posing_as(float, churn)(1.0), posing_as(float, churn)(2.0)])


def asks_whether_compact(base, churn):
    return {"_allows_compact": staticmethod(lambda shape: churn() or base._allows_compact(shape))}


# name rebound, members of the fresh classes, operation, its result as rows() over x
ROADS = {
    "compact product": ("MLinExpr", asks_whether_compact, compact_product, np.c_[np.zeros(3), np.eye(3)]),
    "+= a matrix variable": ("MLinExpr", None, add_variables, np.c_[np.zeros(3), 2 * np.eye(3)]),
    "elementwise construction": ("MLinExpr", None, from_elements, [[1, 0, 0, 0], [2, 0, 0, 0]]),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_a_class_rebound_while_in_use_stays_usable(monkeypatch, x, road):
    name, members, op, want = ROADS[road]
    base = getattr(nd, name)
    runs = []

    def churn():
        # Binds another fresh class and collects: the one bound before is freed unless
        # the running operation holds it.
        runs.append(1)
        setattr(nd, name, fresh_subclass(base, members and members(base, churn)))
        gc.collect()

    monkeypatch.setattr(nd, name, fresh_subclass(base, members and members(base, churn)))
    result = op(x, churn)
    assert runs and isinstance(result, base)
    assert rows(result, list(x._vararr)) == pytest.approx(np.asarray(want, dtype=float))
