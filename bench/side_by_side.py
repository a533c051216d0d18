"""Two builds of the package side by side on the cells of walk_cells.py.

Every round runs each cell once per build, each run in a fresh interpreter that times
the cell in-process (the median of its repeats); the builds take turns, and the one
that goes first alternates from round to round, so that a change of machine load meets
both alike.  Printed per cell: the median over the rounds of each build, their ratio
(the new build's time over the old one's), and the median of the ratios of the two
runs of each round (which a change of load between rounds does not move).
With --cpu every run is held to that one processor, and with --cpu-time a run measures
the processor time of its thread instead of wall time: a busy machine disturbs both less.
Run: python bench/side_by_side.py NEW_PKG OLD_PKG [--python PY] [--rounds R]
                                  [--repeats K] [--cpu N] [--cpu-time] [CELL ...]
"""

import os
import statistics
import subprocess

import walk_cells


def run_cell(python, pkg, cell, repeats, cpu, cpu_time):
    env = walk_cells.cell_environment(pkg)
    pin = (lambda: os.sched_setaffinity(0, {cpu})) if cpu is not None else None
    command = [python, os.path.join(walk_cells.HERE, "walk_cells.py"), cell, str(repeats)] + (["--cpu-time"] if cpu_time else [])
    out = subprocess.run(command, env=env,
                         capture_output=True, text=True, check=True, preexec_fn=pin)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    p = walk_cells.two_builds_parser()
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--repeats", type=int, default=7)
    p.add_argument("--cpu", type=int, default=None)
    p.add_argument("--cpu-time", action="store_true")
    args = p.parse_intermixed_args()
    cells = args.cells or list(walk_cells.CELLS)
    print("new %s\nold %s\npython %s, %d rounds of %d repeats, %s" %
          (args.new, args.old, args.python, args.rounds, args.repeats,
           "thread processor time" if args.cpu_time else "wall time"))
    for cell in cells:
        times = {args.new: [], args.old: []}
        for r in range(args.rounds):
            order = [args.new, args.old] if r % 2 == 0 else [args.old, args.new]
            for pkg in order:
                times[pkg].append(run_cell(args.python, pkg, cell, args.repeats, args.cpu, args.cpu_time))
        new, old = statistics.median(times[args.new]), statistics.median(times[args.old])
        paired = statistics.median(a / b for a, b in zip(times[args.new], times[args.old]))
        print("  %-16s new %9.3f ms  old %9.3f ms  = %.3f x  (paired %.3f x)" %
              (cell, new * 1e3, old * 1e3, new / old, paired), flush=True)


if __name__ == "__main__":
    main()
