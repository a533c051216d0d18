// The module functions of tevanopy._ndexpr: joining matrix objects the way numpy's
// concatenate, hstack and vstack join arrays.
//
// Each public function binds its numpy routine and hands it, with the sequence of
// items, to `_apply_array_manipulation_routine`.  The dispatcher picks the result class
// from the classes of the items (all matrix variables, all handles of one constraint
// class, then the widest of linear, quadratic and nonlinear expressions), turns every
// item into an element array of that class, lets the routine join the arrays and wraps
// the joined array in a new object of the result class.
//
// Everything is reached the way Python code reaches it: the classes, NLExpr and the
// three private functions by name in the module namespace at each call (so a rebinding
// takes effect), the members of the items by attribute lookup (so subclasses and
// overrides apply), and numpy's routines as attributes of the numpy module at each
// call.  The functions never read an item's fields or array data themselves: the
// per-element work happens inside the members they call, which check what they read.
//
// Each rule of the dispatcher is its own traversal of the sequence, stopping at the
// first item that fails it, and the element arrays are collected in one more; a
// generator is therefore used up by the first test, as it would be in Python.
#include "ndexpr.h"
#include "operands.h"

namespace ndexpr {

namespace {

tv::LazyModule functools("functools");

// Calls fn(item) for every item of `seq`, in order, while it returns true; whether it
// went through to the end.
template <class F> bool each_item(PyObject *seq, F &&fn) {
    tv::Ref it = tv::own(PyObject_GetIter(seq));
    for (;;) {
        PyObject *next = PyIter_Next(it.get());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            return true;
        }
        tv::Ref item = tv::Ref::steal(next);
        if (!fn(item.get())) return false;
    }
}

// Whether every item of `seq` is an instance of `classinfo` (a class or a tuple).  The
// traversal and the instance tests run user code, which may rebind the name the class
// came from: the caller holds its own reference.
bool all_instances(PyObject *seq, const tv::Ref &classinfo) {
    return each_item(seq, [&](PyObject *item) { return tv::isinstance(item, classinfo.get()); });
}

bool all_instances(PyObject *seq, const tv::Name &cls) { return all_instances(seq, tv::global(cls)); }

// A new list of fn(item) for every item of `seq`, in order.
template <class F> tv::Ref collect(PyObject *seq, F &&fn) {
    tv::Ref out = tv::own(PyList_New(0));
    each_item(seq, [&](PyObject *item) {
        tv::Ref v = fn(item);
        tv::check_status(PyList_Append(out.get(), v.get()));
        return true;
    });
    return out;
}

// The handle rules: the items' element arrays joined, wrapped in the namespace class.
tv::Ref join_handles(PyObject *numpyfunc, PyObject *seq, const tv::Name &cls, const tv::Name &field) {
    tv::Ref arrays = collect(seq, [&](PyObject *item) { return tv::getattr(item, field); });
    tv::Ref joined = tv::call(numpyfunc, {arrays});
    return tv::call(tv::global(cls), {joined});
}

tv::Ref join_linear(PyObject *numpyfunc, PyObject *seq) {
    tv::Ref arrays = collect(seq, [](PyObject *item) { return tv::call(tv::global(n__copy_learr), {item}); });
    tv::Ref joined = tv::call(numpyfunc, {arrays});
    return tv::call(mlinexpr_class(), {joined});
}

// Every item is converted before the first join; the quadratic parts are joined first.
tv::Ref join_quadratic(PyObject *numpyfunc, PyObject *seq) {
    tv::Ref pairs = collect(seq, [](PyObject *item) { return tv::call(tv::global(n__copy_learr_qearr), {item}); });
    Py_ssize_t n = PyList_GET_SIZE(pairs.get());
    tv::Ref quads = tv::own(PyTuple_New(n));
    tv::Ref lins = tv::own(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        tv::Ref q, l;
        unpack_pair(PyList_GET_ITEM(pairs.get(), i), q, l);
        PyTuple_SET_ITEM(quads.get(), i, q.release());
        PyTuple_SET_ITEM(lins.get(), i, l.release());
    }
    tv::Ref qearr = tv::call(numpyfunc, {quads});
    tv::Ref learr = tv::call(numpyfunc, {lins});
    tv::Ref ndle = tv::call(mlinexpr_class(), {learr});
    return tv::call_kw(mquadexpr_class(), {}, {{n_qearr, qearr}, {n_ndle, ndle}});
}

// The trees of the items joined, then one new NLExpr per tree.
tv::Ref join_nonlinear(PyObject *numpyfunc, PyObject *seq) {
    tv::Ref trees = collect(
        seq, [](PyObject *item) { return tv::call_method(mnlexpr_class(), n__coerce_to_exprtree_array, {item}); });
    tv::Ref joined = tv::call(numpyfunc, {trees});
    tv::Ref otypes = tv::list({n_object.get()});
    tv::Ref vectorize = tv::getattr(tv::numpy.get(), n_vectorize);
    tv::Ref make = tv::call_kw(vectorize.get(), {nlexpr_class()}, {{n_otypes, otypes}});
    tv::Ref nlearr = tv::call(make.get(), {joined});
    return tv::call(mnlexpr_class(), {nlearr});
}

tv::Ref apply_array_manipulation_routine(tv::Args &a) {
    PyObject *numpyfunc = a[0];
    PyObject *seq = a[1];
    tv::numpy.get();
    if (all_instances(seq, n_MVar)) return join_handles(numpyfunc, seq, n_MVar, n__vararr);
    if (all_instances(seq, n_MConstr)) return join_handles(numpyfunc, seq, n_MConstr, n__constrarr);
    if (all_instances(seq, n_MQConstr)) return join_handles(numpyfunc, seq, n_MQConstr, n__qconstrarr);
    if (all_instances(seq, n_MGenConstr)) return join_handles(numpyfunc, seq, n_MGenConstr, n__constrarr);

    PyObject *ndarray = np_ndarray.get();
    if (all_instances(seq, tv::tuple({ndarray, mvar_class(), mlinexpr_class()}))) return join_linear(numpyfunc, seq);
    if (all_instances(seq, tv::tuple({ndarray, mvar_class(), mlinexpr_class(), mquadexpr_class()})))
        return join_quadratic(numpyfunc, seq);
    if (all_instances(seq, tv::tuple({ndarray, mvar_class(), mlinexpr_class(), mquadexpr_class(), mnlexpr_class()})))
        return join_nonlinear(numpyfunc, seq);
    tv::raise_value_error("Invalid types for array manipulation routine");
}

// `_is_compact`, then the bare assertion that `obj` is of the class bound under `cls`
// now (reading `_is_compact` may have rebound it), then the full form: a conversion of
// a compact object, a copy of a full one.
tv::Ref full_form_of(PyObject *obj, const tv::Name &cls) {
    bool compact = tv::truthy(tv::getattr(obj, n__is_compact).get());
    tv::bare_assert([&] { return is_instance_of(obj, cls); });
    return tv::call_method(obj, compact ? n__to_full : n__copy_full);
}

// cls._zeros_full(obj.shape): the class and its method first, then the shape.
tv::Ref zeros_full_like(const tv::Name &cls, PyObject *obj) {
    tv::Ref make = tv::getattr(tv::global(cls), n__zeros_full);
    return tv::call(make.get(), {shape_of(obj)});
}

// ---- the dispatcher and the element arrays ----------------------------------------

tv::Ref mfunctions_apply_array_manipulation_routine(PyObject *, tv::Args &a) {
    return apply_array_manipulation_routine(a);
}

// A new array of new LinExpr objects of the value of a numeric array, a matrix
// variable or a linear matrix expression.
tv::Ref mfunctions_copy_learr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0];
    tv::numpy.get();
    tv::Ref e;
    if (is_ndarray(obj)) {
        e = zeros_full_like(n_MLinExpr, obj);
        e = tv::own(PyNumber_InPlaceAdd(e.get(), obj));
    } else if (is_mvar(obj)) {
        tv::Ref from_mvar = tv::getattr(mlinexpr_class(), n__from_mvar);
        e = tv::call_kw(from_mvar.get(), {obj}, {{n_force_full, Py_True}});
    } else {
        e = full_form_of(obj, n_MLinExpr);
    }
    return tv::getattr(e.get(), n__learr);
}

