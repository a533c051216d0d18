"""The stand-in solver library libtevano120, driven directly through ctypes."""
import ctypes as C
import os
import re

import pytest

import tevanopy._util

# ---------------------------------------------------------------------------------------
# ctypes binding of the C interface
# ---------------------------------------------------------------------------------------

# Beside the extension modules (in an editable install they are not beside __init__.py).
LIBPATH = os.path.join(os.path.dirname(tevanopy._util.__file__), ".libs", "libtevano120.so")
HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "platform", "include", "tevano_c.h")

OUT_OF_MEMORY = 10001
NULL_ARGUMENT = 10002
INVALID_ARGUMENT = 10003
UNKNOWN_ATTRIBUTE = 10004
DATA_NOT_AVAILABLE = 10005
INDEX_OUT_OF_RANGE = 10006
FILE_WRITE = 10013
IN_PROGRESS = 10017
BATCH = 20002
INFINITY = 1e100
UNDEFINED = 1e101
INT_MIN = -(2**31)

P, I, D, S = C.c_void_p, C.POINTER(C.c_int), C.POINTER(C.c_double), C.c_char_p
PP, SP = C.POINTER(C.c_void_p), C.POINTER(C.c_char_p)
CODE = C.c_int

SIGNATURES = {
    "TVXemptyenv": (CODE, [PP]),
    "TVXfreeenv": (None, [P]),
    "TVXgeterrormsg": (S, [P]),
    "TVXgetmodelerrormsg": (S, [P]),
    "TVXnewmodel": (CODE, [P, PP, S]),
    "TVXfreemodel": (CODE, [P]),
    "TVXgetenv": (P, [P]),
    "TVXaddvars": (CODE, [P, C.c_int, D, D, D, S, SP]),
    "TVXaddconstrs": (CODE, [P, C.c_int, C.POINTER(C.c_longlong), I, D, S, D, SP]),
    "TVXaddqconstr": (CODE, [P, C.c_int, I, D, C.c_int, I, I, D, C.c_char, C.c_double, S]),
    "TVXaddgenconstrs": (CODE, [P, C.c_int, C.c_int, SP]),
    "TVXdelvars": (CODE, [P, C.c_int, I]),
    "TVXdelconstrs": (CODE, [P, C.c_int, I]),
    "TVXdelqconstrs": (CODE, [P, C.c_int, I]),
    "TVXdelgenconstrs": (CODE, [P, C.c_int, I]),
    "TVXupdatemodel": (CODE, [P]),
    "TVXgetattrinfo": (CODE, [P, S, I, I, I]),
    "TVXgetnumattributes": (C.c_int, [P]),
    "TVXgetattrname": (CODE, [P, C.c_int, SP]),
    "TVXprefetchattr": (CODE, [P, S]),
    "TVXgetintattr": (CODE, [P, S, I]),
    "TVXsetintattr": (CODE, [P, S, C.c_int]),
    "TVXgetdblattr": (CODE, [P, S, D]),
    "TVXsetdblattr": (CODE, [P, S, C.c_double]),
    "TVXgetstrattr": (CODE, [P, S, SP]),
    "TVXsetstrattr": (CODE, [P, S, S]),
    "TVXgetbatch": (CODE, [P, S, PP]),
    "TVXgetbatchenv": (P, [P]),
    "TVXfreebatch": (CODE, [P]),
    "TVXabortbatch": (CODE, [P]),
    "TVXretrybatch": (CODE, [P]),
    "TVXdiscardbatch": (CODE, [P]),
    "TVXupdatebatch": (CODE, [P]),
    "TVXgetbatchattrflags": (CODE, [P, S, I]),
    "TVXgetbatchintattr": (CODE, [P, S, I]),
    "TVXgetbatchstrattr": (CODE, [P, S, SP]),
    "TVXgetnumbatchattributes": (C.c_int, [P]),
    "TVXgetbatchattrname": (CODE, [P, C.c_int, SP]),
    "TVXgetbatchjsonsolution": (CODE, [P, PP]),
    "TVXwritebatchjsonsolution": (CODE, [P, S]),
    "TVXfree": (None, [P]),
    "TVXtest_failnext": (CODE, [S, C.c_int, S]),
    "TVXtest_failafter": (CODE, [S, C.c_int, C.c_int, S]),
    "TVXtest_calls": (C.c_longlong, [S]),
    "TVXtest_setoptimizing": (CODE, [P, C.c_int]),
    "TVXtest_setcharattrall": (CODE, [P, S, C.c_int, C.POINTER(C.c_char)]),
    "TVXtest_setintattrall": (CODE, [P, S, C.c_int, I]),
    "TVXtest_setdblattrall": (CODE, [P, S, C.c_int, D]),
    "TVXtest_setstrattrall": (CODE, [P, S, C.c_int, SP]),
    "TVXtest_addbatch": (CODE, [S, C.c_int, C.c_int, S, C.POINTER(C.c_char), C.c_size_t]),
    "TVXtest_getconstrrow": (CODE, [P, C.c_int, C.c_int, I, I, D]),
    "TVXtest_getqconstrterms": (CODE, [P, C.c_int, C.c_int, I, I, D, C.c_int, I, I, I, D]),
}

# Value types by attribute type code: (word in the function names, ctypes type, preset).
TYPES = {0: ("char", C.c_char, b"@"), 1: ("int", C.c_int, 4242), 2: ("dbl", C.c_double, 42.5),
         3: ("str", C.c_char_p, b"preset")}
for _word, _ct, _ in TYPES.values():
    SIGNATURES[f"TVXget{_word}attrelement"] = (CODE, [P, S, C.c_int, C.POINTER(_ct)])
    SIGNATURES[f"TVXset{_word}attrelement"] = (CODE, [P, S, C.c_int, _ct])
    SIGNATURES[f"TVXget{_word}attrlist"] = (CODE, [P, S, C.c_int, I, C.POINTER(_ct)])
    SIGNATURES[f"TVXset{_word}attrlist"] = (CODE, [P, S, C.c_int, I, C.POINTER(_ct)])


def _load():
    dll = C.CDLL(LIBPATH)
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(dll, name)
        fn.restype, fn.argtypes = restype, argtypes
    return dll


lib = _load()


def ints(values):
    return (C.c_int * len(values))(*values)


def dbls(values):
    return (C.c_double * len(values))(*values)


def strs(values):
    return (C.c_char_p * len(values))(*values)


def model_error(model):
    return lib.TVXgetmodelerrormsg(model).decode()


def env_error(env):
    return lib.TVXgeterrormsg(env).decode()


def new_env():
    env = P()
    assert lib.TVXemptyenv(C.byref(env)) == 0
    return env


