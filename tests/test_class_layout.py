"""Classes of the extension modules have the namespace a class statement gives them."""

import pytest

import testtools

# Run in a fresh interpreter: other tests patch these classes, and restoring an
# attribute moves it to the end of the namespace.
CHECK = """
import tevanopy.{module} as m
cls = m.{name}
own = list(cls.__dict__)
# A class statement with the same names (placeholders as values) gives the reference
# order, including where the interpreter puts its own entries.
ns = {{"__module__": cls.__module__, "__qualname__": cls.__qualname__}}
if "__doc__" in own[:2]:
    ns["__doc__"] = cls.__doc__
for k in own:
    if k not in ("__module__", "__doc__", "__dict__", "__weakref__", "__hash__"):
        ns[k] = lambda self: None
print(own == list(type(cls)(cls.__name__, cls.__bases__, ns).__dict__))
"""


@pytest.mark.parametrize("module, name", [("_relation", "Relation"), ("_batch", "Batch")])
def test_namespace_order_is_that_of_a_class_statement(module, name):
    assert testtools.run_fresh(CHECK.format(module=module, name=name)).split() == ["True"]


def test_static_members_show_their_own_details():
    import tevanopy._batch as batch

    new = batch.Batch.__dict__["__new__"]
    assert isinstance(new, staticmethod)
    assert (new.__name__, new.__qualname__) == ("__new__", "Batch.__new__")
    assert new.__doc__ == new.__func__.__doc__
