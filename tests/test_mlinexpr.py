"""MLinExpr: the two forms and their conversions, and the constructors from variables,
scalar expressions and matrix products."""


import numpy as np
import pytest
import scipy.sparse as sp

import tevanopy._ndexpr as nd
from tevanopy._core import LinExpr
from tevanopy._ndexpr import MLinExpr, MVar
from testtools import cells, damaged_sparse, rows, run_optimised, terms, vec


@pytest.fixture
def v(model):
    var = model.addVar()
    model.update()
    return var


# ---------------------------------------------------------------------------------------
# Forms: constructor, properties, zeros


def test_class_attributes_and_instance_fields():
    assert MLinExpr.__array_priority__ == 100 and MLinExpr._keep_compact == 1
    e = MLinExpr.zeros(3)
    assert list(e.__dict__) == ["_learr", "_matmulparts", "_const"]
    with pytest.raises(AttributeError):
        e.shape = (3,)


@pytest.mark.parametrize(
    "shape, allowed",
    [((), True), ((5,), True), ((1, 5), True), ((5, 1), True), ((0, 5), True), ((5, 0), True),
     ((1, 1), True), ((0, 0), True), ((2, 3), False), ((1, 1, 1), False), ((0, 3, 4), False)],
)
def test_allows_compact(shape, allowed):
    assert MLinExpr._allows_compact(shape) is allowed


def test_allows_compact_needs_a_sequence():
    with pytest.raises(TypeError):
        MLinExpr._allows_compact(3)


@pytest.mark.parametrize(
    "shape, is_compact, result_shape",
    [(3, True, (3,)), ((), True, ()), ((0,), True, (0,)), ((1, 4), True, (1, 4)),
     ((2, 3), False, (2, 3)), ((0, 3, 4), False, (0, 3, 4))],
)
def test_zeros(shape, is_compact, result_shape):
    z = MLinExpr.zeros(shape)
    assert type(z) is MLinExpr and z._is_compact is is_compact
    assert z.shape == result_shape and z.ndim == len(result_shape) and z.size == int(np.prod(result_shape))
    if is_compact:
        assert z._matmulparts == [] and z._const.dtype == np.float64 and not z._const.any()
        assert z._leading_adim == z.size
        full = z._to_full()
        assert not full._is_compact and full._learr.shape == result_shape and z._is_compact
    else:
        assert z._learr.dtype == object
        assert len({id(le) for le in z._learr.flat}) == z.size  # distinct elements
        assert all(terms(le) == (0.0, []) for le in z._learr.flat)
        with pytest.raises(AttributeError):
            z._leading_adim


def test_zeros_follows_keep_compact_of_the_class_called(keep_full):
    assert not MLinExpr.zeros(3)._is_compact

    class Sub(MLinExpr):
        _keep_compact = True  # compared with == 1

    z = Sub.zeros(3)
    assert type(z) is Sub and z._is_compact
    assert type(Sub._zeros_full(2)) is Sub


def test_zero_d_compact_item():
    z = MLinExpr.zeros(())
    le = z.item()
    assert type(le) is LinExpr and terms(le) == (0.0, [])
    assert z._is_compact and z._leading_adim == 1


def test_to_full_keeps_stored_terms_and_merges_parts(v):
    parts = [(sp.csr_matrix(np.array([[1.0], [4.0]])), vec([v])), (sp.csr_matrix(np.array([[2.0], [3.0]])), vec([v]))]
    const = np.array([5.0, 6.0])
    e = MLinExpr(matmulparts=parts, b=const)
    full = e._to_full()
    assert type(full) is MLinExpr and full._learr.shape == (2,)
    assert cells(full) == [(5.0, [(1.0, v), (2.0, v)]), (6.0, [(4.0, v), (3.0, v)])]
    assert e._is_compact and e._const is const and const.tolist() == [5.0, 6.0]
    (A, xv), = e._matmulparts
    assert A.shape == (2, 2) and xv._vararr.tolist() == [v, v]
    # the replaced parts are untouched
    assert parts[0][0].toarray().tolist() == [[1.0], [4.0]]


def test_to_full_keeps_explicit_zeros_and_duplicates(x):
    a, b, c = x.tolist()
    A = sp.csr_matrix((np.array([0.0, 2.0, 3.0]), np.array([1, 0, 0]), np.array([0, 1, 3])), shape=(2, 3))
    e = MLinExpr(matmulparts=[(A, x)], b=np.array([-0.0, 1]))
    full = e._to_full()
    assert cells(full) == [(0.0, [(0.0, b)]), (1.0, [(2.0, a), (3.0, a)])]
    assert np.copysign(1, full._learr[0].getConstant()) == 1  # -0.0 added into 0.0


def test_to_full_of_a_subclass_is_a_plain_mlinexpr_and_reads_an_int_constant():
    class Sub(MLinExpr):
        pass

    e = Sub(matmulparts=[], b=np.array([[1, 2]]))
    full = e._to_full()
    assert type(full) is MLinExpr and [c for c, _ in cells(full)] == [1.0, 2.0]
    with pytest.raises(TypeError):
        MLinExpr(matmulparts=[], b=np.array([1j]))._to_full()


@pytest.mark.parametrize("index_dtype", [np.int32, np.int64, np.uint16])
def test_to_full_accepts_every_integer_index_width(x, index_dtype):
    A = sp.csr_matrix(np.array([[1.0, 0, 2.0], [0, 3.0, 0]]))
    A.indptr = A.indptr.astype(index_dtype)
    A.indices = A.indices.astype(index_dtype)
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(2))
    a, b, c = x.tolist()
    assert cells(e._to_full()) == [(0.0, [(1.0, a), (2.0, c)]), (0.0, [(3.0, b)])]


