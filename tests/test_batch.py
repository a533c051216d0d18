"""Batch request handles: opening, attributes, actions, the JSON solution and the
release of the library handle exactly once."""

import copy
import gc
import inspect
import itertools
import pickle
import sys
import uuid
import weakref

import pytest

from tevanopy import _batch
from tevanopy import _model
from tevanopy._batch import Batch
from tevanopy._core import tevano
from tevanopy._exception import TevanoError
from tevanopy._tvx import TVX
import testtools

FREED = "Batch has already been freed"
CLOSED_REPR = "<tevanopy.Batch, invalid or closed state>"
LIBRARY_NAMES = ["BatchID", "BatchStatus", "BatchErrorCode", "BatchErrorMessage", "BatchNote"]

BATCH_CALLS = [
    "TVXgetbatch", "TVXgetbatchenv", "TVXfreebatch", "TVXabortbatch", "TVXretrybatch",
    "TVXdiscardbatch", "TVXupdatebatch", "TVXgetbatchattrflags", "TVXgetbatchintattr",
    "TVXgetbatchstrattr", "TVXgetnumbatchattributes", "TVXgetbatchattrname",
    "TVXgetbatchjsonsolution", "TVXwritebatchjsonsolution", "TVXfree",
]

SUBMITTED, ABORTED, FAILED, COMPLETED = 3, 4, 5, 6
INJECTED = 10005  # a library code used for injected failures

_serial = itertools.count()


def calls(name):
    return _model._test_calls(name)


class CallLog:
    """Library call counts since creation."""

    def __init__(self):
        self.start = {n: calls(n) for n in BATCH_CALLS}

    def __getitem__(self, name):
        return calls(name) - self.start[name]

    def total(self):
        return sum(self[n] for n in BATCH_CALLS)


def register(status=SUBMITTED, error_code=0, error_message="", json=None):
    batch_id = f"req-{next(_serial)}-{uuid.uuid4().hex[:8]}"
    _model._test_add_batch(batch_id, status, error_code, error_message, json)
    return batch_id


@pytest.fixture
def opened():
    """Factory of open handles on fresh requests; whatever is still open is released."""
    made = []

    def make(**kw):
        b = Batch(register(**kw))
        made.append(b)
        return b

    yield make
    for b in made:
        b.dispose()


def assert_freed(excinfo):
    assert excinfo.value.args == (0, FREED)


# ---- class and module ---------------------------------------------------------------

MEMBERS = [
    "__new__", "__init__", "__getattr__", "__setattr__", "__del__", "dispose", "close",
    "__enter__", "__exit__", "__eq__", "__repr__", "__dir__",
    "abort", "retry", "discard", "update", "getJSONSolution", "writeJSONSolution",
]
DOCUMENTED = {"dispose", "close", "abort", "retry", "discard", "update", "getJSONSolution",
              "writeJSONSolution"}


def test_class_attributes_and_member_order():
    assert Batch.__module__ == "tevanopy._batch"
    assert Batch.__qualname__ == "Batch"
    assert Batch.__bases__ == (object,)
    for name in ["BatchID", "BatchStatus", "BatchErrorCode", "BatchErrorMessage", "dispose"]:
        assert name in Batch.__doc__
    assert [k for k in vars(Batch) if k in MEMBERS] == MEMBERS
    assert isinstance(vars(Batch)["__new__"], staticmethod)
    assert Batch.__hash__ is None
    for name in MEMBERS:
        doc = getattr(Batch, name).__doc__
        assert (doc is not None) == (name in DOCUMENTED), name


@pytest.mark.parametrize("member, params", [
    ("__new__", ["cls", "args", "kwargs"]),
    ("__init__", ["self", "batchID", "env"]),
    ("__getattr__", ["self", "name"]),
    ("__setattr__", ["self", "name", "value"]),
    ("__exit__", ["self", "exc_type", "exc_value", "traceback"]),
    ("__eq__", ["self", "other"]),
    ("writeJSONSolution", ["self", "filename"]),
])
def test_parameter_names(member, params):
    assert list(inspect.signature(getattr(Batch, member)).parameters) == params


def test_module_namespace_names():
    for name in ["tevano", "TevanoError", "TVX", "_bytestostring", "_stringtobytes", "Batch"]:
        assert name in vars(_batch), name
    assert _batch.TevanoError is TevanoError
    assert _batch.sys is sys


# ---- opening ------------------------------------------------------------------------

