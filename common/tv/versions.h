// What differs between the interpreters we run on (CPython 3.9 to 3.15), in one place.
//
// Every branch on PY_VERSION_HEX in the modules lives behind these functions, so that
// the rest of the code reads the same on every version:
//
// - A type's own namespace.  From 3.12 on the built-in static types (object, list,
//   dict, ...) keep theirs per interpreter and leave `tp_dict` NULL; PyType_GetDict
//   gives it.  Before 3.12 `tp_dict` is the namespace of every ready type.
// - The wrappers a class statement puts around its members.  A class method is a
//   `classmethod` over a method descriptor of the class; 3.9's classmethod hands its
//   wrapped descriptor the class as the instance and no owner, which a class-method
//   descriptor refuses, so there the descriptor sits behind a small binder that passes
//   the class on as the owner.  3.10 made staticmethod and classmethod copy the
//   wrapped function's name, qualified name, module and docstring, and gave property
//   `__set_name__`; on 3.9 the copies are made here and a property stays unnamed (its
//   assignment error is the interpreter's own "can't set attribute").
// - `inspect.signature` of a class.  3.13's inspect binds a method-descriptor
//   `__init__` to the class itself, which fails, so there `__init__` is a slot wrapper
//   (as on the built-in classes) over the same body; and every class carries its
//   constructor's text signature, which inspect reads where `__init__` and `__new__`
//   do not tell (3.13, and 3.9/3.10 for classes with a `__new__` of their own).
// - The unexpected-keyword TypeError of a Python function.  From 3.13 on it ends with
//   ". Did you mean 'axis'?" where a parameter that may be given by keyword is near the
//   name given (the rule is the binder's, tv/members.h); before, it never does.
// - Second interpreters.  From 3.12 on a module declares whether it supports
//   subinterpreters.  Ours declare that they do not (their classes and state are
//   process-wide and belong to one interpreter), so an isolated subinterpreter, which
//   checks that declaration, refuses them with the interpreter's own ImportError before
//   their create step runs, and never takes them from the main interpreter.  A legacy
//   subinterpreter (the main interpreter's GIL, no such check), and every
//   subinterpreter before 3.12, reaches the create step, which keeps the module to the
//   first interpreter that created it.
// - The disassembler's listing.  3.11 writes the call protocol into global and
//   attribute loads ("(NULL + f)"; "(f + NULL)" from 3.13), 3.12 compiles list, set and
//   dict comprehensions into the code that contains them, 3.13 fuses pairs of local
//   loads and stores into one instruction that names both ("(i, j)"), and 3.14 names
//   most local loads LOAD_FAST_BORROW and pops a loop's iterator with POP_ITER.  Readers
//   that learn from a listing ask which of these this interpreter's listing shows.
// - Generator frames.  On 3.13.0 a generator closed while suspended at a yield (by
//   close(), or by being freed while its frame object lives on) leaves that frame
//   without valid locals: the frame-locals view then reads freed memory.  3.9 to 3.12
//   keep the locals in the frame, and later 3.13 releases and 3.14 mend it, but a
//   module built for 3.13 runs on any 3.13 release; so on 3.13 whoever keeps a
//   generator's frame to read its locals reads it only while they are there.  And on
//   3.12 and 3.13 a generator that ends hands its frame, where something else holds it,
//   the frame that ran it as f_back (3.11 and 3.14 do not), and so every caller's frame.
// - Where a function's code finds the builtins.  A global name its module does not bind
//   is looked up in the builtins namespace of the frame that runs the code.  On 3.9 a
//   frame takes that namespace from its module's `__builtins__` (a module stands for its
//   dict) when it is made, unless the frame that calls it runs in the same module, whose
//   own it shares.  From 3.10 a function takes it once, from its module's `__builtins__`
//   when the function is made (its read-only `__builtins__`), and every frame of it uses
//   that; the functions, generators and comprehensions it defines are made at each call,
//   and so take the module's `__builtins__` of that moment.
// - When the cyclic collector runs.  Before 3.12 any allocation of a tracked object may
//   run it, and with it any finaliser, in the middle of C code; from 3.12 an allocation
//   only schedules it, and it runs once control is back in the interpreter.  Where it
//   may run in the middle, a scope of C code can pause automatic collection: 3.10 and
//   3.11 have PyGC_Disable and PyGC_Enable, 3.9 only the gc module's functions, which
//   each module finds when it is set up (finding them makes a module object, whose
//   allocations could run the collector in the very scope that a pause protects).
// - A class's internal docstring, which the class builder replaces: allocated with the
//   object allocator up to 3.12 and with the memory allocator (PyMem_Malloc) from 3.13.
// - The interpreter's count of nested calls, and how a nesting level of ours is judged
//   against it on each version: common/nesting.cpp tells it.
// - Where a new instance keeps its attributes.  From 3.11 a class's instances keep them
//   inline, outside a dictionary, until one is asked for: storing them one by one is
//   then cheaper than installing a whole dictionary, which drops the inline values
//   first; before 3.11 every instance's attributes live in a dictionary.
// - Which thread holds the GIL, asked while the interpreter exits (tv/ref.h).  The
//   "finalising" test is public from 3.13 on (Py_IsFinalizing) and private before.
//   From 3.12 on the current thread state is thread-local, set exactly while this
//   thread holds the GIL; before, it is the runtime's one current state, which must
//   then be this thread's own.
#ifndef TEVANOPY_TV_VERSIONS_H
#define TEVANOPY_TV_VERSIONS_H

