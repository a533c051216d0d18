"""Attribute reads and writes of 10**6 elements, against numpy baselines.

Prints each figure as a ratio against baselines measured in the same run:
  * a numpy copy of 10**6 doubles (ndarray.copy()), the least any road that hands
    out a new array of the values can cost;
  * ndarray.tolist() of 10**6 doubles (a C loop that builds Python floats, which is
    what a list read through `_gettypedattrlist` must do as well).
Figures:
  * the list functions of the attribute module on plain lists and on int32 arrays;
  * the handles: x.X, x.getAttr("X"), x.setAttr("LB", array), x.LB = array and
    x._idxarr() on a matrix variable of shape (n,) and of shape (1000, 1000) (or the
    nearest rectangle of n elements), and c.Pi on a constraint handle of n rows;
  * scale: the round trip of n variables (added, updated, their LB written and read
    back, one removed) against ten times the round trip of n/10, which is 1 where the
    library's bulk calls are linear and 10 where they are quadratic.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_attrio.py [n]
"""

import math
import sys

import numpy as np
import scipy.sparse as sp

import tevanopy._attrio as attrio
from tevanopy._model import Model
import timing

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
REPEATS = 11


def best_of(fn, repeats=REPEATS, setup=None):
    return timing.best_of(fn, repeats, setup)


def two_dim_shape(n):
    rows = int(math.isqrt(n))
    while n % rows:
        rows -= 1
    return rows, n // rows


def make_model(n):
    model = Model("bench")
    x = model.addMVar((n,), lb=0.0)
    y = model.addMVar(two_dim_shape(n))
    model.update()
    c = model.addConstr(sp.identity(n, format="csr") @ x <= np.ones(n))
    model.update()
    model._test_set_attr("X", np.linspace(-1.0, 1.0, 2 * n))
    model._test_set_attr("Pi", np.linspace(0.0, 1.0, n))
    return model, x, y, c


def handle_figures(label, x, doubles):
    lb = doubles.reshape(x.shape)

    def assign():
        x.LB = lb

    return [
        ("%s x.X" % label, best_of(lambda: x.X)),
        ("%s x.getAttr('X')" % label, best_of(lambda: x.getAttr("X"))),
        ("%s x.setAttr('LB', float64 array)" % label, best_of(lambda: x.setAttr("LB", lb))),
        ("%s x.LB = float64 array" % label, best_of(assign)),
        ("%s x._idxarr()" % label, best_of(lambda: x._idxarr())),
    ]


def round_trip(n):
    values = np.linspace(0.0, 1.0, n)

    def run():
        model = Model("scale")
        x = model.addMVar((n,))
        model.update()
        x.LB = values
        x.LB
        model.remove(x[0])
        model.update()
        model.dispose()

    return run


def main():
    model, x, y, c = make_model(N)
    indices = list(range(N))
    index_array = np.arange(N, dtype=np.int32)
    doubles = np.linspace(0.0, 1.0, N)
    values = doubles.tolist()

    baseline_copy = best_of(lambda: doubles.copy())
    baseline_tolist = best_of(lambda: doubles.tolist())
    figures = [
        ("list read of X (_gettypedattrlist, list)", best_of(lambda: attrio._gettypedattrlist(model, "X", 2, indices))),
        ("list read of X (_gettypedattrlist, int32 array)",
         best_of(lambda: attrio._gettypedattrlist(model, "X", 2, index_array))),
        ("list write of LB (_settypedattrlist, floats)",
         best_of(lambda: attrio._settypedattrlist(model, "LB", 2, indices, values))),
        ("list write of LB (_settypedattrlist, arrays)",
         best_of(lambda: attrio._settypedattrlist(model, "LB", 2, index_array, doubles))),
    ]
    figures += handle_figures("(%d,)" % N, x, doubles)
    figures += handle_figures("%s" % (y.shape,), y, doubles)
    figures.append(("(%d,) c.Pi" % N, best_of(lambda: c.Pi)))

    print("n = %d; baselines: ndarray.copy() %.3f ms, ndarray.tolist() %.3f ms"
          % (N, baseline_copy * 1e3, baseline_tolist * 1e3))
    for label, t in figures:
        print("%-52s %8.2f x copy   %6.2f x tolist" % (label, t / baseline_copy, t / baseline_tolist))
    model.dispose()
    small, large = best_of(round_trip(N // 10), 5), best_of(round_trip(N), 5)
    print("scale: round trip of %d variables / (10 x that of %d)            %8.2f" % (N, N // 10, large / (10 * small)))


if __name__ == "__main__":
    main()
