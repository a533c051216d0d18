"""The rows of a sparse matrix taken one at a time, as a model with one constraint per row
builds them: products with them and constraints of them, at 10**4, 10**5 and 10**6
columns.  A row should cost its stored entries, never the number of columns.

The rows (R of them, K stored entries each) are taken beforehand, so that scipy's own
indexing stays out of every figure but one: from a csr_array, whose rows are
one-dimensional sparse arrays (scipy 1.15 and newer), and from a csr_matrix holding the
same entries, whose rows are 1 x n matrices.  Every figure is a time per row, printed
against a baseline measured in the same run and against the same figure at the
narrowest width; at each width the functions take turns in every round
(timing.best_of_each), all on one model.  Three tables:
  rows         A[i] @ x as a loop writes it (scipy's indexing included), scipy's
               indexing alone, the products alone and the package's part alone
               (x.__rmatmul__(row): scipy's dispatch before it, numpy's array probes of
               the variable, takes most of a product's time), each against the same
               with csr_matrix rows; the product against the same row times a float
               vector, and np.asarray(x) against np.asarray(p) for an object whose
               __getattr__ raises AttributeError (numpy's probes, which the handle
               refuses)
  operands     the rows times a compact linear expression (x + 0) and a nonlinear one
               (exp(x)), on either side, against the rows times x: each reads only what
               the row's entries name; the same products in bulk (A @ (x + 0),
               A @ exp(x)) against the rows one at a time
  constraints  m.addConstr(A[i] @ x <= b[i]) and m.addConstr(s[i] == A[i] @ exp(x))
               against their products; the same rows in bulk, m.addConstr(A @ x <= b)
               and m.addConstr(s == A @ exp(x)) (the fast path), against the rows one
               at a time; a row minus a variable, m.addConstr(A[i] @ x - s[i] <= 0) on
               R / 50 rows, which merges the row's part with the variable's into one
               over all the columns of both, so that it costs the columns (the
               difference, not addConstr)
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_sparse_rows.py [TABLE ...]
         [--rows R] [--per-row K] [--columns N [N ...]]
"""

import argparse
import sys

import numpy as np
import scipy
import scipy.sparse as sp

from tevanopy import curvefns
from tevanopy._model import Model
import timing

REPEATS = 5

# Each table: its figures as (label, name, baseline name, baseline label).
TABLES = {
    "rows": [
        ("A[i] @ x, indexing included", "loop", "matrix loop", "csr_matrix rows"),
        ("scipy's indexing alone", "indexing", "matrix indexing", "csr_matrix rows"),
        ("A[i] @ x", "product", "matrix product", "csr_matrix rows"),
        ("x.__rmatmul__(A[i])", "reflected", "matrix reflected", "csr_matrix rows"),
        ("A[i] @ x", "product", "float product", "A[i] @ float vector"),
        ("np.asarray(x)", "asarray", "plain asarray", "np.asarray(p)"),
    ],
    "operands": [
        ("A[i] @ (x+0)", "row @ lin", "product", "A[i] @ x"),
        ("M[i] @ (x+0)", "matrix row @ lin", "product", "A[i] @ x"),
        ("(x+0) @ A[i]", "lin @ row", "product", "A[i] @ x"),
        ("(x+0) @ M[i].T", "lin @ matrix row", "product", "A[i] @ x"),
        ("A[i] @ exp(x)", "row @ nl", "product", "A[i] @ x"),
        ("M[i] @ exp(x)", "matrix row @ nl", "product", "A[i] @ x"),
        ("exp(x) @ A[i]", "nl @ row", "product", "A[i] @ x"),
        ("exp(x) @ M[i].T", "nl @ matrix row", "product", "A[i] @ x"),
        ("A @ (x+0), in bulk", "bulk lin", "row @ lin", "one row at a time"),
        ("A @ exp(x), in bulk", "bulk nl", "row @ nl", "one row at a time"),
    ],
    "constraints": [
        ("addConstr(A[i] @ x <= b[i])", "constr", "product", "its product"),
        ("addConstr(s[i] == A[i] @ exp(x))", "nl constr", "row @ nl", "its product"),
        ("addConstr(A @ x <= b), in bulk", "bulk constr", "constr", "one row at a time"),
        ("addConstr(s == A @ exp(x)), in bulk", "bulk nl constr", "nl constr", "one row at a time"),
        ("addConstr(A[i] @ x - s[i] <= 0)", "row - variable", "constr", "A[i] @ x <= b[i]"),
    ],
}


class Refuses:
    def __getattr__(self, name):
        raise AttributeError(name)


def matrix(rows, cols, per_row):
    """A csr_matrix of `rows` rows, each with `per_row` entries at random columns."""
    rng = np.random.default_rng(0)
    indices = np.concatenate([np.sort(rng.choice(cols, per_row, replace=False)) for _ in range(rows)])
    indptr = np.arange(0, rows * per_row + 1, per_row)
    return sp.csr_matrix((rng.uniform(-1.0, 1.0, rows * per_row), indices, indptr), shape=(rows, cols))


