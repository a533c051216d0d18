"""The nonlinear matrix products read a sparse operand as the linear products read it.

`A @ n` and `n @ A`, for a nonlinear expression `n` and a sparse matrix or array `A` of
any of scipy's formats, take `A` once through the package's checked reader and hand the
kernels only a matrix of scipy's own class made of what was taken.  So the cells are
those of `A @ x` (`x @ A`) over the same operand, term by term, and of the product with
its dense array; a damaged operand is refused as `A @ x` refuses it, with the same error
and text; a subclass's conversions are not called (CSR, CSC, COO, BSR: DIA, LIL and DOK
are converted by scipy, through a subclass's own methods); and where converting one of
the operand's arrays rebinds the others, the product reads the arrays as it took them.

Each case runs over a row (column) of few stored entries against a long expression,
which the product makes itself while the kernels are the utility module's own, over the
same operand with the kernels replaced (the general route), and over a small matrix of
many entries."""

import sys

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy import curvefns
from testtools import COO_1D, CSR_1D, cell_terms, needs_scipy, run_fresh, scipy_version

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

DOK_1D = needs_scipy((1, 14), "one-dimensional DOK arrays")
KERNELS = ["_sparse_left_matmul_kernel", "_sparse_right_matmul_kernel"]

# The operand's dense array before its transpose for `n @ A`: a block of few stored entries
# (a quarter of the long axis and fewer) or a small one of many, and the vectors of 1-D
# arrays, with a unit coefficient among the others.
FEW = np.zeros((4, 40))
FEW[[0, 0, 1, 3, 3, 3, 2], [3, 17, 39, 0, 8, 9, 21]] = [1.0, -2.5, 3.0, 4.0, 0.5, 7.0, -1.0]
MANY = np.where(np.arange(24).reshape(4, 6) % 3 == 1, 0.0, np.arange(1.0, 25.0).reshape(4, 6))
BASES = {"few": (FEW, FEW[3]), "few, kernels replaced": (FEW, FEW[3]), "many": (MANY, MANY[0])}

CLASSES = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "coo": sp.coo_matrix, "bsr": sp.bsr_matrix, "dia": sp.dia_matrix,
           "lil": sp.lil_matrix, "dok": sp.dok_matrix, "1-D csr": sp.csr_array, "1-D coo": sp.coo_array,
           "1-D dok": sp.dok_array}
MARKS = {"1-D csr": CSR_1D, "1-D coo": COO_1D, "1-D dok": DOK_1D}
# Formats whose index arrays the package reads; the others scipy converts.
READ = ["csr", "csc", "coo", "bsr", "1-D csr", "1-D coo"]


def operand(fmt, base, side, mixin=None):
    """The clean operand of `fmt` over a base: its dense array (the transpose on the
    right of `n @ A`) and the matrix, whose arrays are its own; an instance of a subclass
    of scipy's class with the methods of `mixin` where one is given."""
    matrix, vector = BASES[base]
    D = vector if fmt.startswith("1-D") else matrix if side == "A @ n" else matrix.T.copy()
    cls = CLASSES[fmt] if mixin is None else type(mixin.__name__, (mixin, CLASSES[fmt]), {})
    M = cls(D, blocksize=(2, 2)) if fmt == "bsr" else cls(D)
    if fmt in READ:
        for name in index_names(M) + ["data"]:
            put(M, name, np.array(get(M, name)))
    return D, M


def index_names(M):
    if M.format != "coo":
        return ["indptr", "indices"]
    return ["coords"] if M.ndim == 1 else ["row", "col"]


def get(M, name):
    return M.coords[0] if name == "coords" else getattr(M, name)


def put(M, name, value):
    """Binds an array of M as it is: from scipy 1.13 on a COO matrix holds its indices in
    `coords`, whose `row` and `col` would convert what they are given."""
    if name in ("row", "col", "coords") and hasattr(M, "coords"):
        coords = list(M.coords)
        coords[{"coords": 0, "row": -2, "col": -1}[name]] = value
        M.coords = tuple(coords)
    else:
        setattr(M, name, value)


def bad_index(M, reach):
    """An index just past the extent that the minor index array indexes, or far beyond."""
    extent = M.shape[0] if M.format == "csc" else M.shape[-1]
    if M.format == "bsr":
        extent //= M.blocksize[1]
    return {"near": extent, "far": 10**7}[reach]


def minor_name(M):
    return index_names(M)[-1]


def with_index(M, value=None, dtype=None):
    """M with its minor index array converted to `dtype`, its last stored index set to
    `value` (where one is given)."""
    name = minor_name(M)
    a = np.array(get(M, name), dtype=dtype)
    if value is not None:
        a[-1] = value
    put(M, name, a)
    return M


