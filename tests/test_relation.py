"""tevanopy._relation: the temporary constraint."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tevanopy._ndexpr as nd
import tevanopy._relation as rel
from tevanopy._core import GenExpr, LinExpr, NLExpr
from tevanopy._exception import TevanoError
from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar
from tevanopy._relation import Relation
from tevanopy._tvx import TVX

SENSES = [TVX.LESS_EQUAL, TVX.GREATER_EQUAL, TVX.EQUAL, "I"]


@pytest.fixture
def x1(model):
    v = model.addMVar((1,))
    model.update()
    return v


# Probes standing for the differences that the matrix classes' operators compute.
CALLS = []


class Difference:
    def __init__(self, op, left, right):
        self.op, self.left, self.right = op, left, right


def probe(base):
    class Probe(base):
        def __init__(self, *args):
            if base is MVar:
                MVar.__init__(self, *args)

        def __sub__(self, other):
            CALLS.append(("sub", self, other))
            return Difference("sub", self, other)

        def __rsub__(self, other):
            CALLS.append(("rsub", self, other))
            return Difference("rsub", other, self)

    Probe.__name__ = "Probe" + base.__name__
    return Probe


ProbeVar, ProbeLin, ProbeQuad = probe(MVar), probe(MLinExpr), probe(MQuadExpr)


class Declining:
    """A matrix operand whose subtractions decline every partner."""

    def __init__(self):
        pass

    def __sub__(self, other):
        return NotImplemented

    __rsub__ = __sub__


class DecliningLin(Declining, MLinExpr):
    pass


@pytest.fixture(autouse=True)
def clear_calls():
    CALLS.clear()
    yield
    CALLS.clear()


# ---------------------------------------------------------------------------------------
# Module and class


def test_module_loads_alone():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = textwrap.dedent(
        """
        import sys
        import tevanopy._relation as r
        print(sorted(m for m in ("tevanopy._ndexpr", "tevanopy._core", "numpy") if m in sys.modules))
        print([k for k in vars(r) if not k.startswith("__")])
        print(r.__doc__)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["[]", "['TevanoError', 'TVX', 'Relation']", "None"]


