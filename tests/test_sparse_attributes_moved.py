"""Sparse operands whose attributes run Python code while the package reads them.

A sparse matrix's arrays are attributes that a user can set to anything numpy converts:
an object whose `__array__` runs Python code.  That code may give the matrix's other
arrays new buffers in place (numpy's own `ndarray.__setstate__` does), so a reader that
kept a pointer into one array while it converted another would read freed memory.  Each
case sets one attribute of a sparse operand to such an object, which at its first
conversion moves the buffers of all the others (their contents unchanged), and runs one
sparse path of the package with it: the result must be the result over the plain
operand.  A compact expression's own part, of any format, is such an operand on every
path that reads it.  And a receiver's part may move the arrays of the operand it
multiplies (a row of few entries, or any sparse matrix M of each format), by itself or by
letting go of an object whose finaliser does, while the product takes the part after it
took the operand: the operand is checked and handed to scipy only after every take.

The same code may instead rebind the matrix's other attributes to damaged arrays (an
index just past the shape, or far beyond it; an index pointer past the stored entries):
a path that checked what it took and then handed scipy the user's object would have
scipy read what no one checked.  Every path that reads a user's sparse operand, or a
part, must give the result of the matrix as it was checked (the plain operand's) or
refuse the matrix as it now is with IndexError or ValueError.

The cases run in one child under MALLOC_PERTURB_ (freed memory then reads as garbage),
each in a process of its own forked from it, a few at a time; under the sanitizer build a stale read is
a sanitizer report.  The arrays are longer than numpy's cache of small buffers (1 KiB),
so that moving one frees its memory."""

import pytest

from testtools import COO_1D, CSR_1D, run_fresh, scipy_version

