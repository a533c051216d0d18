// tevanopy._batch: the handle of a batch optimization request.
//
// A `Batch` is the one object of the package that OWNS a foreign resource: the
// library's batch handle, opened by identifier through an environment and released
// exactly once (dispose, close, leaving a `with` block, or destruction).  Everything
// else it holds is borrowed.
//
// State lives in the instance dict:
//
//     state      _cbatch            _cenv                  _uenv
//     fresh      None               absent                 absent
//     open       wrapper (owned)    wrapper (borrowed)     env object
//     half-open  wrapper (owned)    absent                 absent
//     released   None               None                   None
//
// The fields are always read straight from the instance dict, never by attribute
// lookup: the class has a `__getattr__` fallback that itself needs these fields, so
// a lookup of a missing one would re-enter the fallback without end.  An absent
// `_cbatch` counts as None.
//
// Why the fallback raises TevanoError (not AttributeError) on a fresh or released
// handle: `copy.copy`, `copy.deepcopy` and `pickle.loads` build a new object with
// `Batch.__new__` (so `_cbatch` is None there) and then probe it with
// `hasattr(y, "__setstate__")`.  hasattr swallows only AttributeError; the
// TevanoError propagates and stops the copy before the original's state dict, with
// its owned `_cbatch` wrapper, is copied into the new object.  An AttributeError
// would let the copy go on and leave two objects that each free the same handle.
//
// Every library call is made with the interpreter lock held, and the raw pointer is
// taken from its wrapper right before the call, with no Python code in between.

#include "tv.h"

#include "tevano_c.h"

#include <cstring>
#include <string>

