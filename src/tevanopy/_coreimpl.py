"""Python part of ``tevanopy._core`` (platform stand-in).

The core module's C part (elements, ``LinExpr``, ``QuadExpr``, ``GenExpr``) calls
``_install(core)`` once while it loads; the classes defined here are then bound in the
core module's namespace: ``NLExpr``, ``_ExprTree``, ``Relation``, ``tevano`` and
``Env``.  Their speed does not matter, so they are plain Python.

This module never imports numpy, scipy or the matrix module.

Expression trees (``_ExprTree``) are immutable: every builder returns a new tree and
never changes its arguments, so trees can be shared freely.  A tree has ``op`` (one of
the names in ``_ExprTree.OPS``), ``children`` (a tuple of trees), ``value`` (the number
of a "constant" leaf) and ``var`` (the ``Var`` of a "var" leaf).

Term trees of the scalar expressions:

* ``_ExprTree._linexpr_terms(le)`` is a list with one tree per term,
  ``multiply(constant(c), var(x))`` in term order, followed by ``constant(k)`` when the
  constant k is not 0.0; an empty expression gives an empty list.
* ``_ExprTree._quadexpr_terms(qe)`` is a list with one tree per quadratic term,
  ``multiply(constant(c), multiply(var(x), var(y)))``; the linear part is not included.
* ``_ExprTree._from_linexpr(le)`` is the single term tree when there is exactly one, a
  "plus" of the term trees when there are more, and ``constant(0.0)`` when there are none.
* ``_ExprTree._from_plus()`` without arguments is a "plus" tree without children (0).
"""

_installed = None

# Bound by _install from the core module.
Var = LinExpr = QuadExpr = GenExpr = None
_linexpr_parts = _quadexpr_parts = _element_label = _new_env_handle = None
_isscalar = TevanoError = None


def _is_number(x):
    return _isscalar(x)


def _type_name(x):
    return type(x).__name__


