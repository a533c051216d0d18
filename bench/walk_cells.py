"""The cells that bench/side_by_side.py times: walks over the element arrays of the full
forms, each on about 10**5 elements, 10**5 calls of a generator-expression key, and
loops of cheap member calls, where what every call pays (argument binding, its nesting
level, an attribute read's or a small sparse product's own steps) shows, each of 10**4
calls (10**3 products); written with the public members only so that any
build of the package can run them.

Each cell is a function of the model's variables that returns (operation, prepare):
`operation(state)` is the timed step and `prepare()`, run untimed before each timing,
gives its state (None: the operation takes none).  Run as a script, this module times
one cell in this process and prints the median of its runs in seconds of wall time, or
of the thread's processor time with --cpu-time (which the other processes of a busy
machine do not add to); with --run K it runs the cell K times untimed (its preparations
only, with --preparations):
  PYTHONPATH=<pkg> python bench/walk_cells.py CELL [REPEATS] [--cpu-time]
  PYTHONPATH=<pkg> python bench/walk_cells.py CELL --run K [--preparations]
"""

import argparse
import gc
import os
import statistics
import sys
import time
import warnings

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))
N = 10**5
SIDE = 300  # the 2-D LP build: two (SIDE, SIDE) variables, 2 SIDE^2 rows
CALLS = 10**4  # the member-call cells


class Vars:
    def __init__(self):
        from tevanopy._model import Model

        self.model = Model("cells")
        self.x = self.model.addMVar(N)
        self.y = self.model.addMVar(N)
        self.X = self.model.addMVar((2000, 20))
        self.model.update()
        self.rng = np.random.default_rng(0)

    def full(self, scale, var):
        return (scale * var + 1.0)._to_full()


def full_sum(v):
    e, f = v.full(2.0, v.x), v.full(3.0, v.y)
    return (lambda _: e + f), None


def sum_numbers(v):
    e, A = v.full(2.0, v.x), v.rng.random(N)
    return (lambda _: e + A), None


def sum_objects(v):
    e, A = v.full(2.0, v.x), v.rng.random(N).astype(object)
    return (lambda _: e + A), None


def reflected_sum_numbers(v):
    e, A = v.full(2.0, v.x), v.rng.random(N)
    return (lambda _: A + e), None


def reflected_sum_objects(v):
    e, A = v.full(2.0, v.x), v.rng.random(N).astype(object)
    return (lambda _: A + e), None


def small_reflected_sums(v):
    # What each reflected sum pays beside its walk: three elements, 10**4 sums.
    e, A = v.full(2.0, v.x)[:3], v.rng.random(3)

    def run(_):
        for _ in range(CALLS):
            A + e

    return run, None


def difference(v):
    e, f = v.full(2.0, v.x), v.full(3.0, v.y)
    return (lambda _: e - f), None


def scale(v):
    e = v.full(2.0, v.x)
    return (lambda _: e * 2.0), None


def scale_in_place(v):
    e, c = v.full(2.0, v.x), v.rng.random(N) + 0.5

    def run(g):
        g *= c

    return run, e.copy


def copy(v):
    e = v.full(2.0, v.x)
    return (lambda _: e.copy()), None


def sum_in_place(v):
    e, f = v.full(2.0, v.x), v.full(3.0, v.y)

    def run(g):
        g += f

    return run, e.copy


def sparse_product(v):
    S = sp.random(250, 2000, density=0.02, random_state=0, format="csr")
    return (lambda _: S @ v.X), None


def dense_product(v):
    A = v.rng.random((50, 2000))
    return (lambda _: A @ v.X), None


def lp_build(v):
    from tevanopy._model import Model

    rhs = np.arange(SIDE)[:, None]

    def prepare():
        m = Model("lp")
        x = m.addMVar((SIDE, SIDE), obj=2.0)
        y = m.addMVar((SIDE, SIDE), obj=1.0)
        m.update()
        return m, x, y

    def run(state):
        m, x, y = state
        m.addConstr(x - y >= rhs)
        m.addConstr(x + y >= 0)

    return run, prepare


