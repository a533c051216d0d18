"""The arithmetic of single elements (0-d and one-element matrix variables, and the compact
expressions of one element they give): sums, differences, products and quotients with a
number, negations, in-place sums and quicksum, made without scipy's constructors where
the steps are the classes' own.  Every result is compared with the literal steps' result
(the same operation with a member of the steps rebound to a stand-in that calls it, which
refuses the route), in everything a caller can see; the join of one-row parts with scipy's
hstack itself; and the maker's matrices with the constructor's."""

import math
import sys

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy import _ndexpr as nd
from tevanopy._core import LinExpr
from tevanopy._helpers import quicksum
from tevanopy._ndexpr import MLinExpr, MVar
from testtools import COO_1D, COO_ND, CSR_1D, MemberCalls, run_fresh

# ---------------------------------------------------------------------------------------
# Operands and what is compared


class Ops:
    """The operands of the tables, made anew for every run (an operation may merge an
    operand's parts): elements x0 ... x3 of shape (), y of shape (1,), z of shape (1, 1);
    compact expressions of one element: r = x0 + x1 (one part of two entries), q = a
    quicksum of four elements (four parts), c = a row of ten (arange @ x[1]), a of shape
    (1,) (a product with a (1, 10) matrix), u (a product with an unsorted sparse row that
    holds a column twice), k (a constant alone, without parts)."""

    def __init__(self, v):
        X = v.X
        self.X, self.x0, self.x1, self.x2, self.x3 = X, X[1, 0], X[1, 1], X[1, 2], X[1, 3]
        self.y, self.z = v.Y[:], v.Z[:, :]
        self.r = X[1, 0] + X[1, 1]
        self.q = quicksum(X[1, f] for f in range(4))
        self.c = np.arange(1.0, 11.0) @ X[1]
        self.a = np.ones((1, 10)) @ X[1]
        row = sp.csr_matrix((np.array([2.0, -1.5, 0.5]), np.array([7, 2, 7]), np.array([0, 3])), shape=(1, 10))
        self.u = row @ X[1]
        self.k = MLinExpr._from_compact_affine_expr(b=2.5)

    def matrix_objects(self):
        return [self.x0, self.x1, self.x2, self.y, self.z, self.r, self.q, self.c, self.a, self.u, self.k]


class Vars:
    def __init__(self, model):
        self.X = model.addMVar((3, 10))
        self.Y = model.addMVar(1)
        self.Z = model.addMVar((1, 1))
        model.update()


@pytest.fixture
def v(model):
    variables = Vars(model)
    Ops(variables).x0 + Ops(variables).x1  # the maker has learnt scipy's layouts
    return variables


def floats(a):
    # repr keeps what == does not: the sign of a zero, NaN.
    return [repr(float(f)) for f in np.asarray(a).ravel()]


def array_state(a):
    return (type(a).__name__, a.dtype.str, a.shape, a.flags.writeable, a.flags.c_contiguous, a.flags.f_contiguous)


def names(vararr):
    # The variables by their columns (anything else by its type).
    return [getattr(w, "_colno", type(w).__name__) for w in vararr.ravel()]


def flags(A):
    # scipy computes them from the arrays when first read, unchecked: not of a damaged
    # part (whose damage the rest of the layout shows).
    sound = (A.indices.dtype.kind == "i" and len(A.indptr) == A.shape[0] + 1 and A.indptr[0] == 0
             and A.indptr[-1] <= min(len(A.indices), len(A.data)) and ((A.indices >= 0) & (A.indices < A.shape[1])).all())
    return (A.has_sorted_indices, A.has_canonical_format) if sound else "damaged"


