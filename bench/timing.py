"""Timing helper shared by the benchmarks (run them as scripts from any directory)."""

import math
import statistics
import time


def best_of(fn, repeats=5, setup=None):
    """The least wall time of fn() over the repeats; with setup, of fn(setup()), the
    setup running untimed."""
    best = math.inf
    for _ in range(repeats):
        arg = setup() if setup else None
        t0 = time.perf_counter()
        fn(arg) if setup else fn()
        best = min(best, time.perf_counter() - t0)
    return best


def best_of_each(fns, repeats=5):
    """The least wall time of each fn() over the repeats, the functions taking turns in
    every round, so that a change of machine load meets all of them alike."""
    best = [math.inf] * len(fns)
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def median_of(fn, repeats=5, setup=None, keep=False):
    """The median wall time of fn() (or fn(setup())) over the repeats; with keep, every
    result stays alive until all runs are done, so each run writes memory not touched
    before instead of reusing what the previous run freed."""
    kept, times = [], []
    for _ in range(repeats):
        arg = setup() if setup else None
        t0 = time.perf_counter()
        result = fn(arg) if setup else fn()
        times.append(time.perf_counter() - t0)
        if keep:
            kept.append(result)
    return statistics.median(times)