@pytest.mark.parametrize(
    "damage, exc",
    [
        (lambda A: setattr(A, "indices", np.array([0, 7, 1], dtype=np.int32)), IndexError),
        (lambda A: setattr(A, "indices", np.array([0, -1, 1], dtype=np.int64)), IndexError),
        (lambda A: setattr(A, "indptr", np.array([0, 2, 1], dtype=np.int32)), ValueError),
        (lambda A: setattr(A, "indptr", np.array([0, 2, 9], dtype=np.int32)), ValueError),
        (lambda A: setattr(A, "indptr", np.array([0, 3], dtype=np.int32)), ValueError),
        (lambda A: setattr(A, "data", np.array([1.0])), ValueError),
    ],
    ids=["index-too-large", "negative-index", "decreasing-indptr", "indptr-past-end", "short-indptr", "short-data"],
)
def test_to_full_refuses_a_malformed_part(x, damage, exc):
    A = sp.csr_matrix(np.array([[1.0, 0, 2.0], [0, 3.0, 0]]))
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(2))
    damage(A)
    with pytest.raises(exc):
        e._to_full()
    with pytest.raises(exc):
        e.getValue()
    assert e._is_compact


def test_to_full_refuses_a_part_with_the_wrong_row_count(x):
    e = MLinExpr(matmulparts=[(sp.csr_matrix(np.ones((1, 3))), x)], b=np.zeros(2))
    with pytest.raises(ValueError):
        e._to_full()


def test_extract_axb_hands_out_own_objects(x):
    b = np.zeros(3)
    e = MLinExpr(matmulparts=[], b=b)
    A0, x0, b0 = e._extract_Axb()
    assert A0 is None and x0 is None and b0 is b
    f = MLinExpr._from_mvar(x)
    (A, xv), = f._matmulparts
    A1, x1, b1 = f._extract_Axb()
    assert A1 is A and x1 is xv and b1 is f._const
    f.clear()
    assert b1 is f._const and not b1.any()


def test_extract_axb_merges_parts(x):
    e = MLinExpr._from_mvar(x)
    e._matmulparts.append(e._matmulparts[0])
    A, xv, b = e._extract_Axb()
    assert A.shape == (3, 6) and xv.shape == (6,) and len(e._matmulparts) == 1
    assert type(A) is sp.csr_matrix and A.dtype == np.float64


def test_extract_axb_asserts_the_compact_form(y):
    with pytest.raises(AssertionError):
        MLinExpr._from_mvar(y)._extract_Axb()


def test_convert_to_full(x):
    e = MLinExpr._from_mvar(x)
    assert e._convert_to_full() is None
    assert not e._is_compact and e._matmulparts is None and e._const is None and e._learr.shape == (3,)
    learr = e._learr
    assert e._convert_to_full() is None and e._learr is learr


def test_item(x):
    e = MLinExpr._from_mvar(x[:1].reshape(1, 1))
    le = e.item()
    assert type(le) is LinExpr and terms(le) == (0.0, [(1.0, x.tolist()[0])]) and e._is_compact
    with pytest.raises(ValueError):
        MLinExpr._from_mvar(x).item()
    full = MLinExpr._from_mvar_full(x[:1])
    assert full.item() is not full._learr[0] and terms(full.item()) == terms(full._learr[0])


def f64_csr(rows):
    return sp.csr_matrix(np.asarray(rows, dtype=float))


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(matmulparts=[(sp.csr_matrix(np.ones((1, 3), dtype=np.float32)), "x")], b=np.zeros(1)),
        dict(matmulparts=[(sp.csc_matrix(np.ones((1, 3))), "x")], b=np.zeros(1)),
        dict(matmulparts=[(np.ones((1, 3)), "x")], b=np.zeros(1)),
        dict(matmulparts=[(f64_csr(np.ones((1, 3))), "x2d")], b=np.zeros(1)),
        dict(matmulparts=[(f64_csr(np.ones((1, 2))), "x")], b=np.zeros(1)),
        dict(matmulparts=[(f64_csr(np.ones((0, 3))), "x")], b=np.zeros(0)),
        dict(matmulparts=[(f64_csr(np.ones((1, 3))), "list")], b=np.zeros(1)),
        dict(matmulparts=[], b=[0.0]),
        dict(matmulparts=None, b=np.zeros(1)),
        dict(wraponly=np.empty(1, dtype=object), b=np.zeros(1)),
        dict(wraponly=np.empty(1, dtype=object), matmulparts=[]),
        dict(wraponly=[LinExpr()]),
    ],
    ids=["float32", "csc", "dense", "2d-variable", "wrong-length", "size0-with-part", "not-mvar",
         "b-not-array", "no-parts", "wraponly-with-b", "wraponly-with-parts", "wraponly-list"],
)
def test_constructor_assertions(x, kwargs):
    swap = {"x": x, "x2d": x.reshape(1, 3), "list": x.tolist()}
    if "matmulparts" in kwargs and kwargs["matmulparts"]:
        kwargs["matmulparts"] = [(A, swap[k]) for A, k in kwargs["matmulparts"]]
    with pytest.raises(AssertionError) as info:
        MLinExpr(**kwargs)
    assert info.value.args == ()


