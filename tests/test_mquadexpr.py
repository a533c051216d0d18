"""MQuadExpr: the two forms and their conversions, zeros, the constructors from scalar
expressions, variable products and quadratic functions, copies, clearing and values."""

import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy._core import QuadExpr
from tevanopy._ndexpr import MLinExpr, MQuadExpr, MVar
from testtools import run_optimised, scipy_version, vec

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")


class Env:
    """A model with variables x (3,), y (4,), w (2, 3), and solution values set."""

    def __init__(self, model):
        self.model = model
        self.x = model.addMVar(3)
        self.y = model.addMVar(4)
        self.w = model.addMVar((2, 3))
        model.update()
        self.X = np.linspace(0.5, 3.0, len(model.getVars()))
        model._test_set_attr("X", self.X)

    def val(self, mvar):
        return self.X[[v._colno for v in mvar._vararr.flat]].reshape(mvar.shape)


@pytest.fixture
def env(model):
    return Env(model)


@pytest.fixture
def forms(monkeypatch):
    """Sets MQuadExpr._keep_compact and MLinExpr._keep_compact; both restored after."""

    def set_forms(quad, lin=1):
        monkeypatch.setattr(MQuadExpr, "_keep_compact", quad)
        monkeypatch.setattr(MLinExpr, "_keep_compact", lin)

    return set_forms


def quad_terms(qe):
    return [(qe.getCoeff(i), qe.getVar1(i), qe.getVar2(i)) for i in range(qe.size())]


def compact(env, Q=None, parts=1, const=0.0):
    """A 0-d compact expression with `parts` bilinear parts x^T Q y plus a constant."""
    Q = np.arange(12.0).reshape(3, 4) if Q is None else Q
    ndle = MLinExpr.zeros(()) + const
    q = MQuadExpr(quadparts=[], ndle=ndle)
    for _ in range(parts):
        q._add_quadpart(env.x, Q, env.y)
    return q


def compact_value(env, Q=None, parts=1, const=0.0):
    Q = np.arange(12.0).reshape(3, 4) if Q is None else Q
    return parts * env.val(env.x) @ Q @ env.val(env.y) + const


# ---------------------------------------------------------------------------------------
# Class and constructor


def test_class_docstring_and_attributes():
    assert MQuadExpr.__doc__ == (
        "\n    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
        "    You create such objects through operations with MVar and MLinExpr objects\n"
        "    (add, multipliy, matrix multiply, etc.).  You can create an all-zero\n"
        "    expression using the MQuadExpr.zeros function.\n\n"
        "    Many concepts, properties and methods of the MQuadxpr class lean on\n"
        "    equivalents in NumPy's ndarray class.  For explanations of concepts like\n"
        "    shape, dimensions, or broadcasting, we refer you to the NumPy documentation.\n    ")
    assert MQuadExpr.__array_priority__ == 100 and MQuadExpr._keep_compact == 1
    assert MQuadExpr.__bases__ == (object,)
    for name in ("__len__", "__iter__", "__array__", "__array_ufunc__", "__bool__"):
        assert not hasattr(MQuadExpr, name), name


def test_fields_are_stored_as_given_in_order(env):
    parts = []
    ndle = MLinExpr.zeros(())
    q = MQuadExpr(None, parts, ndle)
    assert list(q.__dict__) == ["_qearr", "_quadparts", "_ndle"]
    assert q._quadparts is parts and q._ndle is ndle and q._qearr is None
    qearr = np.array([QuadExpr(), QuadExpr()])
    lin = MLinExpr.zeros(2)
    f = MQuadExpr(qearr=qearr, ndle=lin)
    assert f._qearr is qearr and f._ndle is lin and f._quadparts is None and not f._is_compact


def _part(env, m=3, n=4, Q=None):
    Q = sp.coo_matrix(np.ones((m, n))) if Q is None else Q
    return (vec(env.x.tolist()[:m] + [env.w[0, 0].item()] * max(0, m - 3)), Q, vec(env.y.tolist()[:n]))


CONSTRUCTOR_CASES = {
    "ndle only": (lambda env: dict(ndle=MLinExpr.zeros(())), False),
    "both forms": (lambda env: dict(qearr=np.empty((), object), quadparts=[], ndle=MLinExpr.zeros(())), False),
    "shape mismatch": (lambda env: dict(qearr=np.empty(2, object), ndle=MLinExpr.zeros(3)), False),
    "no ndle": (lambda env: dict(quadparts=[]), False),
    "compact (2,)": (lambda env: dict(quadparts=[], ndle=MLinExpr.zeros(2)), False),
    "compact (1, 2)": (lambda env: dict(quadparts=[], ndle=MLinExpr.zeros((1, 2))), False),
    "compact ()": (lambda env: dict(quadparts=[], ndle=MLinExpr.zeros(())), True),
    "compact (1, 1)": (lambda env: dict(quadparts=[_part(env)], ndle=MLinExpr.zeros((1, 1))), True),
    "compact (0,) empty": (lambda env: dict(quadparts=[], ndle=MLinExpr.zeros(0)), True),
    "compact (0,) with part": (lambda env: dict(quadparts=[_part(env)], ndle=MLinExpr.zeros(0)), False),
    "csr part": (lambda env: dict(quadparts=[_part(env, Q=sp.csr_matrix(np.ones((3, 4))))],
                                  ndle=MLinExpr.zeros(())), False),
    "float32 part": (lambda env: dict(quadparts=[_part(env, Q=sp.coo_matrix(np.ones((3, 4), np.float32)))],
                                      ndle=MLinExpr.zeros(())), False),
    "int64 indices": (lambda env: dict(quadparts=[_part(env, Q=sp.coo_matrix(
        (np.ones(2), (np.array([0, 2], np.int64), np.array([1, 3], np.int64))), shape=(3, 4)))],
        ndle=MLinExpr.zeros(())), True),
    "x too long": (lambda env: dict(quadparts=[(vec(env.x.tolist()), sp.coo_matrix(np.ones((2, 4))),
                                                vec(env.y.tolist()))], ndle=MLinExpr.zeros(())), False),
    "x not an MVar": (lambda env: dict(quadparts=[(env.x.tolist(), sp.coo_matrix(np.ones((3, 4))),
                                                   env.y)], ndle=MLinExpr.zeros(())), False),
}


