"""MNLExpr operators: +, -, *, / and ** plain, reflected and in place, and unary minus.

The receiver n is the (2, 3) expression of the variables x; the operand kinds broadcast
to that shape.  Every result element is compared node by node with the tree that the
core's builders make from the receiver's and the operand's trees."""

import numpy as np
import pytest
import scipy.sparse as sp

from tevanopy._core import LinExpr, NLExpr, _ExprTree
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr
from testtools import count_builders, fresh_subclass, tree, trees

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")

HAS_QUAD = hasattr(MQuadExpr, "_extract_quadexpr")


def each(arr, fn):
    out = np.empty(np.shape(arr), dtype=object)
    for idx in np.ndindex(*out.shape):
        out[idx] = fn(np.asarray(arr, dtype=object)[idx])
    return out


def const(v):
    return ("constant", v)


def numeric(o):
    return each(np.asarray(o), lambda v: const(float(v)))


def core_tree(o):
    return tree(NLExpr._coerce_to_exprtree(o))


# kind: (operand factory, its expected trees: one tuple or an array that broadcasts to (2, 3))
OPERANDS = {
    "int": (lambda e: 3, lambda e, o: const(3)),
    "float": (lambda e: 2.5, lambda e, o: const(2.5)),
    "np.float64": (lambda e: np.float64(1.5), lambda e, o: const(1.5)),
    "np.bool_": (lambda e: np.bool_(True), lambda e, o: const(True)),
    "0-d array": (lambda e: np.array(1.5), lambda e, o: numeric(o)),
    "1-D array": (lambda e: np.array([1.0, -2.0, 3.0]), lambda e, o: numeric(o)),
    "2-D array": (lambda e: np.arange(6).reshape(2, 3), lambda e, o: numeric(o)),
    "np.matrix": (lambda e: np.matrix([[1.0, 0.5, 4.0]]), lambda e, o: numeric(np.asarray(o))),
    "Var": (lambda e: e.v, lambda e, o: ("var", o)),
    "LinExpr": (lambda e: LinExpr(2.0, e.v) + 1.0, lambda e, o: core_tree(o)),
    "QuadExpr": (lambda e: e.v * e.v, lambda e, o: core_tree(o)),
    "NLExpr": (lambda e: NLExpr._from_var(e.v), lambda e, o: tree(o)),
    "MVar": (lambda e: e.y, lambda e, o: each(o._vararr, lambda v: ("var", v))),
    "compact MLinExpr": (lambda e: MLinExpr._from_matmul_right(A=np.diag([2.0, 3.0, 4.0]), x=e.y),
                         lambda e, o: each(np.arange(3), lambda i: tree(_ExprTree._from_linexpr(
                             LinExpr([2.0 + i], [e.y._vararr[i]]))))),
    "full MLinExpr": (lambda e: MLinExpr._from_mvar(e.y, force_full=True),
                      lambda e, o: each(e.y._vararr, lambda v: ("multiply", const(1.0), ("var", v)))),
    "MNLExpr": (lambda e: MNLExpr._from_mvar(e.x[1]) * 2.0, lambda e, o: trees(o)),
}
if HAS_QUAD:
    OPERANDS["MQuadExpr"] = (lambda e: e.y * e.y,
                             lambda e, o: each(e.y._vararr, lambda v: core_tree(v * v)))
DECLINED = {
    "list": lambda e: [1.0, 2.0, 3.0],
    "tuple": lambda e: (1.0, 2.0, 3.0),
    "str": lambda e: "s",
    "None": lambda e: None,
    "complex": lambda e: 1j,
    "csr_matrix": lambda e: sp.csr_matrix(np.ones((2, 3))),
    "csr_array": lambda e: sp.csr_array(np.ones((2, 3))),
}
OPS = {
    "+": ("__add__", "__radd__", "__iadd__", "plus"),
    "-": ("__sub__", "__rsub__", "__isub__", "minus"),
    "*": ("__mul__", "__rmul__", "__imul__", "multiply"),
    "/": ("__truediv__", "__rtruediv__", "__itruediv__", "divide"),
    "**": ("__pow__", "__rpow__", "__ipow__", "pow"),
}
ARRAY_KINDS = {"0-d array", "1-D array", "2-D array", "np.matrix", "MVar", "compact MLinExpr", "full MLinExpr",
               "MNLExpr", "MQuadExpr"}


