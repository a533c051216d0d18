"""Nonlinear matrix expressions of 10**5 elements, against list comprehensions that call
the same core builders per element.

Every element of a nonlinear expression is one expression tree built by the core's
Python builders, so the builders are the cost; the figure is what the matrix classes add
on top of them.  Printed as ratios against baselines measured in the same run:
  * curvefns.exp(x) against [NLExpr(_from_exp(_from_var(v))) for v in x],
  * x ** 3 + 2.0 * x against the comprehension that makes the same calls per element
    (NLExpr._from_var, _from_pow and NLExpr for x ** 3, LinExpr(2.0, v) and
    _from_linexpr for the linear part, _from_plus and NLExpr for the sum),
  * sum() and in-place += 1.0 of the same size, against comprehensions of their builders.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_mnlexpr.py [n]
"""

import sys

import numpy as np

import timing
from tevanopy import curvefns
from tevanopy._core import LinExpr, NLExpr, _ExprTree
from tevanopy._model import Model

N = int(sys.argv[1]) if len(sys.argv) > 1 else 10**5
REPEATS = 5


def best_of(fn):
    return timing.best_of(fn, REPEATS)


def main():
    model = Model("bench")
    x = model.addMVar((N,))
    model.update()
    vs = x._vararr.tolist()
    T = _ExprTree

    def exp_baseline():
        return [NLExpr(T._from_exp(T._from_var(v))) for v in vs]

    def poly_baseline():
        c3 = T._from_constant(3)
        return [NLExpr(T._from_plus(NLExpr(T._from_pow(NLExpr._from_var(v)._root, c3))._root,
                                    T._from_linexpr(LinExpr(2.0, v)))) for v in vs]

    n = x.nl
    nles = n._nlearr.tolist()

    def sum_baseline():
        return NLExpr._from_plus(*nles)

    def iadd_baseline():
        c = T._from_constant(1.0)
        for e in nles:
            e._root = T._from_plus(e._root, c)

    def iadd():
        m = n
        m += 1.0

    cases = [
        ("curvefns.exp(x)", lambda: curvefns.exp(x), exp_baseline),
        ("x ** 3 + 2.0 * x", lambda: x ** 3 + 2.0 * x, poly_baseline),
        ("x.nl.sum()", lambda: n.sum(), sum_baseline),
        ("x.nl += 1.0", iadd, iadd_baseline),
    ]
    print("n = %d elements" % N)
    for label, ours, baseline in cases:
        t_base = best_of(baseline)
        t_ours = best_of(ours)
        print("%-22s %8.1f ms   baseline %8.1f ms   ratio %5.2f" % (label, t_ours * 1e3, t_base * 1e3, t_ours / t_base))
    assert np.shape(curvefns.exp(x)._nlearr) == (N,)
    model.dispose()


if __name__ == "__main__":
    main()