class Nines:
    """Conversions of a subclass that give a matrix of nines instead of the operand."""

    def tocoo(self, copy=False):
        return sp.coo_matrix(np.full(self.shape, 9.0)) if self.ndim == 2 else sp.coo_array(np.full(self.shape, 9.0))

    def tocsr(self, copy=False):
        return sp.csr_matrix(self.tocoo())

    def tocsc(self, copy=False):
        return sp.csc_matrix(self.tocoo())

    def toarray(self, order=None, out=None):
        return np.full(self.shape, 9.0)


DAMAGE = {
    "index far": (lambda M: with_index(M, bad_index(M, "far")), IndexError),
    "index near": (lambda M: with_index(M, bad_index(M, "near")), IndexError),
    "float indices": (lambda M: with_index(M, dtype=float), TypeError),
    "bool indices": (lambda M: with_index(M, dtype=bool), TypeError),
    "data longer": (lambda M: put(M, "data", np.concatenate([M.data, M.data[:1]])) or M, ValueError),
    "block index 2**32 + 1": (lambda M: with_index(M, 2**32 + 1, np.int64), IndexError),
    "block index -2**63": (lambda M: with_index(M, -2**63, np.int64), IndexError),
}
CASES = {fmt: ["clean", "subclass"] + ([k for k in DAMAGE if not k.startswith("block")] if fmt in READ else [])
         + ([k for k in DAMAGE if k.startswith("block")] if fmt == "bsr" else []) for fmt in CLASSES}


def made(fmt, base, side, case):
    D, M = operand(fmt, base, side, Nines if case == "subclass" else None)
    return D, DAMAGE[case][0](M) if case in DAMAGE else M


def variables(model):
    """The model's (6,) and (40,) matrix variables, by length."""
    xs = {k: model.addMVar(k) for k in (6, 40)}
    model.update()
    return xs


def product(A, other, side):
    return A @ other if side == "A @ n" else other @ A


def outcome(run):
    """The result's class, shape and cells (as cell_terms gives them, a nonlinear cell's
    exp(x[k]) read as x[k]), or the error's class and text."""
    try:
        r = run()
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)
    # A linear cell names x[k] by id(x[k]); a nonlinear one exp(x[k]) by its tree.
    return r.shape, [{id(k[1][1]) if isinstance(k, tuple) else k: c for k, c in cell.items()}
                     for cell in cell_terms(r)]


def contracted(xs, D, side):
    """The variable of the length that the operand of dense array D contracts."""
    return xs[D.shape[-1] if side == "A @ n" else D.shape[0]]


def params():
    for side in ["A @ n", "n @ A"]:
        for fmt, cases in CASES.items():
            for base in BASES:
                for case in cases:
                    yield pytest.param(side, fmt, base, case, marks=MARKS.get(fmt, ()),
                                       id=f"{side}-{fmt}-{base}-{case}")


@pytest.fixture
def handed(monkeypatch, request):
    """The sparse operands the kernels are handed, where the case replaces them."""
    seen = []
    if request.getfixturevalue("base").endswith("kernels replaced"):
        for name in KERNELS:
            def replaced(a, b, _kernel=getattr(nd, name), **kw):
                seen.append(a if sp.issparse(a) else b)
                return _kernel(a, b, **kw)

            monkeypatch.setattr(nd, name, replaced)
    return seen


@pytest.mark.parametrize("side, fmt, base, case", list(params()))
def test_a_nonlinear_product_reads_a_sparse_operand_as_the_linear_product(model, handed, side, fmt, base, case):
    D, M = made(fmt, base, side, case)
    x = contracted(variables(model), D, side)
    got = outcome(lambda: product(M, curvefns.exp(x), side))
    for matrix in handed:
        # A matrix of scipy's own class, made of what was taken.
        assert type(matrix).__module__.startswith("scipy.sparse") and not isinstance(matrix, Nines)
    assert len(handed) == (base.endswith("kernels replaced") and isinstance(got, tuple))
    dense = outcome(lambda: product(D, curvefns.exp(x), side))
    if case == "subclass" and fmt not in READ:
        # scipy converts the other formats, through a subclass's own methods (the linear
        # products too, on one side: `x @ A` reads DIA and DOK through their transpose).
        converted = made(fmt, base, side, case)[1].tocoo()
        assert got == outcome(lambda: product(converted, curvefns.exp(x), side)) != dense
        return
    assert got == outcome(lambda: product(made(fmt, base, side, case)[1], x, side))
    if case in DAMAGE:
        assert got.startswith(DAMAGE[case][1].__name__ + ": ")
    else:
        # A subclass's conversions are not called: the cells are the operand's.
        assert got == dense


