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
// The key function handed back is an ordinary Python function over the frame, made by
// a small private factory compiled once at set-up: it only reads the frame's locals and
// never advances the generator.  A name without a value raises KeyError(name), which
// 3.13's frame-locals view would otherwise word differently.
//
// The function holds the frame and the names, nothing else.  Where a frame may be read
// only while its generator lives (3.13, tv::frame_needs_its_generator), the factory's
// namespace keeps the generator for as long as a key over its frame lives (a weak
// reference to each key lets it go): a key called after its caller has dropped the
// generator still reads the last key, and the function shows no cell or attribute
// beyond the frame and the names.  As with any such finaliser, a generator whose own
// frame refers back to its key is kept with it.  A generator its caller closes while
// suspended has lost its locals on 3.13.0 (close() clears them without handing them to
// the frame, which a finished or failed generator does, setting the frame's f_back):
// its key raises KeyError for every name instead of reading them.
#include "buildaids.h"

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

// The factory's `_hold` where keys keep their generators, else empty.
tv::Held hold_generator;

// The key functions and what they read.  `_hold` and `_release` run only where a frame
// is read only while its generator lives: each generator whose frame a live key reads
// is kept in `_generators` under the frame, with the number of such keys, and a weak
// reference to each key lets its count go with it.
const char factory_source[] =
    "import weakref as _weakref\n"
    "\n"
    "_keys = {}\n"
    "_generators = {}\n"
    "\n"
    "def _local(f, v):\n"
    "    held = _generators.get(f)\n"
    "    if held is not None and held[0].gi_frame is None and f.f_back is None:\n"
    "        raise KeyError(v)\n"
    "    locals = f.f_locals\n"
    "    if v in locals:\n"
    "        return locals[v]\n"
    "    raise KeyError(v)\n"
    "\n"
    "def _genexpr_key(f, names, many):\n"
    "    if many:\n"
    "        return lambda: tuple(_local(f, v) for v in names)\n"
    "    return lambda: _local(f, names[0])\n"
    "\n"
    "def _release(ref):\n"
    "    f = _keys.pop(ref)\n"
    "    held = _generators[f]\n"
    "    held[1] -= 1\n"
    "    if not held[1]:\n"
    "        del _generators[f]\n"
    "\n"
    "def _hold(key, f, g):\n"
    "    _generators.setdefault(f, [g, 0])[1] += 1\n"
    "    _keys[_weakref.ref(key, _release)] = f\n";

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

}  // namespace

void make_genexpr_key_factory() {
    Ref globals = tv::own(PyDict_New());
    Ref modname = tv::str("tevanopy._buildaids");
    tv::check_status(PyDict_SetItemString(globals.get(), "__name__", modname.get()));
    Ref builtins = tv::own(PyImport_ImportModule("builtins"));
    tv::check_status(PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()));
    Ref code = tv::own(Py_CompileString(factory_source, "<tevanopy._buildaids>", Py_file_input));
    tv::own(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    genexpr_key_factory.set(tv::borrow(tv::check(PyDict_GetItemString(globals.get(), "_genexpr_key"))));
    if (tv::frame_needs_its_generator())
        hold_generator.set(tv::borrow(tv::check(PyDict_GetItemString(globals.get(), "_hold"))));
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
    const Py_ssize_t count = tv::length(names.get());
    Ref key;
    if (count < 2) {
        key = tv::call(genexpr_key_factory.get(), {frame, names, Py_False});
    } else {
        Ref order = names_in_listing_order(code.get(), names.get());
        key = tv::call(genexpr_key_factory.get(), {frame, order, Py_True});
    }
    if (hold_generator) tv::call(hold_generator.get(), {key, frame, a[0]});
    return key;
}

}  // namespace buildaids