def new_model(env, name=b"demo"):
    model = P()
    assert lib.TVXnewmodel(env, C.byref(model), name) == 0
    return model


def get_element(model, typ, name, index):
    """(code, value); the value is the preset when the call wrote nothing."""
    word, ctype, preset = TYPES[typ]
    out = ctype(preset)
    rc = getattr(lib, f"TVXget{word}attrelement")(model, name, index, C.byref(out))
    return rc, out.value


def set_element(model, typ, name, index, value):
    return getattr(lib, f"TVXset{TYPES[typ][0]}attrelement")(model, name, index, value)


def get_list(model, typ, name, indices):
    word, ctype, preset = TYPES[typ]
    out = (ctype * max(len(indices), 1))(*([preset] * max(len(indices), 1)))
    rc = getattr(lib, f"TVXget{word}attrlist")(model, name, len(indices), ints(indices), out)
    return rc, [out[k] for k in range(len(indices))]


def set_list(model, typ, name, indices, values):
    word, ctype, _ = TYPES[typ]
    return getattr(lib, f"TVXset{word}attrlist")(model, name, len(indices), ints(indices),
                                                 (ctype * max(len(values), 1))(*values))


def get_model_value(model, typ, name):
    word, ctype, preset = TYPES[typ]
    out = ctype(preset)
    rc = getattr(lib, f"TVXget{word}attr")(model, name, C.byref(out))
    return rc, out.value


def add_batch(batch_id, status=0, errorcode=0, message=b"", json=None):
    n = 0 if json is None else len(json)
    assert lib.TVXtest_addbatch(batch_id, status, errorcode, message, json, n) == 0


def open_batch(env, batch_id):
    batch = P()
    assert lib.TVXgetbatch(env, batch_id, C.byref(batch)) == 0
    return batch


def calls(name):
    return lib.TVXtest_calls(name.encode())


# ---------------------------------------------------------------------------------------
# fixtures
# ---------------------------------------------------------------------------------------

# name, type, kind, settable: the library's attribute table in its listing order.
ATTRS = [
    ("NumVars", 1, 0, 0), ("NumConstrs", 1, 0, 0), ("NumQConstrs", 1, 0, 0),
    ("NumGenConstrs", 1, 0, 0), ("ModelName", 3, 0, 1), ("ModelTag", 0, 0, 1),
    ("Status", 1, 0, 0), ("BarIterCount", 1, 0, 0), ("ObjVal", 2, 0, 0), ("ObjBound", 2, 0, 0),
    ("ObjBoundC", 2, 0, 0), ("IterCount", 2, 0, 0), ("NodeCount", 2, 0, 0),
    ("OpenNodeCount", 2, 0, 0),
    ("LB", 2, 1, 1), ("UB", 2, 1, 1), ("Cost", 2, 1, 1), ("VKind", 0, 1, 1), ("VLabel", 3, 1, 1),
    ("VPriority", 1, 1, 1), ("X", 2, 1, 0), ("VOpaque", 7, 1, 1),
    ("Level", 2, 2, 1), ("CKind", 0, 2, 1), ("CLabel", 3, 2, 1), ("CGroup", 1, 2, 1),
    ("Pi", 2, 2, 0), ("Surplus", 2, 2, 0),
    ("QLevel", 2, 4, 1), ("QKind", 0, 4, 1), ("QLabel", 3, 4, 1), ("QPi", 2, 4, 0),
    ("GLabel", 3, 5, 1), ("GForm", 1, 5, 0),
]
PROGRESS = {"Status": 1, "BarIterCount": 1, "ObjVal": 2, "ObjBound": 2, "ObjBoundC": 2,
            "IterCount": 2, "NodeCount": 2, "OpenNodeCount": 2}


@pytest.fixture(scope="module")
def env():
    env = new_env()
    yield env
    lib.TVXfreeenv(env)


@pytest.fixture
def model(env):
    """Three variables, two linear, one quadratic and one general constraint, updated."""
    m = new_model(env)
    assert lib.TVXaddvars(m, 3, dbls([0, -1, -2]), None, dbls([1, 2, 3]), b"CBI",
                          strs([b"x0", b"x1", None])) == 0
    beg = (C.c_longlong * 3)(0, 2, 3)
    assert lib.TVXaddconstrs(m, 2, beg, ints([0, 1, 2]), dbls([1.0, 2.0, 3.0]), b"<>",
                             dbls([5.0, 6.0]), strs([b"c0", None])) == 0
    assert lib.TVXaddqconstr(m, 1, ints([0]), dbls([1.0]), 1, ints([1]), ints([2]), dbls([4.0]),
                             b"=", 7.0, b"q0") == 0
    assert lib.TVXaddgenconstrs(m, 1, 3, None) == 0
    assert lib.TVXupdatemodel(m) == 0
    yield m
    lib.TVXfreemodel(m)


# ---------------------------------------------------------------------------------------
# attribute information and listing
# ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("name,typ,kind,settable", ATTRS)
def test_attribute_info(model, name, typ, kind, settable):
    for spelling in (name, name.lower(), name.upper()):
        out = [C.c_int(-9) for _ in range(3)]
        assert lib.TVXgetattrinfo(model, spelling.encode(), *map(C.byref, out)) == 0
        assert [o.value for o in out] == [typ, kind, settable]
    only_kind = C.c_int(-9)
    assert lib.TVXgetattrinfo(model, name.encode(), None, C.byref(only_kind), None) == 0
    assert only_kind.value == kind


def test_attribute_listing(model):
    n = lib.TVXgetnumattributes(model)
    names = []
    for i in range(n):
        out = C.c_char_p()
        assert lib.TVXgetattrname(model, i, C.byref(out)) == 0
        names.append(out.value.decode())
    assert names == [a[0] for a in ATTRS]
    assert lib.TVXgetnumattributes(None) <= 0
    for bad in (-1, n):
        out = C.c_char_p(b"preset")
        assert lib.TVXgetattrname(model, bad, C.byref(out)) == INDEX_OUT_OF_RANGE
        assert out.value == b"preset"
    assert lib.TVXgetattrname(None, 0, C.byref(out)) != 0


@pytest.mark.parametrize("call", [
    lambda m, n: lib.TVXgetattrinfo(m, n, None, None, None),
    lambda m, n: lib.TVXprefetchattr(m, n),
    lambda m, n: get_model_value(m, 2, n)[0],
    lambda m, n: get_element(m, 2, n, 0)[0],
    lambda m, n: get_list(m, 2, n, [0])[0],
    lambda m, n: set_list(m, 2, n, [0], [1.0]),
])
def test_unknown_and_null_names(model, call):
    assert call(model, b"Foo") == UNKNOWN_ATTRIBUTE
    assert model_error(model) == "Unknown attribute 'Foo'"
    assert call(model, None) == NULL_ARGUMENT


