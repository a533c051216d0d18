// MNLExpr: the nonlinear matrix expression, an array of the core's NLExpr objects (one
// expression tree each, in `_root`), a subclass of the core's GenExpr.
//
// This file holds the class itself: construction and the text form, the coercion
// of every matrix operand into an array of trees, element access, `sum`, the hand-off
// to the model, and the member table.  The elementwise operators are in
// mnlexpr_ops.cpp and the matrix products in mnlexpr_matmul.cpp.
//
// Sharing.  Trees are never changed once built and are shared freely; an NLExpr
// changes only when its `_root` is replaced (item assignment, in-place operators).
// Indexing shares the element objects when numpy's result shares memory with
// `_nlearr` (a single cell, a view) and copies them otherwise, so a result that
// owns its memory (integer lists, masks) is independent of the receiver whatever
// numpy says in `base`.  Item assignment never stores into an array: it replaces the
// roots of the selected element objects, so it reaches the receiver through every
// kind of index.  It checks every target cell and takes every value tree before its
// first write, and restores the cells already written if a write fails, so a failed
// assignment changes nothing.
//
// The classes and builders are read from the module namespace (and the builders from
// `_ExprTree`) once per operation; numpy's functions are cached for the process.
#include "mnlexpr.h"

#include "mlinexpr.h"

#include <algorithm>
#include <limits>