def key_calls(gen):
    from tevanopy._buildaids import _genexpr_key

    next(gen)
    key = _genexpr_key(gen)

    def run(_):
        for _ in range(N):
            key()

    run.generator = gen  # the keys of older builds do not keep it
    return run, None


def key_one(v):
    return key_calls(i * 2 for i in range(N))


def key_two(v):
    return key_calls(i + j for i in range(N // 100) for j in range(100))


def item_loop(v):
    x = v.x

    def run(_):
        for i in range(CALLS):
            x[i]

    return run, None


def quicksum_calls(v):
    from tevanopy._helpers import quicksum

    terms = v.x[:3].tolist()

    def run(_):
        for _ in range(CALLS):
            quicksum(terms)

    return run, None


def keydict_sums(v):
    from tevanopy._keydict import keydict

    kd = keydict(zip([(i, j) for i in range(2) for j in range(2)], v.x[:4].tolist()))

    def run(_):
        for _ in range(CALLS):
            kd.sum(1, "*")

    return run, None


def keydict_keys(v):
    # Each key is a step of the keydict's own key generator.
    from tevanopy._keydict import keydict

    kd = keydict(zip([(i, j) for i in range(CALLS // 10) for j in range(10)], range(CALLS)))

    def run(_):
        list(kd)

    return run, None


def attribute_reads(v):
    x = v.X[0]  # 20 variables: what every read pays shows beside its walk

    def run(_):
        for _ in range(CALLS):
            x.UB

    return run, None


def small_sparse_products(v):
    S = sp.random(5, 20, density=0.3, random_state=0, format="csr")
    x = v.X[0]

    def run(_):
        for _ in range(CALLS // 10):
            S @ x

    return run, None


def small_sparse_operands(operation):
    # What a small sparse operand pays beside its walk, on each path that checks it: a
    # 5 x 20 matrix of 30 stored entries, 10**3 operations.
    def cell(v):
        S = sp.random(5, 20, density=0.3, random_state=0, format="csr")
        X, e, Y = v.X[:5], 2.0 * v.X[0] + 1.0, v.X[:20, :2]

        def run(_):
            for _ in range(CALLS // 10):
                operation(S, X, e, Y)

        return run, None

    return cell


def sparse_vector_product(v):
    S = sp.random(250, N, density=0.0008, random_state=0, format="csr")
    return (lambda _: S @ v.x), None


def sparse_rows(kind):
    # Products of the rows of a sparse matrix of N columns with 10 stored entries each,
    # the rows taken beforehand: as 1-D arrays (scipy 1.15 and newer) or 1 x N matrices.
    def cell(v):
        A = sp.random(200, N, density=10 / N, random_state=1, format="csr")
        source = sp.csr_array(A) if kind == "array" else A
        rows = [source[i] for i in range(A.shape[0])]

        def run(_):
            for r in rows:
                r @ v.x

        return run, None

    return cell


def sparse_row_operands(kind):
    # The same rows times a compact linear or a nonlinear expression over N elements:
    # each product reads only the elements its 10 entries name.
    def cell(v):
        from tevanopy import curvefns

        A = sp.random(200, N, density=10 / N, random_state=1, format="csr")
        rows = [A[i] for i in range(A.shape[0])]
        e = 2.0 * v.x + 1.0 if kind == "compact" else curvefns.exp(v.x)

        def run(_):
            for r in rows:
                r @ e

        return run, None

    return cell


def sparse_nonlinear_products(side, rows):
    # A sparse matrix times a nonlinear expression, through the kernels: `rows` rows of
    # 60 stored entries each over N elements (one product; more entries than a quarter of
    # N, so not a product of few entries), or 10**3 products of a 5 x 20 matrix with an
    # expression of 20 elements, where what each product pays beside the kernel shows.
    def cell(v):
        from tevanopy import curvefns

        small = rows == 5
        A = sp.random(rows, 20 if small else N, density=0.3 if small else 60 / N, random_state=2, format="csr")
        S = A if side == "left" else sp.csc_matrix(A.T)
        e = curvefns.exp(v.X[0] if small else v.x)
        count = CALLS // 10 if small else 1

        def run(_):
            for _ in range(count):
                S @ e if side == "left" else e @ S

        return run, None

    return cell


def compact_quadratic_value(v):
    # x @ Q @ y keeps Q (five stored entries a row) as its compact part.  The stand-in
    # model takes solution values through its test hook, where a solver's optimize()
    # would set them.
    Q = sp.coo_matrix((v.rng.random(5 * N), (v.rng.integers(0, N, 5 * N), v.rng.integers(0, N, 5 * N))), shape=(N, N))
    q = v.x @ Q @ v.y
    v.model._test_set_attr("X", np.linspace(0.5, 3.0, len(v.model.getVars())))

    def run(_):
        for _ in range(20):
            q.getValue()

    return run, None


def compact_rows_scaled(v):
    e, c = 2.0 * v.x + 1.0, v.rng.random(N) + 0.5

    def run(g):
        g *= c

    return run, e.copy


def compact_parts(operation):
    # A path that reads a compact expression's part, over N elements: 2 x + 1, whose
    # part holds N stored entries.
    def cell(v):
        e, c, D = 2.0 * v.x + 1.0, v.rng.random(N) + 0.5, v.rng.random((N, 2))
        S = sp.random(250, N, density=0.0008, random_state=0, format="csr")
        return (lambda _: operation(e, c, D, S)), None

    return cell


def small_compact_parts(operation):
    # What each read of a small part pays beside its walk: 20 elements, 10**3 operations.
    def cell(v):
        e, c, D = 2.0 * v.X[0] + 1.0, v.rng.random(20) + 0.5, v.rng.random((20, 2))
        S = sp.random(5, 20, density=0.3, random_state=0, format="csr")

        def run(_):
            for _ in range(CALLS // 10):
                operation(e, c, D, S)

        return run, None

    return cell


PART_READS = {
    "e.copy()": lambda e, c, D, S: e.copy(),
    "e + 1": lambda e, c, D, S: e + 1.0,
    "-e": lambda e, c, D, S: -e,
    "e * c": lambda e, c, D, S: e * c,
    "e @ D": lambda e, c, D, S: e @ D,
    "S @ e": lambda e, c, D, S: S @ e,
}


def element_sums(v):
    # A single element x[j, f] is a 0-d MVar: the sum of two, 10**3 rows.
    X = v.X

    def run(_):
        for j in range(CALLS // 10):
            X[j, 0] + X[j, 1]

    return run, None


def element_quicksums(v):
    # A row written element by element, as over tuple-indexed sets: 10 terms, 10**2 rows.
    from tevanopy._helpers import quicksum

    X, F = v.X, range(10)

    def run(_):
        for j in range(CALLS // 100):
            quicksum(X[j, f] for f in F)

    return run, None


def element_rows(v):
    # The same rows added as constraints of a fresh model.
    from tevanopy._helpers import quicksum
    from tevanopy._model import Model

    F = range(10)

    def prepare():
        m = Model("rows")
        x = m.addMVar((CALLS // 100, 10))
        m.update()
        return m, x

    def run(state):
        m, x = state
        for j in range(CALLS // 100):
            m.addConstr(quicksum(x[j, f] for f in F) <= 1)

    return run, prepare


CELLS = {
    "e + f": full_sum,
    "e + A": sum_numbers,
    "e + A (objects)": sum_objects,
    "A + e": reflected_sum_numbers,
    "A + e (objects)": reflected_sum_objects,
    "small A + e": small_reflected_sums,
    "e - f": difference,
    "e * 2.0": scale,
    "e *= c": scale_in_place,
    "e.copy()": copy,
    "e += f": sum_in_place,
    "S @ X": sparse_product,
    "A @ X": dense_product,
    "2-D LP build": lp_build,
    "key(), 1 name": key_one,
    "key(), 2 names": key_two,
    "x[i] loop": item_loop,
    "quicksum": quicksum_calls,
    "kd.sum": keydict_sums,
    "list(kd)": keydict_keys,
    "x.UB loop": attribute_reads,
    "small S @ x": small_sparse_products,
    "small X + S": small_sparse_operands(lambda S, X, e, Y: X + S),
    "small S + X": small_sparse_operands(lambda S, X, e, Y: S + X),
    "small e + S": small_sparse_operands(lambda S, X, e, Y: e + S),
    "small S @ e": small_sparse_operands(lambda S, X, e, Y: S @ e),
    "small S @ X": small_sparse_operands(lambda S, X, e, Y: S @ Y),
    "S @ x": sparse_vector_product,
    "v @ x rows": sparse_rows("array"),
    "M @ x rows": sparse_rows("matrix"),
    "M @ e rows": sparse_row_operands("compact"),
    "M @ exp rows": sparse_row_operands("nonlinear"),
    "S @ exp": sparse_nonlinear_products("left", 500),
    "exp @ S": sparse_nonlinear_products("right", 500),
    "small S @ exp": sparse_nonlinear_products("left", 5),
    "q.getValue()": compact_quadratic_value,
    "compact e *= c": compact_rows_scaled,
    **{"compact " + name: compact_parts(op) for name, op in PART_READS.items()},
    **{"small compact " + name: small_compact_parts(op) for name, op in PART_READS.items()},
    "x[j,0] + x[j,1]": element_sums,
    "quicksum(x[j,f])": element_quicksums,
    "element rows": element_rows,
}


# ---- for the scripts that run two builds side by side on these cells ----------------

def two_builds_parser():
    """The arguments both side-by-side scripts take: the two package folders, the
    interpreter, and the cells (all when none is named)."""
    p = argparse.ArgumentParser()
    p.add_argument("new")
    p.add_argument("old")
    p.add_argument("--python", default=sys.executable)
    p.add_argument("cells", nargs="*")
    return p


def cell_environment(pkg):
    """The environment of a fresh interpreter that runs a cell with the package in `pkg`:
    one thread everywhere, since helper threads (ours, the BLAS library's) would run on
    the processors the other build's runs use, and one hash seed, since the probes of a
    dict lookup vary with it by a few hundred instructions per cheap call."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join([pkg, HERE]), TEVANOPY_NUM_THREADS="1",
                OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1", PYTHONHASHSEED="0")


def time_cell(name, repeats, clock=time.perf_counter):
    warnings.simplefilter("ignore", RuntimeWarning)
    v = Vars()
    operation, prepare = CELLS[name](v)
    times = []
    for k in range(repeats + 1):  # the first run warms up
        state = prepare() if prepare else None
        gc.collect()
        t0 = clock()
        operation(state)
        t = clock() - t0
        if k:
            times.append(t)
        del state
    return statistics.median(times)


def run_cell(name, count, operations=True):
    """Runs a cell's preparation and operation `count` times, untimed (the operations
    left out with operations=False): what bench/cell_instructions.py counts."""
    warnings.simplefilter("ignore", RuntimeWarning)
    v = Vars()
    operation, prepare = CELLS[name](v)
    for _ in range(count):
        state = prepare() if prepare else None
        gc.collect()  # as before a timed run: the operation starts with no collection due
        if operations:
            operation(state)
        del state


def cell_parser():
    """This module's own command line (see the module's docstring)."""
    p = argparse.ArgumentParser(description="Times one cell, or runs it untimed.")
    p.add_argument("cell", choices=list(CELLS), metavar="CELL")
    p.add_argument("repeats", nargs="?", type=int, default=7, help="timed runs, after one that warms up")
    p.add_argument("--cpu-time", action="store_true", help="the thread's processor time rather than wall time")
    p.add_argument("--run", type=int, metavar="K", help="run the cell K times untimed")
    p.add_argument("--preparations", action="store_true", help="with --run: the preparations only")
    return p


if __name__ == "__main__":
    args = cell_parser().parse_args()
    if args.run is not None:
        run_cell(args.cell, args.run, not args.preparations)
    else:
        print(repr(time_cell(args.cell, args.repeats, time.thread_time if args.cpu_time else time.perf_counter)))