def test_constructor_unpacks_parts_and_accepts_int64_indices(x):
    with pytest.raises(ValueError, match="not enough values to unpack"):
        MLinExpr(matmulparts=[(f64_csr(np.ones((1, 3))),)], b=np.zeros(1))
    A = f64_csr(np.ones((2, 3)))
    A.indptr = A.indptr.astype(np.int64)
    A.indices = A.indices.astype(np.int64)
    e = MLinExpr(matmulparts=[(A, x)], b=np.zeros(2))
    assert e._matmulparts[0][0] is A


class _RefusesIteration:
    def __iter__(self):
        raise TypeError("no iteration here")


@pytest.mark.parametrize("part", [5, _RefusesIteration(), (1,), [1], (1, 2, 3)],
                         ids=["not-iterable", "iter-raises", "one", "one-in-list", "three"])
def test_constructor_unpacks_parts_as_python_does(part):
    """`A, x = part` with the interpreter's error and text, also when the part's own
    __iter__ raises TypeError (that error stays)."""
    try:
        A, x = part
    except (TypeError, ValueError) as exc:
        want = exc
    with pytest.raises(type(want)) as info:
        MLinExpr(matmulparts=[part], b=np.zeros(1))
    assert str(info.value) == str(want)


def test_constructor_without_assertions():
    out = run_optimised(
        """
        import numpy as np
        from tevanopy._ndexpr import MLinExpr
        e = MLinExpr(np.empty(2, dtype=object), b=np.zeros(1))
        print(e._const is None, e._matmulparts is None)
        e = MLinExpr(matmulparts=[], b=[1.0])
        print(e._const)
        try:
            MLinExpr(matmulparts=[(1, 2, 3)], b=np.zeros(1))
        except ValueError as exc:
            print(exc)
        full = MLinExpr(np.empty(2, dtype=object))
        full._const = np.zeros(2)
        print(full._is_compact)
        """
    )
    try:
        A, x = (1, 2, 3)
    except ValueError as exc:
        too_many = str(exc)  # the interpreter's own text, which 3.14 words differently
    assert out.split("\n")[:4] == ["True True", "[1.0]", too_many, "False"]


# ---------------------------------------------------------------------------------------
# _from_compact_affine_expr


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda x: MLinExpr._from_compact_affine_expr(A=np.eye(3)), "Matmul expression has no variables"),
        (lambda x: MLinExpr._from_compact_affine_expr(x_left=x, x_right=x), "Matmul expression has too many variables"),
        (lambda x: MLinExpr._from_compact_affine_expr(x_left=x, x_right=x, b=np.zeros(3)), "too many variables"),
        (lambda x: MLinExpr._from_compact_affine_expr(A=np.ones((2, 6)), x_right=x, b=np.zeros((3, 1))),
         "Compact state cannot have shape (3, 2)"),
        (lambda x: MLinExpr._from_compact_affine_expr(A=np.ones((2, 2)), x_right=x.reshape(2, 3)[:, :2].T),
         "Right variable's shape (2, 2) is not compact"),
        (lambda x: MLinExpr._from_compact_affine_expr(x_left=x.reshape(2, 3), A=np.ones((3, 1))),
         "Left variable's shape (2, 3) is not compact"),
        (lambda x: MLinExpr._from_compact_affine_expr(A=np.ones((1, 6)), x_right=x.reshape(6, 1), b=np.zeros(4)),
         "Compact state cannot broadcast the product of shape (1, 1) to shape (1, 4)"),
    ],
)
def test_compact_builder_refusals(model, call, message):
    x = model.addMVar(6)
    model.update()
    with pytest.raises(ValueError) as info:
        call(x)
    assert message in str(info.value)


def test_compact_builder_check_order(model):
    x = model.addMVar((2, 3))
    model.update()
    # the product's shape comes before the constant and the variable shape
    with pytest.raises(ValueError, match="matmul"):
        MLinExpr._from_compact_affine_expr(A=np.ones((2, 5)), x_right=x, b="not a number")
    # the constant is converted before the variable's shape is tested
    with pytest.raises(ValueError, match="could not convert"):
        MLinExpr._from_compact_affine_expr(A=np.ones((2, 2)), x_right=x[:, :2], b="nan?")
    # the total shape is tested before the variable's shape
    with pytest.raises(ValueError, match="Compact state"):
        MLinExpr._from_compact_affine_expr(A=np.ones((3, 2)), x_right=x, b=np.zeros((2, 1, 1)))


def test_compact_builder_constant_alone():
    b = np.arange(24.0).reshape(2, 3, 4)
    e = MLinExpr._from_compact_affine_expr(b=b)
    assert e._is_compact and e._matmulparts == [] and e._const is not b and (e._const == b).all()
    z = MLinExpr._from_compact_affine_expr()
    assert z._const.shape == () and z._const.dtype == np.float64
    i = MLinExpr._from_compact_affine_expr(b=[1, 2])
    assert i._const.dtype == np.float64


def test_compact_builder_product(x):
    A = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]])
    b = np.array([1.0])
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=x, b=b)
    assert e._const.tolist() == [1.0, 1.0] and e._const.flags.c_contiguous
    (M, xv), = e._matmulparts
    assert type(M) is sp.csr_matrix and M.dtype == np.float64 and np.shares_memory(xv._vararr, x._vararr)
    assert (M.toarray() == A).all() and A.tolist() == [[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]]
    left = MLinExpr._from_compact_affine_expr(x_left=x, A=A.T)
    assert (left._matmulparts[0][0].toarray() == A).all() and left._matmulparts[0][0].has_sorted_indices
    assert left._const.tolist() == [0.0, 0.0]