namespace mnl {

static tv::Name n_MNLExpr("MNLExpr");
static tv::Name n_NLExpr("NLExpr");
static tv::Name n__ExprTree("_ExprTree");
static tv::Name n_MVar("MVar");
static tv::Name n_MLinExpr("MLinExpr");
static tv::Name n_MQuadExpr("MQuadExpr");
static tv::Name n_Var("Var");
static tv::Name n__isscalar("_isscalar");
static tv::Name n__nlearr("_nlearr");
static tv::Name n__root("_root");
static tv::Name n__vararr("_vararr");
static tv::Name n__learr("_learr");
static tv::Name n__qearr("_qearr");
static tv::Name n__ndle("_ndle");
static tv::Name n__is_compact("_is_compact");
static tv::Name n__to_full("_to_full");
static tv::Name n__extract_quadexpr("_extract_quadexpr");
static tv::Name n__coerce_to_exprtree("_coerce_to_exprtree");
static tv::Name n__coerce_to_exprtree_array("_coerce_to_exprtree_array");
static tv::Name n__from_constant("_from_constant");
static tv::Name n__from_var("_from_var");
static tv::Name n__from_linexpr("_from_linexpr");
static tv::Name n__from_plus("_from_plus");
static tv::Name n__linexpr_terms("_linexpr_terms");
static tv::Name n__quadexpr_terms("_quadexpr_terms");
static tv::Name n_addGenConstrNL("addGenConstrNL");
static tv::Name n_copy("copy");
static tv::Name n_item("item");
static tv::Name n_shape("shape");
static tv::Name n_size("size");
static tv::Name n_ndim("ndim");
static tv::Name n_dtype("dtype");
static tv::Name n_formatter("formatter");
static tv::Name n___enter__("__enter__");
static tv::Name n___exit__("__exit__");

static tv::LazyAttr np_empty(tv::numpy, "empty");
static tv::LazyAttr np_printoptions(tv::numpy, "printoptions");
static tv::LazyModule scipy_sparse("scipy.sparse");
static tv::LazyAttr sp_issparse(scipy_sparse, "issparse");

// ---- shared helpers -------------------------------------------------------

PyObject *mnlexpr_class() { return tv::global(n_MNLExpr); }
PyObject *nlexpr_class() { return tv::global(n_NLExpr); }
PyObject *exprtree_class() { return tv::global(n__ExprTree); }

tv::Ref nlearr_of(PyObject *self) { return tv::getattr(self, n__nlearr); }
tv::Ref new_mnlexpr(PyObject *nlearr) { return tv::call(mnlexpr_class(), {nlearr}); }

tv::Ref tree_array(PyObject *owner, PyObject *value) {
    return tv::call_method(owner, n__coerce_to_exprtree_array, {value});
}

tv::Ref not_implemented() { return tv::borrow(Py_NotImplemented); }

bool is_ndarray(PyObject *o) {
    ndutil::numpy_api();
    return PyArray_Check(o);
}

bool is_sparse(PyObject *o) { return tv::truthy(tv::call(sp_issparse.get(), {o}).get()); }

bool is_mnlexpr(PyObject *o) { return tv::isinstance(o, mnlexpr_class()); }

bool is_array_kind(PyObject *o, bool with_mnlexpr) {
    if (is_ndarray(o)) return true;
    for (const tv::Name *cls : {&n_MVar, &n_MLinExpr, &n_MQuadExpr}) {
        if (tv::isinstance(o, tv::global(*cls))) return true;
    }
    return with_mnlexpr && is_mnlexpr(o);
}

static bool is_scalar(PyObject *o) { return tv::truthy(tv::call(tv::global(n__isscalar), {o}).get()); }

Operand classify(PyObject *other, bool reflected) {
    if (is_array_kind(other, !reflected)) return Operand::Array;
    if (tv::isinstance(other, tv::global(n_Var)) || tv::core::is_linexpr(other) || tv::core::is_quadexpr(other) ||
        tv::isinstance(other, nlexpr_class()) || is_scalar(other)) {
        return Operand::Scalar;
    }
    return Operand::Other;
}

tv::Ref scalar_tree(PyObject *other) { return tv::call_method(nlexpr_class(), n__coerce_to_exprtree, {other}); }

bool equals(PyObject *o, double v) {
    tv::Ref value = tv::real(v);
    return tv::check_status(PyObject_RichCompareBool(o, value.get(), Py_EQ)) != 0;
}

bool is_scalar_two(PyObject *o) { return is_scalar(o) && equals(o, 2.0); }

tv::Ref root_of(PyObject *elem) { return tv::getattr(elem, n__root); }
void set_root(PyObject *elem, PyObject *tree) { tv::setattr(elem, n__root, tree); }

void commit_roots(const std::vector<PyObject *> &cells, const std::vector<tv::Ref> &new_roots,
                  const std::vector<tv::Ref> &old_roots) {
    size_t done = 0;
    try {
        for (; done < cells.size(); ++done) set_root(cells[done], new_roots[done].get());
    } catch (tv::PyErrSet &) {
        // Undo, latest first, keeping the error that stopped the writes.
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        while (done > 0) {
            --done;
            if (PyObject_SetAttr(cells[done], n__root.get(), old_roots[done].get()) < 0) PyErr_Clear();
        }
        PyErr_Restore(t, v, tb);
        throw;
    }
}

// ---- construction -----------------------------------------------------------

static tv::Ref mnl_init(PyObject *self, tv::Args &a) {
    tv::set_instance_field(self, n__nlearr, a[0]);
    return tv::none();
}

static tv::Ref get_shape(PyObject *self) { return tv::getattr(nlearr_of(self).get(), n_shape); }
static tv::Ref get_size(PyObject *self) { return tv::getattr(nlearr_of(self).get(), n_size); }
static tv::Ref get_ndim(PyObject *self) { return tv::getattr(nlearr_of(self).get(), n_ndim); }

static tv::Ref mnl_item(PyObject *self, tv::Args &) {
    tv::Ref elem = tv::call_method(nlearr_of(self).get(), n_item);
    return tv::call_method(elem.get(), n_copy);
}

// Each element of `source` through `fn` (one call per element, none for an empty
// source), wrapped in `cls`.
template <class F>
static tv::Ref build_each(PyObject *cls, PyObject *source, F &&fn) {
    tv::Ref nlearr = ndmap::vectorize({source}, false, [&](PyObject *const *v) { return fn(v[0]); });
    return tv::call(cls, {nlearr});
}

static tv::Ref from_ndarray(PyObject *cls, tv::Args &a) {
    tv::Ref from_constant = tv::getattr(nlexpr_class(), n__from_constant);
    return build_each(cls, a[0], [&](PyObject *v) { return tv::call(from_constant.get(), {v}); });
}

static tv::Ref from_mvar(PyObject *cls, tv::Args &a) {
    tv::Ref vararr = tv::getattr(a[0], n__vararr);
    tv::Ref from_var = tv::getattr(nlexpr_class(), n__from_var);
    return build_each(cls, vararr.get(), [&](PyObject *v) { return tv::call(from_var.get(), {v}); });
}

// One body under two names: the callers name the kind they convert.
static tv::Ref from_matrix_expr(PyObject *cls, PyObject *fromobj) {
    tv::Ref trees = tree_array(cls, fromobj);
    PyObject *nlexpr = nlexpr_class();
    return build_each(cls, trees.get(), [&](PyObject *tree) { return tv::call(nlexpr, {tree}); });
}
static tv::Ref from_mlinexpr(PyObject *cls, tv::Args &a) { return from_matrix_expr(cls, a[0]); }
static tv::Ref from_mquadexpr(PyObject *cls, tv::Args &a) { return from_matrix_expr(cls, a[0]); }

static tv::Ref add_as_constr(PyObject *self, tv::Args &a) {
    return tv::call_method(a[0], n_addGenConstrNL, {a[1], self, a[2]});
}

// ---- text form ----------------------------------------------------------------

static PyObject *format_element(PyObject *, PyObject *o) {
    return tv::guard([&] {
        tv::Ref text = tv::own(PyObject_Str(o));
        tv::Ref blank = tv::str(" ");
        return tv::own(PyUnicode_Concat(blank.get(), text.get()));
    });
}

static PyMethodDef format_element_def = {"format_element", format_element, METH_O, nullptr};

// repr(arr) with every object element printed as " " + str(element); the print
// options are restored however the repr ends.
static tv::Ref object_repr(PyObject *arr) {
    tv::Ref fmt = tv::own(PyCFunction_NewEx(&format_element_def, nullptr, nullptr));
    tv::Ref formatter = tv::own(PyDict_New());
    tv::check_status(PyDict_SetItemString(formatter.get(), "object", fmt.get()));
    tv::Ref options = tv::call_kw(np_printoptions.get(), {}, {{n_formatter, formatter}});
    tv::Ref exit = tv::getattr(options.get(), n___exit__);
    tv::call_method(options.get(), n___enter__);
    PyObject *text = PyObject_Repr(arr);
    if (text == nullptr) {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyErr_NormalizeException(&t, &v, &tb);
        if (tb != nullptr) PyException_SetTraceback(v, tb);
        tv::Ref type = tv::Ref::steal(t), value = tv::Ref::steal(v), trace = tv::Ref::steal(tb);
        tv::call(exit.get(), {type, value, trace ? trace.get() : Py_None});
        PyErr_Restore(type.release(), value.release(), trace.release());
        throw tv::PyErrSet{};
    }
    tv::Ref result = tv::Ref::steal(text);
    tv::call(exit.get(), {Py_None, Py_None, Py_None});
    return result;
}

static tv::Ref mnl_repr(PyObject *self, tv::Args &) {
    tv::numpy.get();
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref text = object_repr(nlearr.get());
    // Drop numpy's dtype note: cut at the last comma (Python's slice of the whole text
    // but its last character when there is none) and close the parenthesis again.
    Py_ssize_t len = PyUnicode_GetLength(text.get());
    Py_ssize_t comma = PyUnicode_FindChar(text.get(), ',', 0, len, -1);
    if (comma == -2) throw tv::PyErrSet{};
    Py_ssize_t cut = comma >= 0 ? comma : std::max<Py_ssize_t>(len - 1, 0);
    tv::Ref head = tv::own(PyUnicode_Substring(text.get(), 0, cut));
    tv::Ref shape = tv::getattr(nlearr.get(), n_shape);
    return tv::own(PyUnicode_FromFormat("<MNLExpr %S>\n%U)", shape.get(), head.get()));
}

// ---- tree arrays --------------------------------------------------------------

// The tree of one element of a quadratic expression: its linear term trees followed by
// its quadratic term trees (both lists asked for before either is read), one tree
// itself, otherwise their sum.
static tv::Ref quad_element_tree(PyObject *linterms, PyObject *quadterms, PyObject *plus, PyObject *qe,
                                 PyObject *le) {
    tv::Ref lin = tv::call(linterms, {le});
    tv::Ref quad = tv::call(quadterms, {qe});
    tv::Ref children = tv::own(PySequence_List(lin.get()));
    children = tv::own(PyNumber_InPlaceAdd(children.get(), quad.get()));
    if (PyList_GET_SIZE(children.get()) == 1) return tv::borrow(PyList_GET_ITEM(children.get(), 0));
    tv::Ref args = tv::own(PyList_AsTuple(children.get()));
    return tv::own(PyObject_Call(plus, args.get(), nullptr));
}

static tv::Ref quad_trees(PyObject *value) {
    tv::Ref qearr;
    if (tv::truthy(tv::getattr(value, n__is_compact).get())) {
        // A compact expression has at most one element: every cell gets its one
        // quadratic expression.
        tv::Ref shape = tv::getattr(value, n_shape);
        tv::Ref dtype = tv::str("O");
        qearr = tv::call_kw(np_empty.get(), {shape}, {{n_dtype, dtype}});
        tv::Ref qe = tv::call_method(value, n__extract_quadexpr);
        tv::check_status(PyObject_SetItem(qearr.get(), Py_Ellipsis, qe.get()));
    } else {
        qearr = tv::getattr(value, n__qearr);
    }
    tv::Ref ndle = tv::getattr(value, n__ndle);
    if (tv::truthy(tv::getattr(ndle.get(), n__is_compact).get())) ndle = tv::call_method(ndle.get(), n__to_full);
    tv::Ref learr = tv::getattr(ndle.get(), n__learr);
    if (mle::asserts_on()) {
        tv::Ref qshape = tv::getattr(qearr.get(), n_shape);
        tv::Ref lshape = tv::getattr(learr.get(), n_shape);
        tv::bare_assert(tv::check_status(PyObject_RichCompareBool(qshape.get(), lshape.get(), Py_EQ)) != 0);
    }
    PyObject *tree_class = exprtree_class();
    tv::Ref linterms = tv::getattr(tree_class, n__linexpr_terms);
    tv::Ref quadterms = tv::getattr(tree_class, n__quadexpr_terms);
    tv::Ref plus = tv::getattr(tree_class, n__from_plus);
    return ndmap::vectorize({qearr.get(), learr.get()}, true, [&](PyObject *const *v) {
        return quad_element_tree(linterms.get(), quadterms.get(), plus.get(), v[0], v[1]);
    });
}

// One builder call per element, none for an empty array.
template <class F>
static tv::Ref trees_of(PyObject *source, F &&fn) {
    return ndmap::vectorize({source}, false, [&](PyObject *const *v) { return fn(v[0]); });
}

static tv::Ref coerce_to_exprtree_array(PyObject *, tv::Args &a) {
    PyObject *value = a[0];
    ndutil::numpy_api();
    if (is_mnlexpr(value)) {
        tv::Ref nlearr = nlearr_of(value);
        return trees_of(nlearr.get(), [](PyObject *e) { return root_of(e); });
    }
    PyObject *tree_class = exprtree_class();
    if (tv::isinstance(value, tv::global(n_MVar))) {
        tv::Ref vararr = tv::getattr(value, n__vararr);
        tv::Ref from_var = tv::getattr(tree_class, n__from_var);
        return trees_of(vararr.get(), [&](PyObject *x) { return tv::call(from_var.get(), {x}); });
    }
    if (tv::isinstance(value, tv::global(n_MLinExpr))) {
        tv::Ref from_linexpr = tv::getattr(tree_class, n__from_linexpr);
        tv::Ref full = tv::borrow(value);
        if (tv::truthy(tv::getattr(value, n__is_compact).get())) full = tv::call_method(value, n__to_full);
        tv::Ref learr = tv::getattr(full.get(), n__learr);
        return trees_of(learr.get(), [&](PyObject *le) { return tv::call(from_linexpr.get(), {le}); });
    }
    if (tv::isinstance(value, tv::global(n_MQuadExpr))) return quad_trees(value);
    if (PyArray_Check(value)) {
        tv::Ref from_constant = tv::getattr(tree_class, n__from_constant);
        return trees_of(value, [&](PyObject *v) {
            tv::Ref f = tv::own(PyNumber_Float(v));
            return tv::call(from_constant.get(), {f});
        });
    }
    tv::Ref empty = tv::str("");
    tv::Ref text = tv::own(PyObject_Format(value, empty.get()));
    tv::raise_object(PyExc_TypeError,
                     tv::own(PyUnicode_FromFormat("Unsupported operand '%U'", text.get())).get());
}

// ---- element access ---------------------------------------------------------------

// Whether two arrays may share memory: their address ranges overlap (exact here, as
// fresh buffers never overlap an existing one).
static bool overlaps(PyArrayObject *a, PyArrayObject *b) {
    auto bounds = [](PyArrayObject *arr, char *&lo, char *&hi) {
        if (PyArray_SIZE(arr) == 0) return false;
        lo = hi = static_cast<char *>(PyArray_DATA(arr));
        for (int i = 0; i < PyArray_NDIM(arr); ++i) {
            npy_intp span = (PyArray_DIM(arr, i) - 1) * PyArray_STRIDE(arr, i);
            if (span < 0) lo += span; else hi += span;
        }
        hi += PyArray_ITEMSIZE(arr);
        return true;
    };
    char *alo, *ahi, *blo, *bhi;
    if (!bounds(a, alo, ahi) || !bounds(b, blo, bhi)) return false;
    return alo < bhi && blo < ahi;
}

static tv::Ref mnl_getitem(PyObject *self, tv::Args &a) {
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(nlearr.get(), a[0]));
    PyObject *nlexpr = nlexpr_class();
    if (tv::isinstance(sub.get(), nlexpr)) {
        tv::Ref cell = tv::call(ndutil::np_array.get(), {sub});
        return new_mnlexpr(cell.get());
    }
    if (is_ndarray(sub.get()) &&
        !(PyArray_Check(nlearr.get()) && overlaps(reinterpret_cast<PyArrayObject *>(sub.get()),
                                                  reinterpret_cast<PyArrayObject *>(nlearr.get())))) {
        // A selection with memory of its own holds copies of the elements.
        tv::Ref copy = tv::getattr(nlexpr, n_copy);
        tv::Ref copies = trees_of(sub.get(), [&](PyObject *e) { return tv::call(copy.get(), {e}); });
        return new_mnlexpr(copies.get());
    }
    return new_mnlexpr(sub.get());
}