CHILD = """
import warnings

import numpy as np
import scipy.sparse as sp
from tevanopy import curvefns
from tevanopy._model import Model
from tevanopy._ndexpr import MLinExpr, MQuadExpr
from testtools import cell_terms, forked_verdicts

warnings.simplefilter("ignore")
ROWS, COLS, LENGTH = 300, 4, 2000
model = Model("child")
# Variables of every shape the paths take, by shape.
VARS = {{shape: model.addMVar(shape) for shape in [(COLS,), (ROWS,), (LENGTH,), (COLS, 2), (2, ROWS), (LENGTH, 2),
                                                  (2, LENGTH), (ROWS, COLS)]}}
model.update()
model._test_set_attr("X", np.linspace(0.5, 3.0, len(model.getVars())))


def grid(kind):
    # Two stored entries a row (600 in all), some rows empty.
    dense = np.zeros((ROWS, COLS))
    for i in range(0, ROWS, 3):
        dense[i, i % COLS] = i + 1.0
        dense[i, (i + 1) % COLS] = -0.5 * i
    for i in range(1, ROWS, 3):
        dense[i, (3 * i) % COLS] = 2.0
    return own(kind(dense))


def vector(kind):
    dense = np.zeros(LENGTH)
    dense[::3] = np.arange(1.0, len(dense[::3]) + 1.0)
    return own(kind(dense))


def own(M):
    # Arrays of its own, which moving frees.
    for name in names(M):
        put(M, name, get(M, name).copy())
    return M


def names(M):
    if M.format == "coo":
        return ["data", "coords"] if M.ndim == 1 else ["data", "row", "col"]
    return ["data", "indices", "indptr"]


def get(M, name):
    if name == "coords":
        return M.coords[0]
    return getattr(M, name)


def put(M, name, value):
    # From scipy 1.13 on a COO matrix holds its rows and columns in `coords`, whose
    # properties would convert what they are given.
    if name in ("row", "col", "coords") and hasattr(M, "coords"):
        coords = list(M.coords)
        coords[{{"coords": 0, "row": -2, "col": -1}}[name]] = value
        M.coords = tuple(coords)
    else:
        setattr(M, name, value)


def move_arrays(M, but=None):
    # New buffers with the same contents for M's arrays (but one).
    for name in names(M):
        if name != but:
            a = get(M, name)
            a.__setstate__(a.copy().__reduce__()[2])


class Moving:
    # Stands for an array; its first conversion (unless `still`) runs `moves`, by
    # default giving the other arrays of `owner` new buffers with the same contents.
    def __init__(self, owner, name, still, moves=None):
        self.array, self.fired = get(owner, name), still
        self.moves = moves or (lambda: move_arrays(owner, but=name))

    def __array__(self, dtype=None, copy=None):
        if not self.fired:
            self.fired = True
            self.moves()
        return self.array if dtype is None else self.array.astype(dtype)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.array, name)

    def __len__(self):
        return len(self.array)

    def __getitem__(self, key):
        return self.array[key]


def moving(M, name, still=False):
    if name is not None:
        put(M, name, Moving(M, name, still))
    return M


def damaged(M, name, reach):
    # An index array that an unchecked reader would read out of bounds with: indices
    # `reach` past the extent they index, an index pointer past the stored entries.
    a = np.asarray(get(M, name))
    if name == "indptr":
        return np.concatenate([a[:1], np.full(len(a) - 1, len(a) * 1000, dtype=a.dtype)])
    # The extent it indexes: the rows for a row index and CSC's, the (block) columns else.
    extent = M.shape[0] if name == "row" or M.format == "csc" else M.shape[-1]
    if M.format == "bsr":
        extent //= M.blocksize[1]
    return np.full(len(a), extent + 2 if reach == "near" else 10**7, dtype=a.dtype)


def rebinding(M, name, reach, still=False):
    # `name`'s first conversion binds every other attribute of M to a damaged index array.
    others = [(other, damaged(M, other, reach)) for other in names(M) if other != name]
    put(M, name, Moving(M, name, still, moves=lambda: [put(M, other, bad) for other, bad in others]))
    return M


def compact_part(A):
    # A compact expression A @ x whose part is A itself.
    x = VARS[A.shape[-1:]]
    e = MLinExpr(matmulparts=[(sp.csr_matrix(A), x)], b=np.zeros(A.shape[0]))
    e._matmulparts[0] = (A, x)
    return e


def compact_quad(Q):
    q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(()) + 1.0)
    x, y = VARS[Q.shape[:1]], VARS[Q.shape[1:]]
    q._add_quadpart(x, sp.coo_matrix(np.ones(Q.shape)), y)
    q._quadparts[0] = (x, Q, y)
    return q


class Finaliser:
    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def finalised(action):
    # Lets go of the last reference to an object whose finaliser runs `action`.
    held = [Finaliser(action)]
    return held.clear


def few_entries(fmt):
    # A row (CSR, 1 x LENGTH) or column (CSC, LENGTH x 1) of 300 stored entries, fewer
    # than a quarter of LENGTH: a product with a compact expression reads it first.
    wide = fmt.endswith("int64")
    csc = fmt.startswith("column")
    indices = np.arange(0, LENGTH, 6)[:300]
    S = (sp.csc_matrix if csc else sp.csr_matrix)((np.linspace(1.0, 2.0, 300), indices, [0, 300]),
                                                  shape=(LENGTH, 1) if csc else (1, LENGTH))
    for name in names(S):
        put(S, name, get(S, name).astype(np.int64 if wide else np.int32) if name != "data" else S.data.copy())
    return S


def part_moves_operand(how):
    # S @ e or e @ S for a compact e whose part's attribute `name` moves S's arrays when
    # the product converts it, itself ("conversion") or through a finaliser.
    def run(fmt, name, still, _):
        S = MAKE[fmt]()
        A = own(sp.csr_matrix(sp.diags([1.0, -0.5, 2.0], [0, 1, 7], shape=(LENGTH, LENGTH))))
        moves = (lambda: move_arrays(S)) if how == "conversion" else finalised(lambda: move_arrays(S))
        put(A, name, Moving(A, name, still, moves))
        e = compact_part(A)
        return S @ e if S.format == "csr" else e @ S

    return run


KINDS = {{"csr": sp.csr_matrix, "csc": sp.csc_matrix, "coo": sp.coo_matrix, "bsr": sp.bsr_matrix}}


def moving_part(A, name, still, moves):
    A = own(A)
    put(A, name, Moving(A, name, still, moves))
    return A


def receiver(kind, name, still, moves):
    # A compact receiver over ROWS variables whose part's attribute `name` runs `moves`
    # when the operation takes the part: "e" a part set by hand, "I @ y + c" one the
    # package made, "q" a compact quadratic expression (one element) whose linear part's
    # part does.
    if kind == "e":
        A = sp.csr_matrix(sp.diags([1.0, -0.5, 2.0], [0, 1, 7], shape=(ROWS, ROWS)))
        return compact_part(moving_part(A, name, still, moves))
    if kind == "I @ y + c":
        e = sp.eye(ROWS, format="csr") @ VARS[(ROWS,)] + np.linspace(0.0, 1.0, ROWS)
        e._matmulparts[0] = (moving_part(e._matmulparts[0][0], name, still, moves), e._matmulparts[0][1])
        return e
    linear = compact_part(moving_part(sp.csr_matrix(np.linspace(1.0, 2.0, ROWS)[None, :]), name, still, moves))
    q = MQuadExpr(quadparts=[], ndle=linear + 1.0)
    q._add_quadpart(VARS[(ROWS,)], sp.coo_matrix(sp.diags([2.0, 1.0], [0, 3], shape=(ROWS, ROWS))), VARS[(ROWS,)])
    return q


def damage_in_place(M, reach):
    # M's index arrays given damaged contents in place, by the arrays M holds.
    for name in names(M):
        if name != "data":
            a = get(M, name)
            a.__setstate__(damaged(M, name, reach).__reduce__()[2])


def receiver_moves_operand(kind, product):
    # product(M, receiver) for M of the format taken (4 x ROWS, or ROWS x 1 beside a
    # quadratic receiver of one element) and a receiver whose part, when the operation
    # takes it after M, moves M's arrays (how "moves") or gives them damaged contents in
    # place ("rebinds near", "rebinds far"): M is checked and handed to scipy only after
    # every take.
    def run(fmt, name, still, how):
        dense = np.zeros((4, ROWS))
        dense[np.arange(ROWS) % 4, np.arange(ROWS)] = np.linspace(1.0, 2.0, ROWS)
        M = own(KINDS[fmt](dense[:1].T if kind == "q" else dense))
        moves = (lambda: move_arrays(M)) if how == "moves" else (lambda: damage_in_place(M, how.split()[-1]))
        return product(M, receiver(kind, name, still, moves))

    return run


class Scaling(np.ndarray):
    # A multiplier whose product with the constant moves the buffer of the part's values.
    def __array_ufunc__(self, ufunc, method, *inputs, **kwargs):
        values = Scaling.part.data
        values.__setstate__(values.copy().__reduce__()[2])
        inputs = [np.asarray(i) for i in inputs]
        if "out" in kwargs:
            kwargs["out"] = tuple(np.asarray(o) for o in kwargs["out"])
        return getattr(ufunc, method)(*inputs, **kwargs)


def scaled_in_place(A):
    e = compact_part(A)
    Scaling.part = A
    c = np.linspace(1.0, 2.0, ROWS).view(Scaling)
    e *= c
    return e


def outcome(run):
    try:
        return run()
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)


def full(e):
    return e._to_full() if e._is_compact else e


def iadd(e, S):
    e += S
    return e


def cells(r):
    if isinstance(r, (float, np.ndarray)):
        return repr(np.asarray(r).tolist())
    return cell_terms(r)


MAKE = {{"csr": lambda: grid(sp.csr_matrix), "csc": lambda: grid(sp.csc_matrix),
        "coo": lambda: grid(sp.coo_matrix), "bsr": lambda: grid(sp.bsr_matrix),
        "1-D csr": lambda: vector(sp.csr_array), "1-D coo": lambda: vector(sp.coo_array),
        **{{fmt: (lambda fmt=fmt: few_entries(fmt)) for fmt in ["row int32", "row int64", "column int32",
                                                              "column int64"]}}}}
PATHS = {{
    "S @ x": lambda S: S @ VARS[S.shape[-1:]],
    "x @ S": lambda S: VARS[S.shape[:1]] @ S,
    "S @ X": lambda S: S @ VARS[(S.shape[-1], 2)],
    "X @ S": lambda S: VARS[(2, S.shape[0])] @ S,
    "S @ compact e": lambda S: S @ (2.0 * VARS[S.shape[-1:]] + 1.0),
    "compact e @ S": lambda S: (2.0 * VARS[S.shape[:1]] + 1.0) @ S,
    "S @ full e": lambda S: S @ full(2.0 * VARS[(S.shape[-1], 2)] + 1.0),
    "full e + S": lambda S: full(2.0 * VARS[S.shape] + 1.0) + S,
    "compact e + S": lambda S: (2.0 * VARS[S.shape] + 1.0) + S,
    "S @ nonlinear": lambda S: S @ curvefns.exp(VARS[S.shape[-1:]]),
    "nonlinear @ S": lambda S: curvefns.exp(VARS[S.shape[:1]]) @ S,
    "compact part, to full": lambda A: compact_part(A)._to_full(),
    "compact part, getValue": lambda A: compact_part(A).getValue(),
    "compact part, *= array": lambda A: scaled_in_place(A),
    "compact part, * array": lambda A: compact_part(A) * np.linspace(1.0, 2.0, ROWS),
    "compact part @ D": lambda A: compact_part(A) @ np.ones((ROWS, 2)),
    "D @ compact part": lambda A: np.ones((2, ROWS)) @ compact_part(A),
    "S @ compact part": lambda A: sp.csr_matrix(np.ones((2, ROWS))) @ compact_part(A),
    "compact part, copy": lambda A: compact_part(A).copy(),
    "compact part + 1": lambda A: compact_part(A) + 1.0,
    "-compact part": lambda A: -compact_part(A),
    "compact quadratic, getValue": lambda Q: compact_quad(Q).getValue(),
    "compact quadratic, copy": lambda Q: compact_quad(Q).copy(),
    "compact quadratic + compact quadratic": lambda Q: compact_quad(Q) + compact_quad(Q),
    "X + S": lambda S: VARS[S.shape] + S,
    "S + X": lambda S: S + VARS[S.shape],
    "X - S": lambda S: VARS[S.shape] - S,
    "S - X": lambda S: S - VARS[S.shape],
    "S + full e": lambda S: S + full(2.0 * VARS[S.shape] + 1.0),
    "S - full e": lambda S: S - full(2.0 * VARS[S.shape] + 1.0),
    "full e += S": lambda S: iadd(full(2.0 * VARS[S.shape] + 1.0), S),
    "compact e += S": lambda S: iadd(2.0 * VARS[S.shape] + 1.0, S),
    "X * S": lambda S: VARS[S.shape] * S,
    "S * full e": lambda S: S * full(2.0 * VARS[S.shape] + 1.0),
    "full e / S": lambda S: full(2.0 * VARS[S.shape] + 1.0) / S,
    "S / full e": lambda S: S / full(2.0 * VARS[S.shape] + 1.0),
    "X <= S": lambda S: VARS[S.shape] <= S,
    "full e @ S": lambda S: full(2.0 * VARS[(2, S.shape[0])] + 1.0) @ S,
    "x @ S @ y": lambda S: VARS[S.shape[:1]] @ S @ VARS[S.shape[1:]],
    "(x * x) @ S": lambda S: (VARS[S.shape[:1]] * VARS[S.shape[:1]]) @ S,
    "S @ (y * y)": lambda S: S @ (VARS[S.shape[1:]] * VARS[S.shape[1:]]),
    "full q + S": lambda S: VARS[S.shape] * VARS[S.shape] + S,
    "compact q * S": lambda S: (VARS[S.shape[1:]] @ VARS[S.shape[1:]]) * S,
    "nonlinear + S": lambda S: curvefns.exp(VARS[S.shape]) + S,
    "nonlinear * S": lambda S: curvefns.exp(VARS[S.shape]) * S,
}}
# Where the receiver's part holds the object that moves the sparse operand's arrays.
PART_PATHS = {{"compact e's part moves S": part_moves_operand("conversion"),
              "compact e's part lets go of a finaliser that moves S": part_moves_operand("finaliser"),
              "M @ e, e's part moves M": receiver_moves_operand("e", lambda M, e: M @ e),
              "e @ M.T, e's part moves M": receiver_moves_operand("e", lambda M, e: e @ M.T),
              "M @ (I @ y + c), its part moves M": receiver_moves_operand("I @ y + c", lambda M, e: M @ e),
              "M @ q, q's linear part moves M": receiver_moves_operand("q", lambda M, q: M @ q),
              "q @ M.T, q's linear part moves M": receiver_moves_operand("q", lambda M, q: q @ M.T)}}


def result(path, fmt, name, how, still):
    if path in PART_PATHS:
        return PART_PATHS[path](fmt, name, still, how)
    if how == "moves":
        return PATHS[path](moving(MAKE[fmt](), name, still))
    return PATHS[path](rebinding(MAKE[fmt](), name, how.split()[-1], still))


def verdict(path, fmt, name, how):
    # Against the same operand whose object moves nothing: scipy's own code, which reads
    # the object too, then meets the same operand.
    want, got = [outcome(lambda: cells(result(path, fmt, name, how, still))) for still in (True, False)]
    refused = isinstance(got, str) and got.startswith(("IndexError: ", "ValueError: ")) and how != "moves"
    return "same" if got == want else "refused" if refused else "differs: %r" % ((got[:3], want[:3]),)


forked_verdicts({cases!r}, verdict)
"""

