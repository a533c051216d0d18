// Recovery of a generator expression's loop variables.
//
// A bulk operation that takes its items from (g(i, j) for i in I for j in J) needs each
// item's key, the values of i and j that produced it.  The generator's frame holds them
// as locals, but not in an order that says which clause binds which name; that order is
// read once from the disassembler's listing of the generator's code: each candidate
// name is placed by the first listing line that ends in "(name)", which is the store of
// the loop variable, and stores follow the order of the `for` clauses.  Cell variables
// (loop variables that an inner function uses) are created by a MAKE_CELL line at the
// top of the listing, which therefore never places a name.
//
// Keys are those of 3.9 on every interpreter: the listing is read as 3.9 writes it, and
// the locals that only a comprehension compiled into the generator binds (3.12 on) are
// no candidates (listing.cpp).
//
// The key function handed back is an ordinary Python function over the frame and the
// names, made by a small private factory compiled once at set-up: it reads the frame's
// locals at every call and never advances the generator.  Where the frame may be read
// whatever became of its generator (before 3.13), and for whatever stands in for a
// frame, it reads f_locals anew for each name and that is all it does, as lean as a
// lambda can be.
//
// Where a frame may be read only while its generator lives (3.13,
// tv::frame_needs_its_generator), dropping a suspended generator closes it, and close()
// frees its locals without handing them to the frame.  There each key reads through a
// reader of its own, found in globals of its own, which holds the generator while it is
// suspended: a key called after its caller has dropped the generator still reads the
// last key.  Nothing else holds it, so it goes with the key, by reference counting or,
// where the generator's frame reaches its key, by the collector; no namespace of the
// module ever holds a generator, a frame or a key.  The reader tests the generator once
// per call and lets it go once it sees it ended: a generator that finished or failed
// has handed its locals to the frame, which it gave an f_back (the frame that ran it),
// so the frame owns them and reads on; one closed while suspended has not, and its key
// raises KeyError for every name from then on.  It reads the names through one view of
// the frame's locals, taken when the key is made: 3.13's f_locals is a live view, not
// the copy earlier releases make, and making one costs more than reading a name.  The
// function has no cell, default or attribute beyond the frame and the names (its
// globals, with the reader in them, are its own), and a missing name raises
// KeyError(name), which 3.13's frame-locals view would otherwise word differently.
#include "buildaids.h"

#include <frameobject.h>

using tv::Ref;

