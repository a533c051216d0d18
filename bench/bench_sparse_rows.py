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

# The operands of the "operands" table, as printed and as named below, and the four
# places of a row beside them (a row of the csr_array or of the csr_matrix, on either
# side).
OPERANDS = (("(x+0)", "lin"), ("exp(x)", "nl"))
PLACES = (("A[i] @ %s", "row @ %s"), ("M[i] @ %s", "matrix row @ %s"), ("%s @ A[i]", "%s @ row"),
          ("%s @ M[i].T", "%s @ matrix row"))

# Each table: its figures as (label, name, baseline name, baseline label).
TABLES = {
    "rows": [(label, name, "matrix " + name, "csr_matrix rows") for label, name in (
        ("A[i] @ x, indexing included", "loop"), ("scipy's indexing alone", "indexing"),
        ("A[i] @ x", "product"), ("x.__rmatmul__(A[i])", "reflected"))] + [
        ("A[i] @ x", "product", "float product", "A[i] @ float vector"),
        ("np.asarray(x)", "asarray", "plain asarray", "np.asarray(p)"),
    ],
    "operands": [(label % shown, name % kind, "product", "A[i] @ x")
                 for shown, kind in OPERANDS for label, name in PLACES] + [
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
    n = args.rows
    rows, matrix_rows = [A[i] for i in range(n)], [M[i] for i in range(n)]
    b, floats, p = np.ones(n), np.ones(cols), Refuses()
    lin, nl = x + 0, curvefns.exp(x)
    few = range(max(1, n // 50))
    figures = {  # name: a function over the n rows (over `few` of them: "row - variable")
        "float product": lambda: [r @ floats for r in rows],
        "asarray": lambda: [np.asarray(x) for _ in rows],
        "plain asarray": lambda: [np.asarray(p) for _ in rows],
        "bulk lin": lambda: A @ lin,
        "bulk nl": lambda: A @ nl,
        "constr": lambda: [model.addConstr(r @ x <= b[i]) for i, r in enumerate(rows)],
        "nl constr": lambda: [model.addConstr(s[i] == r @ nl) for i, r in enumerate(rows)],
        "bulk constr": lambda: model.addConstr(A @ x <= b),
        "bulk nl constr": lambda: model.addConstr(s == A @ nl),
        "row - variable": lambda: [model.addConstr(rows[i] @ x - s[i] <= 0) for i in few],
    }
    for prefix, S, taken in (("", A, rows), ("matrix ", M, matrix_rows)):
        figures[prefix + "loop"] = lambda S=S: [S[i] @ x for i in range(n)]
        figures[prefix + "indexing"] = lambda S=S: [S[i] for i in range(n)]
        figures[prefix + "product"] = lambda t=taken: [r @ x for r in t]
        figures[prefix + "reflected"] = lambda t=taken: [x.__rmatmul__(r) for r in t]
    columns = [r.T for r in matrix_rows]
    for kind, e in (("lin", lin), ("nl", nl)):
        figures["row @ " + kind] = lambda e=e: [r @ e for r in rows]
        figures["matrix row @ " + kind] = lambda e=e: [r @ e for r in matrix_rows]
        figures[kind + " @ row"] = lambda e=e: [e @ r for r in rows]
        figures[kind + " @ matrix row"] = lambda e=e: [e @ c for c in columns]
    times = timing.best_of_each([figures[name] for name in names], REPEATS)
    model.dispose()
    return {name: t / (len(few) if name == "row - variable" else n) for name, t in zip(names, times)}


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
    try:
        one_dimensional = sp.csr_array(np.eye(2))[0].ndim == 1
    except NotImplementedError:  # scipy 1.12 to 1.14
        one_dimensional = False
    if not one_dimensional:
        sys.exit("scipy %s gives no one-dimensional rows of a csr_array (1.15 and newer do)" % scipy.__version__)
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