@pytest.mark.parametrize("fmt", [np.array, sp.csr_matrix, sp.csr_array])
def test_compact_builder_owns_a_float_copy_of_an_integer_matrix(x, fmt):
    A = fmt(np.array([[1, 0, 2], [0, 3, 0]]))
    e = MLinExpr._from_compact_affine_expr(A=A, x_right=x)
    (M, _), = e._matmulparts
    assert type(M) is sp.csr_matrix and M.dtype == np.float64
    A[0, 0] = 7
    assert M.toarray().tolist() == [[1.0, 0.0, 2.0], [0.0, 3.0, 0.0]]


def test_compact_builder_diagonal_for_row_and_column_variables(model):
    row = model.addMVar((1, 3))
    col = model.addMVar((3, 1))
    model.update()
    e = MLinExpr._from_compact_affine_expr(A=np.array([[2.5]]), x_right=row)
    f = MLinExpr._from_compact_affine_expr(x_left=col, A=np.array([2.5]))
    for g, var in ((e, row), (f, col)):
        (M, xv), = g._matmulparts
        assert (M.toarray() == 2.5 * np.eye(3)).all() and xv._vararr.tolist() == var._vararr.ravel().tolist()
    assert e.shape == (1, 3) and f.shape == (3,)
    # a single variable keeps the 1 x 1 matrix
    one = MLinExpr._from_compact_affine_expr(A=np.array([[2.5]]), x_right=row[:, :1])
    assert one.shape == (1, 1) and one._matmulparts[0][0].toarray().tolist() == [[2.5]]
    # a row variable needs a 1 x 1 matrix
    with pytest.raises(AssertionError):
        MLinExpr._from_compact_affine_expr(A=sp.csr_matrix(np.ones((2, 1))), x_right=row)


def test_product_without_elements_gets_no_part(model):
    x = model.addMVar(3)
    model.update()
    e = MLinExpr._from_compact_affine_expr(A=np.ones((0, 3)), x_right=x)
    assert e._is_compact and e.shape == (0,) and e._matmulparts == []
    # a constant without elements leaves none to the product either
    f = MLinExpr._from_compact_affine_expr(A=np.ones((1, 3)), x_right=x, b=np.zeros(0))
    assert f._is_compact and f.shape == (0,) and f._matmulparts == []


def test_compact_builder_sorts_the_transposed_matrix_only(x):
    dense_A = np.arange(1.0, 13.0).reshape(3, 4)
    for fmt in (sp.csr_matrix, sp.csc_matrix, sp.csr_array):
        A = fmt(dense_A)
        # store every row (column) in reverse order
        for r in range(len(A.indptr) - 1):
            part = slice(A.indptr[r], A.indptr[r + 1])
            A.indices[part] = A.indices[part][::-1].copy()
            A.data[part] = A.data[part][::-1].copy()
        A.has_sorted_indices = False
        stored = (A.indices.copy(), A.data.copy())
        (M, _), = MLinExpr._from_compact_affine_expr(x_left=x, A=A)._matmulparts
        assert type(M) is sp.csr_matrix and M.shape == (4, 3) and M.has_sorted_indices
        assert (M.toarray() == dense_A.T).all()
        assert (A.indices == stored[0]).all() and (A.data == stored[1]).all()
    # the right side keeps the stored order of the copy
    R = sp.csr_matrix((np.array([2.0, 1.0]), np.array([2, 0]), np.array([0, 2])), shape=(1, 3))
    (M, _), = MLinExpr._from_compact_affine_expr(A=R, x_right=x)._matmulparts
    assert M.indices.tolist() == [2, 0] and M.data is not R.data


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: MLinExpr._from_compact_affine_expr(x_right=5), "'NoneType' object has no attribute 'shape'"),
        (lambda: MLinExpr._from_compact_affine_expr(x_left=5), "'int' object has no attribute 'shape'"),
        (lambda: MLinExpr._from_compact_affine_expr(x_left=5, A=np.ones(3)), "'int' object has no attribute 'shape'"),
        (lambda: MLinExpr._from_mvar_full(5), "'int' object has no attribute 'shape'"),
    ],
)
def test_operands_are_read_in_written_order(call, message):
    with pytest.raises(AttributeError) as info:
        call()
    assert str(info.value) == message


# ---------------------------------------------------------------------------------------
# From variables and scalar expressions


@pytest.mark.parametrize("shape", [(3,), (1, 3), (3, 1), (1, 1), ()])
def test_from_mvar_compact_shapes(model, shape):
    x = model.addMVar(shape)
    model.update()
    vararr = x._vararr
    e = MLinExpr._from_mvar(x)
    assert e._is_compact and e.shape == shape and len(e._matmulparts) == 1
    assert x._vararr is vararr and x._vararr.shape == shape  # the caller's handle is unchanged
    variables = vararr.ravel().tolist()
    assert (rows(e, variables) == np.hstack([np.zeros((len(variables), 1)), np.eye(len(variables))])).all()


@pytest.mark.parametrize("shape", [(3,), (1, 3), (3, 1)])
def test_from_mvar_compact_hands_a_replaced_builder_scipys_identity(model, shape):
    """A builder of a subclass sees the identity as scipy's eye(n) gives it; the class's
    own builder, which reads it as CSR only, gives the same expression from either."""
    x = model.addMVar(shape)
    model.update()
    seen = []

    class Spying(MLinExpr):
        @classmethod
        def _from_compact_affine_expr(cls, **kwargs):
            seen.append(kwargs["A"])
            return super()._from_compact_affine_expr(**kwargs)

    mine = Spying._from_mvar(x)
    n = max(shape)
    assert len(seen) == 1 and seen[0].format == sp.eye(n).format and (seen[0] != sp.eye(n)).nnz == 0
    own = MLinExpr._from_mvar(x)
    for (a, xa), (b, xb) in zip(mine._matmulparts, own._matmulparts):
        assert a.format == b.format == "csr" and a.dtype == b.dtype and xa._vararr.tolist() == xb._vararr.tolist()
        assert all((getattr(a, f) == getattr(b, f)).all() for f in ("data", "indices", "indptr"))