namespace buildaids {

namespace {

tv::Name n_dis("dis");
tv::Name n_re("re");
tv::Name n_sys("sys");
tv::Name n_TVXStringIO("TVXStringIO");
tv::Name n_gi_frame("gi_frame");
tv::Name n_f_code("f_code");
tv::Name n_co_cellvars("co_cellvars");
tv::Name n_co_varnames("co_varnames");
tv::Name n_compile("compile");
tv::Name n_search("search");
tv::Name n_disassemble("disassemble");
tv::Name n_file("file");
tv::Name n_stdout("stdout");
tv::Name n_getvalue("getvalue");
tv::Name n_close("close");

// The keys' factory where a frame may be read whatever became of its generator, and for
// whatever stands in for a frame.
const char factory_source[] =
    "def _genexpr_key(f, names, many):\n"
    "    if many:\n"
    "        return lambda: tuple(f.f_locals[v] for v in names)\n"
    "    return lambda: f.f_locals[names[0]]\n";

// The keys' factory where a frame may be read only while its generator lives: each key
// is made by `_holding_key`, with globals that hold its own reader `_read`.
//
// A generator that has no frame any more ended; one whose frame has no f_back either
// ended without handing its locals to the frame, which only close() of a suspended
// generator does (3.13.0, as checked here; the release that mends it is not checked, so
// hold and test stay on for all of 3.13), and the view goes with it.  Where close()
// hands the locals over instead, unwinding the frame as 3.12 does, both are harmless:
// the hold keeps a suspended generator only while a key that keeps its frame lives, and
// a frame so closed gets its f_back like a finished one, so the test lets the read
// through at the cost of a check.  (A generator finished with no Python frame running,
// from a thread made in C, gets no f_back either; its key then raises KeyError rather
// than reading.)  A key of several names reads them all at once and looks for the one
// that is missing only when a read failed.
const char holding_factory_source[] =
    "def _genexpr_key(f, names, many):\n"
    "    if many:\n"
    "        return lambda: _read(f, names)\n"
    "    return lambda: _read(f, names[0])\n"
    "\n"
    "def _reader(g, f, many):\n"
    "    view = f.f_locals\n"
    "\n"
    "    def ended(f):\n"
    "        nonlocal g, view\n"
    "        g = None\n"
    "        if f.f_back is None:\n"
    "            view = None\n"
    "\n"
    "    def read_one(f, v):\n"
    "        if g is not None and g.gi_frame is None:\n"
    "            ended(f)\n"
    "        if view is not None:\n"
    "            try:\n"
    "                return view[v]\n"
    "            except KeyError:\n"
    "                pass\n"
    "        raise KeyError(v)\n"
    "\n"
    "    def read_all(f, names):\n"
    "        if g is not None and g.gi_frame is None:\n"
    "            ended(f)\n"
    "        if view is not None:\n"
    "            try:\n"
    "                return tuple([view[v] for v in names])\n"
    "            except KeyError:\n"
    "                pass\n"
    "        for v in names:\n"
    "            if view is None or v not in view:\n"
    "                raise KeyError(v)\n"
    "        return tuple([view[v] for v in names])\n"
    "\n"
    "    return read_all if many else read_one\n"
    "\n"
    "def _holding_key(g, f, names, many):\n"
    "    own = {'__name__': __name__, '__builtins__': __builtins__, '_read': _reader(g, f, many)}\n"
    "    return type(_genexpr_key)(_genexpr_key.__code__, own)(f, names, many)\n";

// `_holding_key` where keys hold their generators, else empty.
tv::Held holding_key;

// While alive, `exc` is the exception being handled, as inside an `except` or
// `finally` block: every error raised meanwhile gets it as its __context__.
class Handling {
public:
    explicit Handling(PyObject *exc) {
        PyErr_GetExcInfo(&type_, &value_, &tb_);
        Py_INCREF(Py_TYPE(exc));
        Py_INCREF(exc);
        PyErr_SetExcInfo(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc, PyException_GetTraceback(exc));
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;
    ~Handling() noexcept(false) {
        if (tv::may_touch_objects()) PyErr_SetExcInfo(type_, value_, tb_);
    }

private:
    PyObject *type_ = nullptr, *value_ = nullptr, *tb_ = nullptr;
};

// The disassembler writes the listing of `code` into `strout`.  One that refuses the
// file argument writes to sys.stdout instead, which is pointed at the buffer for that
// one call and always set back.
void write_listing(PyObject *code, PyObject *strout) {
    try {
        Ref disassemble = tv::getattr(tv::global(n_dis), n_disassemble);
        tv::call_kw(disassemble.get(), {code}, {{n_file, strout}});
        return;
    } catch (tv::PyErrSet &) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    }
    Ref refused = tv::pending_exception();
    Handling handling(refused.get());
    Ref sys = tv::global(n_sys);
    Ref saved = tv::getattr(sys.get(), n_stdout);
    tv::setattr(sys.get(), n_stdout, strout);
    try {
        Ref disassemble = tv::getattr(tv::global(n_dis), n_disassemble);
        tv::call(disassemble.get(), {code});
    } catch (tv::PyErrSet &) {
        {
            tv::PendingError failed;
            tv::setattr(sys.get(), n_stdout, saved.get());
        }
        throw;
    }
    tv::setattr(sys.get(), n_stdout, saved.get());
}

// The candidate names in the order in which the listing first names them.
Ref names_in_listing_order(PyObject *code, PyObject *names) {
    Ref pats = tv::own(PyDict_New());
    Ref it = tv::own(PyObject_GetIter(names));
    for (;;) {
        PyObject *v = PyIter_Next(it.get());
        if (v == nullptr) {
            if (PyErr_Occurred()) throw tv::PyErrSet{};
            break;
        }
        Ref name = Ref::steal(v);
        Ref text = tv::own(PyUnicode_FromFormat("\\(%S\\)$", name.get()));
        Ref compile = tv::getattr(tv::global(n_re), n_compile);
        Ref pattern = tv::call(compile.get(), {text});
        tv::check_status(PyDict_SetItem(pats.get(), name.get(), pattern.get()));
    }
    Ref strout = tv::call(tv::global(n_TVXStringIO));
    write_listing(code, strout.get());
    Ref listing = tv::call_method(strout.get(), n_getvalue);
    Ref newline = tv::str("\n");
    Ref written = tv::own(PyUnicode_Split(listing.get(), newline.get(), -1));
    Ref lines = lines_as_39(written.get());
    Ref make_cell = tv::str("MAKE_CELL");
    Ref order = tv::own(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref line = tv::borrow(PyList_GET_ITEM(lines.get(), i));
        if (tv::check_status(PyUnicode_Contains(line.get(), make_cell.get()))) continue;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(pats.get(), &pos, &key, &value)) {
            Ref name = tv::borrow(key);
            Ref pattern = tv::borrow(value);
            Ref found = tv::call_method(pattern.get(), n_search, {line});
            if (tv::truthy(found.get())) {
                tv::check_status(PyList_Append(order.get(), name.get()));
                tv::check_status(PyDict_DelItem(pats.get(), name.get()));
                break;
            }
        }
    }
    tv::call_method(strout.get(), n_close);
    return order;
}

// The candidates as 3.9 has them: `names` (a tuple) in order, each once, without those
// in `dropped` (a set).  From 3.12 a comprehension compiled into the generator can also
// make a cell of a name that is a plain local of the generator.
Ref as_on_39(PyObject *names, PyObject *dropped) {
    Ref seen = tv::own(PySet_New(dropped));
    Ref kept = tv::own(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (tv::check_status(PySet_Contains(seen.get(), name))) continue;
        tv::check_status(PySet_Add(seen.get(), name));
        tv::check_status(PyList_Append(kept.get(), name));
    }
    if (PyList_GET_SIZE(kept.get()) == PyTuple_GET_SIZE(names)) return tv::borrow(names);
    return tv::own(PyList_AsTuple(kept.get()));
}

// The function `name` that `source` defines, run in a private namespace of the module's
// name.
Ref factory_function(const char *source, const char *name) {
    Ref globals = tv::own(PyDict_New());
    Ref modname = tv::str("tevanopy._buildaids");
    tv::check_status(PyDict_SetItemString(globals.get(), "__name__", modname.get()));
    Ref builtins = tv::own(PyImport_ImportModule("builtins"));
    tv::check_status(PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()));
    Ref code = tv::own(Py_CompileString(source, "<tevanopy._buildaids>", Py_file_input));
    tv::own(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    return tv::borrow(tv::check(PyDict_GetItemString(globals.get(), name)));
}

}  // namespace

