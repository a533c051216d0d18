// MConstr: an n-dimensional array of the core's linear constraints, as the model
// returns it for constraints added from matrix expressions.  The members are shared
// with the other constraint handles (handles.cpp); this file holds what is MConstr's
// own: its names and texts, its docstrings and its member table.
#include "handles.h"
#include "ndexpr.h"

namespace ndexpr {

namespace {
const HandleTraits traits = {
    /* .type_name = */ "MConstr",
    /* .handle_class = */ n_MConstr,
    /* .element_class = */ n_Constr,
    /* .array_field = */ n__constrarr,
    /* .index_attr = */ n__rowno,
    /* .kind = */ 2,
    /* .count_attr = */ "NumConstrs",
    /* .count_method = */ &n__numrows,
    /* .fromlist_head = */ "MConstr.fromlist expects a list of Constrs, '",
    /* .get_mismatch_head = */ "'tevanopy.Constr' object has no attribute '",
    /* .set_mismatch_head = */ "'tevanopy.Constr' object has no attribute '",
    /* .refuses_unplaced = */ false,
    /* .repeats_single_item = */ false,
    /* .own_idxarr = */ &tv::state_of<handle_idxarr<traits>>,
};

// Becomes the class docstring through mconstr_table. Adjacent literals join into one string, and
// each \n is a line break in help().
const char doc_class[] =
    "Tevano matrix constraint object.  An MConstr acts as an array of Constr\n"
    "objects: it has a shape, can be indexed, and reads and writes the\n"
    "constraint attributes of all its constraints at once.  MConstrs are\n"
    "returned by Model.addConstr() when linear constraints are added from\n"
    "matrix expressions, or made from Constr objects with MConstr.fromlist().";

// Bound to tolist in members[]. This docstring and the next three use the ROUTINE, PURPOSE,
// ARGUMENTS, RETURN VALUE, EXAMPLE, NOTES headings that the module functions also use, skipping
// any that do not apply, with a blank line after each section.
const char doc_tolist[] =
    "ROUTINE:\n"
    "  tolist()\n\n"
    "PURPOSE:\n"
    "  Return the constraints of this MConstr as (nested) lists of Constr\n"
    "  objects.\n\n"
    "RETURN VALUE:\n"
    "  Nested lists, one level per dimension, in row-major order; the Constr\n"
    "  itself for a 0-dimensional MConstr.\n\n"
    "EXAMPLE:\n"
    "  constrs = model.addConstr(A @ x <= b)\n"
    "  constrlist = constrs.tolist()";

// Belongs to the classmethod fromlist, so its signature in members[] carries $cls rather than
// $self; the argument name constrlist is the same in both.
const char doc_fromlist[] =
    "ROUTINE:\n"
    "  fromlist(constrlist)\n\n"
    "PURPOSE:\n"
    "  Create an MConstr from a list of Constr objects.\n\n"
    "ARGUMENTS:\n"
    "  constrlist: A list of Constr objects, or nested lists of them; the\n"
    "    nesting gives the shape.\n\n"
    "RETURN VALUE:\n"
    "  A new MConstr holding the given constraints.\n\n"
    "EXAMPLE:\n"
    "  c0 = model.addConstr(x0 + x1 <= 1)\n"
    "  c1 = model.addConstr(x0 - x1 >= 0)\n"
    "  constrs = MConstr.fromlist([c0, c1])";

// Paired with getAttr. The attribute form in its example, constrs.Level, relies on the __getattr__
// entry of members[], whose mismatch message head comes from traits.
const char doc_getAttr[] =
    "ROUTINE:\n"
    "  getAttr(attrname)\n\n"
    "PURPOSE:\n"
    "  Read an attribute of all linear constraints of this MConstr.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the linear constraint attribute.\n\n"
    "RETURN VALUE:\n"
    "  A numpy array of the MConstr's shape holding the attribute values.\n\n"
    "EXAMPLE:\n"
    "  constrs = model.addConstr(A @ x <= b)\n"
    "  duals = constrs.getAttr(\"Pi\")\n"
    "  levels = constrs.Level\n\n"
    "NOTES:\n"
    "  dir() of an MConstr lists the names of all linear constraint\n"
    "  attributes.";

// Paired with setAttr. The assignment form in its example, constrs.CLabel = ..., relies on the
// __setattr__ entry of members[], whose mismatch message head also comes from traits.
const char doc_setAttr[] =
    "ROUTINE:\n"
    "  setAttr(attrname, value)\n\n"
    "PURPOSE:\n"
    "  Set an attribute of all linear constraints of this MConstr.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the linear constraint attribute.\n"
    "  value: A scalar or string (the same value for every constraint), a\n"
    "    numpy array of the MConstr's shape, or for a one-dimensional MConstr\n"
    "    a list of one value per constraint.\n\n"
    "RETURN VALUE:\n"
    "  None.\n\n"
    "EXAMPLE:\n"
    "  constrs = model.addConstr(A @ x <= b)\n"
    "  constrs.setAttr(\"Level\", 2.0)\n"
    "  constrs.CLabel = \"capacity\"\n\n"
    "NOTES:\n"
    "  Changes take effect at the model's next update or optimization.";

// Only shape, size and ndim get docstrings; the private properties _typename and _typeenum are
// bound without one.
const char doc_shape[] = "The shape of this MConstr, as a tuple of integers.";
const char doc_size[] = "The number of constraints in this MConstr.";
const char doc_ndim[] = "The number of dimensions of this MConstr.";

// The 19 members bound on MConstr: 13 methods, the classmethod fromlist and 5 properties, each a
// handle template instantiated with traits. _numrows is handle_count, the method traits names as
// count_method. __init__ takes the constrarr that mfunctions.cpp passes when it wraps a joined
// array.
const tv::Member members[] = {
    tv::method<handle_init<traits>>("__init__($self, constrarr)"),
    tv::method<handle_dir<traits>>("__dir__($self)"),
    tv::method<handle_repr<traits>>("__repr__($self)"),
    tv::method<handle_getitem<traits>>("__getitem__($self, obj)"),
    tv::method<handle_getattr<traits>>("__getattr__($self, name)"),
    tv::method<handle_setattr<traits>>("__setattr__($self, name, value)"),
    tv::method<handle_item<traits>>("item($self)"),
    tv::method<handle_idxarr<traits>>("_idxarr($self)"),
    tv::method<handle_count<traits>>("_numrows($self)"),
    tv::method<handle_tolist<traits>>("tolist($self)", doc_tolist),
    tv::classmethod<handle_fromlist<traits>>("fromlist($cls, constrlist)", doc_fromlist),
    tv::method<handle_getAttr<traits>>("getAttr($self, attrname)", doc_getAttr),
    tv::method<handle_setAttr<traits>>("setAttr($self, attrname, value)", doc_setAttr),
    tv::method<handle_prefetchAttr<traits>>("prefetchAttr($self, attrname)"),
    tv::property<handle_shape<traits>>("shape", doc_shape),
    tv::property<handle_size<traits>>("size", doc_size),
    tv::property<handle_ndim<traits>>("ndim", doc_ndim),
    tv::property<handle_typename<traits>>("_typename"),
    tv::property<handle_typeenum<traits>>("_typeenum"),
};

}  // namespace

// The only exported name in this file. Its count comes from sizeof, so adding or removing an entry
// of members[] keeps it right without editing this line.
const ClassTable mconstr_table = {doc_class, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
