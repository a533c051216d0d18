"""Helpers shared by the tests."""

import ast
import contextlib
import ctypes
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy
import scipy.sparse as sp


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
SPARSE_1D_LEFT_PRODUCT = needs_scipy((1, 14), "scipy's own `*` of a one-dimensional sparse array on the left")


# An object's address in its repr ("<object object at 0x7f...>"): another in each process.
ADDRESS = re.compile(r" at 0x[0-9a-fA-F]+")


def plain_repr(value):
    """repr() without objects' addresses, for parametrize ids: an id must be the same in
    every process, since each of pytest-xdist's workers collects the suite and the
    controller compares what they collected."""
    return ADDRESS.sub("", repr(value))


def damaged_sparse(kind, shape=(1, 3)):
    """A sparse matrix of ones whose structure was damaged after it was built, so that
    a reader trusting its index arrays would read out of bounds.

    Two-dimensional kinds (a matrix of `shape`): "<fmt> index" (csr, csc, bsr: a minor
    index far beyond the shape; coo: a row beyond it), "coo column" (a column one past
    the shape), "<fmt> indptr past end" (the index pointer beyond the stored entries),
    "<fmt> indptr decreasing" (needs two major entries or more).  Sparse arrays of other
    dimensions (shape ignored; scipy versions that have them): "1-D csr index",
    "1-D csr indptr past end", "1-D coo negative index", "3-D coo index"."""
    if kind.startswith("1-D csr"):
        M = sp.csr_array(np.ones(3))
    elif kind.startswith("1-D coo"):
        M = sp.coo_array(np.ones(3))
    elif kind.startswith("3-D coo"):
        M = sp.coo_array(np.ones((1, 2, 3)))
    else:
        M = sp.csr_matrix(np.ones(shape)).asformat(kind.split()[0])
    fault = kind.split(" ", 1)[1] if not kind[0].isdigit() else kind.split(" ", 2)[2]
    if kind.startswith(("1-D coo", "3-D coo")):
        coords = [c.copy() for c in M.coords]
        coords[-1][1] = -1 if fault == "negative index" else M.shape[-1]
        M.coords = tuple(coords)
    elif kind.startswith("coo"):
        if fault == "column":
            M.col = M.col.copy()
            M.col[0] = M.shape[1]
        else:
            M.row[-1] = M.shape[0] + 6
    elif fault == "index":
        M.indices[-1] = 10**8
    elif fault == "indptr past end":
        M.indptr[1] = 10**6
    else:
        M.indptr[1] = M.indptr[-1]
        M.indptr[-1] -= 1
    return M


def damage_error(kind):
    """The error a sparse operand made by damaged_sparse(kind) is refused with: ValueError
    for a broken index pointer (the structure), IndexError for an index outside the
    shape."""
    return ValueError if "indptr" in kind else IndexError


def dtype_refusal(dtype):
    """The whole text (as a pattern) with which an operand array of the dtype is refused
    where it would be read as numbers, the same on every path, the stand-in model's
    included."""
    text = f"unsupported operand dtype {np.dtype(dtype)!r}: expected a boolean, integer or floating-point array"
    return re.escape(text)


def masked_refusal(a):
    """The whole text with which a masked array operand with masked entries is refused
    wherever it would be read as numbers: the count, the first three positions and
    a.filled(value)."""
    at = [tuple(int(i) for i in p) for p in np.argwhere(np.ma.getmaskarray(a))]
    where = ", ".join(map(repr, at[:3])) + (", ..." if len(at) > 3 else "")
    if len(at) == 1:
        return f"masked array operand: the entry at {where} is masked; pass a.filled(value) to give it a value"
    return (f"masked array operand: {len(at)} entries are masked, at {where}; "
            "pass a.filled(value) to give them a value")


def terms(le):
    """(constant, [(coefficient, variable), ...]) of a LinExpr (exactly that type), in
    stored order."""
    from tevanopy._core import LinExpr

    assert type(le) is LinExpr
    return le.getConstant(), [(le.getCoeff(i), le.getVar(i)) for i in range(le.size())]


def rows(e, variables):
    """e as a float array: one row per element (row-major) holding the constant and the
    coefficient of each variable."""
    full = e._to_full() if e._is_compact else e
    pos = {id(v): k for k, v in enumerate(variables)}
    out = np.zeros((full.size, 1 + len(variables)))
    for r, le in enumerate(full._learr.flat):
        out[r, 0] = le.getConstant()
        for i in range(le.size()):
            out[r, 1 + pos[id(le.getVar(i))]] += le.getCoeff(i)
    return out