def test_open_and_read_attributes(opened):
    b = opened(status=FAILED, error_code=17, error_message="solver crashed")
    assert isinstance(b.BatchID, str) and b.BatchID.startswith("req-")
    assert (b.BatchStatus, b.BatchErrorCode, b.BatchErrorMessage) == (FAILED, 17, "solver crashed")
    assert b.batchstatus == b.BATCHSTATUS == b.BatchStatus
    assert type(b.BatchStatus) is int


def test_state_fields_of_an_open_handle():
    env = tevano._getdefaultenv()
    b = Batch(batchID=register(), env=env)
    fields = vars(b)
    assert list(fields) == ["_cbatch", "_cenv", "_uenv"]
    assert fields["_uenv"] is env
    assert fields["_cbatch"] is not None and fields["_cenv"] is not None
    b.dispose()
    assert vars(b) == {"_cbatch": None, "_cenv": None, "_uenv": None}


def test_int_identifier_opens_its_decimal_text():
    number = 900000 + next(_serial)
    _model._test_add_batch(str(number))
    b = Batch(number)
    assert b.BatchID == str(number)
    b.dispose()


@pytest.mark.parametrize("explicit_env", [False, True])
def test_unknown_identifier(explicit_env):
    env = tevano._getdefaultenv()
    log = CallLog()
    b = Batch.__new__(Batch)
    with pytest.raises(TevanoError) as excinfo:
        if explicit_env:
            b.__init__("no-such-request", env)
        else:
            b.__init__("no-such-request")
    code, detail = excinfo.value.args
    assert code == TVX.ERROR_BATCH
    assert detail is env  # the environment actually used
    assert "no-such-request" in str(excinfo.value)
    assert vars(b) == {"_cbatch": None}
    assert repr(b) == CLOSED_REPR
    del b
    gc.collect()
    assert log["TVXgetbatch"] == 1
    assert log["TVXfreebatch"] == 0


def test_default_environment_is_looked_up_for_each_handle(monkeypatch):
    used = []

    class Core:
        @staticmethod
        def _getdefaultenv():
            used.append(1)
            return tevano._getdefaultenv()

    monkeypatch.setattr(_batch, "tevano", Core)
    a, b = Batch(register()), Batch(register())
    assert len(used) == 2
    a.dispose()
    b.dispose()


def test_environment_without_handle_raises_attribute_error():
    with pytest.raises(AttributeError):
        Batch(register(), env=object())


def test_new_ignores_arguments():
    b = Batch.__new__(Batch, 1, 2, key=3)
    assert type(b) is Batch
    assert vars(b) == {"_cbatch": None}


def test_embedded_nul_is_refused_before_the_library(opened, tmp_path):
    b = opened(json="{}")
    log = CallLog()
    with pytest.raises(ValueError, match="embedded null character"):
        Batch("req\0x")
    with pytest.raises(ValueError, match="embedded null character"):
        getattr(b, "batch\0status")
    with pytest.raises(ValueError, match="embedded null character"):
        setattr(b, "batch\0status", 1)
    target = tmp_path / "out.json"
    with pytest.raises(ValueError, match="embedded null character"):
        b.writeJSONSolution(str(target) + "\0x")
    assert log.total() == 0
    assert not target.exists()


def test_identifier_conversion_that_opens_the_handle_again_loses_nothing():
    first, second = register(), register()
    b = Batch.__new__(Batch)

    class Identifier:
        def __str__(self):
            b.__init__(first)
            return second

    log = CallLog()
    b.__init__(Identifier())
    assert b.BatchID == second
    b.dispose()
    assert log["TVXgetbatch"] == 2 and log["TVXfreebatch"] == 2


# ---- reading ------------------------------------------------------------------------

def test_unknown_attribute_carries_the_environment_text(opened):
    b = opened()
    with pytest.raises(AttributeError) as excinfo:
        b.NoSuchThing
    assert len(excinfo.value.args) == 1
    assert "nosuchthing" in excinfo.value.args[0]  # the library is asked in lower case
    assert not hasattr(b, "nosuch")
    assert getattr(b, "nosuch", 7) == 7


def test_underscore_names_are_not_special_when_read(opened):
    b = opened()
    log = CallLog()
    with pytest.raises(AttributeError):
        b._unset
    assert log["TVXgetbatchattrflags"] == 1


def test_flags_failure_gives_the_environment_text(opened):
    b = opened()
    _model._test_fail_next("TVXgetbatchattrflags", INJECTED, "injected flags failure")
    with pytest.raises(AttributeError) as excinfo:
        b.BatchStatus
    assert excinfo.value.args == ("injected flags failure",)


