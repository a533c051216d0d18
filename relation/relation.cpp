// tevanopy._relation: the temporary constraint that comparisons of matrix variables and
// of linear and quadratic matrix expressions return, and that the model's
// constraint-adding operations consume through `_lhs`, `_sense` and `_rhs`.
//
// The matrix module imports this one while it is itself being set up, so nothing of
// the matrix module (nor of the core) is imported here at load time: the constructor
// imports the classes it tests for each time it runs.
#include "tv.h"

namespace relation {

namespace {

tv::Name n_GenExpr("GenExpr");
tv::Name n_LinExpr("LinExpr");
tv::Name n_NLExpr("NLExpr");
tv::Name n_MLinExpr("MLinExpr");
tv::Name n_MQuadExpr("MQuadExpr");
tv::Name n_MVar("MVar");
tv::Name n_MNLExpr("MNLExpr");
tv::Name n_Relation("Relation");
tv::Name n_TVX("TVX");
tv::Name n_LESS_EQUAL("LESS_EQUAL");
tv::Name n_GREATER_EQUAL("GREATER_EQUAL");
tv::Name n__lhs("_lhs");
tv::Name n__sense("_sense");
tv::Name n__rhs("_rhs");
tv::Name n_item("item");
tv::Name s_I("I");

bool isinstance_any(PyObject *obj, std::initializer_list<PyObject *> classes) {
    for (PyObject *cls : classes) {
        if (tv::isinstance(obj, cls)) return true;
    }
    return false;
}

tv::Ref relation_init(PyObject *self, tv::Args &a) {
    tv::Ref lhs = tv::borrow(a[0]);
    PyObject *sense = a[1];
    tv::Ref rhs = tv::borrow(a[2]);

    tv::Ref core[3];
    tv::import_names("tevanopy._core", {&n_GenExpr, &n_LinExpr, &n_NLExpr}, core);
    tv::Ref nd[4];
    tv::import_names("tevanopy._ndexpr", {&n_MLinExpr, &n_MQuadExpr, &n_MVar, &n_MNLExpr}, nd);
    PyObject *GenExpr = core[0].get(), *LinExpr = core[1].get(), *NLExpr = core[2].get();
    PyObject *MLinExpr = nd[0].get(), *MQuadExpr = nd[1].get(), *MVar = nd[2].get(), *MNLExpr = nd[3].get();

    if (tv::isinstance(lhs.get(), MVar) && isinstance_any(rhs.get(), {GenExpr, NLExpr})) {
        // A resultant matrix variable stays paired with a nonlinear expression; against
        // any other general expression it stands for its single variable.
        if (!isinstance_any(rhs.get(), {NLExpr, MNLExpr})) {
            tv::Ref var = tv::call_method(lhs.get(), n_item);
            lhs = tv::call(LinExpr, {var});
        }
    } else if (isinstance_any(lhs.get(), {MVar, MLinExpr, MQuadExpr}) ||
               isinstance_any(rhs.get(), {MVar, MLinExpr, MQuadExpr})) {
        lhs = tv::own(PyNumber_Subtract(lhs.get(), rhs.get()));
        rhs = tv::real(0.0);
    }
    tv::setattr(self, n__lhs, lhs.get());
    tv::setattr(self, n__sense, sense);
    tv::setattr(self, n__rhs, rhs.get());
    return tv::none();
}

bool sense_is(PyObject *sense, const tv::Name &constant) {
    tv::Ref value = tv::getattr(tv::global(n_TVX), constant);
    tv::Ref cmp = tv::own(PyObject_RichCompare(sense, value.get(), Py_EQ));
    return tv::truthy(cmp.get());
}

tv::Ref relation_repr(PyObject *self, tv::Args &) {
    tv::Ref sense = tv::getattr(self, n__sense);
    const char *marker = sense_is(sense.get(), n_LESS_EQUAL)      ? " <= "
                         : sense_is(sense.get(), n_GREATER_EQUAL) ? " >= "
                                                                  : " == ";
    tv::Ref lhs = tv::getattr(self, n__lhs);
    tv::Ref lhs_text = tv::own(PyObject_Str(lhs.get()));
    tv::Ref rhs = tv::getattr(self, n__rhs);
    tv::Ref rhs_text = tv::own(PyObject_Str(rhs.get()));
    return tv::own(PyUnicode_FromFormat("<tevano.Relation: %U%s%U>", lhs_text.get(), marker, rhs_text.get()));
}

tv::Ref relation_rshift(PyObject *self, tv::Args &a) {
    return tv::call(tv::global(n_Relation), {self, s_I.get(), a[0]});
}

tv::Ref relation_le(PyObject *, tv::Args &) { tv::raise_tevano_error(0, "Constraint comparison not implemented"); }

tv::Ref relation_ge(PyObject *, tv::Args &) { tv::raise_tevano_error(0, "Constraint comparison not implemented"); }

tv::Ref relation_bool(PyObject *, tv::Args &) {
    tv::raise_tevano_error(0, "Constraint has no bool value (are you trying \"lb <= expr <= ub\"?)");
}

const char doc_class[] =
    "\n  Tevano temporary constraint object.  Objects of this class are created\n"
    "  as intermediate results when building constraints using overloaded\n"
    "  operators.\n  ";

const tv::Member members[] = {
    tv::method<relation_init>("__init__($self, lhs, sense, rhs)"),
    tv::method<relation_repr>("__repr__($self)"),
    tv::method<relation_rshift>("__rshift__($self, other)"),
    tv::method<relation_le>("__le__($self, rhs)"),
    tv::method<relation_ge>("__ge__($self, rhs)"),
    tv::method<relation_bool>("__bool__($self)"),
};

void setup(tv::Setup &s) {
    s.warn_version_mismatch();
    s.from_import("tevanopy._exception", {"TevanoError"});
    s.from_import("tevanopy._tvx", {"TVX"});
    tv::Ref cls = s.make_class("Relation", nullptr, doc_class, {}, members);
    s.bind("Relation", cls.get());
}

tv::ModuleFrame frame("_relation", "tevanopy._relation", setup);

}  // namespace

}  // namespace relation

PyMODINIT_FUNC PyInit__relation(void) { return relation::frame.init(); }