def cells(e):
    """The terms of every cell of a full expression, in row-major order."""
    return [terms(le) for le in e._learr.flat]


def vec(items):
    """A one-dimensional matrix variable over the given variables."""
    from tevanopy._ndexpr import MVar

    arr = np.empty(len(items), dtype=object)
    arr[:] = items
    return MVar(arr)


def traced_memory(action):
    """(memory held, peak) of the Python allocations made while action() runs, in bytes."""
    import tracemalloc

    tracemalloc.start()
    try:
        action()
        return tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()


# Seconds a child interpreter may run before a test takes it for hung: a few seconds
# serve every child of the suite on an idle machine, and this leaves room for any load.
CHILD_TIMEOUT = 600


def run_fresh(code, *flags, environ=None):
    """Runs code in a fresh interpreter (with the given interpreter flags and the given
    environment variables set, or removed where given None), which must succeed; its
    output."""
    env = dict(os.environ)
    for name, value in (environ or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def fresh_namespace(module, name=None):
    """The names of a module's namespace, or of the namespace of its attribute `name` (a
    class), in their order, as a fresh interpreter finds them after the import.  Other
    tests change the order in this process: copy and pickle record `__slotnames__` in a
    class, and a name deleted and set again (monkeypatch.delattr, then undo) moves last."""
    found = "getattr(obj, %r)" % name if name else "obj"
    return ast.literal_eval(run_fresh(f"""
        import importlib
        obj = importlib.import_module({module!r})
        print(list(vars({found})))
    """))


def functions_called(module, run):
    """The names of the Python functions of `module` (generators included) called while
    run() runs, in order, as a profile hook sees them."""
    called = []

    def hook(frame, event, arg):
        if event == "call" and frame.f_globals is vars(module):
            called.append(frame.f_code.co_name)

    previous = sys.getprofile()
    sys.setprofile(hook)
    try:
        run()
    finally:
        sys.setprofile(previous)
    return called


# Two kinds of subinterpreter.  A legacy one shares the main interpreter's GIL and loads
# modules without asking whether they support subinterpreters (before 3.12 every
# subinterpreter is of this kind); an isolated one (from 3.12 on) has a GIL of its own
# and refuses a module that does not declare such support.
LEGACY, ISOLATED = "legacy", "isolated"
SUBINTERPRETER_KINDS = [LEGACY, pytest.param(ISOLATED, marks=pytest.mark.skipif(
    sys.version_info < (3, 12), reason="isolated subinterpreters came with Python 3.12"))]

# What a second interpreter gets from a module of the package.  The modules declare that
# they do not support subinterpreters, so an isolated one is refused by the interpreter
# itself, with its own text, before the module's create step runs; a legacy one reaches
# the create step, which keeps each module to the first interpreter that loaded it.
SECOND_INTERPRETER_REFUSAL = (
    "ImportError: Interpreter change detected - this module can only be loaded into one interpreter per process.")


class IsolatedRefusal:
    """Equal to the line of an isolated subinterpreter's refusal of a module (a full
    name): an ImportError that names the module, in whatever words the interpreter
    chooses."""

    def __init__(self, module):
        self.module = module

    def __eq__(self, line):
        if not isinstance(line, str):
            return NotImplemented
        named = re.search(r"(?<![\w.])" + re.escape(self.module) + r"(?![\w.])", line)
        return line.startswith("ImportError: ") and named is not None

    __hash__ = None

    def __repr__(self):
        return f"<ImportError naming {self.module}>"


def second_interpreter_refusal(kind, module):
    """What equals the line import_in_subinterpreter prints when a subinterpreter of the
    kind is refused the module (a full name) that another interpreter holds."""
    return IsolatedRefusal(module) if kind == ISOLATED else SECOND_INTERPRETER_REFUSAL


# Imports a module in a new subinterpreter of the kind and prints what that gave:
# "loaded", or the error as "Type: text" (3.9-3.12 raise it as RunFailedError, 3.13
# returns its details).
SUBINTERPRETER_IMPORT = """
def import_in_subinterpreter(module, kind):
    import sys
    try:
        import _interpreters as interpreters
        interp = interpreters.create(kind)
    except ImportError:
        import _xxsubinterpreters as interpreters
        if sys.version_info >= (3, 12):
            interp = interpreters.create(isolated=kind == "isolated")
        elif kind == "legacy":
            interp = interpreters.create()
        else:
            raise ValueError("no %s subinterpreters before 3.12" % kind)
    try:
        failed = interpreters.run_string(interp, "import " + module)
    except Exception as exc:
        text = str(exc)
        if text.startswith("<class '"):
            name, _, rest = text[len("<class '"):].partition("'>: ")
            text = name.rpartition(".")[2] + ": " + rest
        return text
    return failed.formatted if failed is not None else "loaded"
"""


def forked_verdicts(cases, verdict):
    """Runs verdict(*case) for each case (a tuple of strings and None) in a process of its
    own forked from this one, a few at a time, and writes to stdout one line per case:
    its fields and the verdict, tab-separated ("ended with status N" for a child that did
    not end cleanly: a crash is a verdict too).  Each line is one call of write, which a
    pipe keeps whole beside the other children's."""
    running = {}

    def say(*fields):
        os.write(1, ("\t".join(fields) + "\n").encode())

    def reap():
        pid, status = os.wait()
        if status != 0:
            say(*running[pid], "ended with status %d" % status)
        del running[pid]

    for case in cases:
        if len(running) >= min(4, len(os.sched_getaffinity(0))):
            reap()
        fields = tuple(str(field) for field in case)
        pid = os.fork()
        if pid == 0:
            try:
                text = verdict(*case)
            except Exception as exc:
                text = "could not run: %r" % exc
            say(*fields, text)
            os._exit(0)
        running[pid] = fields
    while running:
        reap()


def run_optimised(code):
    """Runs code in a fresh interpreter with -O (bare assertions skipped); its output."""
    return run_fresh(code, "-O")


def tree(t):
    """An expression tree (or the tree of an NLExpr) as nested tuples: (op, *children)
    for inner nodes, ("constant", value) and ("var", variable) for leaves."""
    t = getattr(t, "_root", t)
    if t.op == "constant":
        return ("constant", t.value)
    if t.op == "var":
        return ("var", t.var)
    return (t.op, *(tree(c) for c in t.children))


def trees(m):
    """The trees of every element of a nonlinear matrix expression, as an object array
    of its shape (see tree())."""
    out = np.empty(m.shape, dtype=object)
    for idx in np.ndindex(*m.shape):
        out[idx] = tree(m._nlearr[idx])
    return out


def count_builders(monkeypatch, owner, names):
    """Wraps the static methods `names` of `owner` (the core's _ExprTree or NLExpr) to
    count their calls; returns the dict of counts, which the wrappers keep current."""
    counts = dict.fromkeys(names, 0)
    for name in names:
        fn = getattr(owner, name)

        def wrapper(*args, _fn=fn, _name=name):
            counts[_name] += 1
            return _fn(*args)

        monkeypatch.setattr(owner, name, staticmethod(wrapper))
    return counts



def fresh_subclass(base, members=None):
    """A new subclass of `base` with the given members (no instance fields of its own
    when `base` has slots).  Bound in place of `base` in a module namespace and held by
    nothing else, it is freed by the next collection once the name is rebound."""
    body = dict(members or {})
    if hasattr(base, "__slots__"):
        body["__slots__"] = ()
    return type("Fresh", (base,), body)


def posing_as(cls, hook):
    """A subclass of `cls` whose instances run `hook()` when their `__class__` is read
    (isinstance does so for a class they are not an instance of) and answer `cls`."""
    return type("Posing", (cls,), {"__class__": property(lambda self: hook() or cls)})

# ---- the shared expression layouts, read and written directly ------------------------
# Offsets of the core's LinExpr and QuadExpr fields (platform/include/exprlayout.h) on
# a 64-bit build: the object header takes 16 bytes.

LIN_FIELDS = {"constant": 16, "coef_list": 24, "var_list": 32, "cont_ref": 40}
QUAD_FIELDS = {"linexpr": 16, "coef_list": 24, "var1_list": 32, "var2_list": 40, "reserved": 48}

_IncRef = ctypes.PYFUNCTYPE(None, ctypes.py_object)(("Py_IncRef", ctypes.pythonapi))
_DecRef = ctypes.PYFUNCTYPE(None, ctypes.c_void_p)(("Py_DecRef", ctypes.pythonapi))


def _field_at(obj, name):
    from tevanopy._core import LinExpr

    return id(obj) + (LIN_FIELDS if isinstance(obj, LinExpr) else QUAD_FIELDS)[name]


def field_address(obj, name):
    """The address held by an object field of a LinExpr or QuadExpr (no reference taken)."""
    return ctypes.c_void_p.from_address(_field_at(obj, name)).value


def get_field(obj, name):
    """A field of a LinExpr or QuadExpr, read as the C modules read it."""
    if name == "constant":
        return ctypes.c_double.from_address(_field_at(obj, name)).value
    address = field_address(obj, name)
    assert address, "field is NULL"
    return ctypes.cast(address, ctypes.py_object).value


def set_field(obj, name, value):
    """Writes a field as a C module would: new reference in, old one released."""
    if name == "constant":
        ctypes.c_double.from_address(_field_at(obj, name)).value = value
        return
    slot = ctypes.c_void_p.from_address(_field_at(obj, name))
    old = slot.value
    _IncRef(value)
    slot.value = id(value)
    _DecRef(old)


@contextlib.contextmanager
def swapped_field(obj, name, value):
    """Holds `value` in a field of obj for the block, then puts the original back."""
    original = get_field(obj, name)
    set_field(obj, name, value)
    try:
        yield
    finally:
        set_field(obj, name, original)


def fields(le):
    """The addresses held by a LinExpr's coefficient list, variable list and cont_ref."""
    return tuple(field_address(le, name) for name in ("coef_list", "var_list", "cont_ref"))


def holds_whole_value(le):
    """Whether a LinExpr's own fields hold its whole value (cont_ref is None)."""
    return field_address(le, "cont_ref") == id(None)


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
    lib.TVXtest_getconstrrow.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_double)]
    lib.TVXgetdblattrelement.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_double)]
    lib.TVXgetdblattrlist.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                      ctypes.c_void_p]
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