def test_attribute_of_an_unserved_type(opened):
    b = opened()
    with pytest.raises(TevanoError) as excinfo:
        b.BatchNote
    assert excinfo.value.args == (TVX.INTERNAL, "Unexpected internal error")


@pytest.mark.parametrize("access", [
    lambda b: b.BatchNote,
    lambda b: setattr(b, "BatchNote", 1.5),
], ids=["read", "write"])
def test_internal_error_code_is_the_bound_constant(opened, monkeypatch, access):
    class Constants:
        INTERNAL = object()  # not convertible to a C integer

    b = opened()
    monkeypatch.setattr(_batch, "TVX", Constants)
    with pytest.raises(TevanoError) as excinfo:
        access(b)
    assert excinfo.value.args[0] is Constants.INTERNAL
    assert excinfo.value.args[1] == "Unexpected internal error"


@pytest.mark.parametrize("getter, name", [
    ("TVXgetbatchintattr", "BatchStatus"),
    ("TVXgetbatchstrattr", "BatchID"),
])
def test_failed_value_getter_raises(opened, getter, name):
    b = opened()
    _model._test_fail_next(getter, INJECTED, "getter refused")
    with pytest.raises(TevanoError) as excinfo:
        getattr(b, name)
    assert excinfo.value.args[0] == INJECTED
    assert excinfo.value.args[1] is b


def test_values_are_refreshed_by_update(opened):
    b = opened(status=SUBMITTED)
    _model._test_add_batch(b.BatchID, COMPLETED, 0, "", "{}")
    assert b.BatchStatus == SUBMITTED  # the library's cached value
    b.update()
    assert b.BatchStatus == COMPLETED


@pytest.mark.parametrize("access", [
    lambda b: b.BatchStatus,
    lambda b: setattr(b, "BatchStatus", 1),
], ids=["read", "write"])
def test_name_conversion_that_releases_the_handle(monkeypatch, access):
    b = Batch(register())
    convert = _batch._stringtobytes

    def releasing(text):
        b.dispose()
        return convert(text)

    monkeypatch.setattr(_batch, "_stringtobytes", releasing)
    log = CallLog()
    with pytest.raises(TevanoError) as excinfo:
        access(b)
    assert_freed(excinfo)
    assert log["TVXfreebatch"] == 1 and log["TVXgetbatchattrflags"] == 0


# ---- writing ------------------------------------------------------------------------

def test_refusal_text_needs_a_str_name(opened, monkeypatch):
    b = opened()
    convert = _batch._stringtobytes
    monkeypatch.setattr(_batch, "_stringtobytes", lambda s: s if isinstance(s, bytes) else convert(s))
    with pytest.raises(TypeError, match="can only concatenate str"):
        b.__setattr__(b"BatchStatus", 1)


def test_underscore_names_are_instance_fields(opened):
    b = opened()
    log = CallLog()
    b._note = [1]
    assert vars(b)["_note"] == [1]
    b.dispose()
    b._after = 2
    assert vars(b)["_after"] == 2
    del b._after
    assert "_after" not in vars(b)
    assert log["TVXgetbatchattrflags"] == 0


@pytest.mark.parametrize("name, exc, text", [
    ("BatchStatus", AttributeError, "Attribute 'BatchStatus' cannot be set"),
    ("batchstatus", AttributeError, "Attribute 'batchstatus' cannot be set"),
    ("BatchID", AttributeError, "Attribute 'BatchID' cannot be set"),
    ("BatchNote", TevanoError, None),
    ("NoSuchThing", AttributeError, None),
    ("", IndexError, "string index out of range"),
])
def test_public_writes_always_fail(opened, name, exc, text):
    b = opened()
    with pytest.raises(exc) as excinfo:
        setattr(b, name, 1.5)
    if text is not None:
        assert excinfo.value.args == (text,)
    elif exc is TevanoError:
        assert excinfo.value.args == (TVX.INTERNAL, "Unexpected internal error")
    else:
        assert "nosuchthing" in excinfo.value.args[0]
    assert name not in vars(b)


# ---- actions ------------------------------------------------------------------------

def test_abort_retry_discard(opened):
    b = opened(status=SUBMITTED, json='{"x": 1}')
    assert b.abort() is None
    b.update()
    assert b.BatchStatus == ABORTED
    assert b.retry() is None
    b.update()
    assert b.BatchStatus == SUBMITTED
    assert b.getJSONSolution() == '{"x": 1}'
    assert b.discard() is None
    with pytest.raises(TevanoError) as excinfo:
        b.getJSONSolution()
    assert excinfo.value.args[1] is b