@pytest.mark.parametrize("shape", [(0,), (2, 0), (0, 0)])
def test_from_mvar_without_elements(model, shape):
    x = model.addMVar(shape)
    model.update()
    e = MLinExpr._from_mvar(x)
    assert e._is_compact and e.shape == shape and e._matmulparts == []


@pytest.mark.parametrize("shape, force_full", [((2, 3), False), ((3,), True), ((2, 0, 1), False), ((), True)])
def test_from_mvar_full(model, shape, force_full):
    x = model.addMVar(shape)
    model.update()
    e = MLinExpr._from_mvar(x, force_full=force_full)
    assert not e._is_compact and e.shape == shape
    assert cells(e) == [(0.0, [(1.0, var)]) for var in x._vararr.ravel().tolist()]


def test_from_mvar_full_walks_views_by_position(y):
    view = MVar(y._vararr[:, ::-2])
    e = MLinExpr._from_mvar_full(view)
    assert [ts[0][1] for _, ts in cells(e)] == view._vararr.ravel().tolist()


def test_from_mvar_uses_the_class_called(x, keep_full):
    class Sub(MLinExpr):
        pass

    assert type(Sub._from_mvar(x)) is Sub and not Sub._from_mvar(x)._is_compact


def test_from_var_and_linexpr(v, x):
    e = MLinExpr._from_var(v)
    assert e.shape == () and not e._is_compact and terms(e._learr[()]) == (0.0, [(1.0, v)])
    le = LinExpr(2.0, v)
    f = MLinExpr._from_linexpr(le)
    assert f._learr[()] is not le and terms(f._learr[()]) == terms(le)
    for bad, call in ((le, MLinExpr._from_var), (v, MLinExpr._from_linexpr), (x, MLinExpr._from_var)):
        with pytest.raises(Exception) as info:
            call(bad)
        assert type(info.value) is Exception and info.value.args == ("Wrong type",)


def test_from_linexprs(v, x):
    le = LinExpr(2.0, v)
    one = MLinExpr._from_mvar(x[:1])
    e = MLinExpr._from_linexprs([le, v, 3, one])
    assert not e._is_compact and e.shape == (4,)
    assert cells(e) == [(0.0, [(2.0, v)]), (0.0, [(1.0, v)]), (3.0, []), (0.0, [(1.0, x.tolist()[0])])]
    assert e._learr[0] is not le
    nested = MLinExpr._from_linexprs(iter([[le, v], [v, le]]))
    assert nested.shape == (2, 2)
    with pytest.raises(ValueError):
        MLinExpr._from_linexprs([])


# ---------------------------------------------------------------------------------------
# Matrix products


@pytest.mark.parametrize("kind", ["dense", "csr", "csr_array", "coo"])
def test_vector_products_are_compact(x, kind):
    M = np.array([[1.0, 0.0, 2.0], [0.0, 3.0, 4.0]])
    A = {"dense": M, "csr": sp.csr_matrix(M), "csr_array": sp.csr_array(M), "coo": sp.coo_matrix(M)}[kind]
    right = MLinExpr._from_matmul_right(A=A, x=x)
    left = MLinExpr._from_matmul_left(x=x[:2], A=A)
    variables = x.tolist()
    assert right._is_compact and right.shape == (2,)
    assert (rows(right, variables)[:, 1:] == M).all()
    assert left._is_compact and left.shape == (3,)
    assert (rows(left, variables)[:, 1:3] == M.T).all()
    if kind == "dense":
        dot = MLinExpr._from_matmul_right(A=M[0], x=x)
        assert dot._is_compact and dot.shape == ()


def test_one_d_dot_product_is_0d_compact(x):
    e = MLinExpr._from_matmul_right(A=np.array([1.0, 2.0, 3.0]), x=x)
    assert e._is_compact and e.shape == () and rows(e, x.tolist()).tolist() == [[0.0, 1.0, 2.0, 3.0]]


def test_dense_full_products(y, model):
    X = y._vararr
    A = np.array([[1, 0], [2, 3], [0, 4]])  # ints reach the cells as the core stores them
    right = MLinExpr._from_matmul_right(A=A, x=y)
    assert not right._is_compact and right.shape == (3, 3)
    for (i, j), le in np.ndenumerate(right._learr):
        assert terms(le) == (0.0, [(float(A[i, t]), X[t, j]) for t in range(2)])
    B = np.array([[1.0, 2.0], [0.0, 1.0], [5.0, 0.0]])
    left = MLinExpr._from_matmul_left(x=y, A=B)
    assert left.shape == (2, 2)
    for (i, j), le in np.ndenumerate(left._learr):
        assert terms(le) == (0.0, [(B[t, j], X[i, t]) for t in range(3)])


@pytest.mark.parametrize("dtype", [bool, np.int8, np.uint64, np.float32, np.float64, np.complex128, object])
def test_dense_kernel_coefficient_dtypes(y, dtype):
    A = np.array([[1, 0], [1, 1]]).astype(dtype)
    if dtype is np.complex128:
        with pytest.raises(TypeError):
            MLinExpr._from_matmul_right_ndarray(A, y)
        return
    e = MLinExpr._from_matmul_right_ndarray(A, y)
    coefs = [[c for c, _ in ts] for _, ts in cells(e)]
    assert coefs == [[1.0, 0.0]] * 3 + [[1.0, 1.0]] * 3
    assert all(type(c) is float for row in coefs for c in row)


