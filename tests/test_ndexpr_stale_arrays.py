"""Operations over arrays that Python code changes while they run.

An element's arithmetic or conversion is Python code, which may resize the very array
being multiplied, added or assigned (`resize` with refcheck=False moves its buffer), and
leave it with its shape, shrunk, grown or in another shape.  Every product, sum,
difference, comparison and assignment takes the elements out before element code runs,
so it never reads the freed buffer and gives the result of the elements as they were:
the same cells as the operation whose elements change nothing.  Only an operation that
reads its receiver's own array after the element code ran refuses that array left in
another shape.  The cases run in one child under MALLOC_PERTURB_, each in a process of
its own forked from it, where a stale read crashes the one case.  The arrays hold more
than 128 objects: the allocator keeps smaller buffers for reuse without perturbing
them.  numpy's elementwise arithmetic casts a numeric operand to objects one buffer
(8192 elements) at a time, between element code: the numeric cases are longer than
that.

Walks that run no element code but allocate are changed from a finaliser of the
collector, which allocations run before 3.12: one run per collection of a sweep over
the operation's collections.  From 3.12 on the interpreter collects only while it runs
Python code, which some operations call; a case whose operation then runs no
collection cannot fail and is skipped."""

import numpy as np
import pytest

from testtools import run_fresh

