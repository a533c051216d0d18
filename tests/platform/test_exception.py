"""tevanopy._exception: TevanoError's arguments and text, and the exported message functions."""

import ctypes
import pathlib
import pickle

import pytest

from tevanopy import _exception, _util
from tevanopy._exception import TevanoError

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]


def _capi_function(table, name, restype, argtype):
    capsule = table[name]
    address = _capsule_pointer(capsule, _capsule_name(capsule))
    return ctypes.PYFUNCTYPE(restype, argtype)(address)


_wrapptr = _capi_function(_util.__capi__, "_wrapptr", ctypes.py_object, ctypes.c_void_p)
_model_msg = _capi_function(_exception.__capi__, "_get_model_errormsg_string", ctypes.py_object, ctypes.c_void_p)
_env_msg = _capi_function(_exception.__capi__, "_get_env_errormsg_string", ctypes.py_object, ctypes.c_void_p)


# ---------------------------------------------------------------------------------------
# The library, reached directly: the same loaded copy the modules use.


class Library:
    def __init__(self):
        path = pathlib.Path(_exception.__file__).parent / ".libs" / "libtevano120.so"
        lib = ctypes.CDLL(str(path))
        vp = ctypes.c_void_p
        lib.TVXemptyenv.argtypes = [ctypes.POINTER(vp)]
        lib.TVXnewmodel.argtypes = [vp, ctypes.POINTER(vp), ctypes.c_char_p]
        lib.TVXfreemodel.argtypes = [vp]
        lib.TVXfreeenv.argtypes = [vp]
        lib.TVXfreeenv.restype = None
        lib.TVXgetmodelerrormsg.argtypes = [vp]
        lib.TVXgetmodelerrormsg.restype = ctypes.c_char_p
        lib.TVXgeterrormsg.argtypes = [vp]
        lib.TVXgeterrormsg.restype = ctypes.c_char_p
        lib.TVXgetintattr.argtypes = [vp, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int)]
        lib.TVXgetbatch.argtypes = [vp, ctypes.c_char_p, ctypes.POINTER(vp)]
        lib.TVXtest_failnext.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
        self.lib = lib

    def new_env_and_model(self):
        env, model = ctypes.c_void_p(), ctypes.c_void_p()
        assert self.lib.TVXemptyenv(ctypes.byref(env)) == 0
        assert self.lib.TVXnewmodel(env, ctypes.byref(model), b"m") == 0
        return env.value, model.value

    def fail_model_call(self, model, message):
        """Records `message` as the model's last error text."""
        assert self.lib.TVXtest_failnext(b"TVXgetintattr", 10003, message.encode()) == 0
        value = ctypes.c_int()
        assert self.lib.TVXgetintattr(model, b"NumVars", ctypes.byref(value)) == 10003

    def fail_env_call(self, env, message):
        """Records `message` as the environment's last error text."""
        assert self.lib.TVXtest_failnext(b"TVXgetbatch", 20002, message.encode()) == 0
        batch = ctypes.c_void_p()
        assert self.lib.TVXgetbatch(env, b"no-such-batch", ctypes.byref(batch)) == 20002


@pytest.fixture(scope="module")
def library():
    return Library()


@pytest.fixture
def solver(library):
    env, model = library.new_env_and_model()
    yield env, model
    library.lib.TVXfreemodel(model)
    library.lib.TVXfreeenv(env)


class Holder:
    """Stands for a model, element, environment or batch object."""

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def __str__(self):
        return "<holder>"


class RecordingFallback(Holder):
    """A __getattr__ fallback that must never be consulted (it would call the library)."""

    calls = []

    def __getattr__(self, name):
        RecordingFallback.calls.append(name)
        return _wrapptr(0x1)  # a plausible-looking but bogus handle


# ---------------------------------------------------------------------------------------


def test_capi_table_holds_both_capsules_named_by_signature():
    assert isinstance(_exception.__capi__, dict)
    assert sorted(_exception.__capi__) == ["_get_env_errormsg_string", "_get_model_errormsg_string"]
    for capsule in _exception.__capi__.values():
        assert _capsule_name(capsule) == b"PyObject *(void *)"


@pytest.mark.parametrize("function", [_model_msg, _env_msg])
def test_message_functions_refuse_null(function):
    with pytest.raises(ValueError):
        function(None)


def test_message_functions_read_the_last_error_text(library, solver):
    env, model = solver
    assert _model_msg(model) == ""  # no error yet
    library.fail_model_call(model, "model went wrong: é")
    library.fail_env_call(env, "environment went wrong")
    assert _model_msg(model) == "model went wrong: é"
    assert _env_msg(env) == "environment went wrong"
    assert type(_model_msg(model)) is str