@pytest.mark.parametrize("kind", list(OPERANDS))
@pytest.mark.parametrize("direction", ["forward", "reflected", "in place"])
@pytest.mark.parametrize("op", list(OPS))
def test_operand_kinds(nlenv, op, direction, kind):
    n = nlenv.n
    make, expected = OPERANDS[kind]
    other = make(nlenv)
    forward, reflected, inplace, node = OPS[op]
    if direction == "reflected" and kind == "MNLExpr":
        assert getattr(n, reflected)(other) is NotImplemented
        return
    old = [e._root for e in n._nlearr.flat]
    want = expected(nlenv, other)
    if isinstance(want, tuple):
        want = np.array([want] + [None], dtype=object)[:1].reshape(())
    o = np.broadcast_to(want, (2, 3))
    s = trees(n)
    method = {"forward": forward, "reflected": reflected, "in place": inplace}[direction]
    got = getattr(n, method)(other)
    if direction == "in place":
        assert got is n
        assert all(e._root.children[0] is r for e, r in zip(n._nlearr.flat, old))
    else:
        assert type(got) is MNLExpr and got.shape == (2, 3)
        assert [tree(e) for e in n._nlearr.flat] == [tree(r) for r in old]  # the receiver is unchanged
    pairs = zip(s.flat, o.flat) if direction != "reflected" else zip(o.flat, s.flat)
    assert [tree(e) for e in got._nlearr.flat] == [(node, a, b) for a, b in pairs]
    operand_at = 0 if direction == "reflected" else 1
    subtrees = [e._root.children[operand_at] for e in got._nlearr.flat]
    if kind not in ARRAY_KINDS:
        # A scalar operand becomes one tree under every element.
        assert all(t is subtrees[0] for t in subtrees)
        if kind == "NLExpr":
            assert subtrees[0] is other._root
    elif kind == "MNLExpr":
        assert all(t is other._nlearr[i % 3]._root for i, t in enumerate(subtrees))


@pytest.mark.parametrize("kind", list(DECLINED))
def test_other_operands_are_declined(nlenv, monkeypatch, kind):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_constant", "_from_plus", "_from_pow"])
    n = nlenv.n
    before = trees(n)
    other = DECLINED[kind](nlenv)
    for forward, reflected, inplace, _ in OPS.values():
        for name in (forward, reflected, inplace):
            assert getattr(n, name)(other) is NotImplemented, name
    assert (trees(n) == before).all() and set(counts.values()) == {0}
    with pytest.raises(TypeError):
        n + None
    with pytest.raises(TypeError):
        [1.0] * n


def test_unary_minus(nlenv):
    class Sub(MNLExpr):
        pass

    got = -Sub(nlenv.n._nlearr)
    assert type(got) is MNLExpr
    assert trees(got).tolist() == [[("uminus", ("var", v)) for v in row] for row in nlenv.x._vararr]
    with pytest.raises(ValueError, match="size 0"):
        -nlenv.n[:0]


# ---------------------------------------------------------------------------------------
# Powers


@pytest.mark.parametrize("exponent, shape", [
    (2, (2, 3)), (2.0, (2, 3)), (np.int64(2), (2, 3)), (np.array([[2]]), (2, 3)),
    (np.array([[[2.0]]]), (1, 2, 3)), (np.array(2.0), (2, 3)),
], ids=["2", "2.0", "np.int64", "(1, 1) array", "(1, 1, 1) array", "0-d array"])
def test_an_exponent_equal_to_two_squares(nlenv, monkeypatch, exponent, shape):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_constant", "_from_square"])
    got = nlenv.n ** exponent
    assert got.shape == shape and counts == {"_from_constant": 0, "_from_square": 7}
    assert [tree(e) for e in got._nlearr.flat] == [("square", ("var", v)) for v in nlenv.x._vararr.flat]