def test_prefetch_known_names(model):
    for name, *_ in ATTRS:
        assert lib.TVXprefetchattr(model, name.lower().encode()) == 0


# ---------------------------------------------------------------------------------------
# values: defaults, range checks, refusals
# ---------------------------------------------------------------------------------------

def test_defaults_and_given_values(model):
    expect = {
        (1, "NumVars"): 3, (1, "NumConstrs"): 2, (1, "NumQConstrs"): 1, (1, "NumGenConstrs"): 1,
        (3, "ModelName"): b"demo", (1, "Status"): 1, (1, "BarIterCount"): 0,
        (2, "ObjVal"): UNDEFINED, (2, "IterCount"): 0.0,
    }
    for (typ, name), value in expect.items():
        assert get_model_value(model, typ, name.encode()) == (0, value)
    per_element = [
        (2, "LB", [0, 1, 2], [0.0, -1.0, -2.0]), (2, "UB", [0, 2], [INFINITY] * 2),
        (2, "Cost", [2], [3.0]), (0, "VKind", [0, 1, 2], [b"C", b"B", b"I"]),
        (3, "VLabel", [0, 2], [b"x0", None]), (1, "VPriority", [1], [0]),
        (2, "X", [0], [UNDEFINED]),
        (2, "Level", [0, 1], [5.0, 6.0]), (0, "CKind", [0, 1], [b"<", b">"]),
        (3, "CLabel", [0, 1], [b"c0", None]), (1, "CGroup", [1], [0]), (2, "Pi", [0], [UNDEFINED]),
        (2, "QLevel", [0], [7.0]), (0, "QKind", [0], [b"="]), (3, "QLabel", [0], [b"q0"]),
        (1, "GForm", [0], [3]), (3, "GLabel", [0], [None]),
    ]
    for typ, name, idx, values in per_element:
        assert get_list(model, typ, name.encode(), idx) == (0, values), name


def test_model_name_and_strings_never_set(env):
    m = new_model(env, None)
    out = C.c_char_p(b"preset")
    assert lib.TVXgetstrattr(m, b"ModelName", C.byref(out)) == 0 and out.value is None
    assert lib.TVXsetstrattr(m, b"modelname", b"renamed") == 0
    assert get_model_value(m, 3, b"MODELNAME") == (0, b"renamed")
    assert lib.TVXsetstrattr(m, b"ModelName", None) == NULL_ARGUMENT
    lib.TVXfreemodel(m)


@pytest.mark.parametrize("index", [-1, -2, INT_MIN, 3, 4, 2**31 - 1])
def test_index_range(model, index):
    before = get_list(model, 2, b"LB", [0, 1, 2])
    checks = [
        get_element(model, 2, b"LB", index) == (INDEX_OUT_OF_RANGE, 42.5),
        get_element(model, 3, b"VLabel", index) == (INDEX_OUT_OF_RANGE, b"preset"),
        set_element(model, 2, b"LB", index, 9.0) == INDEX_OUT_OF_RANGE,
        get_list(model, 2, b"LB", [0, index]) == (INDEX_OUT_OF_RANGE, [42.5, 42.5]),
        get_list(model, 0, b"VKind", [index]) == (INDEX_OUT_OF_RANGE, [b"@"]),
        set_list(model, 2, b"LB", [0, 1, index], [7.0, 8.0, 9.0]) == INDEX_OUT_OF_RANGE,
    ]
    assert all(checks), checks
    assert model_error(model) == "Index out of range for attribute 'LB'"
    assert get_list(model, 2, b"LB", [0, 1, 2]) == before


def test_index_range_per_kind(model):
    for name, typ, kind, _ in ATTRS:
        if kind == 0 or typ == 7:
            continue
        count = {1: 3, 2: 2, 4: 1, 5: 1}[kind]
        assert get_element(model, typ, name.encode(), count - 1)[0] == 0
        assert get_element(model, typ, name.encode(), count)[0] == INDEX_OUT_OF_RANGE


@pytest.mark.parametrize("typ", [0, 1, 2, 3])
def test_list_lengths(model, typ):
    word = TYPES[typ][0]
    name = {0: b"VKind", 1: b"VPriority", 2: b"LB", 3: b"VLabel"}[typ]
    for op in ("get", "set"):
        fn = getattr(lib, f"TVX{op}{word}attrlist")
        assert fn(model, name, 0, None, None) == 0
        assert fn(model, name, -1, None, None) == INVALID_ARGUMENT
        assert fn(model, name, 1, None, None) == NULL_ARGUMENT


@pytest.mark.parametrize("typ, name", [(1, b"VPriority"), (2, b"LB")])
def test_lists_of_stretches_and_scattered_indices(env, typ, name):
    # Stretches of consecutive indices are copied as one piece: stretches over several
    # blocks, one right after another, broken inside a block, repeated indices (the last
    # write wins) and a stretch that ends the list read and write as index by index.
    n = 3000
    m = new_model(env)
    assert lib.TVXaddvars(m, n, None, None, None, None, None) == 0 and lib.TVXupdatemodel(m) == 0
    indices = [*range(512), *range(1000, 1256), *range(600, 700), 5, 3, 5, 700, *range(2000, 2300), 1001,
               *range(2500, 3000)]
    values = [k + 7 for k in range(len(indices))]
    expected = [0] * n
    for i, v in zip(indices, values):
        expected[i] = v
    assert set_list(m, typ, name, indices, values) == 0
    assert get_list(m, typ, name, list(range(n))) == (0, expected)
    assert get_list(m, typ, name, indices) == (0, [expected[i] for i in indices])
    lib.TVXfreemodel(m)


def test_failed_list_writes_change_nothing(model):
    assert set_list(model, 2, b"UB", [0, 1, 3], [1.0, 2.0, 3.0]) == INDEX_OUT_OF_RANGE
    assert set_list(model, 3, b"VLabel", [0, 1], [b"a", None]) == NULL_ARGUMENT
    assert get_list(model, 2, b"UB", [0, 1]) == (0, [INFINITY, INFINITY])
    assert get_list(model, 3, b"VLabel", [0, 1]) == (0, [b"x0", b"x1"])
    assert set_list(model, 3, b"VLabel", [1, 0, 1], [b"a", b"b", b"c"]) == 0
    assert get_list(model, 3, b"VLabel", [0, 1]) == (0, [b"b", b"c"])


