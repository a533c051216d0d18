// The exit flag and the thread test behind may_touch_objects() (see tv/ref.h).
#include "tv/ref.h"

namespace tv {

namespace {

PyObject *note_exit(PyObject *, PyObject *) {
    exit_begun.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"note_exit", note_exit, METH_NOARGS, nullptr};

bool watching = false;

// Whether the interpreter has begun to finalise (and so ends the threads that try to
// take the GIL back).
bool interpreter_finalising() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread holds the GIL.
bool this_thread_holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // The thread state is thread-local: set once this thread has taken the GIL,
    // cleared before it lets the GIL go (so still clear on a thread ended while it
    // waited for the GIL).
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
#else
    // The current thread state is the one of the thread that holds the GIL, whichever
    // that is: it must be this thread's own.  Both are NULL once the interpreter is
    // gone, when nobody may touch objects any more.
    PyThreadState *current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

}  // namespace

void watch_for_exit() {
    if (watching) return;
    Ref atexit = own(PyImport_ImportModule("atexit"));
    Ref callback = own(PyCFunction_New(&note_exit_def, nullptr));
    Ref registered = own(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
    watching = true;
}

bool may_touch_objects_at_exit() noexcept { return !interpreter_finalising() || this_thread_holds_gil(); }

}  // namespace tv
