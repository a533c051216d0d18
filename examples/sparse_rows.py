"""A model written one row at a time from the rows of a scipy sparse array: a linear row
A[i] @ x <= b[i] and a nonlinear row s_i == A[i] @ exp(y) for every row i of A, as a
model often states a row per data record (a capacity, a sum of exponentials); and the
same rows in bulk, m.addConstr(A @ x <= b) and m.addConstr(s == A @ exp(y)), one call
for all of them.

The row handles that addConstr returns are zero-dimensional matrix handles: hstack joins
them into one handle (MConstr.fromlist takes scalar Constrs only).  A row costs its
stored entries, whatever the number of columns; where the rows are at hand all at once,
the bulk form is the fast path, and it builds the same rows.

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


def value(nl, solution):
    """The value of a nonlinear expression at a point.  Nonlinear expressions have no
    getValue (a solver evaluates them); their text form, which the stand-in writes with
    numpy's names (`exp`, `*`, `+`) and variable j as `x<j>`, is evaluated here instead."""
    names = {"x%d" % j: v for j, v in enumerate(solution)}
    return eval(str(nl), {"__builtins__": {}, "exp": np.exp}, names)


def variables(m, n, k):
    """x (n), y (n, between -5 and 1) and s (k, the row sums: a nonlinear row reads
    variable == expression), made in this order in every model."""
    x = m.addMVar(n, name="x")
    y = m.addMVar(n, lb=-5.0, ub=1.0, name="y")
    s = m.addMVar(k, name="s")
    m.update()
    return x, y, s


def main():
    rng = np.random.default_rng(7)
    k, n = 5, 40
    A = sp.csr_array(rng.uniform(0.0, 1.0, (k, n)) * (rng.uniform(0.0, 1.0, (k, n)) < 0.15))
    b = np.full(k, 10.0)

    # One row at a time.
    m = Model("rows")
    x, y, s = variables(m, n, k)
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

    # The same rows in bulk, in a model of their own over the same variables: one call for
    # the linear rows and one for the nonlinear ones, each named row by row.
    bulk = Model("bulk")
    bx, by, bs = variables(bulk, n, k)
    lhs, sums = A @ bx, A @ curvefns.exp(by)      # an MLinExpr and an MNLExpr of shape (k,)
    bulk_caps = bulk.addConstr(lhs <= b, name="cap")
    bulk_sumexp = bulk.addConstr(bs == sums, name="sumexp")
    bulk.update()
    print("in bulk:", bulk_caps, bulk_caps.CLabel, bulk_sumexp, bulk_sumexp.GLabel)

    # The stand-in does not optimise: give the variables a point (in creation order x, y,
    # then the row sums) and check what each row gives there against numpy.
    xv, yv = rng.uniform(0.0, 2.0, n), rng.uniform(-5.0, 1.0, n)
    point = np.concatenate([xv, yv, A @ np.exp(yv)])
    for model in (m, bulk):
        model._test_set_attr("X", point)
    row_values = np.array([row_times(A, i, x).getValue() for i in range(k)])
    nl_values = np.array([value(e.item(), point) for e in exprs])
    print("A @ x at the point:", row_values, "bounds:", caps.Level)
    print("A @ exp(y) at the point:", nl_values)

    assert caps.shape == (k,) and isinstance(sumexp, MGenConstr) and sumexp.shape == (k,)
    assert bulk_caps.shape == (k,) and isinstance(bulk_sumexp, MGenConstr) and bulk_sumexp.shape == (k,)
    for model in (m, bulk):
        np.testing.assert_equal(model.getAttr("NumConstrs"), k)
        np.testing.assert_equal(model.getAttr("NumGenConstrs"), k)
    np.testing.assert_equal(caps.CLabel.tolist(), [f"cap[{i}]" for i in range(k)])
    np.testing.assert_equal(bulk_caps.CLabel.tolist(), caps.CLabel.tolist())
    np.testing.assert_equal(bulk_sumexp.GLabel.tolist(), sumexp.GLabel.tolist())
    np.testing.assert_allclose(caps.Level, b)
    np.testing.assert_allclose(bulk_caps.Level, b)
    np.testing.assert_allclose(row_values, A @ xv)
    np.testing.assert_allclose(lhs.getValue(), row_values)
    np.testing.assert_allclose(nl_values, A @ np.exp(yv))
    # Row by row, the bulk form's nonlinear rows are the same expressions.
    np.testing.assert_equal([str(sums[i].item()) for i in range(k)], [str(e.item()) for e in exprs])
    np.testing.assert_allclose(s.X, nl_values)
    np.testing.assert_allclose(bs.X, nl_values)


if __name__ == "__main__":
    main()
