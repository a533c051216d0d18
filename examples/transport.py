"""A transport model: two plants ship to three markets.

The shipments are one (2, 3) matrix variable; row sums are what each plant sends,
column sums what each market receives, and the cost is the elementwise product with
the cost matrix, summed.

Run with the package installed: python examples/transport.py
"""

import numpy as np

from tevanopy._model import Model


def main():
    supply = np.array([20.0, 30.0])              # per plant
    demand = np.array([10.0, 25.0, 15.0])        # per market
    cost = np.array([[4.0, 6.0, 9.0],            # cost[i, j]: plant i to market j
                     [5.0, 3.0, 7.0]])

    m = Model("transport")
    ship = m.addMVar((2, 3), lb=0.0, obj=cost, name="ship")  # obj= sets attribute Cost
    m.update()  # new elements have attributes only after an update

    sent = m.addConstr(ship.sum(axis=1) <= supply, name="supply")    # shape (2,)
    received = m.addConstr(ship.sum(axis=0) == demand, name="demand")  # shape (3,)
    total_cost = (cost * ship).sum()  # a 0-d MLinExpr
    m.update()

    print("shipments:", ship.shape, "variables named", ship.VLabel[0, 0], "...", ship.VLabel[1, 2])
    print("supply rows:", sent.shape, sent.CLabel, "senses", sent.CKind, "right-hand sides", sent.Level)
    print("demand rows:", received.shape, received.CLabel, "senses", received.CKind,
          "right-hand sides", received.Level)
    print("cost:", total_cost)

    # No solver here: give the variables a shipping plan and evaluate the model on it.
    plan = np.array([[10.0, 5.0, 5.0],
                     [0.0, 20.0, 10.0]])
    m._test_set_attr("X", plan)
    print("sent per plant:", ship.sum(axis=1).getValue())
    print("received per market:", ship.sum(axis=0).getValue())
    print("cost of the plan:", total_cost.getValue())

    np.testing.assert_equal((m.getAttr("NumVars"), m.getAttr("NumConstrs")), (6, 5))
    np.testing.assert_allclose(ship.Cost, cost)
    np.testing.assert_allclose(sent.Level, supply)
    np.testing.assert_allclose(received.Level, demand)
    np.testing.assert_equal(list(received.CKind), ["="] * 3)
    np.testing.assert_allclose(ship.X, plan)
    np.testing.assert_allclose(ship.sum(axis=1).getValue(), plan.sum(axis=1))
    np.testing.assert_allclose(ship.sum(axis=0).getValue(), plan.sum(axis=0))
    np.testing.assert_allclose(total_cost.getValue(), (cost * plan).sum())


if __name__ == "__main__":
    main()
