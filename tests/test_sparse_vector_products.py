"""Matrix products of every class with one-dimensional scipy sparse arrays: each is the
product with the dense vector the array holds."""

import builtins
import sys

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy import curvefns
from tevanopy._ndexpr import MLinExpr, MQuadExpr
from testtools import (COO_1D, CSR_1D, cell_terms, damage_error, damaged_sparse, functions_called, needs_scipy,
                       run_fresh)

DOK_1D = needs_scipy((1, 13), "one-dimensional DOK arrays")
CSR_ROW_1D = needs_scipy((1, 15), "rows of CSR arrays as one-dimensional arrays")

FORMATS = [
    pytest.param(sp.coo_array, marks=COO_1D, id="coo_array"),
    pytest.param(sp.csr_array, marks=CSR_1D, id="csr_array"),
    pytest.param(sp.dok_array, marks=DOK_1D, id="dok_array"),
    # A row of a two-dimensional array (scipy gives a COO or CSR vector).
    pytest.param(lambda d: sp.csr_array(np.vstack([3.0 * d, d]))[1], marks=CSR_ROW_1D, id="csr_array row"),
    pytest.param(lambda d: sp.coo_array(d.astype(np.int32)), marks=COO_1D, id="coo_array of int32"),
]


def vector(n):
    """A vector of length n; the sparse formats store its entries but the zero."""
    return np.array([3.0, 0.0, -2.0, 5.0][:n]) if n != 1 else np.array([2.0])


def compact_quad(x, y, shape):
    """A compact quadratic expression of `shape` (one element): x' Q y + 1.5."""
    q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros(shape) + 1.5)
    q._add_quadpart(x, np.arange(9.0).reshape(3, 3), y)
    return q


def full(e):
    return e._to_full() if e._is_compact else e


# Each class in each of its forms, made in a given shape.
RECEIVERS = {
    "MVar": lambda m, shape: m.addMVar(shape),
    "MLinExpr compact": lambda m, shape: 2.0 * m.addMVar(shape) + 1.0,
    "MLinExpr full": lambda m, shape: full(2.0 * m.addMVar(shape) + 1.0),
    "MQuadExpr compact": lambda m, shape: compact_quad(m.addMVar(3), m.addMVar(3), shape),
    "MQuadExpr full": lambda m, shape: (m.addMVar(shape) + 1.0) * m.addMVar(shape),
    "MNLExpr": lambda m, shape: curvefns.exp(m.addMVar(shape)),
}

# (class, shape, side): the vector on the left contracts the receiver's axis -2 (its only
# axis when it has one), on the right its last.
CASES = [
    ("MVar", (3,), "left"), ("MVar", (3,), "right"), ("MVar", (3, 2), "left"), ("MVar", (2, 3), "right"),
    ("MVar", (1, 3), "right"), ("MVar", (3, 1), "left"),
    ("MLinExpr compact", (3,), "left"), ("MLinExpr compact", (3,), "right"),
    ("MLinExpr compact", (3, 1), "left"), ("MLinExpr compact", (1, 3), "right"),
    ("MLinExpr compact", (1, 3), "left"), ("MLinExpr compact", (3, 1), "right"),
    ("MLinExpr full", (3,), "left"), ("MLinExpr full", (3,), "right"),
    ("MLinExpr full", (3, 2), "left"), ("MLinExpr full", (2, 3), "right"),
    ("MQuadExpr compact", (1,), "left"), ("MQuadExpr compact", (1,), "right"), ("MQuadExpr compact", (1, 1), "left"),
    ("MQuadExpr full", (3,), "left"), ("MQuadExpr full", (3,), "right"),
    ("MQuadExpr full", (3, 2), "left"), ("MQuadExpr full", (2, 3), "right"),
    ("MNLExpr", (3,), "left"), ("MNLExpr", (3,), "right"), ("MNLExpr", (3, 2), "left"), ("MNLExpr", (2, 3), "right"),
    # Without stored entries or without elements.
    ("MVar", (0,), "left"), ("MVar", (2, 0), "right"), ("MLinExpr compact", (2, 0), "right"),
    ("MLinExpr full", (0, 2), "left"), ("MQuadExpr full", (2, 0), "right"),
    # Stacked by numpy's rules.
    ("MLinExpr full", (2, 3, 2), "left"), ("MQuadExpr full", (2, 2, 3), "right"),
    ("MNLExpr", (2, 3, 2), "left"), ("MNLExpr", (2, 2, 3), "right"),
]