@pytest.mark.parametrize("case", list(CONSTRUCTOR_CASES))
def test_constructor_checks(env, case):
    make, accepted = CONSTRUCTOR_CASES[case]
    kwargs = make(env)
    if accepted:
        q = MQuadExpr(**kwargs)
        assert q._is_compact == ("quadparts" in kwargs)
    else:
        with pytest.raises(AssertionError) as info:
            MQuadExpr(**kwargs)
        assert info.value.args == ()


def test_constructor_unpacking_runs_when_optimised():
    out = run_optimised("""
        import numpy as np
        from tevanopy._ndexpr import MQuadExpr, MLinExpr
        ndle = MLinExpr.zeros(())
        for kwargs in (dict(ndle=ndle), dict(quadparts=[(1, 2)], ndle=ndle), dict(quadparts=[(1, 2, 3)], ndle=ndle)):
            try:
                MQuadExpr(**kwargs)
            except Exception as exc:
                print(type(exc).__name__, exc)
        print(MQuadExpr(qearr=np.empty(2, object), ndle=MLinExpr.zeros(3))._qearr.shape)
    """)
    assert out.splitlines() == [
        "TypeError 'NoneType' object is not iterable",
        "ValueError not enough values to unpack (expected 3, got 2)",
        "AttributeError 'int' object has no attribute 'shape'",
        "(2,)",
    ]


@pytest.mark.parametrize("shape,want", [((), True), ((0,), True), ((1, 0), True), ((1, 1), True), ((2,), False),
                                        ((1, 2), False), ((1, 1, 1), False), ([1], True)])
def test_allows_compact(shape, want):
    got = MQuadExpr._allows_compact(shape)
    assert got is want


def test_allows_compact_refusals():
    with pytest.raises(TypeError, match="has no len"):
        MQuadExpr._allows_compact(1)
    # Every extent is compared, also when the length already refuses the shape.
    with pytest.raises(TypeError):
        MQuadExpr._allows_compact((1, 1, "a"))


def test_shape_checks_the_form(env):
    q = MQuadExpr._zeros_full((2, 3))
    assert (q.shape, q.ndim, q.size) == ((2, 3), 2, 6)
    q._qearr = np.empty(5, object)
    with pytest.raises(AssertionError):
        q.shape
    assert (q.ndim, q.size) == (2, 6)
    with pytest.raises(AssertionError):
        q._is_compact


# ---------------------------------------------------------------------------------------
# zeros


@pytest.mark.parametrize("shape,compact", [(3, False), (1, True), ((1, 1), True), ((), True), (0, True),
                                           ((1, 0), True), ((0, 5), False), ((1, 1, 1), False)])
@pytest.mark.parametrize("keep", [1, True, 1.0, 0, 2])
@pytest.mark.parametrize("lin_keep", [1, 0])
def test_zeros_forms(forms, shape, compact, keep, lin_keep):
    forms(keep, lin_keep)
    q = MQuadExpr.zeros(shape)
    want_shape = shape if isinstance(shape, tuple) else (shape,)
    assert type(q) is MQuadExpr and q.shape == want_shape
    assert q._is_compact == (compact and keep == 1)
    assert q._ndle._is_compact == MLinExpr.zeros(shape)._is_compact
    if q._is_compact:
        assert q._quadparts == []
    else:
        cells = list(q._qearr.flat)
        assert all(type(c) is QuadExpr and c.size() == 0 for c in cells)
        assert len({id(c) for c in cells}) == len(cells)


def test_zeros_full_and_subclasses():
    class Sub(MQuadExpr):
        pass

    z = Sub._zeros_full(3)
    assert type(z) is Sub and z._ndle._is_compact and z._qearr.shape == (3,)
    assert Sub._zeros_full((2, 2))._ndle._is_compact is False
    assert type(Sub.zeros(())) is Sub
    assert MQuadExpr._zeros_full(0)._qearr.shape == (0,)
    a, b = MQuadExpr.zeros(()), MQuadExpr.zeros(())
    assert a._quadparts is not b._quadparts


# ---------------------------------------------------------------------------------------
# Bilinear parts: adding, merging, extracting


def test_add_quadpart_converts_and_shares(env):
    q = MQuadExpr.zeros(())
    Q = sp.coo_matrix(np.arange(12.0).reshape(3, 4))
    q._add_quadpart(env.x, Q, env.y)
    (x, stored, y), = q._quadparts
    assert x is env.x and y is env.y
    Q.data *= 2.0
    np.testing.assert_array_equal(stored.toarray(), Q.toarray())
    q._add_quadpart(env.x, np.arange(12.0).reshape(3, 4).astype(int), env.y)
    assert isinstance(q._quadparts[1][1], sp.coo_matrix) and q._quadparts[1][1].dtype == np.float64


@pytest.mark.parametrize("bad", ["x length", "empty receiver", "1-D sparse"])
def test_add_quadpart_refusals(env, bad):
    q = MQuadExpr.zeros(0 if bad == "empty receiver" else ())
    x = vec(env.x.tolist() + [env.w[0, 0].item()]) if bad == "x length" else env.x
    Q = np.ones((3, 4))
    if bad == "1-D sparse":
        if scipy_version() < (1, 13):
            pytest.skip("one-dimensional COO arrays came with scipy 1.13")
        Q = sp.coo_array(np.ones(4))
    with pytest.raises(AssertionError):
        q._add_quadpart(x, Q, env.y)
    assert q._quadparts == []


def test_concat_quadparts_block_diagonal(env):
    q = MQuadExpr.zeros(())
    q._add_quadpart(vec(env.x.tolist()[:2]), np.arange(1.0, 7.0).reshape(2, 3), vec(env.y.tolist()[:3]))
    q._add_quadpart(env.x[2:], np.array([[5.0]]), env.y[3:])
    old = q._quadparts
    x, Q, y = q._extract_xQy()
    assert q._quadparts is not old and len(old) == 2 and len(q._quadparts) == 1
    assert q._quadparts[0] == (x, Q, y) and q._extract_xQy() is q._quadparts[0]
    assert x.tolist() == env.x.tolist() and y.tolist() == env.y.tolist()
    want = np.zeros((3, 4))
    want[:2, :3] = np.arange(1.0, 7.0).reshape(2, 3)
    want[2, 3] = 5.0
    np.testing.assert_array_equal(Q.toarray(), want)