def per_row_times(cols, args, names):
    """The least time per row of each named figure at one width (seconds)."""
    model = Model("bench")
    x, s = model.addMVar(cols), model.addMVar(args.rows)
    model.update()
    M = matrix(args.rows, cols, args.per_row)
    A = sp.csr_array(M)
    if A[0].ndim != 1:
        sys.exit("scipy %s gives two-dimensional rows of a csr_array" % scipy.__version__)
    rows, matrix_rows = [A[i] for i in range(args.rows)], [M[i] for i in range(args.rows)]
    columns = [r.T for r in matrix_rows]
    b, floats, lin, nl, p = np.ones(args.rows), np.ones(cols), x + 0, curvefns.exp(x), Refuses()
    few = range(max(1, args.rows // 50))
    figures = {  # name: (function, the rows it covers)
        "loop": (lambda: [A[i] @ x for i in range(args.rows)], args.rows),
        "matrix loop": (lambda: [M[i] @ x for i in range(args.rows)], args.rows),
        "indexing": (lambda: [A[i] for i in range(args.rows)], args.rows),
        "matrix indexing": (lambda: [M[i] for i in range(args.rows)], args.rows),
        "product": (lambda: [r @ x for r in rows], args.rows),
        "matrix product": (lambda: [r @ x for r in matrix_rows], args.rows),
        "reflected": (lambda: [x.__rmatmul__(r) for r in rows], args.rows),
        "matrix reflected": (lambda: [x.__rmatmul__(r) for r in matrix_rows], args.rows),
        "float product": (lambda: [r @ floats for r in rows], args.rows),
        "asarray": (lambda: [np.asarray(x) for _ in rows], args.rows),
        "plain asarray": (lambda: [np.asarray(p) for _ in rows], args.rows),
        "row @ lin": (lambda: [r @ lin for r in rows], args.rows),
        "matrix row @ lin": (lambda: [r @ lin for r in matrix_rows], args.rows),
        "lin @ row": (lambda: [lin @ r for r in rows], args.rows),
        "lin @ matrix row": (lambda: [lin @ c for c in columns], args.rows),
        "row @ nl": (lambda: [r @ nl for r in rows], args.rows),
        "matrix row @ nl": (lambda: [r @ nl for r in matrix_rows], args.rows),
        "nl @ row": (lambda: [nl @ r for r in rows], args.rows),
        "nl @ matrix row": (lambda: [nl @ c for c in columns], args.rows),
        "bulk lin": (lambda: A @ lin, args.rows),
        "bulk nl": (lambda: A @ nl, args.rows),
        "constr": (lambda: [model.addConstr(r @ x <= b[i]) for i, r in enumerate(rows)], args.rows),
        "nl constr": (lambda: [model.addConstr(s[i] == r @ nl) for i, r in enumerate(rows)], args.rows),
        "bulk constr": (lambda: model.addConstr(A @ x <= b), args.rows),
        "bulk nl constr": (lambda: model.addConstr(s == A @ nl), args.rows),
        "row - variable": (lambda: [model.addConstr(rows[i] @ x - s[i] <= 0) for i in few], len(few)),
    }
    times = timing.best_of_each([figures[name][0] for name in names], REPEATS)
    model.dispose()
    return {name: t / figures[name][1] for name, t in zip(names, times)}


def main():
    p = argparse.ArgumentParser(description="Products and constraints of sparse rows, one row at a time.")
    p.add_argument("tables", nargs="*", metavar="TABLE", help="%s (all when none)" % ", ".join(TABLES))
    p.add_argument("--rows", type=int, default=500, help="rows of the matrix (default 500)")
    p.add_argument("--per-row", type=int, default=10, help="stored entries a row (default 10)")
    p.add_argument("--columns", type=int, nargs="+", default=[10**4, 10**5, 10**6],
                   help="the widths, the narrowest first (default 10000 100000 1000000)")
    args = p.parse_intermixed_args()
    unknown = [t for t in args.tables if t not in TABLES]
    if unknown:
        p.error("unknown table %s: choose from %s" % (", ".join(unknown), ", ".join(TABLES)))
    tables = args.tables or list(TABLES)
    names = sorted({n for t in tables for _, name, base, _ in TABLES[t] for n in (name, base)})
    print("rows of %d entries, %d rows (row - variable: %d), best of %d, scipy %s; us per row"
          % (args.per_row, args.rows, max(1, args.rows // 50), REPEATS, scipy.__version__))
    times = {cols: per_row_times(cols, args, names) for cols in args.columns}
    narrowest = times[args.columns[0]]
    for table in tables:
        print(table)
        for label, name, base, base_label in TABLES[table]:
            for cols in args.columns:
                t = times[cols][name]
                print("  %-36s %8d columns %10.1f us = %6.2f x %-19s %6.2f x at %d columns"
                      % (label, cols, t * 1e6, t / times[cols][base], base_label, t / narrowest[name],
                         args.columns[0]))


if __name__ == "__main__":
    main()
