"""tevanopy._util and tevanopy._tvx: handle wrapper and exported C functions, scalar and
text helpers, shape helpers, matmul kernels, _all_refs_match, TVX constants."""

import copy
import ctypes
import os
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import testtools
import scipy.sparse as sp

from tevanopy import _util
from tevanopy._tvx import TVX

# ---------------------------------------------------------------------------------------
# Exported C functions, called through ctypes (PYFUNCTYPE: the GIL is held and a set
# Python error is raised after the call).

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]


def _capi_function(table, name, restype, argtype):
    capsule = table[name]
    address = _capsule_pointer(capsule, _capsule_name(capsule))
    return ctypes.PYFUNCTYPE(restype, argtype)(address)


_ptr = _capi_function(_util.__capi__, "_ptr", ctypes.c_void_p, ctypes.py_object)
_wrapptr = _capi_function(_util.__capi__, "_wrapptr", ctypes.py_object, ctypes.c_void_p)


def test_capi_table_holds_both_capsules_named_by_signature():
    assert isinstance(_util.__capi__, dict)
    assert sorted(_util.__capi__) == ["_ptr", "_wrapptr"]
    assert _capsule_name(_util.__capi__["_ptr"]) == b"void *(PyObject *)"
    assert _capsule_name(_util.__capi__["_wrapptr"]) == b"PyObject *(void *)"


def test_wrapptr_and_ptr_round_trip():
    handle = _wrapptr(0x5EED)
    assert type(handle) is _util.CPointer
    assert _ptr(handle) == 0x5EED
    assert _ptr(handle) == 0x5EED  # reading does not consume
    other = _wrapptr(0x5EED)
    assert other is not handle and other != handle  # identity semantics
    assert len({handle, other}) == 2


@pytest.mark.parametrize(
    "value, exc",
    [(None, ValueError), (0, TypeError), (object(), TypeError), ("handle", TypeError), (_util, TypeError)],
)
def test_ptr_refuses_non_handles(value, exc):
    with pytest.raises(exc):
        _ptr(value)


def test_ptr_refuses_invalidated_handle():
    handle = _wrapptr(0xABC)
    assert handle._invalidate() is None
    with pytest.raises(ValueError, match="released"):
        _ptr(handle)
    handle._invalidate()  # idempotent
    with pytest.raises(ValueError):
        _ptr(handle)


def test_wrapptr_refuses_null():
    with pytest.raises(ValueError):
        _wrapptr(None)


def test_handle_cannot_be_created_copied_or_pickled():
    handle = _wrapptr(0x77)
    with pytest.raises(TypeError):
        _util.CPointer()
    for make_copy in (copy.copy, copy.deepcopy, lambda h: copy.deepcopy([h])):
        with pytest.raises(TypeError):
            make_copy(handle)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError):
            pickle.dumps(handle, protocol)
    assert _ptr(handle) == 0x77


# ---------------------------------------------------------------------------------------
# Scalars and texts.


class _Obj:
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (0, True),
        (-3, True),
        (2**80, True),
        (1.5, True),
        (float("nan"), True),
        (True, True),
        (False, True),
        (np.float64(2.0), True),
        (np.float32(2.0), True),
        (np.int64(3), True),
        (np.uint8(3), True),
        (np.bool_(True), True),
        (np.array(1.0), False),
        (np.array([1.0]), False),
        (np.array(1, dtype=object), False),
        ("1", False),
        (b"1", False),
        (None, False),
        ([1], False),
        ((1,), False),
        (1j, False),
        (np.complex128(1), False),
        (np.timedelta64(1, "s"), False),
        (sp.csr_matrix((1, 1)), False),
        (_Obj(), False),
    ],
)
def test_isscalar(value, expected):
    assert _util._isscalar(value) is expected


@pytest.mark.parametrize("value, expected", [("", True), ("x", True), (b"x", False), (None, False), (1, False)])
def test_isstr(value, expected):
    assert _util._isstr(value) is expected


