"""Nesting through Python calls stops with RecursionError, at the recursion limit or
before it outruns the thread's stack, with one count for every module: flatten and the
keydict generators (which nest without a member call), and every path where a member
calls Python code that calls a member again (each such call holds a level).  A member
call costs the interpreter's count what a built-in's costs, a level belongs to the
coroutine that holds it, and a stack limit raised later is seen."""

import functools
import os
import resource
import sys
import threading

import pytest

from tevanopy._buildaids import _listify
from tevanopy._helpers import quicksum
from tevanopy._keydict import keydict
from tevanopy._keylist import keylist
import testtools

NESTINGS = """
from tevanopy._buildaids import _listify
from tevanopy._helpers import quicksum
from tevanopy._keydict import keydict

class Endless:
    def __iter__(self):
        return iter([Endless()])

class Relisting(_listify):
    def flatten(self, x):
        return super().flatten(x)

class KeysAreSelf(keydict):
    def keys(self):
        return self

class KeysFlatten(keydict):
    rounds = 0

    def keys(self):
        KeysFlatten.rounds += 1
        return _listify(1).flatten([self])

def deep_list(depth):
    x = [1]
    for _ in range(depth):
        x = [x]
    return x
"""

# Each class below starts the call that led to it again from Python code that a member
# runs: an operator, a conversion, a hash, an iteration, a text form, a hook.
CONTAINER_NESTINGS = """
import dis
from tevanopy._batch import Batch
from tevanopy._buildaids import _genexpr_key, _nd_indexed_names
from tevanopy._helpers import multidict, quicksum
from tevanopy._keylist import keylist

kl = keylist([(1, 2)])

class ValuesSelf(keydict):
    def values(self):
        return self

class HashSelect:
    def __hash__(self):
        kl.select(HashSelect(), 2)
        return 1

class UnequalSelect:
    def __ne__(self, other):
        kl.select(UnequalSelect(), 2)
        return True

class HashIn:
    def __hash__(self):
        HashIn() in kl
        return 1

class AddSum:
    def __radd__(self, other):
        keydict({1: AddSum()}).sum()
        return other

class AddQuicksum:
    def __radd__(self, other):
        quicksum([AddQuicksum()])
        return other

class MulProd:
    def __mul__(self, other):
        keydict({1: 2.0}).prod({1: MulProd()})
        return 0.0

class IterMultidict(list):
    def __iter__(self):
        multidict({1: IterMultidict([2])})
        return super().__iter__()

class IterKeylist:
    def __iter__(self):
        keylist(IterKeylist())
        return iter([])

class StrKeylist:
    def __str__(self):
        repr(keylist([(StrKeylist(), 1)]))
        return "s"

class IndexNames:
    def __index__(self):
        _nd_indexed_names("x", (IndexNames(),))
        return 1

class StrBatch:
    def __str__(self):
        Batch(StrBatch())
        return "b"

listing = dis.disassemble

def listing_with_a_key(*args, **kwargs):
    _genexpr_key((a, b) for a in "x" for b in [1])
    return listing(*args, **kwargs)

dis.disassemble = listing_with_a_key
"""

MATRIX_NESTINGS = """
import numpy as np
from tevanopy import curvefns
from tevanopy._model import Model
from tevanopy._ndexpr import hstack
from tevanopy._relation import Relation

model = Model("nesting")
x, x2 = model.addMVar(1), model.addMVar(2)
model.update()
lin = (x2 + 0.0)[:]      # full forms: object arrays of scalar expressions
quad = (x2 * x2)[:]
nl = curvefns.exp(x)     # shape (1,)

def objects(cls, shape=(1,)):
    a = np.empty(shape, dtype=object)
    for i in np.ndindex(shape):
        a[i] = cls()
    return a

class AddLinear:
    def __radd__(self, other):
        lin + objects(AddLinear, (2,))
        return 0.0

class AddQuadratic:
    def __radd__(self, other):
        quad + objects(AddQuadratic, (2,))
        return 0.0

class AddVariable:
    def __radd__(self, other):
        x + AddVariable()
        return 0.0

class MulMatmul:
    def __mul__(self, other):
        lin @ objects(MulMatmul, (2, 1))
        return 0.0

    __rmul__ = __mul__

class FloatNest:
    def __float__(self):
        nl + objects(FloatNest)
        return 1.0

class FloatMatmul:
    def __float__(self):
        nl @ objects(FloatMatmul)
        return 1.0

class FloatSetitem:
    def __float__(self):
        nl[:] = objects(FloatSetitem)
        return 1.0

class FloatJoin:
    def __float__(self):
        hstack((nl, objects(FloatJoin)))
        return 1.0

class IndexAxis:
    def __index__(self):
        x.sum(axis=IndexAxis())
        return 0

class IndexItem:
    def __index__(self):
        x[IndexItem()]
        return 0

class FloatAttribute:
    def __float__(self):
        x.setAttr("LB", [FloatAttribute()])
        return 0.0

class ClassCurve:
    @property
    def __class__(self):
        curvefns.exp(ClassCurve())
        return ClassCurve

class SubtractRelation:
    def __rsub__(self, other):
        Relation(x, "<", SubtractRelation())
        return 0.0
"""