REFUSALS = [
    # call, code, text
    (lambda m: set_element(m, 2, b"X", 0, 1.0), INVALID_ARGUMENT, "Attribute 'X' cannot be set"),
    (lambda m: set_list(m, 2, b"pi", [0], [1.0]), INVALID_ARGUMENT, "Attribute 'pi' cannot be set"),
    (lambda m: set_element(m, 1, b"GForm", 0, 1), INVALID_ARGUMENT,
     "Attribute 'GForm' cannot be set"),
    (lambda m: lib.TVXsetintattr(m, b"NumVars", 5), INVALID_ARGUMENT,
     "Attribute 'NumVars' cannot be set"),
    (lambda m: lib.TVXsetdblattr(m, b"ObjVal", 5.0), INVALID_ARGUMENT,
     "Attribute 'ObjVal' cannot be set"),
    (lambda m: get_model_value(m, 2, b"LB")[0], INVALID_ARGUMENT,
     "Attribute 'LB' is not a model attribute"),
    (lambda m: lib.TVXsetdblattr(m, b"LB", 1.0), INVALID_ARGUMENT,
     "Attribute 'LB' is not a model attribute"),
    (lambda m: get_element(m, 1, b"NumVars", 0)[0], INVALID_ARGUMENT,
     "Attribute 'NumVars' is not an element attribute"),
    (lambda m: get_model_value(m, 1, b"ObjVal")[0], INVALID_ARGUMENT,
     "Attribute 'ObjVal' is of type double"),
    (lambda m: get_element(m, 2, b"VKind", 0)[0], INVALID_ARGUMENT,
     "Attribute 'VKind' is of type char"),
    (lambda m: set_list(m, 1, b"CLabel", [0], [1]), INVALID_ARGUMENT,
     "Attribute 'CLabel' is of type string"),
    (lambda m: get_element(m, 0, b"VOpaque", 0)[0], INVALID_ARGUMENT,
     "Attribute 'VOpaque' is of an unsupported type"),
    (lambda m: set_element(m, 2, b"VOpaque", 0, 1.0), INVALID_ARGUMENT,
     "Attribute 'VOpaque' is of an unsupported type"),
    (lambda m: lib.TVXsetstrattr(m, b"ModelTag", b"t"), INVALID_ARGUMENT,
     "Attribute 'ModelTag' is of type char"),
    (lambda m: set_element(m, 3, b"CLabel", 0, None), NULL_ARGUMENT, None),
    (lambda m: lib.TVXgetdblattrelement(m, b"LB", 0, None), NULL_ARGUMENT, None),
]


@pytest.mark.parametrize("call,code,text", REFUSALS)
def test_refusals(model, call, code, text):
    assert call(model) == code
    if text is not None:
        assert model_error(model) == text


def test_element_writes_and_case_insensitive_names(model):
    assert set_element(model, 2, b"lb", 1, -5.0) == 0
    assert set_element(model, 1, b"VPRIORITY", 2, 9) == 0
    assert set_element(model, 3, b"clabel", 1, b"named") == 0
    assert set_list(model, 2, b"Level", [1, 0], [-1.0, -2.0]) == 0
    assert get_element(model, 2, b"Lb", 1) == (0, -5.0)
    assert get_element(model, 1, b"vpriority", 2) == (0, 9)
    assert get_element(model, 3, b"CLABEL", 1) == (0, b"named")
    assert get_list(model, 2, b"level", [0, 1]) == (0, [-2.0, -1.0])


def test_chars_are_raw_bytes(model):
    assert set_list(model, 0, b"VKind", [0, 1, 2], [b"\x00", b"\x80", b"\xff"]) == 0
    assert get_list(model, 0, b"VKind", [2, 1, 0]) == (0, [b"\xff", b"\x80", b"\x00"])
    raw = (C.c_char * 2)(b"\xfe", b"A")
    assert lib.TVXtest_setcharattrall(model, b"CKind", 2, raw) == 0
    assert get_element(model, 0, b"CKind", 0) == (0, b"\xfe")


# ---------------------------------------------------------------------------------------
# optimization in progress
# ---------------------------------------------------------------------------------------

def test_optimizing_flag(model):
    assert lib.TVXtest_setdblattrall(model, b"ObjVal", 1, dbls([12.5])) == 0
    assert lib.TVXtest_setoptimizing(model, 1) == 0
    for name, *_ in ATTRS + [("Unknown",)]:
        assert lib.TVXgetattrinfo(model, name.encode(), None, None, None) == IN_PROGRESS
    assert lib.TVXgetattrinfo(model, None, None, None, None) == IN_PROGRESS
    for name, typ in PROGRESS.items():
        assert get_model_value(model, typ, name.lower().encode())[0] == 0
    assert get_model_value(model, 2, b"OBJVAL") == (0, 12.5)
    refused = [
        get_model_value(model, 1, b"NumVars"), get_model_value(model, 3, b"ModelName"),
        get_element(model, 2, b"LB", 0), get_list(model, 2, b"LB", [0]),
        (set_list(model, 2, b"LB", [0], [1.0]),), (lib.TVXsetstrattr(model, b"ModelName", b"n"),),
        (lib.TVXsetdblattr(model, b"ObjVal", 1.0),), (lib.TVXprefetchattr(model, b"LB"),),
    ]
    assert [r[0] for r in refused] == [IN_PROGRESS] * len(refused)
    assert get_element(model, 2, b"LB", 0)[1] == 42.5
    assert lib.TVXgetnumattributes(model) == len(ATTRS)
    assert lib.TVXtest_setoptimizing(model, 0) == 0
    assert lib.TVXgetattrinfo(model, b"LB", None, None, None) == 0
    assert get_element(model, 2, b"LB", 0) == (0, 0.0)


# ---------------------------------------------------------------------------------------
# test hooks
# ---------------------------------------------------------------------------------------

def test_setall_hooks(model):
    assert lib.TVXtest_setdblattrall(model, b"x", 3, dbls([1.0, 2.0, 3.0])) == 0
    assert get_list(model, 2, b"X", [2, 0]) == (0, [3.0, 1.0])
    assert lib.TVXtest_setintattrall(model, b"GForm", 1, ints([8])) == 0
    assert lib.TVXtest_setintattrall(model, b"Status", 1, ints([2])) == 0
    assert get_model_value(model, 1, b"Status") == (0, 2)
    assert lib.TVXtest_setstrattrall(model, b"VLabel", 3, strs([None, b"b", None])) == 0
    assert get_list(model, 3, b"VLabel", [0, 1, 2]) == (0, [None, b"b", None])
    assert lib.TVXtest_setstrattrall(model, b"ModelName", 1, strs([None])) == 0
    assert get_model_value(model, 3, b"ModelName") == (0, None)
    bad = [
        lib.TVXtest_setdblattrall(model, b"X", 2, dbls([1.0, 2.0])),
        lib.TVXtest_setdblattrall(model, b"X", -1, None),
        lib.TVXtest_setdblattrall(model, b"ObjVal", 0, None),
        lib.TVXtest_setintattrall(model, b"X", 3, ints([1, 2, 3])),
        lib.TVXtest_setintattrall(model, b"NumVars", 1, ints([7])),
        lib.TVXtest_setdblattrall(model, b"Nope", 1, dbls([1.0])),
    ]
    assert bad == [INVALID_ARGUMENT] * 5 + [UNKNOWN_ATTRIBUTE]
    assert get_model_value(model, 1, b"NumVars") == (0, 3)
    assert get_list(model, 2, b"X", [0]) == (0, [1.0])


