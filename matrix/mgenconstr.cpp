// MGenConstr: an n-dimensional array of the core's general constraints, as the model
// returns it for general constraints added from matrix expressions.  The members are
// shared with the other constraint handles (handles.cpp); this file holds what is
// MGenConstr's own: its names and texts, its docstrings and its member table.
//
// Unlike the linear and quadratic handles it has no count member and no prefetchAttr,
// refuses attribute reads and writes while an element waits for the model's update or
// has been removed, carries no class docstring, and lists its members in an order of
// its own.
#include "handles.h"
#include "ndexpr.h"

namespace ndexpr {

namespace {
const HandleTraits traits = {
    /* .type_name = */ "MGenConstr",
    /* .handle_class = */ n_MGenConstr,
    /* .element_class = */ n_GenConstr,
    /* .array_field = */ n__constrarr,
    /* .index_attr = */ n__genconstrno,
    /* .kind = */ 5,
    /* .count_attr = */ nullptr,
    /* .count_method = */ nullptr,
    /* .fromlist_head = */ "MGenConstr.fromlist expects a list of GenConstrs, '",
    // Reads name the element class, writes the handle class.
    /* .get_mismatch_head = */ "'tevanopy.GenConstr' object has no attribute '",
    /* .set_mismatch_head = */ "'tevanopy.MGenConstr' object has no attribute '",
    /* .refuses_unplaced = */ true,
    /* .repeats_single_item = */ false,
    /* .own_idxarr = */ &tv::state_of<handle_idxarr<traits>>,
};

const char doc_item[] = "Return the single GenConstr object of a size-1 MGenConstr.";

const char doc_tolist[] =
    "ROUTINE:\n"
    "  tolist()\n\n"
    "PURPOSE:\n"
    "  Return the constraints of this MGenConstr as (nested) lists of GenConstr\n"
    "  objects.\n\n"
    "RETURN VALUE:\n"
    "  Nested lists, one level per dimension, in row-major order; the\n"
    "  GenConstr itself for a 0-dimensional MGenConstr.\n\n"
    "EXAMPLE:\n"
    "  genconstrs = model.addGenConstrNL(y, sqrt(x))\n"
    "  genconstrlist = genconstrs.tolist()";

const char doc_fromlist[] =
    "ROUTINE:\n"
    "  fromlist(genconstrlist)\n\n"
    "PURPOSE:\n"
    "  Create an MGenConstr from a list of GenConstr objects.\n\n"
    "ARGUMENTS:\n"
    "  genconstrlist: A list of GenConstr objects, or nested lists of them;\n"
    "    the nesting gives the shape.\n\n"
    "RETURN VALUE:\n"
    "  A new MGenConstr holding the given constraints.\n\n"
    "EXAMPLE:\n"
    "  gc0 = model.addGenConstrNL(y0, sqrt(x0))\n"
    "  gc1 = model.addGenConstrNL(y1, exp(x1))\n"
    "  genconstrs = MGenConstr.fromlist([gc0, gc1])";

const char doc_getAttr[] =
    "ROUTINE:\n"
    "  getAttr(attrname)\n\n"
    "PURPOSE:\n"
    "  Read an attribute of all general constraints of this MGenConstr.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the general constraint attribute.\n\n"
    "RETURN VALUE:\n"
    "  A numpy array of the MGenConstr's shape holding the attribute values.\n\n"
    "EXAMPLE:\n"
    "  genconstrs = model.addGenConstrNL(y, sqrt(x))\n"
    "  model.update()\n"
    "  labels = genconstrs.getAttr(\"GLabel\")\n\n"
    "NOTES:\n"
    "  dir() of an MGenConstr lists the names of all general constraint\n"
    "  attributes.  All constraints must be in the model: reading before the\n"
    "  model's update, or after a removal, raises an error.";

const char doc_setAttr[] =
    "ROUTINE:\n"
    "  setAttr(attrname, value)\n\n"
    "PURPOSE:\n"
    "  Set an attribute of all general constraints of this MGenConstr.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the general constraint attribute.\n"
    "  value: A scalar or string (the same value for every constraint), a\n"
    "    numpy array of the MGenConstr's shape, or for a one-dimensional\n"
    "    MGenConstr a list of one value per constraint.\n\n"
    "RETURN VALUE:\n"
    "  None.\n\n"
    "EXAMPLE:\n"
    "  genconstrs = model.addGenConstrNL(y, sqrt(x))\n"
    "  model.update()\n"
    "  genconstrs.setAttr(\"GLabel\", \"root\")\n\n"
    "NOTES:\n"
    "  Changes take effect at the model's next update or optimization.  All\n"
    "  constraints must be in the model: writing before the model's update, or\n"
    "  after a removal, raises an error.";

const char doc_shape[] = "The shape of this MGenConstr, as a tuple of integers.";
const char doc_size[] = "The number of constraints in this MGenConstr.";
const char doc_ndim[] = "The number of dimensions of this MGenConstr.";

const tv::Member members[] = {
    tv::method<handle_init<traits>>("__init__($self, constrarr)"),
    tv::method<handle_dir<traits>>("__dir__($self)"),
    tv::method<handle_repr<traits>>("__repr__($self)"),
    tv::property<handle_shape<traits>>("shape", doc_shape),
    tv::property<handle_size<traits>>("size", doc_size),
    tv::property<handle_ndim<traits>>("ndim", doc_ndim),
    tv::method<handle_item<traits>>("item($self)", doc_item),
    tv::method<handle_tolist<traits>>("tolist($self)", doc_tolist),
    tv::classmethod<handle_fromlist<traits>>("fromlist($cls, genconstrlist)", doc_fromlist),
    tv::property<handle_typename<traits>>("_typename"),
    tv::property<handle_typeenum<traits>>("_typeenum"),
    tv::method<handle_getitem<traits>>("__getitem__($self, obj)"),
    tv::method<handle_idxarr<traits>>("_idxarr($self)"),
    tv::method<handle_getAttr<traits>>("getAttr($self, attrname)", doc_getAttr),
    tv::method<handle_setAttr<traits>>("setAttr($self, attrname, value)", doc_setAttr),
    tv::method<handle_getattr<traits>>("__getattr__($self, name)"),
    tv::method<handle_setattr<traits>>("__setattr__($self, name, value)"),
};

}  // namespace

const ClassTable mgenconstr_table = {nullptr, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
