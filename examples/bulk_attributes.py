"""Tuple-keyed data, attributes in bulk and a batch request.

Arc data split with multidict, flows kept in a keydict over the variables of one
MVar, sums by pattern, attributes read and written for all elements at once, and the
solution of a batch request read through a Batch handle.

Run with the package installed: python examples/bulk_attributes.py
"""

import json
import os
import tempfile

import numpy as np

from tevanopy._batch import Batch
from tevanopy._helpers import multidict, quicksum
from tevanopy._keydict import keydict
from tevanopy._keylist import keylist
from tevanopy._model import Model, _test_add_batch
from tevanopy._ndexpr import MConstr


def main():
    # arc: [capacity, cost per unit]
    arcs, capacity, cost = multidict({
        ("A", "X"): [10.0, 4.0], ("A", "Y"): [15.0, 6.0],
        ("B", "X"): [20.0, 5.0], ("B", "Y"): [5.0, 3.0],
    })
    plants = keylist(["A", "B"])

    m = Model("flows")
    x = m.addMVar(len(arcs), name="flow")
    m.update()
    flow = keydict(zip(arcs, x.tolist()))  # arc -> its variable

    # Bulk attribute writes: one value per element, or one value for all.
    x.UB = [capacity[a] for a in arcs]
    x.Cost = [cost[a] for a in arcs]
    x.VLabel = ["flow_" + i + j for i, j in arcs]
    x[2:].LB = 1.0

    out = [m.addConstr(flow.sum(p, "*") <= 18.0, name="out_" + p) for p in plants]
    into_x = m.addConstr(quicksum(flow.select("*", "X")) >= 12.0, name="into_X")
    m.update()

    print("arcs:", list(arcs), "leaving A:", list(arcs.select("A", "*")))
    print("flow out of A:", flow.sum("A", "*"), "| into X:", quicksum(flow.select("*", "X")))
    print("cost:", flow.prod(cost))
    print("UB", x.UB, "LB", x.LB, "labels", x.VLabel)
    rows = MConstr.fromlist(out + [into_x])  # one handle over scalar constraints
    print("constraints:", rows.CLabel, rows.CKind, rows.Level)

    # No solver here: give the flows values and read them back in bulk.
    values = np.array([8.0, 3.0, 6.0, 2.0])
    m._test_set_attr("X", values)
    print("X", x.X, "cost", flow.prod(cost).getValue())

    np.testing.assert_equal(len(arcs.select("*", "Y")), 2)
    np.testing.assert_allclose(x.UB, [10.0, 15.0, 20.0, 5.0])
    np.testing.assert_allclose(x.LB, [0.0, 0.0, 1.0, 1.0])
    np.testing.assert_equal(list(x.VLabel), ["flow_AX", "flow_AY", "flow_BX", "flow_BY"])
    np.testing.assert_allclose(x.X, values)
    np.testing.assert_allclose(flow.prod(cost).getValue(), values @ x.Cost)
    np.testing.assert_allclose(flow.sum("A", "*").getValue(), values[:2].sum())
    np.testing.assert_allclose(quicksum(flow.select("*", "X")).getValue(), values[[0, 2]].sum())
    np.testing.assert_allclose(quicksum(x).getValue(), values.sum())  # a 0-d MLinExpr
    np.testing.assert_equal(m.getAttr("NumConstrs"), 3)
    np.testing.assert_equal(list(rows.CLabel), ["out_A", "out_B", "into_X"])
    np.testing.assert_allclose(rows.Level, [18.0, 18.0, 12.0])

    # A batch request: the server is not reachable here, so register one in the
    # stand-in's table; a real program opens the request by its identifier.
    solution = {"X": values.tolist()}
    _test_add_batch("night-run", 6, 0, "", json.dumps(solution))  # status 6: completed
    with Batch("night-run") as batch:
        print(batch, "status", batch.BatchStatus, "error code", batch.BatchErrorCode)
        text = batch.getJSONSolution()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "solution.json")
            batch.writeJSONSolution(path)
            with open(path) as f:
                written = f.read()
        print("solution:", text)
        np.testing.assert_equal((batch.BatchID, batch.BatchStatus), ("night-run", 6))
        np.testing.assert_equal(written, text)
        np.testing.assert_allclose(json.loads(text)["X"], x.X)
    print("after the with block:", batch)  # the handle has been released


if __name__ == "__main__":
    main()
