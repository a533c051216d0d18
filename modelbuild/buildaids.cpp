// Set-up and member tables of tevanopy._buildaids (see buildaids.h for the layout).
//
// The namespace is filled in a fixed order, which callers can see: the standard
// modules, the core's classes and helpers, the matrix classes, keydict, then the text
// buffer class `TVXStringIO`, and last the functions and the class `_listify`.  A
// failing step stops the load with that step's error.
#include "buildaids.h"

#include "tv/core.h"

namespace buildaids {

tv::Name n_Var("Var");
tv::Name n_MVar("MVar");

tv::Held genexpr_key_factory;
tv::MemberSnapshot mvar_gather;

namespace {

tv::Name n_indexed_data("_indexed_data");

// The buffer class: a top-level module "StringIO" wins when it has the class; any
// ImportError from it (no such module, or no such class in it) falls back on io's.
void bind_string_buffer(tv::Setup &s) {
    try {
        s.from_import_as("StringIO", {{"StringIO", "TVXStringIO"}});
        return;
    } catch (tv::PyErrSet &) {
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw;
        PyErr_Clear();
    }
    s.from_import_as("io", {{"StringIO", "TVXStringIO"}});
}

// The matrix variable's gather as its class defines it now; a bulk gather may reuse
// one converted data vector only while every element would run exactly this method.
void hold_mvar_gather(tv::Setup &s) {
    tv::Ref cls = s.lookup_global_or_builtin("MVar");
    if (!PyType_Check(cls.get())) return;
    tv::Ref own = tv::type_dict(reinterpret_cast<PyTypeObject *>(cls.get()));
    int has = tv::check_status(PyDict_Contains(own.get(), n_indexed_data.get()));
    if (has) mvar_gather.record(cls.get(), {"_indexed_data"});
}

const tv::Member functions[] = {
    tv::function<simpleexpr>("_simpleexpr(arg)",
                             "A new scalar LinExpr or QuadExpr from a number, a variable, a scalar expression or\n"
                             "a one-element matrix variable or expression."),
    tv::function<extract_varlike_cindex>("_extract_varlike_cindex(source, model=None)",
                                         "The index of a variable (or one-element matrix variable) that is in the "
                                         "model."),
    tv::function<extract_constrlike_cindex>("_extract_constrlike_cindex(source, model=None)",
                                            "The index of a linear or quadratic constraint (or one-element handle) "
                                            "that is in the model."),
    tv::function<convert_mle_to_predvar_predval>(
        "_convert_mle_to_predvar_predval(mle)",
        "(x, b) such that the matrix linear expression equals x - b, or (None, None)."),
    tv::function<indexname>("_indexname(name, index)", "The name of one indexed element: name[i,j,...]."),
    tv::function<genexpr_key>("_genexpr_key(x)",
                              "A function that returns the current loop values of the generator expression x."),
    tv::function<nd_indexed_names>("_nd_indexed_names(prefix, shape)",
                                   "The names of all elements of an n-dimensional shape, in C order."),
    tv::function<map_coldata_to_vars>("_map_coldata_to_vars(coldata, v, dtype=None)",
                                      "The entries of a per-variable vector that belong to the given variables."),
};

const tv::Member listify_members[] = {
    tv::method<listify_init>("__init__($self, *indexes, **kwargs)"),
    tv::method<listify_flatten>("flatten($self, x)"),
    tv::method<listify_listify>("listify($self, arg, default)"),
};

void setup(tv::Setup &s) {
    tv::core::check_layouts(s);
    for (const char *mod : {"dis", "itertools", "re", "sys"}) s.import_module(mod);
    s.from_import("collections.abc", {"Iterable"});
    s.from_import("tevanopy._core", {"Constr", "TevanoError", "QConstr", "Var", "_isscalar"});
    s.from_import("tevanopy._tvx", {"TVX"});
    s.from_import("tevanopy._ndexpr", {"MConstr", "MLinExpr", "MQConstr", "MQuadExpr", "MVar"});
    s.from_import("tevanopy._keydict", {"keydict"});
    s.from_import("tevanopy._util", {"_isstr"});
    bind_string_buffer(s);
    for (const tv::Member &m : functions) s.add_function(m);
    tv::Ref listify_class = s.make_class("_listify", nullptr, nullptr, {}, listify_members);
    s.bind("_listify", listify_class.get());
    hold_mvar_gather(s);
    make_genexpr_key_factory();
}

tv::ModuleFrame frame("_buildaids", "tevanopy._buildaids", setup);

}  // namespace

}  // namespace buildaids

PyMODINIT_FUNC PyInit__buildaids(void) { return buildaids::frame.init(); }
