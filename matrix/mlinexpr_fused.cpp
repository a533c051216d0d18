// Elementwise sums, differences and scalings of full-form operands in one pass.
//
// The operators reach such results through steps that each build a whole array of
// scalar expressions: `e - f` is e + (-1.0 * f), a matrix variable first becomes the
// linear expression of its variables (`_toexpr()`, `_from_mvar`), and `e + c` with a
// numeric array is numpy's object arithmetic, one call of the core's LinExpr addition
// per element.  No caller ever sees those intermediate arrays.  Where every method the
// steps would call is the class's own (the operands are of the module's own classes,
// not subclasses, and neither the classes' members nor the module names the steps look
// up have been rebound, nor shadowed by an attribute of an operand itself) and every
// array operand is numpy's own, the result is built here instead: one new LinExpr per
// result element, its two lists filled directly, in one pass over the operands with
// numpy's broadcasting, in C order.  It holds what the steps give, term for term: the
// left element's terms (its own, then its deferred part's), then the right one's
// (scaled by -1.0 for a difference), and the constant with the same floating-point
// operations.
//
// Anything else returns an empty reference and the caller takes the literal steps,
// which then raise what they raise: operands of other kinds, an element that is not
// the core's LinExpr (or whose fields do not pass its checks), a coefficient that
// would have to be converted by Python code, shapes that do not broadcast.  Nothing is
// changed before that decision; a pass that is given up drops only what it made.
//
// The pass reads the core's fields and allocates, and runs no other code: it reads the
// operands' arrays, their elements and their lists where they are (InPlace,
// ndwalks.h).
#include "mlinexpr.h"

#include <array>