@pytest.mark.parametrize("text", ["", "abc", "Größe", "x\u20acy", "🙂"])
def test_string_bytes_round_trip(text):
    data = _util._stringtobytes(text)
    assert data == text.encode("utf-8")
    assert _util._bytestostring(data) == text


@pytest.mark.parametrize(
    "value, exc, message",
    [
        ("a\0b", ValueError, "embedded null character"),
        ("\0", ValueError, "embedded null character"),
        (b"abc", TypeError, None),
        (None, TypeError, None),
        (3, TypeError, None),
    ],
)
def test_stringtobytes_refusals(value, exc, message):
    with pytest.raises(exc) as info:
        _util._stringtobytes(value)
    if message is not None:
        assert str(info.value) == message


def test_bytestostring_is_strict_utf8():
    with pytest.raises(UnicodeDecodeError):
        _util._bytestostring(b"\xff")
    with pytest.raises(TypeError):
        _util._bytestostring("text")


# ---------------------------------------------------------------------------------------
# Shapes, compared with numpy's own results.


@pytest.mark.parametrize(
    "shapes",
    [
        ((3,),),
        ((),),
        ((2, 3),),
        ((), ()),
        ((3,), ()),
        ((2, 1), (3,)),
        ((1, 3), (2, 1)),
        ((0,), (1,)),
        ((0, 1), (1, 5)),
        ((4, 1, 3), (2, 1), (1,)),
        ((5, 0, 2), (1, 2)),
    ],
)
def test_broadcast_shapes_matches_numpy(shapes):
    result = _util._broadcast_shapes(*shapes)
    assert result == np.broadcast_shapes(*shapes)
    assert type(result) is tuple and all(type(d) is int for d in result)


@pytest.mark.parametrize("shape, expected", [(4, (4,)), (0, (0,)), (np.int64(2), (2,))])
def test_broadcast_shapes_takes_an_int_as_shape(shape, expected):
    result = _util._broadcast_shapes(shape)
    assert result == expected and type(result[0]) is int
    assert _util._broadcast_shapes(shape, (1, 1)) == (1,) + expected


@pytest.mark.parametrize("shapes", [((2,), (3,)), ((2, 3), (3, 2)), ((0,), (2,)), ((1, 2), (3,), (2,), (4, 1, 1, 3))])
def test_broadcast_shapes_mismatch_raises_like_numpy(shapes):
    with pytest.raises(ValueError):
        np.broadcast_shapes(*shapes)
    with pytest.raises(ValueError):
        _util._broadcast_shapes(*shapes)


@pytest.mark.parametrize("shape, exc", [((-1,), ValueError), ((1.0,), TypeError), ("ab", TypeError)])
def test_broadcast_shapes_refuses_bad_shapes(shape, exc):
    with pytest.raises(exc):
        _util._broadcast_shapes(shape, (1,))


@pytest.mark.parametrize(
    "a, b",
    [
        ((3,), (3,)),
        ((2, 3), (3,)),
        ((3,), (3, 4)),
        ((2, 3), (3, 4)),
        ((0, 3), (3, 4)),
        ((2, 0), (0, 4)),
        ((0,), (0,)),
        ((0,), (0, 2)),
        ((5, 2, 3), (3, 4)),
        ((2, 3), (5, 3, 4)),
        ((5, 1, 2, 3), (4, 3, 2)),
        ((2, 1, 3), (1, 3, 1)),
        ((0, 2, 3), (1, 3, 2)),
        ((3,), (6, 3, 2)),
        ((6, 2, 3), (3,)),
    ],
)
def test_matmul_shape_matches_numpy(a, b):
    expected = np.matmul(np.zeros(a), np.zeros(b)).shape
    assert _util._matmul_shape(a, b) == expected
    assert _util._matmul_shape(a, b, do_raise=True) == expected
    assert all(type(d) is int for d in _util._matmul_shape(a, b))


