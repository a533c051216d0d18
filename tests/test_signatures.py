"""What help() and inspect show of every class, member and function of the package's
modules, on every supported interpreter."""

import importlib
import inspect
import pydoc
import re
import sys

import pytest

from tevanopy._attrio import _settypedattrlist
from tevanopy._helpers import quicksum
from tevanopy._keydict import keydict
from tevanopy._keylist import keylist
from tevanopy._ndexpr import MLinExpr, MVar, concatenate

MODULES = ["_ndexpr", "_attrio", "_relation", "_batch", "_keylist", "_keydict", "_helpers", "_buildaids",
           "curvefns"]


def _own(module):
    """The classes and functions a module defines (not those it imports)."""
    mod = importlib.import_module(f"tevanopy.{module}")
    return [(name, obj) for name, obj in sorted(vars(mod).items())
            if getattr(obj, "__module__", None) == mod.__name__ and (inspect.isclass(obj) or callable(obj))]


OWN = [(module, name, obj) for module in MODULES for name, obj in _own(module)]
CLASSES = [(f"{module}.{name}", obj) for module, name, obj in OWN if inspect.isclass(obj)]


def _members(cls):
    """Every callable member of the class as it is read (bound class and static methods,
    unbound methods) and every property's getter."""
    for name, raw in vars(cls).items():
        if isinstance(raw, property):
            yield name, raw.fget
        elif isinstance(raw, (classmethod, staticmethod)) or callable(raw):
            yield name, getattr(cls, name)


def test_every_module_has_classes_or_functions():
    assert {module for module, _, _ in OWN} == set(MODULES)


@pytest.mark.parametrize("name, cls", CLASSES, ids=[n for n, _ in CLASSES])
def test_class_signature_is_its_constructor_without_the_instance(name, cls):
    init = inspect.signature(cls.__init__)
    first, *rest = init.parameters.values()
    assert first.name == "self"
    assert inspect.signature(cls) == init.replace(parameters=rest)


@pytest.mark.parametrize("name, cls", CLASSES, ids=[n for n, _ in CLASSES])
def test_every_member_has_a_signature(name, cls):
    missing = []
    for member, obj in _members(cls):
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as exc:
            missing.append((member, str(exc)))
    assert missing == []


@pytest.mark.parametrize("module, name, obj", [o for o in OWN if not inspect.isclass(o[2])],
                         ids=[f"{m}.{n}" for m, n, o in OWN if not inspect.isclass(o)])
def test_module_function_signature(module, name, obj):
    params = inspect.signature(obj).parameters
    assert "module" not in params and all(p.kind is not p.POSITIONAL_ONLY for p in params.values())


@pytest.mark.parametrize("module, name, obj", OWN, ids=[f"{m}.{n}" for m, n, _ in OWN])
def test_help_renders(module, name, obj):
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    assert name in text


class Py:
    """Python functions of the signatures of SIGNATURE_KINDS."""

    def __init__(self, /, wraponly=None, matmulparts=None, b=None):
        pass

    def none(self, /):
        pass

    def one(self, /, attrname):
        pass

    def optional(self, /, axis=None):
        pass

    def two(self, /, attrname, value):
        pass

    def required_and_optional(self, /, key, default=None):
        pass

    def optionals(self, /, offset=0, axis1=0, axis2=1):
        pass

    def star(self, /, *vals):
        pass

    def required_and_star(self, /, d, *vals):
        pass

    def star_and_keyword(self, /, *shape, order="C"):
        pass

    def keywords_only(self, /, *, key=None, reverse=False):
        pass

    @classmethod
    def class_one(cls, /, shape):
        pass

    @classmethod
    def class_required_and_optional(cls, /, fromobj, force_full=False):
        pass

    @staticmethod
    def static_one(varlist):
        pass


def function_one(list):
    pass


def function_required_and_optional(tup, axis=0):
    pass


def function_five(obj, attrname, attrtype, indlist, newval):
    pass


# One member of each kind of signature that the members have: (the member, given the
# matrix variable x, a keylist and a keydict; the Python callable of the same signature;
# the member's name in error texts).
SIGNATURE_KINDS = {
    "no arguments": (lambda x, kl, kd: x.copy, Py().none, "MVar.copy"),
    "one argument": (lambda x, kl, kd: x.getAttr, Py().one, "MVar.getAttr"),
    "one optional": (lambda x, kl, kd: x.sum, Py().optional, "MVar.sum"),
    "two arguments": (lambda x, kl, kd: x.setAttr, Py().two, "MVar.setAttr"),
    "required and optional": (lambda x, kl, kd: kd.setdefault, Py().required_and_optional, "keydict.setdefault"),
    "three optional": (lambda x, kl, kd: x.diagonal, Py().optionals, "MVar.diagonal"),
    "*args": (lambda x, kl, kd: kl.select, Py().star, "keylist.select"),
    "required and *args": (lambda x, kl, kd: kd.prod, Py().required_and_star, "keydict.prod"),
    "*args and a keyword-only": (lambda x, kl, kd: x.reshape, Py().star_and_keyword, "MVar.reshape"),
    "keyword-only": (lambda x, kl, kd: kl.sort, Py().keywords_only, "keylist.sort"),
    "constructor": (lambda x, kl, kd: MLinExpr, Py, "MLinExpr.__init__"),
    "class method": (lambda x, kl, kd: MLinExpr.zeros, Py.class_one, "MLinExpr.zeros"),
    "class method, required and optional": (lambda x, kl, kd: MLinExpr._from_mvar, Py.class_required_and_optional,
                                            "MLinExpr._from_mvar"),
    "static method": (lambda x, kl, kd: MVar.fromlist, Py.static_one, "MVar.fromlist"),
    "function": (lambda x, kl, kd: quicksum, function_one, "quicksum"),
    "function, required and optional": (lambda x, kl, kd: concatenate, function_required_and_optional,
                                        "concatenate"),
    "function, five arguments": (lambda x, kl, kd: _settypedattrlist, function_five, "_settypedattrlist"),
}


