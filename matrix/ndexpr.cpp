// Module frame of tevanopy._ndexpr: what happens when the module is imported.
//
// The set-up binds the outside names the members look up at call time, fetches the
// core's expression types and the utility module's pointer function once, and then
// creates the classes and module functions in the order of the source units:
// MVar, MLinExpr, MQuadExpr, MConstr, MQConstr, MGenConstr, the module functions,
// and last MNLExpr (whose base is whatever the namespace holds under GenExpr then).
// The members of each class that read an operand as numbers take it through the one
// rule of operands.h.
// numpy is not imported here; members import it when they first need it.
#include "ndexpr.h"
#include "operands.h"

namespace ndexpr {

tv::CFunction<void *(*)(PyObject *)> ptr;
tv::FunctionRecord util_isstr, util_isscalar, util_matmul_shape, util_sparse_left_kernel, util_sparse_right_kernel;
tv::FunctionRecord util_broadcast_shapes;

namespace {
void make_class(tv::Setup &s, const char *name, PyObject *bases, const ClassTable &table,
                std::initializer_list<tv::ClassAttr> attrs) {
    tv::Ref cls = s.make_class(name, bases, table.doc, attrs, table.members, table.count);
    take_numeric_operands(table.members, table.count);
    s.bind(name, cls.get());
}

void setup(tv::Setup &s) {
    s.warn_version_mismatch();

    // The core's expression types, whose instances the members read field by field.
    tv::core::check_layouts(s);
    s.import_c_function(ptr, "tevanopy._util", "_ptr", "void *(PyObject *)");

    s.import_module("itertools");
    s.from_import("collections.abc", {"Iterable"});
    s.from_import("tevanopy._attrio",
                  {"_attrlist", "_getattrinfo", "_gettypedattrlist", "_prefetchattr", "_settypedattrlist"});
    s.from_import("tevanopy._core",
                  {"Constr", "GenConstr", "QConstr", "Relation", "Var", "GenExpr", "NLExpr", "_ExprTree"});
    s.from_import("tevanopy._exception", {"TevanoError"});
    s.from_import("tevanopy._tvx", {"TVX"});
    // The temporary constraint of the matrix classes replaces the core's scalar one.
    s.from_import("tevanopy._relation", {"Relation"});
    s.from_import("tevanopy._util",
                  {"_all_refs_match", "_axis_to_axeslist", "_broadcast_shapes", "_isscalar", "_isstr", "_matmul_shape",
                   "_dense_matmul_kernel", "_sparse_right_matmul_kernel", "_sparse_left_matmul_kernel"});
    util_isstr.record(tv::global_or_null(n__isstr).get(), "tevanopy._util");
    util_isscalar.record(tv::global_or_null(n__isscalar).get(), "tevanopy._util");
    util_matmul_shape.record(tv::global_or_null(n__matmul_shape).get(), "tevanopy._utilimpl");
    util_broadcast_shapes.record(tv::global_or_null(n__broadcast_shapes).get(), "tevanopy._utilimpl");
    // The products of a sparse row of few entries stand for the kernels' whole route.
    util_sparse_left_kernel.record(tv::global_or_null(n__sparse_left_matmul_kernel).get(), "tevanopy._utilimpl", true);
    util_sparse_right_kernel.record(tv::global_or_null(n__sparse_right_matmul_kernel).get(), "tevanopy._utilimpl",
                                    true);

    tv::Ref priority = tv::integer(100);
    tv::Ref keep_compact = tv::integer(1);
    make_class(s, "MVar", nullptr, mvar_table, {{"__array_priority__", priority}});
    make_class(s, "MLinExpr", nullptr, mlinexpr_table,
               {{"__array_priority__", priority}, {"_keep_compact", keep_compact}});
    make_class(s, "MQuadExpr", nullptr, mquadexpr_table,
               {{"__array_priority__", priority}, {"_keep_compact", keep_compact}});
    make_class(s, "MConstr", nullptr, mconstr_table, {});
    make_class(s, "MQConstr", nullptr, mqconstr_table, {});
    make_class(s, "MGenConstr", nullptr, mgenconstr_table, {});

    for (size_t i = 0; i < module_functions.count; ++i) s.add_function(module_functions.members[i]);

    tv::Ref genexpr = s.lookup_global_or_builtin("GenExpr");
    tv::Ref bases = tv::tuple({genexpr});
    make_class(s, "MNLExpr", bases.get(), mnlexpr_table, {{"__array_priority__", priority}});

    record_core_var();
    record_fused_steps();
    record_affine_builder();
    record_element_steps();

    tv::Ref test = tv::own(PyDict_New());
    s.bind("__test__", test.get());
}

tv::ModuleFrame frame("_ndexpr", "tevanopy._ndexpr", setup);

}  // namespace

}  // namespace ndexpr

PyMODINIT_FUNC PyInit__ndexpr(void) { return ndexpr::frame.init(); }