@pytest.mark.parametrize(
    "a, b",
    [((), (3,)), ((3,), ()), ((), ()), ((3,), (4,)), ((2, 3), (2, 3)), ((2, 3), (4,)), ((4,), (3, 2)), ((2, 2, 3), (3, 3, 1))],
)
def test_matmul_shape_mismatch_raises_like_numpy(a, b):
    with pytest.raises(ValueError):
        np.matmul(np.empty(a), np.empty(b))
    with pytest.raises(ValueError):
        _util._matmul_shape(a, b, do_raise=True)
    assert _util._matmul_shape(a, b, do_raise=False) is None


@pytest.mark.parametrize(
    "axis, ndim, expected",
    [
        (None, 0, []),
        (None, 1, [-1]),
        (None, 3, [-1, -1, -1]),
        (0, 1, [-1]),
        (-1, 1, [-1]),
        (0, 2, [-1, 0]),
        (1, 2, [0, -1]),
        (-1, 2, [0, -1]),
        (-2, 2, [-1, 0]),
        (1, 3, [0, -1, 1]),
        (-1, 3, [0, 1, -1]),
        (np.int64(2), 3, [0, 1, -1]),
    ],
)
def test_axis_to_axeslist(axis, ndim, expected):
    assert _util._axis_to_axeslist(axis, ndim) == expected


@pytest.mark.parametrize("shape", [(2, 3), (2, 3, 4), (0, 3), (4,), ()])
def test_axeslist_reduces_like_numpy_sum(shape):
    # The list is nditer's op_axes of the output of a reduction over the axis.
    data = np.arange(float(np.prod(shape))).reshape(shape)
    for axis in [None] + list(range(-len(shape), len(shape))):
        axes = _util._axis_to_axeslist(axis, data.ndim)
        out_shape = tuple(d for d, a in zip(shape, axes) if a != -1)
        out = np.zeros(out_shape)
        with np.nditer(
            [data, out], flags=["reduce_ok", "zerosize_ok"], op_flags=[["readonly"], ["readwrite"]], op_axes=[None, axes]
        ) as it:
            for x, y in it:
                y[...] += x
        np.testing.assert_array_equal(out, data.sum(axis=axis))


@pytest.mark.parametrize(
    "axis, ndim, exc",
    [
        (2, 2, IndexError),
        (-3, 2, IndexError),
        (0, 0, IndexError),
        (-1, 0, IndexError),
        (5, 1, IndexError),
        (1.0, 2, TypeError),
        ("0", 2, TypeError),
        (True, 2, TypeError),
    ],
)
def test_axis_to_axeslist_refusals(axis, ndim, exc):
    with pytest.raises(exc):
        _util._axis_to_axeslist(axis, ndim)


# ---------------------------------------------------------------------------------------
# Kernels.  Trees are stood in for by strings; the recording functions show every call.


class Recorder:
    def __init__(self):
        self.sums = []

    def multiply(self, left, right):
        return ("*", left, right)

    def sum(self, terms):
        assert type(terms) is list
        self.sums.append(terms)
        return ("+", tuple(terms))


def _symbols(prefix, shape):
    arr = np.empty(shape, dtype=object)
    for idx in np.ndindex(*shape):
        arr[idx] = prefix + "".join(map(str, idx))
    return arr


def _reference_dense(left, right):
    lhs = left[np.newaxis, :] if left.ndim == 1 else left
    rhs = right[:, np.newaxis] if right.ndim == 1 else right
    batch = np.broadcast_shapes(lhs.shape[:-2], rhs.shape[:-2])
    lhs = np.broadcast_to(lhs, batch + lhs.shape[-2:])
    rhs = np.broadcast_to(rhs, batch + rhs.shape[-2:])
    out = np.empty(batch + (lhs.shape[-2], rhs.shape[-1]), dtype=object)
    for idx in np.ndindex(*out.shape):
        b, i, j = idx[:-2], idx[-2], idx[-1]
        terms = [("*", lhs[b + (i, k)], rhs[b + (k, j)]) for k in range(lhs.shape[-1])]
        out[idx] = ("+", tuple(terms))
    return out.reshape(np.matmul(np.empty(left.shape), np.empty(right.shape)).shape)


