"""A model written one row at a time from the rows of a scipy sparse array: a linear row
A[i] @ x <= b[i] and a nonlinear row s_i == A[i] @ exp(y) for every row i of A, as a
model often states a row per data record (a capacity, a sum of exponentials).

The row handles that addConstr returns are zero-dimensional matrix handles: hstack joins
them into one handle (MConstr.fromlist takes scalar Constrs only).  A row costs its
stored entries, whatever the number of columns; where the rows are at hand all at once,
the same rows in bulk, m.addConstr(A @ x <= b) and m.addConstr(s == A @ exp(y)), are the
fast path: one call for all of them.

Run with the package installed: python examples/sparse_rows.py
"""

import numpy as np
import scipy
import scipy.sparse as sp

from tevanopy import curvefns
from tevanopy._model import Model
from tevanopy._ndexpr import MGenConstr, hstack

SCIPY = tuple(int(part) for part in scipy.__version__.split(".")[:2])


def row_times(A, i, v):
    """A[i] @ v, a 0-d expression.  Before scipy 1.15 a csr_array gives no single row
    (A[i] raises NotImplementedError); there the (1, n) array A[[i]] gives the product of
    shape (1,) whose one element is the same."""
    if SCIPY >= (1, 15):
        return A[i] @ v
    return (A[[i]] @ v)[0]


def value(tree, solution):
    """The value of a nonlinear expression tree of the stand-in at a point (private fields,
    read here only to show what was built: they are no API)."""
    args = [value(child, solution) for child in tree.children]
    if tree.op == "plus":
        return sum(args)
    if tree.op == "multiply":
        return np.prod(args)
    if tree.op == "exp":
        return np.exp(args[0])
    return tree.value if tree.op == "constant" else solution[tree.var.__cindex__()]


def main():
    rng = np.random.default_rng(7)
    k, n = 5, 40
    A = sp.csr_array(rng.uniform(0.0, 1.0, (k, n)) * (rng.uniform(0.0, 1.0, (k, n)) < 0.15))
    b = np.full(k, 10.0)

    m = Model("rows")
    x = m.addMVar(n, name="x")
    y = m.addMVar(n, lb=-5.0, ub=1.0, name="y")
    s = m.addMVar(k, name="s")                    # a nonlinear row reads variable == expression
    m.update()

    linear, nonlinear, exprs = [], [], []
    for i in range(k):
        linear.append(m.addConstr(row_times(A, i, x) <= b[i], name=f"cap[{i}]"))
        e = row_times(A, i, curvefns.exp(y))      # a 0-d MNLExpr
        nonlinear.append(m.addConstr(s[i] == e, name=f"sumexp[{i}]"))
        exprs.append(e)
    m.update()
    caps = hstack(linear)                         # one MConstr of shape (k,)
    sumexp = hstack(nonlinear)
    print("stored entries per row of A:", np.diff(A.indptr))
    print("linear rows:", caps, caps.CLabel, "nonlinear rows:", sumexp, sumexp.GLabel)
    print("row 0, nonlinear:", exprs[0])

    # The stand-in does not optimise: give the variables a point (in creation order x, y,
    # then the row sums) and check what each row gives there against numpy.
    xv, yv = rng.uniform(0.0, 2.0, n), rng.uniform(-5.0, 1.0, n)
    m._test_set_attr("X", np.concatenate([xv, yv, A @ np.exp(yv)]))
    row_values = np.array([row_times(A, i, x).getValue() for i in range(k)])
    solution = np.concatenate([x.X, y.X, s.X])
    nl_values = np.array([value(e._nlearr.item()._root, solution) for e in exprs])
    print("A @ x at the point:", row_values, "bounds:", caps.Level)
    print("A @ exp(y) at the point:", nl_values)

    assert caps.shape == (k,) and isinstance(sumexp, MGenConstr) and sumexp.shape == (k,)
    np.testing.assert_equal(m.getAttr("NumConstrs"), k)
    np.testing.assert_equal(m.getAttr("NumGenConstrs"), k)
    np.testing.assert_equal(caps.CLabel.tolist(), [f"cap[{i}]" for i in range(k)])
    np.testing.assert_allclose(caps.Level, b)
    np.testing.assert_allclose(row_values, A @ xv)
    np.testing.assert_allclose(nl_values, A @ np.exp(yv))
    np.testing.assert_allclose(s.X, nl_values)


if __name__ == "__main__":
    main()