GRID = ["csr", "csc", "coo", "bsr"]
VECTORS = [pytest.param("1-D csr", marks=CSR_1D, id="1-D csr"), pytest.param("1-D coo", marks=COO_1D, id="1-D coo")]
ATTRIBUTES = {"csr": ["data", "indices", "indptr"], "csc": ["data", "indices", "indptr"],
              "bsr": ["data", "indices", "indptr"], "coo": ["data", "row", "col"],
              "1-D csr": ["data", "indices", "indptr"], "1-D coo": ["data", "coords"]}
# The rows (columns) of few entries that multiply a compact receiver whose part moves
# their arrays, by the part's attribute that does.
FEW_ENTRIES = ["row int32", "row int64", "column int32", "column int64"]
PART_ATTRIBUTES = ["data", "indices", "indptr"]
# The paths of any sparse operand of the grid's shape and of a sparse vector's.
OPERAND_PATHS = ["S @ x", "x @ S", "S @ X", "X @ S", "S @ compact e", "compact e @ S", "S @ full e", "full e + S",
                 "compact e + S", "S @ nonlinear", "nonlinear @ S"]
# The paths that read a part set by hand, of any format: every reader of a part reads it
# as a user's operand is read.
PART_READERS = ["compact part, to full", "compact part, getValue", "compact part, * array", "compact part @ D",
                "D @ compact part", "S @ compact part", "compact part, copy", "compact part + 1", "-compact part",
                "compact quadratic, getValue", "compact quadratic, copy", "compact quadratic + compact quadratic"]