@pytest.mark.parametrize(
    "a, b",
    [
        ((2, 3), (3, 4)),
        ((3,), (3, 2)),
        ((2, 3), (3,)),
        ((3,), (3,)),
        ((1,), (1, 2)),
        ((2, 0), (0, 3)),
        ((0,), (0,)),
        ((0, 3), (3, 2)),
        ((2, 3), (3, 0)),
        ((2, 1, 2, 3), (3, 3, 2)),
        ((3,), (2, 3, 2)),
    ],
)
def test_dense_kernel_terms_and_shape(a, b):
    rec = Recorder()
    left, right = _symbols("l", a), _symbols("r", b)
    out = _util._dense_matmul_kernel(left, right, f_multiply=rec.multiply, f_sum=rec.sum)
    expected = _reference_dense(left, right)
    assert isinstance(out, np.ndarray) and out.dtype == object
    assert out.shape == expected.shape
    assert out.tolist() == expected.tolist()
    assert len(rec.sums) == out.size  # f_sum for every cell, empty contractions included


def test_dense_kernel_cells_are_f_sum_results_and_empty_contraction_sums_empty_lists():
    returned = []

    def f_sum(terms):
        returned.append(terms)
        return terms  # a list stored as one cell

    out = _util._dense_matmul_kernel(
        np.empty((2, 0), dtype=object), np.empty((0, 3), dtype=object), f_multiply=None, f_sum=f_sum
    )
    assert out.shape == (2, 3) and len(returned) == 6
    assert all(cell == [] for cell in out.reshape(-1))
    assert all(cell is ret for cell, ret in zip(out.reshape(-1), returned))
    assert len({id(t) for t in returned}) == 6  # one list of its own per cell


def test_dense_kernel_numeric_operands_keep_zeros_and_positions():
    rec = Recorder()
    out = _util._dense_matmul_kernel(
        np.array([[0.0, 2.0]]), _symbols("r", (2,)), f_multiply=rec.multiply, f_sum=rec.sum
    )
    assert out.shape == (1,)
    assert out[0] == ("+", (("*", 0.0, "r0"), ("*", 2.0, "r1")))


def test_dense_kernel_works_on_views_and_leaves_operands_alone():
    rec = Recorder()
    base = _symbols("x", (4, 6))
    left = base[::2, ::-2]  # (2, 3), non-contiguous
    right = base.T[1:4, :2]  # (3, 2), transposed view
    before = base.copy()
    out = _util._dense_matmul_kernel(left, right, f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.tolist() == _reference_dense(left.copy(), right.copy()).tolist()
    assert (base == before).all()


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_kernels_read_matrix_subclass_operands_as_plain_arrays():
    rec = Recorder()
    left, right = _symbols("l", (2, 3)), _symbols("r", (3, 2))
    A = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0], [3.0, 0.0]]))
    expected = _util._sparse_right_matmul_kernel(left, A, f_multiply=rec.multiply, f_sum=rec.sum)
    for out, want in [
        (_util._dense_matmul_kernel(np.matrix(left), np.matrix(right), f_multiply=rec.multiply, f_sum=rec.sum),
         _reference_dense(left, right)),
        (_util._sparse_right_matmul_kernel(np.matrix(left), A, f_multiply=rec.multiply, f_sum=rec.sum), expected),
        (_util._sparse_left_matmul_kernel(A.T, np.matrix(left.T), f_multiply=lambda c, t: rec.multiply(t, c),
                                          f_sum=rec.sum).T, expected),
    ]:
        assert type(out) is np.ndarray and out.shape == (2, 2) and out.tolist() == want.tolist()


