"""Matrix variable operations on 10**6 variables, against numpy baselines.

Prints each figure as a ratio against a baseline measured in the same run:
  * x.sum(axis=0) and x.sum() against numpy's reduction of an object array of Python
    floats of the same shape (np.add.reduce, one Python-level add per element),
  * _idxarr() and the attribute read x.LB against ndarray.tolist() of the element
    array (a C loop that touches every element once),
  * indexing x[i] against indexing the element array itself (per call).
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_mvar.py [rows] [cols]
"""

import sys

import numpy as np

from tevanopy._model import Model
import timing

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
COLS = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
REPEATS = 5


def best_of(fn, repeats=REPEATS, setup=None):
    return timing.best_of(fn, repeats, setup)


def per_call(fn, calls=100000):
    return best_of(lambda: [fn() for _ in range(calls)]) / calls


def main():
    model = Model("bench")
    x = model.addMVar((ROWS, COLS))
    model.update()
    arr = x._vararr
    floats = np.empty((ROWS, COLS), dtype=object)
    floats[...] = 1.0

    reduce_axis0 = best_of(lambda: np.add.reduce(floats, axis=0))
    reduce_all = best_of(lambda: np.add.reduce(floats, axis=None))
    tolist = best_of(lambda: arr.tolist())
    index_numpy = per_call(lambda: arr[5])

    figures = [
        ("x.sum(axis=0)", best_of(lambda: x.sum(axis=0)), reduce_axis0, "np.add.reduce(axis=0)"),
        ("x.sum()", best_of(lambda: x.sum()), reduce_all, "np.add.reduce(axis=None)"),
        ("x.T.sum(axis=0)", best_of(lambda: x.T.sum(axis=0)), reduce_axis0, "np.add.reduce(axis=0)"),
        ("x._idxarr()", best_of(lambda: x._idxarr()), tolist, "ndarray.tolist()"),
        ("x.LB", best_of(lambda: x.LB), tolist, "ndarray.tolist()"),
        ("x[i] (per call)", per_call(lambda: x[5]), index_numpy, "ndarray[i]"),
    ]
    print("%d x %d variables" % (ROWS, COLS))
    for name, seconds, baseline, baseline_name in figures:
        print("%-18s %6.2f x %s" % (name, seconds / baseline, baseline_name))


if __name__ == "__main__":
    main()