# Runs `call` on the main thread (stack None) or in a new thread whose stack has the
# given size (0: the default), printing the name of what it raised and its text.
RUN_NESTING = """
import threading
{setup}

def run():
    try:
        {call}
    except BaseException as exc:
        print(type(exc).__name__)
        print(exc)

if {stack!r} is None:
    run()
else:
    threading.stack_size({stack!r})
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
"""

# name: (the set-up it needs beyond NESTINGS, the call).
CALLS = {
    "endless flatten": ("", "_listify(1).flatten([Endless()])"),
    "flatten overridden": ("", "Relisting(1).flatten([Endless()])"),
    "keys() returning self": ("", "list(KeysAreSelf({1: 2}))"),
    "keydict, then flatten": ("", "list(KeysFlatten({1: 2}))"),
    "flatten, then keydict": ("", "_listify(1).flatten([KeysFlatten({1: 2})])"),
    "5,000-deep list": ("", "_listify(1).flatten(deep_list(5000))"),
    "quicksum of values()": (CONTAINER_NESTINGS, "quicksum(ValuesSelf({1: 2}))"),
    "select of a 5,000-deep list": (CONTAINER_NESTINGS, "keylist([(1, 2)]).select(deep_list(5000), 2)"),
    "select: hash of the key": (CONTAINER_NESTINGS, "kl.select(HashSelect(), 2)"),
    "select: comparison with the wildcard": (CONTAINER_NESTINGS, "kl.select(UnequalSelect(), 2)"),
    "keylist membership: hash": (CONTAINER_NESTINGS, "HashIn() in kl"),
    "keydict.sum: a value's addition": (CONTAINER_NESTINGS, "keydict({1: AddSum()}).sum()"),
    "keydict.prod: a coefficient's product": (CONTAINER_NESTINGS, "keydict({1: 2.0}).prod({1: MulProd()})"),
    "quicksum: a term's addition": (CONTAINER_NESTINGS, "quicksum([AddQuicksum()])"),
    "multidict: a value list's iteration": (CONTAINER_NESTINGS, "multidict({1: IterMultidict([2])})"),
    "keylist(): the data's iteration": (CONTAINER_NESTINGS, "keylist(IterKeylist())"),
    "keylist text: a member's str()": (CONTAINER_NESTINGS, "repr(keylist([(StrKeylist(), 1)]))"),
    "generator key: the listing": (CONTAINER_NESTINGS, "_genexpr_key((a, b) for a in 'x' for b in [1])"),
    "indexed names: the shape's __index__": (CONTAINER_NESTINGS, "_nd_indexed_names('x', (IndexNames(),))"),
    "Batch: the identifier's str()": (CONTAINER_NESTINGS, "Batch(StrBatch())"),
    "MNLExpr: float() of elements": (MATRIX_NESTINGS, "nl + objects(FloatNest)"),
    "MNLExpr @: float() of elements": (MATRIX_NESTINGS, "nl @ objects(FloatMatmul)"),
    "MNLExpr item assignment: float()": (MATRIX_NESTINGS, "nl[:] = objects(FloatSetitem)"),
    "MNLExpr join: float()": (MATRIX_NESTINGS, "hstack((nl, objects(FloatJoin)))"),
    "MLinExpr: element arithmetic": (MATRIX_NESTINGS, "lin + objects(AddLinear, (2,))"),
    "MLinExpr @: object array": (MATRIX_NESTINGS, "lin @ objects(MulMatmul, (2, 1))"),
    "MQuadExpr: element arithmetic": (MATRIX_NESTINGS, "quad + objects(AddQuadratic, (2,))"),
    "MVar: reflected operand": (MATRIX_NESTINGS, "x + AddVariable()"),
    "MVar.sum: the axis's __index__": (MATRIX_NESTINGS, "x.sum(axis=IndexAxis())"),
    "MVar.setAttr: float() of values": (MATRIX_NESTINGS, "x.setAttr('LB', [FloatAttribute()])"),
    "curvefns: the operand's class": (MATRIX_NESTINGS, "curvefns.exp(ClassCurve())"),
    "Relation: the difference": (MATRIX_NESTINGS, "Relation(x, '<', SubtractRelation())"),
    "MVar indexing: the index's __index__": (MATRIX_NESTINGS, "x[IndexItem()]"),
}
# numpy reports any failure of an index's __index__ as IndexError, as it does on 3.9.
RAISED = {"MVar indexing: the index's __index__": "IndexError"}
STACKS = {"256 KiB thread": 256 << 10, "1 MiB thread": 1 << 20, "default thread": 0, "main thread": None}
# At 256 KiB the interpreter's own comparison of a 5,000-deep list overflows from 3.12 on.
CELLS = [(c, s) for c in CALLS for s in STACKS if (c, s) != ("5,000-deep list", "256 KiB thread")]