def test_sparse_full_products_keep_stored_order_zeros_and_duplicates(y):
    X = y._vararr
    # row 0 stores column 1, an explicit zero at column 0, then column 1 again
    A = sp.csr_matrix((np.array([5.0, 0.0, 7.0]), np.array([1, 0, 1]), np.array([0, 3, 3])), shape=(2, 2))
    e = MLinExpr._from_matmul_right(A=A, x=y)
    assert type(e) is MLinExpr and e.shape == (2, 3)
    for j in range(3):
        assert terms(e._learr[0, j]) == (0.0, [(5.0, X[1, j]), (0.0, X[0, j]), (7.0, X[1, j])])
        assert terms(e._learr[1, j]) == (0.0, [])
    # left: columns of A, row indices sorted, without sorting the caller's matrix
    B = sp.csc_matrix((np.array([2.0, 1.0]), np.array([2, 0]), np.array([0, 2, 2])), shape=(3, 2))
    f = MLinExpr._from_matmul_left(x=y, A=B)
    assert not B.has_sorted_indices and B.indices.tolist() == [2, 0]
    for i in range(2):
        assert terms(f._learr[i, 0]) == (0.0, [(1.0, X[i, 0]), (2.0, X[i, 2])])
        assert terms(f._learr[i, 1]) == (0.0, [])


def test_sparse_kernels_refuse_malformed_matrices(y):
    A = sp.csr_matrix(np.ones((2, 2)))
    A.indices = np.array([0, 5, 0, 1], dtype=np.int32)
    with pytest.raises(IndexError):
        MLinExpr._from_matmul_right_spmatrix(A, y)
    B = sp.csr_matrix(np.ones((2, 2)))
    B.indptr = np.array([0, 3, 2], dtype=np.int64)
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_right_spmatrix(B, y)


def damaged(fmt, fault):
    """A 2 x 3 sparse matrix of ones in format fmt whose structure was damaged after it
    was built: an index out of range, or an index pointer that decreases."""
    return damaged_sparse(f"{fmt} index" if fault == "index" else f"{fmt} indptr decreasing", (2, 3))


DAMAGE = [("csr", "index"), ("csr", "indptr"), ("csc", "index"), ("csc", "indptr"), ("bsr", "index"),
          ("coo", "index")]


@pytest.mark.parametrize("fmt, fault", DAMAGE)
@pytest.mark.parametrize(
    "build",
    [
        lambda M, k: MLinExpr._from_matmul_right(A=M, x=k["x3"]),
        lambda M, k: MLinExpr._from_matmul_left(x=k["x2"], A=M),
        lambda M, k: MLinExpr._from_matmul_right(A=M, x=k["x32"]),
        lambda M, k: MLinExpr._from_matmul_left(x=k["x22"], A=M),
        lambda M, k: MLinExpr._zeros_full((2, 3))._setitem_iaddable(slice(None), M),
    ],
    ids=["compact-right", "compact-left", "full-right", "full-left", "dense-value"],
)
def test_damaged_sparse_matrices_are_refused_before_scipy_reads_them(model, fmt, fault, build):
    k = {"x3": model.addMVar(3), "x2": model.addMVar(2), "x32": model.addMVar((3, 2)), "x22": model.addMVar((2, 2))}
    model.update()
    with pytest.raises(IndexError if fault == "index" else ValueError):
        build(damaged(fmt, fault), k)


@pytest.mark.parametrize("dtype", [np.int32, np.int64])
@pytest.mark.parametrize("last, refused", [(2, False), (3, True), (-1, True), (-(2 ** 31), True)])
def test_column_indices_are_checked_against_the_shape_for_both_index_types(model, dtype, last, refused):
    x = model.addMVar(3)
    model.update()
    M = sp.csr_matrix(np.ones((2, 3)))
    M.indices = M.indices.astype(dtype)
    M.indptr = M.indptr.astype(dtype)
    M.indices[-1] = last
    if refused:
        with pytest.raises(IndexError):
            MLinExpr._from_matmul_right(A=M, x=x)
    else:
        MLinExpr._from_matmul_right(A=M, x=x)


@pytest.mark.parametrize("fault", ["index", "indptr"])
def test_damaged_parts_are_refused_before_they_are_merged(x, fault):
    e = MLinExpr(matmulparts=[(damaged("csr", fault), x), (f64_csr(np.ones((2, 3))), x)], b=np.zeros(2))
    with pytest.raises(IndexError if fault == "index" else ValueError):
        e._concat_matmulparts()
    assert len(e._matmulparts) == 2


@pytest.mark.parametrize("convert", [np.asarray, lambda M: M.tolist()], ids=["ndarray", "list"])
def test_sparse_kernels_take_what_scipy_converts(y, convert):
    M = np.array([[1.0, 0.0], [2.0, 3.0]])
    right = MLinExpr._from_matmul_right_spmatrix(convert(M), y)
    left = MLinExpr._from_matmul_left_spmatrix(y.T, convert(M.T))
    X = y._vararr
    assert type(right) is MLinExpr and right.shape == (2, 3) and left.shape == (3, 2)
    for j in range(3):
        assert terms(right._learr[1, j]) == (0.0, [(2.0, X[0, j]), (3.0, X[1, j])])
        assert terms(left._learr[j, 1]) == (0.0, [(2.0, X[0, j]), (3.0, X[1, j])])
        assert terms(right._learr[0, j]) == (0.0, [(1.0, X[0, j])])


