"""Timing helper shared by the benchmarks (run them as scripts from any directory)."""

import math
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
