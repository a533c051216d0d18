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
a constant step, however many coroutines hold levels.  That last figure is the ratio of
quicksum's time to sum's at the larger n over the same at the smaller, each the median
of rounds in which the two sums run back to back: the state of the process's heap,
which drifts from round to round by a third at the smaller n, then meets both alike.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_coroutines.py [small large]
"""

import math
import random
import statistics
import sys

import greenlet

import timing

REPEATS = 9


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


def main():
    from tevanopy._helpers import quicksum

    small_n, large_n = (int(a) for a in sys.argv[1:3]) if len(sys.argv) > 2 else (8000, 64000)
    forms = {"a Python function": lambda s: (lambda rows: s(rows)), "the sum itself": lambda s: s}
    sums = {"sum": sum, "quicksum": quicksum}
    print("resuming n coroutines waiting inside a sum, in random order (ms, best of %d); growth from n=%d to n=%d"
          % (REPEATS, small_n, large_n))
    print("%-18s %-9s %10s %10s %8s %9s" % ("function", "sum", "n=%d" % small_n, "n=%d" % large_n, "growth",
                                            "/ sum's"))
    for form, make in forms.items():
        # The cells take turns in every round, so that a change of the machine's load meets all alike.
        best, paired = {}, {small_n: [], large_n: []}
        for _ in range(REPEATS):
            for n in (small_n, large_n):
                took = {}
                for name, s in sums.items():
                    try:
                        took[name] = timing.best_of(resume, 1, setup=lambda: waiting(make(s), n))
                    except RecursionError:  # a build whose waiting coroutines count each other's levels
                        took[name] = math.nan
                    best[name, n] = min(best.get((name, n), math.inf), took[name])
                paired[n].append(took["quicksum"] / took["sum"])
        for name in sums:
            growth = best[name, large_n] / best[name, small_n]
            ratio = "%8.2fx" % (statistics.median(paired[large_n]) / statistics.median(paired[small_n])
                                ) if name != "sum" else ""
            print("%-18s %-9s %10.1f %10.1f %7.2fx %9s" % (form, name, best[name, small_n] * 1e3,
                                                           best[name, large_n] * 1e3, growth, ratio))


if __name__ == "__main__":
    main()