def test_squares_of_a_size_one_array_bypass_a_subclass_dispatcher(nlenv):
    calls = []

    class Sub(MNLExpr):
        def _dispatch_unary_op(self, func):
            calls.append(func)
            return MNLExpr._dispatch_unary_op(self, func)

    y = MNLExpr._from_mvar(nlenv.y)
    Sub(y._nlearr) ** np.array([2.0])
    assert calls == []
    Sub(y._nlearr) ** 2
    assert calls == [_ExprTree._from_square]


@pytest.mark.parametrize("exponent", [np.array([2.0, 2.0, 2.0]), np.array([3.0]), 3])
def test_other_exponents_give_power_nodes(nlenv, exponent):
    y = MNLExpr._from_mvar(nlenv.y)
    got = y ** exponent
    assert [tree(e)[0] for e in got._nlearr] == ["pow"] * 3


def test_power_slot_and_reflected_powers(nlenv):
    y = MNLExpr._from_mvar(nlenv.y)
    assert trees(pow(y, 2, None)).tolist() == trees(y ** 2).tolist()
    with pytest.raises(TypeError):
        pow(y, 2, 5)
    assert [tree(e) for e in (2 ** y)._nlearr] == [("pow", const(2), ("var", v)) for v in nlenv.y._vararr]


def test_in_place_power_squares_only_for_a_scalar_two(nlenv):
    y = MNLExpr._from_mvar(nlenv.y)
    y **= 2
    assert [tree(e)[0] for e in y._nlearr] == ["square"] * 3
    y **= np.array([2.0])
    assert [tree(e) for e in y._nlearr] == [("pow", ("square", ("var", v)), const(2.0)) for v in nlenv.y._vararr]


# ---------------------------------------------------------------------------------------
# Elementwise application: call counts, error order, empty operands


def test_one_builder_call_per_element_plus_the_trial(nlenv, monkeypatch):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_plus", "_from_minus"])
    nlenv.n + 1.0
    assert counts["_from_plus"] == 7
    nlenv.n.__isub__(1.0)
    assert counts["_from_minus"] == 6


def test_broadcasting_errors_come_after_the_trial_call(nlenv, monkeypatch):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_plus"])
    with pytest.raises(ValueError, match="broadcast"):
        nlenv.n + np.ones(2)
    assert counts["_from_plus"] == 1


def test_the_trial_call_reads_the_first_element_as_numpy_does():
    # The trial element is numpy.asarray(input).flat[0]: a numpy scalar for a numeric
    # element array, although the elementwise pass sees Python objects.
    with pytest.raises(AttributeError, match="'numpy.float64' object has no attribute '_root'"):
        -MNLExpr(np.array([1.0, 2.0]))


@pytest.mark.parametrize("op", [
    lambda e: e.n[:0] + 1.0,
    lambda e: 1.0 - e.n[:, :0],
    lambda e: e.n + np.zeros(0),
    lambda e: e.n.__iadd__(np.zeros((2, 0))),
    lambda e: e.n[:0].__imul__(2.0),
    lambda e: e.n[:0].__ipow__(2),
    lambda e: e.n[:0] ** np.array([2.0]),
], ids=["plus", "reflected", "empty operand", "in place, empty operand", "in place", "in place square",
        "square"])
def test_operations_without_elements_raise(nlenv, monkeypatch, op):
    counts = count_builders(monkeypatch, _ExprTree, ["_from_plus", "_from_minus", "_from_multiply", "_from_square",
                                                     "_from_constant"])
    with pytest.raises(ValueError):
        op(nlenv)
    assert counts["_from_plus"] + counts["_from_minus"] + counts["_from_multiply"] + counts["_from_square"] == 0


def test_kind_errors_come_before_size_errors(nlenv):
    empty = nlenv.n[:0]
    with pytest.raises(TypeError):
        empty + None
    with pytest.raises(ValueError, match="^cannot call `vectorize` on size 0 inputs unless `otypes` is set$"):
        empty + 1.0


def test_results_are_independent_of_later_in_place_changes(nlenv):
    n = nlenv.n
    r = n + 1.0
    before = trees(r)
    n += 1.0
    n[0, 0] = 5.0
    assert (trees(r) == before).all()


