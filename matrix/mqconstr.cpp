// MQConstr: an n-dimensional array of the core's quadratic constraints, as the model
// returns it for quadratic constraints added from matrix expressions.  The members are
// shared with the other constraint handles (handles.cpp); this file holds what is
// MQConstr's own: its names and texts, its docstrings and its member table.
#include "handles.h"
#include "ndexpr.h"

namespace ndexpr {

namespace {
// One set of traits parametrizes every shared handle template in the member table below, so each
// member reads MQConstr's names, element class, array field, counts and error texts from here, and
// a change here reaches all of them at once. The three heads end in an opening quote, so each is
// only the start of a message. own_idxarr points at the _idxarr instantiation built from these
// same traits.
const HandleTraits traits = {
    /* .type_name = */ "MQConstr",
    /* .handle_class = */ n_MQConstr,
    /* .element_class = */ n_QConstr,
    /* .array_field = */ n__qconstrarr,
    /* .index_attr = */ n__qconstrno,
    /* .kind = */ 4,
    /* .count_attr = */ "NumQConstrs",
    /* .count_method = */ &n__numqconstrs,
    /* .fromlist_head = */ "MQConstr.fromlist expects a list of QConstrs, '",
    // Unlike MConstr's, these name the handle class itself.
    /* .get_mismatch_head = */ "'tevanopy.MQConstr' object has no attribute '",
    /* .set_mismatch_head = */ "'tevanopy.MQConstr' object has no attribute '",
    /* .refuses_unplaced = */ false,
    /* .repeats_single_item = */ false,
    /* .own_idxarr = */ &tv::state_of<handle_idxarr<traits>>,
};

// The class docstring; it goes into mqconstr_table at the end, not into any member.
const char doc_class[] =
    "Tevano matrix quadratic constraint object.  An MQConstr acts as an array of\n"
    "QConstr objects: it has a shape, can be indexed, and reads and writes the\n"
    "quadratic constraint attributes of all its constraints at once.  MQConstrs\n"
    "are returned by Model.addConstr() when quadratic constraints are added from\n"
    "matrix expressions, or made from QConstr objects with MQConstr.fromlist().";

// Bound to tolist in the member table; the signature text there is separate from this docstring.
const char doc_tolist[] =
    "ROUTINE:\n"
    "  tolist()\n\n"
    "PURPOSE:\n"
    "  Return the constraints of this MQConstr as (nested) lists of QConstr\n"
    "  objects.\n\n"
    "RETURN VALUE:\n"
    "  Nested lists, one level per dimension, in row-major order; the QConstr\n"
    "  itself for a 0-dimensional MQConstr.\n\n"
    "EXAMPLE:\n"
    "  qconstrs = model.addConstr(x * x <= 1)\n"
    "  qconstrlist = qconstrs.tolist()";

// Bound to fromlist, which the table registers as a class method, so it is called on MQConstr
// itself.
const char doc_fromlist[] =
    "ROUTINE:\n"
    "  fromlist(qconstrlist)\n\n"
    "PURPOSE:\n"
    "  Create an MQConstr from a list of QConstr objects.\n\n"
    "ARGUMENTS:\n"
    "  qconstrlist: A list of QConstr objects, or nested lists of them; the\n"
    "    nesting gives the shape.\n\n"
    "RETURN VALUE:\n"
    "  A new MQConstr holding the given constraints.\n\n"
    "EXAMPLE:\n"
    "  qc0 = model.addConstr(x0 * x0 + x1 * x1 <= 1)\n"
    "  qc1 = model.addConstr(x0 * x1 >= 0)\n"
    "  qconstrs = MQConstr.fromlist([qc0, qc1])";

// The example's attribute form (qconstrs.QLevel) reaches the same values through the __getattr__
// entry of the table.
const char doc_getAttr[] =
    "ROUTINE:\n"
    "  getAttr(attrname)\n\n"
    "PURPOSE:\n"
    "  Read an attribute of all quadratic constraints of this MQConstr.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the quadratic constraint attribute.\n\n"
    "RETURN VALUE:\n"
    "  A numpy array of the MQConstr's shape holding the attribute values.\n\n"
    "EXAMPLE:\n"
    "  qconstrs = model.addConstr(x * x <= 1)\n"
    "  duals = qconstrs.getAttr(\"QPi\")\n"
    "  levels = qconstrs.QLevel\n\n"
    "NOTES:\n"
    "  dir() of an MQConstr lists the names of all quadratic constraint\n"
    "  attributes.";

// The docstring only; which value forms are accepted is decided by the shared handle_setAttr code.
const char doc_setAttr[] =
    "ROUTINE:\n"
    "  setAttr(attrname, value)\n\n"
    "PURPOSE:\n"
    "  Set an attribute of all quadratic constraints of this MQConstr.\n\n"
    "ARGUMENTS:\n"
    "  attrname: The name of the quadratic constraint attribute.\n"
    "  value: A scalar or string (the same value for every constraint), a\n"
    "    numpy array of the MQConstr's shape, or for a one-dimensional\n"
    "    MQConstr a list of one value per constraint.\n\n"
    "RETURN VALUE:\n"
    "  None.\n\n"
    "EXAMPLE:\n"
    "  qconstrs = model.addConstr(x * x <= 1)\n"
    "  qconstrs.setAttr(\"QLevel\", 2.0)\n"
    "  qconstrs.QLabel = \"radius\"\n\n"
    "NOTES:\n"
    "  Changes take effect at the model's next update or optimization.";

// Docstrings of the three properties bound near the end of the member table.
const char doc_shape[] = "The shape of this MQConstr, as a tuple of integers.";
const char doc_size[] = "The number of constraints in this MQConstr.";
const char doc_ndim[] = "The number of dimensions of this MQConstr.";

// The binding table: each entry's signature text gives the Python name and the text signature, and
// an entry without a docstring argument gets none. Every entry is instantiated with the same
// traits. Its length is counted where the table is exported, so an entry can be added or removed
// here alone.
const tv::Member members[] = {
    tv::method<handle_init<traits>>("__init__($self, qconstrarr)"),
    tv::method<handle_dir<traits>>("__dir__($self)"),
    tv::method<handle_repr<traits>>("__repr__($self)"),
    tv::method<handle_getitem<traits>>("__getitem__($self, obj)"),
    tv::method<handle_getattr<traits>>("__getattr__($self, name)"),
    tv::method<handle_setattr<traits>>("__setattr__($self, name, value)"),
    tv::method<handle_item<traits>>("item($self)"),
    tv::method<handle_idxarr<traits>>("_idxarr($self)"),
    tv::method<handle_count<traits>>("_numqconstrs($self)"),
    tv::method<handle_tolist<traits>>("tolist($self)", doc_tolist),
    tv::classmethod<handle_fromlist<traits>>("fromlist($cls, qconstrlist)", doc_fromlist),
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

// The one name this file exports. The member count is derived from the array, so it always matches
// the entries above.
const ClassTable mqconstr_table = {doc_class, members, sizeof(members) / sizeof(members[0])};

}  // namespace ndexpr
