"""The pause of automatic collection that walks reading arrays in place open (before 3.12,
where an allocation may run the collector, and with it any finaliser).

On 3.9 a pause calls gc's own functions, which a module finds when it is set up: finding
them makes a module object, and those allocations, made by a pause, could run a collection
in the very scope the pause protects.  The sparse kernel (`A @ X` with a 2-D `X`) reads
A's arrays in place under such a pause: as the process's first walk, with a finaliser that
gives A's arrays new buffers at any one collection during the product, it must give the
product of A as it is.  Each run is a process of its own forked from one that has run no
walk, under MALLOC_PERTURB_ (freed memory then reads as garbage); under the sanitizer
build a stale read is a sanitizer report."""

import sys

import pytest

from testtools import run_fresh

pytestmark = pytest.mark.skipif(sys.version_info >= (3, 12),
                                reason="from 3.12 an allocation never runs the collector, and a pause does nothing")

SETUP = """
import gc
import os
import types

import numpy as np
import scipy.sparse as sp
from tevanopy._model import Model

model = Model("pause")
X = model.addMVar((400, 2))
model.update()
# Arrays of its own, longer than numpy's cache of small buffers (1 KiB): moving one frees it.
A = sp.csr_matrix((np.linspace(1.0, 2.0, 600), (np.arange(600) * 7) % 400, np.arange(0, 601, 2)), shape=(300, 400))
A.sort_indices()
"""

SWEEP = SETUP + """

def move():
    for a in (A.data, A.indices, A.indptr):
        a.__setstate__(a.copy().__reduce__()[2])


class Collected:
    # One object in a cycle at a time: every collection finalises it, counts, and makes
    # the next; the collection `at` moves A's arrays.
    count, at = 0, None

    def __init__(self):
        self.cycle = self

    def __del__(self):
        if Collected.at is not None:
            Collected.count += 1
            if Collected.count == Collected.at:
                move()
            Collected()


def cells(e):
    return [[(le.getCoeff(i), id(le.getVar(i))) for i in range(le.size())] for le in e._learr.flat]


def product(at):
    # A @ X with a collection at every allocation of a tracked object (only the youngest
    # generation, over what the product makes), and the number of collections it ran.
    gc.collect()
    gc.freeze()
    Collected.count, Collected.at = 0, at
    Collected()
    gc.set_threshold(1, 10**9, 10**9)
    try:
        return A @ X, Collected.count
    finally:
        gc.set_threshold(700, 10, 10)
        Collected.at = None


def forked(run):
    pid = os.fork()
    if pid == 0:
        try:
            run()
        finally:
            os._exit(0)
    status = os.waitpid(pid, 0)[1]
    if status != 0:
        print("ended with status %d" % status, flush=True)


forked(lambda: print(product(-1)[1], flush=True))
for at in range(1, {collections} + 1):
    def run():
        got = cells(product(at)[0])
        print(at, "same" if got == cells(A @ X) else "differs", flush=True)
    forked(run)
"""


def test_a_first_walk_reads_a_sparse_matrix_whose_arrays_a_finaliser_moves_at_any_collection():
    environ = {"MALLOC_PERTURB_": "165", "TEVANOPY_NUM_THREADS": "1"}
    collections = int(run_fresh(SWEEP.format(collections=0), environ=environ).split()[0])
    lines = run_fresh(SWEEP.format(collections=collections), environ=environ).splitlines()[1:]
    assert lines == ["%d same" % at for at in range(1, collections + 1)]


@pytest.mark.skipif(sys.version_info >= (3, 10), reason="from 3.10 a pause calls PyGC_Disable, found by the linker")
def test_a_modules_collector_pause_allocates_nothing_after_set_up():
    # What a pause would make, had it to find gc's functions, is one more module object.
    out = run_fresh(SETUP + """
def gc_modules():
    return sum(1 for o in gc.get_objects() if type(o) is types.ModuleType and o.__name__ == "gc")

before = gc_modules()
A @ X
print(before, gc_modules())
""")
    before, after = out.split()
    assert after == before
