"""Operations on object arrays whose element code reallocates an operand.

An element's arithmetic is Python code, which may resize the very array being
multiplied or added (`resize` with refcheck=False moves its buffer).  Every product,
sum, difference and comparison takes the elements out before element code runs, so it
never reads the freed buffer and gives the result of the elements as they were: the
same cells as the operation whose elements move nothing.  The cases run in one child
under MALLOC_PERTURB_, each in a process of its own forked from it, where a stale read
crashes the one case.  The arrays hold more than 128 objects: numpy keeps smaller
buffers for reuse instead of freeing them.  numpy's elementwise arithmetic casts a
numeric operand to objects one buffer (8192 elements) at a time, between element code:
the numeric cases are longer than that.  Walks that run no element code but allocate
are moved from a finaliser of the collector, which allocations run before 3.12: at the
middle collection of the operation, or at each in turn (swept), the array then put back
or left shrunk."""

import numpy as np
import pytest

from testtools import run_fresh

CHILD = """
import gc
import os
import sys
import warnings

import numpy as np
from tevanopy._core import LinExpr
from tevanopy._model import Model
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar, concatenate

warnings.simplefilter("ignore", RuntimeWarning)  # the chained-product warning
N = 130
M = 8200
model = Model("child")
x = model.addMVar(N)
y = model.addMVar(N)
w = model.addMVar((2, N))
z = model.addMVar((2, N, 2))
long = model.addMVar((2, M // 2))
tall = model.addMVar((N, 3))
model.update()


def move(a):
    # Moves the buffer of `a` and puts its shape back, so that the operation goes on
    # over arrays that look alike.  Garbage takes the freed buffer at once (the
    # allocator would otherwise hand it back when the shape is restored).
    shape, size = a.shape, a.nbytes
    a.resize((2000, 2000), refcheck=False)
    garbage.append(np.full(size, 0xA5, dtype=np.uint8))
    a.resize(shape, refcheck=False)


def shrink(a):
    # Halves the buffer of `a` (the last axis) and leaves it so.
    a.resize(a.shape[:-1] + (a.shape[-1] // 2,), refcheck=False)
    garbage.append(np.full(a.nbytes * 2, 0xA5, dtype=np.uint8))


garbage = []


class Number:
    # A number whose product or sum with a `trigger` (any operand for None) runs Python
    # code that moves each of `targets` once.
    moving = False
    trigger = None
    targets = []
    moved = []

    def __init__(self, value):
        self.value = value

    def move(self, other):
        if Number.moving and Number.trigger in (None, type(other).__name__):
            for a in Number.targets:
                if not any(a is b for b in Number.moved):
                    Number.moved.append(a)
                    move(a)

    def __mul__(self, other):
        self.move(other)
        return self.value * other

    def __add__(self, other):
        self.move(other)
        return self.value + other

    def __float__(self):
        self.move(None)
        return float(self.value)

    __rmul__ = __mul__
    __radd__ = __add__


class Collected:
    # Garbage in a reference cycle, which only the collector frees: its finaliser counts
    # the collections since `start` and at the `at`-th one moves (or shrinks) each of
    # `targets`, then leaves garbage of its own for the next collection.
    count = 0
    at = None
    targets = []
    change = move

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if Collected.at is not None:
            Collected.count += 1
            if Collected.count == Collected.at:
                for a in Collected.targets:
                    Collected.change(a)
            Collected()

    @staticmethod
    def start(targets, at, change=move):
        gc.collect()
        Collected.count, Collected.at, Collected.targets, Collected.change = 0, at, targets, change
        Collected()
        gc.set_threshold(1)

    @staticmethod
    def stop():
        gc.set_threshold(700, 10, 10)
        Collected.at = None
        gc.collect()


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
    if isinstance(r, str):
        return [r]
    if hasattr(r, "_sense"):  # a comparison's relation
        return cells(r._lhs) + [str(r._sense), str(r._rhs)]
    if isinstance(r, MNLExpr):
        return [str(c) for c in r._nlearr.flat]
    if isinstance(r, MQuadExpr):
        return [str(c) for c in r._qearr.flat] + cells(r._ndle)
    full = r._to_full() if r._is_compact else r
    return [str(c) for c in full._learr.flat]


def owned(expr):
    # A full expression over an element array of its own, which can be resized.
    return MLinExpr(expr._learr.copy())


class Derived(MLinExpr):
    pass


def outcome(case, moving):
    # With a collector trigger the run that moves nothing counts the collections during
    # the operation; the moving one moves the arrays at the middle one (COLLECTED), or
    # at the given one (SWEPT: moved, SHRUNK: left shrunk, and then the operation over
    # the arrays as they are left is `outcome.after`).
    setup, targets, operation, trigger = case
    Number.moving = False
    names = dict(globals())
    exec(setup, names)
    arrays = [eval(t, names) for t in targets]
    if trigger == "COLLECTED":
        Collected.start(arrays, max(1, outcome.collections // 2) if moving else -1)
    elif trigger in ("SWEPT", "SHRUNK"):
        Collected.start(arrays, moving or -1, shrink if trigger == "SHRUNK" else move)
    else:
        Number.targets, Number.trigger, Number.moved = arrays, trigger, []
        Number.moving = moving
    try:
        return evaluated(operation, names)
    finally:
        Number.moving = False
        if trigger in ("COLLECTED", "SWEPT", "SHRUNK"):
            outcome.collections = Collected.count
            Collected.stop()
        if trigger == "SHRUNK":
            outcome.after = evaluated(operation, names)


def evaluated(operation, names):
    try:
        return cells(eval(operation, names))
    except Exception as exc:
        return type(exc).__name__ + ": " + str(exc)


def swept(case, kept):
    # The first collection whose change gives another outcome: for arrays left shrunk,
    # neither the operation's over the arrays as they were nor as they are left, nor an
    # error.
    for at in range(1, outcome.collections + 1):
        moved = outcome(case, at)
        if moved != kept and not (case[3] == "SHRUNK" and (moved == outcome.after or isinstance(moved, str))):
            return moved
    return kept


for name, case in {cases!r}.items():
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            kept = outcome(case, False)
            moved = swept(case, kept) if case[3] in ("SWEPT", "SHRUNK") else outcome(case, True)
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

# (setup, arrays the element moves, operation, the operand type whose product or sum
# moves them or None for any).  A quadratic expression's product takes its linear part
# first (the cases of a linear receiver); its own cases move the arrays in the product
# of the quadratic cells.
PRODUCTS = {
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
    "full x * A": ("A = numbers(2, N)", ["A"], "w * A", None),
    "A * full x": ("A = numbers(2, N)", ["A"], "A * w", None),
    "MVar holding a number * A": ("vars = variables(w); v = MVar(vars); A = numbers(2, N)", ["vars"], "v * A", None),
    "MVar holding a number * long numeric array": (
        "vars = variables(long); v = MVar(vars); c = np.arange(M, dtype=float).reshape(2, M // 2).copy()", ["c"],
        "v * c", None),
}

# The same for sums, differences and comparisons (which form the difference).  A
# difference negates an array operand first (-1.0 * A); a quadratic expression adds an
# array to its linear part; the nonlinear class converts every element to a constant
# before its arithmetic starts.
def with_numbers(setup, receiver, operations):
    # Each operation of a full receiver with A, an array holding a Number first.
    return {op.format("full " + receiver): (setup + "; A = numbers(N)", ["A"], op.format(receiver), None)
            for op in operations}


SUMS = {
    **with_numbers(E, "e", ["{} + A", "A + {}", "{} - A", "A - {}", "{} <= A", "A >= {}"]),
    **with_numbers(Q, "q", ["{} + A", "A + {}", "{} - A", "A - {}", "{} >= A"]),
    "full e + A, moving e's cells": (E + "; A = numbers(N)", ["e._learr"], "e + A", None),
    "full e + np.matrix": ("e = 2 * w + 1; A = np.matrix(numbers(2, N))", ["A"], "e + A", None),
    "full e + long broadcast A": ("e = 2 * long + 1; A = numbers(M // 2); B = np.broadcast_to(A, (2, M // 2))",
                                  ["A"], "e + B", None),
    "MLinExpr of numbers + e": (L, ["objs"], "L + e", None),
    "e + MLinExpr of numbers": (L, ["objs"], "e + L", None),
    "MLinExpr of numbers - e": (L, ["objs"], "L - e", None),
    "MLinExpr of numbers <= e": (L, ["objs"], "L <= e", None),
    "MLinExpr of numbers + long numeric array": (
        "objs = numbers(M); L = MLinExpr(objs); c = np.arange(M, dtype=float)", ["c"], "L + c", None),
    "full x + A": ("A = numbers(2, N)", ["A"], "w + A", None),
    "A - full x": ("A = numbers(2, N)", ["A"], "A - w", None),
    "full x <= A": ("A = numbers(2, N)", ["A"], "w <= A", None),
    "text of quadratic cells holding a number": (
        "cq = numbers(N); Qn = MQuadExpr(qearr=cq, ndle=MLinExpr._zeros_full((N,)))", ["cq"], "repr(Qn)", None),
    "nonlinear x + A": ("n = MNLExpr._from_mvar(x); A = numbers(N)", ["A"], "n + A", None),
    "nonlinear x[:] = A": ("n = MNLExpr._from_mvar(x); A = numbers(N)", ["A"], "n.__setitem__(slice(None), A) or n",
                           None),
    "nonlinear x[:] = A, moving n's cells": ("n = MNLExpr._from_mvar(x); A = numbers(N)", ["n._nlearr"],
                                             "n.__setitem__(slice(None), A) or n", None),
    "nonlinear x[::2] = A, moving n's cells": ("n = MNLExpr._from_mvar(x); A = numbers(N // 2)", ["n._nlearr"],
                                               "n.__setitem__(slice(None, None, 2), A) or n", None),
    "concatenate of nonlinear x and A": ("n = MNLExpr._from_mvar(x); A = numbers(N)", ["A"], "concatenate((n, A))",
                                         None),
}

G = "e = owned(2 * w + 1); f = owned(3 * w); c = np.arange(2 * N, dtype=float).reshape(2, N).copy()"
# Walks over arrays of the core's own expressions, which run no element code but
# allocate: before 3.12 an allocation may run the collector, whose finalisers may move
# the arrays (here: at the middle collection of the operation).  From 3.12 on the
# interpreter runs the collector only once control is back in the interpreter, and these
# cases move nothing during the operation.
ALLOCATING = {
    "full e + c": (G, ["e._learr", "c"], "e + c", "COLLECTED"),
    "full e - f": (G, ["e._learr", "f._learr"], "e - f", "COLLECTED"),
    "c - full e": (G, ["e._learr", "c"], "c - e", "COLLECTED"),
    "full e <= f": (G, ["e._learr", "f._learr"], "e <= f", "COLLECTED"),
    "full x + f": (G + "; v = MVar(w._vararr.copy())", ["v._vararr", "f._learr"], "v + f", "COLLECTED"),
    "-full e": (G, ["e._learr"], "-e", "COLLECTED"),
    "full e * c": (G, ["e._learr", "c"], "e * c", "COLLECTED"),
    "full e += x (x's full expression)": (G + "; v = MVar(w._vararr.copy())", ["v._vararr"], "e.__iadd__(v)",
                                          "COLLECTED"),
    "full e[:, :] = x": (G + "; v = MVar(w._vararr.copy())", ["v._vararr"],
                         "e.__setitem__((slice(None), slice(None)), v) or e", "COLLECTED"),
    "subclass e + 1.0 (a copy, then +=)": ("d = Derived((2 * w + 1)._learr.copy())", ["d._learr"], "d + 1.0",
                                           "COLLECTED"),
    # Swept: moved at each collection of the operation in turn.  The full form of a
    # compact expression fills its new cells from the merged part's variables (cells
    # made to share one LinExpr, whose lists are then new at every step).
    "compact e to full, moving its part's variables": (
        "e = 2 * x + 3 * y + 1.0; e._concat_matmulparts(); "
        "MLinExpr._zeros_full = classmethod(lambda cls, shape: cls(np.full(shape, LinExpr(), dtype=object)))",
        ["e._matmulparts[0][1]._vararr"], "e._to_full()", "SWEPT"),
    "dense A @ x, A left shrunk": ("A = np.arange(2.0 * N).reshape(2, N).copy()", ["A"], "A @ tall", "SHRUNK"),
    "dense x @ A, A left shrunk": ("A = np.arange(2.0 * N).reshape(N, 2).copy()", ["A"], "w @ A", "SHRUNK"),
}


@pytest.fixture(scope="module")
def outcomes():
    cases = {**PRODUCTS, **SUMS, **ALLOCATING}
    out = run_fresh(CHILD.format(cases=cases), environ={"MALLOC_PERTURB_": "165", "TEVANOPY_NUM_THREADS": "1"})
    return dict(line.split("\t", 1) for line in out.splitlines())


@pytest.mark.parametrize("case", list(PRODUCTS))
def test_products_read_the_elements_taken_out_before_element_code(outcomes, case):
    assert outcomes.get(case) == "same"


@pytest.mark.parametrize("case", list(SUMS))
def test_sums_read_the_elements_taken_out_before_element_code(outcomes, case):
    assert outcomes.get(case) == "same"


@pytest.mark.parametrize("case", list(ALLOCATING))
def test_allocating_walks_never_read_an_array_a_finaliser_moved(outcomes, case):
    assert outcomes.get(case) == "same"


class Recorder:
    """An element that records the order in which numpy's arithmetic reaches it."""

    def __init__(self, k, log):
        self.k, self.log = k, log

    def __add__(self, other):
        self.log.append(self.k)
        return other + float(self.k)

    def __mul__(self, other):
        self.log.append(self.k)
        return other * float(self.k)

    __radd__, __rmul__ = __add__, __mul__