def contracted(shape, side):
    return shape[-1] if side == "right" or len(shape) == 1 else shape[-2]


def product(e, v, side):
    return v @ e if side == "left" else e @ v


@pytest.mark.parametrize("make", FORMATS)
@pytest.mark.parametrize("cls, shape, side", CASES, ids=[f"{c} {s} {d}" for c, s, d in CASES])
def test_product_is_the_product_with_the_dense_vector(model, make, cls, shape, side):
    e = RECEIVERS[cls](model, shape)
    model.update()
    v = make(vector(contracted(shape, side)))
    assert v.ndim == 1
    want = product(e, v.toarray(), side)
    got = product(e, v, side)
    assert type(got) is type(want) and got.shape == want.shape
    assert getattr(got, "_is_compact", None) == getattr(want, "_is_compact", None)
    assert cell_terms(got) == cell_terms(want)


@pytest.mark.parametrize("make", FORMATS[:2])
@pytest.mark.parametrize("cls, shape", [("MVar", (3,)), ("MVar", (2, 3)), ("MLinExpr compact", (3,)),
                                        ("MLinExpr full", (2, 3)), ("MQuadExpr full", (3,)), ("MNLExpr", (2, 3))])
@pytest.mark.parametrize("side", ["left", "right"])
def test_a_vector_of_the_wrong_length_is_refused_as_the_dense_one(model, make, cls, shape, side):
    e = RECEIVERS[cls](model, shape)
    model.update()
    d = np.arange(1.0, 6.0)
    with pytest.raises(Exception) as dense:
        product(e, d, side)
    with pytest.raises(dense.type) as sparse:
        product(e, make(d), side)
    assert str(sparse.value) == str(dense.value)


@pytest.mark.parametrize("make", FORMATS[:2])
@pytest.mark.parametrize("cls, shape", [("MVar", (4,)), ("MVar", (2, 4)), ("MLinExpr compact", (4,)),
                                        ("MNLExpr", (4,))])
@pytest.mark.parametrize("side", ["left", "right"])
def test_the_sparse_paths_never_make_the_vector_dense(model, monkeypatch, make, cls, shape, side):
    e = RECEIVERS[cls](model, shape if side == "right" else shape[::-1])
    model.update()
    d = vector(4)
    v = make(d)
    want = product(e, d, side)

    def refuse(*args, **kwargs):
        raise AssertionError("made dense")

    monkeypatch.setattr(type(v), "toarray", refuse)
    monkeypatch.setattr(type(v), "todense", refuse)
    assert cell_terms(product(e, v, side)) == cell_terms(want)


@pytest.mark.parametrize("kind", [pytest.param("1-D csr index", marks=CSR_1D),
                                  pytest.param("1-D csr indptr past end", marks=CSR_1D),
                                  pytest.param("1-D coo negative index", marks=COO_1D)])
@pytest.mark.parametrize("cls, shape", [("MVar", (3,)), ("MVar", (2, 3)), ("MLinExpr compact", (3,)),
                                        ("MLinExpr full", (3,)), ("MNLExpr", (3,))])
@pytest.mark.parametrize("side", ["left", "right"])
def test_damaged_vectors_are_refused_before_they_are_read(model, kind, cls, shape, side):
    e = RECEIVERS[cls](model, shape if side == "right" else shape[::-1])
    model.update()
    with pytest.raises(damage_error(kind)):
        product(e, damaged_sparse(kind), side)


def ordered_terms(e):
    """Every cell's terms in stored order: (coefficient, id(variable)) of a linear cell,
    the text of a nonlinear one."""
    if isinstance(e, MLinExpr):
        f = e._to_full() if e._is_compact else e
        return [(le.getConstant(), [(le.getCoeff(i), id(le.getVar(i))) for i in range(le.size())])
                for le in f._learr.flat]
    return [str(nl) for nl in e._nlearr.flat]