static tv::Ref mnl_setitem(PyObject *self, tv::Args &a) {
    PyObject *value = a[1];
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref sub = tv::own(PyObject_GetItem(nlearr.get(), a[0]));
    tv::Ref other;
    switch (classify(value, false)) {
        case Operand::Array: other = tree_array(self, value); break;
        case Operand::Scalar: other = scalar_tree(value); break;
        case Operand::Other: {
            tv::Ref type = tv::own(PyObject_Str(reinterpret_cast<PyObject *>(Py_TYPE(value))));
            tv::raise_object(PyExc_ValueError,
                             tv::own(PyUnicode_FromFormat("Cannot assign %U to MNLExpr", type.get())).get());
        }
    }
    auto pairs = ndmap::update_pairs(sub.get(), other.get());
    PyObject *nlexpr = nlexpr_class();
    std::vector<PyObject *> cells;
    std::vector<tv::Ref> trees, old_roots;
    cells.reserve(pairs.size());
    for (auto &p : pairs) {
        if (!tv::isinstance(p.first.get(), nlexpr)) {
            tv::raise_format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(p.first.get())->tp_name,
                             "NLExpr");
        }
        cells.push_back(p.first.get());
    }
    for (auto &p : pairs) {
        old_roots.push_back(root_of(p.first.get()));
        trees.push_back(std::move(p.second));
    }
    commit_roots(cells, trees, old_roots);
    return tv::none();
}