@pytest.mark.parametrize("case, stack", CELLS)
def test_nesting_raises_recursion_error(case, stack):
    setup, call = CALLS[case]
    # In a fresh interpreter each, where a crash fails the one case instead of the suite.
    code = RUN_NESTING.format(setup=NESTINGS + setup, call=call, stack=STACKS[stack])
    assert testtools.run_fresh(code).splitlines()[0] == RAISED.get(case, "RecursionError")


@pytest.mark.parametrize("case", ["endless flatten", "keys() returning self", "quicksum: a term's addition",
                                  "select: hash of the key"])
def test_a_level_refuses_with_the_text_of_3_9(case):
    # Where a level of ours stops the nesting (the count of our C code nesting alone, the
    # stop before a small thread's stack ends), the text is 3.9's on every version (3.14's
    # own stack check would say "Stack overflow").
    setup, call = CALLS[case]
    code = RUN_NESTING.format(setup=NESTINGS + setup, call=call, stack=STACKS["256 KiB thread"])
    assert testtools.run_fresh(code).splitlines()[1].startswith("maximum recursion depth exceeded")


class Keyed(keydict):
    pass


def alternation_holds(depth):
    """Whether a nesting of `depth` rounds of keydict and flatten in turn, with no Python
    frame between them (each keydict's keys() is flatten of the next keydict, through
    functools.partial), ends without RecursionError."""
    dicts = [Keyed({1: 2}) for _ in range(depth)]
    for d, inner in zip(dicts, dicts[1:]):
        d.keys = functools.partial(_listify(1).flatten, [inner])
    try:
        list(dicts[0])
    except RecursionError:
        return False
    return True


@pytest.fixture
def alternation_rounds():
    """A function giving the deepest such nesting, by bisection."""

    def rounds():
        low, high = 1, sys.getrecursionlimit()
        assert alternation_holds(low) and not alternation_holds(high)
        while high - low > 1:
            mid = (low + high) // 2
            if alternation_holds(mid):
                low = mid
            else:
                high = mid
        return low

    return rounds


def test_alternation_of_modules_counts_each_level_once(alternation_rounds):
    # Each round holds a level of the keydict's module and one of flatten's, and no Python
    # frame stands between them, so nothing but these levels counts the rounds (up to 3.11
    # the interpreter counts the call of flatten, from C code, in place of its level): one
    # count for all stops the rounds at half of the recursion limit, a little below it
    # where the test's own frames count, where a count per module would allow the limit
    # to each.  The levels are all given back: a second nesting goes as deep as the first.
    first, second = alternation_rounds(), alternation_rounds()
    limit = sys.getrecursionlimit()
    assert limit // 3 < first <= limit // 2 and second == first


def test_each_thread_counts_its_own_levels(alternation_rounds):
    # Another thread that holds levels meanwhile takes none of this thread's.
    alone = alternation_rounds()
    holding, release = threading.Event(), threading.Event()

    class Holder:
        """Nests flatten 300 levels deep, then waits there."""

        def __init__(self, depth):
            self.depth = depth

        def __iter__(self):
            if self.depth < 300:
                return iter([Holder(self.depth + 1)])
            holding.set()
            release.wait()
            return iter([1])

    thread = threading.Thread(target=_listify(1).flatten, args=([Holder(0)],))
    thread.start()
    try:
        assert holding.wait(testtools.CHILD_TIMEOUT)
        beside = alternation_rounds()
    finally:
        release.set()
        thread.join()
    assert beside == alone