@pytest.mark.parametrize("action", ["abort", "retry", "discard", "update"])
def test_action_refused_by_the_library(opened, action):
    b = opened(status=FAILED)
    _model._test_fail_next("TVX%sbatch" % action, INJECTED, "refused")
    with pytest.raises(TevanoError) as excinfo:
        getattr(b, action)()
    assert excinfo.value.args[0] == INJECTED
    assert excinfo.value.args[1] is b


def test_abort_of_a_finished_request(opened):
    b = opened(status=COMPLETED)
    with pytest.raises(TevanoError) as excinfo:
        b.abort()
    assert excinfo.value.args[0] == TVX.ERROR_BATCH


# ---- JSON solution ------------------------------------------------------------------

@pytest.mark.parametrize("stored, expected", [
    ('{"objective": 1.5, "name": "caf\u00e9"}', '{"objective": 1.5, "name": "caf\u00e9"}'),
    (b"", ""),
])
def test_json_solution_text(opened, stored, expected):
    b = opened(json=stored)
    log = CallLog()
    assert b.getJSONSolution() == expected
    assert log["TVXfree"] == 1


def test_json_solution_invalid_utf8_is_released_first(opened):
    b = opened(json=b'{"x": "\xff\xfe"}')
    log = CallLog()
    with pytest.raises(UnicodeDecodeError):
        b.getJSONSolution()
    assert log["TVXfree"] == 1


@pytest.mark.parametrize("inject", [False, True])
def test_json_solution_failure_frees_nothing(opened, inject):
    b = opened(json=None if not inject else "{}")
    if inject:
        _model._test_fail_next("TVXgetbatchjsonsolution", INJECTED, "no json")
    log = CallLog()
    with pytest.raises(TevanoError) as excinfo:
        b.getJSONSolution()
    assert excinfo.value.args[1] is b
    if inject:
        assert excinfo.value.args[0] == INJECTED
    assert log["TVXfree"] == 0


def test_write_json_solution(opened, tmp_path):
    text = '{"objective": 2, "status": "caf\u00e9"}'
    b = opened(json=text)
    target = tmp_path / "sol.json"
    assert b.writeJSONSolution(str(target)) is None
    assert target.read_bytes() == text.encode()
    other = tmp_path / "kw.json"
    b.writeJSONSolution(filename=str(other))
    assert other.read_text(encoding="utf-8") == text


def test_write_json_solution_failures(opened, tmp_path):
    b = opened(json="{}")
    log = CallLog()
    with pytest.raises(TypeError):
        b.writeJSONSolution(tmp_path / "path.json")  # no path-like conversion
    assert log["TVXwritebatchjsonsolution"] == 0
    with pytest.raises(TevanoError) as excinfo:
        b.writeJSONSolution(str(tmp_path / "missing-dir" / "x.json"))
    assert excinfo.value.args[0] == TVX.ERROR_FILE_WRITE
    assert excinfo.value.args[1] is b


# ---- release ------------------------------------------------------------------------

def _release_by_dispose(b):
    assert b.dispose() is None


def _release_by_close(b):
    assert b.close() is None


def _release_by_with(b):
    with b as inside:
        assert inside is b


def _release_by_exit(b):
    assert b.__exit__(exc_type=None, exc_value=None, traceback=None) is False


@pytest.mark.parametrize("release", [_release_by_dispose, _release_by_close, _release_by_with,
                                     _release_by_exit])
def test_release_frees_exactly_once(release):
    b = Batch(register())
    log = CallLog()
    release(b)
    assert log["TVXfreebatch"] == 1
    assert vars(b) == {"_cbatch": None, "_cenv": None, "_uenv": None}
    assert b.dispose() is None and b.close() is None
    del b
    gc.collect()
    assert log["TVXfreebatch"] == 1


def test_destruction_frees_exactly_once():
    b = Batch(register())
    log = CallLog()
    del b
    gc.collect()
    assert log["TVXfreebatch"] == 1


def test_with_block_propagates_and_releases():
    b = Batch(register())
    log = CallLog()
    with pytest.raises(KeyError):
        with b:
            raise KeyError("inside")
    assert log["TVXfreebatch"] == 1
    assert repr(b) == CLOSED_REPR


def test_exit_requires_three_arguments(opened):
    b = opened()
    with pytest.raises(TypeError):
        b.__exit__()


