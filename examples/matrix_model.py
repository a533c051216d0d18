"""A small model built with the matrix API on the in-memory platform stand-in.

Run with the package installed: python examples/matrix_model.py
"""

import numpy as np
import scipy.sparse as sp

from tevanopy._model import Model


def main():
    m = Model("diet")
    x = m.addMVar(4, lb=0.0, name="x")  # amounts of four foods
    m.update()

    nutrients = sp.csr_matrix(np.array([[2.0, 0.0, 1.0, 3.0],
                                        [0.0, 4.0, 1.0, 1.0],
                                        [1.0, 1.0, 0.0, 2.0]]))
    need = np.array([8.0, 6.0, 5.0])

    expr = nutrients @ x  # a compact linear matrix expression
    print(expr)

    constrs = m.addConstr(expr >= need, name="need")
    m.update()
    print(constrs)
    print("constraints:", m.getAttr("NumConstrs"))

    # The stand-in does not optimise: give the variables a point chosen by hand (each
    # nutrient row at least its need, no amount negative) and check it against the
    # model's own constraints and bounds.
    amounts = np.array([1.0, 1.0, 0.0, 2.0])
    m._test_set_attr("X", amounts)
    supplied = expr.getValue()
    print("a feasible point (not an optimum):", x.X)
    print("nutrients supplied:", supplied, "needed:", constrs.Level)
    print("lower bounds:", x.LB)

    np.testing.assert_allclose(supplied, nutrients @ amounts)
    np.testing.assert_allclose(constrs.Level, need)
    np.testing.assert_equal(list(constrs.CKind), [">"] * 3)
    np.testing.assert_array_equal(supplied >= constrs.Level, True)  # every row holds
    np.testing.assert_array_equal(x.X >= x.LB, True)


if __name__ == "__main__":
    main()
