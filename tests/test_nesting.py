"""Nesting through Python calls (flatten, the keydict generators, and the two in turn)
stops with RecursionError, at the recursion limit or before it outruns the thread's
stack, with one count for every module."""

import sys
import textwrap
import threading

import pytest

from tevanopy._buildaids import _listify
import testtools

NESTINGS = """
from tevanopy._buildaids import _listify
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

# Runs `call` on the main thread (stack None) or in a new thread whose stack has the
# given size (0: the default), printing the name of what it raised.
RUN_NESTING = """
import threading
{setup}

def run():
    try:
        {call}
    except BaseException as exc:
        print(type(exc).__name__)

if {stack!r} is None:
    run()
else:
    threading.stack_size({stack!r})
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
"""

CALLS = {
    "endless flatten": "_listify(1).flatten([Endless()])",
    "flatten overridden": "Relisting(1).flatten([Endless()])",
    "keys() returning self": "list(KeysAreSelf({1: 2}))",
    "keydict, then flatten": "list(KeysFlatten({1: 2}))",
    "flatten, then keydict": "_listify(1).flatten([KeysFlatten({1: 2})])",
    "5,000-deep list": "_listify(1).flatten(deep_list(5000))",
}
STACKS = {"256 KiB thread": 256 << 10, "1 MiB thread": 1 << 20, "default thread": 0, "main thread": None}
# At 256 KiB the interpreter's own comparison of a 5,000-deep list overflows from 3.12 on.
CELLS = [(c, s) for c in CALLS for s in STACKS if (c, s) != ("5,000-deep list", "256 KiB thread")]


@pytest.mark.parametrize("case, stack", CELLS)
def test_nesting_raises_recursion_error(case, stack):
    # In a fresh interpreter each, where a crash fails the one case instead of the suite.
    code = RUN_NESTING.format(setup=NESTINGS, call=CALLS[case], stack=STACKS[stack])
    assert testtools.run_fresh(code).strip() == "RecursionError"


@pytest.fixture
def alternation_rounds():
    """A function giving the rounds of keydict and flatten in turn that one nesting
    makes before its RecursionError."""
    space = {}
    exec(textwrap.dedent(NESTINGS), space)
    cls = space["KeysFlatten"]

    def rounds():
        cls.rounds = 0
        with pytest.raises(RecursionError):
            list(cls({1: 2}))
        return cls.rounds

    return rounds


def test_alternation_of_modules_counts_each_level_once(alternation_rounds):
    # Each round holds a level of flatten's module and one of the keydict's: one count
    # for both stops the rounds at half the recursion limit (or earlier, where the
    # interpreter counts the Python frames in between too), not at the limit.  The
    # levels are all given back: a second nesting goes as deep as the first.
    first, second = alternation_rounds(), alternation_rounds()
    limit = sys.getrecursionlimit()
    assert limit // 4 < first <= limit // 2 and second == first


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
