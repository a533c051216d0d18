"""A production plan over six periods: two products made on one line.

Every quantity is a (product, period) matrix variable.  Stock carries over from one
period to the next, written for all periods at once as a difference of slices along the
period axis; a product is made in a period only where the line is set up for it (a
binary variable, linked by a big-M bound); the line's hours per period are shared by
both products.  Per-product data (costs, the big-M bound) is stretched over the periods
with [:, None].

Run with the package installed: python examples/production_plan.py
"""

import numpy as np

from tevanopy._model import Model


def main():
    demand = np.array([[40.0, 0.0, 60.0, 30.0, 0.0, 50.0],     # demand[p, t]
                       [20.0, 35.0, 0.0, 25.0, 45.0, 10.0]])
    products, periods = demand.shape
    opening = np.array([10.0, 5.0])      # stock before the first period
    hours = np.array([1.0, 1.5])         # line hours per unit
    capacity = 120.0                     # line hours per period
    unit_cost = np.array([3.0, 4.0])
    holding_cost = np.array([0.5, 0.4])  # per unit kept to the next period
    setup_cost = np.array([100.0, 80.0])
    big_m = capacity / hours             # the most a period can make of each product

    m = Model("production_plan")
    shape = (products, periods)
    # obj= broadcasts as lb and ub do: one cost per product, the same in every period.
    make = m.addMVar(shape, lb=0.0, obj=unit_cost[:, None], name="make")
    stock = m.addMVar(shape, lb=0.0, obj=holding_cost[:, None], name="stock")
    setup = m.addMVar(shape, ub=1.0, obj=setup_cost[:, None], vtype="B", name="setup")
    m.update()

    # stock[:, t] = stock[:, t - 1] + make[:, t] - demand[:, t]; before period 0, the opening stock.
    carried = stock[:, 1:] - stock[:, :-1] - make[:, 1:]              # (2, 5)
    first = m.addConstr(stock[:, 0] - make[:, 0] == opening - demand[:, 0], name="first")
    balance = m.addConstr(carried == -demand[:, 1:], name="balance")
    link = m.addConstr(make <= big_m[:, None] * setup, name="link")   # (2, 6)
    used = hours @ make                                               # (6,) hours per period
    line = m.addConstr(used <= capacity, name="line")
    m.update()

    print("variables:", m.getAttr("NumVars"), "constraints:", m.getAttr("NumConstrs"))
    print("balance rows:", balance.shape, balance.CLabel[0, 0], "...", balance.CLabel[-1, -1])
    print("set-up links:", link.shape, "line rows:", line.shape)

    # No solver here: give the variables a plan chosen by hand (make a product only in
    # the periods where it is set up) and evaluate the model on it.
    make_plan = np.array([[30.0, 0.0, 90.0, 0.0, 0.0, 50.0],
                          [50.0, 0.0, 0.0, 70.0, 0.0, 10.0]])
    setup_plan = (make_plan > 0).astype(float)
    stock_plan = opening[:, None] + np.cumsum(make_plan - demand, axis=1)
    m._test_set_attr("X", np.concatenate([make_plan.ravel(), stock_plan.ravel(), setup_plan.ravel()]))

    slack = (big_m[:, None] * setup - make).getValue()
    cost = sum((v.Cost * v.X).sum() for v in (make, stock, setup))
    print("stock at the end of each period:\n", stock.X)
    print("line hours used:", used.getValue(), "of", capacity)
    print("cost of the plan:", cost)

    np.testing.assert_equal((m.getAttr("NumVars"), m.getAttr("NumConstrs")), (3 * products * periods, 30))
    np.testing.assert_equal((first.shape, balance.shape, link.shape, line.shape),
                            ((2,), (2, 5), (2, 6), (6,)))
    np.testing.assert_allclose(make.Cost, np.broadcast_to(unit_cost[:, None], shape))
    np.testing.assert_equal(setup.VKind.tolist(), [["B"] * periods] * products)
    np.testing.assert_allclose(balance.Level, -demand[:, 1:])
    np.testing.assert_allclose(first.Level, opening - demand[:, 0])
    np.testing.assert_allclose(line.Level, np.full(periods, capacity))
    np.testing.assert_allclose(stock.X, stock_plan)
    # Every constraint holds on the plan, computed by the model and by numpy alike.
    np.testing.assert_allclose(carried.getValue(), np.diff(stock_plan, axis=1) - make_plan[:, 1:])
    np.testing.assert_allclose(carried.getValue(), -demand[:, 1:])
    np.testing.assert_allclose((stock[:, 0] - make[:, 0]).getValue(), opening - demand[:, 0])
    np.testing.assert_allclose(slack, big_m[:, None] * setup_plan - make_plan)
    np.testing.assert_array_equal(slack >= 0, True)
    np.testing.assert_allclose(used.getValue(), hours @ make_plan)
    np.testing.assert_array_equal(used.getValue() <= capacity, True)
    np.testing.assert_array_equal(stock.X >= 0, True)
    np.testing.assert_allclose(cost, (unit_cost @ make_plan + holding_cost @ stock_plan
                                      + setup_cost @ setup_plan).sum())


if __name__ == "__main__":
    main()