def test_refused_release_still_releases():
    b = Batch(register())
    _model._test_fail_next("TVXfreebatch", INJECTED, "release refused")
    log = CallLog()
    with pytest.raises(TevanoError) as excinfo:
        b.dispose()
    assert excinfo.value.args[0] == INJECTED
    assert excinfo.value.args[1] is b
    str(excinfo.value)  # a text is built although the batch has no environment any more
    assert vars(b)["_cbatch"] is None
    b.dispose()
    assert log["TVXfreebatch"] == 1


def test_refused_release_in_destructor_is_reported(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    b = Batch(register())
    _model._test_fail_next("TVXfreebatch", INJECTED, "release refused")
    log = CallLog()
    del b
    gc.collect()
    assert log["TVXfreebatch"] == 1
    assert len(seen) == 1 and isinstance(seen[0].exc_value, TevanoError)


@pytest.mark.parametrize("refuse", [True, False], ids=["raising", "ignoring"])
def test_subclass_that_keeps_the_freed_handle_is_not_freed_twice(refuse):
    class Keeping(Batch):
        def __setattr__(self, name, value):
            if name == "_cbatch" and value is None and "_cenv" in vars(self):
                if refuse:
                    raise KeyError(name)
                return
            super().__setattr__(name, value)

    b = Keeping(register())
    log = CallLog()
    try:
        b.dispose()
    except KeyError:
        assert refuse
    assert vars(b)["_cbatch"] is None
    assert b.dispose() is None
    del b
    gc.collect()
    assert log["TVXfreebatch"] == 1


def test_environment_outlives_the_release():
    """The environment the batch was opened with stays alive until the batch is freed."""
    class Env:
        pass

    env = Env()
    env._cenv = tevano._getdefaultenv()._cenv
    frees_when_env_died = []
    weakref.finalize(env, lambda: frees_when_env_died.append(calls("TVXfreebatch")))
    b = Batch(register(), env=env)
    ref = weakref.ref(env)
    del env
    gc.collect()
    assert ref() is not None  # held by the batch
    before = calls("TVXfreebatch")
    b.dispose()
    gc.collect()
    assert ref() is None
    assert frees_when_env_died == [before + 1]


def _write_released(b):
    b.BatchStatus = 1


@pytest.mark.parametrize("operation", [
    lambda b: b.abort(),
    lambda b: b.retry(),
    lambda b: b.discard(),
    lambda b: b.update(),
    lambda b: b.getJSONSolution(),
    lambda b: b.writeJSONSolution("x.json"),
    lambda b: b.writeJSONSolution(123),
    lambda b: b.BatchID,
    lambda b: b.__getattr__("__deepcopy__"),
    _write_released,
    lambda b: b == b,
    lambda b: b != 42 and b == Batch.__new__(Batch),
], ids=["abort", "retry", "discard", "update", "getJSON", "writeJSON", "writeJSON-int", "read",
        "read-dunder", "write", "eq", "eq-fresh"])
def test_released_handle_refuses_without_library_calls(tmp_path, monkeypatch, operation):
    monkeypatch.chdir(tmp_path)
    b = Batch(register(json="{}"))
    b.dispose()
    log = CallLog()
    with pytest.raises(TevanoError) as excinfo:
        operation(b)
    assert_freed(excinfo)
    assert log.total() == 0
    assert not (tmp_path / "x.json").exists()


def test_released_handle_listing_and_text():
    b = Batch(register())
    b.dispose()
    log = CallLog()
    names = dir(b)
    assert not set(LIBRARY_NAMES) & set(names)
    assert "_cbatch" in names and "dispose" in names
    assert repr(b) == str(b) == CLOSED_REPR
    assert log.total() == 0


# ---- re-initialisation and half-open handles ----------------------------------------

def test_init_again_releases_the_old_handle():
    first, second = register(), register()
    b = Batch(first)
    log = CallLog()
    b.__init__(second)
    assert log["TVXfreebatch"] == 1 and log["TVXgetbatch"] == 1
    assert b.BatchID == second
    b.dispose()
    assert log["TVXfreebatch"] == 2


def test_init_again_with_refused_release_opens_nothing():
    b = Batch(register())
    _model._test_fail_next("TVXfreebatch", INJECTED, "release refused")
    log = CallLog()
    with pytest.raises(TevanoError) as excinfo:
        b.__init__(register())
    assert excinfo.value.args[1] is b
    assert log["TVXfreebatch"] == 1 and log["TVXgetbatch"] == 0
    assert vars(b) == {"_cbatch": None, "_cenv": None, "_uenv": None}


def test_half_open_handle():
    batch_id = register()
    b = Batch.__new__(Batch)
    _model._test_fail_next("TVXgetbatchenv", INJECTED, "no environment")
    log = CallLog()
    with pytest.raises(ValueError):  # the wrapper refuses the missing environment
        b.__init__(batch_id)
    assert vars(b)["_cbatch"] is not None and "_cenv" not in vars(b)
    assert b.BatchID == batch_id  # reads need the batch only
    with pytest.raises(AttributeError) as excinfo:
        b.nosuch
    assert excinfo.value.args == ("",)
    assert not set(LIBRARY_NAMES) & set(dir(b))
    assert repr(b) == f"<tevanopy.Batch, ID {batch_id}>"
    b.dispose()
    b.dispose()
    assert log["TVXfreebatch"] == 1


def test_half_open_handle_is_freed_by_destruction():
    b = Batch.__new__(Batch)
    _model._test_fail_next("TVXgetbatchenv", INJECTED, "no environment")
    with pytest.raises(ValueError):
        b.__init__(register())
    log = CallLog()
    del b
    gc.collect()
    assert log["TVXfreebatch"] == 1


def test_object_made_without_new():
    b = object.__new__(Batch)
    log = CallLog()
    with pytest.raises(TevanoError) as excinfo:
        b.BatchStatus
    assert_freed(excinfo)
    assert repr(b) == CLOSED_REPR
    assert "dispose" in dir(b)
    assert b.dispose() is None
    assert vars(b) == {"_cenv": None, "_uenv": None}
    assert log.total() == 0


# ---- equality, text form, listing ---------------------------------------------------

def test_equality(opened):
    batch_id = register()
    a, b = Batch(batch_id), Batch(batch_id)
    c = opened()
    assert a == b and not (a != b)
    assert a != c and not (a == c)
    assert (a == 42) is False and (a != 42) is True
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}

    class Sub(Batch):
        pass

    s = Sub(batch_id)
    assert a == s and s == a
    for h in (a, b, s):
        h.dispose()


