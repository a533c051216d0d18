"""Products of object arrays (the full forms), against baselines of the same run.

Each kernel takes the elements of the arrays it multiplies out before any element
arithmetic runs (one held reference per element, O(size) beside the O(m n k) products),
and hands numpy's object arithmetic private copies.  Figures, each printed as a ratio
against numpy's object matmul of Python floats of the same shapes (m n k float products
and sums through the interpreter's number protocol), with ns per scalar product:
  * full q @ A: the quadratic cells of x * y times a dense matrix (the object kernel)
  * full e @ M: a full linear expression times a dense matrix (the numeric kernel)
  * full e @ Y: a full linear expression times a matrix variable (the object kernel)
  * A @ X as a full expression: a dense matrix times a matrix variable (dense kernel)
  * S @ X as a full expression: a sparse matrix (1 % dense) times a matrix variable
  * full e @ A, A an object array of floats (numpy's object matmul on private copies)
  * full e * y, elementwise (numpy's object multiply on private copies; per element)
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_products.py [k]
"""

import sys
import warnings

import numpy as np
import scipy.sparse as sp

from tevanopy._model import Model
from tevanopy._ndexpr import MLinExpr
import timing

K = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
REPEATS = 5


def best_of(fn, repeats=REPEATS):
    return timing.best_of(fn, repeats)


def float_matmul(m, k, n):
    # numpy's object matmul of Python floats: m n k products and sums of objects.
    left = np.ones((m, k)).astype(object)
    right = np.ones((k, n)).astype(object)
    return best_of(lambda: left @ right)


def main():
    warnings.simplefilter("ignore", RuntimeWarning)  # the chained-product warning
    model = Model("bench")
    x = model.addMVar(K)
    y = model.addMVar(K)
    Y = model.addMVar((K, 20))
    model.update()
    rng = np.random.default_rng(0)
    A = rng.random((K, 20))
    e = (2 * x + 1)._to_full()
    q = x * y
    assert not q._is_compact and not e._is_compact

    figures = [
        ("full q @ A, q (%d,), A (%d, 20)" % (K, K), best_of(lambda: q @ A), (1, K, 20)),
        ("full e @ M, e (%d,), M (%d, 20)" % (K, K), best_of(lambda: e @ A), (1, K, 20)),
        ("full e @ Y, e (%d,), Y (%d, 20)" % (K, K), best_of(lambda: e @ Y), (1, K, 20)),
        ("A @ X full, A (20, %d), X (%d, 20)" % (K, K),
         best_of(lambda: MLinExpr._from_matmul_right_ndarray(A.T.copy(), Y)), (20, K, 20)),
    ]
    S = sp.random(200, K, density=0.01, random_state=0, format="csr")
    figures.append(("S @ X full, S (200, %d) 1 %% dense, X (%d, 20)" % (K, K),
                    best_of(lambda: MLinExpr._from_matmul_right_spmatrix(S, Y)), (200, S.nnz // 200, 20)))
    objects = A.astype(object)
    figures.append(("full e @ A, A (%d, 20) of Python floats" % K, best_of(lambda: e @ objects, repeats=3), (1, K, 20)))
    ex = (2 * x + 1)._to_full()
    figures.append(("full e * y, %d elements" % K, best_of(lambda: ex * y), (1, 1, K)))

    print("Products of object arrays, k = %d (best of %d)" % (K, REPEATS))
    for name, t, (m, k, n) in figures:
        base = float_matmul(m, k, n)
        print("  %-52s %8.4f s = %7.2f x float matmul (%.4f s), %6.0f ns per product" %
              (name, t, t / base, base, t / (m * k * n) * 1e9))
    model.dispose()


if __name__ == "__main__":
    main()
