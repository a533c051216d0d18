"""Constraints added one row at a time from the rows of a sparse matrix, beside the
products alone, at 10**4, 10**5 and 10**6 columns: a row costs its stored entries, not
the number of columns, as it did before the model checked only the variables a
constraint's terms name.

For every width, per row (the rows of a csr_array taken beforehand, so that scipy's own
indexing stays out, with PER_ROW entries each):
  * product: A[i] @ x alone
  * addConstr: m.addConstr(A[i] @ x <= b[i]), the product included
  * nonlinear product: A[i] @ exp(y) alone (exp(y) built beforehand)
  * nonlinear addConstr: m.addConstr(s[i] == A[i] @ exp(y)), the product included
  * in bulk: m.addConstr(A @ x <= b) and m.addConstr(s == A @ exp(y)) per row, the same
    rows as one constraint each (the fast path)
  * row + variable: m.addConstr(A[i] @ x - s[i] <= 0) on fewer rows: the difference
    merges the row's part with the variable's into one over all the columns of both, so
    it costs the columns (the sum, not addConstr)
Each figure is printed as a ratio against the same figure at the narrowest width, and
addConstr against its product, all measured in the same run; the functions take turns
in every round (timing.best_of_each), all adding rows to one model per width.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_row_constraints.py [rows [per_row]]
"""

import sys

import numpy as np
import scipy
import scipy.sparse as sp

from tevanopy import curvefns
from tevanopy._model import Model
import timing

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 500
PER_ROW = int(sys.argv[2]) if len(sys.argv) > 2 else 10
WIDTHS = (10**4, 10**5, 10**6)
SUM_ROWS = max(1, ROWS // 50)
REPEATS = 5

FIGURES = ("product", "addConstr", "nonlinear product", "nonlinear addConstr", "bulk addConstr",
           "bulk nonlinear addConstr", "row + variable addConstr")


def matrix(rows, cols, per_row):
    rng = np.random.default_rng(0)
    indices = np.concatenate([np.sort(rng.choice(cols, per_row, replace=False)) for _ in range(rows)])
    indptr = np.arange(0, rows * per_row + 1, per_row)
    return sp.csr_array((rng.uniform(-1.0, 1.0, rows * per_row), indices, indptr), shape=(rows, cols))


def per_row_times(cols):
    """The least time per row of each figure at one width (seconds)."""
    model = Model("bench")
    x, y = model.addMVar(cols), model.addMVar(cols)
    s = model.addMVar(ROWS)
    model.update()
    A = matrix(ROWS, cols, PER_ROW)
    if A[0].ndim != 1:
        sys.exit("scipy %s gives two-dimensional rows of a csr_array" % scipy.__version__)
    rows = [A[i] for i in range(ROWS)]
    b = np.ones(ROWS)
    ey = curvefns.exp(y)
    few = range(SUM_ROWS)
    runs = [
        lambda: [r @ x for r in rows],
        lambda: [model.addConstr(r @ x <= b[i]) for i, r in enumerate(rows)],
        lambda: [r @ ey for r in rows],
        lambda: [model.addConstr(s[i] == r @ ey) for i, r in enumerate(rows)],
        lambda: model.addConstr(A @ x <= b),
        lambda: model.addConstr(s == A @ ey),
        lambda: [model.addConstr(rows[i] @ x - s[i] <= 0) for i in few],
    ]
    counts = [ROWS] * 6 + [SUM_ROWS]
    times = timing.best_of_each(runs, REPEATS)
    model.dispose()
    return [t / n for t, n in zip(times, counts)]


def main():
    print("rows of %d entries, %d rows (row + variable: %d), best of %d, scipy %s"
          % (PER_ROW, ROWS, SUM_ROWS, REPEATS, scipy.__version__))
    table = {cols: per_row_times(cols) for cols in WIDTHS}
    base = table[WIDTHS[0]]
    for k, name in enumerate(FIGURES):
        print("  %s per row" % name)
        for cols in WIDTHS:
            t = table[cols][k]
            line = "    %8d columns %10.1f us = %6.2f x at %d columns" % (cols, t * 1e6, t / base[k], WIDTHS[0])
            if name.endswith("addConstr") and not name.startswith(("bulk", "row +")):
                line += ", %5.2f x its product" % (t / table[cols][k - 1])
            if name.startswith("bulk"):
                line += ", %5.3f x one row at a time" % (t / table[cols][1 if "nonlinear" not in name else 3])
            print(line)


if __name__ == "__main__":
    main()
