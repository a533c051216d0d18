"""Every script in examples/ runs to the end (each checks its own results) and prints
what it built; the README lists each of them.  A new example is picked up by the glob."""

import os
import pathlib
import subprocess
import sys

import pytest

from testtools import CHILD_TIMEOUT

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))


def test_examples_are_found():
    assert len(EXAMPLES) >= 6, EXAMPLES


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.name)
def test_example_runs(script):
    # The same interpreter and environment as this run, so the child imports the same
    # tevanopy (an installed package, or the build tree named by PYTHONPATH).
    done = subprocess.run([sys.executable, str(script)], env=dict(os.environ),
                          capture_output=True, text=True, timeout=CHILD_TIMEOUT)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.strip(), done.stderr


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.name)
def test_example_is_listed_in_readme(script):
    assert f"examples/{script.name}" in (ROOT / "README.md").read_text(encoding="utf-8")