namespace ndexpr {
namespace {

// ---- the steps must be the classes' own -------------------------------------------

// The members of the two classes that the steps call, looked up on the operands as the
// steps look them up; a table test rebinds each in turn and sees the steps taken.
tv::MemberSnapshot linear_steps, variable_steps;

// The module's own MLinExpr and MVar, their listed members as they were made, and the
// utility module's `_isscalar`, all still bound under the names the steps look up.  Read
// with global_or_null, not the class accessors: an unbound name answers no here instead
// of raising NameError.
bool own_steps() {
    return tv::global_or_null(n_MLinExpr).is(linear_steps.cls()) &&
           tv::global_or_null(n_MVar).is(variable_steps.cls()) &&
           util_isscalar.matches(tv::global_or_null(n__isscalar).get()) && linear_steps.unchanged() &&
           variable_steps.unchanged();
}

// ---- operands ----------------------------------------------------------------------

enum class Kind { Cells, Vars, Numbers, Number, Nothing };

struct Operand {
    Kind kind = Kind::Number;
    tv::Ref array;  // Cells, Vars: object array; Numbers: float64 array
    double number = 0.0;
    bool from_objects = false;  // Numbers read from an object array of numbers
};

// Whether o's type is the class whose members `steps` recorded, not a subclass: a test
// of the type alone.  What the instance itself holds (an attribute that shadows a step)
// is asked apart, by the *_unshadowed tests below, once the operands' kinds are known.
bool exact_steps_type(PyObject *o, const tv::MemberSnapshot &steps) {
    return reinterpret_cast<PyObject *>(Py_TYPE(o)) == steps.cls();
}

// A full MLinExpr of the module's own class: its element array.
bool full_cells(PyObject *o, Operand &out) {
    if (!exact_steps_type(o, linear_steps) || is_compact(o)) return false;
    tv::Ref learr = learr_of(o);
    // An element array of an ndarray subclass (np.matrix) would carry its class into
    // numpy's sums: the literal steps keep it.
    if (!is_object_array(learr.get()) || !PyArray_CheckExact(learr.get())) return false;
    out.kind = Kind::Cells;
    out.array = std::move(learr);
    return true;
}

// A matrix variable of the module's own class: its variable array.
bool variables(PyObject *o, Operand &out) {
    if (!exact_steps_type(o, variable_steps)) return false;
    tv::Ref vararr = tv::instance_field_or_null(o, n__vararr);
    if (!vararr || !is_object_array(vararr.get())) return false;
    out.kind = Kind::Vars;
    out.array = std::move(vararr);
    return true;
}

// Whether the linear expression of a matrix variable (`_toexpr()`) is in the full
// form: not while the compact form is on and the shape allows it.
bool toexpr_is_full(PyObject *mvar_vararr) {
    if (!keep_compact_of(linear_steps.cls())) return true;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(mvar_vararr);
    int longer = 0;
    for (int d = 0; d < PyArray_NDIM(a); ++d) longer += PyArray_DIM(a, d) > 1;
    return PyArray_NDIM(a) > 2 || longer > 1;
}

// A boolean, integer or floating array that float64 holds exactly (a wider float is
// converted element by element by the steps), as float64: its negation for a
// difference, as numpy's -1.0 * array gives it.  Only numpy's own array class, and its
// matrix class, which the sums read as the plain array it holds: numpy evaluates the
// steps' arithmetic with any other array class by that class's rules (its own ufunc
// handling or operators, which may be Python code), so those keep the steps.  (A masked
// array never comes here: the operators take it as its data, operands.h.)  An object
// array of plain numbers (number_elements, ndwalks.h) adds as the float64 array of its
// numbers, as numpy's object `+` hands each to the core, which reads it as that float64:
// only where numpy would lay its result out in C order (C-contiguous operands, see
// run_pass), and not negated (the steps negate it by object arithmetic).
bool numbers(PyObject *o, double sign, Operand &out) {
    if (!PyArray_CheckExact(o) && reinterpret_cast<PyObject *>(Py_TYPE(o)) != np_matrix.get()) return false;
    PyArrayObject *a = reinterpret_cast<PyArrayObject *>(o);
    char kind = PyArray_DESCR(a)->kind;
    if (kind == 'O') {
        if (sign < 0 || !PyArray_CheckExact(o) || !PyArray_IS_C_CONTIGUOUS(a) || !number_elements(a)) return false;
        out.from_objects = true;
    } else {
        if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return false;
        tv::Ref f64 = float64_descr();
        if (!PyArray_CanCastTypeTo(PyArray_DESCR(a), reinterpret_cast<PyArray_Descr *>(f64.get()), NPY_SAFE_CASTING))
            return false;
    }
    // The negation is numpy's product, as the steps compute it.
    tv::Ref source = sign < 0 ? minus_one_times(o) : tv::borrow(o);
    tv::Ref values = tv::own(PyArray_FromAny(
        source.get(), PyArray_DescrFromType(NPY_FLOAT64), 0, 0,
        NPY_ARRAY_ALIGNED | NPY_ARRAY_NOTSWAPPED | NPY_ARRAY_ENSUREARRAY | (out.from_objects ? NPY_ARRAY_FORCECAST : 0),
        nullptr));
    out.kind = Kind::Numbers;
    out.array = std::move(values);
    return true;
}

// Whether converting o runs no Python code: the interpreter's and numpy's own number
// types are static types, while a subclass (a heap type) may convert itself.
bool plain_number_type(PyObject *o) { return !PyType_HasFeature(Py_TYPE(o), Py_TPFLAGS_HEAPTYPE); }

// Clears a failed conversion, which the steps then meet and raise themselves.
bool declined() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw tv::PyErrSet{};
    PyErr_Clear();
    return false;
}

// A number as the steps turn it into a constant: `+=` of the number itself, or of
// -1.0 * number for a difference (computed by the interpreter, as the steps do).
bool number(PyObject *o, double sign, Operand &out) {
    if (!plain_number_type(o) || !is_scalar(o)) return false;
    tv::Ref value = tv::borrow(o);
    if (sign < 0) {
        tv::Ref minus_one = tv::real(-1.0);
        value = tv::Ref::steal(PyNumber_Multiply(minus_one.get(), o));
        if (!value) return declined();
        if (!plain_number_type(value.get()) || !is_scalar(value.get())) return false;
    }
    double v = PyFloat_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) return declined();
    out.kind = Kind::Number;
    out.number = v;
    return true;
}

