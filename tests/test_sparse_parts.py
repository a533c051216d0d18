"""An expression's own sparse parts, read as a user's sparse operand is read.

A compact expression stores its parts in `_matmulparts` (linear) and `_quadparts`
(bilinear) as scipy matrices, which anyone can set by hand or change in place.  Every
path that reads a part takes it through the one checked reader: any of scipy's
formats, index arrays of any integer dtype never narrowed, a float or bool index array
refused with TypeError, values of another length than the indices refused with
ValueError, an index outside the shape refused with IndexError, and scipy handed only
the matrix made of what was taken.  A clean part of another format gives the result of
its CSR (linear) or COO (bilinear) form, except where the class's constructor asserts
the format (a bare AssertionError, with assertions on only).

Each case runs in a process of its own, forked from a child interpreter, once with
assertions and once under -O: a crash is a verdict ("ended with status ..."), not a lost
test run."""

import numpy as np
import pytest
import scipy.sparse as sp
from tevanopy._ndexpr import MLinExpr

from testtools import cell_terms, dtype_refusal, run_fresh

CHILD = """
import warnings

import numpy as np
import scipy.sparse as sp
from tevanopy._model import Model
from tevanopy._ndexpr import MLinExpr, MQuadExpr
from testtools import cell_terms, forked_verdicts, library_qrow, library_row

warnings.simplefilter("ignore")
DENSE = np.array([[1.0, 2.0, 0.0, 0.0], [0.0, 3.0, 0.0, 4.0], [5.0, 0.0, 0.0, 6.0]])
SQUARE = np.array([[1.0, 0.0, 2.0, 0.0], [0.0, 0.0, 0.0, 3.0], [4.0, 0.0, 0.0, 0.0], [0.0, 5.0, 0.0, 6.0]])


def formatted(dense, fmt):
    if fmt == "bsr":
        return sp.bsr_matrix(dense, blocksize=(1, 1))
    return sp.csr_matrix(dense).asformat(fmt)


def put_index(M, values):
    # The minor index array (a COO matrix's columns) set as given, bypassing scipy's
    # own conversion of what is assigned where it has one (coords, from scipy 1.13).
    if M.format == "coo":
        if hasattr(M, "coords"):
            M.coords = (M.coords[0], values)
        else:
            M.col = values
    else:
        M.indices = values


def damaged(dense, fmt, damage):
    M = formatted(dense, fmt)
    index = np.array(M.col if M.format == "coo" else M.indices)
    extent = M.shape[0] if fmt == "csc" else M.shape[1]
    if damage == "index far out of range":
        index[-1] = 10**7
    elif damage == "index just out of range":
        index[-1] = extent
    elif damage == "float index array":
        # Within range once truncated: a reader that casts reads another column.
        index = index.astype(float)
        index[-1] = 0.7
    elif damage == "bool index array":
        index = index.astype(bool)
    elif damage == "data of another length":
        M.data = np.concatenate([M.data, M.data[:1]])
    if damage not in ("data of another length", "clean"):
        put_index(M, index)
    return M


class Case:
    def __init__(self, fmt, damage):
        self.model = Model("parts")
        self.x = self.model.addMVar(4)
        self.y = self.model.addMVar(4)
        self.model.update()
        self.model._test_set_attr("X", np.linspace(0.5, 4.0, 8))
        self.part = damaged(DENSE, fmt, damage)
        self.square = damaged(SQUARE, fmt, damage)

    def e(self):
        # A compact expression of 3 elements over x whose part is the one set by hand.
        e = MLinExpr._from_compact_affine_expr(A=sp.csr_matrix(DENSE), x_right=self.x, b=np.array([0.5, -1.0, 2.0]))
        e._matmulparts[0] = (self.part, self.x)
        return e

    def q(self):
        # A compact quadratic expression x Q y + 1 whose bilinear part is the one set by hand.
        q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(()) + 1.0)
        q._add_quadpart(self.x, sp.coo_matrix(SQUARE), self.y)
        q._quadparts[0] = (self.x, self.square, self.y)
        return q


def iadd(a, b):
    a += b
    return a


def imul(a, b):
    a *= b
    return a


def constrs(case, r):
    handle = case.model.addConstr(r)
    case.model.update()
    if type(handle).__name__ == "MQConstr":
        return [library_qrow(case.model, c) for c in handle.tolist()]
    return [library_row(case.model, c) for c in handle.tolist()]


D2 = np.array([[1.0, -2.0], [0.5, 3.0], [-1.0, 4.0]])
PATHS = {
    "e * a": lambda c: c.e() * np.array([2.0, 3.0, -1.0]),
    "e @ D": lambda c: c.e() @ D2,
    "D @ e": lambda c: D2.T @ c.e(),
    "S @ e": lambda c: sp.csr_matrix(D2.T) @ c.e(),
    "e.copy()": lambda c: c.e().copy(),
    "e + 1": lambda c: c.e() + 1,
    "-e": lambda c: -c.e(),
    "e <= 1, addConstr": lambda c: constrs(c, c.e() <= 1),
    "e._to_full()": lambda c: c.e()._to_full(),
    "e.getValue()": lambda c: c.e().getValue(),
    "e *= 2": lambda c: imul(c.e(), 2.0),
    "e *= c": lambda c: imul(c.e(), np.array([2.0, 3.0, -1.0])),
    "e + f": lambda c: c.e() + (2.0 * c.y[:3] + 1.0),
    "f += e": lambda c: iadd(2.0 * c.y[:3] + 1.0, c.e()),
    "e @ y": lambda c: c.e() @ c.y[:3],
    "e @ f": lambda c: c.e() @ (2.0 * c.y[:3] + 1.0),
    "q.getValue()": lambda c: c.q().getValue(),
    "q.copy()": lambda c: c.q().copy(),
    "q + q": lambda c: c.q() + c.q(),
    "q + 1": lambda c: c.q() + 1,
    "-q": lambda c: -c.q(),
    "q <= 1, addConstr": lambda c: constrs(c, c.q() <= 1),
}


def described(case, r):
    # The cells' terms over the variables' columns, comparable across models.
    if isinstance(r, (list, np.ndarray, float)):
        return repr(np.asarray(r).tolist()) if not isinstance(r, list) else repr(r)
    column = {id(v): v._colno for v in case.model.getVars()}
    key = lambda t: column[t] if isinstance(t, int) else tuple(column[s] for s in t) if isinstance(t, tuple) else t
    return repr([sorted(((str(key(t)), c) for t, c in cell.items())) for cell in cell_terms(r)])


def outcome(path, fmt, damage):
    case = Case(fmt, damage)
    try:
        return described(case, PATHS[path](case))
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)


def verdict(path, fmt, damage):
    # Against the same path over a clean part of the class's own format.
    want = outcome(path, "coo" if path.lstrip("-").startswith("q") else "csr", "clean")
    got = outcome(path, fmt, damage)
    if got == want:
        return "same"
    if got.startswith(("IndexError: ", "TypeError: ", "ValueError: ")) or got == "AssertionError: ":
        return got.split(":")[0]
    return "differs: %r" % ((got[:300], want[:300]),)


forked_verdicts(CASES, verdict)
"""