class _ExprTree:
    """Immutable node of a nonlinear expression tree."""

    __slots__ = ("_op", "_children", "_value", "_var")

    OPS = ("constant", "var", "plus", "minus", "multiply", "divide", "pow", "uminus",
           "square", "sqrt", "exp", "log", "log2", "log10", "logistic", "sin", "cos", "tan")

    def __init__(self, *args, **kwargs):
        raise TypeError("expression trees are built with the _ExprTree._from_* functions")

    @classmethod
    def _make(cls, op, children=(), value=None, var=None):
        node = object.__new__(cls)
        object.__setattr__(node, "_op", op)
        object.__setattr__(node, "_children", tuple(children))
        object.__setattr__(node, "_value", value)
        object.__setattr__(node, "_var", var)
        return node

    def __setattr__(self, name, value):
        raise AttributeError("expression trees are immutable")

    def __delattr__(self, name):
        raise AttributeError("expression trees are immutable")

    def __reduce__(self):
        raise TypeError("expression trees cannot be pickled")

    @property
    def op(self):
        """The node's operation name."""
        return self._op

    @property
    def children(self):
        """The operand trees, a tuple (empty for leaves)."""
        return self._children

    @property
    def value(self):
        """The number of a constant leaf (None otherwise)."""
        return self._value

    @property
    def var(self):
        """The variable of a variable leaf (None otherwise)."""
        return self._var

    # ---- builders ------------------------------------------------------------------

    @staticmethod
    def _tree_arg(t):
        if not isinstance(t, _ExprTree):
            raise TypeError("expected an expression tree, got " + _type_name(t))
        return t

    @staticmethod
    def _from_constant(v):
        if not _is_number(v):
            raise TypeError("expected a number for a constant tree, got " + _type_name(v))
        return _ExprTree._make("constant", value=v)

    @staticmethod
    def _from_var(var):
        if not isinstance(var, Var):
            raise TypeError("expected Var, got " + _type_name(var))
        return _ExprTree._make("var", var=var)

    @staticmethod
    def _from_plus(*trees):
        return _ExprTree._make("plus", [_ExprTree._tree_arg(t) for t in trees])

    @staticmethod
    def _binary(op, a, b):
        return _ExprTree._make(op, (_ExprTree._tree_arg(a), _ExprTree._tree_arg(b)))

    @staticmethod
    def _unary(op, a):
        return _ExprTree._make(op, (_ExprTree._tree_arg(a),))

    @staticmethod
    def _from_minus(a, b):
        return _ExprTree._binary("minus", a, b)

    @staticmethod
    def _from_multiply(a, b):
        return _ExprTree._binary("multiply", a, b)

    @staticmethod
    def _from_divide(a, b):
        return _ExprTree._binary("divide", a, b)

    @staticmethod
    def _from_pow(a, b):
        return _ExprTree._binary("pow", a, b)

    @staticmethod
    def _from_uminus(a):
        return _ExprTree._unary("uminus", a)

    @staticmethod
    def _from_square(a):
        return _ExprTree._unary("square", a)

    @staticmethod
    def _from_sqrt(a):
        return _ExprTree._unary("sqrt", a)

    @staticmethod
    def _from_exp(a):
        return _ExprTree._unary("exp", a)

    @staticmethod
    def _from_log(a):
        return _ExprTree._unary("log", a)

    @staticmethod
    def _from_log2(a):
        return _ExprTree._unary("log2", a)

    @staticmethod
    def _from_log10(a):
        return _ExprTree._unary("log10", a)

    @staticmethod
    def _from_logistic(a):
        return _ExprTree._unary("logistic", a)

    @staticmethod
    def _from_sin(a):
        return _ExprTree._unary("sin", a)

    @staticmethod
    def _from_cos(a):
        return _ExprTree._unary("cos", a)

    @staticmethod
    def _from_tan(a):
        return _ExprTree._unary("tan", a)

    @staticmethod
    def _linexpr_terms(le):
        if not isinstance(le, LinExpr):
            raise TypeError("expected LinExpr, got " + _type_name(le))
        constant, coefs, vars_ = _linexpr_parts(le)
        terms = [_ExprTree._from_multiply(_ExprTree._from_constant(c), _ExprTree._from_var(v))
                 for c, v in zip(coefs, vars_)]
        if constant != 0.0:
            terms.append(_ExprTree._from_constant(constant))
        return terms

    @staticmethod
    def _quadexpr_terms(qe):
        if not isinstance(qe, QuadExpr):
            raise TypeError("expected QuadExpr, got " + _type_name(qe))
        coefs, vars1, vars2 = _quadexpr_parts(qe)
        return [_ExprTree._from_multiply(
                    _ExprTree._from_constant(c),
                    _ExprTree._from_multiply(_ExprTree._from_var(x), _ExprTree._from_var(y)))
                for c, x, y in zip(coefs, vars1, vars2)]

    @staticmethod
    def _from_linexpr(le):
        return _sum_of(_ExprTree._linexpr_terms(le))

    # ---- text ------------------------------------------------------------------------

    def __str__(self):
        return _tree_text(self)

    def __repr__(self):
        return "<tevanopy._ExprTree: " + _tree_text(self) + ">"


def _sum_of(terms):
    if not terms:
        return _ExprTree._from_constant(0.0)
    if len(terms) == 1:
        return terms[0]
    return _ExprTree._from_plus(*terms)


_INFIX = {"plus": " + ", "minus": " - ", "multiply": " * ", "divide": " / ", "pow": " ** "}