// ---- one element --------------------------------------------------------------------

// The terms of one element: a LinExpr of the core whose fields pass the core's checks
// (false for anything else), read where they are.
struct Terms {
    PyObject *lists[4] = {nullptr, nullptr, nullptr, nullptr};  // own coefficients and variables, part's
    Py_ssize_t own = 0, part = 0;
    double whole = 0.0;  // the constant as the core reads it: own plus the part's (or 0.0)
    Py_ssize_t count() const { return own + part; }
};

bool list_or_none(PyObject *o) { return o == Py_None || PyList_Check(o); }
Py_ssize_t length(PyObject *list) { return list == Py_None ? 0 : PyList_GET_SIZE(list); }

bool own_lists(TVLinExprObject *le, PyObject **coefs, PyObject **vars, Py_ssize_t &n) {
    if (!list_or_none(le->coef_list) || !list_or_none(le->var_list)) return false;
    n = length(le->coef_list);
    if (length(le->var_list) != n) return false;
    *coefs = le->coef_list;
    *vars = le->var_list;
    return true;
}

bool read_terms(PyObject *cell, Terms &t) {
    PyObject *lintype = tv::core::linexpr_type.get();
    if (reinterpret_cast<PyObject *>(Py_TYPE(cell)) != lintype) return false;
    TVLinExprObject *le = reinterpret_cast<TVLinExprObject *>(cell);
    t = Terms();
    if (!own_lists(le, &t.lists[0], &t.lists[1], t.own)) return false;
    PyObject *cont = le->cont_ref;
    if (cont == Py_None) {
        t.whole = le->constant + 0.0;
        return true;
    }
    if (reinterpret_cast<PyObject *>(Py_TYPE(cont)) != lintype || cont == cell) return false;
    TVLinExprObject *part = reinterpret_cast<TVLinExprObject *>(cont);
    if (part->cont_ref != Py_None || !own_lists(part, &t.lists[2], &t.lists[3], t.part)) return false;
    t.whole = le->constant + part->constant;
    return true;
}

// Coefficients that can be scaled without running Python code and without failing
// (an int too large for a float is left to the steps, which raise in their order).
bool plain_coefficients(PyObject *list) {
    for (Py_ssize_t i = 0; i < length(list); ++i) {
        PyObject *c = PyList_GET_ITEM(list, i);
        if (PyFloat_Check(c)) continue;
        if (!PyLong_CheckExact(c)) return false;
        if (PyLong_AsDouble(c) == -1.0 && PyErr_Occurred()) return declined();
    }
    return true;
}

// Copies the items of `src` into `dst` from position `at`; scaled, coefficients
// become new floats of their value times `factor`.  Whether every item is of a type the
// collector ignores (see exprlayout.h) is and-ed into `uncollected`.
void put_items(PyObject *dst, Py_ssize_t at, PyObject *src, bool scaled, double factor, bool &uncollected) {
    for (Py_ssize_t i = 0; i < length(src); ++i) {
        PyObject *item = PyList_GET_ITEM(src, i);
        if (scaled) {
            double v = PyFloat_Check(item) ? PyFloat_AS_DOUBLE(item) : PyLong_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) throw tv::PyErrSet{};
            item = tv::check(PyFloat_FromDouble(times(v, factor)));
        } else {
            uncollected = uncollected && !TVExpr_MayBeCollected(item);
            Py_INCREF(item);
        }
        PyList_SET_ITEM(dst, at + i, item);
    }
}