FORMATS = ["csr", "csc", "coo", "bsr"]
# The refusal each damage gets.
DAMAGES = {"index far out of range": "IndexError", "index just out of range": "IndexError",
           "float index array": "TypeError", "bool index array": "TypeError",
           "data of another length": "ValueError", "clean": "same"}
PATHS = ["e * a", "e @ D", "D @ e", "S @ e", "e.copy()", "e + 1", "-e", "e <= 1, addConstr", "e._to_full()",
         "e.getValue()", "e *= 2", "e *= c", "e + f", "f += e", "e @ y", "e @ f", "q.getValue()", "q.copy()",
         "q + q", "q + 1", "-q", "q <= 1, addConstr"]
# The paths that hand the class's constructor the part (or a copy of it in its own
# format), which asserts that a part is of the class's format and holds integer index
# arrays: such a part is refused there with a bare AssertionError while assertions are
# on.
ASSERTING = {"e.copy()", "e + 1", "-e", "e <= 1, addConstr", "q + q", "q + 1", "-q", "q <= 1, addConstr"}
CASES = [(path, fmt, damage) for path in PATHS for fmt in FORMATS for damage in DAMAGES]


def own_format(path):
    return "coo" if path.lstrip("-").startswith("q") else "csr"


@pytest.fixture(scope="module")
def verdicts():
    out = {}
    for flag in ["", "-O"]:
        text = run_fresh("CASES = %r\n%s" % (CASES, CHILD), *([flag] if flag else []), environ={"MALLOC_PERTURB_": "165"})
        out.update({(flag, *line.split("\t")[:3]): line.split("\t", 3)[3] for line in text.splitlines()})
    return out


@pytest.mark.parametrize("flag", ["", "-O"], ids=["asserting", "optimised"])
@pytest.mark.parametrize("path, fmt, damage", CASES)
def test_every_path_reads_a_part_as_checked_or_refuses_it(verdicts, flag, path, fmt, damage):
    got = verdicts.get((flag, path, fmt, damage))
    allowed = {DAMAGES[damage]}
    if flag == "" and path in ASSERTING and (fmt != own_format(path) or DAMAGES[damage] == "TypeError"):
        allowed.add("AssertionError")
    assert got in allowed