def library_row(model, constr, room=64):
    """The library's copy of a linear constraint's terms: {column: value}."""
    n = ctypes.c_int()
    ind, val = (ctypes.c_int * room)(), (ctypes.c_double * room)()
    assert _LIB.TVXtest_getconstrrow(PTR(model._cmodel), constr._rowno, room, ctypes.byref(n), ind, val) == 0
    return {ind[k]: val[k] for k in range(n.value)}


def library_doubles(model, name, count):
    """The library's own values of a double attribute of the elements 0 to count - 1,
    before any mapping of infinite values."""
    indices = np.arange(count, dtype=np.int32)
    out = np.zeros(count)
    assert _LIB.TVXgetdblattrlist(PTR(model._cmodel), name.encode(), count, indices.ctypes.data,
                                  out.ctypes.data) == 0
    return out


# ---- values of expressions at the current solution ---------------------------------


def value(obj):
    """The value of an operand or result at the current solution, as numpy computes it."""
    from tevanopy._core import LinExpr, QuadExpr, Var
    from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar

    if isinstance(obj, MNLExpr):
        cells = np.empty(obj.shape)
        for i, e in np.ndenumerate(obj._nlearr):
            cells[i] = tree_value(e._root)
        return cells
    if isinstance(obj, MQuadExpr):
        lin = obj._ndle.getValue()
        if obj._quadparts is not None:
            quad = sum(x.X @ Q.toarray() @ y.X for x, Q, y in obj._quadparts)
            return lin + quad
        cells = np.empty(obj._qearr.shape)
        for i, qe in np.ndenumerate(obj._qearr):
            cells[i] = qe.getValue()
        return lin + cells
    if isinstance(obj, MLinExpr):
        return obj.getValue()
    if isinstance(obj, MVar):
        return obj.X
    if isinstance(obj, (Var, LinExpr)):
        return np.array(LinExpr(obj).getValue())
    if isinstance(obj, QuadExpr):
        return np.array(obj.getValue())
    if sp.issparse(obj):
        return obj.toarray()
    return np.asarray(obj, dtype=float)