class Nest:
    """An element of one level of nesting that runs `on_iter` when it is iterated."""

    def __init__(self, on_iter=lambda: None):
        self.on_iter = on_iter

    def __iter__(self):
        self.on_iter()
        return iter([[1]])


@pytest.mark.parametrize("replacement", ["subclass", "instance attribute", "attribute hook", "class, on the way"])
def test_flatten_calls_a_replaced_flatten_at_every_level(replacement):
    # While `self.flatten` is the method itself the next level is a round of its loop;
    # whatever replaces it is called at every level instead.
    calls = []

    def recording(self, x):
        calls.append(x)
        return _listify.flatten(self, x)

    class Sub(_listify):
        pass

    obj, on_iter = Sub(1), lambda: None
    if replacement == "subclass":
        Sub.flatten = recording
    elif replacement == "instance attribute":
        obj.flatten = recording.__get__(obj)
    elif replacement == "attribute hook":
        Sub.__getattribute__ = lambda self, name: (recording.__get__(self) if name == "flatten"
                                                   else object.__getattribute__(self, name))
    else:
        on_iter = lambda: setattr(Sub, "flatten", recording)  # noqa: E731
    assert _listify.flatten(obj, [Nest(on_iter)]) == [1]
    assert calls == [[[1]], [1]]


# Runs `call` in a greenlet of the main thread, printing the name of what it raised.
RUN_IN_GREENLET = """
import greenlet
{setup}

def run():
    try:
        {call}
    except BaseException as exc:
        return type(exc).__name__

print(greenlet.greenlet(run).switch())
"""


@pytest.fixture
def greenlet():
    return pytest.importorskip("greenlet")


@pytest.mark.parametrize("case", ["quicksum: a term's addition", "5,000-deep list", "keys() returning self",
                                  "MVar: reflected operand"])
def test_nesting_in_a_greenlet_raises_recursion_error(greenlet, case):
    # The count of the coroutine that runs the nesting stops it, as it stops one of a thread.
    setup, call = CALLS[case]
    code = RUN_IN_GREENLET.format(setup=NESTINGS + setup, call=call)
    assert testtools.run_fresh(code).strip() == "RecursionError"


# Runs a greenlet whose function is the member itself (no Python frame under its level,
# as a coroutine library's spawn from compiled code gives), printing what it raised.
RUN_MEMBER_AS_GREENLET = """
import greenlet
{setup}

try:
    greenlet.greenlet({member}).switch({argument})
except BaseException as exc:
    print(type(exc).__name__)
"""


ENDLESS_ALTERNATION = """
import functools

class Keyed(keydict):
    pass

cyclic = Keyed({1: 2})
cyclic.keys = functools.partial(_listify(1).flatten, [cyclic])
"""


@pytest.mark.parametrize("setup, member, argument", [
    ("", "_listify(1).flatten", "deep_list(5000)"),
    ("", "_listify(1).flatten", "[Endless()]"),
    (CONTAINER_NESTINGS, "quicksum", "[AddQuicksum()]"),
    (ENDLESS_ALTERNATION, "list", "cyclic"),  # keydict and flatten in turn: no Python frame at all
], ids=["5,000-deep list", "endless flatten", "quicksum: a term's addition", "endless alternation"])
def test_nesting_in_a_greenlet_whose_function_is_the_member_raises_recursion_error(greenlet, setup, member,
                                                                                    argument):
    # Its own levels still count each other, and a nesting of C code alone stops too.
    code = RUN_MEMBER_AS_GREENLET.format(setup=NESTINGS + setup, member=member, argument=argument)
    assert testtools.run_fresh(code).strip() == "RecursionError"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="greenlet copies a suspended greenlet's stack, the sanitizer's red zones included")