def _failing_calls(model, env, batch):
    """(function, call returning (code, outputs), presets, where the text goes)."""
    def with_outputs(call, *outs):
        return lambda: (call(*outs), [o.value for o in outs])
    benv = lib.TVXgetbatchenv(batch)
    i3 = [C.c_int(-1) for _ in range(3)]
    buf = dbls([42.5, 42.5])
    return [
        ("TVXgetdblattrelement", lambda: get_element(model, 2, b"LB", 0), 42.5, model),
        ("TVXgetintattr", lambda: get_model_value(model, 1, b"NumVars"), 4242, model),
        ("TVXgetdblattr", lambda: get_model_value(model, 2, b"ObjVal"), 42.5, model),
        ("TVXgetstrattr", lambda: get_model_value(model, 3, b"ModelName"), b"preset", model),
        ("TVXgetdblattrlist", lambda: get_list(model, 2, b"LB", [0, 1]), [42.5, 42.5], model),
        ("TVXgetstrattrlist", lambda: get_list(model, 3, b"VLabel", [0]), [b"preset"], model),
        ("TVXgetcharattrlist", lambda: get_list(model, 0, b"VKind", [0]), [b"@"], model),
        ("TVXgetattrinfo", with_outputs(lambda *o: lib.TVXgetattrinfo(
            model, b"LB", *map(C.byref, o)), *i3), [-1, -1, -1], model),
        ("TVXgetattrname", with_outputs(lambda o: lib.TVXgetattrname(model, 0, C.byref(o)),
                                        C.c_char_p(b"preset")), [b"preset"], model),
        ("TVXsetdblattrlist", lambda: (lib.TVXsetdblattrlist(model, b"LB", 2, ints([0, 1]), buf),
                                       get_list(model, 2, b"LB", [0, 1])[1]), [0.0, -1.0], model),
        ("TVXgetbatchintattr", with_outputs(lambda o: lib.TVXgetbatchintattr(
            batch, b"BatchStatus", C.byref(o)), C.c_int(4242)), [4242], benv),
        ("TVXgetbatchstrattr", with_outputs(lambda o: lib.TVXgetbatchstrattr(
            batch, b"BatchID", C.byref(o)), C.c_char_p(b"preset")), [b"preset"], benv),
        ("TVXgetbatchjsonsolution", with_outputs(lambda o: lib.TVXgetbatchjsonsolution(
            batch, C.byref(o)), P(7)), [7], benv),
        ("TVXgetbatch", with_outputs(lambda o: lib.TVXgetbatch(env, b"b-inj", C.byref(o)), P(7)),
         [7], env),
    ]


def test_injected_failures_write_no_output(model, env):
    add_batch(b"b-inj", status=6, json=b"{}")
    batch = open_batch(env, b"b-inj")
    for fn, call, preset, where in _failing_calls(model, env, batch):
        assert lib.TVXtest_failnext(fn.encode(), 777, b"injected " + fn.encode()) == 0
        assert call() == (777, preset), fn
        text = model_error(model) if where is model else env_error(where)
        assert text == "injected " + fn
        assert call()[0] == 0, fn  # only the next call fails
    lib.TVXfreebatch(batch)


def test_injected_failure_after_passing_calls(model):
    assert lib.TVXtest_failafter(b"TVXupdatemodel", -1, 1, b"") == INVALID_ARGUMENT
    assert lib.TVXtest_failafter(b"TVXupdatemodel", 2, 9, b"third") == 0
    assert [lib.TVXupdatemodel(model) for _ in range(4)] == [0, 0, 9, 0]
    assert model_error(model) == "third"


def test_injected_failures_of_count_and_pointer_getters(model, env):
    add_batch(b"b-ptr", status=1)
    batch = open_batch(env, b"b-ptr")
    benv = lib.TVXgetbatchenv(batch)
    cases = [
        ("TVXgetnumattributes", lambda: lib.TVXgetnumattributes(model), -1, model_error),
        ("TVXgetnumbatchattributes", lambda: lib.TVXgetnumbatchattributes(benv), -1,
         lambda _: env_error(benv)),
        ("TVXgetbatchenv", lambda: lib.TVXgetbatchenv(batch), None, lambda _: env_error(benv)),
        ("TVXgetenv", lambda: lib.TVXgetenv(model), None, model_error),
    ]
    for fn, call, failed, text in cases:
        assert lib.TVXtest_failnext(fn.encode(), 1, b"gone") == 0
        assert call() == failed
        assert text(model) == "gone"
        assert call() not in (None, -1)
    assert lib.TVXtest_failnext(b"TVXgetmodelerrormsg", 1, b"") == 0
    assert lib.TVXgetmodelerrormsg(model) is None
    assert lib.TVXtest_failnext(b"TVXfreebatch", 5, b"") == 0
    assert lib.TVXfreebatch(batch) == 5
    assert lib.TVXgetbatchenv(batch) is None  # released either way
    for bad in (b"TVXnosuch", None, b"TVXfree", b"TVXfreeenv", b"TVXtest_calls"):
        assert lib.TVXtest_failnext(bad, 1, b"") == INVALID_ARGUMENT


def test_call_counters(model):
    with open(HEADER) as header:
        exported = set(re.findall(r"TVX_API [^;]*?\b(TVX\w+)\(", header.read()))
    counted = {name for name in exported if not name.startswith("TVXtest_")}
    assert exported == set(SIGNATURES)
    assert all(calls(name) >= 0 for name in counted)
    assert all(calls(name) == -1 for name in exported - counted)
    assert lib.TVXtest_calls(b"TVXnosuch") == -1 and lib.TVXtest_calls(None) == -1
    before = {name: calls(name) for name in ("TVXgetdblattrlist", "TVXgetattrinfo", "TVXfree")}
    get_list(model, 2, b"LB", [0, 1, 2])
    get_list(model, 2, b"Nope", [0])
    lib.TVXgetattrinfo(None, b"LB", None, None, None)
    lib.TVXfree(None)
    after = {name: calls(name) for name in before}
    assert {k: after[k] - before[k] for k in before} == {
        "TVXgetdblattrlist": 2, "TVXgetattrinfo": 1, "TVXfree": 1}