def _tree_text(tree):
    # Iterative, so that deep trees (long chains of sums) print without recursion limits.
    out = []
    stack = [tree]
    while stack:
        item = stack.pop()
        if isinstance(item, str):
            out.append(item)
            continue
        op = item._op
        if op == "constant":
            v = item._value
            out.append(str(v) if type(v) is int else repr(float(v)))
        elif op == "var":
            out.append(_element_label(item._var))
        elif op in _INFIX:
            kids = item._children
            if not kids:
                out.append("0.0")
                continue
            parts = ["("]
            for i, k in enumerate(kids):
                if i:
                    parts.append(_INFIX[op])
                parts.append(k)
            parts.append(")")
            stack.extend(reversed(parts))
        elif op == "uminus":
            stack.extend(reversed(["(-", item._children[0], ")"]))
        else:
            stack.extend(reversed([op + "(", item._children[0], ")"]))
    return "".join(out)


def _coerce(x):
    """One tree for a Var, LinExpr, QuadExpr, NLExpr or number; TypeError otherwise."""
    if isinstance(x, NLExpr):
        return x._root
    if isinstance(x, Var):
        return _ExprTree._from_var(x)
    if isinstance(x, LinExpr):
        return _ExprTree._from_linexpr(x)
    if isinstance(x, QuadExpr):
        return _sum_of(_ExprTree._linexpr_terms(x.getLinExpr()) + _ExprTree._quadexpr_terms(x))
    if _is_number(x):
        return _ExprTree._from_constant(x)
    raise TypeError("Cannot convert an object of type " + _type_name(x) + " to an expression tree")


def _operand_tree(x):
    """The tree of an arithmetic operand of NLExpr, or None when it is not handled."""
    if isinstance(x, (NLExpr, Var, LinExpr, QuadExpr)) or _is_number(x):
        return _coerce(x)
    return None


NLExpr = None


def _make_nlexpr_class(GenExpr):
    class NLExpr(GenExpr):
        """Scalar nonlinear expression: holds one expression tree in ``_root``."""

        __slots__ = ("_tree",)

        def __init__(self, tree):
            self._root = tree

        @property
        def _root(self):
            return self._tree

        @_root.setter
        def _root(self, tree):
            if not isinstance(tree, _ExprTree):
                raise TypeError("NLExpr._root must be an expression tree, not " + _type_name(tree))
            self._tree = tree

        @staticmethod
        def _from_var(var):
            return NLExpr(_ExprTree._from_var(var))

        @staticmethod
        def _from_constant(v):
            return NLExpr(_ExprTree._from_constant(v))

        @staticmethod
        def _from_plus(*nlexprs):
            for e in nlexprs:
                if not isinstance(e, NLExpr):
                    raise TypeError("NLExpr._from_plus() takes NLExpr objects, not " + _type_name(e))
            return NLExpr(_ExprTree._from_plus(*[e._root for e in nlexprs]))

        @staticmethod
        def _coerce_to_exprtree(x):
            return _coerce(x)

        def copy(self):
            """A new NLExpr with the same (immutable) tree."""
            if not isinstance(self, NLExpr):
                raise TypeError("NLExpr.copy() needs an NLExpr, not " + _type_name(self))
            return NLExpr(self._root)

        def __str__(self):
            return _tree_text(self._root)

        def __repr__(self):
            return "<tevanopy.NLExpr: " + _tree_text(self._root) + ">"

        def __reduce__(self):
            raise TypeError("NLExpr objects cannot be pickled")

        def _binary(self, other, op, reflected):
            t = _operand_tree(other)
            if t is None:
                return NotImplemented
            a, b = (t, self._root) if reflected else (self._root, t)
            return NLExpr(_ExprTree._binary(op, a, b))

        def __add__(self, other):
            return self._binary(other, "plus", False)

        def __radd__(self, other):
            return self._binary(other, "plus", True)

        def __sub__(self, other):
            return self._binary(other, "minus", False)

        def __rsub__(self, other):
            return self._binary(other, "minus", True)

        def __mul__(self, other):
            return self._binary(other, "multiply", False)

        def __rmul__(self, other):
            return self._binary(other, "multiply", True)

        def __truediv__(self, other):
            return self._binary(other, "divide", False)

        def __rtruediv__(self, other):
            return self._binary(other, "divide", True)

        def __pow__(self, other, modulo=None):
            if modulo is not None:
                return NotImplemented
            return self._binary(other, "pow", False)

        def __rpow__(self, other, modulo=None):
            if modulo is not None:
                return NotImplemented
            return self._binary(other, "pow", True)

        def __neg__(self):
            return NLExpr(_ExprTree._from_uminus(self._root))

    NLExpr.__module__ = "tevanopy._core"
    NLExpr.__qualname__ = "NLExpr"
    # The class is made inside this function; its members should not say so in their
    # names (error messages of wrong calls show them).
    for name, member in vars(NLExpr).items():
        funcs = [member.fget, member.fset] if isinstance(member, property) else [
            getattr(member, "__func__", member)]
        for func in funcs:
            if hasattr(func, "__code__"):
                func.__qualname__ = "NLExpr." + name
    return NLExpr


