"""Joining matrix objects of 10**6 elements each, against numpy baselines.

Prints each figure as a ratio against a baseline measured in the same run:
  * hstack of two matrix variables against numpy.hstack of their element arrays (the
    join is numpy's join of the variable arrays plus a new handle);
  * hstack of two compact linear expressions (sparse matrix times variables plus a
    constant) against numpy.hstack of their element arrays in the full form, and
    against the conversion of both items to the full form alone: the result of a join
    is always the full form, one new LinExpr per element, so the conversion is the
    floor of what the join can cost.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_joins.py [n]
"""

import sys

import numpy as np
import scipy.sparse as sp

from tevanopy import _ndexpr as nd
from tevanopy._model import Model
import timing

N = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
REPEATS = 5


def median_of(fn):
    return timing.median_of(fn, REPEATS)


def compact_expression(x, seed):
    rng = np.random.default_rng(seed)
    A = sp.diags([rng.random(N), rng.random(N - 1)], [0, 1], format="csr")
    e = A @ x + rng.random(N)
    assert e._is_compact
    return e


def main():
    model = Model("bench")
    x = model.addMVar(N)
    y = model.addMVar(N)
    model.update()

    vararrs = (x._vararr, y._vararr)
    mvar_numpy = median_of(lambda: np.hstack(vararrs))
    mvar_join = median_of(lambda: nd.hstack((x, y)))

    e, f = compact_expression(x, 1), compact_expression(y, 2)
    learrs = (e._to_full()._learr, f._to_full()._learr)
    lin_numpy = median_of(lambda: np.hstack(learrs))
    lin_convert = median_of(lambda: (e._to_full(), f._to_full()))
    lin_join = median_of(lambda: nd.hstack((e, f)))

    print("hstack of two objects of %d elements (median of %d)" % (N, REPEATS))
    figures = [
        ("two MVar", mvar_join, mvar_numpy, "np.hstack of the element arrays"),
        ("two compact MLinExpr", lin_join, lin_numpy, "np.hstack of the full-form element arrays"),
        ("two compact MLinExpr", lin_join, lin_convert, "their conversion to the full form alone"),
    ]
    for name, seconds, baseline, baseline_name in figures:
        print("%-22s %8.3f s  %7.2f x %s (%.3f s)" % (name, seconds, seconds / baseline, baseline_name, baseline))


if __name__ == "__main__":
    main()