def test_levels_of_a_suspended_greenlet_stay_with_it(greenlet, alternation_rounds):
    # Each request waits for its data inside quicksum, as a coroutine library's read
    # from a socket switches away, and more of them wait at once than the recursion
    # limit: the levels they hold are theirs, not the main greenlet's nor each other's.
    main = greenlet.getcurrent()
    alone = alternation_rounds()

    def rows():
        for v in (1.0, 2.0):
            main.switch()
            yield v

    requests = [greenlet.greenlet(lambda: quicksum(v for v in rows())) for _ in range(sys.getrecursionlimit() + 200)]
    for request in requests:
        request.switch()
    assert quicksum([1, 2]).getConstant() == 3
    assert alternation_rounds() == alone
    for request in requests:
        request.switch()
    assert [request.switch().getConstant() for request in requests] == [3.0] * len(requests)
    assert alternation_rounds() == alone


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="greenlet copies a suspended greenlet's stack, the sanitizer's red zones included")
@pytest.mark.parametrize("member", ["quicksum", "flatten"])
@pytest.mark.parametrize("order", ["in order", "random order"])
def test_coroutines_whose_function_is_the_member_count_none_of_each_others_levels(greenlet, member, order):
    # A server spawns the member as each request's function (a coroutine library's spawn
    # runs it from compiled code, so no Python frame stands under its level), and
    # thousands of requests wait inside it for their data, more than the recursion limit.
    import random

    main = greenlet.getcurrent()
    before = main_levels()

    def rows():
        main.switch()
        yield 1.0

    run, argument, result, expected = {
        "quicksum": (quicksum, lambda terms: terms, lambda r: r.getConstant(), 1.0),
        "flatten": (_listify(1).flatten, lambda terms: [terms], lambda r: r, [1.0]),
    }[member]
    requests = [greenlet.greenlet(run) for _ in range(3 * sys.getrecursionlimit())]
    for request in requests:
        request.switch(argument(rows()))
    assert main_levels() == before
    if order == "random order":
        random.Random(len(requests)).shuffle(requests)
    assert [result(request.switch()) for request in requests] == [expected] * len(requests)
    assert main_levels() == before


# Coroutines leave their levels in any order: a coroutine that entered a level while
# another's was held leaves after that one has gone, is thrown into, or is dropped.
# Nothing of a level stays once it has been left, whatever the order: afterwards a
# nesting from a fresh frame goes exactly as deep as before the first coroutine ran.

class Boom(Exception):
    pass


def finish(waiter):
    waiter.switch()


def throw(waiter):
    with pytest.raises(Boom):
        waiter.throw(Boom)


def drop(waiter):
    del waiter  # its last reference: greenlet kills it, unwinding its levels


def fresh_quicksum():
    return quicksum([1.0]).getConstant()


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="greenlet copies a suspended greenlet's stack, the sanitizer's red zones included")
@pytest.mark.parametrize("ending", [finish, throw, drop], ids=lambda f: f.__name__)
def test_a_request_served_after_its_waiter_left_leaves_nothing_behind(greenlet, alternation_rounds, ending):
    # Each request's quicksum holds a level while a waiter it started enters its own
    # quicksum and switches away, as on a socket; the request's level goes first and the
    # waiter's after it.  The next request's call comes from the same place, under a
    # frame at the same address: more requests than the recursion limit are served.
    main = greenlet.getcurrent()
    before = alternation_rounds()

    def waiter():
        def rows():
            main.switch()
            yield 1.0

        return quicksum(rows())

    def request():
        waiting = []

        def values():
            waiting.append(greenlet.greenlet(waiter))
            waiting[0].switch()
            yield 2.0

        assert quicksum(values()).getConstant() == 2.0
        ending(waiting.pop())

    for _ in range(sys.getrecursionlimit() + 100):
        request()
    assert fresh_quicksum() == 1.0
    assert alternation_rounds() == before


class KeysCall(keydict):
    """A keydict whose keys() runs `call`: iterating it holds a level of the keydict module."""

    def keys(self):
        self.call()
        return [1]


class Calls:
    """Runs `call` from its __iter__, __hash__ or __radd__: whatever reads it from C holds a level."""

    def __init__(self, call):
        self.call = call

    def __iter__(self):
        self.call()
        return iter([1])

    def __hash__(self):
        self.call()
        return 1

    def __radd__(self, other):
        self.call()
        return 0.0


def through_quicksum(call, x):
    def terms():
        call()
        yield 1.0

    quicksum(terms())


def through_keydict(call, x):
    d = KeysCall({1: 2})
    d.call = call
    list(d)


def through_flatten(call, x):
    _listify(1).flatten([Calls(call)])


def through_select(call, x):
    keylist([(1, 2)]).select(Calls(call), 2)