def layout(e, operands):
    """Everything of a result a caller can see: its class, form and shape; its parts (the
    list and each pair, the matrix's class, format, shape, state entries, dtypes, arrays,
    flags, the variable vector, and what each shares with the operands); its constant."""
    if isinstance(e, MVar):
        return ("MVar", e.shape, names(e._vararr))
    if not isinstance(e, MLinExpr):
        return (type(e).__name__,)
    out = [type(e).__name__, e.shape, e._is_compact]
    if not e._is_compact:
        return out + [[str(le) for le in e._learr.ravel()]]
    variables = [o for o in operands if isinstance(o, MVar)]
    expressions = [o for o in operands if isinstance(o, MLinExpr) and o._is_compact]
    out.append(type(e._matmulparts).__name__)
    for part in e._matmulparts:
        A, x = part
        out.append((type(part).__name__, len(part), type(A).__name__, A.format, A.shape, sorted(vars(A)),
                    [(array_state(a), a.tolist() if a is not A.data else floats(a)) for a in (A.data, A.indices,
                                                                                              A.indptr)],
                    flags(A), type(x).__name__, x.shape, array_state(x._vararr), names(x._vararr),
                    [np.shares_memory(x._vararr, o._vararr) for o in variables],
                    [any(p[1] is x or p[1]._vararr is x._vararr for p in o._matmulparts) for o in expressions],
                    [any(p[0] is A or np.shares_memory(p[0].data, A.data) for p in o._matmulparts)
                     for o in expressions]))
    out.append((array_state(e._const), floats(e._const), [e._const is o._const for o in expressions]))
    return out


def outcome(operation, ops):
    """What an operation gives and leaves behind: the layout of its result (or its error)
    and of every operand after it."""
    operands = ops.matrix_objects()
    try:
        result = operation(ops)
        got = layout(result, operands)
    except Exception as exc:  # noqa: BLE001 - both roads must fail alike
        got = ("raised", type(exc).__name__, str(exc))
    return got, [layout(o, []) for o in operands]


def literally(monkeypatch, run):
    """`run()` with the route refused: one member of its steps rebound to a stand-in that
    calls it, which is then what the steps call."""
    member = vars(MLinExpr)["_concat_matmulparts"]
    with monkeypatch.context() as patch:
        patch.setattr(MLinExpr, "_concat_matmulparts", lambda self: member(self))
        return run()


class Constructions:
    """Counts the matrices scipy's constructors make (csr, coo) while it is active."""

    def __init__(self, monkeypatch):
        self.count = 0
        for cls in (sp.csr_matrix, sp.coo_matrix):
            init = cls.__init__

            def counted(obj, *args, init=init, **kwargs):
                self.count += 1
                return init(obj, *args, **kwargs)

            monkeypatch.setattr(cls, "__init__", counted)


# ---------------------------------------------------------------------------------------
# The table


def inplace(receiver, operand, sign=1):
    def run(o):
        target = getattr(o, receiver)
        other = getattr(o, operand) if isinstance(operand, str) else operand
        if sign > 0:
            target += other
        else:
            target -= other
        return target

    return run