def test_concat_quadparts_checks_matrices_after_reading_the_variables(env):
    # Reading a handle's variables may run code (a property of a subclass) that damages
    # a matrix already read; scipy's merge must not get to read it.
    Q = sp.csr_matrix(np.arange(1.0, 13.0).reshape(3, 4))

    class Damages(MVar):
        @property
        def _vararr(self):
            Q.indptr[1:] = 1000
            return env.y._vararr

    q = MQuadExpr.zeros(())
    q._quadparts.extend([(env.x, sp.coo_matrix(np.ones((3, 4))), env.y), (env.x, Q, Damages.__new__(Damages))])
    with pytest.raises(ValueError, match="index pointer"):
        q._concat_quadparts()


def test_extract_without_parts_and_on_full(env):
    q = MQuadExpr.zeros(())
    assert q._extract_xQy() == (None, None, None) and q._quadparts == []
    qe = q._extract_quadexpr()
    assert type(qe) is QuadExpr and qe.size() == 0
    full = MQuadExpr.zeros(3)
    for method in (full._extract_xQy, full._extract_quadexpr, full._concat_quadparts):
        with pytest.raises(TypeError):
            method()


def test_extract_quadexpr_keeps_every_stored_entry(env):
    Q = sp.coo_matrix(([1.0, 2.0, 0.0], ([0, 0, 1], [0, 0, 2])), shape=(3, 4))
    q = MQuadExpr.zeros(())
    q._add_quadpart(env.x, Q, env.y)
    q._add_quadpart(env.x, sp.coo_matrix(([4.0], ([2], [3])), shape=(3, 4)), env.y)
    qe = q._extract_quadexpr()
    xs, ys = env.x.tolist(), env.y.tolist()
    assert quad_terms(qe) == [(1.0, xs[0], ys[0]), (2.0, xs[0], ys[0]), (0.0, xs[1], ys[2]), (4.0, xs[2], ys[3])]
    assert all(type(c) is float for c, _, _ in quad_terms(qe))
    assert qe.getLinExpr().size() == 0 and len(q._quadparts) == 1


@pytest.mark.parametrize("row", [[-1], [3]])
def test_extract_refuses_entries_outside_the_part(env, row):
    q = compact(env)
    Q = q._quadparts[0][1]
    Q.row = np.array(row, dtype=Q.row.dtype)
    Q.col = Q.col[:1]
    Q.data = Q.data[:1]
    with pytest.raises(IndexError):
        q._extract_quadexpr()
    with pytest.raises(IndexError):
        q.getValue()


def set_coo(Q, name, value):
    # From scipy 1.13 on a COO matrix holds its rows and columns in `coords`, whose
    # properties would convert what they are given.
    if name != "data" and hasattr(Q, "coords"):
        coords = list(Q.coords)
        coords[name == "col"] = value
        Q.coords = tuple(coords)
    else:
        setattr(Q, name, value)


@pytest.mark.parametrize("name, other", [("data", "row"), ("row", "col"), ("col", "row")])
def test_extract_reads_the_entries_it_checked(env, name, other):
    # Converting one of Q's arrays rebinds another to an index that numpy would wrap; the
    # terms are those of the entries that were checked.
    q = compact(env)
    Q = q._quadparts[0][1]
    want = quad_terms(q._extract_quadexpr())

    class Rebinds:
        def __init__(self, array):
            self.array = array

        def __array__(self, dtype=None, copy=None):
            set_coo(Q, other, np.full_like(getattr(Q, other), -1))
            return self.array if dtype is None else self.array.astype(dtype)

    set_coo(Q, name, Rebinds(getattr(Q, name)))
    assert quad_terms(q._extract_quadexpr()) == want


# ---------------------------------------------------------------------------------------
# Full form: _to_full, _convert_to_full, item


def test_to_full_and_convert(env):
    q = compact(env, parts=2, const=5.0)
    value = q.getValue()
    full = q._to_full()
    assert type(full) is MQuadExpr and not full._is_compact and full.shape == ()
    assert q._is_compact and len(q._quadparts) == 1
    full._ndle += 1.0
    np.testing.assert_allclose(q.getValue(), value)
    np.testing.assert_allclose(full.getValue(), value + 1.0)
    old_ndle = q._ndle
    q._convert_to_full()
    assert not q._is_compact and q._quadparts is None and q._ndle is not old_ndle and q.shape == ()
    q._convert_to_full()
    np.testing.assert_allclose(q.getValue(), value)


def test_to_full_of_an_empty_shape():
    full = MQuadExpr.zeros((1, 0))._to_full()
    assert full._qearr.shape == (1, 0) and full._qearr.dtype == object


def test_item(env):
    q = compact(env, parts=2, const=5.0)
    qe = q.item()
    assert type(qe) is QuadExpr and qe.getLinExpr().getConstant() == 5.0 and qe.size() == 22
    assert q._is_compact and len(q._quadparts) == 1
    f = MQuadExpr._from_quad_expr(qe)
    got = f.item()
    got += 1.0
    assert f._qearr.item().getLinExpr().getConstant() == 0.0 and f.item().getLinExpr().getConstant() == 5.0
    for e in (MQuadExpr.zeros(3), MQuadExpr.zeros(0)):
        with pytest.raises(ValueError, match="can only convert an array of size 1"):
            e.item()


# ---------------------------------------------------------------------------------------
# From scalar expressions and variable products


def test_from_quad_expr_splits_the_expression(env):
    a, b = env.x.tolist()[:2]
    qe = 2.0 * a * b + 3.0 * a + 1.0
    q = MQuadExpr._from_quad_expr(qe)
    assert q.shape == () and not q._is_compact and q._qearr.shape == ()
    cell = q._qearr.item()
    assert quad_terms(cell) == [(2.0, a, b)] and cell.getLinExpr().size() == 0
    lin = q._ndle.item()
    assert lin.getConstant() == 1.0 and [(lin.getCoeff(i), lin.getVar(i)) for i in range(lin.size())] == [(3.0, a)]
    assert qe.size() == 1 and qe.getLinExpr().size() == 1 and qe.getLinExpr().getConstant() == 1.0
    assert cell is not qe