def through_matrix(call, x):
    x + Calls(call)


def through_alternation(call, x, rounds=40):
    # A deep nesting of our C code alone, keydict and flatten in turn, under one frame.
    dicts = [Keyed({1: 2}) for _ in range(rounds)]
    for d, inner in zip(dicts, dicts[1:]):
        d.keys = functools.partial(_listify(1).flatten, [inner])
    dicts[-1].keys = lambda: (call(), [1])[1]
    list(dicts[0])


THROUGH = [through_quicksum, through_keydict, through_flatten, through_select, through_matrix, through_alternation]


def under_one_frame(rounds, on_bottom):
    """Whether `rounds` rounds of keydict and flatten in turn, all under this function's
    frame, hold; on_bottom runs at the bottom."""
    try:
        through_alternation(on_bottom, None, rounds)
    except RecursionError:
        return False
    return True


def main_levels(rounds=None, on_bottom=None):
    """Holds `rounds` such rounds while on_bottom runs, or, without, gives the deepest that
    holds (by bisection): either way under a frame at the same place when called from the
    same place, where a trace of levels left before would count."""
    if rounds is not None:
        return under_one_frame(rounds, on_bottom)
    low, high = 1, sys.getrecursionlimit()
    while high - low > 1:
        mid = (low + high) // 2
        low, high = (mid, high) if under_one_frame(mid, lambda: None) else (low, mid)
    return low


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="greenlet copies a suspended greenlet's stack, the sanitizer's red zones included")
@pytest.mark.parametrize("seed", range(8))
def test_levels_left_in_random_orders_leave_nothing_behind(greenlet, model, seed):
    # Coroutines nest levels of several members and modules one inside the other (some
    # under a member that is their function itself) and switch away inside each, on the
    # way in and on the way out; the main greenlet resumes them in a random order, throws
    # into them or drops them, at times from inside levels of its own, which it then
    # leaves before theirs.
    import random

    rng = random.Random(seed)
    x = model.addMVar(1)
    model.update()
    main = greenlet.getcurrent()
    before = main_levels()

    def nest(kinds):
        if not kinds:
            main.switch()
            return

        def inner():
            main.switch()
            nest(kinds[1:])
            main.switch()

        kinds[0](inner, x)

    def terms(kinds):
        nest(kinds)
        yield 1.0

    def start():
        kinds = [rng.choice(THROUGH) for _ in range(rng.randint(1, 5))]
        if rng.random() < 0.3:  # spawned on the member itself: no Python frame under its level
            return greenlet.greenlet(functools.partial(quicksum, terms(kinds)))
        return greenlet.greenlet(lambda: nest(kinds))

    live = [start() for _ in range(6)]

    def step():
        g = live.pop(rng.randrange(len(live)))
        action = rng.random()
        if action < 0.1:
            throw(g)
        elif action < 0.15:
            drop(g)
        else:
            g.switch()
            if not g.dead:
                live.append(g)
        if rng.random() < 0.3:
            live.append(start())

    for _ in range(300):
        if not live:
            live.append(start())
        if rng.random() < 0.4:
            assert main_levels(rng.randint(1, 5), step)
        else:
            step()
        if rng.random() < 0.05:
            assert main_levels() == before  # the levels the others hold are theirs
    while live:
        g = live.pop()
        g.switch()
        if not g.dead:
            live.append(g)
    assert main_levels() == before
    assert fresh_quicksum() == 1.0


def in_fresh_thread(run):
    """What run() returns, called in a thread of its own (its own record of levels)."""
    result = []
    thread = threading.Thread(target=lambda: result.append(run()))
    thread.start()
    thread.join()
    assert result, "the thread failed (its traceback is above)"
    return result[0]


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="greenlet copies a suspended greenlet's stack, the sanitizer's red zones included")
def test_many_levels_left_aside_at_once_are_each_found_again(greenlet):
    # Twenty times in turn a nesting of four rounds holds a level of a coroutine's at its
    # bottom and is then left: each time its levels go aside, and the coroutines' levels
    # keep twenty of them aside at once, found by serial in the record's tables.  Then the
    # coroutines leave in the order they came.  In a fresh thread the serials run from 1
    # in the order this code enters levels, so the tables see the same keys at every run:
    # from 3.12 on, where the record keeps them (up to 3.11 the interpreter's own count
    # does), they grow from 16 slots to 64, and of the entries taken out some have runs of
    # probes that wrap past the last slot.  An entry lost there would leave a level of the
    # nesting, long gone, as the innermost one: the next nesting from the same frame would
    # count from it and stop sooner.
    def scenario():
        main = greenlet.getcurrent()

        def waiting():
            main.switch()
            yield 1.0

        waiters = []

        def start_waiter():
            waiter = greenlet.greenlet(lambda: quicksum(waiting()))
            waiter.switch()
            waiters.append(waiter)

        for _ in range(20):
            assert main_levels(4, start_waiter)
        aside = main_levels()
        served = [waiter.switch().getConstant() for waiter in waiters]
        return aside, served, main_levels()

    def alone():  # a nesting at the depth of the scenario's
        return main_levels()

    alone = in_fresh_thread(alone)
    assert in_fresh_thread(scenario) == (alone, [1.0] * 20, alone)