void make_genexpr_key_factory() {
    genexpr_key_factory.set(factory_function(factory_source, "_genexpr_key"));
    if (tv::frame_needs_its_generator()) holding_key.set(factory_function(holding_factory_source, "_holding_key"));
}

Ref genexpr_key(PyObject *, tv::Args &a) {
    Ref frame = tv::getattr(a[0], n_gi_frame);
    Ref code = tv::getattr(frame.get(), n_f_code);
    Ref cellvars = tv::getattr(code.get(), n_co_cellvars);
    Ref varnames = tv::getattr(code.get(), n_co_varnames);
    // The first local of a generator expression is its hidden iterator argument.
    Ref locals = tv::own(PySequence_GetSlice(varnames.get(), 1, PY_SSIZE_T_MAX));
    Ref names = tv::own(PySequence_Concat(cellvars.get(), locals.get()));
    // (A code object's names are tuples; whatever else stands in for one is taken as it is.)
    if (PyCode_Check(code.get()) && PyTuple_Check(names.get()) && PyTuple_GET_SIZE(names.get()) > 0)
        names = as_on_39(names.get(), comprehension_locals(code.get()).get());
    PyObject *many = Py_False;
    if (tv::length(names.get()) >= 2) {
        names = names_in_listing_order(code.get(), names.get());
        many = Py_True;
    }
    // Only the interpreter's own frames have locals it may free under a key, and only
    // their f_locals is a live view that one read serves for the key's life; whatever
    // stands in for a frame is read anew at every call.
    if (holding_key && PyFrame_Check(frame.get())) return tv::call(holding_key.get(), {a[0], frame, names, many});
    return tv::call(genexpr_key_factory.get(), {frame, names, many});
}

}  // namespace buildaids
