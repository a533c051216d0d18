"""Coroutines waiting inside quicksum, resumed in random order, against the built-in sum.

n greenlets each start a sum over a generator that switches back to the main greenlet
before its one term, as a server's request waits inside the sum for its data: all n wait
there at once, each holding a level of quicksum.  The main greenlet then resumes them in
a random order, so that nearly every level is left while levels entered after it are
still held.  Timed is the resuming alone; the same with the built-in sum is the baseline,
measured in the same run.  Each coroutine's function is either a Python function that
calls the sum, or the sum itself (as a coroutine library's spawn of it gives: no Python
frame under its level).

The figures are each sum's growth from the smaller n to the larger (8 times as many by
default) and quicksum's growth over sum's: near 1 where a level left out of order costs
a constant step, however many coroutines hold levels.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_coroutines.py [small large]
"""

import random
import sys

import greenlet

import timing

SMALL, LARGE = (int(a) for a in sys.argv[1:3]) if len(sys.argv) > 2 else (8000, 64000)
REPEATS = 5


def waiting(run, n):
    """n greenlets, each waiting inside its sum, in a random order."""
    main = greenlet.getcurrent()

    def rows():
        main.switch()
        yield 1.0

    waiters = [greenlet.greenlet(run) for _ in range(n)]
    for w in waiters:
        w.switch(rows())
    random.Random(n).shuffle(waiters)
    return waiters


def resume(waiters):
    for w in waiters:
        w.switch()
    assert all(w.dead for w in waiters)


def resuming(run, n):
    return timing.best_of(resume, REPEATS, setup=lambda: waiting(run, n))


def main():
    from tevanopy._helpers import quicksum

    forms = {"a Python function": lambda s: (lambda rows: s(rows)), "the sum itself": lambda s: s}
    print("resuming n coroutines waiting inside a sum, in random order (ms); growth from n=%d to n=%d"
          % (SMALL, LARGE))
    print("%-18s %-9s %10s %10s %8s %9s" % ("function", "sum", "n=%d" % SMALL, "n=%d" % LARGE, "growth",
                                            "/ sum's"))
    for form, make in forms.items():
        growth = {}
        for name, s in (("sum", sum), ("quicksum", quicksum)):
            try:
                small, large = resuming(make(s), SMALL), resuming(make(s), LARGE)
            except RecursionError:  # a build whose waiting coroutines count each other's levels
                print("%-18s %-9s %10s" % (form, name, "RecursionError"))
                continue
            growth[name] = large / small
            ratio = "%8.2fx" % (growth[name] / growth["sum"]) if name != "sum" else ""
            print("%-18s %-9s %10.1f %10.1f %7.2fx %9s" % (form, name, small * 1e3, large * 1e3, growth[name], ratio))


if __name__ == "__main__":
    main()
