"""What help() and inspect show of every class, member and function of the package's
modules, on every supported interpreter."""

import importlib
import inspect
import pydoc

import pytest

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