_TREE_OPS = {
    "plus": lambda *a: sum(a), "minus": lambda a, b: a - b, "multiply": lambda a, b: a * b,
    "divide": lambda a, b: a / b, "pow": lambda a, b: a ** b, "uminus": lambda a: -a,
    "square": lambda a: a * a, "sqrt": np.sqrt, "exp": np.exp, "log": np.log, "log2": np.log2,
    "log10": np.log10, "logistic": lambda a: 1.0 / (1.0 + np.exp(-a)), "sin": np.sin, "cos": np.cos,
    "tan": np.tan,
}


def tree_value(t):
    """The value of an expression tree at the current solution."""
    if t.op == "constant":
        return t.value
    if t.op == "var":
        from tevanopy._core import LinExpr

        return LinExpr(t.var).getValue()
    return _TREE_OPS[t.op](*(tree_value(c) for c in t.children))


def close(got, want):
    got, want = np.asarray(got), np.asarray(want)
    return got.shape == want.shape and np.allclose(got, want)


class QuadVars:
    """The model's variables: x, y (3,), z, u (2, 3), v, w scalars, with solution values."""

    def __init__(self, model):
        self.model = model
        self.x = model.addMVar(3)
        self.y = model.addMVar(3)
        self.z = model.addMVar((2, 3))
        self.u = model.addMVar((2, 3))
        self.v = model.addVar()
        self.w = model.addVar()
        model.update()
        model._test_set_attr("X", np.linspace(0.5, 4.0, 20))