# ---------------------------------------------------------------------------------------
# building, removal and the update
# ---------------------------------------------------------------------------------------

def constr_row(model, row):
    n = C.c_int()
    assert lib.TVXtest_getconstrrow(model, row, 0, C.byref(n), None, None) == 0
    ind, val = (C.c_int * max(n.value, 1))(), (C.c_double * max(n.value, 1))()
    assert lib.TVXtest_getconstrrow(model, row, n.value, C.byref(n), ind, val) == 0
    return [(ind[k], val[k]) for k in range(n.value)]


def labels(model, typ_name, count):
    return get_list(model, 3, typ_name, list(range(count)))[1]


def test_pending_elements_and_renumbering(model):
    assert lib.TVXaddvars(model, 2, None, None, None, None, strs([b"x3", b"x4"])) == 0
    # A new row may name pending variables by the index they take after the update.
    assert lib.TVXaddconstrs(model, 1, (C.c_longlong * 2)(0, 3), ints([4, 1, 3]),
                             dbls([1.0, 2.0, 3.0]), b"=", dbls([0.0]), strs([b"c2"])) == 0
    assert get_model_value(model, 1, b"NumVars") == (0, 3)
    assert get_element(model, 2, b"LB", 3)[0] == INDEX_OUT_OF_RANGE
    assert lib.TVXdelvars(model, 2, ints([1, 1])) == 0
    assert lib.TVXdelconstrs(model, 1, ints([0])) == 0
    assert get_model_value(model, 1, b"NumVars") == (0, 3)  # removal waits for the update
    assert lib.TVXupdatemodel(model) == 0
    assert [get_model_value(model, 1, n) for n in (b"NumVars", b"NumConstrs")] == [(0, 4), (0, 2)]
    assert labels(model, b"VLabel", 4) == [b"x0", None, b"x3", b"x4"]
    assert get_list(model, 2, b"LB", [0, 1, 2]) == (0, [0.0, -2.0, 0.0])
    assert labels(model, b"CLabel", 2) == [None, b"c2"]
    assert constr_row(model, 0) == [(1, 3.0)]           # old row 1, x2 renumbered
    assert constr_row(model, 1) == [(3, 1.0), (2, 3.0)]  # x1 dropped
    q = [C.c_int() for _ in range(2)]
    lind, lval, qr, qc, qv = (C.c_int * 1)(), (C.c_double * 1)(), (C.c_int * 1)(), \
        (C.c_int * 1)(), (C.c_double * 1)()
    assert lib.TVXtest_getqconstrterms(model, 0, 1, C.byref(q[0]), lind, lval, 1, C.byref(q[1]),
                                       qr, qc, qv) == 0
    assert [q[0].value, q[1].value, lind[0]] == [1, 0, 0]  # x1*x2 lost x1
    assert lib.TVXdelqconstrs(model, 1, ints([0])) == 0
    assert lib.TVXdelgenconstrs(model, 1, ints([0])) == 0
    assert lib.TVXupdatemodel(model) == 0
    assert [get_model_value(model, 1, n)[1] for n in (b"NumQConstrs", b"NumGenConstrs")] == [0, 0]


def qconstr_terms(model, index):
    q = [C.c_int() for _ in range(2)]
    li, lv, qr, qc, qv = (C.c_int * 4)(), (C.c_double * 4)(), (C.c_int * 4)(), (C.c_int * 4)(), (C.c_double * 4)()
    assert lib.TVXtest_getqconstrterms(model, index, 4, C.byref(q[0]), li, lv, 4, C.byref(q[1]), qr, qc, qv) == 0
    return ([(li[k], lv[k]) for k in range(q[0].value)], [(qr[k], qc[k], qv[k]) for k in range(q[1].value)])


def test_update_without_removal_appends_to_live_elements(model):
    rows, quads = [constr_row(model, r) for r in (0, 1)], qconstr_terms(model, 0)
    assert lib.TVXaddvars(model, 2, dbls([7, 8]), None, None, None, strs([b"x3", b"x4"])) == 0
    assert lib.TVXaddconstrs(model, 1, (C.c_longlong * 2)(0, 2), ints([4, 0]), dbls([1.5, 2.5]), b"=",
                             dbls([9.0]), strs([b"c2"])) == 0
    assert lib.TVXaddqconstr(model, 1, ints([3]), dbls([1.0]), 1, ints([4]), ints([0]), dbls([5.0]),
                             b"<", 2.0, b"q1") == 0
    assert lib.TVXupdatemodel(model) == 0
    counts = [get_model_value(model, 1, n)[1] for n in (b"NumVars", b"NumConstrs", b"NumQConstrs")]
    assert counts == [5, 3, 2]
    assert labels(model, b"VLabel", 5) == [b"x0", b"x1", None, b"x3", b"x4"]
    assert get_list(model, 2, b"LB", [0, 3, 4]) == (0, [0.0, 7.0, 8.0])
    assert [constr_row(model, r) for r in (0, 1)] == rows and qconstr_terms(model, 0) == quads
    assert constr_row(model, 2) == [(4, 1.5), (0, 2.5)]
    assert qconstr_terms(model, 1) == ([(3, 1.0)], [(4, 0, 5.0)])
    assert labels(model, b"CLabel", 3) == [b"c0", None, b"c2"]


BAD_BUILDS = [
    (lambda m: lib.TVXaddvars(m, -1, None, None, None, None, None), INVALID_ARGUMENT),
    (lambda m: lib.TVXaddconstrs(m, 1, (C.c_longlong * 2)(0, 1), ints([5]), dbls([1.0]), None,
                                 None, None), INDEX_OUT_OF_RANGE),
    (lambda m: lib.TVXaddconstrs(m, 1, (C.c_longlong * 2)(0, 1), ints([-1]), dbls([1.0]), None,
                                 None, None), INDEX_OUT_OF_RANGE),
    (lambda m: lib.TVXaddconstrs(m, 2, (C.c_longlong * 3)(0, 1, 0), ints([0]), dbls([1.0]),
                                 None, None, None), INVALID_ARGUMENT),
    (lambda m: lib.TVXaddconstrs(m, 1, (C.c_longlong * 2)(0, 1), None, None, None, None, None),
     NULL_ARGUMENT),
    (lambda m: lib.TVXaddqconstr(m, 0, None, None, 1, ints([0]), ints([3]), dbls([1.0]), b"<",
                                 0.0, None), INDEX_OUT_OF_RANGE),
    (lambda m: lib.TVXaddqconstr(m, -1, None, None, 0, None, None, None, b"<", 0.0, None),
     INVALID_ARGUMENT),
    (lambda m: lib.TVXaddgenconstrs(m, -3, 0, None), INVALID_ARGUMENT),
    (lambda m: lib.TVXdelvars(m, 2, ints([0, 3])), INDEX_OUT_OF_RANGE),
    (lambda m: lib.TVXdelconstrs(m, 1, ints([-1])), INDEX_OUT_OF_RANGE),
    (lambda m: lib.TVXdelvars(m, -1, None), INVALID_ARGUMENT),
    (lambda m: lib.TVXdelvars(m, 1, None), NULL_ARGUMENT),
]


