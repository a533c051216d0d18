"""A supply network keyed by tuples: three plants ship to four markets over four weeks,
along eight of the twelve (plant, market) arcs.

The data is keyed by tuples, as in a tuple-indexed modelling layer; the variables are
matrix variables indexed by position (a plant's, a market's or an arc's row, a week's
column), and each constraint is written in the idiom that fits it:
  - a limit on a single variable is a bound, given when the variables are made (a
    plant's capacity in a week, an arc's limit);
  - rows over the whole network are written in bulk, as numpy would: the keys give
    sparse incidence matrices (Out: which arcs leave a plant, Into: which reach a
    market), and `Out @ ship == make` balances every plant in every week, `Into @ ship
    >= demand` serves every market in every week, one call each;
  - rows that loop over a subset of the keys (the arcs that share a mountain road) are
    written over the scalar Vars of ship.tolist(), keyed by keydict and summed by
    quicksum (or keydict.sum, which sums over a key pattern).
An element taken by indexing, ship[a, w], is a 0-d matrix variable, not a Var: every sum
of such elements builds scipy sparse matrices, so quicksum(ship[a, w] for ...) costs
much more a row than the same sum of Vars.

Run with the package installed: python examples/supply_network.py
"""

import numpy as np
import scipy.sparse as sp

from tevanopy._helpers import multidict, quicksum
from tevanopy._keydict import keydict
from tevanopy._model import Model
from tevanopy._ndexpr import MConstr