def test_from_quad_expr_errors():
    with pytest.raises(AttributeError):
        MQuadExpr._from_quad_expr(3.0)


@pytest.mark.parametrize("lshape,rshape,shape,compact", [
    ((), (), (), True), ((1,), (1, 1), (1, 1), True), ((0,), (1,), (0,), True), ((0,), (0,), (0,), True),
    ((0, 3), (3,), (0, 3), False), ((3, 1), (1, 4), (3, 4), False), ((2, 3), (3,), (2, 3), False),
    ((1, 1, 1), (), (1, 1, 1), False)])
def test_product_of_variables(model, forms, lshape, rshape, shape, compact):
    left, right = model.addMVar(lshape), model.addMVar(rshape)
    model.update()
    q = MQuadExpr._from_mvar_times_mvar(left, right)
    assert q.shape == shape and q._is_compact == compact
    lin = q._ndle._to_full() if q._ndle._is_compact else q._ndle
    assert all(le.size() == 0 and le.getConstant() == 0.0 for le in lin._learr.flat)
    L, R = np.broadcast_arrays(left._vararr, right._vararr)
    if compact:
        assert len(q._quadparts) == (1 if q.size else 0)
        if q.size:
            x, Q, y = q._quadparts[0]
            assert x.tolist() == [L.item()] and y.tolist() == [R.item()]
            assert Q.shape == (1, 1) and Q.dtype == np.float64 and Q.toarray().tolist() == [[1.0]]
            assert np.shares_memory(x._vararr, left._vararr)
    else:
        assert [quad_terms(c) for c in q._qearr.flat] == [[(1.0, a, b)] for a, b in zip(L.flat, R.flat)]
    forms(2)
    assert not MQuadExpr._from_mvar_times_mvar(left, right)._is_compact
    forms(1)
    assert not MQuadExpr._from_mvar_times_mvar(left, right, force_full=True)._is_compact


def test_product_of_variables_keeps_the_left_factor_first(env):
    a, b = env.x[0], env.y[0]
    qa = MQuadExpr._from_mvar_times_mvar(a, b, True)._qearr.item()
    qb = MQuadExpr._from_mvar_times_mvar(b, a, True)._qearr.item()
    assert quad_terms(qa) == [(1.0, a.item(), b.item())] and quad_terms(qb) == [(1.0, b.item(), a.item())]
    with pytest.raises(ValueError):
        MQuadExpr._from_mvar_times_mvar(env.x, env.y)


def test_product_of_variables_refuses_damaged_arrays(env):
    bad = MVar.__new__(MVar)
    bad._vararr = np.ones(3)
    with pytest.raises(TypeError, match="Cannot convert"):
        MQuadExpr._from_mvar_times_mvar(bad, env.x)
    quad = MQuadExpr._zeros_full(3)
    quad._qearr[1] = 3
    with pytest.raises(TypeError, match="Cannot convert int to"):
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(MQuadExpr, "_zeros_full", classmethod(lambda cls, shape: quad))
            MQuadExpr._from_mvar_times_mvar(env.x, env.x)


# ---------------------------------------------------------------------------------------
# Quadratic functions


QMATRICES = {
    "dense": lambda Q: Q,
    "csr_matrix": sp.csr_matrix,
    "csr_array": sp.csr_array,
    "np.matrix": np.matrix,
}


@pytest.mark.parametrize("kind", list(QMATRICES))
def test_from_quadfun_compact_and_full_agree(env, forms, kind):
    Q = QMATRICES[kind](np.arange(12.0).reshape(3, 4) - 4.0)
    c, d = np.array([1.0, -2.0, 0.5]), 2.5
    want = env.val(env.x) @ np.asarray(np.arange(12.0).reshape(3, 4) - 4.0) @ env.val(env.y) + c @ env.val(env.x) + d
    values = {}
    for keep in (1, 2, 0):
        forms(keep)
        q = MQuadExpr._from_quadfun(env.x, Q, env.y, c=c, z=env.x, d=d)
        assert q.shape == () and q._is_compact == bool(keep)
        values[keep] = q.getValue()
    for v in values.values():
        assert v.shape == () and v.dtype == np.float64
        np.testing.assert_allclose(v, want)


def test_from_quadfun_full_cells(env):
    Q = np.arange(12.0).reshape(3, 4)
    q = MQuadExpr._from_quadfun_full(env.w, Q, env.y, MLinExpr.zeros((2,)))
    assert q.shape == (2,) and all(type(c) is QuadExpr for c in q._qearr.flat)
    assert q._qearr[0] is not q._qearr[1]
    want = env.val(env.w) @ Q @ env.val(env.y)
    np.testing.assert_allclose(q.getValue(), want)
    # Broadcast to the linear part's shape: every cell a distinct object.
    b = MQuadExpr._from_quadfun_full(env.x, Q, env.y, MLinExpr.zeros((2, 2)))
    assert b.shape == (2, 2) and len({id(c) for c in b._qearr.flat}) == 4
    np.testing.assert_allclose(b.getValue(), np.full((2, 2), env.val(env.x) @ Q @ env.val(env.y)))


@pytest.mark.parametrize("xshape,Qshape,yshape", [((3,), (3, 0), (0,)), ((0,), (0, 4), (4,)), ((0,), (0, 0), (0,))])
def test_from_quadfun_empty_contraction_gives_empty_cells(model, forms, xshape, Qshape, yshape):
    x, y = model.addMVar(xshape), model.addMVar(yshape)
    model.update()
    forms(0)
    q = MQuadExpr._from_quadfun(x, np.zeros(Qshape), y, d=1.0)
    assert q.shape == () and type(q._qearr.item()) is QuadExpr and q._qearr.item().size() == 0
    np.testing.assert_allclose(q.getValue(), 1.0)