// Room for exactly n items in each list of a new LinExpr(), the slots left empty for
// the caller to fill before anything else can run.  The core gives a new expression
// two new empty lists that only it references: they get their n slots where they are,
// as a list that grows gets them, which spares a second pair of lists per element.
// Lists in any other state are replaced by new lists of n slots.  False when a list
// was replaced (the expression must then be settled with its new lists).
bool size_lists(TVLinExprObject *le, Py_ssize_t n) {
    bool kept = true;
    for (PyObject **field : {&le->coef_list, &le->var_list}) {
        PyObject *list = *field;
        if (PyList_CheckExact(list) && Py_REFCNT(list) == 1 && PyList_GET_SIZE(list) == 0 &&
            reinterpret_cast<PyListObject *>(list)->allocated == 0) {
            if (n == 0) continue;
            PyObject **items = static_cast<PyObject **>(PyMem_Calloc(static_cast<size_t>(n), sizeof(PyObject *)));
            if (items == nullptr) {
                PyErr_NoMemory();
                throw tv::PyErrSet{};
            }
            reinterpret_cast<PyListObject *>(list)->ob_item = items;
            reinterpret_cast<PyListObject *>(list)->allocated = n;
            Py_SET_SIZE(list, n);
        } else {
            set_field(field, tv::own(PyList_New(n)).release());
            kept = false;
        }
    }
    return kept;
}

// A new LinExpr() of the core: its type's constructor, as the type call runs it.
PyObject *new_cell() {
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(tv::core::linexpr_type.get());
    static PyObject *no_args = nullptr;  // kept for the life of the process
    if (no_args == nullptr) no_args = tv::check(PyTuple_New(0));
    return tv::check(type->tp_new(type, no_args, nullptr));
}

PyObject *minus_one_coefficient() {
    static PyObject *value = nullptr;  // kept for the life of the process
    if (value == nullptr) value = tv::check(PyFloat_FromDouble(-1.0));
    return value;
}

// ---- the pass -----------------------------------------------------------------------

class Pass {
public:
    // factor * left + sign * right; left * factor alone when right is of kind Nothing
    Pass(const InPlace &walk, const Operand &left, const Operand &right, double sign, double factor = 1.0)
        : walk_(walk), left_(left), right_(right), sign_(sign), factor_(factor) {}

    // The new element array, or an empty Ref when the literal steps must run.
    tv::Ref run() {
        tv::Ref obj_in = object_descr(), obj_out = object_descr();
        tv::Ref f64 = float64_descr();
        PyArrayObject *ops[3];
        PyArray_Descr *dtypes[3];
        npy_uint32 op_flags[3];
        int nop = 0;
        ops[nop] = arr(left_.array);
        dtypes[nop] = descr(obj_in);
        op_flags[nop++] = NPY_ITER_READONLY;
        bool right_array = right_.kind != Kind::Number && right_.kind != Kind::Nothing;
        if (right_array) {
            ops[nop] = arr(right_.array);
            dtypes[nop] = right_.kind == Kind::Numbers ? descr(f64) : descr(obj_in);
            op_flags[nop++] = NPY_ITER_READONLY;
        }
        ops[nop] = nullptr;
        dtypes[nop] = descr(obj_out);
        op_flags[nop++] = NPY_ITER_WRITEONLY | NPY_ITER_ALLOCATE | NPY_ITER_NO_SUBTYPE;
        NpyIter *it = NpyIter_MultiNew(nop, ops, NPY_ITER_REFS_OK | NPY_ITER_EXTERNAL_LOOP | NPY_ITER_ZEROSIZE_OK,
                                       NPY_CORDER, NPY_NO_CASTING, op_flags, dtypes);
        if (it == nullptr) {
            // Shapes that do not broadcast: the steps raise numpy's own error.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw tv::PyErrSet{};
            PyErr_Clear();
            return tv::Ref();
        }
        Iter iter(it);
        // Without elements the steps still go over the operands (a difference scales
        // every element of its right operand first) and are as quick: they run.
        if (NpyIter_GetIterSize(it) == 0) return tv::Ref();
        tv::Ref out = tv::borrow(reinterpret_cast<PyObject *>(iter.operand(nop - 1)));
        bool ok = true;
        iter.run([&](char **data, npy_intp *strides, npy_intp count) {
            char *pl = data[0], *pr = right_array ? data[1] : nullptr, *po = data[nop - 1];
            for (npy_intp i = 0; i < count && ok; ++i) {
                ok = build(pl, pr, po);
                pl += strides[0];
                if (right_array) pr += strides[1];
                po += strides[nop - 1];
            }
        });
        if (!ok) return tv::Ref();
        return out;
    }

private:
    static PyArray_Descr *descr(const tv::Ref &r) { return reinterpret_cast<PyArray_Descr *>(r.get()); }