# ---- terms of the cells of any matrix class ------------------------------------------


def _summands(t):
    """The summands of a nonlinear tree (a sum's children, sums within sums flattened)."""
    if t.op == "plus":
        return [s for c in t.children for s in _summands(c)]
    return [t]


def _nonlinear_terms(nl, out):
    for s in _summands(nl._root):
        coef, factors = 1.0, [s]
        if s.op == "multiply" and len(s.children) == 2:
            factors = [c for c in s.children if c.op != "constant"]
            if len(factors) == 1:
                coef = next(c.value for c in s.children if c.op == "constant")
            else:
                factors = [s]
        if s.op == "constant":
            coef, factors = s.value, []
        key = tree(factors[0]) if factors else "1"
        out[key] = out.get(key, 0.0) + coef


def _linear_terms(le, out):
    out["1"] = out.get("1", 0.0) + le.getConstant()
    for i in range(le.size()):
        key = id(le.getVar(i))
        out[key] = out.get(key, 0.0) + le.getCoeff(i)


def cell_terms(e):
    """The terms of every cell of a matrix variable or expression of any class, in
    row-major order: each cell a dict from a term to its coefficient, summed over the
    cell's terms, the zero sums left out.  A term is "1" for the constant, id(v) for a
    variable, (id(v), id(w)) for a product of two in stored order, and in a nonlinear
    cell each summand's tree (tree()) without its constant factor.  So a product over
    the stored entries of a sparse matrix and one over every entry of its dense array
    have the same terms."""
    from tevanopy._ndexpr import MLinExpr, MNLExpr, MQuadExpr, MVar

    cells = []
    if isinstance(e, MVar):
        cells = [{id(v): 1.0} for v in e._vararr.flat]
    elif isinstance(e, MLinExpr):
        full = e._to_full() if e._is_compact else e
        for le in full._learr.flat:
            cells.append({})
            _linear_terms(le, cells[-1])
    elif isinstance(e, MQuadExpr):
        full = e._to_full() if e._is_compact else e
        ndle = full._ndle._to_full() if full._ndle._is_compact else full._ndle
        for qe, le in zip(full._qearr.flat, ndle._learr.flat):
            cells.append({})
            _linear_terms(le, cells[-1])
            _linear_terms(qe.getLinExpr(), cells[-1])
            for i in range(qe.size()):
                key = (id(qe.getVar1(i)), id(qe.getVar2(i)))
                cells[-1][key] = cells[-1].get(key, 0.0) + qe.getCoeff(i)
    elif isinstance(e, MNLExpr):
        for nl in e._nlearr.flat:
            cells.append({})
            _nonlinear_terms(nl, cells[-1])
    else:
        raise TypeError(f"not a matrix variable or expression: {type(e).__name__}")
    return [{k: c for k, c in cell.items() if c != 0.0} for cell in cells]


class MemberCalls:
    """Rebinds class members to stand-ins that note each call, with the number of noted
    calls it runs inside (0: the interpreter's call for the operation), and then do what
    the member did."""

    def __init__(self, monkeypatch):
        self.monkeypatch, self.calls, self.depth = monkeypatch, [], 0

    def rebind(self, cls, name):
        member = vars(cls)[name]

        def noted(run):
            self.calls.append((cls, name, self.depth))
            self.depth += 1
            try:
                return run()
            finally:
                self.depth -= 1

        if isinstance(member, property):
            stand_in = property(lambda obj: noted(lambda: member.__get__(obj, type(obj))))
        elif isinstance(member, classmethod):
            stand_in = classmethod(lambda c, *a, **k: noted(lambda: member.__get__(None, c)(*a, **k)))
        elif isinstance(member, staticmethod):
            stand_in = staticmethod(lambda *a, **k: noted(lambda: member.__func__(*a, **k)))
        else:
            stand_in = lambda obj, *a, **k: noted(lambda: member(obj, *a, **k))  # noqa: E731
        self.monkeypatch.setattr(cls, name, stand_in)

    def rebind_all(self, cls):
        for name, member in list(vars(cls).items()):
            if name not in ("__dict__", "__weakref__", "__doc__", "__module__") and \
                    (callable(member) or isinstance(member, (property, classmethod, staticmethod))):
                self.rebind(cls, name)

    def run(self, operation, operands):
        """The calls noted while `operation(operands)` runs."""
        self.calls.clear()
        operation(operands)
        return list(self.calls)