class Relation:
    """Scalar temporary constraint: what comparisons of Var, LinExpr and QuadExpr give.

    Both sides are stored as given (no normalisation); the model forms lhs - rhs.
    """

    __module__ = "tevanopy._core"

    def __init__(self, lhs, sense, rhs):
        self._lhs = lhs
        self._sense = sense
        self._rhs = rhs

    def __repr__(self):
        from tevanopy._tvx import TVX

        if self._sense == TVX.LESS_EQUAL:
            mark = " <= "
        elif self._sense == TVX.GREATER_EQUAL:
            mark = " >= "
        else:
            mark = " == "
        return "<tevanopy.Relation: " + str(self._lhs) + mark + str(self._rhs) + ">"

    def __bool__(self):
        # x == y between two objects has the truth value of their identity, so that
        # containers (list.index, `in`) still work with elements and expressions; any
        # other comparison has none, which stops chained comparisons.
        from tevanopy._tvx import TVX

        if self._sense == TVX.EQUAL:
            return self._lhs is self._rhs
        raise TevanoError(0, 'Constraint has no bool value (are you trying "lb <= expr <= ub"?)')


class Env:
    """A solver environment; ``_cenv`` is its handle object (tevanopy._util wrapper).

    The library environment lives as long as the process: models created in it keep
    pointing to it.
    """

    __module__ = "tevanopy._core"

    def __init__(self):
        self._cenv = _new_env_handle()

    def __repr__(self):
        return "<tevanopy.Env>"


class tevano:
    """Process-wide services: the default environment."""

    __module__ = "tevanopy._core"
    _defaultenv = None

    @staticmethod
    def _getdefaultenv():
        """The default environment, the same object at every call."""
        if tevano._defaultenv is None:
            tevano._defaultenv = Env()
        return tevano._defaultenv


def _install(core):
    """Bind the core module's C classes here and return the names to add to it.

    Called by ``tevanopy._core`` while it loads; later calls return the same objects,
    so that classes keep their identity for the whole process.
    """
    global _installed, Var, LinExpr, QuadExpr, GenExpr, NLExpr
    global _linexpr_parts, _quadexpr_parts, _element_label, _new_env_handle, _isscalar, TevanoError
    if _installed is not None:
        return dict(_installed)
    Var = core.Var
    LinExpr = core.LinExpr
    QuadExpr = core.QuadExpr
    GenExpr = core.GenExpr
    _linexpr_parts = core._linexpr_parts
    _quadexpr_parts = core._quadexpr_parts
    _element_label = core._element_label
    _new_env_handle = core._new_env_handle
    _isscalar = core._isscalar
    TevanoError = core.TevanoError
    NLExpr = _make_nlexpr_class(GenExpr)
    _ExprTree.__module__ = "tevanopy._core"
    _installed = {
        "NLExpr": NLExpr,
        "_ExprTree": _ExprTree,
        "Relation": Relation,
        "tevano": tevano,
        "Env": Env,
    }
    return dict(_installed)