#include "tv/errors.h"
#include "tv/ref.h"

#if PY_VERSION_HEX < 0x03090000 || PY_VERSION_HEX >= 0x03100000
#error "tevanopy supports CPython 3.9 to 3.15: this interpreter's internals are not known here"
#endif

namespace tv {

// The type's own namespace, the dict its class statement filled (a new reference).
Ref type_dict(PyTypeObject *type);

// The module slot that declares no support for subinterpreters; {0, nullptr} (the end
// of the slots) where the interpreter asks no such declaration.
PyModuleDef_Slot interpreter_slot();

// The member objects the class builder stores, each made as a class statement makes it
// on this interpreter.  `def` outlives the class; `module_name` is a str.
Ref class_method(PyTypeObject *type, PyMethodDef *def, PyObject *module_name);
Ref static_method(PyTypeObject *type, PyMethodDef *def, PyObject *module_name);
// `getter` is a METH_NOARGS entry; `name` the name the property is stored under.
Ref readonly_property(PyTypeObject *type, PyMethodDef *getter, PyObject *name);
// The `__init__` member over a METH_FASTCALL | METH_KEYWORDS entry whose docstring
// starts with its text signature ("__init__($self, ...)\n--\n\n").
Ref init_method(PyTypeObject *type, PyMethodDef *def);

// Makes `inspect.signature(cls)` read `params` ("(arr)") as the class's constructor
// signature.  The class's `__doc__` is unchanged.
void set_class_signature(PyTypeObject *type, const char *params);

// The builtins namespace the interpreter fixed for a Python function `fn` when it was made
// (3.10 on); empty where each call takes it from the module (3.9).
Ref function_builtins(PyObject *fn);

// Whether this interpreter's unexpected-keyword TypeError suggests a parameter's name.
bool suggests_keywords() noexcept;

// What this interpreter's disassembler writes differently from 3.9's (a set of flags).
enum ListingForm : unsigned {
    listing_call_marks = 1,              // "(NULL + f)", "(NULL|self + m)", "(f + NULL)"
    listing_inlined_comprehensions = 2,  // LOAD_FAST_AND_CLEAR ... restore, in the same code
    listing_fused_pairs = 4,             // STORE_FAST_LOAD_FAST (i, i) and the like
    listing_renamed_ops = 8,             // LOAD_FAST_BORROW for LOAD_FAST, POP_ITER for POP_TOP
};
unsigned listing_forms() noexcept;

// Whether unpacking's "too many values" error names the count of an exact list, tuple
// or dict ("(expected 2, got 3)", 3.14 on).
bool unpack_error_counts_builtins() noexcept;

// Whether a generator's frame may be read only while the generator lives: where close()
// of a suspended generator, which dropping it runs, frees its locals without handing
// them to the frame (3.13.0, as checked here).  Yes for every 3.13 release, since the
// release that mends close() is not checked here (the generator-expression keys say why
// that is harmless where it is not needed); 3.14 hands them over.
bool frame_needs_its_generator() noexcept;

// Whether a new instance of a class keeps its attributes inline (3.11 on), not in a
// dictionary of its own.
bool attributes_kept_inline() noexcept;

// Whether a frame's f_locals is a live view of its locals (3.13 on), not a dict.
bool frame_locals_are_a_view() noexcept;

// Whether a generator that ends while its frame object is held elsewhere gives that
// frame an f_back, the frame that ran it (3.12 and 3.13), so that whatever holds the
// frame holds every frame that was running, with their locals.
bool ended_frame_reaches_callers() noexcept;

// The generator that owns `frame` (a frame object); empty where none does, or where the
// interpreter does not tell (before 3.11).
Ref frame_generator(PyObject *frame);

// Whether the generator `gen` has not finished, as `gen.gi_frame is not None` tells; its
// frame `frame` answers sooner where a generator that finishes or closes hands its frame
// over at once (3.12; 3.13.0's close() of a suspended generator leaves the frame owned
// by the closed generator).
bool generator_unfinished(PyObject *gen, PyObject *frame);

// `frame.f_locals`, straight from the frame where the interpreter lets it be read so.
Ref frame_locals(PyObject *frame);

// The object a weak reference refers to; empty once it has gone.
Ref weak_target(PyObject *ref);

// Whether an allocation may run the cyclic collector (and so any finaliser) at once.
bool allocation_may_collect() noexcept;

// Automatic collection paused for the life of the scope where an allocation may run the
// collector, so that C code that allocates runs no finaliser meanwhile; nothing where
// it may not.  The caller's setting comes back at the end (a collector that was paused
// already stays paused), and an explicit collection (gc.collect()) runs as ever.  No
// Python code may run inside the scope: code that switched the collector on again
// would take the pause away.  Nor may the scope release the GIL: another thread would
// run Python code meanwhile (gc.enable() or gc.collect() included, and the finalisers
// they run), which may change what the scope reads.  A pause allocates nothing once
// prepare_collector_pause() has run, which the module's set-up does.
class CollectorPause {
public:
    CollectorPause();
    ~CollectorPause() noexcept(false);
    CollectorPause(const CollectorPause &) = delete;
    CollectorPause &operator=(const CollectorPause &) = delete;

private:
    bool resume_ = false;
};

// Finds whatever a pause calls (3.9: gc's functions), so that no pause allocates.
void prepare_collector_pause();

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 a level of ours is judged by the Python frame it runs under (common/nesting.cpp).
#define TV_LEVELS_BY_FRAME 1

// The Python frame the running coroutine executes (C code called from it, however deep,
// runs under it; only compared, never read), and how many Python frames more the
// recursion limit allows it.
struct RunningFrame {
    const void *frame;
    int remaining;
};

inline RunningFrame running_frame() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState *state = PyThreadState_GetUnchecked();
    return {state->current_frame, state->py_recursion_remaining};
#else
    PyThreadState *state = _PyThreadState_UncheckedGet();
    return {state->cframe->current_frame, state->py_recursion_remaining};
#endif
}
#else
#define TV_LEVELS_BY_FRAME 0

// Levels of the running coroutine's count of nested calls in the interpreter (frames and
// C levels together), entered one at a time and left together by the same object, on the
// same coroutine.  `enter` raises RecursionError (raise_recursion_error's text) where the
// count is at the recursion limit, and then enters nothing.
class CallDepth {
public:
    void enter(const char *where) {
        if (Py_EnterRecursiveCall(where) != 0) throw PyErrSet{};
    }
    void leave(int levels) noexcept {
        for (; levels > 0; --levels) Py_LeaveRecursiveCall();
    }
};
#endif

// Whether the interpreter has begun to finalise (and so ends every other thread that
// tries to take the GIL back).
bool interpreter_finalising() noexcept;
// Whether this thread holds the GIL.
bool this_thread_holds_gil() noexcept;

}  // namespace tv

#endif