@pytest.mark.parametrize("call,code", BAD_BUILDS)
def test_bad_builds_change_nothing(model, call, code):
    assert call(model) == code
    assert model_error(model)
    assert lib.TVXupdatemodel(model) == 0
    counts = [get_model_value(model, 1, n)[1]
              for n in (b"NumVars", b"NumConstrs", b"NumQConstrs", b"NumGenConstrs")]
    assert counts == [3, 2, 1, 1]


PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(PHYSICAL_MEMORY > 64e9, reason="the request could be met here")
def test_impossible_sizes_fail_cleanly(model):
    assert lib.TVXaddvars(model, 2**31 - 4, None, None, None, None, None) == OUT_OF_MEMORY
    assert model_error(model) == "Out of memory"
    assert lib.TVXaddvars(model, 2**31 - 3, None, None, None, None, None) != 0  # too many
    assert lib.TVXupdatemodel(model) == 0
    assert get_model_value(model, 1, b"NumVars") == (0, 3)


def test_empty_additions_and_rows(env):
    m = new_model(env)
    assert lib.TVXaddvars(m, 0, None, None, None, None, None) == 0
    assert lib.TVXaddvars(m, 1, None, None, None, None, None) == 0
    assert lib.TVXaddconstrs(m, 2, None, None, None, None, None, None) == 0
    assert lib.TVXupdatemodel(m) == 0
    assert constr_row(m, 1) == [] and get_list(m, 2, b"Level", [0, 1]) == (0, [0.0, 0.0])
    assert get_list(m, 0, b"CKind", [0]) == (0, [b"<"])
    lib.TVXfreemodel(m)


# ---------------------------------------------------------------------------------------
# handles
# ---------------------------------------------------------------------------------------

NULL_HANDLE_CALLS = [
    lambda: lib.TVXnewmodel(None, C.byref(P()), b"m"),
    lambda: lib.TVXfreemodel(None),
    lambda: lib.TVXaddvars(None, 1, None, None, None, None, None),
    lambda: lib.TVXupdatemodel(None),
    lambda: lib.TVXgetattrinfo(None, b"LB", None, None, None),
    lambda: lib.TVXgetattrname(None, 0, C.byref(C.c_char_p())),
    lambda: lib.TVXprefetchattr(None, b"LB"),
    lambda: get_model_value(None, 1, b"NumVars")[0],
    lambda: get_element(None, 2, b"LB", 0)[0],
    lambda: get_list(None, 2, b"LB", [0])[0],
    lambda: lib.TVXgetbatch(None, b"x", C.byref(P())),
    lambda: lib.TVXfreebatch(None),
    lambda: lib.TVXabortbatch(None),
    lambda: lib.TVXgetbatchattrflags(None, b"BatchID", C.byref(C.c_int())),
    lambda: lib.TVXgetbatchattrname(None, 0, C.byref(C.c_char_p())),
    lambda: lib.TVXgetbatchjsonsolution(None, C.byref(P())),
    lambda: lib.TVXtest_setoptimizing(None, 1),
    lambda: lib.TVXemptyenv(None),
]


@pytest.mark.parametrize("call", NULL_HANDLE_CALLS)
def test_null_handles_give_codes(call):
    assert call() not in (0, None)


def test_null_handle_getters():
    assert lib.TVXgetnumattributes(None) == -1
    assert lib.TVXgetnumbatchattributes(None) == -1
    assert lib.TVXgetenv(None) is None and lib.TVXgetbatchenv(None) is None
    assert lib.TVXgeterrormsg(None) is None and lib.TVXgetmodelerrormsg(None) is None
    lib.TVXfreeenv(None)
    lib.TVXfree(None)


def test_stale_handles(env):
    m = new_model(env)
    assert lib.TVXgetmodelerrormsg(m) == b""
    assert lib.TVXfreemodel(m) == 0
    assert lib.TVXgetmodelerrormsg(m) is None
    assert lib.TVXfreemodel(m) != 0
    assert get_element(m, 2, b"LB", 0) == (INVALID_ARGUMENT, 42.5)
    assert lib.TVXgetnumattributes(m) == -1
    other = new_env()
    m2 = new_model(other)
    assert lib.TVXgetenv(m2) == other.value
    lib.TVXfreeenv(other)
    assert lib.TVXgeterrormsg(other) is None
    assert lib.TVXgetenv(m2) is None  # the model outlives its environment safely
    assert lib.TVXaddvars(m2, 1, None, None, None, None, None) == 0
    assert lib.TVXfreemodel(m2) == 0


# ---------------------------------------------------------------------------------------
# batches
# ---------------------------------------------------------------------------------------

BATCH_FLAGS = [("BatchID", 3 | 0x10), ("batchstatus", 1 | 0x10), ("BATCHERRORCODE", 1 | 0x10),
               ("BatchErrorMessage", 3 | 0x10), ("batchnote", 2)]


def test_batch_open(env):
    out = P(7)
    assert lib.TVXgetbatch(env, b"no-such-batch", C.byref(out)) == BATCH
    assert out.value == 7
    assert env_error(env) == "Unknown batch ID 'no-such-batch'"
    add_batch(b"b-open", status=2)
    b1, b2 = open_batch(env, b"b-open"), open_batch(env, b"b-open")
    assert b1.value != b2.value
    e1, e2 = lib.TVXgetbatchenv(b1), lib.TVXgetbatchenv(b2)
    assert None not in (e1, e2) and e1 != e2 and env_error(e1) == ""
    lib.TVXfreeenv(e1)  # owned by the handle: refused
    assert lib.TVXgetbatchenv(b1) == e1
    assert lib.TVXfreebatch(b1) == 0
    assert lib.TVXgetbatchenv(b1) is None and lib.TVXgeterrormsg(e1) is None
    assert lib.TVXfreebatch(b1) != 0 and lib.TVXabortbatch(b1) != 0
    assert lib.TVXgetbatchintattr(b1, b"BatchStatus", C.byref(C.c_int())) != 0
    assert lib.TVXfreebatch(b2) == 0