@pytest.mark.parametrize("a, b", [((2, 3), (2, 3)), ((3,), (4,)), ((), (3,)), ((2, 2, 3), (3, 3, 1))])
def test_dense_kernel_shape_mismatch(a, b):
    with pytest.raises(ValueError):
        _util._dense_matmul_kernel(np.empty(a, dtype=object), np.empty(b, dtype=object), f_multiply=None, f_sum=None)


# Stored entries in stored order, with a duplicate at (0, 0) and an explicit zero at (1, 1);
# column 3 and row 3 store nothing.
_ROWS = [2, 0, 0, 1, 0]
_COLS = [0, 0, 0, 1, 2]
_VALS = [5, 1, 2, 0, 7]
_SHAPE = (4, 4)


def _entries_by(group_axis):
    """Expected (k, coefficient) per group in increasing k, duplicates in stored order."""
    groups = {}
    for r, c, v in zip(_ROWS, _COLS, _VALS):
        g, k = (c, r) if group_axis == 1 else (r, c)
        groups.setdefault(g, []).append((k, float(v)))
    n = _SHAPE[group_axis]
    return [sorted(groups.get(g, []), key=lambda e: e[0]) for g in range(n)]


def _csr_with_duplicates(index_dtype, cls=sp.csr_matrix):
    order = sorted(range(len(_ROWS)), key=lambda t: _ROWS[t])  # stable: keeps stored order
    indptr = np.zeros(_SHAPE[0] + 1, dtype=np.int64)
    for r in _ROWS:
        indptr[r + 1] += 1
    A = cls(
        (np.array([_VALS[t] for t in order]), np.array([_COLS[t] for t in order]), np.cumsum(indptr)), shape=_SHAPE
    )
    A.indices = A.indices.astype(index_dtype)
    A.indptr = A.indptr.astype(index_dtype)
    return A


def _csc_with_duplicates(index_dtype, cls=sp.csc_matrix):
    order = sorted(range(len(_COLS)), key=lambda t: _COLS[t])
    indptr = np.zeros(_SHAPE[1] + 1, dtype=np.int64)
    for c in _COLS:
        indptr[c + 1] += 1
    A = cls(
        (np.array([_VALS[t] for t in order], dtype=np.float32), np.array([_ROWS[t] for t in order]), np.cumsum(indptr)),
        shape=_SHAPE,
    )
    A.indices = A.indices.astype(index_dtype)
    A.indptr = A.indptr.astype(index_dtype)
    return A


def _coo_with_duplicates(index_dtype, cls=sp.coo_matrix):
    A = cls((np.array(_VALS), (np.array(_ROWS), np.array(_COLS))), shape=_SHAPE)
    A.row = A.row.astype(index_dtype)
    A.col = A.col.astype(index_dtype)
    return A


_SPARSE_WITH_DUPLICATES = [
    pytest.param(lambda: _csr_with_duplicates(np.int32), id="csr-int32"),
    pytest.param(lambda: _csr_with_duplicates(np.int64), id="csr-int64"),
    pytest.param(lambda: _csr_with_duplicates(np.int64, sp.csr_array), id="csr_array"),
    pytest.param(lambda: _csc_with_duplicates(np.int32), id="csc-int32"),
    pytest.param(lambda: _csc_with_duplicates(np.int64, sp.csc_array), id="csc_array-int64"),
    pytest.param(lambda: _coo_with_duplicates(np.int32), id="coo-int32"),
    pytest.param(lambda: _coo_with_duplicates(np.int64, sp.coo_array), id="coo_array-int64"),
]