LONG = 40
# Rows of few entries, which take only the elements they name from a long receiver:
# unsorted, duplicated, an explicit zero and a cancelling pair.
ROW_ENTRIES = (np.array([31, 4, 17, 4, 9, 22]), np.array([1.5, -2.0, 0.0, 2.0, 3.0, -1.0]))
FEW = [
    pytest.param(lambda: sp.coo_array((ROW_ENTRIES[1], (ROW_ENTRIES[0],)), shape=(LONG,)), marks=COO_1D, id="coo"),
    pytest.param(lambda: sp.csr_array(sp.coo_array((ROW_ENTRIES[1], (ROW_ENTRIES[0],)), shape=(LONG,))),
                 marks=CSR_1D, id="csr"),
    pytest.param(lambda: sp.csr_matrix((ROW_ENTRIES[1], ROW_ENTRIES[0], [0, 6]), shape=(1, LONG)), id="1 x n"),
    pytest.param(lambda: sp.csr_matrix((ROW_ENTRIES[1][:4].astype(np.int32), ROW_ENTRIES[0][:4], [0, 2, 4]),
                                       shape=(2, LONG)), id="2 x n int32"),
]
LONG_RECEIVERS = {
    "compact": lambda y: 2.0 * y - y[::-1] + 1.0,
    "compact column": lambda y: y.reshape(LONG, 1) + 0.5,
    "compact row": lambda y: y.reshape(1, LONG) + 0.5,
    "nonlinear": lambda y: curvefns.exp(y),
    "nonlinear column pair": lambda y: curvefns.exp(y.reshape(LONG, 1) + np.zeros((1, 2))),
    "nonlinear row pair": lambda y: curvefns.exp(y.reshape(1, LONG) + np.zeros((2, 1))),
}


@pytest.mark.parametrize("make", FEW)
@pytest.mark.parametrize("receiver", list(LONG_RECEIVERS))
@pytest.mark.parametrize("side", ["left", "right"])
def test_a_row_of_few_entries_gives_the_terms_in_the_order_of_the_general_route(model, make, receiver, side):
    y = model.addMVar(LONG)
    model.update()
    e = LONG_RECEIVERS[receiver](y)
    s = make()
    s = s if side == "left" or s.ndim == 1 else s.T
    try:
        dense = product(e, s.toarray(), side)
    except ValueError:
        # Shapes that do not multiply: refused as the dense operand is.
        with pytest.raises(ValueError):
            product(e, s, side)
        return
    # The same entries in another format take the general route (scipy's product, or
    # the kernels over every element).
    general = sp.csc_matrix(s) if s.ndim == 2 and side == "left" else sp.csr_matrix(s) if s.ndim == 2 else None
    got = product(e, s, side)
    want = product(e, general, side) if general is not None else product(e, s.toarray(), side)
    assert type(got) is type(want) and got.shape == want.shape
    # The kernels order a cell's terms by position whatever the format; scipy's row
    # product lists a row's columns in the order it meets them, so there only the terms
    # are compared.
    if general is not None and receiver.startswith("nonlinear"):
        assert ordered_terms(got) == ordered_terms(want)
    assert cell_terms(got) == cell_terms(dense)


@pytest.mark.parametrize("damage, exc", [("indptr", ValueError), ("indices", IndexError)])
def test_a_row_of_few_entries_refuses_a_damaged_part_where_it_reads_it(model, damage, exc):
    y = model.addMVar(LONG)
    model.update()
    e = 2.0 * y + 1.0
    e._concat_matmulparts()
    A = e._matmulparts[0][0]
    if damage == "indptr":
        A.indptr = A.indptr.copy()
        A.indptr[5] = A.indptr[-1] + 5
    else:
        A.indices = A.indices.copy()
        A.indices[A.indptr[4]] = LONG + 3
    row = sp.csr_matrix((np.array([1.0, 2.0]), np.array([4, 9]), [0, 2]), shape=(1, LONG))
    with pytest.raises(exc):
        row @ e


