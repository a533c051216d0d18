"""Quadratic matrix expressions, against baselines of the same run.

Figures, each printed as a ratio against a baseline measured in the same run:
  * compact getValue() of x @ Q @ x, Q a dense 2000 x 2000 matrix
                                  vs numpy's v @ Q @ v on the same values
  * x[i] * y[i] on single elements (the compact 1 x 1 part) vs x[i] * 2.0
  * _from_quadfun(x, Q, x) and its value, Q dense 200 x 200, vs scipy's coo_matrix(Q)
  * the full form of 10**6 elements from x * y (one term per cell):
      building it (x * y)         vs the full linear expression of x (_from_mvar, force_full)
      _zeros_full(10**6)          vs MLinExpr._zeros_full(10**6)
      copy()                      vs copy() of that full linear expression
      getValue()                  vs getValue() of that full linear expression
    (`_to_full` exists for the compact form only, at most one element; the full form of a
    large expression is what the product and `_zeros_full` build.)
  * copy() and getValue() of that full form vs the core's QuadExpr.copy() / getValue()
    called on every cell from a Python loop: what the C++ passes add per element
  * the operators:
      x @ Q @ x, Q 2000 x 2000 dense and 1 % dense   vs scipy's coo_matrix(Q) (target 2x)
      m.addConstr(x @ Q @ x + c @ x <= 1), dense Q  vs coo_matrix(Q) (target 4x): the
                                  stand-in model takes the bilinear part as arrays
      x * y and full q *= 2.0 on 10**6 elements     vs creating 10**6 QuadExpr() objects,
                                  with ns per element; q *= 2.0 also vs the core's
                                  _mul(2.0) called on every cell from a Python loop
      q + c, q * c, q + array, q * array, q += q2 (full, 10**6 elements) vs QuadExpr()
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_mquadexpr.py [n]
"""

import sys

import numpy as np
import scipy.sparse as sp

from tevanopy._model import Model
from tevanopy._core import QuadExpr
from tevanopy._ndexpr import MLinExpr, MQuadExpr
import timing

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
M = 2000
REPEATS = 5


def best_of(fn, repeats=REPEATS, setup=None):
    return timing.best_of(fn, repeats, setup)


def operator_figures(v, x, y, Q, rng):
    """The operators' figures: (name, time, baseline time, baseline name, elements)."""
    figures = []
    sparse_q = sp.random(M, M, density=0.01, random_state=0, format="csr").toarray()
    for kind, matrix in (("dense", Q), ("1 % dense", sparse_q)):
        figures.append(("x @ Q @ x, %s %d x %d Q" % (kind, M, M), best_of(lambda: v @ matrix @ v),
                        best_of(lambda: sp.coo_matrix(matrix)), "coo_matrix(Q)", None))

    c = rng.random(M)

    def new_model():
        m = Model("constr")
        z = m.addMVar(M)
        m.update()
        return m, z

    def add(arg):
        m, z = arg
        m.addConstr(z @ Q @ z + c @ z <= 1)
        m.dispose()

    figures.append(("addConstr(x @ Q @ x + c @ x <= 1), dense Q", best_of(add, setup=new_model),
                    best_of(lambda: sp.coo_matrix(Q)), "coo_matrix(Q)", None))

    base = best_of(lambda: [QuadExpr() for _ in range(N)])
    base_name = "%d x QuadExpr()" % N
    figures.append(("x * y (full)", best_of(lambda: x * y), base, base_name, N))
    q = x * y
    t_scale = best_of(lambda: q.__imul__(2.0))
    figures.append(("q *= 2.0 (full)", t_scale, base, base_name, N))
    cells = q._qearr.tolist()
    figures.append(("q *= 2.0 (full)", t_scale, best_of(lambda: [cell._mul(2.0) for cell in cells]),
                    "_mul(2.0) of each cell in Python", N))
    arr = rng.random(N)
    q2 = x * y
    for name, fn in (("q + 1.0", lambda: q + 1.0), ("q * 3.0", lambda: q * 3.0), ("q + array", lambda: q + arr),
                     ("q * array", lambda: q * arr), ("q += q2", lambda: q.__iadd__(q2))):
        figures.append((name + " (full)", best_of(fn, repeats=3), base, base_name, N))
    return figures


def main():
    model = Model("bench")
    v = model.addMVar(M)
    x = model.addMVar(N)
    y = model.addMVar(N)
    model.update()
    rng = np.random.default_rng(0)
    X = rng.random(M + 2 * N)
    model._test_set_attr("X", X)
    values = X[:M]
    Q = rng.random((M, M))

    figures = []
    quad = v @ Q @ v
    assert quad._is_compact
    np.testing.assert_allclose(quad.getValue(), values @ Q @ values, rtol=1e-9)
    figures.append(("compact getValue of x @ Q @ x (%d x %d dense Q)" % (M, M), best_of(quad.getValue),
                    best_of(lambda: values @ Q @ values), "numpy v @ Q @ v"))

    pairs = [(x[i], y[i]) for i in range(1000)]
    figures.append(("x[i] * y[i], 1000 single-element products", best_of(lambda: [a * b for a, b in pairs]),
                    best_of(lambda: [a * 2.0 for a, _ in pairs]), "x[i] * 2.0"))
    quadfun_Q = Q[:200, :200]
    figures.append(("_from_quadfun(x, Q, x) + getValue, 200 x 200 dense Q",
                    best_of(lambda: MQuadExpr._from_quadfun(v[:200], quadfun_Q, v[:200]).getValue()),
                    best_of(lambda: sp.coo_matrix(quadfun_Q)), "scipy coo_matrix(Q)"))

    lin = MLinExpr._from_mvar(x, force_full=True)
    figures.append(("full x * y, %d elements" % N, best_of(lambda: x * y),
                    best_of(lambda: MLinExpr._from_mvar(x, force_full=True)), "full MLinExpr of x"))
    figures.append(("_zeros_full(%d)" % N, best_of(lambda: MQuadExpr._zeros_full(N)),
                    best_of(lambda: MLinExpr._zeros_full(N)), "MLinExpr._zeros_full"))
    full = x * y
    assert not full._is_compact
    figures.append(("copy() of the full x * y", best_of(full.copy), best_of(lin.copy), "copy() of the full MLinExpr"))
    figures.append(("getValue() of the full x * y", best_of(full.getValue), best_of(lin.getValue),
                    "getValue() of the full MLinExpr"))
    # What the C++ passes add to the core's own per-element work.
    cells = full._qearr.tolist()
    figures.append(("copy() of the full x * y", best_of(full.copy), best_of(lambda: [c.copy() for c in cells]),
                    "QuadExpr.copy() of each cell in Python"))
    figures.append(("getValue() of the full x * y", best_of(full.getValue),
                    best_of(lambda: [c.getValue() for c in cells]), "QuadExpr.getValue() of each cell in Python"))

    print("MQuadExpr benchmarks, n = %d (best of %d)" % (N, REPEATS))
    for name, t, base, base_name in figures:
        print("  %-50s %8.4f s  = %7.2f x %s (%.4f s)" % (name, t, t / base, base_name, base))
    print("MQuadExpr operators")
    for name, t, base, base_name, n in operator_figures(v, x, y, Q, rng):
        per = "  (%.0f ns per element)" % (t / n * 1e9) if n else ""
        print("  %-50s %8.4f s  = %7.2f x %s (%.4f s)%s" % (name, t, t / base, base_name, base, per))
    model.dispose()


if __name__ == "__main__":
    main()
