"""Row-by-row products of a sparse matrix with a matrix variable, one compact linear
expression per row, as a model with one constraint per row builds them.

A row of a `csr_array` is a one-dimensional sparse array (scipy 1.15 and newer), which
the products read as the 1 x n row it stands for; a row of a `csr_matrix` is a 1 x n
matrix.  Either costs the row's stored entries, never the number of columns.  Figures:
  * A[i] @ y for every row of a csr_array, against the same loop over the rows of a
    csr_matrix holding the same entries (the baseline): the row taken by scipy's
    indexing and the product, as a loop writes it
  * scipy's indexing alone (`A[i]` of the csr_array against `M[i]` of the csr_matrix),
    which the package does not take part in
  * the products alone, the rows taken beforehand, against the same baseline
  * the package's part alone, `y.__rmatmul__(row)`: scipy's dispatch before it (numpy's
    array probes of the matrix variable) takes most of a product's time, alike for both
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_sparse_rows.py [rows [columns [per_row]]]
"""

import sys

import numpy as np
import scipy
import scipy.sparse as sp

from tevanopy._model import Model
import timing

ROWS = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
COLS = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
PER_ROW = int(sys.argv[3]) if len(sys.argv) > 3 else 10
REPEATS = 7


def matrix(rows, cols, per_row):
    rng = np.random.default_rng(0)
    indices = np.concatenate([np.sort(rng.choice(cols, per_row, replace=False)) for _ in range(rows)])
    indptr = np.arange(0, rows * per_row + 1, per_row)
    return sp.csr_matrix((rng.uniform(-1.0, 1.0, rows * per_row), indices, indptr), shape=(rows, cols))


def main():
    model = Model("bench")
    y = model.addMVar(COLS)
    model.update()
    M = matrix(ROWS, COLS, PER_ROW)
    A = sp.csr_array(M)
    if A[0].ndim != 1:
        sys.exit("scipy %s gives two-dimensional rows of a csr_array" % scipy.__version__)
    assert (A[0] @ y).shape == () and (M[0] @ y).shape == (1,)

    def loop(S):
        return lambda: [S[i] @ y for i in range(ROWS)]

    def products(rows):
        return lambda: [r @ y for r in rows]

    def reflected(rows):
        return lambda: [y.__rmatmul__(r) for r in rows]

    array_rows = [A[i] for i in range(ROWS)]
    matrix_rows = [M[i] for i in range(ROWS)]
    def indexing(S):
        return lambda: [S[i] for i in range(ROWS)]

    t_array, t_matrix, i_array, i_matrix, p_array, p_matrix, r_array, r_matrix = timing.best_of_each(
        [loop(A), loop(M), indexing(A), indexing(M), products(array_rows), products(matrix_rows),
         reflected(array_rows), reflected(matrix_rows)], REPEATS)

    print("A[i] @ y for %d rows of %d columns, %d entries each (scipy %s, %s rows; best of %d)"
          % (ROWS, COLS, PER_ROW, scipy.__version__, A[0].format, REPEATS))
    per = 1e6 / ROWS
    print("  %-34s %8.4f s = %5.2f x csr_matrix rows (%.4f s), %5.1f us per row"
          % ("csr_array rows, indexing included", t_array, t_array / t_matrix, t_matrix, t_array * per))
    print("  %-34s %8.4f s = %5.2f x csr_matrix rows (%.4f s), %5.1f us per row"
          % ("scipy's indexing alone", i_array, i_array / i_matrix, i_matrix, i_array * per))
    print("  %-34s %8.4f s = %5.2f x csr_matrix rows (%.4f s), %5.1f us per row"
          % ("csr_array rows, products alone", p_array, p_array / p_matrix, p_matrix, p_array * per))
    print("  %-34s %8.4f s = %5.2f x csr_matrix rows (%.4f s), %5.1f us per row"
          % ("csr_array rows, y.__rmatmul__", r_array, r_array / r_matrix, r_matrix, r_array * per))
    model.dispose()


if __name__ == "__main__":
    main()
