"""Timing of the tuple-keyed containers and quicksum on a 10^6-key model.

Every figure is a ratio against a baseline measured in the same run on the same data:
plain dict/list operations written in Python, which is what a user would write without
the containers.  Run by hand:

    PYTHONPATH=build/<dir>/pkg python bench/bench_containers.py [n_side]

The keys are the pairs (i, j) for i, j < n_side (default 1000, i.e. 10^6 keys); the
values are the variables of an n_side x n_side matrix variable.
"""

import sys
import time

from tevanopy._core import LinExpr
from tevanopy._helpers import quicksum
from tevanopy._keydict import keydict
from tevanopy._model import Model
from timing import best_of_each


def best(fn, repeat=5, number=1):
    """Best time of one call, over `repeat` rounds of `number` calls."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t) / number)
    return min(times)


def once(fn):
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


def show(label, t, base, base_label):
    print(f"  {label:<46} {t / base:9.3f} x {base_label}  ({t * 1e6:,.1f} us vs {base * 1e6:,.1f} us)")


def python_sum(terms):
    e = LinExpr()
    for t in terms:
        e += t
    return e


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    model = Model("bench")
    x = model.addMVar((n, n))
    model.update()
    variables = x._vararr.ravel().tolist()
    keys = [(i, j) for i in range(n) for j in range(n)]
    print(f"{n * n:,} keys (i, j), i, j < {n}; values are variables")

    # --- construction ---------------------------------------------------------
    t_kd, kd = once(lambda: keydict(zip(keys, variables)))
    t_d, plain = once(lambda: dict(zip(keys, variables)))
    print("construction")
    show("keydict(zip(keys, values))", t_kd, t_d, "dict(zip(...))")

    # --- iteration ------------------------------------------------------------
    # The generator of __iter__ steps through the dict's own key iterator; a step that
    # cannot nest pays nothing for the nesting count.
    m = min(n * n, 10**5)
    kd_m, plain_m = keydict(zip(keys[:m], variables[:m])), dict(zip(keys[:m], variables[:m]))
    t_iter, t_plain = best_of_each([lambda: list(kd_m), lambda: list(plain_m)], repeats=40)
    print(f"iteration over {m:,} keys")
    show("list(kd)", t_iter, t_plain, "list(dict)")

    # --- selection ------------------------------------------------------------
    i0 = n // 2
    scan = lambda: [v for (i, j), v in plain.items() if i == i0]  # noqa: E731
    t_scan = best(scan, repeat=3)

    print("select(i0, '*'): first call builds the sorted key list and the index")
    t_first, first = once(lambda: kd.select(i0, "*"))
    assert first == scan()
    show("first select (key list + index on position 0)", t_first, t_scan, "one Python scan")
    t_first2, _ = once(lambda: kd.select("*", i0))
    show("first select on another position (index only)", t_first2, t_scan, "one Python scan")

    # A prebuilt Python index of the same pattern: the O(1) baseline.
    index = {}
    for (i, j), v in plain.items():
        index.setdefault(i, []).append(v)
    t_lookup = best(lambda: index[i0][:], repeat=5, number=200)
    t_rep = best(lambda: kd.select(i0, "*"), repeat=5, number=200)
    show("repeated select (cached index)", t_rep, t_scan, "one Python scan")
    show("repeated select (cached index)", t_rep, t_lookup, "dict lookup + list copy")
    kl = kd._keys_internal()
    t_kl = best(lambda: kl.select(i0, "*"), repeat=5, number=2000)
    t_get = best(lambda: index[i0], repeat=5, number=2000)
    show("keylist.select, cached (returns the sub-list)", t_kl, t_get, "plain dict lookup")

    # --- sums -------------------------------------------------------------------
    print("sum(i0, '*') of n variables, cached index")
    selected = index[i0]
    t_sum = best(lambda: kd.sum(i0, "*"), repeat=5, number=20)
    t_psum = best(lambda: python_sum(selected), repeat=5, number=20)
    show("keydict.sum (selection + accumulation)", t_sum, t_psum, "Python += loop over a list")
    per_term = {}
    for width in (10, 100, n):
        sub = keydict({(i, j): variables[i * n + j] for i in range(2) for j in range(width)})
        sub.sum(1, "*")
        per_term[width] = best(lambda: sub.sum(1, "*"), repeat=5, number=50) / width
    print("  cost per selected term, relative to the widest selection (O(selected terms)):")
    for width, t in per_term.items():
        print(f"    {width:>7} terms: {t / per_term[n]:6.2f}")
    big = best(lambda: kd.sum(i0, "*"), repeat=3, number=5) / n
    print(f"    {n:>7} terms of the {n * n:,}-key dict: {big / per_term[n]:6.2f}")

    # --- prod --------------------------------------------------------------------
    coeffs = {(i0, j): 2.0 for j in range(n)}
    t_prod = best(lambda: kd.prod(coeffs), repeat=5, number=5)
    t_pprod = best(lambda: python_sum(c * plain[k] for k, c in coeffs.items() if k in plain), repeat=5, number=5)
    show("keydict.prod(small coefficient dict)", t_prod, t_pprod, "Python generator + += loop")

    # --- quicksum -----------------------------------------------------------------
    print(f"quicksum of {n * n:,} variables")
    t_q = best(lambda: quicksum(variables), repeat=3)
    t_loop = best(lambda: python_sum(variables), repeat=3)
    floats = [1.0] * (n * n)
    t_fsum = best(lambda: sum(floats), repeat=3)
    show("quicksum(list of variables)", t_q, t_loop, "Python += loop")
    show("quicksum(list of variables)", t_q, t_fsum, "builtin sum of floats")
    t_gen = best(lambda: quicksum(v for v in variables), repeat=3)
    show("quicksum(generator of variables)", t_gen, t_loop, "Python += loop")
    half = variables[: n * n // 2]
    t_half = best(lambda: quicksum(half), repeat=3)
    print(f"  linearity: time(n) / (2 * time(n/2)) = {t_q / (2 * t_half):.2f}")
    t_loop_half = best(lambda: python_sum(half), repeat=3)
    print(f"  linearity of the Python += loop: time(n) / (2 * time(n/2)) = {t_loop / (2 * t_loop_half):.2f}")

    # --- last, as its million cached sub-lists slow every later full collection ---
    print("select(i0, i0): an index on both positions, one sub-list per key")
    t_all, _ = once(lambda: kd.select(i0, i0))
    show("first select on both positions", t_all, t_scan, "one Python scan")
    t_dol, _ = once(lambda: {k: [k] for k in keys})
    show("first select on both positions", t_all, t_dol, "{k: [k] for k in keys}")

    model.dispose()


if __name__ == "__main__":
    main()
