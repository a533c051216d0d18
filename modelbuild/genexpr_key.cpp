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
// locals at every call and never advances the generator.  Where holding a generator's
// frame holds nothing else (3.9 to 3.11, 3.14 on), and for whatever stands in for a
// frame, it reads f_locals anew at each call and that is all it does, as lean as a
// lambda can be (where f_locals is a live view, from 3.13, a missing name's KeyError is
// worded as 3.9's).
//
// On 3.12 and 3.13 a generator that ends gives a frame that something else holds the
// frames that ran it (tv::ended_frame_reaches_callers), and on 3.13.0 one closed while
// suspended leaves its frame with freed locals (tv::frame_needs_its_generator).  There
// each key holds its frame only while the generator runs or is suspended: once the
// generator ends or goes, the key's reader moves the values of its names into storage
// of its own and lets the frame go, so that it holds what 3.9's key holds (the values)
// and nothing that reaches a caller's frame (`watching_factory_source` tells how).  No
// namespace of the module ever holds a generator, a frame or a key; what a key holds
// goes with it, by reference counting or, where the generator's frame reaches its key,
// by the collector.  The function has no cell, default or attribute beyond the frame
// and the names (its globals, with the reader in them, are its own), and a missing name
// raises KeyError(name).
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
tv::Name n_gi_suspended("gi_suspended");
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

// The keys' factory where a key may hold its frame as long as it lives, and for
// whatever stands in for a frame.
const char factory_source[] =
    "def _genexpr_key(f, names, many):\n"
    "    if many:\n"
    "        return lambda: tuple(f.f_locals[v] for v in names)\n"
    "    return lambda: f.f_locals[names[0]]\n";

// The same where f_locals is a live view of the frame (tv::frame_locals_are_a_view),
// whose KeyError for a name without a value is worded its own way: the key raises
// KeyError(name) as 3.9's does.  One view serves a call.
const char view_factory_source[] =
    "def _genexpr_key(f, names, many):\n"
    "    if many:\n"
    "        return lambda: _read_all(f, names)\n"
    "    return lambda: _read_one(f, names[0])\n"
    "\n"
    "def _read_one(f, v):\n"
    "    try:\n"
    "        return f.f_locals[v]\n"
    "    except KeyError:\n"
    "        pass\n"
    "    raise KeyError(v)\n"
    "\n"
    "def _read_all(f, names):\n"
    "    view = f.f_locals\n"
    "    try:\n"
    "        return tuple([view[v] for v in names])\n"
    "    except KeyError:\n"
    "        pass\n"
    "    for v in names:\n"
    "        if v not in view:\n"
    "            raise KeyError(v)\n"
    "    return tuple([view[v] for v in names])\n";

// The keys' factory where the frame of a generator that ends is handed the frames that
// ran it (tv::ended_frame_reaches_callers): each key is made by `_watching_key`, with
// globals of its own that hold its reader `_read`, a function of this module (`read_one`
// or `read_all` below), so that a call of the key costs one Python frame, as a plain
// key's does.
//
// The key holds the frame only while the generator has not ended: a weak reference to
// the generator tells when it goes (`generator_dropped`, called while the generator is
// still whole, before its close() runs), and each call tests whether it ended meanwhile.
// Either way `settle` moves the values of the names into the key's own storage and takes
// the frame out of the key's cell (and the view with it), so that from then on the key
// holds what a frame of 3.9 held, and nothing of the frames that ran the generator.  A
// weak reference holds nothing, so the generator goes as its callers let it go.  The
// reader's state is two lists: the reader's own, [weak reference, storage], and the
// storage, [cell, view, values, names], which the weak reference's callback reaches;
// the storage never reaches the weak reference, so the key's own objects form no cycle.
//
// Where close() of a suspended generator frees its locals without handing them to the
// frame (3.13.0, tv::frame_needs_its_generator), the values are read only from a frame
// that holds them: a generator dropped while suspended is read before its close() runs;
// one that ended before is read only where it handed its locals to the frame, which
// gave the frame its f_back (the frame that ran it).  A generator closed while
// suspended has not, and its key raises KeyError for every name from then on.  (A
// generator finished with no Python frame running, from a thread made in C, gets no
// f_back either; its key then raises KeyError rather than reading.)  There the reader
// reads the names through one view of the frame's locals, taken when the key is made:
// 3.13's f_locals is a live view, not the copy 3.12 makes, and making one costs more
// than reading a name.  A key of several names reads them all at once and looks for the
// one that is missing only when a read failed; a missing name raises KeyError(name),
// which 3.13's frame-locals view would otherwise word differently.
const char watching_factory_source[] =
    "def _genexpr_key(f, names, many):\n"
    "    if many:\n"
    "        return lambda: _read(f, names)\n"
    "    return lambda: _read(f, names[0])\n"
    "\n"
    "def _watching_key(read, f, names, many):\n"
    "    own = {'__name__': __name__, '__builtins__': __builtins__, '_read': read}\n"
    "    key = type(_genexpr_key)(_genexpr_key.__code__, own)(f, names, many)\n"
    "    return key, key.__closure__[key.__code__.co_freevars.index('f')]\n";

