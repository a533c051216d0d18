// tevanopy.curvefns: the nonlinear functions of modelling objects.
//
// Each public function makes one new expression-tree node (square root, sine, ...)
// over the tree of its argument; nothing is evaluated.  All ten share one dispatcher,
// `_apply_curvefns(arg, nl_func)`, and differ only in the tree builder of the core's
// `_ExprTree` that they hand it, read from the class at every call.
//
// The dispatcher has two roads.  A matrix variable or a linear, quadratic or
// nonlinear matrix expression is turned into an array of trees by the nonlinear
// matrix expression's coercion; `numpy.vectorize` of a small C function (tree ->
// NLExpr(nl_func(tree))) maps that array, which is fresh from the coercion and
// reachable by no user code while the builders run.  No output type is given, so
// numpy makes its trial call on the first tree and refuses an empty argument, as a
// vectorized function does.  Everything else, plain numpy arrays included, is a
// scalar: the core's `NLExpr._coerce_to_exprtree` gives its tree, or refuses it.
//
// Every name (the four matrix classes, `NLExpr`, `_ExprTree`, `_apply_curvefns`) is
// read from this module's namespace when it is used, so rebinding one takes effect.
// numpy is imported on the first matrix argument, never when the module loads.
#include "tv.h"

namespace curvefns {
namespace {

tv::Name n_NLExpr("NLExpr");
tv::Name n__ExprTree("_ExprTree");
tv::Name n_MVar("MVar");
tv::Name n_MLinExpr("MLinExpr");
tv::Name n_MQuadExpr("MQuadExpr");
tv::Name n_MNLExpr("MNLExpr");
tv::Name n__apply_curvefns("_apply_curvefns");
tv::Name n__coerce_to_exprtree("_coerce_to_exprtree");
tv::Name n__coerce_to_exprtree_array("_coerce_to_exprtree_array");

tv::Name n__from_sqrt("_from_sqrt");
tv::Name n__from_sin("_from_sin");
tv::Name n__from_cos("_from_cos");
tv::Name n__from_tan("_from_tan");
tv::Name n__from_exp("_from_exp");
tv::Name n__from_log("_from_log");
tv::Name n__from_log2("_from_log2");
tv::Name n__from_log10("_from_log10");
tv::Name n__from_logistic("_from_logistic");
tv::Name n__from_square("_from_square");

tv::LazyAttr np_vectorize(tv::numpy, "vectorize");

bool is_matrix_object(PyObject *arg) {
    for (const tv::Name *cls : {&n_MVar, &n_MLinExpr, &n_MQuadExpr, &n_MNLExpr}) {
        if (tv::isinstance(arg, tv::global(*cls))) return true;
    }
    return false;
}

// NLExpr(nl_func(tree)), with NLExpr read before the builder runs.
tv::Ref wrap_tree(PyObject *nl_func, PyObject *tree) {
    tv::Ref nlexpr = tv::global(n_NLExpr);
    tv::Ref node = tv::call(nl_func, {tree});
    return tv::call(nlexpr.get(), {node});
}

// The element function of the matrix road; `nl_func` is the builder it closes over.
PyObject *wrap_node(PyObject *nl_func, PyObject *tree) {
    return tv::guard([&] { return wrap_tree(nl_func, tree); });
}

PyMethodDef wrap_node_def = {"map_nl_func", wrap_node, METH_O, nullptr};

tv::Ref apply_curvefns(PyObject *, tv::Args &a) {
    PyObject *arg = a[0];
    PyObject *nl_func = a[1];
    if (is_matrix_object(arg)) {
        tv::numpy.get();
        tv::Ref tree_array = tv::call_method(tv::global(n_MNLExpr), n__coerce_to_exprtree_array, {arg});
        tv::Ref element_fn = tv::own(PyCFunction_NewEx(&wrap_node_def, nl_func, nullptr));
        tv::Ref map_nl_func = tv::call(np_vectorize.get(), {element_fn});
        tv::Ref nlearr = tv::call(map_nl_func.get(), {tree_array});
        return tv::call(tv::global(n_MNLExpr), {nlearr});
    }
    tv::Ref root = tv::call_method(tv::global(n_NLExpr), n__coerce_to_exprtree, {arg});
    return wrap_tree(nl_func, root.get());
}

// One public function: the dispatcher applied with the builder named `Builder`.
template <const tv::Name *Builder> tv::Ref curve(PyObject *, tv::Args &a) {
    tv::Ref apply = tv::global(n__apply_curvefns);  // the callee is read before its arguments
    tv::Ref nl_func = tv::getattr(tv::global(n__ExprTree), *Builder);
    return tv::call(apply.get(), {a[0], nl_func});
}

const char doc_module[] =
    "Nonlinear functions for building nonlinear expressions.\n\n"
    "Each function takes a number, a variable, a linear, quadratic or nonlinear\n"
    "expression, or a matrix variable or matrix expression, and returns a new\n"
    "nonlinear expression (NLExpr) for a scalar argument, or a nonlinear matrix\n"
    "expression (MNLExpr) of the argument's shape that applies the function to every\n"
    "element of a matrix argument.  Nothing is evaluated: the functions build\n"
    "expression trees for the solver's nonlinear constraints, for example\n"
    "model.addConstr(y == curvefns.exp(x)).";

// clang-format off
#define TV_CURVE_DOC(name, what)                                                              \
    "ROUTINE:\n  " name "(expr)\n\n"                                                          \
    "PURPOSE:\n  Build the " what " of an expression, as a nonlinear expression.\n\n"         \
    "ARGUMENTS:\n  expr: a number, Var, LinExpr, QuadExpr or NLExpr, or an MVar, MLinExpr,\n" \
    "  MQuadExpr or MNLExpr.\n\n"                                                             \
    "RETURN VALUE:\n  An NLExpr for a scalar argument; for a matrix argument an MNLExpr of\n" \
    "  its shape that applies the function to every element.\n\n"                            \
    "EXAMPLE:\n  y_expr = curvefns." name "(x)"
// clang-format on

const tv::Member apply_member = tv::function<apply_curvefns>("_apply_curvefns(arg, nl_func)");

const tv::Member curve_members[] = {
    tv::function<curve<&n__from_sqrt>>("sqrt(expr)", TV_CURVE_DOC("sqrt", "square root")),
    tv::function<curve<&n__from_sin>>("sin(expr)", TV_CURVE_DOC("sin", "sine")),
    tv::function<curve<&n__from_cos>>("cos(expr)", TV_CURVE_DOC("cos", "cosine")),
    tv::function<curve<&n__from_tan>>("tan(expr)", TV_CURVE_DOC("tan", "tangent")),
    tv::function<curve<&n__from_exp>>("exp(expr)", TV_CURVE_DOC("exp", "exponential function")),
    tv::function<curve<&n__from_log>>("log(expr)", TV_CURVE_DOC("log", "natural logarithm")),
    tv::function<curve<&n__from_log2>>("log2(expr)", TV_CURVE_DOC("log2", "base-2 logarithm")),
    tv::function<curve<&n__from_log10>>("log10(expr)", TV_CURVE_DOC("log10", "base-10 logarithm")),
    tv::function<curve<&n__from_logistic>>("logistic(expr)",
                                           TV_CURVE_DOC("logistic", "logistic function 1 / (1 + exp(-expr))")),
    tv::function<curve<&n__from_square>>("square(expr)", TV_CURVE_DOC("square", "square")),
};

#undef TV_CURVE_DOC

void setup(tv::Setup &s) {
    s.warn_version_mismatch();
    tv::Ref doc = tv::str(doc_module);
    s.bind("__doc__", doc.get());
    s.from_import("tevanopy._core", {"NLExpr", "_ExprTree"});
    s.from_import("tevanopy._ndexpr", {"MVar", "MLinExpr", "MQuadExpr", "MNLExpr"});
    s.add_function(apply_member);
    for (const tv::Member &m : curve_members) s.add_function(m);
}

tv::ModuleFrame frame("curvefns", "tevanopy.curvefns", setup);

}  // namespace
}  // namespace curvefns

PyMODINIT_FUNC PyInit_curvefns(void) { return curvefns::frame.init(); }