def test_from_quadfun_compact_shapes(model, forms):
    x = model.addMVar((0, 3))
    y = model.addMVar(3)
    model.update()
    # An empty compact result holds no bilinear part.
    q = MQuadExpr._from_quadfun(x, np.ones((3, 3)), y)
    assert q._is_compact and q.shape == (0,) and q._quadparts == []
    r = model.addMVar((1, 4))
    model.update()
    Q = np.ones((4, 3))
    p = MQuadExpr._from_quadfun_compact(r, Q, y, MLinExpr.zeros(()))
    x2, Q2, y2 = p._quadparts[0]
    assert x2.shape == (4,) and x2.tolist() == r.tolist()[0]
    Q[0, 0] = 7.0
    assert Q2.toarray()[0, 0] == 1.0
    with pytest.raises(AssertionError):
        MQuadExpr._from_quadfun_compact(model.addMVar((1, 0)), np.ones((0, 3)), y, MLinExpr.zeros(()))
    z = model.addMVar(0)
    model.update()
    e = MQuadExpr._from_quadfun_compact(z, np.ones((0, 3)), y, MLinExpr.zeros(()))
    assert e._quadparts[0][1].nnz == 0


def test_from_quadfun_refuses_shapes(env):
    with pytest.raises(ValueError):
        MQuadExpr._from_quadfun(env.x, np.ones((4, 4)), env.y)


# ---------------------------------------------------------------------------------------
# Copies, normal forms, clearing


def test_copy_of_a_compact_expression(env, forms):
    assert MQuadExpr.zeros(()).copy()._quadparts == []
    q = compact(env, parts=3, const=1.0)
    forms(0)
    c = q.copy()
    assert type(c) is MQuadExpr and c._is_compact and len(q._quadparts) == 1 and len(c._quadparts) == 1
    (x, Q, y), (cx, cQ, cy) = q._quadparts[0], c._quadparts[0]
    assert cx is not x and cy is not y and cx.tolist() == x.tolist()
    cQ.data *= 2.0
    np.testing.assert_allclose(q.getValue(), compact_value(env, parts=3, const=1.0))


def test_copy_of_a_full_expression(env):
    q = MQuadExpr._from_mvar_times_mvar(env.w, env.x)
    q._ndle = q._ndle + 1.0
    c = q.copy()
    assert not c._is_compact and c.shape == (2, 3)
    assert not {id(a) for a in c._qearr.flat} & {id(a) for a in q._qearr.flat}
    before = q.getValue()
    c._ndle += 2.0
    for cell in c._qearr.flat:
        cell.clear()
    np.testing.assert_allclose(q.getValue(), before)
    t = MQuadExpr(qearr=q._qearr.T, ndle=MLinExpr.zeros((3, 2)))
    np.testing.assert_allclose(t.copy().getValue(), t.getValue())
    q._qearr[1, 2] = None  # a None cell fails at its own copy() call
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'copy'"):
        q.copy()


def test_clear(env):
    q = compact(env, parts=2, const=1.0)
    q.clear()
    assert q._is_compact and q._quadparts == []
    np.testing.assert_array_equal(q.getValue(), 0.0)
    f = MQuadExpr._from_mvar_times_mvar(env.w, env.x)
    cells = list(f._qearr.flat)
    view = MQuadExpr(qearr=f._qearr[0], ndle=MLinExpr.zeros(3))
    f.clear()
    assert list(f._qearr.flat) == cells and all(c.size() == 0 for c in view._qearr)
    np.testing.assert_array_equal(f.getValue(), np.zeros((2, 3)))


def test_normal_forms(env):
    a, b = env.x.tolist()[:2]
    q = MQuadExpr._from_quad_expr(a * b + b * a + 0.0 * a)
    q._ndle._convert_to_full()
    q._normalize()
    assert quad_terms(q._qearr.item()) == [(2.0, a, b)]
    c = compact(env)
    ndle = c._ndle
    c._flatten()
    c._normalize()
    assert c._ndle is ndle and c._is_compact


def test_zero_size_full_expressions():
    q = MQuadExpr._zeros_full((0, 5))
    assert q.copy().shape == (0, 5)
    q._flatten()
    for method in (q._normalize, q.clear):
        with pytest.raises(ValueError):
            method()
    assert q.getValue().shape == (0, 5)


def test_clear_quad_array(env):
    arr = np.array([env.x[0].item() * env.y[0].item(), QuadExpr()], dtype=object)
    MQuadExpr._clear_quad_array(arr)
    assert all(c.size() == 0 for c in arr)
    with pytest.raises(TypeError, match="Cannot convert"):
        MQuadExpr._clear_quad_array(np.ones(3))
    with pytest.raises(TypeError, match="Cannot convert int to"):
        MQuadExpr._clear_quad_array(np.array([QuadExpr(), 3], dtype=object))
    with pytest.raises(AttributeError):
        MQuadExpr._clear_quad_array(np.array([None], dtype=object))
    with pytest.raises(ValueError):
        MQuadExpr._clear_quad_array(np.empty(0, dtype=object))


CANNOT = (TypeError, "Cannot convert")
WALKS = {
    # walk: (call, error for a float array, error for an object array with an int cell)
    "copy": (lambda q: q.copy(), CANNOT, CANNOT),
    "_normalize": (lambda q: q._normalize(), CANNOT, CANNOT),
    "clear": (lambda q: q.clear(), CANNOT, CANNOT),
    "getValue": (lambda q: q.getValue(), CANNOT, (AttributeError, "getValue")),
    "sum": (lambda q: q.sum(), CANNOT, (AttributeError, "_flatten")),
    "advanced index": (lambda q: q[[0, 1]], CANNOT, CANNOT),
    "assign into": (lambda q: q.__setitem__(slice(None), MQuadExpr._zeros_full(3)), (TypeError, "cast"), CANNOT),
}


@pytest.mark.parametrize("container", [list, tuple, lambda cells: cells[0]])
def test_clear_quad_array_refuses_what_is_not_an_array(env, container):
    # numpy's iterator cannot write back into anything but an array: it refuses it
    # before any cell is cleared.
    cells = [env.x[0].item() * env.y[0].item(), env.x[1].item() * env.y[1].item()]
    with pytest.raises(TypeError, match="^Iterator operand is flagged as writeable, but is an object which cannot "
                                        "be written back to via WRITEBACKIFCOPY$"):
        MQuadExpr._clear_quad_array(container(cells))
    assert [c.size() for c in cells] == [1, 1]