@pytest.mark.parametrize("side", ["left", "right"])
def test_a_rebound_kernel_is_given_the_whole_operand(model, monkeypatch, side):
    # The cells of a row of few entries are made without the kernel only while it is the
    # utility module's own: a replacement sees the operands as they are.
    y = model.addMVar(LONG)
    model.update()
    e = curvefns.exp(y)
    row = sp.csr_matrix((ROW_ENTRIES[1], ROW_ENTRIES[0], [0, 6]), shape=(1, LONG))
    s = row if side == "left" else row.T
    own = product(e, s, side)
    name = "_sparse_left_matmul_kernel" if side == "left" else "_sparse_right_matmul_kernel"
    kernel, seen = getattr(nd, name), []
    monkeypatch.setattr(nd, name, lambda a, b, **kw: seen.append((a, b)) or kernel(a, b, **kw))
    assert ordered_terms(product(e, s, side)) == ordered_terms(own)
    assert len(seen) == 1 and seen[0][side == "left"].shape == (LONG,)


def test_a_replaced_part_adder_is_called(model, monkeypatch):
    y = model.addMVar(LONG)
    model.update()
    e = 2.0 * y + 1.0
    row = sp.csr_matrix((ROW_ENTRIES[1], ROW_ENTRIES[0], [0, 6]), shape=(1, LONG))
    own = [ordered_terms(row @ e), ordered_terms(e @ row.T)]
    adder, added = MLinExpr._add_matmul_part, []
    monkeypatch.setattr(MLinExpr, "_add_matmul_part", lambda self, A, x: added.append(A) or adder(self, A, x))
    assert [ordered_terms(row @ e), ordered_terms(e @ row.T)] == own and len(added) == 2


def row_matrix(data, indices, indptr, side):
    """The CSR matrix of len(indptr) - 1 rows over LONG positions with these arrays on the
    left of a product, the CSC matrix whose transpose it is on the right; the arrays are
    set after the matrix is built, as they are (scipy's constructor would refuse damage)."""
    majors = len(indptr) - 1
    M = sp.csr_matrix((majors, LONG)) if side == "left" else sp.csc_matrix((LONG, majors))
    M.data, M.indices, M.indptr = data, indices, indptr
    return M


def inside_many_rows(row, at, side):
    """A row of few entries (side "left", CSR; its CSC column on the right) as row `at` of a
    matrix of nine rows, whose product with a compact receiver takes scipy's own route;
    its stored entries kept in their order, the other rows of one entry each."""
    r = sp.csr_matrix(row) if side == "left" else sp.csr_matrix(row.T)
    pieces = [(np.array([3.0 + k]), np.array([k])) for k in range(9)]
    pieces[at] = (r.data, r.indices)
    data = np.concatenate([d for d, _ in pieces])
    indices = np.concatenate([i for _, i in pieces])
    return row_matrix(data, indices, np.cumsum([0] + [len(d) for d, _ in pieces]), side)


@pytest.mark.parametrize("receiver, side", [("compact", "left"), ("compact column", "left"), ("compact", "right"),
                                            ("compact row", "right")])
def test_a_compact_row_of_few_entries_orders_its_terms_as_scipys_route(model, receiver, side):
    y = model.addMVar(LONG)
    model.update()
    e = LONG_RECEIVERS[receiver](y)
    row = row_matrix(ROW_ENTRIES[1], ROW_ENTRIES[0], np.array([0, 6]), side)
    got = ordered_terms(product(e, row, side))
    assert len(got) == 1 and len(got[0][1]) >= 3
    for at in (0, 4, 8):
        assert ordered_terms(product(e, inside_many_rows(row, at, side), side))[at] == got[0]


# Each damage with the refusal of a product with a compact or a nonlinear receiver: both
# read the row through the check of a user's sparse operand.
ROW_DAMAGE = {
    "index out of range": (IndexError, "sparse matrix index out of range"),
    "negative index": (IndexError, "sparse matrix index out of range"),
    "index pointer decreases": (ValueError, "sparse matrix index pointer decreases"),
    "lengths disagree": (ValueError, "sparse matrix data and indices differ in length"),
}