# Where a receiver's part, taken after a sparse operand M, moves M's arrays.  M.T holds
# M's own arrays where M is COO; in the other formats views of them, which a move of
# M's arrays would leave pointing at freed memory (numpy's own fault, as for its resize
# without refcheck), so those rows take COO only.
TAKE_ORDER = {"M @ e, e's part moves M": GRID, "e @ M.T, e's part moves M": ["coo"],
              "M @ (I @ y + c), its part moves M": GRID, "M @ q, q's linear part moves M": GRID,
              "q @ M.T, q's linear part moves M": ["coo"]}
# (path, the formats it takes).  The scaling of a CSR part takes its values in place, so
# only the index pointer can be another object there, and its multiplier moves the
# values after the check as well; a part of another format is read as the others.
PATHS = {
    **dict.fromkeys(OPERAND_PATHS, GRID + VECTORS),
    **dict.fromkeys(PART_READERS + ["compact part, *= array"], GRID),
    **dict.fromkeys(["compact e's part moves S", "compact e's part lets go of a finaliser that moves S"], FEW_ENTRIES),
    **TAKE_ORDER,
}
# The paths where the values' conversion rebinds the other attributes: every path that
# reads a user's sparse operand, sums, differences, elementwise products and quotients,
# comparisons, in-place sums, products on both sides, the quadratic form and its
# products, nonlinear sums and products.  The values are converted last, after the index
# arrays, so that a path that read the matrix again would read indices no one checked,
# just past the shape or far beyond it.
REBINDING = {
    **dict.fromkeys(OPERAND_PATHS, GRID + VECTORS),
    **dict.fromkeys(["X + S", "S + X", "X - S", "S - X", "S + full e", "S - full e", "full e += S", "X * S",
                     "S * full e", "full e / S", "S / full e", "X <= S", "full e @ S", "x @ S @ y", "(x * x) @ S",
                     "S @ (y * y)", "full q + S", "compact q * S", "nonlinear + S", "nonlinear * S"], GRID),
    "compact e += S": VECTORS,
    # A part's own values rebind its index arrays: every reader reads the part as taken.
    **dict.fromkeys(PART_READERS, GRID),
    # A receiver's part's values damage the index arrays of the operand M in place.
    **TAKE_ORDER,
}