@pytest.mark.parametrize("cells", ["floats", "ints"])
@pytest.mark.parametrize("walk", list(WALKS))
def test_walks_refuse_damaged_full_forms(env, walk, cells):
    call, on_floats, on_ints = WALKS[walk]
    q = MQuadExpr._zeros_full(3)
    q._qearr = np.ones(3) if cells == "floats" else np.array([QuadExpr(), 1, QuadExpr()], dtype=object)
    error, text = on_floats if cells == "floats" else on_ints
    with pytest.raises(error, match=text):
        call(q)


# ---------------------------------------------------------------------------------------
# Values


def test_value_of_a_compact_expression(env):
    for parts in (0, 1, 2):
        q = compact(env, parts=parts, const=4.0)
        got = q.getValue()
        assert got.shape == () and got.dtype == np.float64
        np.testing.assert_allclose(got, compact_value(env, parts=parts, const=4.0))
        got += 1.0
        np.testing.assert_allclose(q.getValue(), compact_value(env, parts=parts, const=4.0))
    q = MQuadExpr(quadparts=[], ndle=MLinExpr.zeros((1, 1)) + 2.0)
    q._add_quadpart(env.x, sp.coo_matrix(np.ones((3, 4))), env.y)
    np.testing.assert_allclose(q.getValue(), [[env.val(env.x).sum() * env.val(env.y).sum() + 2.0]])
    assert q._getConstant().tolist() == [[2.0]]
    with pytest.raises(AttributeError):
        q.getConstant


def test_value_reads_one_model_only(env):
    from tevanopy._model import Model

    other = Model("other")
    z = other.addMVar(4)
    other.update()
    q = MQuadExpr.zeros(())
    q._add_quadpart(env.x, np.ones((3, 4)), z)
    with pytest.raises(nd.TevanoError, match="Variable not in model") as info:
        q.getValue()
    assert info.value.args[0] == nd.TVX.ERROR_NOT_IN_MODEL
    other.dispose()


def test_value_matches_scipy_for_int32_and_int64_indices(env):
    rng = np.random.default_rng(1)
    Q = sp.random(3, 4, density=0.7, random_state=rng, format="coo")
    for dtype in (np.int32, np.int64):
        Q.row, Q.col = Q.row.astype(dtype), Q.col.astype(dtype)
        q = compact(env, Q=Q)
        np.testing.assert_allclose(q.getValue(), env.val(env.x) @ Q.toarray() @ env.val(env.y))



def test_value_reads_the_part_as_it_is_after_the_solution_values(env):
    # Reading X may run code (a property of a handle subclass) that resizes the arrays of
    # the part in place; the value is computed from what they hold afterwards.
    Q = sp.coo_matrix(np.arange(1.0, 13.0).reshape(3, 4))
    held = env.val(env.x).copy()

    class Shrinks(MVar):
        @property
        def X(self):
            for a in (Q.data, Q.row, Q.col):
                a.resize(0, refcheck=False)
            return env.val(env.x)

    class Holds(MVar):
        @property
        def X(self):
            return held

    class Empties(MVar):
        @property
        def X(self):
            held.resize(0, refcheck=False)
            return env.val(env.y)

    q = MQuadExpr(quadparts=[(Shrinks(env.x._vararr), Q, env.y)], ndle=MLinExpr.zeros(()))
    assert q.getValue() == 0.0
    Q = sp.coo_matrix(np.arange(1.0, 13.0).reshape(3, 4))
    q = MQuadExpr(quadparts=[(Holds(env.x._vararr), Q, Empties(env.y._vararr))], ndle=MLinExpr.zeros(()))
    with pytest.raises(ValueError, match="dimension mismatch"):
        q.getValue()


# ---------------------------------------------------------------------------------------
# What the built operators of the other classes hand over


@pytest.mark.parametrize("keep", [1, 0])
def test_products_of_linear_operands_give_quadratic_values(env, forms, keep):
    forms(1, keep)
    A = np.arange(12.0).reshape(4, 3)
    e = A @ env.x + 1.0
    f = 2.0 * env.y - 3.0
    xv, yv = env.val(env.x), env.val(env.y)
    cases = [
        (e @ env.y, (A @ xv + 1.0) @ yv),
        (env.y @ e, yv @ (A @ xv + 1.0)),
        (e @ f, (A @ xv + 1.0) @ (2.0 * yv - 3.0)),
        (env.x * env.x, xv * xv),
        (env.x[1] * env.y[2], xv[1] * yv[2]),
    ]
    for q, want in cases:
        assert type(q) is MQuadExpr
        np.testing.assert_allclose(q.getValue(), want)
    assert (e @ env.y)._is_compact == bool(keep)
    empty = MLinExpr(np.empty((2, 0), dtype=object)) @ env.model.addMVar((0, 4))
    assert type(empty) is MQuadExpr and empty.shape == (2, 4)


# ---------------------------------------------------------------------------------------
# Element access


@pytest.fixture
def grid(env):
    """A full (2, 3) expression: cell (i, j) is w[i, j] * x[j] + j."""
    q = MQuadExpr._from_mvar_times_mvar(env.w, env.x)
    q._ndle = q._ndle + np.arange(3.0)
    return q


def grid_value(env):
    return env.val(env.w) * env.val(env.x) + np.arange(3.0)


@pytest.mark.parametrize("key,shared", [(1, True), (np.s_[:, 1:], True), (Ellipsis, True), ((1, 2), True),
                                        ([0, 1], False), (np.array([True, False]), False), (np.s_[:, [0, 2]], False),
                                        (np.s_[..., [0]], False)])
def test_indexing_shares_exactly_for_views(env, grid, key, shared):
    before = grid_value(env)
    sub = grid[key]
    assert type(sub) is MQuadExpr and not sub._is_compact
    np.testing.assert_allclose(sub.getValue(), before[key])
    sub.clear()
    np.testing.assert_allclose(grid.getValue(), np.where(np.isin(np.arange(6).reshape(2, 3),
                                                                  np.arange(6).reshape(2, 3)[key]) & shared,
                                                         0.0, before))