CHILD = """
import gc
import os
import sys
import warnings

import numpy as np
import scipy.sparse as sp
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
grid = model.addMVar((30, 8))
model.update()
garbage = []


def change(a, how):
    # Moves the buffer of `a` and leaves it with its shape ("back"), fewer elements
    # ("shrunk") or more ("grown": new object cells hold 0) along its last axis; or
    # gives its elements another shape in place ("reshaped", the only change of the
    # dimension count: a 1-D array becomes 2-D).  Garbage takes the freed buffer at once
    # (the allocator would otherwise hand it back to the next resize).
    shape, size = a.shape, a.size
    if how == "reshaped":
        a.resize(shape[1:] + shape[:1] if a.ndim > 1 else (size // 2, 2), refcheck=False)
        return
    new = shape[:-1] + ({{"back": shape[-1], "shrunk": shape[-1] // 2 + 1, "grown": 2 * shape[-1] + 1}}[how],)
    # Memory past the new end would otherwise still read as the old elements.
    a.flat[int(np.prod(new)):] = "stale" if a.dtype == object else 99
    start, rows = a.ctypes.data, shape[0]
    while a.ctypes.data == start:
        rows = 4 * rows + 4
        a.resize((rows,) + shape[1:], refcheck=False)
    garbage.append(np.full(size * a.itemsize, 0xA5, dtype=np.uint8))
    a.resize(new, refcheck=False)


class Number:
    # A number whose conversion, or product or sum with a `trigger` (any operand for
    # None), runs Python code that changes each of `targets` once, as `how` says.
    how = None
    trigger = None
    targets = []
    changed = []

    def __init__(self, value):
        self.value = value

    def change(self, other):
        if Number.how and (other is None or Number.trigger in (None, type(other).__name__)):
            for a in Number.targets:
                if not any(a is b for b in Number.changed):
                    Number.changed.append(a)
                    change(a, Number.how)

    def __mul__(self, other):
        self.change(other)
        return self.value * other

    def __add__(self, other):
        self.change(other)
        return self.value + other

    def __float__(self):
        self.change(None)
        return float(self.value)

    __rmul__ = __mul__
    __radd__ = __add__


class Collected:
    # Garbage in a reference cycle, which only the collector frees: its finaliser counts
    # the collections since start() and at the `at`-th one changes each of `targets`,
    # then leaves garbage of its own for the next collection.  Tuples, lists and dicts
    # taken from the interpreter's free lists run no collection: the finaliser empties
    # those lists (as far as the operation refilled them), so that every allocation of
    # the operation may run one.
    count = 0
    at = None
    how = None
    targets = []
    hoard = []
    inside = []

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if Collected.at is not None:
            Collected.count += 1
            if inside_operation(sys._getframe(1)):
                Collected.inside.append(Collected.count)
            if Collected.count == Collected.at:
                for a in Collected.targets:
                    change(a, Collected.how)
            Collected.hoard.append(Collected.drain(8))
            Collected()

    @staticmethod
    def drain(n):
        return [[(k,), (k, k), (k, k, k), (k, k, k, k), [k], {{k: k}}] for k in range(n)]

    @staticmethod
    def start(targets, how, at):
        # Only the youngest generation is collected, and only over what the operation
        # made (the rest is frozen): collections are cheap.
        gc.collect()
        gc.freeze()
        Collected.hoard = [Collected.drain(2100)]
        Collected.count, Collected.at, Collected.how, Collected.targets = 0, at, how, targets
        Collected.inside = []
        Collected()
        gc.set_threshold(1, 10**9, 10**9)

    @staticmethod
    def stop():
        gc.set_threshold(700, 10, 10)
        Collected.at = None
        Collected.hoard = []
        gc.collect(0)


def inside_operation(frame):
    # Whether a collection run in `frame` ran while the operation was under way: in
    # Python code it called, or (before 3.12, where allocations collect) in its own frame.
    if frame.f_code.co_filename == "<operation>":
        return sys.version_info < (3, 12)
    while frame is not None and frame.f_code.co_filename != "<operation>":
        frame = frame.f_back
    return frame is not None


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
    if r is None or isinstance(r, (str, bool)):
        return [str(r)]
    if isinstance(r, list):  # elements held before an operation
        return [str(c) for c in r]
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
    return MLinExpr((expr._to_full() if expr._is_compact else expr)._learr.copy())


def owned_sparse(A, kind=sp.csr_matrix):
    # A sparse matrix over arrays of its own.
    K = kind(A)
    for name in ("data", "indices", "indptr", "row", "col"):
        if hasattr(K, name):
            setattr(K, name, getattr(K, name).copy())
    return K


def compact(A, v, kind=sp.csr_matrix):
    # A compact expression A @ v over a sparse matrix (other kinds than CSR set by hand)
    # and a variable array of its own.
    e = MLinExpr(matmulparts=[(sp.csr_matrix(A), v)], b=np.zeros(A.shape[0]))
    e._matmulparts[0] = (owned_sparse(A, kind), MVar(v._vararr.copy()))
    return e


class Derived(MLinExpr):
    pass


def outcome(case, how=None, when=None):
    # (cells of the result or the text of its error, whether it failed, the cells of
    # `held` after it and before it).  `held`, when the setup names it, lists the
    # elements of a receiver that the operation changes in place.  `when`: None
    # (nothing changes), "before" (the targets change before the operation), "element"
    # (the trigger's element code changes them) or the collection at which a finaliser
    # changes them (-1: none).  The collections are counted in outcome.collections, those
    # while the operation was under way listed in outcome.inside.
    setup, targets, operation, trigger = case
    names = dict(globals())
    exec(setup, names)
    code = compile(operation, "<operation>", "eval")
    arrays = [eval(t, names) for t in targets]
    if not all(a.flags.owndata for a in arrays):
        raise ValueError("a target must own its data")
    before = cells(names.get("held"))
    if when == "before":
        for a in arrays:
            change(a, how)
    elif when == "element":
        Number.targets, Number.trigger, Number.changed, Number.how = arrays, trigger, [], how
    elif when is not None:
        Collected.start(arrays, how, when)
    try:
        result = eval(code, names)
    except Exception as exc:
        result = exc
    finally:
        Number.how = None
        if isinstance(when, int):
            outcome.collections, outcome.inside = Collected.count, Collected.inside
            Collected.stop()
    failed = isinstance(result, Exception)
    got = type(result).__name__ + ": " + str(result) if failed else cells(result)
    return got, failed, cells(names.get("held")), before


def verdict(case, how, kept, got):
    # "same" as `kept`; "refused <error>" when the operation failed and changed none of
    # the held elements, "failed <error>" when it changed some; "as after" when it gave
    # what it gives over the targets changed before it starts (each process runs one
    # case); anything else shows both outcomes.
    if got[0] == kept[0] and got[2] == kept[2]:
        return "same"
    if got[1]:
        return ("refused " if got[2] == got[3] else "failed ") + got[0].split(":")[0]
    if verdict.after is None:
        verdict.after = outcome(case, how, "before")[:3]
    return "as after" if got[:3] == verdict.after else repr((got, kept))


verdict.after = None


def sweep(case, how):
    # The verdicts of runs at every collection while the operation is under way (a
    # window between two of them can be as narrow as one call of Python code), or,
    # where there are more than 64, at every 16th, and between two runs that differ (in
    # verdict or error) at the collections that bisect them down to each change: where
    # the operation goes from seeing the change to not seeing it.  Stops at the first
    # verdict that is not the same, what the operation gives over the changed targets,
    # or an error.
    kept = outcome(case, when=-1)
    inside, total = outcome.inside, outcome.collections
    if not inside:
        return "no collection"
    step = 1 if len(inside) <= 64 else len(inside) // 16
    points = sorted(set(range(0, len(inside), step)) | {{len(inside) - 1}})
    spans, states = list(zip(points, points[1:])), {{}}
    while points:
        k = points.pop()
        got = outcome(case, how, inside[k])
        v = verdict(case, how, kept, got)
        if v not in ("same", "as after") and not v.startswith(("refused ", "failed ")):
            return "at collection %d of %d: %s" % (inside[k], total, v)
        states[k] = v, got[0] if got[1] else None
        while not points and spans:
            p, q = spans.pop()
            if q - p > 1 and states[p] != states[q]:
                points.append((p + q) // 2)
                spans += [(p, (p + q) // 2), ((p + q) // 2, q)]
    return ", ".join(sorted(set(v for v, error in states.values())))


for name, how, case in {jobs!r}:
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        try:
            if case[3] == "COLLECTED":
                v = sweep(case, how)
            else:
                kept = outcome(case)
                v = verdict(case, how, kept, outcome(case, how, "element"))
                if len(Number.changed) < len(case[1]):
                    v = "element code changed %d of %d targets" % (len(Number.changed), len(case[1]))
            print(name, how, v, sep="\\t", flush=True)
        except BaseException as exc:
            print(name, how, "could not run: %r" % exc, sep="\\t", flush=True)
        os._exit(0)
    status = os.waitpid(pid, 0)[1]
    if status != 0:
        print(name, how, "ended with status %d" % status, sep="\\t", flush=True)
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
    "full e @ MVar holding a number": (V, ["v._vararr"], "e @ v", None),
    "MVar holding a number @ full e": (V, ["v._vararr"], "v @ e", None),
    "x @ Q @ y, x holding a number": ("vars = variables(w); v = MVar(vars)", ["v._vararr"],
                                      "MQuadExpr._from_quadfun(v, np.ones((N, 1)), y[:1])", None),
    "full x * A": ("A = numbers(2, N)", ["A"], "w * A", None),
    "A * full x": ("A = numbers(2, N)", ["A"], "A * w", None),
    "MVar holding a number * A": ("vars = variables(w); v = MVar(vars); A = numbers(2, N)", ["v._vararr"], "v * A",
                                  None),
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
    "concatenate of nonlinear x and A": ("n = MNLExpr._from_mvar(x); A = numbers(N)", ["A"], "concatenate((n, A))",
                                         None),
}

QF = "q = MQuadExpr(qearr=(x * y)._qearr.copy(), ndle=owned(2 * x + 1))"
NL = "n = MNLExpr._from_mvar(x)"
HELD_N = "; held = list(n._nlearr.flat)"

# The receiver's own element arrays changed by element code.  An operation that changes
# the receiver in place is judged by the elements it held before (`held`): a nonlinear
# item assignment rewrites the elements it selected before it converted the value.
RECEIVERS = {
    "A @ full e, changing e's cells": (E + "; A = numbers(2, N)", ["e._learr"], "A @ e", None),
    "full q + A, changing q's cells": (Q + "; A = numbers(N)", ["q._qearr"], "q + A", None),
    "full q + A, changing q's linear cells": (QF + "; A = numbers(N)", ["q._ndle._learr"], "q + A", None),
    "full q @ A, changing q's linear cells": (QF + "; A = numbers(N, 2)", ["q._ndle._learr"], "q @ A", None),
    "nonlinear x + A, changing n's cells": (NL + "; A = numbers(N)", ["n._nlearr"], "n + A", None),
    "nonlinear x @ A, changing n's cells": (NL + "; A = numbers(N, 2)", ["n._nlearr"], "n @ A", None),
    "nonlinear x += A, changing n's cells": (NL + HELD_N + "; A = numbers(N)", ["n._nlearr"], "n.__iadd__(A) is n",
                                             None),
    "nonlinear x[:] = A, changing n's cells": (NL + HELD_N + "; A = numbers(N)", ["n._nlearr"],
                                               "n.__setitem__(slice(None), A)", None),
    "nonlinear x[::2] = A, changing n's cells": (NL + HELD_N + "; A = numbers(N // 2)", ["n._nlearr"],
                                                 "n.__setitem__(slice(None, None, 2), A)", None),
    "nonlinear x[::2] = A": (NL + "; A = numbers(N // 2)", ["A"], "n.__setitem__(slice(None, None, 2), A) or n", None),
}

G = "e = owned(2 * w + 1); f = owned(3 * w); c = np.arange(2 * N, dtype=float).reshape(2, N).copy()"
HELD_E = "; held = list(e._learr.flat)"
HELD_Q = "; r = y * x; held = list(q._qearr.flat) + list(q._ndle._learr.flat)"
DENSE = "A = np.arange(300.0).reshape(10, 30) + 1; X = MVar(grid._vararr.copy())"
DENSE_LEFT = "A = np.arange(300.0).reshape(30, 10) + 1; X = MVar(grid._vararr.T.copy())"
SPARSE = "S = owned_sparse(np.arange(300.0).reshape(10, 30) % 7); X = MVar(grid._vararr.copy())"
COMPACT = "e = compact(np.arange(3.0 * N).reshape(3, N) + 1, x, sp.{}_matrix)"
PART = "e._matmulparts[0]"
# Two parts merged into one, whose full form goes into cells that share one LinExpr: the
# walk then gives every cell new lists (and releases the shared ones) at each step.
MERGED = ("e = 2 * x + 3 * y + 1.0; e._concat_matmulparts(); "
          "MLinExpr._zeros_full = classmethod(lambda cls, shape: cls(np.full(shape, LinExpr(), dtype=object)))")
# Walks over arrays of the core's own expressions, which run no element code but
# allocate: before 3.12 an allocation may run the collector, whose finalisers may change
# the arrays (from 3.12 on only Python code that an operation calls runs it).  In-place
# operations are judged by the receiver's elements held before.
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
    "full e[:, :] = x, changing e's cells": (G + HELD_E + "; v = MVar(w._vararr.copy())", ["e._learr"],
                                             "e.__setitem__((slice(None), slice(None)), v)", "COLLECTED"),
    "compact e * A, changing its constant": ("e = 2 * x + 1; A = np.arange(1.0, N + 1)", ["e._const"], "e * A",
                                             "COLLECTED"),
    "subclass e + 1.0 (a copy, then +=)": ("d = Derived((2 * w + 1)._learr.copy())", ["d._learr"], "d + 1.0",
                                           "COLLECTED"),
    "full e + f": (G, ["e._learr", "f._learr"], "e + f", "COLLECTED"),
    "full e * 2.0": (G, ["e._learr"], "e * 2.0", "COLLECTED"),
    "full e *= c": (G + HELD_E, ["e._learr", "c"], "e.__imul__(c) is e", "COLLECTED"),
    "full e += f": (G + HELD_E, ["e._learr", "f._learr"], "e.__iadd__(f) is e", "COLLECTED"),
    "full e[:, :] = f": (G + HELD_E, ["e._learr", "f._learr"], "e.__setitem__((slice(None), slice(None)), f)",
                         "COLLECTED"),
    "full e.copy()": (G, ["e._learr"], "e.copy()", "COLLECTED"),
    "compact e._to_full(), changing its part's variables": (COMPACT.format("csr"), [PART + "[1]._vararr"],
                                                            "e._to_full()", "COLLECTED"),
    "compact e._to_full(), changing its part's matrix": (
        COMPACT.format("csr"), [PART + "[0].data", PART + "[0].indices"], "e._to_full()", "COLLECTED"),
    "compact e._to_full() over COO, changing its part's variables": (
        COMPACT.format("coo"), [PART + "[1]._vararr"], "e._to_full()", "COLLECTED"),
    "compact e._to_full() of merged parts into shared cells, changing its part's variables": (
        MERGED, [PART + "[1]._vararr"], "e._to_full()", "COLLECTED"),
    "dense A @ 2-D x, changing A": (DENSE, ["A"], "A @ X", "COLLECTED"),
    "dense 2-D x @ A, changing A": (DENSE_LEFT, ["A"], "X @ A", "COLLECTED"),
    "dense A @ 2-D x, changing x's variables": (DENSE, ["X._vararr"], "A @ X", "COLLECTED"),
    "sparse S @ 2-D x": (SPARSE, ["S.data", "S.indices", "X._vararr"], "S @ X", "COLLECTED"),
    "full q.copy()": (QF, ["q._qearr", "q._ndle._learr"], "q.copy()", "COLLECTED"),
    "full q + r": (QF + "; r = y * x", ["q._qearr", "q._ndle._learr", "r._qearr"], "q + r", "COLLECTED"),
    "full q + e": (QF + "; e = owned(3 * y)", ["q._qearr", "q._ndle._learr", "e._learr"], "q + e", "COLLECTED"),
    "full q += r": (QF + HELD_Q, ["q._qearr", "q._ndle._learr", "r._qearr"], "q.__iadd__(r) is q", "COLLECTED"),
    "full q[:] = r": (QF + HELD_Q, ["q._qearr", "q._ndle._learr", "r._qearr"], "q.__setitem__(slice(None), r)",
                      "COLLECTED"),
    "full q[:] = e": (QF + HELD_Q + "; e = owned(3 * y)", ["q._qearr", "q._ndle._learr"],
                      "q.__setitem__(slice(None), e)", "COLLECTED"),
    "MVar x * y": ("u = MVar(x._vararr.copy()); t = MVar(y._vararr.copy())", ["u._vararr", "t._vararr"], "u * t",
                   "COLLECTED"),
    "MVar x * c": ("v = MVar(w._vararr.copy()); c = np.arange(2.0 * N).reshape(2, N).copy()", ["v._vararr", "c"],
                   "v * c", "COLLECTED"),
    "nonlinear n[:] = m": (NL + HELD_N + "; m = MNLExpr._from_mvar(y)", ["n._nlearr", "m._nlearr"],
                           "n.__setitem__(slice(None), m)", "COLLECTED"),
}

# How element code leaves each target (see change() in CHILD); a finaliser moves them
# or shrinks them.
HOWS = ["back", "shrunk", "grown", "reshaped"]
COLLECTED_HOWS = ["back", "shrunk"]

# Operations that read a receiver's own array after element code ran (the operand is
# converted first): an array left in another shape is refused by numpy's broadcasting
# or by the quadratic class's consistency check (a bare AssertionError), and nothing
# changes.  Every other operation gives the result of the elements as they were.
RECEIVER_REFUSALS = {
    "text of quadratic cells holding a number": {"refused AssertionError"},
    "full q + A, changing q's cells": {"refused ValueError"},
    "nonlinear x + A, changing n's cells": {"refused ValueError"},
    "nonlinear x += A, changing n's cells": {"refused ValueError"},
}


# Allocating walks that may meet an array a finaliser shrank: refused where a check
# finds it in another shape than the one the walk took (numpy's broadcasting, scipy's
# structure checks and the walks' own give ValueError; the quadratic class's
# consistency check a bare AssertionError) and nothing changed, "failed" where an
# in-place operation's receiver changed between two of its walks and was left half
# done.  Every other walk gives the result over the arrays as they were or as changed
# before it read them.
ALLOCATING_REFUSALS = {
    **dict.fromkeys(["full e * c", "full e += x (x's full expression)", "full e[:, :] = x",
                     "full e[:, :] = x, changing e's cells", "subclass e + 1.0 (a copy, then +=)",
                     "full e[:, :] = f", "full e.copy()", "compact e._to_full(), changing its part's variables",
                     "compact e._to_full(), changing its part's matrix",
                     "compact e._to_full() over COO, changing its part's variables",
                     "compact e._to_full() of merged parts into shared cells, changing its part's variables",
                     "dense A @ 2-D x, changing A", "sparse S @ 2-D x", "MVar x * y", "MVar x * c"],
                    {"refused ValueError"}),
    "full q.copy()": {"refused AssertionError"},
    **dict.fromkeys(["compact e * A, changing its constant", "full q + r", "full q + e", "full q += r",
                     "full q[:] = e"], {"refused AssertionError", "refused ValueError"}),
    "full q[:] = r": {"refused AssertionError", "refused ValueError", "failed AssertionError", "failed ValueError"},
}


# scipy's float64 CSR copy of S (`copy=False`) holds views of S's arrays, not S's arrays
# themselves (before 1.15 through its own Python code too): a finaliser that moves S's
# buffer after the copy is made (resize with refcheck=False, which vouches that no view
# exists) leaves the copy reading freed memory, and the product's checks refuse what
# they find.  Whether a collection of the sweep falls there depends on how much Python
# code the product runs before it reads the copy.
BACK_REFUSALS = {"sparse S @ 2-D x": {"refused IndexError"}}


@pytest.fixture(scope="module")
def outcomes():
    jobs = [(name, how, case) for table in (PRODUCTS, SUMS, RECEIVERS) for name, case in table.items()
            for how in HOWS]
    jobs += [(name, how, case) for name, case in ALLOCATING.items() for how in COLLECTED_HOWS]
    out = run_fresh(CHILD.format(jobs=jobs), environ={"MALLOC_PERTURB_": "165", "TEVANOPY_NUM_THREADS": "1"})
    return {tuple(line.split("\t")[:2]): line.split("\t", 2)[2] for line in out.splitlines()}


def assert_as_specified(outcomes, case, how):
    got = outcomes.get((case, how))
    assert got in (RECEIVER_REFUSALS.get(case, {"same"}) if how != "back" else {"same"}), got


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("case", list(PRODUCTS))
def test_products_read_the_elements_taken_out_before_element_code(outcomes, case, how):
    assert_as_specified(outcomes, case, how)


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("case", list(SUMS))
def test_sums_read_the_elements_taken_out_before_element_code(outcomes, case, how):
    assert_as_specified(outcomes, case, how)


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("case", list(RECEIVERS))
def test_receivers_changed_by_element_code(outcomes, case, how):
    assert_as_specified(outcomes, case, how)


def assert_walk_reads_what_was_there(got, case, how):
    # Every run gives the result over the arrays as they were, the result over the
    # arrays changed before the operation read them, or the row's refusal: never a
    # crash, never other numbers.
    if got == "no collection":
        pytest.skip("the interpreter runs no collection during this operation")
    if how == "back":
        allowed = {"same", *BACK_REFUSALS.get(case, ())}
    else:
        allowed = {"same", "as after", *ALLOCATING_REFUSALS.get(case, ())}
    assert got is not None and set(got.split(", ")) <= allowed, got


@pytest.mark.parametrize("how", COLLECTED_HOWS)
@pytest.mark.parametrize("case", list(ALLOCATING))
def test_allocating_walks_never_read_an_array_a_finaliser_changed(outcomes, case, how):
    assert_walk_reads_what_was_there(outcomes.get((case, how)), case, how)


# The process's first walk, with a test double in place of the collector's switch (the
# whole package set up under it).  Walks after it must pause the collector as ever.
PATCHED_FIRST_WALK = """
from unittest import mock

