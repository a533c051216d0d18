"""Masked arrays (numpy.ma) as operands of the matrix classes.  Wherever an operator
reads an array operand as numbers, in every class, on either side and in place, a masked
array with a masked entry is refused with ValueError naming the entries and
`a.filled(value)`, and nothing changes; one without a masked entry (no mask at all, or a
mask of False only) is read as its data, so the result is the plain array's.  No element
array is ever a masked array.  (A comparison with the masked array on the left, `a <= e`,
is the masked array's own where numpy has one: not ours to read.)"""

import operator
import re

import numpy as np
import pytest

from tevanopy import curvefns
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar, concatenate
from testtools import cell_terms, masked_refusal, run_optimised

# name: a receiver over x (3,) or y (2, 3)
RECEIVERS = {
    "MLinExpr full 1-D": lambda x, y: MLinExpr._from_mvar_full(x) * 2.0 + 1.0,
    "MLinExpr full 2-D": lambda x, y: MLinExpr._from_mvar_full(y) * 2.0 + 1.0,
    "MLinExpr compact": lambda x, y: 2.0 * x + 1.0,
    "MVar 1-D": lambda x, y: x,
    "MVar 2-D": lambda x, y: y,
    "MQuadExpr": lambda x, y: x * x + 2.0 * x + 1.0,
    "MNLExpr": lambda x, y: curvefns.exp(x) + 1.0,
}


def _in_place(op):
    def run(e, a):
        e = op(e, a)
        return e
    return run


def _assign(e, a):
    e[...] = a
    return e


OPERATIONS = {
    "e + a": operator.add, "a + e": lambda e, a: a + e, "e - a": operator.sub, "a - e": lambda e, a: a - e,
    "e += a": _in_place(operator.iadd), "e -= a": _in_place(operator.isub), "e *= a": _in_place(operator.imul),
    "e /= a": _in_place(operator.itruediv), "e **= a": _in_place(operator.ipow),
    "e * a": operator.mul, "a * e": lambda e, a: a * e, "e / a": operator.truediv, "a / e": lambda e, a: a / e,
    "e <= a": operator.le, "e >= a": operator.ge, "e == a": operator.eq, "e @ a": operator.matmul,
    "a @ e": lambda e, a: a @ e, "e ** a": operator.pow, "a ** e": lambda e, a: a ** e, "e[...] = a": _assign,
    "concatenate": lambda e, a: concatenate([e, a], axis=None),
}

# The nonlinear class has no comparisons (its base class's: the masked array's own
# comparison answers), and a matrix variable no item assignment.
CASES = [(r, op) for r in RECEIVERS for op in OPERATIONS
         if not (r == "MNLExpr" and op in ("e <= a", "e >= a", "e == a"))
         and not (r.startswith("MVar") and op == "e[...] = a")]


def operand_shape(op, shape):
    return {"e @ a": (shape[-1], 2), "a @ e": (2, shape[0])}.get(op, shape)


def masked_entries(data):
    """The data with its last entry masked."""
    mask = np.zeros(data.shape, bool)
    mask.flat[-1] = True
    return np.ma.array(data, mask=mask)


# kind: (the masked array, the plain array whose result it must give; None: refused)
KINDS = {
    "masked entry": lambda data: (masked_entries(data), None),
    "False mask": lambda data: (np.ma.array(data, mask=np.zeros(data.shape, bool)), data),
    "no mask": lambda data: (np.ma.array(data), data),
}


def refused(a):
    return pytest.raises(ValueError, match="^" + re.escape(masked_refusal(a)) + "$")


def described(r):
    """Class, shape, form, each stored array's class and dtype, and the terms of every
    cell (a relation by its sides)."""
    if type(r).__name__ == "Relation":
        return "Relation", described(r._lhs), r._sense, described(r._rhs)
    if not isinstance(r, (MVar, MLinExpr, MQuadExpr, MNLExpr)):
        return type(r).__name__, repr(r)
    stored = {name: (type(v).__name__, str(getattr(v, "dtype", None)))
              for name, v in vars(r).items() if isinstance(v, np.ndarray)}
    linear = described(r._ndle) if isinstance(r, MQuadExpr) else None
    return type(r).__name__, r.shape, getattr(r, "_is_compact", None), stored, linear, cell_terms(r)


def state(r):
    """What a refused operation may not change: the receiver's value, form and arrays."""
    arrays = [getattr(r, name, None) for name in ("_vararr", "_learr", "_qearr", "_nlearr", "_const")]
    return described(r), repr(r), [a if a is None else (id(a), list(a.flat)) for a in arrays]


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("receiver, op", CASES)
def test_masked_operands_are_refused_or_read_as_their_data(model, receiver, op, kind):
    x, y = model.addMVar(3), model.addMVar((2, 3))
    model.update()
    e = RECEIVERS[receiver](x, y)
    shape = operand_shape(op, e.shape)
    data = np.arange(1.0, 1.0 + np.prod(shape)).reshape(shape)
    a, plain = KINDS[kind](data)
    before, operand_before = state(e), (a.data.tolist(), np.ma.getmaskarray(a).tolist())
    if plain is None:
        with refused(a):
            OPERATIONS[op](e, a)
        assert state(e) == before
    else:
        got = described(OPERATIONS[op](e, a))
        assert got == described(OPERATIONS[op](RECEIVERS[receiver](x, y), plain))
    assert (a.data.tolist(), np.ma.getmaskarray(a).tolist()) == operand_before


