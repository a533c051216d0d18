"""A full linear expression times a matrix of numbers held as objects, against the same
matrix held as float64, in the same run.

`e @ M` with e a full MLinExpr of k elements and M a (k, 10) matrix: once with M a
float64 array, once with M an object array of the same numbers as Python floats (and
once as Python ints).  Printed for each contracted length k: both times and the ratio
object / float (the object matrix must grow with k as the float one does).
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_object_matmul.py [k ...]
"""

import sys
import warnings

import numpy as np

from tevanopy._model import Model
import timing

SIZES = [int(a) for a in sys.argv[1:]] or [10**3, 10**4]
COLUMNS = 10


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # the chained-product warning
    print("e @ M, M (k, %d): object M against float64 M (medians of the runs)" % COLUMNS)
    for k in SIZES:
        model = Model("bench")
        x = model.addMVar(k)
        model.update()
        e = (2.0 * x + 1.0)._to_full()
        M = np.random.default_rng(0).random((k, COLUMNS))
        floats = M.astype(object)
        ints = np.rint(M * 100).astype(int).astype(object)
        repeats = 7 if k <= 10**3 else 3
        t_float = timing.median_of(lambda: e @ M, repeats)
        t_obj = timing.median_of(lambda: e @ floats, repeats)
        t_int = timing.median_of(lambda: e @ ints, repeats)
        print("  k = %6d  float %8.2f ms  objects (floats) %8.2f ms = %5.2f x  objects (ints) %8.2f ms = %5.2f x" %
              (k, t_float * 1e3, t_obj * 1e3, t_obj / t_float, t_int * 1e3, t_int / t_float))
        model.dispose()


if __name__ == "__main__":
    main()