def test_batch_attributes(env):
    add_batch(b"b-attr", status=5, errorcode=42, message=b"went wrong")
    b = open_batch(env, b"b-attr")
    benv = lib.TVXgetbatchenv(b)
    for name, flags in BATCH_FLAGS:
        out = C.c_int(-1)
        assert lib.TVXgetbatchattrflags(b, name.encode(), C.byref(out)) == 0
        assert out.value == flags
    out = C.c_int(-1)
    assert lib.TVXgetbatchattrflags(b, b"Nope", C.byref(out)) == UNKNOWN_ATTRIBUTE
    assert out.value == -1 and env_error(benv) == "Unknown batch attribute 'Nope'"
    n = lib.TVXgetnumbatchattributes(benv)
    names = []
    for k in range(n):
        s = C.c_char_p()
        assert lib.TVXgetbatchattrname(benv, k, C.byref(s)) == 0
        names.append(s.value)
    assert names == [b"BatchID", b"BatchStatus", b"BatchErrorCode", b"BatchErrorMessage",
                     b"BatchNote"]
    assert lib.TVXgetbatchattrname(benv, n, C.byref(C.c_char_p())) == INDEX_OUT_OF_RANGE
    i, s = C.c_int(), C.c_char_p()
    assert lib.TVXgetbatchintattr(b, b"batchstatus", C.byref(i)) == 0 and i.value == 5
    assert lib.TVXgetbatchintattr(b, b"BatchErrorCode", C.byref(i)) == 0 and i.value == 42
    assert lib.TVXgetbatchstrattr(b, b"batchid", C.byref(s)) == 0 and s.value == b"b-attr"
    assert lib.TVXgetbatchstrattr(b, b"BatchErrorMessage", C.byref(s)) == 0
    assert s.value == b"went wrong"
    i.value, s.value = 9, b"preset"
    assert lib.TVXgetbatchintattr(b, b"BatchID", C.byref(i)) == INVALID_ARGUMENT
    assert lib.TVXgetbatchstrattr(b, b"BatchNote", C.byref(s)) == INVALID_ARGUMENT
    assert (i.value, s.value) == (9, b"preset")
    assert env_error(benv) == "Batch attribute 'BatchNote' is of type double"
    lib.TVXfreebatch(b)


@pytest.mark.parametrize("status,abort,retry", [
    (0, 0, BATCH), (1, 0, BATCH), (2, 0, BATCH), (3, 0, BATCH),
    (4, BATCH, 0), (5, BATCH, 0), (6, BATCH, BATCH),
])
def test_batch_abort_and_retry(env, status, abort, retry):
    add_batch(b"b-act", status=status, errorcode=3, message=b"m")
    b = open_batch(env, b"b-act")
    assert lib.TVXretrybatch(b) == retry
    if retry:
        assert "retried" in env_error(lib.TVXgetbatchenv(b))
    else:
        assert lib.TVXupdatebatch(b) == 0
        i = C.c_int()
        lib.TVXgetbatchintattr(b, b"BatchStatus", C.byref(i))
        assert i.value == 3
        lib.TVXgetbatchintattr(b, b"BatchErrorCode", C.byref(i))
        assert i.value == 0
    add_batch(b"b-act", status=status)
    assert lib.TVXabortbatch(b) == abort
    lib.TVXfreebatch(b)


def test_batch_update_refreshes_cached_values(env):
    add_batch(b"b-upd", status=3)
    old = open_batch(env, b"b-upd")
    add_batch(b"b-upd", status=6, errorcode=0, message=b"done", json=b"[1]")
    new = open_batch(env, b"b-upd")

    def status(b):
        i = C.c_int()
        assert lib.TVXgetbatchintattr(b, b"BatchStatus", C.byref(i)) == 0
        return i.value
    assert (status(old), status(new)) == (3, 6)
    assert lib.TVXabortbatch(new) == BATCH
    assert lib.TVXupdatebatch(old) == 0 and status(old) == 6
    lib.TVXfreebatch(old)
    lib.TVXfreebatch(new)


@pytest.mark.parametrize("payload", [b'{"x": [1, 2]}', b"", b"\xff\xfe not utf-8 \xc3("])
def test_batch_json(env, tmp_path, payload):
    add_batch(b"b-json", status=6, json=payload)
    b = open_batch(env, b"b-json")
    text = P()
    freed = calls("TVXfree")
    assert lib.TVXgetbatchjsonsolution(b, C.byref(text)) == 0
    assert C.string_at(text) == payload
    lib.TVXfree(text)
    assert calls("TVXfree") == freed + 1
    path = tmp_path / "sol.json"
    assert lib.TVXwritebatchjsonsolution(b, str(path).encode()) == 0
    assert path.read_bytes() == payload
    bad = str(tmp_path / "missing" / "sol.json").encode()
    assert lib.TVXwritebatchjsonsolution(b, bad) == FILE_WRITE
    assert env_error(lib.TVXgetbatchenv(b)).startswith("Unable to open file '")
    assert lib.TVXdiscardbatch(b) == 0
    text = P(7)
    assert lib.TVXgetbatchjsonsolution(b, C.byref(text)) == DATA_NOT_AVAILABLE
    assert text.value == 7
    assert lib.TVXwritebatchjsonsolution(b, str(path).encode()) == DATA_NOT_AVAILABLE
    assert env_error(lib.TVXgetbatchenv(b)) == "No solution available for batch 'b-json'"
    lib.TVXfreebatch(b)


def test_batch_without_solution(env):
    add_batch(b"b-nosol", status=2, json=None)
    b = open_batch(env, b"b-nosol")
    assert lib.TVXgetbatchjsonsolution(b, C.byref(P())) == DATA_NOT_AVAILABLE
    lib.TVXfreebatch(b)


# ---------------------------------------------------------------------------------------
# scale
# ---------------------------------------------------------------------------------------

def test_million_element_calls_round_trip(env):
    # Adding, updating, writing, reading and removing a million variables (how their
    # cost grows with n is a benchmark figure: bench/bench_attrio.py).
    np = pytest.importorskip("numpy")
    n = 10**6
    m = new_model(env)
    idx = np.arange(n, dtype=np.int32)[::-1].copy()
    vals = np.linspace(0.0, 1.0, n)
    out = np.empty(n)
    iptr = idx.ctypes.data_as(I)
    assert lib.TVXaddvars(m, n, None, vals.ctypes.data_as(D), None, None, None) == 0
    assert lib.TVXupdatemodel(m) == 0
    assert lib.TVXsetdblattrlist(m, b"LB", n, iptr, vals.ctypes.data_as(D)) == 0
    assert lib.TVXgetdblattrlist(m, b"LB", n, iptr, out.ctypes.data_as(D)) == 0
    assert lib.TVXdelvars(m, 1, ints([0])) == 0 and lib.TVXupdatemodel(m) == 0
    assert np.array_equal(out, vals)
    assert get_model_value(m, 1, b"NumVars") == (0, n - 1)
    lib.TVXfreemodel(m)