namespace {

using tv::Ref;

// ---- process-wide references ----------------------------------------------------

tv::CFunction<void *(*)(PyObject *)> c_ptr;
tv::CFunction<PyObject *(*)(void *)> c_wrapptr;
tv::CFunction<PyObject *(*)(void *)> c_env_errormsg;

tv::Name n_cbatch("_cbatch");
tv::Name n_cenv("_cenv");
tv::Name n_uenv("_uenv");
tv::Name n_tevano("tevano");
tv::Name n_getdefaultenv("_getdefaultenv");
tv::Name n_TVX("TVX");
tv::Name n_TevanoError("TevanoError");
tv::Name n_INTERNAL("INTERNAL");
tv::Name n_stringtobytes("_stringtobytes");
tv::Name n_bytestostring("_bytestostring");
tv::Name n_Batch("Batch");
tv::Name n_batchID("batchID");
tv::Name n_BatchID("BatchID");
tv::Name n_lower("lower");
tv::Name n_format("format");
tv::Name n_dispose("dispose");
tv::Name n_close("close");
tv::Name n_underscore("_");

tv::Held object_new;  // object.__new__

const char freed_text[] = "Batch has already been freed";
const char internal_text[] = "Unexpected internal error";

// ---- instance fields ------------------------------------------------------------

bool absent_or_none(const Ref &v) { return !v || v.is(Py_None); }

// Writes go through the instance's own __setattr__, like an assignment would.
void assign(PyObject *self, const tv::Name &key, PyObject *value) { tv::setattr(self, key, value); }

// The open batch wrapper; a released (or never opened) handle is refused before any
// library call.
Ref open_batch(PyObject *self) {
    Ref cbatch = tv::dict_field(self, n_cbatch);
    if (absent_or_none(cbatch)) tv::raise_tevano_error(0, freed_text);
    return cbatch;
}

// The raw pointer behind a wrapper; the utility function reports failure as a pending
// error whatever it returns.
void *raw(PyObject *wrapper) {
    void *p = c_ptr.fn(wrapper);
    if (PyErr_Occurred()) throw tv::PyErrSet{};
    return p;
}

// ---- texts to and from the library ------------------------------------------------

// The library text of `text` as `_stringtobytes` encodes it.  The library reads
// NUL-terminated texts, so an embedded NUL would silently cut the text short: refuse it
// here, whatever the utility function lets through.  The copy keeps the text stable
// while the library reads it.
std::string library_text(PyObject *text) {
    Ref converted = tv::call(tv::global(n_stringtobytes).get(), {text});
    Ref b = tv::library_bytes(converted.get());
    return std::string(PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
}

// A library-owned text as str.  A NULL text from a successful call reads as "".
Ref from_library_text(const char *text) {
    Ref b = tv::own(PyBytes_FromString(text != nullptr ? text : ""));
    return tv::call(tv::global(n_bytestostring).get(), {b});
}

// The attribute name as the library is asked for it: lower-cased.
std::string attribute_key(PyObject *name) {
    Ref lowered = tv::call_method(name, n_lower);
    return library_text(lowered.get());
}

// ---- errors ---------------------------------------------------------------------------

// The constant goes to the exception as it is bound, not as a C long of it.
[[noreturn]] void raise_internal() { tv::raise_tvx(n_INTERNAL, internal_text); }

// An attribute name the library does not know: AttributeError carrying the batch
// environment's last error text.  Without a batch environment (a half-open handle, or
// one whose release failed half-way) there is no text to give.
[[noreturn]] void raise_unknown_attribute(PyObject *self) {
    Ref cenv = tv::dict_field(self, n_cenv);
    if (absent_or_none(cenv)) {
        Ref empty = tv::str("");
        tv::raise_attribute_error_object(empty.get());
    }
    void *env = raw(cenv.get());
    Ref text = tv::own(c_env_errormsg.fn(env));
    tv::raise_attribute_error_object(text.get());
}

// Flags word of a batch attribute (low four bits: type; 0x10: cannot be set).  The
// handle is read here, after the name conversion: that conversion runs Python code,
// which may have released it, and a released handle must never reach the library.
// `cbatch` receives the handle the query used.
int attribute_flags(PyObject *self, const std::string &key, Ref &cbatch) {
    cbatch = open_batch(self);
    void *batch = raw(cbatch.get());
    int flags = 0;
    if (TVXgetbatchattrflags(static_cast<TVXbatch *>(batch), key.c_str(), &flags) != 0) {
        raise_unknown_attribute(self);
    }
    return flags;
}

// ---- release ----------------------------------------------------------------------

// A subclass's __setattr__ may refuse or skip the store of None after the free; the
// freed wrapper must still never stay behind, or a later release would free the batch
// a second time.  Keeps any pending error.
void forget_freed(PyObject *self, PyObject *freed) {
    tv::PendingError pending;
    PyObject *d = PyObject_GenericGetDict(self, nullptr);
    PyObject *v = d ? PyDict_GetItemWithError(d, n_cbatch.get()) : nullptr;
    if (v == freed) PyDict_SetItem(d, n_cbatch.get(), Py_None);
    Py_XDECREF(d);
}

// The release steps shared by dispose() and a repeated __init__.  The environment the
// batch was opened through is held here until the library has freed the batch:
// dropping it first could close the environment under a live batch.
void release(PyObject *self) {
    Ref keep_uenv = tv::dict_field(self, n_uenv);
    Ref keep_cenv = tv::dict_field(self, n_cenv);
    assign(self, n_cenv, Py_None);
    assign(self, n_uenv, Py_None);
    Ref cbatch = tv::dict_field(self, n_cbatch);
    if (absent_or_none(cbatch)) return;
    void *batch = raw(cbatch.get());
    int rc = TVXfreebatch(static_cast<TVXbatch *>(batch));
    // The library does not use the handle again, whatever it returned.
    try {
        assign(self, n_cbatch, Py_None);
    } catch (const tv::PyErrSet &) {
        forget_freed(self, cbatch.get());
        throw;
    }
    forget_freed(self, cbatch.get());
    if (rc != 0) tv::raise_tevano_error(rc, self);
}

// ---- members ------------------------------------------------------------------------

Ref batch_new(PyObject *, tv::Args &a) {
    Ref obj = tv::call(object_new.get(), {a[0]});
    assign(obj.get(), n_cbatch, Py_None);
    return obj;
}

Ref batch_init(PyObject *self, tv::Args &a) {
    PyObject *batchID = a[0];
    // Opening again on a live handle: release the old one before anything else, so it
    // can never be lost.
    if (!absent_or_none(tv::dict_field(self, n_cbatch))) release(self);

    Ref idtext = tv::own(PyObject_Str(batchID));
    std::string id = library_text(idtext.get());

    Ref env = tv::borrow(a[1]);
    if (env.is(Py_None)) {
        Ref getdefault = tv::getattr(tv::global(n_tevano).get(), n_getdefaultenv);
        env = tv::call(getdefault.get());
    }
    Ref envwrapper = tv::getattr(env.get(), n_cenv);
    // The Python code above (the identifier's str conversion, the default environment,
    // the environment's attribute) may have opened this object again: release that
    // handle too, or it would be overwritten below and lost.
    if (!absent_or_none(tv::dict_field(self, n_cbatch))) release(self);
    void *rawenv = raw(envwrapper.get());

    TVXbatch *batch = nullptr;
    int rc = TVXgetbatch(static_cast<TVXenv *>(rawenv), id.c_str(), &batch);
    if (rc != 0) tv::raise_tevano_error(rc, env.get());

    PyObject *wrapped = c_wrapptr.fn(batch);
    if (wrapped == nullptr) {
        // Nothing owns the open batch yet: free it, or it is lost for good.
        {
            tv::PendingError pending;
            TVXfreebatch(batch);
        }
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "_wrapptr failed without an error");
        throw tv::PyErrSet{};
    }
    Ref cbatch = Ref::steal(wrapped);
    try {
        assign(self, n_cbatch, cbatch.get());
    } catch (const tv::PyErrSet &) {
        // Free the batch unless the object took ownership after all.
        {
            tv::PendingError pending;
            PyObject *d = PyObject_GenericGetDict(self, nullptr);
            PyObject *v = d ? PyDict_GetItemWithError(d, n_cbatch.get()) : nullptr;
            bool owned = v == cbatch.get();
            Py_XDECREF(d);
            PyErr_Clear();
            if (!owned) TVXfreebatch(batch);
        }
        throw;
    }

    void *rawbatch = raw(cbatch.get());
    Ref cenv = tv::own(c_wrapptr.fn(TVXgetbatchenv(static_cast<TVXbatch *>(rawbatch))));
    assign(self, n_cenv, cenv.get());
    assign(self, n_uenv, env.get());
    return tv::none();
}

Ref batch_getattr(PyObject *self, tv::Args &a) {
    PyObject *name = a[0];
    open_batch(self);
    std::string key = attribute_key(name);
    Ref cbatch;
    int flags = attribute_flags(self, key, cbatch);
    switch (flags & 0xF) {
        case TVX_TYPE_INT: {
            void *batch = raw(cbatch.get());
            int value = 0;
            int rc = TVXgetbatchintattr(static_cast<TVXbatch *>(batch), key.c_str(), &value);
            if (rc != 0) tv::raise_tevano_error(rc, self);
            return tv::own(PyLong_FromLong(value));
        }
        case TVX_TYPE_STRING: {
            void *batch = raw(cbatch.get());
            char *value = nullptr;
            int rc = TVXgetbatchstrattr(static_cast<TVXbatch *>(batch), key.c_str(), &value);
            if (rc != 0) tv::raise_tevano_error(rc, self);
            return from_library_text(value);
        }
        default: raise_internal();
    }
}

Ref batch_setattr(PyObject *self, tv::Args &a) {
    PyObject *name = a[0];
    PyObject *value = a[1];
    Ref zero = tv::integer(0);
    Ref first = tv::own(PyObject_GetItem(name, zero.get()));
    if (tv::check_status(PyObject_RichCompareBool(first.get(), n_underscore.get(), Py_EQ))) {
        // Private fields are plain instance-dict entries, also on a released handle.
        Ref d = tv::instance_dict(self);
        tv::check_status(PyDict_SetItem(d.get(), name, value));
        return tv::none();
    }
    open_batch(self);
    std::string key = attribute_key(name);
    Ref cbatch;
    int flags = attribute_flags(self, key, cbatch);
    if (flags & TVX_BATCH_READONLY) {
        // Built as a str concatenation: a name that is not a str (a direct call of
        // __setattr__) gets the concatenation's TypeError, not a bad format fill.
        Ref head = tv::str("Attribute '");
        Ref tail = tv::str("' cannot be set");
        Ref left = tv::own(PyUnicode_Concat(head.get(), name));
        Ref text = tv::own(PyUnicode_Concat(left.get(), tail.get()));
        tv::raise_attribute_error_object(text.get());
    }
    raise_internal();
}

Ref batch_del(PyObject *self, tv::Args &) {
    tv::call_method(self, n_dispose);
    return tv::none();
}

Ref batch_dispose(PyObject *self, tv::Args &) {
    release(self);
    return tv::none();
}

Ref batch_close(PyObject *self, tv::Args &) { return tv::call_method(self, n_dispose); }

Ref batch_enter(PyObject *self, tv::Args &) { return tv::borrow(self); }

Ref batch_exit(PyObject *self, tv::Args &) {
    tv::call_method(self, n_close);
    return tv::boolean(false);
}

Ref batch_eq(PyObject *self, tv::Args &a) {
    PyObject *other = a[0];
    if (!tv::isinstance(other, tv::global(n_Batch).get())) return tv::boolean(false);
    Ref mine = tv::getattr(self, n_batchID);
    Ref theirs = tv::getattr(other, n_batchID);
    return tv::own(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
}

Ref batch_repr(PyObject *self, tv::Args &) {
    if (absent_or_none(tv::dict_field(self, n_cbatch))) return tv::str("<tevanopy.Batch, invalid or closed state>");
    Ref id = tv::getattr(self, n_BatchID);
    Ref pattern = tv::str("<tevanopy.Batch, ID {}>");
    return tv::call_method(pattern.get(), n_format, {id});
}

// The library's batch attribute names, spelled as the library gives them; none for a
// handle that is not open.  Names whose lookup fails are skipped.  All names are taken
// from the library before any of them is converted: the conversion is Python code and
// could release the batch, and with it its environment.
Ref library_attribute_names(PyObject *self) {
    Ref raw_names = tv::own(PyList_New(0));
    if (absent_or_none(tv::dict_field(self, n_cbatch))) return raw_names;
    Ref cenv = tv::dict_field(self, n_cenv);
    if (absent_or_none(cenv)) return raw_names;
    auto *env = static_cast<TVXenv *>(raw(cenv.get()));
    int n = TVXgetnumbatchattributes(env);
    for (int i = 0; i < n; ++i) {
        char *name = nullptr;
        if (TVXgetbatchattrname(env, i, &name) != 0 || name == nullptr) continue;
        Ref b = tv::own(PyBytes_FromString(name));
        tv::check_status(PyList_Append(raw_names.get(), b.get()));
    }
    return raw_names;
}

Ref batch_dir(PyObject *self, tv::Args &) {
    Ref raw_names = library_attribute_names(self);
    Ref typenames = tv::own(PyObject_Dir(reinterpret_cast<PyObject *>(Py_TYPE(self))));
    Ref all = tv::own(PySequence_List(typenames.get()));
    Ref d = tv::instance_dict(self);
    Ref keys = tv::own(PySequence_List(d.get()));
    Ref joined = tv::own(PySequence_InPlaceConcat(all.get(), keys.get()));
    Ref bytestostring = tv::global(n_bytestostring);
    Py_ssize_t n = PyList_GET_SIZE(raw_names.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref name = tv::call(bytestostring.get(), {PyList_GET_ITEM(raw_names.get(), i)});
        tv::check_status(PyList_Append(joined.get(), name.get()));
    }
    Ref unique = tv::own(PySet_New(joined.get()));
    Ref result = tv::own(PySequence_List(unique.get()));
    tv::check_status(PyList_Sort(result.get()));
    return result;
}

// The four server actions differ only in the library call.
template <int (*Call)(TVXbatch *)> Ref batch_action(PyObject *self, tv::Args &) {
    Ref cbatch = open_batch(self);
    void *batch = raw(cbatch.get());
    int rc = Call(static_cast<TVXbatch *>(batch));
    if (rc != 0) tv::raise_tevano_error(rc, self);
    return tv::none();
}

Ref batch_getjson(PyObject *self, tv::Args &) {
    Ref cbatch = open_batch(self);
    void *batch = raw(cbatch.get());
    char *json = nullptr;
    int rc = TVXgetbatchjsonsolution(static_cast<TVXbatch *>(batch), &json);
    if (rc != 0) tv::raise_tevano_error(rc, self);
    if (json == nullptr) return tv::str("");
    PyObject *text = PyUnicode_DecodeUTF8(json, static_cast<Py_ssize_t>(std::strlen(json)), "strict");
    // The library's copy is released whether or not it decoded.
    TVXfree(json);
    return tv::own(text);
}

Ref batch_writejson(PyObject *self, tv::Args &a) {
    Ref cbatch = open_batch(self);
    raw(cbatch.get());
    std::string filename = library_text(a[0]);
    // The file-name conversion ran Python code: take the handle afresh.
    cbatch = open_batch(self);
    void *batch = raw(cbatch.get());
    int rc = TVXwritebatchjsonsolution(static_cast<TVXbatch *>(batch), filename.c_str());
    if (rc != 0) tv::raise_tevano_error(rc, self);
    return tv::none();
}

// ---- class ----------------------------------------------------------------------------

const char doc_Batch[] =
    "Handle of a batch optimization request kept by the batch server.\n"
    "\n"
    "Batch(batchID, env=None) opens the request with that identifier through the\n"
    "environment env (the default environment when None).  The request's attributes\n"
    "are read as attributes of the handle: BatchID (identifier), BatchStatus (status),\n"
    "BatchErrorCode and BatchErrorMessage (last error code and text); names are\n"
    "case-insensitive.\n"
    "\n"
    "Common methods: abort(), retry(), discard() and update() (refresh the attribute\n"
    "values), getJSONSolution() and writeJSONSolution(filename), and dispose() or\n"
    "close() to release the handle.  A with block releases the handle when it ends.";

const char doc_dispose[] =
    "Release the batch handle.\n\n"
    "Frees the library's handle once; later calls, and calls on a handle that was never\n"
    "opened, do nothing.";
const char doc_close[] = "Release the batch handle (same as dispose()).";
const char doc_abort[] = "Ask the batch server to stop processing the request.";
const char doc_retry[] = "Ask the batch server to run a failed or aborted request again.";
const char doc_discard[] =
    "Ask the batch server to drop the request's stored input and output data,\n"
    "the solution included.";
const char doc_update[] = "Refresh the request's attribute values from the batch server.";
const char doc_getjson[] = "Return the request's stored solution as JSON text (str).";
const char doc_writejson[] = "Write the request's stored solution as JSON text to the file filename.";

const tv::Member batch_members[] = {
    tv::staticmethod<batch_new>("__new__(cls, *args, **kwargs)"),
    tv::method<batch_init>("__init__($self, batchID, env=None)"),
    tv::method<batch_getattr>("__getattr__($self, name)"),
    tv::method<batch_setattr>("__setattr__($self, name, value)"),
    tv::method<batch_del>("__del__($self)"),
    tv::method<batch_dispose>("dispose($self)", doc_dispose),
    tv::method<batch_close>("close($self)", doc_close),
    tv::method<batch_enter>("__enter__($self)"),
    tv::method<batch_exit>("__exit__($self, exc_type, exc_value, traceback)"),
    tv::method<batch_eq>("__eq__($self, other)"),
    tv::method<batch_repr>("__repr__($self)"),
    tv::method<batch_dir>("__dir__($self)"),
    tv::method<batch_action<TVXabortbatch>>("abort($self)", doc_abort),
    tv::method<batch_action<TVXretrybatch>>("retry($self)", doc_retry),
    tv::method<batch_action<TVXdiscardbatch>>("discard($self)", doc_discard),
    tv::method<batch_action<TVXupdatebatch>>("update($self)", doc_update),
    tv::method<batch_getjson>("getJSONSolution($self)", doc_getjson),
    tv::method<batch_writejson>("writeJSONSolution($self, filename)", doc_writejson),
};

// ---- module set-up --------------------------------------------------------------------

void setup(tv::Setup &s) {
    s.warn_version_mismatch();
    s.import_c_function(c_ptr, "tevanopy._util", "_ptr", "void *(PyObject *)");
    s.import_c_function(c_wrapptr, "tevanopy._util", "_wrapptr", "PyObject *(void *)");
    s.import_c_function(c_env_errormsg, "tevanopy._exception", "_get_env_errormsg_string", "PyObject *(void *)");
    s.from_import("tevanopy._core", {"tevano"});
    s.from_import("tevanopy._exception", {"TevanoError"});
    s.from_import("tevanopy._tvx", {"TVX"});
    s.from_import("tevanopy._util", {"_bytestostring", "_stringtobytes"});
    s.import_module("sys");

    object_new.set(tv::getattr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), "__new__"));
    Ref cls = s.make_class("Batch", nullptr, doc_Batch, {}, batch_members);
    s.bind("Batch", cls.get());
}

tv::ModuleFrame frame("_batch", "tevanopy._batch", setup);

}  // namespace

PyMODINIT_FUNC PyInit__batch(void) { return frame.init(); }