class Keyword(str):
    """A keyword of a str subclass, read by its text like any other."""


def near_misses(name):
    """Keywords near `name` by the interpreter's rule for "Did you mean" (3.13 on), or
    just beyond it: a letter dropped (the empty keyword, from a one-letter name), added,
    or replaced by an ASCII or a non-ASCII letter; the first letter in the other case,
    every letter so; a lone surrogate added (no UTF-8 form); a str subclass."""
    return list(dict.fromkeys([name[:-1], name + "s", name[:-1] + "3", name[:-1] + "é",
                               name[0].swapcase() + name[1:], name.upper(), name + "\udc80"])) + [Keyword(name[1:])]


def wrong_calls(sig):
    """Every combination of a positional count (none, one short of the required, the
    required, one too many) with keywords (none, unknown, one given twice, a keyword-only
    one, the instance's name, and unknown and twice in both orders; near misses of every
    name, the instance's included, alone, beside one given twice and beside the
    instance's name) that binds nothing."""
    params = list(sig.parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    required = [p for p in positional if p.default is p.empty]
    kwonly = [p.name for p in params if p.kind is p.KEYWORD_ONLY]
    counts = {0, max(len(required) - 1, 0), len(required), len(positional) + 1}
    twice = [positional[0].name] if positional else []
    near = [k for p in [p.name for p in positional] + kwonly + ["self", "cls"] for k in near_misses(p)]
    keywords = [[], ["bogus"], twice, kwonly[:1], ["self"], ["cls"], ["bogus"] + twice, twice + ["bogus"],
                kwonly[:1] + ["bogus"], *[[k] for k in near], [near[0]] + twice, twice + [near[0]],
                [near[0], "self"]]
    return [(n, names) for n in sorted(counts) for names in keywords]


def python_text(fn, args, kwargs, name):
    """The TypeError that a Python callable raises, with the name that 3.10 and newer give
    it (its qualified name) replaced by `name`; None where the call binds."""
    try:
        fn(*args, **kwargs)
    except TypeError as exc:
        text = str(exc)
    else:
        return None
    target = fn.__init__ if inspect.isclass(fn) else fn
    own = target.__qualname__ if sys.version_info >= (3, 10) else target.__name__
    assert text.startswith(own + "()"), text
    return name + text[len(own):]


@pytest.mark.parametrize("kind", list(SIGNATURE_KINDS))
def test_argument_errors_are_those_of_a_python_function(x, kind):
    # The same texts in the same order as the interpreter's: the keywords first, one by
    # one, then the positional count, then what is missing; with the qualified name.
    get, py, name = SIGNATURE_KINDS[kind]
    member = get(x, keylist([1, 2]), keydict({1: 2}))
    assert inspect.signature(member) == inspect.signature(py)
    compared, differ = 0, []
    for n, names in wrong_calls(inspect.signature(py)):
        args, kwargs = (0,) * n, dict.fromkeys(names, 0)
        expected = python_text(py, args, kwargs, name)
        if expected is None:
            continue
        with pytest.raises(TypeError) as info:
            member(*args, **kwargs)
        if str(info.value) != expected:
            differ.append((n, names, str(info.value), expected))
        compared += 1
    assert differ == []
    assert compared >= 10


# The module functions and the class and static methods, which need no instance, with
# Python functions of their signatures: their own parameter names meet near misses.
# (Batch.__new__ takes any keyword.)
NO_INSTANCE = [(f"{module}.{name}", obj) for module, name, obj in OWN if not inspect.isclass(obj)] + [
    (f"{cname}.{name}", getattr(cls, name)) for cname, cls in CLASSES for name, raw in vars(cls).items()
    if isinstance(raw, (classmethod, staticmethod)) and name != "__new__"]


@pytest.mark.parametrize("name, member", NO_INSTANCE, ids=[n for n, _ in NO_INSTANCE])
def test_near_miss_keywords_meet_a_python_functions_texts(name, member):
    sig = inspect.signature(member)
    namespace = {}
    exec(f"def py{sig}: pass", namespace)
    compared, differ = 0, []
    for key in [k for p in sig.parameters for k in near_misses(p)]:
        expected = python_text(namespace["py"], (), {key: 0}, member.__qualname__)
        if expected is None:  # a near miss of one name is another ("A" of "a")
            continue
        with pytest.raises(TypeError) as info:
            member(**{key: 0})
        if str(info.value) != expected:
            differ.append((key, str(info.value), expected))
        compared += 1
    assert differ == []
    assert compared >= len(near_misses("x"))


@pytest.mark.parametrize("kwargs, text", [
    ({"bogus": 1}, "MVar.sum() got an unexpected keyword argument 'bogus'"),
    ({"axis": 1}, "MVar.sum() got multiple values for argument 'axis'"),
    ({"axs": 1}, "MVar.sum() got an unexpected keyword argument 'axs'"
                 + (". Did you mean 'axis'?" if sys.version_info >= (3, 13) else "")),
])
def test_a_keyword_fault_is_reported_before_too_many_positionals(x, kwargs, text):
    with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
        x.sum(0, 1, **kwargs)