# ---------------------------------------------------------------------------------------
# Each operand's shape and dtype, read once, from what was taken


class ShapeAnswers(sp.csr_matrix):
    """A CSR matrix whose `shape` answers the given shapes in turn, then its own."""

    answers = ()

    @property
    def shape(self):
        return self.answers.pop(0) if self.answers else self._shape

    @shape.setter
    def shape(self, value):
        self._shape = value


def answering(dense, answers):
    A = ShapeAnswers(dense)
    A.answers = list(answers)
    return A


def outcome(run):
    try:
        return cell_terms(run())
    except (IndexError, ValueError) as exc:
        return type(exc).__name__


# (operation over variables, A's values, the shapes its `shape` answers first)
SHAPE_CASES = {
    "x @ A, (1, 6) then (0, 6)": (lambda v, A: v.z @ A, np.ones((1, 6)), [(1, 6), (0, 6)]),
    "x @ A, (0, 6) then (1, 6)": (lambda v, A: v.z @ A, np.ones((1, 6)), [(0, 6), (1, 6)]),
    "e @ A, (1, 6) then (0, 6)": (lambda v, A: (2.0 * v.z + 1.0) @ A, np.ones((1, 6)), [(1, 6), (0, 6)]),
    "A @ x, (4, 4) then (4, 7)": (lambda v, A: A @ v.x4, np.arange(28.0).reshape(4, 7), [(4, 4), (4, 4), (4, 7)]),
    "A @ e, (4, 4) then (4, 7)": (lambda v, A: A @ (2.0 * v.x4 + 1.0), np.arange(28.0).reshape(4, 7),
                                  [(4, 4), (4, 4), (4, 7)]),
    "A @ X, (4, 4) then (4, 7)": (lambda v, A: A @ v.X, np.arange(28.0).reshape(4, 7), [(4, 4), (4, 4), (4, 7)]),
}


class ShapeVars:
    def __init__(self, model):
        self.z = model.addMVar(1)
        self.x4 = model.addMVar(4)
        self.X = model.addMVar((4, 2))
        model.update()


@pytest.mark.parametrize("case", list(SHAPE_CASES))
def test_a_sparse_operand_is_read_at_one_of_its_shapes(model, case):
    # Whatever `shape` answers from one read to the next, the product is that of the
    # matrix at one shape it answered (or that matrix's refusal): never a mix of two
    # readings, such as zeros of one shape over a part of another.
    operation, dense, answers = SHAPE_CASES[case]
    v = ShapeVars(model)
    got = outcome(lambda: operation(v, answering(dense, answers)))
    wants = []
    for shape in answers:
        A = sp.csr_matrix(dense)
        A._shape = shape  # the arrays as they are, read at this shape
        wants.append(outcome(lambda: operation(v, A)))
    assert got in wants + ["IndexError", "ValueError"]


class ClaimsFloats:
    """Values that say they are float64 and convert to strings."""

    dtype = np.dtype(np.float64)
    ndim = 1

    def __init__(self, values):
        self.values, self.shape = values, values.shape

    def __len__(self):
        return len(self.values)

    def __array__(self, dtype=None, copy=None):
        return self.values.astype(str)


SCREENED = {
    "M @ e": lambda v, M: M @ (2.0 * v.x3 + 1.0),
    "e @ M.T": lambda v, M: (2.0 * v.x3 + 1.0) @ M.T,
    "M @ x": lambda v, M: M @ v.x3,
    "x @ M.T": lambda v, M: v.x3 @ M.T,
    "M @ X": lambda v, M: M @ v.X3,
    "M @ q": lambda v, M: M @ (v.x3 @ v.x3 + v.x3[:1]),
}


@pytest.mark.parametrize("operation", list(SCREENED))
def test_sparse_values_are_screened_as_they_were_taken(model, operation):
    v = type("V", (), {})()
    v.x3, v.X3 = model.addMVar(3), model.addMVar((3, 2))
    model.update()
    M = sp.csr_matrix(np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]]))
    if operation == "M @ q":
        M = sp.csr_matrix(np.array([[1.0], [2.0]]))
    M.data = ClaimsFloats(M.data)
    with pytest.raises(TypeError, match=dtype_refusal(np.asarray(M.data).dtype)):
        SCREENED[operation](v, M)


# ---------------------------------------------------------------------------------------
# The operand's side of a product, made before the part is checked