def main():
    plants = ["Lyon", "Turin", "Basel"]
    markets = ["Paris", "Milan", "Munich", "Vienna"]
    weeks = [1, 2, 3, 4]
    # arc: [cost per unit, most shipped in a week]
    arcs, arc_cost, arc_limit = multidict({
        ("Lyon", "Paris"): [4.0, 60.0], ("Lyon", "Milan"): [7.0, 30.0],
        ("Turin", "Milan"): [2.0, 80.0], ("Turin", "Munich"): [8.0, 40.0],
        ("Turin", "Vienna"): [9.0, 30.0], ("Basel", "Paris"): [6.0, 40.0],
        ("Basel", "Munich"): [3.0, 70.0], ("Basel", "Vienna"): [5.0, 50.0],
    })
    make_cost = {"Lyon": 5.0, "Turin": 4.0, "Basel": 6.0}
    capacity = {"Lyon": 80.0, "Turin": 100.0, "Basel": 110.0}    # in a week
    material = {"Lyon": 220.0, "Turin": 320.0, "Basel": 380.0}   # over the four weeks
    weekly = {"Paris": [50, 40, 60, 45], "Milan": [70, 80, 60, 75],
              "Munich": [60, 55, 65, 70], "Vienna": [40, 45, 35, 50]}
    demand = {(k, t): float(d) for k in markets for t, d in zip(weeks, weekly[k])}
    mountain_pass = [("Turin", "Munich"), ("Turin", "Vienna")]  # share one road
    pass_limit = 40.0                                            # in a week

    # Positions of the keys in the matrix variables.
    plant_row = {p: i for i, p in enumerate(plants)}
    market_row = {k: i for i, k in enumerate(markets)}
    arc_row = {a: i for i, a in enumerate(arcs)}
    # The network as numpy sees it: arc j leaves plant i where Out[i, j] is 1, and reaches
    # market i where Into[i, j] is 1.
    columns = np.arange(len(arcs))
    ones = np.ones(len(arcs))
    Out = sp.csr_array((ones, ([plant_row[a[0]] for a in arcs], columns)), shape=(len(plants), len(arcs)))
    Into = sp.csr_array((ones, ([market_row[a[1]] for a in arcs], columns)), shape=(len(markets), len(arcs)))
    demand_table = np.array([[demand[k, t] for t in weeks] for k in markets])            # (4, 4)

    m = Model("network")
    # A plant's capacity and an arc's limit in a week are bounds; ub= and obj= broadcast:
    # one value a row, the same in every week.
    make = m.addMVar((len(plants), len(weeks)), ub=np.array([capacity[p] for p in plants])[:, None],
                     obj=np.array([make_cost[p] for p in plants])[:, None], name="make")
    ship = m.addMVar((len(arcs), len(weeks)), ub=np.array([arc_limit[a] for a in arcs])[:, None],
                     obj=np.array([arc_cost[a] for a in arcs])[:, None], name="ship")
    m.update()

    # Rows over the whole network, in bulk: each a (plants or markets, weeks) handle.
    balance = m.addConstr(Out @ ship == make, name="balance")
    served = m.addConstr(Into @ ship >= demand_table, name="demand")
    raw = m.addConstr(make.sum(axis=1) <= np.array([material[p] for p in plants]), name="material")

    # Rows written as loops over keys: the Vars of ship, keyed by (plant, market, week).
    # ship.tolist() gives one list a row; reshape(-1) lists them all in the keys' order.
    flow = keydict(zip([a + (t,) for a in arcs for t in weeks], ship.reshape(-1).tolist()))
    through = {t: quicksum(flow[a + (t,)] for a in mountain_pass) for t in weeks}
    # Each row over Vars is a Constr; MConstr.fromlist joins them into one handle.
    road = MConstr.fromlist([m.addConstr(through[t] <= pass_limit, name="pass_%d" % t) for t in weeks])
    # keydict.sum over a key pattern: what reaches a market in a week, a LinExpr, the keyed
    # form of a row of Into @ ship (checked against it below).
    received = {(k, t): flow.sum("*", k, t) for k in markets for t in weeks}
    m.update()

    print("variables:", m.getAttr("NumVars"), "constraints:", m.getAttr("NumConstrs"))
    print("balance", balance.shape, "demand", served.shape, "material", raw.shape, "pass", road.shape)
    print("arcs leaving Turin:", list(arcs.select("Turin", "*")), "Out row:", Out.toarray()[plant_row["Turin"]])
    print("received in Munich, week 2:", received["Munich", 2])
    print("rows:", served.CLabel[0, 0], "...", served.CLabel[-1, -1], "|", raw.CLabel, "|", road.CLabel)

    # No solver here: give the variables a plan chosen by hand and evaluate the model on it.
    ship_plan = np.array([[30.0, 40.0, 40.0, 45.0],    # rows in the order of arcs
                          [20.0, 0.0, 10.0, 25.0],
                          [50.0, 80.0, 50.0, 50.0],
                          [0.0, 0.0, 0.0, 10.0],
                          [20.0, 20.0, 15.0, 20.0],
                          [20.0, 0.0, 20.0, 0.0],
                          [60.0, 55.0, 65.0, 60.0],
                          [20.0, 25.0, 20.0, 30.0]])
    make_plan = Out @ ship_plan
    m._test_set_attr("X", np.concatenate([make_plan.ravel(), ship_plan.ravel()]))
    cost = (make.Cost * make.X).sum() + (ship.Cost * ship.X).sum()
    print("made:\n", make.X)
    print("cost of the plan:", cost)

    np.testing.assert_equal((m.getAttr("NumVars"), m.getAttr("NumConstrs")),
                            (3 * 4 + 8 * 4, 12 + 16 + 3 + 4))
    np.testing.assert_equal((balance.shape, served.shape, raw.shape, road.shape), ((3, 4), (4, 4), (3,), (4,)))
    np.testing.assert_allclose(make.UB, np.repeat([[capacity[p]] for p in plants], len(weeks), axis=1))
    np.testing.assert_allclose(ship.UB, np.repeat([[arc_limit[a]] for a in arcs], len(weeks), axis=1))
    np.testing.assert_allclose(balance.Level, 0.0)
    np.testing.assert_allclose(served.Level, demand_table)
    np.testing.assert_equal(served.CKind.tolist(), [[">"] * 4] * 4)
    np.testing.assert_equal(served.CLabel[market_row["Vienna"], 2], "demand[%d,2]" % market_row["Vienna"])
    np.testing.assert_allclose(raw.Level, [material[p] for p in plants])
    np.testing.assert_allclose(road.Level, pass_limit)
    # Every row's value on the plan, computed by the model, by the keys and by numpy
    # alike; every row holds.
    np.testing.assert_allclose(make.X, make_plan)
    np.testing.assert_allclose((Out @ ship - make).getValue(), 0.0)
    shipped_in = (Into @ ship).getValue()
    np.testing.assert_allclose(shipped_in, [[received[k, t].getValue() for t in weeks] for k in markets])
    np.testing.assert_allclose(shipped_in, Into @ ship_plan)
    np.testing.assert_array_equal(shipped_in >= demand_table, True)
    used = make.sum(axis=1).getValue()
    np.testing.assert_allclose(used, make_plan.sum(axis=1))
    np.testing.assert_array_equal(used <= raw.Level, True)
    through_values = np.array([through[t].getValue() for t in weeks])
    np.testing.assert_allclose(through_values,
                               ship_plan[[arc_row[a] for a in mountain_pass]].sum(axis=0))
    np.testing.assert_array_equal(through_values <= pass_limit, True)
    np.testing.assert_array_equal(make.X <= make.UB, True)
    np.testing.assert_array_equal(ship.X <= ship.UB, True)
    np.testing.assert_allclose(cost, np.array(list(make_cost.values())) @ make_plan.sum(axis=1)
                               + np.array([arc_cost[a] for a in arcs]) @ ship_plan.sum(axis=1))


if __name__ == "__main__":
    main()