def test_equality_with_released_handle(opened):
    a = opened()
    b = Batch(a.BatchID)
    b.dispose()
    for compare in (lambda: a == b, lambda: b == a, lambda: a != b):
        with pytest.raises(TevanoError) as excinfo:
            compare()
        assert_freed(excinfo)


def test_repr(opened):
    b = opened()
    assert repr(b) == str(b) == f"<tevanopy.Batch, ID {b.BatchID}>"
    _model._test_fail_next("TVXgetbatchstrattr", INJECTED, "refused")
    with pytest.raises(TevanoError):
        repr(b)


def test_dir_of_an_open_handle(opened):
    b = opened()
    b._extra = 1
    names = dir(b)
    assert names == sorted(set(names))
    for name in LIBRARY_NAMES + ["_cbatch", "_cenv", "_uenv", "_extra", "abort", "__init__"]:
        assert name in names, name
    assert "batchstatus" not in names


@pytest.mark.parametrize("failing, missing", [
    ("TVXgetnumbatchattributes", LIBRARY_NAMES),
    ("TVXgetbatchattrname", ["BatchID"]),
])
def test_dir_skips_what_the_library_refuses(opened, failing, missing):
    b = opened()
    _model._test_fail_next(failing, INJECTED, "refused")
    names = dir(b)
    for name in LIBRARY_NAMES:
        assert (name in names) == (name not in missing), name


# ---- ownership cannot be duplicated -------------------------------------------------

@pytest.mark.parametrize("duplicate, exc", [
    (copy.copy, TevanoError),
    (copy.deepcopy, TypeError),  # the copy of the state refuses the handle first
    (lambda b: pickle.loads(pickle.dumps(b)), TypeError),
])
def test_copies_are_refused(duplicate, exc):
    b = Batch(register())
    log = CallLog()
    with pytest.raises(exc):
        duplicate(b)
    del b
    gc.collect()
    assert log["TVXfreebatch"] == 1


def test_open_handle_at_interpreter_exit():
    """A handle still open when the interpreter exits is released without a crash."""
    code = (
        "from tevanopy import _model\n"
        "from tevanopy._batch import Batch\n"
        "_model._test_add_batch('at-exit', 3, 0, '', '{}')\n"
        "kept = Batch('at-exit')\n"
        "cycle = [kept]\n"
        "cycle.append(cycle)\n"
    )
    testtools.run_fresh(code)
