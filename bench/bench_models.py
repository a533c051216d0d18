"""Building whole models: the dense LP family with two-dimensional variables against the
same model built from one-dimensional variables, and both against numpy.

The family: variables x, y of shape (N, N) with objective coefficients 2 and 1;
constraints x - y >= i (i the row index, broadcast over the columns) and x + y >= 0;
2 N^2 rows, 4 N^2 nonzeros.  With 2-D variables the expressions are in the full form
(one scalar expression per element); with 1-D variables of N^2 elements they stay
compact (sparse matrices).

Printed for each N, as ratios against a baseline measured in the same run:
  * numpy: building the model's CSR arrays (row pointers, columns, values, right-hand
    sides) with numpy alone, the least any road to the library must do;
  * the 1-D build and the 2-D build against numpy, and the 2-D build against the 1-D
    build (the figure to keep small), with the 2-D build's phases;
  * the time the cyclic garbage collector spends in the 2-D build, as a share of it.
Every build starts after an untimed gc.collect(); the two builds run in interleaved rounds
and each figure is the median of its runs (the last phase of the 2-D build is the release
of its temporary expressions when the build returns).
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_models.py [N ...]
"""

import gc
import statistics
import sys
import time

import numpy as np

from tevanopy._model import Model

SIZES = [int(a) for a in sys.argv[1:]] or [300, 1000]


def numpy_baseline(N):
    n = N * N
    cols = np.arange(n, dtype=np.int32)
    ind = np.empty(4 * n, dtype=np.int32)
    ind[0:2 * n:2], ind[1:2 * n:2] = cols, cols + n
    ind[2 * n::2], ind[2 * n + 1::2] = cols, cols + n
    val = np.ones(4 * n)
    val[1:2 * n:2] = -1.0
    beg = np.arange(0, 4 * n + 1, 2, dtype=np.int64)
    rhs = np.concatenate([np.repeat(np.arange(N, dtype=np.float64), N), np.zeros(n)])
    obj = np.concatenate([np.full(n, 2.0), np.ones(n)])
    return beg, ind, val, rhs, obj


def build_1d(N, marks):
    m = Model("basic1d")
    x = m.addMVar((N * N,), obj=2.0)
    y = m.addMVar((N * N,), obj=1.0)
    m.update()
    marks.append(time.perf_counter())
    c1 = m.addConstr(x - y >= np.repeat(np.arange(N, dtype=np.float64), N))
    c2 = m.addConstr(x + y >= 0)
    marks.append(time.perf_counter())
    return m, c1, c2


def build_2d(N, marks):
    m = Model("basic")
    x = m.addMVar((N, N), obj=2.0)
    y = m.addMVar((N, N), obj=1.0)
    m.update()
    marks.append(time.perf_counter())
    r1 = x - y >= np.arange(N)[:, None]
    marks.append(time.perf_counter())
    r2 = x + y >= 0
    marks.append(time.perf_counter())
    c1 = m.addConstr(r1)
    c2 = m.addConstr(r2)
    marks.append(time.perf_counter())
    return m, c1, c2


class Collector:
    """Time spent in the cyclic garbage collector, through its callbacks."""

    def __init__(self):
        self.total = 0.0
        self._start = None

    def __call__(self, phase, info):
        if phase == "start":
            self._start = time.perf_counter()
        elif self._start is not None:
            self.total += time.perf_counter() - self._start
            self._start = None


def run_once(build, N):
    """(total time, phase times, time in the collector) of one build."""
    gc.collect()
    collector = Collector()
    gc.callbacks.append(collector)
    marks = [time.perf_counter()]
    try:
        result = build(N, marks)
        marks.append(time.perf_counter())
    finally:
        gc.callbacks.remove(collector)
    del result
    return marks[-1] - marks[0], [b - a for a, b in zip(marks, marks[1:])], collector.total


def timed(builds, N, repeats):
    """Medians of each build's total, phases and collector time, the builds run in
    interleaved rounds so that a change of machine load touches them alike."""
    runs = {build: [] for build in builds}
    for _ in range(repeats):
        for build in builds:
            runs[build].append(run_once(build, N))
    out = []
    for build in builds:
        totals, phases, collected = zip(*runs[build])
        out.append((statistics.median(totals), [statistics.median(p) for p in zip(*phases)],
                    statistics.median(collected)))
    return out


def main():
    for N in SIZES:
        repeats = 7 if N <= 300 else 5
        base = statistics.median(timed_numpy(N) for _ in range(repeats))
        (one, _, _), (two, parts, collector) = timed([build_1d, build_2d], N, repeats)
        print(f"N = {N} ({2 * N * N} rows, {4 * N * N} nonzeros), numpy baseline {base * 1e3:.1f} ms")
        print(f"  1-D build                  {one / base:8.1f} x numpy")
        print(f"  2-D build                  {two / base:8.1f} x numpy   {two / one:6.2f} x the 1-D build")
        names = ["variables", "x - y >= i", "x + y >= 0", "addConstr x2", "dropping the temporaries"]
        for name, t in zip(names, parts):
            print(f"    {name:24} {t / base:8.1f} x numpy   {t / one:6.2f} x the 1-D build")
        print(f"    garbage collector        {collector / two:8.1%} of the 2-D build")


def timed_numpy(N):
    gc.collect()
    t0 = time.perf_counter()
    numpy_baseline(N)
    return time.perf_counter() - t0


if __name__ == "__main__":
    main()
