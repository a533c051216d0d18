// tevanopy._attrio: the module's functions and its set-up.
//
// The design of the module and the jobs of its files are described in attrio.h; how a
// value is converted on its way to or from the library is attrvalues.h's business.
// What stands here is what each module function checks, asks and raises.
#include "attrio.h"
#include "attrvalues.h"

#include <utility>

namespace attrio {

// ---- C functions of the platform modules ------------------------------------

tv::CFunction<PyObject *(*)(void *)> get_env_errormsg_string;
// Filled by setup from tevanopy._exception. error_message calls it with the pointer behind
// obj._cmodel and owns the object it returns.
tv::CFunction<PyObject *(*)(void *)> get_model_errormsg_string;
// Imported by setup as tevanopy._util._ptr. pointer_of calls it and treats any Python error it
// leaves set as a failure.
tv::CFunction<void *(*)(PyObject *)> ptr_of_handle;

// Recorded by setup from the _stringtobytes just bound. The list calls match the current binding
// against this record to learn whether the converter is still the utility module's own.
tv::FunctionRecord util_stringtobytes;

// ---- names ------------------------------------------------------------------

// Module namespace entries read at call time.
tv::Name n_TVX("TVX");
tv::Name n_bytestostring("_bytestostring");
tv::Name n_isscalar("_isscalar");
tv::Name n_stringtobytes("_stringtobytes");
// Both names are bound by setup to frozensets of lower-case names. _get_async_attr looks them up
// at every call, so a rebinding of either set takes effect.
tv::Name n_ASYNC_INT_ATTRS("ASYNC_INT_ATTRS");
tv::Name n_ASYNC_DBL_ATTRS("ASYNC_DBL_ATTRS");

// Members of the objects passed in.
tv::Name n_cmodel("_cmodel");
tv::Name n_cenv("_cenv");
tv::Name n_typename("_typename");
tv::Name n_typeenum("_typeenum");
// Called as a method: -1 means the element is not yet added, anything below -1 means it was
// removed, and any other value is the index handed to the library.
tv::Name n_cindex("__cindex__");
tv::Name n_lower("lower");
tv::Name n_copy("copy");
// Used by the list calls to check that a type keeps object's own attribute lookup.
tv::Name n___getattribute__("__getattribute__");

// TVX constants.
tv::Name n_Error("Error");
// Compared with the return code of TVXgetattrinfo in ask_attribute_info.
tv::Name n_OPTIMIZATION_IN_PROGRESS("OPTIMIZATION_IN_PROGRESS");
// Read by the list calls in the plain TVX class dictionary, where it must be a float.
tv::Name n_INFINITY("INFINITY");
tv::Name n_UNDEFINED("UNDEFINED");
tv::Name n_ERROR_INVALID_ARGUMENT("ERROR_INVALID_ARGUMENT");

// The model class, imported at each call.
tv::Name n_Model("Model");

namespace {

// Fixed texts, joined into messages with Python concatenation.
tv::Name t_attribute("Attribute '");
// Shared by ask_attribute_info and _get_async_attr, so both refusals read alike.
tv::Name t_in_progress("' cannot be queried while optimization is in progress");
tv::Name t_tevanopy("'tevanopy.");
tv::Name t_no_attribute("' object has no attribute '");
tv::Name t_quote("'");
tv::Name t_cannot_be_set("' cannot be set");
tv::Name t_takes_char("' takes character value");
tv::Name t_takes_int("' takes integer value");
tv::Name t_takes_double("' takes double value");
tv::Name t_takes_string("' takes string value");
// Appended directly after _typename, with no quotes: a _typename of X gives "X has not yet been
// added to the model".
tv::Name t_not_yet_added(" has not yet been added to the model");
tv::Name t_removed(" was removed from the model");

// ---- messages ---------------------------------------------------------------

// `a + b + ...` as Python evaluates it, left to right: a part that is not a str
// raises the interpreter's own concatenation TypeError.
Ref concat(std::initializer_list<PyObject *> parts) {
    // The list must hold at least one part, because the first is taken without a check. Parts join
    // left to right, so ('a', 'b', 'c') evaluates as ('a' + 'b') + 'c'.
    auto it = parts.begin();
    Ref acc = tv::borrow(*it);
    for (++it; it != parts.end(); ++it) acc = tv::own(PyNumber_Add(acc.get(), *it));
    return acc;
}

// Builds the text first, so a TypeError from the concatenation replaces the AttributeError.
[[noreturn]] void raise_attribute_error(std::initializer_list<PyObject *> parts) {
    Ref text = concat(parts);
    tv::raise_attribute_error_object(text.get());
}

// "'tevanopy.<_typename>' object has no attribute '<attrname>'"
Ref no_attribute_text(PyObject *obj, PyObject *attrname) {
    // _typename is read from obj at each call. A failing read propagates in place of the
    // AttributeError.
    Ref tname = tv::getattr(obj, n_typename);
    return concat({t_tevanopy.get(), tname.get(), t_no_attribute.get(), attrname, t_quote.get()});
}

[[noreturn]] void raise_no_attribute(PyObject *obj, PyObject *attrname) {
    Ref text = no_attribute_text(obj, attrname);
    tv::raise_attribute_error_object(text.get());
}

// `from tevanopy._model import Model`, served from the module cache after the first
// call.
Ref import_model_class() {
    Ref cls;
    // Done here rather than at set-up, since loading tevanopy._model can lead back to loading this
    // module.
    tv::import_names("tevanopy._model", {&n_Model}, &cls, true);
    return cls;
}

// ---- attribute information and error texts ----------------------------------

// Reads a member of obj; an Exception raised by the read counts as its absence.
Ref member_or_null(PyObject *obj, const tv::Name &name) {
    PyObject *v = PyObject_GetAttr(obj, name.get());
    if (v == nullptr) {
        // Only Exception subclasses mean "absent". KeyboardInterrupt, SystemExit and other
        // BaseExceptions keep propagating.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw tv::PyErrSet{};
        PyErr_Clear();
    }
    // When v is null, stealing it gives an empty Ref, which the callers test as false.
    return Ref::steal(v);
}

// _cmodel wins over _cenv. An object with neither member, or whose reads of both raise an
// Exception, gets an empty str.
Ref error_message(PyObject *obj) {
    Ref cmodel = member_or_null(obj, n_cmodel);
    if (cmodel) {
        // pointer_of raises if the handle conversion set an error, so the library function never
        // gets a pointer from a failed conversion.
        void *model = pointer_of(cmodel.get());
        return tv::own(get_model_errormsg_string.fn(model));
    }
    Ref cenv = member_or_null(obj, n_cenv);
    if (cenv) {
        void *env = pointer_of(cenv.get());
        return tv::own(get_env_errormsg_string.fn(env));
    }
    return tv::own(PyUnicode_FromStringAndSize("", 0));
}

}  // namespace

[[noreturn]] void raise_library_error(PyObject *obj) {
    Ref text = error_message(obj);
    tv::raise_attribute_error_object(text.get());
}

InfoAnswer ask_attribute_info(PyObject *obj, PyObject *attrname) {
    CString name = to_c_string(attrname);
    TVXmodel *model = model_of(obj);
    InfoAnswer answer;
    AttrInfo &info = answer.info;
    // The three outputs start at 0 through AttrInfo's member initializers.
    int rc = TVXgetattrinfo(model, name.c_str(), &info.type, &info.kind, &info.settable);
    Ref code = tv::own(PyLong_FromLong(rc));
    // TVX is read from the module namespace and walked down to the constant at every call, never
    // cached.
    Ref in_progress = tv::getattr(tv::getattr(tv::global(n_TVX).get(), n_Error).get(), n_OPTIMIZATION_IN_PROGRESS);
    // This is Python ==, so a constant equal to rc as a float or an int subclass still selects the
    // in-progress refusal.
    if (py_compare(code.get(), in_progress.get(), Py_EQ)) {
        // format(attrname) is used here, so a non-str name can still be shown in the message.
        Ref shown = tv::own(PyObject_Format(attrname, nullptr));
        answer.refusal = concat({t_attribute.get(), shown.get(), t_in_progress.get()});
    } else if (rc != 0) {
        // Any other nonzero code becomes "no attribute". A zero code leaves refusal empty.
        answer.refusal = no_attribute_text(obj, attrname);
    }
    return answer;
}

namespace {

// Turns the refusal text into a raised AttributeError, so callers only ever see accepted info.
AttrInfo attribute_info(PyObject *obj, PyObject *attrname) {
    InfoAnswer answer = ask_attribute_info(obj, attrname);
    if (answer.refusal) tv::raise_attribute_error_object(answer.refusal.get());
    return answer.info;
}

// ---- single values ----------------------------------------------------------

// What the element branch of a read or write checks before it looks at the value:
// the element's index code and its kind.  Returns the index object.
Ref checked_element_index(PyObject *obj, PyObject *attrname, const AttrInfo &info) {
    // The index checks run before the kind check. An element that was removed therefore raises
    // TevanoError even for an attribute of the wrong kind.
    Ref cindex = tv::call_method(obj, n_cindex);
    if (py_compare_int(cindex.get(), -1, Py_EQ)) {
        Ref tname = tv::getattr(obj, n_typename);
        Ref text = concat({tname.get(), t_not_yet_added.get()});
        // Raised with error code 0, since the library never took part.
        tv::raise_tevano_error(0, text.get());
    }
    if (py_compare_int(cindex.get(), -1, Py_LT)) {
        Ref tname = tv::getattr(obj, n_typename);
        Ref text = concat({tname.get(), t_removed.get()});
        tv::raise_tevano_error(0, text.get());
    }
    Ref kind = tv::own(PyLong_FromLong(info.kind));
    Ref typeenum = tv::getattr(obj, n_typeenum);
    // A kind that differs from the element's _typeenum is reported as an unknown attribute of that
    // element.
    if (py_compare(kind.get(), typeenum.get(), Py_NE)) raise_no_attribute(obj, attrname);
    return cindex;
}

// The first steps of `_getattr` and `_setattr`: the name for the library, what the
// library says of the attribute, and whether obj is a model (else one of its elements).
struct AttrRequest {
    CString name;
    AttrInfo info;
    bool is_model;
};

// The order is fixed: import Model, convert the name, ask the library (raising refusals), and only
// then test isinstance. So the converter and any refusal come before the class test.
AttrRequest attr_request(PyObject *obj, PyObject *attrname) {
    Ref model_cls = import_model_class();
    CString name = to_c_string(attrname);
    AttrInfo info = attribute_info(obj, attrname);
    bool is_model = tv::isinstance(obj, model_cls.get());
    return {std::move(name), info, is_model};
}

Ref attrio_getattr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1];
    auto [name, info, is_model] = attr_request(obj, attrname);