def test_indexing_a_compact_expression_converts_it(env):
    q = compact(env, const=2.0)
    ndle = q._ndle
    with pytest.raises(IndexError):
        q[0]
    assert not q._is_compact and q._ndle is not ndle
    np.testing.assert_allclose(q[()].getValue(), compact_value(env, const=2.0))
    assert q[()]._qearr.item() is q._qearr.item()


VALUES = {
    "number": (lambda env: 2.5, lambda env: 2.5),
    "str number": (lambda env: "3.5", lambda env: 3.5),
    "list": (lambda env: [1.0, 2.0, 3.0], lambda env: np.array([1.0, 2.0, 3.0])),
    "Var": (lambda env: env.x[1].item(), lambda env: env.val(env.x)[1]),
    "LinExpr": (lambda env: 2.0 * env.x[1].item() + 1.0, lambda env: 2.0 * env.val(env.x)[1] + 1.0),
    "MVar": (lambda env: env.x, lambda env: env.val(env.x)),
    "MLinExpr": (lambda env: 2.0 * env.x - 1.0, lambda env: 2.0 * env.val(env.x) - 1.0),
    "QuadExpr": (lambda env: env.x[0].item() * env.x[1].item() + 4.0,
                 lambda env: env.val(env.x)[0] * env.val(env.x)[1] + 4.0),
    "full MQuadExpr": (lambda env: MQuadExpr._from_mvar_times_mvar(env.x, env.x),
                       lambda env: env.val(env.x) ** 2),
    "compact MQuadExpr": (lambda env: compact(env, const=1.0), lambda env: compact_value(env, const=1.0)),
}


@pytest.mark.parametrize("key", [np.s_[0], np.s_[:, 1], [1, 0], np.array([False, True])])
@pytest.mark.parametrize("kind", list(VALUES))
def test_item_assignment(env, grid, kind, key):
    make, value = VALUES[kind]
    v = make(env)
    want = grid_value(env)
    target = np.arange(6).reshape(2, 3)[key]
    try:
        want[key] = value(env)
    except ValueError:
        with pytest.raises(ValueError):
            grid[key] = v
        np.testing.assert_allclose(grid.getValue(), grid_value(env))
        return
    grid[key] = v
    np.testing.assert_allclose(grid.getValue(), want)
    if isinstance(v, MQuadExpr):
        assert v._is_compact == (kind == "compact MQuadExpr")
        np.testing.assert_allclose(v.getValue(), value(env))
    # Every target holds quadratic terms only, in lists of its own.
    for cell in grid._qearr.flat[target.ravel()]:
        assert cell.getLinExpr().size() == 0 and cell.getLinExpr().getConstant() == 0.0
    # Growing one cell's lists in place changes no other cell and not the value.
    value_sizes = [c.size() for c in v._qearr.flat] if isinstance(v, MQuadExpr) and not v._is_compact else []
    sizes = [c.size() for c in grid._qearr.flat]
    first = grid._qearr.flat[target.ravel()[0]]
    first.add(env.x[0].item() * env.x[2].item())
    sizes[target.ravel()[0]] += 1
    assert [c.size() for c in grid._qearr.flat] == sizes
    if value_sizes:
        assert [c.size() for c in v._qearr.flat] == value_sizes


def test_item_assignment_of_a_quadratic_value_shares_no_lists(env, grid):
    qe = env.x[0].item() * env.x[1].item()
    grid[0, 0] = qe
    grid[1] = grid[0]
    a, b = grid._qearr[0, 0], grid._qearr[1, 0]
    assert a is not b and quad_terms(a) == quad_terms(b)
    b.clear()
    assert a.size() == 1 and qe.size() == 1


@pytest.mark.parametrize("value", ["abc", sp.csr_matrix(np.ones((1, 3))), object()])
def test_item_assignment_refusals_change_nothing(env, grid, value):
    before = grid_value(env)
    with pytest.raises(ValueError, match="^Cannot assign " + str(type(value)).replace(".", r"\.") + " to MQuadExpr$") as info:
        grid[0] = value
    assert info.value.__context__ is not None
    np.testing.assert_allclose(grid.getValue(), before)


@pytest.mark.parametrize("value", [lambda env: np.ones(3), lambda env: env.x, lambda env: MQuadExpr._zeros_full(4)])
def test_item_assignment_that_does_not_broadcast_changes_nothing(env, grid, value):
    before = grid_value(env)
    with pytest.raises(ValueError):
        grid[0, 0:2] = value(env)
    np.testing.assert_allclose(grid.getValue(), before)


def test_overlapping_item_assignment_reads_old_values(env, grid):
    before = grid_value(env)
    grid[:, 1:] = grid[:, :-1]
    want = before.copy()
    want[:, 1:] = before[:, :-1]
    np.testing.assert_allclose(grid.getValue(), want)
    cells = list(grid._qearr.flat)
    grid[:, 1:3] = grid[:, 1:3]
    assert list(grid._qearr.flat) == cells
    np.testing.assert_allclose(grid.getValue(), want)


def test_item_assignment_refuses_a_damaged_quadratic_value(env, grid):
    bad = MQuadExpr._zeros_full(3)
    bad._ndle = bad._ndle + 5.0
    bad._qearr[1] = 7
    before = grid_value(env)
    with pytest.raises(TypeError, match="Cannot convert int to"):
        grid._setitem_mquadexpr(0, bad)
    np.testing.assert_allclose(grid.getValue(), before)


# ---------------------------------------------------------------------------------------
# Text form


def test_text_forms(env):
    a, b = env.x.tolist()[:2]
    full = MQuadExpr._from_mvar_times_mvar(env.x[:2], env.x[:2])
    full._ndle = full._ndle + 1.0
    assert repr(full) == f"<MQuadExpr (2,)>\narray([ {a * a + 1.0},  {b * b + 1.0}])"
    q = MQuadExpr._from_mvar_times_mvar(env.x[0], env.x[1])
    assert repr(q) == f"<MQuadExpr ()  >\narray( {a * b})"
    assert repr(MQuadExpr.zeros(())) == "<MQuadExpr () >\narray( 0.0)"
    assert repr(MQuadExpr.zeros(0)) == "<MQuadExpr (0,) >\narray([])"
    three = compact(env, parts=3)
    first = repr(three)
    assert first.startswith("<MQuadExpr ()   >\narray( ") and first.endswith(")")
    assert repr(three) == first.replace("()   >", "()  >")
    assert repr(MQuadExpr._zeros_full((2, 2))).endswith("]])")
    assert three._is_compact and full._ndle._is_compact