// ---- reduction ----------------------------------------------------------------------

static tv::Ref mnl_sum(PyObject *self, tv::Args &a) {
    PyObject *axis = a[0];
    ndutil::numpy_api();
    tv::Ref nlearr = nlearr_of(self);
    tv::Ref ndim_obj = tv::getattr(nlearr.get(), n_ndim);
    long ndim = PyLong_AsLong(ndim_obj.get());
    if (ndim == -1 && PyErr_Occurred()) throw tv::PyErrSet{};
    if (ndim < 0 || ndim > NPY_MAXDIMS) tv::raise_value_error("the element array's ndim is out of range");
    std::vector<int> axes = ndutil::axes_list(axis, static_cast<int>(ndim));
    if (!PyArray_Check(nlearr.get())) {
        tv::raise_format(PyExc_TypeError, "the element array must be a numpy array, not %.200s",
                         Py_TYPE(nlearr.get())->tp_name);
    }
    PyArrayObject *src = reinterpret_cast<PyArrayObject *>(nlearr.get());
    if (PyArray_NDIM(src) != ndim) tv::raise_value_error("the element array changed its dimensions");
    std::vector<npy_intp> kept;
    for (int pos = 0; pos < ndim; ++pos) {
        if (axes[static_cast<size_t>(pos)] != -1) kept.push_back(PyArray_DIM(src, pos));
    }
    // numpy refuses a result too large to address.
    tv::Ref out = tv::own(PyArray_SimpleNew(static_cast<int>(kept.size()), kept.data(), NPY_OBJECT));
    PyArrayObject *outarr = reinterpret_cast<PyArrayObject *>(out.get());
    const npy_intp cells = PyArray_SIZE(outarr);
    // One private list of terms per cell.
    PyObject **slots = static_cast<PyObject **>(PyArray_DATA(outarr));
    for (npy_intp i = 0; i < cells; ++i) {
        PyObject *old = slots[i];
        slots[i] = tv::own(PyList_New(0)).release();
        Py_XDECREF(old);
    }
    ndutil::reduce_pairs(src, outarr, axes, [](PyObject *x, PyObject *terms) {
        tv::check_status(PyList_Append(terms, x));
    });
    tv::Ref plus = tv::getattr(nlexpr_class(), n__from_plus);
    for (npy_intp i = 0; i < cells; ++i) {
        tv::Ref args = tv::own(PyList_AsTuple(slots[i]));
        tv::Ref total = tv::own(PyObject_Call(plus.get(), args.get(), nullptr));
        PyObject *old = slots[i];
        slots[i] = total.release();
        Py_DECREF(old);
    }
    return new_mnlexpr(out.get());
}

}  // namespace mnl