    if (is_model) {
        // Model attributes accept the int, double and string codes, while elements also accept
        // char. The range test relies on the codes running from TVX_TYPE_CHAR up to
        // TVX_TYPE_STRING.
        if (info.type < TVX_TYPE_INT || info.type > TVX_TYPE_STRING) raise_unsupported_type();
        TVXmodel *model = model_of(obj);
        switch (info.type) {
            case TVX_TYPE_INT: {
                int v = 0;
                // Outputs are preset, and a failed call raises before v is read.
                if (TVXgetintattr(model, name.c_str(), &v) != 0) raise_library_error(obj);
                return tv::own(PyLong_FromLong(v));
            }
            case TVX_TYPE_DOUBLE: {
                double v = 0.0;
                if (TVXgetdblattr(model, name.c_str(), &v) != 0) raise_library_error(obj);
                // Doubles pass through the read mapping of attrvalues.h instead of being returned
                // as bare floats.
                return ReadMapping().value(v);
            }
            default: {
                char *v = nullptr;
                if (TVXgetstrattr(model, name.c_str(), &v) != 0) raise_library_error(obj);
                // A null result gives ''. Otherwise the bytes are copied and handed to
                // _bytestostring.
                return string_value(v);
            }
        }
    }

    Ref cindex = checked_element_index(obj, attrname, info);
    // The type range is checked only after the index and kind checks have passed.
    if (info.type < TVX_TYPE_CHAR || info.type > TVX_TYPE_STRING) raise_unsupported_type();
    ModelHandle handle(obj);
    int index = to_c_int(cindex.get());
    TVXmodel *model = handle.get();
    switch (info.type) {
        case TVX_TYPE_CHAR: {
            char v = 0;
            if (TVXgetcharattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            // The byte goes through unsigned char, so byte 233 gives chr(233) rather than a
            // negative ordinal.
            return tv::own(PyUnicode_FromOrdinal(static_cast<unsigned char>(v)));
        }
        case TVX_TYPE_INT: {
            int v = 0;
            if (TVXgetintattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            return tv::own(PyLong_FromLong(v));
        }
        case TVX_TYPE_DOUBLE: {
            double v = 0.0;
            if (TVXgetdblattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            return ReadMapping().value(v);
        }
        default: {
            char *v = nullptr;
            if (TVXgetstrattrelement(model, name.c_str(), index, &v) != 0) raise_library_error(obj);
            return string_value(v);
        }
    }
}

// A value accepted for a write, ready for its C conversion after the model pointer is
// fetched.
struct WriteValue {
    PyObject *obj = nullptr;  // borrowed: newval, or a TVX constant held by `mapped`
    Ref mapped;               // the infinity write mapping's replacement, if any
    CString text;             // string values
};

// Validates newval against the attribute's type before any library call. Strings are converted
// here, so w.text outlives the call that uses it.
WriteValue checked_write_value(int type, PyObject *attrname, PyObject *newval) {
    WriteValue w;
    w.obj = newval;
    switch (type) {
        case TVX_TYPE_CHAR:
            // attrname is concatenated as is, so a non-str name turns this AttributeError into a
            // TypeError.
            if (!PyUnicode_Check(newval)) raise_attribute_error({t_attribute.get(), attrname, t_takes_char.get()});
            break;
        case TVX_TYPE_INT:
            if (!PyLong_Check(newval)) raise_attribute_error({t_attribute.get(), attrname, t_takes_int.get()});
            break;
        case TVX_TYPE_DOUBLE: {
            Ref isscalar = tv::global(n_isscalar);
            Ref scalar = tv::call(isscalar.get(), {newval});
            // _isscalar is looked up in the module namespace at each call and its result is tested
            // for truth.
            if (!tv::truthy(scalar.get())) {
                raise_attribute_error({t_attribute.get(), attrname, t_takes_double.get()});
            }
            WriteMapping mapping;
            PyObject *m = mapping.mapped(newval);
            // The extra reference keeps m alive after mapping goes out of scope, since w.obj only
            // borrows it.
            w.mapped = tv::borrow(m);
            w.obj = m;
            break;
        }
        default:
            if (!PyUnicode_Check(newval)) raise_attribute_error({t_attribute.get(), attrname, t_takes_string.get()});
            w.text = to_c_string(newval);
            break;
    }
    return w;
}

Ref attrio_setattr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *newval = a[2];
    auto [name, info, is_model] = attr_request(obj, attrname);

    if (is_model) {
        // No index, kind or settable check: the library refuses read-only attributes.
        if (info.type < TVX_TYPE_INT || info.type > TVX_TYPE_STRING) raise_unsupported_type();
        // Value checks and string conversion happen before the handle is created.
        WriteValue w = checked_write_value(info.type, attrname, newval);
        ModelHandle handle(obj);
        int ivalue = 0;
        double dvalue = 0.0;
        // The numbers are converted before the pointer is taken from the handle at the next step.
        // So the pointer is read after the last step that may run Python code.
        if (info.type == TVX_TYPE_INT) ivalue = write_c_int(w.obj);
        if (info.type == TVX_TYPE_DOUBLE) dvalue = WriteMapping::to_c_double(w.obj);
        TVXmodel *model = handle.get();
        int rc;
        switch (info.type) {
            case TVX_TYPE_INT: rc = TVXsetintattr(model, name.c_str(), ivalue); break;
            case TVX_TYPE_DOUBLE: rc = TVXsetdblattr(model, name.c_str(), dvalue); break;
            // Only the string code reaches default here, because the range test above excludes
            // char.
            default: rc = TVXsetstrattr(model, name.c_str(), w.text.c_str()); break;
        }
        if (rc != 0) raise_library_error(obj);
        return tv::none();
    }

    Ref cindex = checked_element_index(obj, attrname, info);
    // Unlike the model branch, elements are refused here when not settable, after the index and
    // kind checks and before the type and value checks.
    if (info.settable == 0) raise_attribute_error({t_attribute.get(), attrname, t_cannot_be_set.get()});
    if (info.type < TVX_TYPE_CHAR || info.type > TVX_TYPE_STRING) raise_unsupported_type();
    WriteValue w = checked_write_value(info.type, attrname, newval);
    ModelHandle handle(obj);
    int index = to_c_int(cindex.get());
    char cvalue = 0;
    int ivalue = 0;
    double dvalue = 0.0;
    // Takes the first character's low 8 bits. An empty str raises IndexError.
    if (info.type == TVX_TYPE_CHAR) cvalue = write_c_char(w.obj);
    if (info.type == TVX_TYPE_INT) ivalue = write_c_int(w.obj);
    if (info.type == TVX_TYPE_DOUBLE) dvalue = WriteMapping::to_c_double(w.obj);
    TVXmodel *model = handle.get();
    int rc;
    switch (info.type) {
        case TVX_TYPE_CHAR: rc = TVXsetcharattrelement(model, name.c_str(), index, cvalue); break;
        case TVX_TYPE_INT: rc = TVXsetintattrelement(model, name.c_str(), index, ivalue); break;
        case TVX_TYPE_DOUBLE: rc = TVXsetdblattrelement(model, name.c_str(), index, dvalue); break;
        default: rc = TVXsetstrattrelement(model, name.c_str(), index, w.text.c_str()); break;
    }
    if (rc != 0) raise_library_error(obj);
    return tv::none();
}

// ---- module functions: information ------------------------------------------

Ref attrio_geterrormsg(PyObject *, tv::Args &a) { return error_message(a[0]); }

}  // namespace

// Returns (type, kind, settable) as ints after any refusal is raised. The list calls test a
// function against this one before replacing it.
Ref attrio_getattrinfo(PyObject *, tv::Args &a) {
    AttrInfo info = attribute_info(a[0], a[1]);
    Ref type = tv::own(PyLong_FromLong(info.type));
    Ref kind = tv::own(PyLong_FromLong(info.kind));
    Ref settable = tv::own(PyLong_FromLong(info.settable));
    return tv::tuple({type, kind, settable});
}

// ---- index lists ------------------------------------------------------------

Ref attrio_gettypedattrlist(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *attrtype = a[2], *inputlist = a[3];
    CString name = to_c_string(attrname);
    // The count is checked against INT_MAX, because the library takes it as an int.
    Py_ssize_t count = element_count(inputlist);
    // Numpy arrays of plain numeric dtype are read from their buffer, while other sequences are
    // read item by item.
    Buffer<int> ind = index_buffer(inputlist, count);
    ListSink sink(count);
    // The ListSink builds the Python list that take() hands back.
    read_values(obj, name, attrtype, count, ind.data(), sink);
    return sink.take();
}

Ref attrio_settypedattrlist(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1], *attrtype = a[2], *indlist = a[3], *newval = a[4];
    CString name = to_c_string(attrname);
    Py_ssize_t count = element_count(indlist);
    Buffer<int> ind = index_buffer(indlist, count);
    // Values are read from newval per type by write_values, which raises the library's error text
    // on failure.
    write_values(obj, name, attrtype, count, ind.data(), newval);
    return tv::none();
}