# Operations the route takes, by what they sum: two elements, numbers, scaled, divided,
# negated, other shapes, longer rows and other compact expressions, reflected operators
# called straight, in-place sums, quicksum and the comparison that adds its row.
ROUTED = {
    "x0 + x1": lambda o: o.x0 + o.x1,
    "x0 - x1": lambda o: o.x0 - o.x1,
    "x0 + x0": lambda o: o.x0 + o.x0,
    "x0 - x0": lambda o: o.x0 - o.x0,
    "x0 + 2": lambda o: o.x0 + 2,
    "2 + x0": lambda o: 2 + o.x0,
    "x0 - 2.5": lambda o: o.x0 - 2.5,
    "2.5 - x0": lambda o: 2.5 - o.x0,
    "x0 + True": lambda o: o.x0 + True,
    "x0 + float32": lambda o: o.x0 + np.float32(0.1),
    "x0 - int64": lambda o: o.x0 - np.int64(2**60 + 1),
    "x0 - nan": lambda o: o.x0 - math.nan,
    "3 * x0": lambda o: 3 * o.x0,
    "x0 * 1": lambda o: o.x0 * 1,
    "x0 * -0.0": lambda o: o.x0 * -0.0,
    "x0 * nan": lambda o: o.x0 * math.nan,
    "x0 / 4": lambda o: o.x0 / 4,
    "x0 / -2": lambda o: o.x0 / -2,
    "x0 / 1.0": lambda o: o.x0 / 1.0,
    "-x0": lambda o: -o.x0,
    "y + x0": lambda o: o.y + o.x0,
    "x0 + z": lambda o: o.x0 + o.z,
    "z - y": lambda o: o.z - o.y,
    "2 - z": lambda o: 2 - o.z,
    "z * 2": lambda o: o.z * 2,
    "-z": lambda o: -o.z,
    "y / 2": lambda o: o.y / 2,
    "r + x2": lambda o: o.r + o.x2,
    "x2 + r": lambda o: o.x2 + o.r,
    "r - x2": lambda o: o.r - o.x2,
    "x2 - r": lambda o: o.x2 - o.r,
    "r + r": lambda o: o.r + o.r,
    "r - r": lambda o: o.r - o.r,
    "r + q": lambda o: o.r + o.q,
    "q - r": lambda o: o.q - o.r,
    "q + 1": lambda o: o.q + 1,
    "1 - q": lambda o: 1 - o.q,
    "q - 1": lambda o: o.q - 1,
    "2 * q": lambda o: 2 * o.q,
    "q * 1.0": lambda o: o.q * 1.0,
    "q / 3": lambda o: o.q / 3,
    "-q": lambda o: -o.q,
    "x0 + c": lambda o: o.x0 + o.c,
    "c - x0": lambda o: o.c - o.x0,
    "c + q": lambda o: o.c + o.q,
    "u + x0": lambda o: o.u + o.x0,
    "x0 - u": lambda o: o.x0 - o.u,
    "a + z": lambda o: o.a + o.z,
    "z - a": lambda o: o.z - o.a,
    "2 * a": lambda o: 2 * o.a,
    "k + x0": lambda o: o.k + o.x0,
    "x0 - k": lambda o: o.x0 - o.k,
    "k - k": lambda o: o.k - o.k,
    "x0.__radd__(x1)": lambda o: o.x0.__radd__(o.x1),
    "x0.__rsub__(x1)": lambda o: o.x0.__rsub__(o.x1),
    "x0.__rsub__(r)": lambda o: o.x0.__rsub__(o.r),
    "r.__radd__(x2)": lambda o: o.r.__radd__(o.x2),
    "r.__rsub__(q)": lambda o: o.r.__rsub__(o.q),
    "LinExpr(2.0) + x0": lambda o: LinExpr(2.0) + o.x0,
    "LinExpr() + q": lambda o: LinExpr() + o.q,
    "r += x2": inplace("r", "x2"),
    "r += q": inplace("r", "q"),
    "q += c": inplace("q", "c"),
    "r += k": inplace("r", "k"),
    "k += x0": inplace("k", "x0"),
    "z += x0": inplace("z", "x0"),
    "r += 3": inplace("r", 3),
    "r += int64": inplace("r", np.int64(7)),
    "r -= x2": inplace("r", "x2", -1),
    "r -= q": inplace("r", "q", -1),
    "r -= 2.5": inplace("r", 2.5, -1),
    "quicksum of 10": lambda o: quicksum(o.X[1, f] for f in range(10)),
    "quicksum of scaled": lambda o: quicksum(2.0 * o.X[1, f] for f in range(5)),
    "quicksum of shapes": lambda o: quicksum([o.z, o.x0, o.y[0]]),
    "quicksum row <= 1": lambda o: (quicksum(o.X[1, f] for f in range(10)) <= 1)._lhs,
}

# Operations on the same operands that the route leaves to the steps: another operand,
# a result of more than one element, an in-place sum that would grow its receiver.
NOT_ROUTED = {
    "x0 + x[1]": lambda o: o.x0 + o.X[1],
    "x0 * x[1]": lambda o: o.x0 * o.X[1],
    "x0 + array": lambda o: o.x0 + np.array([1.0, 2.0]),
    "x0 + 0-d array": lambda o: o.x0 + np.array(2.0),
    "x0 + LinExpr(x)": lambda o: o.x0 + LinExpr(o.X[1, 1].item()),
    "x0 + longdouble": lambda o: o.x0 + np.longdouble(0.1),
    "x0 + 10**400": lambda o: o.x0 + 10**400,
    "x0 * timedelta64": lambda o: o.x0 * np.timedelta64(3),
    "x0 / 0": lambda o: o.x0 / 0,
    "x0 + x0.sum()": lambda o: o.x0 + o.X[1].sum(),
    "r += y": inplace("r", "y"),
    "r += r": inplace("r", "r"),
    "r += 2**60": inplace("r", 2**60),
    "x0 * x1": lambda o: o.x0 * o.x1,
}


@pytest.mark.parametrize("name", list(ROUTED) + list(NOT_ROUTED))
def test_element_arithmetic_gives_the_steps_result(v, monkeypatch, name):
    operation = {**ROUTED, **NOT_ROUTED}[name]
    made = Constructions(monkeypatch)
    route_ops = Ops(v)
    made.count = 0
    route = outcome(operation, route_ops)
    constructed = made.count
    steps = literally(monkeypatch, lambda: outcome(operation, Ops(v)))
    assert route == steps
    if name in ROUTED:
        # The route calls none of scipy's constructors; the steps, which make an element's
        # part, do.
        assert constructed == 0 and made.count > 0


