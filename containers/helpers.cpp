// tevanopy._helpers: quicksum and multidict.
//
// quicksum accumulates terms into one expression with in-place addition, holding a
// single reference to the accumulator, so a sum of n linear terms costs n amortised
// O(1) additions in the core's LinExpr.  Matrix arguments are summed over their first
// axis by their own sum(axis=0).  multidict splits a dictionary of value lists into a
// key list and one key dictionary per value position.
#include "shared.h"

using tv::Ref;

namespace {

tv::Name n_LinExpr("LinExpr");
tv::Name n_MVar("MVar");
tv::Name n_MLinExpr("MLinExpr");
tv::Name n_MQuadExpr("MQuadExpr");
tv::Name n_keydict("keydict");
tv::Name n_keylist("keylist");
tv::Name n_quicksum("quicksum");
tv::Name n_values("values");
tv::Name n_keys("keys");
tv::Name n_sum("sum");
tv::Name n_axis("axis");

tv::Held zero;

// obj.sum(axis=0), the axis passed as a keyword.
Ref sum_first_axis(PyObject *obj) {
    Ref kwnames = tv::tuple({n_axis.get()});
    PyObject *stack[] = {obj, zero.get()};
    return tv::own(PyObject_VectorcallMethod(n_sum.get(), stack, 1, kwnames.get()));
}

// cls(): through the type's own call where `cls` is a plain class, which up to 3.11 enters
// no level of the interpreter's count (PyObject_Call enters one), so that quicksum at the
// bottom of a recursion is refused no earlier than the built-in sum in its place.
Ref make_empty(PyObject *cls) {
    if (Py_TYPE(cls) != &PyType_Type) return tv::call(cls);
    Ref no_args = tv::own(PyTuple_New(0));
    return tv::own(PyType_Type.tp_call(cls, no_args.get(), nullptr));
}

Ref helpers_quicksum(PyObject *, tv::Args &a) {
    PyObject *terms = a[0];
    Ref keydict_class = tv::global(n_keydict);
    if (tv::isinstance(terms, keydict_class.get())) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning, "Calling quicksum on a keydict is deprecated, use .sum() instead.",
                         1) < 0) {
            throw tv::PyErrSet{};
        }
        // values() is a method call: a key dictionary in legacy mode gives its list in
        // key-list order (and warns again).
        Ref values = tv::call_method(terms, n_values);
        Ref again = tv::global(n_quicksum);
        return tv::call(again.get(), {values});
    }
    const tv::Name *matrix_classes[] = {&n_MVar, &n_MLinExpr, &n_MQuadExpr};
    for (const tv::Name *name : matrix_classes) {
        Ref cls = tv::global(*name);
        if (tv::isinstance(terms, cls.get())) return sum_first_axis(terms);
    }
    // The result may change type (LinExpr + QuadExpr, or a matrix term taken over by
    // the matrix class's reflected operator).
    Ref linexpr = tv::global(n_LinExpr);
    return tv::add_each(make_empty(linexpr.get()), terms);
}

Ref helpers_multidict(PyObject *, tv::Args &a) {
    Ref keydict_class = tv::global(n_keydict);
    Ref d = tv::call(keydict_class.get(), {a[0]});
    Ref keys = tv::call_method(d.get(), n_keys);
    Ref keylist_class = tv::global(n_keylist);
    Ref first = tv::call(keylist_class.get(), {keys});
    Ref dicts = tv::list({first});
    try {
        Ref values = tv::call_method(d.get(), n_values);
        Ref columns_args = tv::own(PySequence_Tuple(values.get()));
        Ref columns = tv::own(PyObject_Call(reinterpret_cast<PyObject *>(&PyZip_Type), columns_args.get(), nullptr));
        // Collected apart and added only once the last one is built.
        Ref built = tv::own(PyList_New(0));
        for (;;) {
            Ref column = tv::next_item(columns.get());
            if (!column) break;
            Ref pairs = tv::call(reinterpret_cast<PyObject *>(&PyZip_Type), {keys, column});
            Ref cls = tv::global(n_keydict);
            Ref kd = tv::call(cls.get(), {pairs});
            tv::check_status(PyList_Append(built.get(), kd.get()));
        }
        tv::check_status(PyList_SetSlice(dicts.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, built.get()));
    } catch (tv::PyErrSet &) {
        // Values that cannot be split (a number among them): the dictionary itself.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        PyErr_Clear();
        tv::check_status(PyList_Append(dicts.get(), d.get()));
    }
    return dicts;
}

const char doc_quicksum[] =
    "Sum the terms of an iterable quickly, adding each in place into one expression.\n\n"
    "A matrix variable or matrix expression is summed over its first axis; a keydict\n"
    "is summed over its values (deprecated: use keydict.sum()).";

const char doc_multidict[] =
    "Split a dictionary whose values are lists into a key list of its keys followed by\n"
    "one keydict per list position, mapping each key to its value at that position.\n"
    "When the values cannot be split, the key list is followed by the whole keydict.";

const tv::Member quicksum_member = tv::function<helpers_quicksum>("quicksum(list)", doc_quicksum);
const tv::Member multidict_member = tv::function<helpers_multidict>("multidict(data)", doc_multidict);

void setup(tv::Setup &s) {
    s.import_module("warnings");
    s.from_import("tevanopy._core", {"LinExpr"});
    s.from_import("tevanopy._ndexpr", {"MLinExpr", "MQuadExpr", "MVar"});
    s.from_import("tevanopy._keydict", {"keydict"});
    s.from_import("tevanopy._keylist", {"keylist"});
    zero.set(tv::integer(0));
    s.add_function(quicksum_member);
    s.add_function(multidict_member);
}

tv::ModuleFrame frame("_helpers", "tevanopy._helpers", setup);

}  // namespace

PyMODINIT_FUNC PyInit__helpers(void) { return frame.init(); }
