"""Helpers shared by the tests."""

import ctypes
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy


def scipy_version():
    major, minor = scipy.__version__.split(".")[:2]
    return int(major), int("".join(ch for ch in minor if ch.isdigit()) or 0)


def needs_scipy(version, feature):
    """Marks a test (or a parameter) that uses a scipy feature newer than the oldest
    scipy the package supports."""
    return pytest.mark.skipif(scipy_version() < version,
                              reason=f"{feature} came with scipy {version[0]}.{version[1]}")


# The sparse array features that arrived after the oldest supported scipy.
COO_1D = needs_scipy((1, 13), "one-dimensional COO arrays and their coords")
CSR_1D = needs_scipy((1, 14), "one-dimensional CSR arrays")
COO_ND = needs_scipy((1, 15), "COO arrays of more than two dimensions")


def terms(le):
    """(constant, [(coefficient, variable), ...]) of a LinExpr, in stored order."""
    return le.getConstant(), [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]


def cells(e):
    """The terms of every cell of a full expression, in row-major order."""
    return [terms(le) for le in e._learr.flat]


def vec(items):
    """A one-dimensional matrix variable over the given variables."""
    from tevanopy._ndexpr import MVar

    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return MVar(arr)


def run_fresh(code, *flags):
    """Runs code in a fresh interpreter (with the given interpreter flags), which must
    succeed; its output."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def run_optimised(code):
    """Runs code in a fresh interpreter with -O (bare assertions skipped); its output."""
    return run_fresh(code, "-O")


# ---- the stand-in solver library, read directly -------------------------------------

def _ptr_function():
    import tevanopy._util as _util

    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)(
        get_pointer(_util.__capi__["_ptr"], b"void *(PyObject *)"))


PTR = _ptr_function()
"""The solver pointer held by a handle object (the utility module's `_ptr`)."""


def _solver_library():
    import tevanopy._util as _util

    lib = ctypes.CDLL(os.path.join(os.path.dirname(_util.__file__), ".libs", "libtevano120.so"))
    lib.TVXtest_getqconstrterms.argtypes = (
        [ctypes.c_void_p, ctypes.c_int, ctypes.c_int] + [ctypes.c_void_p] * 3 + [ctypes.c_int] + [ctypes.c_void_p] * 4)
    lib.TVXgetdblattrelement.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_double)]
    return lib


_LIB = _solver_library()


def library_qrow(model, qconstr, room=16):
    """The library's copy of a quadratic constraint: linear terms, quadratic terms
    (sorted, duplicates kept), level."""
    ln, qn = ctypes.c_int(), ctypes.c_int()
    li, lv = (ctypes.c_int * room)(), (ctypes.c_double * room)()
    qr, qc, qv = (ctypes.c_int * room)(), (ctypes.c_int * room)(), (ctypes.c_double * room)()
    handle = PTR(model._cmodel)
    assert _LIB.TVXtest_getqconstrterms(handle, qconstr._qconstrno, room, ctypes.byref(ln), li, lv,
                                        room, ctypes.byref(qn), qr, qc, qv) == 0
    level = ctypes.c_double()
    assert _LIB.TVXgetdblattrelement(handle, b"QLevel", qconstr._qconstrno, ctypes.byref(level)) == 0
    return ({li[k]: lv[k] for k in range(ln.value)},
            sorted((qr[k], qc[k], qv[k]) for k in range(qn.value)), level.value)