def test_sparse_kernels_accept_int64_indices(y):
    A = sp.csr_matrix(np.array([[1.0, 2.0]]))
    A.indptr = A.indptr.astype(np.int64)
    A.indices = A.indices.astype(np.int64)
    e = MLinExpr._from_matmul_right_spmatrix(A, y)
    assert e.shape == (1, 3) and [len(ts) for _, ts in cells(e)] == [2, 2, 2]


@pytest.mark.parametrize("sparse", [False, True])
def test_kernels_with_one_d_operands(model, sparse, keep_full):
    x = model.addMVar(2)
    model.update()
    M = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    A = sp.csr_matrix(M) if sparse else M
    right = MLinExpr._from_matmul_right(A=A, x=x)
    left = MLinExpr._from_matmul_left(x=x, A=(sp.csr_matrix(M.T) if sparse else M.T))
    assert not right._is_compact and right.shape == (3,) and left.shape == (3,)
    assert (rows(right, x.tolist())[:, 1:] == M).all() and (rows(left, x.tolist())[:, 1:] == M).all()
    if not sparse:
        dot = MLinExpr._from_matmul_right(A=M[0], x=x)
        assert dot.shape == () and not dot._is_compact and cells(dot) == [(0.0, [(1.0, x.tolist()[0]), (2.0, x.tolist()[1])])]


def test_empty_products(model):
    x0 = model.addMVar(0)
    x3 = model.addMVar(3)
    model.update()
    left = MLinExpr._from_matmul_left(x=x0, A=np.ones((0, 4)))
    assert left._is_compact and left.shape == (4,) and left._matmulparts == []
    right = MLinExpr._from_matmul_right(A=np.ones((4, 0)), x=x0)
    assert right._is_compact and right.shape == (4,)
    (A, xv), = right._matmulparts
    assert A.shape == (4, 0) and xv.shape == (0,)
    assert right._extract_Axb()[0] is A and [terms(le) for le in right._to_full()._learr] == [(0.0, [])] * 4
    for e in (MLinExpr._from_matmul_right(A=np.ones((0, 3)), x=x3), MLinExpr._from_matmul_left(x=x3, A=np.ones((3, 0)))):
        assert e.shape == (0,) and e._is_compact and e._matmulparts == []
    # a (0, n) variable is no row variable: one empty row per element, no diagonal
    x02 = model.addMVar((0, 2))
    model.update()
    for A in (np.ones((1, 0)), sp.csr_matrix((1, 0))):
        row = MLinExpr._from_matmul_right(A=A, x=x02)
        assert row._is_compact and row.shape == (1, 2) and row._matmulparts[0][0].shape == (2, 0)
        assert [terms(le) for le in row._to_full()._learr.flat] == [(0.0, [])] * 2


def test_zero_contracted_dimension_in_the_full_form(model, keep_full):
    x = model.addMVar((0, 2))
    model.update()
    e = MLinExpr._from_matmul_right(A=np.ones((3, 0)), x=x)
    assert e.shape == (3, 2) and cells(e) == [(0.0, [])] * 6


@pytest.mark.parametrize(
    "build, shown",
    [
        (lambda x: MLinExpr._from_matmul_right(A=np.eye(3), x=x.tolist()), "Cannot construct MLinExpr from ["),
        (lambda x: MLinExpr._from_matmul_left(x=5, A=np.eye(3)), "Cannot construct MLinExpr from 5"),
        (lambda x: MLinExpr._from_matmul_right(A=[[1, 2, 3]], x=x), "Cannot construct MLinExpr from [[1, 2, 3]]"),
    ],
)
def test_matmul_refusals(x, build, shown):
    with pytest.raises(ValueError) as info:
        build(x)
    assert str(info.value).startswith(shown)


def test_matmul_shape_failure_has_context(x):
    with pytest.raises(ValueError) as info:
        MLinExpr._from_matmul_right(A=[[1, 2, 3]], x=x)
    assert isinstance(info.value.__context__, AttributeError)

    class Shaped:
        shape = (2, 3)

        def __format__(self, format_spec):
            return "<shaped>"

    with pytest.raises(ValueError, match="from <shaped>$"):
        MLinExpr._from_matmul_right(A=Shaped(), x=x.reshape(3, 1)[:, [0, 0]])


