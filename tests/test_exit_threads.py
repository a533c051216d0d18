"""A daemon thread inside the package's code when the interpreter exits.

From the start of finalisation the interpreter ends every other thread that tries to
take the GIL back, unwinding its stack through whatever C++ frames it is in.  The
process must still exit normally: status 0, with everything it printed.  Each case runs
a script a few times in fresh interpreters, whose daemon thread repeats one operation
while the main thread finishes."""

import os
import subprocess
import sys
import textwrap

import pytest

from testtools import CHILD_TIMEOUT

SCRIPT = """
import threading
import numpy as np

from tevanopy import curvefns
from tevanopy._helpers import quicksum
from tevanopy._keydict import keydict
from tevanopy._model import Model
from tevanopy._ndexpr import concatenate

m = Model("exit")
x = m.addMVar(__N__)
m.update()
m._test_set_attr("X", np.arange(__N__, dtype=float))
xs = x.tolist()
parts = keydict({(i, i % 7): x[10 * i:10 * i + 10] for i in range(100)})

ready = threading.Event()

def spin():
    __BODY__
    ready.set()
    while True:
        __BODY__

threading.Thread(target=spin, daemon=True).start()
ready.wait()
print("main done")
"""

RUNS = 3


@pytest.mark.parametrize("body, n", [
    ("x + 1.0", 1000),
    ("x * x", 1000),
    ("x[:5] + 1.0", 1000),
    ("concatenate((x, x))", 1000),
    ("x.X", 300000),  # the direct path with its helper threads
    ("curvefns.sin(x)", 1000),
    ("quicksum(v for v in xs)", 1000),  # Python code runs inside the sum
    ("parts.sum('*', 3)", 1000),  # matrix values: the sum runs their operators
])
def test_daemon_thread_in_our_code_at_exit(body, n):
    code = textwrap.dedent(SCRIPT).replace("__BODY__", body).replace("__N__", str(n))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    runs = [subprocess.Popen([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    results = [(run.communicate(timeout=CHILD_TIMEOUT), run.returncode) for run in runs]
    for (out, err), status in results:
        assert (status, out) == (0, "main done\n"), err
