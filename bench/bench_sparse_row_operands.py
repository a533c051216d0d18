"""One sparse row (10 stored entries) times a long operand of every kind, against the
row times a matrix variable (`v @ y`) measured in the same run.

v is a row of a csr_array (a one-dimensional sparse array), M a 1 x n csr_matrix with the
same entries.  The compact linear (`y + 0`) and nonlinear (`curvefns.exp(y)`) operands
take only what the row's entries name, so each column should stay within a small factor
of `v @ y` whatever n is.  Also printed:
  * the full products `A @ (y + 0)` and `A @ curvefns.exp(y)` of a 200 x n matrix with
    10 entries a row (absolute times: compare two builds by running this file with each);
  * `v @ y` against the same row times a float vector, and `np.asarray(y)` against
    `np.asarray(p)` for a Python object whose `__getattr__` raises AttributeError: numpy's
    probes of the operand, which the handle refuses.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_sparse_row_operands.py [n ...]
"""

import sys

import numpy as np
import scipy
import scipy.sparse as sp

from tevanopy import curvefns
from tevanopy._model import Model
import timing

SIZES = [int(a) for a in sys.argv[1:]] or [10_000, 100_000, 1_000_000]
ENTRIES = 10
REPEATS = 3


class Refuses:
    def __getattr__(self, name):
        raise AttributeError(name)


def row(n, rng):
    indices = np.sort(rng.choice(n, ENTRIES, replace=False))
    return sp.csr_matrix((rng.uniform(-1.0, 1.0, ENTRIES), indices, [0, ENTRIES]), shape=(1, n))


def best(fn, number):
    return timing.best_of_each([lambda: [fn() for _ in range(number)]], REPEATS)[0] / number


def main():
    print("One row of %d entries times an operand of length n (scipy %s; best of %d, ms)"
          % (ENTRIES, scipy.__version__, REPEATS))
    cells = [
        ("v @ (y+0)", lambda v, M, lin, nl: v @ lin), ("M @ (y+0)", lambda v, M, lin, nl: M @ lin),
        ("(y+0) @ v", lambda v, M, lin, nl: lin @ v), ("(y+0) @ M.T", lambda v, M, lin, nl: lin @ M.T),
        ("v @ exp(y)", lambda v, M, lin, nl: v @ nl), ("M @ exp(y)", lambda v, M, lin, nl: M @ nl),
        ("exp(y) @ v", lambda v, M, lin, nl: nl @ v), ("exp(y) @ M.T", lambda v, M, lin, nl: nl @ M.T),
    ]
    print("  %-9s %9s  %s" % ("n", "v @ y", "  ".join("%-20s" % name for name, _ in cells)))
    worst = 0.0
    for n in SIZES:
        rng = np.random.default_rng(0)
        model = Model("bench")
        y = model.addMVar(n)
        model.update()
        M = row(n, rng)
        v = sp.csr_array(sp.vstack([M, M]).tocsr())[0]
        lin, nl = y + 0, curvefns.exp(y)
        base = best(lambda: v @ y, 200)
        line = []
        for _, fn in cells:
            t = best(lambda: fn(v, M, lin, nl), 20)
            worst = max(worst, t / base)
            line.append("%8.3f (%5.2f x)" % (t * 1e3, t / base))
        print("  %-9d %9.4f  %s" % (n, base * 1e3, "  ".join("%-20s" % c for c in line)))
        A = sp.csr_matrix(sp.vstack([row(n, rng) for _ in range(200)]))
        full_lin = best(lambda: A @ lin, 3)
        full_nl = best(lambda: A @ nl, 1)
        print("  %-9s full products, 200 rows: A @ (y+0) %.3f ms, A @ exp(y) %.1f ms" % ("", full_lin * 1e3,
                                                                                          full_nl * 1e3))
        model.dispose()
    print("  worst row product: %.2f x v @ y" % worst)

    n = 100_000
    rng = np.random.default_rng(0)
    model = Model("bench")
    y = model.addMVar(n)
    model.update()
    v = sp.csr_array(sp.vstack([row(n, rng), row(n, rng)]).tocsr())[0]
    x = np.ones(n)
    p = Refuses()
    t_var, t_float = best(lambda: v @ y, 2000), best(lambda: v @ x, 2000)
    t_asarray, t_plain = best(lambda: np.asarray(y), 5000), best(lambda: np.asarray(p), 5000)
    print("v @ y %.1f us = %.2f x v @ float vector (%.1f us); np.asarray(y) %.2f us = %.2f x np.asarray(p) (%.2f us)"
          % (t_var * 1e6, t_var / t_float, t_float * 1e6, t_asarray * 1e6, t_asarray / t_plain, t_plain * 1e6))
    model.dispose()


if __name__ == "__main__":
    main()
