"""Products of object arrays whose element code reallocates an operand.

An element's arithmetic is Python code, which may resize the very array being
multiplied (`resize` with refcheck=False moves its buffer).  Every product takes the
elements out before element code runs, so it never reads the freed buffer and gives
the product of the elements as they were: the same cells as the product whose elements
move nothing.  The cases run in one child under MALLOC_PERTURB_, each in a process of
its own forked from it, where a stale read crashes the one case.  The arrays hold more
than 128 objects: numpy keeps smaller buffers for reuse instead of freeing them."""

import pytest

from testtools import run_fresh

CHILD = """
import os
import sys
import warnings

import numpy as np
from tevanopy._model import Model
from tevanopy._ndexpr import MLinExpr, MQuadExpr, MVar

warnings.simplefilter("ignore", RuntimeWarning)  # the chained-product warning
N = 130
model = Model("child")
x = model.addMVar(N)
y = model.addMVar(N)
w = model.addMVar((2, N))
z = model.addMVar((2, N, 2))
model.update()


class Number:
    # A number whose product with a `trigger` (any operand for None) runs Python code
    # that moves the buffer of each of `targets` once and puts its shape back, so that
    # the product goes on over arrays that look alike.  Garbage takes the freed buffer
    # at once (the allocator would otherwise hand it back when the shape is restored).
    moving = False
    trigger = None
    targets = []
    moved = []
    garbage = []

    def __init__(self, value):
        self.value = value

    def __mul__(self, other):
        if Number.moving and Number.trigger in (None, type(other).__name__):
            for a in Number.targets:
                if not any(a is b for b in Number.moved):
                    Number.moved.append(a)
                    shape, size = a.shape, a.nbytes
                    a.resize((2000, 2000), refcheck=False)
                    Number.garbage.append(np.full(size, 0xA5, dtype=np.uint8))
                    a.resize(shape, refcheck=False)
        return self.value * other

    __rmul__ = __mul__


def numbers(*shape):
    out = np.empty(shape, dtype=object)
    out.flat[:] = [float(k % 5 + 1) for k in range(out.size)]
    out.flat[0] = Number(2.0)
    return out


def variables(mvar):
    # The matrix variable's variables with a Number second (the first one names the
    # model).
    out = mvar._vararr.copy()
    out.flat[1] = Number(2.0)
    return out


def cells(r):
    if isinstance(r, MQuadExpr):
        return [str(c) for c in r._qearr.flat] + cells(r._ndle)
    full = r._to_full() if r._is_compact else r
    return [str(c) for c in full._learr.flat]


def outcome(case, moving):
    setup, targets, product, trigger = case
    Number.moving = False
    names = dict(globals())
    exec(setup, names)
    Number.targets = [eval(t, names) for t in targets]
    Number.trigger, Number.moved = trigger, []
    Number.moving = moving
    try:
        return cells(eval(product, names))
    except Exception as exc:
        return type(exc).__name__ + ": " + str(exc)
    finally:
        Number.moving = False


for name, case in {cases!r}.items():
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            moved, kept = outcome(case, True), outcome(case, False)
            print(name, "same" if moved == kept else repr((moved, kept)), sep="\\t", flush=True)
        except BaseException as exc:
            print(name, "could not run: %r" % exc, sep="\\t", flush=True)
        os._exit(0)
    status = os.waitpid(pid, 0)[1]
    if status != 0:
        print(name, "ended with status %d" % status, sep="\\t", flush=True)
"""

Q = "q = x * y"
E = "e = (2 * x + 1)._to_full()"
L = "objs = numbers(N); L = MLinExpr(objs); e = (2 * x + 1)._to_full()"
V = "vars = variables(x); v = MVar(vars); e = (2 * y + 1)._to_full()"

# (setup, arrays the element moves, product, the operand type whose product moves them
# or None for any).  A quadratic expression's product takes its linear part first (the
# cases of a linear receiver); its own cases move the arrays in the product of the
# quadratic cells.
CASES = {
    "full q @ A": (Q + "; A = numbers(N, 2)", ["A"], "q @ A", "QuadExpr"),
    "A @ full q": (Q + "; A = numbers(2, N)", ["A"], "A @ q", "QuadExpr"),
    "full q @ A, moving q's cells": (Q + "; A = numbers(N, 2)", ["q._qearr"], "q @ A", "QuadExpr"),
    "full e @ A": (E + "; A = numbers(N, 2)", ["A"], "e @ A", None),
    "A @ full e": (E + "; A = numbers(2, N)", ["A"], "A @ e", None),
    "full e @ A, moving e's cells": (E + "; A = numbers(N, 2)", ["e._learr"], "e @ A", None),
    "full e @ np.matrix": (E + "; A = np.matrix(numbers(N, 2))", ["A"], "e @ A", None),
    "e @ MLinExpr of numbers": (L, ["objs"], "e @ L", None),
    "MLinExpr of numbers @ e": (L, ["objs"], "L @ e", None),
    "MLinExpr of numbers @ x": (L, ["objs"], "L @ x", None),
    "x @ MLinExpr of numbers": (L, ["objs"], "x @ L", None),
    "MLinExpr of numbers * x": (L, ["objs"], "L * x", None),
    "x * MLinExpr of numbers": (L, ["objs"], "x * L", None),
    "3-D MLinExpr of numbers @ 3-D x": ("objs = numbers(2, 2, N); L = MLinExpr(objs)", ["objs"], "L @ z", None),
    "full e @ MVar holding a number": (V, ["vars"], "e @ v", None),
    "MVar holding a number @ full e": (V, ["vars"], "v @ e", None),
    "x @ Q @ y, x holding a number": ("vars = variables(w); v = MVar(vars)", ["vars"],
                                      "MQuadExpr._from_quadfun(v, np.ones((N, 1)), y[:1])", None),
}


@pytest.fixture(scope="module")
def outcomes():
    out = run_fresh(CHILD.format(cases=CASES), environ={"MALLOC_PERTURB_": "165", "TEVANOPY_NUM_THREADS": "1"})
    return dict(line.split("\t", 1) for line in out.splitlines())


@pytest.mark.parametrize("case", list(CASES))
def test_products_read_the_elements_taken_out_before_element_code(outcomes, case):
    assert outcomes.get(case) == "same"