@pytest.mark.parametrize("dtype", [">f8", np.float16, np.longdouble, ">i4", np.uint64, bool])
@pytest.mark.parametrize("fmt", ["csr", "csc", "coo", "bsr"])
@pytest.mark.parametrize("base", ["few", "many"])
@pytest.mark.parametrize("side", ["A @ n", "n @ A"])
def test_values_of_any_real_dtype_and_byte_order_are_read_as_floats(model, side, base, fmt, dtype):
    # Values that scipy's constructor would not keep (float16, another byte order) too.
    D, M = operand(fmt, base, side)
    M.data = M.data.astype(dtype)
    x = contracted(variables(model), D, side)
    want = outcome(lambda: product(D.astype(dtype).astype(float), curvefns.exp(x), side))
    assert isinstance(want, tuple) and outcome(lambda: product(M, curvefns.exp(x), side)) == want


# ---- values whose conversion rebinds the index arrays ----------------------------------


class Rebinding:
    """Stands for the array `name` of a matrix: its first conversion binds the matrix's
    other arrays to damaged ones, index arrays to indices `reach` past their extent (an
    index pointer to a copy of itself), the values to one value more."""

    def __init__(self, M, name, reach):
        self.array, self.pending = get(M, name), (M, name, reach)

    def __array__(self, dtype=None, copy=None):
        if self.pending:
            (M, name, reach), self.pending = self.pending, None
            for other in index_names(M) + ["data"]:
                a = np.array(get(M, other))
                if other == "data":
                    a = np.concatenate([a, a[:1]])
                elif other != "indptr":
                    a[:] = bad_index(M, reach)
                if other != name:
                    put(M, other, a)
        return self.array if dtype is None else self.array.astype(dtype)

    def __len__(self):
        return len(self.array)

    def __getitem__(self, key):
        return self.array[key]

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return getattr(self.array, name)


def rebinding_verdict(xs, side, fmt, base, by, reach):
    """How the nonlinear product fares over an operand whose values' (`by` "values") or
    first index array's ("first index") conversion rebinds its other arrays: "same" as
    over the operand left as it was, or "refused as A @ x" where the linear product meets
    the same operand with the same refusal; else what differs."""
    def rebinding(still):
        D, M = operand(fmt, base, side)
        name = "data" if by == "values" else index_names(M)[0]
        put(M, name, Rebinding(M, name, reach))
        if still:
            get(M, name).pending = None
        return D, M

    x = contracted(xs, rebinding(True)[0], side)
    plain = outcome(lambda: product(rebinding(True)[1], curvefns.exp(x), side))
    got = outcome(lambda: product(rebinding(False)[1], curvefns.exp(x), side))
    linear = outcome(lambda: product(rebinding(False)[1], x, side))
    if got == plain and isinstance(got, tuple):
        return "same"
    if got == linear and got.startswith(("IndexError: ", "ValueError: ")):
        return "refused as A @ x"
    return "differs: %.300r" % ((got, plain, linear),)


# Each case in a process of its own (testtools.forked_verdicts), forked from a child that
# runs under MALLOC_PERTURB_ (freed memory reads as garbage), so that a read of arrays
# that the conversion let go of shows.
CHILD = """
import warnings

warnings.simplefilter("ignore")
from tevanopy._model import Model
from test_mnlexpr_sparse_operands import rebinding_verdict, variables
from testtools import forked_verdicts

xs = variables(Model("child"))
forked_verdicts({cases!r}, lambda *case: rebinding_verdict(xs, *case))
"""

REBINDING = [pytest.param(side, fmt, base, by, reach, marks=MARKS.get(fmt, ()), id=f"{side}-{fmt}-{base}-{by}-{reach}")
             for side in ["A @ n", "n @ A"] for fmt in READ for base in ["few", "many"]
             for by in ["values", "first index"] for reach in ["near", "far"]]


@pytest.fixture(scope="module")
def verdicts():
    runnable = [tuple(p.values) for p in REBINDING
                if not (p.values[1] == "1-D csr" and scipy_version() < (1, 14))
                and not (p.values[1] == "1-D coo" and scipy_version() < (1, 13))]
    flags = ["-O"] if sys.flags.optimize else []
    out = run_fresh(CHILD.format(cases=runnable), *flags,
                    environ={"MALLOC_PERTURB_": "165", "TEVANOPY_NUM_THREADS": "1"})
    return {tuple(line.split("\t")[:5]): line.split("\t")[5] for line in out.splitlines()}


@pytest.mark.parametrize("side, fmt, base, by, reach", REBINDING)
def test_a_conversion_that_rebinds_the_other_arrays_leaves_the_operand_as_it_was_taken(verdicts, side, fmt, base, by,
                                                                                       reach):
    # The values are taken last: the arrays rebound were taken before.  The first index
    # array is taken first: the others then read as rebound, and are refused.
    assert verdicts.get((side, fmt, base, by, reach)) == ("same" if by == "values" else "refused as A @ x")