def fmt_id(fmt):
    return fmt.id if hasattr(fmt, "id") else fmt


def fmt_value(fmt):
    return fmt.values[0] if hasattr(fmt, "values") else fmt


def case(path, fmt, name, how):
    return pytest.param(path, fmt_value(fmt), name, how, marks=getattr(fmt, "marks", ()),
                        id=f"{path}-{fmt_id(fmt)}-{name}-{how}")


def moved_names(path, fmt):
    if path == "compact part, *= array":
        return [None, "indptr"] if fmt == "csr" else [None] + ATTRIBUTES[fmt]
    return PART_ATTRIBUTES if fmt in FEW_ENTRIES or path in TAKE_ORDER else ATTRIBUTES[fmt_value(fmt)]


CASES = [case(path, fmt, name, "moves") for path, formats in PATHS.items() for fmt in formats
         for name in moved_names(path, fmt)]
REBINDING_CASES = [case(path, fmt, "data", "rebinds " + reach) for path, formats in REBINDING.items()
                   for fmt in formats for reach in ["near", "far"]]


@pytest.fixture(scope="module")
def verdicts():
    runnable = [tuple(c.values) for c in CASES + REBINDING_CASES
                if not (c.values[1].startswith("1-D csr") and scipy_version() < (1, 14))
                and not (c.values[1].startswith("1-D coo") and scipy_version() < (1, 13))]
    out = run_fresh(CHILD.format(cases=runnable), environ={"MALLOC_PERTURB_": "165", "TEVANOPY_NUM_THREADS": "1"})
    return {tuple(line.split("\t")[:4]): line.split("\t", 4)[4] for line in out.splitlines()}


@pytest.mark.parametrize("path, fmt, name, how", CASES)
def test_a_path_reads_what_the_attributes_hold_after_their_code_ran(verdicts, path, fmt, name, how):
    assert verdicts.get((path, fmt, str(name), how)) == "same"


@pytest.mark.parametrize("path, fmt, name, how", REBINDING_CASES)
def test_a_path_reads_the_matrix_as_it_was_checked_when_the_conversion_of_one_attribute_rebinds_another(
        verdicts, path, fmt, name, how):
    assert verdicts.get((path, fmt, name, how)) in ("same", "refused")
