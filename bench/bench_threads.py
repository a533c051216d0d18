"""Helper threads of the attribute path: long walks shared, against the same walk in pieces.

A read of x.LB (or x._idxarr()) over a handle of n variables walks n element objects;
from 2**17 elements on, the walk is shared with helper threads.  The baseline, measured
in the same run, is the same walk done in pieces of 2**16 elements (views made before
timing), each walked by the calling thread alone.  The figure is the baseline's time
over the whole read's: above 1 the helpers pay, below 1 they cost.

The figures are measured once per CPU count (1, 2, 4, 8, as far as the process may use
them), each in a fresh interpreter restricted to that many CPUs, so that each starts its
own helpers; TEVANOPY_NUM_THREADS passes through to them.
Run: PYTHONPATH=build/<dir>/pkg python bench/bench_threads.py [n]
"""

import math
import os
import subprocess
import sys

import numpy as np

N = int(sys.argv[1]) if len(sys.argv) > 1 else 2 * 10**6
PIECE = 2**16
REPEATS = 25


def measure():
    from tevanopy._model import Model
    import timing

    model = Model("bench")
    x = model.addMVar((N,))
    model.update()
    model._test_set_attr("LB", np.linspace(0.0, 1.0, N))
    pieces = [x[lo:lo + PIECE] for lo in range(0, N, PIECE)]
    threads = len(os.listdir("/proc/self/task"))
    figures = []
    for name, read in (("x.LB", lambda h: h.LB), ("x._idxarr()", lambda h: h._idxarr())):
        # alternated, so that a change of the machine's load meets both alike
        whole = alone = math.inf
        for _ in range(REPEATS):
            whole = min(whole, timing.best_of(lambda: read(x), 1))
            alone = min(alone, timing.best_of(lambda: [read(p) for p in pieces], 1))
        figures.append((name, whole, alone))
    helpers = len(os.listdir("/proc/self/task")) - threads
    model.dispose()
    return helpers, figures


def main():
    if os.environ.get("BENCH_THREADS_CHILD"):
        helpers, figures = measure()
        print(helpers, *("%s %.6f %.6f" % f for f in figures), sep="|")
        return
    allowed = sorted(os.sched_getaffinity(0))
    env = dict(os.environ, BENCH_THREADS_CHILD="1")
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    print("n = %d, pieces of %d; TEVANOPY_NUM_THREADS=%s"
          % (N, PIECE, os.environ.get("TEVANOPY_NUM_THREADS", "(unset)")))
    print("%5s %8s   %-12s %10s %10s %8s" % ("CPUs", "helpers", "read", "whole ms", "pieces ms", "ratio"))
    for count in (1, 2, 4, 8):
        if count > len(allowed):
            break
        cpus = allowed[:count]
        out = subprocess.run([sys.executable, __file__, str(N)], env=env, capture_output=True, text=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cpus), check=True).stdout
        helpers, *figures = out.strip().split("|")
        for figure in figures:
            name, whole, alone = figure.split()
            whole, alone = float(whole), float(alone)
            print("%5d %8s   %-12s %10.2f %10.2f %7.2fx" % (count, helpers, name, whole * 1e3, alone * 1e3,
                                                           alone / whole))


if __name__ == "__main__":
    main()