    // The element's terms counted (first look), or false when the element is not one
    // the pass takes.
    bool look(const char *pl, const char *pr, Terms &lt, Terms &rt, Py_ssize_t &n) const {
        n = 0;
        if (left_.kind == Kind::Cells) {
            if (!read_terms(walk_.item(pl), lt)) return false;
            if (scaling() && (!plain_coefficients(lt.lists[0]) || (lt.lists[2] && !plain_coefficients(lt.lists[2]))))
                return false;
            n += lt.count();
        } else {
            if (!is_core_var(walk_.item(pl))) return false;
            n += 1;
        }
        if (right_.kind == Kind::Cells) {
            if (!read_terms(walk_.item(pr), rt)) return false;
            if (sign_ < 0 && (!plain_coefficients(rt.lists[0]) || (rt.lists[2] && !plain_coefficients(rt.lists[2]))))
                return false;
            n += rt.count();
        } else if (right_.kind == Kind::Vars) {
            if (!is_core_var(walk_.item(pr))) return false;
            n += 1;
        }
        return true;
    }

    bool build(const char *pl, const char *pr, char *po) {
        Terms lt, rt;
        Py_ssize_t n;
        if (!look(pl, pr, lt, rt, n)) return false;
        tv::Ref result = tv::own(new_cell());
        TVLinExprObject *le = tv::core::as_linexpr(result.get());
        bool kept = size_lists(le, n);
        PyObject *coefs = le->coef_list, *vars = le->var_list;
        double base = left_.kind == Kind::Cells ? 0.0 + lt.whole : 0.0 + (0.0 + 0.0), addend = 0.0;
        // A product scales the left element's copy ((0.0 + whole) for an expression, the
        // new 0.0 of a variable's) by the factor; 1.0 leaves it as it is.
        if (scaling()) {
            double scaled = times(left_.kind == Kind::Cells ? 0.0 + lt.whole : 0.0, factor_);
            // A sum reads the scaled copy's constant again as the core reads a whole value.
            base = right_.kind == Kind::Nothing ? scaled : 0.0 + (scaled + 0.0);
        }
        switch (right_.kind) {
            case Kind::Cells:
                // A difference reads the negated copy's constant, (0.0 + whole) * -1.0.
                addend = sign_ < 0 ? times(0.0 + rt.whole, sign_) + 0.0 : rt.whole;
                break;
            case Kind::Vars: break;
            case Kind::Numbers: std::memcpy(&addend, pr, sizeof(addend)); break;
            case Kind::Number: addend = right_.number; break;
            case Kind::Nothing: break;
        }
        Py_ssize_t at = 0;
        bool uncollected = true;  // variables and new floats are; copied coefficients are checked
        if (left_.kind == Kind::Cells) {
            put_all(coefs, vars, at, lt, scaling(), factor_, uncollected);
        } else if (scaling()) {
            tv::Ref coef = tv::real(times(1.0, factor_));
            put_var(coefs, vars, at, coef.get(), walk_.item(pl));
        } else {
            put_var(coefs, vars, at, shared_one(), walk_.item(pl));
        }
        if (right_.kind == Kind::Cells) {
            put_all(coefs, vars, at, rt, sign_ < 0, -1.0, uncollected);
        } else if (right_.kind == Kind::Vars) {
            put_var(coefs, vars, at, sign_ < 0 ? minus_one_coefficient() : shared_one(), walk_.item(pr));
        }
        // A scaling alone adds nothing: its constant is the scaled one as it is (-0.0 stays).
        le->constant = right_.kind == Kind::Nothing ? base : base + addend;
        // The core's new expression and its lists are untracked; they stay so when nothing
        // in the lists can lead to a cycle, else they are tracked (exprlayout.h).
        if (!kept || !uncollected || PyObject_GC_IsTracked(result.get())) TVLinExpr_Settle(result.get());
        slot_put(po, result.release());
        return true;
    }