// ---- member table ---------------------------------------------------------------------

namespace ndexpr {
namespace {

const char mnlexpr_doc[] =
    "Tevano matrix nonlinear expression object.  An MNLExpr acts as an array of\n"
    "NLExpr objects, one nonlinear expression per element.  MNLExprs come from\n"
    "operations on matrix variables and expressions (sums, products, matrix products,\n"
    "division, powers and the like) and from the nonlinear functions of the module\n"
    "curvefns, for example curvefns.exp(x).\n\n"
    "Many concepts, properties and methods of an MNLExpr lean on numpy's ndarray;\n"
    "see numpy's documentation for shape, dimensions and broadcasting.";

const char doc_sum[] =
    "ROUTINE:\n"
    "  sum(axis=None)\n"
    "\n"
    "PURPOSE:\n"
    "  Sum the elements of this matrix nonlinear expression.\n"
    "\n"
    "ARGUMENTS:\n"
    "  axis (optional): The axis to sum over, an int; None (the default) sums over\n"
    "  all axes.\n"
    "\n"
    "RETURN VALUE:\n"
    "  An MNLExpr object holding one sum per result element.  sum() without an axis\n"
    "  gives a 0-d result.\n"
    "\n"
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 2))\n"
    "  (x ** 3).sum(axis=0)  # shape (2,)\n"
    "  (x ** 3).sum()        # shape ()\n";

