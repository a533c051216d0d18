"""An elementwise nonlinear model: y = exp(x) and z = 2 sin(x) + x^2 / (x + 3) for every
element of a vector x, built with the functions of tevanopy.curvefns.

A nonlinear constraint has the form  variable == expression;  it is added with
addConstr (a comparison) or addGenConstrNL (variable and expression), one general
constraint per element.

Run with the package installed: python examples/nonlinear.py
"""

import operator

import numpy as np

from tevanopy import curvefns
from tevanopy._exception import TevanoError
from tevanopy._model import Model

# Nonlinear expressions have no getValue (a solver evaluates them); to check what was
# built, this walks the expression trees of the platform stand-in through private fields
# (MNLExpr._nlearr, NLExpr._root, and op, children, value and var of the private tree
# class). That is for showing values here only: private fields are no API to evaluate
# expressions with, and may change.
OPS = {
    "plus": lambda *args: sum(args), "minus": operator.sub, "multiply": operator.mul,
    "divide": operator.truediv, "pow": operator.pow, "uminus": operator.neg,
    "square": np.square, "sqrt": np.sqrt, "exp": np.exp, "log": np.log, "log2": np.log2,
    "log10": np.log10, "logistic": lambda v: 1.0 / (1.0 + np.exp(-v)), "sin": np.sin,
    "cos": np.cos, "tan": np.tan,
}


def evaluate(tree, solution):
    if tree.op == "constant":
        return tree.value
    if tree.op == "var":
        return solution[tree.var.__cindex__()]
    return OPS[tree.op](*(evaluate(child, solution) for child in tree.children))


def values(mnlexpr, solution):
    """The value of every element of a nonlinear matrix expression."""
    return np.array([evaluate(e._root, solution) for e in mnlexpr._nlearr.ravel()]).reshape(mnlexpr.shape)


def main():
    m = Model("nonlinear")
    x = m.addMVar(3, lb=-1.0, ub=2.0, name="x")
    y = m.addMVar(3, name="y")
    z = m.addMVar(3, lb=-10.0, name="z")
    m.update()

    growth = curvefns.exp(x)                                   # an MNLExpr of shape (3,)
    mix = 2.0 * curvefns.sin(x) + curvefns.square(x) / (x + 3.0)
    exp_rows = m.addConstr(y == growth, name="growth")         # an MGenConstr of shape (3,)
    mix_rows = m.addGenConstrNL(z, mix, name="mix")
    m.update()

    print("y == exp(x):", growth)
    print("z == 2 sin(x) + x^2 / (x + 3):", mix)
    print("general constraints:", exp_rows, mix_rows, "->", m.getAttr("NumGenConstrs"))
    print("their labels:", exp_rows.GLabel, mix_rows.GLabel)   # named as linear rows are
    try:
        m.addConstr(y <= growth)
    except TevanoError as e:
        print("y <= exp(x) is refused:", e)

    # Variables in creation order: x, y, z.
    xv = np.array([-0.5, 0.0, 1.5])
    m._test_set_attr("X", np.concatenate([xv, np.exp(xv), np.zeros(3)]))
    solution = np.concatenate([x.X, y.X, z.X])
    print("at x =", x.X, "exp(x) =", values(growth, solution), "mix =", values(mix, solution))

    np.testing.assert_equal(m.getAttr("NumGenConstrs"), 6)
    np.testing.assert_equal((exp_rows.shape, mix_rows.shape), ((3,), (3,)))
    np.testing.assert_equal(exp_rows.GLabel.tolist(), ["growth[0]", "growth[1]", "growth[2]"])
    np.testing.assert_equal(mix_rows.GLabel.tolist(), ["mix[0]", "mix[1]", "mix[2]"])
    np.testing.assert_allclose(values(growth, solution), np.exp(xv))
    np.testing.assert_allclose(values(mix, solution), 2.0 * np.sin(xv) + xv**2 / (xv + 3.0))
    np.testing.assert_allclose(values(curvefns.log(x + 2.0), solution), np.log(xv + 2.0))
    np.testing.assert_allclose(y.X, values(growth, solution))  # the values given satisfy y == exp(x)


if __name__ == "__main__":
    main()