@pytest.mark.parametrize("make", _SPARSE_WITH_DUPLICATES)
def test_sparse_right_kernel_uses_every_stored_entry(make):
    A = make()
    rec = Recorder()
    left = _symbols("x", (2, 4))
    out = _util._sparse_right_matmul_kernel(left, A, f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.dtype == object and out.shape == (2, 4)
    columns = _entries_by(1)
    for i in range(2):
        for j in range(4):
            assert out[i, j] == ("+", tuple(("*", left[i, k], c) for k, c in columns[j]))
    assert out[0, 3] == ("+", ())  # a column without stored entries
    assert len(rec.sums) == 8
    coefficients = [term[2] for terms in rec.sums for term in terms]
    assert len(coefficients) == 2 * len(_VALS) and all(type(c) is float for c in coefficients)


@pytest.mark.parametrize("make", _SPARSE_WITH_DUPLICATES)
def test_sparse_left_kernel_uses_every_stored_entry(make):
    A = make()
    rec = Recorder()
    right = _symbols("y", (4, 2))
    out = _util._sparse_left_matmul_kernel(A, right, f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.dtype == object and out.shape == (4, 2)
    rows = _entries_by(0)
    for i in range(4):
        for j in range(2):
            assert out[i, j] == ("+", tuple(("*", c, right[k, j]) for k, c in rows[i]))
    assert out[3, 0] == ("+", ())  # a row without stored entries
    assert len(rec.sums) == 8
    assert all(type(term[1]) is float for terms in rec.sums for term in terms)


@pytest.mark.parametrize("fmt", ["lil", "dok", "bsr", "dia", "csr", "csc", "coo"])
def test_sparse_kernels_accept_every_format(fmt):
    dense = np.array([[0.0, 2.0, 0.0], [1.5, 0.0, 0.0], [0.0, 0.0, -1.0]])
    A = sp.csr_matrix(dense).asformat(fmt)
    rec = Recorder()
    left = _symbols("x", (3,))
    out = _util._sparse_right_matmul_kernel(left, A, f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.shape == (3,)
    assert out.tolist() == [("+", (("*", "x1", 1.5),)), ("+", (("*", "x0", 2.0),)), ("+", (("*", "x2", -1.0),))]
    out = _util._sparse_left_matmul_kernel(A, left, f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.tolist() == [("+", (("*", 2.0, "x1"),)), ("+", (("*", 1.5, "x0"),)), ("+", (("*", -1.0, "x2"),))]


def test_sparse_kernels_batch_dimensions_and_one_dimensional_operands():
    A = sp.csr_matrix(np.array([[1.0, 0.0], [0.0, 2.0], [3.0, 0.0]]))
    rec = Recorder()
    out = _util._sparse_right_matmul_kernel(_symbols("x", (2, 1, 3)), A, f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.shape == (2, 1, 2)
    assert out[1, 0, 0] == ("+", (("*", "x100", 1.0), ("*", "x102", 3.0)))
    out = _util._sparse_left_matmul_kernel(A, _symbols("y", (5, 2, 4)), f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.shape == (5, 3, 4)
    assert out[4, 1, 3] == ("+", (("*", 2.0, "y413"),))
    out = _util._sparse_left_matmul_kernel(A, _symbols("y", (2,)), f_multiply=rec.multiply, f_sum=rec.sum)
    assert out.shape == (3,) and out[2] == ("+", (("*", 3.0, "y0"),))


def test_sparse_kernels_call_f_sum_for_every_cell_of_an_empty_matrix():
    rec = Recorder()
    out = _util._sparse_right_matmul_kernel(
        _symbols("x", (2, 3)), sp.csr_matrix((3, 4)), f_multiply=rec.multiply, f_sum=rec.sum
    )
    assert out.shape == (2, 4) and rec.sums == [[]] * 8
    out = _util._sparse_left_matmul_kernel(sp.coo_matrix((2, 0)), _symbols("y", (0, 3)), f_multiply=None, f_sum=rec.sum)
    assert out.shape == (2, 3) and len(rec.sums) == 14


def test_sparse_kernels_work_per_stored_entry():
    # A tall matrix with two stored entries: two products, never one per zero.
    n = 100_000
    A = sp.coo_matrix(([1.0, 4.0], ([7, n - 1], [0, 1])), shape=(n, 2))
    calls = []
    out = _util._sparse_right_matmul_kernel(
        np.arange(n).astype(object), A, f_multiply=lambda t, c: calls.append((t, c)) or (t, c), f_sum=list
    )
    assert calls == [(7, 1.0), (n - 1, 4.0)]
    assert out[0] == [(7, 1.0)] and out[1] == [(n - 1, 4.0)]


@pytest.mark.parametrize(
    "left_shape, A_shape",
    [((2, 3), (4, 2)), ((3,), (2, 2)), ((), (2, 2))],
)
def test_sparse_kernels_shape_mismatch(left_shape, A_shape):
    A = sp.csr_matrix(A_shape)
    with pytest.raises(ValueError):
        _util._sparse_right_matmul_kernel(np.empty(left_shape, dtype=object), A, f_multiply=None, f_sum=None)
    with pytest.raises(ValueError):
        _util._sparse_left_matmul_kernel(A.T, np.empty(left_shape[::-1], dtype=object), f_multiply=None, f_sum=None)


@pytest.mark.parametrize("field, value", [("indices", 99), ("indices", -1), ("indptr", 5)])
def test_sparse_kernels_refuse_corrupt_index_arrays(field, value):
    A = sp.csr_matrix(np.eye(3))
    getattr(A, field)[1] = value
    with pytest.raises(ValueError):
        _util._sparse_right_matmul_kernel(_symbols("x", (3,)), A, f_multiply=lambda *a: a, f_sum=list)


def test_sparse_kernels_refuse_dense_operands():
    with pytest.raises(TypeError):
        _util._sparse_right_matmul_kernel(_symbols("x", (2,)), np.eye(2), f_multiply=None, f_sum=None)


@pytest.mark.parametrize("dtype", [complex, "<U2", "S2", object, "datetime64[D]", "timedelta64[s]"], ids=str)
def test_sparse_kernels_read_only_real_coefficients(dtype):
    # Stored values set afterwards (scipy builds no such matrix): no cast reads "10" as
    # 10.0 or a date as a day count.
    A = sp.csr_matrix(np.eye(2))
    A.data = np.array([1, 10]).astype(dtype)
    rec = Recorder()
    with pytest.raises(TypeError, match="complex|coefficients must be numbers"):
        _util._sparse_right_matmul_kernel(_symbols("x", (2,)), A, f_multiply=rec.multiply, f_sum=rec.sum)
    with pytest.raises(TypeError, match="complex|coefficients must be numbers"):
        _util._sparse_left_matmul_kernel(A, _symbols("y", (2,)), f_multiply=rec.multiply, f_sum=rec.sum)
    assert rec.sums == []


# ---------------------------------------------------------------------------------------
# _all_refs_match


def _objects(shape):
    arr = np.empty(shape, dtype=object)
    for idx in np.ndindex(*shape):
        arr[idx] = _Obj()
    return arr


_BASE = _objects((3, 4))
_ONE = _Obj()


def _zero_d(obj):
    arr = np.empty((), dtype=object)
    arr[()] = obj
    return arr


_MODIFIED = _BASE.copy()
_MODIFIED[2, 3] = _Obj()


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (_BASE, _BASE, True),
        (_BASE, _BASE.copy(), True),
        (_BASE, np.asfortranarray(_BASE), True),
        (_BASE.T, _BASE.T.copy(), True),
        (_BASE[::2, ::-1], _BASE[::2, ::-1].copy(), True),
        (_BASE[:, 1], _BASE.copy()[:, 1], True),
        (np.broadcast_to(_zero_d(_ONE), (2, 3)), np.array([[_ONE] * 3] * 2, dtype=object), True),
        (_zero_d(_ONE), _zero_d(_ONE), True),
        (np.empty((0, 3), dtype=object), np.empty((0, 3), dtype=object), True),
        (_BASE, _MODIFIED, False),
        (_BASE, _BASE[:, ::-1], False),
        (_BASE, _BASE.T, False),
        (_BASE.reshape(12), _BASE, False),
        (_BASE.reshape(2, 6), _BASE, False),
        (_zero_d(_ONE), _zero_d(_Obj()), False),
        (_zero_d(_ONE), np.array([_ONE], dtype=object), False),
        (np.empty((0, 3), dtype=object), np.empty((3, 0), dtype=object), False),
        (np.empty((0, 3), dtype=object), np.empty((0, 4), dtype=object), False),
        (np.arange(3.0), np.arange(3.0), False),
        (np.array([1, 2]), np.array([1, 2], dtype=object), False),
        (_BASE, _BASE.tolist(), False),
        (_BASE.tolist(), _BASE.tolist(), False),
        (None, None, False),
        (1, 1, False),
        (memoryview(b"ab"), memoryview(b"ab"), False),
    ],
)
def test_all_refs_match(a, b, expected):
    assert _util._all_refs_match(a, b) is expected
    assert _util._all_refs_match(b, a) is expected


# ---------------------------------------------------------------------------------------
# TVX constants: the library header's numbering.

_HEADER = pathlib.Path(__file__).resolve().parents[2] / "platform" / "include" / "tevano_c.h"


@pytest.mark.skipif(not _HEADER.exists(), reason="library header not in this checkout")
def test_tvx_error_codes_are_the_library_codes():
    defines = dict(re.findall(r"#define TVX_ERROR_(\w+)\s+(\d+)", _HEADER.read_text()))
    assert defines, "no error codes found in the header"
    for name, value in defines.items():
        if name == "INTERNAL":
            assert TVX.INTERNAL == int(value)
        else:
            assert getattr(TVX, "ERROR_" + name) == int(value)
        assert getattr(TVX.Error, name) == int(value)
    bounds = dict(re.findall(r"#define TVX_(INFINITY|UNDEFINED)\s+(\S+)", _HEADER.read_text()))
    assert TVX.INFINITY == float(bounds["INFINITY"]) and TVX.UNDEFINED == float(bounds["UNDEFINED"])


def test_tvx_constants():
    senses = [TVX.LESS_EQUAL, TVX.GREATER_EQUAL, TVX.EQUAL]
    assert all(isinstance(s, str) and len(s) == 1 and s != "I" for s in senses)
    assert len(set(senses)) == 3
    assert isinstance(TVX.INFINITY, float) and isinstance(TVX.UNDEFINED, float)
    assert TVX.INFINITY < TVX.UNDEFINED < float("inf")
    codes = [v for k, v in vars(TVX).items() if k.startswith("ERROR_")] + [TVX.INTERNAL]
    assert all(type(c) is int and c > 0 for c in codes) and len(set(codes)) == len(codes)
    for name in ("NOT_IN_MODEL", "OPTIMIZATION_IN_PROGRESS", "INVALID_ARGUMENT"):
        assert getattr(TVX.Error, name) == getattr(TVX, "ERROR_" + name)


# ---------------------------------------------------------------------------------------
# Loading


def test_loading_imports_neither_numpy_nor_scipy_and_is_process_wide_and_single_interpreter():
    code = """
import sys
import tevanopy._util as u, tevanopy._exception as e, tevanopy._tvx as t
assert not any(m == "numpy" or m.startswith(("numpy.", "scipy")) for m in sys.modules), sorted(sys.modules)
assert u._isscalar(1.0) and not u._isscalar("x")
old_util, old_error, old_isscalar = u, e.TevanoError, u._isscalar
for name in ("tevanopy._util", "tevanopy._exception"):
    del sys.modules[name]
import tevanopy._util as u2, tevanopy._exception as e2
assert u2 is old_util and u2._isscalar is old_isscalar and e2.TevanoError is old_error
assert "numpy" not in sys.modules
for name in ("tevanopy._util", "tevanopy._exception"):
    print(import_in_subinterpreter(name, "legacy"))
print("ok")
"""
    out = testtools.run_fresh(testtools.SUBINTERPRETER_IMPORT + code).strip().splitlines()
    assert out == [testtools.SECOND_INTERPRETER_REFUSAL] * 2 + ["ok"]