    static void put_all(PyObject *coefs, PyObject *vars, Py_ssize_t &at, const Terms &t, bool scaled, double factor,
                        bool &uncollected) {
        for (int k = 0; k < 4 && t.lists[k]; k += 2) {
            put_items(coefs, at, t.lists[k], scaled, factor, uncollected);
            put_items(vars, at, t.lists[k + 1], false, 1.0, uncollected);
            at += length(t.lists[k]);
        }
    }

    static void put_var(PyObject *coefs, PyObject *vars, Py_ssize_t &at, PyObject *coef, PyObject *var) {
        Py_INCREF(coef);
        PyList_SET_ITEM(coefs, at, coef);
        Py_INCREF(var);
        PyList_SET_ITEM(vars, at, var);
        ++at;
    }

    // The literal product skips the scaling for the factor 1.0.
    bool scaling() const { return factor_ != 1.0; }

    const InPlace &walk_;
    const Operand &left_, &right_;
    double sign_;
    double factor_ = 1.0;
};

// The new expression over the pass's element array, or an empty Ref when the literal
// steps must run.
tv::Ref run_pass(const Operand &left, const Operand &right, double sign, double factor = 1.0) {
    // Objects only beside a full expression laid out in C order (see numbers()).
    if (right.from_objects && (left.kind != Kind::Cells || !PyArray_IS_C_CONTIGUOUS(arr(left.array)))) return tv::Ref();
    tv::Ref learr;
    {
        InPlace walk;
        learr = Pass(walk, left, right, sign, factor).run();
    }
    if (!learr) return learr;
    return tv::call(mlinexpr_class(), {learr});
}

tv::Ref run_scale(const Operand &left, double factor) {
    Operand nothing;
    nothing.kind = Kind::Nothing;
    return run_pass(left, nothing, 1.0, factor);
}

bool right_operand(PyObject *o, double sign, Operand &out) {
    return full_cells(o, out) || variables(o, out) || numbers(o, sign, out) || number(o, sign, out);
}

// ---- the members the steps look up on the operands themselves ---------------------

// An instance attribute of that name would be found before the class's member, which
// the pass stands in for: the steps then run and call it.  Each operand is asked for the
// names the steps look up on it (a table test shadows every member on every operand of
// every operation and sees the steps taken wherever they call it).
bool unshadowed(PyObject *o, std::initializer_list<const tv::Name *> names) { return !tv::shadows(o, names); }

// A full expression that the steps copy (`copy()`, which makes it full first and copies
// its elements) to add a number to it or to scale it (a difference's negated right
// operand, a product, a reflected difference).
bool copied_cells_unshadowed(PyObject *o) { return unshadowed(o, {&n__convert_to_full, &n_copy, &n__copy_full}); }

// left + sign * right.  A variable's steps start from its expression (`_toexpr`); the
// sum of a full expression calls the member for the right operand's kind (`+` made it
// full already, a difference asks it to), or adds a number to a copy (numpy's negation
// of a 0-d array is a number).  A right operand is looked at only where the difference
// negates it.
bool sum_unshadowed(PyObject *left, const Operand &l, PyObject *right, const Operand &r, double sign) {
    bool number = r.kind == Kind::Number || (sign < 0 && r.kind == Kind::Numbers && PyArray_NDIM(arr(r.array)) == 0);
    if (l.kind == Kind::Vars) {
        if (!unshadowed(left, {&n__toexpr})) return false;
    } else if (number) {
        if (!copied_cells_unshadowed(left)) return false;
    } else {
        if (sign < 0 && !unshadowed(left, {&n__convert_to_full})) return false;
        if (!unshadowed(left, {r.kind == Kind::Numbers ? &n__add_full_ndarray : &n__add_full_mlinexpr})) return false;
    }
    if (sign > 0) return true;
    if (r.kind == Kind::Cells) return copied_cells_unshadowed(right);
    return r.kind != Kind::Vars || unshadowed(right, {&n__toexpr});
}

}  // namespace