def test_results_are_plain_arrays_of_the_module_class(nlenv):
    class Sub(MNLExpr):
        pass

    got = Sub(nlenv.n._nlearr) * np.matrix([[1.0, 2.0, 3.0]])
    assert type(got) is MNLExpr and type(got._nlearr) is np.ndarray and got.shape == (2, 3)


def test_results_keep_the_memory_order(nlenv):
    n = MNLExpr(np.asfortranarray(nlenv.n._nlearr))
    assert (n + 1.0)._nlearr.flags.f_contiguous


# ---------------------------------------------------------------------------------------
# In place: shapes, old trees, repeated elements, failures


@pytest.mark.parametrize("receiver, operand", [((3,), (2, 3)), ((3, 1), (1, 3))])
def test_in_place_never_widens_the_receiver(model, receiver, operand):
    x = model.addMVar(receiver)
    model.update()
    n = MNLExpr._from_mvar(x)
    before = trees(n)
    with pytest.raises(ValueError):
        n += np.ones(operand)
    assert (trees(n) == before).all() and n.shape == receiver


def test_in_place_reads_the_old_trees(nlenv):
    n = nlenv.n
    old = [e._root for e in n._nlearr[0]]
    n[0] += n[0, ::-1]
    assert [tuple(e._root.children) for e in n._nlearr[0]] == [(a, b) for a, b in zip(old, old[::-1])]
    y = MNLExpr._from_mvar(nlenv.y)
    old = [e._root for e in y._nlearr]
    y *= y
    assert [tuple(e._root.children) for e in y._nlearr] == [(r, r) for r in old]


def test_a_repeated_element_is_rewritten_once_per_cell(nlenv):
    e = NLExpr._from_var(nlenv.v)
    m = MNLExpr(np.array([e, e, None], dtype=object)[:2])
    m += 1.0
    assert tree(e) == ("plus", ("plus", ("var", nlenv.v), const(1.0)), const(1.0))
    view = MNLExpr(np.broadcast_to(np.array([e], dtype=object), (3,)))  # read-only
    view **= 2
    assert tree(e)[0:1] == ("square",) and tree(e)[1][0] == "square" and tree(e)[1][1][0] == "square"


def test_in_place_through_indexing(nlenv):
    n = nlenv.n
    x = nlenv.x._vararr
    n[0, [0, 2]] += 1
    n[1, 1] += 1
    n[0:1, 1] -= 1
    assert tree(n._nlearr[0, 0]) == ("plus", ("var", x[0, 0]), const(1))
    assert tree(n._nlearr[1, 1]) == ("plus", ("var", x[1, 1]), const(1))
    assert tree(n._nlearr[0, 1]) == ("minus", ("var", x[0, 1]), const(1))
    assert tree(n._nlearr[1, 0]) == ("var", x[1, 0])


def test_a_failed_in_place_operation_changes_nothing(nlenv, monkeypatch):
    n = nlenv.n
    before = trees(n)
    plus = _ExprTree._from_plus
    calls = []

    def failing(*args):
        calls.append(args)
        if len(calls) == 4:
            raise RuntimeError("builder failed")
        return plus(*args)

    monkeypatch.setattr(_ExprTree, "_from_plus", staticmethod(failing))
    with pytest.raises(RuntimeError, match="builder failed"):
        n += 1.0
    assert (trees(n) == before).all()
    calls.clear()

    def bad_third(*args):
        calls.append(args)
        return "not a tree" if len(calls) == 3 else plus(*args)

    # The third new root is refused when it is set, after two cells were written.
    monkeypatch.setattr(_ExprTree, "_from_plus", staticmethod(bad_third))
    with pytest.raises(TypeError):
        n += 1.0
    assert len(calls) == 6 and (trees(n) == before).all()


def test_in_place_on_a_foreign_cell_changes_nothing(nlenv):
    arr = nlenv.n._nlearr.copy()
    arr[1, 2] = 5
    before = trees(nlenv.n)
    with pytest.raises(AttributeError, match="_root"):
        MNLExpr(arr).__iadd__(1.0)
    assert (trees(nlenv.n) == before).all()