// `_watching_key` where keys watch their generators, else empty.
tv::Held watching_key;

tv::Name n_f_back("f_back");

// The storage of a watching key: [cell, view, values, names].  The cell is the key's own
// (it holds the frame until the key settles); the view is the frame's locals view where
// one is kept, else None; values are None until the key settles.
enum Storage : Py_ssize_t { s_cell, s_view, s_values, s_names, storage_size };
// The reader's own list: [weak reference to the generator or None, storage].
enum Reader : Py_ssize_t { r_watch, r_storage, reader_size };

PyObject *checked_list(PyObject *list, Py_ssize_t size) {
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != size) tv::raise_type_error("invalid generator watch");
    return list;
}

void put(PyObject *list, Py_ssize_t i, Ref value) { PyList_SetItem(list, i, value.release()); }

// Whether `frame` was handed its generator's locals when the generator ended.
bool handed(PyObject *frame) {
    if (!tv::frame_needs_its_generator()) return true;
    return !tv::getattr(frame, n_f_back).is(Py_None);
}

Ref frame_in(PyObject *cell) {
    if (!PyCell_Check(cell)) tv::raise_type_error("invalid generator watch");
    PyObject *frame = PyCell_Get(cell);
    if (frame == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "Cell is empty");
        throw tv::PyErrSet{};
    }
    return Ref::steal(frame);
}

// Moves the values of the names into the storage (all of them that the frame has where
// it is `readable`, none where not) and lets the view and the frame go.  Once only.
void settle(PyObject *storage, bool readable) {
    if (PyList_GET_ITEM(storage, s_values) != Py_None) return;
    Ref found = tv::own(PyDict_New());
    if (readable) {
        Ref held = tv::borrow(PyList_GET_ITEM(storage, s_view));
        if (held.is(Py_None)) held = tv::frame_locals(frame_in(PyList_GET_ITEM(storage, s_cell)).get());
        Ref names = tv::borrow(PyList_GET_ITEM(storage, s_names));
        Ref it = tv::own(PyObject_GetIter(names.get()));
        while (PyObject *v = PyIter_Next(it.get())) {
            Ref name = Ref::steal(v);
            if (!tv::check_status(PySequence_Contains(held.get(), name.get()))) continue;
            Ref value = tv::own(PyObject_GetItem(held.get(), name.get()));
            tv::check_status(PyDict_SetItem(found.get(), name.get(), value.get()));
        }
        if (PyErr_Occurred()) throw tv::PyErrSet{};
    }
    if (PyList_GET_ITEM(storage, s_values) != Py_None) return;
    // The values first: letting the frame go can run any finaliser, which may call the key.
    put(storage, s_values, std::move(found));
    put(storage, s_view, tv::none());
    PyObject *cell = PyList_GET_ITEM(storage, s_cell);
    tv::check_status(PyCell_Set(cell, Py_None));
}

// The weak reference's callback: a list [capsule of the generator, storage].  The
// generator's weak references are cleared before anything else of it is torn down, so
// while this runs it is whole, but no reference to it may be taken any more (it is being
// freed): only its state is read, through an attribute that runs no other code.
PyObject *generator_dropped(PyObject *slot, PyObject *) {
    return tv::guard([&]() -> Ref {
        checked_list(slot, 2);
        Ref storage = tv::borrow(checked_list(PyList_GET_ITEM(slot, 1), storage_size));
        PyObject *gen = static_cast<PyObject *>(PyCapsule_GetPointer(PyList_GET_ITEM(slot, 0), nullptr));
        if (gen == nullptr) throw tv::PyErrSet{};
        bool suspended = tv::truthy(tv::getattr(gen, n_gi_suspended).get());
        if (PyList_GET_ITEM(storage.get(), s_values) == Py_None)
            settle(storage.get(), suspended || handed(frame_in(PyList_GET_ITEM(storage.get(), s_cell)).get()));
        return tv::none();
    });
}

PyMethodDef generator_dropped_def = {"dropped", reinterpret_cast<PyCFunction>(generator_dropped), METH_O, nullptr};

// What a key reads its names from: the frame's locals while its generator runs or is
// suspended, the values kept once it has ended or gone.
Ref readable(PyObject *reader, PyObject *frame) {
    checked_list(reader, reader_size);
    PyObject *storage = checked_list(PyList_GET_ITEM(reader, r_storage), storage_size);
    PyObject *values = PyList_GET_ITEM(storage, s_values);
    if (values != Py_None) return tv::borrow(values);
    Ref keep = tv::borrow(storage);
    PyObject *watch = PyList_GET_ITEM(reader, r_watch);
    if (watch != Py_None) {
        Ref gen = tv::weak_target(watch);
        if (gen && tv::generator_unfinished(gen.get(), frame)) {
            PyObject *view = PyList_GET_ITEM(storage, s_view);
            if (view != Py_None) return tv::borrow(view);
            return tv::frame_locals(frame);
        }
    }
    put(reader, r_watch, tv::none());
    settle(storage, handed(frame));
    return tv::borrow(PyList_GET_ITEM(storage, s_values));
}