@pytest.mark.parametrize("Q", [np.array([["1", "2", "3", "4"]] * 3), np.full((3, 4), np.datetime64("2020-01-01")),
                               np.array([[object()] * 4] * 3)])
def test_compact_builders_refuse_non_numeric_matrices(env, Q):
    q = MQuadExpr.zeros(())
    with pytest.raises(TypeError):
        q._add_quadpart(env.x, Q, env.y)
    assert q._quadparts == []
    with pytest.raises(TypeError):
        MQuadExpr._from_quadfun(env.x, Q, env.y)


# ---------------------------------------------------------------------------------------
# From linear expressions, reduction, and agreement of the two forms


@pytest.mark.parametrize("shape,compact", [((), True), ((1,), True), ((3,), False), ((2, 2), False), ((0,), True)])
def test_from_mlinexpr(model, shape, compact):
    x = model.addMVar(shape)
    model.update()
    model._test_set_attr("X", np.arange(1.0, x.size + 1))
    e = 2.0 * x + 1.0
    for force_full in (False, True):
        q = MQuadExpr._from_mlinexpr(e, force_full=force_full)
        assert type(q) is MQuadExpr and q.shape == shape and q._is_compact == (compact and not force_full)
        if not q._is_compact:
            assert all(c.size() == 0 for c in q._qearr.flat) and len({id(c) for c in q._qearr.flat}) == q.size
        else:
            assert q._quadparts == []
        np.testing.assert_allclose(q.getValue(), e.getValue())
        e += 1.0
        np.testing.assert_allclose(q.getValue(), e.getValue() - 1.0)


@pytest.mark.parametrize("axis", [None, 0, 1])
def test_sum_concatenates_terms(env, axis):
    q = MQuadExpr._from_mvar_times_mvar(env.w, env.x)
    q._ndle = q._ndle + 1.0
    w, x = env.w.tolist(), env.x.tolist()
    s = q.sum(axis) if axis is not None else q.sum()
    cells = [[(1.0, w[i][j], x[j]) for j in range(3)] for i in range(2)]
    if axis is None:
        assert s.shape == () and quad_terms(s._qearr.item()) == cells[0] + cells[1]
    elif axis == 0:
        assert s.shape == (3,) and [quad_terms(c) for c in s._qearr] == [[cells[0][j], cells[1][j]] for j in range(3)]
    else:
        assert s.shape == (2,) and [quad_terms(c) for c in s._qearr] == cells
    want = (env.val(env.w) * env.val(env.x) + 1.0).sum(axis=axis)
    np.testing.assert_allclose(s.getValue(), want)
    for cell in s._qearr.flat:
        cell.add(env.x[0].item() * env.x[0].item())
    np.testing.assert_allclose(q.getValue(), env.val(env.w) * env.val(env.x) + 1.0)


def test_sum_edge_cases(env):
    t = MQuadExpr(qearr=MQuadExpr._from_mvar_times_mvar(env.w, env.x)._qearr.T, ndle=MLinExpr.zeros((3, 2)))
    w, x = env.w.tolist(), env.x.tolist()
    assert [[(v1, v2) for _, v1, v2 in quad_terms(c)] for c in t.sum(axis=1)._qearr] == \
        [[(w[0][j], x[j]), (w[1][j], x[j])] for j in range(3)]
    e = MQuadExpr._zeros_full((0, 3)).sum(axis=0)
    assert e.shape == (3,) and all(c.size() == 0 for c in e._qearr)
    c = compact(env, const=1.0)
    s = c.sum()
    assert not c._is_compact and not s._is_compact and s.shape == ()
    np.testing.assert_allclose(s.getValue(), compact_value(env, const=1.0))
    assert s._qearr.item() is not c._qearr.item()
    q = MQuadExpr._from_mvar_times_mvar(env.w, env.x)
    with pytest.raises(nd.TevanoError) as info:
        q.sum(axis=5)
    assert info.value.args == (-1, "Invalid axis specifications: 5")
    assert isinstance(info.value.__context__, IndexError)


RECIPES = {
    "x * y": lambda env: env.x[0] * env.y[1],
    "x * x, full": lambda env: env.x * env.x,
    "x @ Q @ y + c @ x + d": lambda env: MQuadExpr._from_quadfun(env.x, np.arange(12.0).reshape(3, 4), env.y,
                                                              c=np.ones(3), z=env.x, d=2.0),
    "zeros + linear": lambda env: MQuadExpr._from_mlinexpr(2.0 * env.x[1:2] - 1.0),
    "copy": lambda env: compact(env, parts=2, const=1.0).copy(),
    "_to_full": lambda env: compact(env, parts=2, const=1.0)._to_full(),
    "indexing": lambda env: (env.w * env.x)[1, ::2],
    "item assignment": lambda env: _assigned(env),
    "sum": lambda env: (env.w * env.x + 1.0).sum(axis=1),
    "clear": lambda env: _cleared(env),
}


def _assigned(env):
    q = env.w * env.x
    q[0, 1] = env.x[0] * env.y[0]
    q[1] = env.x
    return q


def _cleared(env):
    q = compact(env, const=3.0)
    q.clear()
    return q


@pytest.mark.parametrize("recipe", list(RECIPES))
def test_compact_and_full_forms_agree(env, forms, recipe):
    values = []
    for keep in (1, 0):
        forms(keep, keep)
        values.append(RECIPES[recipe](env).getValue())
    assert values[0].shape == values[1].shape
    np.testing.assert_allclose(values[0], values[1])


def test_quadratic_expressions_from_the_linear_sum(env):
    qe = env.x[0].item() * env.y[0].item()
    e = 2.0 * env.x + 1.0
    q = e + qe
    assert type(q) is MQuadExpr
    np.testing.assert_allclose(q.getValue(), 2.0 * env.val(env.x) + 1.0 + env.val(env.x)[0] * env.val(env.y)[0])
