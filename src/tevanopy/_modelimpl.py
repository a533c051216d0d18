"""The model class behind ``tevanopy._model`` (stand-in).

Elements are the core module's objects, one per model element and always the same
one.  New elements wait at index -1 for the next ``update()``; removed elements get an
index of -2.  Removing a pending element takes effect at the update that adds it.  The
solver library holds the model's data; this class keeps the element objects in the
library's order.  The library model is released by ``dispose()``, or once neither the
model nor any of its elements holds the model's handle any more.
"""

import math
import operator
import sys
import weakref

from tevanopy._core import Constr, GenConstr, LinExpr, NLExpr, QConstr, QuadExpr, Var, tevano
from tevanopy._core import Relation as _ScalarRelation
from tevanopy._core import _isscalar, _linexpr_rows, _new_elements, _owned_indices, _quadexpr_rows, _set_index
from tevanopy._core import _set_indices
from tevanopy._exception import TevanoError
from tevanopy._tvx import TVX

_lib = sys.modules["tevanopy._model"]

_VAR, _CONSTR, _QCONSTR, _GENCONSTR = 1, 2, 4, 5
_KINDS = (_VAR, _CONSTR, _QCONSTR, _GENCONSTR)
_TYPE_CHAR, _TYPE_INT, _TYPE_DOUBLE, _TYPE_STRING = 0, 1, 2, 3
_KIND_MODEL = 0
_ELEMENT_TYPES = (Var, Constr, QConstr, GenConstr)
# General constraint form of a nonlinear constraint (what GForm reports).
_FORM_NL = 8


def _np():
    import numpy

    return numpy


def _loaded_np():
    """numpy if something has loaded it, else None: addVar works without numpy, and
    before numpy is loaded no value can be one of its arrays or scalars."""
    return sys.modules.get("numpy")


def _sense_char(sense):
    if sense == TVX.LESS_EQUAL:
        return "<"
    if sense == TVX.GREATER_EQUAL:
        return ">"
    if sense == TVX.EQUAL:
        return "="
    raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported constraint sense")


# What the matrix classes say of an operand array whose dtype they do not read as numbers.
_DTYPE_REFUSED = "unsupported operand dtype %r: expected a boolean, integer or floating-point array"


def _check_numeric(value):
    """Refuse a value read as numbers (a bound, an objective coefficient, a right-hand side)
    that numpy or float() would parse: numpy would read the strings of an array ("1e3" as
    1000.0) and dates and durations as counts of their unit, float() a str or bytes.
    Arrays, numpy scalars and lists must have a boolean, integer or floating dtype (complex
    keeps numpy's own conversion); other scalars are left to float()."""
    if isinstance(value, (int, float)):
        return
    # A list is read through numpy only where the caller has loaded it (addVar's float()
    # refuses one).
    np = _loaded_np()
    if np is not None and isinstance(value, (np.ndarray, np.generic, list, tuple)):
        dtype = np.asarray(value).dtype
        if dtype.kind not in "biufc":
            raise TypeError(_DTYPE_REFUSED % (dtype,))
    elif isinstance(value, (str, bytes, bytearray)):
        # As an attribute write refuses it.
        raise TypeError("must be real number, not " + type(value).__name__)


def _object_array(elements, shape):
    np = _np()
    return np.fromiter(elements, dtype=object, count=len(elements)).reshape(shape)


def _part_index_array(arr, what, np):
    """A compact part's index array (row starts, or positions within its variables) as
    it is: a one-dimensional integer array.  Anything else is refused rather than cast,
    for a cast would read position 3.7 as 3, over another variable; positions are
    narrowed to the library's int32 only once they are known to lie within the
    variables."""
    if type(arr) is not np.ndarray:
        arr = np.asarray(arr)
    if arr.ndim != 1 or arr.dtype.kind not in "iu":
        raise ValueError(what + " must be a one-dimensional integer array")
    return arr


def _csr_part(A):
    """The row starts, as the library's int64, and the positions, as they are, of a
    part's CSR matrix.  The first and the last row start are checked to lie within the
    positions before they are narrowed; a start between them that does not fit int64
    reads as negative, which the library refuses as a decrease."""
    np = _np()
    beg = _part_index_array(A.indptr, "part row starts", np)
    ind = _part_index_array(A.indices, "part indices", np)
    if beg.size and not 0 <= beg.item(0) <= beg.item(-1) <= ind.size:
        raise IndexError("part row start out of range")
    return beg.astype(np.int64), ind