with mock.patch("gc.disable"):
    from tevanopy._model import Model
    first = Model("first")
    u = first.addMVar(3)
    first.update()
    (2 * u + 1)._to_full().copy()
"""


@pytest.fixture(scope="module")
def after_patched_first_walk():
    jobs = [(name, how, ALLOCATING[name]) for name in ("full e.copy()", "full e + f") for how in COLLECTED_HOWS]
    out = run_fresh(PATCHED_FIRST_WALK + CHILD.format(jobs=jobs),
                    environ={"MALLOC_PERTURB_": "165", "TEVANOPY_NUM_THREADS": "1"})
    return {tuple(line.split("\t")[:2]): line.split("\t", 2)[2] for line in out.splitlines()}


@pytest.mark.parametrize("how", COLLECTED_HOWS)
@pytest.mark.parametrize("case", ["full e.copy()", "full e + f"])
def test_walks_pause_the_collector_after_a_first_walk_under_a_patched_gc(after_patched_first_walk, case, how):
    assert_walk_reads_what_was_there(after_patched_first_walk.get((case, how)), case, how)


def test_first_walk_without_a_gc_module_to_import():
    out = run_fresh("""
        import sys
        from tevanopy._model import Model
        m = Model("m")
        x = m.addMVar(3)
        m.update()
        e = 2 * x + 1
        saved, sys.modules["gc"] = sys.modules["gc"], None
        try:
            print([str(c) for c in e._to_full()._learr])
        finally:
            sys.modules["gc"] = saved
        print([str(c) for c in e._to_full()._learr])
    """)
    without, with_gc = out.splitlines()
    assert without == with_gc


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
