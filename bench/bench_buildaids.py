"""Timing of the model-building aids on bulk-operation sizes.

Every figure is a ratio against a baseline measured in the same run on the same data:
the plain Python a user would write for the same result, or the same function on a
smaller input (for the scaling figures).  Run by hand:

    PYTHONPATH=build/<dir>/pkg python bench/bench_buildaids.py [names] [listify] [coldata] [genexpr_key]
"""

import itertools
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_of, best_of_each  # noqa: E402

from tevanopy._buildaids import _genexpr_key, _listify, _map_coldata_to_vars, _nd_indexed_names  # noqa: E402
from tevanopy._model import Model  # noqa: E402
from tevanopy._ndexpr import MVar  # noqa: E402


def seconds(t):
    return f"{t * 1e3:,.1f} ms" if t >= 1e-3 else f"{t * 1e6:,.2f} us"


def show(label, t, base, base_label):
    print(f"  {label:<60} {t / base:8.3f} x {base_label}  ({seconds(t)} vs {seconds(base)})")


def names():
    print("_nd_indexed_names")
    n = 1000
    t = best_of(lambda: _nd_indexed_names("x", (n, n)))
    base = best_of(lambda: [f"x[{i},{j}]" for i in range(n) for j in range(n)])
    show("(1000, 1000)", t, base, "f-string comprehension")
    t1 = best_of(lambda: _nd_indexed_names("x", (10 ** 6,)))
    base1 = best_of(lambda: [f"x[{i}]" for i in range(10 ** 6)])
    show("(10**6,)", t1, base1, "f-string comprehension")
    # linear in the element count: time per element against the (250, 1000) run
    small = best_of(lambda: _nd_indexed_names("x", (250, n))) / (250 * n)
    for rows in (500, 1000, 2000):
        per = best_of(lambda: _nd_indexed_names("x", (rows, n)), repeats=3) / (rows * n)
        show(f"({rows}, 1000), time per element", per, small, "per element at (250, 1000)")


def listify():
    print("_listify")
    n = 1000
    t = best_of(lambda: _listify(n, n))
    base = best_of(lambda: list(itertools.product(range(n), range(n))))
    show("_listify(1000, 1000)", t, base, "list(product(range, range))")
    base = best_of(lambda: [(i, j) for i in range(n) for j in range(n)])
    show("_listify(1000, 1000)", t, base, "comprehension (i, j)")
    pairs = [(i, -i) for i in range(n)]
    t = best_of(lambda: _listify(pairs, range(n)))
    base = best_of(lambda: [(*a, b) for a, b in itertools.product(pairs, range(n))])
    show("_listify(1000 pairs, range(1000)), spliced keys", t, base, "comprehension (*a, b)")


def coldata():
    print("_map_coldata_to_vars (model of 10**6 variables)")
    model = Model("bench")
    x = model.addMVar((10 ** 4, 100))
    model.update()
    data = np.random.default_rng(0).random(10 ** 6)
    data_list = data.tolist()
    rows = [x[k] for k in range(10 ** 4)]
    idx = [r._idxarr() for r in rows]

    by_key = {k: rows[k] for k in range(10 ** 4)}
    t = best_of(lambda: _map_coldata_to_vars(data, by_key), repeats=3)
    base = best_of(lambda: {k: data[idx[k]] for k in range(10 ** 4)}, repeats=3)
    show("dict of 10**4 (100,) matrix variables, ndarray data", t, base, "dict of data[index array]")
    t_list = best_of(lambda: _map_coldata_to_vars(data_list, by_key), repeats=3)
    show("the same, list data", t_list, base, "dict of data[index array]")
    # linear in the total elements: 10**3 matrix variables over the same model
    few = {k: rows[k] for k in range(10 ** 3)}
    t_few = best_of(lambda: _map_coldata_to_vars(data, few), repeats=3)
    show("10**4 vs 10**3 matrix variables (10x the elements)", t, t_few, "10**3 matrix variables")
    t_few_list = best_of(lambda: _map_coldata_to_vars(data_list, few), repeats=3)
    show("the same, list data (one conversion of 10**6 each)", t_list, t_few_list, "10**3 matrix variables")
    # ... and not in the model's size: 10**4 one-element matrix variables over models of
    # 10**6 and of 10**5 variables
    small_model = Model("bench-small")
    z = small_model.addMVar((10 ** 4, 10))
    small_model.update()
    small_data = data[: 10 ** 5].copy()
    ones_big = {k: x[k, :1] for k in range(10 ** 4)}
    ones_small = {k: z[k, :1] for k in range(10 ** 4)}
    t_big = best_of(lambda: _map_coldata_to_vars(data, ones_big), repeats=3)
    t_small = best_of(lambda: _map_coldata_to_vars(small_data, ones_small), repeats=3)
    show("10**4 one-element matrix variables, 10**6 vs 10**5 model", t_big, t_small, "model of 10**5")
    small_model.dispose()

    # each matrix variable converting the whole data itself (what a replaced gather gets)
    class Own(MVar):
        pass

    own = [Own(rows[k]._vararr) for k in range(20)]
    t_own = best_of(lambda: _map_coldata_to_vars(data_list, own), repeats=3) / 20
    t_one = t_list / 10 ** 4
    show("per matrix variable: list data converted per element", t_own, t_one, "converted once")

    variables = x._vararr.ravel().tolist()
    t = best_of(lambda: _map_coldata_to_vars(data, variables), repeats=3)
    base = best_of(lambda: [data[v.__cindex__()] for v in variables], repeats=3)
    show("list of 10**6 variables", t, base, "comprehension data[v.__cindex__()]")
    model.dispose()


def genexpr_key():
    print("_genexpr_key: calling the key")
    # The baseline is the lambda a user would write over the frame and the names, reading
    # f_locals anew for each name as a key must; each figure times 10**5 calls on a
    # suspended generator, or a key read per item while a generator of 10**5 items is
    # consumed.
    calls = 10 ** 5

    def calling(fn):
        return lambda: [fn() for _ in range(calls)]

    def consuming(make, fn_of):
        def run():
            gen = make()
            fn = fn_of(gen)
            return [fn() for _ in gen]
        return run

    def plain_one(gen):
        f, names = gen.gi_frame, ("i",)
        return lambda: f.f_locals[names[0]]

    def plain_two(gen):
        f, names = gen.gi_frame, ["i", "j"]
        return lambda: tuple(f.f_locals[v] for v in names)

    one = lambda: (i * 2 for i in range(calls))  # noqa: E731
    two = lambda: (i + j for i in range(calls // 100) for j in range(100))  # noqa: E731
    for label, make, plain in [("one loop variable", one, plain_one), ("two loop variables", two, plain_two)]:
        gen = make()
        next(gen)
        t, base = best_of_each([calling(_genexpr_key(gen)), calling(plain(gen))], repeats=7)
        show(f"key() on a suspended generator, {label}", t / calls, base / calls, "plain lambda over f_locals")
        t, base = best_of_each([consuming(make, _genexpr_key), consuming(make, plain)], repeats=7)
        show(f"[key() for _ in gen], {label}, per item", t / calls, base / calls, "plain lambda over f_locals")


if __name__ == "__main__":
    parts = {"names": names, "listify": listify, "coldata": coldata, "genexpr_key": genexpr_key}
    for part in sys.argv[1:] or list(parts):
        parts[part]()