// The pair (quadratic part, linear part) of new element arrays of the value of a
// numeric array or a variable, linear or quadratic matrix expression.
tv::Ref mfunctions_copy_learr_qearr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0];
    tv::numpy.get();
    PyObject *ndarray = np_ndarray.get();
    tv::Ref linear = tv::tuple({ndarray, mvar_class(), mlinexpr_class()});
    tv::Ref q;
    if (tv::isinstance(obj, linear.get())) {
        q = zeros_full_like(n_MQuadExpr, obj);
        // A matrix variable falls back to the plain sum: keep the object returned.
        q = tv::own(PyNumber_InPlaceAdd(q.get(), obj));
    } else {
        q = full_form_of(obj, n_MQuadExpr);
    }
    tv::Ref ndle = tv::getattr(q.get(), n__ndle);
    if (tv::truthy(tv::getattr(ndle.get(), n__is_compact).get())) ndle = tv::call_method(ndle.get(), n__to_full);
    if (tv::assertions_enabled()) {
        tv::Ref qshape = shape_of(tv::getattr(q.get(), n__qearr).get());
        tv::Ref lshape = shape_of(tv::getattr(ndle.get(), n__learr).get());
        tv::bare_assert(equals(qshape.get(), lshape.get()));
    }
    tv::Ref qearr = tv::getattr(q.get(), n__qearr);
    tv::Ref learr = tv::getattr(ndle.get(), n__learr);
    return tv::tuple({qearr, learr});
}

