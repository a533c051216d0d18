"""Adding matrix constraints `A @ x <= b` with a sparse A of 10**6 entries, against
scipy's own copy of A.

Prints each figure as a ratio against scipy's `csr_matrix(A, copy=True)` measured in the
same run (the least any road that keeps its own copy of A can cost):
  * the whole road, model.addConstr(A @ x <= b), and its three steps: the matrix
    product A @ x, the comparison with b (the temporary constraint forms the
    difference), and model.addConstr of the finished temporary constraint;
  * the chain A @ x + B @ y - b <= c through addConstr, against copying A and B.
The model and its variables are created and updated outside the timed region.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_constraints.py [rows] [cols] [nnz]
"""

import math
import sys
import time

import numpy as np
import scipy.sparse as sp

from tevanopy._model import Model

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
COLS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
NNZ = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
REPEATS = 5


def best_of(fn, repeats=REPEATS):
    best = math.inf
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def random_csr(rows, cols, nnz, seed):
    rng = np.random.default_rng(seed)
    r = rng.integers(0, rows, nnz)
    c = rng.integers(0, cols, nnz)
    A = sp.csr_matrix((rng.standard_normal(nnz), (r, c)), shape=(rows, cols))
    A.sum_duplicates()
    return A


def main():
    A = random_csr(ROWS, COLS, NNZ, 1)
    B = random_csr(ROWS, COLS, NNZ, 2)
    b = np.ones(ROWS)

    model = Model("bench")
    x = model.addMVar((COLS,))
    y = model.addMVar((COLS,))
    model.update()

    copy_A = best_of(lambda: sp.csr_matrix(A, copy=True))
    copy_AB = best_of(lambda: (sp.csr_matrix(A, copy=True), sp.csr_matrix(B, copy=True)))

    product = best_of(lambda: A @ x)
    expr = A @ x
    compare = best_of(lambda: expr <= b)
    relations = [A @ x <= b for _ in range(REPEATS)]
    add_only = best_of(lambda: model.addConstr(relations.pop()))
    road = best_of(lambda: model.addConstr(A @ x <= b))
    chain = best_of(lambda: model.addConstr(A @ x + B @ y - b <= b))

    figures = [
        ("addConstr(A @ x <= b)", road, copy_A, "csr_matrix(A, copy=True)"),
        ("  A @ x", product, copy_A, "csr_matrix(A, copy=True)"),
        ("  (A @ x) <= b", compare, copy_A, "csr_matrix(A, copy=True)"),
        ("  addConstr(relation)", add_only, copy_A, "csr_matrix(A, copy=True)"),
        ("addConstr(A@x + B@y - b <= c)", chain, copy_AB, "copies of A and B"),
    ]
    print("A: %d x %d with %d entries; baseline csr_matrix(A, copy=True) %.1f ms"
          % (ROWS, COLS, A.nnz, copy_A * 1e3))
    for name, seconds, baseline, baseline_name in figures:
        print("%-32s %6.2f x %s" % (name, seconds / baseline, baseline_name))


if __name__ == "__main__":
    main()