void record_fused_steps() {
    tv::Ref mlinexpr = tv::global_or_null(n_MLinExpr), mvar = tv::global_or_null(n_MVar);
    if (!mlinexpr || !mvar || !PyType_Check(mlinexpr.get()) || !PyType_Check(mvar.get())) return;
    // clang-format off: the member names, packed
    linear_steps.record(mlinexpr.get(),
                        {"__init__", "__add__", "__sub__", "__rsub__", "__mul__", "__rmul__", "__truediv__",
                         "__imul__", "__iadd__", "copy", "_copy_full", "_convert_to_full", "_is_compact",
                         "_to_full", "_add_compact_mlinexpr", "_add_full_mlinexpr", "_add_full_ndarray",
                         "_iadd_full_scalar", "_iadd_full_mlinexpr", "_imul_scalar", "_imul_compact_scalar",
                         "_from_compact_affine_expr", "_from_mvar", "_from_mvar_full", "_from_mvar_compact",
                         "_allows_compact", "_concat_matmulparts", "_zeros_full", "shape"});
    variable_steps.record(mvar.get(), {"__init__", "__setattr__", "__add__", "__sub__", "__mul__", "__rmul__",
                                       "_toexpr", "shape", "ndim"});
    // clang-format on
}

tv::Ref fused_sum(PyObject *left, PyObject *right, double sign) {
    numpy_api();
    if (!core_var_type() || !own_steps()) return tv::Ref();
    Operand l, r;
    if (full_cells(left, l)) {
        // A full receiver; its difference with a compact expression, or a sum in which
        // the operand would switch form, keeps the literal steps.
    } else if (variables(left, l)) {
        if (!toexpr_is_full(l.array.get())) return tv::Ref();
    } else {
        return tv::Ref();
    }
    if (!right_operand(right, sign, r) || !sum_unshadowed(left, l, right, r, sign)) return tv::Ref();
    return run_pass(l, r, sign);
}

tv::Ref fused_scale(PyObject *left, PyObject *factor) {
    numpy_api();
    if (!core_var_type() || !own_steps() || !plain_number_type(factor) || !is_scalar(factor)) return tv::Ref();
    Operand l;
    if (full_cells(left, l)) {
        if (!copied_cells_unshadowed(left)) return tv::Ref();
    } else if (!variables(left, l) || !toexpr_is_full(l.array.get()) || !unshadowed(left, {&n__toexpr})) {
        return tv::Ref();
    }
    double f = PyFloat_AsDouble(factor);
    if (f == -1.0 && PyErr_Occurred()) {
        declined();  // the literal steps raise it
        return tv::Ref();
    }
    return run_scale(l, f);
}

tv::Ref fused_rsub(PyObject *self, PyObject *other) {
    numpy_api();
    if (!core_var_type() || !own_steps()) return tv::Ref();
    Operand l, r;
    if (!full_cells(self, l) || !copied_cells_unshadowed(self)) return tv::Ref();
    if (!numbers(other, 1.0, r) && !number(other, 1.0, r)) return tv::Ref();
    return run_pass(l, r, 1.0, -1.0);
}

tv::Ref fused_full_sum(PyObject *learr, PyObject *operand) {
    numpy_api();
    if (!core_var_type() || !PyArray_CheckExact(learr) || !is_object_array(learr)) return tv::Ref();
    Operand l, r;
    l.kind = Kind::Cells;
    l.array = tv::borrow(learr);
    if (!numbers(operand, 1.0, r)) {
        if (!PyArray_CheckExact(operand) || !is_object_array(operand)) return tv::Ref();
        r = Operand();
        r.kind = Kind::Cells;
        r.array = tv::borrow(operand);
    }
    return run_pass(l, r, 1.0);
}

}  // namespace ndexpr
