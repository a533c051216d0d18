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

    # The stand-in has no solver: give the variables a solution to evaluate.
    amounts = np.array([1.0, 0.5, 2.0, 1.5])
    m._test_set_attr("X", amounts)
    print("nutrients at the solution:", expr.getValue())
    print("lower bounds:", x.LB)

    np.testing.assert_allclose(expr.getValue(), nutrients @ amounts)
    np.testing.assert_allclose(constrs.Level, need)


if __name__ == "__main__":
    main()
