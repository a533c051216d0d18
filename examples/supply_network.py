"""A supply network keyed by tuples: three plants ship to four markets over four weeks,
along eight of the twelve (plant, market) arcs.

The data is keyed by tuples, as in a tuple-indexed modelling layer; the variables are
matrix variables indexed by position (a plant's or an arc's row, a week's column), and
each constraint is written in one of two idioms that stay cheap:
  - slices, lists of rows and .sum() of the matrix variable, for rows over a block of it
    (what leaves a plant each week, a plant's production over the weeks);
  - the scalar Vars of x.tolist(), keyed by keydict and summed by keydict.sum or
    quicksum, for rows written as loops over keys.
An element taken by indexing, ship[a, w], is a 0-d matrix variable, not a Var: every sum
of such elements builds scipy sparse matrices, so quicksum(ship[a, w] for ...) costs
milliseconds a row where the same sum of Vars costs microseconds.

Run with the package installed: python examples/supply_network.py
"""

import numpy as np

from tevanopy._helpers import multidict, quicksum
from tevanopy._keydict import keydict
from tevanopy._model import Model
from tevanopy._ndexpr import MConstr, hstack, vstack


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
    arc_row = {a: i for i, a in enumerate(arcs)}

    m = Model("network")
    # obj= and ub= broadcast: one value a row, the same in every week.
    make = m.addMVar((len(plants), len(weeks)), obj=np.array([make_cost[p] for p in plants])[:, None],
                     name="make")
    ship = m.addMVar((len(arcs), len(weeks)), ub=np.array([arc_limit[a] for a in arcs])[:, None],
                     obj=np.array([arc_cost[a] for a in arcs])[:, None], name="ship")
    m.update()

    # Rows over blocks, in bulk: a plant's capacity every week, one (3, 4) handle.
    cap = m.addConstr(make <= np.array([capacity[p] for p in plants])[:, None], name="capacity")
    # What leaves a plant each week is what it makes: the plant's arcs as a list of rows,
    # summed over them (axis 0), one (4,) handle a plant, joined into (3, 4).
    leaving = {p: [arc_row[a] for a in arcs.select(p, "*")] for p in plants}
    sent = {p: ship[leaving[p]].sum(axis=0) for p in plants}
    balance = vstack([m.addConstr(sent[p] == make[plant_row[p]], name="balance_" + p) for p in plants])
    # One row a plant over the four weeks: make[i].sum() is a 0-d expression, so each row
    # is a 0-d MConstr; hstack joins them into one handle.
    used = {p: make[plant_row[p]].sum() for p in plants}
    raw = hstack([m.addConstr(used[p] <= material[p], name="material_" + p) for p in plants])

    # Rows written as loops over keys: the Vars of ship, keyed by (plant, market, week).
    # ship.tolist() gives one list a row; reshape(-1) lists them all in the keys' order.
    flow = keydict(zip([a + (t,) for a in arcs for t in weeks], ship.reshape(-1).tolist()))
    received = {(k, t): flow.sum("*", k, t) for k in markets for t in weeks}   # LinExprs
    through = {t: quicksum(flow[a + (t,)] for a in mountain_pass) for t in weeks}
    # Each row over Vars is a Constr; MConstr.fromlist joins them into one handle.
    served = MConstr.fromlist([m.addConstr(received[k, t] >= demand[k, t], name="demand_%s_%d" % (k, t))
                               for k in markets for t in weeks])
    road = MConstr.fromlist([m.addConstr(through[t] <= pass_limit, name="pass_%d" % t) for t in weeks])
    m.update()

    print("variables:", m.getAttr("NumVars"), "constraints:", m.getAttr("NumConstrs"))
    print("capacity", cap.shape, "balance", balance.shape, "material", raw.shape,
          "demand", served.shape, "pass", road.shape)
    print("leaving Turin:", list(arcs.select("Turin", "*")), "rows", leaving["Turin"])
    print("received in Munich, week 2:", received["Munich", 2])
    print("rows:", served.CLabel[0], "...", served.CLabel[-1], "|", raw.CLabel)

    # No solver here: give the variables a plan chosen by hand and evaluate the model on it.
    ship_plan = np.array([[30.0, 40.0, 40.0, 45.0],    # rows in the order of arcs
                          [20.0, 0.0, 10.0, 25.0],
                          [50.0, 80.0, 50.0, 50.0],
                          [0.0, 0.0, 0.0, 10.0],
                          [20.0, 20.0, 15.0, 20.0],
                          [20.0, 0.0, 20.0, 0.0],
                          [60.0, 55.0, 65.0, 60.0],
                          [20.0, 25.0, 20.0, 30.0]])
    # The keys as numpy sees them: which arcs leave each plant, which reach each market.
    out_of = np.array([[a[0] == p for a in arcs] for p in plants], dtype=float)    # (3, 8)
    into = np.array([[a[1] == k for a in arcs] for k in markets], dtype=float)     # (4, 8)
    make_plan = out_of @ ship_plan
    m._test_set_attr("X", np.concatenate([make_plan.ravel(), ship_plan.ravel()]))
    cost = (make.Cost * make.X).sum() + (ship.Cost * ship.X).sum()
    print("made:\n", make.X)
    print("cost of the plan:", cost)

    demand_table = np.array([[demand[k, t] for t in weeks] for k in markets])
    np.testing.assert_equal((m.getAttr("NumVars"), m.getAttr("NumConstrs")),
                            (3 * 4 + 8 * 4, 12 + 12 + 3 + 16 + 4))
    np.testing.assert_equal((cap.shape, balance.shape, raw.shape, served.shape, road.shape),
                            ((3, 4), (3, 4), (3,), (16,), (4,)))
    np.testing.assert_allclose(ship.UB, np.repeat([[arc_limit[a]] for a in arcs], len(weeks), axis=1))
    np.testing.assert_allclose(cap.Level, np.repeat([[capacity[p]] for p in plants], len(weeks), axis=1))
    np.testing.assert_allclose(balance.Level, 0.0)
    np.testing.assert_allclose(raw.Level, [material[p] for p in plants])
    np.testing.assert_allclose(served.Level, demand_table.ravel())
    np.testing.assert_equal(list(served.CKind), [">"] * 16)
    np.testing.assert_allclose(road.Level, pass_limit)
    # Every row's value on the plan, computed by the model and by numpy alike; every row holds.
    np.testing.assert_allclose(make.X, make_plan)
    np.testing.assert_allclose(np.array([sent[p].getValue() for p in plants]), out_of @ ship_plan)
    used_values = np.array([used[p].getValue() for p in plants])
    np.testing.assert_allclose(used_values, make_plan.sum(axis=1))
    np.testing.assert_array_equal(used_values <= raw.Level, True)
    received_values = np.array([[received[k, t].getValue() for t in weeks] for k in markets])
    np.testing.assert_allclose(received_values, into @ ship_plan)
    np.testing.assert_array_equal(received_values >= demand_table, True)
    through_values = np.array([through[t].getValue() for t in weeks])
    np.testing.assert_allclose(through_values,
                               ship_plan[[arc_row[a] for a in mountain_pass]].sum(axis=0))
    np.testing.assert_array_equal(through_values <= pass_limit, True)
    np.testing.assert_array_equal(make.X <= cap.Level, True)
    np.testing.assert_array_equal(ship.X <= ship.UB, True)
    np.testing.assert_allclose(cost, np.array(list(make_cost.values())) @ make_plan.sum(axis=1)
                               + np.array([arc_cost[a] for a in arcs]) @ ship_plan.sum(axis=1))


if __name__ == "__main__":
    main()