def test_matmul_lets_base_exceptions_through(x):
    class Interrupting:
        @property
        def shape(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        MLinExpr._from_matmul_right(A=Interrupting(), x=x)


# Operand shapes of products: those `_matmul_shape` takes as they are, and those where it
# refuses or broadcasts a batch axis.
PRODUCT_SHAPES = [
    ((3,), (3,)), ((2, 3), (3,)), ((3,), (3, 2)), ((2, 3), (3, 4)), ((1, 3), (3, 1)), ((0, 3), (3, 0)),
    ((3, 0), (0,)), ((2, 3), (2,)), ((3,), (2, 3)), ((2, 2, 3), (3, 2)), ((2, 3), (1, 3, 2)),
]


@pytest.mark.parametrize("left, right", PRODUCT_SHAPES, ids=repr)
@pytest.mark.parametrize("compact", [False, True], ids=["MVar", "compact"])
@pytest.mark.parametrize("sparse", [False, True], ids=["dense", "csr"])
def test_product_shapes_are_those_of_the_shape_function(model, monkeypatch, left, right, compact, sparse):
    # The module computes the plain shapes itself while `_matmul_shape` is its own: each
    # product gives what it gives through a rebound function, which is then called.
    def outcomes():
        found = []
        for xshape, other, side in ((right, left, "left"), (left, right, "right")):
            x = model.addMVar(xshape)
            model.update()
            e = 2.0 * x + 1.0 if compact else x
            A = sp.csr_matrix(np.ones(other)) if sparse and len(other) == 2 else np.ones(other)
            try:
                found.append((A @ e if side == "left" else e @ A).shape)
            except ValueError as exc:
                found.append(str(exc))
        return found

    own = outcomes()
    if len(left) < 3 and len(right) < 3:
        try:
            want = np.matmul(np.ones(left), np.ones(right)).shape
        except ValueError as exc:
            want = str(exc)
        assert own == [want, want]
    calls = []
    original = nd._matmul_shape
    monkeypatch.setattr(nd, "_matmul_shape", lambda *a, **k: calls.append(a) or original(*a, **k))
    assert outcomes() == own and calls


def test_a_shape_function_given_another_body_is_called(model, monkeypatch):
    def refuse(a, b, do_raise=True):
        raise LookupError("another body")

    x = model.addMVar(3)
    model.update()
    monkeypatch.setattr(nd._matmul_shape, "__code__", refuse.__code__)
    for product in (lambda: np.ones(3) @ x, lambda: x @ sp.csr_matrix(np.ones((3, 2)))):
        with pytest.raises(LookupError, match="another body"):
            product()


def test_matmul_on_a_subclass(y):
    class Sub(MLinExpr):
        pass

    A = np.ones((2, 2))
    assert type(Sub._from_matmul_right(A=A, x=y)) is Sub
    assert type(Sub._from_matmul_right(A=sp.csr_matrix(A), x=y)) is MLinExpr
    assert type(Sub._from_matmul_right(A=np.ones((0, 2)), x=y)) is Sub
    assert type(Sub._from_matmul_left(x=y[0], A=np.ones((3, 2)))) is Sub


def test_kernels_refuse_batched_operands(model, keep_full):
    x = model.addMVar((2, 2, 2))
    model.update()
    with pytest.raises(ValueError, match="two-dimensional"):
        MLinExpr._from_matmul_right(A=np.ones((3, 2)), x=x)
    with pytest.raises(ValueError, match="two-dimensional"):
        MLinExpr._from_matmul_left_spmatrix(x, sp.csr_matrix(np.ones((2, 2))))


def test_kernel_with_mismatched_direct_operands_raises_the_core_error(y):
    with pytest.raises(ValueError):
        MLinExpr._from_matmul_right_ndarray(np.ones((2, 3)), y)


def test_matmul_creates_no_python_objects_per_element(model):
    import gc

    x = model.addMVar(2000)
    model.update()
    A = sp.random(2000, 2000, density=0.001, format="csr", random_state=0)
    MLinExpr._from_matmul_right(A=A, x=x)
    gc.collect()
    before = len(gc.get_objects())
    e = MLinExpr._from_matmul_right(A=A, x=x)
    assert e._is_compact and len(gc.get_objects()) - before < 100


@pytest.mark.parametrize(
    "kind",
    [sp.csr_matrix, sp.csc_matrix, sp.coo_matrix, sp.csc_array, np.asarray],
    ids=["csr", "csc", "coo", "csc-array", "dense"],
)
def test_full_form_of_a_part_of_any_kind(model, kind):
    # A part set by hand in another layout gives the terms of its rows, not of its columns.
    x = model.addMVar(2)
    model.update()
    v = x.tolist()
    e = MLinExpr._from_mvar(x)
    e._matmulparts = [(kind(np.array([[1.0, 2.0], [0.0, 3.0]])), x)]
    e._const[:] = 0.5
    got = [(c, [(a, w) for a, w in t if a != 0.0]) for c, t in cells(e._to_full())]
    assert got == [(0.5, [(1.0, v[0]), (2.0, v[1])]), (0.5, [(3.0, v[1])])]


def test_full_form_refuses_a_damaged_part_of_another_layout(model):
    x = model.addMVar(2)
    model.update()
    A = sp.csc_matrix(np.array([[1.0, 2.0], [0.0, 3.0]]))
    A.indices[-1] = 1000
    e = MLinExpr._from_mvar(x)
    e._matmulparts = [(A, x)]
    with pytest.raises(IndexError):
        e._to_full()


@pytest.mark.parametrize(
    "fault, message",
    [("matrix", "the variable vector of a matmul part must be one-dimensional"),
     ("rows", "the variable vector of a matmul part must be one-dimensional"),
     ("rows-only", "the matmul part's row count differs from the expression's size"),
     ("columns", "the matmul part's column count differs from its variable count")],
)
@pytest.mark.parametrize(
    "read",
    [MLinExpr._to_full, MLinExpr.getValue, lambda e: e @ np.ones((2, 2))],
    ids=["to_full", "getValue", "matmul"],
)
def test_a_part_set_by_hand_is_checked_alike_by_every_reader(model, fault, message, read):
    # A part that does not fit its expression or its variables is refused, with the same
    # text and the same first fault, wherever it is read: never read against the wrong
    # variables.
    x, matrix, wide = model.addMVar(2), model.addMVar((2, 1)), model.addMVar(3)
    model.update()
    A = {"matrix": np.eye(2), "rows": np.ones((3, 2)), "rows-only": np.ones((3, 2)),
         "columns": np.eye(2)}[fault]
    variables = {"matrix": matrix, "rows": matrix, "rows-only": x, "columns": wide}[fault]
    e = MLinExpr._from_mvar(x)
    e._matmulparts = [(sp.csr_matrix(A), variables)]
    with pytest.raises(ValueError, match=f"^{message}$"):
        read(e)