namespace {

// ---- prefetch, listing, progress reads --------------------------------------

Ref attrio_prefetchattr(PyObject *, tv::Args &a) {
    PyObject *obj = a[0], *attrname = a[1];
    Ref model_cls = import_model_class();
    CString name = to_c_string(attrname);
    AttrInfo info = attribute_info(obj, attrname);
    // Elements get only the kind check, with no __cindex__ check. Models skip both checks.
    if (!tv::isinstance(obj, model_cls.get())) {
        Ref kind = tv::own(PyLong_FromLong(info.kind));
        Ref typeenum = tv::getattr(obj, n_typeenum);
        if (py_compare(kind.get(), typeenum.get(), Py_NE)) raise_no_attribute(obj, attrname);
    }
    if (TVXprefetchattr(model_of(obj), name.c_str()) != 0) raise_library_error(obj);
    return tv::none();
}

// Entries whose name or kind the library does not report are left out of the listing.
Ref attrio_attrlist(PyObject *, tv::Args &a) {
    PyObject *cmodel = a[0], *type = a[1];
    // The pointer is fetched again for every library call, because _bytestostring runs Python code
    // between the calls.
    int n = TVXgetnumattributes(as_model(pointer_of(cmodel)));
    Ref result = tv::own(PyList_New(0));
    Ref bytestostring;  // looked up once, when the first name needs it
    for (int i = 0; i < n; ++i) {
        char *raw = nullptr;
        // Names the library fails to give, or gives as null, are skipped without raising.
        if (TVXgetattrname(as_model(pointer_of(cmodel)), i, &raw) != 0 || raw == nullptr) continue;
        // The converter runs Python code before the next call: hand the library our copy.
        Ref name = tv::own(PyBytes_FromString(raw));
        if (!bytestostring) bytestostring = tv::global(n_bytestostring);
        Ref s = tv::call(bytestostring.get(), {name});
        int kind = 0;
        // Only the kind is asked for, so the type and settable outputs are null. The name passed
        // is the bytes copy, not the library's own buffer.
        if (TVXgetattrinfo(as_model(pointer_of(cmodel)), PyBytes_AS_STRING(name.get()), nullptr, &kind, nullptr) != 0) {
            continue;
        }
        Ref kindobj = tv::own(PyLong_FromLong(kind));
        // Python ==, so `type` may be any object equal to the kind code.
        if (py_compare(kindobj.get(), type, Py_EQ)) tv::check_status(PyList_Append(result.get(), s.get()));
    }
    return result;
}

// Reads a progress attribute directly with the library's code, skipping ask_attribute_info and its
// in-progress refusal.
Ref attrio_get_async_attr(PyObject *, tv::Args &a) {
    PyObject *model = a[0], *attrname = a[1];
    CString name = to_c_string(attrname);
    // Only membership uses the lower-cased name; the library gets attrname as given. For example,
    // "ObjVal" matches "objval" in ASYNC_DBL_ATTRS.
    Ref lowered = tv::call_method(attrname, n_lower);
    if (tv::check_status(PySequence_Contains(tv::global(n_ASYNC_INT_ATTRS).get(), lowered.get()))) {
        int v = 0;
        int rc = TVXgetintattr(model_of(model), name.c_str(), &v);
        // Unlike _getattr, failures raise TevanoError with the library code rather than
        // AttributeError.
        if (rc != 0) tv::raise_tevano_error(rc, model);
        return tv::own(PyLong_FromLong(v));
    }
    if (tv::check_status(PySequence_Contains(tv::global(n_ASYNC_DBL_ATTRS).get(), lowered.get()))) {
        double v = 0.0;
        int rc = TVXgetdblattr(model_of(model), name.c_str(), &v);
        if (rc != 0) tv::raise_tevano_error(rc, model);
        // The double is returned as a float without the read mapping.
        return tv::real(v);
    }
    // str() is used here where ask_attribute_info uses format().
    Ref shown = tv::own(PyObject_Str(attrname));
    raise_attribute_error({t_attribute.get(), shown.get(), t_in_progress.get()});
}

// ---- module set-up ----------------------------------------------------------

const tv::Member attrio_functions[] = {
    tv::function<attrio_geterrormsg>("_geterrormsg(obj)"),
    tv::function<attrio_getattrinfo>("_getattrinfo(obj, attrname)"),
    tv::function<attrio_getattr>("_getattr(obj, attrname)"),
    tv::function<attrio_gettypedattrlist>("_gettypedattrlist(obj, attrname, attrtype, inputlist)"),
    tv::function<attrio_setattr>("_setattr(obj, attrname, newval)"),
    tv::function<attrio_settypedattrlist>("_settypedattrlist(obj, attrname, attrtype, indlist, newval)"),
    tv::function<attrio_prefetchattr>("_prefetchattr(obj, attrname)"),
    tv::function<attrio_attrlist>("_attrlist(cmodel, type)"),
};
// Kept apart from the table so setup can add it after binding the two ASYNC sets.
const tv::Member get_async_attr_member = tv::function<attrio_get_async_attr>("_get_async_attr(model, attrname)");

// Collects the names as str objects in a list, then freezes that list into a frozenset.
Ref frozenset_of(std::initializer_list<const char *> names) {
    Ref items = tv::own(PyList_New(0));
    for (const char *n : names) {
        Ref s = tv::str(n);
        tv::check_status(PyList_Append(items.get(), s.get()));
    }
    return tv::own(PyFrozenSet_New(items.get()));
}

// The order matters: the C functions, then the names bound in the namespace, then the record of
// the converter once _stringtobytes is bound, then the functions and sets, and finally the
// list-call table.
void setup(tv::Setup &s) {
    s.warn_version_mismatch();

    s.import_c_function(get_env_errormsg_string, "tevanopy._exception", "_get_env_errormsg_string",
                        "PyObject *(void *)");
    s.import_c_function(get_model_errormsg_string, "tevanopy._exception", "_get_model_errormsg_string",
                        "PyObject *(void *)");
    s.import_c_function(ptr_of_handle, "tevanopy._util", "_ptr", "void *(PyObject *)");

    s.from_import("tevanopy._exception", {"TevanoError"});
    s.from_import("tevanopy._tvx", {"TVX"});
    s.from_import("tevanopy._util", {"_bytestostring", "_isscalar", "_stringtobytes"});
    // Reads the binding just made; the list calls later compare the live binding with this record.
    util_stringtobytes.record(tv::global_or_null(n_stringtobytes).get(), "tevanopy._util");

    for (const tv::Member &m : attrio_functions) s.add_function(m);
    Ref int_attrs = frozenset_of({"status", "baritercount"});
    s.bind("ASYNC_INT_ATTRS", int_attrs.get());
    Ref dbl_attrs = frozenset_of({"objval", "objbound", "objboundc", "itercount", "nodecount", "opennodecount"});
    s.bind("ASYNC_DBL_ATTRS", dbl_attrs.get());
    s.add_function(get_async_attr_member);
    // Published last, so the table only appears once everything it uses is in place.
    publish_list_calls();
}

tv::ModuleFrame frame("_attrio", "tevanopy._attrio", setup);

}  // namespace

}  // namespace attrio

// Delegates to frame, which runs setup for the module named tevanopy._attrio.
PyMODINIT_FUNC PyInit__attrio(void) { return attrio::frame.init(); }
