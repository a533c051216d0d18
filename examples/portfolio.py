"""A mean-variance portfolio: weights of three assets with a budget, a return target
and a bound on the variance x' Q x.

Run with the package installed: python examples/portfolio.py
"""

import numpy as np

from tevanopy._model import Model


def main():
    mu = np.array([0.08, 0.12, 0.10])        # expected returns
    Q = np.array([[0.10, 0.02, 0.04],        # covariance
                  [0.02, 0.20, 0.06],
                  [0.04, 0.06, 0.15]])

    m = Model("portfolio")
    w = m.addMVar(3, lb=0.0, ub=1.0, name="w")
    m.update()

    variance = w @ Q @ w   # a 0-d MQuadExpr (compact: w, Q, w)
    expected = mu @ w      # a 0-d MLinExpr
    budget = m.addConstr(w.sum() == 1.0, name="budget")
    target = m.addConstr(expected >= 0.10, name="return")
    risk = m.addConstr(variance <= 0.09, name="risk")  # a quadratic constraint
    m.update()

    print("variance:", type(variance).__name__, variance)
    print("expected return:", type(expected).__name__, expected)
    print("constraints:", budget.CLabel, target.CLabel, "(linear);", risk.QLabel, "(quadratic)",
          "with right-hand side", risk.QLevel)

    # No solver here: give the weights values and evaluate the model on them.
    weights = np.array([0.3, 0.3, 0.4])
    m._test_set_attr("X", weights)
    print("at weights", weights, "variance", variance.getValue(),
          "expected return", expected.getValue())

    np.testing.assert_equal((m.getAttr("NumConstrs"), m.getAttr("NumQConstrs")), (2, 1))
    np.testing.assert_equal((budget.CKind, target.CKind, risk.QKind), ("=", ">", "<"))
    np.testing.assert_allclose(risk.QLevel, 0.09)
    np.testing.assert_allclose(variance.getValue(), weights @ Q @ weights)
    np.testing.assert_allclose(expected.getValue(), mu @ weights)
    np.testing.assert_allclose(w.sum().getValue(), 1.0)


if __name__ == "__main__":
    main()