LEFT_FACTORS = """
import sys
import numpy as np
import scipy.sparse as sp
from tevanopy._model import Model
from tevanopy._ndexpr import MLinExpr
from testtools import cell_terms

DENSE = np.array([[1.0, 2.0, 0.0, 0.0], [0.0, 3.0, 0.0, 4.0], [5.0, 0.0, 0.0, 6.0]])
m = Model("child"); x = m.addMVar(4); m.update()


def expression(P):
    e = MLinExpr._from_compact_affine_expr(A=sp.csr_matrix(DENSE), x_right=x, b=np.array([0.5, -1.0, 2.0]))
    e._matmulparts[0] = (P, x)
    return e


def damaging(P, cls):
    # A class whose `T` or `transpose` moves P's indices out of range, then answers as its base.
    def T(self):
        P.indices[:] = 10**8
        return np.asarray(self).T
    def transpose(self, *args, **kw):
        P.indices[:] = 10**8
        return cls.transpose(cls(self), *args, **kw)
    if cls is np.ndarray:
        return type("Damaging", (cls,), {"T": property(T), "transpose": transpose})
    return type("Damaging", (cls,), {"transpose": transpose})


def outcome(run):
    try:
        return repr(cell_terms(run()))
    except (IndexError, ValueError) as exc:
        return type(exc).__name__


CASES = {
    "e @ dense subclass": lambda P, plain: expression(P) @ (np.ones((3, 2)) if plain else
                                                           np.ones((3, 2)).view(damaging(P, np.ndarray))),
    "dense subclass @ e": lambda P, plain: (np.ones((2, 3)) if plain else
                                           np.ones((2, 3)).view(damaging(P, np.ndarray))) @ expression(P),
    "e @ DIA subclass": lambda P, plain: expression(P) @ (sp.dia_matrix(np.eye(3)) if plain else
                                                         damaging(P, sp.dia_matrix)(np.eye(3))),
    "e1 @ e2 with a subclass constant": lambda P, plain: expression(P) @ with_constant(plain, P),
}


def with_constant(plain, P):
    e2 = expression(sp.csr_matrix(DENSE))
    if not plain:
        e2._const = np.asarray(e2._const).view(damaging(P, np.ndarray))
    return e2


for name, case in CASES.items():
    want = outcome(lambda: case(sp.csr_matrix(DENSE), True))
    got = outcome(lambda: case(sp.csr_matrix(DENSE), False))
    print("%s\\t%s" % (name, "same" if got == want else got if got in ("IndexError", "ValueError") else "differs"))
"""


@pytest.mark.parametrize("flag", ["", "-O"], ids=["asserting", "optimised"])
def test_an_operand_whose_code_moves_the_part_is_taken_before_the_part_is_checked(flag):
    # Each product runs the operand's own code (a dense subclass's `T` or `transpose`, a DIA
    # subclass's `transpose`, a constant set by hand) before the part is checked, or not
    # at all: never a read of the part's moved indices.
    out = run_fresh(LEFT_FACTORS, *([flag] if flag else []), environ={"MALLOC_PERTURB_": "165"})
    verdicts = dict(line.split("\t") for line in out.splitlines())
    assert len(verdicts) == 4 and set(verdicts.values()) <= {"same", "IndexError"}, verdicts


@pytest.mark.parametrize("dtype", [np.float16, ">f8", np.float32, np.int64, np.bool_], ids=str)
@pytest.mark.parametrize("product", ["e @ y", "y @ e", "e @ e"])
def test_a_part_of_other_values_gives_the_quadratic_parts_of_its_float64_values(model, dtype, product):
    x, y = model.addMVar(4), model.addMVar(3)
    model.update()
    dense = np.array([[1.0, 2.0, 0.0, 0.0], [0.0, 3.0, 0.0, 4.0], [5.0, 0.0, 0.0, 6.0]])

    def expression(as_float64):
        P = sp.csr_matrix(dense)
        P.data = P.data.astype(dtype)
        if as_float64:
            P.data = P.data.astype(np.float64)
        e = MLinExpr._from_compact_affine_expr(A=sp.csr_matrix(dense), x_right=x, b=np.array([0.5, -1.0, 2.0]))
        e._matmulparts[0] = (P, x)
        return e

    def made(as_float64):
        e = expression(as_float64)
        q = {"e @ y": lambda: e @ y, "y @ e": lambda: y @ e, "e @ e": lambda: e @ expression(as_float64)}[product]()
        return q._quadparts[0][1], [part[0] for part in q._ndle._matmulparts]

    Q, linear = made(False)
    want_Q, want_linear = made(True)
    for got, want in zip([Q, *linear], [want_Q, *want_linear]):
        assert got.dtype == np.float64 and (got != want).nnz == 0