def test_element_sums_keep_their_values_under_the_route(v):
    """The coefficients, variables and constant of a row the route sums are what
    arithmetic says they are (the table compares the route with the steps only)."""
    o = Ops(v)
    row = quicksum(2.0 * o.X[1, f] for f in range(3)) - o.x0 / 4 + 1
    A, x, b = row._extract_Axb()
    assert [w._colno for w in x._vararr] == [o.X[1, f].item()._colno for f in (0, 1, 2, 0)]
    assert A.toarray().tolist() == [[2.0, 2.0, 2.0, -0.25]] and float(b) == 1.0


# ---------------------------------------------------------------------------------------
# The members the route stands for

# Every member of the two classes that the steps of the routed operations call (beyond
# the operator the interpreter calls for the operation itself).  While any of them is
# rebound the steps run as written; the two tests below prove both directions.
ELEMENT_STEPS = {
    MLinExpr: {"__init__", "__add__", "__radd__", "__sub__", "__rsub__", "__iadd__", "__mul__", "__rmul__", "__imul__",
               "__truediv__", "_is_compact", "_allows_compact", "_leading_adim", "shape", "size", "copy", "_copy_compact",
               "_concat_matmulparts", "_from_mvar", "_from_mvar_compact", "_from_compact_affine_expr",
               "_add_compact_mlinexpr", "_add_compact_mlinexpr_compact", "_iadd_compact_mlinexpr",
               "_iadd_compact_mlinexpr_compact", "_iadd_compact_linexpr", "_imul_compact_scalar", "_add_matmul_part"},
    MVar: {"__init__", "__setattr__", "__add__", "__sub__", "__mul__", "__rmul__", "_toexpr", "copy", "fromlist", "shape",
           "ndim"},
}


# Called by the steps' assertions alone: not under -O.
ASSERTION_STEPS = {(MLinExpr, "size")}


def _listed_steps():
    listed = {(cls, name) for cls, names in ELEMENT_STEPS.items() for name in names}
    return listed - ASSERTION_STEPS if sys.flags.optimize else listed


def _inner_steps(v, monkeypatch):
    """For each routed operation, with every member of both classes rebound (so that the
    route never runs): the members its steps call, and the operators the interpreter
    called for the operation."""
    calls = MemberCalls(monkeypatch)
    calls.rebind_all(MLinExpr)
    calls.rebind_all(MVar)
    steps = {}
    for name, operation in ROUTED.items():
        ops = Ops(v)
        noted = calls.run(operation, ops)
        steps[name] = ({(cls, member) for cls, member, depth in noted if depth > 0},
                       {(cls, member) for cls, member, depth in noted if depth == 0})
    monkeypatch.undo()
    return steps


def test_element_steps_call_only_the_listed_members(v, monkeypatch):
    called = set().union(*(inner for inner, _ in _inner_steps(v, monkeypatch).values()))
    assert called == _listed_steps()


def test_rebinding_a_listed_member_takes_the_steps(v, monkeypatch):
    """Each listed member, rebound alone, is called by every operation whose steps call
    it (and not as the operation's own operator): the route gives way to the steps."""
    steps = _inner_steps(v, monkeypatch)
    for cls, name in _listed_steps():
        operations = [ROUTED[op] for op, (inner, outer) in steps.items()
                      if (cls, name) in inner and (cls, name) not in outer]
        assert operations, name
        calls = MemberCalls(monkeypatch)
        calls.rebind(cls, name)
        missed = [op for op in operations if not calls.run(op, Ops(v))]
        monkeypatch.undo()
        assert not missed, (cls.__name__, name, len(missed))


class NotedVar(MVar):
    calls = []

    def _toexpr(self):
        NotedVar.calls.append("_toexpr")
        return MVar._toexpr(self)


def _shadowed(o):
    # An attribute of the operand itself, which the steps' `x._toexpr()` finds first.
    o.x0.__dict__["_toexpr"] = lambda: NotedVar.calls.append("own") or MVar._toexpr(o.x0)
    return o.x0 + o.x1


def _damaged_part(change):
    def run(o):
        A = o.r._matmulparts[0][0]
        change(A)
        return o.r + o.x2

    return run


