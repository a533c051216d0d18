"""Helpers shared by the tests."""

import os
import subprocess
import sys
import textwrap

import numpy as np


def terms(le):
    """(constant, [(coefficient, variable), ...]) of a LinExpr, in stored order."""
    return le.getConstant(), [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]


def cells(e):
    """The terms of every cell of a full expression, in row-major order."""
    return [terms(le) for le in e._learr.flat]


def vec(items):
    """A one-dimensional matrix variable over the given variables."""
    from tevanopy._ndexpr import MVar

    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return MVar(arr)


def run_fresh(code, *flags):
    """Runs code in a fresh interpreter (with the given interpreter flags), which must
    succeed; its output."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def run_optimised(code):
    """Runs code in a fresh interpreter with -O (bare assertions skipped); its output."""
    return run_fresh(code, "-O")


def tree(t):
    """An expression tree (or the tree of an NLExpr) as nested tuples: (op, *children)
    for inner nodes, ("constant", value) and ("var", variable) for leaves."""
    t = getattr(t, "_root", t)
    if t.op == "constant":
        return ("constant", t.value)
    if t.op == "var":
        return ("var", t.var)
    return (t.op, *(tree(c) for c in t.children))


def trees(m):
    """The trees of every element of a nonlinear matrix expression, as an object array
    of its shape (see tree())."""
    out = np.empty(m.shape, dtype=object)
    for idx in np.ndindex(*m.shape):
        out[idx] = tree(m._nlearr[idx])
    return out


def count_builders(monkeypatch, owner, names):
    """Wraps the static methods `names` of `owner` (the core's _ExprTree or NLExpr) to
    count their calls; returns the dict of counts, which the wrappers keep current."""
    counts = dict.fromkeys(names, 0)
    for name in names:
        fn = getattr(owner, name)

        def wrapper(*args, _fn=fn, _name=name):
            counts[_name] += 1
            return _fn(*args)

        monkeypatch.setattr(owner, name, staticmethod(wrapper))
    return counts