def test_module_is_set_up_once():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    code = textwrap.dedent(
        """
        import importlib.util
        found = importlib.util.find_spec("tevanopy._relation")
        first = importlib.util.module_from_spec(found)
        second = importlib.util.module_from_spec(found)
        found.loader.exec_module(first)
        found.loader.exec_module(first)
        try:
            found.loader.exec_module(second)
        except RuntimeError as exc:
            print(exc)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [
        "Module '_relation' has already been imported. Re-initialisation is not supported."
    ]


def test_module_bindings():
    import tevanopy._exception
    import tevanopy._tvx

    assert rel.TevanoError is tevanopy._exception.TevanoError and rel.TVX is tevanopy._tvx.TVX


def test_class():
    assert Relation.__doc__ == (
        "\n  Tevano temporary constraint object.  Objects of this class are created\n"
        "  as intermediate results when building constraints using overloaded\n"
        "  operators.\n  "
    )
    assert Relation.__module__ == "tevanopy._relation" and Relation.__qualname__ == "Relation"
    assert Relation.__bases__ == (object,)
    own = [k for k in Relation.__dict__ if k not in ("__module__", "__doc__", "__dict__", "__weakref__")]
    assert own == ["__init__", "__repr__", "__rshift__", "__le__", "__ge__", "__bool__"]
    for name in own:
        assert Relation.__dict__[name].__doc__ is None
        assert Relation.__dict__[name].__qualname__ == "Relation." + name


def test_arguments():
    r = Relation(lhs=1, sense=TVX.EQUAL, rhs=2)
    assert (r._lhs, r._sense, r._rhs) == (1, TVX.EQUAL, 2)
    with pytest.raises(TypeError):
        Relation(1, 2)
    with pytest.raises(TypeError):
        Relation(1, 2, 3, 4)
    with pytest.raises(TypeError):
        Relation(1, 2, right=3)


# ---------------------------------------------------------------------------------------
# Normalisation


@pytest.mark.parametrize("sense", SENSES)
def test_matrix_variable_with_a_nonlinear_expression_stays_as_it_is(x, sense):
    scalar = NLExpr._from_var(x._vararr[0])
    matrix = MNLExpr.__new__(MNLExpr)
    for rhs in (scalar, matrix):
        r = Relation(x, sense, rhs)
        assert r._lhs is x and r._sense is sense and r._rhs is rhs
    assert CALLS == []


def test_one_element_matrix_variable_with_another_general_expression(x1):
    g = GenExpr()
    r = Relation(x1, TVX.EQUAL, g)
    assert type(r._lhs) is LinExpr and r._rhs is g
    assert r._lhs.size() == 1 and r._lhs.getVar(0) is x1.item() and r._lhs.getCoeff(0) == 1.0
    assert r._lhs.getConstant() == 0.0
    assert Relation(x1.reshape(()), TVX.LESS_EQUAL, g)._lhs.getVar(0) is x1.item()


def test_larger_matrix_variable_with_a_general_expression_fails(x):
    r = Relation.__new__(Relation)
    with pytest.raises(ValueError):
        r.__init__(x, TVX.EQUAL, GenExpr())
    assert r.__dict__ == {}


@pytest.mark.parametrize("cls", [ProbeVar, ProbeLin, ProbeQuad], ids=lambda c: c.__name__)
@pytest.mark.parametrize("sense", SENSES)
def test_matrix_operand_on_the_left_gives_the_difference(x, cls, sense):
    lhs = cls(x._vararr) if cls is ProbeVar else cls()
    for rhs in (5.0, np.ones(3), LinExpr(), Difference("other", 0, 0)):
        CALLS.clear()
        r = Relation(lhs, sense, rhs)
        assert CALLS == [("sub", lhs, rhs)]
        assert isinstance(r._lhs, Difference) and (r._lhs.left, r._lhs.right) == (lhs, rhs)
        assert r._sense is sense and type(r._rhs) is float and r._rhs == 0.0


@pytest.mark.parametrize("cls", [ProbeVar, ProbeLin, ProbeQuad], ids=lambda c: c.__name__)
def test_matrix_operand_on_the_right_gives_the_reflected_difference(x, cls):
    rhs = cls(x._vararr) if cls is ProbeVar else cls()
    r = Relation(5.0, TVX.GREATER_EQUAL, rhs)
    assert CALLS == [("rsub", rhs, 5.0)]
    assert (r._lhs.op, r._lhs.left, r._lhs.right) == ("rsub", 5.0, rhs) and r._rhs == 0.0


def test_general_expression_on_the_right_of_a_matrix_expression_is_subtracted():
    lhs = ProbeLin()
    g = GenExpr()
    r = Relation(lhs, TVX.EQUAL, g)
    assert CALLS == [("sub", lhs, g)] and r._rhs == 0.0


def test_failed_subtraction_stores_nothing():
    r = Relation.__new__(Relation)
    with pytest.raises(TypeError):
        r.__init__(DecliningLin(), TVX.LESS_EQUAL, 1.0)
    with pytest.raises(TypeError):
        r.__init__(1.0, TVX.LESS_EQUAL, DecliningLin())
    assert r.__dict__ == {}


@pytest.mark.parametrize(
    "lhs, rhs",
    [(1, 2.5), (LinExpr(), LinExpr()), ("a", None), (MNLExpr.__new__(MNLExpr), 5.0), (GenExpr(), 1)],
    ids=["numbers", "linexprs", "anything", "mnlexpr-left", "genexpr-left"],
)
def test_other_operands_stay_as_they_are(lhs, rhs):
    sense = object()
    r = Relation(lhs, sense, rhs)
    assert r._lhs is lhs and r._sense is sense and r._rhs is rhs
    assert list(r.__dict__) == ["_lhs", "_sense", "_rhs"]


def test_classes_are_imported_at_each_call(monkeypatch):
    class Stand:
        def __sub__(self, other):
            return "difference"

    monkeypatch.setattr(nd, "MQuadExpr", Stand)
    r = Relation(Stand(), TVX.EQUAL, 1)
    assert (r._lhs, r._rhs) == ("difference", 0.0)
    monkeypatch.delattr(nd, "MNLExpr")
    with pytest.raises(ImportError) as info:
        Relation(1, TVX.EQUAL, 2)
    assert "MNLExpr" in str(info.value)


# ---------------------------------------------------------------------------------------
# Text form, pairing, refusals


class Text:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


@pytest.mark.parametrize(
    "sense, marker",
    [(TVX.LESS_EQUAL, " <= "), (TVX.GREATER_EQUAL, " >= "), (TVX.EQUAL, " == "), ("I", " == "), (7, " == ")],
)
def test_repr(sense, marker):
    r = Relation(Text("lhs"), sense, Text("rhs"))
    assert repr(r) == "<tevano.Relation: lhs" + marker + "rhs>" == str(r)
    assert repr(Relation(Text("e"), sense, 0.0)) == "<tevano.Relation: e" + marker + "0.0>"


def test_repr_reads_the_constants_at_each_call(monkeypatch):
    class Other:
        LESS_EQUAL = "x"
        GREATER_EQUAL = TVX.LESS_EQUAL

    monkeypatch.setattr(rel, "TVX", Other)
    assert repr(Relation(1, TVX.LESS_EQUAL, 2)) == "<tevano.Relation: 1 >= 2>"
    assert repr(Relation(1, "x", 2)) == "<tevano.Relation: 1 <= 2>"


def test_pairing(x, monkeypatch):
    c1 = Relation(1, TVX.LESS_EQUAL, 2)
    c2 = Relation(3, TVX.GREATER_EQUAL, 4)
    pair = c1 >> c2
    assert type(pair) is Relation and pair._lhs is c1 and pair._sense == "I" and pair._rhs is c2
    assert repr(pair) == "<tevano.Relation: <tevano.Relation: 1 <= 2> == <tevano.Relation: 3 >= 4>>"
    with pytest.raises(TypeError):
        5 >> c1
    with pytest.raises(TypeError):
        c1 >> DecliningLin()
    made = []
    monkeypatch.setattr(rel, "Relation", lambda *args: made.append(args) or "made")
    assert (c1 >> 5) == "made" and made == [(c1, "I", 5)]


def test_comparisons_and_truth_tests_are_refused():
    c = Relation(1, TVX.LESS_EQUAL, 2)
    d = Relation(1, TVX.LESS_EQUAL, 2)
    for compare in (lambda: c <= 1, lambda: c >= d, lambda: 1 >= c, lambda: 1 <= c):
        with pytest.raises(TevanoError) as info:
            compare()
        assert info.value.args == (0, "Constraint comparison not implemented")
    for test in (lambda: bool(c), lambda: not c, lambda: c and 1, lambda: 1 if c else 0):
        with pytest.raises(TevanoError) as info:
            test()
        assert info.value.args == (0, 'Constraint has no bool value (are you trying "lb <= expr <= ub"?)')
    with pytest.raises(TypeError):
        c < 1
    assert (c == c) is True and (c == d) is False and (c != d) is True
    assert hash(c) == hash(c) and hash(c) != hash(d)


def test_chained_comparison_fails_at_the_truth_test(x):
    class Comparing(MVar):
        def __ge__(self, other):
            return Relation(self, TVX.GREATER_EQUAL, other)

        def __le__(self, other):
            return Relation(self, TVX.LESS_EQUAL, other)

        def __sub__(self, other):
            return Difference("sub", self, other)

    e = Comparing(x._vararr)
    with pytest.raises(TevanoError) as info:
        0 <= e <= 1
    assert info.value.args[0] == 0


@pytest.mark.parametrize("replacement, error", [(lambda code, text: 5, TypeError), (None, TypeError)])
def test_a_rebound_error_class_fails_as_raising_it_would(monkeypatch, replacement, error):
    monkeypatch.setattr(rel, "TevanoError", replacement)
    r = rel.Relation(1.0, "<", 2.0)
    with pytest.raises(error):
        bool(r)