def row_of(count, side, damage=None):
    """A row over LONG positions of `count` stored entries, damaged (a key of ROW_DAMAGE)
    after it was built: below a quarter of LONG a product takes the route that reads the
    row first, above it the general one.  A decreasing index pointer needs two rows."""
    indices = np.arange(count) * (LONG // count)
    data = np.arange(1.0, count + 1.0)
    indptr = np.array([0, count, count - 1] if damage == "index pointer decreases" else [0, count])
    if damage == "lengths disagree":
        data = data[:-1]
    elif damage in ("index out of range", "negative index"):
        indices[1] = LONG if damage == "index out of range" else -1
    return row_matrix(data, indices, indptr, side)


@pytest.mark.parametrize("damage", list(ROW_DAMAGE))
@pytest.mark.parametrize("receiver", ["compact", "nonlinear"])
@pytest.mark.parametrize("side", ["left", "right"])
def test_a_damaged_row_is_refused_alike_below_and_above_a_quarter(model, damage, receiver, side):
    y = model.addMVar(LONG)
    model.update()
    e = LONG_RECEIVERS[receiver](y)
    refusals = []
    for count in (4, 30):
        with pytest.raises(Exception) as refused:
            product(e, row_of(count, side, damage), side)
        refusals.append((refused.type, str(refused.value)))
    assert refusals == [ROW_DAMAGE[damage]] * 2


# The functions of the kernels' module that a product of a nonlinear expression with a
# sparse matrix calls, and builtins they call (unbound in the module, so that a binding
# there takes their place).
KERNEL_CALLS = ["_grouped_entries", "_sparse_triplets", "_coefficients", "_index_array", "_check_range", "_as_array",
                "_object_result", "_matmul_shape", "zip", "isinstance"]


@pytest.mark.parametrize("name", KERNEL_CALLS)
@pytest.mark.parametrize("side", ["left", "right"])
def test_a_row_of_few_entries_calls_what_the_kernel_calls_once_any_is_rebound(model, monkeypatch, name, side):
    y = model.addMVar(LONG)
    model.update()
    e = curvefns.exp(y)
    row = row_matrix(ROW_ENTRIES[1], ROW_ENTRIES[0], np.array([0, 6]), side)
    own = ordered_terms(product(e, row, side))
    module = sys.modules["tevanopy._utilimpl"]
    function, calls = getattr(module, name, None) or getattr(builtins, name), []
    monkeypatch.setattr(module, name, lambda *a, **kw: calls.append(1) or function(*a, **kw), raising=False)
    assert ordered_terms(product(e, row, side)) == own and calls
    monkeypatch.undo()
    assert ordered_terms(product(e, row, side)) == own


@pytest.mark.parametrize("receiver", ["compact", "nonlinear"])
@pytest.mark.parametrize("side", ["left", "right"])
def test_a_row_of_few_entries_runs_nothing_of_the_kernels_module(model, receiver, side):
    # With nothing replaced, a row of few entries takes none of the kernels' steps, after
    # the general route has run them (and filled the module's caches).
    y = model.addMVar(LONG)
    model.update()
    e = LONG_RECEIVERS[receiver](y)
    module = sys.modules["tevanopy._utilimpl"]
    many = functions_called(module, lambda: product(e, row_of(30, side), side))
    assert "_grouped_entries" in many or receiver == "compact"
    assert functions_called(module, lambda: product(e, row_of(4, side), side)) == []


def test_a_callable_of_another_kind_in_the_kernels_module_is_recorded():
    # Bound before the matrix module recorded the kernels, a built-in function of the
    # kernels' module leaves a row of few entries to its own route, until it is rebound.
    out = run_fresh("""
        import builtins
        import numpy as np, scipy.sparse as sp
        import tevanopy._utilimpl as U
        U.zip = builtins.zip
        from testtools import functions_called
        from tevanopy import curvefns
        from tevanopy._model import Model
        m = Model("fresh")
        y = m.addMVar(40)
        m.update()
        e = curvefns.exp(y)
        row = sp.csr_matrix((np.ones(4), np.array([1, 5, 9, 30]), [0, 4]), shape=(1, 40))
        own = [str(c) for c in (row @ e)._nlearr.flat]
        print(len(functions_called(U, lambda: row @ e)))
        calls = []
        U.zip = lambda *a: calls.append(1) or builtins.zip(*a)
        print(len(functions_called(U, lambda: row @ e)) > 0, len(calls) > 0,
              [str(c) for c in (row @ e)._nlearr.flat] == own)
    """)
    assert out.split() == ["0", "True", "True", "True"]


def test_a_function_of_the_kernels_module_rebound_before_the_import_is_called():
    # Bound before the matrix module recorded the kernels: not the module's own either.
    out = run_fresh("""
        import numpy as np, scipy.sparse as sp
        import tevanopy._utilimpl as U
        calls, grouped = [], U._grouped_entries
        U._grouped_entries = lambda *a: calls.append(1) or grouped(*a)
        from tevanopy import curvefns
        from tevanopy._model import Model
        m = Model("fresh")
        y = m.addMVar(40)
        m.update()
        sp.csr_matrix((np.ones(4), np.array([1, 5, 9, 30]), [0, 4]), shape=(1, 40)) @ curvefns.exp(y)
        print(len(calls))
    """)
    assert out.split() == ["1"]


@pytest.mark.parametrize("where, name, side", [("builtins module", "range", "left"),
                                               ("builtins module", "zip", "right"),
                                               ("module's own builtins", "range", "left")])
def test_a_builtin_rebound_where_the_kernels_find_it_is_called_by_a_row_of_few_entries(where, name, side):
    # Rebound in the builtins module, or in a namespace handed to the kernels' module as
    # its builtins: a row of 4 entries calls the replacement as a row of 30 does, and once
    # the builtin is back, the row of 4 runs nothing of the kernels' module again.
    out = run_fresh(f"""
        import builtins
        import numpy as np, scipy.sparse as sp
        import tevanopy._utilimpl as U
        from testtools import functions_called
        from tevanopy import curvefns
        from tevanopy._model import Model
        m = Model("fresh")
        y = m.addMVar(40)
        m.update()
        e = curvefns.exp(y)
        def product(count):
            row = sp.csr_matrix((np.arange(1.0, count + 1), np.arange(count), [0, count]), shape=(1, 40))
            return [str(c) for c in (row @ e if {side!r} == "left" else e @ row.T)._nlearr.flat]
        own = {{count: product(count) for count in (4, 30)}}
        calls, kept, builtin = [], U.__builtins__, getattr(builtins, {name!r})
        def counting(*a):
            calls.append(1)
            return builtin(*a)
        if {where!r} == "builtins module":
            setattr(builtins, {name!r}, counting)
        else:
            U.__builtins__ = dict(vars(builtins), {name}=counting)
        for count in (4, 30):
            calls.clear()
            print(count, product(count) == own[count], len(calls) > 0)
        setattr(builtins, {name!r}, builtin)
        U.__builtins__ = kept
        calls.clear()
        print(len(functions_called(U, lambda: product(4))), len(calls))
    """)
    assert out.splitlines() == ["4 True True", "30 True True", "0 0"]


@pytest.mark.parametrize("make", FORMATS[:2])
@pytest.mark.parametrize("dtype", [">f8", np.float16, np.float32, np.longdouble, np.uint64, ">i4", np.int8, bool])
@pytest.mark.parametrize("cls", ["MVar", "MLinExpr compact", "MNLExpr"])
@pytest.mark.parametrize("side", ["left", "right"])
def test_stored_values_of_any_real_dtype_and_byte_order_are_read_as_floats(model, make, dtype, cls, side):
    # The values as the vector holds them, set after it was built (scipy builds none in
    # another byte order).
    e = RECEIVERS[cls](model, (4,))
    model.update()
    v = make(vector(4))
    v.data = v.data.astype(dtype)
    want = product(e, vector(4).astype(dtype).astype(float), side)
    assert cell_terms(product(e, v, side)) == cell_terms(want)