def test_message_function_reads_null_text_as_empty(library):
    env, model = library.new_env_and_model()
    library.fail_model_call(model, "gone")
    assert library.lib.TVXtest_failnext(b"TVXgetmodelerrormsg", 1, b"") == 0
    assert _model_msg(model) == ""  # the library gave no text for a live model
    assert library.lib.TVXtest_failnext(b"TVXgeterrormsg", 1, b"") == 0
    assert _env_msg(env) == ""
    assert library.lib.TVXfreemodel(model) == 0
    assert library.lib.TVXgetmodelerrormsg(model) is None  # a dead handle has no text
    assert _model_msg(model) == ""
    library.lib.TVXfreeenv(env)


@pytest.mark.parametrize(
    "code, detail",
    [(0, "Inequality constraints not supported"), (-1, ""), (10003, "Multiplier is infinite or NaN")],
)
def test_str_detail_is_the_text(code, detail):
    err = TevanoError(code, detail)
    assert isinstance(err, Exception)
    assert err.args == (code, detail)
    assert str(err) == detail
    with pytest.raises(TevanoError) as info:
        raise err
    assert info.value is err


def test_str_subclass_detail_gives_plain_str():
    class Text(str):
        def __str__(self):
            return "not this"

    err = TevanoError(1, Text("this"))
    assert str(err) == "this" and type(str(err)) is str


@pytest.mark.parametrize(
    "detail, text",
    [
        (Holder(), "<holder>"),
        (42, "42"),
        (None, "None"),
        (Holder(_cmodel=None), ""),  # a handle without elements
        (Holder(_cenv=None), ""),  # an environment after a failed dispose
        (Holder(_cmodel=object()), ""),  # not a handle
        (Holder(_cmodel="handle"), ""),
    ],
)
def test_object_detail_text(detail, text):
    err = TevanoError(5, detail)
    assert err.args[1] is detail and err.args == (5, detail)
    assert str(err) == text


def test_detail_whose_str_fails_gives_empty_text():
    class Broken:
        def __str__(self):
            raise RuntimeError("no text")

    assert str(TevanoError(1, Broken())) == ""


def test_model_text_wins_over_environment_text(library, solver):
    env, model = solver
    library.fail_model_call(model, "model text")
    library.fail_env_call(env, "env text")
    model_handle, env_handle = _wrapptr(model), _wrapptr(env)
    assert str(TevanoError(1, Holder(_cmodel=model_handle))) == "model text"
    assert str(TevanoError(1, Holder(_cenv=env_handle))) == "env text"
    assert str(TevanoError(1, Holder(_cmodel=model_handle, _cenv=env_handle))) == "model text"
    assert str(TevanoError(1, Holder(_cmodel=None, _cenv=env_handle))) == ""


def test_text_is_computed_once_at_construction(library, solver):
    env, model = solver
    library.fail_model_call(model, "first")
    handle = _wrapptr(model)
    err = TevanoError(10003, Holder(_cmodel=handle))
    library.fail_model_call(model, "second")
    handle._invalidate()
    assert str(err) == "first" and str(err) == "first"
    assert str(TevanoError(10003, Holder(_cmodel=handle))) == ""  # released handle


def test_getattr_fallback_is_never_consulted(library, solver):
    env, model = solver
    RecordingFallback.calls.clear()
    assert str(TevanoError(1, RecordingFallback())) == "<holder>"
    library.fail_env_call(env, "env text")
    assert str(TevanoError(1, RecordingFallback(_cenv=_wrapptr(env)))) == "env text"
    assert RecordingFallback.calls == []


def test_class_attributes_and_properties_are_found():
    class WithProperty:
        _cmodel = None  # class attribute

    assert str(TevanoError(1, WithProperty())) == ""

    class FailingProperty:
        @property
        def _cmodel(self):
            raise RuntimeError("cannot")

    assert str(TevanoError(1, FailingProperty())) == ""


def test_interrupt_while_reading_the_text_is_not_swallowed():
    class Interrupting:
        @property
        def _cmodel(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        TevanoError(1, Interrupting())


def test_other_calls_behave_like_exception():
    assert TevanoError().args == () and str(TevanoError()) == ""
    assert str(TevanoError("only")) == "only"
    assert str(TevanoError(1, 2, 3)) == "(1, 2, 3)"
    with pytest.raises(TypeError):
        TevanoError(1, detail="x")


def test_subclass_pickle_and_identity():
    class Sub(TevanoError):
        pass

    err = Sub(3, "sub text")
    assert isinstance(err, TevanoError) and str(err) == "sub text" and err.args == (3, "sub text")
    copy = pickle.loads(pickle.dumps(TevanoError(7, "text")))
    assert type(copy) is TevanoError and copy.args == (7, "text") and str(copy) == "text"
    assert TevanoError.__module__ == "tevanopy._exception" and TevanoError.__name__ == "TevanoError"
    err.extra = 1  # instances keep a __dict__ like every exception