using namespace mnl;

const tv::Member members[] = {
    tv::method<mnl_init>("__init__($self, nlearr)"),
    tv::method<mnl_repr>("__repr__($self)"),
    tv::staticmethod<coerce_to_exprtree_array>("_coerce_to_exprtree_array(value)"),
    tv::classmethod<from_ndarray>("_from_ndarray($cls, fromobj)"),
    tv::classmethod<from_mvar>("_from_mvar($cls, fromobj)"),
    tv::classmethod<from_mlinexpr>("_from_mlinexpr($cls, fromobj)"),
    tv::classmethod<from_mquadexpr>("_from_mquadexpr($cls, fromobj)"),
    tv::method<add_as_constr>("_addAsConstr($self, model, resvar, name)"),
    tv::property<get_shape>("shape"),
    tv::property<get_size>("size"),
    tv::property<get_ndim>("ndim"),
    tv::method<mnl_getitem>("__getitem__($self, obj)"),
    tv::method<mnl_setitem>("__setitem__($self, obj, value)"),
    tv::method<mnl_item>("item($self)"),
    tv::method<dispatch_unary_op>("_dispatch_unary_op($self, func)"),
    tv::method<idispatch_unary_op>("_idispatch_unary_op($self, func)"),
    tv::method<dispatch_binary_op>("_dispatch_binary_op($self, other, func)"),
    tv::method<rdispatch_binary_op>("_rdispatch_binary_op($self, other, func)"),
    tv::method<idispatch_binary_op>("_idispatch_binary_op($self, other, func)"),
    tv::method<mnl_neg>("__neg__($self)"),
    tv::method<mnl_add>("__add__($self, other)"),
    tv::method<mnl_radd>("__radd__($self, other)"),
    tv::method<mnl_iadd>("__iadd__($self, other)"),
    tv::method<mnl_sub>("__sub__($self, other)"),
    tv::method<mnl_rsub>("__rsub__($self, other)"),
    tv::method<mnl_isub>("__isub__($self, other)"),
    tv::method<mnl_mul>("__mul__($self, other)"),
    tv::method<mnl_rmul>("__rmul__($self, other)"),
    tv::method<mnl_imul>("__imul__($self, other)"),
    tv::method<mnl_pow>("__pow__($self, other)"),
    tv::method<mnl_rpow>("__rpow__($self, other)"),
    tv::method<mnl_ipow>("__ipow__($self, other)"),
    tv::method<mnl_truediv>("__truediv__($self, other)"),
    tv::method<mnl_rtruediv>("__rtruediv__($self, other)"),
    tv::method<mnl_itruediv>("__itruediv__($self, other)"),
    tv::staticmethod<sum_terms>("_sum_terms(terms)"),
    tv::staticmethod<multiply_term_sparse_right>("_multiply_term_sparse_right(left_tree, right)"),
    tv::staticmethod<multiply_term_sparse_left>("_multiply_term_sparse_left(left, right_tree)"),
    tv::method<mnl_matmul>("__matmul__($self, other)"),
    tv::method<mnl_rmatmul>("__rmatmul__($self, other)"),
    tv::method<mnl_sum>("sum($self, axis=None)", doc_sum),
};

}  // namespace

const ClassTable mnlexpr_table = {mnlexpr_doc, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