# Nests quicksum through an element's __radd__ on the main thread, with the stack limit
# at `first` while the first level reads the stack's bounds, then at `then` (None: as it
# is) and all the descriptors the process may open taken (with `exhaust`), so that a
# reread of the bounds fails; prints how deep the nesting went before RecursionError.
MAIN_THREAD_NESTING = """
import os
import resource
import sys
from tevanopy._helpers import quicksum

hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
if {first!r} is not None:
    resource.setrlimit(resource.RLIMIT_STACK, ({first!r}, hard))
quicksum([1, 2])
if {then!r} is not None:
    resource.setrlimit(resource.RLIMIT_STACK, ({then!r}, hard))
sys.setrecursionlimit(100000)
fds = []
if {exhaust!r}:
    resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    try:
        while True:
            fds.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
deepest = 0

class R:
    def __init__(self, d):
        self.d = d

    def __radd__(self, other):
        global deepest
        deepest = self.d
        return quicksum([R(self.d + 1)]) if self.d < 30000 else 0

try:
    quicksum([R(1)])
except RecursionError:
    pass
print(deepest)
"""


def main_thread_depth(first, then=None, exhaust=False):
    code = MAIN_THREAD_NESTING.format(first=first, then=then, exhaust=exhaust)
    return int(testtools.run_fresh(code).strip())


HARD_STACK_LIMIT = resource.getrlimit(resource.RLIMIT_STACK)[1]


@pytest.mark.skipif(HARD_STACK_LIMIT != resource.RLIM_INFINITY and HARD_STACK_LIMIT < 1 << 30,
                    reason="the hard stack limit is below 1 GiB")
def test_a_stack_limit_raised_after_the_first_level_is_seen():
    # The stop reads the bounds again before it refuses, and then sees the room a raised
    # limit gives: the nesting goes far past where the first bounds stopped it, until the
    # interpreter's own limit (from 3.12 its C limit, on 3.14 the stack it read at start)
    # or the end of the nesting.
    kept = main_thread_depth(256 << 10)
    raised = main_thread_depth(256 << 10, then=1 << 30)
    assert 50 < kept and 2 * kept < raised


@pytest.mark.parametrize("stack", [256 << 10, 1 << 20, None], ids=["256 KiB stack", "1 MiB stack", "stack as it is"])
def test_a_failed_reread_of_the_stack_keeps_the_bounds_read_before(stack):
    # With no descriptor left glibc cannot read the main thread's bounds again (it reads
    # /proc/self/maps): the stop then judges by the bounds the first level read, and the
    # nesting ends in RecursionError, not in a crash.
    assert 50 < main_thread_depth(stack, exhaust=True) < 30000