def _shape_tuple(shape):
    if isinstance(shape, (tuple, list)):
        dims = tuple(operator.index(s) for s in shape)
    else:
        dims = (operator.index(shape),)
    # Checked before anything is added: a refused shape leaves the model unchanged.
    if any(d < 0 for d in dims):
        raise ValueError("negative dimensions are not allowed")
    return dims


def _name_arg(name):
    """The `name` argument of the model and its add methods, checked before anything is
    made or added: a str,
    or None for no name (as ""); a list or an array of names is not read element by
    element."""
    if name is None:
        return ""
    if not isinstance(name, str):
        raise TypeError("name must be a str, not " + type(name).__name__)
    return name


def _element_names(name, shape):
    """Names of the elements of a matrix handle, "name[i,j]"; None without a name."""
    if not name:
        return None
    if not shape:
        return [name]
    np = _np()
    return [name + "[" + ",".join(str(i) for i in idx) + "]" for idx in np.ndindex(*shape)]


def _join_rows(first, second):
    """CSR rows whose row k holds row k of `first` followed by row k of `second`."""
    np = _np()
    (b1, i1, v1), (b2, i2, v2) = first, second
    c1, c2 = np.diff(b1), np.diff(b2)
    beg = np.zeros(len(b1), dtype=np.int64)
    np.cumsum(c1 + c2, out=beg[1:])
    ind = np.empty(int(beg[-1]), dtype=np.int32)
    val = np.empty(int(beg[-1]), dtype=np.float64)
    to1 = np.arange(len(i1)) + np.repeat(beg[:-1] - b1[:-1], c1)
    to2 = np.arange(len(i2)) + np.repeat(beg[:-1] + c1 - b2[:-1], c2)
    ind[to1], val[to1] = i1, v1
    ind[to2], val[to2] = i2, v2
    return beg, ind, val


