"""Shape helpers and matrix-product kernels of expression trees.

These functions are bound into ``tevanopy._util`` when that module loads; import them
from there.  numpy and scipy are imported on first use only.
"""

import math
import operator

_numpy_module = None
_sparse_module = None


def _np():
    global _numpy_module
    if _numpy_module is None:
        import numpy

        _numpy_module = numpy
    return _numpy_module


def _sp():
    global _sparse_module
    if _sparse_module is None:
        import scipy.sparse

        _sparse_module = scipy.sparse
    return _sparse_module


# ---------------------------------------------------------------------------------------
# Shapes.  Every shape handed out is a tuple of Python ints: shapes end up in messages,
# and a numpy integer would print differently across numpy versions.


def _as_dim(value):
    if isinstance(value, bool):
        raise TypeError("a shape dimension must be an integer, not bool")
    dim = operator.index(value)
    if dim < 0:
        raise ValueError("negative dimensions are not allowed")
    return dim


def _as_shape(shape):
    if isinstance(shape, (tuple, list)):
        return tuple(_as_dim(d) for d in shape)
    return (_as_dim(shape),)


def _broadcast_shapes(*shapes):
    """Broadcast shape of one or more shapes (ints or tuples of ints) by numpy's rules.

    One shape is returned as a tuple (an int n gives (n,)).  ValueError when the shapes
    cannot be broadcast together.
    """
    normalised = [_as_shape(s) for s in shapes]
    if len(normalised) == 1:
        return normalised[0]
    ndim = max((len(s) for s in normalised), default=0)
    result = [1] * ndim
    source = [None] * ndim  # which argument fixed each result dimension
    for argno, shape in enumerate(normalised):
        offset = ndim - len(shape)
        for pos, dim in enumerate(shape, offset):
            current = result[pos]
            if dim == current or dim == 1:
                continue
            if current == 1:
                result[pos] = dim
                source[pos] = argno
                continue
            first = source[pos]
            raise ValueError(
                "shape mismatch: objects cannot be broadcast to a single shape.  Mismatch is "
                "between arg %d with shape %s and arg %d with shape %s."
                % (first, normalised[first], argno, shape)
            )
    return tuple(result)


def _matmul_shape(a, b, do_raise=True):
    """Shape of the matrix product of operands of shapes a and b by numpy's rules.

    One-dimensional operands are promoted and their added dimension removed again; the
    batch dimensions broadcast.  A 0-d operand or shapes that do not multiply raise
    ValueError, or give None when do_raise is false.
    """
    a = _as_shape(a)
    b = _as_shape(b)
    try:
        for opno, shape in ((0, a), (1, b)):
            if not shape:
                raise ValueError(
                    "matmul: Input operand %d does not have enough dimensions (has 0, gufunc "
                    "core with signature (n?,k),(k,m?)->(n?,m?) requires 1)" % opno
                )
        k_left = a[-1]
        k_right = b[-2] if len(b) > 1 else b[0]
        if k_left != k_right:
            raise ValueError(
                "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc "
                "signature (n?,k),(k,m?)->(n?,m?) (size %d is different from %d)" % (k_right, k_left)
            )
        batch = _broadcast_shapes(a[:-2], b[:-2])
    except ValueError:
        if do_raise:
            raise
        return None
    rows = (a[-2],) if len(a) > 1 else ()
    cols = (b[-1],) if len(b) > 1 else ()
    return batch + rows + cols


def _axis_to_axeslist(axis, ndim):
    """Operand axes of a reduction over `axis` (None: every axis) of an ndim-array.

    One entry per input dimension: -1 when the dimension is summed, else the result axis
    it becomes (numpy nditer's op_axes convention).  Negative axes count from the end.
    IndexError for an axis outside the dimensions, TypeError for a non-integer axis.
    """
    ndim = operator.index(ndim)
    if axis is None:
        return [-1] * ndim
    if isinstance(axis, bool):
        raise TypeError("an axis must be an integer, not bool")
    ax = operator.index(axis)
    if not -ndim <= ax < ndim:
        raise IndexError("axis %d is out of bounds for array of dimension %d" % (ax, ndim))
    if ax < 0:
        ax += ndim
    axes = []
    out = 0
    for dim in range(ndim):
        if dim == ax:
            axes.append(-1)
        else:
            axes.append(out)
            out += 1
    return axes


# ---------------------------------------------------------------------------------------
# Matrix-product kernels over object arrays of expression trees.  Each result cell is
# f_sum(terms) with terms a new list, in increasing contracted index, empty when nothing
# contributes to the cell; f_sum is called for every cell.


