"""Attribute list reads and writes of 10**6 elements, against numpy baselines.

Prints each figure as a ratio against baselines measured in the same run:
  * a numpy copy of 10**6 doubles (ndarray.copy()),
  * ndarray.tolist() of 10**6 doubles (a C loop that builds Python floats, which is
    what a list read must do as well).
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_attrio.py [n]
"""

import math
import sys

import numpy as np

import tevanopy._attrio as attrio
from tevanopy._model import Model
import timing

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
REPEATS = 7


def best_of(fn, repeats=REPEATS, setup=None):
    return timing.best_of(fn, repeats, setup)


def make_model(n):
    model = Model("bench")
    try:
        mvar = model.addMVar((n,), lb=np.arange(n, dtype=float))
    except ImportError:  # no matrix module yet: add the variables in bulk through the stand-in
        import tevanopy._model as lib

        lib._lib_addvars(model._cmodel, n, 0.0, math.inf, 0.0, "C", None)
        model._add_elements(1, n)
        mvar = None
    model.update()
    return model, mvar


def main():
    model, mvar = make_model(N)
    model._test_set_attr("X", np.linspace(-1.0, 1.0, N))
    indices = list(range(N))
    doubles = np.linspace(0.0, 1.0, N)
    values = doubles.tolist()

    baseline_copy = best_of(lambda: doubles.copy())
    baseline_tolist = best_of(lambda: doubles.tolist())
    figures = [
        ("list read of X (_gettypedattrlist)", best_of(lambda: attrio._gettypedattrlist(model, "X", 2, indices))),
        ("list write of LB (_settypedattrlist, floats)",
         best_of(lambda: attrio._settypedattrlist(model, "LB", 2, indices, values))),
    ]
    if mvar is not None:
        figures.append(("MVar.getAttr('X') (info + list read + numpy.array)", best_of(lambda: mvar.getAttr("X"))))
        figures.append(("MVar.setAttr('LB', float64 array)", best_of(lambda: mvar.setAttr("LB", doubles))))

    print("n = %d; baselines: ndarray.copy() %.3f ms, ndarray.tolist() %.3f ms"
          % (N, baseline_copy * 1e3, baseline_tolist * 1e3))
    for label, t in figures:
        print("%-52s %8.2f x copy   %6.2f x tolist" % (label, t / baseline_copy, t / baseline_tolist))
    model.dispose()


if __name__ == "__main__":
    main()