class Model:
    """An optimisation model held by the solver library."""

    _typename = "Model"

    def __init__(self, name="", env=None):
        name = _name_arg(name)
        if env is None:
            env = tevano._getdefaultenv()
        self._env = env
        self._cmodel = _lib._lib_newmodel(env._cenv, name)
        # Elements outlive the Model object and keep using the handle, so the library
        # model goes when the handle goes.  Not at exit: objects torn down later may
        # still read through the handle.
        self._release = weakref.finalize(self._cmodel, _lib._lib_freemodel,
                                         _lib._lib_newhandle(self._cmodel))
        self._release.atexit = False
        self._elements = {k: [] for k in _KINDS}
        self._pending = {k: [] for k in _KINDS}
        self._removed = {k: [] for k in _KINDS}
        self._doomed_pending = {k: [] for k in _KINDS}  # removed before their update
        self._future = None  # id(pending var) -> index in the library's variable space

    # ---- elements ---------------------------------------------------------

    def _add_elements(self, kind, n, out=None):
        elems = _new_elements(kind, self._cmodel, n, out)
        self._pending[kind].extend(elems)
        if kind == _VAR:
            self._future = None
        return elems

    def _add_element_array(self, kind, shape):
        """New elements of a kind as an object array of the shape."""
        np = _np()
        arr = np.empty(math.prod(shape), dtype=object)
        self._add_elements(kind, arr.size, arr)
        return arr.reshape(shape)

    def addVar(self, lb=0.0, ub=math.inf, obj=0.0, vtype="C", name=""):
        name = _name_arg(name)
        for value in (lb, ub, obj):
            _check_numeric(value)
        _lib._lib_addvars(self._cmodel, 1, float(lb), float(ub), float(obj), vtype, [name] if name else None)
        return self._add_elements(_VAR, 1)[0]

    def addMVar(self, shape, lb=0.0, ub=math.inf, obj=0.0, vtype="C", name=""):
        name = _name_arg(name)
        np = _np()
        from tevanopy._ndexpr import MVar

        shape = _shape_tuple(shape)
        n = 1
        for s in shape:
            n *= s

        def column(value):
            if isinstance(value, (int, float)):
                return float(value)
            _check_numeric(value)
            return np.ascontiguousarray(np.broadcast_to(np.asarray(value, dtype=np.float64), shape).ravel())

        if not isinstance(vtype, str):
            # One type per variable, broadcast like the bounds.
            kinds = np.broadcast_to(np.asarray(vtype, dtype=object), shape).ravel().tolist()
            if not all(isinstance(k, str) and len(k) == 1 and ord(k) < 256 for k in kinds):
                raise ValueError("vtype must be one character or an array of one-character strings")
            vtype = bytes(ord(k) for k in kinds)
        _lib._lib_addvars(self._cmodel, n, column(lb), column(ub), column(obj), vtype,
                          _element_names(name, shape))
        return MVar(self._add_element_array(_VAR, shape))

    def getVars(self):
        return list(self._elements[_VAR])

    def getConstrs(self):
        return list(self._elements[_CONSTR])

    def getQConstrs(self):
        return list(self._elements[_QCONSTR])

    def getGenConstrs(self):
        return list(self._elements[_GENCONSTR])

    def _owns(self, element):
        return getattr(element, "_cmodel", None) is self._cmodel

    def update(self):
        self._update_once()
        doomed = self._doomed_pending
        if any(doomed.values()):
            # Their update has added them; now they go as removed live elements do.
            np = _np()
            for kind, elems in doomed.items():
                live = [e for e in elems if e.__cindex__() >= 0]
                if live:
                    _lib._lib_delete(self._cmodel, kind,
                                     np.array([e.__cindex__() for e in live], dtype=np.int32))
                    self._removed[kind].extend(live)
                elems.clear()
            self._update_once()

    def _update_once(self):
        _lib._lib_update(self._cmodel)
        for kind in _KINDS:
            elems = self._elements[kind]
            removed = self._removed[kind]
            pending = self._pending[kind]
            if removed:
                gone = {id(e) for e in removed}
                elems[:] = [e for e in elems if id(e) not in gone]
                for e in removed:
                    _set_index(e, -2)
                removed.clear()
                elems.extend(pending)
                _set_indices(elems, 0)
            else:
                _set_indices(pending, len(elems))
                elems.extend(pending)
            pending.clear()
        self._future = None

    def remove(self, item):
        elements = list(self._flatten_elements(item))
        # Everything is checked before anything is marked.
        for e in elements:
            if not isinstance(e, _ELEMENT_TYPES):
                raise TevanoError(TVX.ERROR_INVALID_ARGUMENT,
                                  "Cannot remove an object of type " + type(e).__name__)
            if not self._owns(e):
                raise TevanoError(TVX.ERROR_NOT_IN_MODEL, "Element not in model")
        by_kind = {k: [] for k in _KINDS}
        for e in elements:
            idx = e.__cindex__()
            if idx >= 0:
                by_kind[e._typeenum].append(e)
            elif idx == -1:
                self._doomed_pending[e._typeenum].append(e)
        np = _np()
        for kind, elems in by_kind.items():
            if elems:
                _lib._lib_delete(self._cmodel, kind,
                                 np.array([e.__cindex__() for e in elems], dtype=np.int32))
                self._removed[kind].extend(elems)

    @staticmethod
    def _flatten_elements(item):
        if isinstance(item, (list, tuple)):
            for x in item:
                yield from Model._flatten_elements(x)
            return
        for field in ("_vararr", "_constrarr", "_qconstrarr", "_genconstrarr"):
            arr = getattr(type(item), "__dict__", {}).get(field) or getattr(item, "__dict__", {}).get(field)
            if arr is not None:
                yield from arr.ravel().tolist()
                return
        yield item

    def _var_indices(self, vars_):
        """Solver indices of variables of this model (pending ones: after the next update)."""
        out = []
        future = None
        for v in vars_:
            if not isinstance(v, Var) or v._cmodel is not self._cmodel:
                raise TevanoError(TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
            idx = v._colno
            if idx == -1:
                if future is None:
                    future = self._future_indices()
                idx = future.get(id(v), -2)
            if idx < 0:
                raise TevanoError(TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
            out.append(idx)
        return out

    def _future_indices(self):
        # The library numbers pending variables after all updated ones, those marked
        # for removal included: they keep their place until the update.
        if self._future is None:
            base = len(self._elements[_VAR])
            self._future = {id(v): base + i for i, v in enumerate(self._pending[_VAR])}
        return self._future

    def _mvar_indices(self, mvar, positions=None):
        """Library indices of the variables of `mvar` in C order, or of those at `positions`
        (an int32 array of positions within `mvar`) only, one per position: a constraint
        checks the variables its terms name, so that a few terms over a long vector cost
        their count."""
        np = _np()
        raw = _owned_indices(mvar._vararr, self._cmodel, positions)
        if raw is None:
            raise TevanoError(TVX.ERROR_NOT_IN_MODEL, "Variable not in model")
        idx = np.frombuffer(raw, dtype=np.int32)
        if idx.size and idx.min() < 0:
            named = mvar._vararr.ravel() if positions is None else mvar._vararr.reshape(-1)[positions]
            idx = np.array(self._var_indices(named.tolist()), dtype=np.int32)
        return idx

    def _term_columns(self, mvar, ind):
        """The column map and terms of the library's call for terms `ind` (positions in
        `mvar`, an integer array): no map, and the library indices of the variables the
        terms name.  A term outside `mvar` (a damaged part) is the library's to refuse
        after the rest of its arguments, as it did with a map of all of `mvar`: then the
        terms inside get an entry each in a map of their own, and a term outside a
        position outside it.  Positions wider than int32 are narrowed only once they are
        known to lie within `mvar`: 2**32 + 3 would otherwise name position 3."""
        np = _np()
        narrow = ind.dtype.itemsize < 4 or (ind.dtype.itemsize == 4 and ind.dtype.kind == "i")
        if narrow:
            ind = np.ascontiguousarray(ind, dtype=np.int32)
            try:
                return None, self._mvar_indices(mvar, ind)
            except IndexError:
                pass
        n = np.size(mvar._vararr)
        inside = (ind >= 0) & (ind < n)
        if not narrow and inside.all():
            return None, self._mvar_indices(mvar, np.ascontiguousarray(ind, dtype=np.int32))
        terms = np.full(ind.shape, -1, dtype=np.int32)
        terms[inside] = np.arange(np.count_nonzero(inside), dtype=np.int32)
        return self._mvar_indices(mvar, np.ascontiguousarray(ind[inside], dtype=np.int32)), terms

    # ---- constraints ------------------------------------------------------

    def addConstr(self, constr, name=""):
        name = _name_arg(name)
        if isinstance(constr, _ScalarRelation):
            return self._add_scalar_relation(constr._lhs, constr._sense, constr._rhs, name)
        from tevanopy import _ndexpr
        from tevanopy._relation import Relation

        if not isinstance(constr, Relation):
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported constraint argument")
        matrix = (_ndexpr.MVar, _ndexpr.MLinExpr, _ndexpr.MQuadExpr, _ndexpr.MNLExpr)
        if isinstance(constr._lhs, matrix) or isinstance(constr._rhs, matrix):
            return self._add_matrix_constr(constr, name)
        # A matrix-module relation between scalars holds them as given.
        return self._add_scalar_relation(constr._lhs, constr._sense, constr._rhs, name)

    def _add_scalar_relation(self, lhs, sense, rhs, name):
        if isinstance(lhs, NLExpr) or isinstance(rhs, NLExpr):
            # Only y == f(x) for a variable y is a (general) constraint.
            if sense == TVX.EQUAL and isinstance(lhs, Var) and isinstance(rhs, NLExpr):
                return self.addGenConstrNL(lhs, rhs, name)
            if sense == TVX.EQUAL and isinstance(rhs, Var) and isinstance(lhs, NLExpr):
                return self.addGenConstrNL(rhs, lhs, name)
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT,
                              "A nonlinear constraint must have the form var == expression")
        for side in (lhs, rhs):
            if not (isinstance(side, (Var, LinExpr, QuadExpr)) or _isscalar(side)):
                raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported constraint argument")
        return self._add_scalar_constr(lhs - rhs, sense, name)

    def _add_scalar_constr(self, expr, sense, name):
        sense = _sense_char(sense)
        if isinstance(expr, Var) or _isscalar(expr):
            expr = LinExpr(expr)
        if isinstance(expr, QuadExpr):
            self._add_qconstr(expr, sense, name)
            return self._add_elements(_QCONSTR, 1)[0]
        if not isinstance(expr, LinExpr):
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported constraint argument")
        coeffs, vars_, const = self._linear_terms(expr)
        np = _np()
        _lib._lib_addconstrs(self._cmodel, 1, np.array([0, len(coeffs)], dtype=np.int64),
                             np.array(self._var_indices(vars_), dtype=np.int32),
                             np.array(coeffs, dtype=np.float64), sense,
                             np.array([-const], dtype=np.float64), [name] if name else None)
        return self._add_elements(_CONSTR, 1)[0]

    @staticmethod
    def _linear_terms(le):
        le = le.copy()
        le._flatten()
        n = le.size()
        return [le.getCoeff(i) for i in range(n)], [le.getVar(i) for i in range(n)], le.getConstant()

    def _add_qconstr(self, qe, sense, name):
        *terms, rhs = self._qconstr_arrays(qe)
        _lib._lib_addqconstr(self._cmodel, *terms, sense, rhs, name)

    def _qconstr_arrays(self, qe):
        """Library arrays of `qe <sense> 0`: linear indices and values, quadratic rows,
        columns and values, right-hand side."""
        np = _np()
        coeffs, vars_, const = self._linear_terms(qe.getLinExpr())
        qcoeffs, qv1, qv2 = [], [], []
        for i in range(qe.size()):
            qcoeffs.append(qe.getCoeff(i))
            qv1.append(qe.getVar1(i))
            qv2.append(qe.getVar2(i))
        return (np.array(self._var_indices(vars_), dtype=np.int32),
                np.array(coeffs, dtype=np.float64),
                np.array(self._var_indices(qv1), dtype=np.int32),
                np.array(self._var_indices(qv2), dtype=np.int32),
                np.array(qcoeffs, dtype=np.float64), -const)

    def _add_matrix_qconstrs(self, mqe, sense, rhs, name):
        """One quadratic constraint per element of a quadratic matrix expression (its
        linear part `_ndle`, and its full `_qearr` or its compact `_extract_xQy()`)."""
        if mqe._is_compact:
            return self._add_compact_qconstr(mqe, sense, rhs, name)
        np = _np()
        (lbeg, lind, lval, qconst, lpending), (qbeg, qrow, qcol, qval, rpending, cpending) = \
            _quadexpr_rows(mqe._qearr, self._cmodel)
        lbeg, qbeg = np.frombuffer(lbeg, dtype=np.int64), np.frombuffer(qbeg, dtype=np.int64)
        lind = self._pending_columns(lind, lpending)
        qrow, qcol = self._pending_columns(qrow, rpending), self._pending_columns(qcol, cpending)
        lval, qval = np.frombuffer(lval, dtype=np.float64), np.frombuffer(qval, dtype=np.float64)
        ebeg, eind, eval_, econst = self._linear_rows(mqe._ndle)
        n = len(rhs)
        if len(lbeg) != n + 1 or len(ebeg) != n + 1:
            raise ValueError("the quadratic and linear parts differ in their number of elements")
        # Row k: qe_k + le_k - rhs_k, read as the library's terms and right-hand side.
        beg, ind, val = _join_rows((lbeg, lind, lval), (ebeg, eind, eval_))
        qconst = np.frombuffer(qconst, dtype=np.float64)
        total = (0.0 + ((0.0 + qconst) + econst + 0.0)) + np.asarray(rhs, dtype=np.float64) * -1.0
        row_rhs = -((0.0 + (total + 0.0)) + 0.0)
        # Every row is checked before the first is added; each added row gets its element.
        added, code, text = _lib._lib_addqconstrs(self._cmodel, n, beg, ind, val, qbeg, qrow, qcol, qval,
                                                  sense, row_rhs, name)
        elems = self._add_elements(_QCONSTR, added)
        if code:
            raise TevanoError(code, text)
        return elems

    def _pending_columns(self, raw, pending):
        """Column indices from raw int32 bytes, the pending variables' (-1) numbered."""
        np = _np()
        cols = np.frombuffer(raw, dtype=np.int32)
        if pending:
            cols = cols.copy()
            cols[cols == -1] = self._var_indices(pending)
        return cols

    def _linear_rows(self, mle):
        """CSR rows (beg, library indices, values) and constants of the elements of a
        linear matrix expression, as the core's sum of each element would read them."""
        np = _np()
        if not mle._is_compact:
            beg, ind, val, consts, pending = _linexpr_rows(mle._learr, self._cmodel)
            return (np.frombuffer(beg, dtype=np.int64), self._pending_columns(ind, pending),
                    np.frombuffer(val, dtype=np.float64), np.frombuffer(consts, dtype=np.float64))
        A, x, b = mle._extract_Axb()
        consts = ((0.0 + np.asarray(b, dtype=np.float64).ravel()) + 0.0)
        if A is None:
            return (np.zeros(consts.size + 1, dtype=np.int64), np.zeros(0, dtype=np.int32),
                    np.zeros(0, dtype=np.float64), consts)
        A = A.tocsr()
        beg, ind = _csr_part(A)
        return beg, self._part_indices(x, ind), np.ascontiguousarray(A.data, dtype=np.float64), consts

    def _add_compact_qconstr(self, mqe, sense, rhs, name):
        """The constraint of a compact quadratic matrix expression (one element or none):
        its merged bilinear part x, Q, y goes to the library as index and value arrays,
        entry for entry (duplicates and stored zeros included)."""
        np = _np()
        x, Q, y = mqe._extract_xQy()
        if not rhs:
            return []
        if Q is None:
            qrow = qcol = np.zeros(0, dtype=np.int32)
            qval = np.zeros(0, dtype=np.float64)
        else:
            qrow = self._part_indices(x, Q.row)
            qcol = self._part_indices(y, Q.col)
            qval = np.ascontiguousarray(Q.data, dtype=np.float64)
            if qval.shape != qrow.shape:
                raise ValueError("bilinear part values and indices differ in length")
        lind, lval, const = self._single_linear_row(mqe._ndle)
        _lib._lib_addqconstr(self._cmodel, lind, lval, qrow, qcol, qval, sense, rhs[0] - const, name)
        return self._add_elements(_QCONSTR, 1)

    def _part_indices(self, mvar, positions):
        """Library indices of the variables of `mvar` at `positions` (a part's row or
        column indices, checked to lie within `mvar` before they are narrowed: numpy would
        wrap negative ones)."""
        np = _np()
        positions = _part_index_array(positions, "part indices", np)
        n = mvar._vararr.size
        if positions.size and (positions.min() < 0 or positions.max() >= n):
            raise IndexError("part index out of range")
        return self._mvar_indices(mvar, np.ascontiguousarray(positions, dtype=np.int32))

    def _single_linear_row(self, ndle):
        """Library indices, values and constant of the one element of a linear matrix
        expression."""
        np = _np()
        if not ndle._is_compact:
            coeffs, vars_, const = self._linear_terms(ndle._learr.ravel()[0])
            return (np.array(self._var_indices(vars_), dtype=np.int32), np.array(coeffs, dtype=np.float64),
                    const)
        A, x, b = ndle._extract_Axb()
        const = float(np.asarray(b, dtype=np.float64).ravel()[0])
        if A is None:
            return np.zeros(0, dtype=np.int32), np.zeros(0, dtype=np.float64), const
        A = A.tocsr()
        beg, ind = _csr_part(A)
        lo, hi = beg[:2].tolist()
        return self._part_indices(x, ind[lo:hi]), np.ascontiguousarray(A.data[lo:hi], dtype=np.float64), const

    def _add_matrix_constr(self, rel, name):
        np = _np()
        from tevanopy import _ndexpr

        lhs, sense, rhs = rel._lhs, rel._sense, rel._rhs
        if (isinstance(rhs, _ndexpr.MNLExpr) or isinstance(lhs, _ndexpr.MNLExpr)) and sense != TVX.EQUAL:
            # Only y == f(x) is a (general) constraint, whichever side holds f(x).
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT,
                              "A nonlinear constraint must have the form var == expression")
        if isinstance(rhs, _ndexpr.MNLExpr):
            return rhs._addAsConstr(self, lhs, name)
        if isinstance(lhs, _ndexpr.MNLExpr):
            return lhs._addAsConstr(self, rhs, name)
        if isinstance(lhs, _ndexpr.MVar) and isinstance(rhs, NLExpr):
            # A one-variable resultant and a scalar nonlinear expression.
            if sense != TVX.EQUAL or lhs.size != 1:
                raise TevanoError(TVX.ERROR_INVALID_ARGUMENT,
                                  "A nonlinear constraint must have the form var == expression")
            gc = self.addGenConstrNL(lhs._vararr.flat[0], rhs, name)
            return _ndexpr.MGenConstr(_object_array([gc], tuple(lhs.shape)))
        if not isinstance(lhs, (_ndexpr.MVar, _ndexpr.MLinExpr, _ndexpr.MQuadExpr)):
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported constraint argument")
        if isinstance(lhs, _ndexpr.MVar):
            lhs = _ndexpr.MLinExpr._from_mvar(lhs)
        sense = _sense_char(sense)
        _check_numeric(rhs)
        rhs = np.asarray(rhs, dtype=np.float64)
        # A quadratic matrix expression has the shape of its linear part.
        shape = tuple(lhs._ndle.shape if isinstance(lhs, _ndexpr.MQuadExpr) else lhs.shape)
        if np.broadcast_shapes(shape, rhs.shape) != shape:
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Right-hand side does not match the constraint shape")
        rhs = np.ascontiguousarray(np.broadcast_to(rhs, shape).ravel())
        n = rhs.size
        if isinstance(lhs, _ndexpr.MQuadExpr):
            elems = self._add_matrix_qconstrs(lhs, sense, rhs.tolist(), name)
            return _ndexpr.MQConstr(_object_array(elems, shape))
        if lhs._is_compact:
            A, x, b = lhs._extract_Axb()
            rhs = rhs - np.asarray(b, dtype=np.float64).ravel()
            colmap = None
            if A is None:
                beg = np.zeros(n + 1, dtype=np.int64)
                ind = np.zeros(0, dtype=np.int32)
                val = np.zeros(0, dtype=np.float64)
            else:
                A = A.tocsr()
                beg, ind = _csr_part(A)
                val = np.ascontiguousarray(A.data, dtype=np.float64)
                colmap, ind = self._term_columns(x, ind)
        else:
            colmap = None
            beg, ind, val, consts = self._linear_rows(lhs)
            rhs = rhs - consts
        _lib._lib_addconstrs(self._cmodel, n, beg, ind, val, sense, np.ascontiguousarray(rhs),
                             _element_names(name, shape), colmap)
        return _ndexpr.MConstr(self._add_element_array(_CONSTR, shape))

    def addGenConstrNL(self, resvar, expr, name=""):
        name = _name_arg(name)
        if isinstance(resvar, Var):
            if not isinstance(expr, (NLExpr, LinExpr, QuadExpr, Var, int, float)):
                raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported nonlinear expression")
            self._var_indices([resvar])
            _lib._lib_addgenconstrs(self._cmodel, 1, _FORM_NL, [name] if name else None)
            return self._add_elements(_GENCONSTR, 1)[0]
        np = _np()
        from tevanopy import _ndexpr

        if not isinstance(resvar, _ndexpr.MVar):
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Unsupported result variable")
        shape = tuple(resvar.shape)
        if tuple(getattr(expr, "shape", (None,))) != shape:
            raise TevanoError(TVX.ERROR_INVALID_ARGUMENT, "Shapes of result variable and expression differ")
        self._mvar_indices(resvar)
        n = resvar.size
        _lib._lib_addgenconstrs(self._cmodel, n, _FORM_NL, _element_names(name, shape))
        return _ndexpr.MGenConstr(self._add_element_array(_GENCONSTR, shape))

    # ---- attributes -------------------------------------------------------

    def getAttr(self, name):
        return _lib._lib_getmodelattr(self._cmodel, name)

    def setAttr(self, name, value):
        _lib._lib_setmodelattr(self._cmodel, name, value)

    def dispose(self):
        """Release the library model; the model and its elements are unusable afterwards.
        Disposing again does nothing."""
        release = getattr(self, "_release", None)
        if release is None or not release.detach():
            return
        _lib._lib_freemodel(self._cmodel)

    # ---- test hooks -------------------------------------------------------

    def _test_set_attr(self, name, values):
        """Set any attribute, read-only ones included: element attributes take all
        values in index order, model attributes one value."""
        typ, kind, _ = _lib._lib_attrinfo(self._cmodel, name)
        np = _loaded_np()
        if typ not in (_TYPE_CHAR, _TYPE_STRING) and np is not None and isinstance(values, (np.ndarray, np.generic)):
            # Numbers, read as bounds are (the items of a list are converted one by one,
            # and a str among them is refused).
            _check_numeric(values)
        if kind == _KIND_MODEL:
            values = [values]
        else:
            values = list(values.ravel().tolist() if hasattr(values, "ravel") else values)
        _lib._lib_test_setattr(self._cmodel, name, typ, values)

    def _test_optimizing(self, flag):
        _lib._lib_setoptimizing(self._cmodel, flag)