def _as_array(x):
    np = _np()
    if isinstance(x, np.ndarray):
        # A subclass (np.matrix) keeps its own indexing and reshaping rules: read it as a
        # plain array of the same elements.
        return x if type(x) is np.ndarray else x.view(np.ndarray)
    return np.asarray(x, dtype=object)


def _object_result(cells, count, shape):
    np = _np()
    # fromiter stores every object as one element, whatever it is (lists included).
    return np.fromiter(cells, dtype=object, count=count).reshape(shape)


def _dense_matmul_kernel(left, right, f_multiply, f_sum):
    """Matrix product of two arrays: cell (i, j) is f_sum([f_multiply(left[i, k], right[k, j])
    for k in increasing order]).  numpy's matmul shapes; 1-D @ 1-D gives a 0-d array."""
    np = _np()
    left = _as_array(left)
    right = _as_array(right)
    out_shape = _matmul_shape(left.shape, right.shape)
    lhs = left if left.ndim > 1 else left[np.newaxis, :]
    rhs = right if right.ndim > 1 else right[:, np.newaxis]
    batch = _broadcast_shapes(lhs.shape[:-2], rhs.shape[:-2])
    n, k = lhs.shape[-2:]
    m = rhs.shape[-1]
    nbatch = math.prod(batch)
    lhs_list = np.broadcast_to(lhs, batch + (n, k)).reshape((nbatch, n, k)).tolist()
    rhs_list = np.broadcast_to(rhs, batch + (k, m)).reshape((nbatch, k, m)).tolist()

    def cells():
        for rows, rhs_rows in zip(lhs_list, rhs_list):
            cols = list(zip(*rhs_rows)) if k else [()] * m
            for row in rows:
                for col in cols:
                    yield f_sum([f_multiply(l, r) for l, r in zip(row, col)])

    return _object_result(cells(), nbatch * n * m, out_shape)


def _index_array(arr, name):
    np = _np()
    arr = np.asarray(arr)
    if arr.ndim != 1 or arr.dtype.kind not in "iu":
        raise ValueError("sparse matrix %s must be a one-dimensional integer array" % name)
    return arr.astype(np.int64, copy=False)


def _check_range(idx, bound, name):
    if idx.size and (int(idx.min()) < 0 or int(idx.max()) >= bound):
        raise ValueError("sparse matrix %s out of range" % name)


def _coefficients(data, count, ndim=1):
    """The stored values as float64, `count` of them (of `ndim` dimensions: BSR's blocks)."""
    np = _np()
    data = np.asarray(data)
    if data.ndim != ndim or data.shape[0] != count:
        raise ValueError("sparse matrix data does not match its indices")
    if data.dtype.kind == "c":
        raise TypeError("complex sparse matrices are not supported")
    if data.dtype.kind not in "biuf":
        # A cast would parse strings ("10" as 10.0) and count the days of dates.
        raise TypeError("sparse matrix coefficients must be numbers, not %s" % data.dtype)
    return data.astype(np.float64, copy=False)


def _compressed(A, nmajor, nminor):
    """(major, minor, stored) of a CSR, CSC or BSR matrix (its blocks' rows and columns
    for BSR): the major and minor index of each entry in stored order, the first
    indptr[-1] of its indices, and how many indices it holds (as many values)."""
    np = _np()
    indptr = _index_array(A.indptr, "indptr")
    indices = _index_array(A.indices, "indices")
    if indptr.shape[0] != nmajor + 1 or int(indptr[0]) != 0:
        raise ValueError("sparse matrix indptr does not match its shape")
    if nmajor and bool((np.diff(indptr) < 0).any()):
        raise ValueError("sparse matrix indptr is not monotone")
    nnz = int(indptr[-1])
    if nnz > indices.shape[0]:
        raise ValueError("sparse matrix indices are shorter than indptr says")
    minor = indices[:nnz]
    _check_range(minor, nminor, "indices")
    major = np.repeat(np.arange(nmajor, dtype=np.int64), np.diff(indptr))
    return major, minor, indices.shape[0]


