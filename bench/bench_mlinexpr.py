"""Linear matrix expressions on 10**6 elements, against baselines of the same run.

Figures, each printed as a ratio against a baseline measured in the same run:
  * sparse A @ x (compact)    vs scipy's own CSR construction of A (csr_matrix(coo))
  * _to_full() of A @ x + b   vs creating 10**6 empty LinExpr objects in a Python loop
                                 ([LinExpr() for _ in range(n)]): the full form needs one
                                 element each, plus its two term lists
  * full sum(axis=0) of an (n/10, 10) expression vs the same empty LinExpr objects
  * compact getValue()        vs scipy's CSR mat-vec A @ values, and vs the read x.X
                                 that it needs
  * item assignment e[:] = 1.0 on the full form vs calling le.clear() on every element
                                 from a Python loop
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_mlinexpr.py [n]
"""

import sys

import numpy as np
import scipy.sparse as sp

from tevanopy._core import LinExpr
from tevanopy._model import Model
from tevanopy._ndexpr import MLinExpr
import timing

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
REPEATS = 5


def best_of(fn, repeats=REPEATS, setup=None):
    return timing.best_of(fn, repeats, setup)


def main():
    model = Model("bench")
    x = model.addMVar(N)
    grid = model.addMVar((N // 10, 10))
    model.update()
    rng = np.random.default_rng(0)
    nnz = 3 * N
    rows = rng.integers(0, N, nnz)
    cols = rng.integers(0, N, nnz)
    coo = sp.coo_matrix((rng.random(nnz), (rows, cols)), shape=(N, N))
    A = coo.tocsr()
    b = rng.random(N)
    model._test_set_attr("X", rng.random(N + (N // 10) * 10))

    figures = []
    base_csr = best_of(lambda: sp.csr_matrix(coo))
    figures.append(("sparse A @ x, compact (nnz %d)" % nnz, best_of(lambda: MLinExpr._from_matmul_right(A=A, x=x)),
                    base_csr, "csr_matrix(coo)"))

    base_objects = best_of(lambda: [LinExpr() for _ in range(N)])
    expr = MLinExpr._from_matmul_right(A=A, x=x)
    expr._const += b
    figures.append(("_to_full of A @ x + b (%d elements, %d terms)" % (N, nnz), best_of(expr._to_full),
                    base_objects, "%d x LinExpr()" % N))

    full = expr._to_full()
    table = MLinExpr(full._learr.reshape(N // 10, 10))
    figures.append(("full sum(axis=0) of a (%d, 10) expression" % (N // 10),
                    best_of(lambda: table.sum(axis=0)), base_objects, "%d x LinExpr()" % N))

    values = rng.random(N)
    base_matvec = best_of(lambda: A @ values)
    base_xread = best_of(lambda: x.X)
    t_value = best_of(expr.getValue)
    figures.append(("compact getValue of A @ x + b", t_value, base_matvec, "scipy A @ values"))
    figures.append(("compact getValue of A @ x + b", t_value, base_xread, "x.X (the one attribute read)"))

    elements = full._learr.tolist()
    base_clear = best_of(lambda: [le.clear() for le in elements])
    figures.append(("full e[:] = 1.0", best_of(lambda: full.__setitem__(slice(None), 1.0)), base_clear,
                    "le.clear() for 10**6 elements in Python"))

    print("MLinExpr benchmarks, n = %d (best of %d)" % (N, REPEATS))
    for name, t, base, base_name in figures:
        print("  %-50s %8.3f s  = %7.2f x %s (%.3f s)" % (name, t, t / base, base_name, base))
    model.dispose()


if __name__ == "__main__":
    main()