// ---- the public functions ---------------------------------------------------------

// vstack and hstack: numpy's routine of the same name.
template <const tv::Name &routine_name> tv::Ref mfunctions_stack(PyObject *, tv::Args &a) {
    tv::Ref routine = tv::getattr(tv::numpy.get(), routine_name);
    return tv::call(tv::global(n__apply_array_manipulation_routine), {routine, a[0]});
}

tv::Ref mfunctions_concatenate(PyObject *, tv::Args &a) {
    tv::Ref partial = tv::getattr(functools.get(), n_partial);
    tv::Ref concatenate = tv::getattr(tv::numpy.get(), n_concatenate);
    tv::Ref routine = tv::call_kw(partial.get(), {concatenate}, {{n_axis, a[1]}});
    return tv::call(tv::global(n__apply_array_manipulation_routine), {routine, a[0]});
}

}  // namespace

// What the three docstrings say alike.
#define JOIN_DOC_TUP \
    "  tup: A sequence of matrix objects (MVar, MLinExpr, MQuadExpr, MNLExpr,\n" \
    "    MConstr, MQConstr, MGenConstr) and numpy arrays.\n"
#define JOIN_DOC_RETURN \
    "RETURN VALUE:\n" \
    "  A new matrix object whose class depends on the classes of the inputs:\n" \
    "  matrix variables and constraint handles of one class give a handle of that\n" \
    "  class over the same elements; mixtures of numpy arrays and expressions give\n" \
    "  the widest expression class among them.\n\n"

namespace {

const char doc_vstack[] =
    "ROUTINE:\n"
    "  vstack(tup)\n\n"
    "PURPOSE:\n"
    "  Stack matrix objects vertically (row wise), as numpy.vstack stacks arrays.\n\n"
    "ARGUMENTS:\n" JOIN_DOC_TUP "\n" JOIN_DOC_RETURN
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = model.addMVar((4, 3))\n"
    "  z = vstack((x, y))  # shape (6, 3)";

const char doc_hstack[] =
    "ROUTINE:\n"
    "  hstack(tup)\n\n"
    "PURPOSE:\n"
    "  Stack matrix objects horizontally (column wise), as numpy.hstack stacks\n"
    "  arrays.\n\n"
    "ARGUMENTS:\n" JOIN_DOC_TUP "\n" JOIN_DOC_RETURN
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = model.addMVar((2, 4))\n"
    "  z = hstack((x, y))  # shape (2, 7)";

const char doc_concatenate[] =
    "ROUTINE:\n"
    "  concatenate(tup, axis=0)\n\n"
    "PURPOSE:\n"
    "  Join matrix objects along an existing axis, as numpy.concatenate joins\n"
    "  arrays.\n\n"
    "ARGUMENTS:\n" JOIN_DOC_TUP
    "  axis: The axis along which to join (default 0); None joins the flattened\n"
    "    objects.\n\n" JOIN_DOC_RETURN
    "EXAMPLE:\n"
    "  x = model.addMVar((2, 3))\n"
    "  y = model.addMVar((2, 4))\n"
    "  z = concatenate((x, y), axis=1)  # shape (2, 7)";

const tv::Member functions[] = {
    tv::function<mfunctions_copy_learr>("_copy_learr(obj)"),
    tv::function<mfunctions_copy_learr_qearr>("_copy_learr_qearr(obj)"),
    tv::function<mfunctions_apply_array_manipulation_routine>("_apply_array_manipulation_routine(numpyfunc, tup)"),
    tv::function<mfunctions_stack<n_vstack>>("vstack(tup)", doc_vstack),
    tv::function<mfunctions_stack<n_hstack>>("hstack(tup)", doc_hstack),
    tv::function<mfunctions_concatenate>("concatenate(tup, axis=0)", doc_concatenate),
};

}  // namespace

const ClassTable module_functions = {nullptr, functions, sizeof(functions) / sizeof(functions[0])};

}  // namespace ndexpr
