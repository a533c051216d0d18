"""Constraints built from joined matrix objects: a production plan for two periods.

hstack, vstack and concatenate of tevanopy._ndexpr join matrix variables, linear,
quadratic and nonlinear matrix expressions (and numeric arrays among them), and also
constraint handles of one kind.  numpy's own functions of the same names do not: they
see each matrix object as one opaque element (see the end of main).

Run with the package installed: python examples/joins.py
"""

import numpy as np

from tevanopy._model import Model
from tevanopy._ndexpr import concatenate, hstack, vstack


def main():
    capacity = np.array([40.0, 55.0])      # machine hours per period
    demand = np.array([20.0, 15.0, 25.0])  # per product, over both periods
    hours = np.array([1.0, 2.0, 1.5])      # machine hours per unit

    m = Model("joins")
    early = m.addMVar(3, name="early")    # units of each product made in period 1
    late = m.addMVar(3, name="late")      # ... in period 2
    m.update()

    plan = vstack((early, late))          # an MVar of shape (2, 3)
    per_period = m.addConstr(plan @ hours <= capacity, name="hours")     # 2 rows
    per_product = m.addConstr(plan.sum(axis=0) >= demand, name="demand")  # 3 rows
    # One row over all six variables; a numeric array joins too (here a constant 1).
    total = m.addConstr(hstack((early, late, np.ones(1))).sum() <= 61.0, name="total")
    # Limit the change between periods, in both directions: 6 rows from one join.
    change = m.addConstr(vstack((late - early, early - late)) <= 10.0, name="change")
    m.update()

    rows = concatenate((per_period, per_product, change[0], change[1]))  # an MConstr (11,)
    rows.CGroup = 7  # one attribute write over the joined handles
    print("plan:", plan.shape, "from", early.shape, "and", late.shape)
    print("rows: hours", per_period.shape, "demand", per_product.shape, "total", total.shape,
          "change", change.shape, "->", m.getAttr("NumConstrs"), "linear constraints")
    print("joined handle:", rows, "groups", rows.CGroup)

    units = np.array([[10.0, 5.0, 10.0],
                      [10.0, 10.0, 15.0]])
    m._test_set_attr("X", units)  # early, then late: the order the variables were added
    print("hours per period:", (plan @ hours).getValue(), "of", capacity)
    print("made per product:", plan.sum(axis=0).getValue(), "of", demand)

    # numpy's hstack makes a 1-D object array holding the two MVars; its sum is
    # early + late, so comparing it adds one constraint per element (3), not one.
    wrong = np.hstack((early, late)).sum()
    right = hstack((early, late)).sum()
    print("np.hstack(...).sum():", type(wrong).__name__, wrong.shape,
          "| hstack(...).sum():", type(right).__name__, right.shape)

    np.testing.assert_equal(m.getAttr("NumConstrs"), 2 + 3 + 1 + 6)
    np.testing.assert_equal((plan.shape, change.shape, total.shape), ((2, 3), (2, 3), ()))
    np.testing.assert_equal(rows.CGroup, np.full(11, 7))
    np.testing.assert_allclose(per_period.Level, capacity)
    np.testing.assert_allclose(total.Level, 60.0)  # the constant 1 moved to the right
    np.testing.assert_allclose(plan.X, units)
    np.testing.assert_allclose((plan @ hours).getValue(), units @ hours)
    np.testing.assert_allclose(plan.sum(axis=0).getValue(), units.sum(axis=0))
    np.testing.assert_allclose(right.getValue(), units.sum())
    np.testing.assert_allclose(vstack((late - early, early - late)).getValue(),
                               np.vstack((units[1] - units[0], units[0] - units[1])))
    np.testing.assert_equal((wrong.shape, right.shape), ((3,), ()))


if __name__ == "__main__":
    main()