# Nestings through a member, each beside the same nesting through the interpreter alone
# (a built-in function, a comprehension, numpy's object arithmetic), for the table below:
# `d` levels deep, each through an element's method.
DEPTH_NESTINGS = """
import functools
import numpy as np
from tevanopy._helpers import quicksum
from tevanopy._keylist import keylist
from tevanopy._model import Model

class Term:
    def __init__(self, d, total):
        self.d, self.total = d, total

    def __radd__(self, other):
        return self.total([Term(self.d - 1, self.total)]) if self.d else 0

class Pattern:
    def __init__(self, d, pick):
        self.d, self.pick = d, pick

    def __eq__(self, other):
        if self.d:
            self.pick(Pattern(self.d - 1, self.pick))
        return False

    def __ne__(self, other):
        return True

    def __hash__(self):
        return 1

kl = keylist([(1, 2)])

def select(p):
    return kl.select(p, 2)

def comprehension(p):
    return [k for k in (1,) if k == p]

model = Model("depths")
x = model.addMVar(2)
model.update()
lin = (x + 0.0)[:]

def objects(first):
    a = np.empty(2, dtype=object)
    a[0], a[1] = first, 0.0
    return a

class Element:
    def __init__(self, d, other):
        self.d, self.other = d, other

    def __add__(self, o):
        if self.d:
            objects(Element(self.d - 1, self.other)) + self.other
        return 0.0

    __radd__ = __add__

# The route of a full MLinExpr's sum with an object array, written in Python: numpy
# hands the sum over, and __radd__ takes __add__, which takes _add_full_ndarray.
class Chain:
    __array_ufunc__ = None

    def __init__(self, arr):
        self.arr = arr

    def __radd__(self, other):
        return self.__add__(other)

    def __add__(self, other):
        return self._add_full_ndarray(other)

    def _add_full_ndarray(self, other):
        return Chain(self.arr + other)

chain = Chain(objects(1.0))

def cached(total):
    @functools.lru_cache(maxsize=None)
    def level(n):
        return total([1.0, 2.0]) if n == 0 else level(n - 1)
    return level

def mapped(total):
    def level(n):
        return total([1.0, 2.0]) if n == 0 else list(map(level, [n - 1]))[0]
    return level

NESTINGS = {
    "quicksum": lambda d: quicksum([Term(d, quicksum)]),
    "sum": lambda d: sum([Term(d, sum)]),
    "select": lambda d: select(Pattern(d, select)),
    "comprehension": lambda d: comprehension(Pattern(d, comprehension)),
    "full MLinExpr": lambda d: objects(Element(d, lin)) + lin,
    "object array": lambda d: objects(Element(d, objects(1.0))) + objects(1.0),
    "Python chain": lambda d: objects(Element(d, chain)) + chain,
    "lru_cache, quicksum": lambda d: cached(quicksum)(d),
    "lru_cache, sum": lambda d: cached(sum)(d),
    "map, quicksum": lambda d: list(map(mapped(quicksum), [d])),
    "map, sum": lambda d: list(map(mapped(sum), [d])),
}
"""

# Finds the deepest nesting of each name given by bisection, in a thread of 256 MiB (the
# recursion limit, 2,000, stops every one there), and prints the depths.
DEEPEST = """
import sys
import threading
{nestings}

def holds(nest, depth):
    try:
        nest(depth)
    except RecursionError:
        return False
    return True

def deepest(nest):
    low, high = 0, sys.getrecursionlimit()
    while high - low > 1:
        mid = (low + high) // 2
        if holds(nest, mid):
            low = mid
        else:
            high = mid
    return low

found = []
sys.setrecursionlimit(2000)
threading.stack_size(256 << 20)
thread = threading.Thread(target=lambda: found.extend(deepest(NESTINGS[n]) for n in {names!r}))
thread.start()
thread.join()
print(*found)
"""


# On 3.12 the interpreter's limit of 1,500 C levels stops select's nesting first (its
# calls from C code take four a round), at three quarters of the comprehension's less one.
SELECT_SHARE = 2 / 3 if sys.version_info[:2] == (3, 12) else 3 / 4


@pytest.mark.parametrize("ours, interpreters, share", [
    ("quicksum", "sum", 1),
    ("select", "comprehension", SELECT_SHARE),
    ("full MLinExpr", "object array", 1 / 5),
    ("full MLinExpr", "Python chain", 1),
    ("lru_cache, quicksum", "lru_cache, sum", 1),
    ("map, quicksum", "map, sum", 1),
])
def test_a_nesting_through_a_member_reaches_the_interpreters_depth(ours, interpreters, share):
    # A member call costs the interpreter's count what a built-in's call costs: the same
    # nesting through the interpreter alone goes no deeper.  A full MLinExpr's arithmetic
    # goes through its own chain of members (__radd__, __add__, _add_full_ndarray) under
    # each element's frame, which goes as deep as that chain written in Python; up to 3.11
    # they count as the interpreter counts C levels: four levels of the count an element,
    # with its frame (a fifth of the bare object array's is what a count of our own levels
    # beside the interpreter's gave).
    out = testtools.run_fresh(DEEPEST.format(nestings=DEPTH_NESTINGS, names=[ours, interpreters]))
    depth, reference = map(int, out.split())
    assert reference > 300 and depth >= int(share * reference)