# mask: the text's positions and count
MESSAGES = {
    "one of 1-D": (np.ma.array([1.0, 2.0, 3.0], mask=[0, 1, 0]),
                   "masked array operand: the entry at (1,) is masked; pass a.filled(value) to give it a value"),
    "three of 2-D": (np.ma.array(np.ones((2, 3)), mask=[[0, 1, 1], [0, 0, 1]]),
                     "masked array operand: 3 entries are masked, at (0, 1), (0, 2), (1, 2); "
                     "pass a.filled(value) to give them a value"),
    "four of 2-D": (np.ma.array(np.ones((2, 3)), mask=[[1, 1, 0], [1, 0, 1]]),
                    "masked array operand: 4 entries are masked, at (0, 0), (0, 1), (1, 0), ...; "
                    "pass a.filled(value) to give them a value"),
    "0-d": (np.ma.array(2.0, mask=True),
            "masked array operand: the entry at () is masked; pass a.filled(value) to give it a value"),
    "np.ma.masked": (np.ma.masked,
                     "masked array operand: the entry at () is masked; pass a.filled(value) to give it a value"),
}


@pytest.mark.parametrize("kind", list(MESSAGES))
def test_the_refusal_names_the_masked_entries(model, kind):
    a, text = MESSAGES[kind]
    assert masked_refusal(a) == text
    y = model.addMVar((2, 3))
    model.update()
    runs = (lambda: y + a, lambda: a * y, lambda: y.__le__(rhs=a), lambda: MLinExpr.__iadd__(2.0 * y, other=a),
            lambda: MNLExpr._from_ndarray(a), lambda: MNLExpr._coerce_to_exprtree_array(value=a))
    for run in runs:
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            run()


@pytest.mark.parametrize("receiver", ["MLinExpr compact", "MLinExpr full 1-D", "MVar 1-D", "MQuadExpr"])
def test_a_refused_constraint_adds_nothing(model, receiver):
    x, y = model.addMVar(3), model.addMVar((2, 3))
    model.update()
    e = RECEIVERS[receiver](x, y)
    a = masked_entries(np.arange(3.0))
    for sense in (operator.le, operator.ge, operator.eq):
        with refused(a):
            model.addConstr(sense(e, a))
    model.update()
    assert (model.getAttr("NumConstrs"), model.getAttr("NumQConstrs")) == (0, 0)
    model.addConstr(e <= np.ma.array(np.arange(3.0)))
    model.update()
    assert model.getAttr("NumConstrs") + model.getAttr("NumQConstrs") == 3


class Flagged(np.ma.MaskedArray):
    """A masked array class of a user's."""


# kind: a masked array without a masked entry of a kind the table does not hold
OTHER_DATA = {
    "0-d": lambda: np.ma.array(2.5, mask=False),
    "int data": lambda: np.ma.array(np.arange(1, 4), mask=[0, 0, 0]),
    "over np.matrix": lambda: np.ma.array(np.asmatrix(np.arange(1.0, 4.0))),
    "subclass": lambda: np.ma.array(np.arange(1.0, 4.0)).view(Flagged),
}


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
@pytest.mark.parametrize("kind", list(OTHER_DATA))
@pytest.mark.parametrize("receiver", list(RECEIVERS))
def test_other_masked_arrays_without_masked_entries_are_their_data(model, receiver, kind):
    x, y = model.addMVar(3), model.addMVar((2, 3))
    model.update()

    def outcome(op, a):
        try:
            return described(OPERATIONS[op](RECEIVERS[receiver](x, y), a))
        except ValueError as exc:  # a (1, 3) operand does not fit a (3,) receiver in place
            return type(exc), str(exc)

    for op in ("e + a", "a - e", "e * a", "e += a"):
        assert outcome(op, OTHER_DATA[kind]()) == outcome(op, np.asarray(OTHER_DATA[kind]()))
    a = OTHER_DATA[kind]()
    a[...] = np.ma.masked
    with refused(a):
        RECEIVERS[receiver](x, y) + a


def test_the_rule_holds_when_optimised():
    # No bare assertion stands in the way: refused alike, and read alike, under -O.
    out = run_optimised("""
        import numpy as np
        from tevanopy import curvefns
        from tevanopy._model import Model
        from tevanopy._ndexpr import MLinExpr
        m = Model(); x = m.addMVar(3); m.update()
        a = np.ma.array([1.0, 2.0, 3.0], mask=[0, 0, 1])
        receivers = (MLinExpr._from_mvar_full(x) + 1.0, 2.0 * x + 1.0, x * x + x, curvefns.exp(x) + 1.0)
        for e in receivers:
            before = repr(e)
            for run in (lambda: e.__iadd__(a), lambda: e + a, lambda: a - e, lambda: a @ e):
                try:
                    run()
                    print("taken")
                except ValueError as exc:
                    print(str(exc).startswith("masked array operand: the entry at (2,) is masked"))
            print(repr(e) == before)
            plain = e + a.data
            e += np.ma.array(a.data)
            print(repr(e) == repr(plain))
        """)
    assert out.split() == ["True"] * 6 * 4