def _sparse_triplets(A):
    """(shape, rows, cols, coefficients) of the stored entries of a scipy sparse matrix or
    array, duplicates and explicit zeros kept, after checking its index arrays.

    CSR, CSC, COO and BSR matrices are read from their arrays (indices of any integer
    type, never narrowed); any other format through its conversion to COO."""
    np = _np()
    sp = _sp()
    if not sp.issparse(A):
        raise TypeError("expected a scipy sparse matrix, got '%s' object" % type(A).__name__)
    shape = tuple(int(d) for d in A.shape)
    if len(shape) != 2:
        raise ValueError("sparse operand must be two-dimensional, got shape %s" % (shape,))
    nrows, ncols = shape
    fmt = A.format
    if fmt in ("csr", "csc"):
        nmajor, nminor = (nrows, ncols) if fmt == "csr" else (ncols, nrows)
        major, minor, stored = _compressed(A, nmajor, nminor)
        coef = _coefficients(A.data, stored)[: minor.shape[0]]
        if fmt == "csr":
            return shape, major, minor, coef
        return shape, minor, major, coef
    if fmt == "bsr":
        # Block by block in stored order, each block row by row: every value of a block
        # is an entry, its zeros too.
        data = np.asarray(A.data)
        if data.ndim != 3 or 0 in data.shape[1:] or nrows % data.shape[1] or ncols % data.shape[2]:
            raise ValueError("sparse matrix blocks do not match its shape")
        R, C = data.shape[1:]
        block_rows, block_cols, stored = _compressed(A, nrows // R, ncols // C)
        coef = _coefficients(data, stored, 3)[: block_cols.shape[0]]
        rows = block_rows[:, None, None] * R + np.arange(R, dtype=np.int64)[None, :, None]
        cols = block_cols[:, None, None] * C + np.arange(C, dtype=np.int64)[None, None, :]
        full = coef.shape
        return shape, np.broadcast_to(rows, full).ravel(), np.broadcast_to(cols, full).ravel(), coef.ravel()
    coo = A if fmt == "coo" else A.tocoo()
    rows = _index_array(coo.row, "row indices")
    cols = _index_array(coo.col, "column indices")
    if rows.shape[0] != cols.shape[0]:
        raise ValueError("sparse matrix row and column indices differ in length")
    _check_range(rows, nrows, "row indices")
    _check_range(cols, ncols, "column indices")
    return shape, rows, cols, _coefficients(coo.data, rows.shape[0])


def _grouped_entries(group, index, coef, ngroups):
    """For each group g < ngroups, the list of (index, coefficient) of its entries in
    increasing index; equal indices (duplicates) keep their stored order."""
    np = _np()
    order = np.lexsort((index, group))  # stable: primary key group, then index
    counts = np.bincount(group, minlength=ngroups).tolist() if group.size else [0] * ngroups
    pairs = list(zip(index[order].tolist(), coef[order].tolist()))
    groups = []
    start = 0
    for count in counts:
        groups.append(pairs[start : start + count])
        start += count
    return groups


def _sparse_right_matmul_kernel(left, A, f_multiply, f_sum):
    """Matrix product of an array and a scipy sparse matrix: cell (i, j) is
    f_sum([f_multiply(left[i, k], a_kj) for the stored entries a_kj of column j, in
    increasing k]); coefficients are Python floats."""
    np = _np()
    left = _as_array(left)
    (nk, m), rows, cols, coef = _sparse_triplets(A)
    out_shape = _matmul_shape(left.shape, (nk, m))
    lhs = left if left.ndim > 1 else left[np.newaxis, :]
    batch = lhs.shape[:-2]
    n, k = lhs.shape[-2:]
    nbatch = math.prod(batch)
    lhs_list = lhs.reshape((nbatch, n, k)).tolist()
    columns = _grouped_entries(cols, rows, coef, m)

    def cells():
        for lhs_rows in lhs_list:
            for row in lhs_rows:
                for entries in columns:
                    yield f_sum([f_multiply(row[kk], c) for kk, c in entries])

    return _object_result(cells(), nbatch * n * m, out_shape)


def _sparse_left_matmul_kernel(A, right, f_multiply, f_sum):
    """Matrix product of a scipy sparse matrix and an array: cell (i, j) is
    f_sum([f_multiply(a_ik, right[k, j]) for the stored entries a_ik of row i, in
    increasing k]); coefficients are Python floats."""
    np = _np()
    right = _as_array(right)
    (n, nk), rows, cols, coef = _sparse_triplets(A)
    out_shape = _matmul_shape((n, nk), right.shape)
    rhs = right if right.ndim > 1 else right[:, np.newaxis]
    batch = rhs.shape[:-2]
    k, m = rhs.shape[-2:]
    nbatch = math.prod(batch)
    rhs_list = rhs.reshape((nbatch, k, m)).tolist()
    row_entries = _grouped_entries(rows, cols, coef, n)

    def cells():
        for rhs_rows in rhs_list:
            for entries in row_entries:
                for j in range(m):
                    yield f_sum([f_multiply(c, rhs_rows[kk][j]) for kk, c in entries])

    return _object_result(cells(), nbatch * n * m, out_shape)