void raise_key_error(PyObject *name) {
    Ref exc = tv::own(PyObject_CallOneArg(PyExc_KeyError, name));
    PyErr_SetObject(PyExc_KeyError, exc.get());
    throw tv::PyErrSet{};
}

// `_read(f, name)` of a key of one name.
PyObject *read_one(PyObject *reader, PyObject *const *args, Py_ssize_t nargs) {
    return tv::guard([&]() -> Ref {
        if (nargs != 2) tv::raise_type_error("_read() takes 2 arguments");
        Ref held = readable(reader, args[0]);
        PyObject *value = PyObject_GetItem(held.get(), args[1]);
        if (value != nullptr) return Ref::steal(value);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw tv::PyErrSet{};
        PyErr_Clear();
        raise_key_error(args[1]);
        return Ref();
    });
}

// The values of `names` in `held` as a tuple; empty (KeyError pending) where one is missing.
Ref read_names(PyObject *held, PyObject *names) {
    Ref seq = tv::own(PySequence_Fast(names, "names must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    Ref values = tv::own(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref name = tv::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
        PyObject *value = PyObject_GetItem(held, name.get());
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw tv::PyErrSet{};
            return Ref();
        }
        PyTuple_SET_ITEM(values.get(), i, value);
    }
    return values;
}

// `_read(f, names)` of a key of several names.
PyObject *read_all(PyObject *reader, PyObject *const *args, Py_ssize_t nargs) {
    return tv::guard([&]() -> Ref {
        if (nargs != 2) tv::raise_type_error("_read() takes 2 arguments");
        Ref held = readable(reader, args[0]);
        Ref values = read_names(held.get(), args[1]);
        if (values) return values;
        PyErr_Clear();
        Ref it = tv::own(PyObject_GetIter(args[1]));
        while (PyObject *v = PyIter_Next(it.get())) {
            Ref name = Ref::steal(v);
            if (!tv::check_status(PySequence_Contains(held.get(), name.get()))) raise_key_error(name.get());
        }
        if (PyErr_Occurred()) throw tv::PyErrSet{};
        values = read_names(held.get(), args[1]);
        if (!values) throw tv::PyErrSet{};
        return values;
    });
}

PyMethodDef read_one_def = {"_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_one)),
                            METH_FASTCALL, nullptr};
PyMethodDef read_all_def = {"_read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_all)),
                            METH_FASTCALL, nullptr};

// The key of `frame`'s own generator `gen`, which watches it (see `watching_factory_source`).
Ref watching_key_of(PyObject *gen, PyObject *frame, PyObject *names, PyObject *many) {
    Ref view = tv::frame_needs_its_generator() ? tv::frame_locals(frame) : tv::none();
    Ref storage = tv::list({Py_None, view, Py_None, names});
    Ref capsule = tv::own(PyCapsule_New(gen, nullptr, nullptr));
    Ref slot = tv::list({capsule, storage});
    Ref callback = tv::own(PyCFunction_New(&generator_dropped_def, slot.get()));
    Ref watch = tv::own(PyWeakref_NewRef(gen, callback.get()));
    Ref reader = tv::list({watch, storage});
    Ref read = tv::own(PyCFunction_New(many == Py_True ? &read_all_def : &read_one_def, reader.get()));
    Ref made = tv::call(watching_key.get(), {read, frame, names, many});
    if (!PyTuple_Check(made.get()) || PyTuple_GET_SIZE(made.get()) != 2) tv::raise_type_error("invalid key");
    put(storage.get(), s_cell, tv::borrow(PyTuple_GET_ITEM(made.get(), 1)));
    return tv::borrow(PyTuple_GET_ITEM(made.get(), 0));
}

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
    const char *source = tv::frame_locals_are_a_view() ? view_factory_source : factory_source;
    genexpr_key_factory.set(factory_function(source, "_genexpr_key"));
    if (tv::ended_frame_reaches_callers()) watching_key.set(factory_function(watching_factory_source, "_watching_key"));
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
    // Only a generator's own frame gets a caller's frame when it ends; whatever stands in
    // for one, or for the generator, is read anew at every call.
    if (watching_key && PyFrame_Check(frame.get())) {
        Ref gen = tv::frame_generator(frame.get());
        if (gen && PyGen_CheckExact(gen.get())) return watching_key_of(gen.get(), frame.get(), names.get(), many);
    }
    return tv::call(genexpr_key_factory.get(), {frame, names, many});
}

}  // namespace buildaids