def _rebinding(name, value, operation):
    # The operation with a module name rebound, which the steps look up as they go.
    def run(o):
        bound = getattr(nd, name)
        setattr(nd, name, value)
        try:
            return operation(o)
        finally:
            setattr(nd, name, bound)

    return run


# Operands and states the route refuses: the steps run, and give or raise what they give
# or raise (with the route refused as well: the same outcome).
REFUSED = {
    "a subclass of MVar": lambda o: NotedVar(o.x0._vararr) + o.x1,
    "a subclass on the right": lambda o: o.x0 + NotedVar(o.x1._vararr),
    "a shadowing attribute": _shadowed,
    "a part's index out of range": _damaged_part(lambda A: A.indices.__setitem__(1, 7)),
    "a part's negative index": _damaged_part(lambda A: A.indices.__setitem__(0, -1)),
    "a part's int64 indices": _damaged_part(lambda A: setattr(A, "indices", A.indices.astype(np.int64))),
    "a part's float indices": _damaged_part(lambda A: setattr(A, "indices", A.indices.astype(float))),
    "a part's pointer past its values": _damaged_part(lambda A: setattr(A, "indptr", np.array([0, 3], np.int32))),
    "a part's values longer": _damaged_part(lambda A: setattr(A, "data", np.append(A.data, 5.0))),
    "a part's float32 values": _damaged_part(lambda A: setattr(A, "data", A.data.astype(np.float32))),
    "a part of a csr_array": lambda o: (o.r._matmulparts.__setitem__(0, (sp.csr_array(o.r._matmulparts[0][0]),
                                                                         o.r._matmulparts[0][1])), o.r + o.x2)[1],
    "a part of a list": lambda o: (o.r._matmulparts.__setitem__(0, list(o.r._matmulparts[0])), o.r + o.x2)[1],
    "a constant of float32": lambda o: (setattr(o.r, "_const", np.zeros((), np.float32)), o.r + o.x2)[1],
    "a read-only receiver": lambda o: (o.r._const.setflags(write=False), inplace("r", "x2")(o))[1],
    # `+=` tests for a scalar variable first: an element then adds as one.
    "Var rebound": _rebinding("Var", MVar, inplace("r", "x2")),
    "NLExpr rebound": _rebinding("NLExpr", MVar, lambda o: o.x0 + o.x1),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_route_refusals_take_the_steps(v, monkeypatch, name):
    NotedVar.calls.clear()
    route = outcome(REFUSED[name], Ops(v))
    noted = list(NotedVar.calls)
    NotedVar.calls.clear()
    steps = literally(monkeypatch, lambda: outcome(REFUSED[name], Ops(v)))
    assert route == steps
    assert noted == NotedVar.calls


def test_rebound_module_names_change_the_steps(v):
    """The module names the refusals above rebind change what the steps give."""
    for name, operation in (("Var rebound", inplace("r", "x2")), ("NLExpr rebound", lambda o: o.x0 + o.x1)):
        assert outcome(operation, Ops(v))[0] != outcome(REFUSED[name], Ops(v))[0], name


def test_rebound_module_names_take_the_steps(v, monkeypatch):
    o = Ops(v)
    monkeypatch.setattr(nd, "MVar", NotedVar)
    NotedVar.calls.clear()
    result = o.x0 + o.x1
    # The steps build the variable vectors of the module name's class.
    assert type(result._matmulparts[0][1]) is NotedVar
    monkeypatch.undo()
    monkeypatch.setattr(nd, "_broadcast_shapes", lambda *shapes: NotedVar.calls.append("shapes") or ())
    o.r + o.x2
    assert NotedVar.calls == ["shapes"]


def test_route_follows_keep_compact(v, monkeypatch):
    monkeypatch.setattr(MLinExpr, "_keep_compact", 0)
    o = Ops(v)
    assert not (o.x0 + o.x1)._is_compact


# ---------------------------------------------------------------------------------------
# The join of one-row parts is scipy's hstack


def _row(values, columns, n):
    return sp.csr_matrix((np.array(values, float), np.array(columns, np.int32), np.array([0, len(values)], np.int32)),
                         shape=(1, n))


ROW_PARTS = {
    "canonical": [_row([1.0, 2.0], [0, 3], 4), _row([-1.0], [1], 2)],
    "unsorted with a duplicate": [_row([1.0, 2.0, 3.0], [3, 0, 3], 4), _row([0.5, 0.25], [1, 0], 2)],
    "explicit zeros and signs": [_row([0.0, -0.0], [1, 1], 2), _row([math.nan, -math.inf], [0, 2], 3)],
    "an empty row": [_row([], [], 3), _row([4.0], [0], 1), _row([], [], 0)],
    "many": [_row([float(k)], [k % 3], 3) for k in range(12)],
}


@pytest.mark.parametrize("name", list(ROW_PARTS))
def test_join_of_one_row_parts_is_hstack(v, name):
    X = v.X
    e = MLinExpr._from_compact_affine_expr(b=0.0)
    offset = 0
    for A in ROW_PARTS[name]:
        e._matmulparts.append((A, MVar(X[2, offset:offset + A.shape[1]]._vararr.copy())))
        offset += A.shape[1]
    want = sp.hstack([A.copy() for A, _ in e._matmulparts], format="csr")
    want_vars = np.concatenate([x._vararr for _, x in e._matmulparts])
    e._concat_matmulparts()
    (got, x), = e._matmulparts
    assert type(got) is type(want) and got.shape == want.shape and sorted(vars(got)) == sorted(vars(want))
    for mine, theirs in ((got.data, want.data), (got.indices, want.indices), (got.indptr, want.indptr)):
        assert array_state(mine) == array_state(theirs) and floats(mine) == floats(theirs)
    assert (got.has_sorted_indices, got.has_canonical_format) == (want.has_sorted_indices, want.has_canonical_format)
    assert type(x) is MVar and list(x._vararr) == list(want_vars) and array_state(x._vararr) == array_state(want_vars)


# ---------------------------------------------------------------------------------------
# The maker's matrices


def _constructed_like(M):
    return sp.csr_matrix((M.data.copy(), M.indices.copy(), M.indptr.copy()), shape=M.shape)


@pytest.mark.parametrize("made", [
    lambda o: (o.x0 + o.x1)._matmulparts[0][0],
    lambda o: (o.r - 1)._matmulparts[0][0],
    lambda o: (o.q - 1)._matmulparts[0][0],
], ids=["an element sum's part", "a copied part", "joined parts"])
def test_made_matrix_state_is_the_constructors(v, made):
    import pickle

    M = made(Ops(v))
    want = _constructed_like(M)
    assert type(M) is sp.csr_matrix and list(vars(M)) == list(vars(want))
    assert M.shape == want.shape
    again = pickle.loads(pickle.dumps(M))
    assert list(vars(again)) == list(vars(M)) and (again != want).nnz == 0
    # Attribute writes and reads keep working on the installed state.
    M.data = M.data * 2.0
    assert (M.toarray() == 2.0 * want.toarray()).all()


def test_maker_stamps_no_flag_of_the_data():
    """A constructor that stores what it computed of the data (here, whether the indices
    are sorted and duplicates summed) gives the two probes different states: the maker
    learns no layout, and a matrix of unsorted indices reports them unsorted."""
    out = run_fresh("""
        import numpy as np, scipy.sparse as sp
        init = sp.csr_matrix.__init__
        def stamping(self, *args, **kwargs):
            init(self, *args, **kwargs)
            self.has_sorted_indices, self.has_canonical_format  # cached as computed
        sp.csr_matrix.__init__ = stamping
        from tevanopy._model import Model
        from tevanopy._ndexpr import MLinExpr
        m = Model(); x = m.addMVar(3); m.update()
        A = sp.csr_matrix((np.ones(2), np.array([2, 0], np.int32), np.array([0, 2], np.int32)), shape=(1, 3))
        e = MLinExpr.zeros(1)
        e._add_matmul_part(A, x)
        part = e._matmulparts[0][0]
        sums = x[0] + x[1]
        print(part.has_sorted_indices, part.has_canonical_format, sums._matmulparts[0][0].has_sorted_indices)
    """)
    assert out.split() == ["False", "False", "True"]


# ---------------------------------------------------------------------------------------
# A small sparse operand made dense: toarray()'s array


def _values(kind):
    # Values with something to show: duplicates whose sum rounds in the dtype's own
    # precision, overflows or or-s; a negative zero; a NaN.
    return {
        "float64": np.array([0.1, 0.2, -0.0, math.nan, 1e300, 1e300]),
        "float32": np.array([0.1, 0.2, 0.3, 1e-8, 5.0, 6.0], np.float32),
        "longdouble": np.array([0.1, 0.2, 0.3, 1.0, 2.0, 3.0], np.longdouble),
        "bool": np.array([True, True, False, True, False, True]),
        "int8": np.array([100, 100, -128, 1, 2, 3], np.int8),
        "uint64": np.array([2**63, 2**63, 1, 2, 3, 4], np.uint64),
        "complex64": np.array([1 + 2j, 3 - 1j, 0, 1j, 2, 3], np.complex64),
    }[kind]


def _coo(kind):
    # Six entries of a 3 x 4 matrix, two of them in one cell, out of order.
    return sp.coo_matrix((_values(kind), (np.array([2, 0, 2, 1, 0, 2]), np.array([3, 1, 3, 0, 2, 0]))), shape=(3, 4))


def _strided(M):
    M = M.tocsr()
    M.data = np.repeat(M.data, 2)[::2]
    return M


SPARSE_OPERANDS = {
    "csr": lambda kind: _coo(kind).tocsr(),
    "csc": lambda kind: _coo(kind).tocsc(),
    "coo": _coo,
    "csr duplicates": lambda kind: sp.csr_matrix((_values(kind), np.array([1, 1, 3, 0, 0, 2]),
                                                  np.array([0, 2, 3, 6])), shape=(3, 4)),
    "csr strided values": lambda kind: _strided(_coo(kind)),
    "bsr 1x2": lambda kind: sp.bsr_matrix((_values(kind).reshape(3, 1, 2), np.array([1, 0, 1]), np.array([0, 2, 2, 3])),
                                          shape=(3, 4)),
    "bsr pointer from 1": lambda kind: sp.bsr_matrix((_values(kind).reshape(3, 1, 2), np.array([1, 0, 1]),
                                                      np.array([0, 1, 2, 3])), shape=(3, 4)),
    "dia": lambda kind: _coo(kind).todia(),
    "lil": lambda kind: _coo(kind).tolil(),
    "coo array": lambda kind: sp.coo_array(_coo(kind)),
}


def _bsr_pointer_from_one(M):
    M.indptr = np.array([1, 2, 3, 3], np.int32)
    return M


@pytest.mark.parametrize("kind", ["float64", "float32", "longdouble", "bool", "int8", "uint64", "complex64"])
@pytest.mark.parametrize("fmt", list(SPARSE_OPERANDS))
def test_dense_operand_is_toarray(v, monkeypatch, fmt, kind):
    S = SPARSE_OPERANDS[fmt](kind)
    if fmt == "bsr pointer from 1":
        S = _bsr_pointer_from_one(S)
    _check_dense(v, monkeypatch, S)


@pytest.mark.parametrize("make", [
    pytest.param(lambda: sp.coo_array((np.array([1.0, 2.0, 0.5]), (np.array([3, 0, 3]),)), shape=(5,)),
                 marks=COO_1D, id="1-D coo"),
    pytest.param(lambda: sp.coo_array((np.array([1.0, 2.0, 0.5]), (np.array([1, 0, 1]), np.array([0, 2, 0]),
                                                                   np.array([3, 1, 3]))), shape=(2, 3, 4)),
                 marks=COO_ND, id="3-D coo"),
    pytest.param(lambda: sp.csr_array(np.array([0.0, 1.5, 0.0, -2.0])), marks=CSR_1D, id="1-D csr"),
    pytest.param(lambda: sp.dok_matrix(np.eye(3, 4)), id="dok"),
])
def test_dense_operand_of_other_shapes_is_toarray(v, monkeypatch, make):
    _check_dense(v, monkeypatch, make())


def _check_dense(v, monkeypatch, S):
    # `e * S` hands its compact member the dense array of S, caught here.
    caught = []
    monkeypatch.setattr(MLinExpr, "_mul_compact_ndarray", lambda self, dense: caught.append(dense) or self)
    e = 2.0 * v.X[0, :1] + 1.0
    try:
        want = S.toarray()
    except Exception as exc:  # noqa: BLE001 - the dense array raises as toarray() does
        with pytest.raises(type(exc)):
            e * S
        return
    e * S
    got, = caught
    assert array_state(got) == array_state(want) and np.array_equal(got, want, equal_nan=got.dtype.kind in "fc")
    if got.dtype.kind in "fc":
        # A negative zero in its cell (longdouble's padding bytes are not compared).
        assert (np.signbit(got.real) == np.signbit(want.real)).all()