# ---------------------------------------------------------------------------------------
# Through the interpreter: the other classes' operators hand over


def test_hand_offs_through_the_interpreter(nlenv):
    y, v = nlenv.y, nlenv.v
    m = MNLExpr._from_mvar(nlenv.x[0])
    s = [("var", t) for t in nlenv.x._vararr[0]]
    yv = [("var", t) for t in y._vararr]
    ylin = [("multiply", const(1.0), t) for t in yv]
    le = LinExpr(2.0, v)
    cases = [
        (y + m, [("plus", a, b) for a, b in zip(ylin, s)]),
        (y - m, [("minus", a, b) for a, b in zip(ylin, s)]),
        (m / y, [("divide", a, b) for a, b in zip(s, yv)]),
        (y ** m, [("pow", a, b) for a, b in zip(yv, s)]),
        (MLinExpr._from_mvar(y) / m, [("divide", a, b) for a, b in zip(ylin, s)]),
        (le * m, [("multiply", core_tree(le), b) for b in s]),
        (m - le, [("minus", a, core_tree(le)) for a in s]),
        (NLExpr._from_var(v) + m, [("plus", ("var", v), b) for b in s]),
        (np.float64(2.0) * m, [("multiply", const(2.0), b) for b in s]),
        (np.array([1.0, 2.0, 3.0]) / m, [("divide", const(c), b) for c, b in zip([1.0, 2.0, 3.0], s)]),
        (3 / MLinExpr._from_mvar(y), [("divide", const(3), a) for a in ylin]),
        (MLinExpr._from_mvar(y) ** 3, [("pow", a, const(3)) for a in ylin]),
    ]
    for got, want in cases:
        assert type(got) is MNLExpr and [tree(e) for e in got._nlearr] == want


# ---------------------------------------------------------------------------------------
# Element code that rebinds the module's names


def rebinding_cases():
    def binary(m, restore):
        return m._dispatch_binary_op(1.0, lambda a, b: restore() or _ExprTree._from_plus(a, b))

    def reflected(m, restore):
        return m._rdispatch_binary_op(np.ones(2), lambda a, b: restore() or _ExprTree._from_plus(a, b))

    def unary(m, restore):
        return m._dispatch_unary_op(lambda a: restore() or _ExprTree._from_uminus(a))

    def sum_terms(m, restore):
        class Terms(list):
            def __len__(self):
                restore()
                return list.__len__(self)

        return MNLExpr._sum_terms(Terms([_ExprTree._from_constant(1.0)]))

    def sparse_term(m, restore):
        return MNLExpr._multiply_term_sparse_left(2.0, _ExprTree._from_constant(1.0))

    def matmul(m, restore):
        return m @ np.ones(2)

    hook = {"_from_constant": lambda base, restore: staticmethod(
        lambda v: restore() or base._from_constant(v))}
    coerce = {"_coerce_to_exprtree_array": lambda base, restore: staticmethod(
        lambda v: restore() or base._coerce_to_exprtree_array(v))}
    return {
        "binary": ("NLExpr", {}, binary),
        "reflected": ("NLExpr", {}, reflected),
        "unary": ("NLExpr", {}, unary),
        "_sum_terms": ("NLExpr", {}, sum_terms),
        "sparse term": ("_ExprTree", hook, sparse_term),
        "@": ("MNLExpr", coerce, matmul),
    }


REBINDING = rebinding_cases()


@pytest.mark.parametrize("case", list(REBINDING))
def test_a_class_rebound_by_element_code_stays_usable(monkeypatch, case):
    # An operation reads a class of the module namespace once; element code that
    # rebinds the name must not free the class the operation still uses.
    import gc

    import tevanopy._ndexpr as nd

    name, overrides, op = REBINDING[case]
    base = getattr(nd, name)

    def restore():
        setattr(nd, name, base)
        gc.collect()

    members = {k: make(base, restore) for k, make in overrides.items()}
    monkeypatch.setattr(nd, name, fresh_subclass(base, members))  # held by the namespace only
    m = MNLExpr._from_ndarray(np.array([1.0, 2.0]))
    result = op(m, restore)
    assert getattr(nd, name) is base
    assert result is not None