def recorders(shape, log):
    out = np.empty(shape, dtype=object)
    out.flat[:] = [Recorder(k, log) for k in range(out.size)]
    return out


# Operands of a (2, 3) sum, laid out as numpy's iteration order depends on: an axis
# repeated through a zero stride is still repeated in the private copy.
LAYOUTS = {
    "broadcast column": lambda log: np.broadcast_to(recorders((2, 1), log), (2, 3)),
    "broadcast row": lambda log: np.broadcast_to(recorders(3, log), (2, 3)),
    "Fortran order": lambda log: np.asfortranarray(recorders((2, 3), log)),
    "reversed": lambda log: recorders((2, 3), log)[::-1, ::-1],
    "transposed broadcast": lambda log: np.broadcast_to(recorders((3, 1), log), (3, 2)).T,
}


def effective_strides(a):
    return [s for s, d in zip(a.strides, a.shape) if d > 1]


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_sums_over_private_copies_keep_numpys_order_and_layout(e, layout):
    # Against numpy's arithmetic over the operands themselves: the order in which it
    # reaches the elements and the layout of the result.
    log = []
    B = LAYOUTS[layout](log)
    for by_numpy, ours in [(lambda: np.add(e._learr, B), lambda: (e + B)._learr),
                           (lambda: np.add(e._learr, np.multiply(-1.0, B)), lambda: (e - B)._learr)]:
        log.clear()
        expected = by_numpy()
        order = log[:]
        log.clear()
        got = ours()
        assert log == order
        assert effective_strides(got) == effective_strides(expected)
