"""Two builds of the package side by side on the cells of walk_cells.py, counted in
instructions rather than timed: the load of a shared machine moves a timed ratio by
several percent, the number of instructions an operation executes not at all.

Each count is valgrind's callgrind total of a fresh interpreter that runs the cell 1
and 1 + K times (walk_cells.py CELL --run N); the difference over K is one preparation
and one operation, from which the preparation's own count (the same with the
operations left out) is taken away where the cell has one.  One BLAS thread, as in the
timed runs.  Printed per cell: millions of instructions per operation for each build
and their ratio (the new build's count over the old one's).  It takes minutes per cell:
valgrind runs the interpreter some fifty times slower.
Run: python bench/cell_instructions.py NEW_PKG OLD_PKG [--python PY] [--extra K] [CELL ...]
"""

import os
import re
import subprocess

import walk_cells


def instructions(python, pkg, cell, count, operations=True):
    env = walk_cells.cell_environment(pkg)
    command = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", python,
               os.path.join(walk_cells.HERE, "walk_cells.py"), cell, "--run", str(count)] + ([] if operations else ["--preparations"])
    out = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def per_operation(python, pkg, cell, extra):
    def per_run(operations):
        low = instructions(python, pkg, cell, 1, operations)
        return (instructions(python, pkg, cell, 1 + extra, operations) - low) / extra

    # A cell without a preparation runs nothing in the second count.
    return per_run(True) - per_run(False)


def main():
    p = walk_cells.two_builds_parser()
    p.add_argument("--extra", type=int, default=2)
    args = p.parse_intermixed_args()
    print("new %s\nold %s\npython %s, instructions per operation" % (args.new, args.old, args.python))
    for cell in args.cells or list(walk_cells.CELLS):
        new = per_operation(args.python, args.new, cell, args.extra)
        old = per_operation(args.python, args.old, cell, args.extra)
        print("  %-16s new %9.1f M  old %9.1f M  = %.3f x" % (cell, new / 1e6, old / 1e6, new / old), flush=True)


if __name__ == "__main__":
    main()
