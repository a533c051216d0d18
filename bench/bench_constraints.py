"""Adding matrix constraints `A @ x <= b` with a sparse A of 10**6 entries, against
scipy's own copy of A.

Prints each figure as a ratio against scipy's `csr_matrix(A, copy=True)` measured in the
same run (the least any road that keeps its own copy of A can cost):
  * the whole road, model.addConstr(A @ x <= b), and its three steps: the matrix
    product A @ x, the comparison with b (the temporary constraint forms the
    difference), and model.addConstr of the finished temporary constraint;
  * the chain A @ x + B @ y - b <= c through addConstr, against copying A and B;
  * where addConstr of a finished temporary constraint spends its time: the expression's
    own hand-over (_extract_Axb), the solver library's copy of the rows
    (_lib_addconstrs) and the creation of the constraint objects (_new_elements); the
    rest is the model's own Python code (index mapping, right-hand side).
Every timed addConstr goes to a model of its own, created and updated (with its
variables) outside the timed region, so no run pays for the rows of an earlier one.
A model keeps the rows it is given, so the road writes fresh memory while a discarded
copy reuses warm memory; the copy kept alive (every run writing memory not touched
before) is printed as a second baseline, compared by the median of the runs.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_constraints.py [rows] [cols] [nnz]
"""

import math
import sys
import time

import numpy as np
import scipy.sparse as sp

import tevanopy._model as model_module
import tevanopy._modelimpl as modelimpl
from tevanopy._model import Model
import timing

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
COLS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
NNZ = int(sys.argv[3]) if len(sys.argv) > 3 else 1_000_000
REPEATS = 5


def best_of(fn, repeats=REPEATS, setup=None):
    return timing.best_of(fn, repeats, setup)


def random_csr(rows, cols, nnz, seed):
    rng = np.random.default_rng(seed)
    r = rng.integers(0, rows, nnz)
    c = rng.integers(0, cols, nnz)
    A = sp.csr_matrix((rng.standard_normal(nnz), (r, c)), shape=(rows, cols))
    A.sum_duplicates()
    return A


def fresh_model():
    model = Model("bench")
    x = model.addMVar((COLS,))
    y = model.addMVar((COLS,))
    model.update()
    return model, x, y


def main():
    A = random_csr(ROWS, COLS, NNZ, 1)
    B = random_csr(ROWS, COLS, NNZ, 2)
    b = np.ones(ROWS)
    _, x, _ = fresh_model()

    copy_A = best_of(lambda: sp.csr_matrix(A, copy=True))
    # The same copy kept alive, as a model keeps the rows it is given: every run then
    # writes fresh memory, as the road does.
    copy_A_kept = timing.median_of(lambda: sp.csr_matrix(A, copy=True), REPEATS, keep=True)
    copy_AB = best_of(lambda: (sp.csr_matrix(A, copy=True), sp.csr_matrix(B, copy=True)))

    product = best_of(lambda: A @ x)
    expr = A @ x
    compare = best_of(lambda: expr <= b)

    def with_relation():
        model, x, _ = fresh_model()
        return model, A @ x <= b

    add_only = best_of(lambda mr: mr[0].addConstr(mr[1]), setup=with_relation)
    road = best_of(lambda mxy: mxy[0].addConstr(A @ mxy[1] <= b), setup=fresh_model)
    road_median = timing.median_of(lambda mxy: mxy[0].addConstr(A @ mxy[1] <= b), REPEATS, setup=fresh_model)
    chain = best_of(lambda mxy: mxy[0].addConstr(A @ mxy[1] + B @ mxy[2] - b <= b), setup=fresh_model)

    # One instrumented addConstr of a finished temporary constraint: the time of each
    # stage, summed over its calls.
    spent = {"library": 0.0, "elements": 0.0}

    def timed(owner, name, key):
        original = getattr(owner, name)

        def wrapper(*args, **kwargs):
            t0 = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                spent[key] += time.perf_counter() - t0

        setattr(owner, name, wrapper)
        return original

    extract = best_of(lambda r: r[1]._lhs._extract_Axb(), setup=with_relation)
    model, relation = with_relation()
    saved = [(model_module, "_lib_addconstrs", timed(model_module, "_lib_addconstrs", "library")),
             (modelimpl, "_new_elements", timed(modelimpl, "_new_elements", "elements"))]
    try:
        t0 = time.perf_counter()
        model.addConstr(relation)
        whole = time.perf_counter() - t0
    finally:
        for owner, name, original in saved:
            setattr(owner, name, original)

    figures = [
        ("addConstr(A @ x <= b)", road, copy_A, "csr_matrix(A, copy=True)"),
        ("  A @ x", product, copy_A, "csr_matrix(A, copy=True)"),
        ("  (A @ x) <= b", compare, copy_A, "csr_matrix(A, copy=True)"),
        ("  addConstr(relation)", add_only, copy_A, "csr_matrix(A, copy=True)"),
        ("addConstr(A@x + B@y - b <= c)", chain, copy_AB, "copies of A and B"),
    ]
    print("A: %d x %d with %d entries; baseline csr_matrix(A, copy=True) %.2f ms"
          % (ROWS, COLS, A.nnz, copy_A * 1e3))
    for name, seconds, baseline, baseline_name in figures:
        print("%-32s %6.2f x %s" % (name, seconds / baseline, baseline_name))
    print("the copy kept alive takes %.2f ms (median); against it the whole road (median) is %.2f x"
          % (copy_A_kept * 1e3, road_median / copy_A_kept))
    print("one addConstr(relation), %.2f x csr_matrix(A, copy=True), of which:" % (whole / copy_A))
    rest = whole - spent["library"] - spent["elements"]
    for name, seconds in (("_extract_Axb()", extract), ("library: _lib_addconstrs", spent["library"]),
                          ("model: _new_elements", spent["elements"]), ("model: the rest", rest)):
        print("  %-30s %6.2f x" % (name, seconds / copy_A))


if __name__ == "__main__":
    main()
